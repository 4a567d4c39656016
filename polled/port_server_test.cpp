#include "polled/port_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "os/os.h"
#include "util/json.h"

namespace {

std::mutex g_mutex;
std::vector<ZvJmxCommand> g_commands;
std::vector<std::string> g_launched;
struct Stored {
  std::string name, output, vm;
  unsigned long groupid;
  int code, pid;
  long sec, usec;
};
std::vector<Stored> g_stored;

std::vector<ZvJmxCommand> _source() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_commands;
}

int _launcher(const char*, const char* user, const port_thread_info_type&) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_launched.push_back(user);
  return 0;
}

bool _sink(const char* name, unsigned long groupid, const char* output, int code, const timeval* start,
           int pid, const char* vm) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stored.push_back({name, output, vm, groupid, code, pid, static_cast<long>(start->tv_sec),
                      static_cast<long>(start->tv_usec)});
  return true;
}

template <typename Pred>
bool _wait(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

ZvJmxCommand _command(const char* name, const char* user, uint64_t group) {
  ZvJmxCommand c;
  c.name = name;
  c.username = user;
  c.groupid = group;
  c.interval_s = 10;
  c.process = "JmxProbeApp";
  c.object = "brivex.test:type=Probe";
  c.attribute = "Count";
  return c;
}

// A fake daemon: a loopback connection to the port server.
class FakeDaemon {
 public:
  FakeDaemon() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(zv_jmx_listening_port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv = {10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeDaemon() { close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void identify(const std::string& user, const std::string& name = "JMX Client") {
    send(ZV_JMX_MSG_IDENTIFY, "{\"clientname\":\"" + name + "\",\"user\":\"" + user + "\",\"pid\":\"4711\"}");
  }
  void send(uint32_t id, const std::string& payload) {
    ASSERT_EQ(mesg_send(fd_, id, payload.data(), static_cast<int>(payload.size())), 1);
  }
  void raw(const void* data, size_t n) { ASSERT_EQ(::send(fd_, data, n, MSG_NOSIGNAL), static_cast<ssize_t>(n)); }
  // The next message, or null when the connection ends or nothing comes.
  MessageType* next() { return mesg_recv(fd_); }
  // True when the server closed the connection (end of stream).
  bool closed_by_server() {
    char c;
    return recv(fd_, &c, 1, 0) == 0;
  }
  // True when a message arrives within a short while.
  bool has_message(int ms) {
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A client of the port as the local user nobody: a child process that takes
// nobody's uid (no groups) and runs body(port). body uses system calls
// only (the parent has threads). The child lives until the object goes.
class NobodyClient {
 public:
  using Body = void (*)(int port);
  explicit NobodyClient(Body body) {
    int done[2], hold[2];
    if (pipe2(done, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return;
    const int port = zv_jmx_listening_port();
    pid_ = fork();
    if (pid_ == 0) {
      close(done[0]);
      close(hold[1]);
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
      body(port);
      char d = 'd';
      (void)!write(done[1], &d, 1);
      char c;
      (void)!read(hold[0], &c, 1);  // until the parent lets go
      _exit(0);
    }
    close(done[1]);
    close(hold[0]);
    hold_ = hold[1];
    char d = 0;
    pollfd p = {done[0], POLLIN, 0};
    finished_ = poll(&p, 1, 60000) == 1 && read(done[0], &d, 1) == 1 && d == 'd';
    close(done[0]);
  }
  ~NobodyClient() {
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // True once body returned.
  bool finished() const { return finished_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool finished_ = false;
};

// In the child: a connection to the port, -1 when none.
int _connect_in_child(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// In the child: one message, header and payload (the header may announce
// more than is sent); errors ignored (the server may close the connection
// first).
void _send_in_child(int fd, uint32_t id, const char* payload, size_t length, uint32_t announced = 0) {
  uint32_t header[2] = {htonl(announced ? announced : static_cast<uint32_t>(length)), htonl(id)};
  (void)!send(fd, header, sizeof header, MSG_NOSIGNAL);
  while (length > 0) {
    ssize_t n = send(fd, payload, length, MSG_NOSIGNAL);
    if (n <= 0) return;
    payload += n;
    length -= static_cast<size_t>(n);
  }
}

// In the child: the id of the next message, its payload skipped; 0 when
// the connection ends or nothing comes.
uint32_t _next_id_in_child(int fd) {
  uint32_t header[2];
  char* at = reinterpret_cast<char*>(header);
  for (size_t got = 0; got < sizeof header;) {
    ssize_t n = recv(fd, at + got, sizeof header - got, 0);
    if (n <= 0) return 0;
    got += static_cast<size_t>(n);
  }
  char skip[256];
  for (uint32_t left = ntohl(header[0]); left > 0;) {
    ssize_t n = recv(fd, skip, std::min<size_t>(left, sizeof skip), 0);
    if (n <= 0) return 0;
    left -= static_cast<uint32_t>(n);
  }
  return ntohl(header[1]);
}

// Resident memory of this process, in KiB.
long _resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

// True once no connection to the port on loopback holds unread bytes: the
// server has read (or refused) everything the clients sent. Allocates
// nothing, so that it does not weigh on the resident memory it precedes.
bool _port_drained(int port) {
  FILE* f = fopen("/proc/net/tcp", "re");
  if (!f) return false;
  char line[512];
  bool drained = fgets(line, sizeof line, f) != nullptr;  // the heading
  while (drained && fgets(line, sizeof line, f)) {
    unsigned local_port = 0;
    unsigned long rx = 0;
    if (sscanf(line, " %*d: %*x:%x %*x:%*x %*x %*x:%lx", &local_port, &rx) == 2 &&
        static_cast<int>(local_port) == port && rx != 0) {
      drained = false;
    }
  }
  fclose(f);
  return drained;
}

class PortServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/h16b-port-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A procfs of the test's own: a bean list request starts a daemon for
    // every user of a running Java process, and the host's (another test's
    // `java -version` as nobody among them) must not add users whose
    // daemons never come. Its "net" is this process's, for the peer lookup.
    proc_ = dir_ + "/proc";
    ASSERT_EQ(mkdir(proc_.c_str(), 0755), 0);
    ASSERT_EQ(symlink("/proc/self/net", (proc_ + "/net").c_str()), 0);
    zv_os_set_roots(proc_.c_str(), nullptr);
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_commands = {_command("count", "root", 3), _command("point", "root", 3)};
      g_commands[1].attribute = "Point";
      g_commands[1].subattribute = "y";
      g_commands[1].warn_threshold = "8";
      g_launched.clear();
      g_stored.clear();
    }
    zv_jmx_set_command_source(_source);
    zv_jmx_set_launcher(_launcher);
    zv_jmx_set_result_sink(_sink);
    memset(&port_, 0, sizeof port_);
    snprintf(port_.tempcfgfile, sizeof port_.tempcfgfile, "%s/.jmxconfig", dir_.c_str());
    snprintf(port_.tempbeanlistfile, sizeof port_.tempbeanlistfile, "%s/.jmxbeanlist", dir_.c_str());
    snprintf(port_.cachedbeanlistfile, sizeof port_.cachedbeanlistfile, "%s/jmx_bean_list", dir_.c_str());
    snprintf(port_.jmxdir, sizeof port_.jmxdir, "%s/jmx", dir_.c_str());
    auto* a = reinterpret_cast<sockaddr_in*>(&port_.agent_address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = 0;  // any free port
    port_.agent_address_len = sizeof(sockaddr_in);
    ASSERT_EQ(zv_jmx_thread_restart_if_needed(&port_), 1);
    ASSERT_TRUE(_wait([] { return zv_jmx_listening_port() != 0; }));
    ASSERT_TRUE(_wait([] {
      std::lock_guard<std::mutex> lock(g_mutex);
      return !g_launched.empty();
    }));
  }
  void TearDown() override {
    zv_jmx_thread_stop();
    zv_jmx_set_launcher(nullptr);
    zv_os_set_roots(nullptr, nullptr);
    std::string rm = "rm -rf '" + dir_ + "'";
    (void)!system(rm.c_str());
  }
  // A process of uid in the test's procfs that has libjava.so mapped.
  void JavaProcess(int pid, uid_t uid) {
    const std::string base = proc_ + "/" + std::to_string(pid);
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    std::ofstream(base + "/maps") << "7f0000000000-7f0000001000 r-xp 00000000 fe:00 1 "
                                     "/usr/lib/jvm/java-17/lib/libjava.so\n";
    std::ofstream(base + "/status") << "Name:\tjava\nUid:\t" << uid << "\t" << uid << "\t" << uid << "\t"
                                    << uid << "\n";
  }
  // d identified as root's daemon, its configuration taken, and a bean
  // list asked for (its request taken).
  void IdentifiedAndAskedForBeans(FakeDaemon& d) {
    d.identify("root");
    MessageType* m = d.next();
    mesg_free(&m);
    zv_jmx_bean_list_request();
    m = d.next();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->id, ZV_JMX_MSG_BEAN_LIST_REQUEST);
    EXPECT_EQ(m->length, 1u);
    mesg_free(&m);
  }
  // The bean list file once written, moved into target when not empty.
  std::string BeanListFile(const std::string& target = "") {
    const std::string file = port_.tempbeanlistfile;
    EXPECT_TRUE(_wait([&] { return access(file.c_str(), F_OK) == 0; }));
    if (!target.empty()) zv_jmx_bean_list_get(target.c_str());
    std::ifstream in(target.empty() ? file : target + "jmx_bean_list");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string dir_, proc_;
  port_thread_info_type port_{};
};

TEST_F(PortServer, LaunchesOneDaemonPerUserAndItsConfigurationEndsInExactlyOneNul) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    ASSERT_EQ(g_launched, std::vector<std::string>{"root"});
  }
  FakeDaemon d;
  ASSERT_TRUE(d.connected());
  d.identify("root");
  MessageType* m = d.next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->id, ZV_JMX_MSG_CONFIG);
  ASSERT_GE(m->length, 2u);
  EXPECT_EQ(m->data[m->length - 1], '\0');
  EXPECT_NE(m->data[m->length - 2], '\0');
  EXPECT_EQ(strlen(m->data), m->length - 1);  // no NUL before the last byte
  JsonTree root(zv_json_decode(m->data));
  ASSERT_TRUE(root);
  JsonNode* first = zv_json_find_element(zv_json_find_member(root.get(), "commands"), 0);
  JsonNode* second = zv_json_find_element(zv_json_find_member(root.get(), "commands"), 1);
  ASSERT_NE(second, nullptr);
  // Members in order, numbers in quotes, optional members only when set.
  const char* want[] = {"name", "groupid", "interval", "process", "object", "attribute"};
  JsonNode* member = zv_json_first_child(first);
  for (const char* key : want) {
    ASSERT_NE(member, nullptr);
    EXPECT_STREQ(member->key, key);
    member = member->next;
  }
  EXPECT_EQ(member, nullptr);
  EXPECT_STREQ(zv_json_find_member(first, "groupid")->string_, "3");
  EXPECT_STREQ(zv_json_find_member(second, "subattribute")->string_, "y");
  EXPECT_STREQ(zv_json_find_member(second, "warnthreshold")->string_, "8");
  EXPECT_EQ(zv_json_find_member(second, "critthreshold"), nullptr);
  mesg_free(&m);
}

TEST_F(PortServer, AnAbsurdLengthIsRefusedAndAHalfHeaderHoldsUpNobody) {
  FakeDaemon half;
  FakeDaemon absurd;
  ASSERT_TRUE(half.connected());
  ASSERT_TRUE(absurd.connected());
  const unsigned char four[4] = {0, 0, 0, 9};
  half.raw(four, sizeof four);  // half a header, and then nothing
  uint32_t header[2] = {htonl(0xFFFFFFF0u), htonl(ZV_JMX_MSG_VALUES)};
  absurd.raw(header, sizeof header);
  EXPECT_TRUE(absurd.closed_by_server());
  FakeDaemon second;
  second.identify("root");
  MessageType* m = second.next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->id, ZV_JMX_MSG_CONFIG);
  mesg_free(&m);
  EXPECT_FALSE(half.has_message(50));
}

TEST(MessageReader, MemoryFollowsTheBytesReceivedNotTheLengthAnnounced) {
  const struct {
    uint32_t length;
    size_t sent;
    MessageReader::Status want;
    size_t buffered;
  } cases[] = {
      {kZvJmxMaxMessage, 100, MessageReader::kMore, 108},      // large but allowed: only what came
      {kZvJmxMaxMessage + 1, 100, MessageReader::kTooLong, 8},  // refused on the header alone
      {0xFFFFFFFFu, 0, MessageReader::kTooLong, 8},
      {5, 5, MessageReader::kMessage, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    uint32_t header[2] = {htonl(c.length), htonl(ZV_JMX_MSG_VALUES)};
    std::string bytes(reinterpret_cast<char*>(header), sizeof header);
    bytes.append(c.sent, 'x');
    ASSERT_EQ(write(sv[0], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    MessageReader r;
    EXPECT_EQ(r.read(sv[1]), c.want);
    EXPECT_EQ(r.buffered(), c.buffered);
    if (c.want == MessageReader::kMessage) {
      MessageType m = r.take();
      EXPECT_EQ(m.length, 5u);
      EXPECT_STREQ(m.data, "xxxxx");
      free(m.data);
    }
    close(sv[0]);
    close(sv[1]);
  }
}

TEST_F(PortServer, ValuesOfItsOwnCommandsWithEveryMemberAreStored) {
  FakeDaemon d;
  d.identify("root");
  MessageType* m = d.next();
  mesg_free(&m);
  d.send(ZV_JMX_MSG_VALUES,
         "[{\"name\":\"count\",\"groupid\":3,\"output\":\"42\",\"errorCode\":0,\"millisSince1970\":1709294405123,"
         "\"pid\":77,\"virtualMachineName\":\"JmxProbeApp\"},"
         "{\"name\":\"point\",\"groupid\":3,\"output\":\"9\",\"errorCode\":1,\"millisSince1970\":1,\"pid\":77},"
         "{\"name\":\"other\",\"groupid\":3,\"output\":\"1\",\"errorCode\":0,\"millisSince1970\":1,\"pid\":77,"
         "\"virtualMachineName\":\"x\"}]");
  d.send(ZV_JMX_MSG_VALUES, "[not json");  // dropped, the connection stays
  d.send(ZV_JMX_MSG_VALUES,
         "[{\"name\":\"point\",\"groupid\":3,\"output\":\"9\",\"errorCode\":1,\"millisSince1970\":2000,"
         "\"pid\":77,\"virtualMachineName\":\"JmxProbeApp\"}]");
  ASSERT_TRUE(_wait([] {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_stored.size() >= 2;
  }));
  std::lock_guard<std::mutex> lock(g_mutex);
  ASSERT_EQ(g_stored.size(), 2u);  // no virtualMachineName, and not its command: left out
  EXPECT_EQ(g_stored[0].name, "count");
  EXPECT_EQ(g_stored[0].output, "42");
  EXPECT_EQ(g_stored[0].groupid, 3u);
  EXPECT_EQ(g_stored[0].pid, 77);
  EXPECT_EQ(g_stored[0].vm, "JmxProbeApp");
  EXPECT_EQ(g_stored[0].sec, 1709294405);
  EXPECT_EQ(g_stored[0].usec, 123000);
  EXPECT_EQ(g_stored[1].name, "point");
  EXPECT_EQ(g_stored[1].code, 1);
}

TEST_F(PortServer, AClaimThatIsNotTheConnectionsOwnerOrNotAJmxClientGetsNoConfiguration) {
  const struct {
    const char* user;
    const char* clientname;
    bool closed;
  } cases[] = {
      {"nobody", "JMX Client", true},  // root's connection claiming nobody: refused
      {"root", "Other Client", false}, // kept, but never configured
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    FakeDaemon d;
    d.identify(c.user, c.clientname);
    if (c.closed) {
      EXPECT_TRUE(d.closed_by_server());
    } else {
      EXPECT_FALSE(d.has_message(200));
    }
  }
}

TEST_F(PortServer, ABeanListRequestWritesTheFileOnceEveryDaemonAnsweredAndItMovesIntoTheDirectory) {
  FakeDaemon d;
  IdentifiedAndAskedForBeans(d);
  d.send(ZV_JMX_MSG_BEAN_LIST,
         "[{\"process\":\"JmxProbeApp\",\"pid\":\"77\",\"user\":\"root\",\"objects\":["
         "{\"name\":\"brivex.test:type=Probe\",\"attributes\":[\"Count\",\"Point\"]},{\"name\":\"no.attributes:x=1\"}]},"
         "{\"pid\":\"78\",\"objects\":[]}]");
  const std::string file = port_.tempbeanlistfile;
  std::string target = dir_ + "/snap/";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  const std::string text = BeanListFile(target);
  JsonTree root(zv_json_decode(text.c_str()));
  ASSERT_TRUE(root) << text;
  JsonNode* only = zv_json_find_element(root.get(), 0);
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(zv_json_find_element(root.get(), 1), nullptr);  // no "process": left out
  EXPECT_STREQ(zv_json_find_member(only, "process")->string_, "JmxProbeApp");
  EXPECT_STREQ(zv_json_find_member(only, "user")->string_, "root");
  JsonNode* objects = zv_json_find_member(only, "objects");
  EXPECT_STREQ(zv_json_find_member(zv_json_find_element(objects, 0), "name")->string_, "brivex.test:type=Probe");
  EXPECT_EQ(zv_json_find_element(objects, 1), nullptr);  // no "attributes": left out
  EXPECT_EQ(access(file.c_str(), F_OK), -1);              // moved
  EXPECT_EQ(access(port_.cachedbeanlistfile, F_OK), 0);   // and a copy kept
}

// A Java process of a user without JMX commands: a bean list request
// starts that user's daemon too, and the file waits for its list.
TEST_F(PortServer, ABeanListRequestStartsTheDaemonOfTheUserOfAJavaProcessAndWaitsForItsList) {
  JavaProcess(4242, 65534);
  FakeDaemon d;
  IdentifiedAndAskedForBeans(d);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_launched, (std::vector<std::string>{"root", "nobody"}));
  }
  d.send(ZV_JMX_MSG_BEAN_LIST, "[{\"process\":\"RootApp\",\"pid\":\"7\",\"objects\":[]}]");
  // A configuration round trip: root's list is taken before nobody's daemon
  // comes, so that a file written without waiting for it lacks its list.
  zv_jmx_config_update();
  MessageType* m = d.next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->id, ZV_JMX_MSG_CONFIG);
  mesg_free(&m);
  NobodyClient daemon([](int port) {
    static const char identify[] = "{\"clientname\":\"JMX Client\",\"user\":\"nobody\",\"pid\":\"2\"}";
    static const char list[] = "[{\"process\":\"NobodyApp\",\"pid\":\"8\",\"objects\":[]}]";
    int fd = _connect_in_child(port);
    timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    _send_in_child(fd, ZV_JMX_MSG_IDENTIFY, identify, sizeof identify - 1);
    for (uint32_t id = 1; id != 0 && id != ZV_JMX_MSG_BEAN_LIST_REQUEST;) id = _next_id_in_child(fd);
    _send_in_child(fd, ZV_JMX_MSG_BEAN_LIST, list, sizeof list - 1);
  });
  ASSERT_TRUE(daemon.finished());
  const std::string text = BeanListFile();
  EXPECT_NE(text.find("RootApp"), std::string::npos) << text;
  EXPECT_NE(text.find("NobodyApp"), std::string::npos) << text;
}

TEST_F(PortServer, ADaemonWhoseUserLeavesTheCommandsIsStopped) {
  FakeDaemon d;
  d.identify("root");
  MessageType* m = d.next();
  mesg_free(&m);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_commands.clear();
  }
  zv_jmx_config_update();
  m = d.next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->id, ZV_JMX_MSG_STOP);
  mesg_free(&m);
  EXPECT_TRUE(d.closed_by_server());
}

// A local user opens many connections and sends large payloads without
// identifying: the agent's memory stays within a small bound, and a real
// daemon still gets in.
TEST_F(PortServer, AUsersManyConnectionsAndPayloadsBeforeIdentifyingNeitherGrowTheAgentNorLockOutADaemon) {
  const long before = _resident_kib();
  {
    NobodyClient flood([](int port) {
      static char payload[4 << 20];
      for (int i = 0; i < 300; ++i) {
        int fd = _connect_in_child(port);
        if (fd >= 0 && i < 32) {
          _send_in_child(fd, ZV_JMX_MSG_VALUES, payload, sizeof payload, kZvJmxMaxMessage);
        }
        // Kept open (and the ones beyond 32 idle) until the child ends; a
        // moment for the server to take it (or close it), so that the
        // listening queue never overflows.
        pollfd p = {fd, POLLRDHUP, 0};
        poll(&p, 1, 20);
      }
    });
    ASSERT_TRUE(flood.finished());
    ASSERT_TRUE(_wait([] { return _port_drained(zv_jmx_listening_port()); }));
    const long grown = _resident_kib() - before;
    EXPECT_LT(grown, 16 * 1024) << "KiB grown";
    FakeDaemon d;
    ASSERT_TRUE(d.connected());
    d.identify("root");
    MessageType* m = d.next();
    ASSERT_NE(m, nullptr) << "a real daemon locked out";
    EXPECT_EQ(m->id, ZV_JMX_MSG_CONFIG);
    mesg_free(&m);
  }
}

// A local user's clients that do not identify as a user of their own (no
// "user" at all, or no IDENTIFY) send bean lists while a collection is in
// progress: nothing of theirs reaches the bean list file.
TEST_F(PortServer, BeanListsOfClientsWithoutAUserAreIgnored) {
  FakeDaemon d;
  IdentifiedAndAskedForBeans(d);
  NobodyClient forger([](int port) {
    static const char identify[] = "{\"clientname\":\"JMX Client\",\"pid\":\"1\"}";
    static const char forged[] =
        "[{\"process\":\"Forged\",\"pid\":\"1\",\"user\":\"root\",\"objects\":[{\"name\":\"f:x=1\","
        "\"attributes\":[\"A\"]}]}]";
    int no_user = _connect_in_child(port);
    _send_in_child(no_user, ZV_JMX_MSG_IDENTIFY, identify, sizeof identify - 1);
    _send_in_child(no_user, ZV_JMX_MSG_BEAN_LIST, forged, sizeof forged - 1);
    int silent = _connect_in_child(port);
    _send_in_child(silent, ZV_JMX_MSG_BEAN_LIST, forged, sizeof forged - 1);
  });
  ASSERT_TRUE(forger.finished());
  d.send(ZV_JMX_MSG_BEAN_LIST,
         "[{\"process\":\"RootApp\",\"pid\":\"7\",\"objects\":[{\"name\":\"r:x=1\",\"attributes\":[\"A\"]}]}]");
  const std::string text = BeanListFile();
  EXPECT_NE(text.find("RootApp"), std::string::npos) << text;
  EXPECT_EQ(text.find("Forged"), std::string::npos) << text;
}

// A connection that never identifies goes after the identification time;
// an identified daemon with nothing under way stays, one whose message
// stalls goes; a newer identification of the same user stops the older.
TEST_F(PortServer, SilentAndStalledConnectionsGoAndAUserHasOneDaemon) {
  zv_jmx_set_time_limits(300, 300);
  FakeDaemon silent;
  FakeDaemon idle;
  idle.identify("root");
  MessageType* m = idle.next();
  ASSERT_NE(m, nullptr);
  mesg_free(&m);
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_FALSE(idle.has_message(600));  // nothing under way: kept, and sent nothing
  const uint32_t header[2] = {htonl(100), htonl(ZV_JMX_MSG_VALUES)};
  idle.raw(header, sizeof header);      // a message begun and never finished
  EXPECT_TRUE(idle.closed_by_server());

  FakeDaemon older;
  FakeDaemon newer;
  for (FakeDaemon* d : {&older, &newer}) {
    d->identify("root");
    m = d->next();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->id, ZV_JMX_MSG_CONFIG);
    mesg_free(&m);
  }
  m = older.next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->id, ZV_JMX_MSG_STOP);
  mesg_free(&m);
  EXPECT_TRUE(older.closed_by_server());
  EXPECT_FALSE(newer.has_message(100));
  zv_jmx_set_time_limits(5000, 60000);
}

std::mutex g_log_mutex;
std::vector<std::string> g_log;
void _log_sink(int, const char* message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.emplace_back(message);
}
bool _logged(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  for (const std::string& l : g_log) {
    if (l == line) return true;
  }
  return false;
}

// A port that another program holds: beside "bind, 98", a line with the
// address and the reason.
TEST(PortServerBind, APortInUseIsNamedWithTheReason) {
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in held{};
  held.sin_family = AF_INET;
  held.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&held), sizeof held), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof held;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&held), &length), 0);
  const int port = ntohs(held.sin_port);

  zv_log_set_syslog_sink(_log_sink);
  zv_jmx_set_command_source(_source);
  zv_jmx_set_launcher(_launcher);
  port_thread_info_type info{};
  memcpy(&info.agent_address, &held, sizeof held);
  info.agent_address_len = sizeof held;
  ASSERT_EQ(zv_jmx_thread_restart_if_needed(&info), 1);
  EXPECT_TRUE(_wait([] { return _logged("bind, 98"); }));
  const std::string line = "JMX port server: cannot bind 127.0.0.1:" + std::to_string(port) +
                           ": Address already in use";
  EXPECT_TRUE(_wait([&] { return _logged(line); })) << line;
  zv_jmx_thread_stop();
  zv_jmx_set_launcher(nullptr);
  zv_log_set_syslog_sink(nullptr);
  close(holder);
}

TEST(PortServerUnix, TheSocketsPeerCredentialsDecideAClaim) {
  char tmpl[] = "/tmp/h16b-unix-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_commands = {_command("count", "root", 0)};
  }
  zv_jmx_set_command_source(_source);
  zv_jmx_set_launcher(_launcher);
  port_thread_info_type port{};
  snprintf(port.tempbeanlistfile, sizeof port.tempbeanlistfile, "%s/.jmxbeanlist", dir.c_str());
  auto* a = reinterpret_cast<sockaddr_un*>(&port.agent_address);
  a->sun_family = AF_UNIX;
  snprintf(a->sun_path, sizeof a->sun_path, "%s/port", dir.c_str());
  port.agent_address_len = sizeof(sockaddr_un);
  ASSERT_EQ(zv_jmx_thread_restart_if_needed(&port), 1);
  const std::string path = dir + "/port";
  ASSERT_TRUE(_wait([&] { return access(path.c_str(), F_OK) == 0; }));
  const struct {
    const char* user;
    bool configured;
  } cases[] = {{"nobody", false}, {"root", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(a), sizeof *a), 0);
    timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string id = std::string("{\"clientname\":\"JMX Client\",\"user\":\"") + c.user + "\",\"pid\":\"1\"}";
    ASSERT_EQ(mesg_send(fd, ZV_JMX_MSG_IDENTIFY, id.data(), static_cast<int>(id.size())), 1);
    MessageType* m = mesg_recv(fd);  // null: closed by the server
    EXPECT_EQ(m != nullptr, c.configured);
    if (m) {
      EXPECT_EQ(m->id, ZV_JMX_MSG_CONFIG);
    }
    mesg_free(&m);
    close(fd);
  }
  zv_jmx_thread_stop();
  EXPECT_EQ(access(path.c_str(), F_OK), -1);  // the socket file goes with the thread
  zv_jmx_set_launcher(nullptr);
  std::string rm = "rm -rf '" + dir + "'";
  (void)!system(rm.c_str());
}

}  // namespace
