#include "os/proc_info.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "abi/proc_start.h"
#include "os/os.h"
#include "os/procfs_reader.h"
#include "util/fd.h"

namespace {

constexpr size_t kPathSize = 4096;
constexpr size_t kPsargsSize = 80;
constexpr uint64_t kPfKthread = 0x00200000;  // PF_KTHREAD of the task's flags

// Parses a number at *p in [p, end) followed by a blank or the end; moves *p
// past the number and the blanks after it.
bool _next_u64(const char** p, const char* end, uint64_t* value) {
  const char* s = *p;
  if (s == end || *s < '0' || *s > '9') return false;
  uint64_t v = 0;
  while (s < end && *s >= '0' && *s <= '9') {
    v = v * 10 + static_cast<uint64_t>(*s - '0');
    ++s;
  }
  if (s < end && *s != ' ' && *s != '\n') return false;
  while (s < end && (*s == ' ' || *s == '\n')) ++s;
  *p = s;
  *value = v;
  return true;
}

bool _next_i64(const char** p, const char* end, int64_t* value) {
  bool negative = *p < end && **p == '-';
  if (negative) ++*p;
  uint64_t v = 0;
  if (!_next_u64(p, end, &v) || v > static_cast<uint64_t>(INT64_MAX)) return false;
  *value = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

bool _skip_field(const char** p, const char* end) {
  const char* s = *p;
  if (s == end) return false;
  while (s < end && *s != ' ' && *s != '\n') ++s;
  while (s < end && (*s == ' ' || *s == '\n')) ++s;
  *p = s;
  return true;
}

void _copy_name(char* target, size_t size, std::string_view name) {
  size_t len = name.size() < size - 1 ? name.size() : size - 1;
  memcpy(target, name.data(), len);
  target[len] = '\0';
}

// /proc/PID/io: read_bytes + write_bytes in 512-byte blocks, 0 when the
// file cannot be read (another user's process, an old kernel).
uint64_t _block_io(const char* path) {
  thread_local char text[1024];
  ssize_t n = zv_os_read_file(path, text, sizeof text);
  if (n <= 0) return 0;
  std::string_view all(text, static_cast<size_t>(n)), value;
  uint64_t read_bytes = 0, write_bytes = 0;
  if (zv_os_find_key(all, "read_bytes:", &value) && !zv_os_parse_u64(value, &read_bytes))
    read_bytes = 0;
  if (zv_os_find_key(all, "write_bytes:", &value) && !zv_os_parse_u64(value, &write_bytes))
    write_bytes = 0;
  return (read_bytes + write_bytes) / 512;
}

// The short command line, cut to kPsargsSize characters, into out (at least
// kPsargsSize + 1 bytes); its length, or -1 when the file cannot be read.
int _read_psargs(int pid, char* out) {
  thread_local char path[kPathSize];  // this operation's path buffer
  if (!zv_os_proc_path(path, kPathSize, "/%d/cmdline", pid)) return -1;
  char text[kPsargsSize + 2];
  ssize_t n = zv_os_read_file(path, text, sizeof text);
  if (n < 0) return -1;
  // More than kPsargsSize + 1 bytes: the first kPsargsSize are the text;
  // otherwise the whole file without its last character.
  size_t len =
      static_cast<size_t>(n) > kPsargsSize ? kPsargsSize : (n > 0 ? static_cast<size_t>(n) - 1 : 0);
  for (size_t i = 0; i < len; ++i) out[i] = text[i] == '\0' ? ' ' : text[i];
  out[len] = '\0';
  return static_cast<int>(len);
}

// FNV-1a over comm and the addresses that a new program changes.
uint64_t _image_id(const ProcStatLine& line) {
  uint64_t h = 14695981039346656037ULL;
  auto mix = [&h](const void* data, size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 1099511628211ULL;
  };
  mix(line.comm.data(), line.comm.size());
  const uint64_t places[] = {line.startcode, line.endcode, line.startstack, line.arg_start,
                             line.arg_end};
  mix(places, sizeof places);
  return h;
}

// Reads /proc/PID/status into the thread's buffer; its text, or false.
bool _read_status(int pid, std::string_view* text) {
  thread_local char path[kPathSize];  // this operation's path buffer
  thread_local char buffer[kPathSize];
  if (!zv_os_proc_path(path, kPathSize, "/%d/status", pid)) return false;
  ssize_t n = zv_os_read_file(path, buffer, sizeof buffer);
  if (n <= 0) return false;
  *text = std::string_view(buffer, static_cast<size_t>(n));
  return true;
}

// The four numbers of the "Uid:" line: real, effective, saved, file system.
bool _parse_uids(std::string_view status, int64_t uids[4]) {
  std::string_view value;
  if (!zv_os_find_key(status, "Uid:", &value)) return false;
  FieldTokenizer words(value);
  for (int i = 0; i < 4; ++i) {
    if (!words.next_i64(&uids[i])) return false;
  }
  return true;
}

}  // namespace

bool zv_os_list_pids(std::vector<uint32_t>* pids) {
  pids->clear();
  UniqueDir dir(opendir(zv_os_proc_root()));
  if (!dir) return false;
  errno = 0;
  while (struct dirent* e = readdir(dir.get())) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    uint64_t id = 0;
    if (zv_os_parse_u64(e->d_name, &id) && id <= UINT32_MAX) pids->push_back(static_cast<uint32_t>(id));
  }
  if (errno != 0) {
    const int saved = errno;
    pids->clear();
    errno = saved;
    return false;
  }
  return true;
}

bool zv_os_parse_stat_line(std::string_view line, ProcStatLine* out) {
  size_t open = line.find('(');
  size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return false;
  int64_t pid = 0;
  std::string_view head = line.substr(0, open);
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  if (!zv_os_parse_i64(head, &pid)) return false;
  out->pid = static_cast<int32_t>(pid);
  out->comm = line.substr(open + 1, close - open - 1);

  const char* p = line.data() + close + 1;
  const char* end = line.data() + line.size();
  while (p < end && *p == ' ') ++p;
  // Field 3: the state letter.
  if (p == end || *p == ' ' || *p == '\n') return false;
  out->state = *p;
  if (!_skip_field(&p, end)) return false;
  int64_t ppid, pgrp, session, tty_nr, priority, nice, num_threads, processor;
  uint64_t ignored;
  bool ok = _next_i64(&p, end, &ppid) && _next_i64(&p, end, &pgrp) &&            // 4, 5
            _next_i64(&p, end, &session) && _next_i64(&p, end, &tty_nr) &&       // 6, 7
            _skip_field(&p, end) && _next_u64(&p, end, &out->flags) &&           // 8 tpgid, 9 flags
            _next_u64(&p, end, &out->minflt) && _next_u64(&p, end, &ignored) &&  // 10, 11
            _next_u64(&p, end, &out->majflt) && _next_u64(&p, end, &ignored) &&  // 12, 13
            _next_u64(&p, end, &out->utime) && _next_u64(&p, end, &out->stime) &&      // 14, 15
            _skip_field(&p, end) && _skip_field(&p, end) &&                            // 16, 17
            _next_i64(&p, end, &priority) && _next_i64(&p, end, &nice) &&              // 18, 19
            _next_i64(&p, end, &num_threads) && _skip_field(&p, end) &&                // 20, 21
            _next_u64(&p, end, &out->starttime) && _next_u64(&p, end, &out->vsize) &&  // 22, 23
            _next_u64(&p, end, &out->rss);                                             // 24
  if (!ok) return false;
  // 25 rsslim, 26 startcode, 27 endcode, 28 startstack, 29-38.
  ok = _skip_field(&p, end) && _next_u64(&p, end, &out->startcode) &&
       _next_u64(&p, end, &out->endcode) && _next_u64(&p, end, &out->startstack);
  if (!ok) return false;
  for (int field = 29; field < 39; ++field) {
    if (!_skip_field(&p, end)) return false;
  }
  if (!_next_i64(&p, end, &processor)) return false;  // 39
  // 48 arg_start and 49 arg_end, on kernels that write them.
  out->arg_start = out->arg_end = 0;
  bool args = true;
  for (int field = 40; field < 48 && args; ++field) args = _skip_field(&p, end);
  if (args && _next_u64(&p, end, &out->arg_start)) _next_u64(&p, end, &out->arg_end);
  out->ppid = static_cast<int32_t>(ppid);
  out->pgrp = static_cast<int32_t>(pgrp);
  out->session = static_cast<int32_t>(session);
  out->tty_nr = static_cast<int32_t>(tty_nr);
  out->priority = priority;
  out->nice = nice;
  out->num_threads = num_threads;
  out->processor = static_cast<int32_t>(processor);
  return true;
}

uint64_t zv_os_us_per_stat_tick() {
  static const uint64_t us = [] {
    long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? 1000000ULL / static_cast<uint64_t>(hz) : 10000ULL;
  }();
  return us;
}

namespace {

std::atomic<int64_t> g_boot_time_kept{0};

}  // namespace

int64_t zv_os_read_boot_time() {
  thread_local char path[kPathSize];  // this operation's path buffer
  std::string text;
  if (!zv_os_proc_path(path, kPathSize, "/stat") || !zv_os_read_whole_file(path, &text)) return 0;
  zv_btime_scan scan;
  zv_btime_scan_init(&scan);
  zv_btime_scan_feed(&scan, text.data(), text.size());
  return zv_btime_scan_end(&scan) && scan.value <= static_cast<uint64_t>(INT64_MAX)
             ? static_cast<int64_t>(scan.value)
             : 0;
}

void zv_os_keep_boot_time(int64_t boot_time) {
  g_boot_time_kept.store(boot_time > 0 ? boot_time : 0, std::memory_order_relaxed);
}

int64_t zv_os_boot_time() {
  const int64_t kept = g_boot_time_kept.load(std::memory_order_relaxed);
  if (kept > 0) return kept;
  static std::atomic<unsigned> cached_generation{0};
  static std::atomic<int64_t> cached_btime{0};
  unsigned generation = zv_os_roots_generation();
  if (cached_generation.load(std::memory_order_acquire) == generation) {
    return cached_btime.load(std::memory_order_relaxed);
  }
  const int64_t btime = zv_os_read_boot_time();
  if (btime > 0) {
    cached_btime.store(btime, std::memory_order_relaxed);
    cached_generation.store(generation, std::memory_order_release);
  }
  return btime;
}

namespace {

// Reads and parses the stat file of the process (lwpid 0) or of its thread
// lwpid into record (when not null); path holds the file's path afterwards.
int _read_stat(int pid, int lwpid, proc_stat* record, char* path) {
  thread_local char text[kPathSize];
  // For a thread, the task's stat line carries the thread's own fields and
  // the process-wide ones (parent, session, threads, memory) as well.
  bool ok = lwpid ? zv_os_proc_path(path, kPathSize, "/%d/task/%d/stat", pid, lwpid)
                  : zv_os_proc_path(path, kPathSize, "/%d/stat", pid);
  if (!ok) return 0;
  ssize_t n = zv_os_read_file(path, text, sizeof text);
  if (n <= 0) return 0;
  ProcStatLine line;
  if (!zv_os_parse_stat_line(std::string_view(text, static_cast<size_t>(n)), &line)) return 0;
  if (!record) return 1;

  const uint64_t us_per_tick = zv_os_us_per_stat_tick();
  static const uint64_t page_size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  record->pid = pid;
  _copy_name(record->name, sizeof record->name, line.comm);
  record->state = line.state;
  record->ppid = line.ppid;
  record->pgid = line.pgrp;
  record->sid = line.session;
  record->tty = line.tty_nr;
  record->minor_faults = line.minflt;
  record->major_faults = line.majflt;
  record->user_time_us = line.utime * us_per_tick;
  record->system_time_us = line.stime * us_per_tick;
  record->priority = line.priority;
  record->nice = line.nice;
  record->num_threads = line.num_threads;
  record->start_time = zv_start_seconds(zv_os_boot_time(), line.starttime, us_per_tick);
  record->vsize_pages = page_size ? line.vsize / page_size : 0;
  record->rss_pages = line.rss;
  record->image_id = _image_id(line);
  record->kernel_thread = (line.flags & kPfKthread) != 0;
  record->signals = 0;
  record->swaps = 0;
  if (lwpid) {
    record->lwp_id = lwpid;
  } else {
    record->processor = line.processor;
    record->lwp_id = pid;
  }
  return 1;
}

}  // namespace

int zv_os_read_stat(int pid, int lwpid, proc_stat* record) {
  thread_local char path[kPathSize];  // this operation's path buffer
  return _read_stat(pid, lwpid, record, path);
}

int zv_get_stat(int pid, int lwpid, proc_stat* record) {
  thread_local char path[kPathSize];  // this operation's path buffer
  if (!_read_stat(pid, lwpid, record, path)) return 0;
  if (!record) return 1;
  // The io file sits beside the stat file: replace the last component.
  size_t len = strlen(path);
  if (len >= 4 && len + 1 < kPathSize) {
    memcpy(path + len - 4, "io", 3);
    record->block_io = _block_io(path);
  }
  return 1;
}

int zv_os_get_proc_stat(int pid, proc_stat* record) { return zv_get_stat(pid, 0, record); }

int zv_os_get_thread_stat(int pid, int lwpid, proc_stat* record) {
  return zv_get_stat(pid, lwpid, record);
}

int zv_os_get_proc_resident(int pid, uint64_t* pages) {
  thread_local char path[kPathSize];  // this operation's path buffer
  char text[256];
  if (!pages || !zv_os_proc_path(path, kPathSize, "/%d/statm", pid)) return 0;
  ssize_t n = zv_os_read_file(path, text, sizeof text);
  if (n <= 0) return 0;
  return zv_statm_resident(text, static_cast<size_t>(n), pages);
}

uint64_t zv_os_get_proc_starttime(int pid, proc_stat* record) {
  proc_stat own;
  if (!record) {
    memset(&own, 0, sizeof own);
    if (!zv_get_stat(pid, 0, &own)) return 0;
    record = &own;
  }
  return zv_unix_to_1601_us(record->start_time);
}

int zv_os_get_proc_name(int pid, char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  thread_local char path[kPathSize];  // this operation's path buffer
  buffer[0] = '\0';
  if (!zv_os_proc_path(path, kPathSize, "/%d/exe", pid)) return 0;
  ssize_t n = zv_os_read_link(path, buffer, size);
  if (n < 0) return 0;
  for (ssize_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(buffer[i]) >= 128) {
      buffer[i] = '\0';
      break;
    }
  }
  return 1;
}

char* zv_os_get_process_cmdline(int pid) {
  thread_local char path[kPathSize];  // this operation's path buffer
  if (!zv_os_proc_path(path, kPathSize, "/%d/cmdline", pid)) return nullptr;
  thread_local std::string text;
  if (!zv_os_read_whole_file(path, &text)) return nullptr;
  if (text.empty()) {
    // A kernel thread: the short command line, which is empty here too.
    char psargs[kPsargsSize + 1];
    if (_read_psargs(pid, psargs) < 0) return nullptr;
    return strdup(psargs);
  }
  size_t len = text.size() - 1;
  char* result = static_cast<char*>(malloc(len + 1));
  if (!result) return nullptr;
  for (size_t i = 0; i < len; ++i) result[i] = text[i] == '\0' ? ' ' : text[i];
  result[len] = '\0';
  return result;
}

int zv_os_get_proc_cmdline(int pid, char* buffer, size_t size) {
  char psargs[kPsargsSize + 1];
  int len = _read_psargs(pid, psargs);
  if (len < 0) return 0;
  if (buffer && size > 0)
    _copy_name(buffer, size, std::string_view(psargs, static_cast<size_t>(len)));
  return len;
}

int zv_os_get_cmdline_len(int pid) {
  char psargs[kPsargsSize + 1];
  int len = _read_psargs(pid, psargs);
  return len < 0 ? 0 : len;
}

char* zv_os_get_process_user(int pid) {
  std::string_view status;
  int64_t uids[4];
  if (!_read_status(pid, &status) || !_parse_uids(status, uids)) return nullptr;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc = getpwuid_r(static_cast<uid_t>(uids[1]), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_name) return nullptr;
    return strdup(found->pw_name);
  }
}

const char* zv_os_state_word(char letter) {
  switch (letter) {
    case 'R':
      return "run";
    case 'S':
    case 'D':
      return "sleep";
    case 'Z':
      return "zombie";
    case 'T':
    case 't':
      return "stop";
    default:
      return "unknown";
  }
}

int zv_os_get_proc_state(int pid, char* state_out, char* uid_out) {
  if (!state_out || !uid_out) return 0;
  std::string_view status, state;
  int64_t uids[4];
  if (!_read_status(pid, &status) || !zv_os_find_key(status, "State:", &state) || state.empty() ||
      !_parse_uids(status, uids)) {
    return 0;
  }
  snprintf(state_out, ZV_OS_STATE_WORD_SIZE, "%s", zv_os_state_word(state.front()));
  snprintf(uid_out, ZV_OS_UID_LINE_SIZE, "Uid:   %d   %d   %d   %d", static_cast<int>(uids[0]),
           static_cast<int>(uids[1]), static_cast<int>(uids[2]), static_cast<int>(uids[1]));
  return 1;
}

bool zv_os_proc_in_global_zone(int pid) {
  thread_local char path[kPathSize];  // this operation's path buffer
  char own[128], init[128];
  if (!zv_os_proc_path(path, kPathSize, "/%d/ns/pid", pid) ||
      zv_os_read_link(path, own, sizeof own) < 0) {
    return true;
  }
  if (!zv_os_proc_path(path, kPathSize, "/1/ns/pid") ||
      zv_os_read_link(path, init, sizeof init) < 0) {
    return true;
  }
  return strcmp(own, init) == 0;
}

int zv_os_get_stack_size(int pid, uint64_t* size_out) {
  if (size_out) *size_out = 0;
  std::string_view status, value;
  if (!_read_status(pid, &status) || !zv_os_find_key(status, "VmStk:", &value)) return 0;
  FieldTokenizer words(value);
  uint64_t kib = 0;
  if (!words.next_u64(&kib)) return 0;
  if (size_out) *size_out = kib * 1024;
  return 1;
}

int zv_os_get_threadID() { return static_cast<int>(gettid()); }

int zv_os_get_proc_namespace_id(int) { return 0; }

int zv_os_attach_all_procs() { return 1; }
int zv_os_get_proc_info_init() { return 1; }
int zv_os_get_proc_info_deinit() { return 1; }
