// The preload file end to end: with PreloadLibrary True the agent adds the
// intercept library's line to the sandbox's /etc/ld.so.preload (its layer),
// keeps every other byte, programs started afterwards load the library, and
// the line goes again on SIGTERM and with -u; -l keeps it out. -t resolves
// the library's wrappers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/daemon/sandbox.h"

namespace {

using std::chrono::seconds;

const std::string kLib = "/usr/share/brivex/lib/secure/64/libbrivex64.so.1.0.1";
// With a collector id and no collector the start-up goes on after its
// requests fail, up to the preload step.
const std::string kConf = "Tenant 1\nCollectorID 4242\nNetworkTimeout 2\nPreloadLibrary True\n";
// Another preload that every program can load, and one comment (the C
// library here strips only the first comment of the file).
const std::string kBefore = "/lib/x86_64-linux-gnu/libm.so.6   # math\n\n";

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A preload file makes every program load another library before the
// sanitizers' runtime; a sanitized agent must be told that this is fine.
void AllowPreloadUnderSanitizers() {
  const char* old = getenv("ASAN_OPTIONS");
  std::string opts = old ? old : "";
  if (opts.find("verify_asan_link_order") != std::string::npos) return;
  setenv("ASAN_OPTIONS", (opts.empty() ? opts : opts + ":").append("verify_asan_link_order=0").c_str(), 1);
}

class PreloadE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    AllowPreloadUnderSanitizers();
    box_ = std::make_unique<Sandbox>();
    box_->WriteFile(kLib.substr(1), ReadWhole(std::string(BRIVEX_BUILD_DIR) + "/lib/libbrivex64.so.1.0.1"));
    chmod(box_->LayerPath(kLib.substr(1)).c_str(), 0755);
    box_->WriteFile("etc/ld.so.preload", kBefore);
  }
  std::string Preload() const { return box_->ReadLayer("etc/ld.so.preload"); }
  std::unique_ptr<Sandbox> box_;
};

TEST_F(PreloadE2eTest, InstalledAtStartUpAndRemovedOnSigterm) {
  box_->WriteFile("etc/brivex/brivex.conf", kConf);
  pid_t pid = box_->Start(box_->AgentArgs({"-D"}));
  ASSERT_TRUE(Sandbox::WaitFor([&] { return Preload() == kBefore + kLib + "\n"; }, seconds(60)))
      << Preload() << box_->StartedOut();
  struct stat st;
  ASSERT_EQ(stat(box_->LayerPath("etc/ld.so.preload").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // A program started now loads the library.
  Sandbox::Result maps = box_->RunProgram("/bin/cat", {"/proc/self/maps"});
  EXPECT_NE(maps.out.find("libbrivex64.so.1.0.1"), std::string::npos);
  // (Its standard error holds the loader's complaints of the sandbox's own
  // mount commands, which run before /usr/share is overlaid.)
  Sandbox::Result r = box_->Stop(pid, SIGTERM);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Preload(), kBefore);
}

TEST_F(PreloadE2eTest, InstallationTestResolvesEveryWrapperOfTheLibrary) {
  box_->WriteFile("opt/brivex/.keep", "");  // the test's scratch file goes beside it
  Sandbox::Result r = box_->Run({"-t"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(PreloadE2eTest, UninstallOptionRemovesOnlyOurLine) {
  box_->WriteFile("etc/ld.so.preload", kBefore + kLib + "\n");
  Sandbox::Result r = box_->Run(box_->AgentArgs({"-u"}));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Preload(), kBefore);
}

TEST_F(PreloadE2eTest, NoPreloadOptionKeepsTheFileAsItWas) {
  box_->WriteFile("etc/brivex/brivex.conf", kConf);
  box_->WriteFile("etc/ld.so.preload", kBefore + kLib + "\n");
  pid_t pid = box_->Start(box_->AgentArgs({"-D", "-l"}));
  // Start-up removes a line left by an agent that was killed.
  EXPECT_TRUE(Sandbox::WaitFor([&] { return Preload() == kBefore; }, seconds(60))) << Preload();
  box_->Stop(pid, SIGTERM);
  EXPECT_EQ(Preload(), kBefore);
}

TEST_F(PreloadE2eTest, ALinkInPlaceOfThePreloadFileIsNeverReplaced) {
  box_->WriteFile("etc/brivex/brivex.conf", kConf);
  const std::string layer = box_->LayerPath("etc/ld.so.preload");
  unlink(layer.c_str());
  ASSERT_EQ(symlink("/etc/hostname", layer.c_str()), 0);
  pid_t pid = box_->Start(box_->AgentArgs({"-D"}));
  EXPECT_TRUE(Sandbox::WaitFor(
      [&] {
        for (const auto& l : box_->SyslogLines()) {
          if (l.find("is a symbolic link: the preload setting is left alone") != std::string::npos) return true;
        }
        return false;
      },
      seconds(60)))
      << box_->StartedOut();
  box_->Stop(pid, SIGTERM);
  struct stat st;
  ASSERT_EQ(lstat(layer.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
