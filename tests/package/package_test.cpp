// The Debian package brivexd installed, upgraded, removed and purged with
// dpkg inside a sandbox that has its own package database (the host's
// /usr, /etc, /var/lib, /var/log and /var/cache are overlaid), with
// stand-ins for systemctl and deb-systemd-invoke that record what the
// maintainer scripts ask of the service manager.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tests/package/package_support.h"
#include "tests/package/unit_file.h"
#include "tests/host_addresses.h"

namespace {

using namespace std::chrono_literals;

const char kLib[] = "/usr/share/brivex/lib/secure/64/libbrivex64.so.1.0.1";
const char* const kUnit = kUnitPath;

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += "  " + l + "\n";
  return s;
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    packages_ = &BuiltPackages();
    ASSERT_TRUE(packages_->error.empty()) << packages_->error;
    host_before_ = HostPicture();
  }

  void TearDown() override {
    // Nothing of what dpkg did inside reached the host's database or paths.
    if (!host_before_.empty()) {
      EXPECT_EQ(HostPicture(), host_before_);
    }
  }

  // Refuses to go on unless the sandbox is private, then installs deb.
  void Install(PackageBox& pb, const std::string& deb) {
    std::string why;
    ASSERT_TRUE(pb.Private(&why)) << "refusing to run dpkg: " << why;
    Sandbox::Result r = pb.Dpkg({"-i", deb});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  const TestPackages* packages_ = nullptr;
  std::string host_before_;
};

TEST_F(PackageTest, InstallsEveryFileAtItsPathAndAsksForTheServiceOnlyWhereSystemdRuns) {
  struct Case {
    bool systemd_runs;
    const char* what;
  };
  for (const Case& c : {Case{true, "a booted host"}, Case{false, "a chroot without systemd"}}) {
    SCOPED_TRACE(c.what);
    PackageBox pb(c.systemd_runs);
    ASSERT_FALSE(pb.Exists("/etc/brivex"));
    Install(pb, packages_->current);
    EXPECT_EQ(pb.Status(), "install ok installed " + AgentVersion());

    struct File {
      const char* path;
      const char* stat;  // mode owner group type
    };
    const File files[] = {
        {"/usr/sbin/brivexd", "755 root root regular file"},
        {"/usr/sbin/brivex-passwd", "755 root root regular file"},
        {kLib, "644 root root regular file"},
        {"/usr/share/brivex/lib/secure/64/jmx/brivexjmxd.jar", "644 root root regular file"},
        {"/usr/share/brivex/lib/secure/64/overwrite.conf", "644 root root regular file"},
        {"/usr/share/brivex/lib/secure/64/plugins", "755 root root directory"},
        {"/etc/brivex", "755 root root directory"},
        {"/etc/brivex/brivex.conf", "644 root root regular file"},
        {kUnit, "644 root root regular file"},
        {"/usr/share/doc/brivexd/copyright", "644 root root regular file"},
        {"/usr/share/doc/brivexd/changelog.gz", "644 root root regular file"},
        {"/usr/share/man/man8/brivexd.8.gz", "644 root root regular file"},
        {"/opt/brivex", "755 root root directory"},
    };
    for (const File& f : files) {
      SCOPED_TRACE(f.path);
      Sandbox::Result r = pb.Shell(std::string("stat -c '%a %U %G %F' ") + f.path);
      EXPECT_EQ(r.out, std::string(f.stat) + "\n") << r.err;
    }
    EXPECT_EQ(pb.Shell("cat /usr/share/brivex/lib/secure/64/overwrite.conf").out,
              "force-confold\nforce-confdef\n");
    EXPECT_EQ(pb.Shell("cat /etc/brivex/brivex.conf").out,
              ReadFile(SourcePath("packaging/brivex.conf")));
    EXPECT_EQ(pb.Shell("ls -A /usr/share/brivex/lib/secure/64/plugins").out, "");
    EXPECT_EQ(pb.Shell("dpkg-query --control-show brivexd conffiles").out,
              "/etc/brivex/brivex.conf\n");

    // The installed programs run with what the package depends on, and the
    // agent's own installation test finds the library and its symbols.
    Sandbox::Result version = pb.Shell("/usr/sbin/brivexd -V");
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_NE(version.out.find("Zentrova Agent Version " + AgentVersion() + " "),
              std::string::npos)
        << version.out;
    Sandbox::Result test = pb.Shell("/usr/sbin/brivexd -t");
    EXPECT_EQ(test.status, 0) << test.out << test.err;

    // The group, in the sandbox's own group file.
    Sandbox::Result group = pb.Shell("getent group brivex");
    EXPECT_EQ(group.status, 0);
    EXPECT_EQ(group.out.compare(0, 7, "brivex:"), 0) << group.out;

    // Enabled the Debian way, and started only where systemd runs.
    EXPECT_TRUE(pb.Exists("/var/lib/systemd/deb-systemd-helper-enabled/brivexd.service.dsh-also"));
    const std::vector<std::string> calls = pb.ServiceCalls();
    if (c.systemd_runs) {
      EXPECT_TRUE(Contains(calls, "systemctl --system daemon-reload")) << Joined(calls);
      EXPECT_TRUE(Contains(calls, "deb-systemd-invoke start brivexd.service")) << Joined(calls);
    } else {
      EXPECT_FALSE(AnyStartsWith(calls, "deb-systemd-invoke")) << Joined(calls);
      EXPECT_FALSE(Contains(calls, "systemctl --system daemon-reload")) << Joined(calls);
    }
  }
}

TEST_F(PackageTest, TheUnitPassesSystemdAnalyzeVerifyAndABrokenOneDoesNot) {
  PackageBox pb(true);
  Install(pb, packages_->current);
  Sandbox::Result r = pb.Shell(std::string("systemd-analyze verify ") + kUnit + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("brivexd"), std::string::npos) << r.out;

  // The check has teeth: the same unit naming a program that is not there.
  r = pb.Shell(std::string("sed 's|^ExecStart=/usr/sbin/brivexd|ExecStart=/usr/sbin/brivexd-gone|' ") +
               kUnit + " >/etc/systemd/system/brivexd-broken.service && "
               "systemd-analyze verify /etc/systemd/system/brivexd-broken.service 2>&1");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("brivexd-gone"), std::string::npos) << r.out;
}

TEST_F(PackageTest, RemoveKeepsTheConfigurationAndTheAdministratorsPreloadLinesPurgeRemovesIt) {
  PackageBox pb(true);
  Sandbox& box = pb.box();
  Install(pb, packages_->current);
  box.WriteFile("etc/brivex/brivex.conf", "Tenant 5\n");
  box.WriteFile("etc/brivex/brivex_log.conf", "{}\n");  // as the collector sent it
  box.WriteFile("etc/brivex/collector.key", "abcdefghijklmno\n");
  box.WriteFile("run/brivex/brivexd.pid", "1\n");
  const std::string other = "# the administrator's own line\n";
  // A comment after the path on its line: only the agent's own edit (by
  // tokens) takes the path out of such a line, not the scripts' fallback.
  box.WriteFile("etc/ld.so.preload", other + kLib + " # note\n");
  pb.ClearServiceCalls();

  Sandbox::Result r = pb.Dpkg({"-r", "brivexd"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(pb.Status(), "deinstall ok config-files " + AgentVersion());
  for (const char* gone : {"/usr/sbin/brivexd", kLib, kUnit}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(pb.Exists(gone));
  }
  EXPECT_EQ(pb.Shell("cat /etc/brivex/brivex.conf").out, "Tenant 5\n");
  EXPECT_EQ(pb.Shell("cat /etc/brivex/collector.key").out, "abcdefghijklmno\n");
  // prerm had the agent take its path out (brivexd -u); the rest stays.
  const std::string preload = pb.Shell("cat /etc/ld.so.preload").out;
  EXPECT_EQ(preload.find(kLib), std::string::npos) << preload;
  EXPECT_EQ(preload.compare(0, other.size(), other), 0) << preload;
  EXPECT_NE(preload.find("# note"), std::string::npos) << preload;
  const std::vector<std::string> calls = pb.ServiceCalls();
  EXPECT_TRUE(Contains(calls, "deb-systemd-invoke stop brivexd.service")) << Joined(calls);

  // A stale line (the agent could not run) goes at purge all the same: the
  // scripts' own fallback.
  box.WriteFile("etc/ld.so.preload", std::string(kLib) + "\n" + other);
  r = pb.Dpkg({"-P", "brivexd"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(pb.Status(), "");
  EXPECT_FALSE(pb.Exists("/etc/brivex"));
  EXPECT_FALSE(pb.Exists("/run/brivex"));
  EXPECT_EQ(pb.Shell("cat /etc/ld.so.preload").out, other);
}

// Every name written inside the sandbox (its layers) whose path holds
// "brivex" or "jmx-collector", the test's own record of service calls and
// the names removed again (whiteouts) left out.
std::vector<std::string> LeftInLayers(const Sandbox& box) {
  std::vector<std::string> left;
  for (const char* dir : {"etc", "opt", "run", "tmp", "usr", "var/lib", "var/log", "var/cache",
                          "dev"}) {
    const std::string top = box.LayerPath(std::string(dir) + "/");
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string path = std::string(dir) + "/" + it->path().string().substr(top.size());
      if (path.find("brivex") == std::string::npos && path.find("jmx-collector") == std::string::npos)
        continue;
      if (path == kServiceCalls) continue;
      struct stat st;
      if (lstat(it->path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == 0) continue;
      left.push_back(path);
    }
  }
  return left;
}

// Purge takes away everything the installed agent made at its default
// places, its System V segments included; only the group brivex stays.
TEST_F(PackageTest, PurgeLeavesNothingTheAgentMadeButTheGroup) {
  PackageBox pb(true);
  Sandbox& box = pb.box();
  Install(pb, packages_->current);
  const int port = FreeLoopbackPort();  // a collector that is not there
  box.WriteFile("etc/brivex/brivex.conf",
                "Tenant 1\nCollectorID 7\nURL https://127.0.0.1:" + std::to_string(port) +
                    "/SaveData.py/save_data\nURLfront 127.0.0.1:" + std::to_string(port) + "\n");
  box.WriteFile("etc/brivex/collector.key", "abcdefghijklmno\n");
  box.WriteFile("etc/brivex/log_archive.conf", "Active true\n");
  // The three detail sources: the agent makes a segment for each.
  box.WriteFile("etc/brivex/brivex_log.conf",
                "[{\"type\": \"ZVEVENT\", \"id\": \"50\", \"limit\": \"10\", \"source\": \"e\"},"
                " {\"type\": \"ZVSQL\", \"id\": \"51\", \"limit\": \"10\", \"source\": \"s\"},"
                " {\"type\": \"ZVURL\", \"id\": \"52\", \"limit\": \"10\", \"source\": \"u\"}]\n");

  // One shell, so that the segments the agent makes (private to the
  // sandbox's IPC namespace) are still there when dpkg purges.
  Sandbox::Result r = pb.Shell(
      "keys='-e ^0xacd53158 -e ^0xacd53153 -e ^0xcbf76781 -e ^0xacd53155'\n"
      "/usr/sbin/brivexd -q & pid=$!\n"
      "i=0; while [ $(ipcs -m | grep -c $keys) -lt 4 ] && [ $i -lt 300 ]; do\n"
      "  sleep 0.1; i=$((i+1)); done\n"
      "kill -TERM $pid; wait $pid; echo \"agent $?\"\n"
      // What other runs of the agent make: a kept copy of an uploaded entry,
      // the polled-data scripts' directory, the JMX daemons' log folder, the
      // kept places of journal sources.
      "mkdir /tmp/brivex/data/brivex-2024-01-01-H00-M00-S00-US000000 &&\n"
      "  mkdir -m 0700 /opt/brivex/journal && touch /opt/brivex/journal/1-0123456789abcdef.cursor &&\n"
      "  touch /tmp/brivex/data/brivex-2024-01-01-H00-M00-S00-US000000/datafile.json &&\n"
      "  mkdir -m 0711 /opt/brivex/pd_scripts && mkdir -m 1777 /var/log/jmx-collector &&\n"
      "  touch /var/log/jmx-collector/log /opt/brivex/jmx_bean_list || echo 'cannot plant'\n"
      "for p in /opt/brivex/launch /opt/brivex/update /opt/brivex/log_archive /tmp/brivex/data \\\n"
      "    /run/brivex; do [ -d $p ] && echo \"made $p\"; done\n"
      "echo \"segments $(ipcs -m | grep -c $keys)\"\n"
      "DEBIAN_FRONTEND=noninteractive dpkg -P brivexd >/dev/null 2>&1; echo \"purge $?\"\n"
      "echo \"segments $(ipcs -m | grep -c $keys)\"\n");
  const std::string out = r.out;
  for (const char* line : {"agent 0\n", "made /opt/brivex/launch\n", "made /opt/brivex/update\n",
                           "made /opt/brivex/log_archive\n", "made /tmp/brivex/data\n",
                           "made /run/brivex\n", "segments 4\npurge 0\nsegments 0\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out << r.err;
  }
  EXPECT_EQ(out.find("cannot plant"), std::string::npos) << out << r.err;

  EXPECT_EQ(pb.Status(), "");
  const std::vector<std::string> left = LeftInLayers(box);
  EXPECT_TRUE(left.empty()) << Joined(left);
  for (const char* gone : {"/opt/brivex", "/tmp/brivex", "/etc/brivex", "/run/brivex",
                           "/var/log/jmx-collector", "/usr/share/brivex"}) {
    EXPECT_FALSE(pb.Exists(gone)) << gone;
  }
  EXPECT_EQ(pb.Shell("getent group brivex >/dev/null").status, 0) << "the group stays";
}

TEST_F(PackageTest, UpgradeKeepsAChangedConfigurationAndRestartsUnlessTheAgentUpdatesItself) {
  struct Case {
    bool self_update;
    const char* what;
  };
  for (const Case& c : {Case{false, "an administrator's dpkg -i"},
                        Case{true, "the agent's own update, with the options of overwrite.conf"}}) {
    SCOPED_TRACE(c.what);
    PackageBox pb(true);
    Install(pb, packages_->current);
    const std::string changed = "# mine\nTenant 12.5\n";
    pb.box().WriteFile("etc/brivex/brivex.conf", changed);
    pb.ClearServiceCalls();

    std::vector<std::string> args;
    std::vector<std::string> env;
    if (c.self_update) {
      env.push_back("BRIVEX_SELF_UPDATE=1");
      std::istringstream options(pb.Shell("cat /usr/share/brivex/lib/secure/64/overwrite.conf").out);
      std::string option;
      while (std::getline(options, option)) args.push_back("--" + option);
    }
    args.push_back("-i");
    args.push_back(packages_->next);
    Sandbox::Result r = pb.Dpkg(args, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    EXPECT_EQ(pb.Status(), "install ok installed " + packages_->next_version);
    EXPECT_EQ(pb.Shell(std::string("cat ") + kMarkerPath).out, kMarkerText);
    EXPECT_EQ(pb.Shell("cat /etc/brivex/brivex.conf").out, changed);
    const std::vector<std::string> calls = pb.ServiceCalls();
    EXPECT_FALSE(Contains(calls, "deb-systemd-invoke stop brivexd.service")) << Joined(calls);
    if (c.self_update) {
      EXPECT_FALSE(AnyStartsWith(calls, "deb-systemd-invoke")) << Joined(calls);
    } else {
      EXPECT_TRUE(Contains(calls, "deb-systemd-invoke try-restart brivexd.service"))
          << Joined(calls);
    }
  }
}

bool AnyLineHas(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The installed agent started and stopped the way systemd would under the
// installed unit: its ExecStart, its Type (the main pid), its stop signal.
TEST_F(PackageTest, RunsAsAServiceUnderItsUnit) {
  PackageBox pb(true);
  Sandbox& box = pb.box();
  Install(pb, packages_->current);
  ServiceUnit service(pb);
  std::string why;
  ASSERT_TRUE(service.Followable(&why)) << why;
  const UnitFile& unit = service.unit();
  ASSERT_EQ(unit.Get("Service", "Restart"), "on-failure");

  // With the example configuration as shipped (no tenant) the agent stops
  // at once with exit status 2, which the unit does not restart on.
  {
    box.StartProgram(service.program(), service.args());
    Sandbox::Result r = box.Wait(60s);
    EXPECT_EQ(r.status, 2) << r.err;
    const std::vector<std::string> no_restart = unit.GetAll("Service", "RestartPreventExitStatus");
    std::vector<std::string> statuses;
    for (const std::string& v : no_restart) {
      for (const std::string& w : UnitFile::SplitCommand(v)) statuses.push_back(w);
    }
    EXPECT_TRUE(Contains(statuses, "2")) << Joined(statuses);
    EXPECT_TRUE(AnyLineHas(box.SyslogLines(), "Tenant value of"));
  }

  // A registered agent (a collector id) whose collector is not there: it
  // goes on to its data directory and its collector loop.
  const int port = FreeLoopbackPort();
  box.WriteFile("etc/brivex/brivex.conf",
                "Tenant 1\nCollectorID 7\nURL https://127.0.0.1:" + std::to_string(port) +
                    "/SaveData.py/save_data\nURLfront 127.0.0.1:" + std::to_string(port) + "\n");

  const pid_t main_pid = service.Start(&why);
  ASSERT_GT(main_pid, 0) << why;
  const std::string pid_layer = "run/brivex/brivexd.pid";

  // Alive, with the pid file naming the main pid, its start in the log and
  // its first item in the data directory.
  EXPECT_TRUE(Sandbox::WaitFor(
      [&] { return atoi(box.ReadLayer(pid_layer).c_str()) == main_pid; }, 30s))
      << box.ReadLayer(pid_layer);
  EXPECT_TRUE(Sandbox::WaitFor(
      [&] { return AnyLineHas(box.SyslogLines(), "Zentrova Agent Started"); }, 30s));
  EXPECT_TRUE(Sandbox::WaitFor(
      [&] { return pb.Shell("ls /opt/brivex/data | grep -q '^brivex-'").status == 0; }, 60s))
      << pb.Shell("ls -la /opt/brivex/data").out;
  EXPECT_EQ(kill(main_pid, 0), 0);
  Sandbox::Result p = pb.Shell("/usr/sbin/brivexd -p");
  EXPECT_EQ(p.out, std::to_string(main_pid) + "\n");

  Sandbox::Result end = service.Stop(main_pid);
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_TRUE(AnyLineHas(box.SyslogLines(), "Zentrova Agent Exiting"));
  EXPECT_EQ(box.ReadLayer(pid_layer), "");
  EXPECT_FALSE(pb.Exists("/var/run/brivex/brivexd.pid"));
}

// The index files lintian leaves in /tmp (mldbm-elf-*).
std::vector<std::string> LintianLeftovers() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/tmp", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("mldbm-", 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(PackageTest, LintianReportsNoErrors) {
  if (system("command -v lintian >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "lintian is not installed (scripts/deps.sh installs it)";
  }
  const std::vector<std::string> leftovers = LintianLeftovers();
  // lintian keeps an index of the ELF files in TMPDIR and does not remove
  // it: a folder of this test's own, removed afterwards.
  char tmpl[] = "/var/tmp/brivex-lintian-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl;
  for (const std::string& deb : {packages_->current, packages_->next}) {
    SCOPED_TRACE(deb);
    std::string out;
    FILE* f = popen(("TMPDIR='" + tmp + "' lintian -I '" + deb + "' 2>&1").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    const int status = pclose(f);
    std::cout << "lintian " << deb << ":\n" << out;
    EXPECT_EQ(status, 0) << out;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) EXPECT_NE(line.compare(0, 3, "E: "), 0) << line;
  }
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  EXPECT_EQ(LintianLeftovers(), leftovers) << "lintian's files stay in the host's /tmp";
}

}  // namespace
