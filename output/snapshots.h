// Snapshot records: one sample of the system, of a process, or of a polled
// or JMX result, and how each writes itself to a _jsonOutFile.
//
// Every record writes in one of two layouts:
//   - old (DATAFILE_FORMAT_OLD): JSON objects with named members, used in
//     the combined "datafile.json";
//   - new (DATAFILE_FORMAT_NEW): positional JSON arrays without member names
//     whose first element is the record's layout version, used in the split
//     data files and the summary files. The versions of SystemSnapshot,
//     NetworkDeviceSnapshot, PolledDataSnapshot and JmxSnapshot come from
//     jvl_output_t; every other record writes version 0.
//
//   ProcessSnapshot p;               // running and is_64bit default to true
//   p.pid = 42; p.name = "sshd";
//   p.report(w, DATAFILE_FORMAT_NEW);  // one array at w's current position
//
// Each report writes exactly one JSON value at the writer's position, except
// SystemSnapshot in the old layout, which writes two members ("SystemInfo",
// "SystemSnapshot") into the object open at the time. Reports never fail:
// output errors are the writer's. Records are plain values owned by their
// filler and used by one thread.
#ifndef BRIVEX_OUTPUT_SNAPSHOTS_H
#define BRIVEX_OUTPUT_SNAPSHOTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "output/json_out.h"

// Layout of a report.
enum DatafileFormatType : int {
  DATAFILE_FORMAT_OLD = 0,  // named members
  DATAFILE_FORMAT_NEW = 1,  // positional arrays headed by a version
};

// Which letters _get_file_attributes answers.
enum FileAttributeType : int {
  FILE_ATTRIBUTE_TYPE_ACCESS = 1,
  FILE_ATTRIBUTE_TYPE_SHARING = 2,
};

// The access or sharing letters of an intercept-library open-flag word
// ("r", "cd", ...). The text lives in a buffer of the calling thread that is
// reused by its next call: copy it out at once.
const char* _get_file_attributes(unsigned long open_flags, FileAttributeType type);

// ---- Parts of the system snapshot ----------------------------------------------

struct ProcessorSnapshot {
  std::string name;  // "Processor%d", counted from 0 in kernel order
  uint64_t idle_time = 0;
  uint64_t kernel_time = 0;
  uint64_t user_time = 0;  // CPU microseconds of this processor

  void report(_jsonOutFile* file, DatafileFormatType format) const;
};

struct DiskSnapshot {
  std::string name;         // mount point
  uint64_t value = 0;       // MiB available to unprivileged users
  uint64_t inode_max = 0;   // total file nodes
  uint64_t inode_used = 0;  // total minus free file nodes

  void report(_jsonOutFile* file, DatafileFormatType format) const;
};

struct DiskIOSnapshot {
  std::string name;                // device name
  uint64_t io_time = 0;            // cumulative busy ms
  uint32_t weighted_io_time = 0;   // cumulative queue length x ms

  void report(_jsonOutFile* file, DatafileFormatType format) const;
};

struct NetworkDeviceSnapshot {
  std::string name;
  int32_t status = 0;  // 1 up, 2 down
  // Cumulative counters.
  uint64_t recv = 0;
  uint64_t sent = 0;
  uint64_t rx_errors = 0;
  uint64_t tx_errors = 0;
  uint64_t rx_discards = 0;
  uint64_t tx_discards = 0;
  uint64_t rx_ucast_pkts = 0;
  uint64_t tx_ucast_pkts = 0;
  uint64_t rx_multicast = 0;
  uint64_t tx_multicast = 0;
  uint64_t rx_broadcast = 0;
  uint64_t tx_broadcast = 0;

  // version: the NetworkDeviceSnapshot version (0 in the old layout); above
  // 0 the new layout adds the multicast and broadcast counters.
  void report(_jsonOutFile* file, DatafileFormatType format, int version) const;
};

struct TvtSnapshot {
  std::string first;
  std::string second;
  std::string third;

  void report(_jsonOutFile* file) const;  // one layout: [first, second, third]
};

struct StatsdSnapshot {
  std::string value;

  void report(_jsonOutFile* file, DatafileFormatType format) const;
};

// One sample of the whole system (filled by the system snapshot collection).
struct SystemSnapshot {
  std::string collector_id;
  std::string host_name;
  std::string version;       // "0.182.0"
  std::string build;         // "98a03621"
  std::string os;
  std::string os_type;
  std::string time;          // wall time in whole Unix seconds, decimal
  uint32_t last_rx_status = 0;
  std::string name;          // "SYSTEM"
  uint32_t flags = 0;
  uint64_t memory = 0;                  // physical memory in use, bytes
  uint64_t swap_and_physical_used = 0;  // swap in use + memory, bytes
  uint64_t kernel_time = 0;             // CPU us, all processors
  uint64_t user_time = 0;
  uint64_t idle_time = 0;
  uint32_t process_count = 0;
  uint32_t thread_count = 0;
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
  uint32_t page_faults = 0;             // major page faults
  uint32_t context_switches = 0;
  std::vector<ProcessorSnapshot> processors;
  std::vector<DiskSnapshot> disks;
  std::vector<DiskIOSnapshot> disk_ios;
  std::vector<NetworkDeviceSnapshot> network_devices;
  std::vector<TvtSnapshot> tvts;        // stays empty
  uint64_t uptime = 0;                  // seconds since boot
  uint64_t collection_duration_us = 0;
  uint32_t processor_qdepth = 0;
  std::string load_average;

  // Nothing for a null writer; otherwise _report_old or _report_new.
  void report(_jsonOutFile* file, DatafileFormatType format, const jvl_output_t& jvl) const;

 private:
  void _report_old(_jsonOutFile* file) const;
  void _report_new(_jsonOutFile* file, const jvl_output_t& jvl) const;
};

// ---- Parts of a process snapshot -----------------------------------------------

struct TransactionSnapshot {
  bool open = false;
  uint32_t sock_flags = 0;
  uint64_t accept_time = 0;  // wall 100-ns units since 1601
  uint64_t close_time = 0;   // 0 while open
  uint16_t peer_port = 0;
  uint16_t sock_port = 0;
  uint64_t sent = 0;
  uint64_t read = 0;
  uint32_t thread_id = 0;
  uint64_t socket_descriptor = 0;
  int32_t type = 3;          // 1 TCP, 2 named pipe, 0 UDP, 3 unknown
  int32_t role = 2;          // 0 client, 1 server, 2 unknown
  uint32_t responses = 0;
  uint64_t total_response_time = 0;
  std::string detail;        // empty in this system
  std::string peer_ip;
  std::string sock_ip;
  bool non_intercepted = false;
  uint64_t inode = 0;        // of a Unix-domain socket
  bool is_unix = false;

  void report(_jsonOutFile* file, DatafileFormatType format) const;

 private:
  void _report_old(_jsonOutFile* file) const;
  void _report_new(_jsonOutFile* file) const;
};

struct ThreadSnapshot {
  uint64_t user_time = 0;    // us
  uint64_t exit_time = 0;    // wall us; 0 while alive
  uint64_t kernel_time = 0;  // us
  uint32_t tid = 0;
  uint64_t stack_size = 0;   // bytes
  uint64_t create_time = 0;  // wall us

  void report(_jsonOutFile* file, DatafileFormatType format) const;
};

struct FileSnapshot {
  bool moved = false;       // a move of a file to new_name
  uint64_t open_flags = 0;  // access and sharing bits
  std::string name;
  std::string new_name;

  // One layout: ["m", name, new_name] or ["o", name, access, sharing].
  void report(_jsonOutFile* file) const;
};

// One sample of one process.
struct ProcessSnapshot {
  std::vector<TransactionSnapshot> transactions;
  std::vector<ThreadSnapshot> threads;
  std::vector<FileSnapshot> files;
  std::vector<FileSnapshot> file_monitor;
  std::string name;
  std::string command_line;
  std::string user;          // "unknown" when the owner has no name
  bool running = true;
  uint64_t pid = 0;
  uint64_t ppid = 0;
  uint64_t create_time = 0;  // wall 100-ns units since 1601
  uint64_t exit_time = 0;    // 0 while running
  uint64_t user_time = 0;    // CPU us
  uint64_t kernel_time = 0;
  uint64_t sock_read = 0;
  uint64_t sock_write = 0;
  uint64_t sock_sends = 0;
  uint64_t sock_recv = 0;
  uint64_t working_set = 0;     // bytes
  uint64_t private_memory = 0;  // bytes
  uint64_t page_fault_count = 0;
  uint64_t file_read = 0;
  uint64_t file_write = 0;
  uint32_t lib_ver = 0;         // 0: not intercepted
  uint64_t process_flags = 0;
  uint64_t minor_faults = 0;
  uint64_t reserved = 0;
  bool is_64bit = true;
  bool suppressed = false;

  // Known only from the operating system (no intercept library).
  bool is_nipd() const { return lib_ver == 0; }

  void report(_jsonOutFile* file, DatafileFormatType format) const;

 private:
  void _report_old(_jsonOutFile* file) const;
  void _report_new(_jsonOutFile* file) const;
};

// ---- Polled results --------------------------------------------------------------

struct PolledDataSnapshot {
  int32_t ec = 0;            // exit code of the command
  std::string name;
  std::string value;         // the command's output
  std::string collect_time;  // UTC "%04d:%02d:%02d:%02d:%02d:%02d:%06ld"
  uint64_t groupid = 0;

  // The new layout carries groupid only from version 1 on.
  void report(_jsonOutFile* file, DatafileFormatType format, const jvl_output_t& jvl) const;
};

struct JmxSnapshot {
  std::string name;
  uint64_t groupid = 0;
  uint64_t pid = 0;
  std::string virtual_machine_name;
  uint64_t millis_since_1970 = 0;
  int64_t error_code = 0;    // written as an unsigned 64-bit number
  std::string output;

  void report(_jsonOutFile* file, const jvl_output_t& jvl) const;  // one layout
};

#endif  // BRIVEX_OUTPUT_SNAPSHOTS_H
