// Helpers of the os tests: roots pointed at a fixture tree, and throwaway
// directories.
#ifndef BRIVEX_OS_OS_TEST_UTIL_H
#define BRIVEX_OS_OS_TEST_UTIL_H

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "os/os.h"

// Points the readers at a tree for the life of the object, then back at the
// live system.
class ScopedRoots {
 public:
  ScopedRoots(const std::string& proc_root, const std::string& sys_root) {
    zv_os_set_roots(proc_root.c_str(), sys_root.c_str());
  }
  ~ScopedRoots() { zv_os_set_roots(nullptr, nullptr); }
  ScopedRoots(const ScopedRoots&) = delete;
  ScopedRoots& operator=(const ScopedRoots&) = delete;
};

// The fixture tree os/testdata/NAME.
inline std::string fixture_dir(const char* name) {
  return std::string(BRIVEX_SOURCE_DIR) + "/os/testdata/" + name;
}

// A directory under the build tree, removed with its contents at the end.
class TempTree {
 public:
  TempTree() {
    std::string pattern = std::string(BRIVEX_BINARY_DIR) + "/os_test_XXXXXX";
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempTree() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return path_; }

  // Writes text into path()/relative, creating the directories on the way.
  void write(const std::string& relative, const std::string& text) const {
    std::filesystem::path file = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

 private:
  std::string path_;
};

// The output of a shell command, or an empty text.
inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  pclose(pipe);
  return out;
}

#endif  // BRIVEX_OS_OS_TEST_UTIL_H
