// The syslog receiver over loopback: datagrams sent from the test's own
// socket to a receiver started through start_log_threads, and the upload
// files it published read back through Python's strict JSON parser.
#include "logmon/syslog_receiver.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "tests/host_addresses.h"

// The clocks and the waits as the receiver sees them. This program's own
// time(), clock_gettime() and poll() stand in front of the C library's (the
// receiver is linked into it); they pass every call through until a test
// moves the wall clock or makes waits fail.
namespace stand_in {
// The wall clock (CLOCK_REALTIME and time()) is this many milliseconds
// ahead of the real one while shifted is set.
std::atomic<bool> shifted{false};
std::atomic<int64_t> shift_ms{0};
// time() reads the seconds of the kernel's coarse clock, which lags the
// precise one by up to a tick (1 to 10 ms); here by 20 ms, so that every
// minute's start shows it.
constexpr int64_t kCoarseLagMs = 20;
// The next this many poll() calls fail with ENOMEM.
std::atomic<int> poll_failures{0};

using ClockGettime = int (*)(clockid_t, struct timespec*);
using Poll = int (*)(struct pollfd*, nfds_t, int);
ClockGettime real_clock_gettime() {
  static const auto f = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return f;
}
Poll real_poll() {
  static const auto f = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
  return f;
}
int64_t wall_ms() {
  struct timespec now;
  real_clock_gettime()(CLOCK_REALTIME, &now);
  const int64_t ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  return shifted.load() ? ms + shift_ms.load() : ms;
}
}  // namespace stand_in

extern "C" int clock_gettime(clockid_t id, struct timespec* out) noexcept {
  const int status = stand_in::real_clock_gettime()(id, out);
  if (status == 0 && id == CLOCK_REALTIME && stand_in::shifted.load()) {
    const int64_t ns = out->tv_nsec + (stand_in::shift_ms.load() % 1000) * 1000000;
    out->tv_sec += static_cast<time_t>(stand_in::shift_ms.load() / 1000 + ns / 1000000000);
    out->tv_nsec = ns % 1000000000;
  }
  return status;
}

extern "C" time_t time(time_t* out) noexcept {
  int64_t ms = stand_in::wall_ms();
  if (stand_in::shifted.load()) ms -= stand_in::kCoarseLagMs;
  const auto seconds = static_cast<time_t>(ms / 1000);
  if (out) *out = seconds;
  return seconds;
}

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  int left = stand_in::poll_failures.load();
  while (left > 0 && !stand_in::poll_failures.compare_exchange_weak(left, left - 1)) {
  }
  if (left > 0) {
    errno = ENOMEM;
    return -1;
  }
  return stand_in::real_poll()(fds, count, timeout_ms);
}

namespace {

namespace fs = std::filesystem;
using json_test::LogCapture;
using log_file_test::Event;
using log_file_test::StrictEvents;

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
    fs::create_directories(dir_ + "/data");
    log_file_test::UseDataDir(dir_ + "/data");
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
  const int port = FreeLoopbackPort(SOCK_DGRAM);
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
    const int port = FreeLoopbackPort(SOCK_DGRAM);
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
  const int port = FreeLoopbackPort(SOCK_DGRAM);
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
    const int port = FreeLoopbackPort(SOCK_DGRAM);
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
  const int port = FreeLoopbackPort(SOCK_DGRAM);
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
  const int first = FreeLoopbackPort(SOCK_DGRAM);
  int second = FreeLoopbackPort(SOCK_DGRAM);
  while (second == first) second = FreeLoopbackPort(SOCK_DGRAM);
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
  const int port = FreeLoopbackPort(SOCK_DGRAM);
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Start({{1, port, ""}}, false);
  EXPECT_TRUE(WaitFor([&] { return log.count("failed to bind syslog socket : 98") == 1; }));
  // Which port, and why, in words.
  EXPECT_EQ(log.count("syslog: UDP port " + std::to_string(port) +
                      " is taken (Address already in use): no syslog datagrams are received"),
            1)
      << Joined(log.lines());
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


// ---- The minute -----------------------------------------------------------------------

TEST_F(SyslogReceiverTest, TheStartOfAMinutePublishesOneFile) {
  // The wall clock moved so that a minute begins a second after the start;
  // time() lags it as the coarse clock does.
  const int64_t real = stand_in::wall_ms();
  const int64_t minute = (real / 60000 + 2) * 60000;
  stand_in::shift_ms.store(minute - 1000 - real);
  stand_in::shifted.store(true);
  const int port = FreeLoopbackPort(SOCK_DGRAM);
  Start({{6, port, ""}});
  // Published so far (the file in progress has a hidden name).
  auto published_now = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ + "/data")) {
      n += e.path().filename().string().rfind("brivex-", 0) == 0;
    }
    return n;
  };
  const bool published = WaitFor([&] { return published_now() > 0; });
  // Time for a burst to show (the coarse clock is 20 ms behind).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t in_the_minute = published_now();
  stop_log_threads();
  stand_in::shifted.store(false);
  EXPECT_TRUE(published);
  EXPECT_EQ(in_the_minute, 1u);
  EXPECT_EQ(PublishedFiles().size(), 2u);  // and the file in progress at stop
  EXPECT_TRUE(AllEvents().empty());
}

TEST_F(SyslogReceiverTest, FailedWaitsAreLoggedOnceAndTheReceiverGoesOn) {
  LogCapture log;
  const int port = FreeLoopbackPort(SOCK_DGRAM);
  Start({{8, port, ""}});
  stand_in::poll_failures.store(3);
  Send(port, "wakes the wait");  // the next waits fail
  ASSERT_TRUE(WaitFor([] { return stand_in::poll_failures.load() == 0; }));
  Send(port, "after the failures");
  stop_log_threads();
  const std::vector<std::string> lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "failed to select() on syslog socket : 12"), 1)
      << Joined(lines);
  EXPECT_EQ(Texts(AllEvents()), (std::vector<std::string>{"wakes the wait", "after the failures"}));
}

// ---- Another user on the port ------------------------------------------------------------

TEST_F(SyslogReceiverTest, AnotherUserCannotBindThePortOnAMoreSpecificAddress) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  const int port = FreeLoopbackPort(SOCK_DGRAM);
  Start({{5, port, ""}});
  // As nobody: bind 127.0.0.1:port with address reuse, say whether it
  // worked, and after the datagrams count what reached the socket.
  int result[2], done[2];
  ASSERT_EQ(pipe(result), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(result[0]);
    close(done[1]);
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      _exit(2);
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const char bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 1 : 0;
    if (write(result[1], &bound, 1) != 1) _exit(3);
    char go;
    if (read(done[0], &go, 1) != 1) _exit(4);
    char taken = 0;
    char buffer[2048];
    while (bound && recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++taken;
    if (write(result[1], &taken, 1) != 1) _exit(5);
    _exit(0);
  }
  close(result[1]);
  close(done[0]);
  char bound = 9;
  ASSERT_EQ(read(result[0], &bound, 1), 1);
  const std::vector<std::string> sent = {"one", "two", "three", "four", "five"};
  for (const std::string& d : sent) Send(port, d);
  stop_log_threads();
  ASSERT_EQ(write(done[1], "g", 1), 1);
  char taken = -1;
  EXPECT_EQ(read(result[0], &taken, 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  close(result[0]);
  close(done[1]);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(bound, 0) << "another user bound the receiver's port on 127.0.0.1";
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(Texts(AllEvents()), sent);
}

}  // namespace
