// The agent updates itself from the stand-in collector: brivex-collector's
// --package serves a "brivexd" .deb that the test builds with dpkg-deb (a
// marker file, a postinst that records BRIVEX_SELF_UPDATE); the agent
// downloads it at its start-up version check or on the collector's command,
// checks it, installs it with dpkg -i and asks for the restart. The agent
// runs in a sandbox that also overlays /usr, /var/lib and /var/log, so dpkg
// writes only the layer's package database, and systemctl (and systemd-run,
// when the layer makes /run/systemd/system) are stubs in the layer that
// record their arguments. The host's package database stays as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/daemon/sandbox.h"
#include "tests/daemon/stand_in_collector.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The bound on waiting for the agent's first dealings with the collector;
// it returns as soon as they happen.
constexpr seconds kFirstContact{60};

// The first line a command prints ("" when it fails).
std::string FirstLine(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    if (fgets(buffer, sizeof buffer, p)) out = buffer;
    pclose(p);
  }
  return out.substr(0, out.find('\n'));
}

class UpdateE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    if (access(StandInCollector::Program().c_str(), X_OK) != 0) {
      GTEST_SKIP() << "brivex-collector not built";
    }
    if (access("/usr/bin/dpkg", X_OK) != 0 || access("/usr/bin/dpkg-deb", X_OK) != 0) {
      GTEST_SKIP() << "dpkg is not installed";
    }
    arch_ = FirstLine("/usr/bin/dpkg --print-architecture");
    ASSERT_FALSE(arch_.empty());
    host_status_ = ReadFile("/var/lib/dpkg/status");
    setenv("ZV_AGENT_LOG_LEVEL", "3", 1);
    box_ = std::make_unique<Sandbox>(Sandbox::Dirs::kSystem);
    collector_ = std::make_unique<StandInCollector>(box_->root() + "/collector");
    // Stubs of the service manager: each call's arguments, one line each.
    StubSystemctl();
    Stub("usr/bin/systemd-run",
         "printf '%s\\n' \"$*\" >> " + Record("systemd-run") +
             "\nwhile [ \"$1\" != -- ]; do case \"$1\" in --setenv=*) export \"${1#--setenv=}\";; "
             "esac; shift; done\nshift\nexec \"$@\"\n");
  }
  void TearDown() override {
    if (box_ && pid_ > 0) box_->Stop(pid_, SIGKILL);
    collector_.reset();
    box_.reset();
    // Whatever the agent did, the host's package database is untouched.
    if (!host_status_.empty()) {
      EXPECT_EQ(ReadFile("/var/lib/dpkg/status"), host_status_);
    }
  }

  std::string Record(const std::string& name) const { return box_->root() + "/" + name + ".args"; }
  // systemctl runs detached from the agent: its record appears whole.
  void StubSystemctl() {
    const std::string record = Record("systemctl");
    Stub("usr/bin/systemctl", "{ cat " + record + " 2>/dev/null; printf '%s\\n' \"$*\"; } > " +
                                  record + ".$$ && mv " + record + ".$$ " + record + "\n");
  }
  void Stub(const std::string& fixed_path, const std::string& body) {
    box_->WriteFile(fixed_path, "#!/bin/sh\n" + body);
    chmod(box_->LayerPath(fixed_path).c_str(), 0755);
  }

  // The bytes of a package with these control fields, holding
  // /usr/share/brivex/marker.
  std::string Package(const std::string& name, const std::string& version, std::string arch = "") {
    if (arch.empty()) arch = arch_;
    const std::string root = box_->root() + "/deb-" + std::to_string(built_++);
    fs::create_directories(root + "/DEBIAN");
    fs::create_directories(root + "/usr/share/brivex");
    std::ofstream(root + "/DEBIAN/control")
        << "Package: " << name << "\nVersion: " << version << "\nArchitecture: " << arch
        << "\nMaintainer: test <t@example.invalid>\nDescription: update test package\n";
    std::ofstream(root + "/DEBIAN/postinst")
        << "#!/bin/sh\nprintf '%s\\n' \"$BRIVEX_SELF_UPDATE\" > /usr/share/brivex/postinst.env\n";
    chmod((root + "/DEBIAN/postinst").c_str(), 0755);
    std::ofstream(root + "/usr/share/brivex/marker") << "version " << version << "\n";
    const std::string deb = root + ".deb";
    const std::string cmd = "/usr/bin/dpkg-deb --root-owner-group -Zgzip --build '" + root + "' '" +
                            deb + "' >/dev/null";
    EXPECT_EQ(system(cmd.c_str()), 0);
    return ReadFile(deb);
  }

  // Starts the collector (with the extra arguments) and the agent against
  // it; ca is the bundle the agent trusts ("" the collector's own).
  void StartBoth(const std::string& extra_conf = "", std::string ca = "") {
    ASSERT_TRUE(collector_->Start()) << collector_->errors();
    if (ca.empty()) ca = collector_->ca();
    box_->WriteFile("etc/brivex/brivex.conf",
                    "Tenant 1\nCollectorID 4242\nURL https://" + collector_->address() +
                        "/SaveData.py/save_data\nURLfront " + collector_->address() +
                        "\nCABundle " + ca + "\nNetworkTimeout 5\nCollectPeriod 20\n" + extra_conf);
    box_->WriteFile("etc/brivex/collector.key", "K3y-0f-t3st-ag1\n");
    pid_ = box_->Start(box_->AgentArgs({"-D"}));
  }
  bool WaitSaid(const std::string& text, seconds timeout = kFirstContact) {
    return Sandbox::WaitFor([&] { return box_->StartedOut().find(text) != std::string::npos; },
                            std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  }
  bool Said(const std::string& text) { return box_->StartedOut().find(text) != std::string::npos; }
  // Stops the agent by its pid; its exit status.
  int StopAgent() {
    Sandbox::Result r = box_->Stop(pid_);
    pid_ = -1;
    return r.status;
  }
  // The layer's package database names brivexd at version.
  bool Installed(const std::string& version) {
    const std::string status = box_->ReadLayer("var/lib/dpkg/status");
    const size_t at = status.find("Package: brivexd\n");
    if (at == std::string::npos) return false;
    const size_t end = status.find("\n\n", at);
    return status.substr(at, end - at).find("\nVersion: " + version + "\n") != std::string::npos;
  }
  std::string PackageFile() const { return box_->root() + "/update/brivex_update.pkg"; }

  std::string arch_;
  std::string host_status_;
  std::unique_ptr<Sandbox> box_;
  std::unique_ptr<StandInCollector> collector_;
  pid_t pid_ = -1;
  int built_ = 0;
};

// At start-up the version check answers 200 with the package: installed
// into the sandbox's database, the restart asked of systemctl, started in a
// session of its own (no systemd here).
TEST_F(UpdateE2eTest, StartUpVersionCheckInstallsAndAsksForTheRestart) {
  collector_->Serve("--package", Package("brivexd", "0.183.0"));
  StartBoth();
  ASSERT_TRUE(WaitSaid("Upgrade installed: brivexd 0.183.0")) << box_->StartedOut();
  ASSERT_TRUE(Sandbox::WaitFor([&] { return fs::exists(Record("systemctl")); }, seconds(30)))
      << box_->StartedOut();
  EXPECT_EQ(ReadFile(Record("systemctl")), "restart brivexd\n");
  EXPECT_FALSE(fs::exists(Record("systemd-run")));
  EXPECT_EQ(box_->ReadLayer("usr/share/brivex/marker"), "version 0.183.0\n");
  EXPECT_EQ(box_->ReadLayer("usr/share/brivex/postinst.env"), "1\n");
  EXPECT_TRUE(Installed("0.183.0")) << box_->ReadLayer("var/lib/dpkg/status");
  EXPECT_FALSE(fs::exists(PackageFile()));
  EXPECT_FALSE(Said("Upgrade failed"));
  EXPECT_EQ(StopAgent(), 0);
}

// Under systemd both the installation and the restart run as transient
// units of systemd-run.
TEST_F(UpdateE2eTest, UnderSystemdTheInstallAndTheRestartAreTransientUnits) {
  fs::create_directories(box_->LayerPath("run/systemd/system"));
  collector_->Serve("--package", Package("brivexd", "1:0.1"));
  StartBoth();
  ASSERT_TRUE(WaitSaid("Upgrade installed: brivexd 1:0.1")) << box_->StartedOut();
  ASSERT_TRUE(WaitSaid("restart requested: ", seconds(30))) << box_->StartedOut();
  const std::string calls = ReadFile(Record("systemd-run"));
  const size_t newline = calls.find('\n');
  ASSERT_NE(newline, std::string::npos) << calls;
  const std::string install = calls.substr(0, newline);
  EXPECT_EQ(install.rfind("--unit=brivexd-update-", 0), 0u) << install;
  EXPECT_NE(install.find(" --collect --wait --quiet "), std::string::npos) << install;
  EXPECT_NE(install.find(" --setenv=BRIVEX_SELF_UPDATE=1 "), std::string::npos) << install;
  EXPECT_NE(install.find(" -- /usr/bin/dpkg --force-confold --force-confdef -i " + PackageFile()),
            std::string::npos)
      << install;
  const std::string restart = calls.substr(newline + 1);
  EXPECT_EQ(restart.rfind("--no-block --collect --unit=brivexd-restart-", 0), 0u) << restart;
  EXPECT_NE(restart.find(" -- /usr/bin/systemctl restart brivexd\n"), std::string::npos) << restart;
  EXPECT_EQ(ReadFile(Record("systemctl")), "restart brivexd\n");
  EXPECT_EQ(box_->ReadLayer("usr/share/brivex/postinst.env"), "1\n");
  EXPECT_TRUE(Installed("1:0.1"));
  EXPECT_EQ(StopAgent(), 0);
}

// The collector's command 3 ("get_agent_update") in the answer to an
// upload: the start-up check found nothing, the command finds the package.
TEST_F(UpdateE2eTest, TheCollectorsUpdateCommandInstalls) {
  collector_->Serve("--package", Package("brivexd", "0.183.0"));
  collector_->Serve(
      "--script",
      R"([{"path": "/api/collector/version", "status": 304, "times": 1},)"
      R"( {"path": "/SaveData.py/save_data", "body": {"get_agent_update": 1}, "times": 1}])");
  StartBoth();
  ASSERT_TRUE(WaitSaid("request received: update agent")) << box_->StartedOut();
  ASSERT_TRUE(WaitSaid("Upgrade installed: brivexd 0.183.0", seconds(30))) << box_->StartedOut();
  ASSERT_TRUE(Sandbox::WaitFor([&] { return fs::exists(Record("systemctl")); }, seconds(30)));
  EXPECT_EQ(ReadFile(Record("systemctl")), "restart brivexd\n");
  EXPECT_EQ(box_->ReadLayer("usr/share/brivex/marker"), "version 0.183.0\n");
  EXPECT_TRUE(Installed("0.183.0"));
  EXPECT_FALSE(fs::exists(PackageFile()));
  EXPECT_EQ(StopAgent(), 0);
}

// Packages the checks refuse: logged, nothing installed, no restart asked,
// the file removed.
TEST_F(UpdateE2eTest, RefusedPackagesInstallNothing) {
  const struct {
    const char* what;
    const char* name;
    const char* version;
    bool corrupt;
    const char* reason;
  } cases[] = {
      {"other name", "brivexd-other", "0.183.0", false,
       "Upgrade refused: package \"brivexd-other\" is not brivexd"},
      {"older version", "brivexd", "0.181.0", false,
       "Upgrade refused: version 0.181.0 is not newer than the running 0.182.0"},
      {"corrupt file", "brivexd", "0.183.0", true, "Upgrade refused: not a Debian package: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    box_ = std::make_unique<Sandbox>(Sandbox::Dirs::kSystem);
    collector_ = std::make_unique<StandInCollector>(box_->root() + "/collector");
    StubSystemctl();
    std::string bytes = Package(c.name, c.version);
    if (c.corrupt) bytes = bytes.substr(0, bytes.size() / 2);
    collector_->Serve("--package", bytes);
    StartBoth();
    ASSERT_TRUE(WaitSaid(c.reason)) << box_->StartedOut();
    // The start-up went on past the update: its later steps are logged.
    ASSERT_TRUE(WaitSaid("Uploading, ", seconds(30))) << box_->StartedOut();
    EXPECT_FALSE(Said("Upgrade installed"));
    EXPECT_FALSE(Said("Upgrade failed"));
    EXPECT_FALSE(Said("restart requested"));
    EXPECT_FALSE(fs::exists(Record("systemctl")));
    EXPECT_EQ(box_->ReadLayer("usr/share/brivex/marker"), "");
    EXPECT_FALSE(Installed(c.version));
    EXPECT_FALSE(fs::exists(PackageFile()));
    EXPECT_EQ(StopAgent(), 0);
  }
}

// A collector whose certificate does not verify (the agent trusts another
// CA, and RequireWebCert is off): the package is never downloaded.
TEST_F(UpdateE2eTest, AnUnverifiedCollectorDeliversNoPackage) {
  StandInCollector other(box_->root() + "/other");
  collector_->Serve("--package", Package("brivexd", "0.183.0"));
  StartBoth("RequireWebCert False\n", other.ca());
  ASSERT_TRUE(
      WaitSaid("packagename=brivexd&pkgtype=deb] CURL_EASY_PERFORM error: SSL certificate "
               "problem"))
      << box_->StartedOut();
  ASSERT_TRUE(WaitSaid("Uploading, ", seconds(30))) << box_->StartedOut();
  EXPECT_FALSE(Said("Upgrade"));
  EXPECT_FALSE(fs::exists(PackageFile()));
  EXPECT_FALSE(fs::exists(Record("systemctl")));
  EXPECT_EQ(box_->ReadLayer("usr/share/brivex/marker"), "");
  EXPECT_FALSE(Installed("0.183.0"));
  // The collector never saw the version request.
  EXPECT_EQ(ReadFile(collector_->store() + "/requests.jsonl").find("/api/collector/version"),
            std::string::npos);
  EXPECT_EQ(StopAgent(), 0);
}

}  // namespace
