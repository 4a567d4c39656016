// Polled data end to end: the sandboxed agent takes its polled-data
// configuration from the stand-in collector (brivex-collector --pd-config),
// runs the commands, and their results reach the collector in the
// "polled_data" part of the data directories it uploads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/daemon/sandbox.h"
#include "tests/daemon/stand_in_collector.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The part called file of every data directory the collector received
// (their snapshot is the "datafile" part, sent as "<entry>.jvl"; not the
// system information files), read, in upload order.
std::vector<std::string> DataParts(const StandInCollector& collector, const std::string& file) {
  std::vector<std::string> parts;
  for (const std::string& path : collector.Parts(file)) {
    const std::string upload = fs::path(path).parent_path().filename().string();
    if (upload.size() > 4 && upload.compare(upload.size() - 4, 4, ".jvl") == 0) {
      parts.push_back(ReadFile(path));
    }
  }
  return parts;
}

// One polled-data record: [version, name, value, ec, collect_time, groupid].
struct Record {
  std::string name;
  std::string value;
  long ec = -999;
  std::string time;  // "YYYY:MM:DD:hh:mm:ss:uuuuuu"
  long groupid = -1;
};

long Number(JsonNode* node) {
  if (!node) return -999;
  if (node->tag == JSON_NUMBER) return static_cast<long>(node->number_);
  if (node->tag == JSON_STRING) return atol(node->string_);
  return -999;
}

// The records of one "polled_data" part ("" gives none); a part that does
// not parse fails the test.
std::vector<Record> Records(const std::string& part) {
  std::vector<Record> out;
  if (part.empty()) return out;
  JsonNode* root = zv_json_decode(part.c_str());
  EXPECT_NE(root, nullptr) << part;
  for (JsonNode* r = zv_json_first_child(root); r; r = r->next) {
    Record rec;
    JsonNode* f = zv_json_first_child(r);
    for (int i = 0; f; ++i, f = f->next) {
      if (i == 1 && f->tag == JSON_STRING) rec.name = f->string_;
      if (i == 2 && f->tag == JSON_STRING) rec.value = f->string_;
      if (i == 3) rec.ec = Number(f);
      if (i == 4 && f->tag == JSON_STRING) rec.time = f->string_;
      if (i == 5) rec.groupid = Number(f);
    }
    out.push_back(rec);
  }
  zv_json_delete(root);
  return out;
}

int Second(const Record& r) { return r.time.size() >= 19 ? atoi(r.time.c_str() + 17) : -1; }

// Processes in the mount namespace ns other than skip: "pid comm" each.
std::vector<std::string> ProcessesIn(const std::string& ns, pid_t skip) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (atoi(name.c_str()) == skip) continue;
    std::error_code link_error;
    fs::path target = fs::read_symlink(e.path() / "ns/mnt", link_error);
    if (link_error || target.string() != ns) continue;
    std::string stat = ReadFile(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    std::string comm = ReadFile(e.path().string() + "/comm");
    out.push_back(name + " " + comm.substr(0, comm.find('\n')));
  }
  return out;
}

// The JMX daemons running in the mount namespace ns: pid and owner.
std::vector<std::pair<pid_t, uid_t>> JmxDaemonsIn(const std::string& ns) {
  std::vector<std::pair<pid_t, uid_t>> out;
  for (const std::string& p : ProcessesIn(ns, -1)) {
    const std::string proc = "/proc/" + p.substr(0, p.find(' '));
    struct stat st;
    if (ReadFile(proc + "/cmdline").find("com.brivex.jmx.JmxDaemon") == std::string::npos) continue;
    if (stat(proc.c_str(), &st) == 0) out.emplace_back(atoi(p.c_str()), st.st_uid);
  }
  return out;
}

// Starts the Java program of the tests (one known MBean) as uid:gid inside
// the agent's namespaces, where the user and the JVMs' /tmp are: nsenter and
// setpriv replace themselves, so the pid is the JVM's. Its pid once it said
// "ready", else -1.
pid_t StartProbe(pid_t agent, uid_t uid, gid_t gid, const std::string& jar) {
  std::vector<std::string> args = {"/usr/bin/nsenter",
                                   "-t",
                                   std::to_string(agent),
                                   "-m",
                                   "-i",
                                   "--wdns=/",
                                   "--",
                                   "/usr/bin/setpriv",
                                   "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(gid),
                                   "--clear-groups",
                                   "--",
                                   "/usr/bin/java",
                                   "-XX:+UseSerialGC",
                                   "-Xmx32m",
                                   "-cp",
                                   jar,
                                   "JmxProbeApp",
                                   "good"};
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  char buffer[64] = {};
  struct pollfd p = {out[0], POLLIN, 0};
  ssize_t n = poll(&p, 1, 30000) > 0 ? read(out[0], buffer, sizeof buffer - 1) : -1;
  close(out[0]);
  if (n <= 0 || strncmp(buffer, "ready", 5) != 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// One "jmx_data" record: [version, name, groupid, pid, vm, millis, ec, output].
struct JmxRecord {
  std::string name;
  long pid = -1;
  std::string vm;
  long ec = -999;
  std::string output;
};

std::vector<JmxRecord> JmxRecords(const std::string& part) {
  std::vector<JmxRecord> out;
  if (part.empty()) return out;
  JsonNode* root = zv_json_decode(part.c_str());
  EXPECT_NE(root, nullptr) << part;
  for (JsonNode* r = root ? zv_json_first_child(root) : nullptr; r; r = r->next) {
    JmxRecord rec;
    JsonNode* f = zv_json_first_child(r);
    for (int i = 0; f; ++i, f = f->next) {
      if (i == 1 && f->tag == JSON_STRING) rec.name = f->string_;
      if (i == 3) rec.pid = Number(f);
      if (i == 4 && f->tag == JSON_STRING) rec.vm = f->string_;
      if (i == 6) rec.ec = Number(f);
      if (i == 7 && f->tag == JSON_STRING) rec.output = f->string_;
    }
    out.push_back(rec);
  }
  zv_json_delete(root);
  return out;
}

bool HostHasUser(const std::string& user) {
  return ReadFile("/etc/passwd").find("\n" + user + ":") != std::string::npos ||
         ReadFile("/etc/passwd").rfind(user + ":", 0) == 0;
}

constexpr const char kUser[] = "brivexpd";

class PolledE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    if (access(StandInCollector::Program().c_str(), X_OK) != 0)
      GTEST_SKIP() << "brivex-collector not built";
    if (geteuid() != 0) GTEST_SKIP() << "needs root (su, useradd in the sandbox)";
    setenv("ZV_AGENT_LOG_LEVEL", "3", 1);
    box_ = std::make_unique<Sandbox>();
    collector_ = std::make_unique<StandInCollector>(box_->root() + "/collector");
  }
  void TearDown() override {
    if (box_ && pid_ > 0 && kill(pid_, 0) == 0) box_->Stop(pid_, SIGKILL);
    if (probe_ > 0) {
      kill(probe_, SIGKILL);
      waitpid(probe_, nullptr, 0);
    }
    collector_.reset();
    box_.reset();
  }
  void StartAgent(const std::string& extra, std::vector<std::string> args = {}) {
    std::string conf = "Tenant 1\nCollectorID 4242\n";
    conf += "URL https://" + collector_->address() + "/SaveData.py/save_data\n";
    conf += "URLfront " + collector_->address() + "\n";
    conf += "CABundle " + collector_->ca() + "\n";
    conf += "NetworkTimeout 5\nCollectPeriod 20\nDataKeep 0\n";
    conf += "JVLDataFormat {\"SystemSnapshot\": 1, \"PolledDataSnapshot\": 1}\n";
    box_->WriteFile("etc/brivex/brivex.conf", conf + extra);
    box_->WriteFile("etc/brivex/collector.key", "K3y-0f-t3st-ag1\n");
    args.insert(args.begin(), "-D");
    pid_ = box_->Start(box_->AgentArgs(args));
    ASSERT_GT(pid_, 0);
    // The agent's mount namespace, once it is in its own.
    ASSERT_TRUE(Sandbox::WaitFor(
        [&] {
          std::error_code ec;
          ns_ = fs::read_symlink("/proc/" + std::to_string(pid_) + "/ns/mnt", ec).string();
          return !ec && ns_ != fs::read_symlink("/proc/self/ns/mnt", ec).string();
        },
        std::chrono::seconds(10)));
  }
  bool Said(const std::string& text) {
    if (box_->StartedOut().find(text) != std::string::npos) return true;
    for (const std::string& l : box_->SyslogLines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void StopAgent() {
    Sandbox::Result r = box_->Stop(pid_, SIGTERM, seconds(30));
    EXPECT_EQ(r.status, 0) << r.out;
    pid_ = -1;
  }

  std::unique_ptr<Sandbox> box_;
  std::unique_ptr<StandInCollector> collector_;
  pid_t pid_ = -1;
  pid_t probe_ = -1;  // the Java program of the JMX test
  std::string ns_;
};

TEST_F(PolledE2eTest, CommandsOfTheConfigurationArriveInTheDataDirectories) {
  // A user of the sandbox's own /etc (its overlay): the host never sees it.
  ASSERT_FALSE(HostHasUser(kUser));
  Sandbox::Result added =
      box_->RunProgram("/usr/sbin/useradd", {"-M", "-N", "-l", "-s", "/bin/sh", kUser});
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_NE(box_->ReadLayer("etc/passwd").find(std::string(kUser) + ":"), std::string::npos);
  ASSERT_FALSE(HostHasUser(kUser));

  // Plugins staged as the package stages them, a bundle that holds a link
  // inside its own tree (packed with GNU tar); the agent installs them at
  // start-up and a command runs one through its link.
  const std::string lib = "usr/share/brivex/lib/secure/64";
  const std::string tree = box_->root() + "/plugin-tree";
  ASSERT_EQ(system(("mkdir -p '" + tree + "/libexec' && printf '#!/bin/sh\\necho plugin "
                    "$(basename \"$0\")\\n' > '" + tree + "/libexec/check.sh' && chmod 755 '" +
                    tree + "/libexec/check.sh' && ln -s check.sh '" + tree + "/libexec/current'")
                       .c_str()),
            0);
  box_->WriteFile(lib + "/plugins2/README", "staged\n");
  ASSERT_EQ(system(("/usr/bin/tar -czf '" + box_->LayerPath(lib + "/plugins2/zv_polled.tgz") +
                    "' -C '" + tree + "' .")
                       .c_str()),
            0);

  auto cmd = [](const std::string& members) { return "{" + members + "}"; };
  const std::string as_root = "\"username\": \"default\", ";
  std::vector<std::string> commands = {
      cmd(as_root + R"~("name": "echo42", "interval": "10", "script": "echo hi-$((6*7))")~"),
      cmd(as_root + R"("name": "exit3", "interval": "10", "script": "exit 3")"),
      cmd(as_root + R"("name": "cron10", "interval": "*/10 * * * * *", "script": "echo cron")"),
      cmd(as_root + R"("name": "once", "interval": "0", "script": "echo once")"),
      cmd(as_root + R"("name": "g1", "interval": "10", "groupid": "7", "script": "echo 1")"),
      cmd(as_root + R"("name": "g2", "interval": "10", "groupid": "7", "script": "echo 2")"),
      cmd(as_root + R"("name": "g3", "interval": "10", "groupid": "7", "script": "echo 3")"),
      cmd(as_root + R"("name": "disabled", "enable": "false", "interval": "10", "script": "touch /tmp/ran-disabled")"),
      cmd(R"("name": "nouser", "interval": "10", "script": "touch /tmp/ran-nouser")"),
      cmd(as_root + R"("name": "badinterval", "interval": "10s", "script": "touch /tmp/ran-badinterval")"),
      cmd(as_root + R"("name": "numinterval", "interval": 10, "script": "touch /tmp/ran-numinterval")"),
      cmd(as_root + R"("name": "noscript", "interval": "10")"),
      cmd(R"("name": "badname", "interval": "10", "username": "root;touch /tmp/ran-badname", "script": "touch /tmp/ran-badname2")"),
      cmd(R"("name": "asuser", "interval": "10", "username": "brivexpd", "script": "id -un")"),
      cmd(R"~("name": "asuserfile", "interval": "10", "username": "brivexpd", "shell": "/bin/sh", "script": "echo \"$(id -un) `id -un`\"\necho line2")~"),
      // A shell that runs the script file itself, as the user: the file is
      // the user's and executable, in a directory the user cannot write.
      cmd(R"~("name": "asuserdirect", "interval": "10", "username": "brivexpd", "shell": "/usr/bin/env", "script": "#!/bin/sh\necho direct $(id -un)\nstat -c '%a %U' \"$0\"\ntouch \"$(dirname \"$0\")/planted\" 2>/dev/null || echo no-write")~"),
      cmd(as_root + R"("name": "plugin", "interval": "10", "script": "/usr/share/brivex/lib/secure/64/plugins/libexec/current")"),
      cmd(as_root + R"("name": "sleeper", "interval": "0", "script": "sleep 1000")"),
      cmd(R"("name": "usersleeper", "interval": "0", "username": "brivexpd", "script": "sleep 1000")"),
  };
  std::string config = "{\"commands\": [";
  for (size_t i = 0; i < commands.size(); ++i) config += (i ? "," : "") + commands[i];
  config += "]}";
  collector_->Serve("--pd-config", config);
  ASSERT_TRUE(collector_->Start()) << collector_->errors();
  StartAgent("pdTimeout 3\n");

  // Three data directories with polled data: two full periods after the first.
  ASSERT_TRUE(Sandbox::WaitFor(
      [&] {
        int with = 0;
        for (const std::string& p : DataParts(*collector_, "polled_data")) with += !p.empty();
        return with >= 3;
      },
      seconds(100)))
      << box_->StartedOut();
  const std::vector<std::string> processes_before_stop = ProcessesIn(ns_, pid_);
  StopAgent();
  EXPECT_EQ(ProcessesIn(ns_, -1), std::vector<std::string>{});

  std::vector<std::vector<Record>> dirs;
  for (const std::string& p : DataParts(*collector_, "polled_data")) {
    if (!p.empty()) dirs.push_back(Records(p));
  }
  ASSERT_GE(dirs.size(), 3u);
  std::map<std::string, int> total;
  for (size_t d = 0; d < dirs.size(); ++d) {
    SCOPED_TRACE("directory " + std::to_string(d));
    std::map<std::string, int> count;
    for (const Record& r : dirs[d]) {
      SCOPED_TRACE(r.name + " at " + r.time);
      count[r.name] += 1;
      total[r.name] += 1;
      if (r.name == "echo42") {
        EXPECT_EQ(r.value, "hi-42\n");
        EXPECT_EQ(r.ec, 0);
        EXPECT_EQ(Second(r) % 10, 0);
      } else if (r.name == "exit3") {
        EXPECT_EQ(r.ec, 3);
      } else if (r.name == "cron10") {
        EXPECT_EQ(r.value, "cron\n");
        EXPECT_EQ(Second(r) % 10, 0);
      } else if (r.name == "once") {
        EXPECT_EQ(r.value, "once\n");
      } else if (r.name[0] == 'g') {
        EXPECT_EQ(r.groupid, 7);
      } else if (r.name == "asuser") {
        EXPECT_EQ(r.value, "brivexpd\n");
        EXPECT_EQ(r.ec, 0);
      } else if (r.name == "asuserfile") {
        // The user's own shell expanded the text, as written, newlines kept.
        EXPECT_EQ(r.value, "brivexpd brivexpd\nline2\n");
        EXPECT_EQ(r.ec, 0);
      } else if (r.name == "asuserdirect") {
        EXPECT_EQ(r.value, "direct brivexpd\n700 brivexpd\nno-write\n");
        EXPECT_EQ(r.ec, 0);
      } else if (r.name == "plugin") {
        EXPECT_EQ(r.value, "plugin current\n");
        EXPECT_EQ(r.ec, 0);
      } else if (r.name == "sleeper" || r.name == "usersleeper") {
        EXPECT_EQ(r.ec, 2);
      } else {
        ADD_FAILURE() << "a command that must never run: " << r.name;
      }
    }
    // The group's three arrive together.
    EXPECT_EQ(count["g1"], count["g2"]);
    EXPECT_EQ(count["g1"], count["g3"]);
    // A 10 s command twice per 20 s directory (the boundary's own run may
    // land on either side of the directory written at that boundary).
    if (d > 0 && d + 1 < dirs.size()) {
      EXPECT_GE(count["echo42"], 1);
      EXPECT_LE(count["echo42"], 3);
    }
  }
  // Every 10 s boundary between the first and the last run gave one result.
  std::vector<std::string> times;
  for (const auto& dir : dirs) {
    for (const Record& r : dir) {
      if (r.name == "echo42") times.push_back(r.time.substr(0, 19));
    }
  }
  std::sort(times.begin(), times.end());
  EXPECT_EQ(std::adjacent_find(times.begin(), times.end()), times.end());
  EXPECT_GE(total["echo42"], 2 * static_cast<int>(dirs.size()) - 3);
  EXPECT_GE(total["cron10"], 2);
  EXPECT_GE(total["g1"], 2);
  EXPECT_GE(total["asuser"], 1);
  EXPECT_GE(total["asuserfile"], 1);
  EXPECT_GE(total["asuserdirect"], 1);
  EXPECT_GE(total["plugin"], 1);
  EXPECT_EQ(total["once"], 1);
  EXPECT_EQ(total["sleeper"], 1);
  EXPECT_EQ(total["usersleeper"], 1);
  EXPECT_TRUE(Said("polled data: usersleeper: time-out after 3000 ms, process group"));
  EXPECT_TRUE(Said("polled data: sleeper: time-out after 3000 ms, process group")) << box_->StartedOut();
  EXPECT_TRUE(Said("polled data: command badname refused: user name not valid"));
  EXPECT_TRUE(Said("bad interval, badinterval, 10s"));
  EXPECT_TRUE(Said("missing interval, numinterval"));
  for (const char* marker : {"ran-disabled", "ran-nouser", "ran-badinterval", "ran-numinterval",
                             "ran-badname", "ran-badname2"}) {
    EXPECT_FALSE(fs::exists(box_->LayerPath(std::string("tmp/") + marker))) << marker;
  }
  for (const std::string& p : processes_before_stop) {
    EXPECT_EQ(p.find(" sleep"), std::string::npos) << "left after the time-out: " << p;
  }
  // The script files are gone.
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(box_->root() + "/pd_scripts", ec));
  EXPECT_FALSE(HostHasUser(kUser));
}

TEST_F(PolledE2eTest, SigtermEndsARunningCommandAndLeavesNoProcess) {
  collector_->Serve(
      "--pd-config",
      R"({"commands": [{"name": "sleeper", "interval": "0", "username": "default", "script": "sleep 1000"}]})");
  ASSERT_TRUE(collector_->Start()) << collector_->errors();
  StartAgent("");
  ASSERT_TRUE(Sandbox::WaitFor(
      [&] {
        for (const std::string& p : ProcessesIn(ns_, pid_)) {
          if (p.find(" sleep") != std::string::npos) return true;
        }
        return false;
      },
      seconds(60)))
      << box_->StartedOut();
  StopAgent();
  EXPECT_EQ(ProcessesIn(ns_, -1), std::vector<std::string>{});
  EXPECT_TRUE(Said("polled data: sleeper: stopped, process group"));
}

constexpr const char kJmxUser[] = "brivexpdj";

TEST_F(PolledE2eTest, JmxCommandsArriveInJmxDataAndTheDaemonEndsWithTheAgent) {
  const std::string bin = BRIVEX_BINARY_DIR;
  const std::string probe_jar = bin + "/tests/jmx/jmx_probe_app.jar";
  if (access((bin + "/lib/jmx/brivexjmxd.jar").c_str(), R_OK) != 0 ||
      access(probe_jar.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "no JDK: no JMX daemon built";
  }
  ASSERT_FALSE(HostHasUser(kJmxUser));
  // A uid of its own: the JDK lists a uid's JVMs in every mount namespace
  // (through /proc/PID/root/tmp), so the daemon of another sandbox's test user
  // with the same uid would query this test's JVM, and this daemon theirs.
  Sandbox::Result added = box_->RunProgram(
      "/usr/sbin/useradd", {"-u", "47411", "-M", "-N", "-l", "-s", "/usr/sbin/nologin", kJmxUser});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string passwd = box_->ReadLayer("etc/passwd");
  const size_t line = passwd.find(std::string("\n") + kJmxUser + ":");
  ASSERT_NE(line, std::string::npos);
  unsigned uid = 0, gid = 0;
  ASSERT_EQ(sscanf(passwd.c_str() + line + 1 + strlen(kJmxUser), ":%*[^:]:%u:%u:", &uid, &gid), 2);
  // The daemon's jar where the agent looks for it (lib_dir/jmx).
  const std::string jmxdir = box_->LayerPath("usr/share/brivex/lib/secure/64/jmx");
  fs::create_directories(jmxdir);
  for (const auto& e : fs::directory_iterator(bin + "/lib/jmx")) {
    if (e.path().extension() == ".jar") {
      fs::copy_file(e.path(), jmxdir + "/" + e.path().filename().string());
    }
  }

  // No "jmx_bean_list" event here: a bean list starts a daemon for every user
  // with a running JVM, and the sandbox shares the host's processes, so it
  // would attach to JVMs that this test did not start.
  const std::string jmx = R"("username": "brivexpdj", "jmx": {"process": "JmxProbeApp good", )"
                          R"("object": "brivex.test:type=Probe", )";
  collector_->Serve("--pd-config",
                    std::string("{\"commands\": [") + R"({"name": "count", "interval": "5", )" +
                        jmx +
                        R"("attribute": "Count", "warnthreshold": "40", "critthreshold": "50"}},)" +
                        R"({"name": "point", "interval": "5", )" + jmx +
                        R"("attribute": "Point", "subattribute": "y"}}]})");
  ASSERT_TRUE(collector_->Start()) << collector_->errors();
  // AgentPort 0: a free loopback port, told to the daemon.
  StartAgent("AgentPort 0\n", {"--logdir=/tmp"});
  probe_ = StartProbe(pid_, uid, gid, probe_jar);
  ASSERT_GT(probe_, 0) << "the probe did not start";

  auto records = [&] {
    std::vector<JmxRecord> all;
    for (const std::string& p : DataParts(*collector_, "jmx_data")) {
      for (const JmxRecord& r : JmxRecords(p)) all.push_back(r);
    }
    return all;
  };
  ASSERT_TRUE(Sandbox::WaitFor(
      [&] {
        std::map<std::string, int> seen;
        for (const JmxRecord& r : records()) seen[r.name] += 1;
        return seen["count"] > 0 && seen["point"] > 0;
      },
      seconds(90)))
      << box_->StartedOut();
  const std::vector<std::pair<pid_t, uid_t>> daemons = JmxDaemonsIn(ns_);
  StopAgent();
  // The daemon ran as the user of the commands and went with the agent.
  ASSERT_EQ(daemons.size(), 1u);
  EXPECT_EQ(daemons[0].second, uid);
  EXPECT_TRUE(Sandbox::WaitFor([&] { return JmxDaemonsIn(ns_).empty(); }, seconds(10)));

  for (const JmxRecord& r : records()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.pid, probe_);
    EXPECT_EQ(r.vm, "JmxProbeApp good");
    if (r.name == "count") {
      EXPECT_EQ(r.output, "42");
      EXPECT_EQ(r.ec, 1);  // at the warning threshold 40, below the critical 50
    } else if (r.name == "point") {
      EXPECT_EQ(r.output, "9");  // the item y of the composite value
      EXPECT_EQ(r.ec, 0);
    } else {
      ADD_FAILURE() << "a record of no JMX command";
    }
  }
  EXPECT_FALSE(HostHasUser(kJmxUser));
}

}  // namespace
