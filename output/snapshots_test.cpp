#include "output/snapshots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/time_utils.h"
#include "output/json_test_support.h"
#include "util/json.h"

namespace {

using json_test::Capture;
using json_test::Elements;
using json_test::ExpectStrictJson;
using json_test::LogCapture;
using json_test::MemberValue;

using Members = std::vector<std::pair<std::string, std::string>>;
using Positions = std::vector<std::string>;

// Compares the members of a compact object text, in order, with the table.
void ExpectMembers(const std::string& object, const Members& want) {
  const std::vector<std::string> got = Elements(object);
  EXPECT_EQ(got.size(), want.size()) << object;
  for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
    SCOPED_TRACE("member " + want[i].first);
    EXPECT_EQ(got[i], "\"" + want[i].first + "\" : " + want[i].second);
  }
}

// Compares the elements of a compact array text, in order, with the table.
void ExpectPositions(const std::string& array, const Positions& want) {
  const std::vector<std::string> got = Elements(array);
  EXPECT_EQ(got.size(), want.size()) << array;
  for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
    SCOPED_TRACE("position " + std::to_string(i + 1));
    EXPECT_EQ(got[i], want[i]);
  }
}

// Old layout as datafile.json writes it (quoted numbers), new layout as the
// split files write it (bare numbers); both compact here.
template <typename Report>
std::string Old(Report report) {
  return Capture(report, false, true);
}
template <typename Report>
std::string New(Report report) {
  return Capture(report, false, false);
}

constexpr uint64_t kAccept = ZV_WIN_EPOCH_OFFSET_100NS + 1709294405ULL * 10000000ULL + 420;  // ...:05.000042
constexpr uint64_t kClose = ZV_WIN_EPOCH_OFFSET_100NS + 1709294406ULL * 10000000ULL;

// ---- Fully filled records ------------------------------------------------------------

SystemSnapshot FullSystem() {
  SystemSnapshot s;
  s.collector_id = "C1";
  s.host_name = "host\"1";
  s.version = "0.182.0";
  s.build = "98a03621";
  s.os = "Linux";
  s.os_type = "LinuxType";
  s.time = "1709294400";
  s.last_rx_status = 7;
  s.name = "SYSTEM";
  s.flags = 8;
  s.memory = 101;
  s.swap_and_physical_used = 102;
  s.kernel_time = 103;
  s.user_time = 104;
  s.idle_time = 105;
  s.process_count = 106;
  s.thread_count = 107;
  s.read_bytes = 108;
  s.write_bytes = 109;
  s.page_faults = 110;
  s.context_switches = 111;
  s.uptime = 112;
  s.collection_duration_us = 113;
  s.processor_qdepth = 114;
  s.load_average = "0.52";
  s.processors.push_back({"Processor0", 201, 202, 203});
  s.disks.push_back({"/mnt/a\"b", 301, 302, 303});
  s.disk_ios.push_back({"sda", 401, 402});
  NetworkDeviceSnapshot n;
  n.name = "eth0";
  n.status = 1;
  n.recv = 501;
  n.sent = 502;
  n.rx_errors = 503;
  n.tx_errors = 504;
  n.rx_discards = 505;
  n.tx_discards = 506;
  n.rx_ucast_pkts = 507;
  n.tx_ucast_pkts = 508;
  n.rx_multicast = 509;
  n.tx_multicast = 510;
  n.rx_broadcast = 511;
  n.tx_broadcast = 512;
  s.network_devices.push_back(n);
  return s;
}

TransactionSnapshot FullTransaction() {
  TransactionSnapshot t;
  t.open = true;
  t.sock_flags = 0x1F;
  t.accept_time = kAccept;
  t.close_time = kClose;
  t.peer_port = 443;
  t.sock_port = 50000;
  t.sent = 2001;
  t.read = 2002;
  t.thread_id = 2003;
  t.socket_descriptor = 7;
  t.type = 1;
  t.role = 0;
  t.responses = 2004;
  t.total_response_time = 2005;
  t.detail = "det";
  t.peer_ip = "10.0.0.1";
  t.sock_ip = "10.0.0.2";
  t.non_intercepted = true;
  t.inode = 2006;
  t.is_unix = true;
  return t;
}

ThreadSnapshot FullThread() { return ThreadSnapshot{3001, 3002, 3003, 3004, 3005, 3006}; }

ProcessSnapshot FullProcess() {
  ProcessSnapshot p;
  p.transactions.push_back(FullTransaction());
  p.threads.push_back(FullThread());
  p.files.push_back({false, 0x301, "/etc/passwd", ""});
  p.file_monitor.push_back({true, 0, "/a", "/b"});
  p.name = "java";
  p.command_line = "java -jar \"x\".jar";
  p.user = "root";
  p.running = false;
  p.pid = 1001;
  p.ppid = 1;
  p.create_time = 133000000000000010ULL;
  p.exit_time = 133000000000000020ULL;
  p.user_time = 1002;
  p.kernel_time = 1003;
  p.sock_read = 1004;
  p.sock_write = 1005;
  p.sock_sends = 1006;
  p.sock_recv = 1007;
  p.working_set = 1008;
  p.private_memory = 1009;
  p.page_fault_count = 1010;
  p.file_read = 1011;
  p.file_write = 1012;
  p.lib_ver = 3;
  p.process_flags = 0xABC;
  p.minor_faults = 1013;
  p.reserved = 1014;
  p.is_64bit = false;
  return p;
}

PolledDataSnapshot FullPolled() { return PolledDataSnapshot{-3, "cpu", "line1\nline2", "2024:03:01:12:00:05:000042", 77}; }

JmxSnapshot FullJmx() { return JmxSnapshot{"heap", 5, 6, "jvm1", 1709294405000ULL, -1, "42"}; }

// ---- System snapshot ----------------------------------------------------------------

TEST(SystemSnapshotReport, OldLayoutMemberByMember) {
  const SystemSnapshot s = FullSystem();
  const std::string doc = Old([&](_jsonOutFile* w) {
    zv_jsonObjectOpen(w);
    s.report(w, DATAFILE_FORMAT_OLD, jvl_output_t{});
    zv_jsonObjectClose(w);
  });
  const std::vector<std::string> top = Elements(doc);
  ASSERT_EQ(top.size(), 2u) << doc;
  EXPECT_EQ(top[0].rfind("\"SystemInfo\" : ", 0), 0u);
  EXPECT_EQ(top[1].rfind("\"SystemSnapshot\" : ", 0), 0u);
  ExpectMembers(MemberValue(top[0]), {
                                         {"CollectorID", "\"C1\""},
                                         {"OS", "\"Linux\""},
                                         {"OSType", "\"LinuxType\""},
                                         {"HostName", "\"host\\\"1\""},
                                         {"LastRxStatus", "\"7\""},
                                         {"time", "\"1709294400\""},
                                         {"timezone", "\"GMT+0000\""},
                                         {"Version", "\"0.182.0\""},
                                         {"Build", "\"98a03621\""},
                                     });
  ExpectMembers(
      MemberValue(top[1]),
      {
          {"Name", "\"SYSTEM\""},
          {"CollectionDurationInUs", "\"113\""},
          {"Memory", "\"101\""},
          {"SwapAndPhysicalUsed", "\"102\""},
          {"Flags", "\"8\""},
          {"KernelTime", "\"103\""},
          {"UserTime", "\"104\""},
          {"IdleTime", "\"105\""},
          {"Uptime", "\"112\""},
          {"ProcessorQDepth", "\"114\""},
          {"Processor", "[{\"Name\" : \"Processor0\",\"KernelTime\" : \"202\",\"UserTime\" : \"203\",\"IdleTime\" : \"201\"}]"},
          {"LoadAverage", "\"0.52\""},
          {"ProcessCount", "\"106\""},
          {"ThreadCount", "\"107\""},
          {"ReadBytes", "\"108\""},
          {"WriteBytes", "\"109\""},
          {"PageFaults", "\"110\""},
          {"ContextSwitches", "\"111\""},
          {"Disk", "[{\"name\" : \"/mnt/a\\\"b\",\"value\" : \"301\",\"inodeMax\" : \"302\",\"inodeUsed\" : \"303\"}]"},
          {"DiskIO", "[{\"Name\" : \"sda\",\"IOTime\" : \"401\",\"WeightedIOTime\" : \"402\"}]"},
          {"NetworkDevice",
           "[{\"Name\" : \"eth0\",\"Recv\" : \"501\",\"Sent\" : \"502\",\"up\" : \"1\",\"RxErrors\" : \"503\","
           "\"TxErrors\" : \"504\",\"RxDiscards\" : \"505\",\"TxDiscards\" : \"506\",\"RxUcastPkts\" : \"507\","
           "\"TxUcastPkts\" : \"508\"}]"},
      });
}

TEST(SystemSnapshotReport, NewLayoutPositionsForEachVersion) {
  const SystemSnapshot s = FullSystem();
  const struct {
    uint8_t system_version;
    uint8_t network_version;
  } cases[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("system v" + std::to_string(c.system_version) + ", network v" + std::to_string(c.network_version));
    jvl_output_t jvl;
    jvl.SystemSnapshot = c.system_version;
    jvl.NetworkDeviceSnapshot = c.network_version;
    std::string network = "[[" + std::to_string(c.network_version) + ",\"eth0\",501,502,503,504,505,506,507,508,1";
    if (c.network_version) network += ",509,510,511,512";
    network += "]]";
    Positions want = {
        std::to_string(c.system_version),
        "\"SYSTEM\"",
        "\"Linux\"",
        "\"host\\\"1\"",
        "101", "103", "104", "105",
        "0", "0",
        "[[0,201,\"Processor0\",202,203]]",
        "106", "107", "108", "109", "110", "111",
        "[[0,\"/mnt/a\\\"b\",301,\"\",302,303]]",
        "[[0,\"sda\",401,402]]",
        network,
        "[]",
        "112", "113",
        "\"0.52\"",
    };
    if (c.system_version) {
      want.push_back("114");
      want.push_back("102");
    }
    const std::string doc = New([&](_jsonOutFile* w) { s.report(w, DATAFILE_FORMAT_NEW, jvl); });
    ExpectPositions(doc, want);
    EXPECT_EQ(Elements(doc).size(), c.system_version ? 26u : 24u);
    EXPECT_EQ(Elements(Elements(Elements(doc)[19])[0]).size(), c.network_version ? 15u : 11u);
  }
}

TEST(SystemSnapshotReport, NoNetworkDevicesAndNullWriter) {
  SystemSnapshot s = FullSystem();
  s.network_devices.clear();
  s.network_devices.push_back({});
  s.network_devices.back().status = 2;  // down: "up" is 0
  const std::string old_doc = Old([&](_jsonOutFile* w) {
    zv_jsonObjectOpen(w);
    s.report(w, DATAFILE_FORMAT_OLD, jvl_output_t{});
    zv_jsonObjectClose(w);
  });
  EXPECT_NE(old_doc.find("\"up\" : \"0\""), std::string::npos);

  s.network_devices.clear();
  const std::string old_empty = Old([&](_jsonOutFile* w) {
    zv_jsonObjectOpen(w);
    s.report(w, DATAFILE_FORMAT_OLD, jvl_output_t{});
    zv_jsonObjectClose(w);
  });
  EXPECT_EQ(Elements(MemberValue(Elements(old_empty)[1])).back(), "\"NetworkDevice\" : []");
  const std::string new_empty = New([&](_jsonOutFile* w) { s.report(w, DATAFILE_FORMAT_NEW, jvl_output_t{}); });
  EXPECT_EQ(Elements(new_empty)[19], "[]");

  s.report(nullptr, DATAFILE_FORMAT_OLD, jvl_output_t{});
  s.report(nullptr, DATAFILE_FORMAT_NEW, jvl_output_t{});
}

// ---- Process snapshot --------------------------------------------------------------

const char* kAcceptText = "\"2024:03:01:12:00:05:000042\"";
const char* kCloseText = "\"2024:03:01:12:00:06:000000\"";

TEST(ProcessSnapshotReport, OldLayoutMemberByMember) {
  const ProcessSnapshot p = FullProcess();
  const std::string transaction =
      std::string("{\"SD\" : \"7\",\"NonInterceptedSocket\" : \"True\",\"Status\" : \"Open\",\"Type\" : \"TCP\","
                  "\"Socket\" : \"Client\",\"TransAcceptTime\" : ") +
      kAcceptText + ",\"TransCloseTime\" : " + kCloseText +
      ",\"SockIP\" : \"10.0.0.2\",\"SockPort\" : \"50000\",\"PeerIP\" : \"10.0.0.1\",\"PeerPort\" : \"443\","
      "\"TransRead\" : \"2002\",\"TransSent\" : \"2001\",\"ThreadId\" : \"2003\",\"TotalResponseTime\" : \"2005\","
      "\"NumResponses\" : \"2004\",\"TotalTransactionTime\" : \"2005\",\"TotalTransactions\" : \"2004\","
      "\"SockFlags\" : \"0x1F\",\"Domain\" : \"AF_UNIX\",\"Inode\" : \"2006\"}";
  ExpectMembers(Old([&](_jsonOutFile* w) { p.report(w, DATAFILE_FORMAT_OLD); }),
                {
                    {"LibVer", "\"3\""},
                    {"PID", "\"1001\""},
                    {"PPID", "\"1\""},
                    {"Name", "\"java\""},
                    {"CommandLine", "\"java -jar \\\"x\\\".jar\""},
                    {"CreateTime", "\"13300000000000001\""},
                    {"ExitTime", "\"13300000000000002\""},
                    {"UserTime", "\"1002\""},
                    {"KernelTime", "\"1003\""},
                    {"Status", "\"Exited\""},
                    {"SockRead", "\"1004\""},
                    {"SockWrite", "\"1005\""},
                    {"SockSends", "\"1006\""},
                    {"SockRecv", "\"1007\""},
                    {"Transactions", "\"1\""},
                    {"Uname", "\"root\""},
                    {"WorkingSet", "\"1008\""},
                    {"PrivateMemory", "\"1009\""},
                    {"PageFaultCount", "\"1010\""},
                    {"FileRead", "\"1011\""},
                    {"FileWrite", "\"1012\""},
                    {"Arch", "\"32\""},
                    {"Transaction", "[" + transaction + "]"},
                    {"File", "[[\"o\",\"/etc/passwd\",\"r\",\"cd\"]]"},
                    {"Registry", "[]"},
                    {"FileMonitor", "[[\"m\",\"/a\",\"/b\"]]"},
                    {"RegMonitor", "[]"},
                    {"Thread",
                     "[{\"TID\" : \"3004\",\"StackSize\" : \"3005\",\"CreateTime\" : \"3006\",\"ExitTime\" : \"3002\","
                     "\"UserTime\" : \"3001\",\"KernelTime\" : \"3003\"}]"},
                    {"LogMsgs", "[]"},
                    {"LogInfo", "\"0\""},
                    {"LogWarning", "\"0\""},
                    {"LogCritical", "\"0\""},
                });
}

TEST(ProcessSnapshotReport, NewLayoutPositions) {
  const ProcessSnapshot p = FullProcess();
  const std::string transaction = std::string("[0,\"Open\",\"10.0.0.1\",443,\"10.0.0.2\",50000,2001,2002,") + kCloseText +
                                  "," + kAcceptText +
                                  ",2003,\"TCP\",\"Client\",2004,2005,2004,2005,\"det\",7,2006,\"0x1F\"]";
  ExpectPositions(New([&](_jsonOutFile* w) { p.report(w, DATAFILE_FORMAT_NEW); }),
                  {
                      "0",
                      "\"java\"", "\"java -jar \\\"x\\\".jar\"",
                      "1011", "1012",
                      "[[\"o\",\"/etc/passwd\",\"r\",\"cd\"]]",
                      "[[\"m\",\"/a\",\"/b\"]]",
                      "[]", "[]",
                      "[" + transaction + "]",
                      "1",
                      "1002", "1003", "1004", "1007", "1006", "1005",
                      "1001", "1",
                      "[[0,3001,3002,3003,3004,3005,3006]]",
                      "[]",
                      "0", "0", "0",
                      "1010", "1008",
                      "13300000000000001",
                      "\"Exited\"",
                      "\"root\"",
                      "13300000000000002",
                      "3",
                      "\"0xABC\"",
                      "1009", "1013", "1014",
                  });
}

TEST(ProcessSnapshotReport, EmptyProcessDefaults) {
  const ProcessSnapshot p;
  EXPECT_TRUE(p.is_nipd());
  const std::vector<std::string> old_members = Elements(Old([&](_jsonOutFile* w) { p.report(w, DATAFILE_FORMAT_OLD); }));
  ASSERT_EQ(old_members.size(), 32u);
  const struct {
    size_t index;
    const char* want;
  } cases[] = {
      {9, "\"Status\" : \"Running\""}, {14, "\"Transactions\" : \"0\""}, {21, "\"Arch\" : \"64\""},
      {22, "\"Transaction\" : []"},    {24, "\"Registry\" : []"},        {26, "\"RegMonitor\" : []"},
      {28, "\"LogMsgs\" : []"},        {29, "\"LogInfo\" : \"0\""},      {30, "\"LogWarning\" : \"0\""},
      {31, "\"LogCritical\" : \"0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(old_members[c.index], c.want);
  }
  const std::vector<std::string> new_elements = Elements(New([&](_jsonOutFile* w) { p.report(w, DATAFILE_FORMAT_NEW); }));
  ASSERT_EQ(new_elements.size(), 35u);
  EXPECT_EQ(new_elements[9], "[]");
  EXPECT_EQ(new_elements[10], "0");
  EXPECT_EQ(new_elements[27], "\"Running\"");
  EXPECT_EQ(new_elements[31], "\"0x00\"");
}

TEST(TransactionSnapshotReport, TextsOfTypeRoleAndStatus) {
  const struct {
    int32_t type;
    int32_t role;
    bool open;
    const char* type_text;
    const char* role_text;
    const char* status_text;
  } cases[] = {
      {1, 0, true, "TCP", "Client", "Open"},      {2, 1, false, "NamedPipe", "Server", "Closed"},
      {0, 2, false, "UDP", "Unknown", "Closed"},  {7, 5, true, "Unknown", "Unknown", "Open"},
      {3, -1, true, "Unknown", "Unknown", "Open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type_text);
    TransactionSnapshot t;
    t.type = c.type;
    t.role = c.role;
    t.open = c.open;
    t.accept_time = kAccept;
    t.close_time = kClose;
    const std::vector<std::string> old_members = Elements(Old([&](_jsonOutFile* w) { t.report(w, DATAFILE_FORMAT_OLD); }));
    // Neither the non-intercepted mark nor the Unix-domain members.
    ASSERT_EQ(old_members.size(), 18u);
    EXPECT_EQ(old_members[1], std::string("\"Status\" : \"") + c.status_text + "\"");
    EXPECT_EQ(old_members[2], std::string("\"Type\" : \"") + c.type_text + "\"");
    EXPECT_EQ(old_members[3], std::string("\"Socket\" : \"") + c.role_text + "\"");
    const std::vector<std::string> new_elements = Elements(New([&](_jsonOutFile* w) { t.report(w, DATAFILE_FORMAT_NEW); }));
    ASSERT_EQ(new_elements.size(), 21u);
    EXPECT_EQ(new_elements[1], std::string("\"") + c.status_text + "\"");
    EXPECT_EQ(new_elements[11], std::string("\"") + c.type_text + "\"");
    EXPECT_EQ(new_elements[12], std::string("\"") + c.role_text + "\"");
  }
}

TEST(FileSnapshotReport, AttributeLetters) {
  const struct {
    unsigned long flags;
    const char* access;
    const char* sharing;
  } cases[] = {
      {0x301, "r", "cd"},  // 0x400 added: 0x100 and 0x200 both set
      {0x100, "", "c"},
      {0x200, "", ""},
      {0x403F, "rwctaex", ""},
      {0x3DC0, "", "rwcdsdN"},
      {0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_STREQ(_get_file_attributes(c.flags, FILE_ATTRIBUTE_TYPE_ACCESS), c.access);
    EXPECT_STREQ(_get_file_attributes(c.flags, FILE_ATTRIBUTE_TYPE_SHARING), c.sharing);
    FileSnapshot f{false, c.flags, "f", ""};
    EXPECT_EQ(New([&](_jsonOutFile* w) { f.report(w); }),
              std::string("[\"o\",\"f\",\"") + c.access + "\",\"" + c.sharing + "\"]");
  }
}

// ---- Polled results and the small records -------------------------------------------

TEST(PolledSnapshotReport, BothLayoutsAndVersions) {
  const PolledDataSnapshot p = FullPolled();
  ExpectMembers(Old([&](_jsonOutFile* w) { p.report(w, DATAFILE_FORMAT_OLD, jvl_output_t{}); }),
                {
                    {"name", "\"cpu\""},
                    {"value", "\"line1\\nline2\""},
                    {"ec", "\"-3\""},
                    {"collect_time", "\"2024:03:01:12:00:05:000042\""},
                    {"groupid", "\"77\""},
                });
  jvl_output_t jvl;
  ExpectPositions(New([&](_jsonOutFile* w) { p.report(w, DATAFILE_FORMAT_NEW, jvl); }),
                  {"0", "\"cpu\"", "\"line1\\nline2\"", "-3", "\"2024:03:01:12:00:05:000042\""});
  jvl.PolledDataSnapshot = 1;
  ExpectPositions(New([&](_jsonOutFile* w) { p.report(w, DATAFILE_FORMAT_NEW, jvl); }),
                  {"1", "\"cpu\"", "\"line1\\nline2\"", "-3", "\"2024:03:01:12:00:05:000042\"", "77"});
}

TEST(JmxSnapshotReport, PositionsAndErrorCodeAsUnsigned) {
  const JmxSnapshot j = FullJmx();
  ExpectPositions(New([&](_jsonOutFile* w) { j.report(w, jvl_output_t{}); }),
                  {"0", "\"heap\"", "5", "6", "\"jvm1\"", "1709294405000", "18446744073709551615", "\"42\""});
}

TEST(SmallRecords, StatsdAndTvt) {
  const StatsdSnapshot s{"a\"b"};
  EXPECT_EQ(Old([&](_jsonOutFile* w) { s.report(w, DATAFILE_FORMAT_OLD); }), "{\"value\" : \"a\\\"b\"}");
  EXPECT_EQ(New([&](_jsonOutFile* w) { s.report(w, DATAFILE_FORMAT_NEW); }), "\"a\\\"b\"");
  const TvtSnapshot t{"a", "b", "c"};
  EXPECT_EQ(New([&](_jsonOutFile* w) { t.report(w); }), "[\"a\",\"b\",\"c\"]");
}

// ---- Whole documents: strict JSON, quoting --------------------------------------------

// Texts that need escaping, in every escaped field.
ProcessSnapshot HostileProcess() {
  ProcessSnapshot p = FullProcess();
  p.name = "a\"b\\c\x01\x1f\t\n\xc3\xa9\xff";
  p.command_line = "cmd \"quoted\" \\ \x7f \xe2\x82\xac \xed\xa0\x80";
  p.user = "\x02user";
  p.transactions[0].peer_ip = "::1\"";
  p.transactions[0].detail = "\r\n";
  p.files[0].name = "/tmp/\"x\"\n";
  return p;
}

// datafile.json: the system snapshot, then the processes, in one object.
void OldDocument(_jsonOutFile* w) {
  SystemSnapshot s = FullSystem();
  s.host_name = "h\x03\xf0\x9f\x98\x80";
  zv_jsonObjectOpen(w);
  s.report(w, DATAFILE_FORMAT_OLD, jvl_output_t{});
  zv_jsonMemberName(w, "ProcessSnapshots");
  zv_jsonArrayOpen(w);
  FullProcess().report(w, DATAFILE_FORMAT_OLD);
  HostileProcess().report(w, DATAFILE_FORMAT_OLD);
  ProcessSnapshot().report(w, DATAFILE_FORMAT_OLD);
  zv_jsonArrayClose(w);
  zv_jsonMemberName(w, "Polled");
  FullPolled().report(w, DATAFILE_FORMAT_OLD, jvl_output_t{});
  zv_jsonMemberName(w, "Statsd");
  StatsdSnapshot{"\x05"}.report(w, DATAFILE_FORMAT_OLD);
  zv_jsonObjectClose(w);
}

// Every record in the new layout, in one array.
void NewDocument(_jsonOutFile* w, const jvl_output_t& jvl) {
  zv_jsonArrayOpen(w);
  FullSystem().report(w, DATAFILE_FORMAT_NEW, jvl);
  FullProcess().report(w, DATAFILE_FORMAT_NEW);
  HostileProcess().report(w, DATAFILE_FORMAT_NEW);
  ProcessSnapshot().report(w, DATAFILE_FORMAT_NEW);
  FullPolled().report(w, DATAFILE_FORMAT_NEW, jvl);
  FullJmx().report(w, jvl);
  StatsdSnapshot{"\x05"}.report(w, DATAFILE_FORMAT_NEW);
  TvtSnapshot{"a", "b", "c"}.report(w);
  zv_jsonArrayClose(w);
}

TEST(SnapshotDocuments, StrictJsonInBothLayoutsAndEveryMode) {
  LogCapture log;
  jvl_output_t v1;
  v1.SystemSnapshot = 1;
  v1.NetworkDeviceSnapshot = 1;
  v1.PolledDataSnapshot = 1;
  for (bool pretty : {true, false}) {
    for (bool quotes : {true, false}) {
      SCOPED_TRACE(std::string(pretty ? "pretty" : "compact") + (quotes ? " quoted" : " bare"));
      ExpectStrictJson(Capture(OldDocument, pretty, quotes));
      ExpectStrictJson(Capture([](_jsonOutFile* w) { NewDocument(w, jvl_output_t{}); }, pretty, quotes));
      ExpectStrictJson(Capture([&](_jsonOutFile* w) { NewDocument(w, v1); }, pretty, quotes));
    }
  }
  EXPECT_TRUE(log.lines().empty());
}

// Counts the number nodes and collects the string values of a tree.
void Walk(const JsonNode* node, int* numbers, std::vector<std::string>* strings) {
  if (node->tag == JSON_NUMBER) ++*numbers;
  if (node->tag == JSON_STRING) strings->push_back(node->string_);
  if (node->tag == JSON_ARRAY || node->tag == JSON_OBJECT) {
    for (const JsonNode* child = node->head; child; child = child->next) Walk(child, numbers, strings);
  }
}

TEST(SnapshotDocuments, OldLayoutQuotesEveryNumberNewLayoutOnlyHex) {
  const std::string old_doc = Capture(OldDocument, true, true);
  JsonNode* old_tree = zv_json_decode(old_doc.c_str());
  ASSERT_NE(old_tree, nullptr);
  int numbers = 0;
  std::vector<std::string> strings;
  Walk(old_tree, &numbers, &strings);
  EXPECT_EQ(numbers, 0);
  EXPECT_NE(std::find(strings.begin(), strings.end(), "1001"), strings.end());
  zv_json_delete(old_tree);

  const std::string new_doc = Capture([](_jsonOutFile* w) { NewDocument(w, jvl_output_t{}); }, true, false);
  JsonNode* new_tree = zv_json_decode(new_doc.c_str());
  ASSERT_NE(new_tree, nullptr);
  numbers = 0;
  strings.clear();
  Walk(new_tree, &numbers, &strings);
  EXPECT_GT(numbers, 100);
  EXPECT_NE(std::find(strings.begin(), strings.end(), "0xABC"), strings.end());
  EXPECT_NE(std::find(strings.begin(), strings.end(), "0x1F"), strings.end());
  for (const auto& s : strings) EXPECT_NE(s, "1001");
  zv_json_delete(new_tree);
}

}  // namespace
