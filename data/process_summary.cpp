#include "data/process_summary.h"

#include <algorithm>

#include "base/logging.h"
#include "base/time_utils.h"
#include "data/system_summary.h"

namespace {

uint64_t _thread_key(const ThreadSnapshot& t) {
  return static_cast<uint64_t>(t.tid) | (t.create_time << 32);
}

}  // namespace

// ---- TransactionSummary ----------------------------------------------------------------

void TransactionSummary::init_ts(const TransactionSnapshot& t) {
  accept_time = t.accept_time;
  close_time = t.close_time;
  socket_descriptor = t.socket_descriptor;
  total_response_time = t.total_response_time;
  responses = t.responses;
  sock_ip = t.sock_ip;
  peer_ip = t.peer_ip;
  sock_port = t.sock_port;
  peer_port = t.peer_port;
  thread_id = t.thread_id;
  type = t.type;
  role = t.role;
  open = t.open;
  non_intercepted = t.non_intercepted;
  sent = t.sent;
  read = t.read;
}

void TransactionSummary::update(const TransactionSnapshot& t) {
  close_time = t.close_time;
  total_response_time += t.total_response_time;
  responses += t.responses;
  open = t.open;
  sent += t.sent;
  read += t.read;
}

void TransactionSummary::report(_jsonOutFile* file) const {
  zv_jsonArrayOpen(file);
  zv_jsonU64Value(file, 0);
  zv_jsonEscapeStringValue(file, sock_ip.c_str());
  zv_jsonU64Value(file, sock_port);
  zv_jsonEscapeStringValue(file, peer_ip.c_str());
  zv_jsonU64Value(file, peer_port);
  zv_jsonU64Value(file, open ? 1 : 0);
  // Widened with their sign, written unsigned.
  zv_jsonU64Value(file, static_cast<uint64_t>(static_cast<int64_t>(type)));
  zv_jsonU64Value(file, static_cast<uint64_t>(static_cast<int64_t>(role)));
  zv_jsonDoubleValue(file, zv_convert_windows_100ns_to_unix_sec(accept_time));
  zv_jsonDoubleValue(file, zv_convert_windows_100ns_to_unix_sec(close_time));
  zv_jsonU64Value(file, sent);
  zv_jsonU64Value(file, read);
  zv_jsonU64Value(file, responses);
  zv_jsonU64Value(file, total_response_time);
  zv_jsonU64Value(file, non_intercepted ? 1 : 0);
  zv_jsonArrayClose(file);
}

// ---- ProcessSummary --------------------------------------------------------------------

void ProcessSummary::init_ps(const ProcessSnapshot& s, unsigned long start) {
  pid = static_cast<uint32_t>(s.pid);
  ppid = static_cast<uint32_t>(s.ppid);
  create_time = s.create_time;
  count = 1;
  start_ms = start;
  last_ms = start;
  name = s.name;
  command_line = s.command_line;
  user = s.user;
  working_set = s.working_set;
  private_memory = s.private_memory;
  file_entries = s.files.size();
  reserved = 0;
  threads.clear();
  transactions.clear();
  closed_transactions = 0;
  transaction_total = 0;
  transactions_left_out = 0;
  responses = 0;
  total_response_time = 0;
  averaged_ = false;
  _take_last(s);
  first_cpu = last_cpu;
  first_file_read = last_file_read;
  first_file_write = last_file_write;
  first_sock_read = last_sock_read;
  first_sock_recv = last_sock_recv;
  first_sock_write = last_sock_write;
  first_sock_sends = last_sock_sends;
  _update_threads(s);
  _update_transactions(s);
}

void ProcessSummary::update_ps(const ProcessSnapshot& s, unsigned long now_ms) {
  if (count == 0) return;
  ++count;
  last_ms = now_ms;
  working_set += s.working_set;
  private_memory += s.private_memory;
  file_entries += s.files.size();
  transaction_total = closed_transactions + static_cast<uint32_t>(s.transactions.size());
  _take_last(s);
  _update_threads(s);
  _update_transactions(s);
}

void ProcessSummary::_take_last(const ProcessSnapshot& s) {
  exit_time = s.exit_time;
  running = s.running;
  lib_ver = s.lib_ver;
  last_cpu = (s.user_time + s.kernel_time) / 10;
  last_file_read = s.file_read;
  last_file_write = s.file_write;
  last_sock_read = s.sock_read;
  last_sock_recv = s.sock_recv;
  last_sock_write = s.sock_write;
  last_sock_sends = s.sock_sends;
}

void ProcessSummary::_update_threads(const ProcessSnapshot& s) {
  // Mostly the same threads period after period: a binary search each, and
  // one merge of the new ones.
  const size_t known = threads.size();
  for (const ThreadSnapshot& t : s.threads) {
    const uint64_t key = _thread_key(t);
    if (!std::binary_search(threads.begin(), threads.begin() + static_cast<std::ptrdiff_t>(known), key)) {
      threads.push_back(key);
    }
  }
  if (threads.size() == known) return;
  std::sort(threads.begin() + static_cast<std::ptrdiff_t>(known), threads.end());
  std::inplace_merge(threads.begin(), threads.begin() + static_cast<std::ptrdiff_t>(known), threads.end());
  threads.erase(std::unique(threads.begin(), threads.end()), threads.end());
}

void ProcessSummary::_update_transactions(const ProcessSnapshot& s) {
  for (const TransactionSnapshot& t : s.transactions) {
    const TransactionKey key(t.socket_descriptor, t.accept_time);
    auto found = transactions.find(key);
    if (found != transactions.end()) {
      found->second.update(t);
    } else if (transactions.size() < kZvMaxTransactionSummaries) {
      transactions[key].init_ts(t);
    } else {
      if (transactions_left_out++ == 0) {
        zv_log(ZV_LOG_WARN, 300,
               "transaction summaries of %s capped at %zu: the others count only in its totals",
               name.c_str(), kZvMaxTransactionSummaries);
      }
    }
    responses += t.responses;
    total_response_time += t.total_response_time;
    if (!t.open) ++closed_transactions;
  }
}

void ProcessSummary::calculate_avg_vals() {
  if (count < 2 || averaged_) return;
  working_set /= count;
  private_memory /= count;
  file_entries /= count;
  reserved /= count;
  averaged_ = true;
}

double ProcessSummary::cpu_rate() const {
  if (count < 2 || last_ms < start_ms + 1000) return 0;
  const double interval = static_cast<double>(last_ms - start_ms);
  const uint64_t cpu = last_cpu >= first_cpu ? last_cpu - first_cpu : 0;
  return static_cast<double>(cpu) / interval / 10.0;
}

void ProcessSummary::report(_jsonOutFile* file) const {
  if (count < 2) return;
  const double interval = last_ms >= start_ms ? static_cast<double>(last_ms - start_ms) : 0.0;
  if (interval < 1000) {
    zv_log(ZV_LOG_ERR, 0, "unexpected process summary interval, %s, %f, %u", name.c_str(), interval,
           count);
    return;
  }
  const char* owner = name.c_str();
  const uint64_t cpu = zv_summary_delta(last_cpu, first_cpu, "cpu", owner);
  const double rate = static_cast<double>(cpu) / interval / 10.0;
  const double mean_response =
      responses == 0 ? 0.0 : static_cast<double>(total_response_time) / static_cast<double>(responses);
  zv_jsonArrayOpen(file);
  zv_jsonU64Value(file, 0);
  zv_jsonU64Value(file, count);
  zv_jsonU64Value(file, pid);
  zv_jsonU64Value(file, ppid);
  zv_jsonEscapeStringValue(file, name.c_str());
  zv_jsonEscapeStringValue(file, command_line.c_str());
  zv_jsonEscapeStringValue(file, user.c_str());
  zv_jsonU64Value(file, lib_ver);
  zv_jsonStringValue(file, running ? "Running" : "Exited");
  zv_jsonU64Value(file, create_time / 10);
  zv_jsonU64Value(file, exit_time / 10);
  zv_jsonU64Value(file, cpu);
  zv_jsonDoubleValue(file, rate);
  zv_jsonU64Value(file, working_set);
  zv_jsonU64Value(file, private_memory);
  zv_jsonU64Value(file, file_entries);
  zv_jsonU64Value(file, zv_summary_delta(last_file_read, first_file_read, "file_read", owner));
  zv_jsonU64Value(file, zv_summary_delta(last_file_write, first_file_write, "file_write", owner));
  zv_jsonU64Value(file, reserved);
  zv_jsonU64Value(file, threads.size());
  zv_jsonU64Value(file, closed_transactions);
  zv_jsonU64Value(file, transaction_total);
  zv_jsonU64Value(file, zv_summary_delta(last_sock_read, first_sock_read, "sock_read", owner));
  zv_jsonU64Value(file, zv_summary_delta(last_sock_recv, first_sock_recv, "sock_recv", owner));
  zv_jsonU64Value(file, zv_summary_delta(last_sock_write, first_sock_write, "sock_write", owner));
  zv_jsonU64Value(file, zv_summary_delta(last_sock_sends, first_sock_sends, "sock_sends", owner));
  zv_jsonU64Value(file, total_response_time);
  zv_jsonU64Value(file, responses);
  zv_jsonDoubleValue(file, mean_response);
  zv_jsonU64Value(file, 0);
  zv_jsonArrayOpen(file);
  for (const auto& entry : transactions) entry.second.report(file);
  zv_jsonArrayClose(file);
  for (int i = 0; i < 4; ++i) {
    zv_jsonArrayOpen(file);
    zv_jsonArrayClose(file);
  }
  zv_jsonArrayClose(file);
}

// ---- The map ---------------------------------------------------------------------------

ProcessSummaryMap::ProcessSummaryMap() : table(10) { table.max_load_factor(1.0f); }

void _process_summary_map_update(ProcessSummaryMap& map, const ProcessSnapshot& s,
                                 unsigned long now_ms) {
  const ProcessKey key(static_cast<uint32_t>(s.pid), s.create_time);
  auto found = map.table.find(key);
  if (found != map.table.end()) {
    found->second.update_ps(s, now_ms);
    return;
  }
  if (map.table.size() >= kZvMaxProcessSummaries) {
    ++map.left_out;
    return;
  }
  map.table[key].init_ps(s, now_ms);
}

void _process_summary_map_start(ProcessSummaryMap& map, const ProcessSnapshot& s,
                                unsigned long now_ms) {
  const ProcessKey key(static_cast<uint32_t>(s.pid), s.create_time);
  if (map.table.count(key) != 0) return;
  if (map.table.size() >= kZvMaxProcessSummaries) {
    ++map.left_out;
    return;
  }
  map.table[key].init_ps(s, now_ms);
}
