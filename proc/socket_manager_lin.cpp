#include "proc/socket_manager_lin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/logging.h"
#include "base/time_utils.h"
#include "config/config.h"
#include "config/filters.h"
#include "os/proc_info.h"
#include "proc/polled_process_manager_lin.h"
#include "proc/proc_tree.h"

namespace {

// How long a process of the record segment is remembered after it left the
// tree (100-ns units): ends of its connections that come later are still
// the library's.
constexpr uint64_t kInterceptedMemory = 600ull * 10000000ull;
// Retired connections remembered at most.
constexpr size_t kMaxRetired = 65536;
// Periods that the end of a connection of a process not yet discovered
// waits for its sample.
constexpr int kPendingPeriods = 2;

// The text of an address; an IPv4 address mapped into IPv6 (a dual-stack
// socket talking IPv4) is written as IPv4, as the filters expect.
std::string _address(uint8_t family, const uint8_t* a) {
  char text[INET6_ADDRSTRLEN] = "";
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (family == AF_INET6 && memcmp(a, kMapped, sizeof kMapped) != 0) {
    inet_ntop(AF_INET6, a, text, sizeof text);
  } else {
    inet_ntop(AF_INET, family == AF_INET6 ? a + 12 : a, text, sizeof text);
  }
  return text;
}

// A CLOCK_BOOTTIME moment of the reading's clock in wall 100-ns units.
uint64_t _wall(uint64_t now_100ns, uint64_t now_boot_ns, uint64_t boot_ns) {
  if (boot_ns == 0 || boot_ns > now_boot_ns) return now_100ns;
  const uint64_t back = (now_boot_ns - boot_ns) / 100;
  return back < now_100ns ? now_100ns - back : now_100ns;
}

// A process start on CLOCK_BOOTTIME (the tracer's) as the agent's start
// time (microseconds since 1601, in whole seconds as the stat file gives).
uint64_t _start_us(uint64_t start_boot_ns) {
  static const uint64_t hz = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  const uint64_t ticks = hz ? start_boot_ns / (1000000000ull / hz) : 0;
  const int64_t seconds = zv_os_boot_time() + static_cast<int64_t>(ticks * zv_os_us_per_stat_tick() / 1000000);
  return static_cast<uint64_t>(seconds) * 1000000ull + ZV_WIN_EPOCH_OFFSET_US;
}

uint64_t _key(const ProcessSnapshot& s) {
  return zv_proc_key(static_cast<uint32_t>(s.pid), s.create_time / 10);
}

uint64_t _grown(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

std::string _text(const char* chars, size_t size) { return std::string(chars, strnlen(chars, size)); }

}  // namespace

// ---- One period ---------------------------------------------------------------------------

bool PolledSocketManager::_start_trace() {
  std::string why;
  if (trace_.start(&why)) {
    zv_log(ZV_LOG_INFO, 0, "non-intercepted sockets: socket diagnostics and the eBPF connection tracer");
    return true;
  }
  zv_log(ZV_LOG_INFO, 0, "non-intercepted sockets: socket diagnostics only (eBPF: %s)", why.c_str());
  return false;
}

void PolledSocketManager::sample(std::list<ProcessSnapshot>& samples, ProcTree& tree,
                                 const TaskManager& known) {
  const bool tcp = zv_config.non_intercepted_tcp;
  const bool udp = zv_config.non_intercepted_udp;
  if (!tcp && !udp) {
    if (started_) zv_log(ZV_LOG_INFO, 0, "non-intercepted sockets: off");
    trace_.stop();
    conns_.clear();
    pending_.clear();
    started_ = false;
    return;
  }
  if (!started_) {
    started_ = true;
    if (tcp) {
      _start_trace();
    } else {
      zv_log(ZV_LOG_INFO, 0, "non-intercepted sockets: socket diagnostics (UDP only)");
    }
  }
  Reading r;
  r.now_100ns = zv_time_since_win_epoch_100ns();
  struct timespec boot {};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  r.now_boot_ns = static_cast<uint64_t>(boot.tv_sec) * 1000000000ull + static_cast<uint64_t>(boot.tv_nsec);

  // The descriptors first: a connection that closes after the walk is
  // still in the dump or its end in the ring, never lost between the two.
  for (const ProcessSnapshot& s : samples) {
    if (!s.running) continue;
    const uint64_t start_us = s.create_time / 10;
    if (start_us < ZV_WIN_EPOCH_OFFSET_US) continue;
    const int64_t start_s = static_cast<int64_t>((start_us - ZV_WIN_EPOCH_OFFSET_US) / 1000000);
    std::vector<ProcSocketFd> fds;
    if (zv_os_proc_socket_fds(static_cast<int>(s.pid), start_s, &fds) && !fds.empty()) {
      r.fds[_key(s)] = std::move(fds);
    }
  }
  const int state_fd = trace_.state_map_fd();
  const struct {
    bool on;
    int protocol, family;
    uint32_t states;
    const char* name;
  } dumps[] = {
      {tcp, IPPROTO_TCP, AF_INET, kZvTcpStates, "TCP/IPv4"},
      {tcp, IPPROTO_TCP, AF_INET6, kZvTcpStates, "TCP/IPv6"},
      {udp, IPPROTO_UDP, AF_INET, 0xFFFu, "UDP/IPv4"},
      {udp, IPPROTO_UDP, AF_INET6, 0xFFFu, "UDP/IPv6"},
  };
  for (const auto& d : dumps) {
    if (!d.on) continue;
    if (!diag_.dump(d.protocol, d.family, d.states, d.protocol == IPPROTO_TCP ? state_fd : -1, &r.sockets)) {
      zv_log(ZV_LOG_ERR, 3600, "socket diagnostics of %s: %s", d.name, strerror(errno));
    }
  }
  if (trace_.active()) {
    trace_.drain([&](const zv_sock_end& e) { r.ends.push_back(e); });
    r.lost = trace_.lost();
  }
  // The processes of the record segment, remembered a while.
  for (const auto& item : tree.items()) intercepted_[item.first] = r.now_100ns;
  for (auto it = intercepted_.begin(); it != intercepted_.end();) {
    it = it->second + kInterceptedMemory < r.now_100ns ? intercepted_.erase(it) : std::next(it);
  }
  absorb(r, samples, [&](uint32_t pid, uint64_t start_us) {
    if (tree.contains(zv_proc_key(pid, start_us))) return Owner::kIntercepted;
    proc_stat st{};
    if (zv_os_read_stat(static_cast<int>(pid), 0, &st) &&
        zv_os_get_proc_starttime(static_cast<int>(pid), &st) == start_us) {
      // Known without a sample: left out by the filters, or not ours.
      return known.find(pid) ? Owner::kIntercepted : Owner::kAlive;
    }
    return Owner::kGone;
  });
}

PolledSocketManager::Conn* PolledSocketManager::_new_conn(uint64_t cookie, uint64_t owner,
                                                          const SockDiagEntry* entry,
                                                          const zv_sock_end* end, uint64_t now_100ns) {
  if (conns_.size() >= kMaxConnections) {
    if (!full_logged_) {
      zv_log(ZV_LOG_WARN, 0, "non-intercepted sockets: more than %zu connections, the rest left out",
             kMaxConnections);
      full_logged_ = true;
    }
    return nullptr;
  }
  Conn& c = conns_[cookie];
  c.owner = owner;
  c.accept_time = now_100ns;
  const uint8_t* src;
  const uint8_t* dst;
  if (entry) {
    c.tcp = entry->protocol != IPPROTO_UDP;
    c.family = entry->family;
    c.sport = entry->sport;
    c.dport = entry->dport;
    src = entry->src;
    dst = entry->dst;
  } else {
    c.family = static_cast<uint8_t>(end->family);
    c.sport = end->sport;
    c.dport = end->dport;
    src = end->saddr;
    dst = end->daddr;
    c.role = end->role == ZV_TRACE_CLIENT ? 0 : end->role == ZV_TRACE_SERVER ? 1 : 2;
  }
  c.sock_ip = _address(c.family, src);
  c.peer_ip = _address(c.family, dst);
  c.keep = (c.sport != 0 || c.dport != 0) &&
           agent_utils::zv_source_peer_info(c.sock_ip.c_str(), c.sport, c.peer_ip.c_str(), c.dport);
  return &c;
}

void PolledSocketManager::_take_counters(Conn& c, uint64_t sent, uint64_t read, uint32_t responses,
                                         uint64_t resp_ns) {
  c.sent += _grown(sent, c.base_sent);
  c.read += _grown(read, c.base_read);
  if (responses > c.base_responses) c.responses += responses - c.base_responses;
  c.resp_us += _grown(resp_ns, c.base_resp_ns) / 1000;
  if (sent > c.base_sent) c.base_sent = sent;
  if (read > c.base_read) c.base_read = read;
  if (responses > c.base_responses) c.base_responses = responses;
  if (resp_ns > c.base_resp_ns) c.base_resp_ns = resp_ns;
}

void PolledSocketManager::_retire(uint64_t cookie) {
  if (!retired_.insert(cookie).second) return;
  retired_order_.push_back(cookie);
  while (retired_order_.size() > kMaxRetired) {
    retired_.erase(retired_order_.front());
    retired_order_.pop_front();
  }
}

bool PolledSocketManager::_end(const zv_sock_end& e, const Reading& r, std::list<ProcessSnapshot>& samples,
                               const Classify& classify, bool last_try) {
  const uint64_t end_time = _wall(r.now_100ns, r.now_boot_ns, e.end_ns);
  auto it = conns_.find(e.cookie);
  if (it != conns_.end()) {
    Conn& c = it->second;
    if (c.open) {
      _take_counters(c, e.sent, e.received, e.responses, e.resp_total_ns);
      c.open = false;
      c.close_time = end_time;
      if (c.role == 2) c.role = e.role == ZV_TRACE_CLIENT ? 0 : 1;
      c.seen = true;
    }
    return true;
  }
  if (retired_.erase(e.cookie)) return true;  // ended for its program already
  if (e.tgid == 0) return true;                // never used by a program
  const uint64_t start_us = _start_us(e.proc_start_ns);
  const uint64_t key = zv_proc_key(e.tgid, start_us);
  ProcessSnapshot* owner = nullptr;
  for (ProcessSnapshot& s : samples) {
    if (s.pid == e.tgid && s.create_time == start_us * 10) {
      owner = &s;
      break;
    }
  }
  if (!owner) {
    if (intercepted_.count(key)) return true;
    switch (classify(e.tgid, start_us)) {
      case Owner::kIntercepted:
        return true;
      case Owner::kAlive:
        return last_try;  // wait for its discovery
      case Owner::kGone:
        break;
    }
    // A process that came and went between two periods: known by its
    // command name alone.
    const std::string name = _text(e.comm, sizeof e.comm);
    if (name.empty() || agent_utils::zv_check_exclude(name.c_str())) return true;
    ProcessSnapshot& s = samples.emplace_back();
    s.pid = e.tgid;
    s.create_time = start_us * 10;
    s.name = name;
    s.command_line = name;
    s.running = false;
    s.exit_time = end_time;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(e.uid, &pw, buffer, sizeof buffer, &found) == 0 && found) s.user = found->pw_name;
    owner = &s;
  } else if (!owner->running && owner->exit_time < end_time) {
    owner->exit_time = end_time;  // one of its own, as above
  }
  Conn* c = _new_conn(e.cookie, key, nullptr, &e, r.now_100ns);
  if (!c) return true;
  c->accept_time = _wall(r.now_100ns, r.now_boot_ns, e.born_ns);
  _take_counters(*c, e.sent, e.received, e.responses, e.resp_total_ns);
  c->open = false;
  c->close_time = end_time;
  c->seen = true;
  return true;
}

// The count differs from one period to the next, so the log's own repeat
// test would let every one through: at most one warning an hour, with every
// end lost since the one before.
void PolledSocketManager::_warn_lost(const Reading& r) {
  constexpr uint64_t kHour = 3600ull * 10000000ull;
  if (r.lost <= lost_warned_) return;
  if (lost_warned_at_ != 0 && r.now_100ns >= lost_warned_at_ && r.now_100ns - lost_warned_at_ < kHour) return;
  zv_log(ZV_LOG_WARN, 0, "connection tracer: %llu connection ends lost (ring buffer full)",
         static_cast<unsigned long long>(r.lost - lost_warned_));
  lost_warned_ = r.lost;
  lost_warned_at_ = r.now_100ns == 0 ? 1 : r.now_100ns;
}

void PolledSocketManager::absorb(Reading& r, std::list<ProcessSnapshot>& samples, const Classify& classify) {
  _warn_lost(r);
  for (auto& [cookie, c] : conns_) c.seen = false;
  // Sockets by inode, and the local ports that something listens on.
  std::unordered_map<uint64_t, size_t> by_inode;
  by_inode.reserve(r.sockets.size());
  std::unordered_set<uint16_t> listening;
  for (size_t i = 0; i < r.sockets.size(); ++i) {
    const SockDiagEntry& e = r.sockets[i];
    if (e.protocol == IPPROTO_TCP && e.state == kZvTcpListen) {
      listening.insert(e.sport);
      continue;
    }
    if (e.inode != 0) by_inode.emplace(e.inode, i);
  }
  // The holder of each socket: its present owner while that one keeps it,
  // else the tracked process with the lowest key.
  struct Holder {
    uint64_t key = 0;
    int fd = 0;
    bool owner = false;
  };
  std::vector<Holder> holders(r.sockets.size());
  for (const auto& [key, fds] : r.fds) {
    for (const ProcSocketFd& f : fds) {
      auto at = by_inode.find(f.inode);
      if (at == by_inode.end()) continue;
      Holder& h = holders[at->second];
      if (h.owner) continue;
      auto c = conns_.find(r.sockets[at->second].cookie);
      const bool is_owner = c != conns_.end() && c->second.owner == key;
      if (is_owner || h.key == 0 || key < h.key) h = {key, f.fd, is_owner};
    }
  }
  for (size_t i = 0; i < r.sockets.size(); ++i) {
    const SockDiagEntry& e = r.sockets[i];
    if (e.protocol == IPPROTO_TCP && e.state == kZvTcpListen) continue;
    const Holder& h = holders[i];
    auto it = conns_.find(e.cookie);
    Conn* c = it == conns_.end() ? nullptr : &it->second;
    if (h.key == 0) {
      // Nobody of ours holds it (any more): its last counters still count.
      if (c && c->open && e.has_info) {
        _take_counters(*c, e.bytes_sent, e.bytes_received,
                       e.has_state ? e.trace.responses : c->base_responses,
                       e.has_state ? e.trace.resp_total_ns : c->base_resp_ns);
      }
      continue;
    }
    if (!c) {
      c = _new_conn(e.cookie, h.key, &e, nullptr, r.now_100ns);
      if (!c) continue;
      c->fd = h.fd;
      if (e.has_state && e.trace.born_ns) c->accept_time = _wall(r.now_100ns, r.now_boot_ns, e.trace.born_ns);
      if (!c->tcp) {
        c->role = e.dport != 0 ? 0 : 1;  // connected, or bound and receiving
      } else if (e.has_state && e.trace.role) {
        c->role = e.trace.role == ZV_TRACE_CLIENT ? 0 : 1;
      } else {
        c->role = listening.count(e.sport) ? 1 : 0;
      }
    } else if (!c->open) {
      continue;
    } else if (c->owner != h.key) {
      c->owner = h.key;  // the first owner let go of it
      c->fd = h.fd;
    }
    c->seen = true;
    if (e.has_info) {
      _take_counters(*c, e.bytes_sent, e.bytes_received,
                     e.has_state ? e.trace.responses : c->base_responses,
                     e.has_state ? e.trace.resp_total_ns : c->base_resp_ns);
    }
  }
  // The ends of connections: those waiting for their process first.
  std::vector<Pending> waiting;
  waiting.swap(pending_);
  for (Pending& p : waiting) {
    if (!_end(p.end, r, samples, classify, p.age + 1 >= kPendingPeriods)) {
      ++p.age;
      pending_.push_back(p);
    }
  }
  for (const zv_sock_end& e : r.ends) {
    if (!_end(e, r, samples, classify, false)) pending_.push_back({e, 0});
  }
  // What no one of ours holds any more has ended for its program.
  for (auto& [cookie, c] : conns_) {
    if (!c.open || c.seen) continue;
    c.open = false;
    c.close_time = r.now_100ns;
    if (trace_.active()) _retire(cookie);
  }
}

// ---- Reports --------------------------------------------------------------------------------

void PolledSocketManager::prepare() {
  by_owner_.clear();
  for (const auto& [cookie, c] : conns_) {
    if (c.keep) by_owner_[c.owner].push_back(&c);
  }
}

void PolledSocketManager::add_sockets(ProcessSnapshot& sample) {
  auto it = by_owner_.find(_key(sample));
  if (it == by_owner_.end()) return;
  if (!agent_utils::zv_access_pass(sample.name.c_str(), zv_config.socket_info)) return;
  for (const Conn* c : it->second) {
    TransactionSnapshot& t = sample.transactions.emplace_back();
    t.non_intercepted = true;
    t.open = c->open;
    t.type = c->tcp ? 1 : 0;
    t.role = c->role;
    t.socket_descriptor = static_cast<uint64_t>(c->fd);
    t.accept_time = c->accept_time;
    t.close_time = c->open ? 0 : c->close_time;
    t.sock_ip = c->sock_ip;
    t.sock_port = c->sport;
    t.peer_ip = c->peer_ip;
    t.peer_port = c->dport;
    t.sent = c->sent;
    t.read = c->read;
    t.responses = c->responses;
    t.total_response_time = c->resp_us;
    // The flag word of the library's sockets: protocol, state, families,
    // role and origin.
    const uint32_t family = c->sock_ip.find(':') != std::string::npos ? 2 : 1;
    const uint32_t role = c->role == 0 ? 1 : c->role == 1 ? 2 : 0;
    t.sock_flags = (c->tcp ? 1u : 2u) | ((c->open ? 1u : 2u) << 4) | (family << 6) | (family << 9) |
                   (role << 12) | (role << 14);
  }
}

void PolledSocketManager::clear() {
  by_owner_.clear();
  for (auto it = conns_.begin(); it != conns_.end();) {
    Conn& c = it->second;
    if (!c.open) {
      it = conns_.erase(it);
      continue;
    }
    c.sent = c.read = c.resp_us = 0;
    c.responses = 0;
    ++it;
  }
}
