#include "logmon/file_monitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "base/logging.h"
#include "base/spawn.h"
#include "config/config.h"
#include "logmon/log_file.h"
#include "logmon/scan_dir.h"
#include "polled/ccronexpr.h"
#include "util/fd.h"

namespace {

// What may follow a log file's name in the name of its latest rotated copy.
constexpr const char kRotateSuffix[] = "^(-[[:digit:]]{8}|\\.[01])(\\.(gz|bz2))?$";
// Names of rotated copies (never followed as files of their own).
constexpr const char kRotatedName[] = "(-[[:digit:]]{8})|(\\.[[:digit:]]+)(\\.(gz|bz2))?$";

constexpr size_t kReadBuffer = 256 * 1024;
constexpr int kDeadlineLines = 50;
constexpr int64_t kSkipCheckBytes = 1 << 20;

int64_t _clock_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// ---- Expressions -------------------------------------------------------------------------

int _parse_pattern(regex_t* re, const char* pattern) {
  const int status = regcomp(re, pattern, REG_EXTENDED | REG_ICASE | REG_NOSUB);
  if (status == 0) return 1;
  char message[1024];
  regerror(status, re, message, sizeof message);
  zv_log(ZV_LOG_ERR, 0, "invalid regular expression \"%s\": %s", pattern, message);
  return 0;
}

// Compiled on first use for the process; null when it does not compile.
const regex_t* _suffix_re() {
  static regex_t re;
  static const bool ok = [] {
    if (_parse_pattern(&re, kRotateSuffix)) return true;
    zv_log(ZV_LOG_ERR, 0, "bad rotate data filter");
    return false;
  }();
  return ok ? &re : nullptr;
}

const regex_t* _rotated_re() {
  static regex_t re;
  static const bool ok = parse_filter(&re, kRotatedName) == 1;
  return ok ? &re : nullptr;
}

bool _matches(const regex_t* re, const char* text) {
  return re && regexec(re, text, 0, nullptr, 0) == 0;
}

// ---- Paths ---------------------------------------------------------------------------------

bool _has_wildcard(const char* path) {
  const char* slash = strrchr(path, '/');
  return strpbrk(slash ? slash + 1 : path, "*?") != nullptr;
}

bool _is_directory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool _is_multi(const log_data& source) {
  return _has_wildcard(source.source) || _is_directory(source.source);
}

// The directory of a directory or wildcard source.
std::string _directory_of(const char* source) {
  if (!_has_wildcard(source)) return source;
  const char* slash = strrchr(source, '/');
  if (!slash) return ".";
  if (slash == source) return "/";
  return std::string(source, static_cast<size_t>(slash - source));
}

std::string _dir_part(const char* path) {
  const char* slash = strrchr(path, '/');
  if (!slash) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

const char* _base_part(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Opens a file to read without following a link: a regular file only. A
// configured single file (allow_root_link) may be a link that root owns.
// -1 with errno (ENOENT, ELOOP for a link, EINVAL for anything not regular).
int _open_file(const char* path, bool allow_root_link) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP && allow_root_link) {
    struct stat link;
    if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid == 0) {
      fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } else {
      errno = ELOOP;
    }
  }
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// ---- Fingerprints --------------------------------------------------------------------------

// Appends bytes to the fingerprint (the last kZvFingerprintBytes consumed).
void _print_append(zv_file_position* pos, const char* data, size_t n) {
  constexpr size_t k = kZvFingerprintBytes;
  if (n >= k) {
    memcpy(pos->print, data + n - k, k);
    pos->print_length = k;
    return;
  }
  const size_t keep = std::min<size_t>(pos->print_length, k - n);
  memmove(pos->print, pos->print + pos->print_length - keep, keep);
  memcpy(pos->print + keep, data, n);
  pos->print_length = static_cast<uint32_t>(keep + n);
}

void _print_newlines(zv_file_position* pos, int64_t n) {
  static const char newlines[kZvFingerprintBytes] = {
      '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
      '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
      '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
      '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n'};
  _print_append(pos, newlines, static_cast<size_t>(std::min<int64_t>(n, kZvFingerprintBytes)));
}

// The fingerprint of a regular file at offset, read from the file.
bool _print_at(int fd, int64_t offset, zv_file_position* pos) {
  const int64_t n = std::min<int64_t>(offset, kZvFingerprintBytes);
  pos->print_length = 0;
  if (n <= 0) return true;
  const ssize_t got = pread(fd, pos->print, static_cast<size_t>(n), offset - n);
  if (got != n) return false;
  pos->print_length = static_cast<uint32_t>(n);
  return true;
}

// True when the bytes of a regular file before pos->offset are pos's print.
bool _print_matches(int fd, const zv_file_position& pos) {
  if (pos.print_length == 0) return true;
  unsigned char bytes[kZvFingerprintBytes];
  const ssize_t got =
      pread(fd, bytes, pos.print_length, pos.offset - static_cast<int64_t>(pos.print_length));
  return got == static_cast<ssize_t>(pos.print_length) &&
         memcmp(bytes, pos.print, pos.print_length) == 0;
}

// ---- Decompression ------------------------------------------------------------------------

enum class Kind { kPlain, kGzip, kBzip2, kShort };

Kind _kind(int fd) {
  unsigned char magic[3];
  if (pread(fd, magic, sizeof magic, 0) != 3) return Kind::kShort;
  if (magic[0] == 0x1f && magic[1] == 0x8b) return Kind::kGzip;
  if (magic[0] == 'B' && magic[1] == 'Z' && magic[2] == 'h') return Kind::kBzip2;
  return Kind::kPlain;
}

// The decompressor of a compressed file: gunzip -c or bunzip2 -c with the
// opened file as standard input (the name never reaches the program, so no
// link planted in its place is followed). Ends the program when it goes.
class Decompressor {
 public:
  Decompressor(int fd, Kind kind) {
    const char* program = kind == Kind::kGzip ? "gunzip" : "bunzip2";
    const char* argv[] = {program, "-c", nullptr};
    lseek(fd, 0, SEEK_SET);
    out_ = zv_spawn_reader(argv, fd, &pid_);
    if (out_ < 0) zv_log(ZV_LOG_ERR, 0, "scan_file: popen: can't invoke \"%s\"", program);
  }
  ~Decompressor() {
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      zv_spawn_reap(pid_, &status);
    }
  }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
  int fd() const { return out_; }

 private:
  int out_ = -1;
  int pid_ = -1;
};

// ---- Per-file records ---------------------------------------------------------------------

zv_file_state* _state(log_data* record) {
  if (!record->file_state) {
    record->file_state = static_cast<zv_file_state*>(calloc(1, sizeof(zv_file_state)));
    if (record->file_state) {
      record->file_state->current.line_count = 1;
      record->file_state->current.held = -1;
    }
  }
  return record->file_state;
}

void _mirror(log_data* record) {
  const zv_file_position& pos = record->file_state->current;
  record->offset = pos.offset;
  record->line_count = pos.line_count;
  record->inode = pos.inode;
}

// Takes the identity of the open file fd with the position at its end or
// its start.
void _identify(zv_file_state* state, int fd, bool at_end) {
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  zv_file_position& pos = state->current;
  pos = zv_file_position{};
  pos.device = st.st_dev;
  pos.inode = st.st_ino;
  pos.line_count = 1;
  pos.held = -1;
  pos.last_size = st.st_size;
  pos.offset = at_end ? st.st_size : 0;
  if (at_end) _print_at(fd, pos.offset, &pos);
  state->identified = 1;
}

void _log_data_init(log_data* record, bool start_at_end, bool allow_root_link) {
  _suffix_re();
  zv_file_state* state = _state(record);
  record->line_count = 1;
  if (!state) return;
  const int fd = _open_file(record->source, allow_root_link);
  if (fd < 0) {
    if (errno == ENOENT) {
      zv_log(ZV_LOG_WARN, 0, "configured log %s doesn't exist", record->source);
    } else {
      zv_log(ZV_LOG_INFO, 0, "init state: stat %s", record->source);
    }
    return;
  }
  _identify(state, fd, start_at_end);
  close(fd);
  _mirror(record);
}

void _free_record(log_data* record) {
  if (record->has_filter) regfree(&record->filter_regex);
  free(record->file_state);
  free(record);
}

// A new zeroed per-file record of source for path, at the head of its list.
log_data* _add_record(log_data* source, const char* path) {
  auto* record = static_cast<log_data*>(calloc(1, sizeof(log_data)));
  if (!record) {
    zv_log(ZV_LOG_ERR, 0, "calloc");
    return nullptr;
  }
  record->id = source->id;
  record->type = source->type;
  record->limit = source->limit;
  snprintf(record->source, sizeof record->source, "%s", path);
  snprintf(record->filter, sizeof record->filter, "%s", source->filter);
  if (strcmp(record->filter, ".") != 0) {
    if (!parse_filter(&record->filter_regex, record->filter)) {
      free(record);
      return nullptr;
    }
    record->has_filter = 1;
  }
  if (!_state(record)) {
    _free_record(record);
    zv_log(ZV_LOG_ERR, 0, "calloc");
    return nullptr;
  }
  record->files = source->files;
  source->files = record;
  return record;
}

log_data* _find_record(log_data* source, const char* path) {
  for (log_data* r = source->files; r; r = r->files) {
    if (strcmp(r->source, path) == 0) return r;
  }
  return nullptr;
}

bool _new_log_file_entry(log_data* source, char* name, bool start_at_end) {
  const std::string dir = _directory_of(source->source);
  char path[kZvLogSourceSize];
  snprintf(path, sizeof path, "%s%s%s", dir.c_str(), dir.back() == '/' ? "" : "/", name);
  if (name[0] == '.') return false;
  if (_matches(_rotated_re(), name)) return false;
  if (_has_wildcard(source->source) &&
      fnmatch(_base_part(source->source), name, FNM_PATHNAME) != 0) {
    return false;
  }
  if (log_data* known = _find_record(source, path)) {
    known->file_state->removed = 0;  // back again: its check tells what happened
    return false;
  }
  // Only a regular file directly in the directory (the watcher hands the base
  // names of files in subdirectories too); a link is never followed.
  struct stat st;
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  log_data* record = _add_record(source, path);
  if (!record) return false;
  _log_data_init(record, start_at_end, false);
  return true;
}

// Why a followed file cannot be read in this pass, in the log (single: a
// configured single file, which may be a link that root owns).
void _unreadable(const char* path, int error, bool single) {
  switch (error) {
    case ENOENT:
      zv_log(ZV_LOG_WARN, 0, "LogData : [%s] File does not exist.", path);
      break;
    case ELOOP:
      if (single) {
        zv_log(ZV_LOG_WARN, 3600, "LogData : [%s] is a link not owned by root: not followed", path);
      } else {
        zv_log(ZV_LOG_WARN, 3600, "LogData : [%s] is a link: not followed in a watched directory",
               path);
      }
      break;
    case EINVAL:
      break;  // not a regular file: passed over
    default:
      zv_log(ZV_LOG_WARN, 3600, "LogData : [%s] cannot be read: %s", path, strerror(error));
      break;
  }
}

void _new_log_file_entry_created(log_data* source, char* name) {
  _new_log_file_entry(source, name, false);
}

// The watcher saw the path go: the record stays until its rotated copy (if
// any) has been read from the old position (see FileMonitor::_check).
void _remove_log_file_entry(log_data* source, char* path) {
  if (log_data* record = _find_record(source, path)) record->file_state->removed = 1;
}

// ---- Handover ------------------------------------------------------------------------------

struct SavedSource {
  bool multi = false;
  zv_file_state single{};
  std::map<std::string, zv_file_state> files;
};

std::mutex g_handover_mutex;
std::map<std::string, SavedSource> g_handover;  // by the source's configured text

std::vector<std::string> _list_sorted(const std::string& dir) {
  std::vector<std::string> names;
  UniqueDir d(opendir(dir.c_str()));
  if (!d) return names;
  while (struct dirent* e = readdir(d.get())) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void zv_log_file_handover_clear() {
  std::lock_guard<std::mutex> lock(g_handover_mutex);
  g_handover.clear();
}

// ---- The reader ------------------------------------------------------------------------------

struct FileMonitor::Reader {
  explicit Reader(int fd) : fd_(fd), buffer_(kReadBuffer) {}

  // At least n bytes ahead, or all that is left: the bytes available.
  size_t want(size_t n) {
    while (end_ - start_ < n && !eof_) {
      if (start_ > 0) {
        memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      const ssize_t got = read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) {
        // A pipe that has nothing yet: wait for the writer.
        struct pollfd p = {fd_, POLLIN, 0};
        poll(&p, 1, 1000);
        continue;
      }
      if (got <= 0) {
        error_ = got < 0;
        eof_ = true;
        break;
      }
      end_ += static_cast<size_t>(got);
    }
    return end_ - start_;
  }
  const char* data() const { return buffer_.data() + start_; }
  void consume(size_t n) { start_ += n; }
  bool error() const { return error_; }

 private:
  int fd_;
  std::vector<char> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool error_ = false;
};

// ---- The monitor ----------------------------------------------------------------------------

FileMonitor::FileMonitor(std::vector<log_data>* sources, FileMonitorClock clock)
    : sources_(sources), clock_(clock) {}

FileMonitor::~FileMonitor() {
  if (file_) upload_file_destroy(&file_);
}

int64_t FileMonitor::now_ms() const {
  return clock_.monotonic_ms ? clock_.monotonic_ms() : _clock_ms();
}

void FileMonitor::start() {
  started_ = true;
  notify_ = zv_os_notify_init(_new_log_file_entry_created, _remove_log_file_entry);
  if (notify_ <= 0) {
    zv_log(ZV_LOG_ERR, 0,
           "zv_os_notify_init fails; we will have to poll for new files: is the kernel "
           "configured to use notify?");
  }
  std::map<std::string, SavedSource> saved;
  {
    std::lock_guard<std::mutex> lock(g_handover_mutex);
    saved.swap(g_handover);
  }
  for (log_data& source : *sources_) {
    if (source.type != ZV_LOG_TYPE_FILE) continue;
    auto handed = saved.find(source.source);
    const SavedSource* before = handed == saved.end() ? nullptr : &handed->second;
    if (!_is_multi(source)) {
      zv_file_state* state = _state(&source);
      if (before && !before->multi && state) {
        *state = before->single;
        _mirror(&source);
      } else {
        _log_data_init(&source, true, true);
      }
      continue;
    }
    const std::string dir = _directory_of(source.source);
    UniqueDir listing(opendir(dir.c_str()));
    if (!listing) continue;  // neither records nor a watch
    listing.reset();
    std::map<std::string, zv_file_state> left = before ? before->files : decltype(left){};
    for (std::string& name : _list_sorted(dir)) {
      // A file that the previous thread did not know came after its last
      // pass: it is read from its first line.
      const bool handed_over = before != nullptr;
      if (!_new_log_file_entry(&source, name.data(), !handed_over)) continue;
      log_data* record = source.files;
      auto it = left.find(record->source);
      if (it != left.end()) {
        *record->file_state = it->second;
        _mirror(record);
        left.erase(it);
      }
    }
    // Files gone since: their rotated copies are still read from where the
    // previous thread stopped.
    for (auto& [path, state] : left) {
      if (!state.identified && !state.draining) continue;
      log_data* record = _add_record(&source, path.c_str());
      if (!record) continue;
      *record->file_state = state;
      record->file_state->removed = 1;
      _mirror(record);
    }
    if (notify_ > 0) {
      const int watch = zv_os_notify_add(notify_, &source, 0);
      source.watch = watch > 0 ? watch : 0;
    }
  }
}

void FileMonitor::shutdown() {
  if (!started_) return;
  started_ = false;
  std::map<std::string, SavedSource> saved;
  for (log_data& source : *sources_) {
    if (source.type != ZV_LOG_TYPE_FILE) continue;
    if (source.watch > 0) {
      if (zv_os_notify_rm(notify_, &source) != 0) {
        zv_log(ZV_LOG_WARN, 0, "zv_os_notify_rm failed when shutting down thread");
      }
      source.watch = 0;
    }
    SavedSource& s = saved[source.source];
    if (source.files || _is_multi(source)) {
      s.multi = true;
      for (log_data* r = source.files; r; r = r->files) {
        if (r->file_state) s.files[r->source] = *r->file_state;
      }
    } else if (source.file_state) {
      s.single = *source.file_state;
    }
  }
  // What was read is past the positions handed over: it goes out now.
  if (file_) {
    if (events_ > 0) upload_file_publish(&file_);
    else upload_file_destroy(&file_);
  }
  events_ = 0;
  std::lock_guard<std::mutex> lock(g_handover_mutex);
  g_handover.swap(saved);
}

bool FileMonitor::_file() {
  if (!file_) {
    file_ = upload_file_create(-1);
    events_ = 0;
    if (!file_) zv_log(ZV_LOG_ERR, 0, "Couldn't create upload file for log_data_thread");
  }
  return file_ != nullptr;
}

bool FileMonitor::pass() {
  _file();
  deadline_ms_ = now_ms() + kZvLogPassMs;
  out_of_space_ = false;
  zv_os_notify_poll(notify_);
  for (log_data& source : *sources_) {
    if (zv_log_should_thread_stop()) break;
    if (source.type != ZV_LOG_TYPE_FILE) continue;
    if (!upload_file_set_log(file_, source.id)) {
      zv_log(ZV_LOG_ERR, 0, "Couldn't set log for log_data_thread");
      continue;
    }
    if (!source.files && !_is_multi(source)) {
      _check(&source, &source);
      continue;
    }
    for (log_data** link = &source.files; *link;) {
      log_data* record = *link;
      _check(&source, record);
      zv_file_state* state = record->file_state;
      if (state && state->removed && !state->draining && !state->identified) {
        *link = record->files;  // gone, and nothing of it is left to read
        _free_record(record);
        continue;
      }
      link = &record->files;
    }
  }
  if (file_) {
    if (zv_log_should_thread_stop()) return out_of_space_;  // shutdown publishes it
    upload_file_publish(&file_);
    events_ = 0;
  }
  return out_of_space_;
}

void FileMonitor::_check(log_data* source, log_data* record) {
  zv_file_state* state = _state(record);
  if (!state) return;
  if (!file_) {
    zv_log(ZV_LOG_ERR, 0, "bad params");
    return;
  }
  const char* path = record->source;
  upload_file_set_name(file_, path);
  if (state->draining && !_drain(record)) return;
  const int fd = _open_file(path, record == source);
  if (fd < 0) {
    const int error = errno;
    if (state->removed) {
      // The watcher saw it go: its rotated copy is read from the old
      // position, and then the record goes.
      if (state->identified) _rotated(record, -1, nullptr);
      _mirror(record);
      return;
    }
    // Not to be read in this pass (moved away, briefly unreadable, something
    // else in its place): the record stays as it is, and when a file is
    // there again its identity tells whether it is the same one (read on) or
    // a new one (rotated).
    _unreadable(path, error, record == source);
    return;
  }
  UniqueFd owner(fd);
  state->removed = 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  zv_file_position& pos = state->current;
  const bool same = state->identified && pos.device == static_cast<uint64_t>(st.st_dev) &&
                    pos.inode == static_cast<uint64_t>(st.st_ino) && st.st_size >= pos.offset &&
                    _print_matches(fd, pos);
  if (same) {
    _scan(record, path, fd, &pos, false);
  } else {
    _rotated(record, fd, &st);
  }
  _mirror(record);
}

void FileMonitor::_rotated(log_data* record, int fd, const struct stat* status) {
  zv_file_state* state = record->file_state;
  if (state->identified) {
    const zv_file_position old = state->current;
    char copy[kZvLogSourceSize];
    bool retry = false;
    zv_file_position found = old;
    if (_choose_copy(record, old, copy, sizeof copy, &retry)) {
      // The copy's own identity, with the old position.
      struct stat cs;
      if (lstat(copy, &cs) == 0) {
        found.device = cs.st_dev;
        found.inode = cs.st_ino;
      }
      state->drain = found;
      snprintf(state->drain_path, sizeof state->drain_path, "%s", copy);
      state->draining = 1;
      _queue_younger(record, copy);
    } else if (retry) {
      return;  // the search ran out of time: it is made again next pass
    } else if (old.offset > 0 || old.last_size > 0) {
      zv_log(ZV_LOG_WARN, 0,
             "LogData : [%s] rotated, but no copy holds what was read up to %lld: %lld bytes "
             "or more may be lost",
             record->source, static_cast<long long>(old.offset),
             static_cast<long long>(std::max<int64_t>(0, old.last_size - old.offset)));
    }
  }
  state->identified = 0;
  state->current = zv_file_position{};
  state->current.line_count = 1;
  state->current.held = -1;
  if (fd >= 0 && status) {
    state->current.device = status->st_dev;
    state->current.inode = status->st_ino;
    state->current.last_size = status->st_size;
    state->identified = 1;
  }
  _mirror(record);
  if (state->draining && !_drain(record)) return;
  if (fd >= 0) _scan(record, record->source, fd, &state->current, false);
}

bool FileMonitor::_choose_copy(log_data* record, const zv_file_position& old, char* out,
                               size_t size, bool* retry) {
  const std::string dir = _dir_part(record->source);
  const char* base = _base_part(record->source);
  const size_t base_length = strlen(base);
  struct Candidate {
    std::string path;
    struct stat st;
    bool latest;  // the name of a latest copy (".0", ".1", "-YYYYMMDD")
  };
  std::vector<Candidate> candidates;
  for (const std::string& name : _list_sorted(dir)) {
    if (name.size() <= base_length || name.compare(0, base_length, base) != 0) continue;
    const char* rest = name.c_str() + base_length;
    const bool latest = _matches(_suffix_re(), rest);
    if (!latest && !_matches(_rotated_re(), rest)) continue;
    Candidate c{dir + (dir.back() == '/' ? "" : "/") + name, {}, latest};
    if (lstat(c.path.c_str(), &c.st) != 0 || !S_ISREG(c.st.st_mode)) continue;
    candidates.push_back(std::move(c));
  }
  auto take = [&](const Candidate& c) {
    snprintf(out, size, "%s", c.path.c_str());
    return true;
  };
  for (const Candidate& c : candidates) {
    if (static_cast<uint64_t>(c.st.st_dev) == old.device &&
        static_cast<uint64_t>(c.st.st_ino) == old.inode) {
      return take(c);
    }
  }
  // Without bytes before the position nothing else can be told apart.
  if (old.print_length == 0) return false;
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.latest != b.latest) return a.latest;
    if (a.st.st_mtim.tv_sec != b.st.st_mtim.tv_sec) return a.st.st_mtim.tv_sec > b.st.st_mtim.tv_sec;
    return a.st.st_mtim.tv_nsec > b.st.st_mtim.tv_nsec;
  });
  std::vector<const Candidate*> compressed;
  for (const Candidate& c : candidates) {
    UniqueFd fd(_open_file(c.path.c_str(), false));
    if (!fd) continue;
    const Kind kind = _kind(fd.get());
    if (kind == Kind::kGzip || kind == Kind::kBzip2) {
      compressed.push_back(&c);
      continue;
    }
    if (c.st.st_size >= old.offset && _print_matches(fd.get(), old)) return take(c);
  }
  for (const Candidate* c : compressed) {
    UniqueFd fd(_open_file(c->path.c_str(), false));
    if (!fd) continue;
    Decompressor unpack(fd.get(), _kind(fd.get()));
    if (unpack.fd() < 0) continue;
    Reader in(unpack.fd());
    zv_file_position seen{};
    int64_t left = old.offset;
    int64_t checked = 0;
    bool ok = true;
    while (left > 0) {
      const size_t got = in.want(1);
      if (got == 0) {
        ok = false;
        break;
      }
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(got)));
      _print_append(&seen, in.data(), n);
      in.consume(n);
      left -= static_cast<int64_t>(n);
      checked += static_cast<int64_t>(n);
      if (checked >= kSkipCheckBytes) {
        checked = 0;
        if (now_ms() >= deadline_ms_ || zv_log_should_thread_stop()) {
          *retry = true;
          return false;
        }
      }
    }
    if (ok && seen.print_length == old.print_length &&
        memcmp(seen.print, old.print, old.print_length) == 0) {
      return take(*c);
    }
  }
  return false;
}

namespace {

// The generation in a rotated copy's name after the file's own name: ".N"
// (kind 1, younger with a smaller N) or "-YYYYMMDD" (kind 2, younger with a
// later date), either with ".gz" or ".bz2"; kind 0 for anything else.
struct Generation {
  int kind = 0;
  long value = 0;
};

Generation _generation(const char* rest) {
  std::string text = rest;
  for (const char* ext : {".gz", ".bz2", ".GZ", ".BZ2"}) {
    const size_t n = strlen(ext);
    if (text.size() > n && text.compare(text.size() - n, n, ext) == 0) {
      text.resize(text.size() - n);
      break;
    }
  }
  Generation g;
  if (text.size() < 2 || text.find_first_not_of("0123456789", 1) != std::string::npos) return g;
  if (text[0] == '.' && text.size() <= 10) g.kind = 1;
  if (text[0] == '-' && text.size() == 9) g.kind = 2;
  if (g.kind) g.value = strtol(text.c_str() + 1, nullptr, 10);
  return g;
}

bool _newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

}  // namespace

void FileMonitor::_queue_younger(log_data* record, const char* chosen) {
  zv_file_state* state = record->file_state;
  state->queued = 0;
  const char* base = _base_part(record->source);
  const size_t base_length = strlen(base);
  const Generation mine = _generation(_base_part(chosen) + base_length);
  struct stat chosen_status;
  if (mine.kind == 0 || lstat(chosen, &chosen_status) != 0) return;
  const std::string dir = _dir_part(record->source);
  struct Younger {
    long value;
    zv_queued_copy copy;
  };
  std::vector<Younger> younger;
  for (const std::string& name : _list_sorted(dir)) {
    if (name.size() <= base_length || name.compare(0, base_length, base) != 0) continue;
    const Generation g = _generation(name.c_str() + base_length);
    if (g.kind != mine.kind) continue;
    if (mine.kind == 1 ? g.value >= mine.value : g.value <= mine.value) continue;
    const std::string path = dir + (dir.back() == '/' ? "" : "/") + name;
    struct stat st;
    // Written after the copy that verified: a later generation, not a stale
    // copy that merely has a younger name.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !_newer(st.st_mtim, chosen_status.st_mtim)) {
      continue;
    }
    Younger y{g.value, {}};
    y.copy.device = st.st_dev;
    y.copy.inode = st.st_ino;
    snprintf(y.copy.path, sizeof y.copy.path, "%s", path.c_str());
    younger.push_back(y);
  }
  // Oldest first: the larger number, or the earlier date.
  std::sort(younger.begin(), younger.end(), [&](const Younger& a, const Younger& b) {
    return mine.kind == 1 ? a.value > b.value : a.value < b.value;
  });
  for (const Younger& y : younger) {
    if (state->queued == kZvLogQueuedCopies) break;
    state->queue[state->queued++] = y.copy;
  }
}

bool FileMonitor::_drain(log_data* record) {
  zv_file_state* state = record->file_state;
  for (;;) {
    if (!_drain_one(record)) return false;
    if (state->queued == 0) {
      state->draining = 0;
      return true;
    }
    const zv_queued_copy next = state->queue[0];
    memmove(state->queue, state->queue + 1, sizeof(zv_queued_copy) * (state->queued - 1));
    state->queued -= 1;
    state->drain = zv_file_position{};
    state->drain.device = next.device;
    state->drain.inode = next.inode;
    state->drain.line_count = 1;
    state->drain.held = -1;
    snprintf(state->drain_path, sizeof state->drain_path, "%s", next.path);
  }
}

// Reads the copy being drained: true when it is finished (read to its end,
// gone, or no longer the same), false when stopped (limit, deadline, stop).
bool FileMonitor::_drain_one(log_data* record) {
  zv_file_state* state = record->file_state;
  zv_file_position& pos = state->drain;
  int fd = _open_file(state->drain_path, false);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_dev) != pos.device ||
                  static_cast<uint64_t>(st.st_ino) != pos.inode)) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    // Rotated on again (renamed, compressed): found again as the copy that
    // holds the bytes before its position.
    char copy[kZvLogSourceSize];
    bool retry = false;
    log_data probe = {};
    snprintf(probe.source, sizeof probe.source, "%s", record->source);
    if (_choose_copy(&probe, pos, copy, sizeof copy, &retry)) {
      snprintf(state->drain_path, sizeof state->drain_path, "%s", copy);
      fd = _open_file(copy, false);
      if (fd >= 0 && fstat(fd, &st) == 0) {
        pos.device = st.st_dev;
        pos.inode = st.st_ino;
      }
    } else if (retry) {
      return false;
    }
    if (fd < 0) {
      zv_log(ZV_LOG_WARN, 0,
             "LogData : [%s] the rotated copy being read is gone: what followed %lld in it is "
             "lost",
             record->source, static_cast<long long>(pos.offset));
      return true;
    }
  }
  UniqueFd owner(fd);
  const End end = _scan(record, state->drain_path, fd, &pos, true);
  if (end == End::kEof || end == End::kMismatch || end == End::kError) {
    if (end != End::kEof) {
      zv_log(ZV_LOG_WARN, 0, "LogData : [%s] rotated copy %s no longer matches at %lld",
             record->source, state->drain_path, static_cast<long long>(pos.offset));
    }
    return true;
  }
  return false;
}

FileMonitor::End FileMonitor::_scan(log_data* record, const char* path, int fd,
                                    zv_file_position* pos, bool final) {
  struct stat st;
  if (fstat(fd, &st) == 0) pos->last_size = st.st_size;
  const Kind kind = _kind(fd);
  // A file of fewer than 3 bytes waits until it can be told from a
  // compressed one; a rotated copy will not grow and is read as it is.
  if (kind == Kind::kShort && !final) return End::kEof;
  const int64_t offset_before = pos->offset;
  const uint64_t lines_before = pos->line_count;
  std::unique_ptr<Decompressor> unpack;
  int in_fd = fd;
  std::unique_ptr<Reader> in;
  if (kind == Kind::kPlain || kind == Kind::kShort) {
    if (lseek(fd, pos->offset, SEEK_SET) < 0) return End::kError;
    in = std::make_unique<Reader>(in_fd);
  } else {
    unpack = std::make_unique<Decompressor>(fd, kind);
    if (unpack->fd() < 0) return End::kError;
    in_fd = unpack->fd();
    in = std::make_unique<Reader>(in_fd);
    if (pos->offset != 0) {
      zv_log(ZV_LOG_WARN, 3600, "**** Can't seek!");
      // Skipped by decompressed bytes; the bytes before the position must be
      // the ones read before.
      zv_file_position seen{};
      int64_t left = pos->offset;
      int64_t checked = 0;
      while (left > 0) {
        const size_t got = in->want(1);
        if (got == 0) return End::kMismatch;
        const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(got)));
        _print_append(&seen, in->data(), n);
        in->consume(n);
        left -= static_cast<int64_t>(n);
        checked += static_cast<int64_t>(n);
        if (checked >= kSkipCheckBytes) {
          checked = 0;
          if (zv_log_should_thread_stop()) return End::kStop;
          if (now_ms() >= deadline_ms_) {
            zv_log(ZV_LOG_ERR, 0, "_scan_file(): out of time, %d", 1);
            return End::kTime;
          }
        }
      }
      if (pos->print_length != 0 && (seen.print_length != pos->print_length ||
                                     memcmp(seen.print, pos->print, pos->print_length) != 0)) {
        return End::kMismatch;
      }
    }
  }
  zv_log(ZV_LOG_INFO, 0, "LogData : [%s] Continuing from position %lld", path,
         static_cast<long long>(pos->offset));
  End end = _lines(record, in.get(), pos, final);
  if ((end == End::kFull || end == End::kTime) && zv_config.keep_log_files_current) {
    // Caught up: the lines that did not fit are never sent.
    _LogUploadFile* keep = file_;
    file_ = nullptr;
    _lines(record, in.get(), pos, final);
    file_ = keep;
  }
  zv_log(ZV_LOG_INFO, 0, "LogData : [%s] Read %lld bytes (%lld lines)", path,
         static_cast<long long>(pos->offset - offset_before),
         static_cast<long long>(pos->line_count - lines_before));
  if (end == End::kFull && file_ && file_->size_limit_reached && !zv_config.stream_logs) {
    zv_log(ZV_LOG_WARN, 3600,
           "LogData : [%s] falls behind: more than one upload file of MaxUploadSize (%d bytes) "
           "of lines a minute (StreamLogs keeps up)",
           record->source, zv_config.max_upload_size);
  }
  return end;
}

// Reads lines from in into the upload file, from pos on. With no upload file
// (file_ null) the lines are consumed without events (catching up).
FileMonitor::End FileMonitor::_lines(log_data* record, Reader* in, zv_file_position* pos,
                                     bool final) {
  const bool discard = file_ == nullptr;
  char line[kZvLogLineCut + 1];
  int64_t pending = 0;  // empty lines passed over before the next line
  int n = 0;
  for (;;) {
    if (!discard && n % kDeadlineLines == 0) {
      if (zv_log_should_thread_stop()) return End::kStop;
      if (now_ms() >= deadline_ms_) {
        zv_log(ZV_LOG_ERR, 0, "_scan_file(): out of time, %d", n + 1);
        return End::kTime;
      }
    }
    const size_t avail = in->want(kZvLogLineCut);
    if (avail == 0) return in->error() ? End::kError : End::kEof;
    const char* p = in->data();
    const size_t window = std::min(avail, kZvLogLineCut);
    const char* newline = static_cast<const char*>(memchr(p, '\n', window));
    size_t piece;
    bool fragment = false;
    if (newline) {
      piece = static_cast<size_t>(newline - p) + 1;
    } else if (avail >= kZvLogLineCut) {
      piece = kZvLogLineCut;
    } else {
      piece = avail;
      fragment = true;
    }
    if (piece == 1 && p[0] == '\n') {
      pending += 1;
      in->consume(1);
      continue;
    }
    if (fragment && !final) {
      // A last line without its newline waits, unless it has not grown
      // since the previous pass.
      if (pos->held != static_cast<int64_t>(piece)) {
        pos->held = static_cast<int64_t>(piece);
        return End::kEof;
      }
    }
    const size_t text = newline ? piece - 1 : piece;
    const int64_t length = pending + static_cast<int64_t>(piece);
    bool keep = true;  // an event is written for this line
    if (!discard) {
      if (upload_file_out_of_space(file_, record->limit, static_cast<int>(length))) {
        if (events_ == 0 && file_ && file_->size_limit_reached && !file_->event_limit_reached) {
          zv_log(ZV_LOG_WARN, 3600,
                 "LogData : [%s] a line of %lld bytes at %lld can never fit MaxUploadSize: "
                 "skipped",
                 record->source, static_cast<long long>(length),
                 static_cast<long long>(pos->offset));
          keep = false;
        } else {
          zv_log(ZV_LOG_ERR, 0, "_scan_file(): out of space");
          out_of_space_ = true;
          return End::kFull;
        }
      }
      if (keep) {
        memcpy(line, p, text);
        line[text] = '\0';
        if (filter_allows_contents(record, line)) {
          if (!upload_file_add_event(file_, line, static_cast<int>(length))) {
            if (events_ != 0) {
              zv_log(ZV_LOG_ERR, 0, "_scan_file(): out of space");
              out_of_space_ = true;
              return End::kFull;
            }
            // Escaped, the line alone is larger than an upload file may be.
            zv_log(ZV_LOG_WARN, 3600,
                   "LogData : [%s] a line of %lld bytes at %lld can never fit MaxUploadSize "
                   "escaped: skipped",
                   record->source, static_cast<long long>(length),
                   static_cast<long long>(pos->offset));
          } else {
            events_ += 1;
          }
        }
      }
    }
    _print_newlines(pos, pending);
    _print_append(pos, p, piece);
    pos->offset += length;
    pos->line_count += 1;
    pos->held = -1;
    pending = 0;
    in->consume(piece);
    n += 1;
  }
}

// ---- The thread ------------------------------------------------------------------------------

namespace {

// Sleeps until the schedule's next time after now; false when the stop flag
// was raised meanwhile.
bool _wait_for_next(const cron_expr* schedule, unsigned period) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  time_t next = schedule ? cron_next(schedule, now.tv_sec) : -1;
  if (next <= now.tv_sec) next = now.tv_sec + period;
  for (;;) {
    if (zv_log_should_thread_stop()) return false;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t ms = (static_cast<int64_t>(next) - now.tv_sec) * 1000 - now.tv_nsec / 1000000;
    if (ms <= 0) return true;
    // The clock set back: wait at most one period.
    const int wait = static_cast<int>(std::min<int64_t>(ms, period * 1000LL));
    struct pollfd p = {zv_log_stop_fd(), POLLIN, 0};
    if (p.fd >= 0) {
      poll(&p, 1, wait);
    } else {
      poll(nullptr, 0, std::min(wait, 1000));
    }
    if (ms > period * 1000LL) next = now.tv_sec + period;
  }
}

}  // namespace

void* zv_log_file_thread(void* arg) {
  (void)arg;
  try {
    const unsigned period = zv_log_period_seconds();
    cron_expr* schedule = nullptr;
    char* text = zv_log_cron_interval_calc(period, &schedule, period == 60 ? 0 : 1);
    FileMonitor monitor(&g_log_config.sources);
    monitor.start();
    bool full = false;
    while (!zv_log_should_thread_stop()) {
      if (!(full && zv_config.stream_logs) && !_wait_for_next(schedule, period)) break;
      full = monitor.pass();
    }
    monitor.shutdown();
    free(schedule);
    free(text);
  } catch (const std::exception& e) {
    zv_log(ZV_LOG_ERR, 0, "log file monitor: %s", e.what());
  }
  return nullptr;
}
