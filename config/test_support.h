// Helpers of the configuration tests: a throwaway directory, files in it,
// and the agent log lines captured from its syslog seam.
#ifndef BRIVEX_CONFIG_TEST_SUPPORT_H
#define BRIVEX_CONFIG_TEST_SUPPORT_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "util/path_utils.h"

namespace config_test {

// A directory under /var/tmp removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char name[] = "/var/tmp/brivex_config_test_XXXXXX";
    path_ = mkdtemp(name) ? name : "";
  }
  ~TempDir() {
    if (!path_.empty()) zv_unlink_dir(path_.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Writes text into name (created or replaced) and answers its path.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    const std::string full = file(name);
    std::ofstream(full, std::ios::binary | std::ios::trunc) << text;
    chmod(full.c_str(), mode);
    return full;
  }

 private:
  std::string path_;
};

// Every agent log line at levels 2..4 while an instance lives.
class LogCapture {
 public:
  LogCapture() {
    setenv("ZV_AGENT_LOG_LEVEL", "3", 1);
    zv_log_threshold_from_env();
    zv_log_reset_repeats();
    lines().clear();
    zv_log_set_syslog_sink(&LogCapture::_sink);
  }
  ~LogCapture() {
    zv_log_set_syslog_sink(nullptr);
    unsetenv("ZV_AGENT_LOG_LEVEL");
    zv_log_threshold_from_env();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  static std::vector<std::string>& lines() {
    static std::vector<std::string> captured;
    return captured;
  }
  bool has(const std::string& line) const {
    for (const std::string& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }
  bool any_contains(const std::string& text) const {
    for (const std::string& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string all() const {
    std::string text;
    for (const std::string& l : lines()) text += l + "\n";
    return text;
  }

 private:
  static void _sink(int, const char* message) { lines().push_back(message); }
};

}  // namespace config_test

#endif  // BRIVEX_CONFIG_TEST_SUPPORT_H
