// What the stand-in collector's store holds, read back for the web view:
// every upload under DIR/uploads parsed once into a small summary (its form
// fields, its files, the host it came from, the system sample or summary
// period it carries, its log sections, polled-data and JMX results), kept in
// a cache keyed by the upload's name and the identity of its directory
// (inode, modification time), so that a page over 10,000 uploads only parses
// what arrived since the last one.
//
//   stand_in::StoreReader reader(store_dir);
//   auto index = reader.refresh();              // thread-safe; a consistent view
//   for (const auto& u : index->uploads) ... u->host.collector_id ...
//   auto procs = reader.processes(*index->uploads.back());   // parsed on demand
//
// Uploads are read the way the agent writes them: the data directory in the
// old layout ("datafile" part, named members, numbers as quoted text), the
// split new layout ("datafile" = the positional system array, "processes",
// "polled_data", "jmx_data"), the summary layout ("datafile" = the system
// summary, "procsums"), system information files, log upload files
// ("logdata"), diagnostic archives and init files. Gzip parts are decoded.
// Nothing here follows a link: the upload directories and their files are
// opened below the store with O_NOFOLLOW, and only names that readdir listed
// are ever opened.
#ifndef BRIVEX_PEERS_COLLECTOR_STORE_READER_H
#define BRIVEX_PEERS_COLLECTOR_STORE_READER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peers/collector/json_lite.h"

namespace stand_in {

// Most bytes a decoded part may have; a larger one is cut and flagged.
inline constexpr size_t kMaxDecodedPart = 256u << 20;

// Decodes gzip data (every member); false when it is not valid gzip.
// `out` holds at most `limit` bytes; *cut is set when there was more.
bool gunzip(std::string_view data, std::string& out, size_t limit = kMaxDecodedPart,
            bool* cut = nullptr);

// A stored file that may be gzip: decoded when it starts with the gzip
// magic, as it is otherwise.
bool decode_part(std::string_view raw, std::string& out, bool* cut = nullptr);

// Unix seconds of an agent upload name ("brivex-2026-12-21-H05-M23-S20-US000123..."),
// found anywhere in `name`; nullopt when there is none.
std::optional<double> time_of_name(std::string_view name);

// A number of a data file: a JSON number, or a string holding one (the old
// layout quotes its numbers); `fallback` otherwise.
double number_of(const Json* v, double fallback = 0);
// A text member: the string, or "" for anything else.
std::string text_of(const Json* v);

enum class UploadKind { kData, kSummary, kSystem, kLog, kDiagnostic, kInit, kOther };
const char* kind_name(UploadKind kind);

// One processor, file system, disk or interface of a sample.
struct CpuSample {
  std::string name;
  double busy = 0;      // snapshots: cumulative user + kernel µs
  double total = 0;     // snapshots: cumulative user + kernel + idle µs
  double percent = -1;  // summaries: busy percent of the period; -1 unknown
};
struct NamedValues {
  std::string name;
  double a = 0;  // disks: available MiB; disk I/O: busy ms; interfaces: bytes received
  double b = 0;  // disks: file nodes in use (-1 unknown); interfaces: bytes sent
  double c = 0;  // disks: file nodes in all (-1 unknown)
};

// The system figures of one data upload: a snapshot (cumulative counters)
// or a summary period (figures of the period).
struct SystemSample {
  double time = 0;  // Unix seconds
  bool summary = false;
  double memory = -1;     // bytes in use; -1 unknown
  double swap_used = -1;  // bytes of swap in use; -1 unknown
  double load = -1;       // one-minute load average; -1 unknown
  double processes = -1;
  CpuSample total;
  std::vector<CpuSample> cpus;
  std::vector<NamedValues> disks;
  std::vector<NamedValues> disk_ios;
  bool disk_io_deltas = false;  // a.k.a. per period already (summaries)
  std::vector<NamedValues> nets;
  bool net_deltas = false;  // per period already (summaries without raw counters)
};

struct PolledResult {
  std::string name, value, collect_time;
  double ec = 0, groupid = 0;
};
struct JmxResult {
  std::string name, vm, output;
  double groupid = 0, pid = 0, millis = 0, error_code = 0;
};
struct LogEvent {
  std::string text, name;
  double time = 0;
};
struct LogSection {
  std::string log;                  // the log id as sent
  std::vector<LogEvent> events;     // the last kMaxEventsKept of the section
  size_t event_count = 0;           // events the section held
  std::vector<std::string> status;  // the section's "Status" members
};
inline constexpr size_t kMaxEventsKept = 200;

struct FilePart {
  std::string name;
  uint64_t size = 0;  // bytes as stored
  bool gzip = false;
};

struct HostIdentity {
  std::string collector_id, tenant, host_name, version;
};

struct UploadInfo {
  std::string name;  // directory name under uploads/
  uint64_t number = 0;
  double received = 0;  // Unix seconds (the directory's modification time)
  UploadKind kind = UploadKind::kOther;
  std::string layout;  // "old", "new", "summary" for data uploads
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<FilePart> files;
  HostIdentity host;
  std::string build;  // agent build (old-layout data files)
  std::optional<SystemSample> sample;
  std::string process_part;  // part that holds the processes ("" none)
  std::vector<PolledResult> polled;
  std::vector<JmxResult> jmx;
  std::vector<LogSection> logs;
  std::vector<std::string> file_status;                         // a log file's own "Status"
  std::vector<std::pair<std::string, double>> disk_totals;      // system files: mount point, MiB
  std::vector<std::pair<std::string, std::string>> disk_types;  // system files: mount point, fstype
  std::string error;                                            // what could not be read

  const std::string* field(std::string_view name) const;
  bool has_file(std::string_view name) const;
};

struct ProcessTransaction {
  std::string status, type, role, sock, peer;
  double sent = 0, read = 0, responses = 0;
};
struct ProcessRow {
  double pid = 0, ppid = 0;
  std::string user, name, command_line, status;
  double cpu_us = -1;      // cumulative CPU µs (snapshots)
  double cpu_rate = -1;    // the summary's rate of the period
  double resident = 0;     // bytes
  double create_time = 0;  // µs since 1601 (identifies the process with pid)
  std::vector<ProcessTransaction> transactions;
};
struct ProcessTable {
  std::vector<ProcessRow> rows;
  std::string error;
};

struct StoreIndex {
  std::vector<std::shared_ptr<const UploadInfo>> uploads;  // by number
  std::vector<std::string> registered;                     // collector ids of collectors.json
};

class StoreReader {
 public:
  explicit StoreReader(std::string store_dir);

  const std::string& dir() const { return dir_; }

  // Lists DIR/uploads, parses uploads not seen before (or whose directory
  // changed) and drops those that vanished. Thread-safe.
  std::shared_ptr<const StoreIndex> refresh();

  // The processes of a data upload, parsed on first use (a few are cached).
  std::shared_ptr<const ProcessTable> processes(const UploadInfo& upload);

  // The whole decoded file `part` of upload `upload`, when both are names
  // that the store lists (never a path); false otherwise.
  bool read_part(const std::string& upload, const std::string& part, std::string& out,
                 bool decode = true) const;

  // Parsing one upload directory (exposed for tests).
  static std::shared_ptr<UploadInfo> parse_upload(int uploads_fd, const std::string& name);

 private:
  struct Entry {
    uint64_t ino = 0;
    int64_t mtime_ns = 0;
    std::shared_ptr<const UploadInfo> info;
  };

  std::string dir_;
  std::mutex mutex_;  // guards everything below
  std::map<std::string, Entry> entries_;
  // DIR/uploads as it was at the last listing: when it has not changed
  // since (and did not change just before that listing), no upload came or
  // went and the listing is not repeated.
  uint64_t uploads_ino_ = 0;
  int64_t uploads_mtime_ns_ = -1;
  int64_t listed_at_ns_ = 0;
  std::shared_ptr<const StoreIndex> index_;
  std::map<std::string, std::shared_ptr<const ProcessTable>> processes_;  // by upload name
};

}  // namespace stand_in

#endif  // BRIVEX_PEERS_COLLECTOR_STORE_READER_H
