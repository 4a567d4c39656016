#include "peers/collector/store_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "peers/collector/store_reader_test_support.h"

namespace stand_in {
namespace {

using test::AgentFields;
using test::Gzip;
using test::TempStore;

std::shared_ptr<const UploadInfo> Find(const StoreIndex& index, const std::string& name) {
  for (const auto& u : index.uploads) {
    if (u->name == name) return u;
  }
  return nullptr;
}

TEST(StoreReader, ReadsEveryLayoutOfTheAgentsUploads) {
  TempStore store;
  const std::string dir_name = "brivex-2026-12-21-H05-M23-S20-US000000";
  store.Upload("000001-" + dir_name + ".json.gz", AgentFields("7", "alpha", dir_name + ".json.gz"),
               {{"datafile", Gzip(test::OldDatafile(1766294400, 3, "alpha"))}});
  store.Upload(
      "000002-" + dir_name + ".jvl", AgentFields("7", "alpha", dir_name + ".jvl"),
      {{"datafile", test::NewSnapshot(2, "alpha")},
       {"processes", Gzip(test::NewProcesses())},
       {"polled_data", "[[1,\"uptime\",\"up 3 days\",0,\"2026:12:21:05:23:20:000000\",5]]"},
       {"jmx_data", "[[0,\"heap\",6,4242,\"jvm-1\",1766294400123,-1,\"512\"]]"}});
  store.Upload("000003-" + dir_name + "_sum.jvl", AgentFields("7", "alpha", dir_name + "_sum.jvl"),
               {{"datafile", test::SummaryFile()}, {"procsums", Gzip(test::Procsums())}});
  store.Upload("000004-" + dir_name + ".sys.json",
               AgentFields("7", "alpha", dir_name + ".sys.json"),
               {{"datafile", test::SystemFile("alpha")}});
  store.Upload("000005-" + dir_name + "-21.bin", AgentFields("7", "alpha", dir_name + "-21.bin"),
               {{"logdata", test::LogFile("21", "disk <full>", 1766294401, true)}});
  store.Upload("000006-" + dir_name + ".diag.tar.gz",
               AgentFields("7", "alpha", dir_name + ".diag.tar.gz"),
               {{"diagdata", Gzip("tar bytes")}});

  StoreReader reader(store.dir());
  auto index = reader.refresh();
  ASSERT_EQ(index->uploads.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(index->uploads[i]->number, i + 1);

  const struct {
    const char* suffix;
    UploadKind kind;
    const char* layout;
    const char* process_part;
  } cases[] = {
      {".json.gz", UploadKind::kData, "old", "datafile"},
      {".jvl", UploadKind::kData, "new", "processes"},
      {"_sum.jvl", UploadKind::kSummary, "summary", "procsums"},
      {".sys.json", UploadKind::kSystem, "", ""},
      {"-21.bin", UploadKind::kLog, "", ""},
      {".diag.tar.gz", UploadKind::kDiagnostic, "", ""},
  };
  int n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    auto u = Find(*index, "00000" + std::to_string(n++) + "-" + dir_name + c.suffix);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->kind, c.kind);
    EXPECT_EQ(u->layout, c.layout);
    EXPECT_EQ(u->process_part, c.process_part);
    EXPECT_EQ(u->error, "");
    EXPECT_EQ(u->host.collector_id, "7");
    EXPECT_EQ(u->host.host_name, "alpha");
    EXPECT_EQ(u->host.tenant, "1");
    ASSERT_TRUE(u->field("submit"));
    EXPECT_EQ(*u->field("submit"), "send");
  }

  // Old layout: quoted numbers, the time of the file, swap beside memory.
  auto old = index->uploads[0];
  ASSERT_TRUE(old->sample);
  EXPECT_EQ(old->sample->time, 1766294400);
  EXPECT_EQ(old->sample->memory, 1003000);
  EXPECT_EQ(old->sample->swap_used, 500000);
  EXPECT_DOUBLE_EQ(old->sample->load, 0.53);
  EXPECT_EQ(old->sample->total.busy, 600);
  EXPECT_EQ(old->sample->total.total, 1200);
  ASSERT_EQ(old->sample->cpus.size(), 2u);
  EXPECT_EQ(old->sample->cpus[1].name, "Processor1");
  ASSERT_EQ(old->sample->disks.size(), 1u);
  EXPECT_EQ(old->sample->disks[0].a, 897);
  ASSERT_EQ(old->sample->nets.size(), 1u);
  EXPECT_EQ(old->sample->nets[0].a, 3000);
  EXPECT_EQ(old->sample->nets[0].b, 1500);
  EXPECT_EQ(old->host.version, "0.182.0");
  EXPECT_EQ(old->build, "98a03621");
  ASSERT_EQ(old->files.size(), 1u);
  EXPECT_TRUE(old->files[0].gzip);

  // New layout: positions, the time from the directory's name, results.
  auto snap = index->uploads[1];
  ASSERT_TRUE(snap->sample);
  EXPECT_EQ(snap->sample->time, 1797830600);
  EXPECT_EQ(snap->sample->memory, 2000002);
  EXPECT_EQ(snap->sample->swap_used, 500000);
  EXPECT_DOUBLE_EQ(snap->sample->load, 1.25);
  EXPECT_EQ(snap->sample->total.busy, 80);
  EXPECT_EQ(snap->sample->total.total, 200);
  ASSERT_EQ(snap->sample->cpus.size(), 1u);
  EXPECT_EQ(snap->sample->cpus[0].busy, 80);
  EXPECT_EQ(snap->sample->cpus[0].total, 200);
  ASSERT_EQ(snap->sample->disk_ios.size(), 1u);
  EXPECT_EQ(snap->sample->disk_ios[0].a, 14);
  ASSERT_EQ(snap->polled.size(), 1u);
  EXPECT_EQ(snap->polled[0].value, "up 3 days");
  EXPECT_EQ(snap->polled[0].groupid, 5);
  ASSERT_EQ(snap->jmx.size(), 1u);
  EXPECT_EQ(snap->jmx[0].vm, "jvm-1");
  EXPECT_EQ(snap->jmx[0].error_code, -1);

  // Summary: figures of the period, interfaces as differences.
  auto sum = index->uploads[2];
  ASSERT_TRUE(sum->sample);
  EXPECT_TRUE(sum->sample->summary);
  EXPECT_EQ(sum->sample->total.percent, 12.5);
  EXPECT_EQ(sum->sample->swap_used, 500000);
  ASSERT_EQ(sum->sample->cpus.size(), 2u);
  EXPECT_EQ(sum->sample->cpus[0].percent, 20);
  EXPECT_TRUE(sum->sample->net_deltas);
  ASSERT_EQ(sum->sample->nets.size(), 1u);
  EXPECT_EQ(sum->sample->nets[0].a, 6000);
  EXPECT_EQ(sum->sample->nets[0].b, 3000);
  EXPECT_TRUE(sum->sample->disk_io_deltas);

  // System file: the sizes of its file systems.
  auto sys = index->uploads[3];
  ASSERT_EQ(sys->disk_totals.size(), 1u);
  EXPECT_EQ(sys->disk_totals[0].first, "/");
  EXPECT_EQ(sys->disk_totals[0].second, 1000);

  // Log data: the section, its event and both status members.
  auto log = index->uploads[4];
  ASSERT_EQ(log->logs.size(), 1u);
  EXPECT_EQ(log->logs[0].log, "21");
  ASSERT_EQ(log->logs[0].events.size(), 1u);
  EXPECT_EQ(log->logs[0].events[0].text, "disk <full>");
  EXPECT_EQ(log->logs[0].events[0].name, "syslog");
  EXPECT_EQ(log->logs[0].events[0].time, 1766294401);
  EXPECT_EQ(log->logs[0].status, std::vector<std::string>{"EventLimitReached"});
  EXPECT_EQ(log->file_status, std::vector<std::string>{"FileSizeLimitReached"});
}

TEST(StoreReader, ProcessesOfEachLayout) {
  TempStore store;
  store.Upload("000001-a.json.gz", AgentFields("7", "h", "a.json.gz"),
               {{"datafile", Gzip(test::OldDatafile(1766294400, 2, "h"))}});
  store.Upload(
      "000002-b.jvl", AgentFields("7", "h", "b.jvl"),
      {{"datafile", test::NewSnapshot(1, "h")}, {"processes", Gzip(test::NewProcesses())}});
  store.Upload("000003-c_sum.jvl", AgentFields("7", "h", "c_sum.jvl"),
               {{"datafile", test::SummaryFile()}, {"procsums", Gzip(test::Procsums())}});
  StoreReader reader(store.dir());
  auto index = reader.refresh();
  ASSERT_EQ(index->uploads.size(), 3u);
  const struct {
    size_t at;
    double pid;
    const char* user;
    const char* name;
    const char* command;
    double cpu_us, cpu_rate, resident;
    const char* peer;
    double sent;
  } cases[] = {
      {0, 42, "root", "sshd", "/usr/sbin/sshd -D", 2000000, -1, 4096000, "10.0.0.9:50000", 20},
      {1, 77, "www-data", "nginx", "nginx -g daemon off;", 3000000, -1, 8192000, "10.0.0.5:443",
       100},
      {2, 99, "app", "java", "java -jar app.jar", -1, 2.5, 1048576, "10.0.0.7:40000", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = reader.processes(*index->uploads[c.at]);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->error, "");
    ASSERT_EQ(table->rows.size(), 1u);
    const ProcessRow& r = table->rows[0];
    EXPECT_EQ(r.pid, c.pid);
    EXPECT_EQ(r.user, c.user);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.command_line, c.command);
    EXPECT_EQ(r.cpu_us, c.cpu_us);
    EXPECT_EQ(r.cpu_rate, c.cpu_rate);
    EXPECT_EQ(r.resident, c.resident);
    EXPECT_EQ(r.status, "Running");
    ASSERT_EQ(r.transactions.size(), 1u);
    EXPECT_EQ(r.transactions[0].peer, c.peer);
    EXPECT_EQ(r.transactions[0].sent, c.sent);
    EXPECT_EQ(r.transactions[0].status, "Open");
    // Parsed once: the same table again.
    EXPECT_EQ(reader.processes(*index->uploads[c.at]), table);
  }
}

TEST(StoreReader, ParsesEachUploadOnceAndSeesWhatChanged) {
  TempStore store;
  store.Upload("000001-a.jvl", AgentFields("7", "h", "a.jvl"),
               {{"datafile", test::NewSnapshot(1, "h")}});
  StoreReader reader(store.dir());
  auto first = reader.refresh();
  ASSERT_EQ(first->uploads.size(), 1u);
  auto again = reader.refresh();
  ASSERT_EQ(again->uploads.size(), 1u);
  EXPECT_EQ(again->uploads[0], first->uploads[0]);  // the cached parse

  // A new upload is parsed; the old one stays cached.
  store.Upload("000002-b.jvl", AgentFields("8", "other", "b.jvl"),
               {{"datafile", test::NewSnapshot(2, "other")}});
  auto more = reader.refresh();
  ASSERT_EQ(more->uploads.size(), 2u);
  EXPECT_EQ(more->uploads[0], first->uploads[0]);
  EXPECT_EQ(more->uploads[1]->host.collector_id, "8");

  // An upload replaced under the same name is parsed again; one removed is gone.
  std::filesystem::remove_all(store.dir() + "/uploads/000001-a.jvl");
  store.Upload("000001-a.jvl", AgentFields("9", "h", "a.jvl"),
               {{"datafile", test::NewSnapshot(1, "h")}});
  std::filesystem::remove_all(store.dir() + "/uploads/000002-b.jvl");
  auto last = reader.refresh();
  ASSERT_EQ(last->uploads.size(), 1u);
  EXPECT_EQ(last->uploads[0]->host.collector_id, "9");

  // Hidden uploads still arriving are not listed.
  store.Upload(".incoming-1-1", AgentFields("7", "h", "c.jvl"),
               {{"datafile", test::NewSnapshot(1, "h")}});
  EXPECT_EQ(reader.refresh()->uploads.size(), 1u);
}

TEST(StoreReader, NeverFollowsALinkNorLeavesTheStore) {
  TempStore store;
  const std::string uploads = store.dir() + "/uploads";
  store.Upload("000001-a.jvl", AgentFields("7", "h", "a.jvl"),
               {{"datafile", test::NewSnapshot(1, "h")}});
  std::ofstream(store.dir() + "/secret") << "secret";
  // A linked part, a linked upload directory and a linked main file.
  ASSERT_EQ(
      symlink((store.dir() + "/secret").c_str(), (uploads + "/000001-a.jvl/processes").c_str()), 0);
  ASSERT_EQ(symlink((uploads + "/000001-a.jvl").c_str(), (uploads + "/000002-link").c_str()), 0);
  std::filesystem::create_directories(uploads + "/000003-b.jvl");
  ASSERT_EQ(
      symlink((store.dir() + "/secret").c_str(), (uploads + "/000003-b.jvl/datafile").c_str()), 0);

  StoreReader reader(store.dir());
  auto index = reader.refresh();
  ASSERT_EQ(index->uploads.size(), 2u);
  EXPECT_EQ(index->uploads[0]->name, "000001-a.jvl");
  EXPECT_FALSE(index->uploads[0]->has_file("processes"));
  EXPECT_EQ(index->uploads[0]->process_part, "");
  EXPECT_EQ(index->uploads[1]->name, "000003-b.jvl");
  EXPECT_TRUE(index->uploads[1]->files.empty());

  const struct {
    const char* upload;
    const char* part;
  } refused[] = {
      {"000001-a.jvl", "processes"},       // a link
      {"000002-link", "datafile"},         // a linked directory
      {"000003-b.jvl", "datafile"},        // a linked file
      {"..", "secret"},                    // out of uploads/
      {"000001-a.jvl", "../../secret"},    // a path, not a name
      {"000001-a.jvl/..", "fields.json"},  // a path, not a name
      {"000001-a.jvl", "missing"},
      {"", "datafile"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.upload) + " " + c.part);
    std::string out = "x";
    EXPECT_FALSE(reader.read_part(c.upload, c.part, out));
    EXPECT_EQ(out, "");
  }
  std::string text;
  EXPECT_TRUE(reader.read_part("000001-a.jvl", "datafile", text));
  EXPECT_EQ(text, test::NewSnapshot(1, "h"));
}

TEST(StoreReader, DecodesGzipAndNamesTimes) {
  std::string out;
  bool cut = true;
  EXPECT_TRUE(decode_part(Gzip("hello") + Gzip(" world"), out, &cut));
  EXPECT_EQ(out, "hello world");
  EXPECT_FALSE(cut);
  EXPECT_TRUE(decode_part("plain", out));
  EXPECT_EQ(out, "plain");
  EXPECT_FALSE(decode_part(Gzip("hello").substr(0, 12), out));  // cut short
  EXPECT_TRUE(gunzip(Gzip(std::string(1000, 'a')), out, 10, &cut));
  EXPECT_TRUE(cut);
  EXPECT_EQ(out.size(), 10u);

  const struct {
    const char* name;
    double want;  // 0: none
  } cases[] = {
      {"000003-brivex-2026-12-21-H05-M23-S20-US000000.jvl", 1797830600},
      {"brivex-2026-12-21-H05-M23-S20-US500000_sum.jvl", 1797830600.5},
      {"brivex-2026-12-21-H05-M23-S20", 1797830600},
      {"000001-form", 0},
      {"brivex-0.sys.json", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = time_of_name(c.name);
    if (c.want == 0) {
      EXPECT_FALSE(t);
    } else {
      ASSERT_TRUE(t);
      EXPECT_DOUBLE_EQ(*t, c.want);
    }
  }
}

}  // namespace
}  // namespace stand_in
