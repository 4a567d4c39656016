#include "util/path_utils.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "util/fd.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string>* g_lines = nullptr;

void _capture(int, const char* message) {
  if (g_lines) g_lines->push_back(message);
}

// A private directory under /tmp (removed at the end), umask 0 as in the
// agent, and the log's syslog lines (errors and warnings) captured.
class PathUtils : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/brivex_util_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    old_umask_ = umask(0);
    setenv("ZV_AGENT_LOG_LEVEL", "2", 1);  // warnings reach the sink too
    zv_log_threshold_from_env();
    zv_log_reset_repeats();
    g_lines = &lines_;
    zv_log_set_syslog_sink(_capture);
  }
  void TearDown() override {
    zv_log_set_syslog_sink(nullptr);
    g_lines = nullptr;
    unsetenv("ZV_AGENT_LOG_LEVEL");
    zv_log_threshold_from_env();
    umask(old_umask_);
    std::error_code ignored;
    fs::permissions(root_, fs::perms::all, ignored);
    fs::remove_all(root_, ignored);
  }

  std::string path(const std::string& name) const { return root_ + "/" + name; }

  void write_file(const std::string& name, const std::string& content, mode_t mode = 0664) {
    UniqueFd fd(open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
    ASSERT_TRUE(fd);
    ASSERT_EQ(write(fd.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
  }

  static std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static struct stat stat_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
  }

  bool logged(const std::string& line) const {
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

  // An existing group other than the test's own: "daemon", else root's.
  static std::string other_group(gid_t* gid) {
    struct group* g = getgrnam("daemon");
    if (!g) g = getgrgid(0);
    *gid = g->gr_gid;
    return g->gr_name;
  }

  std::string root_;
  mode_t old_umask_ = 0;
  std::vector<std::string> lines_;
};

std::string _random_bytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

TEST_F(PathUtils, RecursiveMkdirGivesNewLevelsGroupAndSetGid) {
  gid_t gid;
  std::string group = other_group(&gid);
  ASSERT_EQ(mkdir(path("one").c_str(), 0700), 0);
  struct stat before = stat_of(path("one"));

  EXPECT_EQ(zv_recursive_mkdir(path("one/two/three").c_str(), 0775, true, group.c_str()), 0);
  for (const char* level : {"one/two", "one/two/three"}) {
    SCOPED_TRACE(level);
    struct stat st = stat_of(path(level));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 02775u);
    EXPECT_EQ(st.st_gid, gid);
  }
  struct stat after = stat_of(path("one"));
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_gid, before.st_gid);

  // Existing directories answer 0 and are left as they are.
  EXPECT_EQ(zv_recursive_mkdir(path("one/two").c_str(), 0700, false, nullptr), 0);
  EXPECT_EQ(stat_of(path("one/two")).st_mode & 07777, 02775u);

  // Without set_gid and group; a trailing slash is fine.
  EXPECT_EQ(zv_recursive_mkdir(path("plain/dir/").c_str(), 0750, false, nullptr), 0);
  EXPECT_EQ(stat_of(path("plain/dir")).st_mode & 07777, 0750u);
  EXPECT_EQ(stat_of(path("plain")).st_gid, getegid());
  // A group that does not exist leaves the default group.
  EXPECT_EQ(zv_recursive_mkdir(path("nogroup").c_str(), 0775, false, "no-such-group-zv"), 0);
  EXPECT_EQ(stat_of(path("nogroup")).st_gid, getegid());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(PathUtils, RecursiveMkdirFailures) {
  write_file("file", "x");
  const std::string under_file = path("file/sub");
  EXPECT_EQ(zv_recursive_mkdir(under_file.c_str(), 0775, false, nullptr), -1);
  EXPECT_TRUE(logged("Could not create directory " + under_file));

  std::string long_path = root_ + "/" + std::string(300, 'd');
  EXPECT_EQ(zv_recursive_mkdir(long_path.c_str(), 0775, false, nullptr), -1);
  EXPECT_FALSE(fs::exists(long_path.substr(0, 259)));  // never a cut name
  EXPECT_EQ(zv_recursive_mkdir("", 0775, false, nullptr), -1);
}

// What a local user can plant where the agent makes its directories (a
// sticky, world-writable folder like /tmp, or the agent's own group
// folder): each is refused, and the root-only directory a link points at
// keeps its mode, group and contents.
TEST_F(PathUtils, OpenDirRefusesDirectoriesAndLinksOthersPlanted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's directory";
  gid_t gid;
  std::string group = other_group(&gid);
  const struct {
    const char* what;
    std::vector<std::string> plant;  // shell-free steps, see below
    const char* open;                // relative to the case's folder
    bool used;
    const char* reason;              // in the refusal line
  } cases[] = {
      // "dir NAME MODE [uid]", "link NAME TARGET" (TARGET "secret": the root-only one)
      {"another user's directory in tmp", {"dir tmp/brivex 0755 65534"}, "tmp/brivex/data", false,
       "tmp/brivex is owned by uid 65534"},
      {"a link in tmp", {"link tmp/brivex secret"}, "tmp/brivex/data", false,
       "tmp/brivex is a symbolic link in a directory others can write"},
      {"a link in the group's own folder", {"dir tmp/brivex 02775", "link tmp/brivex/data secret"},
       "tmp/brivex/data", false, "tmp/brivex/data is a symbolic link in a directory others can write"},
      {"a link as the last word", {"link tmp/data secret"}, "tmp/data", false,
       "tmp/data is a symbolic link"},
      {"writable by all without the sticky bit", {"dir tmp/open 0777"}, "tmp/open/data", false,
       "tmp/open is writable by every user"},
      {"made here in tmp", {}, "tmp/brivex/data", true, nullptr},
      {"a link in a directory only root writes", {"dir etc 0755", "dir real 0755", "link etc/l ../real"},
       "etc/l", true, nullptr},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = path("case" + std::to_string(row++));
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/tmp").c_str(), 01777), 0);
    const std::string secret = base + "/secret";
    ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
    for (const std::string& step : c.plant) {
      char kind[8], name[64], arg[64];
      unsigned uid = 0;
      int n = sscanf(step.c_str(), "%7s %63s %63s %u", kind, name, arg, &uid);
      const std::string at = base + "/" + name;
      if (std::string(kind) == "dir") {
        ASSERT_EQ(mkdir(at.c_str(), 0), 0);
        ASSERT_EQ(chmod(at.c_str(), static_cast<mode_t>(strtoul(arg, nullptr, 8))), 0);
        if (n == 4) {
          ASSERT_EQ(chown(at.c_str(), uid, uid), 0);
        }
      } else {
        ASSERT_EQ(symlink(std::string(arg) == "secret" ? secret.c_str() : arg, at.c_str()), 0);
      }
    }
    lines_.clear();
    const std::string wanted = base + "/" + c.open;
    UniqueFd fd(zv_open_dir(wanted.c_str(), 0775, true, group.c_str(), true));
    EXPECT_EQ(static_cast<bool>(fd), c.used);
    EXPECT_EQ(zv_recursive_mkdir(wanted.c_str(), 0775, true, group.c_str()), c.used ? 0 : -1);
    if (c.used) {
      struct stat got, want;
      ASSERT_EQ(fstat(fd.get(), &got), 0);
      ASSERT_EQ(stat(wanted.c_str(), &want), 0);
      EXPECT_EQ(got.st_ino, want.st_ino);
      EXPECT_TRUE(lines_.empty()) << lines_[0];
    } else {
      ASSERT_EQ(lines_.size(), 2u);
      EXPECT_EQ(lines_[0].rfind("not using directory " + wanted + ": " + base + "/" + c.reason, 0), 0u)
          << lines_[0];
    }
    struct stat st = stat_of(secret);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_TRUE(fs::is_empty(secret));
  }
}

// A directory that already exists (one a downloaded configuration names,
// say) is used as it is: never given the agent's group or mode.
TEST_F(PathUtils, ExistingDirectoriesKeepTheirOwnerAndMode) {
  gid_t gid;
  std::string group = other_group(&gid);
  ASSERT_EQ(mkdir(path("mine").c_str(), 0700), 0);
  struct stat before = stat_of(path("mine"));
  EXPECT_EQ(zv_recursive_mkdir(path("mine").c_str(), 0775, true, group.c_str()), 0);
  EXPECT_EQ(zv_recursive_mkdir(path("mine/new").c_str(), 0775, true, group.c_str()), 0);
  struct stat after = stat_of(path("mine"));
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(stat_of(path("mine/new")).st_mode & 07777, 02775u);
  EXPECT_EQ(stat_of(path("mine/new")).st_gid, gid);
}

TEST_F(PathUtils, ChgrpAnswersMinusOneForUnknownGroup) {
  gid_t gid;
  std::string group = other_group(&gid);
  write_file("f", "x");
  EXPECT_EQ(zv_chgrp(path("f").c_str(), "no-such-group-zv"), -1);
  EXPECT_EQ(zv_chgrp(path("f").c_str(), group.c_str()), 0);
  EXPECT_EQ(stat_of(path("f")).st_gid, gid);
  EXPECT_EQ(zv_chgrp(path("missing").c_str(), group.c_str()), -1);  // chown's answer
}

TEST_F(PathUtils, OpenModeTextTable) {
  const struct {
    const char* mode;
    bool exists;
    bool ok;
    int access;  // O_ACCMODE part
    bool append, cloexec, truncated;
  } cases[] = {
      {"r", false, false, 0, false, false, false},
      {"r", true, true, O_RDONLY, false, false, false},
      {"re", true, true, O_RDONLY, false, true, false},
      {"r+", true, true, O_RDWR, false, false, false},
      {"w", false, true, O_WRONLY, false, false, false},
      {"w", true, true, O_WRONLY, false, false, true},
      {"wb+", true, true, O_RDWR, false, false, true},
      {"a", true, true, O_WRONLY, true, false, false},
      {"a+e", true, true, O_RDWR, true, true, false},
      {"wx", true, false, 0, false, false, false},
      {"wxe", false, true, O_WRONLY, false, true, false},
      {"q", false, false, 0, false, false, false},
      {"", false, false, 0, false, false, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.exists ? " existing" : " new"));
    std::string name = "open" + std::to_string(i++);
    if (c.exists) write_file(name, "old", 0600);
    UniqueFd fd(zv_open(path(name).c_str(), c.mode, 0640));
    EXPECT_EQ(static_cast<bool>(fd), c.ok);
    if (!fd) continue;
    int flags = fcntl(fd.get(), F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, c.access);
    EXPECT_EQ((flags & O_APPEND) != 0, c.append);
    EXPECT_EQ((fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) != 0, c.cloexec);
    struct stat st = stat_of(path(name));
    EXPECT_EQ(st.st_mode & 07777, c.exists ? 0600u : 0640u);  // exact: umask 0
    if (c.exists) {
      EXPECT_EQ(st.st_size, c.truncated ? 0 : 3);
    }
  }
}

TEST_F(PathUtils, FopenWrapsTheDescriptor) {
  UniqueFile f(zv_fopen(path("s").c_str(), "we", 0664));
  ASSERT_TRUE(f);
  EXPECT_GT(fprintf(f.get(), "%d\n", 42), 0);
  f.reset();
  EXPECT_EQ(read_file(path("s")), "42\n");
  EXPECT_EQ(stat_of(path("s")).st_mode & 07777, 0664u);
  UniqueFile appended(zv_fopen(path("s").c_str(), "a", 0600));
  ASSERT_TRUE(appended);
  fputs("x", appended.get());
  appended.reset();
  EXPECT_EQ(read_file(path("s")), "42\nx");
  EXPECT_EQ(zv_fopen(path("missing").c_str(), "r", 0664), nullptr);
  EXPECT_EQ(zv_fopen(path("s").c_str(), "z", 0664), nullptr);
}

TEST_F(PathUtils, UnlinkRemovesTreesButNeverFollowsLinks) {
  EXPECT_TRUE(zv_unlink(path("missing").c_str()));

  write_file("file", "x");
  EXPECT_TRUE(zv_unlink(path("file").c_str()));
  EXPECT_FALSE(fs::exists(path("file")));

  // Outside the tree: must survive the removal of links pointing at it.
  ASSERT_EQ(mkdir(path("outside").c_str(), 0775), 0);
  write_file("outside/keep", "k");
  ASSERT_EQ(zv_recursive_mkdir(path("tree/a/b").c_str(), 0775, false, nullptr), 0);
  write_file("tree/top", "1");
  write_file("tree/a/mid", "2");
  write_file("tree/a/b/deep", "3");
  fs::create_directory_symlink(path("outside"), path("tree/a/link"));
  fs::create_directory_symlink(path("outside"), path("dirlink"));

  EXPECT_TRUE(zv_unlink(path("dirlink").c_str()));  // the link, not the directory
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("dirlink"))));
  EXPECT_TRUE(zv_unlink(path("tree").c_str()));
  EXPECT_FALSE(fs::exists(path("tree")));
  EXPECT_EQ(read_file(path("outside/keep")), "k");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(PathUtils, UnlinkDirAnswersWhetherTheDirectoryWentAway) {
  EXPECT_FALSE(zv_unlink_dir(path("missing").c_str()));
  // An entry whose path would have to be cut is left alone and logged.
  std::string dir = root_ + "/" + std::string(200, 'p');
  ASSERT_EQ(mkdir(dir.c_str(), 0775), 0);
  std::string name(100, 'n');
  ASSERT_EQ(close(open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY, 0664)), 0);
  EXPECT_FALSE(zv_unlink_dir(dir.c_str()));
  EXPECT_TRUE(fs::exists(dir + "/" + name));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("unable to stat " + dir + "/", 0), 0u);
}

TEST_F(PathUtils, Mkpath) {
  EXPECT_TRUE(zv_mkpath(root_.c_str()));
  EXPECT_TRUE(zv_mkpath(path("x/y/z").c_str()));
  for (const char* level : {"x", "x/y", "x/y/z"}) {
    SCOPED_TRACE(level);
    struct stat st = stat_of(path(level));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0775u);
  }
  write_file("f", "x");
  EXPECT_TRUE(zv_mkpath(path("f").c_str()));  // exists (as anything)
  EXPECT_FALSE(zv_mkpath(path("f/sub/dir").c_str()));
}

TEST_F(PathUtils, CopyFileKeepsContentAndMode) {
  const std::string content = _random_bytes(5000);  // several 1024-byte blocks
  write_file("src", content, 0640);
  write_file("dst_old", std::string(9000, 'o'));
  EXPECT_TRUE(zv_copy_file(path("src").c_str(), path("dst").c_str()));
  EXPECT_EQ(read_file(path("dst")), content);
  EXPECT_EQ(stat_of(path("dst")).st_mode & 07777, 0640u);
  // An existing, longer destination is truncated.
  EXPECT_TRUE(zv_copy_file(path("src").c_str(), path("dst_old").c_str()));
  EXPECT_EQ(read_file(path("dst_old")), content);
  write_file("empty", "");
  EXPECT_TRUE(zv_copy_file(path("empty").c_str(), path("empty_copy").c_str()));
  EXPECT_EQ(read_file(path("empty_copy")), "");
  EXPECT_TRUE(lines_.empty());
}

TEST_F(PathUtils, CopyFileFailuresAreLogged) {
  write_file("src", "data");
  const struct {
    std::string source, destination, line;
  } cases[] = {
      {path("missing"), path("d1"), "unable to open file for reading : " + path("missing")},
      {path("src"), path("nodir/d2"), "unable to open file for writing : " + path("nodir/d2")},
      {root_, path("d3"), "failed to read from source file [" + root_ + "] : 21"},  // EISDIR
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    lines_.clear();
    EXPECT_FALSE(zv_copy_file(c.source.c_str(), c.destination.c_str()));
    EXPECT_TRUE(logged(c.line)) << (lines_.empty() ? "" : lines_[0]);
  }
}

// A FIFO, a socket or a device node under the source's name is refused
// without reading it, and no copy is made.
TEST_F(PathUtils, CopyFileRefusesFifosSocketsAndDevices) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mknod(path("null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);  // as /dev/null
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path("sock").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"fifo", "unable to copy " + path("fifo") + ": not a regular file"},
      {"null", "unable to copy " + path("null") + ": not a regular file"},
      {"sock", "unable to open file for reading : " + path("sock")},  // ENXIO
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    const std::string copy = path(std::string(c.name) + ".copy");
    EXPECT_FALSE(zv_copy_file(path(c.name).c_str(), copy.c_str()));
    EXPECT_TRUE(logged(c.line)) << (lines_.empty() ? "" : lines_[0]);
    EXPECT_FALSE(fs::exists(copy));
  }
  close(sock);
}

// A link planted at either end of a copy: the destination's target keeps
// its content, the source's target is not read.
TEST_F(PathUtils, CopiesNeverGoThroughALink) {
  write_file("secret", "root only", 0600);
  write_file("src", "{\"system\":1}");
  ASSERT_EQ(symlink(path("secret").c_str(), path("dst").c_str()), 0);
  EXPECT_TRUE(zv_copy_file(path("src").c_str(), path("dst").c_str()));
  EXPECT_EQ(read_file(path("secret")), "root only");
  EXPECT_TRUE(S_ISREG(stat_of(path("dst")).st_mode));
  EXPECT_EQ(read_file(path("dst")), "{\"system\":1}");

  ASSERT_EQ(symlink(path("secret").c_str(), path("srclink").c_str()), 0);
  EXPECT_FALSE(zv_copy_file(path("srclink").c_str(), path("out").c_str()));
  EXPECT_FALSE(fs::exists(path("out")));

  ASSERT_EQ(mkdir(path("private").c_str(), 0700), 0);
  write_file("private/key", "k", 0600);
  ASSERT_EQ(symlink(path("private").c_str(), path("dirlink").c_str()), 0);
  EXPECT_FALSE(zv_copy_dir(path("dirlink").c_str(), path("copied").c_str()));
  EXPECT_FALSE(fs::exists(path("copied")));

  // The same through descriptors, as kept copies are made.
  UniqueFd dir(open(root_.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(symlink(path("secret").c_str(), path("dst2").c_str()), 0);
  EXPECT_TRUE(zv_copy_file_at(AT_FDCWD, path("src").c_str(), dir.get(), "dst2"));
  EXPECT_EQ(read_file(path("secret")), "root only");
  EXPECT_EQ(read_file(path("dst2")), "{\"system\":1}");
  ASSERT_EQ(mkdir(path("tree").c_str(), 0750), 0);
  write_file("tree/a", "alpha");
  EXPECT_TRUE(zv_copy_dir_at(AT_FDCWD, path("tree").c_str(), dir.get(), "tree2"));
  EXPECT_EQ(read_file(path("tree2/a")), "alpha");
  EXPECT_EQ(stat_of(path("tree2")).st_mode & 07777, 0750u);
  // A directory planted under the destination name is not written into
  // unless the agent made it.
  if (geteuid() == 0) {
    ASSERT_EQ(mkdir(path("tree3").c_str(), 0777), 0);
    ASSERT_EQ(chown(path("tree3").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(zv_copy_dir_at(AT_FDCWD, path("tree").c_str(), dir.get(), "tree3"));
    EXPECT_TRUE(fs::is_empty(path("tree3")));
  }
}

// A tree removed through a descriptor: links inside and in its place go
// themselves, never what they point at.
TEST_F(PathUtils, UnlinkAtRemovesTheTreeAndNoLinkTarget) {
  ASSERT_EQ(mkdir(path("outside").c_str(), 0775), 0);
  write_file("outside/keep", "k");
  ASSERT_EQ(mkdir(path("kept").c_str(), 0775), 0);
  ASSERT_EQ(mkdir(path("kept/brivex-1").c_str(), 0775), 0);
  write_file("kept/brivex-1/datafile.json", "{}");
  ASSERT_EQ(symlink(path("outside").c_str(), path("kept/brivex-1/link").c_str()), 0);
  ASSERT_EQ(symlink(path("outside").c_str(), path("kept/brivex-2").c_str()), 0);
  UniqueFd dir(open(path("kept").c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_TRUE(zv_unlink_at(dir.get(), "brivex-1"));
  EXPECT_TRUE(zv_unlink_at(dir.get(), "brivex-2"));
  EXPECT_TRUE(zv_unlink_at(dir.get(), "brivex-3"));  // already gone
  EXPECT_TRUE(fs::is_empty(path("kept")));
  EXPECT_EQ(read_file(path("outside/keep")), "k");
}

TEST_F(PathUtils, CopyDirCopiesTheFilesOfOneLevel) {
  ASSERT_EQ(mkdir(path("empty").c_str(), 0775), 0);
  EXPECT_TRUE(zv_copy_dir(path("empty").c_str(), path("empty_copy").c_str()));
  EXPECT_FALSE(fs::exists(path("empty_copy")));

  ASSERT_EQ(mkdir(path("src").c_str(), 0750), 0);
  write_file("src/a", "alpha");
  write_file("src/b", _random_bytes(3000), 0600);
  EXPECT_TRUE(zv_copy_dir(path("src").c_str(), path("out/copy").c_str()));
  EXPECT_EQ(stat_of(path("out/copy")).st_mode & 07777, 0750u);
  EXPECT_EQ(read_file(path("out/copy/a")), "alpha");
  EXPECT_EQ(read_file(path("out/copy/b")), _random_bytes(3000));
  EXPECT_EQ(stat_of(path("out/copy/b")).st_mode & 07777, 0600u);
  EXPECT_TRUE(lines_.empty());

  // A subdirectory is not descended into: that entry fails, the others copy.
  ASSERT_EQ(mkdir(path("src/sub").c_str(), 0775), 0);
  write_file("src/sub/inner", "i");
  EXPECT_FALSE(zv_copy_dir(path("src").c_str(), path("copy2").c_str()));
  EXPECT_EQ(read_file(path("copy2/a")), "alpha");
  EXPECT_FALSE(fs::exists(path("copy2/sub/inner")));

  // A dangling link cannot be examined.
  fs::create_symlink(path("nowhere"), path("src/dangling"));
  lines_.clear();
  EXPECT_FALSE(zv_copy_dir(path("src").c_str(), path("copy3").c_str()));
  EXPECT_TRUE(logged("unable to find file to copy : " + path("src/dangling") + " (2)"));

  // A source that cannot be listed is a failure, not an empty success.
  EXPECT_FALSE(zv_copy_dir(path("missing").c_str(), path("copy4").c_str()));
  EXPECT_FALSE(fs::exists(path("copy4")));
}

TEST_F(PathUtils, CalcDirUsageAddsAllocatedBlocks) {
  EXPECT_EQ(zv_calc_dir_usage(path("missing").c_str()), UINT64_MAX);
  EXPECT_TRUE(logged("opendir() failed (2) for total file size calculation : " + path("missing")));

  ASSERT_EQ(zv_recursive_mkdir(path("d/sub").c_str(), 0775, false, nullptr), 0);
  write_file("d/big", _random_bytes(100000));
  write_file("d/sub/small", _random_bytes(50000));
  write_file("d/sub/empty", "");
  fs::create_directory_symlink(path("d"), path("d/sub/loop"));  // never followed
  sync();
  uint64_t want = 0;
  for (const char* p : {"d", "d/big", "d/sub", "d/sub/small", "d/sub/empty", "d/sub/loop"}) {
    want += static_cast<uint64_t>(stat_of(path(p)).st_blocks) * 512;
  }
  uint64_t got = zv_calc_dir_usage(path("d").c_str());
  EXPECT_EQ(got, want);
  EXPECT_GE(got, 150000u);
}

// The uncompressed content of a gzip file.
std::string _gunzip(const std::string& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  if (!gz) return "<cannot open>";
  std::string out;
  char buffer[4096];
  int n;
  while ((n = gzread(gz, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

TEST_F(PathUtils, ZlibCompressReplacesTheFile) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"data.json", _random_bytes(20000) + std::string(20000, 'a')},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.name, c.content, 0600);
    EXPECT_TRUE(zv_zlib_compress(path(c.name).c_str()));
    EXPECT_FALSE(fs::exists(path(c.name)));
    const std::string gz = path(c.name) + ".gz";
    EXPECT_EQ(stat_of(gz).st_mode & 07777, 0664u);
    EXPECT_EQ(_gunzip(gz), c.content);
  }
  EXPECT_TRUE(lines_.empty());
}

TEST_F(PathUtils, ZlibCompressFailureLeavesNothingNew) {
  EXPECT_FALSE(zv_zlib_compress(path("missing").c_str()));
  EXPECT_FALSE(fs::exists(path("missing.gz")));
  EXPECT_TRUE(logged("Unable to open " + path("missing") + " for reading (2)"));

  // The compressed name is taken by a directory.
  write_file("keep", "content");
  ASSERT_EQ(mkdir(path("keep.gz").c_str(), 0775), 0);
  EXPECT_FALSE(zv_zlib_compress(path("keep").c_str()));
  EXPECT_EQ(read_file(path("keep")), "content");
  EXPECT_TRUE(logged("Unable to open " + path("keep.gz") + " for writing (21)"));

  // A name that does not fit with ".gz" is not cut.
  std::string long_name(259 - root_.size() - 1 - 1, 'L');
  write_file(long_name, "x");
  EXPECT_FALSE(zv_zlib_compress(path(long_name).c_str()));
  EXPECT_TRUE(fs::exists(path(long_name)));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 3);
}

TEST_F(PathUtils, ExecCmdAnswersTheTerminationStatus) {
  const struct {
    const char* command;
    int exit_code;
  } cases[] = {{"true", 0}, {"exit 3", 3}, {"read line; exit 4", 4}};  // stdin is an empty pipe
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    int status = zv_exec_cmd(c.command);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
  }
  std::string command = "echo made > " + path("out");
  EXPECT_EQ(zv_exec_cmd(command.c_str()), 0);
  EXPECT_EQ(read_file(path("out")), "made\n");
}

// A command that could not be started answers -1, never the 0 of success;
// one the shell started but could not find answers the shell's 127.
TEST_F(PathUtils, ExecCmdTellsANeverStartedCommandFromASuccess) {
  EXPECT_EQ(zv_exec_cmd(nullptr), -1);
  int status = zv_exec_cmd("/nonexistent/program");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 127);

  // No descriptor left for popen's pipe.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  const int answer = zv_exec_cmd("true");
  for (int fd : filler) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(answer, -1);
}

TEST_F(PathUtils, GetlineSkipsEmptyLines) {
  const struct {
    const char* text;
    int size;
    std::vector<std::string> want;
  } cases[] = {
      {"\n\n\n", 64, {}},
      {"", 64, {}},
      {"a\n\nb\n", 64, {"a", "b"}},
      {"last without newline", 64, {"last without newline"}},
      {"  \n\tx\n", 64, {"  ", "\tx"}},
      {"abcdefgh\n", 5, {"abcd", "efgh"}},  // a long line comes in pieces
      {"abc\n", 1, {}},                   // no room for anything
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file("lines", c.text);
    UniqueFile f(fopen(path("lines").c_str(), "r"));
    ASSERT_TRUE(f);
    std::vector<std::string> got;
    std::vector<char> buffer(static_cast<size_t>(c.size));
    while (char* line = zv_getline(buffer.data(), c.size, f.get())) {
      EXPECT_EQ(line, buffer.data());
      got.push_back(line);
      ASSERT_LT(got.size(), 10u);
    }
    EXPECT_EQ(got, c.want);
  }
  EXPECT_TRUE(lines_.empty());

  UniqueFile write_only(fopen(path("lines").c_str(), "w"));
  char buffer[16];
  EXPECT_EQ(zv_getline(buffer, sizeof buffer, write_only.get()), nullptr);
  EXPECT_EQ(zv_getline(buffer, sizeof buffer, write_only.get()), nullptr);
  EXPECT_EQ(lines_, std::vector<std::string>{"zv_getline: error reading stream"});  // once an hour
}

TEST(PathUtilsText, CombinePathFile) {
  const struct {
    const char *directory, *name, *fallback, *want;
  } cases[] = {
      {nullptr, "x", nullptr, "x"},
      {"/d", "x", nullptr, "/d/x"},
      {"/d", nullptr, "f", "/d/f"},
      {"/d", "x", "f", "/d/x"},
      {"/d", nullptr, nullptr, nullptr},
      {nullptr, "", nullptr, nullptr},
      {"", "x", nullptr, "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directory ? c.directory : "-") + " " + (c.name ? c.name : "-"));
    char* got = zv_combine_path_file(c.directory, c.name, c.fallback);
    if (c.want) {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.want);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    free(got);
  }
  std::string long_dir(400, 'd');
  char* got = zv_combine_path_file(long_dir.c_str(), "x", nullptr);
  EXPECT_EQ(std::string(got), long_dir + "/x");  // allocated to fit, not cut
  free(got);
}

std::string _dump(const char* title, const std::vector<unsigned char>& data) {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  zv_raw_dump(f, title, data.data(), data.size());
  fclose(f);
  std::string out(text, size);
  free(text);
  return out;
}

std::string _row(unsigned offset, const char* hex, const char* chars) {
  char line[128];
  snprintf(line, sizeof line, "0x%08x (%08d) : %s : %s\n", offset, offset, hex, chars);
  return line;
}

TEST(PathUtilsText, RawDumpFoldsRepeatedRows) {
  const char* zeros = "0000000000000000 : 0000000000000000";
  const std::string zero_chars(16, '.');
  std::vector<unsigned char> counting(16);
  for (int i = 0; i < 16; ++i) counting[i] = static_cast<unsigned char>(i);
  std::vector<unsigned char> text = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',
                                     'i', 'j', 0x7F, 0x80, 0xFF, ' ', '~', 0x1F};
  auto rows = [](std::initializer_list<const std::vector<unsigned char>*> parts) {
    std::vector<unsigned char> all;
    for (auto* p : parts) all.insert(all.end(), p->begin(), p->end());
    return all;
  };
  const std::vector<unsigned char> z(16, 0);
  const struct {
    const char* name;
    const char* title;
    std::vector<unsigned char> data;
    std::string want;
  } cases[] = {
      {"64 zero bytes", nullptr, std::vector<unsigned char>(64, 0),
       _row(0, zeros, zero_chars.c_str()) + "[0x000002]\n" + _row(48, zeros, zero_chars.c_str())},
      {"byte order and characters", "title", rows({&counting, &text}),
       "title\n" + _row(0, "0706050403020100 : 0f0e0d0c0b0a0908", "................") +
           _row(16, "4847464544434241 : 1f7e20ff807f6a69", "ABCDEFGHij\x7F.. ~.")},
      {"run of one", nullptr, rows({&z, &z, &counting}),
       _row(0, zeros, zero_chars.c_str()) + _row(16, zeros, zero_chars.c_str()) +
           _row(32, "0706050403020100 : 0f0e0d0c0b0a0908", "................")},
      {"run of three", nullptr, rows({&z, &z, &z, &z, &counting}),
       _row(0, zeros, zero_chars.c_str()) + "[0x000003]\n" +
           _row(64, "0706050403020100 : 0f0e0d0c0b0a0908", "................")},
      {"two rows alike at the end", nullptr, rows({&counting, &z, &z}),
       _row(0, "0706050403020100 : 0f0e0d0c0b0a0908", "................") +
           _row(16, zeros, zero_chars.c_str()) + _row(32, zeros, zero_chars.c_str())},
      {"partial row not read", nullptr, std::vector<unsigned char>(20, 0),
       _row(0, zeros, zero_chars.c_str())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_dump(c.title, c.data), c.want);
  }
}

}  // namespace
