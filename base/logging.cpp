#include "base/logging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "base/spawn.h"

namespace {

constexpr size_t kMessageSize = 1024;
constexpr int kRepeatEntries = 100;

struct LevelInfo {
  const char* prefix;
  int filter_bit;
  int priority;  // -1: never sent to syslog
};

constexpr LevelInfo kLevels[] = {
    {"[ ERR] ", 1, -1},        {"[ ERR] ", 1, LOG_ERR}, {"[WARN] ", 2, LOG_WARNING},
    {"[INFO] ", 4, LOG_INFO},  {"[ DBG] ", 8, LOG_DEBUG},
};

std::atomic<int> g_syslog_threshold{2};
std::atomic<bool> g_console{false};
std::atomic<ZvSyslogSink> g_syslog_sink{nullptr};
std::atomic<ZvLogClock> g_clock{nullptr};

// Repeat table: (hash, seconds) pairs, guarded by g_repeat_mutex, with the
// number of copies dropped since the message was last logged.
struct RepeatEntry {
  uint32_t hash = 0;
  int64_t time = 0;
  uint32_t dropped = 0;
};
std::mutex g_repeat_mutex;
RepeatEntry g_repeats[kRepeatEntries];

// Archive state, guarded by g_archive_mutex.
struct ArchiveState {
  LogArchiveSettings settings;
  std::string extension = "tar";
  std::string tar_flags = "cf";
  std::string current_file;
  int rotated_files = 0;
  int archives = 0;
};
std::mutex g_archive_mutex;
ArchiveState g_archive;
std::atomic<bool> g_archive_active{false};

int64_t _now_seconds() {
  ZvLogClock clock = g_clock.load();
  return clock ? clock() : static_cast<int64_t>(time(nullptr));
}

uint32_t _djb2(const char* text) {
  uint32_t hash = 5381;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    hash = hash * 33 + *p;
  }
  return hash;
}

// What the repeat table said of a message that is logged: how many copies
// were dropped since it was last logged, and how long ago that was.
struct RepeatGap {
  uint32_t dropped = 0;
  int64_t seconds = 0;
};

// True when the message must be dropped as a repeat.
bool _is_repeat(const char* message, int repeat_seconds, RepeatGap* gap = nullptr) {
  const uint32_t hash = _djb2(message);
  const int64_t now = _now_seconds();
  std::lock_guard<std::mutex> lock(g_repeat_mutex);
  for (RepeatEntry& e : g_repeats) {
    if (e.time == 0) {
      e.hash = hash;
      e.time = now;
      e.dropped = 0;
      return false;
    }
    if (e.hash == hash) {
      if (now < e.time + repeat_seconds) {
        ++e.dropped;
        return true;
      }
      if (gap) *gap = RepeatGap{e.dropped, now - e.time};
      e.time = now;
      e.dropped = 0;
      return false;
    }
  }
  return false;
}

void _to_syslog(int priority, const char* message) {
  ZvSyslogSink sink = g_syslog_sink.load();
  if (sink) {
    sink(priority, message);
  } else {
    syslog(priority, "%s", message);
  }
}

void _to_console(const char* prefix, const char* message) {
  fprintf(stdout, "%s%s\n", prefix, message);
  fflush(stdout);
}

// "D%02d-H%02d-M%02d-S%02d" of the current UTC time.
std::string _utc_stamp() {
  time_t now = static_cast<time_t>(_now_seconds());
  struct tm tm_utc;
  gmtime_r(&now, &tm_utc);
  char text[32];
  snprintf(text, sizeof text, "D%02d-H%02d-M%02d-S%02d", tm_utc.tm_mday, tm_utc.tm_hour,
           tm_utc.tm_min, tm_utc.tm_sec);
  return text;
}

// Sorted names of the directory's entries that pass the filter.
std::vector<std::string> _list_dir(const std::string& dir, bool (*keep)(const char*)) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d)) {
    if (keep(e->d_name)) names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool _is_log_file(const char* name) {
  return !strchr(name, '.') && !strstr(name, "tar") && !strstr(name, "tgz");
}

bool _is_archive_dir(const char* name) {
  return strstr(name, "tar") || strstr(name, "tgz");
}

// A failure of the archive itself: syslog and console only, never the
// archive (whose lock the caller holds).
void _report_unarchived(const char* message) {
  if (ZV_LOG_ERR <= g_syslog_threshold.load()) _to_syslog(LOG_ERR, message);
  if (g_console.load()) _to_console(kLevels[ZV_LOG_ERR - 1].prefix, message);
}

// The log files to pack: regular files (never links, directories or
// anything else planted in the group-writable directory) whose names pass
// _is_log_file, sorted.
std::vector<std::string> _list_log_files(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d)) {
    if (!_is_log_file(e->d_name)) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      names.emplace_back(e->d_name);
    }
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Packs the files into the archive with tar, started with an argument
// vector: the names are arguments after "--", never a command line. The
// archive is created here (a stale entry of that name removed, then
// O_EXCL|O_NOFOLLOW) and tar writes it on its standard output, so tar never
// opens a path in the directory for writing. Reports a failure itself.
bool _pack(const ArchiveState& a, const std::string& archive,
           const std::vector<std::string>& files) {
  const std::string& dir = a.settings.directory;
  const std::string flags = "-" + a.tar_flags;
  std::vector<const char*> argv = {"tar", flags.c_str(), "-", "-C", dir.c_str(),
                                   "--remove-files", "--"};
  for (const std::string& f : files) argv.push_back(f.c_str());
  argv.push_back(nullptr);
  std::string shown;
  for (size_t i = 0; argv[i]; ++i) shown += std::string(i ? " " : "") + argv[i];

  char message[kMessageSize];
  if (unlink(archive.c_str()) != 0 && errno != ENOENT) {
    snprintf(message, sizeof message, "LogCollection: cannot replace %s: %s", archive.c_str(),
             strerror(errno));
    _report_unarchived(message);
    return false;
  }
  int fd = open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
  if (fd < 0) {
    snprintf(message, sizeof message, "LogCollection: cannot create %s: %s", archive.c_str(),
             strerror(errno));
    _report_unarchived(message);
    return false;
  }
  int status = 0;
  bool ran = zv_spawn_wait(argv.data(), fd, &status);
  const int error = errno;
  close(fd);
  if (!ran) {
    unlink(archive.c_str());
    snprintf(message, sizeof message, "tar cmd: %s, failed: cannot run tar: %s", shown.c_str(),
             strerror(error));
    _report_unarchived(message);
    return false;
  }
  if (status != 0) {
    // What tar wrote stays: it may already have removed files it packed.
    snprintf(message, sizeof message, "tar cmd: %s, failed: return code: %d\n", shown.c_str(),
             zv_spawn_exit_code(status));
    _report_unarchived(message);
    return false;
  }
  return true;
}

// Rotation; the caller holds g_archive_mutex.
void _rotate(ArchiveState& a) {
  a.current_file.clear();
  if (++a.rotated_files < a.settings.archive_size) return;

  const std::string& dir = a.settings.directory;
  std::vector<std::string> files = _list_log_files(dir);
  if (!files.empty()) {
    std::string archive = dir + files.front() + "--" + files.back() + "." + a.extension;
    if (_pack(a, archive, files)) ++a.archives;
  }

  a.rotated_files = 0;
  if (a.archives > a.settings.archive_keep) {
    std::vector<std::string> archives = _list_dir(dir, _is_archive_dir);
    const int m = static_cast<int>(archives.size());
    const int d = std::abs(m - a.settings.archive_keep);
    for (int i = 0; i < d && i < m; ++i) {
      std::string path = dir + archives[i];
      int rc = remove(path.c_str());
      if (rc != 0) {
        fprintf(stderr, "LogCollection: failed to remove archive: %s, Error: %d\n", path.c_str(), rc);
      }
    }
    a.archives -= d;
  }
}

// Opens an archive file for appending. The archive directory is the agent's
// group's to write, so only a regular file this agent wrote (owned by its
// user, one link) is appended to; anything else under the name, a planted
// link, hard link or FIFO included, is removed and the file created afresh
// with O_EXCL | O_NOFOLLOW. -1 when that fails.
int _open_archive_file(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1) {
      return fd;
    }
    close(fd);
  }
  unlink(path.c_str());
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
}

bool _passes_filter(const std::string& filter, const char* message) {
  size_t pos = 0;
  while (pos < filter.size()) {
    size_t end = filter.find(' ', pos);
    if (end == std::string::npos) end = filter.size();
    if (end > pos && strstr(message, filter.substr(pos, end - pos).c_str())) return true;
    pos = end + 1;
  }
  return false;
}

void _to_archive(const LevelInfo& info, const char* message) {
  std::lock_guard<std::mutex> lock(g_archive_mutex);
  ArchiveState& a = g_archive;
  if (!a.settings.active) return;
  if (!(a.settings.level_mask & info.filter_bit)) return;
  if (!a.settings.filter.empty() && !_passes_filter(a.settings.filter, message)) return;

  if (a.current_file.empty()) a.current_file = a.settings.directory + _utc_stamp();
  int fd = _open_archive_file(a.current_file);
  if (fd < 0) {
    fprintf(stderr, "LogCollection: cannot open file: %s\n", a.current_file.c_str());
    return;
  }
  char line[kMessageSize + 64];
  int n = a.settings.time_stamp
              ? snprintf(line, sizeof line, "%s %s %s\n", _utc_stamp().c_str(), info.prefix, message)
              : snprintf(line, sizeof line, "%s %s\n", info.prefix, message);
  if (n > static_cast<int>(sizeof line) - 1) n = sizeof line - 1;
  (void)!write(fd, line, static_cast<size_t>(n));
  struct stat st;
  bool full = fstat(fd, &st) == 0 && st.st_size >= a.settings.file_size;
  close(fd);
  if (full) _rotate(a);
}

void _dispatch(int level, int repeat_seconds, const char* message, RepeatGap* gap = nullptr) {
  if (level < 1 || level > 5) level = 5;
  if (repeat_seconds > 0 && _is_repeat(message, repeat_seconds, gap)) return;
  const LevelInfo& info = kLevels[level - 1];
  if (level >= 2 && level <= g_syslog_threshold.load()) _to_syslog(info.priority, message);
  if (g_console.load()) _to_console(info.prefix, message);
  if (g_archive_active.load()) _to_archive(info, message);
}

}  // namespace

void zv_log(int level, int repeat_seconds, const char* format, ...) {
  char message[kMessageSize];
  va_list ap;
  va_start(ap, format);
  vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  _dispatch(level, repeat_seconds, message);
}

void zv_log_counted(int level, int repeat_seconds, const char* format, ...) {
  char message[kMessageSize];
  va_list ap;
  va_start(ap, format);
  vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  RepeatGap gap;
  _dispatch(level, repeat_seconds, message, &gap);
  if (gap.dropped == 0) return;
  snprintf(message, sizeof message, "last message repeated %u times in %lld s", gap.dropped,
           static_cast<long long>(gap.seconds));
  _dispatch(level, 0, message);
}

void zv_write_log(const char* format, ...) {
  char message[kMessageSize];
  va_list ap;
  va_start(ap, format);
  vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  _to_syslog(LOG_INFO, message);
  if (g_console.load()) {
    fprintf(stdout, "%s\n", message);
    fflush(stdout);
  }
}

void zv_perror(const char* text) {
  const int saved = errno;
  zv_log(ZV_LOG_SYSERR, 0, "%s: %s", text, strerror(saved));
}

int zv_log_level_get() { return g_syslog_threshold.load(); }

void zv_log_set_archive(const LogArchiveSettings& settings) {
  std::lock_guard<std::mutex> lock(g_archive_mutex);
  g_archive.settings = settings;
  g_archive.extension = settings.compress ? "tgz" : "tar";
  g_archive.tar_flags = settings.compress ? "zcf" : "cf";
  g_archive.current_file.clear();
  g_archive_active.store(settings.active);
}

void zv_log_threshold_from_env() {
  const char* value = getenv("ZV_AGENT_LOG_LEVEL");
  int threshold = 2;
  if (value) {
    if (strcmp(value, "1") == 0) threshold = 2;
    else if (strcmp(value, "2") == 0) threshold = 3;
    else if (strcmp(value, "3") == 0) threshold = 4;
  }
  g_syslog_threshold.store(threshold);
}

void zv_log_set_console(bool console) { g_console.store(console); }

void zv_log_set_syslog_sink(ZvSyslogSink sink) { g_syslog_sink.store(sink); }

void zv_log_set_clock(ZvLogClock clock) { g_clock.store(clock); }

void zv_log_reset_repeats() {
  std::lock_guard<std::mutex> lock(g_repeat_mutex);
  for (RepeatEntry& e : g_repeats) e = RepeatEntry{};
}
