// Real programs preloaded with the intercept library, end to end: the agent
// (build/bin/brivexd) runs in a sandbox (private mount and IPC namespaces)
// against the stand-in collector (build/bin/brivex-collector) with TestMode
// and LogURL, and a ZVURL source in the collector's log configuration.
// Inside the agent's IPC namespace (nsenter -i) the test runs python3's
// http.server and curl against it, both with LD_PRELOAD of the library built
// here. The data directories the collector stores report curl's transaction
// and the server's, with the bytes curl says it moved, and the log uploads of
// the URL source hold the request and status lines of both sides.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/daemon/sandbox.h"
#include "tests/host_addresses.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::string CollectorPath() { return std::string(BRIVEX_BINARY_DIR) + "/bin/brivex-collector"; }
std::string LibPath() { return std::string(BRIVEX_BINARY_DIR) + "/lib/libbrivex64.so.1.0.1"; }

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// brivex-collector with certificates, store and the log configuration in dir.
class Collector {
 public:
  explicit Collector(const std::string& dir) : dir_(dir) {
    fs::create_directories(dir_);
    WriteText(dir_ + "/script.json", "[]");
    const std::string cmd = "'" + CollectorPath() + "' --make-cert '" + dir_ + "/certs' >/dev/null 2>&1";
    made_ = system(cmd.c_str()) == 0;
  }
  ~Collector() { Stop(); }

  bool Start(const std::string& log_config) {
    if (!made_) return false;
    WriteText(dir_ + "/log_config.json", log_config);
    int out[2];
    if (pipe(out) != 0) return false;
    std::vector<std::string> args = {CollectorPath(), "--listen", "127.0.0.1:0", "--cert",
                                     dir_ + "/certs/server.pem", "--key", dir_ + "/certs/server.key",
                                     "--store", dir_ + "/store", "--script", dir_ + "/script.json",
                                     "--log-config", dir_ + "/log_config.json"};
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      const int null = open("/dev/null", O_WRONLY);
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
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    const size_t colon = text.rfind(':');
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
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string ca() const { return dir_ + "/certs/ca.pem"; }
  // The stored upload folders (complete ones only).
  std::vector<std::string> Uploads() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ + "/store/uploads", ec)) {
      if (e.path().filename().string()[0] == '.') continue;  // still being stored
      out.push_back(e.path().string());
    }
    return out;
  }

 private:
  std::string dir_;
  bool made_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Reads stored uploads: for a data upload ("datafile", old layout) one line
// per process of the pids in WANT_PIDS ("P pid name status"), its
// transactions ("T pid ..."), files ("F pid name") and threads ("H pid
// tid"); for a log upload ("logdata") one line per transaction event
// ("U source type first from to kind server text"). Strict JSON: a part Python's json
// module refuses fails the run.
constexpr char kReader[] = R"PY(
import gzip, json, os, sys
def bad(c): raise ValueError("constant " + c)
def part(path):
    raw = open(path, "rb").read()
    if raw[:2] == b"\x1f\x8b": raw = gzip.decompress(raw)
    return json.loads(raw.decode("utf-8"), parse_constant=bad)
pids = set(int(x) for x in os.environ["WANT_PIDS"].split())
for up in sys.argv[1:]:
    if os.path.exists(up + "/datafile"):
        doc = part(up + "/datafile")
        if not isinstance(doc, dict) or "ProcessSnapshots" not in doc: continue
        for p in doc["ProcessSnapshots"]:
            pid = int(p["PID"])
            if pid not in pids: continue
            print("P", pid, p["Name"], p["Status"])
            for t in p["Transaction"]:
                print("T", pid, t["Status"], t["Type"], t["Socket"], t["SockIP"], t["SockPort"], t["PeerIP"],
                      t["PeerPort"], t["TransRead"], t["TransSent"])
            for f in p["File"]: print("F", pid, f[1])
            for t in p["Thread"]: print("H", pid, t["TID"])
    if os.path.exists(up + "/logdata"):
        doc = part(up + "/logdata")
        assert doc["Version"] == "1.0"
        for m in doc["Messages"]:
            for e in m["Events"]:
                assert len(e) == 3 and int(e[2]) > 0
                v = json.loads(e[0])
                if not isinstance(v, list): continue
                print("U", e[1], v[1], v[4], v[7], v[8], v[0], v[2], json.dumps(v[9]))
)PY";

// The reader's output over the given uploads; "ERROR ..." when it failed.
std::string ReadUploads(const std::string& script, const std::vector<std::string>& uploads) {
  std::string command = "python3 '" + script + "'";
  for (const std::string& u : uploads) command += " '" + u + "'";
  command += " 2>&1";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "ERROR popen";
  char buf[1024];
  while (fgets(buf, sizeof buf, p)) out += buf;
  return pclose(p) == 0 ? out : "ERROR " + out;
}

bool PortListens(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Starts argv inside the IPC namespace of agent, with the library preloaded
// unless told otherwise: nsenter (not preloaded: it would attach the segment
// of the namespace it starts in) enters the namespace and execs env, which
// sets LD_PRELOAD and execs the program, so the pid returned is the
// program's. Its standard output goes to the pipe in *out_fd when given
// (else to /dev/null), standard error to /dev/null.
pid_t SpawnInAgent(pid_t agent, const std::vector<std::string>& program, const std::string& cwd,
                   int* out_fd = nullptr, bool preload = true) {
  std::vector<std::string> args = {"nsenter", "-t", std::to_string(agent), "-i", "--", "env"};
  if (preload) args.push_back("LD_PRELOAD=" + LibPath());
  args.insert(args.end(), program.begin(), program.end());
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, "LD_PRELOAD=", 11) != 0) env.emplace_back(*e);
  }
  std::vector<char*> ev;
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  int out[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd && pipe2(out, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  if (out[1] >= 0) close(out[1]);
  if (out_fd) *out_fd = out[0];
  return rc == 0 ? pid : -1;
}

int WaitStatus(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class InterceptE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    if (access(CollectorPath().c_str(), X_OK) != 0) GTEST_SKIP() << "brivex-collector not built";
    ASSERT_TRUE(fs::exists(LibPath())) << LibPath();
    for (const char* tool : {"python3", "curl", "nsenter", "env"}) {
      if (system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "no " << tool;
      }
    }
    setenv("ZV_AGENT_LOG_LEVEL", "3", 1);
    box_ = std::make_unique<Sandbox>();
    collector_ = std::make_unique<Collector>(box_->root() + "/collector");
  }
  void TearDown() override {
    for (pid_t p : programs_) {
      if (p > 0 && kill(p, 0) == 0) {
        kill(p, SIGKILL);
        WaitStatus(p);
      }
    }
    if (box_ && pid_ > 0 && kill(pid_, 0) == 0) box_->Stop(pid_, SIGKILL);
    std::error_code ec;
    if (!pg_dir_.empty()) fs::remove_all(pg_dir_, ec);
    collector_.reset();
    box_.reset();
  }

  // Starts the collector with log_config and the agent with TestMode and
  // extra in its configuration; a fatal failure when either is not up.
  void StartAgent(const std::string& log_config, const std::string& extra) {
    ASSERT_TRUE(collector_->Start(log_config));
    // Loopback peers are blocked by default: only the unspecified address is here.
    // The programs live for less than the 80 seconds below which a process
    // is left out of the reports unless SLPAggregation says otherwise.
    box_->WriteFile("etc/brivex/brivex.conf",
                    "Tenant 1\nCollectorID 4242\nURL https://" + collector_->address() +
                        "/SaveData.py/save_data\nURLfront " + collector_->address() + "\nCABundle " +
                        collector_->ca() +
                        "\nNetworkTimeout 5\nCollectPeriod 20\nTestMode True\nStreamLogs True\n"
                        "EventPollingInterval 200\nBlockedPeerIP ^0\\.0\\.0\\.0$\nSLPAggregation None\n" + extra);
    box_->WriteFile("etc/brivex/collector.key", "K3y-0f-t3st-ag1\n");
    pid_ = box_->Start(box_->AgentArgs({"-D"}));
    ASSERT_TRUE(Sandbox::WaitFor(
        [&] { return box_->StartedOut().find("LogData : detail monitor thread created") != std::string::npos; },
        seconds(60)))
        << box_->StartedOut();
  }
  // Reads the uploads the collector stores until done(text) holds for all
  // the reader's output so far (or a minute passes); that output.
  template <typename Done>
  std::string ReadUntil(const std::string& pids, Done done) {
    const std::string script = box_->root() + "/reader.py";
    WriteText(script, kReader);
    setenv("WANT_PIDS", pids.c_str(), 1);
    std::string text;
    std::set<std::string> read;
    Sandbox::WaitFor(
        [&] {
          std::vector<std::string> fresh;
          for (const std::string& u : collector_->Uploads()) {
            if (!read.count(u)) fresh.push_back(u);
          }
          if (fresh.empty()) return false;
          const std::string more = ReadUploads(script, fresh);
          text += more;
          if (more.rfind("ERROR", 0) == 0) return true;
          read.insert(fresh.begin(), fresh.end());
          return done(text);
        },
        seconds(60));
    return text;
  }

  std::unique_ptr<Sandbox> box_;
  std::unique_ptr<Collector> collector_;
  // Waits for a program of programs_ and forgets it: a reaped pid may be
  // another process's soon (pid_max can be small), so TearDown must not
  // signal it.
  int Reap(pid_t pid) {
    programs_.erase(std::remove(programs_.begin(), programs_.end(), pid), programs_.end());
    return WaitStatus(pid);
  }

  pid_t pid_ = -1;
  std::vector<pid_t> programs_;
  std::string pg_dir_;
};

TEST_F(InterceptE2eTest, CurlAndHttpServerReachTheCollectorWithTransactionsAndUrlEvents) {
  StartAgent(R"([{"type": "ZVURL", "id": "72", "limit": "2", "source": "url-events"}])", "LogURL True\n");
  if (HasFatalFailure()) return;

  const std::string site = box_->root() + "/site";
  fs::create_directories(site);
  const std::string body(12345, 'x');
  WriteText(site + "/hello.txt", body);
  const uint16_t port = static_cast<uint16_t>(FreeLoopbackPort());
  const pid_t server =
      SpawnInAgent(pid_, {"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)}, site);
  ASSERT_GT(server, 0);
  programs_.push_back(server);
  ASSERT_TRUE(Sandbox::WaitFor([&] { return PortListens(port); }, seconds(20)));

  const std::string got = site + "/got.txt";
  int out = -1;
  const pid_t curl = SpawnInAgent(
      pid_,
      {"curl", "-s", "-o", got, "-w", "%{size_request} %{size_header} %{size_download} %{local_port}",
       "http://127.0.0.1:" + std::to_string(port) + "/hello.txt"},
      site, &out);
  ASSERT_GT(curl, 0);
  programs_.push_back(curl);
  std::string written;
  char buf[256];
  for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) written.append(buf, static_cast<size_t>(n));
  close(out);
  ASSERT_EQ(Reap(curl), 0);
  // A second request: with sections of two events a file goes out as soon as
  // a third event waits for it, so its events push out those of the first
  // request, which would otherwise wait for the end of the minute.
  const pid_t again = SpawnInAgent(
      pid_, {"curl", "-s", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string(port) + "/again.txt"}, site);
  ASSERT_GT(again, 0);
  programs_.push_back(again);
  Reap(again);
  kill(server, SIGINT);
  Reap(server);
  unsigned long long req = 0, hdr = 0, dl = 0, local_port = 0;
  ASSERT_EQ(sscanf(written.c_str(), "%llu %llu %llu %llu", &req, &hdr, &dl, &local_port), 4) << written;
  ASSERT_EQ(dl, body.size());

  const std::string c = std::to_string(curl), s = std::to_string(server);
  const std::string p = std::to_string(port), lp = std::to_string(local_port);
  // What must arrive: both processes with their transaction, and the URL
  // events of both sides (type "0" the client's, "2" the server's).
  const std::string curl_trans = "T " + c + " Closed TCP Client 127.0.0.1 " + lp + " 127.0.0.1 " + p + " " +
                                 std::to_string(hdr + dl) + " " + std::to_string(req) + "\n";
  const std::string server_trans = "T " + s + " Closed TCP Server 127.0.0.1 " + p + " 127.0.0.1 " + lp + " " +
                                   std::to_string(req) + " " + std::to_string(hdr + dl) + "\n";
  std::string text;
  auto has = [&](const std::string& what) { return text.find(what) != std::string::npos; };
  auto url_events = [&](const char* type) {
    int request = 0, status = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // The client's events go from its port to the server's, the server's
      // the other way; the status code is the event's first value.
      const std::string ports = std::string(type) == "0" ? " 127.0.0.1:" + lp + " 127.0.0.1:" + p + " "
                                                         : " 127.0.0.1:" + p + " 127.0.0.1:" + lp + " ";
      const std::string head = std::string("U url-events ") + type;
      if (line == head + " 0" + ports + "Data  \"GET /hello.txt HTTP/1.1\"") ++request;
      if (line.rfind(head + " 200" + ports + "Completion  \"HTTP/1.", 0) == 0) ++status;
    }
    return std::make_pair(request, status);
  };
  text = ReadUntil(c + " " + s, [&](const std::string& t) {
    text = t;
    return has(curl_trans) && has(server_trans) && url_events("0") == std::make_pair(1, 1) &&
           url_events("2") == std::make_pair(1, 1);
  });
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text << box_->StartedOut();
  EXPECT_TRUE(has("P " + c + " ")) << text;
  EXPECT_TRUE(has("P " + s + " ")) << text;
  EXPECT_TRUE(has(curl_trans)) << text;
  EXPECT_TRUE(has(server_trans)) << text;
  EXPECT_TRUE(has("F " + c + " " + got + "\n")) << "curl's output file: " << text;
  EXPECT_TRUE(has("F " + s + " " + site + "/hello.txt\n")) << "the file the server sent: " << text;
  EXPECT_TRUE(has("H " + c + " " + c + "\n")) << "curl's main thread: " << text;
  EXPECT_TRUE(has("H " + s + " " + s + "\n")) << "the server's main thread: " << text;
  int server_threads = 0;
  for (size_t at = text.find("H " + s + " "); at != std::string::npos; at = text.find("H " + s + " ", at + 1)) {
    server_threads += at == 0 || text[at - 1] == '\n';
  }
  EXPECT_GE(server_threads, 2) << "the main thread and the request's thread: " << text;
  EXPECT_EQ(url_events("0"), std::make_pair(1, 1)) << "curl's request and status lines: " << text;
  EXPECT_EQ(url_events("2"), std::make_pair(1, 1)) << "the server's request and status lines: " << text;

  const Sandbox::Result r = box_->Stop(pid_, SIGTERM, seconds(20));
  EXPECT_EQ(r.status, 0) << r.out;
  pid_ = -1;
}

TEST_F(InterceptE2eTest, PsqlStatementsReachTheCollectorAsSqlEvents) {
  const std::string bin = "/usr/lib/postgresql/15/bin";
  if (access((bin + "/initdb").c_str(), X_OK) != 0 || access((bin + "/psql").c_str(), X_OK) != 0) {
    GTEST_SKIP() << "PostgreSQL is not installed (scripts/deps.sh)";
  }
  StartAgent(R"([{"type": "ZVSQL", "id": "71", "limit": "2", "source": "sql-events"}])", "LogSQL True\n");
  if (HasFatalFailure()) return;
  // The server runs as nobody (not preloaded) in the agent's IPC namespace,
  // from a data directory of its own.
  char dir[] = "/var/tmp/brivex-e2e-pg-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  pg_dir_ = dir;
  const std::string data = pg_dir_ + "/pg";
  fs::create_directories(data);
  ASSERT_EQ(chown(dir, 65534, 65534), 0);
  ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  std::vector<std::string> init = as_nobody;
  init.insert(init.end(), {bin + "/initdb", "-D", data, "-U", "h15", "-A", "trust", "--no-sync"});
  const pid_t initdb = SpawnInAgent(pid_, init, pg_dir_, nullptr, false);
  ASSERT_GT(initdb, 0);
  ASSERT_EQ(Reap(initdb), 0);
  const uint16_t port = static_cast<uint16_t>(FreeLoopbackPort());
  std::vector<std::string> run = as_nobody;
  run.insert(run.end(), {bin + "/postgres", "-D", data, "-h", "127.0.0.1", "-p", std::to_string(port), "-k",
                         pg_dir_, "-c", "fsync=off"});
  const pid_t server = SpawnInAgent(pid_, run, pg_dir_, nullptr, false);
  ASSERT_GT(server, 0);
  programs_.push_back(server);
  ASSERT_TRUE(Sandbox::WaitFor([&] { return PortListens(port); }, seconds(30))) << "postgres did not listen";
  // Listening is not accepting: a server still starting up refuses sessions
  // ("the database system is starting up", psql's exit 2).
  ASSERT_TRUE(Sandbox::WaitFor(
      [&] {
        const pid_t ready = SpawnInAgent(
            pid_, {bin + "/pg_isready", "-q", "-h", "127.0.0.1", "-p", std::to_string(port)}, pg_dir_, nullptr,
            false);
        return ready > 0 && Reap(ready) == 0;
      },
      seconds(30)))
      << "postgres did not accept sessions";

  // Two sessions: with sections of two events the first session's three
  // events go out as soon as the second one's wait behind them.
  std::vector<pid_t> psql;
  for (const char* statement : {"select 40 + 2", "select 1"}) {
    int out = -1;
    const pid_t p = SpawnInAgent(pid_,
                                 {"PGSSLMODE=disable", bin + "/psql", "-X", "-A", "-t", "-h", "127.0.0.1", "-p",
                                  std::to_string(port), "-U", "h15", "-d", "postgres", "-c", statement},
                                 pg_dir_, &out);
    ASSERT_GT(p, 0);
    programs_.push_back(p);
    std::string written;
    char buf[256];
    for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) written.append(buf, static_cast<size_t>(n));
    close(out);
    ASSERT_EQ(Reap(p), 0);
    if (psql.empty()) {
      EXPECT_EQ(written, "42\n");
    }
    psql.push_back(p);
  }
  kill(server, SIGINT);
  Reap(server);

  const std::string p = std::to_string(port);
  // The first session's transaction, and from its local port its events:
  // psql is the client (type "0") of a PostgreSQL server; the startup, the
  // simple query ('Q') and its command complete ('C').
  const std::string trans = "T " + std::to_string(psql[0]) + " Closed TCP Client 127.0.0.1 ";
  auto session_port = [&](const std::string& text) {
    const size_t at = text.find(trans);
    if (at == std::string::npos) return std::string();
    std::istringstream in(text.substr(at + trans.size(), text.find('\n', at) - at - trans.size()));
    std::string local, peer_ip, peer_port;
    in >> local >> peer_ip >> peer_port;
    return peer_ip == "127.0.0.1" && peer_port == p ? local : std::string("wrong peer");
  };
  struct Want {
    const char* first;
    const char* rest;
  } const want[] = {
      {"0", "Connect PostgreSQL \"user=h15 database=postgres\""},
      {"81", "Data PostgreSQL \"select 40 + 2\""},
      {"67", "Completion PostgreSQL \"SELECT 1\""},
  };
  auto count = [&](const std::string& text, const Want& w) {
    const std::string line_of = std::string("U sql-events 0 ") + w.first + " 127.0.0.1:" + session_port(text) +
                                " 127.0.0.1:" + p + " " + w.rest;
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line == line_of;
    return n;
  };
  const std::string text = ReadUntil(std::to_string(psql[0]), [&](const std::string& t) {
    if (session_port(t).empty()) return false;
    for (const Want& w : want) {
      if (count(t, w) == 0) return false;
    }
    return true;
  });
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text << box_->StartedOut();
  ASSERT_FALSE(session_port(text).empty()) << "no transaction of psql: " << text;
  EXPECT_NE(session_port(text), "wrong peer") << text;
  for (const Want& w : want) {
    SCOPED_TRACE(w.rest);
    EXPECT_EQ(count(text, w), 1) << text;
  }

  const Sandbox::Result r = box_->Stop(pid_, SIGTERM, seconds(20));
  EXPECT_EQ(r.status, 0) << r.out;
  pid_ = -1;
}

}  // namespace
