// Runs the JMX port server with the real daemon against the Java program of
// the tests, inside the sandbox of jmx_e2e_test (private mount namespace,
// /etc and /tmp overlaid, so the test user exists only there).
//
//   jmx_e2e_helper USER PROBE_JAR JMX_DIR WORK_DIR
//
// Prints one line per finding: "RESULT name code pid vm output", "BEANS n",
// "DAEMON_USER name", "DAEMON_GONE yes|no" (and the same after each agent
// that ended: "DAEMON_GONE_WITH_AGENT", "..._STARTING", "DAEMON_GONE_WITH_
// STOPPED_AGENT"), and "ERROR text" on a failure.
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
#include <climits>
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

// The probes' pids. The queries name them by pid, not by display name: a
// daemon also lists the Java processes of its uid in other mount namespaces
// (the JDK looks into /proc/PID/root/tmp), and a sandbox of another test run
// at the same time has probes of the same name and, often, the same uid.
std::string g_good_pid, g_stuck_pid;

std::vector<ZvJmxCommand> _source() {
  auto make = [](const char* name, const std::string& process, const char* attribute, const char* sub) {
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
  std::vector<ZvJmxCommand> list = {make("count", g_good_pid, "Count", ""),
                                    make("point", g_good_pid, "Point", "y"),
                                    make("stuck", g_stuck_pid, "Stuck", ""),
                                    make("tick", g_good_pid, "Count", "")};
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

// Starts the probe as user with one argument; its pid once it said "ready",
// else -1 with what it printed in *said (it is killed).
pid_t _probe(const passwd& pw, const char* jar, const char* tag, std::string* said) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    close(p[0]);
    if (initgroups(pw.pw_name, pw.pw_gid) != 0 || setgid(pw.pw_gid) != 0 || setuid(pw.pw_uid) != 0) _exit(126);
    if (chdir("/") != 0) _exit(126);
    execlp("java", "java", "-XX:+UseSerialGC", "-Xmx32m", "-cp", jar, "JmxProbeApp", tag, nullptr);
    _exit(127);
  }
  close(p[1]);
  // The JVM may print a warning first: read lines until "ready" or the end.
  std::string text;
  char buffer[256];
  ssize_t n;
  while (text.find("ready\n") == std::string::npos && (n = read(p[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(p[0]);
  if (text.rfind("ready\n", 0) == 0 || text.find("\nready\n") != std::string::npos) return pid;
  *said = text;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// The mount namespace of a process ("mnt:[4026531840]"), "" when unreadable.
// JAVA_HOME set to the home of the java on PATH (its real path less
// "/bin/java"): false when there is none.
bool _pin_java_home() {
  const char* path = getenv("PATH");
  std::stringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty() || folder[0] != '/') continue;
    char real[PATH_MAX];
    if (access((folder + "/java").c_str(), X_OK) != 0 || !realpath((folder + "/java").c_str(), real)) continue;
    std::string home = real;
    if (home.size() <= 9 || home.compare(home.size() - 9, 9, "/bin/java") != 0) continue;
    home.resize(home.size() - 9);
    return setenv("JAVA_HOME", home.c_str(), 1) == 0;
  }
  return false;
}

std::string _mount_namespace(const std::string& pid) {
  char link[128] = {};
  ssize_t n = readlink(("/proc/" + pid + "/ns/mnt").c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// Pids of the JMX daemons of this sandbox running now, with their owners.
// The sandbox has no pid namespace of its own: daemons of other sandboxes
// (another run of this test at the same time) are seen in /proc too, and
// are told apart by their mount namespace, which is the sandbox's.
std::vector<std::pair<int, uid_t>> _daemons() {
  std::vector<std::pair<int, uid_t>> found;
  const std::string own = _mount_namespace("self");
  DIR* d = opendir("/proc");
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find("com.brivex.jmx.JmxDaemon") == std::string::npos) continue;
    if (_mount_namespace(e->d_name) != own) continue;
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
  std::string said;
  pid_t good = _probe(pw, argv[2], "good", &said);
  pid_t stuck = good < 0 ? -1 : _probe(pw, argv[2], "stuck", &said);
  if (good < 0 || stuck < 0) {
    printf("ERROR the probe did not start: %s\n", said.c_str());
    if (good > 0) {
      kill(good, SIGKILL);
      waitpid(good, nullptr, 0);
    }
    return 1;
  }
  // The daemons run the JDK the probes run: the host's other Java
  // processes (other tests' stand-ins among them) do not choose it.
  if (!_pin_java_home()) {
    printf("ERROR no java on PATH\n");
    return 1;
  }
  g_good_pid = std::to_string(good);
  g_stuck_pid = std::to_string(stuck);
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

  // First: agents that end take their daemons with them. One dies without
  // a word (SIGKILL) once it has a result, one while its daemon is still
  // starting, and one is stopped with SIGTERM and stops its JMX thread first,
  // as brivexd's exit sequence does.
  const struct {
    const char* line;
    int sig;
    bool after_result;
  } rounds[] = {
      {"DAEMON_GONE_WITH_AGENT", SIGKILL, true},
      {"DAEMON_GONE_WITH_AGENT_STARTING", SIGKILL, false},
      {"DAEMON_GONE_WITH_STOPPED_AGENT", SIGTERM, true},
  };
  for (const auto& round : rounds) {
    int report[2];
    if (pipe(report) != 0) return 1;
    fflush(stdout);  // else the agent holds a copy of what is buffered, and may print it again
    pid_t agent = fork();
    if (agent == 0) {
      close(report[0]);
      g_first_result_fd = report[1];
      // Blocked before the JMX thread starts, so that it inherits the mask
      // and SIGTERM reaches sigwait here.
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      sigprocmask(SIG_BLOCK, &term, nullptr);
      zv_jmx_thread_restart_if_needed(&port);
      int sig = 0;
      sigwait(&term, &sig);
      zv_jmx_thread_stop();
      _exit(0);
    }
    close(report[1]);
    char one;
    bool answered = !round.after_result || read(report[0], &one, 1) == 1;
    bool running = answered && _wait([] { return !_daemons().empty(); }, 10);
    kill(agent, round.sig);
    waitpid(agent, nullptr, 0);
    close(report[0]);  // only now: an agent writing to it meanwhile must not die of SIGPIPE
    bool gone = running && _wait([] { return _daemons().empty(); }, 10);
    printf("%s %s\n", round.line, gone ? "yes" : "no");
  }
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
