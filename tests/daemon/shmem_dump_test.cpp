// brivexd -x shmem, run as its users run it: in a fresh IPC namespace there
// is no segment; beside a running agent (joining its IPC namespace) the
// report shows the segment that the agent created.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "proc/shm_fresh_report.h"
#include "tests/daemon/sandbox.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class ShmemDumpTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_SANDBOX(); }
  void TearDown() override {
    if (pid_ > 0 && kill(pid_, 0) == 0) box_.Stop(pid_, SIGKILL);
  }
  Sandbox box_;
  pid_t pid_ = -1;
};

// Runs argv (a program path first) here, outside any sandbox of its own, and
// waits for it: its status and standard output. A second sandbox over the
// same layers cannot be mounted while the agent's is, so programs that join
// the agent's namespaces are started this way.
Sandbox::Result RunHere(const std::vector<std::string>& args) {
  Sandbox::Result r;
  int out[2];
  if (pipe(out) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return r;
  }
  char buf[65536];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

const std::regex kStampLine("^Dump timestamp : \\d{4}-\\d{2}-\\d{2}-H\\d{2}-M\\d{2}-S\\d{2}\n\n");

TEST_F(ShmemDumpTest, WithoutASegmentTheReportSaysSo) {
  Sandbox::Result r = box_.Run(box_.AgentArgs({"-x", "shmem"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_search(r.out, kStampLine)) << r.out;
  std::string rest = std::regex_replace(r.out, kStampLine, "");
  EXPECT_EQ(rest, "Extended shared memory segment not present\n\n\n\n\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ShmemDumpTest, ReportOfTheSegmentARunningAgentCreated) {
  // No collector answers on port 1: the agent keeps trying to register,
  // with its segment made. LogSQL reaches the control block through the
  // configuration's hook.
  box_.WriteFile("etc/brivex/brivex.conf",
                 "Tenant 1\nURLfront 127.0.0.1:1\nURL https://127.0.0.1:1/SaveData.py/save_data\n"
                 "LogSQL true\n");
  pid_ = box_.Start(box_.AgentArgs({"-D"}));
  ASSERT_GT(pid_, 0);
  Sandbox::Result r;
  auto dump = [&] {
    r = RunHere({"/usr/bin/nsenter", "-t", std::to_string(pid_), "-m", "-i", BrivexdPath(), "-x",
                 "shmem"});
    return r.out.find("tlvLast") != std::string::npos;
  };
  ASSERT_TRUE(Sandbox::WaitFor(dump, milliseconds(20000)))
      << r.out << r.err << box_.StartedErr() << box_.StartedOut();
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_search(r.out, kStampLine)) << r.out.substr(0, 200);
  const std::string records = std::string(kFreshSegmentRecords) +
      "\n\n"
      "0x00000000 (00000000) : 0000000000000002 : ";
  size_t at = r.out.find(records);
  EXPECT_NE(at, std::string::npos) << r.out.substr(0, 3000);
  // The control block comes first, with the features the configuration set.
  size_t control = r.out.find("Control (0x");
  EXPECT_NE(control, std::string::npos);
  EXPECT_LT(control, at);
  EXPECT_NE(r.out.find("\tlastTlvDefrag = "), std::string::npos);
  EXPECT_NE(r.out.find("\tcontrol code bits: 0x100\n"), std::string::npos);
  EXPECT_NE(r.out.find("\tSQL-log = Enabled\n"), std::string::npos);
  EXPECT_NE(r.out.find("\tFileIgnore = Disabled\n"), std::string::npos);
  EXPECT_NE(r.out.find("\tUnknown = Disabled\n"), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
  EXPECT_LT(r.out.size(), 64u * 1024) << "zero rows of the memory section are folded";

  // The SQL log's detail segment, under its own key, beside the record segment.
  Sandbox::Result ipcs = RunHere({"/usr/bin/nsenter", "-t", std::to_string(pid_), "-i", "ipcs", "-m"});
  EXPECT_NE(ipcs.out.find("0xcbf76781"), std::string::npos) << ipcs.out;
  EXPECT_NE(ipcs.out.find("0xacd53158"), std::string::npos) << ipcs.out;
  EXPECT_EQ(ipcs.out.find("0xacd53153"), std::string::npos) << ipcs.out;

  Sandbox::Result stopped = box_.Stop(pid_, SIGTERM, seconds(20));
  pid_ = -1;  // reaped: the number may be another process's now
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

}  // namespace
