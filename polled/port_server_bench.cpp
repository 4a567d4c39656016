// Warm JMX attribute queries through the daemon: the port server sends a
// configuration whose one command has interval 0 (run at once), the daemon
// reads the attribute of the Java program of the tests over its kept JMX
// connection and the value comes back through the result sink. Printed:
// p50 and p99 of that round trip, a cold `jcmd PID VM.uptime` in the same
// run, and the daemon's resident memory. Runs as the current user.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "polled/port_server.h"

namespace {

using Clock = std::chrono::steady_clock;
std::string g_user;
std::atomic<int> g_count{0};
std::atomic<int> g_bad{0};

std::vector<ZvJmxCommand> _source() {
  ZvJmxCommand c;
  c.name = "count";
  c.username = g_user;
  c.process = "JmxProbeApp bench";
  c.object = "brivex.test:type=Probe";
  c.attribute = "Count";
  return {c};
}

bool _sink(const char*, unsigned long, const char* output, int code, const timeval*, int, const char*) {
  if (code != 0 || strcmp(output, "42") != 0) g_bad++;
  g_count++;
  return true;
}

double _ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int _daemon_pid() {
  DIR* d = opendir("/proc");
  int found = 0;
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find("com.brivex.jmx.JmxDaemon") != std::string::npos) found = pid;
  }
  if (d) closedir(d);
  return found;
}

std::string _status_line(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return line;
  }
  return "";
}

}  // namespace

int main() {
  const std::string bin = BRIVEX_BINARY_DIR;
  g_user = getpwuid(geteuid())->pw_name;
  char work[] = "/var/tmp/h16b-jmxbench-XXXXXX";
  if (!mkdtemp(work)) return 1;
  snprintf(zv_config.args.logdir, sizeof zv_config.args.logdir, "%s", work);

  int p[2];
  if (pipe(p) != 0) return 1;
  pid_t probe = fork();
  if (probe == 0) {
    dup2(p[1], 1);
    execlp("java", "java", "-XX:+UseSerialGC", "-Xmx32m", "-cp", (bin + "/tests/jmx/jmx_probe_app.jar").c_str(),
           "JmxProbeApp", "bench", nullptr);
    _exit(127);
  }
  close(p[1]);
  char ready[16] = {};
  if (read(p[0], ready, sizeof ready - 1) <= 0) return 1;

  zv_jmx_set_command_source(_source);
  zv_jmx_set_result_sink(_sink);
  port_thread_info_type port{};
  snprintf(port.tempbeanlistfile, sizeof port.tempbeanlistfile, "%s/.jmxbeanlist", work);
  snprintf(port.cachedbeanlistfile, sizeof port.cachedbeanlistfile, "%s/jmx_bean_list", work);
  snprintf(port.jmxdir, sizeof port.jmxdir, "%s/lib/jmx", bin.c_str());
  auto* a = reinterpret_cast<sockaddr_in*>(&port.agent_address);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  port.agent_address_len = sizeof(sockaddr_in);
  Clock::time_point started = Clock::now();
  zv_jmx_thread_restart_if_needed(&port);
  auto wait_for = [](int n) {
    auto until = Clock::now() + std::chrono::seconds(30);
    while (g_count.load() < n && Clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(50));
    return g_count.load() >= n;
  };
  if (!wait_for(1)) {
    fprintf(stderr, "no first value\n");
    return 1;
  }
  printf("first value (daemon start, attach, connect): %.0f ms\n", _ms(Clock::now() - started));

  std::vector<double> lat;
  const int warmup = 50, runs = 500;
  for (int i = 0; i < warmup + runs; ++i) {
    int before = g_count.load();
    Clock::time_point t0 = Clock::now();
    zv_jmx_config_update();
    if (!wait_for(before + 1)) {
      fprintf(stderr, "no value\n");
      return 1;
    }
    if (i >= warmup) lat.push_back(_ms(Clock::now() - t0));
  }
  std::sort(lat.begin(), lat.end());
  printf("warm JMX attribute query through the daemon (%d runs): p50 %.2f ms, p99 %.2f ms, max %.2f ms%s\n", runs,
         lat[lat.size() / 2], lat[lat.size() * 99 / 100], lat.back(), g_bad ? " (WRONG VALUES)" : "");

  for (int i = 0; i < 3; ++i) {
    Clock::time_point t0 = Clock::now();
    pid_t j = fork();
    if (j == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::string target = std::to_string(probe);
      execlp("jcmd", "jcmd", target.c_str(), "VM.uptime", nullptr);
      _exit(127);
    }
    int status;
    waitpid(j, &status, 0);
    printf("cold jcmd %d VM.uptime: %.0f ms (exit %d)\n", probe, _ms(Clock::now() - t0), WEXITSTATUS(status));
  }
  int daemon = _daemon_pid();
  printf("daemon pid %d: %s, %s\n", daemon, _status_line(daemon, "VmRSS").c_str(), _status_line(daemon, "VmHWM").c_str());
  zv_jmx_thread_stop();
  kill(probe, SIGKILL);
  waitpid(probe, nullptr, 0);
  std::string rm = std::string("rm -rf '") + work + "'";
  (void)!system(rm.c_str());
  return 0;
}
