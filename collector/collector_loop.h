// The collector loop: the main thread's life after start-up.
//
// It starts the worker threads, then runs one pass about every second: take
// the pending signals, check the host name, upload the waiting entries of the
// data directory, send a keep-alive, carry out the collector's commands,
// sleep, report the clock hourly. Pruning by disk budget and by age follows
// a pass whose uploads could not all go out, and goes on (every 20 seconds)
// while uploads wait for a time the collector set.
//
//   CollectorLoop loop;          // the real operations
//   loop.start_threads();
//   for (;;) loop.run_pass();
//
// Tests build a CollectorLoop with their own ZvLoopOps (clocks, sleep, the
// upload and the collector requests) and call run_pass(), upload_pass() or
// prune() directly.
//
// Threads: everything here runs on the main thread. The producers publish
// entries concurrently (rename of a finished hidden item), so a listed entry
// is complete.
#ifndef BRIVEX_COLLECTOR_COLLECTOR_LOOP_H
#define BRIVEX_COLLECTOR_COLLECTOR_LOOP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "collector/upload.h"

// The largest file a file request sends (20 MiB, the most MaxUploadSize
// allows); a larger one is reported to the collector instead.
inline constexpr uint64_t kZvFileRequestMaxBytes = 20971520;

// Set by start-up when the application-configuration init file exists; the
// loop sends the file once and clears it. Main thread only.
extern int g_upload_app_config_init;

// ---- Listing the data directory --------------------------------------------------

// Accepts a directory entry name.
using ZvNameFilter = bool (*)(const char* name);

// Both accept the upload entries: names beginning with "brivex-".
bool zv_upload_file_filter(const char* name);
bool _is_upfile(const char* name);

// The names of dir accepted by filter, sorted alphabetically (which is age
// order for upload entries). A directory that cannot be listed logs
// "<dir>, <reason>" (error) and answers an empty list.
std::vector<std::string> zv_scandir(const char* dir, ZvNameFilter filter);

// ---- Pure parts of a pass --------------------------------------------------------

// The order of one upload pass for names listed oldest first: unchanged, or
// with newest_first every name holding ".sys." first (oldest of them first),
// then the others newest first.
void zv_upload_order(std::vector<std::string>& names, bool newest_first);

// How many of names (oldest first) the age rule prunes at now_unix_sec: the
// entries older than max_hours whole hours, up to the first entry that is
// not; names without a time are passed over.
size_t zv_prune_age_count(const std::vector<std::string>& names, int64_t now_unix_sec,
                          int64_t max_hours);

// How many of the oldest entries of a data-keep directory holding held
// entries go before one more is moved in, so that keep remain.
size_t zv_datakeep_excess(size_t held, int keep);

// ---- Keeping uploaded entries ------------------------------------------------------

// Moves DataDir/name to keep_dir/name and records the destination in the
// data cache. The keep directory is opened with zv_open_dir (a link or a
// directory someone else planted is refused and logged) and the entry is
// moved into that descriptor: renamed, or across file systems (a tmpfs
// /tmp) copied without an error line and then deleted. False when the entry
// could not be kept (the caller removes it).
bool _datakeep_move_file(const char* name, const char* keep_dir, bool is_directory);

// ---- Retrying a failed request ------------------------------------------------------

// When a request that keeps failing is tried again: first_s after the first
// failure, twice the last wait after each further one, never more than
// cap_s; an answer starts the schedule again. Times are monotonic seconds.
//   ZvRetrySchedule retry(20, 300);
//   if (retry.due(now)) { if (request()) retry.succeeded(); else retry.failed(now); }
class ZvRetrySchedule {
 public:
  ZvRetrySchedule(uint64_t first_s, uint64_t cap_s) : first_s_(first_s), cap_s_(cap_s) {}
  bool due(uint64_t now) const { return now >= next_; }
  // Records a failure at now; answers the wait before the next try.
  uint64_t failed(uint64_t now);
  void succeeded();
  // Failures in a row so far.
  unsigned failures() const { return failures_; }

 private:
  uint64_t first_s_;
  uint64_t cap_s_;
  uint64_t wait_s_ = 0;
  uint64_t next_ = 0;
  unsigned failures_ = 0;
};

// ---- The loop --------------------------------------------------------------------------

// What the loop does outside itself. zv_loop_default_ops() fills every member
// with the agent's real operation; a test replaces the ones it watches.
struct ZvLoopOps {
  std::function<uint64_t()> monotonic_sec;  // timers and upload deadlines
  std::function<int64_t()> wall_sec;        // the 29-second bound, entry ages
  std::function<void(uint64_t)> sleep_ms;  // the agent's is cut short by a signal
  std::function<void()> process_signals;
  std::function<bool(const char* path, const char* extra_name, const char* extra_value,
                     int pending)>
      upload;  // _curl_upload
  // A file request's file, opened and checked by the loop: zv_upload_opened_file
  // with pending count 0.
  std::function<bool(const char* path, const ZvOpenedFile& file, const char* extra_name,
                     const char* extra_value)>
      upload_opened;
  std::function<void(const char* message)> upload_error_message;  // file request failure
  std::function<void()> upload_init_file;  // application-configuration init file
  std::function<void()> alive;             // keep-alive
  std::function<void()> post_time;         // clock report
  std::function<int(char* buffer, size_t size)> gethostname;
  std::function<void(bool refresh_cache)> create_system_file;
  std::function<bool()> sysfile_expose;
  std::function<int(int kind)> do_config;    // 1 new, 2 unchanged, 0 failed
  std::function<void()> apply_agent_config;  // re-read, restart data collector and JMX
  std::function<long()> do_collector;        // version check status
  std::function<void()> do_update;
  std::function<int()> get_polled_config;     // 0 failed, 1 new, other unchanged
  std::function<void()> apply_polled_config;  // results dropped, processed, JMX told
  std::function<void()> restart_log_threads;
  std::function<long()> get_fe_path;  // status of the file-path request
  std::function<const char*()> fe_path;
  std::function<bool()> reload_plugins;
  std::function<void()> upload_diag;
  std::function<bool()> avail_disk_space;
  std::function<void()> monitor_kstats;
};
ZvLoopOps zv_loop_default_ops();

class CollectorLoop {
 public:
  // Timers start from ops.monotonic_sec() now: host name +60, keep-alive
  // +120, clock report +3600; the first upload pass is due at once.
  explicit CollectorLoop(ZvLoopOps ops = zv_loop_default_ops());

  // Polled data, log threads, JMX, the data cache, the data collector.
  void start_threads();

  // One pass: signals, host name, uploads, keep-alive, commands 10, 9, 1..8,
  // wait 1000 ms (a signal ends the wait) and the run-queue sample, clock
  // report.
  void run_pass();

  // The upload pass; true when it counts as completed. Prunes after an
  // incomplete one when DiskSpacePruneOld is set.
  bool upload_pass();

  // Deletes the oldest entries while the disk budget is exceeded, then those
  // older than DiskSpaceTime hours.
  void prune();

  // Commands 10 (purge), 9 (diagnostic) and 1 to 8, each when its flag is
  // set; command 4 (polled data) after a failure only when its retry
  // schedule says so.
  void handle_commands();

  uint64_t hostname_next() const { return hostname_next_; }
  uint64_t alive_next() const { return alive_next_; }
  uint64_t clock_next() const { return clock_next_; }

 private:
  void _purge_uploads();
  void _file_request();
  // Keeps or removes an uploaded entry.
  void _finish_entry(const std::string& path, const std::string& name, bool is_directory);
  bool _keep_entry(const std::string& name, bool is_directory);
  // Prunes (DiskSpacePruneOld) at most every 20 seconds while uploads wait:
  // no pass is due (upload_next), or a pass held entries back by their
  // deadlines.
  void _prune_while_waiting(uint64_t now);
  // One line after a failed upload: what stays and when it is tried again.
  void _log_failed_upload(const std::string& name, size_t waiting);

  ZvLoopOps ops_;
  uint64_t hostname_next_;
  uint64_t alive_next_;
  uint64_t clock_next_;
  uint64_t prune_next_ = 0;  // earliest prune while uploads wait
  // The polled-data request (command 4) while it fails: 20 s, the delay of a
  // failed upload, doubling to 300 s, the longest collection period.
  ZvRetrySchedule pd_retry_{20, 300};
};

#endif  // BRIVEX_COLLECTOR_COLLECTOR_LOOP_H
