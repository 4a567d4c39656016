#include "diag/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/collection_path.h"
#include "base/spawn.h"
#include "base/version.h"
#include "config/config.h"
#include "config/proxy_cipher.h"
#include "config/test_support.h"
#include "diag/test_support.h"
#include "output/data_directory.h"
#include "output/json_out.h"
#include "polled/pd_config.h"
#include "util/path_utils.h"

namespace {

using config_test::LogCapture;
using config_test::TempDir;

constexpr char kCollectorKey[] = "K3y-0f-t3st-ag1";
constexpr char kProxyPassword[] = "Pr0xy-pa55w0rd-42";

std::string _read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void _write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

bool _exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// One entry of an archive as its header and data say.
struct Entry {
  unsigned mode = 0;
  char type = 0;
  std::string data;
};

// The entries of a plain tar stream, by name (a header whose checksum does
// not match fails the test).
std::map<std::string, Entry> _entries(const std::string& tar) {
  std::map<std::string, Entry> out;
  for (size_t at = 0; at + 512 <= tar.size();) {
    const std::string block = tar.substr(at, 512);
    if (block == std::string(512, '\0')) break;
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i) {
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    }
    EXPECT_EQ(strtoul(block.substr(148, 8).c_str(), nullptr, 8), sum) << "checksum at " << at;
    Entry e;
    e.mode = static_cast<unsigned>(strtoul(block.substr(100, 8).c_str(), nullptr, 8));
    e.type = block[156];
    const size_t size = strtoull(block.substr(124, 12).c_str(), nullptr, 8);
    e.data = tar.substr(at + 512, size);
    out[std::string(block.c_str())] = e;
    at += 512 + (size + 511) / 512 * 512;
  }
  return out;
}

// Runs argv (test side), standard output into out; its exit code or -1.
int _run(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  char name[] = "/var/tmp/brivex_diag_out_XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return -1;
  ZvRunResult r = zv_spawn_run(argv.data(), fd, fd, 60000);
  close(fd);
  if (out) *out = _read(name);
  unlink(name);
  return r.started && !r.timed_out ? zv_spawn_exit_code(r.status) : -1;
}

// A system document writer for the hook: one member.
int _fake_system_document(_jsonOutFile* out) {
  zv_jsonObjectOpen(out);
  zv_jsonNamedStringValue(out, "OS", "Linux");
  zv_jsonObjectClose(out);
  return 1;
}

// Polled-data answers for the hooks: the collector's configuration, or
// nothing reachable.
bool _poll_answers(const char*, const std::vector<std::pair<std::string, std::string>>&,
                   ZvPdHttpAnswer* answer) {
  answer->status = 200;
  answer->body = R"({"commands": []})";
  return true;
}
bool _poll_unreachable(const char*, const std::vector<std::pair<std::string, std::string>>&,
                       ZvPdHttpAnswer* answer) {
  answer->status = 0;
  answer->error = "Couldn't connect to server";
  return true;
}

// An installation in a throwaway tree: configuration (with both secrets,
// the proxy password stored enciphered), data directory, data-keep
// directory, JMX logs, crash evidence; PATH holds only ps, ls and whatever
// a case adds.
class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    saved_paths_ = g_collection_path;
    saved_sources_ = zv_diag_sources();
    const char* path = getenv("PATH");
    saved_path_env_ = path ? path : "";

    cfg_ = dir_.file("etc/brivex");
    ASSERT_TRUE(zv_mkpath((cfg_ + "/sub").c_str()));
    ASSERT_TRUE(zv_mkpath(dir_.file("data").c_str()));
    ASSERT_TRUE(zv_mkpath(dir_.file("keep").c_str()));
    ASSERT_TRUE(zv_mkpath(dir_.file("jmx").c_str()));
    ASSERT_TRUE(zv_mkpath(dir_.file("bin").c_str()));
    g_collection_path.cfg_dir = cfg_;
    g_collection_path.cfg_file = cfg_ + "/brivex.conf";
    g_collection_path.default_cfg_file = cfg_ + "/brivex.conf";
    g_collection_path.proxy_cfg_file = cfg_ + "/brivex_proxy.conf";
    snprintf(zv_config.args.datadir, sizeof zv_config.args.datadir, "%s",
             dir_.file("data").c_str());

    _write(cfg_ + "/brivex.conf",
           "Tenant 1\nDataKeepDir " + dir_.file("keep") + "\nURLfront 127.0.0.1:1\n");
    _write(cfg_ + "/collector.key", std::string(kCollectorKey) + "\n", 0600);
    ProxyKey key;
    std::string error;
    ASSERT_TRUE(zv_proxy_key_create((cfg_ + "/" + kZvProxyKeyFile).c_str(), &key, &error)) << error;
    stored_password_ = zv_proxy_encipher(std::string(kProxyPassword) + kZvProxyMarker, key);
    _write(cfg_ + "/brivex_proxy.conf",
           "Proxy-Server 10.0.0.1\nProxy-Port 3128\n"
           "Proxy-Password " +
               stored_password_ + "\n");
    // A note that quotes the collector key elsewhere.
    _write(cfg_ + "/sub/notes.txt", std::string("asked for key ") + kCollectorKey + " today\n");
    zv_get_config_info(g_collection_path.cfg_file.c_str());
    ASSERT_STREQ(zv_config_collector_key(), kCollectorKey);
    ASSERT_STREQ(zv_config.proxy_password, kProxyPassword);

    for (const char* program : {"ps", "ls"}) {
      const std::string real = std::string("/bin/") + program;
      ASSERT_EQ(symlink(real.c_str(), dir_.file(std::string("bin/") + program).c_str()), 0);
    }
    setenv("PATH", dir_.file("bin").c_str(), 1);
    zv_diag_sources().jmx_log = dir_.file("jmx/log");
    zv_diag_set_system_file_hook(_fake_system_document);
    ZvPdHttpHooks hooks;
    hooks.post_form = _poll_answers;
    zv_pd_set_http_hooks(hooks);
    zv_data_directory_reset();
  }
  void TearDown() override {
    g_collection_path = saved_paths_;
    zv_diag_sources() = saved_sources_;
    setenv("PATH", saved_path_env_.c_str(), 1);
    zv_diag_set_system_file_hook(nullptr);
    zv_pd_set_http_hooks(ZvPdHttpHooks());
    zv_data_directory_reset();
  }

  // A fake program in PATH that prints its name and arguments.
  void FakeProgram(const char* name) {
    const std::string path = dir_.file(std::string("bin/") + name);
    _write(path, "#!/bin/sh\necho \"" + std::string(name) + " $*\"\n", 0755);
  }

  // Builds the bundle at D = dir/name; the archive's entries (empty when no
  // archive was made).
  std::map<std::string, Entry> Bundle(const std::string& name = "bundle.diag") {
    const std::string d = dir_.file(name);
    result_ = zv_diag_handler(zv_config, d.c_str());
    if (result_.empty()) return {};
    EXPECT_EQ(result_, d + ".tar");
    archive_ = result_ + ".gz";
    tar_ = diag_test::Gunzip(archive_);
    return _entries(tar_);
  }

  TempDir dir_;
  std::string cfg_;
  std::string stored_password_;
  std::string result_, archive_, tar_;
  CollectionPath saved_paths_;
  ZvDiagSources saved_sources_;
  std::string saved_path_env_;
};

TEST_F(DiagTest, BundleHoldsTheMembersUnderItsOwnName) {
  _write(dir_.file("jmx/log"), "jmx log 0\n");
  _write(dir_.file("jmx/log1"), "jmx log 1\n");
  _write(dir_.file("jmx/log3"), "jmx log 3\n");
  _write(dir_.file("jmx-secret"), "not a log\n");
  ASSERT_EQ(symlink(dir_.file("jmx-secret").c_str(), dir_.file("jmx/log2").c_str()), 0);
  _write(g_collection_path.backtrace_file, "backtrace text\n");
  _write(dir_.file("data/brivex-2026-12-21-H08-M00-S00-US000001"), "upload item\n");

  std::map<std::string, Entry> entries = Bundle();
  ASSERT_FALSE(entries.empty()) << result_;
  int status = -1;
  std::string listing;
  setenv("PATH", saved_path_env_.c_str(), 1);  // tar runs gzip
  status = _run({"tar", "-tzvf", archive_}, &listing);
  EXPECT_EQ(status, 0) << listing;

  const std::string p = "bundle.diag/";
  for (const auto& [name, entry] : entries) {
    EXPECT_EQ(name.compare(0, p.size() - 1, p, 0, p.size() - 1), 0) << name;
    EXPECT_EQ(entry.mode & 0777, entry.type == '5' ? 0700u : 0660u) << name;
  }
  struct Member {
    const char* name;
    const char* holds;  // nullptr: only that it is there
  } members[] = {
      {"shmem.txt", "Extended shared memory segment not present"},
      {"tasklist.txt", "PID"},
      {"config/brivex.conf", "Tenant 1"},
      {"config/brivex_proxy.conf", "Proxy-Password <redacted>"},
      {"config/brivex_proxy.conf", "Proxy-Server 10.0.0.1"},
      {"config/sub/notes.txt", "asked for key <redacted> today"},
      {"system-created.json", "\"OS\""},
      {"backtrace", "backtrace text"},
      {"logs/log", "jmx log 0"},
      {"logs/log1", "jmx log 1"},
      {"logs/log3", "jmx log 3"},
      {"upload_directory.txt", "brivex-2026-12-21-H08-M00-S00-US000001"},
      {"brivex_poll.conf", "\"commands\""},
      {"dk", nullptr},
      {"docker/ps.txt", nullptr},
      {"lxd/version.txt", nullptr},
  };
  for (const Member& m : members) {
    SCOPED_TRACE(m.name);
    auto it = entries.find(p + m.name);
    ASSERT_NE(it, entries.end()) << listing;
    if (m.holds) {
      EXPECT_NE(it->second.data.find(m.holds), std::string::npos) << it->second.data;
    }
  }
  EXPECT_EQ(entries[p + "shmem.txt"].data.rfind(std::string("Zentrova"), 0), 0u)
      << "the version line first: " << entries[p + "shmem.txt"].data.substr(0, 80);
  for (const char* absent : {"config/collector.key", "config/brivex_proxy.key", "logs/log2",
                             "coredump", "system-active.json", ".brivex-diag-folder"}) {
    EXPECT_EQ(entries.count(p + absent), 0u) << absent;
  }
  // Only the archive remains, 0660.
  EXPECT_FALSE(_exists(dir_.file("bundle.diag")));
  struct stat st;
  ASSERT_EQ(stat(archive_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// Makes path as the local user nobody: a file of size bytes (sparse: no
// block written) or, with size -1, a folder of mode 0700.
bool _make_as_nobody(const std::string& path, off_t size) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    if (size < 0) _exit(mkdir(path.c_str(), 0700) == 0 ? 0 : 1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) _exit(1);
    if (size > 0 && ftruncate(fd, size) != 0) _exit(1);
    if (size > 0 && pwrite(fd, "x", 1, 0) != 1) _exit(1);
    _exit(0);
  }
  int status = -1;
  return pid > 0 && waitpid(pid, &status, 0) == pid && status == 0;
}

// Links target (a file nobody may link: one nobody can read and write) as
// path, as nobody.
bool _link_as_nobody(const std::string& target, const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    _exit(link(target.c_str(), path.c_str()) == 0 ? 0 : 1);
  }
  int status = -1;
  return pid > 0 && waitpid(pid, &status, 0) == pid && status == 0;
}

// The JMX log folder as a local user finds it: shared by the daemons of
// every user (1777) in older installations, with a folder of each user's
// daemon of its own. The user's sparse 64 MiB files under the logs' names
// are left out, and so is a file of theirs in root's place; what the
// daemons wrote is copied.
TEST_F(DiagTest, JmxLogsAreCopiedFromTheirOwnersOnlyAndWithinTheSizeADaemonWrites) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the agent) and nobody (the user)";
  LogCapture log;
  chmod(dir_.path().c_str(), 0755);
  const std::string jmx = dir_.file("jmx");
  ASSERT_EQ(chmod(jmx.c_str(), 01777), 0);
  _write(jmx + "/log", "root's jmx log\n");
  constexpr off_t kSparse = 64 << 20;
  ASSERT_TRUE(_make_as_nobody(jmx + "/log2", kSparse));
  ASSERT_TRUE(_make_as_nobody(jmx + "/log3", 10));
  ASSERT_TRUE(_make_as_nobody(jmx + "/nobody", -1));
  ASSERT_TRUE(_make_as_nobody(jmx + "/nobody/log", kSparse));
  ASSERT_TRUE(_make_as_nobody(jmx + "/nobody/log1", 0));
  ASSERT_EQ(truncate((jmx + "/nobody/log1").c_str(), 5), 0);  // "x" and four NULs, still nobody's
  ASSERT_TRUE(zv_mkpath((jmx + "/root").c_str()));
  ASSERT_EQ(chmod((jmx + "/root").c_str(), 0700), 0);
  _write(jmx + "/root/log", "root's daemon\n");
  // A file of root's that the user links into the logs (where links of
  // others' files are allowed, any file of root's): neither root's log nor
  // the user's.
  const std::string rootfile = dir_.file("rootfile");
  _write(rootfile, "root's own file\n");
  ASSERT_EQ(chmod(rootfile.c_str(), 0666), 0);
  ASSERT_TRUE(_link_as_nobody(rootfile, jmx + "/log4"));
  ASSERT_TRUE(_link_as_nobody(rootfile, jmx + "/nobody/log2"));

  std::map<std::string, Entry> entries = Bundle();
  ASSERT_FALSE(entries.empty()) << result_;
  const std::string p = "bundle.diag/logs/";
  const struct {
    const char* name;
    bool copied;
  } want[] = {
      {"log", true},          // root's
      {"log2", false},        // nobody's, and 64 MiB
      {"log3", false},        // nobody's in the shared folder
      {"log4", false},        // root's, linked in by nobody
      {"nobody/log2", false}, // root's, linked in by nobody
      {"nobody/log", false},  // nobody's own, but larger than a daemon writes
      {"nobody/log1", true},  // nobody's own daemon's
      {"root/log", true},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(entries.count(p + w.name), w.copied ? 1u : 0u);
  }
  EXPECT_EQ(entries[p + "log"].data, "root's jmx log\n");
  EXPECT_EQ(entries[p + "root/log"].data, "root's daemon\n");
  EXPECT_LT(tar_.size(), static_cast<size_t>(1 << 20));
  bool said = false;
  for (const std::string& line : LogCapture::lines()) {
    said = said || line.find(jmx + "/nobody/log:") != std::string::npos;
  }
  EXPECT_TRUE(said) << "the file left out is named in the log";
}

// Neither secret, in any form, anywhere in the decompressed archive; the
// secret files are left out.
TEST_F(DiagTest, NoSecretInTheArchive) {
  Bundle();
  ASSERT_FALSE(tar_.empty());
  for (const std::string& secret :
       {std::string(kCollectorKey), std::string(kProxyPassword), stored_password_}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(tar_.find(secret), std::string::npos);
  }
  // The proxy key's hexadecimal text either.
  const std::string key_text = _read(cfg_ + "/" + kZvProxyKeyFile).substr(0, 64);
  ASSERT_EQ(key_text.size(), 64u);
  EXPECT_EQ(tar_.find(key_text), std::string::npos);
}

// A link to a file outside, a FIFO, a socket and a device in the
// configuration directory: none is followed or opened (the FIFO would hang
// the bundle), the rest is copied.
TEST_F(DiagTest, LinksFifosSocketsAndDevicesInTheConfigurationAreSkipped) {
  _write(dir_.file("shadow"), "root:SHADOW-CONTENT:19000::::::\n", 0600);
  ASSERT_EQ(symlink(dir_.file("shadow").c_str(), (cfg_ + "/x").c_str()), 0);
  ASSERT_EQ(symlink(dir_.file("etc").c_str(), (cfg_ + "/up").c_str()), 0);
  ASSERT_EQ(mkfifo((cfg_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mknod((cfg_ + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/sock", cfg_.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  LogCapture log;
  std::map<std::string, Entry> entries = Bundle();
  close(sock);
  ASSERT_FALSE(entries.empty()) << log.all();
  EXPECT_EQ(tar_.find("SHADOW-CONTENT"), std::string::npos);
  for (const char* skipped : {"x", "up", "fifo", "null", "sock"}) {
    SCOPED_TRACE(skipped);
    EXPECT_EQ(entries.count(std::string("bundle.diag/config/") + skipped), 0u);
    EXPECT_TRUE(log.any_contains(cfg_ + "/" + skipped + ": a")) << log.all();
  }
  EXPECT_EQ(entries.count("bundle.diag/config/brivex.conf"), 1u);
}

// docker and lxc: their files always exist; empty without the program,
// the program's output (started with its arguments) with it.
TEST_F(DiagTest, DockerAndLxcFiles) {
  const struct { bool installed; } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed ? "installed" : "missing");
    if (c.installed) {
      FakeProgram("docker");
      FakeProgram("lxc");
    }
    std::map<std::string, Entry> entries = Bundle(c.installed ? "with.diag" : "without.diag");
    ASSERT_FALSE(entries.empty());
    const std::string p = c.installed ? "with.diag/" : "without.diag/";
    const struct {
      const char* file;
      const char* output;
    } files[] = {{"docker/ps.txt", "docker ps\n"},           {"docker/info.txt", "docker info\n"},
                 {"docker/version.txt", "docker version\n"}, {"lxd/list.txt", "lxc list\n"},
                 {"lxd/image_list.txt", "lxc image list\n"}, {"lxd/info.txt", "lxc info\n"},
                 {"lxd/version.txt", "lxc version\n"}};
    for (const auto& f : files) {
      SCOPED_TRACE(f.file);
      ASSERT_EQ(entries.count(p + f.file), 1u);
      EXPECT_EQ(entries[p + f.file].data, c.installed ? f.output : "");
    }
  }
}

// The kept entries of DataKeepDir: only "brivex-" entries, each entry's data
// file moved up beside it; an empty data-keep directory gives an empty dk/.
TEST_F(DiagTest, KeptDataFiles) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // below keep/
    std::vector<std::string> want;                           // below dk/
  } cases[] = {
      {"empty", {}, {"dk"}},
      {"entries",
       {{"brivex-a/datafile.json.gz", "A"},
        {"brivex-a/other.txt", "a-other"},
        {"brivex-b/s_snap.jvl", "B"},
        {"brivex-b/processes.gz", "b-processes"},
        {"brivex-c/unrelated", "C"},
        {"brivex-d.sys.json", "D"},
        {"brivex-e/brivex-e.json.gz", "E"},
        {"brivex-e/brivex-e.jvl", "e-jvl"},  // the compressed snapshot wins
        {"not-kept", "N"}},
       {"dk", "dk/brivex-a", "dk/brivex-a.json.gz", "dk/brivex-a/other.txt", "dk/brivex-b",
        "dk/brivex-b.jvl", "dk/brivex-b/processes.gz", "dk/brivex-c", "dk/brivex-c/unrelated",
        "dk/brivex-d.sys.json", "dk/brivex-e", "dk/brivex-e.json.gz", "dk/brivex-e/brivex-e.jvl"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zv_unlink_dir(dir_.file("keep").c_str());
    ASSERT_TRUE(zv_mkpath(dir_.file("keep").c_str()));
    for (const auto& [name, text] : c.files) {
      const std::string path = dir_.file("keep/" + name);
      ASSERT_TRUE(zv_mkpath(path.substr(0, path.rfind('/')).c_str()));
      _write(path, text);
    }
    const std::string name = "k" + std::to_string(n++) + ".diag";
    std::map<std::string, Entry> entries = Bundle(name);
    ASSERT_FALSE(entries.empty());
    std::vector<std::string> got;
    for (const auto& [entry, e] : entries) {
      if (entry.compare(0, name.size() + 3, name + "/dk") == 0)
        got.push_back(entry.substr(name.size() + 1));
    }
    EXPECT_EQ(got, c.want);
    if (!c.files.empty()) {
      EXPECT_EQ(entries[name + "/dk/brivex-a.json.gz"].data, "A");
      EXPECT_EQ(entries[name + "/dk/brivex-b.jvl"].data, "B");
    }
  }
}

// The polled-data configuration: fetched into brivex_poll.conf (0660), and
// when the collector cannot be reached the bundle is made without it.
TEST_F(DiagTest, PolledConfigurationWhenTheCollectorAnswersOrNot) {
  const struct {
    const char* what;
    ZvPdPostFormHook post;
    bool present;
  } cases[] = {{"answers", _poll_answers, true},
               {"unreachable", _poll_unreachable, false},
               {"no requests at all", nullptr, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ZvPdHttpHooks hooks;
    hooks.post_form = c.post;
    zv_pd_set_http_hooks(hooks);
    const std::string name = "p" + std::to_string(n++) + ".diag";
    std::map<std::string, Entry> entries = Bundle(name);
    ASSERT_FALSE(entries.empty());
    auto it = entries.find(name + "/brivex_poll.conf");
    if (c.present) {
      ASSERT_NE(it, entries.end());
      EXPECT_EQ(it->second.data, R"({"commands": []})");
      EXPECT_EQ(it->second.mode & 0777, 0660u);
    } else {
      EXPECT_TRUE(it == entries.end() || it->second.data.empty());
    }
    EXPECT_EQ(entries.count(name + "/tasklist.txt"), 1u);
  }
}

// The bundle directory's fixed path: a link there (or at the archive's path)
// is refused and its target left alone; a stale bundle directory of the
// agent's is removed first; any other directory is refused.
TEST_F(DiagTest, FixedWorkingPaths) {
  ASSERT_TRUE(zv_mkpath(dir_.file("elsewhere").c_str()));
  _write(dir_.file("elsewhere/keep.txt"), "mine\n");
  const struct {
    const char* what;
    std::string d_link, archive_link;  // targets of links planted at D / D.tar.gz
    mode_t stale_mode;                 // a directory left at D with this mode (0: none)
    bool marked;                       // holding the agent's mark
    bool made;
  } cases[] = {
      {"link at D", dir_.file("elsewhere"), "", 0, false, false},
      {"link at the archive", "", dir_.file("elsewhere/keep.txt"), 0, false, false},
      {"stale bundle folder", "", "", 0700, true, true},
      {"someone's folder", "", "", 0755, true, false},
      {"a 0700 folder without the mark (as /root)", "", "", 0700, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "w" + std::to_string(n++) + ".diag";
    const std::string d = dir_.file(name);
    if (!c.d_link.empty()) {
      ASSERT_EQ(symlink(c.d_link.c_str(), d.c_str()), 0);
    }
    if (!c.archive_link.empty()) {
      ASSERT_EQ(symlink(c.archive_link.c_str(), (d + ".tar.gz").c_str()), 0);
    }
    if (c.stale_mode) {
      ASSERT_EQ(mkdir(d.c_str(), c.stale_mode), 0);
      ASSERT_EQ(chmod(d.c_str(), c.stale_mode), 0);
      _write(d + "/old.txt", "old\n");
      if (c.marked) _write(d + "/.brivex-diag-folder", "");
    }
    LogCapture log;
    std::map<std::string, Entry> entries = Bundle(name);
    EXPECT_EQ(!entries.empty(), c.made) << log.all();
    EXPECT_EQ(_read(dir_.file("elsewhere/keep.txt")), "mine\n");
    EXPECT_EQ(_exists(dir_.file("elsewhere/shmem.txt")), false);
    if (c.made) {
      EXPECT_EQ(entries.count(name + "/old.txt"), 0u);
    } else {
      EXPECT_TRUE(log.any_contains("diagnostics: not using " + d)) << log.all();
    }
    if (c.stale_mode && !c.made) {
      EXPECT_EQ(_read(d + "/old.txt"), "old\n");
    }
  }
}

// For upload: the archive appears in the data directory under its upload
// name only when complete, with the hidden copy of the latest beside it;
// nothing else is left there.
TEST_F(DiagTest, UploadPublishesTheArchiveAndItsHiddenCopy) {
  const std::string data = dir_.file("data");
  zv_upload_diag(zv_config);
  std::vector<std::string> names;
  std::string listing;
  ASSERT_EQ(_run({"/bin/ls", "-A", data}, &listing), 0);
  for (size_t at = 0; at < listing.size();) {
    size_t eol = listing.find('\n', at);
    names.push_back(listing.substr(at, eol - at));
    at = eol + 1;
  }
  ASSERT_EQ(names.size(), 2u) << listing;
  EXPECT_EQ(names[0], ".brivex-active.diag.tar.gz");
  const std::string& published = names[1];
  EXPECT_EQ(published.rfind("brivex-", 0), 0u) << published;
  ASSERT_GT(published.size(), 12u);
  EXPECT_EQ(published.substr(published.size() - 12), ".diag.tar.gz");
  const std::string base = published.substr(0, published.size() - 7);  // without ".tar.gz"
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(lstat((data + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
  }
  EXPECT_EQ(_read(data + "/" + names[0]), _read(data + "/" + published));
  std::map<std::string, Entry> entries = _entries(diag_test::Gunzip(data + "/" + published));
  EXPECT_EQ(entries.count(base + "/tasklist.txt"), 1u);
  for (const auto& [name, e] : entries) {
    EXPECT_TRUE(name == base || name.rfind(base + "/", 0) == 0) << name;
  }
}

}  // namespace
