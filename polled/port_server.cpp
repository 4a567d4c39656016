#include "polled/port_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "os/os.h"
#include "output/json_out.h"
#include "polled/java_runtime.h"
#include "util/fd.h"
#include "util/json.h"
#include "util/path_utils.h"
#include "util/string_set.h"

namespace {

// Connections held at once; more are closed at once.
constexpr size_t kMaxClients = 256;
// Connections held at once from one peer uid (a user has one daemon; a few
// more for one that restarts); more are closed at once.
constexpr size_t kMaxClientsPerUser = 4;
// Largest payload taken before a connection has identified itself as the
// daemon of a user (an identification is a few dozen bytes).
constexpr uint32_t kMaxUnidentifiedMessage = 4096;
// A bean list collection that some daemon never answers ends after this.
constexpr int kBeanListWaitMs = 30000;
// A daemon that does not read its messages holds a send at most this long.
constexpr int kSendTimeoutSeconds = 2;

// A connection that has not identified itself by then is closed; so is an
// identified one whose message in progress has not grown for the stall
// time. Tests shorten them.
std::atomic<int> g_identify_ms{5000};
std::atomic<int> g_stall_ms{60000};

ZvJmxCommandSource g_command_source = nullptr;
ZvJmxResultSink g_result_sink = nullptr;
ZvJmxLauncher g_launcher = nullptr;

std::atomic<bool> g_waitingForBeanListResponses{false};
std::atomic<int> g_listening_port{0};

// ---- Small helpers ----------------------------------------------------------

bool _write_all(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool _read_all(int fd, void* data, size_t length) {
  char* p = static_cast<char*>(data);
  while (length > 0) {
    ssize_t n = recv(fd, p, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// ---- The client table -------------------------------------------------------

struct JmxClient {
  int sock = -1;  // -1: launched, not connected yet
  int kind = 0;   // 1: identified "JMX Client" (or launched placeholder)
  int pid = 0;
  std::string user;
  int flags = 0;  // bit 0 configuration to send, bit 1 bean list to request, bit 2 stop
  JsonNode* bean_list = nullptr;
  uid_t peer_uid = static_cast<uid_t>(-1);
  MessageReader reader{kMaxUnidentifiedMessage};
  // When it connected, and when its message in progress last grew.
  std::chrono::steady_clock::time_point connected{}, progressed{};
  ~JmxClient() {
    if (sock >= 0) close(sock);
    zv_json_delete(bean_list);
  }
};

// The owner of a loopback TCP connection as seen from the server side: the
// entry of /proc/net/tcp (or of tcp6, for a client on a dual-stack socket
// with an IPv4-mapped address, as Java's are) whose local address is the
// peer's and whose remote address is ours.
bool _parse_address(const char* text, uint32_t* address, unsigned* port) {
  // "0100007F:1F90", or in tcp6 "0000000000000000FFFF00000100007F:1F90".
  const char* colon = strchr(text, ':');
  if (!colon) return false;
  size_t hex = static_cast<size_t>(colon - text);
  if (hex == 32) {
    if (strncmp(text, "0000000000000000FFFF0000", 24) != 0) return false;
    text += 24;
    hex = 8;
  }
  if (hex != 8) return false;
  char part[9] = {};
  memcpy(part, text, 8);
  *address = static_cast<uint32_t>(strtoul(part, nullptr, 16));
  *port = static_cast<unsigned>(strtoul(colon + 1, nullptr, 16));
  return true;
}

// The same from the kernel's socket diagnostics: one exact lookup of the
// client's socket (its source is our peer, its destination us), so that a
// host with many connections costs an accept no more than one with few.
bool _tcp_peer_uid_diag(const sockaddr_in& local, const sockaddr_in& peer, uid_t* uid) {
  UniqueFd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0U;
  ask.request.id.idiag_sport = peer.sin_port;
  ask.request.id.idiag_dport = local.sin_port;
  ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    return false;
  }
  alignas(nlmsghdr) char answer[8192];
  ssize_t n;
  do {
    n = recv(nl.get(), answer, sizeof answer, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, static_cast<unsigned>(n));
       h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return false;
    }
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (m->id.idiag_sport != peer.sin_port || m->id.idiag_dport != local.sin_port) return false;
    *uid = static_cast<uid_t>(m->idiag_uid);
    return true;
  }
  return false;
}

bool _tcp_peer_uid(int sock, uid_t* uid) {
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  len = sizeof peer;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  if (_tcp_peer_uid_diag(local, peer, uid)) return true;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    UniqueFile f(fopen((std::string(zv_os_proc_root()) + table).c_str(), "re"));
    if (!f) continue;
    char line[512];
    if (!fgets(line, sizeof line, f.get())) continue;  // heading
    while (fgets(line, sizeof line, f.get())) {
      // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..."
      char local_text[64], remote_text[64];
      unsigned long owner;
      if (sscanf(line, " %*d: %63s %63s %*x %*x:%*x %*x:%*x %*x %lu", local_text, remote_text, &owner) != 3) {
        continue;
      }
      uint32_t la, ra;
      unsigned lp, rp;
      if (!_parse_address(local_text, &la, &lp) || !_parse_address(remote_text, &ra, &rp)) continue;
      // Addresses are in the kernel's byte order, as in the sockaddr.
      if (la == peer.sin_addr.s_addr && lp == ntohs(peer.sin_port) && ra == local.sin_addr.s_addr &&
          rp == ntohs(local.sin_port)) {
        *uid = static_cast<uid_t>(owner);
        return true;
      }
    }
  }
  return false;
}

bool _peer_uid(int sock, sa_family_t family, uid_t* uid) {
  if (family == AF_UNIX) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    *uid = cred.uid;
    return true;
  }
  return _tcp_peer_uid(sock, uid);
}

std::string _string_member(JsonNode* object, const char* key) {
  JsonNode* n = zv_json_find_member(object, key);
  return n && n->tag == JSON_STRING ? n->string_ : "";
}

class JmxThread {
 public:
  explicit JmxThread(const port_thread_info_type& port) : port_(port) {}
  bool start();
  void stop();
  bool trigger(unsigned char command);

 private:
  void _run();
  bool _open_listener();
  void _accept();
  void _client_readable(std::list<JmxClient>::iterator it);
  bool _message(JmxClient& c, MessageType& m);  // false: close the connection
  void _identified(JmxClient& c, JsonNode* root);
  void _values(JmxClient& c, JsonNode* root);
  void _bean_list(JmxClient& c, JsonNode* root);
  void _command(unsigned char command);
  void _start_and_stop_jmx_clients(const StringSetType* users, const std::vector<ZvJavaFound>& javas);
  int _expire_clients();  // the next deadline from now in ms, -1 for none
  void _send_config(JmxClient& c);
  void _check_bean_list_complete();
  void _create_jmx_bean_list_file();
  void _remove(std::list<JmxClient>::iterator it);
  StringSetType* _command_users();

  port_thread_info_type port_;
  std::thread thread_;
  UniqueFd listener_;
  UniqueFd pipe_read_;
  std::atomic<int> pipe_write_{-1};
  std::list<JmxClient> clients_;  // newest first
  std::vector<ZvJmxCommand> commands_;
  std::chrono::steady_clock::time_point bean_list_deadline_{};
};

bool JmxThread::start() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    zv_log(ZV_LOG_ERR, 0, "pipe failed");
    return false;
  }
  pipe_read_.reset(fds[0]);
  pipe_write_ = fds[1];
  try {
    thread_ = std::thread([this] { _run(); });
  } catch (...) {
    return false;
  }
  return true;
}

void JmxThread::stop() {
  if (!thread_.joinable()) return;
  trigger(3);
  zv_log(ZV_LOG_INFO, 0, "waiting for jmx thread to end...");
  thread_.join();
  int fd = pipe_write_.exchange(-1);
  if (fd >= 0) close(fd);
}

bool JmxThread::trigger(unsigned char command) {
  zv_log(ZV_LOG_INFO, 0, "_request_queue(): %d", command);
  int fd = pipe_write_.load();
  if (fd < 0 || write(fd, &command, 1) != 1) {
    zv_log(ZV_LOG_ERR, 0, "Could not trigger send of outgoing port messages");
    return false;
  }
  return true;
}

bool JmxThread::_open_listener() {
  const sa_family_t family = port_.agent_address.ss_family;
  UniqueFd s(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) {
    zv_log(ZV_LOG_ERR, 0, "socket failed");
    return false;
  }
  socklen_t len = port_.agent_address_len;
  if (family == AF_INET) {
    int one = 1;
    if (setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      zv_log(ZV_LOG_ERR, 0, "setsockopt(SO_REUSEADDR), %d", errno);
    }
    len = sizeof(sockaddr_in);
  } else {
    // A leftover socket file; a link there is removed itself, never followed.
    unlink(reinterpret_cast<const sockaddr_un*>(&port_.agent_address)->sun_path);
    len = sizeof(sockaddr_un);
  }
  if (bind(s.get(), reinterpret_cast<const sockaddr*>(&port_.agent_address), len) != 0) {
    const int error = errno;
    zv_log(ZV_LOG_ERR, 0, "bind, %d", error);
    // The number alone names neither the port nor the cause.
    std::string where;
    if (family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&port_.agent_address);
      char host[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      where = std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    } else {
      where = reinterpret_cast<const sockaddr_un*>(&port_.agent_address)->sun_path;
    }
    zv_log(ZV_LOG_ERR, 0, "JMX port server: cannot bind %s: %s", where.c_str(), strerror(error));
    return false;
  }
  if (listen(s.get(), 10) != 0) {
    zv_log(ZV_LOG_ERR, 0, "listen, %d", errno);
    return false;
  }
  if (family == AF_INET) {
    sockaddr_in bound{};
    socklen_t blen = sizeof bound;
    if (getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
      g_listening_port = ntohs(bound.sin_port);
    }
  }
  listener_ = std::move(s);
  return true;
}

void JmxThread::_run() {
  zv_log(ZV_LOG_INFO, 0, "_jmx_thread(): begin");
  _open_listener();
  {
    unsigned char one = 1;
    if (write(pipe_write_.load(), &one, 1) != 1) zv_log(ZV_LOG_ERR, 0, "Could not trigger send of outgoing port messages");
  }
  bool stopping = false;
  std::vector<struct pollfd> fds;
  std::vector<std::list<JmxClient>::iterator> owners;
  while (!stopping) {
    // First, while no iterator of this round is held.
    int timeout = _expire_clients();
    fds.clear();
    owners.clear();
    fds.push_back({pipe_read_.get(), POLLIN, 0});
    if (listener_) fds.push_back({listener_.get(), POLLIN, 0});
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->sock < 0) continue;
      fds.push_back({it->sock, POLLIN, 0});
      owners.push_back(it);
    }
    if (g_waitingForBeanListResponses) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bean_list_deadline_ -
                                                                        std::chrono::steady_clock::now());
      int wait = static_cast<int>(std::max<int64_t>(0, left.count()));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    int r = poll(fds.data(), fds.size(), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      zv_log(ZV_LOG_ERR, 0, "select(), %d, %d", r, errno);
      break;
    }
    if (r == 0 && g_waitingForBeanListResponses &&
        std::chrono::steady_clock::now() >= bean_list_deadline_) {
      zv_log(ZV_LOG_WARN, 0, "not every jmx daemon sent its bean list in time");
      _create_jmx_bean_list_file();
      g_waitingForBeanListResponses = false;
      _command(1);
      continue;
    }
    size_t first_client = listener_ ? 2 : 1;
    if (listener_ && (fds[1].revents & POLLIN)) _accept();
    for (size_t i = first_client; i < fds.size(); ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) _client_readable(owners[i - first_client]);
    }
    if (fds[0].revents & POLLIN) {
      unsigned char command = 0;
      while (read(pipe_read_.get(), &command, 1) == 1) {
        zv_log(ZV_LOG_INFO, 0, "_request_dequeue(): %d", command);
        _command(command);
        if (command == 3) {
          stopping = true;
          break;
        }
      }
    }
  }
  clients_.clear();
  listener_.reset();
  pipe_read_.reset();
  if (port_.agent_address.ss_family == AF_UNIX) {
    unlink(reinterpret_cast<const sockaddr_un*>(&port_.agent_address)->sun_path);
  }
  g_listening_port = 0;
  g_waitingForBeanListResponses = false;
  zv_log(ZV_LOG_INFO, 0, "_jmx_thread(): exit");
}

void JmxThread::_accept() {
  int s = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) {
    zv_log(ZV_LOG_ERR, 0, "accept failed");
    return;
  }
  if (clients_.size() >= kMaxClients) {
    zv_log(ZV_LOG_WARN, 60, "jmx port: %zu connections held, one more refused", clients_.size());
    close(s);
    return;
  }
  uid_t peer = static_cast<uid_t>(-1);
  if (!_peer_uid(s, port_.agent_address.ss_family, &peer)) peer = static_cast<uid_t>(-1);
  size_t held = 0;
  for (const JmxClient& c : clients_) held += c.sock >= 0 && c.peer_uid == peer;
  if (held >= kMaxClientsPerUser) {
    zv_log(ZV_LOG_WARN, 60, "jmx port: uid %d holds %zu connections, one more refused",
           static_cast<int>(peer), held);
    close(s);
    return;
  }
  struct timeval tv = {kSendTimeoutSeconds, 0};
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (port_.agent_address.ss_family == AF_INET) {
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  clients_.emplace_front();
  JmxClient& c = clients_.front();
  c.sock = s;
  c.peer_uid = peer;
  c.connected = c.progressed = std::chrono::steady_clock::now();
}

int JmxThread::_expire_clients() {
  const auto now = std::chrono::steady_clock::now();
  const auto identify = std::chrono::milliseconds(g_identify_ms.load());
  const auto stall = std::chrono::milliseconds(g_stall_ms.load());
  auto next = std::chrono::steady_clock::time_point::max();
  for (auto it = clients_.begin(); it != clients_.end();) {
    auto following = std::next(it);
    if (it->sock >= 0) {
      // Unidentified: from its connection; identified: while a message is
      // under way and does not grow.
      const bool pending = it->kind != 1 || it->reader.buffered() > 0;
      const auto deadline = it->kind != 1 ? it->connected + identify : it->progressed + stall;
      if (pending && deadline <= now) {
        zv_log(ZV_LOG_WARN, 60, "jmx port: closing a connection of uid %d: %s",
               static_cast<int>(it->peer_uid),
               it->kind != 1 ? "not identified in time" : "its message stalled");
        _remove(it);
      } else if (pending) {
        next = std::min(next, deadline);
      }
    }
    it = following;
  }
  if (next == std::chrono::steady_clock::time_point::max()) return -1;
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
}

void JmxThread::_remove(std::list<JmxClient>::iterator it) {
  clients_.erase(it);
  if (g_waitingForBeanListResponses) _check_bean_list_complete();
}

void JmxThread::_client_readable(std::list<JmxClient>::iterator it) {
  for (;;) {
    const size_t had = it->reader.buffered();
    MessageReader::Status s = it->reader.read(it->sock);
    if (it->reader.buffered() != had) it->progressed = std::chrono::steady_clock::now();
    if (s == MessageReader::kMore) return;
    if (s == MessageReader::kTooLong) {
      zv_log(ZV_LOG_ERR, 0, "message of %u bytes refused", it->reader.announced());
      zv_log(ZV_LOG_ERR, 0, "failed to receive message");
      _remove(it);
      return;
    }
    if (s == MessageReader::kClosed) {
      zv_log(ZV_LOG_INFO, 0, "failed to receive message");
      _remove(it);
      return;
    }
    MessageType m = it->reader.take();
    bool keep = _message(*it, m);
    free(m.data);
    if (!keep) {
      _remove(it);
      return;
    }
  }
}

bool JmxThread::_message(JmxClient& c, MessageType& m) {
  switch (m.id) {
    case ZV_JMX_MSG_IDENTIFY: {
      if (!zv_json_validate(m.data)) {
        zv_log(ZV_LOG_ERR, 0, "json validate of id port client failed");
        return true;
      }
      JsonTree root(zv_json_decode(m.data));
      if (!root) return true;
      std::string user = _string_member(root.get(), "user");
      if (user.empty()) {
        // The daemon of no user: not identified, and nothing it sends is used.
        zv_log(ZV_LOG_WARN, 60, "jmx client of uid %d without a user: not identified",
               static_cast<int>(c.peer_uid));
        return true;
      }
      {
        ZvAccount a;
        if (!zv_account_by_name(user.c_str(), &a) || a.uid != c.peer_uid) {
          zv_log(ZV_LOG_ERR, 0, "jmx client claiming user %s refused: its connection belongs to uid %d",
                 user.c_str(), static_cast<int>(c.peer_uid));
          return false;
        }
      }
      _identified(c, root.get());
      return true;
    }
    case ZV_JMX_MSG_VALUES: {
      if (!zv_json_validate(m.data)) {
        zv_log(ZV_LOG_ERR, 0, "json validate of received JMX values failed");
        return true;
      }
      JsonTree root(zv_json_decode(m.data));
      if (!root) {
        zv_log(ZV_LOG_ERR, 0, "json decode of received JMX values failed");
        return true;
      }
      _values(c, root.get());
      return true;
    }
    case ZV_JMX_MSG_BEAN_LIST: {
      if (!zv_json_validate(m.data)) {
        zv_log(ZV_LOG_ERR, 0, "json validate of received JMX Bean List failed");
        return true;
      }
      JsonNode* root = zv_json_decode(m.data);
      if (!root) {
        zv_log(ZV_LOG_ERR, 0, "json decode of received JMX Bean List failed");
        return true;
      }
      _bean_list(c, root);
      return true;
    }
    default:
      zv_log(ZV_LOG_ERR, 0, "Received message with unknown message id");
      return false;
  }
}

void JmxThread::_identified(JmxClient& c, JsonNode* root) {
  if (_string_member(root, "clientname") == "JMX Client") c.kind = 1;
  c.user = _string_member(root, "user");
  c.pid = static_cast<int>(strtol(_string_member(root, "pid").c_str(), nullptr, 10));
  if (c.kind == 1) {
    c.reader.set_max(kZvJmxMaxMessage);
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (it->sock < 0 && it->kind == 1 && it->user == c.user) {
        clients_.erase(it);
        break;
      }
    }
    // One daemon per user: an older connection of the same user is stopped
    // (at the trigger below, once this round's reading is done).
    for (JmxClient& other : clients_) {
      if (&other != &c && other.sock >= 0 && other.kind == 1 && other.user == c.user) other.flags |= 4;
    }
  }
  c.flags |= 1;
  if (g_waitingForBeanListResponses) c.flags |= 2;
  unsigned char four = 4;
  zv_log(ZV_LOG_INFO, 0, "_request_queue(): %d", four);
  if (write(pipe_write_.load(), &four, 1) != 1) {
    zv_log(ZV_LOG_ERR, 0, "Could not trigger send of outgoing port messages");
  }
}

void JmxThread::_values(JmxClient& c, JsonNode* root) {
  if (c.kind != 1) return;  // only an identified daemon reports values
  for (JsonNode* e = zv_json_first_child(root); e; e = e->next) {
    JsonNode* name = zv_json_find_member(e, "name");
    JsonNode* groupid = zv_json_find_member(e, "groupid");
    JsonNode* output = zv_json_find_member(e, "output");
    JsonNode* code = zv_json_find_member(e, "errorCode");
    JsonNode* millis = zv_json_find_member(e, "millisSince1970");
    JsonNode* pid = zv_json_find_member(e, "pid");
    JsonNode* vm = zv_json_find_member(e, "virtualMachineName");
    if (!name || !groupid || !output || !code || !millis || !pid || !vm || name->tag != JSON_STRING ||
        output->tag != JSON_STRING || vm->tag != JSON_STRING || groupid->tag != JSON_NUMBER ||
        code->tag != JSON_NUMBER || millis->tag != JSON_NUMBER || pid->tag != JSON_NUMBER) {
      zv_log(ZV_LOG_ERR, 0, "error: missing data, %p, %p, %p, %p, %p, %p, %p", static_cast<void*>(name),
             static_cast<void*>(groupid), static_cast<void*>(output), static_cast<void*>(code),
             static_cast<void*>(millis), static_cast<void*>(pid), static_cast<void*>(vm));
      continue;
    }
    const uint64_t group = groupid->number_ > 0 ? static_cast<uint64_t>(groupid->number_) : 0;
    // A daemon speaks only for the commands of its own user.
    bool known = false;
    for (const ZvJmxCommand& cmd : commands_) {
      if (cmd.username == c.user && cmd.name == name->string_ && cmd.groupid == group) {
        known = true;
        break;
      }
    }
    if (!known) {
      zv_log(ZV_LOG_WARN, 60, "jmx result %s from the daemon of %s refused: not one of its commands",
             name->string_, c.user.c_str());
      continue;
    }
    const double ms = millis->number_ > 0 ? millis->number_ : 0;
    struct timeval start;
    start.tv_sec = static_cast<time_t>(ms / 1000);
    start.tv_usec = static_cast<suseconds_t>((static_cast<uint64_t>(ms) % 1000) * 1000);
    zv_jmx_result_deliver(name->string_, group, output->string_, static_cast<int>(code->number_), &start,
                          static_cast<int>(pid->number_), vm->string_);
  }
}

void JmxThread::_bean_list(JmxClient& c, JsonNode* root) {
  if (c.kind != 1) {
    // Only an identified daemon speaks for its user's Java processes.
    zv_log(ZV_LOG_WARN, 60, "jmx bean list of an unidentified client of uid %d ignored",
           static_cast<int>(c.peer_uid));
    zv_json_delete(root);
    return;
  }
  zv_json_delete(c.bean_list);
  c.bean_list = root;
  if (g_waitingForBeanListResponses) _check_bean_list_complete();
}

void JmxThread::_check_bean_list_complete() {
  for (const JmxClient& c : clients_) {
    if (c.kind == 1 && !c.bean_list) return;
  }
  _create_jmx_bean_list_file();
  g_waitingForBeanListResponses = false;
  unsigned char one = 1;
  if (write(pipe_write_.load(), &one, 1) != 1) zv_log(ZV_LOG_ERR, 0, "Could not trigger send of outgoing port messages");
}

void JmxThread::_create_jmx_bean_list_file() {
  const std::string target = port_.tempbeanlistfile;
  const std::string tmp = target + ".tmp";
  unlink(tmp.c_str());  // a stale one, or a link planted there (removed itself)
  _jsonOutFile* w = zv_createJsonOutfile(tmp.c_str(), 0664);
  if (!w) {
    zv_log(ZV_LOG_ERR, 0, "Couldn't open %s to output JMX Bean List", tmp.c_str());
    return;
  }
  zv_jsonArrayOpen(w);
  for (JmxClient& c : clients_) {
    if (c.kind != 1 || !c.bean_list) continue;
    for (JsonNode* e = zv_json_first_child(c.bean_list); e; e = e->next) {
      JsonNode* process = zv_json_find_member(e, "process");
      JsonNode* objects = zv_json_find_member(e, "objects");
      if (!process || process->tag != JSON_STRING || !objects || objects->tag != JSON_ARRAY) continue;
      zv_jsonObjectOpen(w);
      zv_jsonNamedEscapeStringValue(w, "process", process->string_);
      JsonNode* pid = zv_json_find_member(e, "pid");
      if (pid && pid->tag == JSON_STRING) zv_jsonNamedEscapeStringValue(w, "pid", pid->string_);
      JsonNode* user = zv_json_find_member(e, "user");
      if (user && user->tag == JSON_STRING) zv_jsonNamedEscapeStringValue(w, "user", user->string_);
      zv_jsonMemberName(w, "objects");
      zv_jsonArrayOpen(w);
      for (JsonNode* o = zv_json_first_child(objects); o; o = o->next) {
        JsonNode* name = zv_json_find_member(o, "name");
        JsonNode* attributes = zv_json_find_member(o, "attributes");
        if (!name || name->tag != JSON_STRING || !attributes || attributes->tag != JSON_ARRAY) continue;
        zv_jsonObjectOpen(w);
        zv_jsonNamedEscapeStringValue(w, "name", name->string_);
        zv_jsonMemberName(w, "attributes");
        zv_jsonArrayOpen(w);
        for (JsonNode* a = zv_json_first_child(attributes); a; a = a->next) {
          if (a->tag == JSON_STRING) zv_jsonEscapeStringValue(w, a->string_);
        }
        zv_jsonArrayClose(w);
        zv_jsonObjectClose(w);
      }
      zv_jsonArrayClose(w);
      zv_jsonObjectClose(w);
    }
    zv_json_delete(c.bean_list);
    c.bean_list = nullptr;
  }
  zv_jsonArrayClose(w);
  zv_closeJsonOutfile(w);
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    zv_log(ZV_LOG_ERR, 0, "Couldn't rename %s to %s", tmp.c_str(), target.c_str());
  }
}

StringSetType* JmxThread::_command_users() {
  StringSetType* users = createStringSet();
  for (const ZvJmxCommand& c : commands_) addStringToSet(users, c.username.c_str());
  return users;
}

void JmxThread::_command(unsigned char command) {
  if (!g_waitingForBeanListResponses && (command == 1 || command == 2)) {
    commands_ = g_command_source ? g_command_source() : std::vector<ZvJmxCommand>{};
    StringSetType* users = _command_users();
    std::vector<ZvJavaFound> javas;
    if (command == 2) {
      g_waitingForBeanListResponses = true;
      bean_list_deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBeanListWaitMs);
      StringSetType* java_users = createStringSet();
      zv_java_processes(java_users, &javas);
      StringSetType* all = stringSetUnion(java_users, users);
      destroyStringSet(&java_users);
      destroyStringSet(&users);
      users = all;
    }
    _start_and_stop_jmx_clients(users, javas);
    destroyStringSet(&users);
  }
  for (auto it = clients_.begin(); it != clients_.end();) {
    auto next = std::next(it);
    if (it->sock >= 0) {
      if (command == 3 || (it->flags & 4)) {
        char zero = 0;
        mesg_send(it->sock, ZV_JMX_MSG_STOP, &zero, 1);
        clients_.erase(it);
        if (command != 3 && g_waitingForBeanListResponses) _check_bean_list_complete();
      } else if (it->kind == 1) {
        if (command == 1 || (it->flags & 1)) _send_config(*it);
        if (command == 2 || (it->flags & 2)) {
          char zero = 0;
          mesg_send(it->sock, ZV_JMX_MSG_BEAN_LIST_REQUEST, &zero, 1);
        }
        it->flags &= ~3;
      }
    }
    it = next;
  }
  if (command == 2 && g_waitingForBeanListResponses) _check_bean_list_complete();
}

void JmxThread::_start_and_stop_jmx_clients(const StringSetType* users,
                                            const std::vector<ZvJavaFound>& javas) {
  if (!users) {
    zv_log(ZV_LOG_INFO, 0, "no desired users");
    return;
  }
  for (JmxClient& c : clients_) {
    if (c.kind == 1 && c.sock >= 0 && !stringSetContains(users, c.user.c_str())) c.flags |= 4;
  }
  // Placeholders of users no longer wanted go too.
  clients_.remove_if([&](const JmxClient& c) {
    return c.sock < 0 && c.kind == 1 && !stringSetContains(users, c.user.c_str());
  });
  // Chosen only when a daemon must start (finding it may scan every
  // process), once for root's daemon and once for the others': root's never
  // runs a Java found by looking at another user's process.
  ZvCheckedProgram java[2];
  bool chosen[2] = {false, false};
  for (int32_t i = 0; i < users->count; ++i) {
    const char* user = users->items[i];
    bool present = false;
    for (const JmxClient& c : clients_) {
      if (c.kind == 1 && c.user == user && !(c.flags & 4)) present = true;
    }
    if (present) continue;
    ZvAccount account;
    const int which = zv_account_by_name(user, &account) && account.uid == 0 ? 1 : 0;
    if (!chosen[which]) {
      java[which] = zv_java_choose(&javas, which == 1);
      chosen[which] = true;
    }
    int r = g_launcher ? g_launcher(java[which].path().c_str(), user, port_)
                       : zv_jmx_launch_daemon(java[which], user, port_, g_listening_port.load());
    if (r == -2) {
      zv_log(ZV_LOG_ERR, 0, "unable to launch jmx daemon for user %s when running as non-root", user);
    } else if (r == -1) {
      zv_log(ZV_LOG_ERR, 0, "_launch_jmx_daemon failed");
    } else {
      zv_log(ZV_LOG_INFO, 0, "_launch_jmx_daemon returned %d", r);
      clients_.emplace_front();
      clients_.front().kind = 1;
      clients_.front().user = user;
    }
  }
}

void JmxThread::_send_config(JmxClient& c) {
  if (c.user.empty()) {
    zv_log(ZV_LOG_ERR, 0, "_create_json_config_file failed, no user");
    return;
  }
  std::string doc = zv_jmx_config_document(commands_, c.user);
  mesg_send(c.sock, ZV_JMX_MSG_CONFIG, doc.data(), static_cast<int>(doc.size()));
}

std::mutex g_thread_mutex;
std::unique_ptr<JmxThread> g_thread;
port_thread_info_type g_port_copy{};
bool g_port_copied = false;

}  // namespace

// ---- Messages ------------------------------------------------------------------

int mesg_send(int sock, unsigned id, const void* data, int length) {
  uint32_t header[2] = {htonl(static_cast<uint32_t>(length)), htonl(id)};
  if (!_write_all(sock, &header[0], 4)) {
    zv_log(ZV_LOG_ERR, 0, "mesg_send msg length failed");
    return 0;
  }
  if (!_write_all(sock, &header[1], 4)) {
    zv_log(ZV_LOG_ERR, 0, "mesg_send msg id failed");
    return 0;
  }
  if (length > 0 && !_write_all(sock, data, static_cast<size_t>(length))) {
    zv_log(ZV_LOG_ERR, 0, "mesg_send msg data failed");
    return 0;
  }
  return 1;
}

MessageType* mesg_recv(int sock) {
  uint32_t header[2];
  if (!_read_all(sock, header, sizeof header)) {
    zv_log(ZV_LOG_ERR, 0, "msg header interrupted");
    return nullptr;
  }
  const uint32_t length = ntohl(header[0]);
  if (length > kZvJmxMaxMessage) {
    zv_log(ZV_LOG_ERR, 0, "message of %u bytes refused", length);
    return nullptr;
  }
  auto* m = static_cast<MessageType*>(calloc(1, sizeof(MessageType)));
  char* data = static_cast<char*>(malloc(length + 1u));
  if (!m || !data) {
    free(m);
    free(data);
    zv_log(ZV_LOG_ERR, 0, "malloc failed");
    return nullptr;
  }
  if (!_read_all(sock, data, length)) {
    free(m);
    free(data);
    zv_log(ZV_LOG_ERR, 0, "msg data interrupted");
    return nullptr;
  }
  data[length] = '\0';
  m->length = length;
  m->id = ntohl(header[1]);
  m->data = data;
  return m;
}

void mesg_free(MessageType** message) {
  if (!message || !*message) return;
  free((*message)->data);
  free(*message);
  *message = nullptr;
}

MessageReader::Status MessageReader::_complete() {
  ready_ = true;
  return kMessage;
}

MessageReader::Status MessageReader::read(int fd) {
  if (ready_) return kMessage;
  for (;;) {
    if (header_used_ < sizeof header_) {
      ssize_t n = recv(fd, header_ + header_used_, sizeof header_ - header_used_, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kMore;
      if (n <= 0) return kClosed;
      header_used_ += static_cast<size_t>(n);
      if (header_used_ < sizeof header_) continue;
      uint32_t words[2];
      memcpy(words, header_, sizeof words);
      length_ = ntohl(words[0]);
      id_ = ntohl(words[1]);
      if (length_ > max_) return kTooLong;
      payload_.clear();
      if (length_ == 0) return _complete();
    }
    char buffer[65536];
    size_t want = std::min<size_t>(sizeof buffer, length_ - payload_.size());
    ssize_t n = recv(fd, buffer, want, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kMore;
    if (n <= 0) return kClosed;
    payload_.append(buffer, static_cast<size_t>(n));
    if (payload_.size() == length_) return _complete();
  }
}

MessageType MessageReader::take() {
  MessageType m{length_, id_, nullptr};
  m.data = static_cast<char*>(malloc(payload_.size() + 1));
  if (m.data) {
    memcpy(m.data, payload_.data(), payload_.size());
    m.data[payload_.size()] = '\0';
  }
  payload_.clear();
  payload_.shrink_to_fit();
  header_used_ = 0;
  ready_ = false;
  return m;
}

// ---- The thread ------------------------------------------------------------------

int zv_jmx_thread_restart_if_needed(port_thread_info_type* port) {
  if (!port) return 1;
  std::lock_guard<std::mutex> lock(g_thread_mutex);
  if (g_port_copied && g_thread && memcmp(&g_port_copy, port, sizeof *port) == 0) return 1;
  g_port_copy = *port;
  g_port_copied = true;
  if (g_thread) {
    g_thread->stop();
    g_thread.reset();
  }
  auto t = std::make_unique<JmxThread>(g_port_copy);
  if (!t->start()) {
    zv_log(ZV_LOG_ERR, 0, "Creation of jmx thread failed");
    return 0;
  }
  g_thread = std::move(t);
  return 1;
}

void zv_jmx_thread_stop() {
  std::lock_guard<std::mutex> lock(g_thread_mutex);
  if (!g_thread) return;
  g_thread->stop();
  g_thread.reset();
}

void zv_jmx_config_update() {
  std::lock_guard<std::mutex> lock(g_thread_mutex);
  if (g_thread) g_thread->trigger(1);
}

void zv_jmx_bean_list_request() {
  std::lock_guard<std::mutex> lock(g_thread_mutex);
  if (g_thread) g_thread->trigger(2);
}

int zv_jmx_listening_port() { return g_listening_port.load(); }

void zv_jmx_bean_list_get(const char* target) {
  if (!target || !*target) return;
  port_thread_info_type port;
  {
    std::lock_guard<std::mutex> lock(g_thread_mutex);
    if (!g_port_copied) return;
    port = g_port_copy;
  }
  const char* file = port.tempbeanlistfile;
  UniqueFd f(open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f) return;
  f.reset();
  zv_copy_file(file, port.cachedbeanlistfile);
  const std::string to = std::string(target) + "jmx_bean_list";
  if (rename(file, to.c_str()) != 0) {
    zv_log(ZV_LOG_ERR, 0, "Couldn't rename %s to %s", file, to.c_str());
    zv_log(ZV_LOG_ERR, 0, "Deleting %s instead", file);
    zv_unlink(file);
  }
}

// ---- Seams -------------------------------------------------------------------------

void zv_jmx_set_command_source(ZvJmxCommandSource source) { g_command_source = source; }
void zv_jmx_set_result_sink(ZvJmxResultSink sink) { g_result_sink = sink; }
void zv_jmx_set_launcher(ZvJmxLauncher launcher) { g_launcher = launcher; }
void zv_jmx_set_time_limits(int identify_ms, int stall_ms) {
  g_identify_ms = identify_ms;
  g_stall_ms = stall_ms;
}

bool zv_jmx_result_deliver(const char* name, unsigned long groupid, const char* output, int code,
                           const struct timeval* start, int pid, const char* vm_name) {
  zv_log(ZV_LOG_INFO, 0, "JMX result: Name = %s, pid = %d, vm = %s, code = %d, Value = [%s]", name ? name : "",
         pid, vm_name ? vm_name : "", code, output ? output : "");
  if (!g_result_sink || !g_result_sink(name, groupid, output, code, start, pid, vm_name)) {
    zv_log(ZV_LOG_ERR, 0, "failed to add jmx results to pd_results list");
    return false;
  }
  return true;
}

std::string zv_jmx_config_document(const std::vector<ZvJmxCommand>& commands, const std::string& user) {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  _jsonOutFile* w = stream ? zv_jsonOutfileFromFile(stream) : nullptr;
  if (!w) {
    if (stream) fclose(stream);
    free(text);
    zv_log(ZV_LOG_ERR, 0, "Couldn't create file %s", "(jmx configuration in memory)");
    return std::string(1, '\0');
  }
  zv_jsonObjectOpen(w);
  zv_jsonMemberName(w, "commands");
  zv_jsonArrayOpen(w);
  for (const ZvJmxCommand& c : commands) {
    if (c.username != user) continue;
    zv_jsonObjectOpen(w);
    zv_jsonNamedEscapeStringValue(w, "name", c.name.c_str());
    zv_jsonNamedU64Value(w, "groupid", c.groupid);
    zv_jsonNamedU64Value(w, "interval", c.interval_s);
    zv_jsonNamedEscapeStringValue(w, "process", c.process.c_str());
    zv_jsonNamedEscapeStringValue(w, "object", c.object.c_str());
    zv_jsonNamedEscapeStringValue(w, "attribute", c.attribute.c_str());
    if (!c.subattribute.empty()) zv_jsonNamedEscapeStringValue(w, "subattribute", c.subattribute.c_str());
    if (!c.warn_threshold.empty()) zv_jsonNamedEscapeStringValue(w, "warnthreshold", c.warn_threshold.c_str());
    if (!c.crit_threshold.empty()) zv_jsonNamedEscapeStringValue(w, "critthreshold", c.crit_threshold.c_str());
    zv_jsonObjectClose(w);
  }
  zv_jsonArrayClose(w);
  zv_jsonObjectClose(w);
  zv_closeJsonOutfile(w);  // closes the stream: text holds the document
  std::string doc = text ? std::string(text, size) : std::string();
  free(text);
  doc.push_back('\0');
  return doc;
}
