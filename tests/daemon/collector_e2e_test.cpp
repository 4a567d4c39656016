// The whole agent against the stand-in collector (build/bin/brivex-collector)
// over HTTPS on loopback: the faults it must survive. The agent runs in a
// sandbox (private mount and IPC namespaces); the collector runs beside the
// test with its store under the sandbox's folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logmon/log_file_test_support.h"
#include "tests/daemon/sandbox.h"
#include "util/json.h"
#include "tests/host_addresses.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How long a test waits for the agent's first dealings with the collector
// (registration, the first upload, a line it logs on the way). It returns as
// soon as they happen; the bound only ends a test whose agent never gets
// there, and leaves room for a host busy with the rest of the suite.
constexpr seconds kFirstContact{60};

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string CollectorPath() { return std::string(BRIVEX_BINARY_DIR) + "/bin/brivex-collector"; }

// The text of a JSON string member in one requests.jsonl line ("" absent).
std::string Member(const std::string& line, const std::string& key) {
  std::string marker = "\"" + key + "\":\"";
  size_t at = line.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return line.substr(at, line.find('"', at) - at);
}

// One request the collector recorded.
struct Request {
  std::string path;
  int status = 0;
  std::string filename;  // the "filename" form part
};

// brivex-collector with its certificates, store and script in dir.
class Collector {
 public:
  explicit Collector(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir_);
    Script("[]");
    std::string cmd = "'" + CollectorPath() + "' --make-cert '" + dir_ + "/certs' >/dev/null 2>&1";
    made_ = system(cmd.c_str()) == 0;
  }
  ~Collector() { Stop(); }

  // Starts on port (0: a free one); false when it does not come up. Without
  // a script it runs with only its certificates and store, as a new user
  // starts it.
  bool Start(int port = 0, bool with_script = true) {
    if (!made_) return false;
    int out[2];
    if (pipe(out) != 0) return false;
    std::string listen = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {CollectorPath(),
                                     "--listen",
                                     listen,
                                     "--cert",
                                     dir_ + "/certs/server.pem",
                                     "--key",
                                     dir_ + "/certs/server.key",
                                     "--store",
                                     dir_ + "/store"};
    if (with_script) {
      args.push_back("--script");
      args.push_back(dir_ + "/script.json");
    }
    if (!log_config_.empty()) {
      args.push_back("--log-config");
      args.push_back(log_config_);
    }
    if (!pd_config_.empty()) {
      args.push_back("--pd-config");
      args.push_back(pd_config_);
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    struct pollfd p = {out[0], POLLIN, 0};
    while (text.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    size_t colon = text.rfind(':');
    if (text.find("listening on https://") != 0 || colon == std::string::npos) return false;
    port_ = atoi(text.c_str() + colon + 1);
    return port_ > 0;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string ca() const { return dir_ + "/certs/ca.pem"; }

  // The log configuration document served from the next Start on.
  void LogConfig(const std::string& text) {
    log_config_ = dir_ + "/log_config.json";
    WriteFile(log_config_, text);
  }

  // The polled-data configuration document served from the next Start on.
  void PdConfig(const std::string& text) {
    pd_config_ = dir_ + "/pd_config.json";
    WriteFile(pd_config_, text);
  }

  // Replaces the script atomically.
  void Script(const std::string& rules) {
    WriteFile(dir_ + "/script.tmp", rules);
    rename((dir_ + "/script.tmp").c_str(), (dir_ + "/script.json").c_str());
  }

  std::vector<Request> Requests() const {
    std::vector<Request> out;
    std::istringstream in(ReadFile(dir_ + "/store/requests.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
      Request r;
      r.path = Member(line, "path");
      size_t s = line.find("\"status\":");
      if (s != std::string::npos) r.status = atoi(line.c_str() + s + 9);
      size_t f = line.find("{\"name\":\"filename\",\"value\":\"");
      if (f != std::string::npos) {
        f += 28;
        r.filename = line.substr(f, line.find('"', f) - f);
      }
      out.push_back(r);
    }
    return out;
  }

  // Filenames of the uploads answered 200, in order.
  std::vector<std::string> Accepted() const {
    std::vector<std::string> out;
    for (const Request& r : Requests()) {
      if (r.path == "/SaveData.py/save_data" && r.status == 200) out.push_back(r.filename);
    }
    return out;
  }
  // Upload attempts that reached the collector for a filename.
  int Attempts(const std::string& filename) const {
    int n = 0;
    for (const Request& r : Requests()) n += r.filename == filename;
    return n;
  }
  // Stored upload folders whose name ends in "-" + filename.
  int Stored(const std::string& filename) const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ + "/store/uploads", ec)) {
      std::string name = e.path().filename().string();
      n += name.size() > filename.size() &&
           name.compare(name.size() - filename.size() - 1, std::string::npos, "-" + filename) == 0;
    }
    return n;
  }
  int Count(const std::string& path) const {
    int n = 0;
    for (const Request& r : Requests()) n += r.path == path;
    return n;
  }

 private:
  std::string dir_;
  std::string log_config_;
  std::string pd_config_;
  bool made_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A server that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) held_.push_back(c);
        ++accepted_;
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// An upload entry name in the agent's own form for a time t seconds ago.
std::string EntryName(int ago_seconds, const std::string& suffix = "") {
  time_t t = time(nullptr) - ago_seconds;
  struct tm fields;
  gmtime_r(&t, &fields);
  char text[80];
  strftime(text, sizeof text, "brivex-%Y-%m-%d-H%H-M%M-S%S", &fields);
  return std::string(text) + "-US000000" + suffix;
}

// Publishes a data directory (a main file of bytes bytes) or a system file
// the way the producers do: written hidden, then renamed.
void Publish(const std::string& data_dir, const std::string& name, size_t bytes = 64) {
  std::string hidden = data_dir + "/." + name;
  if (name.find(".sys.json") != std::string::npos) {
    WriteFile(hidden, "{\"System\":{}}");
  } else {
    fs::create_directories(hidden);
    WriteFile(hidden + "/datafile.json", "{\"x\":\"" + std::string(bytes, 'a') + "\"}");
  }
  rename(hidden.c_str(), (data_dir + "/" + name).c_str());
}

// The upload filename the agent sends for an entry.
std::string UploadName(const std::string& entry) {
  return entry.find(".sys.json") != std::string::npos ? entry : entry + ".json.gz";
}

std::vector<std::string> Published(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.rfind("brivex-", 0) == 0) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every published entry is complete: a directory holds a main file, a
// system file is a whole JSON object.
void ExpectPublishedComplete(const std::string& dir) {
  for (const std::string& n : Published(dir)) {
    std::string path = dir + "/" + n;
    if (fs::is_directory(path)) {
      bool main = false;
      for (const char* f : {"s_sum.jvl", "s_snap.jvl", "datafile.json"}) {
        main = main || fs::exists(path + "/" + f) || fs::exists(path + "/" + f + ".gz");
      }
      EXPECT_TRUE(main) << n;
    } else if (n.find(".sys.json") != std::string::npos) {
      std::string text = ReadFile(path);
      EXPECT_TRUE(!text.empty() && text.front() == '{' &&
                  text.find_last_not_of(" \n") != std::string::npos &&
                  text[text.find_last_not_of(" \n")] == '}')
          << n;
    }
  }
}

uint64_t DirBytes(const std::string& dir) {
  uint64_t total = 0;
  // The agent deletes entries meanwhile: never throw on a vanished one.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

class CollectorE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    if (access(CollectorPath().c_str(), X_OK) != 0) GTEST_SKIP() << "brivex-collector not built";
    // Info lines reach the sandbox's syslog.
    setenv("ZV_AGENT_LOG_LEVEL", "3", 1);
    box_ = std::make_unique<Sandbox>();
    collector_ = std::make_unique<Collector>(box_->root() + "/collector");
  }
  void TearDown() override {
    if (box_ && pid_ > 0 && kill(pid_, 0) == 0) box_->Stop(pid_, SIGKILL);
    collector_.reset();
    box_.reset();
  }

  // brivex.conf aimed at address with the collector's CA.
  std::string Conf(const std::string& address, const std::string& extra = "",
                   bool with_id = true) const {
    std::string conf = "Tenant 1\n";
    if (with_id) conf += "CollectorID 4242\n";
    conf += "URL https://" + address + "/SaveData.py/save_data\n";
    conf += "URLfront " + address + "\n";
    conf += "CABundle " + collector_->ca() + "\n";
    conf += "NetworkTimeout 5\nCollectPeriod 20\n";
    return conf + extra;
  }
  void StartAgent(const std::string& conf) {
    box_->WriteFile("etc/brivex/brivex.conf", conf);
    box_->WriteFile("etc/brivex/collector.key", "K3y-0f-t3st-ag1\n");
    pid_ = box_->Start(box_->AgentArgs({"-D"}));
  }
  // The agent said text (console or syslog).
  bool Said(const std::string& text) {
    if (box_->StartedOut().find(text) != std::string::npos) return true;
    for (const std::string& l : box_->SyslogLines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool WaitSaid(const std::string& text, seconds timeout) {
    return Sandbox::WaitFor([&] { return Said(text); }, timeout);
  }
  // SIGTERM: exit banner, pid file gone, status 0.
  void ExpectCleanStop() {
    Sandbox::Result r = box_->Stop(pid_, SIGTERM, seconds(20));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Zentrova Agent Exiting"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(box_->pid_dir() + "/brivexd.pid"));
    pid_ = -1;
    ExpectPublishedComplete(box_->data_dir());
  }
  // Starts the agent with brivex.conf: the collector's URLs, Tenant 12.5 and
  // conf_tail; waits for registration (the file is then the collector's
  // template and kept_tail), then for the system file and data_dirs data
  // directories to go out, each accepted.
  void RegisterAndUpload(const std::string& conf_tail, const std::string& kept_tail,
                         int data_dirs) {
    const std::string address = collector_->address();
    const std::string urls =
        "URL https://" + address + "/SaveData.py/save_data\nURLfront " + address + "\n";
    StartAgent(urls + "Tenant 12.5\n" + conf_tail);
    ASSERT_TRUE(Sandbox::WaitFor(
        [&] { return box_->ReadLayer("etc/brivex/brivex.conf").find("CollectorID 1\n") !=
                     std::string::npos; },
        seconds(30)))
        << box_->StartedOut();
    EXPECT_EQ(box_->ReadLayer("etc/brivex/brivex.conf"),
              urls + "Tenant 12.5\nCollectorID 1\n" + kept_tail);
    auto uploads = [&](const char* suffix) {
      int n = 0;
      for (const std::string& f : collector_->Accepted()) {
        n += f.size() > strlen(suffix) && f.compare(f.size() - strlen(suffix), strlen(suffix), suffix) == 0;
      }
      return n;
    };
    ASSERT_TRUE(Sandbox::WaitFor(
        [&] { return uploads(".sys.json") >= 1 && uploads(".json.gz") >= data_dirs; },
        seconds(75)))
        << box_->StartedOut();
    EXPECT_FALSE(Said("is invalid")) << box_->StartedOut();
    EXPECT_FALSE(Said("CURL_EASY_PERFORM() failed")) << box_->StartedOut();
    for (const Request& r : collector_->Requests()) {
      if (r.path == "/SaveData.py/save_data") {
        EXPECT_EQ(r.status, 200);
      }
    }
    EXPECT_EQ(kill(pid_, 0), 0);
  }
  // A port with nothing behind it, where the collector will come up later.
  int DownPort() {
    EXPECT_TRUE(collector_->Start());
    int port = collector_->port();
    collector_->Stop();
    return port;
  }

  std::unique_ptr<Sandbox> box_;
  std::unique_ptr<Collector> collector_;
  pid_t pid_ = -1;
};

// ---- Collector down for a long time --------------------------------------------------

class CollectorDownTest : public CollectorE2eTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CollectorDownTest, EveryWaitingEntryGoesOutOnceInOrderWhenItReturns) {
  const bool newest_first = GetParam();
  const std::string data = box_->data_dir();
  // Forty collection periods' worth of entries, with a system file among them.
  std::vector<std::string> mine;
  for (int i = 40; i >= 1; --i) mine.push_back(EntryName(i * 20 + 30));
  mine.insert(mine.begin() + 10, EntryName(40 * 20 - 10 * 20 + 30 - 1, ".sys.json"));
  for (const std::string& n : mine) Publish(data, n);
  std::sort(mine.begin(), mine.end());

  int port = DownPort();
  StartAgent(
      Conf("127.0.0.1:" + std::to_string(port), newest_first ? "UploadNewestFirst true\n" : ""));
  ASSERT_TRUE(WaitSaid("Unexpected response from server : 0", seconds(30))) << box_->StartedOut();
  // Kept while the collector is away (well within the disk budget).
  for (const std::string& n : mine) EXPECT_TRUE(fs::exists(data + "/" + n)) << n;

  ASSERT_TRUE(collector_->Start(port));
  ASSERT_TRUE(Sandbox::WaitFor(
      [&] {
        for (const std::string& n : mine) {
          if (collector_->Stored(UploadName(n)) == 0) return false;
        }
        return true;
      },
      seconds(60)))
      << box_->StartedOut();
  // The collector stores an upload before it appends its request line.
  EXPECT_TRUE(Sandbox::WaitFor(
      [&] {
        for (const std::string& n : mine) {
          if (collector_->Attempts(UploadName(n)) == 0) return false;
        }
        return true;
      },
      seconds(5)));

  std::vector<std::string> want;
  for (const std::string& n : mine) want.push_back(UploadName(n));
  if (newest_first) {
    // The system file first, then the rest newest first.
    std::reverse(want.begin(), want.end());
    std::stable_partition(want.begin(), want.end(), [](const std::string& n) {
      return n.find(".sys.") != std::string::npos;
    });
  }
  std::vector<std::string> got;
  for (const std::string& f : collector_->Accepted()) {
    if (std::find(want.begin(), want.end(), f) != want.end()) got.push_back(f);
  }
  EXPECT_EQ(got, want);
  for (const std::string& n : mine) {
    EXPECT_EQ(collector_->Stored(UploadName(n)), 1) << n;
    EXPECT_EQ(collector_->Attempts(UploadName(n)), 1) << n;
    EXPECT_TRUE(Sandbox::WaitFor([&] { return !fs::exists(data + "/" + n); }, seconds(5))) << n;
  }
  EXPECT_EQ(kill(pid_, 0), 0);
  ExpectCleanStop();
}

INSTANTIATE_TEST_SUITE_P(Order, CollectorDownTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "NewestFirst" : "OldestFirst";
                         });

// ---- Answers of the collector ------------------------------------------------------------

struct Answer {
  const char* name;
  std::string rule;  // the scripted answer to the first upload (JSON members)
  bool retried;      // the entry goes again and is stored once
  int min_gap_sec;   // at least this long before the retry
  int max_gap_sec;   // and no longer than this
  const char* log;   // a line the agent logs, or nullptr
  bool system_file;  // the answer asks for a system file
};

void PrintTo(const Answer& a, std::ostream* os) { *os << a.name; }

class AnswerTest : public CollectorE2eTest, public ::testing::WithParamInterface<Answer> {};

TEST_P(AnswerTest, EntryIsKeptRetriedOrFinishedAsTheStatusSays) {
  const Answer& a = GetParam();
  const std::string data = box_->data_dir();
  const std::string entry = EntryName(600);
  const std::string upload = UploadName(entry);
  Publish(data, entry);
  ASSERT_TRUE(collector_->Start());
  collector_->Script("[{\"path\": \"/SaveData.py/save_data\", \"times\": 1, " + a.rule + "}]");
  StartAgent(Conf(collector_->address()));

  ASSERT_TRUE(Sandbox::WaitFor([&] { return collector_->Attempts(upload) >= 1; }, kFirstContact))
      << box_->StartedOut();
  auto first = std::chrono::steady_clock::now();
  if (a.log) {
    EXPECT_TRUE(WaitSaid(a.log, seconds(10))) << a.log;
  }
  if (a.retried) {
    ASSERT_TRUE(Sandbox::WaitFor([&] { return collector_->Stored(upload) == 1; },
                                 seconds(a.max_gap_sec + 5)))
        << box_->StartedOut();
    auto gap = std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - first);
    EXPECT_GE(gap.count() + 1, a.min_gap_sec);
    // The collector stores the upload before it appends the request line.
    EXPECT_TRUE(Sandbox::WaitFor([&] { return collector_->Attempts(upload) >= 2; }, seconds(5)));
    EXPECT_EQ(collector_->Attempts(upload), 2);
  } else {
    // Finished with at once: never sent again.
    ASSERT_TRUE(Sandbox::WaitFor([&] { return !fs::exists(data + "/" + entry); }, seconds(10)));
    std::this_thread::sleep_for(seconds(2));
    EXPECT_EQ(collector_->Attempts(upload), 1);
  }
  if (a.system_file) {
    // A fresh system file and the re-send copy follow.
    EXPECT_TRUE(Sandbox::WaitFor(
        [&] {
          auto got = collector_->Accepted();
          return std::find(got.begin(), got.end(), "brivex-0.sys.json") != got.end();
        },
        seconds(15)))
        << box_->StartedOut();
  }
  // The collector stores an upload before it answers: the agent removes the
  // entry a moment later.
  EXPECT_TRUE(Sandbox::WaitFor([&] { return !fs::exists(data + "/" + entry); }, seconds(5)));
  EXPECT_EQ(kill(pid_, 0), 0) << "the agent survives the answer";
  ExpectCleanStop();
}

const Answer kAnswers[] = {
    {"Status500", "\"status\": 500", true, 19, 30, "delay 20, upload_next", false},
    {"Status520", "\"status\": 520", true, 19, 30, "delay 20, upload_next", false},
    {"Status503RetryAfter", "\"status\": 503, \"headers\": {\"Retry-After\": \"4\"}", true, 3, 12,
     "delay 4, upload_next", false},
    {"Status503", "\"status\": 503", true, 0, 6, nullptr, false},
    // A sign is no number of seconds: as without the header (it once made
    // the next pass wait until 2^64 - 1).
    {"Status503RetryAfterNegative",
     "\"status\": 503, \"headers\": {\"Retry-After\": \"-1\"}", true, 0, 6,
     "Retry-After '-1' is not a number of seconds: ignored", false},
    {"Status404", "\"status\": 404", true, 19, 30, "Unexpected response from server : 404", false},
    {"Status413", "\"status\": 413", false, 0, 0, "Data upload too large, deleting file", false},
    {"Status409", "\"status\": 409", false, 0, 0, nullptr, false},
    {"CommandBody", "\"status\": 409, \"body\": {\"send_system_file\": 1}", false, 0, 0,
     "request received: system file", true},
    {"BareNumber", "\"status\": 409, \"body\": \"1\"", false, 0, 0, "request received: system file",
     true},
    {"BareNumberOutOfRange", "\"status\": 409, \"body\": \"11\"", false, 0, 0, nullptr, false},
    {"GarbageBody", "\"status\": 409, \"body\": \"{\\\"send_system_file\\\": [1,\"", false, 0, 0,
     nullptr, false},
    {"ManyMegabytes", "\"status\": 409, \"body\": \"" + std::string(6 << 20, '7') + "\"", false, 0,
     0, nullptr, false},
    {"GarbageWith500", "\"status\": 500, \"body\": \"\\u0001\\u00ff<html>\"", true, 19, 30,
     "delay 20, upload_next", false},
};

INSTANTIATE_TEST_SUITE_P(Status, AnswerTest, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CollectorE2eTest, Answer505RemovesThePreloadAndExitsZero) {
  const std::string entry = EntryName(600);
  Publish(box_->data_dir(), entry);
  ASSERT_TRUE(collector_->Start());
  collector_->Script("[{\"path\": \"/SaveData.py/save_data\", \"status\": 505}]");
  // The intercept library is preloaded at start-up and its line goes with the 505.
  const std::string lib = "usr/share/brivex/lib/secure/64/libbrivex64.so.1.0.1";
  std::ifstream in(std::string(BRIVEX_BINARY_DIR) + "/lib/libbrivex64.so.1.0.1", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  box_->WriteFile(lib, bytes.str());
  chmod(box_->LayerPath(lib).c_str(), 0755);
  const std::string before = "/lib/x86_64-linux-gnu/libm.so.6\n";
  box_->WriteFile("etc/ld.so.preload", before);
  // Every program then loads libm first: a sanitized agent must accept that.
  const char* asan = getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
  StartAgent(Conf(collector_->address(), "PreloadLibrary True\n"));
  Sandbox::Result r = box_->Wait(seconds(30));
  pid_ = -1;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("505 received from the streamer: shutting down."), std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(box_->data_dir() + "/" + entry)) << "not accepted, not lost";
  EXPECT_NE(r.out.find("intercept library /" + lib + " added to /etc/ld.so.preload"), std::string::npos) << r.out;
  EXPECT_EQ(box_->ReadLayer("etc/ld.so.preload"), before);
}

TEST_F(CollectorE2eTest, ServerAcceptsAndNeverAnswersBoundedByNetworkTimeout) {
  SilentServer silent;
  const std::string entry = EntryName(600);
  Publish(box_->data_dir(), entry);
  StartAgent(Conf("127.0.0.1:" + std::to_string(silent.port()), "NetworkTimeout 2\n"));
  // Start-up requests and the first upload each give up after 2 seconds.
  ASSERT_TRUE(WaitSaid("Uploading, " + box_->data_dir() + "/" + entry, seconds(40)))
      << box_->StartedOut();
  auto upload_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitSaid("delay 20, upload_next", seconds(10))) << box_->StartedOut();
  EXPECT_LE(std::chrono::steady_clock::now() - upload_start, seconds(5));
  EXPECT_GE(silent.accepted(), 1);
  EXPECT_TRUE(fs::exists(box_->data_dir() + "/" + entry));
  ExpectCleanStop();
}

TEST_F(CollectorE2eTest, CertificateThatDoesNotVerifySendsNothing) {
  Collector other(box_->root() + "/other-ca");
  ASSERT_TRUE(collector_->Start());
  const std::string entry = EntryName(600);
  Publish(box_->data_dir(), entry);
  std::string conf = Conf(collector_->address());
  conf.replace(conf.find(collector_->ca()), collector_->ca().size(), other.ca());
  StartAgent(conf);
  ASSERT_TRUE(WaitSaid("Unexpected response from server : 0", seconds(30))) << box_->StartedOut();
  EXPECT_TRUE(collector_->Requests().empty()) << "no request got through the handshake";
  EXPECT_TRUE(fs::exists(box_->data_dir() + "/" + entry));
  ExpectCleanStop();
}

// A file request for what is no regular file is reported to the collector,
// and the loop goes on: uploads continue and SIGTERM is taken.
struct AskedFile {
  const char* name;
  const char* file;  // under the sandbox's folder
  bool fifo;         // made as a FIFO (nothing ever writes it)
  const char* why;   // the report after "<path>"
};

void PrintTo(const AskedFile& a, std::ostream* os) { *os << a.name; }

class FileRequestTest : public CollectorE2eTest, public ::testing::WithParamInterface<AskedFile> {};

TEST_P(FileRequestTest, WhatIsNoFileIsReportedAndTheLoopGoesOn) {
  const AskedFile& a = GetParam();
  const std::string entry = EntryName(600);
  Publish(box_->data_dir(), entry);
  const std::string asked = box_->root() + "/" + a.file;
  if (a.fifo) {
    ASSERT_EQ(mkfifo(asked.c_str(), 0666), 0);
  }
  ASSERT_TRUE(collector_->Start());
  collector_->Script(
      "[{\"path\": \"/SaveData.py/save_data\", \"body\": \"6\", \"times\": 1},"
      " {\"path\": \"/api/collector/request_file_path/\", \"body\": \"" +
      asked + "\"}]");
  StartAgent(Conf(collector_->address()));
  std::string message = a.why;
  message.replace(message.find("<path>"), 6, asked);
  const std::string part = "{\"name\":\"error_msg\",\"value\":\"" + message + "\"}";
  EXPECT_TRUE(Sandbox::WaitFor(
      [&] {
        return ReadFile(box_->root() + "/collector/store/requests.jsonl").find(part) !=
               std::string::npos;
      },
      kFirstContact))
      << ReadFile(box_->root() + "/collector/store/requests.jsonl");
  EXPECT_EQ(collector_->Count("/api/collector/request_file_path"), 1);
  // The next entry still goes out.
  const std::string next = EntryName(1);
  Publish(box_->data_dir(), next);
  EXPECT_TRUE(Sandbox::WaitFor([&] { return collector_->Stored(UploadName(next)) == 1; },
                               kFirstContact))
      << box_->StartedOut();
  ExpectCleanStop();
}

const AskedFile kAskedFiles[] = {
    {"Missing", "no-such-file", false, "Can't open <path>: No such file or directory"},
    {"FifoNamedAsLogData", "pipe.bin", true, "Expected File. <path> is not a regular file."},
};

INSTANTIATE_TEST_SUITE_P(Asked, FileRequestTest, ::testing::ValuesIn(kAskedFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CollectorE2eTest, InitFileGoesOutAfterTheFirstCompletedPassAndIsDeleted) {
  Publish(box_->data_dir(), EntryName(600));
  box_->WriteFile("etc/brivex/brivex.init", "{\"app\": 1}\n");
  ASSERT_TRUE(collector_->Start());
  StartAgent(Conf(collector_->address()));
  ASSERT_TRUE(
      Sandbox::WaitFor([&] { return collector_->Count("/api/collector/init") == 1; }, kFirstContact))
      << box_->StartedOut();
  ASSERT_TRUE(Sandbox::WaitFor([&] { return box_->ReadLayer("etc/brivex/brivex.init").empty(); },
                               seconds(5)));
  std::this_thread::sleep_for(seconds(2));
  EXPECT_EQ(collector_->Count("/api/collector/init"), 1) << "sent once";
  ExpectCleanStop();
}

// ---- Paths a local user can plant ------------------------------------------------------

// A member of the agent's group plants a link to a root-only file as the
// re-send copy of the system file, and a local user makes /tmp/brivex/data a
// link to a root-only directory before the agent starts with DataKeep 10
// and the default DataKeepDir. The collector then asks for the
// system file: the root-only file and directory stay as they were, the
// collector gets the system file, and nothing is kept.
TEST_F(CollectorE2eTest, PlantedLinksAreNeitherWrittenThroughNorKeptInto) {
  const std::string data = box_->data_dir();
  const std::string secret = box_->root() + "/secret";
  const std::string secret_dir = box_->root() + "/secret-dir";
  WriteFile(secret, "root only\n");
  chmod(secret.c_str(), 0600);
  ASSERT_EQ(mkdir(secret_dir.c_str(), 0700), 0);
  // /tmp/brivex made first by a local user, its data a link to the
  // root-only directory.
  const std::string planted = box_->LayerPath("tmp/brivex");
  ASSERT_EQ(mkdir(planted.c_str(), 0), 0);
  ASSERT_EQ(chmod(planted.c_str(), 0777), 0);
  ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink(secret_dir.c_str(), (planted + "/data").c_str()), 0);
  const std::string entry = EntryName(600);
  Publish(data, entry);
  ASSERT_TRUE(collector_->Start());
  collector_->Script(
      "[{\"path\": \"/SaveData.py/save_data\", \"times\": 1, \"delay_ms\": 2000,"
      " \"body\": {\"send_system_file\": 1}}]");
  StartAgent(Conf(collector_->address(), "DataKeep 10\n"));
  // Planted while the first upload waits for its answer (start-up clean-up
  // would remove a hidden entry planted earlier).
  ASSERT_TRUE(WaitSaid("Uploading, " + data + "/" + entry, kFirstContact)) << box_->StartedOut();
  ASSERT_EQ(symlink(secret.c_str(), (data + "/.brivex-0.sys.json").c_str()), 0);

  ASSERT_TRUE(Sandbox::WaitFor(
      [&] {
        auto got = collector_->Accepted();
        return std::find(got.begin(), got.end(), "brivex-0.sys.json") != got.end();
      },
      seconds(30)))
      << box_->StartedOut();
  EXPECT_TRUE(WaitSaid("DataKeepDir /tmp/brivex/data cannot be used", seconds(1)));
  EXPECT_TRUE(Said("not using directory /tmp/brivex/data: /tmp/brivex is owned by uid 65534"));
  EXPECT_EQ(ReadFile(secret), "root only\n");
  struct stat st;
  ASSERT_EQ(stat(secret_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_TRUE(fs::is_empty(secret_dir));
  EXPECT_EQ(collector_->Stored(UploadName(entry)), 1);
  EXPECT_TRUE(Sandbox::WaitFor([&] { return !fs::exists(data + "/" + entry); }, seconds(5)));
  ExpectCleanStop();
}

// A DataDir of 211 characters, where a system file's name used to be cut
// before ".sys.json" (and the file deleted unsent as a data directory): the
// agent says so and works in the default data directory instead.
TEST_F(CollectorE2eTest, DataDirTooLongForItsNamesIsRefusedForTheDefault) {
  std::string long_dir = box_->root() + "/d";
  while (long_dir.size() < 211) long_dir += "d";
  int port = DownPort();
  box_->WriteFile("etc/brivex/brivex.conf",
                  Conf("127.0.0.1:" + std::to_string(port), "DataDir " + long_dir + "\n"));
  box_->WriteFile("etc/brivex/collector.key", "K3y-0f-t3st-ag1\n");
  pid_ = box_->Start({"-D", "--piddir=" + box_->pid_dir()});
  ASSERT_TRUE(WaitSaid("DataDir " + long_dir + " is too long (211 characters, at most 202", kFirstContact))
      << box_->StartedOut();
  const std::string fallback = box_->LayerPath("opt/brivex/data");
  ASSERT_TRUE(Sandbox::WaitFor(
      [&] {
        for (const std::string& n : Published(fallback)) {
          if (n.size() > 9 && n.compare(n.size() - 9, 9, ".sys.json") == 0) return true;
        }
        return false;
      },
      kFirstContact))
      << box_->StartedOut();
  EXPECT_FALSE(fs::exists(long_dir));
  ExpectCleanStop();
}

// ---- Trust and registration ---------------------------------------------------------------

// The output of a command ("" when it fails).
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    if (pclose(p) != 0) out.clear();
  }
  return out;
}

// A new user's first hour: brivex-collector with only its certificates and
// store, an agent with a tenant and the collector's CA as its trust anchor
// (ca.pem) or named by CABundle. Registration replaces brivex.conf with the
// collector's template; the agent keeps its tenant and its trust and goes on
// uploading.
TEST_F(CollectorE2eTest, RegisteredAgentWithTheTrustAnchorKeepsWorking) {
  ASSERT_TRUE(collector_->Start(0, false));
  box_->WriteFile("etc/brivex/ca.pem", ReadFile(collector_->ca()));
  RegisterAndUpload("", "", 2);
  EXPECT_EQ(box_->ReadLayer("etc/brivex/ca.pem"), ReadFile(collector_->ca()));
  EXPECT_TRUE(Said("using ca cert file : /etc/brivex/ca.pem"));
  ExpectCleanStop();
}

// The template names no CABundle: the downloaded file keeps the one the
// agent uses, and every request after registration still verifies.
TEST_F(CollectorE2eTest, RegisteredAgentWithCABundleKeepsItAndKeepsUploading) {
  ASSERT_TRUE(collector_->Start(0, false));
  const std::string bundle = "CABundle " + collector_->ca() + "\n";
  RegisterAndUpload(bundle, bundle, 1);
  EXPECT_FALSE(fs::exists(box_->LayerPath("etc/brivex/ca.pem")));
  EXPECT_TRUE(Said("downloaded configuration sets no CABundle: keeping CABundle " +
                   collector_->ca()));
  EXPECT_TRUE(Said("using ca cert file : " + collector_->ca()));
  ExpectCleanStop();
}

// The host's CA directory is trusted only when the agent has no CA file of
// its own: a collector whose CA is there, but not in CABundle or ca.pem, is
// refused and gets nothing (neither the collector key nor data).
struct Trust {
  const char* name;
  const char* anchor;  // what /etc/brivex/ca.pem holds: "" nothing, "own" or "other" CA
  bool bundle_other;   // CABundle names another CA
  bool accepted;
};

void PrintTo(const Trust& t, std::ostream* os) { *os << t.name; }

class TrustTest : public CollectorE2eTest, public ::testing::WithParamInterface<Trust> {};

TEST_P(TrustTest, HostCaDirectoryCountsOnlyWithoutAFileOfTheAgents) {
  const Trust& t = GetParam();
  ASSERT_TRUE(collector_->Start());
  // The collector's CA in the host's CA directory, under its hash name.
  std::string hash = Output("openssl x509 -hash -noout -in '" + collector_->ca() + "'");
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  ASSERT_FALSE(hash.empty());
  box_->WriteFile("etc/ssl/certs/" + hash + ".0", ReadFile(collector_->ca()));
  // The agent's own file names another CA, of another subject (a CA of the
  // same subject would shadow the directory's and hide the fault).
  const std::string other = box_->root() + "/other-ca.pem";
  ASSERT_EQ(system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                    "-subj /CN=another-test-ca -days 2 -keyout '" + box_->root() +
                    "/other-ca.key' -out '" + other + "' >/dev/null 2>&1")
                       .c_str()),
            0);
  const std::string anchor = t.anchor;
  if (anchor == "own") box_->WriteFile("etc/brivex/ca.pem", ReadFile(collector_->ca()));
  if (anchor == "other") box_->WriteFile("etc/brivex/ca.pem", ReadFile(other));
  std::string conf = Conf(collector_->address());
  const std::string bundle_line = "CABundle " + collector_->ca() + "\n";
  conf.replace(conf.find(bundle_line), bundle_line.size(),
               t.bundle_other ? "CABundle " + other + "\n" : "");
  const std::string entry = EntryName(600);
  Publish(box_->data_dir(), entry);
  StartAgent(conf);
  if (t.accepted) {
    ASSERT_TRUE(Sandbox::WaitFor([&] { return collector_->Stored(UploadName(entry)) == 1; },
                                 seconds(30)))
        << box_->StartedOut();
  } else {
    ASSERT_TRUE(WaitSaid("Unexpected response from server : 0", seconds(30)))
        << box_->StartedOut();
    EXPECT_TRUE(Said("CURL_EASY_PERFORM() failed : 60")) << box_->StartedOut();
    EXPECT_TRUE(collector_->Requests().empty()) << "no request got through the handshake";
    EXPECT_TRUE(fs::exists(box_->data_dir() + "/" + entry));
  }
  ExpectCleanStop();
}

const Trust kTrusts[] = {
    {"AnchorOfAnotherCa", "other", false, false},
    {"BundleOfAnotherCa", "", true, false},
    {"BundleWinsOverAnchor", "own", true, false},
    {"NothingOfItsOwn", "", false, true},
};

INSTANTIATE_TEST_SUITE_P(Files, TrustTest, ::testing::ValuesIn(kTrusts),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Disk budget -------------------------------------------------------------------------

TEST_F(CollectorE2eTest, OverBudgetWithPruningDeletesTheOldestUntilTheBudgetHolds) {
  const std::string data = box_->data_dir();
  std::vector<std::string> mine;
  for (int i = 24; i >= 1; --i) mine.push_back(EntryName(i * 60));
  const std::string ancient = EntryName(3 * 3600 + 600);  // older than DiskSpaceTime 2
  for (const std::string& n : mine) Publish(data, n, 150 * 1024);
  Publish(data, ancient);
  ASSERT_GT(DirBytes(data), 3u << 20);

  int port = DownPort();
  StartAgent(Conf("127.0.0.1:" + std::to_string(port),
                  "DiskSpacePruneOld true\nDiskSpace 1\nDiskSpaceTime 2\n"));
  ASSERT_TRUE(WaitSaid("DiskSpacePruneOld - DiskSpace - removed old data", seconds(30)))
      << box_->StartedOut();
  ASSERT_TRUE(Sandbox::WaitFor([&] { return DirBytes(data) <= (1u << 20); }, seconds(10)));
  EXPECT_FALSE(fs::exists(data + "/" + ancient));
  // What is left is the newest of the entries, none skipped.
  std::vector<std::string> left;
  for (const std::string& n : mine) {
    if (fs::exists(data + "/" + n)) left.push_back(n);
  }
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.back(), mine.back());
  EXPECT_EQ(left.front(), mine[mine.size() - left.size()]);
  ExpectCleanStop();
}

TEST_F(CollectorE2eTest, EntryOlderThanDiskSpaceTimeIsPruned) {
  const std::string data = box_->data_dir();
  const std::string old = EntryName(3 * 3600 + 600);
  const std::string young = EntryName(3600);
  Publish(data, old);
  Publish(data, young);
  int port = DownPort();
  StartAgent(
      Conf("127.0.0.1:" + std::to_string(port), "DiskSpacePruneOld true\nDiskSpaceTime 2\n"));
  ASSERT_TRUE(WaitSaid("DiskSpacePruneOld - DiskSpaceTime - removed old data - " + data + "/" + old,
                       seconds(30)))
      << box_->StartedOut();
  EXPECT_FALSE(fs::exists(data + "/" + old));
  EXPECT_TRUE(fs::exists(data + "/" + young));
  ExpectCleanStop();
}

TEST_F(CollectorE2eTest, OverBudgetWithoutPruningWritesNothingNew) {
  const std::string data = box_->data_dir();
  std::vector<std::string> mine;
  for (int i = 12; i >= 1; --i) mine.push_back(EntryName(i * 60));
  for (const std::string& n : mine) Publish(data, n, 200 * 1024);
  int port = DownPort();
  StartAgent(Conf("127.0.0.1:" + std::to_string(port), "DiskSpacePruneOld false\nDiskSpace 1\n"));
  ASSERT_TRUE(WaitSaid("MB are allowed for the agent but", seconds(30))) << box_->StartedOut();
  // Past the next collection boundary: no system file, no data directory.
  std::this_thread::sleep_for(seconds(22));
  EXPECT_EQ(Published(data), mine);
  ExpectCleanStop();
}

// ---- Signals ----------------------------------------------------------------------------------

TEST_F(CollectorE2eTest, SigtermDuringAnUploadEndsCleanlyAndLosesNothing) {
  const std::string entry = EntryName(600);
  Publish(box_->data_dir(), entry);
  ASSERT_TRUE(collector_->Start());
  collector_->Script("[{\"path\": \"/SaveData.py/save_data\", \"delay_ms\": 3000, \"times\": 1}]");
  StartAgent(Conf(collector_->address()));
  ASSERT_TRUE(WaitSaid("Uploading, " + box_->data_dir() + "/" + entry, kFirstContact));
  std::this_thread::sleep_for(milliseconds(500));
  ExpectCleanStop();
  // Either the collector has it, or it still waits.
  EXPECT_TRUE(collector_->Stored(UploadName(entry)) == 1 ||
              fs::exists(box_->data_dir() + "/" + entry));
}

TEST_F(CollectorE2eTest, SigtermDuringRegistrationEndsCleanly) {
  ASSERT_TRUE(collector_->Start());
  // Registration is refused slowly: SIGTERM arrives during the request.
  collector_->Script(
      "[{\"path\": \"/api/collector/config/\", \"status\": 500, \"delay_ms\": 3000}]");
  StartAgent(Conf(collector_->address(), "", false));
  ASSERT_TRUE(Sandbox::WaitFor([&] { return box_->PidFromFile() == pid_; }, seconds(10)));
  std::this_thread::sleep_for(milliseconds(1500));
  ExpectCleanStop();
}

TEST_F(CollectorE2eTest, SigtermWhileTheCollectorIsDownEndsCleanly) {
  Publish(box_->data_dir(), EntryName(600));
  int port = DownPort();
  StartAgent(Conf("127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(WaitSaid("Unexpected response from server : 0", seconds(30))) << box_->StartedOut();
  ExpectCleanStop();
  EXPECT_TRUE(fs::exists(box_->data_dir() + "/" + EntryName(600)) ||
              !Published(box_->data_dir()).empty());
}

TEST_F(CollectorE2eTest, SigtermEndsAnIdleAgentWithoutWaitingOutTheWorkersStep) {
  ASSERT_TRUE(collector_->Start());
  // Five-minute steps: a data collector that slept out its step would hold
  // the exit far beyond the stop's guard below.
  StartAgent(Conf(collector_->address(), "CollectPeriod 300\nNIPDPeriod 300\n"));
  // Idle: the start-up system file and the data collector's own have gone
  // out, the worker waits for its next step and the loop for its next pass.
  ASSERT_TRUE(Sandbox::WaitFor([&] { return collector_->Accepted().size() >= 2; }, kFirstContact))
      << box_->StartedOut();
  std::this_thread::sleep_for(seconds(2));
  ExpectCleanStop();
}

TEST_F(CollectorE2eTest, SighupIsIgnoredAndSigusr2RereadsTheConfigurationWithoutRestarts) {
  ASSERT_TRUE(collector_->Start());
  StartAgent(Conf(collector_->address()));
  // The start-up system file and the data collector's own have gone out.
  ASSERT_TRUE(Sandbox::WaitFor([&] { return collector_->Accepted().size() >= 2; }, kFirstContact))
      << box_->StartedOut();
  std::this_thread::sleep_for(seconds(2));
  kill(pid_, SIGHUP);
  ASSERT_TRUE(WaitSaid("process signal 1\n", seconds(5)) ||
              WaitSaid("process signal 1", seconds(1)));
  EXPECT_EQ(kill(pid_, 0), 0);

  const std::string keep = box_->root() + "/keep";
  fs::create_directories(keep);
  box_->WriteFile("etc/brivex/brivex.conf",
                  Conf(collector_->address(), "DataKeep 2\nDataKeepDir " + keep + "\n"));
  size_t before = collector_->Accepted().size();
  kill(pid_, SIGUSR2);
  ASSERT_TRUE(WaitSaid("process signal 12", seconds(5)));
  std::this_thread::sleep_for(seconds(2));
  // No thread restarted: a restarted data collector writes a system file.
  size_t system_files = 0;
  auto accepted = collector_->Accepted();
  for (size_t i = before; i < accepted.size(); ++i) {
    system_files += accepted[i].find(".sys.json") != std::string::npos;
  }
  EXPECT_EQ(system_files, 0u);
  // The new setting holds: the next entry is kept.
  const std::string entry = EntryName(1);
  Publish(box_->data_dir(), entry);
  ASSERT_TRUE(Sandbox::WaitFor([&] { return fs::exists(keep + "/" + entry + "/datafile.json"); },
                               seconds(10)))
      << box_->StartedOut();
  EXPECT_EQ(collector_->Stored(UploadName(entry)), 1);
  ExpectCleanStop();
}

TEST_F(CollectorE2eTest, Sigusr2ThatChangesWhatTheDataCollectorReadsRestartsIt) {
  ASSERT_TRUE(collector_->Start());
  StartAgent(Conf(collector_->address()));
  ASSERT_TRUE(Sandbox::WaitFor([&] { return collector_->Accepted().size() >= 2; }, kFirstContact))
      << box_->StartedOut();
  ASSERT_TRUE(WaitSaid("interval 20000,", seconds(5)));
  box_->WriteFile("etc/brivex/brivex.conf", Conf(collector_->address(), "CollectPeriod 30\n"));
  const size_t before = collector_->Accepted().size();
  kill(pid_, SIGUSR2);
  ASSERT_TRUE(WaitSaid("process signal 12", seconds(5)));
  // Stopped before the record changed, started again with the new period:
  // a fresh data collector writes its system file and aligns to 30 s.
  EXPECT_TRUE(WaitSaid("interval 30000,", seconds(10))) << box_->StartedOut();
  EXPECT_TRUE(Sandbox::WaitFor(
      [&] {
        auto accepted = collector_->Accepted();
        for (size_t i = before; i < accepted.size(); ++i) {
          if (accepted[i].find(".sys.json") != std::string::npos) return true;
        }
        return false;
      },
      seconds(10)));
  ExpectCleanStop();
}

}  // namespace

// ---- Syslog ----------------------------------------------------------------------------------

namespace {

// True while a socket is bound to the UDP port on every address
// (/proc/net/udp; looking does not disturb the agent's bind).
bool UdpPortHeld(int port) {
  char wanted[32];
  snprintf(wanted, sizeof wanted, "00000000:%04X ", port);
  std::istringstream in(ReadFile("/proc/net/udp"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

void SendDatagram(int port, const std::string& text) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(text.size()));
  close(fd);
}

// util-linux logger sends message to port over UDP; its exit status.
int Logger(int port, const std::string& message) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string p = std::to_string(port);
    execlp("logger", "logger", "--udp", "--server", "127.0.0.1", "--port", p.c_str(), "--tag",
           "e2e", message.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The event texts of a log upload file, read through Python's strict JSON
// parser; each event must carry the name "syslog" and the log id.
std::vector<std::string> StrictEventTexts(const std::string& path, const std::string& log) {
  std::vector<std::string> texts;
  for (const log_file_test::Event& e : log_file_test::StrictEvents(path)) {
    EXPECT_EQ(e.log, log) << path;
    EXPECT_EQ(e.name, "syslog") << path;
    texts.push_back(e.text);
  }
  return texts;
}

}  // namespace

TEST_F(CollectorE2eTest, SyslogDatagramsArriveOnceEachAsLogdataAndStopPublishesTheFileInProgress) {
  if (system("command -v logger >/dev/null 2>&1") != 0) GTEST_SKIP() << "no logger (util-linux)";
  if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  const int port = FreeLoopbackPort(SOCK_DGRAM);
  collector_->LogConfig("[{\"type\": \"SYSLOG\", \"id\": \"21\", \"limit\": \"0\", \"source\": \"" +
                        std::to_string(port) + "\"}]");
  ASSERT_TRUE(collector_->Start());

  // First run: datagrams from logger and from our own socket, then SIGTERM
  // before the minute's publication can be relied on.
  StartAgent(Conf(collector_->address()));
  ASSERT_TRUE(WaitSaid("LogData : syslog monitor thread created", seconds(30))) << box_->StartedOut();
  ASSERT_TRUE(Sandbox::WaitFor([&] { return UdpPortHeld(port); }, seconds(10)));
  std::vector<std::string> tokens;
  for (int i = 1; i <= 5; ++i) {
    tokens.push_back("tok-logger-" + std::to_string(100 + i) + "-end");
    EXPECT_EQ(Logger(port, tokens.back()), 0);
    tokens.push_back("tok-socket-" + std::to_string(100 + i) + "-end");
    SendDatagram(port, "<14>" + tokens.back());
  }
  ExpectCleanStop();
  EXPECT_TRUE(Said("LogData : monitor thread stopped")) << box_->StartedOut();
  EXPECT_FALSE(UdpPortHeld(port));
  // The file in progress is in the data directory (unless a minute's
  // publication sent it already).
  int waiting = 0;
  for (const std::string& n : Published(box_->data_dir())) {
    waiting += n.size() > 7 && n.compare(n.size() - 7, 7, "-21.bin") == 0;
  }

  int posted_first = 0;
  for (const Request& r : collector_->Requests()) {
    posted_first += r.path.rfind("/SaveData.py/logfile", 0) == 0;
  }
  if (posted_first == 0) {
    EXPECT_EQ(waiting, 1);
  }

  // Second run: what waits goes out.
  const size_t before = collector_->Requests().size();
  StartAgent(Conf(collector_->address()));
  if (waiting > 0) {
    ASSERT_TRUE(Sandbox::WaitFor(
        [&] {
          for (const std::string& n : Published(box_->data_dir())) {
            if (n.find("-21.bin") != std::string::npos) return false;
          }
          return true;
        },
        seconds(30)))
        << box_->StartedOut();
  }
  ASSERT_GT(collector_->Requests().size(), before);
  ExpectCleanStop();

  // Every stored "logdata" part, through a strict parser: each token once.
  std::map<std::string, int> seen;
  int logdata = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(box_->root() + "/collector/store/uploads", ec)) {
    const std::string part = e.path().string() + "/logdata";
    if (!fs::exists(part)) continue;
    logdata += 1;
    for (const std::string& text : StrictEventTexts(part, "21")) {
      for (const std::string& t : tokens) seen[t] += text.find(t) != std::string::npos;
    }
  }
  EXPECT_GE(logdata, 1);
  int posted = 0;
  std::string paths;
  for (const Request& r : collector_->Requests()) {
    posted += r.path.rfind("/SaveData.py/logfile", 0) == 0 && r.status == 200;
    paths += r.path + " ";
  }
  EXPECT_EQ(posted, logdata) << paths;
  for (const std::string& t : tokens) EXPECT_EQ(seen[t], 1) << t;
}

TEST_F(CollectorE2eTest, NewLogConfigurationFromTheCollectorRestartsTheSyslogReceiver) {
  if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  const int first = FreeLoopbackPort(SOCK_DGRAM);
  int second = FreeLoopbackPort(SOCK_DGRAM);
  while (second == first) second = FreeLoopbackPort(SOCK_DGRAM);
  auto config = [](int port) {
    return "[{\"type\": \"SYSLOG\", \"id\": \"21\", \"limit\": \"0\", \"source\": \"" +
           std::to_string(port) + "\"}]";
  };
  collector_->LogConfig(config(first));
  ASSERT_TRUE(collector_->Start());
  StartAgent(Conf(collector_->address()));
  ASSERT_TRUE(Sandbox::WaitFor([&] { return UdpPortHeld(first); }, seconds(30)))
      << box_->StartedOut();
  SendDatagram(first, "<14>before the restart");

  // The collector's next answer to an upload asks for the log configuration,
  // which now names the second port.
  collector_->LogConfig(config(second));
  collector_->Script(
      "[{\"path\": \"/SaveData.py/save_data\", \"body\": {\"get_log_config\": true}, \"times\": 1}]");
  ASSERT_TRUE(Sandbox::WaitFor([&] { return UdpPortHeld(second) && !UdpPortHeld(first); },
                               seconds(60)))
      << box_->StartedOut();
  EXPECT_TRUE(Said("request received: log config file"));
  EXPECT_TRUE(Said("LogData : monitor thread stopped"));
  SendDatagram(second, "<14>after the restart");
  ExpectCleanStop();

  // Both datagrams are kept, once each, in the files published at the
  // restart and at the exit (or already sent).
  std::vector<std::string> texts;
  std::error_code ec;
  for (const std::string& n : Published(box_->data_dir())) {
    if (n.find("-21.bin") == std::string::npos) continue;
    for (const std::string& t : StrictEventTexts(box_->data_dir() + "/" + n, "21")) texts.push_back(t);
  }
  for (const auto& e : fs::directory_iterator(box_->root() + "/collector/store/uploads", ec)) {
    const std::string part = e.path().string() + "/logdata";
    if (!fs::exists(part)) continue;
    for (const std::string& t : StrictEventTexts(part, "21")) texts.push_back(t);
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"<14>after the restart", "<14>before the restart"}));
}

// ---- Summaries -------------------------------------------------------------------------------

namespace {

// A file of the collector's store read through Python's strict JSON parser
// (gzip undone, NaN and infinities refused) and decoded again here; null
// when it is not strict JSON.
JsonNode* StrictDocument(const std::string& path) {
  const std::string command =
      "python3 -c 'import json,sys,gzip\n"
      "d=open(sys.argv[1],\"rb\").read()\n"
      "d=gzip.decompress(d) if d[:2]==b\"\\x1f\\x8b\" else d\n"
      "def bad(c): raise ValueError(\"constant \" + c)\n"
      "print(json.dumps(json.loads(d.decode(\"utf-8\"), parse_constant=bad)))' '" +
      path + "' 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) return nullptr;
  }
  return out.empty() ? nullptr : zv_json_decode(out.c_str());
}

std::vector<JsonNode*> ElementsOf(JsonNode* array) {
  std::vector<JsonNode*> e;
  for (JsonNode* c = zv_json_first_child(array); c; c = c->next) e.push_back(c);
  return e;
}

// The stored upload folder of a filename, or "".
std::string StoredDir(const std::string& store, const std::string& filename) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(store + "/uploads", ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > filename.size() &&
        name.compare(name.size() - filename.size() - 1, std::string::npos, "-" + filename) == 0) {
      return e.path().string();
    }
  }
  return "";
}

// Wall time (Unix seconds) of an upload name "brivex-%Y-%m-%d-H%H-M%M-S%S-...".
time_t NameTime(const std::string& name) {
  struct tm t {};
  if (strptime(name.c_str(), "brivex-%Y-%m-%d-H%H-M%M-S%S", &t) == nullptr) return 0;
  return timegm(&t);
}

// Used memory as free -b counts it (total - available).
double FreeUsed() {
  FILE* p = popen("free -b", "r");
  if (!p) return -1;
  char line[512];
  double used = -1;
  while (fgets(line, sizeof line, p)) {
    unsigned long long total, u, f, shared, cache, available;
    if (sscanf(line, "Mem: %llu %llu %llu %llu %llu %llu", &total, &u, &f, &shared, &cache,
               &available) == 6) {
      used = static_cast<double>(total - available);
    }
  }
  pclose(p);
  return used;
}

}  // namespace

// CollectPeriod 20 and SummaryPeriod 60 (the shortest pair the configuration
// accepts: collection periods start at 20 s): one summary directory per
// minute on the minute and no per-period ones; strict JSON; one processor
// entry per online processor with busy figures within 0..100; memory close
// to free -b; a process started in the middle of a period counts the
// collections that saw it, and one that exited is reported as exited; a busy
// process and the agent itself carry their CPU time and working set into
// their summaries (read at every collection of the period); the
// results of a polled command run every 10 s sit beside the summary in its
// "polled_data" part. One run of about two to three minutes checks all of it.
TEST_F(CollectorE2eTest, SummaryPeriodSendsOneSummaryDirectoryPerMinuteWithRightValues) {
  if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  collector_->PdConfig(
      R"~({"commands": [{"username": "default", "name": "echo42", "interval": "10", )~"
      R"~("script": "echo hi-$((6*7))"}]})~");
  ASSERT_TRUE(collector_->Start());
  char sleep[] = "/bin/sleep", arg[] = "600";
  char* argv[] = {sleep, arg, nullptr};
  pid_t exits = -1, starts = -1;
  ASSERT_EQ(posix_spawn(&exits, argv[0], nullptr, nullptr, argv, environ), 0);
  // Busy at the lowest priority: it yields to whatever else runs here.
  char nice[] = "/usr/bin/nice", n[] = "-n", lowest[] = "19", shell[] = "/bin/sh", dash_c[] = "-c",
       loop[] = "while :; do :; done";
  char* busy_argv[] = {nice, n, lowest, shell, dash_c, loop, nullptr};
  pid_t busy = -1;
  ASSERT_EQ(posix_spawn(&busy, busy_argv[0], nullptr, nullptr, busy_argv, environ), 0);
  struct StopBusy {
    pid_t pid;
    ~StopBusy() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } stop_busy{busy};
  // Memory in use as free -b counts it, every second of the run: the
  // summary's mean must lie within what the host went through (the suite
  // runs beside builds, so one reading at the end proves nothing).
  std::mutex memory_mutex;
  std::vector<std::pair<time_t, double>> memory;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      const double used = FreeUsed();
      {
        std::lock_guard<std::mutex> lock(memory_mutex);
        memory.emplace_back(time(nullptr), used);
      }
      std::this_thread::sleep_for(seconds(1));
    }
  });
  struct JoinSampler {
    std::atomic<bool>& on;
    std::thread& thread;
    ~JoinSampler() {
      on = false;
      thread.join();
    }
  } join_sampler{sampling, sampler};
  // The JMX port server on the sandbox's own socket: this agent runs for
  // minutes and must not hold the loopback port that another test's agent
  // and JMX daemon use.
  StartAgent(Conf(collector_->address(), "SummaryPeriod 60\nAgentPort UnixDomain\n"));
  const pid_t agent = pid_;
  auto summaries = [&] {
    std::vector<std::string> out;
    for (const std::string& f : collector_->Accepted()) {
      if (f.size() > 8 && f.compare(f.size() - 8, 8, "_sum.jvl") == 0) out.push_back(f);
    }
    return out;
  };
  // The first run only initialises; the first boundary after it writes.
  ASSERT_TRUE(Sandbox::WaitFor([&] { return !summaries().empty(); }, seconds(150)))
      << box_->StartedOut();
  const time_t first = NameTime(summaries()[0]);
  ASSERT_NE(first, 0) << summaries()[0];
  // Between the collections at :20 and :40 of the next period: one process
  // starts, the other exits.
  Sandbox::WaitFor([&] { return time(nullptr) >= first + 25; }, seconds(40));
  ASSERT_LT(time(nullptr), first + 38) << "the host is too slow for the period's phases";
  ASSERT_EQ(posix_spawn(&starts, argv[0], nullptr, nullptr, argv, environ), 0);
  kill(exits, SIGKILL);
  waitpid(exits, nullptr, 0);
  ASSERT_TRUE(Sandbox::WaitFor([&] { return summaries().size() >= 2; }, seconds(70)))
      << box_->StartedOut();
  const std::vector<std::string> names = summaries();
  ExpectCleanStop();
  kill(starts, SIGKILL);
  waitpid(starts, nullptr, 0);

  // Only summaries (and system files) were sent, on the minute, a minute apart.
  for (const std::string& f : collector_->Accepted()) {
    EXPECT_TRUE(f.find("_sum.jvl") != std::string::npos || f.find(".sys.json") != std::string::npos)
        << f;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(NameTime(names[i]) % 60, 0);
    EXPECT_EQ(NameTime(names[i]), first + static_cast<time_t>(60 * i));
  }

  const std::string store = box_->root() + "/collector/store";
  const std::string online = []() {
    std::string out;
    if (FILE* p = popen("getconf _NPROCESSORS_ONLN", "r")) {
      char buf[64];
      if (fgets(buf, sizeof buf, p)) out = buf;
      pclose(p);
    }
    return out;
  }();
  sampling = false;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    const std::string dir = StoredDir(store, names[i]);
    ASSERT_FALSE(dir.empty());
    JsonTree system(StrictDocument(dir + "/datafile"));
    ASSERT_TRUE(system) << ReadFile(dir + "/datafile");
    std::vector<JsonNode*> s = ElementsOf(system.get());
    ASSERT_EQ(s.size(), 24u);
    EXPECT_EQ(s[0]->number_, 1);
    if (i == 1) {
      EXPECT_EQ(s[18]->number_, 4);  // a full period: four collections
    }
    EXPECT_GE(s[4]->number_, 0);
    EXPECT_LE(s[4]->number_, 100);
    // Memory in use, the mean of the period, within what free -b saw in it.
    double low = 1e300, high = 0;
    {
      std::lock_guard<std::mutex> lock(memory_mutex);
      const time_t end = NameTime(names[i]);
      for (const auto& [when, used] : memory) {
        if (when < end - 61 || when > end + 1 || used < 0) continue;
        low = std::min(low, used);
        high = std::max(high, used);
      }
    }
    ASSERT_GT(high, 0) << "no free -b reading in the period";
    EXPECT_GE(s[8]->number_, low * 0.95 - 64.0 * 1048576);
    EXPECT_LE(s[8]->number_, high * 1.05 + 64.0 * 1048576);
    std::vector<JsonNode*> processors = ElementsOf(s[21]);
    EXPECT_EQ(processors.size(), std::stoul(online));
    for (JsonNode* p : processors) {
      std::vector<JsonNode*> e = ElementsOf(p);
      ASSERT_EQ(e.size(), 5u);
      EXPECT_GE(e[3]->number_, 0);
      EXPECT_LE(e[3]->number_, 100);
    }
    JsonTree procsums(StrictDocument(dir + "/procsums"));
    ASSERT_TRUE(procsums);
    std::map<uint64_t, std::pair<int, std::string>> rows;
    std::map<uint64_t, std::pair<double, double>> figures;  // CPU time, mean working set
    for (JsonNode* p : ElementsOf(procsums.get())) {
      std::vector<JsonNode*> e = ElementsOf(p);
      ASSERT_EQ(e.size(), 35u);
      rows[static_cast<uint64_t>(e[2]->number_)] = {static_cast<int>(e[1]->number_), e[8]->string_};
      figures[static_cast<uint64_t>(e[2]->number_)] = {e[11]->number_, e[13]->number_};
    }
    // (The first period may hold only the collection at which processes
    // were first seen: then no process has the two it takes to be written.)
    // The command's results of the period, taken from the polled-data store
    // at the boundary: a full period holds several runs, and none is lost to
    // a per-period directory (there is none).
    int runs = 0;
    if (fs::exists(dir + "/polled_data")) {
      JsonTree polled(StrictDocument(dir + "/polled_data"));
      ASSERT_TRUE(polled) << ReadFile(dir + "/polled_data");
      for (JsonNode* r : ElementsOf(polled.get())) {
        std::vector<JsonNode*> e = ElementsOf(r);
        ASSERT_GE(e.size(), 5u);
        ASSERT_EQ(e[1]->tag, JSON_STRING);
        ASSERT_EQ(e[2]->tag, JSON_STRING);
        EXPECT_STREQ(e[1]->string_, "echo42");
        EXPECT_STREQ(e[2]->string_, "hi-42\n");
        EXPECT_EQ(e[3]->number_, 0);
        runs += 1;
      }
    }
    if (i == 1) {
      EXPECT_GE(runs, 4) << ReadFile(dir + "/polled_data");
      EXPECT_GT(rows.size(), 3u);
      // Started between :20 and :40: seen at :40 and at the boundary.
      EXPECT_EQ(rows[static_cast<uint64_t>(starts)], std::make_pair(2, std::string("Running")));
      // Carried over at the boundary, seen at :20, gone by :40.
      EXPECT_EQ(rows[static_cast<uint64_t>(exits)], std::make_pair(3, std::string("Exited")));
      // Busy all the period; the agent resident all along.
      EXPECT_EQ(rows[static_cast<uint64_t>(busy)], std::make_pair(4, std::string("Running")));
      EXPECT_GT(figures[static_cast<uint64_t>(busy)].first, 0);
      EXPECT_GT(figures[static_cast<uint64_t>(busy)].second, 0);
      EXPECT_EQ(rows[static_cast<uint64_t>(agent)], std::make_pair(4, std::string("Running")));
      EXPECT_GT(figures[static_cast<uint64_t>(agent)].second, 0);
    }
  }
}

namespace {

// Runs build/bin/brivex-syslog-load with args; its one line of output, or
// "" when it could not run or failed.
std::string SyslogLoad(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return "";
  const std::string program = std::string(BRIVEX_BINARY_DIR) + "/bin/brivex-syslog-load";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

}  // namespace

// Numbered datagrams from the load generator, fewer than the receiver's
// socket buffer holds (so a host busy with other tests cannot make the
// receiver lose any), with StreamLogs and small upload files: every number
// arrives exactly once, across many files.
TEST_F(CollectorE2eTest, SyslogDatagramsOfTheLoadGeneratorArriveOnceEachAcrossStreamedFiles) {
  if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  const int port = FreeLoopbackPort(SOCK_DGRAM);
  collector_->LogConfig("[{\"type\": \"SYSLOG\", \"id\": \"22\", \"limit\": \"0\", \"source\": \"" +
                        std::to_string(port) + "\"}]");
  ASSERT_TRUE(collector_->Start());
  StartAgent(Conf(collector_->address(), "StreamLogs true\nMaxUploadSize 65536\n"));
  ASSERT_TRUE(WaitSaid("LogData : syslog monitor thread created", kFirstContact)) << box_->StartedOut();
  ASSERT_TRUE(Sandbox::WaitFor([&] { return UdpPortHeld(port); }, seconds(10)));
  const std::string line = SyslogLoad({"--port", std::to_string(port), "--rate", "4000",
                                       "--seconds", "2", "--size", "200", "--tag", "e2e"});
  ASSERT_EQ(line.rfind("sent ", 0), 0u) << line;
  const long sent = atol(line.c_str() + 5);
  ASSERT_GT(sent, 7000) << line;
  EXPECT_EQ(line.find("not sent"), std::string::npos) << line;
  ExpectCleanStop();

  std::vector<int> seen(static_cast<size_t>(sent) + 1, 0);
  int files = 0;
  int foreign = 0;
  auto count = [&](const std::string& path) {
    files += 1;
    for (const std::string& text : StrictEventTexts(path, "22")) {
      const size_t at = text.find(" load: e2e ");
      if (at == std::string::npos) {
        foreign += 1;
        continue;
      }
      EXPECT_EQ(text.size(), 200u);
      const long n = atol(text.c_str() + at + 11);
      if (n >= 1 && n <= sent) seen[static_cast<size_t>(n)] += 1;
    }
  };
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(box_->root() + "/collector/store/uploads", ec)) {
    if (fs::exists(e.path() / "logdata")) count((e.path() / "logdata").string());
  }
  for (const std::string& n : Published(box_->data_dir())) {
    if (n.find("-22.bin") != std::string::npos) count(box_->data_dir() + "/" + n);
  }
  // 200-byte events in files of 64 KiB: a file holds some 250.
  EXPECT_GT(files, 20);
  EXPECT_EQ(foreign, 0);
  int lost = 0, doubled = 0;
  for (long n = 1; n <= sent; ++n) {
    lost += seen[static_cast<size_t>(n)] == 0;
    doubled += seen[static_cast<size_t>(n)] > 1;
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(doubled, 0);
}
