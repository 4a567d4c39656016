// Stores for the tests and the benchmark of the store reader and the view:
// upload directories written the way brivex-collector stores them (each
// file part a file named by its part, the plain parts in fields.json), with
// the agent's files in the old, new and summary layouts.
#ifndef BRIVEX_PEERS_COLLECTOR_STORE_READER_TEST_SUPPORT_H
#define BRIVEX_PEERS_COLLECTOR_STORE_READER_TEST_SUPPORT_H

#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "peers/collector/json_lite.h"

namespace stand_in::test {

inline std::string Gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A store directory under /tmp, removed with the object.
class TempStore {
 public:
  TempStore() {
    char tmpl[] = "/tmp/stand-in-view-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/uploads");
  }
  ~TempStore() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  const std::string& dir() const { return dir_; }

  // Writes uploads/NAME with `files` (part name, bytes) and `fields`.
  void Upload(const std::string& name,
              const std::vector<std::pair<std::string, std::string>>& fields,
              const std::vector<std::pair<std::string, std::string>>& files) const {
    const std::string d = dir_ + "/uploads/" + name;
    std::filesystem::create_directories(d);
    Json f = Json::object();
    for (const auto& [k, v] : fields) f.add(k, Json::string(v));
    std::ofstream(d + "/fields.json") << json_dump(f) << "\n";
    for (const auto& [part, bytes] : files)
      std::ofstream(d + "/" + part, std::ios::binary) << bytes;
  }

 private:
  std::string dir_;
};

// The plain parts an agent sends with every upload.
inline std::vector<std::pair<std::string, std::string>> AgentFields(const std::string& id,
                                                                    const std::string& host,
                                                                    const std::string& filename) {
  return {{"filename", filename}, {"os", "Linux"},           {"Tenant", "1"},
          {"tenant_id", "1"},     {"collector_key", "ab12"}, {"collector_id", id},
          {"version", "182"},     {"host_name", host},       {"collector_time", "1766294400"},
          {"pending", "1"},       {"submit", "send"}};
}

// A "datafile.json" of the old layout at Unix time t with cumulative CPU
// counters scaled by step (numbers quoted, as the agent writes them).
inline std::string OldDatafile(long t, long step, const std::string& host,
                               const std::string& process_name = "sshd",
                               const std::string& command_line = "/usr/sbin/sshd -D") {
  auto q = [](long v) { return "\"" + std::to_string(v) + "\""; };
  Json name = Json::string(host), pname = Json::string(process_name),
       cmd = Json::string(command_line);
  return "{\"SystemInfo\":{\"CollectorID\":\"7\",\"OS\":\"Linux\",\"OSType\":\"Linux\","
         "\"HostName\":" +
         json_dump(name) + ",\"LastRxStatus\":\"0\",\"time\":\"" + std::to_string(t) +
         "\",\"timezone\":\"GMT+0000\",\"Version\":\"0.182.0\",\"Build\":\"98a03621\"},"
         "\"SystemSnapshot\":{\"Name\":\"SYSTEM\",\"CollectionDurationInUs\":\"0\",\"Memory\":" +
         q(1000000 + step * 1000) + ",\"SwapAndPhysicalUsed\":" + q(1500000 + step * 1000) +
         ",\"Flags\":\"0\",\"KernelTime\":" + q(100 * step) + ",\"UserTime\":" + q(100 * step) +
         ",\"IdleTime\":" + q(200 * step) +
         ",\"Uptime\":\"50\",\"ProcessorQDepth\":\"1\",\"Processor\":["
         "{\"Name\":\"Processor0\",\"KernelTime\":" +
         q(50 * step) + ",\"UserTime\":" + q(50 * step) + ",\"IdleTime\":" + q(100 * step) +
         "},{\"Name\":\"Processor1\",\"KernelTime\":" + q(50 * step) +
         ",\"UserTime\":" + q(50 * step) + ",\"IdleTime\":" + q(100 * step) +
         "}],\"LoadAverage\":\"0.5" + std::to_string(step % 10) +
         "\",\"ProcessCount\":\"2\",\"ThreadCount\":\"3\",\"ReadBytes\":\"0\",\"WriteBytes\":\"0\","
         "\"PageFaults\":\"0\",\"ContextSwitches\":\"0\",\"Disk\":[{\"name\":\"/\",\"value\":" +
         q(900 - step) +
         ",\"inodeMax\":\"10\",\"inodeUsed\":\"5\"}],\"DiskIO\":[{\"Name\":\"vda\","
         "\"IOTime\":" +
         q(10 * step) +
         ",\"WeightedIOTime\":\"0\"}],\"NetworkDevice\":[{\"Name\":"
         "\"eth0\",\"Recv\":" +
         q(1000 * step) + ",\"Sent\":" + q(500 * step) +
         ",\"up\":\"1\",\"RxErrors\":\"0\",\"TxErrors\":\"0\",\"RxDiscards\":\"0\",\"TxDiscards\":"
         "\"0\","
         "\"RxUcastPkts\":\"0\",\"TxUcastPkts\":\"0\"}]},\"ProcessSnapshots\":[{\"LibVer\":\"0\","
         "\"PID\":\"42\",\"PPID\":\"1\",\"Name\":" +
         json_dump(pname) + ",\"CommandLine\":" + json_dump(cmd) +
         ",\"CreateTime\":\"1000\",\"ExitTime\":\"0\",\"UserTime\":" + q(1000000 * step) +
         ",\"KernelTime\":\"0\",\"Status\":\"Running\",\"Uname\":\"root\","
         "\"WorkingSet\":\"4096000\",\"Transactions\":\"1\",\"Transaction\":[{\"SD\":\"3\","
         "\"Status\":"
         "\"Open\",\"Type\":\"TCP\",\"Socket\":\"Server\",\"SockIP\":\"10.0.0.1\",\"SockPort\":"
         "\"22\","
         "\"PeerIP\":\"10.0.0.9\",\"PeerPort\":\"50000\",\"TransRead\":\"10\",\"TransSent\":\"20\","
         "\"NumResponses\":\"1\"}]}]}";
}

// `datafile` (an OldDatafile text) with `cpus` processors in place of its
// two, counters as after `step` steps: in step k ProcessorI is busy
// ((I + 7 (k - 1)) mod cpus) / (cpus - 1) of the time, so that in the first
// step Processor0 is idle and the last one fully busy, and every processor
// changes from step to step.
inline std::string WithProcessors(const std::string& datafile, int cpus, long step) {
  const std::string open = "\"Processor\":[";
  const size_t from = datafile.find(open) + open.size();
  const size_t to = datafile.find("}]", from) + 1;
  auto q = [](long v) { return "\"" + std::to_string(v) + "\""; };
  std::string list;
  for (int i = 0; i < cpus; ++i) {
    long busy = 0, idle = 0;
    for (long k = 1; k <= step; ++k) {
      const long share = (i + 7 * (k - 1)) % cpus;
      busy += 100 * share;
      idle += 100 * (cpus - 1 - share);
    }
    list += std::string(i ? "," : "") + "{\"Name\":\"Processor" + std::to_string(i) +
            "\",\"KernelTime\":" + q(busy / 2) + ",\"UserTime\":" + q(busy - busy / 2) +
            ",\"IdleTime\":" + q(idle) + "}";
  }
  return datafile.substr(0, from) + list + datafile.substr(to);
}

// `datafile` (an OldDatafile text) with its file system "/" at `available`
// MiB and `inodes_used` of `inodes` file nodes.
inline std::string WithDisk(const std::string& datafile, long available, long inodes_used,
                            long inodes) {
  const std::string open = "\"Disk\":[";
  const size_t from = datafile.find(open) + open.size();
  const size_t to = datafile.find("}]", from) + 1;
  auto q = [](long v) { return "\"" + std::to_string(v) + "\""; };
  return datafile.substr(0, from) + "{\"name\":\"/\",\"value\":" + q(available) +
         ",\"inodeMax\":" + q(inodes) + ",\"inodeUsed\":" + q(inodes_used) + "}" +
         datafile.substr(to);
}

// A command line of whole JSON arguments, some 2,000 characters long.
inline std::string LongCommandLine() {
  std::string json = "{\"servers\":[";
  for (int i = 0; i < 60; ++i) {
    json += std::string(i ? "," : "") + "{\"host\":\"node-" + std::to_string(i) +
            ".example\",\"port\":" + std::to_string(9000 + i) + "}";
  }
  return "java -jar app.jar --config=" + json + "]} --tail-marker";
}

// "s_snap.jvl" of the new layout (version 1: swap at the end).
inline std::string NewSnapshot(long step, const std::string& host) {
  auto n = [](long v) { return std::to_string(v); };
  Json name = Json::string(host);
  return "[1,\"SYSTEM\",\"Linux\"," + json_dump(name) + "," + n(2000000 + step) + "," +
         n(10 * step) + "," + n(30 * step) + "," + n(60 * step) + ",0,0,[[0," + n(60 * step) +
         ",\"Processor0\"," + n(10 * step) + "," + n(30 * step) + "]],5,9,0,0,0,0,[[0,\"/data\"," +
         n(500) + ",\"\",10,4]],[[0,\"sda\"," + n(7 * step) + ",1]],[[0,\"eth1\"," + n(300 * step) +
         "," + n(100 * step) + ",0,0,0,0,0,0,1]],[],60,0,\"1.25\",1," + n(2500000 + step) + "]";
}

// A "processes" file of the new layout with one process.
inline std::string NewProcesses() {
  return "[[0,\"nginx\",\"nginx -g daemon off;\",0,0,[],[],[],[],"
         "[[0,\"Open\",\"10.0.0.5\",443,\"10.0.0.2\",8443,100,200,\"\",\"\",7,\"TCP\",\"Server\",3,"
         "9,"
         "3,9,\"\",5,0,\"0x0\"]],1,2000000,1000000,0,0,0,0,77,1,[],[],0,0,0,0,8192000,5000,"
         "\"Running\",\"www-data\",0,1,\"0x0\",0,0,0]]";
}

// "s_sum.jvl" of a summary period (interfaces with differences).
inline std::string SummaryFile() {
  return "[1,60,2.000000,1,12.500000,900,0,0,3000000,3500000,40,0,10,0,0,6000,3000,0,4,"
         "[[0,\"/\",800,4]],[[0,\"sda\",120,0.5,0.2,4]],"
         "[[0,\"Processor0\",500,20.000000,4],[0,\"Processor1\",300,5.000000,4]],"
         "[[0,\"eth0\",3000,0,0,0,0,0,6000,0,0,0,0,0,4]],[]]";
}

inline std::string Procsums() {
  return "[[0,4,99,1,\"java\",\"java -jar app.jar\",\"app\",0,\"Running\",1000,0,5000,2.500000,"
         "1048576,0,3,0,0,0,12,0,1,0,0,0,0,0,0,0.000000,0,"
         "[[0,\"10.0.0.2\",8080,\"10.0.0.7\",40000,1,1,1,1766294400.000000,0.000000,11,22,2,4,0]],"
         "[],[],[],[]]]";
}

// A system information file with `cpus` processors and "/" of `disk_mib`.
inline std::string SystemFile(const std::string& host, long disk_mib = 1000, int cpus = 1) {
  Json name = Json::string(host);
  std::string processors;
  for (int i = 0; i < cpus; ++i) {
    processors += std::string(i ? "," : "") + "{\"name\":\"Processor" + std::to_string(i) +
                  "\",\"speed\":\"2000\",\"model\":\"GenuineIntel: Xeon\"}";
  }
  return "{\"time\":{\"TimeTag\":\"2026-12-21T05:00:00:000Z\",\"TimeZone\":\"GMT+0000\"},"
         "\"CollectorVersion\":\"182\",\"OS\":\"Linux\",\"Uptime\":93784,"
         "\"description\":\"Linux " +
         host +
         " 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01) x86_64\","
         "\"CollectorId\":\"7\",\"Hostname\":" +
         json_dump(name) + ",\"Tenant\":\"1\",\"Processor\":[" + processors +
         "],\"Memory\":4096,\"SwapAndPhysicalTotal\":6144,\"Disk\":[{\"name\":\"/\","
         "\"storagetype\":\"FixedDisk\",\"fstype\":\"LinuxExt2\",\"units\":1048576,\"value\":" +
         std::to_string(disk_mib) +
         "}],\"NetworkDevice\":[{\"name\":\"eth0\",\"friendly_name\":\"eth0\",\"description\":"
         "\"eth0\",\"RxSpeed\":1000000000,\"TxSpeed\":1000000000,\"physical_address\":"
         "\"52:54:00:12:34:56\",\"oper_status\":\"up\",\"admin_status\":\"up\","
         "\"connector_present\":1,\"type\":6,\"IpAddress\":[\"10.0.0.1\",\"fe80::1\"],\"up\":"
         "\"1\"}]}";
}

inline std::string LogFile(const std::string& log, const std::string& text, long t, bool limited) {
  Json line = Json::string(text);
  return "{\"Version\" : \"1.0\",\"Messages\" : [{\"Log\" : \"" + log + "\",\"Events\" : [[" +
         json_dump(line) + ",\"syslog\",\"" + std::to_string(t) + "\"]]" +
         (limited ? ",\"Status\" : [\"EventLimitReached\"]" : "") + "}]" +
         (limited ? ",\"Status\" : [\"FileSizeLimitReached\"]" : "") + "}";
}

}  // namespace stand_in::test

#endif  // BRIVEX_PEERS_COLLECTOR_STORE_READER_TEST_SUPPORT_H
