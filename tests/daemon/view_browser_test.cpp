// The collector's web view in a real browser (Debian's chromium, headless,
// on loopback only). Two cases:
// - a sandboxed brivexd uploads two collection periods to brivex-collector,
//   a second "host" sends texts that hold markup; the test reads the DOM
//   that chromium built (--dump-dom) and keeps a screenshot of the host page
//   in the build folder (view_browser_test_host.png);
// - a host of 64 processors sent as fixture uploads, with a command line of
//   whole JSON arguments, a file system with many reserved blocks, two log
//   sources and a system information file: the DOM, and the layout that
//   chromium computed, read back by a script run on a copy of the page
//   (the page itself runs none), at two window widths; its screenshots are
//   view_browser_test_wide.png (as served) and view_browser_test_wide_open.png
//   (the command line unfolded) in the build folder.
//
// Chromium is the first of $BRIVEX_CHROMIUM, chromium and chromium-browser.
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/collector/json_lite.h"
#include "peers/collector/store_reader.h"
#include "peers/collector/store_reader_test_support.h"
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

// Measures the page as chromium laid it out, after the page itself: whether
// anything is wider than the window, the rows of the processor strip and
// their labels on screen, and the folded command line before and after it
// is opened. The result goes into <pre id="layout-check"> as JSON.
const char kLayoutScript[] = R"JS(<script>
(function () {
  var out = {}, page = document.documentElement, width = page.clientWidth;
  out.width = width;
  // Tables and charts on screen that reach past the window's width.
  function wide() {
    var found = [];
    document.querySelectorAll('table, .chart').forEach(function (e) {
      var r = e.getBoundingClientRect();
      if (e.checkVisibility() && (r.right > width + 0.5 || r.left < -0.5))
        found.push((e.id || e.className || e.parentNode.tagName + '>' + e.tagName) + ' ' +
                   Math.round(r.left) + '..' + Math.round(r.right));
    });
    return found;
  }
  out.pageWidth = page.scrollWidth;
  out.wide = wide();
  var rows = document.querySelectorAll('#chart-cpus g.cpu-row');
  out.rows = rows.length;
  out.labels = 0; out.labelOverlaps = 0; out.rowOverlaps = 0;
  out.smallestLabel = 1e9; out.thinnestRow = 1e9;
  var lastLabel = null, lastRow = null;
  rows.forEach(function (g) {
    var label = g.querySelector('text.label'), cell = g.querySelector('rect');
    if (label) {
      var r = label.getBoundingClientRect();
      out.labels++;
      out.smallestLabel = Math.min(out.smallestLabel, r.height);
      if (lastLabel && r.top < lastLabel.bottom - 0.5) out.labelOverlaps++;
      lastLabel = r;
    }
    if (cell) {
      var c = cell.getBoundingClientRect();
      out.thinnestRow = Math.min(out.thinnestRow, c.height);
      if (lastRow && c.top < lastRow.bottom - 0.5) out.rowOverlaps++;
      lastRow = c;
    }
  });
  var fold = document.querySelector('details.cmd');
  if (fold) {
    var full = fold.lastElementChild;
    out.cutShown = fold.querySelector('.cut').getBoundingClientRect().height > 0;
    out.fullShownFolded = full.checkVisibility();
    fold.open = true;
    var r = full.getBoundingClientRect();
    out.fullShownOpen = full.checkVisibility() && r.height > 0;
    out.fullRight = r.right;
    out.fullText = full.textContent;
  }
  // Everything unfolded (command lines, transactions) still fits.
  document.querySelectorAll('details').forEach(function (d) { d.open = true; });
  out.pageWidthOpen = page.scrollWidth;
  out.wideOpen = wide();
  var pre = document.createElement('pre');
  pre.id = 'layout-check';
  pre.textContent = JSON.stringify(out);
  document.body.appendChild(pre);
})();
</script>)JS";

std::string Unescape(std::string text) {
  const std::pair<std::string, std::string> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// "brivex-2026-12-21-H05-M00-S20-US000000" of Unix time t, as agents name files.
std::string AgentName(time_t t) {
  tm fields;
  gmtime_r(&t, &fields);
  char buf[64];
  std::strftime(buf, sizeof buf, "brivex-%Y-%m-%d-H%H-M%M-S%S-US000000", &fields);
  return buf;
}

class BrowserViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(StandInCollector::Program().c_str(), X_OK) != 0)
      GTEST_SKIP() << "brivex-collector not built";
    const char* setting = getenv("BRIVEX_CHROMIUM");
    chromium_ =
        setting && *setting ? std::string(setting) : OnPath({"chromium", "chromium-browser"});
    if (chromium_.empty())
      GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
    curl_ = OnPath({"curl"});
    ASSERT_FALSE(curl_.empty()) << "curl is needed to send uploads";
    char tmpl[] = "/var/tmp/view-browser-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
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
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Runs headless chromium with args in a new, empty profile; its standard
  // output (the DOM for --dump-dom). Every fetch other than loopback goes to
  // a closed port. Chromium's own sandbox refuses to run as root, and only
  // then is it turned off.
  std::string Browse(std::vector<std::string> args, const std::string& profile = "profile",
                     const std::string& window = "1280,2200") {
    const std::string profile_dir = dir_ + "/" + profile;
    std::error_code ec;
    fs::remove_all(profile_dir, ec);
    fs::create_directories(profile_dir);
    std::vector<std::string> argv = {chromium_,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--user-data-dir=" + profile_dir,
                                     "--ignore-certificate-errors",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-extensions",
                                     "--proxy-server=http://127.0.0.1:9",
                                     "--window-size=" + window};
    if (geteuid() == 0) argv.insert(argv.begin() + 2, "--no-sandbox");
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir_ + "/" + profile + ".out";
    pid_t pid = Spawn(argv, out, dir_ + "/chromium.err");
    WaitOrKill(pid, seconds(30));
    return ReadFile(out);
  }

  // log_config: served with --log-config when not empty.
  bool StartCollector(const std::string& log_config = "") {
    collector_ = std::make_unique<StandInCollector>(dir_ + "/collector");
    if (!log_config.empty()) collector_->Serve("--log-config", log_config);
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

  // A page with kLayoutScript at its end, loaded from a file in a window of
  // `window` pixels; what the script found, or nullopt.
  std::optional<stand_in::Json> Measure(const std::string& html, const std::string& window) {
    const std::string copy = dir_ + "/measured.html";
    WriteText(copy, html);
    const std::string dom = Browse({"--dump-dom", "file://" + copy}, "measure", window);
    const std::string open = "<pre id=\"layout-check\">";
    size_t at = dom.find(open);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no measurement: " << dom.substr(dom.size() > 2000 ? dom.size() - 2000 : 0);
      return std::nullopt;
    }
    auto json = stand_in::json_parse(
        Unescape(dom.substr(at + open.size(), dom.find("</pre>", at) - at - open.size())));
    if (!json || !json->is_object()) return std::nullopt;
    return json;
  }

  std::unique_ptr<Sandbox> box_;
  std::unique_ptr<StandInCollector> collector_;
  std::string dir_, chromium_, curl_, address_, ca_;
  pid_t agent_ = -1, sleeper_ = -1;
};

TEST_F(BrowserViewTest, AgentRunRendersHostChartsAndProcessesAndMarkupStaysText) {
  SKIP_WITHOUT_SANDBOX();
  box_ = std::make_unique<Sandbox>();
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

TEST_F(BrowserViewTest, SixtyFourProcessorsDisksCommandLinesAndLogsReadWell) {
  namespace fx = stand_in::test;
  ASSERT_TRUE(
      StartCollector(R"([{"type": "FILE", "id": "12", "limit": "0", "source": "/var/log/app.log"},)"
                     R"( {"type": "SYSLOG", "id": "13", "limit": "0", "source": "5140"}])"))
      << (collector_ ? collector_->errors() : "");
  constexpr int kCpus = 64;
  // The file system as statvfs gives it (4 KiB fragments, many blocks
  // reserved): the system file carries the size, each sample the blocks
  // available to users, in MiB.
  const long frsize = 4096, blocks = 66053021, bfree = 59397639, bavail = 18428915;
  const long size_mib = blocks * frsize >> 20, avail_mib = bavail * frsize >> 20;
  const time_t now = time(nullptr) - 120;
  auto send = [&](const std::string& path, const std::string& part, const std::string& name,
                  const std::string& text) {
    const std::string file = dir_ + "/" + name;
    WriteText(file, text);
    Send(path, part, file, fx::AgentFields("5", "wide-host", name));
  };
  send("/SaveData.py/save_data", "datafile", AgentName(now) + ".sys.json",
       fx::SystemFile("wide-host", size_mib, kCpus));
  for (int i = 0; i < 4; ++i) {
    send("/SaveData.py/save_data", "datafile", AgentName(now + 20 * i) + ".json.gz",
         fx::WithDisk(fx::WithProcessors(fx::OldDatafile(now + 20 * i, 1 + i, "wide-host", "java",
                                                         fx::LongCommandLine()),
                                         kCpus, 1 + i),
                      avail_mib, 427315, 16777216));
  }
  send("/SaveData.py/logfile/", "logdata", AgentName(now + 60) + "-12.bin",
       fx::LogFile("12", "app started", now + 60, false));
  send("/SaveData.py/logfile/", "logdata", AgentName(now + 60) + "-13.bin",
       fx::LogFile("13", "demo: a datagram", now + 60, false));

  const std::string base = "https://" + address_;
  std::string hosts = Browse({"--dump-dom", base + "/ui/"});
  EXPECT_NE(hosts.find("7 uploads, 1 host."), std::string::npos) << hosts.substr(0, 2000);
  EXPECT_EQ(hosts.find("1 hosts"), std::string::npos);

  const std::string shot = std::string(BRIVEX_BINARY_DIR) + "/view_browser_test_wide.png";
  const std::string shot_open = std::string(BRIVEX_BINARY_DIR) + "/view_browser_test_wide_open.png";
  fs::remove(shot);
  fs::remove(shot_open);
  std::thread screenshot([&] {
    Browse({"--screenshot=" + shot, base + "/ui/host?id=5"}, "shot", "1280,4200");
  });
  const std::string page = Browse({"--dump-dom", base + "/ui/host?id=5"});
  screenshot.join();
  ASSERT_NE(page.find("id=\"chart-cpus\""), std::string::npos) << page.substr(0, 3000);

  // Every processor has one row of its own, labelled with its number, and
  // shades that follow its share: Processor0 idle, Processor63 busy.
  for (int i = 0; i < kCpus; ++i) {
    const std::string row =
        "<g class=\"cpu-row\" data-series=\"Processor" + std::to_string(i) + "\"";
    size_t at = page.find(row);
    ASSERT_NE(at, std::string::npos) << row;
    EXPECT_EQ(page.find(row, at + 1), std::string::npos) << row;
    EXPECT_NE(page.find("\">" + std::to_string(i) + "</text>", at), std::string::npos) << row;
  }
  auto first_fill = [&](int cpu) {
    size_t at = page.find("data-series=\"Processor" + std::to_string(cpu) + "\"");
    at = page.find("fill=\"", page.find("<rect", at)) + 6;
    return page.substr(at, 7);
  };
  EXPECT_NE(first_fill(0), first_fill(32));
  EXPECT_NE(first_fill(32), first_fill(63));

  // Disk space: what df shows as Size and Avail of these statvfs figures,
  // and the rest named for what it is (df's Used would be 25.3 GiB: the
  // free blocks never reach the collector).
  auto gib = [](long mib) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f GiB", mib / 1024.0);
    return std::string(buf);
  };
  auto pct = [](double part, double whole) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %%", part / whole * 100);
    return std::string(buf);
  };
  EXPECT_NE(page.find("/: " + gib(avail_mib)), std::string::npos);
  const std::string fs_row =
      "<tr class=\"filesystem\"><td>/</td><td>LinuxExt2</td><td class=\"n\">" + gib(size_mib) +
      "</td><td class=\"n\">" + gib(avail_mib) + " (" + pct(avail_mib, size_mib) +
      ")</td><td class=\"n\">" + gib(size_mib - avail_mib) + " (" +
      pct(size_mib - avail_mib, size_mib) + ")</td><td class=\"n\">427315 of 16777216 (" +
      pct(427315, 16777216) + ")</td></tr>";
  EXPECT_NE(page.find(fs_row), std::string::npos)
      << fs_row << "\n"
      << page.substr(page.find("id=\"filesystems\""), 1200);
  EXPECT_NE(page.find("not available to users (used or reserved)"), std::string::npos);
  EXPECT_EQ(page.find("Disk space used"), std::string::npos);
  (void)bfree;

  // The log sources by type and path; the system figures with units.
  EXPECT_NE(page.find("<h3 class=\"log-source\">FILE <code>/var/log/app.log</code>"),
            std::string::npos);
  EXPECT_NE(page.find("<h3 class=\"log-source\">SYSLOG <code>UDP port 5140</code>"),
            std::string::npos);
  const std::string system = page.substr(page.find("id=\"system\""));
  for (const std::string& figure :
       {std::string("<th>Memory</th><td>4096 MiB (4.0 GiB)</td>"),
        std::string("<th>SwapAndPhysicalTotal</th><td>6144 MiB (6.0 GiB)</td>"),
        std::string("<th>Uptime</th><td>93784 s (1 d 2 h 3 min)</td>"),
        std::string("<td>Processor0 to Processor63</td><td class=\"n\">64</td><td "
                    "class=\"n\">2000 MHz</td>"),
        "<td class=\"n\">" + gib(size_mib) + "</td>", std::string("1 Gbit/s")}) {
    EXPECT_NE(system.find(figure), std::string::npos) << figure << "\n" << system.substr(0, 4000);
  }

  // The layout chromium made of it, at two common window widths; the lists
  // of uploads too.
  const std::string measured =
      page.substr(0, page.rfind("</body>")) + kLayoutScript + "</body></html>";
  const std::string copy = dir_ + "/measured.html";
  for (const char* window : {"1280,2200", "1024,2200"}) {
    SCOPED_TRACE(window);
    for (const std::string& list :
         {std::string("/ui/uploads"), "/ui/upload?name=000002-" + AgentName(now) + ".json.gz"}) {
      const std::string dom = Browse({"--dump-dom", base + list});
      ASSERT_NE(dom.find("</table>"), std::string::npos) << list << "\n" << dom.substr(0, 2000);
      auto json =
          Measure(dom.substr(0, dom.rfind("</body>")) + kLayoutScript + "</body></html>", window);
      ASSERT_TRUE(json) << list;
      EXPECT_LE(stand_in::number_of(json->find("pageWidth")),
                stand_in::number_of(json->find("width")))
          << list << " " << stand_in::json_dump(*json);
      EXPECT_EQ(json->find("wide")->arr.size(), 0u) << list << " " << stand_in::json_dump(*json);
    }
    auto json = Measure(measured, window);
    ASSERT_TRUE(json);
    auto n = [&](const char* key) { return stand_in::number_of(json->find(key), -1); };
    auto flag = [&](const char* key) {
      const stand_in::Json* v = json->find(key);
      return v && v->type == stand_in::Json::Type::kBool && v->b;
    };
    EXPECT_LE(n("pageWidth"), n("width")) << stand_in::json_dump(*json);
    EXPECT_EQ(json->find("wide")->arr.size(), 0u) << stand_in::json_dump(*json->find("wide"));
    EXPECT_EQ(n("rows"), kCpus);
    EXPECT_EQ(n("labels"), kCpus);
    EXPECT_EQ(n("labelOverlaps"), 0);
    EXPECT_EQ(n("rowOverlaps"), 0);
    EXPECT_GE(n("smallestLabel"), 8) << "labels too small to read";
    EXPECT_GE(n("thinnestRow"), 5);
    EXPECT_TRUE(flag("cutShown"));
    EXPECT_FALSE(flag("fullShownFolded"));
    EXPECT_TRUE(flag("fullShownOpen"));
    EXPECT_EQ(stand_in::text_of(json->find("fullText")), fx::LongCommandLine());
    EXPECT_LE(n("fullRight"), n("width"));
    EXPECT_LE(n("pageWidthOpen"), n("width"));
    EXPECT_EQ(json->find("wideOpen")->arr.size(), 0u)
        << stand_in::json_dump(*json->find("wideOpen"));
  }
  // The page with the command line unfolded, as a user sees it after a click.
  WriteText(copy, measured);
  Browse({"--screenshot=" + shot_open, "file://" + copy}, "shot", "1280,4200");
  for (const std::string& png : {shot, shot_open}) {
    std::string bytes = ReadFile(png);
    ASSERT_GT(bytes.size(), 8u) << "no screenshot at " << png;
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
  }
}

}  // namespace
