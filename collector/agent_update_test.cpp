#include "collector/agent_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "collector/collector_test_support.h"

namespace {

using zvtest::TempDir;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool Have(const char* program) { return access(program, X_OK) == 0; }

int Shell(const std::string& command) { return system(command.c_str()); }

// Writes an executable shell script.
void Script(const std::string& path, const std::string& body) {
  zvtest::write_file(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
}

// Waits for path to appear (a program started detached writes it); the bound
// only ends a test whose program never runs.
bool Appears(const std::string& path) {
  for (int i = 0; i < 1000 && !Exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Exists(path);
}

// ---- versions and the admin file -------------------------------------------------------

TEST(DebianVersion, ComparesAsDpkgDoes) {
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"0.182.0", "0.182.0", 0},  {"0.183.0", "0.182.0", 1},    {"0.182.0", "0.183.0", -1},
      {"0.182.10", "0.182.9", 1}, {"0.182.0-1", "0.182.0", 1},  {"0.182.0~rc1", "0.182.0", -1},
      {"1:0.1", "0.182.0", 1},    {"0:0.182.0", "0.182.0", 0},  {"0.182.0+b1", "0.182.0", 1},
      {"0.182.0a", "0.182.0", 1}, {"0.182.0a", "0.182.0+", -1}, {"0.182.0-2", "0.182.0-10", -1},
      {"0.182", "0.182.0", -1},   {"00.182.00", "0.182.0", 0},  {"1.0~~", "1.0~", -1},
  };
  const bool dpkg = Have("/usr/bin/dpkg");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const int got = zv_compare_debian_versions(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
    if (dpkg) {
      // The host's dpkg agrees (it only compares texts).
      const char* op = c.sign > 0 ? "gt" : c.sign < 0 ? "lt" : "eq";
      EXPECT_EQ(Shell(std::string("/usr/bin/dpkg --compare-versions '") + c.a + "' " + op + " '" +
                      c.b + "'"),
                0);
    }
  }
}

TEST(DebianVersion, OnlyWellFormedVersionsAreTaken) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"0.183.0", true}, {"1:0.183.0-2", true}, {"0.183.0~rc1+b2", true}, {"", false},
      {"v1.0", false},   {"1.0-", false},       {":1.0", false},          {"a:1.0", false},
      {"1.0 2", false},  {"1.0-a_b", false},    {"1.0;rm", false},        {"1:2:3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(zv_valid_debian_version(c.text), c.valid);
  }
}

TEST(DpkgOptions, OnlyConffileOptionsFromTheAdminFile) {
  TempDir dir;
  const std::vector<std::string> pair = {"--force-confold", "--force-confdef"};
  const struct {
    const char* text;  // nullptr: no file
    std::vector<std::string> want;
  } cases[] = {
      {nullptr, pair},
      {"force-confnew\n", {"--force-confnew"}},
      {"# ours\n--force-confold\n  force-confmiss  # too\n\n",
       {"--force-confold", "--force-confmiss"}},
      {"force-confold\nforce-confold\n", {"--force-confold"}},
      // Anything else is left out; nothing left gives the pair.
      {"force-all\n--instdir=/tmp/x\nforce-confdef;rm -rf /\n", pair},
      {"force-confask\n--admindir /x\n", {"--force-confask"}},
      {"", pair},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(missing)");
    std::string file = dir.file("overwrite" + std::to_string(n++) + ".conf");
    if (c.text) zvtest::write_file(file, c.text);
    EXPECT_EQ(zv_dpkg_options(file), c.want);
  }
  // A link is never followed.
  std::string target = dir.file("target.conf");
  zvtest::write_file(target, "force-confnew\n");
  ASSERT_EQ(symlink(target.c_str(), dir.file("link.conf").c_str()), 0);
  EXPECT_EQ(zv_dpkg_options(dir.file("link.conf")), pair);
}

// ---- installing --------------------------------------------------------------------------

// A temporary directory with stubs of dpkg, systemctl and systemd-run that
// record their arguments, the package directory the version check makes,
// and Debian packages built with dpkg-deb.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("/usr/bin/dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
    zvtest::capture_log();
    ASSERT_EQ(mkdir(dir_.file("update").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.file("lib").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.file("bin").c_str(), 0755), 0);
    // The stub installer: its arguments and BRIVEX_SELF_UPDATE, then the
    // exit code of the file "dpkg.exit" (0 without).
    Script(bin("dpkg"), "printf '%s\\n' \"$*\" > " + dir_.file("dpkg.args") + "\n" +
                            "printf '%s\\n' \"$BRIVEX_SELF_UPDATE\" > " + dir_.file("dpkg.env") +
                            "\necho 'dpkg: error processing archive' >&2\n"
                            "[ -f " +
                            dir_.file("dpkg.exit") + " ] && exit $(cat " + dir_.file("dpkg.exit") +
                            ")\nexit 0\n");
    // systemctl: its arguments, and its session (field 6 of its stat line)
    // beside them.
    Script(bin("systemctl"), "printf '%s\\n' \"$*\" > " + dir_.file("systemctl.args") + ".tmp\n" +
                                 "cut -d' ' -f6 /proc/$$/stat > " + dir_.file("systemctl.sid") +
                                 "\nmv " + dir_.file("systemctl.args") + ".tmp " +
                                 dir_.file("systemctl.args") + "\n");
    // systemd-run records each call and runs the command after "--" with the
    // --setenv variables (as the transient unit would).
    Script(
        bin("systemd-run"),
        "printf '%s\\n' \"$*\" >> " + dir_.file("systemd-run.args") +
            "\nwhile [ \"$1\" != -- ]; do case \"$1\" in --setenv=*) export \"${1#--setenv=}\";; "
            "esac; shift; done\nshift\ncase \" $* \" in *' restart '*) exit 0;; esac\nexec "
            "\"$@\"\n");
    setup_.dpkg = bin("dpkg");
    setup_.systemctl = bin("systemctl");
    setup_.systemd_run = bin("systemd-run");
    setup_.systemd_dir = dir_.file("no-systemd");
    setup_.architecture = "amd64";
    setup_.running_version = "0.182.0";
  }

  std::string bin(const std::string& name) const { return dir_.file("bin/" + name); }
  std::string package() const { return dir_.file("update/brivex_update.pkg"); }
  std::string lib() const { return dir_.file("lib"); }

  // Builds a package with these control fields at package().
  void Build(const std::string& name, const std::string& version, const std::string& arch) {
    std::string root = dir_.file("deb-" + std::to_string(built_++));
    ASSERT_EQ(Shell("mkdir -p " + root + "/DEBIAN " + root + "/usr/share/brivex"), 0);
    zvtest::write_file(root + "/DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                                     "\nArchitecture: " + arch +
                                                     "\nMaintainer: test <t@example.invalid>\n"
                                                     "Description: test package\n");
    zvtest::write_file(root + "/usr/share/brivex/marker", "new\n");
    ASSERT_EQ(Shell("/usr/bin/dpkg-deb --root-owner-group -Zgzip --build " + root + " " +
                    package() + " >/dev/null"),
              0);
    chmod(package().c_str(), 0600);
  }

  TempDir dir_;
  ZvUpdateSetup setup_;
  int built_ = 0;
};

TEST_F(InstallTest, RefusedPackagesInstallNothingAndAreRemoved) {
  const struct {
    const char* what;
    const char* name;
    const char* version;
    const char* arch;
    const char* corrupt;  // replaces the package's bytes when set
    off_t cap;            // 0: the default
    const char* reason;
  } cases[] = {
      {"other name", "brivexd-tools", "0.183.0", "amd64", nullptr, 0,
       "package \"brivexd-tools\" is not brivexd"},
      {"older version", "brivexd", "0.181.9", "amd64", nullptr, 0,
       "version 0.181.9 is not newer than the running 0.182.0"},
      {"same version", "brivexd", "0.182.0", "amd64", nullptr, 0,
       "version 0.182.0 is not newer than the running 0.182.0"},
      {"tilde before the running", "brivexd", "0.182.0~rc1", "amd64", nullptr, 0,
       "is not newer than the running"},
      {"other architecture", "brivexd", "0.183.0", "arm64", nullptr, 0,
       "architecture \"arm64\" is not this host's (amd64)"},
      {"corrupt file", "brivexd", "0.183.0", "amd64", "!<arch>\nnot really a package\n", 0,
       "not a Debian package: "},
      {"too large", "brivexd", "0.183.0", "amd64", nullptr, 100, "(at most 100 are accepted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zvtest::capture_log();
    Build(c.name, c.version, c.arch);
    if (c.corrupt) zvtest::write_file(package(), c.corrupt);
    ZvUpdateSetup setup = setup_;
    if (c.cap) setup.max_package_size = c.cap;
    EXPECT_EQ(zv_install_update(package(), lib(), setup), ZvUpdateOutcome::kRefused);
    EXPECT_TRUE(zvtest::log_contains("Upgrade refused: ")) << c.what;
    EXPECT_TRUE(zvtest::log_contains(c.reason)) << zvtest::captured_log().back();
    EXPECT_FALSE(Exists(dir_.file("dpkg.args")));
    EXPECT_FALSE(Exists(dir_.file("systemctl.args")));
    EXPECT_FALSE(Exists(dir_.file("systemd-run.args")));
    EXPECT_FALSE(Exists(package()));
  }
}

TEST_F(InstallTest, PackagesThatAreNotTheDownloadAreRefused) {
  // A link in place of the package, a package in a directory others may
  // write, a package of another user.
  Build("brivexd", "0.183.0", "amd64");
  std::string elsewhere = dir_.file("elsewhere.deb");
  ASSERT_EQ(rename(package().c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), package().c_str()), 0);
  EXPECT_EQ(zv_install_update(package(), lib(), setup_), ZvUpdateOutcome::kRefused);
  EXPECT_TRUE(zvtest::log_contains("it is a symbolic link"));
  EXPECT_TRUE(Exists(elsewhere));
  EXPECT_FALSE(Exists(package()));

  Build("brivexd", "0.183.0", "amd64");
  ASSERT_EQ(chmod(dir_.file("update").c_str(), 0777), 0);
  EXPECT_EQ(zv_install_update(package(), lib(), setup_), ZvUpdateOutcome::kRefused);
  EXPECT_TRUE(zvtest::log_contains("is not a directory that only the agent may write"));
  ASSERT_EQ(chmod(dir_.file("update").c_str(), 0700), 0);

  if (geteuid() == 0) {
    Build("brivexd", "0.183.0", "amd64");
    ASSERT_EQ(chown(package().c_str(), 65534, 65534), 0);
    EXPECT_EQ(zv_install_update(package(), lib(), setup_), ZvUpdateOutcome::kRefused);
    EXPECT_TRUE(zvtest::log_contains("is not a regular file of the agent's own"));
  }
  EXPECT_FALSE(Exists(dir_.file("dpkg.args")));
}

TEST_F(InstallTest, InstallsWithoutSystemdAndAsksForTheRestartDetached) {
  const struct {
    const char* arch;
    const char* admin;  // overwrite.conf, nullptr: none
    const char* options;
  } cases[] = {
      {"amd64", nullptr, "--force-confold --force-confdef"},
      {"all", "force-confnew\n", "--force-confnew"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arch);
    zvtest::capture_log();
    unlink(dir_.file("systemctl.args").c_str());
    if (c.admin) zvtest::write_file(lib() + "/overwrite.conf", c.admin);
    Build("brivexd", "0.183.0", c.arch);
    EXPECT_EQ(zv_install_update(package(), lib(), setup_), ZvUpdateOutcome::kInstalled);
    EXPECT_EQ(zvtest::read_file(dir_.file("dpkg.args")),
              std::string(c.options) + " -i " + package() + "\n");
    EXPECT_EQ(zvtest::read_file(dir_.file("dpkg.env")), "1\n");
    EXPECT_TRUE(zvtest::log_contains("Upgrade installed: brivexd 0.183.0"));
    EXPECT_FALSE(zvtest::log_contains("Upgrade failed"));
    EXPECT_FALSE(Exists(package()));
    ASSERT_TRUE(Appears(dir_.file("systemctl.args")));
    EXPECT_EQ(zvtest::read_file(dir_.file("systemctl.args")), "restart brivexd\n");
    // In a session of its own, not the agent's.
    const std::string sid = zvtest::read_file(dir_.file("systemctl.sid"));
    EXPECT_FALSE(sid.empty());
    EXPECT_NE(atoi(sid.c_str()), static_cast<int>(getsid(0)));
    EXPECT_TRUE(
        zvtest::log_contains("restart requested: " + bin("systemctl") + " restart brivexd"));
    EXPECT_FALSE(Exists(dir_.file("systemd-run.args")));
  }
}

TEST_F(InstallTest, AFailedInstallIsLoggedWithItsStatusAndStillRestarts) {
  zvtest::write_file(dir_.file("dpkg.exit"), "3\n");
  Build("brivexd", "0.183.0", "amd64");
  EXPECT_EQ(zv_install_update(package(), lib(), setup_), ZvUpdateOutcome::kFailed);
  EXPECT_TRUE(zvtest::log_contains("Upgrade failed, status 3"));
  EXPECT_TRUE(zvtest::log_contains("exit code 3: dpkg: error processing archive"));
  EXPECT_FALSE(Exists(package()));
  EXPECT_TRUE(Appears(dir_.file("systemctl.args")));

  // An installer that cannot be started, a restart that cannot be started.
  zvtest::capture_log();
  setup_.dpkg = dir_.file("bin/missing-dpkg");
  setup_.systemctl = dir_.file("bin/missing-systemctl");
  Build("brivexd", "0.183.0", "amd64");
  EXPECT_EQ(zv_install_update(package(), lib(), setup_), ZvUpdateOutcome::kFailed);
  EXPECT_TRUE(zvtest::log_contains("Upgrade failed, status 127"));
  EXPECT_TRUE(zvtest::log_contains("could not execute cmd:" + setup_.systemctl +
                                   " restart brivexd, err:No such file or directory"));
  EXPECT_FALSE(Exists(package()));
}

TEST_F(InstallTest, UnderSystemdBothRunAsTransientUnits) {
  ASSERT_EQ(mkdir(dir_.file("systemd").c_str(), 0755), 0);
  setup_.systemd_dir = dir_.file("systemd");
  Build("brivexd", "0.183.0", "amd64");
  EXPECT_EQ(zv_install_update(package(), lib(), setup_), ZvUpdateOutcome::kInstalled);
  EXPECT_EQ(zvtest::read_file(dir_.file("dpkg.env")), "1\n");
  std::string calls = zvtest::read_file(dir_.file("systemd-run.args"));
  size_t newline = calls.find('\n');
  ASSERT_NE(newline, std::string::npos) << calls;
  std::string install = calls.substr(0, newline);
  std::string restart = calls.substr(newline + 1);
  EXPECT_EQ(install.rfind("--unit=brivexd-update-", 0), 0u) << install;
  for (const char* want : {" --collect ", " --wait ", " --quiet ", " --property=RuntimeMaxSec=900 ",
                           " --setenv=BRIVEX_SELF_UPDATE=1 "}) {
    EXPECT_NE(install.find(want), std::string::npos) << want << " in " << install;
  }
  EXPECT_NE(install.find(" -- " + bin("dpkg") + " --force-confold --force-confdef -i " + package()),
            std::string::npos)
      << install;
  EXPECT_EQ(restart.rfind("--no-block --collect --unit=brivexd-restart-", 0), 0u) << restart;
  EXPECT_NE(restart.find(" -- " + bin("systemctl") + " restart brivexd\n"), std::string::npos)
      << restart;
  EXPECT_FALSE(Exists(dir_.file("systemctl.args")));  // systemd-run's business
  EXPECT_FALSE(Exists(package()));
}

// ---- staged plugins ----------------------------------------------------------------------

// One member of a test archive.
struct Member {
  char type;  // '0' file, '5' directory, '2' symlink, '1' hard link, '6' FIFO, 'x' pax, 'L' long
              // name
  std::string name;
  std::string data;
  std::string link;
  unsigned mode = 0;  // 0: 0755 for a directory, 0644 else
};

std::string Octal(unsigned long long value, int width) {
  char text[32];
  snprintf(text, sizeof text, "%0*llo", width, value);
  return text;
}

// A ustar archive of members, as a writer that wants to escape would make it.
std::string TarBytes(const std::vector<Member>& members) {
  std::string out;
  for (const Member& m : members) {
    unsigned char h[512];
    memset(h, 0, sizeof h);
    memcpy(h, m.name.data(), std::min<size_t>(m.name.size(), 100));
    std::string mode = Octal(m.mode ? m.mode : m.type == '5' ? 0755 : 0644, 7);
    memcpy(h + 100, mode.c_str(), 8);
    memcpy(h + 108, Octal(0, 7).c_str(), 8);
    memcpy(h + 116, Octal(0, 7).c_str(), 8);
    memcpy(h + 124, Octal(m.data.size(), 11).c_str(), 12);
    memcpy(h + 136, Octal(1700000000, 11).c_str(), 12);
    h[156] = static_cast<unsigned char>(m.type);
    memcpy(h + 157, m.link.data(), std::min<size_t>(m.link.size(), 100));
    memcpy(h + 257,
           "ustar\0"
           "00",
           8);
    memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    memcpy(h + 148, Octal(sum, 6).c_str(), 7);
    out.append(reinterpret_cast<const char*>(h), sizeof h);
    out += m.data;
    out.append((512 - m.data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

// A pax record "LEN key=value\n".
std::string PaxRecord(const std::string& key, const std::string& value) {
  std::string body = " " + key + "=" + value + "\n";
  size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

bool WriteGzip(const std::string& path, const std::string& bytes) {
  gzFile gz = gzopen(path.c_str(), "wb");
  if (!gz) return false;
  bool ok = gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())) ==
            static_cast<int>(bytes.size());
  return gzclose(gz) == Z_OK && ok;
}

class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zvtest::capture_log();
    lib_ = dir_.file("lib");
    ASSERT_EQ(Shell("mkdir -p " + lib_ + "/plugins/libexec " + lib_ + "/plugins2"), 0);
    zvtest::write_file(lib_ + "/plugins/libexec/old.sh", "old\n");
    zvtest::write_file(lib_ + "/plugins2/README", "staged\n");
  }
  std::string archive() const { return lib_ + "/plugins2/zv_polled.tgz"; }
  // The old plugins are as they were and nothing was made.
  void ExpectUnchanged() {
    EXPECT_EQ(zvtest::read_file(lib_ + "/plugins/libexec/old.sh"), "old\n");
    EXPECT_TRUE(Exists(archive()));
    EXPECT_FALSE(Exists(lib_ + "/.plugins.new"));
    EXPECT_FALSE(Exists(lib_ + "/.plugins.old"));
  }

  // The archive is refused for reason (logged) and nothing changes.
  void ExpectRefused(const std::string& reason) {
    EXPECT_FALSE(zv_update_plugins(lib_, setup_));
    ExpectUnchanged();
    EXPECT_TRUE(zvtest::log_contains("plugins archive " + archive() + " refused: " + reason))
        << LastLogLine();
  }
  static std::string LastLogLine() {
    return zvtest::captured_log().empty() ? "" : zvtest::captured_log().back();
  }

  TempDir dir_;
  std::string lib_;
  ZvUpdateSetup setup_;
};

TEST_F(PluginsTest, StagedArchiveReplacesThePlugins) {
  // Modes that would let others change what runs as root are not kept
  // (the agent runs with umask 0).
  const mode_t saved = umask(0);
  ASSERT_TRUE(WriteGzip(archive(), TarBytes({{'5', "libexec/", "", "", 0777},
                                             {'0', "libexec/check.sh", "new\n", "", 04777},
                                             {'0', "./conf/README", "conf\n", "", 0666}})));
  EXPECT_TRUE(zv_update_plugins(lib_, setup_));
  umask(saved);
  const struct {
    const char* path;
    mode_t mode;
  } modes[] = {{"/plugins/libexec", 0755},
               {"/plugins/libexec/check.sh", 0755},
               {"/plugins/conf/README", 0644}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.path);
    struct stat st;
    ASSERT_EQ(lstat((lib_ + m.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, m.mode);
  }
  EXPECT_EQ(zvtest::read_file(lib_ + "/plugins/libexec/check.sh"), "new\n");
  EXPECT_EQ(zvtest::read_file(lib_ + "/plugins/conf/README"), "conf\n");
  // The rest of the staging directory came along, as a move of it would.
  EXPECT_EQ(zvtest::read_file(lib_ + "/plugins/README"), "staged\n");
  EXPECT_TRUE(Exists(lib_ + "/plugins/zv_polled.tgz"));
  EXPECT_FALSE(Exists(lib_ + "/plugins/libexec/old.sh"));
  EXPECT_FALSE(Exists(lib_ + "/plugins2"));
  EXPECT_FALSE(Exists(lib_ + "/.plugins.new"));
  EXPECT_FALSE(Exists(lib_ + "/.plugins.old"));
  EXPECT_TRUE(zvtest::log_contains("plugins installed from " + archive()));

  // Once only: nothing is staged any more.
  EXPECT_FALSE(zv_update_plugins(lib_, setup_));
  EXPECT_EQ(zvtest::read_file(lib_ + "/plugins/libexec/check.sh"), "new\n");
}

TEST_F(PluginsTest, GitCopyOrNothingStagedChangesNothing) {
  // Without an archive.
  EXPECT_FALSE(zv_update_plugins(lib_, setup_));
  EXPECT_EQ(zvtest::read_file(lib_ + "/plugins/libexec/old.sh"), "old\n");
  EXPECT_TRUE(Exists(lib_ + "/plugins2/README"));

  // A git working copy, even with a staged archive.
  ASSERT_TRUE(WriteGzip(archive(), TarBytes({{'0', "libexec/check.sh", "new\n", ""}})));
  ASSERT_EQ(mkdir((lib_ + "/plugins/libexec/.git").c_str(), 0755), 0);
  EXPECT_FALSE(zv_update_plugins(lib_, setup_));
  ExpectUnchanged();
  EXPECT_FALSE(Exists(lib_ + "/plugins/libexec/check.sh"));
}

TEST_F(PluginsTest, ArchivesThatReachOutsideAreRefused) {
  const std::string long_name = "././@LongLink";
  const struct {
    const char* what;
    std::vector<Member> members;
    const char* reason;
  } cases[] = {
      {"parent", {{'0', "../x", "escaped\n", ""}}, "a \"..\" component: ../x"},
      {"deep parent",
       {{'5', "libexec/", "", ""}, {'0', "libexec/../../x", "escaped\n", ""}},
       "a \"..\" component"},
      {"absolute",
       {{'0', "/tmp/zvcoll-abs", "escaped\n", ""}},
       "an absolute name: /tmp/zvcoll-abs"},
      {"symlink",
       {{'2', "libexec", "", "/etc"}, {'0', "libexec/passwd", "x\n", ""}},
       "a link leaving the tree: libexec -> /etc"},
      {"hard link", {{'1', "libexec/shadow", "", "/etc/shadow"}}, "a link: libexec/shadow"},
      {"FIFO", {{'6', "libexec/fifo", "", ""}}, "a FIFO: libexec/fifo"},
      {"device", {{'3', "libexec/tty", "", ""}}, "a device: libexec/tty"},
      {"pax path",
       {{'x', "pax", PaxRecord("path", "../x"), ""}, {'0', "fine", "x\n", ""}},
       "a \"..\" component: ../x"},
      {"GNU long name",
       {{'L', long_name, "../../x", ""}, {'0', long_name, "x\n", ""}},
       "a \"..\" component: ../../x"},
      // What GNU tar does not write but an archive may hold: a member below a
      // link (tar would write through it), a link in place of a directory,
      // links leaving the tree behind the long names of GNU and pax.
      {"member below a link",
       {{'5', "conf/", "", ""}, {'2', "libexec", "", "conf"}, {'0', "libexec/x", "x\n", ""}},
       "a member below a link: libexec/x"},
      {"link with a directory's name",
       {{'5', "libexec/", "", ""}, {'2', "./libexec", "", "conf"}},
       "a link with the name of another member: ./libexec"},
      {"GNU long link",
       {{'K', long_name, std::string(60, 'a') + "/" + std::string(60, 'b') + "/../../../x",
         ""},
        {'2', "l", "", "short"}},
       "a link leaving the tree: l -> aaaa"},
      {"pax linkpath",
       {{'x', "pax", PaxRecord("linkpath", "../x"), ""}, {'2', "l", "", "fine"}},
       "a link leaving the tree: l -> ../x"},
      // GNU tar takes the name of GNU.sparse.name before "path" and the
      // header's: a link that is deep by its header but lies at the top.
      {"pax sparse name",
       {{'x', "pax", PaxRecord("GNU.sparse.name", "../x"), ""}, {'0', "fine", "x\n", ""}},
       "a \"..\" component: ../x"},
      {"pax sparse name of a link",
       {{'x', "pax", PaxRecord("GNU.sparse.name", "l") + PaxRecord("path", "p/q/l"), ""},
        {'2', "p/q/l", "", "../.."},
        {'0', "l/x", "x\n", ""}},
       "a link leaving the tree: l -> ../.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zvtest::capture_log();
    ASSERT_TRUE(WriteGzip(archive(), TarBytes(c.members)));
    ExpectRefused(c.reason);
    EXPECT_FALSE(Exists(lib_ + "/x"));
    EXPECT_FALSE(Exists(dir_.file("x")));
    EXPECT_FALSE(Exists("/tmp/zvcoll-abs"));
  }

  // Not an archive at all, and an archive that is not compressed.
  zvtest::capture_log();
  zvtest::write_file(archive(), "not an archive");
  EXPECT_FALSE(zv_update_plugins(lib_, setup_));
  ExpectUnchanged();
  zvtest::write_file(archive(), TarBytes({{'0', "fine", "x\n", ""}}));
  EXPECT_FALSE(zv_update_plugins(lib_, setup_));
  ExpectUnchanged();
  EXPECT_TRUE(zvtest::log_contains("refused: not gzip-compressed"));
}

// A tree of the test's own packed with GNU tar, as a plugin bundle is made:
// files and dirs (a trailing "/" makes a directory) and links (name ->
// target).
bool PackTree(const std::string& work, const std::string& archive,
              const std::vector<std::string>& files,
              const std::vector<std::pair<std::string, std::string>>& links) {
  const std::string tree = work + "/tree";
  if (Shell("rm -rf '" + tree + "' && mkdir -p '" + tree + "'") != 0) return false;
  for (const std::string& f : files) {
    const std::string path = tree + "/" + f;
    if (Shell("mkdir -p \"$(dirname '" + path + "')\"") != 0) return false;
    if (f.back() == '/') {
      if (Shell("mkdir -p '" + path + "'") != 0) return false;
    } else {
      zvtest::write_file(path, f + "\n");
    }
  }
  for (const auto& [name, target] : links) {
    const std::string path = tree + "/" + name;
    if (Shell("mkdir -p \"$(dirname '" + path + "')\"") != 0) return false;
    if (symlink(target.c_str(), path.c_str()) != 0) return false;
  }
  return Shell("/usr/bin/tar -czf '" + archive + "' -C '" + tree + "' .") == 0;
}

TEST_F(PluginsTest, LinksThatStayInsideTheTreeAreKeptAsLinks) {
  if (!Have("/usr/bin/tar")) GTEST_SKIP() << "GNU tar is not installed";
  const std::vector<std::pair<std::string, std::string>> links = {
      {"libexec/current", "check.sh"},             // a sibling
      {"libexec/helper", "lib/helper.sh"},         // into a subfolder
      {"conf/check", "../libexec/check.sh"},       // up and down again
      {"libexec/top", ".."},                       // the tree itself
      {"libexec/via", "top/conf/README"},          // through another link
      {"libexec/dangling", "lib/not-there"},       // nothing there yet, still inside
  };
  ASSERT_TRUE(PackTree(dir_.path(), archive(),
                       {"libexec/check.sh", "libexec/lib/helper.sh", "conf/README"}, links));
  zvtest::write_file(dir_.file("x"), "outside\n");
  EXPECT_TRUE(zv_update_plugins(lib_, setup_)) << LastLogLine();
  for (const auto& [name, target] : links) {
    SCOPED_TRACE(name);
    const std::string path = lib_ + "/plugins/" + name;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char buffer[256];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), target);
  }
  EXPECT_EQ(zvtest::read_file(lib_ + "/plugins/libexec/current"), "libexec/check.sh\n");
  EXPECT_EQ(zvtest::read_file(lib_ + "/plugins/libexec/helper"), "libexec/lib/helper.sh\n");
  EXPECT_EQ(zvtest::read_file(lib_ + "/plugins/conf/check"), "libexec/check.sh\n");
  EXPECT_EQ(zvtest::read_file(lib_ + "/plugins/libexec/via"), "conf/README\n");
  EXPECT_EQ(zvtest::read_file(dir_.file("x")), "outside\n");
  EXPECT_FALSE(Exists(lib_ + "/x"));
}

TEST_F(PluginsTest, LinksThatLeaveTheTreeRefuseTheWholeArchive) {
  if (!Have("/usr/bin/tar")) GTEST_SKIP() << "GNU tar is not installed";
  zvtest::write_file(dir_.file("x"), "outside\n");
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;
    const char* reason;
  } packed[] = {
      {"parent", {{"x", "../x"}}, "a link leaving the tree: ./x -> ../x"},
      {"deep parent",
       {{"libexec/x", "../../x"}},
       "a link leaving the tree: ./libexec/x -> ../../x"},
      {"up and out again",
       {{"libexec/x", "../libexec/../../x"}},
       "a link leaving the tree: ./libexec/x -> ../libexec/../../x"},
      {"through another link",
       {{"libexec/top", ".."}, {"libexec/x", "top/../x"}},
       "a link leaving the tree: ./libexec/x -> top/../x"},
      {"through a chain",
       {{"a", "libexec/top"}, {"libexec/top", ".."}, {"x", "a/../x"}},
       "a link leaving the tree: ./x -> a/../x"},
      {"absolute", {{"libexec/etc", "/etc"}}, "a link leaving the tree: ./libexec/etc -> /etc"},
      {"loop", {{"a", "b/c"}, {"b", "a"}}, "a link leaving the tree: ./"},
  };
  for (const auto& c : packed) {
    SCOPED_TRACE(c.what);
    zvtest::capture_log();
    ASSERT_TRUE(PackTree(dir_.path(), archive(), {"libexec/check.sh"}, c.links));
    ExpectRefused(c.reason);
    EXPECT_EQ(zvtest::read_file(dir_.file("x")), "outside\n");
    EXPECT_FALSE(Exists(lib_ + "/x"));
  }

  // The extracted tree is checked again: a link that appears there (here a
  // tar that plants one) refuses it as well.
  zvtest::capture_log();
  ASSERT_TRUE(PackTree(dir_.path(), archive(), {"libexec/check.sh"}, {}));
  setup_.tar = dir_.file("planting-tar");
  Script(setup_.tar, "/usr/bin/tar \"$@\" && ln -s /etc \"$4/libexec/etc\"\n");
  ExpectRefused("a link leaving the tree: libexec/etc -> /etc");
}

TEST_F(PluginsTest, LinksInTheLibraryDirectoryAreNotFollowed) {
  // plugins2 a link to a directory elsewhere that holds an archive.
  std::string elsewhere = dir_.file("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_TRUE(WriteGzip(elsewhere + "/zv_polled.tgz", TarBytes({{'0', "libexec/x", "x\n", ""}})));
  ASSERT_EQ(Shell("rm -rf " + lib_ + "/plugins2"), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (lib_ + "/plugins2").c_str()), 0);
  EXPECT_FALSE(zv_update_plugins(lib_, setup_));
  EXPECT_TRUE(zvtest::log_contains("is not a directory"));
  EXPECT_EQ(zvtest::read_file(lib_ + "/plugins/libexec/old.sh"), "old\n");
  EXPECT_TRUE(Exists(elsewhere + "/zv_polled.tgz"));

  // A stale .plugins.new that is a link to a directory: removed as a link,
  // the directory it names stays whole.
  ASSERT_EQ(unlink((lib_ + "/plugins2").c_str()), 0);
  ASSERT_EQ(mkdir((lib_ + "/plugins2").c_str(), 0755), 0);
  ASSERT_TRUE(WriteGzip(archive(), TarBytes({{'0', "libexec/x", "x\n", ""}})));
  zvtest::write_file(elsewhere + "/keep", "keep\n");
  ASSERT_EQ(symlink(elsewhere.c_str(), (lib_ + "/.plugins.new").c_str()), 0);
  EXPECT_TRUE(zv_update_plugins(lib_, setup_));
  EXPECT_EQ(zvtest::read_file(elsewhere + "/keep"), "keep\n");
  EXPECT_EQ(zvtest::read_file(lib_ + "/plugins/libexec/x"), "x\n");
}

// ---- git plugins -------------------------------------------------------------------------

TEST(GitPlugins, PullKeepsLocalChangesAndLogsEachCommand) {
  if (!Have("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  TempDir dir;
  const std::string lib = dir.file("lib");
  const std::string origin = dir.file("origin.git");
  const std::string work = dir.file("work");
  const std::string copy = lib + "/plugins/libexec";
  const std::string git =
      "/usr/bin/git -c init.defaultBranch=master -c user.name=t -c user.email=t@t ";
  ASSERT_EQ(Shell("mkdir -p " + lib + "/plugins && " + git + "init -q --bare " + origin + " && " +
                  git + "clone -q file://" + origin + " " + work + " 2>/dev/null"),
            0);
  zvtest::write_file(work + "/a.sh", "one\n");
  ASSERT_EQ(Shell("cd " + work + " && " + git + "add a.sh && " + git + "commit -qm one && " + git +
                  "push -q origin master"),
            0);
  ASSERT_EQ(Shell(git + "clone -q file://" + origin + " " + copy + " && " + git + "-C " + copy +
                  " config user.name t && " + git + "-C " + copy + " config user.email t@t"),
            0);
  // Upstream moves on; the copy has a local change of its own.
  zvtest::write_file(work + "/b.sh", "two\n");
  ASSERT_EQ(Shell("cd " + work + " && " + git + "add b.sh && " + git + "commit -qm two && " + git +
                  "push -q origin master"),
            0);
  zvtest::write_file(copy + "/a.sh", "local\n");

  zvtest::capture_log();
  ZvUpdateSetup setup;
  EXPECT_TRUE(zv_reload_plugins(lib, setup));
  EXPECT_EQ(zvtest::read_file(copy + "/b.sh"), "two\n");
  EXPECT_EQ(zvtest::read_file(copy + "/a.sh"), "local\n");
  for (const char* command :
       {" stash: exit code 0", " pull origin master: exit code 0", " stash pop: exit code 0"}) {
    EXPECT_TRUE(zvtest::log_contains("/usr/bin/git -C " + copy + "/" + command)) << command;
  }

  // Nothing to pop: the exit code is logged, the refresh still counts.
  ASSERT_EQ(Shell(git + "-C " + copy + " checkout -q a.sh"), 0);
  zvtest::capture_log();
  EXPECT_TRUE(zv_reload_plugins(lib, setup));
  EXPECT_TRUE(zvtest::log_contains("stash pop: exit code 1"));

  // A git that cannot be started: the first failure ends it.
  zvtest::capture_log();
  setup.git = dir.file("no-git");
  EXPECT_FALSE(zv_reload_plugins(lib, setup));
  int forks = 0;
  for (const std::string& line : zvtest::captured_log())
    forks += line == "system() could not fork.";
  EXPECT_EQ(forks, 1);
  EXPECT_FALSE(zvtest::log_contains("pull origin master"));
}

}  // namespace
