// The installed package upgrades itself: the real package brivexd is
// installed with dpkg in a sandbox with its own package database, the
// installed /usr/sbin/brivexd runs under its installed unit against the
// stand-in collector (real HTTPS on loopback), which serves the real next
// package (a higher Version and a marker file). The agent downloads it,
// checks it, installs it with dpkg and asks for its restart; the test then
// plays the service manager: it stops the old main pid with the unit's stop
// signal and starts the unit again, which now runs the upgraded
// installation. systemctl, deb-systemd-invoke and systemd-run are stand-ins
// in the sandbox that record their calls; systemd-run then runs its command.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/daemon/stand_in_collector.h"
#include "tests/package/package_support.h"

namespace {

using namespace std::chrono_literals;

const char kPidFile[] = "run/brivex/brivexd.pid";
const char kPackageFile[] = "/opt/brivex/update/brivex_update.pkg";

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t CountStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.compare(0, prefix.size(), prefix) == 0;
  });
}

size_t CountHaving(const std::vector<std::string>& lines, const std::string& text) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += "  " + l + "\n";
  return s;
}

// The program a process runs, as the kernel names it ("... (deleted)" once
// its file was replaced).
std::string Program(pid_t pid) {
  char exe[512];
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe);
  return n > 0 ? std::string(exe, n) : "";
}

// How many requests for path the collector has received.
size_t Requests(const StandInCollector& collector, const std::string& path) {
  const std::string log = ReadFile(collector.store() + "/requests.jsonl");
  size_t n = 0;
  for (size_t at = log.find(path); at != std::string::npos; at = log.find(path, at + 1)) {
    ++n;
  }
  return n;
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    if (access(StandInCollector::Program().c_str(), X_OK) != 0) {
      GTEST_SKIP() << "brivex-collector not built";
    }
    packages_ = &BuiltPackages();
    ASSERT_TRUE(packages_->error.empty()) << packages_->error;
    host_before_ = HostPicture();
    // The informational lines of the update (its steps) go to syslog too.
    setenv("ZV_AGENT_LOG_LEVEL", "3", 1);
  }

  void TearDown() override {
    unsetenv("ZV_AGENT_LOG_LEVEL");
    if (!host_before_.empty()) {
      EXPECT_EQ(HostPicture(), host_before_);
    }
  }

  const TestPackages* packages_ = nullptr;
  std::string host_before_;
};

// Stands in for systemd-run: records its arguments with the others, then
// runs the command after "--" with the --setenv variables, as the transient
// unit would (waiting for it, whatever --wait says).
void StubSystemdRun(Sandbox& box) {
  const std::string file = "usr/bin/systemd-run";
  box.WriteFile(file, std::string("#!/bin/sh\n"
                                  "# Stands in for systemd-run inside the test's sandbox.\n"
                                  "echo \"systemd-run $*\" >>/") +
                          kServiceCalls +
                          "\n"
                          "while [ \"$1\" != -- ]; do\n"
                          "  case \"$1\" in --setenv=*) export \"${1#--setenv=}\" ;; esac\n"
                          "  shift\n"
                          "done\n"
                          "shift\n"
                          "exec \"$@\"\n");
  chmod(box.LayerPath(file).c_str(), 0755);
}

TEST_F(SelfUpdateTest, TheInstalledAgentUpgradesItselfAndRunsAgainUnderItsUnit) {
  struct Case {
    bool systemd_runs;
    const char* what;
  };
  for (const Case& c :
       {Case{false, "no systemd: dpkg started by the agent, the restart in a session of its own"},
        Case{true, "systemd: the installation and the restart as transient units"}}) {
    SCOPED_TRACE(c.what);
    PackageBox pb(c.systemd_runs);
    Sandbox& box = pb.box();
    if (c.systemd_runs) StubSystemdRun(box);
    std::string why;
    ASSERT_TRUE(pb.Private(&why)) << "refusing to run dpkg: " << why;
    Sandbox::Result installed = pb.Dpkg({"-i", packages_->current});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    ASSERT_EQ(pb.Status(), "install ok installed " + AgentVersion());

    StandInCollector collector(box.root() + "/collector");
    collector.Serve("--package", ReadFile(packages_->next));
    collector.Serve("--script", "[]");
    ASSERT_TRUE(collector.Start()) << collector.errors();

    // The administrator's configuration (the conffile, changed), the
    // collector's CA and the agent's key, as a registration leaves them.
    box.WriteFile("etc/brivex/ca.pem", ReadFile(collector.ca()));
    box.WriteFile("etc/brivex/collector.key", "K3y-0f-t3st-ag1\n");
    const std::string conf = "# changed by the administrator\nTenant 1\nCollectorID 4242\n"
                             "URL https://" + collector.address() + "/SaveData.py/save_data\n"
                             "URLfront " + collector.address() + "\n"
                             "CABundle /etc/brivex/ca.pem\nNetworkTimeout 5\n";
    box.WriteFile("etc/brivex/brivex.conf", conf);
    pb.ClearServiceCalls();

    ServiceUnit service(pb);
    ASSERT_TRUE(service.Followable(&why)) << why;
    const pid_t old_pid = service.Start(&why);
    ASSERT_GT(old_pid, 0) << why;

    // The start-up version check gets the package; the agent installs it
    // and asks for its restart.
    ASSERT_TRUE(Sandbox::WaitFor(
        [&] { return Contains(pb.ServiceCalls(), "systemctl restart brivexd"); }, 60s))
        << Joined(pb.ServiceCalls()) << Joined(box.SyslogLines()) << collector.errors();
    // Syslog lines come in on a thread of the sandbox: a count is taken
    // once it reached n (or after a bound), then compared.
    auto logged = [&](const std::string& text, size_t n) {
      Sandbox::WaitFor([&] { return CountHaving(box.SyslogLines(), text) >= n; }, 30s);
      return CountHaving(box.SyslogLines(), text);
    };
    EXPECT_EQ(logged("Upgrade installed: brivexd " + packages_->next_version + " (exit code 0)", 1),
              1u)
        << Joined(box.SyslogLines());
    EXPECT_EQ(logged("restart requested: ", 1), 1u) << Joined(box.SyslogLines());
    EXPECT_EQ(logged("Upgrade failed", 0), 0u) << Joined(box.SyslogLines());
    EXPECT_EQ(logged("Upgrade refused", 0), 0u) << Joined(box.SyslogLines());
    EXPECT_EQ(pb.Status(), "install ok installed " + packages_->next_version);
    EXPECT_EQ(pb.Shell(std::string("cat ") + kMarkerPath).out, kMarkerText);
    EXPECT_EQ(pb.Shell("cat /etc/brivex/brivex.conf").out, conf);
    EXPECT_FALSE(pb.Exists(kPackageFile));

    const std::vector<std::string> calls = pb.ServiceCalls();
    // BRIVEX_SELF_UPDATE=1 reached the maintainer scripts: they left the
    // service alone (where systemd runs they would try-restart it).
    EXPECT_EQ(CountStartingWith(calls, "deb-systemd-invoke"), 0u) << Joined(calls);
    EXPECT_EQ(CountStartingWith(calls, "systemctl restart"), 1u) << Joined(calls);
    if (c.systemd_runs) {
      EXPECT_EQ(CountStartingWith(calls, "systemd-run --unit=brivexd-update-"), 1u)
          << Joined(calls);
      EXPECT_EQ(CountHaving(calls, " --setenv=BRIVEX_SELF_UPDATE=1 "), 1u) << Joined(calls);
      // The options of the installed overwrite.conf: a changed conffile
      // stays without a question.
      EXPECT_EQ(CountHaving(calls, " -- /usr/bin/dpkg --force-confold --force-confdef -i " +
                                       std::string(kPackageFile)),
                1u)
          << Joined(calls);
      EXPECT_EQ(CountStartingWith(calls, "systemd-run --no-block --collect --unit=brivexd-restart-"),
                1u)
          << Joined(calls);
      EXPECT_TRUE(Contains(calls, "systemctl --system daemon-reload")) << Joined(calls);
    } else {
      EXPECT_EQ(CountStartingWith(calls, "systemd-run"), 0u) << Joined(calls);
    }

    // The old agent runs on until the service manager restarts it, from a
    // program file that the installation replaced.
    ASSERT_EQ(kill(old_pid, 0), 0);
    EXPECT_EQ(Program(old_pid), "/usr/sbin/brivexd (deleted)");
    EXPECT_EQ(atoi(box.ReadLayer(kPidFile).c_str()), old_pid);

    // The restart: the running (test-built) agent reports the same version
    // as before, so the collector now answers "nothing newer".
    collector.Serve("--script", R"([{"path": "/api/collector/version", "status": 304}])");
    const size_t version_checks = Requests(collector, "/api/collector/version");
    Sandbox::Result old_end = service.Stop(old_pid);
    EXPECT_EQ(old_end.status, 0) << old_end.err;
    EXPECT_EQ(logged("Zentrova Agent Exiting", 1), 1u) << Joined(box.SyslogLines());
    EXPECT_EQ(box.ReadLayer(kPidFile), "");

    // The unit started again runs the installed program of the new package.
    const pid_t new_pid = service.Start(&why);
    ASSERT_GT(new_pid, 0) << why;
    const std::string own_pid = "pid: " + std::to_string(new_pid) + ")";
    EXPECT_TRUE(Sandbox::WaitFor(
        [&] {
          for (const std::string& l : box.SyslogLines()) {
            if (l.find("Zentrova Agent Started") != std::string::npos &&
                l.find(own_pid) != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        30s))
        << Joined(box.SyslogLines());
    EXPECT_TRUE(Sandbox::WaitFor(
        [&] { return atoi(box.ReadLayer(kPidFile).c_str()) == new_pid; }, 30s))
        << box.ReadLayer(kPidFile);
    EXPECT_EQ(pb.Shell("/usr/sbin/brivexd -p").out, std::to_string(new_pid) + "\n");
    // Its own version check came and found nothing to install.
    EXPECT_TRUE(Sandbox::WaitFor(
        [&] { return Requests(collector, "/api/collector/version") > version_checks; }, 60s));
    EXPECT_EQ(kill(new_pid, 0), 0);
    EXPECT_EQ(Program(new_pid), "/usr/sbin/brivexd");

    Sandbox::Result new_end = service.Stop(new_pid);
    EXPECT_EQ(new_end.status, 0) << new_end.err;
    EXPECT_EQ(logged("Zentrova Agent Exiting", 2), 2u) << Joined(box.SyslogLines());
    EXPECT_EQ(logged("Upgrade installed", 1), 1u) << Joined(box.SyslogLines());
    EXPECT_EQ(box.ReadLayer(kPidFile), "");
    EXPECT_EQ(pb.Status(), "install ok installed " + packages_->next_version);
    EXPECT_EQ(CountStartingWith(pb.ServiceCalls(), "systemctl restart"), 1u)
        << Joined(pb.ServiceCalls());
    collector.Stop();
  }
}

}  // namespace
