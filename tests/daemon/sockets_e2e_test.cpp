// The connections of processes that the intercept library does not reach,
// as brivexd reports them: a static binary (built here with -static) and a
// python3 client without LD_PRELOAD talk to a python3 http.server over
// loopback for several collection periods. Their connections arrive with the
// bytes the programs counted, their roles and peers; the short connections
// (each well under 100 ms) arrive exactly once; `ss -tinp` of the same
// moment shows the same connections with the same owners. With
// NonInterceptedTCP off nothing arrives; with the kernel's BTF hidden the
// agent says that it samples alone, and the long connections still arrive
// (in the new layout).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/daemon/sandbox.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Registration skipped, a collection every 20 seconds, sockets sampled every
// 5, loopback peers reported (the default BlockedPeerIP list blocks them).
constexpr char kConf[] =
    "Tenant 1\nCollectorID 4242\nCollectPeriod 20\nNIPDPeriod 5\nBlockedPeerIP ^192\\.0\\.2\\.\n";

// A program of the test, its output in a file; stopped and reaped by pid.
class Program {
 public:
  Program(std::vector<std::string> argv, const std::string& out, const std::string& cwd = "") {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (strncmp(*e, "LD_PRELOAD=", 11) != 0) env_text.push_back(*e);  // not reached by the library
    }
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      FILE* f = fopen(out.c_str(), "w");
      if (!f || dup2(fileno(f), 1) < 0) _exit(126);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      execve(args[0], args.data(), env.data());
      _exit(127);
    }
  }
  ~Program() { stop(); }
  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits for the program to end by itself.
  bool wait(seconds timeout) {
    bool ended = Sandbox::WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                                  std::chrono::duration_cast<milliseconds>(timeout));
    if (ended) pid_ = -1;
    return ended;
  }

 private:
  pid_t pid_ = -1;
};

std::string Python() {
  for (const char* p : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

// The python3 client: one keep-alive connection, a request every 300 ms;
// prints "py LOCALPORT SENT READ" after each.
constexpr char kPyClient[] = R"PY(
import socket, sys, time
port, until = int(sys.argv[1]), time.time() + float(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
local, sent, got = s.getsockname()[1], 0, 0
req = b"GET /page.bin HTTP/1.1\r\nHost: x\r\n\r\n"
while time.time() < until:
    s.sendall(req); sent += len(req)
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    head, body = buf.split(b"\r\n\r\n", 1)
    want = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
    while len(body) < want:
        body += s.recv(65536)
    got += len(head) + 4 + len(body)
    print("py", local, sent, got, flush=True)
    time.sleep(0.3)
s.close()
print("done", flush=True)
)PY";

// The server: http.server over the folder, HTTP/1.1 (keep-alive), its port
// on standard output.
constexpr char kPyServer[] = R"PY(
import http.server, sys
http.server.SimpleHTTPRequestHandler.protocol_version = "HTTP/1.1"
http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), http.server.SimpleHTTPRequestHandler)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

// One reported transaction.
struct Tx {
  long pid = 0;
  std::string status, role, sock_ip, peer_ip;
  long sock_port = 0, peer_port = 0;
  unsigned long long sent = 0, read = 0;
  bool non_intercepted = false;
};

// The transactions of one data file (old layout: datafile.json.gz, new:
// processes.gz), through python3's strict parser.
constexpr char kDump[] = R"PY(
import gzip, json, sys
doc = json.loads(gzip.open(sys.argv[1]).read().decode("utf-8"))
if isinstance(doc, dict):
    for p in doc["ProcessSnapshots"]:
        for t in p["Transaction"]:
            print(p["PID"], t["Status"], t["Socket"], t["SockIP"], t["SockPort"], t["PeerIP"], t["PeerPort"],
                  t["TransSent"], t["TransRead"], t.get("NonInterceptedSocket", "False"))
else:
    for p in doc:
        for t in p[9]:
            print(p[17], t[1], t[12], t[4], t[5], t[2], t[3], t[6], t[7], "-")
)PY";

std::vector<Tx> Dump(const std::string& python, const std::string& file, const std::string& scratch) {
  const std::string script = scratch + "/dump.py";
  std::ofstream(script) << kDump;
  std::vector<Tx> out;
  FILE* pipe = popen((python + " " + script + " '" + file + "'").c_str(), "r");
  if (!pipe) return out;
  char line[1024];
  while (fgets(line, sizeof line, pipe)) {
    std::istringstream in(line);
    Tx t;
    std::string ni;
    if (in >> t.pid >> t.status >> t.role >> t.sock_ip >> t.sock_port >> t.peer_ip >> t.peer_port >> t.sent >>
        t.read >> ni) {
      t.non_intercepted = ni == "True";
      out.push_back(t);
    }
  }
  EXPECT_EQ(pclose(pipe), 0) << file;
  return out;
}

std::vector<std::string> Directories(const std::string& data, const char* file) {
  std::vector<std::string> dirs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data, ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("brivex-", 0) == 0 && fs::exists(e.path() / file)) dirs.push_back(e.path().string());
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

// The last line of a client's output per local port: "MODE PORT SENT READ".
std::map<long, std::pair<unsigned long long, unsigned long long>> Counted(const std::string& file) {
  std::map<long, std::pair<unsigned long long, unsigned long long>> by_port;
  std::ifstream in(file);
  std::string mode;
  long port;
  unsigned long long sent, read;
  for (std::string line; std::getline(in, line);) {
    std::istringstream cells(line);
    if (cells >> mode >> port >> sent >> read) by_port[port] = {sent, read};
  }
  return by_port;
}

class SocketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    python_ = Python();
    if (python_.empty()) GTEST_SKIP() << "no python3";
    char dir[] = "/var/tmp/nisockets-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    fs::create_directories(dir_ + "/www");
    std::ofstream(dir_ + "/www/page.bin") << std::string(10000, 'p');
    std::ofstream(dir_ + "/client.py") << kPyClient;
    std::ofstream(dir_ + "/server.py") << kPyServer;
    static_client_ = dir_ + "/static_client";
    const std::string cc = "cc -static -O2 -o " + static_client_ + " " +
                           SourcePath("tests/daemon/data/http_client.c") + " 2>/dev/null";
    if (system(cc.c_str()) != 0) GTEST_SKIP() << "no static C library to build the static client";
    server_ = std::make_unique<Program>(std::vector<std::string>{python_, dir_ + "/server.py"},
                                        dir_ + "/server.out", dir_ + "/www");
    ASSERT_TRUE(Sandbox::WaitFor([&] { return !ReadFile(dir_ + "/server.out").empty(); }, milliseconds(10000)));
    port_ = std::stol(ReadFile(dir_ + "/server.out"));
  }
  void TearDown() override {
    server_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Starts the agent with the extra configuration; through /bin/sh with the
  // kernel's BTF hidden when hide_btf.
  pid_t Agent(Sandbox& box, const std::string& extra, bool hide_btf = false) {
    box.WriteFile("etc/brivex/brivex.conf", std::string(kConf) + extra);
    std::vector<std::string> args = box.AgentArgs({"-D"});
    if (!hide_btf) return box.Start(args);
    std::vector<std::string> sh = {"-c", "mount -t tmpfs tmpfs /sys/kernel/btf && exec \"$0\" \"$@\"", BrivexdPath()};
    sh.insert(sh.end(), args.begin(), args.end());
    return box.StartProgram("/bin/sh", sh);
  }
  bool Said(Sandbox& box, const std::string& text) {
    return Sandbox::WaitFor([&] { return box.StartedOut().find(text) != std::string::npos; }, milliseconds(30000));
  }
  std::unique_ptr<Program> Client(const std::string& mode, int seconds, const std::string& out) {
    std::vector<std::string> argv = mode == "py"
                                        ? std::vector<std::string>{python_, dir_ + "/client.py", std::to_string(port_),
                                                                   std::to_string(seconds)}
                                        : std::vector<std::string>{static_client_, std::to_string(port_), mode,
                                                                   std::to_string(seconds)};
    return std::make_unique<Program>(argv, out);
  }

  std::string python_, dir_, static_client_;
  std::unique_ptr<Program> server_;
  long port_ = 0;
};

TEST_F(SocketsTest, ConnectionsOfUnreachedProcessesArriveWithTheirBytesOnceAsSsShowsThem) {
  Sandbox box;
  const pid_t agent = Agent(box, "");
  ASSERT_GT(agent, 0);
  ASSERT_TRUE(Said(box, "non-intercepted sockets:")) << box.StartedOut();
  const bool traced = box.StartedOut().find("and the eBPF connection tracer") != std::string::npos;
  // The clients start before the next collection and talk for about two.
  auto lng = Client("long", 45, dir_ + "/long.out");
  auto shrt = Client("short", 45, dir_ + "/short.out");
  auto py = Client("py", 45, dir_ + "/py.out");
  const std::set<long> clients = {lng->pid(), shrt->pid(), py->pid()};
  const size_t before = Directories(box.data_dir(), "datafile.json.gz").size();

  // ss at the moment a directory appears, while the clients run.
  std::string ss;
  size_t ss_dir = 0;
  ASSERT_TRUE(Sandbox::WaitFor(
      [&] {
        const size_t n = Directories(box.data_dir(), "datafile.json.gz").size();
        if (n < before + 2) return false;
        FILE* p = popen(("ss -tinpH state established '( sport = :" + std::to_string(port_) +
                         " or dport = :" + std::to_string(port_) + " )'")
                            .c_str(),
                        "r");
        char chunk[4096];
        size_t got;
        while (p && (got = fread(chunk, 1, sizeof chunk, p)) > 0) ss.append(chunk, got);
        if (p) pclose(p);
        ss_dir = n;
        return true;
      },
      milliseconds(70000)));
  ASSERT_TRUE(lng->wait(seconds(60)));
  ASSERT_TRUE(shrt->wait(seconds(60)));
  ASSERT_TRUE(py->wait(seconds(60)));
  // One more directory holds their ends.
  const size_t after_clients = Directories(box.data_dir(), "datafile.json.gz").size();
  ASSERT_TRUE(Sandbox::WaitFor([&] { return Directories(box.data_dir(), "datafile.json.gz").size() > after_clients; },
                               milliseconds(40000)));
  box.Stop(agent);

  // Everything the agent reported of the clients and the server.
  std::map<long, std::vector<Tx>> by_port;  // client's local port -> its transactions
  std::vector<Tx> server_side;
  std::vector<Tx> at_ss;
  const std::vector<std::string> dirs = Directories(box.data_dir(), "datafile.json.gz");
  for (size_t i = 0; i < dirs.size(); ++i) {
    for (const Tx& t : Dump(python_, dirs[i] + "/datafile.json.gz", dir_)) {
      if (clients.count(t.pid) && t.peer_port == port_) {
        by_port[t.sock_port].push_back(t);
        if (i + 1 == ss_dir) at_ss.push_back(t);
      }
      if (t.pid == server_->pid() && t.sock_port == port_) server_side.push_back(t);
    }
  }
  // Each connection: the bytes its program counted, a client, its peer, and
  // exactly one "Closed".
  const struct {
    const char* name;
    std::string out;
  } programs[] = {{"long", dir_ + "/long.out"}, {"short", dir_ + "/short.out"}, {"py", dir_ + "/py.out"}};
  size_t short_connections = 0;
  for (const auto& p : programs) {
    SCOPED_TRACE(p.name);
    const auto counted = Counted(p.out);
    ASSERT_FALSE(counted.empty()) << ReadFile(p.out);
    for (const auto& [local, bytes] : counted) {
      SCOPED_TRACE(local);
      const std::vector<Tx>& reports = by_port[local];
      if (!traced && std::string(p.name) == "short") continue;  // sampling misses them
      ASSERT_FALSE(reports.empty());
      unsigned long long sent = 0, read = 0;
      int closed = 0;
      for (const Tx& t : reports) {
        sent += t.sent;
        read += t.read;
        closed += t.status == "Closed";
        EXPECT_EQ(t.role, "Client");
        EXPECT_EQ(t.peer_ip, "127.0.0.1");
        EXPECT_EQ(t.sock_ip, "127.0.0.1");
        EXPECT_TRUE(t.non_intercepted);
      }
      EXPECT_EQ(sent, bytes.first);
      EXPECT_EQ(read, bytes.second);
      EXPECT_EQ(closed, 1);
      if (std::string(p.name) == "short") {
        EXPECT_EQ(reports.size(), 1u);  // opened and closed between two periods: once
        ++short_connections;
      } else {
        EXPECT_GE(reports.size(), 2u);  // open across periods
      }
    }
  }
  if (traced) {
    EXPECT_GE(short_connections, 20u);
  }
  // The server's side: accepted connections, reported as the server.
  ASSERT_FALSE(server_side.empty());
  for (const Tx& t : server_side) EXPECT_EQ(t.role, "Server");

  // ss of that moment: the same established connections of the clients, the
  // same owners (long-lived ones; a short one may open or close in between).
  std::set<std::string> ss_open, agent_open;
  std::istringstream lines(ss);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream cells(line);
    std::string recvq, sendq, local, peer;
    if (!(cells >> recvq >> sendq >> local >> peer)) continue;
    const std::string users = line.substr(line.find("users:") == std::string::npos ? 0 : line.find("users:"));
    if (peer != "127.0.0.1:" + std::to_string(port_)) continue;
    if (users.find("static_client") == std::string::npos && users.find("python") == std::string::npos) continue;
    const size_t pid_at = users.find("pid=");
    ASSERT_NE(pid_at, std::string::npos) << line;
    const long owner = std::stol(users.substr(pid_at + 4));
    if (!clients.count(owner)) continue;
    ss_open.insert(std::to_string(owner) + " " + local);
  }
  for (const Tx& t : at_ss) {
    if (t.status == "Open") agent_open.insert(std::to_string(t.pid) + " 127.0.0.1:" + std::to_string(t.sock_port));
  }
  // The two long connections are in both.
  std::set<std::string> both;
  std::set_intersection(ss_open.begin(), ss_open.end(), agent_open.begin(), agent_open.end(),
                        std::inserter(both, both.end()));
  EXPECT_GE(both.size(), 2u) << "ss:\n" << ss;
}

TEST_F(SocketsTest, NothingWithNonInterceptedTcpOffAndSamplingAloneWithoutBtf) {
  {
    SCOPED_TRACE("NonInterceptedTCP False");
    Sandbox box;
    const pid_t agent = Agent(box, "NonInterceptedTCP False\n");
    ASSERT_GT(agent, 0);
    auto lng = Client("long", 25, dir_ + "/off.out");
    const size_t before = Directories(box.data_dir(), "datafile.json.gz").size();
    ASSERT_TRUE(Sandbox::WaitFor(
        [&] { return Directories(box.data_dir(), "datafile.json.gz").size() >= before + 1; }, milliseconds(40000)));
    box.Stop(agent);
    for (const std::string& d : Directories(box.data_dir(), "datafile.json.gz")) {
      for (const Tx& t : Dump(python_, d + "/datafile.json.gz", dir_)) {
        EXPECT_NE(t.pid, lng->pid());
        EXPECT_FALSE(t.non_intercepted) << t.pid;
      }
    }
  }
  {
    SCOPED_TRACE("no BTF, new layout");
    Sandbox box;
    const pid_t agent = Agent(box, "JVLDataFormat {\"SystemSnapshot\": 1}\n", true);
    ASSERT_GT(agent, 0);
    ASSERT_TRUE(Said(box, "non-intercepted sockets: socket diagnostics only (eBPF: the kernel has no BTF"))
        << box.StartedOut();
    auto lng = Client("long", 25, dir_ + "/nobtf.out");
    const size_t before = Directories(box.data_dir(), "processes.gz").size();
    ASSERT_TRUE(Sandbox::WaitFor([&] { return Directories(box.data_dir(), "processes.gz").size() >= before + 1; },
                                 milliseconds(40000)));
    box.Stop(agent);
    const auto counted = Counted(dir_ + "/nobtf.out");
    ASSERT_EQ(counted.size(), 1u);
    const long local = counted.begin()->first;
    int found = 0;
    for (const std::string& d : Directories(box.data_dir(), "processes.gz")) {
      for (const Tx& t : Dump(python_, d + "/processes.gz", dir_)) {
        if (t.pid != lng->pid()) continue;
        EXPECT_EQ(t.sock_port, local);
        EXPECT_EQ(t.peer_port, port_);
        EXPECT_EQ(t.role, "Client");
        ++found;
      }
    }
    EXPECT_GE(found, 1);
  }
}

}  // namespace
