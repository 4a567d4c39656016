// Process and transaction summaries: the snapshots of one process over a
// summary period, and of each of its sockets, folded into one record each
// and written as positional arrays into the "procsums" file.
//
//   ProcessSummaryMap map = zv_process_summary_map();
//   _process_summary_map_update(map, snapshot, now_ms);   // every period
//   for (auto& [key, s] : map) { s.calculate_avg_vals(); s.report(file); }
//
// A process is keyed by (pid, create_time), so a reused pid is another
// summary; a transaction by (socket_descriptor, accept_time). Both tables
// are capped (kZvMaxProcessSummaries per period, kZvMaxTransactionSummaries
// per process): what does not fit is left out of the table but still
// counted, in the process's transaction totals and responses, or in the
// map's count of processes left out (logged at the boundary). Counts are
// 32-bit inside. Used by the data collector thread only.
#ifndef BRIVEX_DATA_PROCESS_SUMMARY_H
#define BRIVEX_DATA_PROCESS_SUMMARY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "output/json_out.h"
#include "output/snapshots.h"

// ((second x 2) XOR first) >> 1 in unsigned 64-bit arithmetic.
struct pairhash {
  template <typename A, typename B>
  size_t operator()(const std::pair<A, B>& p) const {
    return static_cast<size_t>(((static_cast<uint64_t>(p.second) * 2) ^ static_cast<uint64_t>(p.first)) >> 1);
  }
};

// Table sizes: process summaries per period, transaction summaries per
// process.
inline constexpr size_t kZvMaxProcessSummaries = 20000;
inline constexpr size_t kZvMaxTransactionSummaries = 1000;

class TransactionSummary {
 public:
  void init_ts(const TransactionSnapshot& t);
  void update(const TransactionSnapshot& t);
  // [0, sock_ip, sock_port, peer_ip, peer_port, open, type, role, accept s,
  //  close s, sent, read, responses, total_response_time, non_intercepted]
  void report(_jsonOutFile* file) const;

  uint64_t accept_time = 0;
  uint64_t close_time = 0;
  uint64_t socket_descriptor = 0;
  uint64_t total_response_time = 0;
  uint32_t responses = 0;
  std::string sock_ip;
  std::string peer_ip;
  uint32_t sock_port = 0;
  uint32_t peer_port = 0;
  uint32_t thread_id = 0;
  int32_t type = 0;
  int32_t role = 0;
  bool open = false;
  bool non_intercepted = false;
  uint64_t sent = 0;
  uint64_t read = 0;
};

using TransactionKey = std::pair<uint64_t, uint64_t>;  // (socket_descriptor, accept_time)
using TransactionSummaryMap = std::unordered_map<TransactionKey, TransactionSummary, pairhash>;

class ProcessSummary {
 public:
  void init_ps(const ProcessSnapshot& s, unsigned long start_ms);
  // Nothing while count is 0 (never initialised).
  void update_ps(const ProcessSnapshot& s, unsigned long now_ms);
  // Means of the summed memory and file figures (at least two snapshots).
  void calculate_avg_vals();
  // One array; nothing below two snapshots, and nothing (logged) when the
  // interval is below one second.
  void report(_jsonOutFile* file) const;

  // CPU rate of the period as written (0 when it would not be written).
  double cpu_rate() const;

  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint64_t create_time = 0;
  uint32_t count = 0;
  uint64_t start_ms = 0;
  uint64_t last_ms = 0;
  std::string name;
  std::string command_line;
  std::string user;
  uint64_t exit_time = 0;
  bool running = true;
  uint32_t lib_ver = 0;
  uint64_t working_set = 0;
  uint64_t private_memory = 0;
  uint64_t file_entries = 0;
  uint64_t reserved = 0;
  // Distinct thread keys seen (tid | create_time << 32), sorted.
  std::vector<uint64_t> threads;
  TransactionSummaryMap transactions{10};
  uint32_t closed_transactions = 0;
  uint32_t transaction_total = 0;
  uint32_t transactions_left_out = 0;  // not in the table (cap), still counted
  uint32_t responses = 0;
  uint64_t total_response_time = 0;
  uint64_t first_cpu = 0, last_cpu = 0;
  uint64_t first_file_read = 0, last_file_read = 0;
  uint64_t first_file_write = 0, last_file_write = 0;
  uint64_t first_sock_read = 0, last_sock_read = 0;
  uint64_t first_sock_recv = 0, last_sock_recv = 0;
  uint64_t first_sock_write = 0, last_sock_write = 0;
  uint64_t first_sock_sends = 0, last_sock_sends = 0;

 private:
  void _update_threads(const ProcessSnapshot& s);
  void _update_transactions(const ProcessSnapshot& s);
  void _take_last(const ProcessSnapshot& s);
  bool averaged_ = false;
};

using ProcessKey = std::pair<uint32_t, uint64_t>;  // (pid, create_time)

// The process summaries of one period, with the count of processes that did
// not fit.
struct ProcessSummaryMap {
  ProcessSummaryMap();
  std::unordered_map<ProcessKey, ProcessSummary, pairhash> table;
  uint32_t left_out = 0;
};

// Looks (pid, create_time) up: update_ps the summary found, or init_ps a new
// one and insert it (when the table is full the process is counted in
// left_out instead).
void _process_summary_map_update(ProcessSummaryMap& map, const ProcessSnapshot& s,
                                 unsigned long now_ms);

// init_ps of s inserted into map unless its key is there (an existing key is
// kept) or the table is full (counted in left_out).
void _process_summary_map_start(ProcessSummaryMap& map, const ProcessSnapshot& s,
                                unsigned long now_ms);

#endif  // BRIVEX_DATA_PROCESS_SUMMARY_H
