#include "logmon/journal_reader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include "base/logging.h"
#include "config/config.h"
#include "logmon/journal_source.h"
#include "logmon/log_file.h"
#include "polled/ccronexpr.h"
#include "util/fd.h"
#include "util/path_utils.h"

namespace {

// ---- libsystemd, loaded at run time ---------------------------------------------------------

// The sd-journal calls the reader makes. The types come from the library's
// header, so a call through a member is checked like a call of the
// function itself; the library is never linked.
struct JournalApi {
  decltype(&sd_journal_open) open;
  decltype(&sd_journal_open_directory_fd) open_directory_fd;
  decltype(&sd_journal_close) close;
  decltype(&sd_journal_get_fd) get_fd;
  decltype(&sd_journal_process) process;
  decltype(&sd_journal_get_timeout) get_timeout;
  decltype(&sd_journal_get_usage) get_usage;
  decltype(&sd_journal_set_data_threshold) set_data_threshold;
  decltype(&sd_journal_add_match) add_match;
  decltype(&sd_journal_add_disjunction) add_disjunction;
  decltype(&sd_journal_add_conjunction) add_conjunction;
  decltype(&sd_journal_seek_head) seek_head;
  decltype(&sd_journal_seek_tail) seek_tail;
  decltype(&sd_journal_seek_cursor) seek_cursor;
  decltype(&sd_journal_seek_realtime_usec) seek_realtime_usec;
  decltype(&sd_journal_next) next;
  decltype(&sd_journal_previous) previous;
  decltype(&sd_journal_test_cursor) test_cursor;
  decltype(&sd_journal_get_cursor) get_cursor;
  decltype(&sd_journal_get_realtime_usec) get_realtime_usec;
  decltype(&sd_journal_restart_data) restart_data;
  // sd_journal_enumerate_available_data where the library has it (it passes
  // over fields it cannot read), else sd_journal_enumerate_data.
  decltype(&sd_journal_enumerate_data) enumerate_data;
};

constexpr const char kDefaultLibrary[] = "libsystemd.so.0";

std::mutex g_api_mutex;
std::string g_library = kDefaultLibrary;  // guarded by g_api_mutex

template <typename F>
bool _bind(void* handle, const char* name, F* out) {
  static_assert(sizeof(F) == sizeof(void*), "a function pointer the size of a data pointer");
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) return false;
  memcpy(out, &symbol, sizeof symbol);
  return true;
}

// The calls of the library named by g_library, loaded once per name (a
// library is never unloaded); null with the reason in *why.
const JournalApi* _api(std::string* why) {
  std::lock_guard<std::mutex> lock(g_api_mutex);
  static std::string loaded;
  static JournalApi api;
  static bool ok = false;
  static std::string error;
  if (loaded == g_library && (ok || !error.empty())) {
    *why = error;
    return ok ? &api : nullptr;
  }
  loaded = g_library;
  ok = false;
  error.clear();
  void* handle = dlopen(loaded.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    error = text ? text : "dlopen failed";
    *why = error;
    return nullptr;
  }
  JournalApi made{};
  struct Symbol {
    const char* name;
    bool bound;
  };
  const Symbol symbols[] = {
      {"sd_journal_open", _bind(handle, "sd_journal_open", &made.open)},
      {"sd_journal_open_directory_fd",
       _bind(handle, "sd_journal_open_directory_fd", &made.open_directory_fd)},
      {"sd_journal_close", _bind(handle, "sd_journal_close", &made.close)},
      {"sd_journal_get_fd", _bind(handle, "sd_journal_get_fd", &made.get_fd)},
      {"sd_journal_process", _bind(handle, "sd_journal_process", &made.process)},
      {"sd_journal_get_timeout", _bind(handle, "sd_journal_get_timeout", &made.get_timeout)},
      {"sd_journal_get_usage", _bind(handle, "sd_journal_get_usage", &made.get_usage)},
      {"sd_journal_set_data_threshold",
       _bind(handle, "sd_journal_set_data_threshold", &made.set_data_threshold)},
      {"sd_journal_add_match", _bind(handle, "sd_journal_add_match", &made.add_match)},
      {"sd_journal_add_disjunction",
       _bind(handle, "sd_journal_add_disjunction", &made.add_disjunction)},
      {"sd_journal_add_conjunction",
       _bind(handle, "sd_journal_add_conjunction", &made.add_conjunction)},
      {"sd_journal_seek_head", _bind(handle, "sd_journal_seek_head", &made.seek_head)},
      {"sd_journal_seek_tail", _bind(handle, "sd_journal_seek_tail", &made.seek_tail)},
      {"sd_journal_seek_cursor", _bind(handle, "sd_journal_seek_cursor", &made.seek_cursor)},
      {"sd_journal_seek_realtime_usec",
       _bind(handle, "sd_journal_seek_realtime_usec", &made.seek_realtime_usec)},
      {"sd_journal_next", _bind(handle, "sd_journal_next", &made.next)},
      {"sd_journal_previous", _bind(handle, "sd_journal_previous", &made.previous)},
      {"sd_journal_test_cursor", _bind(handle, "sd_journal_test_cursor", &made.test_cursor)},
      {"sd_journal_get_cursor", _bind(handle, "sd_journal_get_cursor", &made.get_cursor)},
      {"sd_journal_get_realtime_usec",
       _bind(handle, "sd_journal_get_realtime_usec", &made.get_realtime_usec)},
      {"sd_journal_restart_data", _bind(handle, "sd_journal_restart_data", &made.restart_data)},
      {"sd_journal_enumerate_data",
       _bind(handle, "sd_journal_enumerate_available_data", &made.enumerate_data) ||
           _bind(handle, "sd_journal_enumerate_data", &made.enumerate_data)},
  };
  for (const Symbol& s : symbols) {
    if (!s.bound) {
      error = std::string(loaded) + " has no " + s.name;
      *why = error;
      return nullptr;
    }
  }
  api = made;
  ok = true;
  return &api;
}

// ---- Clocks --------------------------------------------------------------------------------

uint64_t _monotonic_us() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// ---- Cursors ---------------------------------------------------------------------------------

// The realtime timestamp of a cursor ("t=" in hexadecimal, microseconds);
// 0 when it has none.
uint64_t _cursor_time(const std::string& cursor) {
  size_t at = 0;
  while (at < cursor.size()) {
    const size_t end = std::min(cursor.find(';', at), cursor.size());
    if (cursor.compare(at, 2, "t=") == 0) {
      const std::string hex = cursor.substr(at + 2, end - at - 2);
      if (hex.empty() || hex.size() > 16 ||
          hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return 0;
      }
      return strtoull(hex.c_str(), nullptr, 16);
    }
    at = end + 1;
  }
  return 0;
}

// "2024-05-01 12:00:00.123456 UTC" for a realtime timestamp.
std::string _time_text(uint64_t usec) {
  const time_t seconds = static_cast<time_t>(usec / 1000000);
  struct tm parts;
  char text[64];
  if (gmtime_r(&seconds, &parts) == nullptr ||
      strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0) {
    return std::to_string(usec) + " us";
  }
  char fraction[24];
  snprintf(fraction, sizeof fraction, ".%06u UTC", static_cast<unsigned>(usec % 1000000));
  return std::string(text) + fraction;
}

bool _cursor_text_ok(const std::string& text) {
  if (text.empty() || text.size() > 1024) return false;
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

// The folder of the kept places as a descriptor: made (0700) when missing;
// it must be the agent's own, and only its own. A folder that lets others
// in was made by someone else (beside a data directory /var/log/brivex lies
// the system journal's /var/log/journal): it is neither changed nor used.
// -1 otherwise, logged when the folder is not the agent's.
int _open_cursor_dir(const std::string& dir, bool create) {
  if (dir.empty()) return -1;
  UniqueFd fd(zv_open_dir(dir.c_str(), 0700, false, nullptr, create));
  if (!fd) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    zv_log(ZV_LOG_WARN, 3600, "LogData : %s is not a folder of the agent's own: not used",
           dir.c_str());
    return -1;
  }
  return fd.release();
}

// One source's kept place: the cursor of the last entry published.
class CursorFile {
 public:
  CursorFile(int dir_fd, std::string name) : dir_(dir_fd), name_(std::move(name)) {}
  bool ready() const { return static_cast<bool>(dir_); }

  // The kept cursor, or "" when there is none (or it is not one: logged).
  std::string load() const {
    if (!dir_) return "";
    UniqueFd fd(openat(dir_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return "";
    struct stat st;
    char buffer[1100];
    ssize_t got = -1;
    if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 077) == 0) {
      got = read(fd.get(), buffer, sizeof buffer - 1);
    }
    std::string text = got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!_cursor_text_ok(text)) {
      zv_log(ZV_LOG_WARN, 0, "LogData : the kept journal place %s is not one: ignored",
             name_.c_str());
      return "";
    }
    return text;
  }

  // Replaces the kept cursor: a new file (0600), written, flushed and
  // renamed over the old one. False (logged) when that fails.
  bool save(const std::string& cursor) const {
    if (!dir_) return false;
    const std::string temporary = "." + name_ + ".tmp";
    if (unlinkat(dir_.get(), temporary.c_str(), 0) != 0 && errno != ENOENT) {
      return _failed("unlink", temporary);
    }
    UniqueFd fd(openat(dir_.get(), temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return _failed("open", temporary);
    const std::string text = cursor + "\n";
    if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        fsync(fd.get()) != 0) {
      const bool logged = _failed("write", temporary);
      unlinkat(dir_.get(), temporary.c_str(), 0);
      return logged;
    }
    fd.reset();
    if (renameat(dir_.get(), temporary.c_str(), dir_.get(), name_.c_str()) != 0) {
      const bool logged = _failed("rename", name_);
      unlinkat(dir_.get(), temporary.c_str(), 0);
      return logged;
    }
    return true;
  }

 private:
  bool _failed(const char* what, const std::string& name) const {
    zv_log(ZV_LOG_ERR, 3600, "LogData : %s %s/%s: %s", what, zv_log_journal_cursor_dir().c_str(),
           name.c_str(), strerror(errno));
    return false;
  }

  UniqueFd dir_;
  std::string name_;
};

// ---- The reader ------------------------------------------------------------------------------

// The most of a field read (a message cut at 4095 bytes needs little more).
constexpr size_t kDataThreshold = 8 + kZvJournalMessageBytes + 64;
constexpr size_t kNameBytes = 255;

constexpr const char kMessage[] = "MESSAGE=";
constexpr const char kUnit[] = "_SYSTEMD_UNIT=";
constexpr const char kIdentifier[] = "SYSLOG_IDENTIFIER=";
constexpr const char kComm[] = "_COMM=";
constexpr const char kNoName[] = "journal";

bool _field(const void* data, size_t length, const char* prefix, size_t prefix_length,
            const char** value, size_t* value_length) {
  if (length < prefix_length || memcmp(data, prefix, prefix_length) != 0) return false;
  *value = static_cast<const char*>(data) + prefix_length;
  *value_length = length - prefix_length;
  return true;
}

class Reader {
 public:
  explicit Reader(log_data* source) : source_(source) {}
  ~Reader() {
    upload_file_destroy(&file_);
    if (journal_ != nullptr) api_->close(journal_);
    free(schedule_);
    free(schedule_text_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void run() {
    if (!_open()) {
      _wait_for_stop();
      return;
    }
    _keep_place();
    _position();
    const unsigned period = zv_log_period_seconds();
    schedule_text_ = zv_log_cron_interval_calc(period, &schedule_, period == 60 ? 0 : 1);
    times_ = std::make_unique<LogPublicationTimes>(schedule_text_ ? schedule_ : nullptr,
                                                   static_cast<time_t>(period));
    if (!idle_) _open_file();
    while (!zv_log_should_thread_stop()) {
      const int64_t now = LogPublicationTimes::wall_ms();
      const int wait_ms = times_->wait_ms(now);
      if (wait_ms <= 0) {
        _publish(now);
        continue;
      }
      if (!blocked_ && _read_burst()) continue;  // more waiting: the clock first
      _wait(wait_ms);
    }
    _publish(LogPublicationTimes::wall_ms());
  }

 private:
  enum class Take { kOn, kStop };

  // Parses the source, loads the library and opens the journal with the
  // source's matches. False (logged once) when the source reads nothing.
  bool _open() {
    std::string why;
    if (!zv_log_journal_parse_source(source_->source, &spec_, &why)) {
      zv_log(ZV_LOG_ERR, 0, "LogData : [journal %d] %s: the source reads nothing", source_->id,
             why.c_str());
      return false;
    }
    api_ = _api(&why);
    if (api_ == nullptr) {
      zv_log(ZV_LOG_WARN, 0, "LogData : [journal %d] no libsystemd (%s): the source reads nothing",
             source_->id, why.c_str());
      return false;
    }
    int status;
    if (!spec_.directory.empty()) {
      const char* dir = spec_.directory.c_str();
      // Every folder on the way is root's or the agent's; the journal's own
      // may be written by its owner alone.
      directory_ = UniqueFd(zv_open_dir(dir, 0, false, nullptr, false));
      struct stat st;
      if (!directory_ || fstat(directory_.get(), &st) != 0) {
        zv_log(ZV_LOG_WARN, 0,
               "LogData : [journal %d] no journal in %s (%s): the source reads nothing",
               source_->id, dir, strerror(errno));
        return false;
      }
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        zv_log(ZV_LOG_WARN, 0,
               "LogData : [journal %d] %s may be written by others than its owner: the source "
               "reads nothing",
               source_->id, dir);
        return false;
      }
      status = api_->open_directory_fd(&journal_, directory_.get(), 0);
    } else {
      status = api_->open(&journal_, SD_JOURNAL_LOCAL_ONLY);
    }
    if (status < 0) {
      journal_ = nullptr;
      zv_log(ZV_LOG_WARN, 0,
             "LogData : [journal %d] the journal%s%s cannot be opened (%s): the source reads "
             "nothing",
             source_->id, spec_.directory.empty() ? "" : " in ", spec_.directory.c_str(),
             strerror(-status));
      return false;
    }
    // Asked for before anything is read, as the library wants it.
    journal_fd_ = api_->get_fd(journal_);
    if (journal_fd_ < 0) {
      zv_log(ZV_LOG_WARN, 0, "LogData : [journal %d] sd_journal_get_fd: %s: looking once a second",
             source_->id, strerror(-journal_fd_));
    }
    api_->set_data_threshold(journal_, kDataThreshold);
    if (!_add_matches()) return false;
    uint64_t usage = 0;
    if (api_->get_usage(journal_, &usage) < 0 || usage == 0) {
      idle_ = true;
      zv_log(ZV_LOG_WARN, 0,
             "LogData : [journal %d] no journal files (that the agent may read) in %s: nothing to "
             "read until there are",
             source_->id,
             spec_.directory.empty() ? "/var/log/journal or /run/log/journal"
                                     : spec_.directory.c_str());
    }
    return true;
  }

  bool _add_matches() {
    for (size_t c = 0; c < spec_.clauses.size(); ++c) {
      int status = c == 0 ? 0 : api_->add_conjunction(journal_);
      const JournalSource::Clause& clause = spec_.clauses[c];
      for (size_t g = 0; g < clause.size() && status >= 0; ++g) {
        if (g != 0) status = api_->add_disjunction(journal_);
        for (const std::string& match : clause[g]) {
          if (status < 0) break;
          status = api_->add_match(journal_, match.data(), match.size());
        }
      }
      if (status < 0) {
        zv_log(ZV_LOG_ERR, 0,
               "LogData : [journal %d] the journal refuses the matches of \"%s\" "
               "(%s): the source reads nothing",
               source_->id, source_->source, strerror(-status));
        return false;
      }
    }
    return true;
  }

  void _keep_place() {
    const std::string dir = zv_log_journal_cursor_dir();
    cursor_file_ = std::make_unique<CursorFile>(_open_cursor_dir(dir, true),
                                                zv_log_journal_cursor_name(*source_));
    if (!cursor_file_->ready()) {
      zv_log(ZV_LOG_WARN, 0,
             "LogData : [journal %d] the place reached cannot be kept in %s: after "
             "a restart the source begins at the end of the journal",
             source_->id, dir.empty() ? "(no data directory)" : dir.c_str());
    }
  }

  // Where reading begins: after the kept place, or at the end of the journal.
  void _position() {
    const std::string kept = cursor_file_->load();
    saved_ = cursor_ = kept;
    const int id = source_->id;
    if (idle_) {
      // No files yet: whatever comes is new.
      const uint64_t t = kept.empty() ? 0 : _cursor_time(kept);
      if (t != 0) {
        api_->seek_realtime_usec(journal_, t + 1);
      } else {
        api_->seek_head(journal_);
      }
      return;
    }
    if (!kept.empty()) {
      if (api_->seek_cursor(journal_, kept.c_str()) >= 0 && api_->next(journal_) > 0 &&
          api_->test_cursor(journal_, kept.c_str()) > 0) {
        on_entry_ = true;
        zv_log(ZV_LOG_INFO, 0, "LogData : [journal %d] Continuing after the kept place", id);
        return;
      }
      const uint64_t t = _cursor_time(kept);
      if (t != 0) {
        zv_log(ZV_LOG_WARN, 0,
               "LogData : [journal %d] the kept place is no longer in the journal "
               "(rotated away, vacuumed or made anew): reading on from the first entry after %s",
               id, _time_text(t).c_str());
        api_->seek_realtime_usec(journal_, t + 1);
        return;
      }
      zv_log(ZV_LOG_WARN, 0,
             "LogData : [journal %d] the kept place has no time: beginning at the "
             "end of the journal",
             id);
    }
    // The first start: the entries there are now are not sent.
    api_->seek_tail(journal_);
    if (api_->previous(journal_) > 0) {
      on_entry_ = true;
      _capture();
      if (cursor_file_->save(cursor_)) saved_ = cursor_;
    } else {
      api_->seek_head(journal_);  // an empty journal: everything that comes is new
    }
    zv_log(ZV_LOG_INFO, 0, "LogData : [journal %d] Beginning at the end of the journal", id);
  }

  void _capture() {
    char* text = nullptr;
    if (api_->get_cursor(journal_, &text) >= 0 && text != nullptr) cursor_ = text;
    free(text);
  }

  // Back to before the entry just read, so that the next one read is it
  // again; the place kept is then the entry before it.
  void _step_back() {
    if (api_->previous(journal_) > 0) {
      _capture();
      return;
    }
    // No entry of the source before it: from the start, to read it again.
    api_->seek_head(journal_);
    on_entry_ = false;
  }

  // Reads up to a burst of entries: true when there may be more now.
  bool _read_burst() {
    bool taken = false;
    int n = 0;
    for (; n < kZvJournalBurst; ++n) {
      const int status = api_->next(journal_);
      if (status < 0) {
        zv_log(ZV_LOG_ERR, 3600, "LogData : [journal %d] sd_journal_next: %s", source_->id,
               strerror(-status));
        break;
      }
      if (status == 0) break;
      on_entry_ = true;
      taken = true;
      idle_ = false;
      if (_take() == Take::kStop) return false;
    }
    if (taken && on_entry_) _capture();
    return n == kZvJournalBurst;
  }

  Take _take() {
    uint64_t usec = 0;
    if (api_->get_realtime_usec(journal_, &usec) < 0 || usec == 0) {
      usec = static_cast<uint64_t>(std::max<int64_t>(LogPublicationTimes::wall_ms(), 0)) * 1000;
    }
    const char* message = nullptr;
    const char* unit = nullptr;
    const char* identifier = nullptr;
    const char* comm = nullptr;
    size_t message_length = 0, unit_length = 0, identifier_length = 0, comm_length = 0;
    api_->restart_data(journal_);
    const void* data;
    size_t length;
    while (api_->enumerate_data(journal_, &data, &length) > 0) {
      if (!message &&
          _field(data, length, kMessage, sizeof kMessage - 1, &message, &message_length)) {
      } else if (!unit && _field(data, length, kUnit, sizeof kUnit - 1, &unit, &unit_length)) {
      } else if (!identifier && _field(data, length, kIdentifier, sizeof kIdentifier - 1,
                                       &identifier, &identifier_length)) {
      } else if (!comm) {
        _field(data, length, kComm, sizeof kComm - 1, &comm, &comm_length);
      }
      if (message && unit) break;
    }
    read_ += 1;
    if (message == nullptr) return Take::kOn;  // nothing to send
    const int text_length = _cut(message, message_length);
    if (!filter_allows_contents(source_, text_)) return Take::kOn;
    if (dropping_) return Take::kOn;
    if (!file_ && !_open_file()) {
      _step_back();
      blocked_ = true;
      return Take::kStop;
    }
    if (unit) {
      _set_name(unit, unit_length);
    } else if (identifier) {
      _set_name(identifier, identifier_length);
    } else if (comm) {
      _set_name(comm, comm_length);
    } else {
      _set_name(kNoName, sizeof kNoName - 1);
    }
    const uint64_t seconds = usec / 1000000;
    if (!upload_file_out_of_space(file_, source_->limit, text_length) &&
        upload_file_add_event_at(file_, text_, text_length, seconds)) {
      sent_ += 1;
      return Take::kOn;
    }
    if (file_->section_events == 0 && file_->size_limit_reached && !file_->event_limit_reached) {
      zv_log(ZV_LOG_WARN, 3600,
             "LogData : [journal %d] a message of %d bytes can never fit "
             "MaxUploadSize: skipped",
             source_->id, text_length);
      return Take::kOn;
    }
    // Full. Streaming publishes a file that holds events at once and reads
    // the entry again into the next; otherwise the entries wait in the
    // journal for the next publication, or, with KeepLogFilesCurrent, those
    // until then are passed over.
    if (zv_config.stream_logs) {
      _step_back();
      _publish(LogPublicationTimes::wall_ms());
      return Take::kOn;
    }
    if (zv_config.keep_log_files_current) {
      dropping_ = true;
      return Take::kOn;
    }
    _step_back();
    blocked_ = true;
    return Take::kStop;
  }

  // The message into text_, cut at kZvJournalMessageBytes (never inside a
  // character) or at a NUL; its length.
  int _cut(const char* message, size_t length) {
    const char* nul = static_cast<const char*>(memchr(message, '\0', length));
    if (nul) length = static_cast<size_t>(nul - message);
    if (length > kZvJournalMessageBytes) {
      size_t keep = kZvJournalMessageBytes;
      // The first byte left out continues a character: leave out all of it.
      for (int i = 0;
           i < 3 && keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80; ++i) {
        --keep;
      }
      if ((static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) {
        keep = kZvJournalMessageBytes;  // not UTF-8: cut where the bytes run out
      }
      length = keep;
    }
    memcpy(text_, message, length);
    text_[length] = '\0';
    return static_cast<int>(length);
  }

  void _set_name(const char* name, size_t length) {
    length = std::min(length, kNameBytes);
    if (name_set_ && length == name_length_ && memcmp(name, name_, length) == 0) return;
    memcpy(name_, name, length);
    name_[length] = '\0';
    name_length_ = length;
    name_set_ = upload_file_set_name(file_, name_) != 0;
  }

  bool _open_file() {
    file_ = upload_file_create(source_->id);
    name_set_ = false;
    if (!file_) {
      zv_log(ZV_LOG_ERR, 3600, "Couldn't create upload file for journal_data_thread");
      return false;
    }
    if (!upload_file_set_log(file_, source_->id)) {
      zv_log(ZV_LOG_ERR, 3600, "Couldn't set log for journal_data_thread");
      upload_file_destroy(&file_);
      return false;
    }
    return true;
  }

  // Publishes the file (a source that has read entries publishes one every
  // period, empty or not), then keeps the place of its last entry.
  void _publish(int64_t now) {
    if (!file_ && !idle_) _open_file();
    if (file_) {
      zv_log(ZV_LOG_INFO, 0, "LogData : [journal %d] Read %" PRIu64 " entries (%" PRIu64 " sent)",
             source_->id, read_, sent_);
      upload_file_publish(&file_);
    }
    if (!cursor_.empty() && cursor_ != saved_ && cursor_file_->save(cursor_)) saved_ = cursor_;
    read_ = sent_ = 0;
    blocked_ = false;
    dropping_ = false;
    times_->published(now);
  }

  // Waits for the journal to change, the stop flag or the publication time,
  // and takes in what changed (files added and removed).
  void _wait(int wait_ms) {
    int timeout = wait_ms;
    uint64_t deadline = 0;
    if (api_->get_timeout(journal_, &deadline) >= 0 && deadline != UINT64_MAX) {
      const uint64_t now = _monotonic_us();
      const uint64_t left_ms = deadline > now ? (deadline - now + 999) / 1000 : 0;
      timeout = static_cast<int>(std::min<uint64_t>(left_ms, static_cast<uint64_t>(timeout)));
    }
    struct pollfd fds[2];
    nfds_t count = 0;
    if (zv_log_stop_fd() >= 0) fds[count++] = {zv_log_stop_fd(), POLLIN, 0};
    if (journal_fd_ >= 0) fds[count++] = {journal_fd_, static_cast<short>(POLLIN), 0};
    if (count < 2) timeout = std::min(timeout, 1000);
    if (poll(fds, count, timeout) < 0 && errno != EINTR) {
      zv_log(ZV_LOG_ERR, 3600, "LogData : [journal %d] poll: %s", source_->id, strerror(errno));
    }
    const int change = api_->process(journal_);
    if (change == SD_JOURNAL_INVALIDATE) {
      zv_log(ZV_LOG_INFO, 0,
             "LogData : [journal %d] journal files added or removed (rotation "
             "or vacuum)",
             source_->id);
    } else if (change < 0) {
      zv_log(ZV_LOG_ERR, 3600, "LogData : [journal %d] sd_journal_process: %s", source_->id,
             strerror(-change));
    }
  }

  static void _wait_for_stop() {
    while (!zv_log_should_thread_stop()) {
      struct pollfd stop = {zv_log_stop_fd(), POLLIN, 0};
      if (stop.fd >= 0) {
        poll(&stop, 1, 1000);
      } else {
        poll(nullptr, 0, 1000);
      }
    }
  }

  log_data* source_;
  JournalSource spec_;
  const JournalApi* api_ = nullptr;
  sd_journal* journal_ = nullptr;
  UniqueFd directory_;  // -D: the journal's folder, open while the journal is
  int journal_fd_ = -1;
  std::unique_ptr<CursorFile> cursor_file_;
  std::string cursor_;     // the cursor of the last entry taken, as last asked for
  std::string saved_;      // the cursor in the kept place
  bool on_entry_ = false;  // the journal stands on an entry taken
  bool idle_ = false;      // no journal files yet
  bool blocked_ = false;   // the file is full (or cannot be made) until the next publication
  bool dropping_ = false;  // KeepLogFilesCurrent: entries are passed over until then
  cron_expr* schedule_ = nullptr;
  char* schedule_text_ = nullptr;
  std::unique_ptr<LogPublicationTimes> times_;
  _LogUploadFile* file_ = nullptr;
  uint64_t read_ = 0, sent_ = 0;  // since the last publication
  char text_[kZvJournalMessageBytes + 1];
  char name_[kNameBytes + 1];
  size_t name_length_ = 0;
  bool name_set_ = false;
};

uint64_t _fnv1a(const char* text) {
  uint64_t hash = 1469598103934665603ULL;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    hash = (hash ^ *p) * 1099511628211ULL;
  }
  return hash;
}

}  // namespace

std::string zv_log_journal_cursor_dir() {
  const std::string data_dir = zv_config.data_dir;
  if (data_dir.empty() || data_dir[0] != '/') return "";
  std::string parent = data_dir.substr(0, data_dir.find_last_of('/'));
  if (parent.empty()) parent = "/";
  return parent + (parent == "/" ? "" : "/") + kZvJournalCursorDir;
}

std::string zv_log_journal_cursor_name(const log_data& source) {
  char name[64];
  snprintf(name, sizeof name, "%d-%016" PRIx64 ".cursor", source.id, _fnv1a(source.source));
  return name;
}

void zv_log_journal_forget_others(const std::vector<log_data>& sources) {
  UniqueFd dir(_open_cursor_dir(zv_log_journal_cursor_dir(), false));
  if (!dir) return;
  std::set<std::string> keep;
  for (const log_data& source : sources) {
    if (source.type == ZV_LOG_TYPE_JOURNAL) keep.insert(zv_log_journal_cursor_name(source));
  }
  const int listed = fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  UniqueDir entries(listed >= 0 ? fdopendir(listed) : nullptr);
  if (!entries) {
    if (listed >= 0) close(listed);
    return;
  }
  std::vector<std::string> gone;
  while (struct dirent* e = readdir(entries.get())) {
    const std::string name = e->d_name;
    const bool cursor = name.size() > 7 && name.compare(name.size() - 7, 7, ".cursor") == 0;
    const bool temporary = name.size() > 4 && name[0] == '.' && name != ".." &&
                           name.compare(name.size() - 4, 4, ".tmp") == 0;
    if ((cursor && !keep.count(name)) || temporary) gone.push_back(name);
  }
  for (const std::string& name : gone) {
    if (unlinkat(dir.get(), name.c_str(), 0) == 0 && name[0] != '.') {
      zv_log(ZV_LOG_INFO, 0,
             "LogData : journal place %s forgotten: its source is no longer "
             "configured",
             name.c_str());
    }
  }
}

void zv_log_journal_set_library(const char* name) {
  std::lock_guard<std::mutex> lock(g_api_mutex);
  g_library = name ? name : kDefaultLibrary;
}

void* zv_log_journal_thread(void* arg) {
  auto* source = static_cast<log_data*>(arg);
  if (!source) {
    zv_log(ZV_LOG_ERR, 0, "invalid param");
    return nullptr;
  }
  try {
    std::unique_ptr<Reader> reader(new Reader(source));
    reader->run();
  } catch (const std::exception& e) {
    zv_log(ZV_LOG_ERR, 0, "LogData : [journal %d] %s", source->id, e.what());
  }
  return nullptr;
}
