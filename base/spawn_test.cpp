#include "base/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

}  // namespace
