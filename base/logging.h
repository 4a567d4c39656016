// The agent log: every message of the agent goes through zv_log.
//
// A message goes to up to three places: syslog (levels 2..threshold), the
// console (standard output, while the agent runs in the foreground) and an
// optional archive of plain files, rotated by size and packed into tar
// archives by count.
//
//   zv_log(2, 0, "can't create: %s ", path);        // always logged
//   zv_log(3, 60, "disk %s is full", name);         // at most once a minute
//
// Before zv_init_logging (config/log_archive_config.h) messages go to syslog
// only. All functions here are safe to call from any thread, but not from a
// signal handler.
#ifndef BRIVEX_BASE_LOGGING_H
#define BRIVEX_BASE_LOGGING_H

#include <cstdint>
#include <string>

// Levels of zv_log.
enum : int {
  ZV_LOG_SYSERR = 1,  // system error (zv_perror); never sent to syslog
  ZV_LOG_ERR = 2,
  ZV_LOG_WARN = 3,
  ZV_LOG_INFO = 4,
  ZV_LOG_DEBUG = 5,
};

// Formats the message (1023 characters at most) and dispatches it. A
// repeat_seconds above 0 drops a message identical to one logged less than
// that many seconds ago. A level outside 1..5 counts as 5.
void zv_log(int level, int repeat_seconds, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// zv_log that counts what it drops: when a message dropped as a repeat is
// logged again, the line "last message repeated N times in S s" follows it
// (same level), S being the time since it was last logged.
//   zv_log_counted(2, 60, "[%s] transfer failed", url);   // once a minute, counted
void zv_log_counted(int level, int repeat_seconds, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Start and exit banners: syslog at LOG_INFO, and the console when it is on.
// Never archived, never suppressed.
void zv_write_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// zv_log(1, 0, "%s: %s", text, strerror(errno)).
void zv_perror(const char* text);

// The syslog threshold: messages of level 2..threshold reach syslog.
int zv_log_level_get();

// Settings of the log archive, as read from log_archive.conf.
struct LogArchiveSettings {
  bool active = false;
  bool compress = false;
  bool time_stamp = true;
  int level_mask = 15;                     // Error 1, Warn 2, Info 4, Debug 8
  int64_t file_size = 50LL * 1048576;      // bytes
  int archive_size = 10;                   // rotated files per archive
  int archive_keep = 5;                    // archives kept
  std::string directory = "/opt/brivex/log_archive/";  // ends in "/"
  std::string filter;                      // blank-separated words
};

// Installs the archive settings (taken under the archive lock) and starts a
// new archive file with the next message.
void zv_log_set_archive(const LogArchiveSettings& settings);

// Sets the syslog threshold from ZV_AGENT_LOG_LEVEL ("1" -> 2, "2" -> 3,
// "3" -> 4, anything else or unset -> 2).
void zv_log_threshold_from_env();

// Turns the console on or off.
void zv_log_set_console(bool console);

// Test seams: where syslog lines go and what "now" is (seconds). Passing
// nullptr restores syslog(3) and time(2).
using ZvSyslogSink = void (*)(int priority, const char* message);
using ZvLogClock = int64_t (*)();
void zv_log_set_syslog_sink(ZvSyslogSink sink);
void zv_log_set_clock(ZvLogClock clock);

// Forgets every remembered message of the repeat table (tests).
void zv_log_reset_repeats();

#endif  // BRIVEX_BASE_LOGGING_H
