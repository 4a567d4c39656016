// The JMX collection end to end: the port server with the real JMX daemon,
// as a test user made inside the sandbox (its /etc is a throwaway layer),
// against the Java program of the tests with a known MBean.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/daemon/sandbox.h"

namespace {

const char* const kUser = "brivexjmxt";

std::vector<std::string> _lines(const std::string& text, const std::string& head) {
  std::vector<std::string> found;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(head + " ", 0) == 0) found.push_back(line.substr(head.size() + 1));
  }
  return found;
}

TEST(JmxEndToEnd, ValuesAndBeansOfAJvmOfATestUserReachThePortServerAndTheDaemonEndsWithIt) {
  SKIP_WITHOUT_SANDBOX();
  const std::string bin = BRIVEX_BINARY_DIR;
  if (access((bin + "/lib/jmx/brivexjmxd.jar").c_str(), R_OK) != 0) GTEST_SKIP() << "no JDK: no JMX daemon built";
  ASSERT_EQ(ReadFile("/etc/passwd").find(kUser), std::string::npos) << "the test user exists on the host";
  Sandbox box;
  // /etc is overlaid: the user is made in the sandbox's layer only. A uid of
  // its own: the JDK lists a uid's JVMs in every mount namespace, so a test
  // user of another sandbox with the same uid would share its JVMs.
  Sandbox::Result r = box.RunProgram(
      "/usr/sbin/useradd", {"-u", "47412", "-M", "-N", "-l", "-s", "/usr/sbin/nologin", kUser});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(box.ReadLayer("etc/passwd").find(kUser), std::string::npos);
  const std::string work = box.root() + "/work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  r = box.RunProgram(bin + "/tests/jmx_e2e_helper",
                     {kUser, bin + "/tests/jmx/jmx_probe_app.jar", bin + "/lib/jmx", work}, std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile("/etc/passwd").find(kUser), std::string::npos);

  // Agents killed after a result, killed while the daemon starts, stopped
  // with SIGTERM: each daemon ends with its agent.
  for (const char* line : {"DAEMON_GONE_WITH_AGENT", "DAEMON_GONE_WITH_AGENT_STARTING",
                           "DAEMON_GONE_WITH_STOPPED_AGENT"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(_lines(r.out, line), std::vector<std::string>{"yes"}) << r.out;
  }
  std::vector<std::string> results;
  int ticks = 0;
  for (const std::string& line : _lines(r.out, "RESULT")) {
    if (line.rfind("tick ", 0) == 0) {
      ++ticks;
      EXPECT_EQ(line.substr(line.find(" JmxProbeApp")), " JmxProbeApp good 42");
    } else {
      results.push_back(line);
    }
  }
  EXPECT_GE(ticks, 2) << r.out;  // interval 1: a value every second meanwhile
  ASSERT_EQ(results.size(), 3u) << r.out;
  // name code pid vm output; the stuck process answers last, with -1.
  const struct {
    const char* name;
    const char* code;
    const char* vm_and_output;
  } want[] = {
      {"count", "1", "JmxProbeApp good 42"},  // 42 crosses the warning threshold 40, not 50
      {"point", "0", "JmxProbeApp good 9"},   // the sub-attribute y of composite data
      {"stuck", "-1", "JmxProbeApp stuck no answer within 5000 ms"},
  };
  std::vector<std::string> first_two = {results[0].substr(0, 5), results[1].substr(0, 5)};
  std::sort(first_two.begin(), first_two.end());
  EXPECT_EQ(first_two, (std::vector<std::string>{"count", "point"})) << r.out;
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    bool seen = false;
    for (const std::string& line : results) {
      std::istringstream in(line);
      std::string name, code, pid;
      in >> name >> code >> pid;
      std::string rest;
      std::getline(in, rest);
      if (name != w.name) continue;
      seen = true;
      EXPECT_EQ(code, w.code);
      EXPECT_GT(std::stoi(pid), 0);
      EXPECT_EQ(rest, std::string(" ") + w.vm_and_output);
    }
    EXPECT_TRUE(seen) << r.out;
  }
  EXPECT_EQ(results[2].substr(0, 5), "stuck");
  EXPECT_EQ(_lines(r.out, "DAEMON_USER"), std::vector<std::string>{kUser}) << r.out;
  EXPECT_EQ(_lines(r.out, "BEANS"), std::vector<std::string>{"file"});
  EXPECT_EQ(_lines(r.out, "BEAN_PROBE"), std::vector<std::string>{"yes"});
  EXPECT_EQ(_lines(r.out, "BEAN_COUNT"), std::vector<std::string>{"yes"});
  EXPECT_EQ(_lines(r.out, "DAEMON_GONE"), std::vector<std::string>{"yes"});
}

}  // namespace
