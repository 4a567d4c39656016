// The data files of brivexd, run in the foreground as a user runs it against
// an unreachable collector: the system information file, one data directory
// per collection boundary, the clean-up of half-written items, and a data
// directory that cannot be used.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <mntent.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/daemon/sandbox.h"
#include "tests/host_addresses.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A brivex.conf that skips registration (the collector id is known) and
// collects every 20 seconds.
constexpr char kConf[] = "Tenant 1\nCollectorID 4242\nCollectPeriod 20\n";

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> Published(const std::string& dir, bool directories) {
  std::vector<std::string> out;
  for (const auto& n : List(dir)) {
    if (n.rfind("brivex-", 0) != 0) continue;
    if (fs::is_directory(dir + "/" + n) == directories) out.push_back(n);
  }
  return out;
}

// Runs a python3 program on a file; its standard output, or "SKIP" without
// python3, or "ERROR ..." when the program failed (an invalid document).
std::string Python(const std::string& program, const std::string& path) {
  if (system("command -v python3 >/dev/null 2>&1") != 0) return "SKIP";
  // A private name: never one of the agent's /tmp/brivex* names, and no
  // race with another run of the suite.
  char script[] = "/var/tmp/brivex-check-XXXXXX.py";
  int fd = mkstemps(script, 3);
  if (fd < 0) return "SKIP";
  close(fd);
  std::ofstream(script) << program;
  std::string command = std::string("python3 ") + script + " '" + path + "' 2>&1";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    unlink(script);
    return "SKIP";
  }
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int status = pclose(p);
  unlink(script);
  if (status != 0) return "ERROR " + out;
  return out;
}

// Loads a document (gunzipped when its name ends in .gz) with Python's
// strict parser and prints what the checks compare.
constexpr char kSummary[] = R"PY(
import gzip, json, sys
path = sys.argv[1]
raw = gzip.open(path).read() if path.endswith(".gz") else open(path, "rb").read()
def bad(c): raise ValueError("constant " + c)
doc = json.loads(raw.decode("utf-8"), parse_constant=bad)
if "SystemSnapshot" in doc:
    s = doc["SystemSnapshot"]
    print("processors", len(s["Processor"]))
    print("disks", " ".join(sorted(d["name"] for d in s["Disk"])))
    print("devices", " ".join(sorted(d["Name"] for d in s["NetworkDevice"])))
    print("collector", doc["SystemInfo"]["CollectorID"])
    print("processes", len(doc["ProcessSnapshots"]))
    print("pids", " ".join(str(p["PID"]) for p in doc["ProcessSnapshots"]))
else:
    print("processors", len(doc["Processor"]))
    print("memory", doc["Memory"])
    print("collector", doc["CollectorId"])
    print("disks", " ".join(sorted(d["name"] for d in doc["Disk"] if d["fstype"] == "LinuxExt2")))
    for d in sorted(doc["NetworkDevice"], key=lambda d: d["name"]):
        print("device", d["name"], " ".join(sorted(d["IpAddress"])))
)PY";

std::map<std::string, std::string> Lines(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp);
    std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "device") {
      size_t sp2 = value.find(' ');
      key += " " + value.substr(0, sp2);
      value = sp2 == std::string::npos ? "" : value.substr(sp2 + 1);
    }
    out[key] = value;
  }
  return out;
}

std::string HostExt4() {
  std::set<std::string> dirs;
  if (FILE* f = setmntent("/proc/self/mounts", "r")) {
    while (struct mntent* m = getmntent(f)) {
      if (strcmp(m->mnt_type, "ext4") == 0) dirs.insert(m->mnt_dir);
    }
    endmntent(f);
  }
  std::string out;
  for (const auto& d : dirs) out += (out.empty() ? "" : " ") + d;
  return out;
}

// "device NAME" -> its sorted addresses, for interfaces with an address.
std::map<std::string, std::string> HostDevices() {
  std::map<std::string, std::string> out;
  for (const auto& [name, addresses] : HostAddresses()) {
    std::string joined;  // a set: already sorted
    for (const auto& a : addresses) joined += (joined.empty() ? "" : " ") + a;
    out["device " + name] = joined;
  }
  return out;
}

// Seconds of the day of a name "brivex-%Y-%m-%d-H%H-M%M-S%S-US...".
int SecondOfDay(const std::string& name) {
  int y, mo, d, h, mi, s;
  if (sscanf(name.c_str(), "brivex-%d-%d-%d-H%d-M%d-S%d", &y, &mo, &d, &h, &mi, &s) != 6) return -1;
  return h * 3600 + mi * 60 + s;
}

class DataFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_SANDBOX(); }
};

TEST_F(DataFilesTest, ForegroundAgentWritesSystemFileAndOneDirectoryPerBoundary) {
  Sandbox box;
  box.WriteFile("etc/brivex/brivex.conf", kConf);
  const std::string data = box.data_dir();
  // What an earlier run left: half-written hidden items, foreign files and
  // the accepted system file cache.
  fs::create_directories(data + "/.brivex-2020-01-01-H00-M00-S00-US000001");
  std::ofstream(data + "/.brivex-2020-01-01-H00-M00-S00-US000001/datafile.json") << "{\"Sys";
  std::ofstream(data + "/.brivex-2020-01-01-H00-M00-S00-US000002.sys.json") << "{";
  std::ofstream(data + "/.brivex-active.sys.json") << "{}";
  std::ofstream(data + "/notes.txt") << "mine";
  std::ofstream(data + "/.other") << "mine";

  pid_t pid = box.Start(box.AgentArgs({"-D", "-d"}));
  // The start-up file and the data collector's own.
  ASSERT_TRUE(Sandbox::WaitFor([&] { return Published(data, false).size() >= 2; }, milliseconds(20000)))
      << box.StartedOut();
  for (const auto& n : List(data)) {
    if (n[0] == '.') {
      EXPECT_TRUE(n == ".brivex-active.sys.json" || n == ".brivex-active" || n == ".other") << n;
    }
  }
  EXPECT_TRUE(fs::exists(data + "/notes.txt"));

  // Two boundaries (at most about 40 seconds), a third one below.
  ASSERT_TRUE(Sandbox::WaitFor([&] { return Published(data, true).size() >= 2; }, milliseconds(65000)))
      << box.StartedOut();
  EXPECT_EQ(kill(pid, 0), 0) << "the agent died";

  // A crash in the middle of writing: at the third boundary the agent is
  // killed the moment its hidden data directory appears.
  std::string crashed;
  {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, data.c_str(), IN_CREATE), 0);
    auto until = std::chrono::steady_clock::now() + seconds(25);
    while (crashed.empty() && std::chrono::steady_clock::now() < until) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      alignas(struct inotify_event) char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      for (ssize_t at = 0; n > 0 && at < n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(buf + at);
        std::string name = e->len ? e->name : "";
        if ((e->mask & IN_ISDIR) && name.rfind(".brivex-", 0) == 0 && name != ".brivex-active") {
          kill(pid, SIGKILL);
          crashed = name;
          break;
        }
        at += sizeof(struct inotify_event) + e->len;
      }
    }
    close(fd);
  }
  Sandbox::Result r = box.Stop(pid, SIGKILL);
  EXPECT_EQ(r.status, 128 + SIGKILL);
  ASSERT_FALSE(crashed.empty()) << "no third data directory was begun";
  // Either the kill came before the publishing rename (the usual case) and
  // the directory is still hidden, or it came after and the directory is
  // complete (checked below with the others).
  const bool hidden = fs::exists(data + "/" + crashed);
  EXPECT_NE(hidden, fs::exists(data + "/" + crashed.substr(1)));
  if (!hidden) GTEST_LOG_(INFO) << "the kill came after the directory was published";

  const auto dirs = Published(data, true);
  ASSERT_GE(dirs.size(), 2u);
  for (size_t i = 0; i < dirs.size(); ++i) {
    EXPECT_EQ(SecondOfDay(dirs[i]) % 20, 0) << dirs[i];
    if (i > 0) {
      EXPECT_EQ((SecondOfDay(dirs[i]) - SecondOfDay(dirs[i - 1]) + 86400) % 86400, 20)
          << dirs[i - 1] << " " << dirs[i];
    }
  }

  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  for (const auto& d : dirs) {
    SCOPED_TRACE(d);
    EXPECT_EQ(List(data + "/" + d), std::vector<std::string>{"datafile.json.gz"});
    std::string out = Python(kSummary, data + "/" + d + "/datafile.json.gz");
    if (out == "SKIP") GTEST_SKIP() << "python3 not found";
    ASSERT_EQ(out.rfind("ERROR", 0), std::string::npos) << out;
    auto got = Lines(out);
    EXPECT_EQ(got["processors"], std::to_string(cpus));
    EXPECT_EQ(got["collector"], "4242");
    // The host's processes, this test among them (started before the agent).
    EXPECT_GT(std::stoi(got["processes"]), 0);
    EXPECT_NE((" " + got["pids"] + " ").find(" " + std::to_string(getpid()) + " "), std::string::npos);
    std::string devices;
    for (const auto& [key, addresses] : HostDevices()) devices += (devices.empty() ? "" : " ") + key.substr(7);
    EXPECT_EQ(got["devices"], devices);
  }

  const uint64_t memory_mib =
      static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE) / 1048576;
  for (const auto& f : Published(data, false)) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(EndsWith(f, ".sys.json"));
    auto got = Lines(Python(kSummary, data + "/" + f));
    EXPECT_EQ(got["processors"], std::to_string(cpus));
    EXPECT_EQ(got["memory"], std::to_string(memory_mib));
    EXPECT_EQ(got["collector"], "4242");
    // Every ext4 mount of the host; inside the sandbox the agent also sees
    // the sandbox's own bind mount of /dev/log, which lives on ext4.
    std::string disks = got["disks"];
    size_t log = disks.find(" /dev/log");
    if (log != std::string::npos) disks.erase(log, 9);
    EXPECT_EQ(disks, HostExt4());
    for (const auto& [key, addresses] : HostDevices()) EXPECT_EQ(got[key], addresses) << key;
    size_t devices = 0;
    for (const auto& [key, value] : got) devices += key.rfind("device ", 0) == 0;
    EXPECT_EQ(devices, HostDevices().size());  // interfaces without an address are left out
  }

  // -d printed the same document on standard output, first.
  const std::string out = r.out;
  size_t end = out.find("\n}\n");
  ASSERT_NE(end, std::string::npos) << out.substr(0, 500);
  std::string printed = box.root() + "/printed.json";
  std::ofstream(printed) << out.substr(0, end + 3);
  // (printed before the configuration is read: no collector id yet)
  std::string summary = Python(kSummary, printed);
  EXPECT_EQ(Lines(summary)["collector"], "") << summary << out.substr(0, 300);
  EXPECT_EQ(Lines(summary)["processors"], std::to_string(cpus));

  // The next start removes what the killed agent left hidden (and a hidden
  // file half written as well).
  std::ofstream(data + "/.brivex-2020-01-01-H00-M00-S00-US000003.sys.json") << "{\"Ti";
  size_t before = Published(data, false).size();
  pid = box.Start(box.AgentArgs({"-D"}));
  ASSERT_TRUE(Sandbox::WaitFor([&] { return Published(data, false).size() >= before + 2; }, milliseconds(20000)));
  EXPECT_EQ(box.Stop(pid, SIGTERM).status, 0);
  for (const auto& n : List(data)) {
    if (n[0] == '.') {
      EXPECT_TRUE(n == ".brivex-active.sys.json" || n == ".brivex-active" || n == ".other") << n;
    }
  }
}

TEST_F(DataFilesTest, UnusableDataDirectoryIsLoggedAndTheAgentRunsOn) {
  Sandbox box;
  box.WriteFile("etc/brivex/brivex.conf", kConf);
  std::ofstream(box.root() + "/file") << "not a directory";
  std::string bad = box.root() + "/file/data";
  pid_t pid = box.Start({"-D", "--datadir=" + bad, "--piddir=" + box.pid_dir()});
  // Both system files (start-up and data collector) fail.
  ASSERT_TRUE(Sandbox::WaitFor(
      [&] {
        const std::string out = box.StartedOut();
        size_t first = out.find("could not create json output file");
        return first != std::string::npos &&
               out.find("could not create json output file", first + 1) != std::string::npos;
      },
      milliseconds(20000)))
      << box.StartedOut();
  EXPECT_EQ(kill(pid, 0), 0);
  Sandbox::Result r = box.Stop(pid, SIGTERM);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Could not create directory"), std::string::npos);
}

}  // namespace
