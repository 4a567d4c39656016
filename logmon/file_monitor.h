// The log file monitor: one thread tails every FILE log source (a single
// file, a directory, or a wildcard in the last path component), follows each
// file through truncation and rotation, and turns new lines into events of a
// log upload file that it publishes after every pass.
//
//   pthread_create(&thread, nullptr, zv_log_file_thread, nullptr);  // slot 0
//   ...
//   stop_log_threads();   // the thread wakes at once, publishes what it read
//                         // and hands the positions to the next start
//
// A file is known by its device and inode and by a fingerprint of the bytes
// just before the position reached, so that a file deleted and re-created on
// the same inode, or truncated and grown past the old position between two
// passes, is seen as rotated. The rotated copy read from the old position is
// the one that verifies (the same inode, or the same bytes before the
// position, through gunzip or bunzip2 for a compressed copy); when none does,
// nothing is read from a copy and the bytes that may be lost are logged. A
// copy not read to its end in one pass (limit, deadline) is drained over the
// next passes before the new file; a file rotated more than once between two
// passes is read through its later generations too (the copies of later
// number or date, written after the one that verified). A last line without its newline is held
// back until the newline comes, the line reaches the cut length (4095
// bytes), the file rotates, or it has not grown for a whole pass.
//
// Entries of watched directories are opened without following links
// (O_NOFOLLOW | O_NONBLOCK) and read only when they are regular files; a
// single configured file may be a link only when root owns the link (any
// other link is refused with a warning at most once an hour).
//
// A followed file that cannot be opened in a pass (moved away, briefly
// unreadable, a link or something not a file in its place) keeps its record
// as it is, with a warning: when a file is there again, its identity says
// whether it is the same one (read on from the position) or another
// (rotated). Only a removal seen by the directory watcher ends a record,
// after its rotated copy has been read from the old position.
//
// Threads: the monitor runs on its own thread and is the only one that
// touches the position fields, the file_state and the files lists of FILE
// records. The handover of positions is written by the thread as it ends and
// read by the next one as it starts (start_log_threads joins in between).
#ifndef BRIVEX_LOGMON_FILE_MONITOR_H
#define BRIVEX_LOGMON_FILE_MONITOR_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "logmon/log_monitor.h"

struct _LogUploadFile;

// Bytes of a line piece: longer lines are cut into pieces of this many bytes,
// each an event of its own.
inline constexpr size_t kZvLogLineCut = 4095;
// Bytes before the position kept as the file's fingerprint.
inline constexpr size_t kZvFingerprintBytes = 64;
// Milliseconds one pass may read.
inline constexpr int64_t kZvLogPassMs = 59000;

// A position in one file (for a compressed copy, in its decompressed text).
struct zv_file_position {
  uint64_t device;
  uint64_t inode;
  int64_t offset;          // bytes consumed
  uint64_t line_count;     // lines consumed plus one
  int64_t held;            // bytes of the last line held back without its newline; -1 none
  int64_t last_size;       // the file's size at the latest look
  uint32_t print_length;   // bytes in print (fewer than kZvFingerprintBytes near the start)
  unsigned char print[kZvFingerprintBytes];  // the bytes just before offset
};

// Later generations of a file rotated more than once between two passes,
// read after the copy being drained.
inline constexpr size_t kZvLogQueuedCopies = 4;

struct zv_queued_copy {
  uint64_t device;
  uint64_t inode;
  char path[kZvLogSourceSize];
};

// What the monitor keeps beside a FILE record (log_data::file_state; calloc'd,
// freed with the record).
struct zv_file_state {
  zv_file_position current;  // mirrored into the record's offset, line_count, inode
  int32_t identified;        // current belongs to a file seen on disk
  int32_t removed;           // the watcher reported the path gone: drained, then dropped
  int32_t draining;          // a rotated copy is still being read
  zv_file_position drain;    // its position
  char drain_path[kZvLogSourceSize];
  uint32_t queued;           // copies read from their start after it, oldest first
  zv_queued_copy queue[kZvLogQueuedCopies];
};

// The clocks of a monitor: monotonic milliseconds for the pass deadline;
// tests inject their own.
struct FileMonitorClock {
  int64_t (*monotonic_ms)() = nullptr;  // null: CLOCK_MONOTONIC
};

// The file monitor over a source table; the thread body runs one, and tests
// drive one pass at a time.
class FileMonitor {
 public:
  FileMonitor(std::vector<log_data>* sources, FileMonitorClock clock = {});
  ~FileMonitor();
  FileMonitor(const FileMonitor&) = delete;
  FileMonitor& operator=(const FileMonitor&) = delete;

  // Thread start-up: the directory watcher, the per-file records of
  // directory and wildcard sources, every position: the one handed over by
  // the previous thread for a source that stays configured, else the end of
  // the file as it is now (a file that appeared since the last pass of the
  // previous thread starts at its first line).
  void start();

  // One pass over every FILE source into a new upload file, published at the
  // end. True when a file stopped because the upload file was full.
  bool pass();

  // Thread end: unregisters the watches, publishes the upload file in
  // progress (its lines are past the positions) and hands the positions to
  // the next start.
  void shutdown();

  // The pass deadline's clock.
  int64_t now_ms() const;

 private:
  struct Reader;
  enum class End { kEof, kFull, kTime, kStop, kError, kMismatch };

  void _check(log_data* source, log_data* record);
  bool _drain(log_data* record);
  bool _drain_one(log_data* record);
  void _queue_younger(log_data* record, const char* chosen);
  void _rotated(log_data* record, int fd, const struct stat* status);
  bool _choose_copy(log_data* record, const zv_file_position& old, char* path, size_t size,
                    bool* retry);
  End _scan(log_data* record, const char* path, int fd, zv_file_position* pos, bool final);
  End _lines(log_data* record, Reader* in, zv_file_position* pos, bool final);
  bool _file();

  std::vector<log_data>* sources_;
  FileMonitorClock clock_;
  int notify_ = 0;
  _LogUploadFile* file_ = nullptr;
  int64_t events_ = 0;  // events in file_
  int64_t deadline_ms_ = 0;
  bool out_of_space_ = false;
  bool started_ = false;
};

// The thread body (no argument; finds its sources in g_log_config). Passes
// at second 59 of every minute, or at once after a pass that filled its file
// when StreamLogs is on; ZV_LOG_FILE_PERIOD (whole seconds, 1 to 60) in the
// environment makes it pass every that many seconds instead.
void* zv_log_file_thread(void* arg);

// Forgets the positions handed over by the latest thread (no FILE source is
// configured any more).
void zv_log_file_handover_clear();

#endif  // BRIVEX_LOGMON_FILE_MONITOR_H
