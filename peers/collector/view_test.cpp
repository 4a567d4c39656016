#include "peers/collector/view.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "peers/collector/store_reader_test_support.h"

namespace stand_in {
namespace {

using test::AgentFields;
using test::Gzip;
using test::TempStore;

std::string Header(const ViewAnswer& a, const std::string& name) {
  for (const auto& [k, v] : a.headers) {
    if (k == name) return v;
  }
  return "";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ViewEscape, TextAndAttributeContexts) {
  EXPECT_EQ(html_escape("<script>\"a\" & 'b'</script>"),
            "&lt;script&gt;&quot;a&quot; &amp; &#39;b&#39;&lt;/script&gt;");
  EXPECT_EQ(url_encode("a b&c=d/..?#\"<"), "a%20b%26c%3Dd%2F..%3F%23%22%3C");
}

class ViewTest : public ::testing::Test {
 protected:
  // Two periods of host 7 in the old layout, a system file, a log file and
  // a hostile host 8 whose every text holds markup.
  void SetUp() override {
    store_.Upload("000001-brivex-2026-12-21-H05-M00-S00-US000000.sys.json",
                  AgentFields("7", "alpha", "brivex-2026-12-21-H05-M00-S00-US000000.sys.json"),
                  {{"datafile", test::SystemFile("alpha")}});
    for (int i = 0; i < 3; ++i) {
      const std::string name =
          "brivex-2026-12-21-H05-M00-S" + std::to_string(20 + i * 20) + "-US000000";
      store_.Upload("00000" + std::to_string(2 + i) + "-" + name + ".json.gz",
                    AgentFields("7", "alpha", name + ".json.gz"),
                    {{"datafile", Gzip(test::OldDatafile(1766294400 + 20 * i, 1 + i, "alpha"))}});
    }
    store_.Upload("000005-x-21.bin", AgentFields("7", "alpha", "x-21.bin"),
                  {{"logdata", test::LogFile("21", "kernel: disk full", 1766294450, true)}});
    const std::string evil = "<script>alert(1)</script>\"><img src=x onerror=alert(2)>";
    store_.Upload("000006-evil.json.gz", AgentFields("8", evil, "evil.json.gz"),
                  {{"datafile", Gzip(test::OldDatafile(1766294400, 1, evil, evil, evil))}});
    store_.Upload("000007-evil-22.bin", AgentFields("8", evil, "evil-22.bin"),
                  {{"logdata", test::LogFile("22", evil, 1766294450, false)}});
  }

  ViewAnswer Get(const std::string& path, std::multimap<std::string, std::string> params = {}) {
    return view_.serve(path, params);
  }

  TempStore store_;
  View view_{store_.dir()};
};

TEST_F(ViewTest, HostsPageListsEveryHost) {
  ViewAnswer a = Get("/ui/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(Count(a.body, "<tr class=\"host\">"), 2u);
  EXPECT_NE(a.body.find("<td class=\"host-name\">alpha</td>"), std::string::npos);
  EXPECT_NE(a.body.find("href=\"/ui/host?id=7\""), std::string::npos);
  EXPECT_EQ(Get("/ui").body.find("<h1>Hosts</h1>") != std::string::npos, true);
}

TEST_F(ViewTest, HostPageHasChartsProcessesLogsAndSystemFile) {
  ViewAnswer a = Get("/ui/host", {{"id", "7"}});
  ASSERT_EQ(a.status, 200);
  const std::string& b = a.body;
  // Busy share between samples: (200 - 100) / (400 - 200) per step.
  EXPECT_NE(b.find("data-series=\"total\" data-points=\"2\""), std::string::npos);
  EXPECT_NE(b.find("data-series=\"Processor1\" data-points=\"2\""), std::string::npos);
  EXPECT_NE(b.find("total: 50.0 %"), std::string::npos);
  EXPECT_NE(b.find("data-series=\"memory used\" data-points=\"3\""), std::string::npos);
  EXPECT_NE(b.find("data-series=\"swap used\" data-points=\"3\""), std::string::npos);
  EXPECT_NE(b.find("data-series=\"load average\" data-points=\"3\""), std::string::npos);
  // The space available, as sent (900 - step).
  EXPECT_NE(b.find("data-series=\"/\" data-points=\"3\""), std::string::npos);
  EXPECT_NE(b.find("/: 897.0 MiB"), std::string::npos);
  EXPECT_NE(b.find("data-series=\"vda\" data-points=\"2\""), std::string::npos);
  EXPECT_NE(b.find("vda: 10 ms"), std::string::npos);
  EXPECT_NE(b.find("data-series=\"eth0 received\" data-points=\"2\""), std::string::npos);
  // The latest processes, with their CPU share since the previous period.
  EXPECT_NE(b.find("<tr class=\"process\"><td class=\"n\">42</td><td>root</td><td><b>sshd</b> "
                   "<code>/usr/sbin/sshd -D</code></td><td class=\"n\">5.0</td>"),
            std::string::npos);
  EXPECT_NE(b.find("10.0.0.9:50000"), std::string::npos);
  // Log events with their status members.
  EXPECT_NE(b.find("kernel: disk full"), std::string::npos);
  EXPECT_NE(b.find("<code class=\"status\">EventLimitReached</code>"), std::string::npos);
  EXPECT_NE(b.find("<code class=\"status\">FileSizeLimitReached</code>"), std::string::npos);
  // The system information file.
  EXPECT_NE(b.find("GenuineIntel: Xeon"), std::string::npos);
  EXPECT_EQ(Get("/ui/host", {{"id", "nope"}}).status, 404);
}

TEST_F(ViewTest, TextsFromAnAgentRenderAsText) {
  const struct {
    const char* path;
    std::multimap<std::string, std::string> params;
  } pages[] = {
      {"/ui/", {}},
      {"/ui/host", {{"id", "8"}}},
      {"/ui/uploads", {}},
      {"/ui/uploads", {{"host", "8"}}},
      {"/ui/upload", {{"name", "000006-evil.json.gz"}}},
      {"/ui/upload", {{"name", "000007-evil-22.bin"}}},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.path);
    ViewAnswer a = Get(p.path, p.params);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.find("<script"), std::string::npos);
    EXPECT_EQ(a.body.find("<img"), std::string::npos);
    EXPECT_NE(a.body.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&gt;&lt;img"),
              std::string::npos);
    // No script may run, and only the page's own style sheet applies.
    const std::string csp = Header(a, "Content-Security-Policy");
    EXPECT_EQ(csp.rfind("default-src 'none'; style-src 'nonce-", 0), 0u) << csp;
    EXPECT_EQ(csp.find("unsafe"), std::string::npos);
    EXPECT_EQ(csp.find("script-src"), std::string::npos);
    EXPECT_EQ(Header(a, "X-Content-Type-Options"), "nosniff");
  }
  // The host page of the hostile host shows its command line and log line as text.
  const std::string b = Get("/ui/host", {{"id", "8"}}).body;
  EXPECT_NE(b.find("<code class=\"log-line\">&lt;script&gt;"), std::string::npos);
  EXPECT_NE(b.find("<h1 id=\"host-name\">&lt;script&gt;"), std::string::npos);
}

TEST_F(ViewTest, FilesDownloadDecodedAsAttachmentsAndNothingElse) {
  ViewAnswer a = Get(
      "/ui/file",
      {{"upload", "000002-brivex-2026-12-21-H05-M00-S20-US000000.json.gz"}, {"part", "datafile"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, test::OldDatafile(1766294400, 1, "alpha"));
  EXPECT_EQ(a.content_type, "application/octet-stream");
  EXPECT_EQ(
      Header(a, "Content-Disposition"),
      "attachment; filename=\"000002-brivex-2026-12-21-H05-M00-S20-US000000.json.gz-datafile\"");
  EXPECT_EQ(Header(a, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Header(a, "Content-Security-Policy"), "default-src 'none'; sandbox");

  std::ofstream(store_.dir() + "/collectors.json") << "{}";
  ASSERT_EQ(symlink((store_.dir() + "/collectors.json").c_str(),
                    (store_.dir() + "/uploads/000006-evil.json.gz/linked").c_str()),
            0);
  const struct {
    const char* upload;
    const char* part;
  } refused[] = {
      {"..", "collectors.json"},
      {"000006-evil.json.gz", "../../collectors.json"},
      {"000006-evil.json.gz", "linked"},
      {"000006-evil.json.gz", "fields.json"},  // not a file part
      {"000006-evil.json.gz/..", "000006-evil.json.gz"},
      {"nope", "datafile"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.upload) + " " + r.part);
    ViewAnswer x = Get("/ui/file", {{"upload", r.upload}, {"part", r.part}});
    EXPECT_EQ(x.status, 404);
    EXPECT_EQ(x.body, "no such file\n");
  }
  // The upload page links every file part, encoded, and nothing else.
  const std::string page = Get("/ui/upload", {{"name", "000006-evil.json.gz"}}).body;
  EXPECT_NE(page.find("href=\"/ui/file?upload=000006-evil.json.gz&amp;part=datafile\""),
            std::string::npos);
  EXPECT_EQ(page.find("part=linked"), std::string::npos);
}

TEST(ViewLayouts, NewLayoutAndSummariesChartAndListTheirResults) {
  TempStore store;
  for (int i = 0; i < 2; ++i) {
    const std::string name =
        "brivex-2026-12-21-H05-M00-S" + std::to_string(20 + i * 20) + "-US000000";
    store.Upload(
        "00000" + std::to_string(1 + i) + "-" + name + ".jvl",
        AgentFields("9", "beta", name + ".jvl"),
        {{"datafile", test::NewSnapshot(1 + i, "beta")},
         {"processes", Gzip(test::NewProcesses())},
         {"polled_data", "[[1,\"uptime\",\"up <3> days\",0,\"2026:12:21:05:23:20:000000\",5]]"},
         {"jmx_data", "[[0,\"heap\",6,4242,\"jvm-1\",1766294400123,-1,\"512\"]]"}});
  }
  store.Upload("000003-brivex-2026-12-21-H05-M01-S00-US000000_sum.jvl",
               AgentFields("9", "beta", "brivex-2026-12-21-H05-M01-S00-US000000_sum.jvl"),
               {{"datafile", test::SummaryFile()}, {"procsums", Gzip(test::Procsums())}});
  View view(store.dir());
  const std::string b = view.serve("/ui/host", {{"id", "9"}}).body;
  // Busy share from the new layout's counters (one pair), then the summary's own figure.
  EXPECT_NE(b.find("data-series=\"total\" data-points=\"2\""), std::string::npos);
  EXPECT_NE(b.find("total: 12.5 %"), std::string::npos);
  EXPECT_NE(b.find("data-series=\"Processor1\" data-points=\"1\""), std::string::npos);
  EXPECT_NE(b.find("data-series=\"memory used\" data-points=\"3\""), std::string::npos);
  EXPECT_NE(b.find("data-series=\"eth0 received\" data-points=\"1\""), std::string::npos);
  EXPECT_NE(b.find("eth0 received: 5.9 KiB"), std::string::npos);
  EXPECT_NE(b.find("data-series=\"eth1 received\" data-points=\"1\""), std::string::npos);
  EXPECT_NE(b.find("data-series=\"sda\" data-points=\"2\""), std::string::npos);
  // The latest processes are the summary's, with their rate and transactions.
  EXPECT_NE(b.find("<b>java</b> <code>java -jar app.jar</code></td><td class=\"n\">2.500</td>"),
            std::string::npos);
  EXPECT_NE(b.find("10.0.0.7:40000"), std::string::npos);
  // The latest polled-data and JMX results.
  EXPECT_NE(b.find("<td>uptime</td><td><pre>up &lt;3&gt; days</pre></td><td class=\"n\">0</td>"),
            std::string::npos);
  EXPECT_NE(b.find("<td>heap</td><td><pre>512</pre></td><td>jvm-1</td><td class=\"n\">4242</td>"),
            std::string::npos);
}

// One host with 64 processors, a command line of whole JSON arguments, a
// file system whose size and available space differ by more than its use,
// and a log that the store's copy of the served log configuration names.
class ViewReadingTest : public ::testing::Test {
 protected:
  static constexpr int kCpus = 64;

  void SetUp() override {
    store_.Upload("000001-brivex-2026-12-21-H05-M00-S00-US000000.sys.json",
                  AgentFields("5", "wide", "brivex-2026-12-21-H05-M00-S00-US000000.sys.json"),
                  {{"datafile", test::SystemFile("wide")}});
    for (int i = 0; i < 3; ++i) {
      const std::string name =
          "brivex-2026-12-21-H05-M00-S" + std::to_string(20 + i * 20) + "-US000000";
      store_.Upload(
          "00000" + std::to_string(2 + i) + "-" + name + ".json.gz",
          AgentFields("5", "wide", name + ".json.gz"),
          {{"datafile", Gzip(test::WithProcessors(test::OldDatafile(1766294400 + 20 * i, 1 + i,
                                                                    "wide", "java", LongCommand()),
                                                  kCpus, 1 + i))}});
    }
    store_.Upload("000005-x-12.bin", AgentFields("5", "wide", "x-12.bin"),
                  {{"logdata", test::LogFile("12", "app started", 1766294450, false)}});
    std::ofstream(store_.dir() + "/log_config.json")
        << R"([{"type": "FILE", "id": "12", "limit": "0", "source": "/var/log/app.log"},)"
        << R"( {"type": "SYSLOG", "id": "13", "limit": "0", "source": "5140"}])";
  }

  static std::string LongCommand() { return test::LongCommandLine(); }

  std::string Host() { return view_.serve("/ui/host", {{"id", "5"}}).body; }

  TempStore store_;
  View view_{store_.dir()};
};

// Every line of a chart is told from the others by its colour and dashes,
// and every processor has a row of its own with its own label.
TEST_F(ViewReadingTest, EveryProcessorOfSixtyFourStandsApart) {
  const std::string b = Host();
  for (size_t chart = b.find("<div class=\"chart\""); chart != std::string::npos;
       chart = b.find("<div class=\"chart\"", chart + 1)) {
    const size_t end = b.find("</div>", chart);
    std::set<std::string> looks;
    size_t lines = 0;
    for (size_t at = b.find("<polyline", chart); at < end; at = b.find("<polyline", at + 1)) {
      const std::string tag = b.substr(at, b.find('>', at) - at);
      auto attr = [&](const std::string& name) {
        size_t v = tag.find(" " + name + "=\"");
        return v == std::string::npos
                   ? std::string()
                   : tag.substr(v + name.size() + 3,
                                tag.find('"', v + name.size() + 3) - v - name.size() - 3);
      };
      looks.insert(attr("stroke") + "/" + attr("stroke-dasharray"));
      ++lines;
    }
    EXPECT_EQ(looks.size(), lines) << b.substr(chart, 200);
  }
  EXPECT_EQ(Count(b, "<g class=\"cpu-row\""), static_cast<size_t>(kCpus));
  std::set<std::string> fills;
  for (int i = 0; i < kCpus; ++i) {
    const std::string row =
        "<g class=\"cpu-row\" data-series=\"Processor" + std::to_string(i) + "\"";
    size_t at = b.find(row);
    ASSERT_NE(at, std::string::npos) << row;
    EXPECT_EQ(Count(b, row), 1u);
    const std::string label = ">" + std::to_string(i) + "</text>";
    EXPECT_NE(b.find(label, at), std::string::npos);
    size_t fill = b.find("fill=\"", b.find("<rect", at)) + 6;
    fills.insert(b.substr(fill, 7));
  }
  // Idle, half and fully busy processors in distinct colours.
  EXPECT_GE(fills.size(), 10u);
  EXPECT_NE(b.find("data-series=\"total\""), std::string::npos);
}

TEST_F(ViewReadingTest, DiskSpaceIsWhatTheAgentSentWithSizeAndInodes) {
  const std::string b = Host();
  // The agent sends the space available (df's Avail) and, in its system
  // file, the size; the difference holds reserved blocks too: never "used".
  EXPECT_EQ(b.find("Disk space used"), std::string::npos);
  EXPECT_NE(b.find("Disk space available"), std::string::npos);
  EXPECT_NE(b.find("/: 897.0 MiB"), std::string::npos);
  EXPECT_NE(b.find("<tr class=\"filesystem\"><td>/</td><td>LinuxExt2</td><td class=\"n\">1000.0 "
                   "MiB</td><td class=\"n\">897.0 MiB (89.7 %)</td><td class=\"n\">103.0 MiB "
                   "(10.3 %)</td><td class=\"n\">5 of 10 (50.0 %)</td></tr>"),
            std::string::npos)
      << b.substr(b.find("id=\"filesystems\""), 800);
}

TEST_F(ViewReadingTest, LongCommandLinesAreCutWithTheWholeTextOnDemand) {
  const std::string b = Host();
  const std::string cmd = html_escape(LongCommand());
  EXPECT_EQ(Count(b, cmd), 1u);
  size_t row = b.find("<b>java</b>");
  ASSERT_NE(row, std::string::npos);
  size_t details = b.find("<details class=\"cmd\"><summary>", row);
  ASSERT_NE(details, std::string::npos);
  size_t summary_end = b.find("</summary>", details);
  EXPECT_LT(b.find(cmd, row), b.find("</details>", details));
  EXPECT_GT(b.find(cmd, row), summary_end);
  // What shows before a click is the start of the line, a character per
  // entity.
  const std::string cut_open = "<code class=\"cut\">";
  size_t cut = b.find(cut_open, details);
  ASSERT_LT(cut, summary_end);
  cut += cut_open.size();
  const std::string shown = b.substr(cut, b.find("</code>", cut) - cut);
  size_t chars = 0;
  for (size_t i = 0; i < shown.size(); ++i, ++chars) {
    if (shown[i] == '&') i = shown.find(';', i);
  }
  EXPECT_LE(chars, 121u) << shown;
  EXPECT_GE(chars, 60u) << shown;
  // Short ones stay whole, without a fold.
  TempStore store;
  store.Upload("000001-brivex-2026-12-21-H05-M00-S20-US000000.json.gz",
               AgentFields("7", "alpha", "brivex-2026-12-21-H05-M00-S20-US000000.json.gz"),
               {{"datafile", Gzip(test::OldDatafile(1766294400, 1, "alpha"))}});
  const std::string s = View(store.dir()).serve("/ui/host", {{"id", "7"}}).body;
  EXPECT_NE(s.find("<b>sshd</b> <code>/usr/sbin/sshd -D</code>"), std::string::npos);
  EXPECT_EQ(s.find("<details class=\"cmd\">"), std::string::npos);
}

TEST_F(ViewReadingTest, CountsAgreeWithTheirNouns) {
  const std::string hosts = view_.serve("/ui/", {}).body;
  EXPECT_NE(hosts.find("5 uploads, 1 host."), std::string::npos) << hosts.substr(0, 600);
  EXPECT_EQ(hosts.find("1 hosts"), std::string::npos);
  const std::string b = Host();
  EXPECT_NE(b.find("1 section;"), std::string::npos);
  EXPECT_EQ(b.find("1 sections"), std::string::npos);
  EXPECT_NE(b.find("1 process,"), std::string::npos);
}

TEST_F(ViewReadingTest, SystemInformationCarriesItsUnits) {
  const std::string b = Host();
  const size_t at = b.find("id=\"system\"");
  ASSERT_NE(at, std::string::npos);
  const std::string s = b.substr(at);
  for (const char* figure : {"<th>Memory</th><td>4096 MiB (4.0 GiB)</td>", "2000 MHz",
                             "<td class=\"n\">1000.0 MiB</td>", "<td>Processor0</td>"}) {
    EXPECT_NE(s.find(figure), std::string::npos) << figure << "\n" << s.substr(0, 3000);
  }
}

TEST_F(ViewReadingTest, LogSourcesAreNamedByTheirTypeAndPath) {
  // From the store's copy of the configuration the collector served last.
  const std::string b = Host();
  EXPECT_NE(b.find("<h3 class=\"log-source\">FILE <code>/var/log/app.log</code> <span "
                   "class=\"muted\">(log 12)</span></h3>"),
            std::string::npos)
      << b.substr(b.find("id=\"logs\""), 400);
  // A configuration named when the collector started wins over the copy.
  const std::string other = store_.dir() + "/other.json";
  std::ofstream(other) << R"([{"type": "SYSLOG", "id": "12", "limit": "0", "source": "5141"}])";
  const std::string c = View(store_.dir(), other).serve("/ui/host", {{"id", "5"}}).body;
  EXPECT_NE(c.find("<h3 class=\"log-source\">SYSLOG <code>UDP port 5141</code> <span "
                   "class=\"muted\">(log 12)</span></h3>"),
            std::string::npos);
  // A log the configuration does not name says so.
  std::filesystem::remove(store_.dir() + "/log_config.json");
  const std::string d = Host();
  EXPECT_NE(d.find("<h3 class=\"log-source\">Log 12 <span class=\"muted\">(not in the log "
                   "configuration)</span></h3>"),
            std::string::npos);
}

TEST_F(ViewTest, UploadsPageListsNewestFirstWithTheirParts) {
  const std::string b = Get("/ui/uploads").body;
  EXPECT_NE(b.find("7 uploads"), std::string::npos);
  size_t newest = b.find("000007-evil-22.bin"), oldest = b.find("000001-brivex");
  ASSERT_NE(newest, std::string::npos);
  ASSERT_NE(oldest, std::string::npos);
  EXPECT_LT(newest, oldest);
  EXPECT_NE(b.find("<code>submit=send</code>"), std::string::npos);
  EXPECT_NE(Get("/ui/uploads", {{"host", "7"}}).body.find("5 uploads of host"), std::string::npos);
  EXPECT_EQ(Get("/ui/nothing").status, 404);
}

}  // namespace
}  // namespace stand_in
