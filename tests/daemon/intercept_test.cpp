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
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
// asked; stdout and stderr go to the pipes in *out_fd and *err_fd when given.
pid_t Spawn(const std::vector<std::string>& argv, bool preload, int* out_fd = nullptr, int* err_fd = nullptr,
            const std::string& cwd = "") {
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
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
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
  // The shell forks for each command; the child (before its exec) and the
  // new image each write records of their own pid.
  Output r = RunProgram({"/bin/sh", "-c", "/bin/true; /bin/echo x >/dev/null; echo $$"}, true);
  ASSERT_EQ(r.status, 0);
  const uint64_t shell = strtoull(r.out.c_str(), nullptr, 10);
  std::map<uint64_t, Seen> seen = Harvest();
  ASSERT_TRUE(seen.count(shell));
  int children = 0;
  for (auto& [pid, s] : seen) {
    if (s.sample.ppid == shell) {
      ++children;
      EXPECT_FALSE(s.sample.running) << pid;
      ASSERT_EQ(s.tids.size(), 1u);
      EXPECT_EQ(static_cast<uint64_t>(s.tids[0]), pid) << "a child's main thread";
    }
  }
  EXPECT_EQ(children, 2);
}

TEST_F(InterceptTest, WithoutASegmentNothingIsWrittenAndProgramsRun) {
  // A program in an IPC namespace of its own finds no segment.
  Output r = RunProgram({"unshare", "--ipc", "/bin/sh", "-c", "echo ok; exit 4"}, true);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "ok\n");
  std::map<uint64_t, Seen> seen = Harvest();
  for (auto& [pid, s] : seen) EXPECT_EQ(s.sample.name.find("dash"), std::string::npos) << s.sample.name;
}

}  // namespace
