// The collector's web view in a real browser: a sandboxed brivexd uploads
// two collection periods to brivex-collector on loopback, a second "host"
// sends texts that hold markup, and Debian's chromium in headless mode loads
// the pages. The test reads the DOM that chromium built (--dump-dom) and
// keeps a screenshot of the host page in the build folder
// (view_browser_test_host.png).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/daemon/sandbox.h"
#include "tests/daemon/stand_in_collector.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The first of `names` found on PATH, or "".
std::string OnPath(const std::vector<std::string>& names) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (const std::string& n : names) {
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = dirs.substr(start, end - start) + "/" + n;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
  }
  return "";
}

// Waits for pid up to timeout; then ends its whole group (the browser's
// helpers with it). The exit status, or -1 when it had to be killed.
int WaitOrKill(pid_t pid, seconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      kill(-pid, SIGKILL);  // helpers left behind
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

class BrowserViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_SANDBOX();
    if (access(StandInCollector::Program().c_str(), X_OK) != 0)
      GTEST_SKIP() << "brivex-collector not built";
    chromium_ = OnPath({"chromium", "chromium-browser"});
    if (chromium_.empty())
      GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
    curl_ = OnPath({"curl"});
    ASSERT_FALSE(curl_.empty()) << "curl is needed to send the hostile host's upload";
    box_ = std::make_unique<Sandbox>();
    dir_ = box_->root() + "/view";
    fs::create_directories(dir_ + "/profile");
    // Chromium must come up at all, or there is nothing to test with.
    WriteText(dir_ + "/probe.html", "<p id=probe>up</p>");
    std::string dom = Browse({"--dump-dom", "file://" + dir_ + "/probe.html"});
    if (dom.find("id=\"probe\"") == std::string::npos) {
      GTEST_SKIP() << "chromium cannot start here: "
                   << ReadFile(dir_ + "/chromium.err").substr(0, 2000);
    }
  }

  void TearDown() override {
    if (agent_ > 0 && kill(agent_, 0) == 0) box_->Stop(agent_, SIGKILL);
    if (sleeper_ > 0) {
      kill(sleeper_, SIGKILL);
      waitpid(sleeper_, nullptr, 0);
    }
    collector_.reset();
    box_.reset();
  }

  // Runs headless chromium with args; its standard output (the DOM for
  // --dump-dom). Every fetch other than loopback goes to a closed port.
  std::string Browse(std::vector<std::string> args, const std::string& profile = "profile") {
    std::vector<std::string> argv = {chromium_,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--user-data-dir=" + dir_ + "/" + profile,
                                     "--ignore-certificate-errors",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-extensions",
                                     "--proxy-server=http://127.0.0.1:9",
                                     "--window-size=1280,2200"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir_ + "/" + profile + ".out";
    pid_t pid = Spawn(argv, out, dir_ + "/chromium.err");
    WaitOrKill(pid, seconds(30));
    return ReadFile(out);
  }

  bool StartCollector() {
    collector_ = std::make_unique<StandInCollector>(dir_ + "/collector");
    if (!collector_->Start()) return false;
    std::string text;
    Sandbox::WaitFor(
        [&] {
          text = collector_->output();
          return text.find("/ui/\n") != std::string::npos;
        },
        std::chrono::milliseconds(10000));
    const std::string marker = "view: https://";
    size_t at = text.find(marker);
    if (text.rfind("listening on https://", 0) != 0 || at == std::string::npos) return false;
    address_ = text.substr(at + marker.size(), text.find("/ui/", at) - at - marker.size());
    ca_ = collector_->ca();
    return true;
  }

  // Stored data uploads of the agent (NNNNNN-brivex-<time>.json.gz).
  int StoredData() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(collector_->uploads(), ec)) {
      std::string name = e.path().filename().string();
      n += name.find("-brivex-") != std::string::npos && name.size() > 8 &&
           name.compare(name.size() - 8, 8, ".json.gz") == 0;
    }
    return n;
  }

  // One multipart upload as an agent sends it, through curl.
  void Send(const std::string& path, const std::string& part, const std::string& file,
            const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<std::string> argv = {
        curl_,
        "-sS",
        "--fail",
        "--cacert",
        ca_,
        "-F",
        part + "=@" + file + ";filename=" + fs::path(file).filename().string()};
    for (const auto& [k, v] : fields) {
      argv.push_back("--form-string");
      argv.push_back(k + "=" + v);
    }
    argv.push_back("https://" + address_ + path);
    EXPECT_EQ(WaitOrKill(Spawn(argv, "", dir_ + "/curl.err"), seconds(30)), 0)
        << ReadFile(dir_ + "/curl.err");
  }

  std::unique_ptr<Sandbox> box_;
  std::unique_ptr<StandInCollector> collector_;
  std::string dir_, chromium_, curl_, address_, ca_;
  pid_t agent_ = -1, sleeper_ = -1;
};

TEST_F(BrowserViewTest, AgentRunRendersHostChartsAndProcessesAndMarkupStaysText) {
  ASSERT_TRUE(StartCollector()) << (collector_ ? collector_->errors() : "");

  // A process of ours with a command line to find in the table.
  sleeper_ = Spawn({"/bin/sleep", "287.125"}, "", "");
  // The agent registers (no CollectorID yet) and trusts the collector's CA
  // through /etc/brivex/ca.pem, which the configuration it receives keeps.
  box_->WriteFile("etc/brivex/brivex.conf", "Tenant 1\nURL https://" + address_ +
                                                "/SaveData.py/save_data\nURLfront " + address_ +
                                                "\nNetworkTimeout 5\nCollectPeriod 20\n");
  box_->WriteFile("etc/brivex/ca.pem", ReadFile(ca_));
  box_->WriteFile("etc/brivex/collector.key", "K3y-0f-t3st-ag1\n");
  agent_ = box_->Start(box_->AgentArgs({"-D"}));

  // A hostile host: its name, command line and log line hold markup.
  const std::string evil = "<script>document.title='pwned'</script><img src=x onerror=alert(1)>";
  std::string evil_json = "\"" + std::string("<script>document.title='pwned'</script>") +
                          "<img src=x onerror=alert(1)>\"";
  WriteText(dir_ + "/evil.json", "{\"SystemInfo\":{\"HostName\":" + evil_json + ",\"time\":\"" +
                                     std::to_string(time(nullptr)) +
                                     "\"},\"SystemSnapshot\":{\"Memory\":\"1\"},"
                                     "\"ProcessSnapshots\":[{\"PID\":\"1\",\"Name\":" +
                                     evil_json + ",\"CommandLine\":" + evil_json +
                                     ",\"Uname\":\"root\"}]}");
  WriteText(dir_ + "/evil-22.bin",
            "{\"Version\" : \"1.0\",\"Messages\" : [{\"Log\" : \"22\","
            "\"Events\" : [[" +
                evil_json + ",\"syslog\",\"" + std::to_string(time(nullptr)) + "\"]]}]}");
  const std::vector<std::pair<std::string, std::string>> evil_fields = {
      {"Tenant", "1"}, {"collector_id", "99"}, {"version", "182"}, {"host_name", evil}};
  auto with = [&](std::vector<std::pair<std::string, std::string>> f, const std::string& name) {
    f.emplace_back("filename", name);
    return f;
  };
  Send("/SaveData.py/save_data", "datafile", dir_ + "/evil.json",
       with(evil_fields, "evil.json.gz"));
  Send("/SaveData.py/logfile/", "logdata", dir_ + "/evil-22.bin", with(evil_fields, "evil-22.bin"));

  // Two collection periods of the real agent (the first on the next
  // 20-second boundary).
  ASSERT_TRUE(Sandbox::WaitFor([&] { return StoredData() >= 2; }, seconds(70)))
      << box_->StartedOut();
  Sandbox::Result r = box_->Stop(agent_, SIGTERM, seconds(20));
  agent_ = -1;
  EXPECT_EQ(r.status, 0);

  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const std::string base = "https://" + address_;

  // The hosts page: the agent's host under collector id 1, and the hostile one.
  std::string hosts = Browse({"--dump-dom", base + "/ui/"});
  ASSERT_NE(hosts.find("id=\"hosts\""), std::string::npos) << hosts.substr(0, 3000);
  EXPECT_NE(hosts.find("<a href=\"/ui/host?id=1\">1</a>"), std::string::npos) << hosts;
  EXPECT_NE(hosts.find("<td class=\"host-name\">" + std::string(host) + "</td>"), std::string::npos)
      << hosts;
  EXPECT_NE(hosts.find("<td class=\"host-name\">&lt;script&gt;document.title='pwned'&lt;/script&gt;"
                       "&lt;img src=x onerror=alert(1)&gt;</td>"),
            std::string::npos)
      << hosts;

  // The agent's host page, with its screenshot kept.
  const std::string shot = std::string(BRIVEX_BINARY_DIR) + "/view_browser_test_host.png";
  fs::remove(shot);
  std::string page;
  std::thread screenshot([&] { Browse({"--screenshot=" + shot, base + "/ui/host?id=1"}, "shot"); });
  page = Browse({"--dump-dom", base + "/ui/host?id=1"});
  screenshot.join();
  EXPECT_NE(page.find("<h1 id=\"host-name\">" + std::string(host) + "</h1>"), std::string::npos)
      << page.substr(0, 3000);
  // Series over both periods; processor busy needs two of them.
  for (const char* series : {"data-series=\"total\"", "data-series=\"Processor0\"",
                             "data-series=\"memory used\" data-points=\"",
                             "data-series=\"load average\"", "data-series=\"lo received\""}) {
    EXPECT_NE(page.find(series), std::string::npos) << series;
  }
  const std::string memory = "data-series=\"memory used\" data-points=\"";
  size_t mem = page.find(memory);
  ASSERT_NE(mem, std::string::npos);
  EXPECT_GE(atoi(page.c_str() + mem + memory.size()), 2) << page.substr(mem, 200);
  // The memory line moves from one period to the next: two distinct points.
  size_t points = page.find(" points=\"", mem + memory.size()) + 1;
  ASSERT_NE(points, std::string::npos);
  std::string coords = page.substr(points + 8, page.find('"', points + 8) - points - 8);
  std::string first = coords.substr(0, coords.find(' '));
  EXPECT_NE(coords.find(' ', first.size() + 1), std::string::npos) << coords;
  EXPECT_NE(coords.substr(first.size() + 1, coords.find(' ', first.size() + 1) - first.size() - 1),
            first)
      << coords;
  // The processes: the agent itself and our marked process.
  EXPECT_NE(page.find("id=\"process-table\""), std::string::npos);
  EXPECT_NE(page.find("<code>" + BrivexdPath() + " -D --datadir=" + box_->data_dir()),
            std::string::npos);
  EXPECT_NE(page.find("<code>/bin/sleep 287.125</code>"), std::string::npos);
  // The system information file the agent sent at start.
  EXPECT_NE(page.find("<th>CollectorVersion</th><td>182</td>"), std::string::npos);
  std::string png = ReadFile(shot);
  ASSERT_GT(png.size(), 8u) << "no screenshot at " << shot;
  EXPECT_EQ(png.substr(1, 3), "PNG");

  // The hostile host's page: its name, command line and log line are text.
  std::string bad = Browse({"--dump-dom", base + "/ui/host?id=99"});
  ASSERT_NE(bad.find("id=\"host-name\""), std::string::npos) << bad.substr(0, 3000);
  EXPECT_EQ(bad.find("<script"), std::string::npos);
  EXPECT_EQ(bad.find("<img"), std::string::npos);
  EXPECT_EQ(bad.find("pwned</title>"), std::string::npos);
  EXPECT_NE(bad.find("<h1 id=\"host-name\">&lt;script&gt;"), std::string::npos);
  EXPECT_NE(
      bad.find("<code class=\"log-line\">&lt;script&gt;document.title='pwned'&lt;/script&gt;"),
      std::string::npos)
      << bad;
  EXPECT_NE(bad.find("<b>&lt;script&gt;"), std::string::npos);
}

}  // namespace
