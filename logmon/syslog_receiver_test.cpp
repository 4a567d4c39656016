// The syslog receiver over loopback: datagrams sent from the test's own
// socket to a receiver started through start_log_threads, and the upload
// files it published read back through Python's strict JSON parser.
#include "logmon/syslog_receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "logmon/log_file.h"
#include "logmon/log_file_test_support.h"
#include "logmon/log_monitor.h"
#include "output/data_directory.h"
#include "output/json_test_support.h"
#include "output/upload_files.h"

namespace {

namespace fs = std::filesystem;
using json_test::LogCapture;
using log_file_test::Event;
using log_file_test::StrictEvents;

// A UDP port that nothing holds at the moment.
int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  close(fd);
  return ntohs(a.sin_port);
}

// True while a socket is bound to the UDP port on every address, as
// /proc/net/udp lists it (looking does not disturb the receiver's bind).
bool UdpPortHeld(int port) {
  char wanted[32];
  snprintf(wanted, sizeof wanted, "00000000:%04X ", port);
  std::ifstream in("/proc/net/udp");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

template <typename Pred>
bool WaitFor(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

class SyslogReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::string(BRIVEX_BINARY_DIR) + "/syslog_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    snprintf(zv_config.data_dir, sizeof zv_config.data_dir, "%s", (dir_ + "/data").c_str());
    fs::create_directories(dir_ + "/data");
    zv_config.disk_space_prune_old = true;
    zv_config.disk_space_mb = 50;
    zv_config.disk_space_time_hours = 72;
    zv_config.keep_log_files_current = false;
    zv_config.stream_logs = false;
    zv_config.max_upload_size = 1048576;
    zv_data_directory_reset();
    g_new_upload_files.store(0);
    setenv("ZV_AGENT_LOG_LEVEL", "3", 1);
    zv_log_threshold_from_env();
    zv_log_reset_repeats();
  }
  void TearDown() override {
    stop_log_threads();
    zv_data_directory_reset();
    unsetenv("ZV_AGENT_LOG_LEVEL");
    zv_log_threshold_from_env();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Starts the threads of a configuration of SYSLOG sources (each "id",
  // "filter" and port) and waits until each port is bound.
  struct Source {
    int id;
    int port;
    std::string filter;
  };
  void Start(const std::vector<Source>& sources, bool wait = true) {
    std::string conf = "[";
    for (const Source& s : sources) {
      if (conf.size() > 1) conf += ",";
      conf += "{\"type\": \"syslog\", \"id\": \"" + std::to_string(s.id) +
              "\", \"limit\": \"0\", \"source\": \"" + std::to_string(s.port) + "\"";
      if (!s.filter.empty()) conf += ", \"filter\": \"" + s.filter + "\"";
      conf += "}";
    }
    conf += "]";
    const std::string path = dir_ + "/brivex_log.conf";
    std::ofstream(path) << conf;
    start_log_threads(path.c_str());
    if (!wait) return;
    for (const Source& s : sources) {
      ASSERT_TRUE(WaitFor([&] { return UdpPortHeld(s.port); })) << "port " << s.port;
    }
  }

  void Send(int port, const std::string& datagram) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a),
                     sizeof a),
              static_cast<ssize_t>(datagram.size()));
    close(fd);
  }

  // Sends every datagram with one sendmmsg call (the receiver finds many
  // waiting at once and takes them in batches).
  void SendBurst(int port, const std::vector<std::string>& datagrams) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::vector<iovec> iov(datagrams.size());
    std::vector<mmsghdr> messages(datagrams.size());
    for (size_t i = 0; i < datagrams.size(); ++i) {
      iov[i] = {const_cast<char*>(datagrams[i].data()), datagrams[i].size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    size_t sent = 0;
    while (sent < datagrams.size()) {
      const int n = sendmmsg(fd, messages.data() + sent, static_cast<unsigned>(datagrams.size() - sent), 0);
      ASSERT_GT(n, 0) << strerror(errno);
      sent += static_cast<size_t>(n);
    }
    close(fd);
  }

  // The published upload files, in name order.
  std::vector<std::string> PublishedFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ + "/data")) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.rfind("brivex-", 0), 0u) << "left behind: " << name;
      names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<Event> AllEvents() const {
    std::vector<Event> events;
    for (const std::string& path : PublishedFiles()) {
      EXPECT_EQ(path.substr(path.size() - 4), ".bin");
      for (Event& e : StrictEvents(path)) events.push_back(e);
    }
    return events;
  }
  static std::vector<std::string> Texts(const std::vector<Event>& events) {
    std::vector<std::string> texts;
    for (const Event& e : events) texts.push_back(e.text);
    return texts;
  }

  std::string dir_;
};

TEST(SyslogPortTest, SourceTextGivesThePort) {
  const struct {
    const char* source;
    int port;
  } cases[] = {{"514", 514},   {"syslog", 5140}, {"", 5140},     {"70000", 4464},
               {"12ab", 5140}, {"65536", 0},     {"5141", 5141}, {nullptr, 5140}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source ? c.source : "(null)");
    EXPECT_EQ(zv_log_syslog_port(c.source), c.port);
  }
}

TEST_F(SyslogReceiverTest, DatagramsBecomeEventsCutAt1023AndTheFileIsPublishedAtStop) {
  LogCapture log;
  const int port = FreeUdpPort();
  Start({{7, port, ""}});
  const std::string big(2000, 'a');
  Send(port, "<13>Dec 21 04:00:00 host app: first");
  Send(port, big);
  Send(port, std::string("before\0after", 12));
  Send(port, "quote \" backslash \\ tab \t end");
  stop_log_threads();
  EXPECT_EQ(log.count("LogData : syslog monitor thread created (0x"), 1);
  EXPECT_EQ(log.count("LogData : monitor thread stopped (0x"), 1);

  const std::vector<Event> events = AllEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(Texts(events),
            (std::vector<std::string>{"<13>Dec 21 04:00:00 host app: first", big.substr(0, 1023),
                                      "before", "quote \" backslash \\ tab \t end"}));
  for (const Event& e : events) {
    EXPECT_EQ(e.log, "7");
    EXPECT_EQ(e.name, "syslog");
  }
  EXPECT_GE(g_new_upload_files.load(), 1);
}

TEST_F(SyslogReceiverTest, FilterKeepsOnlyMatchingDatagrams) {
  const struct {
    const char* filter;
    std::vector<std::string> sent;
    std::vector<std::string> kept;
  } cases[] = {
      {"", {"one", "two"}, {"one", "two"}},
      {".", {"one", "two"}, {"one", "two"}},
      {"error|warn", {"an ERROR here", "fine", "Warning: x"}, {"an ERROR here", "Warning: x"}},
      {"^nothing$", {"one", "two"}, {}},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    SCOPED_TRACE(Joined(log.lines()));
    const int port = FreeUdpPort();
    Start({{3, port, c.filter}});
    for (const std::string& d : c.sent) Send(port, d);
    stop_log_threads();
    EXPECT_EQ(Texts(AllEvents()), c.kept);
    // A file is published even when every datagram was filtered out.
    EXPECT_EQ(PublishedFiles().size(), 1u);
    for (const std::string& path : PublishedFiles()) fs::remove(path);
  }
}

// The sum of the counts in "syslog: N datagrams dropped ..." lines.
int DroppedLogged(const LogCapture& log, int port) {
  const std::regex line("syslog: ([0-9]+) datagrams dropped on UDP port " + std::to_string(port) +
                        ": upload file full");
  int sum = 0;
  for (const std::string& l : log.lines()) {
    std::smatch m;
    if (std::regex_search(l, m, line)) sum += std::stoi(m[1]);
  }
  return sum;
}

TEST_F(SyslogReceiverTest, DatagramsDroppedWhenTheFileIsFullAreCountedAndLogged) {
  LogCapture log;
  zv_config.max_upload_size = 600;
  const int port = FreeUdpPort();
  Start({{9, port, ""}});
  const int sent = 40;
  for (int i = 0; i < sent; ++i) Send(port, "datagram " + std::to_string(100 + i) + " " + std::string(40, 'x'));
  stop_log_threads();
  const std::vector<Event> events = AllEvents();
  ASSERT_GT(events.size(), 0u);
  ASSERT_LT(events.size(), static_cast<size_t>(sent));
  // The first ones are kept, in order; the rest are counted.
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].text.substr(0, 12), "datagram " + std::to_string(100 + i));
  }
  EXPECT_EQ(DroppedLogged(log, port), sent - static_cast<int>(events.size())) << Joined(log.lines());
  EXPECT_EQ(PublishedFiles().size(), 1u);
}

// Datagram i of a burst: lengths that straddle the cut (longer, exactly
// 1023, 1024, short, one with a NUL byte), so that a buffer of the batch that
// held a long datagram holds a short one in a later batch.
std::string BurstDatagram(int i) {
  const std::string head = "d" + std::to_string(100000 + i) + " ";
  const char fill = static_cast<char>('a' + i % 26);
  switch (i % 5) {
    case 0: return head + std::string(2000, fill);
    case 1: return head + std::string(1023 - head.size(), fill);
    case 2: return head + std::string(1024 - head.size(), fill);
    case 3: return head;
    default: return head + std::string("x\0y", 3);
  }
}
// The event a datagram becomes: cut at 1023 bytes and at a NUL byte.
std::string BurstEvent(const std::string& datagram) {
  const std::string cut = datagram.substr(0, kZvSyslogDatagramBytes);
  return cut.substr(0, cut.find('\0'));
}

TEST_F(SyslogReceiverTest, BurstsTakenInBatchesKeepEachDatagramWholeCutAndInOrder) {
  const struct {
    const char* name;
    bool stream;
    int max_upload;
    bool all_kept;  // else the first ones fill the file and the rest are counted
  } cases[] = {
      {"one file holds the burst", false, 1048576, true},
      {"streaming publishes full files", true, 40000, true},
      {"the file fills and the rest are counted", false, 40000, false},
  };
  const int count = 600;
  std::vector<std::string> burst;
  for (int i = 0; i < count; ++i) burst.push_back(BurstDatagram(i));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    zv_config.stream_logs = c.stream;
    zv_config.max_upload_size = c.max_upload;
    const int port = FreeUdpPort();
    Start({{4, port, ""}});
    SendBurst(port, burst);
    // What the socket still holds at the stop is taken then, and the file
    // in progress published.
    stop_log_threads();
    const std::vector<Event> events = AllEvents();
    if (c.all_kept) {
      ASSERT_EQ(events.size(), static_cast<size_t>(count));
    } else {
      ASSERT_GT(events.size(), 0u);
      ASSERT_LT(events.size(), static_cast<size_t>(count));
    }
    // In the order sent, each whole (a full file may still take a shorter
    // datagram after refusing a longer one).
    size_t next = 0;
    for (const Event& e : events) {
      while (next < burst.size() && BurstEvent(burst[next]) != e.text) {
        ASSERT_FALSE(c.all_kept) << "datagram " << next << " is not the event " << e.text.substr(0, 12);
        ++next;
      }
      ASSERT_LT(next, burst.size()) << "not sent, or out of order: " << e.text.substr(0, 40);
      ++next;
    }
    EXPECT_EQ(DroppedLogged(log, port), count - static_cast<int>(events.size()));
    EXPECT_EQ(PublishedFiles().size() > 1, c.stream);
    for (const std::string& path : PublishedFiles()) fs::remove(path);
  }
}

TEST_F(SyslogReceiverTest, StreamingPublishesFullFilesAndKeepsEveryDatagram) {
  LogCapture log;
  zv_config.max_upload_size = 600;
  zv_config.stream_logs = true;
  const int port = FreeUdpPort();
  Start({{9, port, ""}});
  const int sent = 40;
  for (int i = 0; i < sent; ++i) Send(port, "datagram " + std::to_string(100 + i) + " " + std::string(40, 'x'));
  stop_log_threads();
  EXPECT_GT(PublishedFiles().size(), 1u);
  const std::vector<Event> events = AllEvents();
  ASSERT_EQ(events.size(), static_cast<size_t>(sent));
  for (int i = 0; i < sent; ++i) {
    EXPECT_EQ(events[i].text.substr(0, 12), "datagram " + std::to_string(100 + i));
  }
  EXPECT_EQ(DroppedLogged(log, port), 0);
}

TEST_F(SyslogReceiverTest, EachSourceHasItsThreadAndStopWakesThemAtOnce) {
  LogCapture log;
  const int first = FreeUdpPort();
  int second = FreeUdpPort();
  while (second == first) second = FreeUdpPort();
  Start({{1, first, ""}, {2, second, ""}});
  Send(first, "to the first");
  Send(second, "to the second");
  // A guard only: a receiver that waited for its minute would hold this
  // for up to a minute.
  const auto before = std::chrono::steady_clock::now();
  stop_log_threads();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
  EXPECT_EQ(log.count("LogData : syslog monitor thread created (0x"), 2);
  EXPECT_EQ(log.count("LogData : monitor thread stopped (0x"), 2);
  EXPECT_FALSE(UdpPortHeld(first));
  EXPECT_FALSE(UdpPortHeld(second));
  std::vector<std::string> seen;
  for (const Event& e : AllEvents()) seen.push_back(e.log + " " + e.text);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"1 to the first", "2 to the second"}));
  // Stopping again does nothing more.
  stop_log_threads();
  EXPECT_EQ(log.count("LogData : monitor thread stopped (0x"), 2);
}

TEST_F(SyslogReceiverTest, PortHeldByAnotherSocketEndsOnlyThatThread) {
  LogCapture log;
  const int port = FreeUdpPort();
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Start({{1, port, ""}}, false);
  EXPECT_TRUE(WaitFor([&] { return log.count("failed to bind syslog socket : 98") == 1; }));
  stop_log_threads();
  close(holder);
  EXPECT_EQ(log.count("LogData : monitor thread stopped (0x"), 1);
  EXPECT_TRUE(PublishedFiles().empty());
}

TEST_F(SyslogReceiverTest, OutputFormatInstallsTheOperations) {
  LogCapture log;
  const struct {
    LogOutputFormatType format;
    bool writes;
    int errors;
  } cases[] = {{ZV_LOG_FORMAT_PROTOBUF, false, 0},
               {static_cast<LogOutputFormatType>(3), false, 1},
               {ZV_LOG_FORMAT_JSON, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    setLogOutputFormat(c.format);
    EXPECT_EQ(log.count("Unexpected log format requested"), c.errors);
    _LogUploadFile* file = upload_file_create(5);
    EXPECT_EQ(file != nullptr, c.writes);
    EXPECT_EQ(upload_file_set_log(file, 5), c.writes ? 1 : 0);
    EXPECT_EQ(upload_file_set_name(file, "n"), c.writes ? 1 : 0);
    EXPECT_EQ(upload_file_out_of_space(file, 0, 4), c.writes ? 0 : 1);
    EXPECT_EQ(upload_file_add_event(file, "text", 4), c.writes ? 1 : 0);
    upload_file_publish(&file);
    EXPECT_EQ(file, nullptr);
  }
  const std::vector<Event> events = AllEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].log, "5");
  EXPECT_EQ(events[0].name, "n");
  EXPECT_EQ(events[0].text, "text");
}

}  // namespace
