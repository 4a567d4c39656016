#include "base/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string _read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fatal signals write their evidence and still end the process the way
// they did; a link planted at the evidence name is replaced, never followed.
TEST(CrashEvidence, WrittenThenTheDefaultAction) {
  char tmpl[] = "/var/tmp/brivex-crash-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string evidence = dir + "/.backtrace";
  const std::string target = dir + "/target";
  for (int sig : {SIGSEGV, SIGABRT, SIGFPE, SIGBUS}) {
    SCOPED_TRACE(sig);
    std::ofstream(target) << "untouched";
    unlink(evidence.c_str());
    ASSERT_EQ(symlink(target.c_str(), evidence.c_str()), 0);
    pid_t child = fork();
    if (child == 0) {
      zv_crash_evidence_set_file(evidence.c_str());
      zv_crash_evidence_install();
      if (sig == SIGSEGV) {
        // A real fault, not a sent signal: a store into a page without access.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
      }
      raise(sig);
      _exit(0);  // not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    struct stat link;
    ASSERT_EQ(lstat(evidence.c_str(), &link), 0);
    EXPECT_TRUE(S_ISREG(link.st_mode));
    EXPECT_EQ(link.st_mode & 07777, 0600u);
    const std::string text = _read(evidence);
    EXPECT_EQ(text.rfind("brivexd ended by signal " + std::to_string(sig) + " in thread ", 0), 0u)
        << text;
    EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 2);  // frames follow
    EXPECT_EQ(_read(target), "untouched");
  }
  std::string rm = "rm -rf '" + dir + "'";
  ASSERT_EQ(system(rm.c_str()), 0);
}

}  // namespace
