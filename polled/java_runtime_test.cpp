#include "polled/java_runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "polled/port_server.h"

namespace {

constexpr uid_t kNobody = 65534;

std::string _read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void _copy(const std::string& from, const std::string& to, uid_t owner, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  out.close();
  ASSERT_EQ(chown(to.c_str(), owner, owner), 0) << to;
  ASSERT_EQ(chmod(to.c_str(), mode), 0) << to;
}

// A folder of the test's own that tests remove with what it holds.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/h-jrt-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    path_ = tmpl;
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::string rm = "rm -rf '" + path_ + "'";
    (void)!system(rm.c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A program run as nobody (no groups), from folder; killed and reaped at
// the end. When wait_ready, started() waits for it to say "ready".
class AsNobody {
 public:
  AsNobody(const std::string& folder, const std::vector<std::string>& argv, bool wait_ready) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<const char*> args;
    for (const std::string& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
      if (chdir(folder.c_str()) != 0) _exit(126);
      execv(args[0], const_cast<char* const*>(args.data()));
      _exit(127);
    }
    close(out[1]);
    if (wait_ready) {
      char said[16] = {};
      pollfd p = {out[0], POLLIN, 0};
      ready_ = poll(&p, 1, 10000) == 1 && read(out[0], said, sizeof said - 1) > 0 &&
               strncmp(said, "ready", 5) == 0;
    }
    close(out[0]);
  }
  ~AsNobody() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0 && ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = true;
};

// Runs argv as nobody from folder and waits: its exit code, -1 when it
// did not end normally.
int _run_as_nobody(const std::string& folder, const std::vector<std::string>& argv) {
  std::vector<const char*> args;
  for (const std::string& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
    if (chdir(folder.c_str()) != 0) _exit(126);
    execv(args[0], const_cast<char* const*>(args.data()));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int _refuse_launch(const char*, const char*, const port_thread_info_type&) { return -1; }
std::vector<ZvJmxCommand> _no_commands() { return {}; }

// The hostile sequence of a local user: a process of theirs that maps a
// file named libjava.so runs from nobody/a/java, and another of theirs
// swaps the folder nobody/a with a link to folders of root's that hold a
// java of root's, again and again, so that the name is root's program when
// it is checked and the user's own when it is run. The user's program
// writes its uid to nobody/ran whenever it runs.
TEST(JavaDiscovery, AUsersProgramBehindASwappedLinkNeverRunsAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the agent's side) and nobody (the user's)";
  TempDir dir;
  const std::string impostor = JAVA_IMPOSTOR;
  // Root's folders, each with a java of root's: every one a new file to check.
  std::vector<std::string> swap = {impostor, "swap", "a", "b"};
  for (int i = 0; i < 16; ++i) {
    const std::string folder = dir / ("root" + std::to_string(i));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    _copy(impostor, folder + "/java", 0, 0755);
    swap.push_back(folder);
  }
  swap.push_back("120");
  const std::string home = dir / "nobody";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(mkdir((home + "/a").c_str(), 0755), 0);
  ASSERT_EQ(chown((home + "/a").c_str(), kNobody, kNobody), 0);
  _copy(impostor, home + "/a/java", kNobody, 0755);
  _copy(impostor, home + "/a/libjava.so", kNobody, 0644);
  ASSERT_EQ(symlink((dir / "root0").c_str(), (home + "/b").c_str()), 0);
  ASSERT_EQ(lchown((home + "/b").c_str(), kNobody, kNobody), 0);
  // The user's copy of the swapping program lies outside the swapped folder.
  _copy(impostor, home + "/swapper", kNobody, 0755);
  swap[0] = home + "/swapper";

  std::vector<std::unique_ptr<AsNobody>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(
        std::make_unique<AsNobody>(home, std::vector<std::string>{home + "/a/java", "hold"}, true));
    ASSERT_TRUE(holders.back()->started());
  }
  AsNobody swapper(home, swap, false);

  zv_jmx_set_command_source(_no_commands);
  zv_jmx_set_launcher(_refuse_launch);
  port_thread_info_type port{};
  snprintf(port.tempbeanlistfile, sizeof port.tempbeanlistfile, "%s/.jmxbeanlist",
           dir.path().c_str());
  snprintf(port.cachedbeanlistfile, sizeof port.cachedbeanlistfile, "%s/jmx_bean_list",
           dir.path().c_str());
  snprintf(port.jmxdir, sizeof port.jmxdir, "%s/jmx", dir.path().c_str());
  auto* a = reinterpret_cast<sockaddr_in*>(&port.agent_address);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  port.agent_address_len = sizeof(sockaddr_in);
  ASSERT_EQ(zv_jmx_thread_restart_if_needed(&port), 1);
  const std::string target = dir / "snap/";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  // Bean-list passes: each looks at every Java process anew.
  int passes = 0;
  for (int i = 0; i < 40; ++i) {
    zv_jmx_bean_list_request();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (access(port.tempbeanlistfile, F_OK) != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    passes += access(port.tempbeanlistfile, F_OK) == 0;
    zv_jmx_bean_list_get(target.c_str());
  }
  zv_jmx_thread_stop();
  zv_jmx_set_launcher(nullptr);
  zv_jmx_set_command_source(nullptr);
  EXPECT_EQ(passes, 40);
  const std::string ran = _read(home + "/ran");
  EXPECT_EQ(ran.find("euid=0\n"), std::string::npos) << ran;
}

TEST(JavaVersion, SeventeenAndNewerOnly) {
  const struct {
    const char* line;
    bool want;
  } cases[] = {
      {"openjdk version \"17.0.15\" 2025-04-15", true},
      {"openjdk version \"21\" 2023-09-19", true},
      {"java version \"1.8.0_392\"", false},
      {"openjdk version \"11.0.2\" 2019-01-15", false},
      {"openjdk version \"9\"", false},
      {"openjdk version \"170.1\"", true},
      {"OpenJDK Runtime Environment (build 17.0.15+6-Debian-1deb12u1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(zv_java_version_text_supported(c.line), c.want);
  }
  ZvCheckedProgram sh;
  std::string why;
  ASSERT_TRUE(sh.open("/bin/sh", {}, &why)) << why;
  EXPECT_FALSE(zv_java_version_is_supported(sh));  // not named java
}

// Which files are taken as Java, and as whom they are asked: a Java of
// root's in folders of root's is asked as nobody; a file or a folder on the
// way that someone else may change, or a library folder of the JVM's that
// someone else owns, is never run at all.
TEST(JavaCheck, OnlyRootsOwnJavaIsTakenAndItIsNeverAskedAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the files";
  TempDir dir;
  const std::string seen = dir / "uid";
  const struct {
    const char* name;  // the java's path below the folder
    uid_t file_owner;
    mode_t file_mode;
    const char* user_folder;  // a folder on the way owned by nobody, or null
    bool taken;
  } cases[] = {
      {"a/bin/java", 0, 0755, nullptr, true},
      {"b/bin/java", kNobody, 0755, nullptr, false},  // a user's file
      {"c/bin/java", 0, 0775, nullptr, false},        // group-writable
      {"d/bin/java", 0, 0755, "d", false},            // a user's folder on the way
      {"e/bin/java", 0, 0755, "e/lib", false},        // the JVM's libraries in a user's folder
      {"f/bin/java", 0, 0750, nullptr, false},        // not every user may run it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string java = dir / c.name;
    const std::string top = dir / std::string(c.name).substr(0, 1);
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/lib").c_str(), 0755), 0);
    {
      std::ofstream out(java);
      out << "#!/bin/sh\nid -u >> " << seen
          << "\necho 'openjdk version \"17.0.1\" 2021-10-19' >&2\n";
    }
    ASSERT_EQ(chown(java.c_str(), c.file_owner, 0), 0);
    ASSERT_EQ(chmod(java.c_str(), c.file_mode), 0);
    if (c.user_folder) {
      ASSERT_EQ(chown((dir / c.user_folder).c_str(), kNobody, kNobody), 0);
    }
    int fd = open(seen.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0666);
    ASSERT_GE(fd, 0);
    fchmod(fd, 0666);
    close(fd);
    ZvCheckedProgram program;
    std::string why;
    const bool opened = zv_java_open(java.c_str(), &program, &why);
    EXPECT_EQ(opened, c.taken) << why;
    EXPECT_EQ(opened && zv_java_version_is_supported(program), c.taken);
    EXPECT_EQ(_read(seen), c.taken ? "65534\n" : "");
  }
  // A link of a user's to a Java of root's: the Java is what is opened.
  const std::string link = dir / "link-java";
  ASSERT_EQ(symlink((dir / "a/bin/java").c_str(), link.c_str()), 0);
  ZvCheckedProgram program;
  std::string why;
  ASSERT_TRUE(zv_java_open(link.c_str(), &program, &why)) << why;
  EXPECT_EQ(program.path(), dir / "a/bin/java");
}

// The daemon runs from the checked descriptor as the user it is for, with a
// log in a folder of that user's own.
TEST(JmxDaemonLaunch, RunsTheCheckedJavaAsItsUserWithALogFolderOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a daemon as another user";
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
  const std::string java = dir / "bin/java";
  const std::string said = dir / "said";
  {
    std::ofstream out(java);
    out << "#!/bin/sh\necho \"$(id -u) $*\" > " << said << ".tmp && mv " << said << ".tmp " << said
        << "\n";
  }
  ASSERT_EQ(chmod(java.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);  // for the script, as nobody
  ZvCheckedProgram program;
  std::string why;
  ASSERT_TRUE(zv_java_open(java.c_str(), &program, &why)) << why;
  snprintf(zv_config.args.logdir, sizeof zv_config.args.logdir, "%s/log", dir.path().c_str());
  port_thread_info_type port{};
  snprintf(port.jmxdir, sizeof port.jmxdir, "/opt/jmx");
  port.agent_address.ss_family = AF_INET;
  EXPECT_EQ(zv_jmx_launch_daemon(program, "nobody", port, 4711), 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (access(said.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string text = _read(said);
  EXPECT_EQ(text.rfind("65534 ", 0), 0u) << text;
  EXPECT_NE(text.find("-Dbrivex.jmx.log=" + dir.path() + "/log/jmx-collector/nobody/log "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("com.brivex.jmx.JmxDaemon -port=4711"), std::string::npos) << text;
  zv_config.args.logdir[0] = '\0';
}

// The daemons' log folder as a local user meets it: root's, with a folder
// for each user's daemon that only that user may write. Links and folders
// that a user planted in a top left shared by an older agent are refused,
// never followed, never changed.
TEST(JmxLogFolder, EachDaemonHasAFolderOfItsOwnThatNoOtherUserCanPlantIn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (the agent) and nobody (the user)";
  TempDir dir;
  const std::string top = dir / "log/jmx-collector";
  ASSERT_EQ(mkdir((dir / "log").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  ASSERT_EQ(chmod(top.c_str(), 01777), 0);  // as an older agent left it
  const std::string victim = dir / "victim";
  ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
  // What the user planted there meanwhile: a link under root's name.
  ASSERT_EQ(_run_as_nobody(dir.path(), {"/bin/ln", "-s", victim, top + "/root"}), 0);
  ZvAccount root, nobody;
  ASSERT_TRUE(zv_account_by_name("root", &root));
  ASSERT_TRUE(zv_account_by_name("nobody", &nobody));
  struct stat st;
  EXPECT_EQ(zv_jmx_prepare_log_folder(top.c_str(), root), "");  // the link is refused
  ASSERT_EQ(lstat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(lstat(top.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // no longer shared
  ASSERT_EQ(unlink((top + "/root").c_str()), 0);

  EXPECT_EQ(zv_jmx_prepare_log_folder(top.c_str(), root), top + "/root");
  EXPECT_EQ(zv_jmx_prepare_log_folder(top.c_str(), nobody), top + "/nobody");
  EXPECT_EQ(zv_jmx_prepare_log_folder(top.c_str(), nobody), top + "/nobody");  // again: the same
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
  } want[] = {{"", 0, 0755}, {"/root", 0, 0700}, {"/nobody", kNobody, 0700}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(lstat((top + w.name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, w.owner);
    EXPECT_EQ(st.st_mode & 07777, w.mode);
  }
  // The user's links where root's daemon writes and rotates: refused.
  for (const std::string& at : {top + "/log", top + "/root/log", top + "/root/log1"}) {
    SCOPED_TRACE(at);
    EXPECT_NE(_run_as_nobody(dir.path(), {"/bin/ln", "-s", victim + "/x", at}), 0);
    EXPECT_NE(lstat(at.c_str(), &st), 0);
  }
  // A folder of nobody's under another user's name is never taken.
  ASSERT_EQ(mkdir((top + "/daemon").c_str(), 0700), 0);
  ASSERT_EQ(chown((top + "/daemon").c_str(), kNobody, kNobody), 0);
  ZvAccount daemon;
  if (zv_account_by_name("daemon", &daemon)) {
    EXPECT_EQ(zv_jmx_prepare_log_folder(top.c_str(), daemon), "");
    ASSERT_EQ(lstat((top + "/daemon").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
  }
}

}  // namespace
