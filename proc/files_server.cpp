#include "proc/files_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <regex.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>

#include "base/logging.h"
#include "base/time_utils.h"
#include "config/config.h"
#include "config/filters.h"
#include "proc/shm_segment.h"

namespace {

// ---- Socket entries ------------------------------------------------------------

constexpr size_t kTextArea = kZvSockAddrSize - kZvSockAddrText;  // 52 bytes
constexpr uint32_t kUnixSocket = 1u << 19;

template <typename T>
T _get(const unsigned char* p, size_t off) {
  T v;
  memcpy(&v, p + off, sizeof v);
  return v;
}

template <typename T>
void _set(unsigned char* p, size_t off, T v) {
  memcpy(p + off, &v, sizeof v);
}

// The text of a field of size bytes, cut at its first NUL.
std::string _field(const unsigned char* p, size_t size) {
  const char* s = reinterpret_cast<const char*>(p);
  return std::string(s, strnlen(s, size));
}

// Clears a socket entry in the segment: bytes 4 to 255, then the
// descriptor -1 (the library sees a free entry only once it is clean).
void _clear_socket(unsigned char* entry) {
  memset(entry + 4, 0, kZvSocketEntrySize - 4);
  __atomic_store_n(reinterpret_cast<int32_t*>(entry + kZvSockFd), -1, __ATOMIC_RELEASE);
}

struct timeval _timeval(const unsigned char* e, size_t off) {
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(_get<uint64_t>(e, off));
  tv.tv_usec = static_cast<suseconds_t>(_get<uint64_t>(e, off + 8));
  return tv;
}

// Formats the address of the entry copy at addr (84 bytes) into its own
// text area, in the copy and in the segment at shared; answers the family
// result of zv_sock_to_saddr.
int _format_address(unsigned char* addr, unsigned char* shared) {
  const uint16_t family = _get<uint16_t>(addr, 0);
  if (family != 2 && family != 26 && family != kZvFamilyText) return 0;
  char text[kTextArea] = {};
  const int result = zv_sock_to_saddr(addr, text, sizeof text);
  memcpy(addr + kZvSockAddrText, text, sizeof text);
  memcpy(shared + kZvSockAddrText, text, sizeof text);
  return result;
}

// ---- File entries --------------------------------------------------------------

constexpr uint8_t kVerdictMask = 0xC0;
constexpr uint8_t kVerdictMatches = 0x40;
constexpr uint8_t kVerdictNoMatch = 0x80;
constexpr uint8_t kMonitorActivity = 0x3A;
constexpr uint8_t kRenameOld = 0x10;
constexpr uint8_t kRenameNew = 0x20;
constexpr uint8_t kClosed = 0x04;
constexpr size_t kAccessByte = 8;
constexpr size_t kStateByte = 10;

constexpr uint32_t kAcceptedCounts[] = {2, 4, 8, 16, 32, 64};
constexpr uint32_t kAcceptedSizes[] = {40, 48, 100, 128, 200, 336, 880, 2000, 2304};

template <size_t N>
bool _accepted(uint64_t value, const uint32_t (&list)[N]) {
  const auto low = static_cast<uint32_t>(value);
  for (uint32_t v : list) {
    if (v == low) return true;
  }
  return false;
}

// A private copy of a file entry: its header and name.
struct EntryCopy {
  uint64_t id = 0;
  uint8_t access = 0;
  uint8_t state = 0;
  std::string name;
};

uint64_t _open_flags(uint8_t access, uint8_t state) {
  static constexpr uint64_t kAccess[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x4000};
  static constexpr uint64_t kState[] = {0x40, 0x80, 0x100, 0x400, 0x800, 0x1000};
  uint64_t flags = 0;
  for (int b = 0; b < 7; ++b) {
    if (access & (1u << b)) flags |= kAccess[b];
  }
  for (int b = 0; b < 6; ++b) {
    if (state & (1u << b)) flags |= kState[b];
  }
  return flags;
}

// Releases a file entry in the segment: value word and name first, the id
// all ones last.
void _clear_file(unsigned char* entry) {
  memset(entry + 8, 0, 8);
  entry[kZvFileEntryHeader] = '\0';
  __atomic_store_n(reinterpret_cast<uint64_t*>(entry), kZvFileEntryFree, __ATOMIC_RELEASE);
}

struct RegexFree {
  void operator()(regex_t* re) const {
    regfree(re);
    delete re;
  }
};

// The module's state: the pattern mailbox (any thread, under its mutex) and
// what the data collector thread alone uses.
struct FilesServer {
  std::mutex xchange_mutex;
  std::optional<std::string> monitor_xchange;  // posted, not yet taken

  std::string monitor_pattern;
  std::unique_ptr<regex_t, RegexFree> monitor_regex;
  bool monitor_pattern_changed = false;
  // Kept copies in harvest order; the newest is the back.
  std::vector<EntryCopy> move_list;
  std::vector<EntryCopy> g_monitor_list;

  // The verdict of state for name, evaluated again when the pattern changed
  // in this pass or none is cached; the state with the verdict bits.
  uint8_t verdict(uint8_t state, const std::string& name) const {
    if (!monitor_pattern_changed && (state & kVerdictMask) != 0) return state;
    bool matches = false;
    if (monitor_regex) matches = regexec(monitor_regex.get(), name.c_str(), 0, nullptr, 0) != REG_NOMATCH;
    return static_cast<uint8_t>((state & ~kVerdictMask) | (matches ? kVerdictMatches : kVerdictNoMatch));
  }
  static bool monitored(uint8_t state) {
    if ((state & kVerdictMask) != kVerdictMatches) return false;
    return (state & kMonitorActivity) != 0 || (zv_config.file_monitor_read && (state & 0x01));
  }
};

FilesServer& _server() {
  static FilesServer* server = new FilesServer;  // never destroyed: used up to exit
  return *server;
}

void _collect_rename(std::vector<FileSnapshot>& list, const EntryCopy& a, const EntryCopy& b) {
  const EntryCopy* old_half = nullptr;
  const EntryCopy* new_half = nullptr;
  if ((a.state & kRenameOld) && (b.state & kRenameNew)) {
    old_half = &a;
    new_half = &b;
  } else if ((b.state & kRenameOld) && (a.state & kRenameNew)) {
    old_half = &b;
    new_half = &a;
  } else {
    return;
  }
  FileSnapshot f;
  f.moved = true;
  f.name = old_half->name;
  f.new_name = new_half->name;
  f.open_flags = 0;
  list.push_back(std::move(f));
}

}  // namespace

// ---- Sockets ------------------------------------------------------------------------

int zv_sock_to_saddr(const unsigned char* address, char* buffer, size_t size) {
  if (!address || !buffer || size == 0) return 0;
  const uint16_t family = _get<uint16_t>(address, 0);
  if (family == 2) {
    if (!inet_ntop(AF_INET, address + kZvSockAddrV4, buffer, static_cast<socklen_t>(size))) buffer[0] = '\0';
    return 1;
  }
  if (family == 26) {
    if (!inet_ntop(AF_INET6, address + kZvSockAddrV6, buffer, static_cast<socklen_t>(size))) buffer[0] = '\0';
    return 2;
  }
  if (family == kZvFamilyText) {
    const char* text = reinterpret_cast<const char*>(address + kZvSockAddrTextInline);
    size_t n = strnlen(text, kZvSockAddrTextInlineMax);
    if (n > size - 1) n = size - 1;
    memmove(buffer, text, n);
    buffer[n] = '\0';
  }
  return 0;
}

uint64_t _socket_time_adjust(const unsigned char* process, const struct timeval& tv) {
  (void)process;
  return zv_time_convert_to_win_epoch_100ns(tv);
}

bool zv_harvest_socks(ProcessSnapshot& snapshot, unsigned char* sockets, size_t len,
                      const unsigned char* process, size_t process_len) {
  if (!sockets || len < kZvSocketsTableLen) return false;
  uint64_t exit_us = 0;
  if (process && process_len >= kZvProcTail + kZvTailExitTime + 8) {
    exit_us = _get<uint64_t>(process, kZvProcTail + kZvTailExitTime);
  }
  size_t free_count = 0;
  for (size_t i = 0; i < kZvSocketsPerRecord; ++i) {
    unsigned char* shared = sockets + kZvSocketsEntries + i * kZvSocketEntrySize;
    // One copy of the entry: the library goes on writing meanwhile.
    unsigned char e[kZvSocketEntrySize];
    memcpy(e, shared, sizeof e);
    const int32_t fd = _get<int32_t>(e, kZvSockFd);
    uint32_t flags = _get<uint32_t>(e, kZvSockFlags);
    if (fd == -1) {
      ++free_count;
      continue;
    }
    if (fd < 0 && ((flags >> 12) & 3) == 1) {
      _clear_socket(shared);
      ++free_count;
      continue;
    }
    if (!snapshot.running && ((flags >> 4) & 3) == 1) {
      struct timeval tv {};
      zv_msecs_to_timeval(exit_us, &tv);
      _set<uint64_t>(e, kZvSockCloseTime, static_cast<uint64_t>(tv.tv_sec));
      _set<uint64_t>(e, kZvSockCloseTime + 8, static_cast<uint64_t>(tv.tv_usec));
      memcpy(shared + kZvSockCloseTime, e + kZvSockCloseTime, 16);
      flags = (flags & ~0x30u) | 0x20u;
      _set<uint32_t>(shared, kZvSockFlags, flags);
    }
    const uint32_t state = (flags >> 4) & 3;
    if (state != 1 && state != 2) continue;

    TransactionSnapshot t;
    int32_t low = fd & 0x7FFFFFFF;
    if (low & 0x40000000) low = static_cast<int32_t>(static_cast<uint32_t>(low) | 0x80000000u);
    t.socket_descriptor = static_cast<uint64_t>(static_cast<int64_t>(low));
    t.sock_flags = flags;
    t.accept_time = _socket_time_adjust(process, _timeval(e, kZvSockOpenTime));
    const int source_family = _format_address(e + kZvSockSource, shared + kZvSockSource);
    flags = (flags & ~(7u << 6)) | (static_cast<uint32_t>(source_family) << 6);
    if (!(flags & kUnixSocket)) t.sock_ip = _field(e + kZvSockSource + kZvSockAddrText, kTextArea);
    t.sock_port = ntohs(_get<uint16_t>(e, kZvSockSource + kZvSockAddrPort));
    const int peer_family = _format_address(e + kZvSockPeer, shared + kZvSockPeer);
    flags = (flags & ~(7u << 9)) | (static_cast<uint32_t>(peer_family) << 9);
    t.peer_ip = _field(e + kZvSockPeer + kZvSockAddrText, kTextArea);
    t.peer_port = ntohs(_get<uint16_t>(e, kZvSockPeer + kZvSockAddrPort));
    if (flags & kUnixSocket) {
      const std::string inode = _field(e + kZvSockSource + kZvSockAddrText, kTextArea);
      t.inode = strtoull(inode.c_str(), nullptr, 10);
      t.is_unix = true;
    }
    const uint32_t protocol = flags & 0xF;
    t.type = protocol == 1 ? 1 : protocol == 2 ? 0 : 3;
    const uint32_t role = (flags >> 12) & 3;
    if (role == 1) {
      t.role = 0;
    } else if (role == 2) {
      t.role = 1;
    } else {
      t.role = (protocol == 2 && ((flags >> 14) & 3) == 2) ? 1 : 2;
    }
    t.read = _get<uint64_t>(e, kZvSockRead);
    t.sent = _get<uint64_t>(e, kZvSockWrite);
    t.thread_id = static_cast<uint32_t>(_get<uint64_t>(e, kZvSockTid));
    t.total_response_time = _get<uint64_t>(e, kZvSockRespTime);
    t.responses = _get<uint32_t>(e, kZvSockRespCount);
    _set<uint32_t>(shared, kZvSockFlags, flags);
    _set<uint64_t>(shared, kZvSockRead, 0);
    _set<uint64_t>(shared, kZvSockWrite, 0);
    _set<uint64_t>(shared, kZvSockRespTime, 0);
    _set<uint32_t>(shared, kZvSockRespCount, 0);
    if (state == 2) {
      t.close_time = _socket_time_adjust(process, _timeval(e, kZvSockCloseTime));
      t.open = false;
      _clear_socket(shared);
      ++free_count;
    } else {
      t.close_time = 0;
      t.open = true;
    }
    if ((t.sock_port != 0 || t.peer_port != 0) &&
        agent_utils::zv_source_peer_info(t.sock_ip.c_str(), t.sock_port, t.peer_ip.c_str(), t.peer_port)) {
      snapshot.transactions.push_back(std::move(t));
    }
  }
  return free_count == kZvSocketsPerRecord;
}

// ---- Files ------------------------------------------------------------------------------

bool zv_harvest_filenames(std::vector<FileSnapshot>& list, unsigned char* files, size_t len,
                          bool release, int32_t pid) {
  if (!files || len < kZvFnamesTableStart) {
    zv_log(ZV_LOG_ERR, 60, "FNAMES record of pid %d shorter than its header", pid);
    return false;
  }
  const uint64_t count = _get<uint64_t>(files, kZvFnamesCount);
  const uint64_t size = _get<uint64_t>(files, kZvFnamesNameSize);
  if (!_accepted(count, kAcceptedCounts)) {
    zv_log(ZV_LOG_ERR, 60, "Unexpected entrycount %d while procesing files for pid %d",
           static_cast<int>(count), pid);
    return false;
  }
  if (!_accepted(size, kAcceptedSizes)) {
    zv_log(ZV_LOG_ERR, 60, "Unexpected entrysize %d while procesing files for pid %d",
           static_cast<int>(size), pid);
    return false;
  }
  // Only the low 32 bits were compared: the high ones must not make the table
  // run past the data.
  uint64_t entry = 0, table = 0;
  if (__builtin_add_overflow(size, kZvFileEntryHeader, &entry) ||
      __builtin_mul_overflow(count, entry, &table) ||
      __builtin_add_overflow(table, kZvFnamesTableStart, &table) || table > len) {
    zv_log(ZV_LOG_ERR, 60, "FNAMES record of pid %d: %llu entries of %llu bytes do not fit in %zu",
           pid, static_cast<unsigned long long>(count), static_cast<unsigned long long>(size), len);
    return false;
  }
  FilesServer& s = _server();
  const size_t n = static_cast<size_t>(count);
  const size_t name_size = static_cast<size_t>(size);
  size_t free_count = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char* shared = files + kZvFnamesTableStart + i * static_cast<size_t>(entry);
    unsigned char header[kZvFileEntryHeader];
    memcpy(header, shared, sizeof header);
    EntryCopy c;
    c.id = _get<uint64_t>(header, 0);
    if (c.id == kZvFileEntryFree) {
      ++free_count;
      continue;
    }
    c.access = header[kAccessByte];
    c.state = header[kStateByte];
    try {
      c.name = _field(shared + kZvFileEntryHeader, name_size);
    } catch (const std::bad_alloc&) {
      c.name.clear();
    }
    if (c.state & (kRenameOld | kRenameNew)) {
      try {
        s.move_list.push_back(std::move(c));
      } catch (const std::bad_alloc&) {
        zv_log(ZV_LOG_ERR, 0, "Out of memory");
      }
      if (release) _clear_file(shared);
      continue;
    }
    const uint8_t state = s.verdict(c.state, c.name);
    if (state != c.state) {
      shared[kStateByte] = state;
      c.state = state;
    }
    if (FilesServer::monitored(state)) {
      try {
        s.g_monitor_list.push_back(c);
      } catch (const std::bad_alloc&) {
        zv_log(ZV_LOG_ERR, 0, "malloc failed");
      }
    } else {
      FileSnapshot f;
      f.moved = false;
      f.name = c.name;
      f.open_flags = _open_flags(c.access, state);
      list.push_back(std::move(f));
    }
    if (release) {
      if (state & kClosed) {
        _clear_file(shared);
        ++free_count;
      } else {
        shared[kStateByte] = static_cast<uint8_t>(state & ~0x03);
      }
    }
  }
  return free_count == n;
}

void zv_populate_file_monitor(ProcessSnapshot& snapshot) {
  FilesServer& s = _server();
  for (auto it = s.g_monitor_list.rbegin(); it != s.g_monitor_list.rend(); ++it) {
    FileSnapshot f;
    f.moved = false;
    f.name = std::move(it->name);
    f.open_flags = _open_flags(it->access, it->state);
    snapshot.file_monitor.push_back(std::move(f));
  }
  s.g_monitor_list.clear();
  s.g_monitor_list.shrink_to_fit();
  zv_harvest_movelist(snapshot.file_monitor, true);
}

void zv_harvest_movelist(std::vector<FileSnapshot>& list, bool monitor) {
  FilesServer& s = _server();
  std::vector<EntryCopy>& moves = s.move_list;
  // Head first means newest first: position k of the walk is moves[size-1-k].
  // partner[i] is the next node after i in walk order with the same id,
  // found in one pass from the walk's end (the oldest) with a map of the
  // latest node seen per id.
  const size_t count = moves.size();
  constexpr size_t kNone = SIZE_MAX;
  std::vector<size_t> partner(count, kNone);
  {
    std::unordered_map<uint64_t, size_t> seen;
    seen.reserve(count);
    for (size_t i = 0; i < count; ++i) {  // oldest first: the end of the walk
      auto [it, fresh] = seen.try_emplace(moves[i].id, i);
      if (!fresh) {
        partner[i] = it->second;
        it->second = i;
      }
    }
  }
  for (size_t k = 0; k < count; ++k) {
    const size_t a = count - 1 - k;
    if (partner[a] == kNone) continue;
    EntryCopy& first = moves[a];
    EntryCopy& second = moves[partner[a]];
    first.state = s.verdict(first.state, first.name);
    bool is_monitored = FilesServer::monitored(first.state);
    if (!is_monitored) {
      second.state = s.verdict(second.state, second.name);
      is_monitored = FilesServer::monitored(second.state);
    }
    if (is_monitored == monitor) _collect_rename(list, first, second);
  }
  if (monitor) {
    moves.clear();
    moves.shrink_to_fit();
  }
}

// ---- The pattern ---------------------------------------------------------------------------

void zv_monitor_config(const char* pattern) {
  FilesServer& s = _server();
  std::lock_guard<std::mutex> lock(s.xchange_mutex);
  s.monitor_xchange = std::string(pattern ? pattern : "");
}

void zv_monitor_output_start() {
  FilesServer& s = _server();
  std::optional<std::string> posted;
  {
    std::lock_guard<std::mutex> lock(s.xchange_mutex);
    posted.swap(s.monitor_xchange);
  }
  if (!posted) {
    s.monitor_pattern_changed = false;
    return;
  }
  s.monitor_pattern_changed = true;
  s.monitor_pattern.clear();
  s.monitor_regex.reset();
  if (posted->empty()) return;
  auto re = std::unique_ptr<regex_t, RegexFree>(new regex_t);
  if (regcomp(re.get(), posted->c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0) {
    // regcomp leaves nothing to regfree: only the object goes.
    delete re.release();
    return;
  }
  s.monitor_regex = std::move(re);
  s.monitor_pattern = std::move(*posted);
}

std::string zv_monitor_pattern() { return _server().monitor_pattern; }

size_t zv_monitor_pending() {
  FilesServer& s = _server();
  return s.move_list.size() + s.g_monitor_list.size();
}
