// Runs the JMX port server with the real daemon against the Java program of
// the tests, inside the sandbox of jmx_e2e_test (private mount namespace,
// /etc and /tmp overlaid, so the test user exists only there).
//
//   jmx_e2e_helper USER PROBE_JAR JMX_DIR WORK_DIR
//
// Prints one line per finding: "RESULT name code pid vm output", "BEANS n",
// "DAEMON_USER name", "DAEMON_GONE yes|no", and "ERROR text" on a failure.
#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "config/config.h"
#include "polled/port_server.h"

namespace {

std::string g_user;
std::mutex g_mutex;
std::vector<std::string> g_results;

std::vector<ZvJmxCommand> _source() {
  auto make = [](const char* name, const char* process, const char* attribute, const char* sub) {
    ZvJmxCommand c;
    c.name = name;
    c.username = g_user;
    c.groupid = 0;
    c.interval_s = 0;
    c.process = process;
    c.object = "brivex.test:type=Probe";
    c.attribute = attribute;
    c.subattribute = sub;
    return c;
  };
  std::vector<ZvJmxCommand> list = {make("count", "JmxProbeApp good", "Count", ""),
                                    make("point", "JmxProbeApp good", "Point", "y"),
                                    make("stuck", "JmxProbeApp stuck", "Stuck", ""),
                                    make("tick", "JmxProbeApp good", "Count", "")};
  list[3].interval_s = 1;  // every whole second
  list[0].warn_threshold = "40";
  list[0].crit_threshold = "50";
  return list;
}

int g_first_result_fd = -1;  // the agent of the first phase reports here

bool _sink(const char* name, unsigned long, const char* output, int code, const timeval*, int pid,
           const char* vm) {
  if (g_first_result_fd >= 0) {
    char one = 1;
    (void)!write(g_first_result_fd, &one, 1);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_results.push_back(std::string(name) + " " + std::to_string(code) + " " + std::to_string(pid) + " " + vm +
                      " " + output);
  return true;
}

template <typename Pred>
bool _wait(Pred pred, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Starts the probe as user with one argument; its pid once it said "ready".
pid_t _probe(const passwd& pw, const char* jar, const char* tag) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    if (initgroups(pw.pw_name, pw.pw_gid) != 0 || setgid(pw.pw_gid) != 0 || setuid(pw.pw_uid) != 0) _exit(126);
    if (chdir("/") != 0) _exit(126);
    execlp("java", "java", "-XX:+UseSerialGC", "-Xmx32m", "-cp", jar, "JmxProbeApp", tag, nullptr);
    _exit(127);
  }
  close(p[1]);
  char buffer[64] = {};
  ssize_t n = read(p[0], buffer, sizeof buffer - 1);
  close(p[0]);
  if (n <= 0 || strncmp(buffer, "ready", 5) != 0) return -1;
  return pid;
}

std::string _mount_ns(const std::string& pid) {
  char target[128];
  ssize_t n = readlink(("/proc/" + pid + "/ns/mnt").c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Pids of the JMX daemons running now in this sandbox (the mount namespace
// of this process), with their owners.
std::vector<std::pair<int, uid_t>> _daemons() {
  std::vector<std::pair<int, uid_t>> found;
  const std::string own_ns = _mount_ns("self");
  DIR* d = opendir("/proc");
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find("com.brivex.jmx.JmxDaemon") == std::string::npos) continue;
    if (_mount_ns(e->d_name) != own_ns) continue;
    struct stat st;
    if (stat((std::string("/proc/") + e->d_name).c_str(), &st) != 0) continue;
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    std::string line;
    bool zombie = false;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) zombie = true;
    }
    if (!zombie) found.emplace_back(pid, st.st_uid);
  }
  if (d) closedir(d);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s USER PROBE_JAR JMX_DIR WORK_DIR\n", argv[0]);
    return 2;
  }
  g_user = argv[1];
  zv_log_set_console(true);
  const std::string work = argv[4];
  struct passwd* found = getpwnam(argv[1]);
  if (!found) {
    printf("ERROR no user %s\n", argv[1]);
    return 1;
  }
  passwd pw = *found;
  pid_t good = _probe(pw, argv[2], "good");
  pid_t stuck = _probe(pw, argv[2], "stuck");
  if (good < 0 || stuck < 0) {
    printf("ERROR the probe did not start\n");
    return 1;
  }
  snprintf(zv_config.args.logdir, sizeof zv_config.args.logdir, "%s/log", work.c_str());
  zv_jmx_set_command_source(_source);
  zv_jmx_set_result_sink(_sink);
  port_thread_info_type port{};
  snprintf(port.tempcfgfile, sizeof port.tempcfgfile, "%s/.jmxconfig", work.c_str());
  snprintf(port.tempbeanlistfile, sizeof port.tempbeanlistfile, "%s/.jmxbeanlist", work.c_str());
  snprintf(port.cachedbeanlistfile, sizeof port.cachedbeanlistfile, "%s/jmx_bean_list", work.c_str());
  snprintf(port.jmxdir, sizeof port.jmxdir, "%s", argv[3]);
  auto* a = reinterpret_cast<sockaddr_in*>(&port.agent_address);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  port.agent_address_len = sizeof(sockaddr_in);

  // First: an agent that dies without a word (SIGKILL) takes its daemon
  // with it.
  int report[2];
  if (pipe(report) != 0) return 1;
  pid_t agent = fork();
  if (agent == 0) {
    close(report[0]);
    g_first_result_fd = report[1];
    zv_jmx_thread_restart_if_needed(&port);
    for (;;) pause();
  }
  close(report[1]);
  char one;
  bool answered = read(report[0], &one, 1) == 1;
  close(report[0]);
  bool running = answered && _wait([] { return !_daemons().empty(); }, 10);
  kill(agent, SIGKILL);
  waitpid(agent, nullptr, 0);
  bool gone_with_agent = running && _wait([] { return _daemons().empty(); }, 10);
  printf("DAEMON_GONE_WITH_AGENT %s\n", gone_with_agent ? "yes" : "no");

  // Then the whole round in this process.
  zv_jmx_thread_restart_if_needed(&port);

  // The good probe's values come while the stuck one has not answered.
  _wait([] {
    std::lock_guard<std::mutex> lock(g_mutex);
    int other = 0;
    for (const std::string& r : g_results) other += r.rfind("tick ", 0) != 0;
    return other >= 3;
  }, 40);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const std::string& r : g_results) printf("RESULT %s\n", r.c_str());
  }
  for (const auto& [pid, uid] : _daemons()) {
    struct passwd* owner = getpwuid(uid);
    printf("DAEMON_USER %s\n", owner ? owner->pw_name : "?");
  }
  zv_jmx_bean_list_request();
  const std::string target = work + "/snap/";
  mkdir(target.c_str(), 0755);
  bool beans = _wait([&] {
    zv_jmx_bean_list_get(target.c_str());
    return access((target + "jmx_bean_list").c_str(), F_OK) == 0;
  }, 40);
  std::ifstream in(target + "jmx_bean_list");
  std::stringstream text;
  text << in.rdbuf();
  printf("BEANS %s\n", beans ? "file" : "none");
  printf("BEAN_PROBE %s\n", text.str().find("\"brivex.test:type=Probe\"") != std::string::npos ? "yes" : "no");
  printf("BEAN_COUNT %s\n", text.str().find("\"Count\"") != std::string::npos ? "yes" : "no");

  zv_jmx_thread_stop();
  bool gone = _wait([] { return _daemons().empty(); }, 10);
  printf("DAEMON_GONE %s\n", gone ? "yes" : "no");
  fflush(stdout);
  kill(good, SIGKILL);
  kill(stuck, SIGKILL);
  waitpid(good, nullptr, 0);
  waitpid(stuck, nullptr, 0);
  return 0;
}
