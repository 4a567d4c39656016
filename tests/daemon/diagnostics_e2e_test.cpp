// Diagnostic bundles end to end with the sandboxed agent: "brivexd -b DIR",
// the collector's command "send_diagnostic" (the archive arrives as a
// "diagdata" upload) and the exit with IncludeDiagnosticsOnExit. Each
// archive lists cleanly with GNU tar, holds the members, and carries neither
// the collector key nor the proxy password; a link and a FIFO planted in
// /etc/brivex change nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/daemon/sandbox.h"
#include "tests/daemon/stand_in_collector.h"
#include "diag/test_support.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr char kCollectorKey[] = "K3y-0f-t3st-ag1";
constexpr char kProxyPassword[] = "pr0xy-Pa55-e2e";
constexpr char kPdConfig[] = R"({"commands": []})";

// Runs argv (a test-side program), its standard output and error into
// *out; the exit code, or -1.
int Run(const std::vector<std::string>& argv, std::string* out) {
  const std::string log =
      fs::temp_directory_path() / ("brivex_diag_e2e_" + std::to_string(getpid()));
  pid_t pid = Spawn(argv, log, log);
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  *out = ReadFile(log);
  unlink(log.c_str());
  return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What one archive holds.
struct Archive {
  int list_status = -1;
  std::string listing;          // tar -tzvf
  std::set<std::string> names;  // tar -tzf, directories without their "/"
  std::string tar;              // the whole archive decompressed
  std::string extracted;        // where it was unpacked
};

Archive Read(const std::string& path, const std::string& into) {
  Archive a;
  a.list_status = Run({"/bin/tar", "-tzvf", path}, &a.listing);
  std::string names;
  Run({"/bin/tar", "-tzf", path}, &names);
  for (size_t at = 0; at < names.size();) {
    size_t eol = names.find('\n', at);
    std::string name = names.substr(at, eol - at);
    if (!name.empty() && name.back() == '/') name.pop_back();
    a.names.insert(name);
    at = eol == std::string::npos ? names.size() : eol + 1;
  }
  a.tar = diag_test::Gunzip(path);
  fs::create_directories(into);
  std::string ignored;
  Run({"/bin/tar", "-xzf", path, "-C", into}, &ignored);
  a.extracted = into;
  return a;
}

class DiagnosticsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    if (access(StandInCollector::Program().c_str(), X_OK) != 0)
      GTEST_SKIP() << "brivex-collector not built";
    setenv("ZV_AGENT_LOG_LEVEL", "3", 1);
    box_ = std::make_unique<Sandbox>();
    // docker and lxc stand-ins that print their arguments come first in
    // PATH: the host's would talk to their services.
    const char* path = getenv("PATH");
    saved_path_ = path ? path : "";
    const std::string bin = box_->root() + "/bin";
    fs::create_directories(bin);
    for (const char* program : {"docker", "lxc"}) {
      const std::string file = bin + "/" + program;
      FILE* f = fopen(file.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fprintf(f, "#!/bin/sh\necho \"%s $*\"\n", program);
      fclose(f);
      chmod(file.c_str(), 0755);
    }
    chmod(box_->root().c_str(), 0755);
    setenv("PATH", (bin + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    keep_ = box_->root() + "/keep";
    fs::create_directories(keep_ + "/brivex-2026-12-21-H01-M02-S03-US000004");
    FILE* kept =
        fopen((keep_ + "/brivex-2026-12-21-H01-M02-S03-US000004/datafile.json.gz").c_str(), "w");
    ASSERT_NE(kept, nullptr);
    fputs("kept data", kept);
    fclose(kept);
    collector_ = std::make_unique<StandInCollector>(box_->root() + "/collector");
    collector_->Serve("--pd-config", kPdConfig);
  }
  void TearDown() override {
    if (!saved_path_.empty()) setenv("PATH", saved_path_.c_str(), 1);
    if (box_ && pid_ > 0 && kill(pid_, 0) == 0) box_->Stop(pid_, SIGKILL);
    collector_.reset();
    box_.reset();
  }

  // The configuration aimed at the collector, the collector key, a proxy
  // password (a user name and password without a proxy server: no proxy is
  // used), and in /etc/brivex a link to a file outside, a link to
  // /etc/shadow and a FIFO.
  void Install(const std::string& extra) {
    const std::string address = collector_->address();
    box_->WriteFile("etc/brivex/brivex.conf",
                    "Tenant 1\nCollectorID 4242\nURL https://" + address +
                        "/SaveData.py/save_data\nURLfront " + address + "\nCABundle " +
                        collector_->ca() + "\nNetworkTimeout 5\nCollectPeriod 20\nDataKeepDir " +
                        keep_ + "\n" + extra);
    box_->WriteFile("etc/brivex/collector.key", std::string(kCollectorKey) + "\n");
    box_->WriteFile("etc/brivex/brivex_proxy.conf",
                    std::string("Proxy-Username agent\nProxy-Password ") + kProxyPassword + "\n");
    box_->WriteFile("etc/outside-marker", "OUTSIDE-MARKER-TEXT\n");
    const std::string cfg = box_->LayerPath("etc/brivex");
    ASSERT_EQ(symlink("/etc/outside-marker", (cfg + "/x").c_str()), 0);
    ASSERT_EQ(symlink("/etc/shadow", (cfg + "/shadow").c_str()), 0);
    ASSERT_EQ(mkfifo((cfg + "/fifo").c_str(), 0600), 0);
  }

  // The checks every bundle passes; prefix is the bundle directory's name.
  void ExpectBundle(const Archive& a, const std::string& prefix) {
    EXPECT_EQ(a.list_status, 0) << a.listing;
    ASSERT_FALSE(a.names.empty()) << a.listing;
    for (const std::string& name : a.names) {
      EXPECT_TRUE(name == prefix || name.rfind(prefix + "/", 0) == 0) << name;
    }
    for (const char* member :
         {"shmem.txt", "tasklist.txt", "config", "config/brivex.conf", "config/brivex_proxy.conf",
          "system-created.json", "dk", "upload_directory.txt", "logs", "docker/ps.txt",
          "docker/info.txt", "docker/version.txt", "lxd/list.txt", "lxd/image_list.txt",
          "lxd/info.txt", "lxd/version.txt", "brivex_poll.conf"}) {
      EXPECT_EQ(a.names.count(prefix + "/" + member), 1u) << member << "\n" << a.listing;
    }
    for (const char* absent :
         {"config/collector.key", "config/x", "config/shadow", "config/fifo"}) {
      EXPECT_EQ(a.names.count(prefix + "/" + absent), 0u) << absent;
    }
    for (const char* secret : {kCollectorKey, kProxyPassword, "OUTSIDE-MARKER-TEXT"}) {
      EXPECT_EQ(a.tar.find(secret), std::string::npos) << secret;
    }
    const std::string d = a.extracted + "/" + prefix;
    EXPECT_EQ(ReadFile(d + "/brivex_poll.conf"), kPdConfig);
    EXPECT_NE(ReadFile(d + "/config/brivex_proxy.conf").find("Proxy-Password <redacted>"),
              std::string::npos);
    EXPECT_NE(ReadFile(d + "/tasklist.txt").find("brivexd"), std::string::npos);
    EXPECT_NE(ReadFile(d + "/system-created.json").find("\"OS\""), std::string::npos);
    EXPECT_EQ(ReadFile(d + "/docker/ps.txt"), "docker ps\n");
    EXPECT_EQ(ReadFile(d + "/lxd/image_list.txt"), "lxc image list\n");
  }

  std::unique_ptr<Sandbox> box_;
  std::unique_ptr<StandInCollector> collector_;
  pid_t pid_ = -1;
  std::string saved_path_;
  std::string keep_;  // DataKeepDir, with one kept data directory
};

// brivexd -b DIR: the archive DIR.tar.gz, nothing left of DIR.
TEST_F(DiagnosticsE2eTest, CommandLineBundle) {
  ASSERT_TRUE(collector_->Start());
  Install("");
  const std::string dir = box_->root() + "/cli-diag";
  Sandbox::Result r = box_->Run(box_->AgentArgs({"--diag=" + dir}), seconds(120));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("diagnostic output written to " + dir + ".tar\n"), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dir));
  struct stat st;
  ASSERT_EQ(stat((dir + ".tar.gz").c_str(), &st), 0) << r.out << r.err;
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  Archive a = Read(dir + ".tar.gz", box_->root() + "/cli-out");
  ExpectBundle(a, "cli-diag");
  // The kept data directory with its data file moved up beside it (a running
  // agent keeps only its own latest uploads).
  EXPECT_EQ(ReadFile(a.extracted + "/cli-diag/dk/brivex-2026-12-21-H01-M02-S03-US000004.json.gz"),
            "kept data");
}

// The collector's command: the bundle is built, uploaded as "diagdata" and
// its hidden copy kept; then SIGTERM with IncludeDiagnosticsOnExit leaves
// DataDir/zv-diag.tar.gz.
TEST_F(DiagnosticsE2eTest, CollectorCommandThenExit) {
  collector_->Serve(
      "--script",
      R"([{"path": "/SaveData.py/save_data", "body": "{\"send_diagnostic\": 1}", "times": 1}])");
  ASSERT_TRUE(collector_->Start());
  Install("IncludeDiagnosticsOnExit True\n");
  pid_ = box_->Start(box_->AgentArgs({"-D"}));
  ASSERT_TRUE(Sandbox::WaitFor([&] { return !collector_->Parts("diagdata").empty(); },
                               std::chrono::seconds(90)))
      << box_->StartedOut() << box_->StartedErr();
  const std::string part = collector_->Parts("diagdata").front();
  // The stored part is the archive as sent; its upload is named after it.
  const std::string upload = fs::path(part).parent_path().filename().string();
  const size_t at = upload.find("brivex-");
  ASSERT_NE(at, std::string::npos) << upload;
  const size_t end = upload.find(".diag.tar.gz", at);
  ASSERT_NE(end, std::string::npos) << upload;
  const std::string prefix = upload.substr(at, end + 5 - at);  // "brivex-<time>.diag"
  ExpectBundle(Read(part, box_->root() + "/sent-out"), prefix);

  const std::string active = box_->data_dir() + "/.brivex-active.diag.tar.gz";
  struct stat st;
  ASSERT_EQ(stat(active.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_FALSE(fs::exists(box_->data_dir() + "/" + prefix + ".tar.gz"));  // sent and gone

  Sandbox::Result r = box_->Stop(pid_, SIGTERM, seconds(120));
  pid_ = -1;
  const std::string exit_archive = box_->data_dir() + "/zv-diag.tar.gz";
  ASSERT_TRUE(fs::exists(exit_archive)) << r.out << r.err;
  EXPECT_FALSE(fs::exists(box_->data_dir() + "/zv-diag"));
  ExpectBundle(Read(exit_archive, box_->root() + "/exit-out"), "zv-diag");
}

// A crash leaves its evidence in the data directory; at the next start-up
// the agent builds a bundle holding it, sends it as "diagdata", and removes
// the file.
TEST_F(DiagnosticsE2eTest, CrashEvidenceBundledAtTheNextStartUp) {
  collector_->Serve("--script", "[]");
  ASSERT_TRUE(collector_->Start());
  Install("");
  // No core file of the test's agent anywhere on the host.
  struct rlimit no_core;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &no_core), 0);
  no_core.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
  pid_ = box_->Start(box_->AgentArgs({"-D"}));
  ASSERT_TRUE(Sandbox::WaitFor(
      [&] { return box_->StartedOut().find("Starting brivexd loop") != std::string::npos; },
      std::chrono::seconds(60)))
      << box_->StartedOut() << box_->StartedErr();
  // A fault ends the agent as before, with a core where the system makes
  // them, and leaves the signal and the stack behind.
  Sandbox::Result crashed = box_->Stop(pid_, SIGSEGV);
  pid_ = -1;
  EXPECT_EQ(crashed.status, 128 + SIGSEGV);
  const std::string backtrace = box_->data_dir() + "/.backtrace";
  const std::string evidence = ReadFile(backtrace);
  ASSERT_EQ(evidence.rfind("brivexd ended by signal 11 in thread ", 0), 0u) << evidence;

  pid_ = box_->Start(box_->AgentArgs({"-D"}));
  ASSERT_TRUE(Sandbox::WaitFor([&] { return !collector_->Parts("diagdata").empty(); },
                               std::chrono::seconds(90)))
      << box_->StartedOut() << box_->StartedErr();
  const std::string part = collector_->Parts("diagdata").front();
  Archive a = Read(part, box_->root() + "/crash-out");
  EXPECT_EQ(a.list_status, 0) << a.listing;
  std::string prefix;
  for (const std::string& name : a.names) {
    if (name.find('/') == std::string::npos) prefix = name;
  }
  ASSERT_EQ(prefix.rfind("brivex-", 0), 0u) << a.listing;
  EXPECT_EQ(ReadFile(a.extracted + "/" + prefix + "/backtrace"), evidence);
  EXPECT_NE(box_->StartedOut().find("Backtrace file detected, generating diagnostic output"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(backtrace));
  box_->Stop(pid_, SIGTERM);
  pid_ = -1;
}

}  // namespace
