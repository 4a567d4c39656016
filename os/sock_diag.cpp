#include "os/sock_diag.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "os/proc_info.h"
#include "os/procfs_reader.h"

namespace {

// One netlink attribute walk over [data, data + len).
template <typename Fn>
void _attributes(const unsigned char* data, size_t len, Fn&& fn) {
  while (len >= NLA_HDRLEN) {
    nlattr a;
    memcpy(&a, data, sizeof a);
    if (a.nla_len < NLA_HDRLEN || a.nla_len > len) return;
    fn(a.nla_type & NLA_TYPE_MASK, data + NLA_HDRLEN, static_cast<size_t>(a.nla_len - NLA_HDRLEN));
    const size_t step = NLA_ALIGN(a.nla_len);
    if (step >= len) return;
    data += step;
    len -= step;
  }
}

// The tracer's state out of an INET_DIAG_SK_BPF_STORAGES attribute.
void _storages(const unsigned char* data, size_t len, SockDiagEntry* e) {
  _attributes(data, len, [&](unsigned type, const unsigned char* storage, size_t size) {
    if (type != SK_DIAG_BPF_STORAGE) return;
    _attributes(storage, size, [&](unsigned inner, const unsigned char* value, size_t n) {
      if (inner != SK_DIAG_BPF_STORAGE_MAP_VALUE || n < sizeof e->trace) return;
      memcpy(&e->trace, value, sizeof e->trace);
      e->has_state = true;
    });
  });
}

void _info(const unsigned char* data, size_t len, SockDiagEntry* e) {
  // An older kernel's tcp_info is shorter: what it lacks stays 0.
  tcp_info info;
  memset(&info, 0, sizeof info);
  memcpy(&info, data, len < sizeof info ? len : sizeof info);
  e->has_info = true;
  e->bytes_sent = info.tcpi_bytes_sent >= info.tcpi_bytes_retrans
                      ? info.tcpi_bytes_sent - info.tcpi_bytes_retrans
                      : 0;
  e->bytes_received = info.tcpi_bytes_received;
  // A received FIN takes one sequence number, which the counter includes.
  if ((e->state == kZvTcpCloseWait || e->state == kZvTcpLastAck || e->state == kZvTcpClosing) &&
      e->bytes_received > 0) {
    --e->bytes_received;
  }
  e->segs_out = info.tcpi_segs_out;
  e->segs_in = info.tcpi_segs_in;
  e->rtt_us = info.tcpi_rtt;
}

}  // namespace

int zv_sock_diag_parse(const unsigned char* data, size_t len, std::vector<SockDiagEntry>* out) {
  while (len >= NLMSG_HDRLEN) {
    nlmsghdr h;
    memcpy(&h, data, sizeof h);
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > len) {
      errno = EBADMSG;
      return -1;
    }
    const unsigned char* body = data + NLMSG_HDRLEN;
    const size_t body_len = h.nlmsg_len - NLMSG_HDRLEN;
    if (h.nlmsg_type == NLMSG_DONE) return 0;
    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr err{};
      memcpy(&err, body, body_len < sizeof err ? body_len : sizeof err);
      errno = err.error < 0 ? -err.error : EPROTO;
      return -1;
    }
    if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY && body_len >= sizeof(inet_diag_msg)) {
      inet_diag_msg m;
      memcpy(&m, body, sizeof m);
      if (m.idiag_family == AF_INET || m.idiag_family == AF_INET6) {
        SockDiagEntry& e = out->emplace_back();
        e.family = m.idiag_family;
        e.state = m.idiag_state;
        memcpy(e.src, m.id.idiag_src, m.idiag_family == AF_INET ? 4 : 16);
        memcpy(e.dst, m.id.idiag_dst, m.idiag_family == AF_INET ? 4 : 16);
        e.sport = ntohs(m.id.idiag_sport);
        e.dport = ntohs(m.id.idiag_dport);
        e.uid = m.idiag_uid;
        e.inode = m.idiag_inode;
        e.cookie = static_cast<uint64_t>(m.id.idiag_cookie[0]) |
                   (static_cast<uint64_t>(m.id.idiag_cookie[1]) << 32);
        const size_t head = NLMSG_ALIGN(sizeof m);
        if (body_len > head) {
          _attributes(body + head, body_len - head, [&](unsigned type, const unsigned char* v, size_t n) {
            if (type == INET_DIAG_INFO) _info(v, n, &e);
            if (type == INET_DIAG_PROTOCOL && n >= 1) e.protocol = v[0];
            if (type == INET_DIAG_SK_BPF_STORAGES) _storages(v, n, &e);
          });
        }
      }
    }
    const size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= len) break;
    data += step;
    len -= step;
  }
  return 1;
}

bool SockDiag::dump(int protocol, int family, uint32_t states, int state_map_fd,
                    std::vector<SockDiagEntry>* out) {
  if (!fd_) {
    fd_.reset(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd_) return false;
  }
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
    nlattr storages;  // INET_DIAG_REQ_SK_BPF_STORAGES, nested:
    nlattr map_fd;    //   SK_DIAG_BPF_STORAGE_REQ_MAP_FD
    uint32_t fd;
  } request;
  memset(&request, 0, sizeof request);
  size_t size = NLMSG_LENGTH(sizeof request.r);
  request.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.h.nlmsg_seq = ++seq_;
  request.r.sdiag_family = static_cast<uint8_t>(family);
  request.r.sdiag_protocol = static_cast<uint8_t>(protocol);
  request.r.idiag_states = states;
  if (protocol == IPPROTO_TCP) request.r.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  if (state_map_fd >= 0) {
    request.storages.nla_type = NLA_F_NESTED | INET_DIAG_REQ_SK_BPF_STORAGES;
    request.storages.nla_len = NLA_HDRLEN + NLA_HDRLEN + sizeof(uint32_t);
    request.map_fd.nla_type = SK_DIAG_BPF_STORAGE_REQ_MAP_FD;
    request.map_fd.nla_len = NLA_HDRLEN + sizeof(uint32_t);
    request.fd = static_cast<uint32_t>(state_map_fd);
    size += request.storages.nla_len;
  }
  request.h.nlmsg_len = static_cast<uint32_t>(size);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_.get(), &request, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return false;
  }
  const size_t first = out->size();
  if (buffer_.empty()) buffer_.resize(64 * 1024);
  for (;;) {
    ssize_t n = recv(fd_.get(), buffer_.data(), buffer_.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EPROTO;
      return false;
    }
    const int r = zv_sock_diag_parse(buffer_.data(), static_cast<size_t>(n), out);
    if (r < 0) {
      // The socket may hold the rest of this dump: start afresh next time.
      const int saved = errno;
      fd_.reset();
      errno = saved;
      return false;
    }
    if (r == 0) break;
  }
  for (size_t i = first; i < out->size(); ++i) {
    if ((*out)[i].protocol == 0) (*out)[i].protocol = static_cast<uint8_t>(protocol);
  }
  return true;
}

bool zv_os_proc_socket_fds(int pid, int64_t start_s, std::vector<ProcSocketFd>* out) {
  char path[4096];
  if (!zv_os_proc_path(path, sizeof path, "/%d", pid)) return false;
  UniqueFd dir(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir) return false;
  // The directory handle stays with this process: once the pid is taken by
  // another, reading through it fails instead of reading the new one.
  UniqueFd stat_fd(openat(dir.get(), "stat", O_RDONLY | O_CLOEXEC));
  if (!stat_fd) return false;
  char text[4096];
  ssize_t n = read(stat_fd.get(), text, sizeof text - 1);
  if (n <= 0) return false;
  ProcStatLine line{};
  if (!zv_os_parse_stat_line(std::string_view(text, static_cast<size_t>(n)), &line)) return false;
  const int64_t started =
      zv_os_boot_time() + static_cast<int64_t>(line.starttime * zv_os_us_per_stat_tick() / 1000000);
  if (started != start_s) return false;
  int fds = openat(dir.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0) return false;
  UniqueDir list(fdopendir(fds));
  if (!list) {
    close(fds);
    return false;
  }
  static constexpr std::string_view kPrefix = "socket:[";
  // Each socket once, at its first (lowest) descriptor: copies made with
  // dup cost a process eight bytes of its table each, and would cost the
  // agent more.
  std::unordered_set<uint64_t> seen;
  while (struct dirent* d = readdir(list.get())) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    char target[64];
    const ssize_t len = readlinkat(dirfd(list.get()), d->d_name, target, sizeof target - 1);
    if (len <= static_cast<ssize_t>(kPrefix.size()) + 1) continue;
    const std::string_view t(target, static_cast<size_t>(len));
    if (t.substr(0, kPrefix.size()) != kPrefix || t.back() != ']') continue;
    uint64_t inode = 0, fd = 0;
    if (!zv_os_parse_u64(t.substr(kPrefix.size(), t.size() - kPrefix.size() - 1), &inode)) continue;
    if (!zv_os_parse_u64(d->d_name, &fd) || fd > INT32_MAX) continue;
    if (!seen.insert(inode).second) continue;
    out->push_back({inode, static_cast<int>(fd)});
  }
  return true;
}
