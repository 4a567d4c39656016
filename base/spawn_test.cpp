#include "base/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string _describe(const ZvRunResult& r, int timeout_ms) {
  char buffer[160];
  return zv_spawn_describe(r, timeout_ms, buffer, sizeof buffer);
}

TEST(SpawnRun, TellsTheOutcomesApart) {
  struct Case {
    std::vector<const char*> argv;
    int timeout_ms;
    bool started;
    bool timed_out;
    bool succeeded;
    const char* described;
  };
  const Case cases[] = {
      {{"true"}, 5000, true, false, true, "exit code 0"},
      {{"sh", "-c", "exit 3"}, 5000, true, false, false, "exit code 3"},
      {{"sh", "-c", "kill -9 $$"}, 5000, true, false, false, "killed by signal 9"},
      {{"/nonexistent/program"}, 5000, false, false, false,
       "could not be started: No such file or directory"},
      {{"sleep", "30"}, 300, true, true, false, "timed out after 0 s (killed by signal 15)"},
      // A program that ignores SIGTERM is killed two seconds later.
      {{"sh", "-c", "trap '' TERM; sleep 30"}, 300, true, true, false,
       "timed out after 0 s (killed by signal 9)"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = c.argv;
    argv.push_back(nullptr);
    SCOPED_TRACE(c.argv[0] + std::string(" ") + (c.argv.size() > 2 ? c.argv[2] : ""));
    ZvRunResult r = zv_spawn_run(argv.data(), -1, -1, c.timeout_ms);
    EXPECT_EQ(r.started, c.started);
    EXPECT_EQ(r.timed_out, c.timed_out);
    EXPECT_EQ(zv_spawn_succeeded(r), c.succeeded);
    EXPECT_EQ(_describe(r, c.timeout_ms), c.described);
  }
}

TEST(SpawnRun, StopsTheWholeGroupAndKeepsTheOutput) {
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  // The shell leaves a grandchild behind; the deadline ends it as well.
  const char* argv[] = {"sh", "-c", "echo $$; sleep 30 & echo $!; wait", nullptr};
  ZvRunResult r = zv_spawn_run(argv, fileno(out), -1, 500);
  EXPECT_TRUE(r.timed_out);
  rewind(out);
  int shell = 0;
  int grandchild = 0;
  ASSERT_EQ(fscanf(out, "%d %d", &shell, &grandchild), 2);
  fclose(out);
  // The grandchild belonged to init or a subreaper once the shell died; it
  // got the signal with its group whoever reaps it.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = kill(grandchild, 0) != 0;
    if (!gone) {
      waitpid(grandchild, nullptr, WNOHANG);
      usleep(10000);
    }
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived";
}

TEST(SpawnRun, StandardInputIsEmpty) {
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  const char* argv[] = {"wc", "-c", nullptr};
  ZvRunResult r = zv_spawn_run(argv, fileno(out), -1, 5000);
  EXPECT_TRUE(zv_spawn_succeeded(r));
  rewind(out);
  int bytes = -1;
  ASSERT_EQ(fscanf(out, "%d", &bytes), 1);
  EXPECT_EQ(bytes, 0);
  fclose(out);
}

std::string _slurp(FILE* f) {
  rewind(f);
  std::string text;
  char buffer[256];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  return text;
}

// The program given as a descriptor, as another account, with an
// environment and a working directory of the caller's, and no descriptor of
// the caller's but its standard ones.
TEST(SpawnRun, ByDescriptorAsAnotherUserWithItsOwnEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take another account";
  char tmpl[] = "/tmp/brivex_spawn_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string script = dir + "/probe";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\necho \"$(id -u) $(id -g) $(id -G) $(pwd) $WHO $#\"; ls /proc/self/fd | wc -l\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const struct {
    const char* name;
    bool by_script;  // the script itself, else /bin/sh running it
  } cases[] = {{"script by descriptor", true}, {"program by descriptor", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = open(c.by_script ? script.c_str() : "/bin/sh", O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int stray = open("/dev/null", O_RDONLY);  // not close-on-exec: must not reach the program
    FILE* out = tmpfile();
    ASSERT_NE(out, nullptr);
    ZvSpawnUser nobody;
    nobody.uid = 65534;
    nobody.gid = 65534;
    const char* env[] = {"WHO=someone", "PATH=/usr/bin:/bin", nullptr};
    ZvSpawnOptions options;
    options.exec_fd = fd;
    options.user = &nobody;
    options.envp = env;
    options.directory = "/";
    const char* by_script[] = {"probe", "one", nullptr};
    const char* by_shell[] = {"sh", script.c_str(), "one", nullptr};
    ZvRunResult r = zv_spawn_run(c.by_script ? by_script : by_shell, fileno(out), -1, 10000, options);
    EXPECT_TRUE(zv_spawn_succeeded(r)) << r.error;
    // Its standard three and the one ls opens to list them; a script also
    // the descriptor its interpreter reads it from.
    EXPECT_EQ(_slurp(out), std::string("65534 65534 65534 / someone 1\n") + (c.by_script ? "5\n" : "4\n"));
    fclose(out);
    close(stray);
    close(fd);
  }
  // What cannot be taken: the program does not start, and says why.
  int fd = open("/bin/true", O_PATH | O_CLOEXEC);
  ZvSpawnOptions options;
  options.exec_fd = fd;
  options.directory = "/nonexistent-folder";
  const char* argv[] = {"true", nullptr};
  ZvRunResult r = zv_spawn_run(argv, -1, -1, 10000, options);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, ENOENT);
  close(fd);
  std::string rm = "rm -rf '" + dir + "'";
  (void)!system(rm.c_str());
}

// A detached program runs on in a session of its own, not as our child.
TEST(SpawnRun, ADetachedProgramIsNotOurChild) {
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  ZvSpawnOptions options;
  options.detach = true;
  const char* argv[] = {"/bin/sh", "-c", "sleep 0.2; ps -o ppid= -o sid= -p $$", nullptr};
  ZvRunResult r = zv_spawn_run(argv, fileno(out), -1, 0, options);
  EXPECT_TRUE(r.started);
  std::string said;
  for (int i = 0; i < 500 && said.empty(); ++i) {
    usleep(10000);
    said = _slurp(out);
  }
  fclose(out);
  std::istringstream in(said);
  long ppid = -1, sid = -1;
  in >> ppid >> sid;
  EXPECT_NE(ppid, static_cast<long>(getpid())) << said;
  EXPECT_NE(sid, static_cast<long>(getsid(0))) << said;
  const char* missing[] = {"/nonexistent/program", nullptr};
  r = zv_spawn_run(missing, -1, -1, 0, options);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, ENOENT);
}

}  // namespace
