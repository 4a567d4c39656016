// The intercept library inside real programs: curl against python3's
// http.server, nc, shells that fork, and programs whose output must not
// change. Every program is preloaded with LD_PRELOAD; the test program runs
// in a private IPC namespace (entered before main), where it makes the
// record segment with the agent's own code, and reads back what the
// programs left there through the agent's walk and harvest (ProcTree).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "abi/proc_start.h"
#include "base/time_utils.h"
#include "os/proc_info.h"
#include "proc/polled_process_manager_lin.h"
#include "proc/preload.h"
#include "proc/proc_tree.h"
#include "proc/shm_segment.h"
#include "tests/host_addresses.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const bool g_private_ipc = unshare(CLONE_NEWIPC) == 0;

std::string LibPath() { return std::string(BRIVEX_BUILD_DIR) + "/lib/libbrivex64.so.1.0.1"; }

struct Output {
  int status = -1;
  std::string out, err;
};

std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Starts argv (a path or a name in PATH), with the library preloaded when
// asked; stdout and stderr go to the pipes in *out_fd and *err_fd when given,
// and stdin comes from the pipe whose write end goes to *in_fd when given.
pid_t Spawn(const std::vector<std::string>& argv, bool preload, int* out_fd = nullptr, int* err_fd = nullptr,
            const std::string& cwd = "", int* in_fd = nullptr) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, "LD_PRELOAD=", 11) != 0) env.emplace_back(*e);
  }
  if (preload) env.push_back("LD_PRELOAD=" + LibPath());
  std::vector<char*> ev, av;
  for (auto& s : env) ev.push_back(s.data());
  ev.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto& s : args) av.push_back(s.data());
  av.push_back(nullptr);
  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd) {
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  }
  if (out_fd) {
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  }
  if (err_fd) {
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  }
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  if (in_fd) {
    close(in[0]);
    *in_fd = in[1];
  }
  if (out_fd) {
    close(out[1]);
    *out_fd = out[0];
  }
  if (err_fd) {
    close(err[1]);
    *err_fd = err[0];
  }
  return rc == 0 ? pid : -1;
}

int WaitStatus(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

Output RunProgram(const std::vector<std::string>& argv, bool preload, const std::string& cwd = "") {
  Output r;
  int out = -1, err = -1;
  pid_t pid = Spawn(argv, preload, &out, &err, cwd);
  if (pid < 0) return r;
  std::thread t([&] { r.err = Drain(err); });
  r.out = Drain(out);
  t.join();
  close(out);
  close(err);
  r.status = WaitStatus(pid);
  return r;
}

bool WaitForPort(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// What the agent's walk and harvest make of the segment: one sample per
// process, by pid, with its thread count.
struct Seen {
  ProcessSnapshot sample;
  size_t threads = 0;
  std::vector<int32_t> tids;
};

// The records of pid (of type, when not 0) in the segment, in segment order.
struct Record {
  size_t off = 0;
  _zv_tlv_type_struct h{};
  std::vector<unsigned char> data;
};
std::vector<Record> RecordsOf(int32_t pid, uint64_t type = 0) {
  std::vector<Record> out;
  TlvSegment& seg = zv_tlv_segment();
  _zv_tlv_type_struct h;
  for (size_t off = seg.walk_first(&h); off; off = seg.walk_next(off, h, &h)) {
    if (h.pid != pid || (type != 0 && h.type != type) || h.type <= ZV_TLV_LOOPTOP) continue;
    Record r{off, h, std::vector<unsigned char>(static_cast<size_t>(h.len))};
    if (seg.copy_data(off, h, r.data.data(), r.data.size())) out.push_back(std::move(r));
  }
  return out;
}

// The PROC records whose program is name, by pid.
std::map<int32_t, Record> ProcRecordsNamed(const std::string& name) {
  std::map<int32_t, Record> out;
  TlvSegment& seg = zv_tlv_segment();
  _zv_tlv_type_struct h;
  for (size_t off = seg.walk_first(&h); off; off = seg.walk_next(off, h, &h)) {
    if (h.type != ZV_TLV_PROC || h.len < kZvProcMinLen) continue;
    Record r{off, h, std::vector<unsigned char>(static_cast<size_t>(h.len))};
    if (!seg.copy_data(off, h, r.data.data(), r.data.size())) continue;
    if (reinterpret_cast<const char*>(r.data.data() + kZvProcName) == name) out[h.pid] = std::move(r);
  }
  return out;
}

template <typename T>
T At(const std::vector<unsigned char>& data, size_t off) {
  T v{};
  if (off + sizeof v <= data.size()) memcpy(&v, data.data() + off, sizeof v);
  return v;
}

// Polls pred every 10 ms for up to ten seconds; its last value.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Reads one line from fd (blocking); empty at the end.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::map<uint64_t, Seen> Harvest() {
  std::map<uint64_t, Seen> out;
  ProcTree tree;
  tree.build();
  TlvSegment& seg = zv_tlv_segment();
  for (auto& [key, item] : tree.items()) {
    if (!item.has_proc()) continue;
    Seen s;
    for (size_t off : item.threads().shared) {
      int32_t t;
      memcpy(&t, seg.base() + off + kZvTlvHeaderSize + kZvThreadTid, 4);
      s.tids.push_back(t);
    }
    // The records of a process that has gone are copies the item holds.
    for (const auto& record : item.threads().local) {
      int32_t t;
      memcpy(&t, record->data() + kZvThreadTid, 4);
      s.tids.push_back(t);
    }
    s.threads = item.threads().size();
    if (!item.populate(s.sample)) continue;
    // As the agent does: the records of a process that has gone are freed.
    if (!s.sample.running || kill(static_cast<pid_t>(s.sample.pid), 0) != 0) item.cleanup_shm();
    out[s.sample.pid] = std::move(s);
  }
  return out;
}


// One transaction event of a detail ring.
struct Event {
  uint64_t type = 0;
  uint32_t v1 = 0, v2 = 0, v3 = 0;
  uint8_t kind = 0, server_kind = 0;
  uint16_t port1 = 0, port2 = 0;
  std::string text;
};

std::vector<Event> DrainRing(int detail) {
  std::vector<Event> out;
  ZvDetailRing* ring = zv_detail_ring(detail);
  if (!ring) return out;
  ZvDetailEvent ev;
  while (ring->peek(&ev) == ZvDetailRing::kEvent) {
    Event e;
    e.type = ev.type;
    if (ev.len >= 144) {
      memcpy(&e.v1, ev.data, 4);
      memcpy(&e.v2, ev.data + 4, 4);
      e.kind = ev.data[8];
      e.server_kind = ev.data[9];
      memcpy(&e.v3, ev.data + 12, 4);
      uint16_t p;
      memcpy(&p, ev.data + 32 + 2, 2);
      e.port1 = ntohs(p);
      memcpy(&p, ev.data + 88 + 2, 2);
      e.port2 = ntohs(p);
      e.text = reinterpret_cast<const char*>(ev.data + 144);
    }
    out.push_back(e);
    ring->consume(ev);
  }
  return out;
}

class InterceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_private_ipc) GTEST_SKIP() << "no private IPC namespace here (needs root)";
    ASSERT_TRUE(fs::exists(LibPath())) << LibPath();
    ASSERT_TRUE(zv_shm_init(1));
    ASSERT_TRUE(zv_control_set_enabled(ZV_CF_URL_LOG, true));
    ASSERT_TRUE(zv_control_set_enabled(ZV_CF_SQL_LOG, true));
    DrainRing(2);
    DrainRing(3);
    // Records of earlier tests go: every test reads only its own programs.
    Harvest();
    dir_ = fs::temp_directory_path() / ("h15-intercept-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(InterceptTest, CurlAgainstHttpServerShowsBothSidesOfTheTransaction) {
  const std::string body(12345, 'x');
  std::ofstream(dir_ / "hello.txt") << body;
  const uint16_t port = static_cast<uint16_t>(FreeLoopbackPort());
  pid_t server = Spawn({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)}, true,
                       nullptr, nullptr, dir_.string());
  ASSERT_GT(server, 0);
  ASSERT_TRUE(WaitForPort(port));
  const std::string out = (dir_ / "got.txt").string();
  const std::vector<std::string> curl_argv = {
      "curl", "-s", "-o", out, "-w", "%{size_request} %{size_header} %{size_download} %{local_port}",
      "http://127.0.0.1:" + std::to_string(port) + "/hello.txt"};
  Output curl = RunProgram(curl_argv, true);
  kill(server, SIGINT);
  WaitStatus(server);
  ASSERT_EQ(curl.status, 0) << curl.err;
  unsigned long long req = 0, hdr = 0, dl = 0, local_port = 0;
  ASSERT_EQ(sscanf(curl.out.c_str(), "%llu %llu %llu %llu", &req, &hdr, &dl, &local_port), 4) << curl.out;
  EXPECT_EQ(dl, body.size());

  std::map<uint64_t, Seen> seen = Harvest();
  // The client.
  pid_t curl_pid = 0;
  for (auto& [pid, s] : seen) {
    if (s.sample.name.find("curl") != std::string::npos) curl_pid = static_cast<pid_t>(pid);
  }
  ASSERT_NE(curl_pid, 0) << "no PROC record of curl";
  const ProcessSnapshot& c = seen[static_cast<uint64_t>(curl_pid)].sample;
  EXPECT_FALSE(c.running);
  EXPECT_NE(c.exit_time, 0u);
  EXPECT_GE(c.exit_time, c.create_time);
  EXPECT_EQ(c.lib_ver, 182u);
  std::string joined;  // as the agent reads /proc/PID/cmdline
  for (const auto& a : curl_argv) joined += (joined.empty() ? "" : " ") + a;
  EXPECT_EQ(c.command_line, joined);
  EXPECT_EQ(c.name, "/usr/bin/curl");
  EXPECT_GE(seen[static_cast<uint64_t>(curl_pid)].threads, 1u);
  const TransactionSnapshot* ct = nullptr;
  for (const auto& t : c.transactions) {
    if (t.peer_port == port) ct = &t;
  }
  ASSERT_NE(ct, nullptr) << "no transaction of curl to port " << port;
  EXPECT_EQ(ct->role, 0);
  EXPECT_EQ(ct->type, 1);
  EXPECT_EQ(ct->peer_ip, "127.0.0.1");
  EXPECT_EQ(ct->sock_port, local_port);
  EXPECT_EQ(ct->sent, req);
  EXPECT_EQ(ct->read, hdr + dl);
  EXPECT_FALSE(ct->open);
  EXPECT_GE(ct->close_time, ct->accept_time);
  EXPECT_GE(ct->responses, 1u);
  EXPECT_EQ(c.sock_write, req);
  EXPECT_EQ(c.sock_read, hdr + dl);
  bool wrote_file = false;
  for (const auto& f : c.files) wrote_file |= f.name == out;
  EXPECT_TRUE(wrote_file) << "curl's output file is not among its files";
  EXPECT_GE(c.file_write, dl);

  // The server.
  ASSERT_TRUE(seen.count(static_cast<uint64_t>(server))) << "no PROC record of the server";
  const Seen& s = seen[static_cast<uint64_t>(server)];
  EXPECT_FALSE(s.sample.running);
  EXPECT_GE(s.threads, 2u) << "the main thread and the request's thread";
  const TransactionSnapshot* st = nullptr;
  for (const auto& t : s.sample.transactions) {
    if (t.sock_port == port && t.peer_port == local_port) st = &t;
  }
  ASSERT_NE(st, nullptr) << "no accepted transaction at the server";
  EXPECT_EQ(st->role, 1);
  EXPECT_EQ(st->read, req);
  EXPECT_EQ(st->sent, hdr + dl);
  EXPECT_GE(st->responses, 1u);
  // URL events: the request line and the status line, seen by the client
  // (type 4) and by the server (type 5).
  std::vector<Event> urls = DrainRing(3);
  int client_request = 0, client_status = 0, server_request = 0, server_status = 0;
  for (const Event& e : urls) {
    const bool ours = (e.port1 == port && e.port2 == local_port) || (e.port2 == port && e.port1 == local_port);
    if (!ours) continue;
    if (e.text == "GET /hello.txt HTTP/1.1") {
      EXPECT_EQ(e.kind, 3);
      EXPECT_EQ(e.v1, 0u);
      (e.type == 4 ? client_request : server_request)++;
    } else if (e.text.rfind("HTTP/1.", 0) == 0) {
      EXPECT_EQ(e.v1, 200u) << e.text;
      EXPECT_EQ(e.kind, 6);
      (e.type == 4 ? client_status : server_status)++;
    }
  }
  EXPECT_EQ(client_request, 1);
  EXPECT_EQ(client_status, 1);
  EXPECT_EQ(server_request, 1);
  EXPECT_EQ(server_status, 1);
  bool read_body = false;
  for (const auto& f : s.sample.files) read_body |= f.name.find("hello.txt") != std::string::npos;
  EXPECT_TRUE(read_body);
}

TEST_F(InterceptTest, PsqlAgainstPostgresShowsItsStatements) {
  const char* bin = "/usr/lib/postgresql/15/bin";
  if (access((std::string(bin) + "/initdb").c_str(), X_OK) != 0 || system("command -v psql >/dev/null") != 0) {
    GTEST_SKIP() << "PostgreSQL is not installed (scripts/deps.sh)";
  }
  // The server runs as nobody from a data directory of its own.
  const fs::path data = dir_ / "pg";
  fs::create_directories(data);
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  std::vector<std::string> init = as_nobody;
  for (const char* a : {"/initdb", "-D"}) init.push_back(a[0] == '/' ? std::string(bin) + a : a);
  init.insert(init.end(), {data.string(), "-U", "h15", "-A", "trust", "--no-sync"});
  Output i = RunProgram(init, false, dir_.string());
  ASSERT_EQ(i.status, 0) << i.out << i.err;
  const uint16_t port = static_cast<uint16_t>(FreeLoopbackPort());
  std::vector<std::string> run = as_nobody;
  run.insert(run.end(), {std::string(bin) + "/postgres", "-D", data.string(), "-h", "127.0.0.1", "-p",
                         std::to_string(port), "-k", dir_.string(), "-c", "fsync=off"});
  int err = -1;
  pid_t server = Spawn(run, false, nullptr, &err, dir_.string());
  ASSERT_GT(server, 0);
  std::thread drain([&] { Drain(err); });
  bool up = WaitForPort(port);
  Output q;
  if (up) {
    setenv("PGSSLMODE", "disable", 1);
    q = RunProgram({"psql", "-X", "-A", "-t", "-h", "127.0.0.1", "-p", std::to_string(port), "-U", "h15", "-d",
                    "postgres", "-c", "select 40 + 2"},
                   true, dir_.string());
    unsetenv("PGSSLMODE");
  }
  kill(server, SIGINT);
  WaitStatus(server);
  drain.join();
  close(err);
  ASSERT_TRUE(up) << "postgres did not listen";
  ASSERT_EQ(q.status, 0) << q.err;
  EXPECT_EQ(q.out, "42\n");

  std::vector<Event> sql = DrainRing(2);
  bool connect = false, query = false, done = false;
  for (const Event& e : sql) {
    if (e.port2 != port) continue;
    EXPECT_EQ(e.type, 4u) << "psql is the client";
    EXPECT_EQ(e.server_kind, 1) << "PostgreSQL";
    if (e.kind == 5) connect |= e.text == "user=h15 database=postgres";
    if (e.kind == 3 && e.v1 == 'Q') query |= e.text == "select 40 + 2";
    if (e.kind == 6 && e.v1 == 'C') done |= e.text == "SELECT 1";
  }
  EXPECT_TRUE(connect);
  EXPECT_TRUE(query);
  EXPECT_TRUE(done);

  std::map<uint64_t, Seen> seen = Harvest();
  const TransactionSnapshot* t = nullptr;
  for (auto& [pid, s] : seen) {
    if (s.sample.name.find("psql") == std::string::npos) continue;
    for (const auto& x : s.sample.transactions) {
      if (x.peer_port == port) t = &x;
    }
    if (t) {
      EXPECT_EQ(t->role, 0);
      EXPECT_GT(t->sent, 0u);
      EXPECT_GT(t->read, 0u);
      EXPECT_GE(t->responses, 1u);
      break;
    }
  }
  EXPECT_NE(t, nullptr) << "no transaction of psql";
}

TEST_F(InterceptTest, NcClientAndServerCountTheBytesTheySent) {
  if (system("command -v nc >/dev/null 2>&1") != 0) GTEST_SKIP() << "nc is not installed (scripts/deps.sh)";
  const uint16_t port = static_cast<uint16_t>(FreeLoopbackPort());
  int lout = -1;
  // -k: the listener stays for the probe that waits for it and for the client.
  pid_t listener = Spawn({"nc", "-lk", "127.0.0.1", std::to_string(port)}, true, &lout);
  ASSERT_GT(listener, 0);
  std::mutex mu;
  std::string heard;
  std::thread reader([&] {
    char buf[256];
    ssize_t n;
    while ((n = read(lout, buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> lock(mu);
      heard.append(buf, static_cast<size_t>(n));
    }
  });
  const bool up = WaitForPort(port);
  std::ofstream(dir_ / "message") << "hello over nc\n";
  Output c;
  if (up) c = RunProgram({"/bin/sh", "-c", "nc -N 127.0.0.1 " + std::to_string(port) + " < " + (dir_ / "message").string()}, true);
  // The listener has written the line out once it read it; then it is stopped.
  for (int i = 0; i < 500 && up; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (heard.find('\n') != std::string::npos) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(listener, SIGTERM);
  WaitStatus(listener);
  reader.join();
  close(lout);
  ASSERT_TRUE(up);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(heard, "hello over nc\n");
  std::map<uint64_t, Seen> seen = Harvest();
  const TransactionSnapshot* client = nullptr;
  const TransactionSnapshot* server = nullptr;
  for (auto& [pid, s] : seen) {
    for (const auto& t : s.sample.transactions) {
      if (pid != static_cast<uint64_t>(listener) && t.peer_port == port && t.role == 0) client = &t;
    }
  }
  ASSERT_NE(client, nullptr) << "no transaction of the nc client";
  ASSERT_TRUE(seen.count(static_cast<uint64_t>(listener)));
  for (const auto& t : seen[static_cast<uint64_t>(listener)].sample.transactions) {
    if (t.peer_port == client->sock_port) server = &t;
  }
  ASSERT_NE(server, nullptr) << "no accepted transaction at the nc listener";
  EXPECT_EQ(client->sent, 14u);
  EXPECT_EQ(server->read, 14u);
  EXPECT_EQ(server->role, 1);
  EXPECT_EQ(server->sock_port, port);
  bool read_message = false;
  for (auto& [pid, s] : seen) {
    for (const auto& f : s.sample.files) read_message |= f.name == (dir_ / "message").string();
  }
  EXPECT_TRUE(read_message) << "the shell opened the message for nc";
}

TEST_F(InterceptTest, ProgramsBehaveAsWithoutTheLibrary) {
  std::ofstream(dir_ / "in.txt") << "line one\nline two\n";
  const std::string in = (dir_ / "in.txt").string();
  const std::string copy = (dir_ / "copy.txt").string();
  struct Case {
    std::vector<std::string> argv;
  } cases[] = {
      {{"/bin/echo", "hello"}},
      {{"/bin/sh", "-c", "exit 3"}},
      {{"/bin/cat", in}},
      {{"/bin/sh", "-c", "cat " + in + " | wc -l; ls /nonexistent-h15 2>&1; echo $?"}},
      {{"/bin/sh", "-c", "cp " + in + " " + copy + " && mv " + copy + " " + copy + ".2 && cat " + copy + ".2"}},
      {{"python3", "-c",
        "import threading,socket\n"
        "a,b=socket.socketpair()\n"
        "t=threading.Thread(target=lambda: a.sendall(b'ping'))\n"
        "t.start(); t.join(); print(b.recv(4)); print(open('" + in + "').read())"}},
      {{"curl", "-s", "http://127.0.0.1:1/"}},
      {{"/bin/dd", "if=" + in, "of=/dev/null", "bs=1", "status=none"}},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.argv) what += a + " ";
    SCOPED_TRACE(what);
    Output without = RunProgram(c.argv, false);
    fs::remove(copy + ".2");
    Output with = RunProgram(c.argv, true);
    fs::remove(copy + ".2");
    EXPECT_EQ(with.status, without.status);
    EXPECT_EQ(with.out, without.out);
    EXPECT_EQ(with.err, without.err);
  }
}

TEST_F(InterceptTest, ForkedChildrenWriteTheirOwnProcessRecords) {
  // The shell starts a child for each command: dash with vfork (the child
  // writes nothing before its exec), bash with fork (the child writes its
  // records at the fork, and the new image after the exec takes its thread
  // record over: one THREAD record for the one thread).
  for (const char* shell_path : {"/bin/sh", "/bin/bash"}) {
    SCOPED_TRACE(shell_path);
    Output r = RunProgram({shell_path, "-c", "/bin/true; /bin/echo x >/dev/null; echo $$"}, true);
    ASSERT_EQ(r.status, 0);
    const uint64_t shell = strtoull(r.out.c_str(), nullptr, 10);
    std::map<uint64_t, Seen> seen = Harvest();
    ASSERT_TRUE(seen.count(shell));
    int children = 0;
    for (auto& [pid, s] : seen) {
      if (s.sample.ppid == shell) {
        ++children;
        EXPECT_FALSE(s.sample.running) << pid;
        ASSERT_EQ(s.tids.size(), 1u) << s.sample.name;
        EXPECT_EQ(static_cast<uint64_t>(s.tids[0]), pid) << "a child's main thread";
        EXPECT_TRUE(s.sample.name == "/usr/bin/true" || s.sample.name == "/usr/bin/echo")
            << s.sample.name << ": the newest image's record is the one kept";
      }
    }
    EXPECT_EQ(children, 2);
  }
}

TEST_F(InterceptTest, WithoutASegmentNothingIsWrittenAndProgramsRun) {
  // A program in an IPC namespace of its own finds no segment.
  Output r = RunProgram({"unshare", "--ipc", "/bin/sh", "-c", "echo ok; exit 4"}, true);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "ok\n");
  std::map<uint64_t, Seen> seen = Harvest();
  for (auto& [pid, s] : seen) EXPECT_EQ(s.sample.name.find("dash"), std::string::npos) << s.sample.name;
}


TEST_F(InterceptTest, AProcessIsKeyedByTheStartTimeTheAgentReads) {
  pid_t sleeper = Spawn({"sleep", "30"}, true);
  ASSERT_GT(sleeper, 0);
  std::vector<Record> procs;
  Eventually([&] { return !(procs = RecordsOf(sleeper, ZV_TLV_PROC)).empty(); });
  const uint64_t os_start = zv_os_get_proc_starttime(sleeper, nullptr);
  kill(sleeper, SIGKILL);
  WaitStatus(sleeper);
  ASSERT_FALSE(procs.empty()) << "no PROC record of sleep";
  ASSERT_NE(os_start, 0u);
  for (const Record& r : procs) {
    EXPECT_EQ(r.h.stime, os_start) << "the record header's start time";
    EXPECT_EQ(At<uint64_t>(r.data, kZvProcStart), os_start) << "the PROC data's start time";
  }
  for (const Record& r : RecordsOf(sleeper, ZV_TLV_THREAD)) EXPECT_EQ(r.h.stime, os_start);
}

TEST_F(InterceptTest, ALongRunningProcessIsReportedOnceInEveryPeriodWithItsData) {
  // The agent's collection steps, one after another as the data collector
  // runs them: the tree of the segment, the processes found in /proc, the
  // report of both. A running intercepted process shows up once per step,
  // from its records (LibVer 182), with the file reads it keeps making.
  std::ofstream(dir_ / "data.txt") << std::string(4096, 'd');
  int out = -1;
  pid_t reader = Spawn({"python3", "-c",
                        "import sys, time\nfirst = True\nwhile True:\n    open('" + (dir_ / "data.txt").string() +
                            "', 'rb').read()\n    if first: print('reading', flush=True)\n    first = False\n"
                            "    time.sleep(0.02)\n"},
                       true, &out);
  ASSERT_GT(reader, 0);
  const std::string reading = ReadLine(out);
  close(out);
  ASSERT_EQ(reading, "reading");
  ProcTree tree;
  PolledProcessManager manager;
  uint64_t last_read = 0;
  for (int period = 0; period < 3; ++period) {
    SCOPED_TRACE("period " + std::to_string(period));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tree.build();
    manager.add_new_pids(tree, zv_time_systime_ms());
    manager.update_all(tree);
    std::vector<ProcessSnapshot> reported;
    zv_proc_tree_samples(tree, [&](ProcessSnapshot& s, bool) {
      if (s.pid == static_cast<uint64_t>(reader)) reported.push_back(s);
    });
    manager.refresh_all();
    manager.summarise_all([&](const ProcessSnapshot& s) {
      if (s.pid == static_cast<uint64_t>(reader)) reported.push_back(s);
    });
    ASSERT_EQ(reported.size(), 1u) << "the process is reported once";
    const ProcessSnapshot& s = reported[0];
    EXPECT_EQ(s.lib_ver, 182u) << "from its records";
    EXPECT_TRUE(s.running);
    EXPECT_GT(s.file_read, last_read) << "its file reads keep coming";
    last_read = s.file_read;
  }
  kill(reader, SIGKILL);
  WaitStatus(reader);
}

TEST_F(InterceptTest, WritesStopAtRecordsThatAreNoLongerTheProcesss) {
  // The process's PROC, SOCKETS and FNAMES records are freed (as when the
  // agent takes a process for gone) and their space is taken by another
  // process; what the first process does afterwards must not reach them.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t al = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &al);
  std::thread echo([&] {
    const int c = accept(listener, nullptr, nullptr);
    char buf[4096];
    for (ssize_t n; c >= 0 && (n = read(c, buf, sizeof buf)) > 0;) {
      if (write(c, buf, static_cast<size_t>(n)) != n) break;
    }
    if (c >= 0) close(c);
  });
  std::ofstream(dir_ / "big.bin") << std::string(1 << 20, 'b');
  const std::string program =
      "import socket, sys\n"
      "f = open('" + (dir_ / "big.bin").string() + "', 'rb'); f.read(4096)\n"
      "s = socket.create_connection(('127.0.0.1', " + std::to_string(ntohs(a.sin_port)) + "))\n"
      "s.sendall(b'ping'); s.recv(4)\n"
      "print('ready', flush=True)\n"
      "sys.stdin.readline()\n"
      "f.read(); s.sendall(b'x' * 100); s.recv(100)\n"
      "f.close(); s.close()\n"
      "print('done', flush=True)\n";
  int in = -1, out = -1;
  pid_t p = Spawn({"python3", "-c", program}, true, &out, nullptr, "", &in);
  ASSERT_GT(p, 0);
  const bool ready = ReadLine(out) == "ready";
  // Every PROC, SOCKETS and FNAMES record of the process is freed and taken
  // by pid 1 with the same length: its data as the other process left it.
  std::vector<Record> taken;
  TlvSegment& seg = zv_tlv_segment();
  for (const Record& r : RecordsOf(p)) {
    if (r.h.type != ZV_TLV_PROC && r.h.type != ZV_TLV_SOCKETS && r.h.type != ZV_TLV_FNAMES) continue;
    ASSERT_TRUE(seg.free_record(r.off));
    _zv_tlv_type_struct other = r.h;
    other.type = ZV_TLV_EMPTY;
    other.pid = 1;
    other.stime = 1;
    memcpy(seg.base() + r.off, &other, sizeof other);
    memset(seg.base() + r.off + kZvTlvHeaderSize, 0, static_cast<size_t>(r.h.len));
    __atomic_store_n(reinterpret_cast<uint64_t*>(seg.base() + r.off + 8), r.h.type, __ATOMIC_RELEASE);
    taken.push_back(r);
  }
  EXPECT_TRUE(ready);
  ASSERT_EQ(write(in, "go\n", 3), 3);
  const std::string done = ReadLine(out);
  close(in);
  close(out);
  WaitStatus(p);
  shutdown(listener, SHUT_RDWR);
  close(listener);
  echo.join();
  EXPECT_EQ(done, "done");
  std::set<uint64_t> types;
  for (const Record& r : taken) types.insert(r.h.type);
  EXPECT_EQ(types, (std::set<uint64_t>{ZV_TLV_PROC, ZV_TLV_SOCKETS, ZV_TLV_FNAMES}));
  for (const Record& r : taken) {
    SCOPED_TRACE("record type " + std::to_string(r.h.type) + " at " + std::to_string(r.off));
    _zv_tlv_type_struct h;
    ASSERT_TRUE(seg.header(r.off, &h));
    EXPECT_EQ(h.pid, 1);
    EXPECT_EQ(h.type, r.h.type);
    std::vector<unsigned char> now(static_cast<size_t>(h.len));
    ASSERT_TRUE(seg.copy_data(r.off, h, now.data(), now.size()));
    EXPECT_EQ(std::count(now.begin(), now.end(), 0), static_cast<std::ptrdiff_t>(now.size()))
        << "bytes written into the record after it was taken";
    seg.free_record(r.off);
  }
}

TEST_F(InterceptTest, AChildReportsItsOwnWorkingSetAtExit) {
  // A parent holding 256 MiB starts /bin/true with fork and exec: the
  // child's working set at exit is its own, not its parent's peak.
  Output r = RunProgram({"python3", "-c",
                         "import os\nb = b'x' * (256 << 20)\npid = os.fork()\n"
                         "if pid == 0: os.execv('/bin/true', ['/bin/true'])\n"
                         "os.waitpid(pid, 0)\nprint(os.getpid())\n"},
                        true);
  ASSERT_EQ(r.status, 0) << r.err;
  const int32_t parent = atoi(r.out.c_str());
  int children = 0;
  for (const auto& [pid, rec] : ProcRecordsNamed("/usr/bin/true")) {
    if (rec.h.ppid != parent) continue;
    ++children;
    ASSERT_NE(At<uint64_t>(rec.data, kZvProcTail + kZvTailExitTime), 0u) << "exited";
    const uint64_t bytes =
        At<uint64_t>(rec.data, kZvProcTail + kZvTailWorkingSet) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    EXPECT_LT(bytes, 32u << 20) << "working set of /bin/true at exit";
    EXPECT_GT(bytes, 0u);
  }
  EXPECT_EQ(children, 1);
}

TEST_F(InterceptTest, ProcessesStartingTogetherAllGetTheirRecords) {
  // Eight shells start their programs at the same time, all taking records
  // from the same free space: none is lost.
  zv_tlv_defrag();
  ControlBlockTLV* control = zv_tlv_segment().control();
  const uint64_t failed_before = __atomic_load_n(&control->tlvFailCount, __ATOMIC_RELAXED);
  constexpr int kShells = 8, kEach = 60;
  std::vector<pid_t> shells;
  for (int i = 0; i < kShells; ++i) {
    shells.push_back(Spawn({"/bin/sh", "-c",
                            "i=0; while [ $i -lt " + std::to_string(kEach) + " ]; do /bin/true; i=$((i+1)); done"},
                           true));
  }
  std::set<int32_t> shell_pids;
  for (pid_t s : shells) {
    EXPECT_EQ(WaitStatus(s), 0);
    shell_pids.insert(s);
  }
  int children = 0;
  for (const auto& [pid, rec] : ProcRecordsNamed("/usr/bin/true")) children += shell_pids.count(rec.h.ppid) ? 1 : 0;
  EXPECT_EQ(children, kShells * kEach);
  EXPECT_EQ(__atomic_load_n(&control->tlvFailCount, __ATOMIC_RELAXED), failed_before) << "allocation failures";
}

namespace {

// Field 22 of /proc/PID/stat: the clock ticks after boot at which pid started.
uint64_t StartTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  std::istringstream words(line.substr(line.rfind(')') + 2));
  std::string w;
  for (int field = 3; field <= 22 && words >> w; ++field) {
    if (field == 22) return strtoull(w.c_str(), nullptr, 10);
  }
  return 0;
}

}  // namespace

TEST_F(InterceptTest, ABootTimeFarIntoALongProcStatIsFound) {
  // /proc/stat of a host with many processors: the boot time comes after
  // more than 16 KiB of processor lines. The program sees such a file (a
  // bind mount in a mount namespace of its own) and no boot time in the
  // segment, so it reads the file.
  if (system("command -v unshare >/dev/null 2>&1") != 0) GTEST_SKIP() << "no unshare";
  const int64_t fake_boot = 1700000000;
  std::string stat = "cpu  1 2 3 4 5 6 7 8 9 10\n";
  for (int cpu = 0; stat.size() < 40000; ++cpu) {
    stat += "cpu" + std::to_string(cpu) + " 123456 7890 123456 98765432 1234 0 5678 0 0 0\n";
  }
  stat += "intr 1 2 3\nctxt 42\nbtime " + std::to_string(fake_boot) + "\nprocesses 1\n";
  std::ofstream(dir_ / "stat") << stat;
  TlvSegment& seg = zv_tlv_segment();
  constexpr size_t kBootTimeWord = 128;
  const uint64_t kept = seg.load_word(kBootTimeWord);
  seg.store_word(kBootTimeWord, 0);
  int out = -1;
  pid_t p = Spawn({"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                   "mount --bind '" + (dir_ / "stat").string() + "' /proc/stat && exec env LD_PRELOAD='" + LibPath() +
                       "' /bin/sh -c 'echo ok; exec sleep 30'"},
                  false, &out);
  ASSERT_GT(p, 0);
  const std::string ok = ReadLine(out);
  std::vector<Record> procs;
  Eventually([&] { return !(procs = RecordsOf(p, ZV_TLV_PROC)).empty(); });
  proc_stat st{};
  const bool have_stat = zv_os_read_stat(p, 0, &st) != 0;
  const uint64_t ticks = StartTicks(p);
  kill(p, SIGKILL);
  WaitStatus(p);
  close(out);
  seg.store_word(kBootTimeWord, kept);
  ASSERT_EQ(ok, "ok");
  ASSERT_TRUE(have_stat);
  ASSERT_FALSE(procs.empty()) << "no PROC record: the boot time was not found";
  const uint64_t want =
      static_cast<uint64_t>(fake_boot + static_cast<int64_t>(ticks * zv_os_us_per_stat_tick() / 1000000)) * 1000000ULL +
      11644473600000000ULL;
  EXPECT_EQ(procs.back().h.stime, want);
}

TEST_F(InterceptTest, ABootTimeWordFromTheFutureIsNotTaken) {
  // The boot-time word of the segment is anyone's to write. A time later
  // than now is no boot time of this host: the program takes /proc/stat's
  // and records itself with the start time the agent computes.
  TlvSegment& seg = zv_tlv_segment();
  constexpr size_t kBootTimeWord = 128;
  const uint64_t kept = seg.load_word(kBootTimeWord);
  const int64_t boot = zv_os_read_boot_time();
  ASSERT_GT(boot, 0);
  const uint64_t words[] = {static_cast<uint64_t>(INT64_MAX), static_cast<uint64_t>(time(nullptr)) + 86400 * 365};
  for (uint64_t word : words) {
    SCOPED_TRACE(word);
    seg.store_word(kBootTimeWord, word);
    int out = -1;
    pid_t p = Spawn({"env", "LD_PRELOAD=" + LibPath(), "/bin/sh", "-c", "echo ok; exec sleep 30"}, false, &out);
    ASSERT_GT(p, 0);
    const std::string ok = ReadLine(out);
    std::vector<Record> procs;
    Eventually([&] { return !(procs = RecordsOf(p, ZV_TLV_PROC)).empty(); });
    const uint64_t ticks = StartTicks(p);
    kill(p, SIGKILL);
    WaitStatus(p);
    close(out);
    EXPECT_EQ(ok, "ok");
    ASSERT_FALSE(procs.empty()) << "no PROC record";
    EXPECT_EQ(procs.back().h.stime, zv_unix_to_1601_us(zv_start_seconds(boot, ticks, zv_os_us_per_stat_tick())));
  }
  seg.store_word(kBootTimeWord, kept);
}

TEST_F(InterceptTest, TheTrialRunOfThePreloadLeavesNoRecords) {
  // The preload is installed only after LD_PRELOAD=LIB /bin/true ran clean;
  // that run is not a process of the host and leaves nothing in the segment,
  // also where it cannot have an IPC namespace of its own (not root).
  const size_t before = ProcRecordsNamed("/usr/bin/true").size();
  std::string why;
  ASSERT_TRUE(zv_preload_trial_run(LibPath(), &why)) << why;
  EXPECT_EQ(ProcRecordsNamed("/usr/bin/true").size(), before);
  const pid_t child = fork();
  if (child == 0) {
    std::string why_not;
    _exit(setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0 &&
                  zv_preload_trial_run(LibPath(), &why_not)
              ? 0
              : 1);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(WaitStatus(child), 0) << "the trial as nobody";
  EXPECT_EQ(ProcRecordsNamed("/usr/bin/true").size(), before);
}

// ---- Hostile users and odd programs ---------------------------------------------------

const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

std::vector<std::string> AsNobody(const std::vector<std::string>& argv) {
  std::vector<std::string> out = kAsNobody;
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string Probe() { return BRIVEX_PROBE; }

TEST_F(InterceptTest, ReadsWithMsgTruncNeverLookPastTheProgramsBuffer) {
  // A local user (nobody) sends two datagrams longer than the 16 bytes that
  // a program reads with MSG_TRUNC, which answers the datagram's length: the
  // first begins a request line that a secret lying after the buffer would
  // complete, the second goes to a buffer that ends at a page nobody may
  // read. The program survives and the secret reaches no ring.
  const std::string sender =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
      "s.sendto(b'GET /reset?user=' + b'x' * 28, ('127.0.0.1', int(sys.argv[2])))\n"
      "s.sendto(b'GET /' + b'a' * 200 + b' HTTP/1.1\\r\\n', ('127.0.0.1', int(sys.argv[3])))\n";
  for (const char* call : {"recv", "__recv_chk", "recvfrom", "recvmsg"}) {
    SCOPED_TRACE(call);
    const uint16_t peer = static_cast<uint16_t>(FreeLoopbackPort(SOCK_DGRAM));
    int out = -1;
    const pid_t p = Spawn({Probe(), "trunc", call, std::to_string(peer)}, true, &out);
    ASSERT_GT(p, 0);
    unsigned p1 = 0, p2 = 0;
    const std::string ports = ReadLine(out);
    ASSERT_EQ(sscanf(ports.c_str(), "ports %u %u", &p1, &p2), 2) << ports;
    // The system's python3: a user cannot run root's own installations.
    Output sent = RunProgram(AsNobody({"/usr/bin/python3", "-c", sender, std::to_string(peer),
                                       std::to_string(p1), std::to_string(p2)}),
                             false);
    EXPECT_EQ(sent.status, 0) << sent.err;
    if (sent.status != 0) kill(p, SIGKILL);
    const std::string read = ReadLine(out);
    close(out);
    EXPECT_EQ(WaitStatus(p), 0)
        << "139: the library read past the buffer into the page that may not be read";
    EXPECT_EQ(read, "read 44 216") << "the calls' results are the datagrams' lengths";
    for (const Event& e : DrainRing(3))
      EXPECT_EQ(e.text.find("s3cr3t"), std::string::npos) << e.text;
  }
}

// One side of an HTTP exchange on loopback for the probe under seccomp: as
// the server (listening on *port) it answers one request, as the client
// (connecting to port) it sends one; what it read.
std::string OtherSide(bool serve, uint16_t* port, uint16_t* peer_port) {
  std::string got;
  int fd = -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  if (serve) {
    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0 || listen(l, 1) != 0) return "no listener";
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &al);
    __atomic_store_n(port, ntohs(a.sin_port), __ATOMIC_RELEASE);
    fd = accept4(l, reinterpret_cast<sockaddr*>(&a), &al, SOCK_CLOEXEC);
    close(l);
    *peer_port = ntohs(a.sin_port);
  } else {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sin_port = htons(*port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "no connection";
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
    *peer_port = ntohs(a.sin_port);
    const std::string request = "GET /strict?n=1 HTTP/1.1\r\nHost: probe\r\n\r\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      return "not sent";
  }
  char buf[512];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) got.assign(buf, static_cast<size_t>(n));
  if (serve) {
    const std::string answer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
    if (write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
      got += " (not answered)";
  }
  close(fd);
  return got;
}

TEST_F(InterceptTest, ProgramsUnderSeccompReadAndWriteAsWithoutTheLibrary) {
  // A user's program that connects or accepts and then allows itself only
  // the system calls of its reads and writes (strict seccomp, asked for
  // through prctl or syscall: read, write and exit, and no time-stamp
  // counter; a filter: send, recv, write and exit) is killed by any other
  // call. With URL capture on, the library makes none on those paths: the
  // program's result is the same with and without it, and its request and
  // status lines still reach the URL ring with the addresses of its socket.
  // The same for a program that turns the time-stamp counter off with a
  // prctl argument wider than the kernel reads.
  const struct {
    const char* role;
    const char* mode;
  } cases[] = {{"client", "strict"},
               {"client", "strict-syscall"},
               {"client", "filter"},
               {"client", "tsc-wide"},
               {"server", "strict"},
               {"server", "filter"},
               {"server", "tsc-wide"}};
  for (const auto& c : cases) {
    for (const bool preload : {false, true}) {
      SCOPED_TRACE(std::string(c.role) + " " + c.mode +
                   (preload ? " with the library" : " without"));
      const bool client = std::string(c.role) == "client";
      uint16_t port = 0, other_port = 0;
      std::string other;
      std::thread side;
      int out = -1;
      pid_t p = -1;
      if (client) {
        side = std::thread([&] { other = OtherSide(true, &port, &other_port); });
        ASSERT_TRUE(Eventually([&] { return __atomic_load_n(&port, __ATOMIC_ACQUIRE) != 0; }));
        p = Spawn(AsNobody({Probe(), "seccomp", c.role, c.mode, std::to_string(port)}), preload,
                  &out);
      } else {
        p = Spawn(AsNobody({Probe(), "seccomp", c.role, c.mode}), preload, &out);
        const std::string line = ReadLine(out);
        unsigned q = 0;
        ASSERT_EQ(sscanf(line.c_str(), "port %u", &q), 1) << line;
        port = static_cast<uint16_t>(q);
        side = std::thread([&] { other = OtherSide(false, &port, &other_port); });
      }
      ASSERT_GT(p, 0);
      const std::string printed = Drain(out);
      close(out);
      side.join();
      EXPECT_EQ(WaitStatus(p), 0) << "137: killed for a system call it did not make; 139: the counter read";
      EXPECT_EQ(printed, client ? "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"
                                : "GET /strict?n=1 HTTP/1.1\r\nHost: probe\r\n\r\n");
      EXPECT_EQ(other, client ? "GET /strict?n=1 HTTP/1.1\r\nHost: probe\r\n\r\n"
                              : "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
      int request = 0, status = 0;
      // The probe's own socket first: the client's port is the other side's
      // peer port, the server's the port it listened on.
      const uint16_t own = client ? other_port : port, peer = client ? port : other_port;
      for (const Event& e : DrainRing(3)) {
        if (e.port1 != own || e.port2 != peer || e.type != (client ? 4u : 5u)) continue;
        request += e.text == "GET /strict?n=1 HTTP/1.1";
        status += e.text == "HTTP/1.1 204 No Content" && e.v1 == 204;
      }
      EXPECT_EQ(request, preload ? 1 : 0);
      EXPECT_EQ(status, preload ? 1 : 0);
    }
  }
}

TEST_F(InterceptTest, AUsersRingAndFeatureBitsCaptureNothing) {
  // URL capture is off. A local user (nobody) makes a URL ring of their own
  // (mode 0600) at the ring's key, once the agent's is gone, and keeps
  // setting the URL and SQL bits in the record segment's control block,
  // which everybody may write; the switch segment, where the library takes
  // them from, is root's alone. Root's request lines reach no ring.
  ASSERT_TRUE(zv_control_set_enabled(ZV_CF_URL_LOG, false));
  ASSERT_TRUE(zv_control_set_enabled(ZV_CF_SQL_LOG, false));
  const key_t url_key = static_cast<key_t>(ZV_SHM_DETAIL_URL_KEY);
  shmctl(shmget(url_key, 0, 0), IPC_RMID, nullptr);
  int in = -1, out = -1;
  const pid_t thief = Spawn(AsNobody({Probe(), "steal"}), false, &out, nullptr, "", &in);
  ASSERT_GT(thief, 0);
  EXPECT_EQ(ReadLine(out), "switch refused");
  ASSERT_EQ(ReadLine(out), "ready");
  ASSERT_TRUE(Eventually([] { return zv_testFeatureBit(ZV_CF_URL_LOG); }))
      << "the user's bit in the control block";

  std::ofstream(dir_ / "reset") << "done\n";
  const uint16_t port = static_cast<uint16_t>(FreeLoopbackPort());
  const pid_t server =
      Spawn({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port)}, true,
            nullptr, nullptr, dir_.string());
  ASSERT_GT(server, 0);
  const bool up = WaitForPort(port);
  Output curl;
  if (up)
    curl = RunProgram(
        {"curl", "-s", "http://127.0.0.1:" + std::to_string(port) + "/reset?user=root&token=T0K3N"},
        true);
  kill(server, SIGINT);
  WaitStatus(server);
  ASSERT_TRUE(up);
  EXPECT_EQ(curl.status, 0) << curl.err;
  EXPECT_EQ(curl.out, "done\n");
  ASSERT_EQ(write(in, "look\n", 5), 5);
  const std::string seen = Drain(out);
  close(in);
  close(out);
  EXPECT_EQ(WaitStatus(thief), 0);
  EXPECT_EQ(seen, "texts 0\n") << "root's request lines in the user's ring";
  EXPECT_TRUE(DrainRing(3).empty()) << "events in the agent's old ring";
  // The agent's own ring comes back at its next look at the keys.
  shmctl(shmget(url_key, 0, 0), IPC_RMID, nullptr);
  EXPECT_EQ(zv_shm_check_keys(), 1);
}

}  // namespace
