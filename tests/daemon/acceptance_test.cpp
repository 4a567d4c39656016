// The whole agent for eight collection periods and more, held against
// readers this project did not write. build/bin/brivexd runs sandboxed
// (tests/daemon/sandbox.h) against the stand-in collector, registers with it
// (it has no collector id of its own, only its CABundle) and takes its
// configuration, its log configuration and its polled commands from it. At
// the same time:
//   - python3's http.server, intercepted (the agent deploys the library into
//     the sandbox's /etc/ld.so.preload, PreloadLibrary True), served by curl
//     every few seconds, with one more client that holds a connection open
//     for the whole run;
//   - non-intercepted processes: a busy loop, python3 holding 64 MiB
//     resident, a sleeper of the user nobody, sleepers of nine seconds
//     started every seven, and a sleeper whose pid is taken again by a new
//     process (clone3 with set_tid);
//   - a followed log file of numbered lines that logrotate rotates and that
//     is moved away for one pass of the file monitor;
//   - numbered syslog datagrams to the agent's receiver;
//   - polled commands: a script, a script that its shell runs directly, a
//     command line.
// While it runs, tests/daemon/acceptance_reader.py reads every process of the
// host with python3-psutil and the server's sockets with ss, closely around
// each collection boundary. Afterwards the same script holds every data
// directory the collector stored against those readings and against what the
// test did: each check it prints becomes one expectation here, and its table
// of the largest differences goes to standard output.
//
// One test per layout: the old (datafile.json), the new (split files) and
// summaries (SummaryPeriod 60).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/daemon/child_process.h"
#include "tests/daemon/sandbox.h"
#include "tests/daemon/stand_in_collector.h"
#include "tests/host_addresses.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kPeriod = 20;         // CollectPeriod, the smallest there is
constexpr int kSummaryPeriod = 60;  // SummaryPeriod of the summary run
constexpr int kLogPassPeriod = 20;  // the file monitor's passes (ZV_LOG_FILE_PERIOD)
constexpr int kSyslogId = 61;
constexpr int kFileId = 62;
constexpr size_t kServedBytes = 54321;
const char kPython[] = "/usr/bin/python3";  // Debian's, with python3-psutil
const char kLib[] = "/usr/share/brivex/lib/secure/64/libbrivex64.so.1.0.1";

struct Mode {
  const char* name;
  const char* settings;  // of brivex.conf
};

const Mode kModes[] = {
    {"old", ""},
    {"new", "JVLDataFormat {\"SystemSnapshot\": 1, \"PolledDataSnapshot\": 1}\n"},
    {"summary",
     "JVLDataFormat {\"SystemSnapshot\": 1, \"PolledDataSnapshot\": 1}\nSummaryPeriod 60\n"},
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void SleepUntil(double t) {
  const double left = t - Now();
  if (left > 0) std::this_thread::sleep_for(milliseconds(static_cast<long>(left * 1000)));
}

double NextBoundary(double t, int period) { return (std::floor(t / period) + 1) * period; }

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The pid of a started program once it has ended (-1 when it did not in
// time): reaped here.
int Reap(pid_t pid, int timeout_s = 30) {
  int status = 0;
  if (!Sandbox::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                        seconds(timeout_s))) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool TcpListens(int port) {
  const std::string hex = ":" + [&] {
    char b[8];
    snprintf(b, sizeof b, "%04X", port);
    return std::string(b);
  }();
  std::istringstream in(ReadFile("/proc/net/tcp"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    if (local.size() > hex.size() &&
        local.compare(local.size() - hex.size(), hex.size(), hex) == 0 && state == "0A") {
      return true;
    }
  }
  return false;
}

bool UdpBound(int port) {
  char hex[8];
  snprintf(hex, sizeof hex, ":%04X", port);
  return ReadFile("/proc/net/udp").find(std::string(hex) + " 00000000:0000") != std::string::npos;
}

// One process of the test, for the checker.
struct Process {
  std::string role;
  pid_t pid = -1;
  double start = 0;
  double end = -1;  // when it was reaped; -1 while it runs
  bool intercepted = false;
};

// One request of curl.
struct Request {
  double start = 0, end = 0;
  long local_port = 0, request = 0, response = 0;
  bool ok = false;
};

class AcceptanceTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    if (access(StandInCollector::Program().c_str(), X_OK) != 0)
      GTEST_SKIP() << "brivex-collector not built";
    for (const char* tool : {"/usr/bin/nsenter", "/usr/bin/curl", "/usr/sbin/logrotate"}) {
      ASSERT_EQ(access(tool, X_OK), 0) << tool << " (scripts/deps.sh)";
    }
    ASSERT_EQ(system((std::string(kPython) + " -c 'import psutil' 2>/dev/null").c_str()), 0)
        << "python3-psutil (scripts/deps.sh)";
    ASSERT_EQ(system("command -v ss >/dev/null"), 0) << "ss (iproute2)";
    setenv("ZV_AGENT_LOG_LEVEL", "3", 1);
    setenv("ZV_LOG_FILE_PERIOD", std::to_string(kLogPassPeriod).c_str(), 1);
    box_ = std::make_unique<Sandbox>();
    collector_ = std::make_unique<StandInCollector>(box_->root() + "/collector");
    tag_ = std::to_string(getpid());
    std::cout << "sandbox " << box_->root() << "\n";
  }

  void TearDown() override {
    StopStreams();
    if (box_ && agent_ > 0 && kill(agent_, 0) == 0) box_->Stop(agent_, SIGKILL);
    for (pid_t p : spawned_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    children_.clear();
    if (sampler_ > 0) {
      kill(sampler_, SIGKILL);
      waitpid(sampler_, nullptr, 0);
    }
    unsetenv("ZV_LOG_FILE_PERIOD");
    collector_.reset();
    box_.reset();
  }

  std::string Root(const std::string& rel) const { return box_->root() + "/" + rel; }

  int Count(const std::string& text) {
    const std::string out = box_->StartedOut();
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  bool WaitSaid(const std::string& text, seconds timeout) {
    return Sandbox::WaitFor([&] { return Count(text) > 0; }, timeout);
  }

  // A program of the sandbox's namespaces (nsenter replaces itself, so the
  // pid is the program's): it finds the library in the sandbox's preload.
  pid_t InAgent(const std::vector<std::string>& program, const std::string& out = "") {
    std::vector<std::string> argv = {
        "/usr/bin/nsenter", "-t", std::to_string(agent_), "-m", "-i", "--"};
    argv.insert(argv.end(), program.begin(), program.end());
    return Spawn(argv, out, "");
  }

  void Record(const std::string& role, pid_t pid, double start, bool intercepted = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    Process p;
    p.role = role;
    p.pid = pid;
    p.start = start;
    p.intercepted = intercepted;
    processes_.push_back(p);
  }
  void Ended(pid_t pid, double when) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Process& p : processes_) {
      if (p.pid == pid && p.end < 0) p.end = when;
    }
  }

  // ---- The streams of the run, each on its own thread --------------------------------------

  void StartStreams() {
    threads_.emplace_back([this] { CurlLoop(); });
    threads_.emplace_back([this] { SyslogLoop(); });
    threads_.emplace_back([this] { LogLoop(); });
    threads_.emplace_back([this] { ShortLivedLoop(); });
  }
  void StopStreams() {
    streams_stop_ = true;
    curl_stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  void CurlLoop() {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/served.bin";
    for (int n = 0; !curl_stop_; ++n) {
      const std::string out = Root("curl/" + std::to_string(n));
      Request r;
      r.start = Now();
      const pid_t pid = InAgent(
          {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w",
           "%{local_port} %{size_request} %{size_header} %{size_download} %{http_code}", url},
          out);
      Record("curl", pid, r.start, true);
      const int status = Reap(pid);
      r.end = Now();
      Ended(pid, r.end);
      long header = 0, body = 0, code = 0;
      if (sscanf(ReadFile(out).c_str(), "%ld %ld %ld %ld %ld", &r.local_port, &r.request, &header,
                 &body, &code) == 5) {
        r.response = header + body;
        r.ok = status == 0 && code == 200 && body == static_cast<long>(kServedBytes);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(r);
      }
      for (int i = 0; i < 40 && !curl_stop_; ++i) std::this_thread::sleep_for(milliseconds(100));
    }
  }

  void SyslogLoop() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(syslog_port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int seq = 1; !streams_stop_; ++seq) {
      const std::string text = "<14>acceptance: ACCSYS " + std::to_string(seq) + " " + tag_;
      const double t = Now();
      if (sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
          static_cast<ssize_t>(text.size())) {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.emplace_back(seq, t);
      }
      std::this_thread::sleep_for(milliseconds(500));
    }
    close(fd);
  }

  // Numbered lines, each appended with a fresh open by name as a logging
  // program does; while the name is gone (rotated or moved away) the line
  // waits for it.
  void LogLoop() {
    for (int seq = 1; !streams_stop_;) {
      const int fd = open(log_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(milliseconds(20));
        continue;
      }
      const std::string line = "ACCLOG " + std::to_string(seq) + " " + std::string(60, 'x') + "\n";
      const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      close(fd);
      if (ok) {
        std::lock_guard<std::mutex> lock(mutex_);
        written_.push_back(seq);
        ++seq;
      }
      std::this_thread::sleep_for(milliseconds(250));
    }
  }

  // A sleeper of nine seconds every seven, reaped as soon as it ends (a
  // zombie would still be a process).
  void ShortLivedLoop() {
    std::vector<pid_t> live;
    double next = Now();
    for (int n = 1; !streams_stop_ || !live.empty();) {
      if (!streams_stop_ && Now() >= next) {
        const double start = Now();
        const pid_t pid = Spawn({"/bin/sleep", "9", "0.00" + std::to_string(n++)}, "", "");
        if (pid > 0) {
          Record("short_lived", pid, start);
          live.push_back(pid);
        }
        next = start + 7;
      }
      for (auto it = live.begin(); it != live.end();) {
        if (waitpid(*it, nullptr, WNOHANG) == *it) {
          Ended(*it, Now());
          it = live.erase(it);
        } else {
          ++it;
        }
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

  // ---- What the collector stored -------------------------------------------------------------

  struct Stored {
    std::string filename;
    double stored = 0;
  };
  std::vector<Stored> Uploads() const {
    std::vector<Stored> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(collector_->uploads(), ec)) {
      const std::string name = e.path().filename().string();
      if (name[0] == '.') continue;
      const std::string fields = e.path().string() + "/fields.json";
      struct stat st;
      if (stat(fields.c_str(), &st) != 0) continue;
      const std::string text = ReadFile(fields);
      const size_t at = text.find("\"filename\"");
      Stored s;
      if (at != std::string::npos) {
        const size_t q = text.find('"', text.find(':', at) + 1);
        s.filename = text.substr(q + 1, text.find('"', q + 1) - q - 1);
      }
      s.stored = st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9;
      out.push_back(s);
    }
    return out;
  }
  static bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }
  static bool IsData(const std::string& f) {
    return f.rfind("brivex-", 0) == 0 && (EndsWith(f, ".json.gz") || EndsWith(f, ".jvl"));
  }
  // The time in a stored name ("brivex-YYYY-MM-DD-Hhh-Mmm-Sss-USuuuuuu...").
  static double NameTime(const std::string& f) {
    int y, mo, d, h, mi, s, us;
    if (sscanf(f.c_str(), "brivex-%4d-%2d-%2d-H%2d-M%2d-S%2d-US%6d", &y, &mo, &d, &h, &mi, &s,
               &us) != 7)
      return 0;
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<double>(timegm(&tm)) + us / 1e6;
  }
  int DataUploadsSince(double t) const {
    int n = 0;
    for (const Stored& s : Uploads()) n += IsData(s.filename) && NameTime(s.filename) >= t;
    return n;
  }
  // A log upload (of the syslog source, or the file monitor's) stored after t.
  bool LogUploadAfter(bool syslog, double t) const {
    for (const Stored& s : Uploads()) {
      if (!EndsWith(s.filename, ".bin")) continue;
      const bool mine = EndsWith(s.filename, "-" + std::to_string(kSyslogId) + ".bin");
      const bool file = s.filename.find("-US") != std::string::npos &&
                        s.filename.find('-', s.filename.find("-US") + 3) == std::string::npos;
      if ((syslog ? mine : file) && s.stored > t) return true;
    }
    return false;
  }

  // ---- Configuration ---------------------------------------------------------------------------

  std::string Settings() const {
    return std::string(
               "Tenant 1\nCollectPeriod 20\nNetworkTimeout 5\nDataKeep 0\nPreloadLibrary True\n") +
           "BlockedPeerIP ^0\\.0\\.0\\.0$\nURL https://" + collector_->address() +
           "/SaveData.py/save_data\nURLfront " + collector_->address() + "\n" + GetParam().settings;
  }

  std::string LogConfig() const {
    return "[{\"type\": \"SYSLOG\", \"id\": \"" + std::to_string(kSyslogId) +
           "\", \"limit\": \"0\", \"source\": \"" + std::to_string(syslog_port_) +
           "\"}, {\"type\": \"FILE\", \"id\": \"" + std::to_string(kFileId) +
           "\", \"limit\": \"0\", \"source\": \"" + log_ + "\"}]";
  }

  struct Polled {
    std::string name, members, value;
  };
  std::vector<Polled> PolledCommands() const {
    return {
        {"acc_script", R"~("shell": "/bin/sh", "script": "echo script-$((6*7))\necho line2")~",
         "script-42\nline2\n"},
        {"acc_direct", R"~("shell": "/usr/bin/env", "script": "#!/bin/sh\necho direct-$((5+5))")~",
         "direct-10\n"},
        {"acc_cmdline", R"~("script": "echo cmdline-$((2+3))")~", "cmdline-5\n"},
    };
  }
  std::string PolledConfig() const {
    std::string text = "{\"commands\": [";
    bool first = true;
    for (const Polled& p : PolledCommands()) {
      text += std::string(first ? "" : ", ") + "{\"name\": \"" + p.name +
              "\", \"interval\": \"10\", \"username\": \"default\", " + p.members + "}";
      first = false;
    }
    return text + "]}";
  }

  std::string EventsJson(double agent_start) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool summary = std::string(GetParam().name) == "summary";
    std::ostringstream o;
    o.precision(17);
    o << "{\"mode\": " << Json(GetParam().name) << ", \"period\": " << kPeriod
      << ", \"summary_period\": " << (summary ? kSummaryPeriod : 0) << ", \"agent_pid\": " << agent_
      << ", \"agent_start\": " << agent_start << ", \"min_directories\": " << (summary ? 2 : 8)
      << ", \"idle_port\": " << idle_port_ << ",\n \"server\": {\"port\": " << port_
      << ", \"file\": " << Json(Root("site/served.bin")) << ", \"size\": " << kServedBytes
      << "},\n \"processes\": [";
    for (size_t i = 0; i < processes_.size(); ++i) {
      const Process& p = processes_[i];
      o << (i ? ",\n  " : "\n  ") << "{\"role\": " << Json(p.role) << ", \"pid\": " << p.pid
        << ", \"start\": " << p.start
        << ", \"end\": " << (p.end < 0 ? std::string("null") : std::to_string(p.end))
        << ", \"intercepted\": " << (p.intercepted ? "true" : "false") << "}";
    }
    o << "],\n \"curl\": [";
    for (size_t i = 0; i < requests_.size(); ++i) {
      const Request& r = requests_[i];
      o << (i ? ",\n  " : "\n  ") << "{\"start\": " << r.start << ", \"end\": " << r.end
        << ", \"local_port\": " << r.local_port << ", \"request\": " << r.request
        << ", \"response\": " << r.response << ", \"ok\": " << (r.ok ? "true" : "false") << "}";
    }
    o << "],\n \"log\": {\"id\": " << kFileId << ", \"path\": " << Json(log_)
      << ", \"tag\": \"ACCLOG\", \"pre_tag\": \"ACCPRE\", \"written\": [";
    for (size_t i = 0; i < written_.size(); ++i) o << (i ? ", " : "") << written_[i];
    o << "]},\n \"syslog\": {\"id\": " << kSyslogId << ", \"tag\": \"ACCSYS\", \"sent\": [";
    for (size_t i = 0; i < sent_.size(); ++i)
      o << (i ? ", " : "") << "[" << sent_[i].first << ", " << sent_[i].second << "]";
    o << "]},\n \"polled\": [";
    bool first = true;
    for (const Polled& p : PolledCommands()) {
      o << (first ? "" : ", ") << "{\"name\": " << Json(p.name) << ", \"value\": " << Json(p.value)
        << "}";
      first = false;
    }
    o << "]}\n";
    return o.str();
  }

  std::unique_ptr<Sandbox> box_;
  std::unique_ptr<StandInCollector> collector_;
  std::string tag_;
  std::string log_;
  pid_t agent_ = -1;
  pid_t sampler_ = -1;
  int port_ = 0, syslog_port_ = 0;
  long idle_port_ = 0;
  std::vector<pid_t> spawned_;  // killed and reaped at the end
  std::vector<std::unique_ptr<Child>> children_;
  std::vector<std::thread> threads_;
  std::atomic<bool> streams_stop_{false}, curl_stop_{false};
  std::mutex mutex_;
  std::vector<Process> processes_;
  std::vector<Request> requests_;
  std::vector<std::pair<int, double>> sent_;
  std::vector<int> written_;
};

TEST_P(AcceptanceTest, WholeAgentAgainstOutsideReaders) {
  const bool summary = std::string(GetParam().name) == "summary";
  // ---- Files, configurations, the collector ----
  for (const char* d : {"site", "logs", "away", "curl"}) fs::create_directories(Root(d));
  chmod(Root("logs").c_str(), 0755);
  std::ofstream(Root("site/served.bin"), std::ios::binary) << std::string(kServedBytes, 's');
  log_ = Root("logs/app.log");
  {
    std::ofstream pre(log_);
    for (int i = 1; i <= 5; ++i) pre << "ACCPRE " << i << " before the agent\n";
  }
  port_ = FreeLoopbackPort();
  syslog_port_ = FreeLoopbackPort(SOCK_DGRAM);
  collector_->Serve("--script", "[]");
  collector_->Serve("--log-config", LogConfig());
  collector_->Serve("--pd-config", PolledConfig());
  // The configuration the agent downloads when it registers: everything but
  // the trust anchor, which only the host knows. The collector reads the file
  // at each request: it is written once the collector's address is known.
  const std::string downloaded = Root("agent.conf");
  std::ofstream(downloaded) << "";
  ASSERT_TRUE(collector_->Start({"--agent-config", downloaded})) << collector_->errors();
  std::ofstream(downloaded) << Settings();
  box_->WriteFile("etc/brivex/brivex.conf", Settings() + "CABundle " + collector_->ca() + "\n");
  box_->WriteFile("etc/brivex/collector.key", "K3y-0f-t3st-ag1\n");
  box_->WriteFile(std::string(kLib).substr(1),
                  ReadFile(std::string(BRIVEX_BINARY_DIR) + "/lib/libbrivex64.so.1.0.1"));
  chmod(box_->LayerPath(std::string(kLib).substr(1)).c_str(), 0755);

  // ---- The outside reader and the processes that run from before the agent ----
  const std::string samples = Root("samples.jsonl");
  const std::string watch = Root("watch");
  std::ofstream(watch) << "";
  sampler_ = Spawn(
      {kPython, SourcePath("tests/daemon/acceptance_reader.py"), "sample", samples, "--period",
       std::to_string(kPeriod), "--port", std::to_string(port_), "--watch", watch},
      "", Root("sampler.err"));
  ASSERT_GT(sampler_, 0);
  auto child = [&](const std::string& role, std::vector<std::string> argv,
                   uid_t uid = 0) -> Child& {
    const double start = Now();
    children_.push_back(std::make_unique<Child>(std::move(argv), uid));
    Record(role, children_.back()->pid(), start);
    return *children_.back();
  };
  // The busy loop takes what no one else wants: the machine may have two
  // processors for the whole suite.
  child("busy",
        {"/usr/bin/nice", "-n", "19", "/bin/sh", "-c", "while :; do :; done", "acc-busy-" + tag_});
  child("rss",
        {kPython, "-c",
         "import sys, time\nb = bytearray(64 << 20)\nfor i in range(0, len(b), 4096): b[i] = 1\n"
         "time.sleep(3600)",
         "acc-rss-" + tag_});
  child("nobody", {"/bin/sleep", "3601", "0.0" + tag_}, 65534);
  Child& old_owner = child("old_owner", {"/bin/sleep", "3602", "0.0" + tag_});
  const pid_t reused = old_owner.pid();

  // ---- The agent: registration, configurations, preload ----
  const double agent_start = Now();
  agent_ = box_->Start(box_->AgentArgs({"-D"}));
  ASSERT_GT(agent_, 0);
  ASSERT_TRUE(Sandbox::WaitFor(
      [&] { return box_->ReadLayer("etc/ld.so.preload").find(kLib) != std::string::npos; },
      seconds(90)))
      << "the preload was not deployed\n"
      << box_->StartedOut();
  // Registration hands the agent its configuration; every request after it
  // must still reach the collector with the trust anchor of brivex.conf.
  const std::string untrusted = "unable to get local issuer certificate";
  ASSERT_TRUE(Sandbox::WaitFor(
      [&] { return Count("LogData : syslog monitor thread created") > 0 || Count(untrusted) > 0; },
      seconds(60)))
      << box_->StartedOut();
  ASSERT_EQ(Count(untrusted), 0)
      << "requests after registration fail: the downloaded configuration lost the "
         "CABundle of brivex.conf\n"
      << box_->StartedOut().substr(0, 6000);
  ASSERT_TRUE(WaitSaid("LogData : syslog monitor thread created", seconds(60)))
      << box_->StartedOut();
  ASSERT_TRUE(WaitSaid("LogData : file monitor thread created", seconds(60))) << box_->StartedOut();
  ASSERT_TRUE(Sandbox::WaitFor([&] { return UdpBound(syslog_port_); }, seconds(20)))
      << "syslog receiver";
  const std::string read_mark = "LogData : [" + log_ + "] Read";
  ASSERT_TRUE(WaitSaid(read_mark, seconds(2 * kLogPassPeriod + 5))) << box_->StartedOut();

  // ---- The intercepted server and its clients ----
  const double server_start = Now();
  const pid_t server = InAgent({kPython, "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                Root("site"), std::to_string(port_)},
                               Root("server.out"));
  ASSERT_GT(server, 0);
  spawned_.push_back(server);
  Record("server", server, server_start, true);
  ASSERT_TRUE(Sandbox::WaitFor([&] { return TcpListens(port_); }, seconds(20))) << "http.server";
  const double idle_start = Now();
  const pid_t idle = InAgent({kPython, "-c",
                              "import socket, sys, time\n"
                              "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                              "print(s.getsockname()[1], flush=True)\ntime.sleep(3600)",
                              std::to_string(port_)},
                             Root("idle.out"));
  ASSERT_GT(idle, 0);
  spawned_.push_back(idle);
  Record("idle_client", idle, idle_start, true);
  ASSERT_TRUE(
      Sandbox::WaitFor([&] { return atol(ReadFile(Root("idle.out")).c_str()) > 0; }, seconds(20)));
  idle_port_ = atol(ReadFile(Root("idle.out")).c_str());
  std::ofstream(watch) << server << "\n" << idle << "\n";
  StartStreams();

  // ---- The run, boundary by boundary ----
  const double first = NextBoundary(Now(), kPeriod);
  // Eight collections from the first: the last one at first + 140 s (for
  // summaries the minute boundary at or after it, which writes).
  double last = first + 7 * kPeriod;
  if (summary) last = std::ceil(last / kSummaryPeriod) * kSummaryPeriod;
  // The log file: rotated by logrotate (create) after the second boundary.
  SleepUntil(first + kPeriod + 10);
  const std::string rotate_conf = Root("logrotate.conf");
  std::ofstream(rotate_conf) << log_ << " {\n  rotate 5\n  create\n  missingok\n}\n";
  chmod(rotate_conf.c_str(), 0644);
  EXPECT_EQ(system(("/usr/sbin/logrotate -f -s '" + Root("logrotate.state") + "' '" + rotate_conf +
                    "' >'" + Root("logrotate.out") + "' 2>&1")
                       .c_str()),
            0)
      << ReadFile(Root("logrotate.out"));
  // The reused pid: its sleeper goes and a new one takes the pid, away from
  // any boundary.
  SleepUntil(first + 2 * kPeriod + 7);
  const double reused_end = Now();
  old_owner.stop();
  Ended(reused, reused_end);
  std::this_thread::sleep_for(milliseconds(1100));  // another start second
  const double new_start = Now();
  children_.push_back(std::make_unique<Child>(
      std::vector<std::string>{"/bin/sleep", "3603", "0.0" + tag_}, reused));
  if (children_.back()->pid() == reused) {
    Record("new_owner", reused, new_start);
  } else {
    ADD_FAILURE() << "pid " << reused << " could not be taken again (clone3 set_tid)";
  }
  // The log file goes away for one pass: right after a pass read it, it is
  // moved out, and back once the next pass found it missing.
  SleepUntil(first + 3 * kPeriod);
  const int reads = Count(read_mark);
  ASSERT_TRUE(
      Sandbox::WaitFor([&] { return Count(read_mark) > reads; }, seconds(kLogPassPeriod + 10)));
  const std::string missing = "LogData : [" + log_ + "] File does not exist.";
  const int missed = Count(missing);
  ASSERT_EQ(rename(log_.c_str(), Root("away/app.log").c_str()), 0);
  const bool noticed =
      Sandbox::WaitFor([&] { return Count(missing) > missed; }, seconds(kLogPassPeriod + 10));
  ASSERT_EQ(rename(Root("away/app.log").c_str(), log_.c_str()), 0);
  EXPECT_TRUE(noticed) << "no pass found the log file missing";
  // The numbered streams and the short-lived processes end after the fifth
  // boundary; curl goes on to the end.
  SleepUntil(first + 4 * kPeriod + 5);
  streams_stop_ = true;
  double last_sent = Now();
  // Everything arrives: the data directory of the last boundary, the syslog
  // file of the minute of the last datagram and the file monitor's pass
  // after the last line.
  SleepUntil(last + 1);
  const bool arrived = Sandbox::WaitFor(
      [&] {
        return DataUploadsSince(last) > 0 && LogUploadAfter(true, std::ceil(last_sent / 60) * 60) &&
               LogUploadAfter(false, last_sent + kLogPassPeriod);
      },
      seconds(90));
  EXPECT_TRUE(arrived) << "the last uploads did not come";
  curl_stop_ = true;
  StopStreams();
  EXPECT_EQ(kill(agent_, 0), 0) << "the agent died";
  const Sandbox::Result stopped = box_->Stop(agent_, SIGTERM, seconds(30));
  EXPECT_EQ(stopped.status, 0) << stopped.out.substr(
      stopped.out.size() > 4000 ? stopped.out.size() - 4000 : 0);
  agent_ = -1;
  kill(sampler_, SIGTERM);
  Reap(sampler_);
  sampler_ = -1;

  // ---- The outside readers' verdicts ----
  const std::string events = Root("events.json");
  std::ofstream(events) << EventsJson(agent_start);
  const std::string command = std::string(kPython) + " '" +
                              SourcePath("tests/daemon/acceptance_reader.py") +
                              "' check --store '" + collector_->store() + "' --samples '" +
                              samples + "' --events '" + events + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int rc = pclose(pipe);
  std::cout << "[ " << GetParam().name << " ]\n";
  std::istringstream lines(output);
  int checks = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("TABLE ", 0) == 0) {
      std::cout << line.substr(6) << "\n";
    } else if (line.rfind("CHECK ", 0) == 0) {
      ++checks;
      std::istringstream f(line.substr(6));
      std::string name, verdict;
      f >> name >> verdict;
      std::cout << "  " << name << " " << verdict << "\n";
      EXPECT_EQ(verdict, "PASS") << line;
    } else {
      std::cout << line << "\n";
    }
  }
  EXPECT_EQ(rc, 0) << output;
  EXPECT_GT(checks, 20) << output;
}

INSTANTIATE_TEST_SUITE_P(Layouts, AcceptanceTest, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
