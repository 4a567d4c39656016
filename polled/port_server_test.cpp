#include "polled/port_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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

class PortServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/h16b-port-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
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
    std::string rm = "rm -rf '" + dir_ + "'";
    (void)!system(rm.c_str());
  }
  std::string dir_;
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
  d.identify("root");
  MessageType* m = d.next();
  mesg_free(&m);
  zv_jmx_bean_list_request();
  m = d.next();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->id, ZV_JMX_MSG_BEAN_LIST_REQUEST);
  EXPECT_EQ(m->length, 1u);
  mesg_free(&m);
  d.send(ZV_JMX_MSG_BEAN_LIST,
         "[{\"process\":\"JmxProbeApp\",\"pid\":\"77\",\"user\":\"root\",\"objects\":["
         "{\"name\":\"brivex.test:type=Probe\",\"attributes\":[\"Count\",\"Point\"]},{\"name\":\"no.attributes:x=1\"}]},"
         "{\"pid\":\"78\",\"objects\":[]}]");
  const std::string file = port_.tempbeanlistfile;
  ASSERT_TRUE(_wait([&] { return access(file.c_str(), F_OK) == 0; }));
  std::string target = dir_ + "/snap/";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  zv_jmx_bean_list_get(target.c_str());
  std::ifstream in(target + "jmx_bean_list");
  std::stringstream text;
  text << in.rdbuf();
  JsonTree root(zv_json_decode(text.str().c_str()));
  ASSERT_TRUE(root) << text.str();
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

TEST(JavaVersion, SeventeenAndNewerOnly) {
  const struct {
    const char* line;
    bool want;
  } cases[] = {
      {"openjdk version \"17.0.15\" 2025-04-15", true},
      {"openjdk version \"21\" 2023-09-19", true},
      {"java version \"1.8.0_392\"", false},
      {"openjdk version \"11.0.2\" 2019-01-15", false},
      {"openjdk version \"9\"", false},
      {"openjdk version \"170.1\"", true},
      {"OpenJDK Runtime Environment (build 17.0.15+6-Debian-1deb12u1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(zv_java_version_text_supported(c.line), c.want);
  }
  EXPECT_FALSE(zv_java_version_is_supported("/bin/sh", static_cast<uid_t>(-1)));  // not named java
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

TEST(JmxLogFolder, FilesAreNeverFollowedAndOnlyTheAgentsOwnGetTheirMode) {
  char tmpl[] = "/tmp/h16b-log-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  chmod(dir.c_str(), 0755);
  const std::string fresh = dir + "/fresh/jmx-collector";
  mode_t old_mask = umask(0);  // as the agent runs
  zv_jmx_prepare_log_folder(fresh.c_str());
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);  // shared, but nobody removes another's files
  ASSERT_EQ(lstat((dir + "/fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0775u);   // a missing parent is the agent's usual directory
  ASSERT_EQ(lstat((fresh + "/log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  const std::string folder = dir + "/jmx-collector";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  chmod(folder.c_str(), 01777);
  const std::string victim = dir + "/victim";
  auto file = [](const std::string& path, mode_t mode, uid_t owner) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, mode), 0);
    ASSERT_EQ(fchown(fd, owner, static_cast<gid_t>(-1)), 0);
    close(fd);
  };
  file(victim, 0600, 0);
  ASSERT_EQ(symlink(victim.c_str(), (folder + "/log").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (folder + "/log1").c_str()), 0);
  file(folder + "/log2", 0600, 0);
  file(folder + "/log3", 0600, 65534);
  zv_jmx_prepare_log_folder(folder.c_str());
  const struct {
    const char* name;
    mode_t mode;
    bool link;
  } want[] = {
      {"/victim", 0600, false},                // never reached through the links
      {"/jmx-collector/log", 0, true},         // the links stay links
      {"/jmx-collector/log1", 0, true},
      {"/jmx-collector/log2", 0666, false},    // the agent's own file
      {"/jmx-collector/log3", 0600, false},    // another user's: untouched
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(lstat((dir + w.name).c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), w.link);
    if (!w.link) {
      EXPECT_EQ(st.st_mode & 07777, w.mode);
    }
  }
  std::string rm = "rm -rf '" + dir + "'";
  (void)!system(rm.c_str());
}

TEST(JavaVersion, AnExecutableThatIsNotRootsAloneIsNeverAskedAsRoot) {
  char tmpl[] = "/tmp/h16b-java-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  chmod(dir.c_str(), 0755);
  const std::string seen = dir + "/uid";
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    uid_t run_as;
    const char* want_uid;
  } cases[] = {
      {"a", 0, 0755, static_cast<uid_t>(-1), "0"},          // root's alone: asked as the agent
      {"b", 65534, 0755, static_cast<uid_t>(-1), "65534"},  // another's file: as its owner
      {"c", 0, 0775, 65534, "65534"},                        // group-writable: as the process's user
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir + "/" + c.name;
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::string java = sub + "/java";
    {
      std::ofstream out(java);
      out << "#!/bin/sh\nid -u > " << seen << "\necho 'openjdk version \"17.0.1\" 2021-10-19'\n";
    }
    ASSERT_EQ(chmod(java.c_str(), c.mode), 0);
    ASSERT_EQ(chown(java.c_str(), c.owner, 0), 0);
    int fd = open(seen.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0666);
    ASSERT_GE(fd, 0);
    fchmod(fd, 0666);
    close(fd);
    EXPECT_TRUE(zv_java_version_is_supported(java.c_str(), c.run_as));
    std::ifstream in(seen);
    std::string uid;
    in >> uid;
    EXPECT_EQ(uid, c.want_uid);
  }
  std::string rm = "rm -rf '" + dir + "'";
  (void)!system(rm.c_str());
}

}  // namespace
