// What the polled-data tests share: clocks the test sets, the agent log's
// lines captured, and the lists a configuration installed taken from the
// mailboxes.
#ifndef BRIVEX_POLLED_PD_TEST_SUPPORT_H
#define BRIVEX_POLLED_PD_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/time_utils.h"
#include "polled/pd_config.h"
#include "polled/pd_results.h"
#include "polled/pd_scheduler.h"

namespace pdtest {

// The wall clock and the monotonic clock in milliseconds, moved together.
inline int64_t g_wall_ms = 0;
inline int64_t g_mono_ms = 0;
inline std::mutex g_lines_mutex;
inline std::vector<std::string> g_lines;

inline int FakeClock(clockid_t clock, struct timespec* out) {
  int64_t ms = clock == CLOCK_REALTIME ? g_wall_ms : g_mono_ms;
  out->tv_sec = ms / 1000;
  out->tv_nsec = (ms % 1000) * 1000000;
  return 0;
}

// Wall time of "2024-03-01 12:MM:SS.mmm" UTC.
inline int64_t WallAt(int minute, int second, int ms) {
  return (1709294400LL + minute * 60 + second) * 1000 + ms;
}

inline void SetClocks(int64_t wall_ms, int64_t mono_ms) {
  g_wall_ms = wall_ms;
  g_mono_ms = mono_ms;
}
inline void Advance(int64_t ms) {
  g_wall_ms += ms;
  g_mono_ms += ms;
}

inline void Capture(int, const char* message) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.push_back(message);
}

// Whether a captured line holds text.
inline bool Logged(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  for (const std::string& l : g_lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}
inline std::string AllLines() {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  std::string out;
  for (const std::string& l : g_lines) out += l + "\n";
  return out;
}

// Both lists installed by the last configuration, taken from the mailboxes
// and freed at the end.
struct Lists {
  _pd_cmds_t* scripts = nullptr;
  _pd_cmds_t* jmx = nullptr;
  Lists() {
    scripts = static_cast<_pd_cmds_t*>(msg_exchange_msg_get(&pdr_xchange));
    jmx = static_cast<_pd_cmds_t*>(msg_exchange_msg_get(&jmx_xchange));
  }
  ~Lists() {
    _pd_config_cleanup_cmds(scripts);
    _pd_config_cleanup_cmds(jmx);
  }
  Lists(const Lists&) = delete;
  Lists& operator=(const Lists&) = delete;
  static std::vector<std::string> Names(const _pd_cmds_t* list) {
    std::vector<std::string> out;
    for (; list; list = list->next) {
      if (list->name) out.push_back(list->name);
    }
    return out;
  }
  const _pd_cmds_t* Find(const char* name) const {
    for (const _pd_cmds_t* list : {scripts, jmx}) {
      for (; list; list = list->next) {
        if (list->name && std::string(list->name) == name) return list;
      }
    }
    return nullptr;
  }
};

// Clocks at 12:00:03.250 (monotonic 1000 s), the log captured from info up,
// the scheduler, the results and the mailboxes empty.
class PolledTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClocks(WallAt(0, 3, 250), 1000000);
    zv_time_set_clock_source(FakeClock);
    setenv("ZV_AGENT_LOG_LEVEL", "3", 1);
    zv_log_threshold_from_env();
    zv_log_reset_repeats();
    {
      std::lock_guard<std::mutex> lock(g_lines_mutex);
      g_lines.clear();
    }
    zv_log_set_syslog_sink(Capture);
    pd_scheduler_reset();
    pd_results_cleanup();
    Lists drained;
  }
  void TearDown() override {
    pd_scheduler_set_runner(nullptr);
    pd_scheduler_reset();
    pd_results_cleanup();
    pd_results_set_max_bytes(0);
    Lists drained;
    zv_log_set_syslog_sink(nullptr);
    unsetenv("ZV_AGENT_LOG_LEVEL");
    zv_log_threshold_from_env();
    zv_time_set_clock_source(nullptr);
  }
};

}  // namespace pdtest

#endif  // BRIVEX_POLLED_PD_TEST_SUPPORT_H
