#include "output/snapshots.h"

#include <initializer_list>

#include "base/time_utils.h"

namespace {

inline void _u(_jsonOutFile* w, uint64_t value) { zv_jsonU64Value(w, value); }
// A run of numbers, written in one go.
inline void _us(_jsonOutFile* w, std::initializer_list<uint64_t> values) {
  zv_jsonU64Values(w, values.begin(), values.size());
}
inline void _text(_jsonOutFile* w, const std::string& value) { zv_jsonStringValue(w, value.c_str()); }
inline void _escaped(_jsonOutFile* w, const std::string& value) { zv_jsonEscapeStringValue(w, value.c_str()); }

inline void _named_u(_jsonOutFile* w, const char* name, uint64_t value) { zv_jsonNamedU64Value(w, name, value); }
inline void _named_text(_jsonOutFile* w, const char* name, const char* value) {
  zv_jsonNamedStringValue(w, name, value);
}
inline void _named_text(_jsonOutFile* w, const char* name, const std::string& value) {
  zv_jsonNamedStringValue(w, name, value.c_str());
}
inline void _named_escaped(_jsonOutFile* w, const char* name, const std::string& value) {
  zv_jsonNamedEscapeStringValue(w, name, value.c_str());
}

inline void _empty_array(_jsonOutFile* w) {
  zv_jsonArrayOpen(w);
  zv_jsonArrayClose(w);
}

inline void _named_empty_array(_jsonOutFile* w, const char* name) {
  zv_jsonMemberName(w, name);
  _empty_array(w);
}

// Each element of a list in one array.
template <typename List, typename Report>
void _array(_jsonOutFile* w, const List& list, Report report) {
  zv_jsonArrayOpen(w);
  for (const auto& item : list) report(item);
  zv_jsonArrayClose(w);
}

bool _is_old(DatafileFormatType format) { return format == DATAFILE_FORMAT_OLD; }

const char* _status_text(bool running) { return running ? "Running" : "Exited"; }

const char* _transaction_type(int32_t type) {
  switch (type) {
    case 1: return "TCP";
    case 2: return "NamedPipe";
    case 0: return "UDP";
    default: return "Unknown";
  }
}

const char* _transaction_role(int32_t role) {
  switch (role) {
    case 0: return "Client";
    case 1: return "Server";
    default: return "Unknown";
  }
}

struct AttributeLetter {
  FileAttributeType type;
  unsigned long mask;
  char letter;
};

constexpr AttributeLetter kAttributeLetters[] = {
    {FILE_ATTRIBUTE_TYPE_ACCESS, 0x1, 'r'},     {FILE_ATTRIBUTE_TYPE_ACCESS, 0x2, 'w'},
    {FILE_ATTRIBUTE_TYPE_ACCESS, 0x4, 'c'},     {FILE_ATTRIBUTE_TYPE_ACCESS, 0x8, 't'},
    {FILE_ATTRIBUTE_TYPE_ACCESS, 0x10, 'a'},    {FILE_ATTRIBUTE_TYPE_ACCESS, 0x20, 'e'},
    {FILE_ATTRIBUTE_TYPE_ACCESS, 0x4000, 'x'},  {FILE_ATTRIBUTE_TYPE_SHARING, 0x40, 'r'},
    {FILE_ATTRIBUTE_TYPE_SHARING, 0x80, 'w'},   {FILE_ATTRIBUTE_TYPE_SHARING, 0x100, 'c'},
    {FILE_ATTRIBUTE_TYPE_SHARING, 0x400, 'd'},  {FILE_ATTRIBUTE_TYPE_SHARING, 0x800, 's'},
    {FILE_ATTRIBUTE_TYPE_SHARING, 0x1000, 'd'}, {FILE_ATTRIBUTE_TYPE_SHARING, 0x2000, 'N'},
};

}  // namespace

const char* _get_file_attributes(unsigned long open_flags, FileAttributeType type) {
  thread_local char letters[sizeof kAttributeLetters / sizeof kAttributeLetters[0] + 1];
  if ((open_flags & 0x100) && (open_flags & 0x200)) open_flags |= 0x400;
  size_t n = 0;
  for (const auto& row : kAttributeLetters) {
    if (row.type == type && (row.mask & open_flags) != 0) letters[n++] = row.letter;
  }
  letters[n] = '\0';
  return letters;
}

// ---- Parts of the system snapshot ------------------------------------------------

void ProcessorSnapshot::report(_jsonOutFile* w, DatafileFormatType format) const {
  if (_is_old(format)) {
    zv_jsonObjectOpen(w);
    _named_text(w, "Name", name);
    _named_u(w, "KernelTime", kernel_time);
    _named_u(w, "UserTime", user_time);
    _named_u(w, "IdleTime", idle_time);
    zv_jsonObjectClose(w);
    return;
  }
  zv_jsonArrayOpen(w);
  _u(w, 0);
  _u(w, idle_time);
  _text(w, name);
  _u(w, kernel_time);
  _u(w, user_time);
  zv_jsonArrayClose(w);
}

void DiskSnapshot::report(_jsonOutFile* w, DatafileFormatType format) const {
  if (_is_old(format)) {
    zv_jsonObjectOpen(w);
    _named_escaped(w, "name", name);
    _named_u(w, "value", value);
    _named_u(w, "inodeMax", inode_max);
    _named_u(w, "inodeUsed", inode_used);
    zv_jsonObjectClose(w);
    return;
  }
  zv_jsonArrayOpen(w);
  _u(w, 0);
  _escaped(w, name);
  _u(w, value);
  zv_jsonStringValue(w, "");
  _u(w, inode_max);
  _u(w, inode_used);
  zv_jsonArrayClose(w);
}

void DiskIOSnapshot::report(_jsonOutFile* w, DatafileFormatType format) const {
  if (_is_old(format)) {
    zv_jsonObjectOpen(w);
    _named_escaped(w, "Name", name);
    _named_u(w, "IOTime", io_time);
    _named_u(w, "WeightedIOTime", weighted_io_time);
    zv_jsonObjectClose(w);
    return;
  }
  zv_jsonArrayOpen(w);
  _u(w, 0);
  _escaped(w, name);
  _u(w, io_time);
  _u(w, weighted_io_time);
  zv_jsonArrayClose(w);
}

void NetworkDeviceSnapshot::report(_jsonOutFile* w, DatafileFormatType format, int version) const {
  const uint64_t up = status == 1 ? 1 : 0;
  if (_is_old(format)) {
    zv_jsonObjectOpen(w);
    _named_escaped(w, "Name", name);
    _named_u(w, "Recv", recv);
    _named_u(w, "Sent", sent);
    _named_u(w, "up", up);
    _named_u(w, "RxErrors", rx_errors);
    _named_u(w, "TxErrors", tx_errors);
    _named_u(w, "RxDiscards", rx_discards);
    _named_u(w, "TxDiscards", tx_discards);
    _named_u(w, "RxUcastPkts", rx_ucast_pkts);
    _named_u(w, "TxUcastPkts", tx_ucast_pkts);
    zv_jsonObjectClose(w);
    return;
  }
  zv_jsonArrayOpen(w);
  _u(w, static_cast<uint64_t>(version));
  _escaped(w, name);
  _u(w, recv);
  _u(w, sent);
  _u(w, rx_errors);
  _u(w, tx_errors);
  _u(w, rx_discards);
  _u(w, tx_discards);
  _u(w, rx_ucast_pkts);
  _u(w, tx_ucast_pkts);
  _u(w, up);
  if (version > 0) {
    _u(w, rx_multicast);
    _u(w, tx_multicast);
    _u(w, rx_broadcast);
    _u(w, tx_broadcast);
  }
  zv_jsonArrayClose(w);
}

void TvtSnapshot::report(_jsonOutFile* w) const {
  zv_jsonArrayOpen(w);
  _text(w, first);
  _text(w, second);
  _text(w, third);
  zv_jsonArrayClose(w);
}

void StatsdSnapshot::report(_jsonOutFile* w, DatafileFormatType format) const {
  if (_is_old(format)) {
    zv_jsonObjectOpen(w);
    _named_escaped(w, "value", value);
    zv_jsonObjectClose(w);
    return;
  }
  _escaped(w, value);
}

// ---- SystemSnapshot -------------------------------------------------------------------

void SystemSnapshot::report(_jsonOutFile* w, DatafileFormatType format, const jvl_output_t& jvl) const {
  if (w == nullptr) return;
  if (_is_old(format)) {
    _report_old(w);
  } else {
    _report_new(w, jvl);
  }
}

void SystemSnapshot::_report_old(_jsonOutFile* w) const {
  zv_jsonMemberName(w, "SystemInfo");
  zv_jsonObjectOpen(w);
  _named_escaped(w, "CollectorID", collector_id);
  _named_text(w, "OS", os);
  _named_text(w, "OSType", os_type);
  _named_escaped(w, "HostName", host_name);
  _named_u(w, "LastRxStatus", last_rx_status);
  _named_text(w, "time", time);
  _named_text(w, "timezone", "GMT+0000");
  _named_text(w, "Version", version);
  _named_text(w, "Build", build);
  zv_jsonObjectClose(w);

  zv_jsonMemberName(w, "SystemSnapshot");
  zv_jsonObjectOpen(w);
  _named_text(w, "Name", name);
  _named_u(w, "CollectionDurationInUs", collection_duration_us);
  _named_u(w, "Memory", memory);
  _named_u(w, "SwapAndPhysicalUsed", swap_and_physical_used);
  _named_u(w, "Flags", flags);
  _named_u(w, "KernelTime", kernel_time);
  _named_u(w, "UserTime", user_time);
  _named_u(w, "IdleTime", idle_time);
  _named_u(w, "Uptime", uptime);
  _named_u(w, "ProcessorQDepth", processor_qdepth);
  zv_jsonMemberName(w, "Processor");
  _array(w, processors, [w](const ProcessorSnapshot& p) { p.report(w, DATAFILE_FORMAT_OLD); });
  _named_text(w, "LoadAverage", load_average);
  _named_u(w, "ProcessCount", process_count);
  _named_u(w, "ThreadCount", thread_count);
  _named_u(w, "ReadBytes", read_bytes);
  _named_u(w, "WriteBytes", write_bytes);
  _named_u(w, "PageFaults", page_faults);
  _named_u(w, "ContextSwitches", context_switches);
  zv_jsonMemberName(w, "Disk");
  _array(w, disks, [w](const DiskSnapshot& d) { d.report(w, DATAFILE_FORMAT_OLD); });
  zv_jsonMemberName(w, "DiskIO");
  _array(w, disk_ios, [w](const DiskIOSnapshot& d) { d.report(w, DATAFILE_FORMAT_OLD); });
  zv_jsonMemberName(w, "NetworkDevice");
  _array(w, network_devices, [w](const NetworkDeviceSnapshot& n) { n.report(w, DATAFILE_FORMAT_OLD, 0); });
  zv_jsonObjectClose(w);
}

void SystemSnapshot::_report_new(_jsonOutFile* w, const jvl_output_t& jvl) const {
  const uint64_t v = jvl.SystemSnapshot;
  const int network_version = jvl.NetworkDeviceSnapshot;
  zv_jsonArrayOpen(w);
  _u(w, v);
  _text(w, name);
  _text(w, os);
  _escaped(w, host_name);
  _u(w, memory);
  _u(w, kernel_time);
  _u(w, user_time);
  _u(w, idle_time);
  _u(w, 0);
  _u(w, 0);
  _array(w, processors, [w](const ProcessorSnapshot& p) { p.report(w, DATAFILE_FORMAT_NEW); });
  _u(w, process_count);
  _u(w, thread_count);
  _u(w, read_bytes);
  _u(w, write_bytes);
  _u(w, page_faults);
  _u(w, context_switches);
  _array(w, disks, [w](const DiskSnapshot& d) { d.report(w, DATAFILE_FORMAT_NEW); });
  _array(w, disk_ios, [w](const DiskIOSnapshot& d) { d.report(w, DATAFILE_FORMAT_NEW); });
  _array(w, network_devices,
         [w, network_version](const NetworkDeviceSnapshot& n) { n.report(w, DATAFILE_FORMAT_NEW, network_version); });
  _empty_array(w);
  _u(w, uptime);
  _u(w, collection_duration_us);
  _escaped(w, load_average);
  if (v != 0) {
    _u(w, processor_qdepth);
    _u(w, swap_and_physical_used);
  }
  zv_jsonArrayClose(w);
}

// ---- Parts of a process snapshot ---------------------------------------------------

void TransactionSnapshot::report(_jsonOutFile* w, DatafileFormatType format) const {
  if (_is_old(format)) {
    _report_old(w);
  } else {
    _report_new(w);
  }
}

void TransactionSnapshot::_report_old(_jsonOutFile* w) const {
  char accept_text[64];
  char close_text[64];
  zv_time_to_string(accept_time, accept_text, sizeof accept_text);
  zv_time_to_string(close_time, close_text, sizeof close_text);

  zv_jsonObjectOpen(w);
  _named_u(w, "SD", socket_descriptor);
  if (non_intercepted) _named_text(w, "NonInterceptedSocket", "True");
  _named_text(w, "Status", open ? "Open" : "Closed");
  _named_text(w, "Type", _transaction_type(type));
  _named_text(w, "Socket", _transaction_role(role));
  _named_text(w, "TransAcceptTime", accept_text);
  _named_text(w, "TransCloseTime", close_text);
  _named_escaped(w, "SockIP", sock_ip);
  _named_u(w, "SockPort", sock_port);
  _named_escaped(w, "PeerIP", peer_ip);
  _named_u(w, "PeerPort", peer_port);
  _named_u(w, "TransRead", read);
  _named_u(w, "TransSent", sent);
  _named_u(w, "ThreadId", thread_id);
  _named_u(w, "TotalResponseTime", total_response_time);
  _named_u(w, "NumResponses", responses);
  _named_u(w, "TotalTransactionTime", total_response_time);
  _named_u(w, "TotalTransactions", responses);
  zv_jsonNamedHex64Value(w, "SockFlags", sock_flags);
  if (is_unix) {
    _named_text(w, "Domain", "AF_UNIX");
    _named_u(w, "Inode", inode);
  }
  zv_jsonObjectClose(w);
}

void TransactionSnapshot::_report_new(_jsonOutFile* w) const {
  char accept_text[64];
  char close_text[64];
  zv_time_to_string(accept_time, accept_text, sizeof accept_text);
  zv_time_to_string(close_time, close_text, sizeof close_text);

  zv_jsonArrayOpen(w);
  _u(w, 0);
  zv_jsonStringValue(w, open ? "Open" : "Closed");
  _escaped(w, peer_ip);
  _u(w, peer_port);
  _escaped(w, sock_ip);
  _u(w, sock_port);
  _us(w, {sent, read});
  zv_jsonStringValue(w, close_text);
  zv_jsonStringValue(w, accept_text);
  _u(w, thread_id);
  zv_jsonStringValue(w, _transaction_type(type));
  zv_jsonStringValue(w, _transaction_role(role));
  _us(w, {responses, total_response_time, responses, total_response_time});
  _escaped(w, detail);
  _us(w, {socket_descriptor, inode});
  zv_jsonHex64Value(w, sock_flags);
  zv_jsonArrayClose(w);
}

void ThreadSnapshot::report(_jsonOutFile* w, DatafileFormatType format) const {
  if (_is_old(format)) {
    zv_jsonObjectOpen(w);
    _named_u(w, "TID", tid);
    _named_u(w, "StackSize", stack_size);
    _named_u(w, "CreateTime", create_time);
    _named_u(w, "ExitTime", exit_time);
    _named_u(w, "UserTime", user_time);
    _named_u(w, "KernelTime", kernel_time);
    zv_jsonObjectClose(w);
    return;
  }
  zv_jsonArrayOpen(w);
  _us(w, {0, user_time, exit_time, kernel_time, tid, stack_size, create_time});
  zv_jsonArrayClose(w);
}

void FileSnapshot::report(_jsonOutFile* w) const {
  zv_jsonArrayOpen(w);
  if (moved) {
    zv_jsonStringValue(w, "m");
    _escaped(w, name);
    _escaped(w, new_name);
  } else {
    zv_jsonStringValue(w, "o");
    _escaped(w, name);
    zv_jsonStringValue(w, _get_file_attributes(open_flags, FILE_ATTRIBUTE_TYPE_ACCESS));
    zv_jsonStringValue(w, _get_file_attributes(open_flags, FILE_ATTRIBUTE_TYPE_SHARING));
  }
  zv_jsonArrayClose(w);
}

// ---- ProcessSnapshot ------------------------------------------------------------------

void ProcessSnapshot::report(_jsonOutFile* w, DatafileFormatType format) const {
  if (_is_old(format)) {
    _report_old(w);
  } else {
    _report_new(w);
  }
}

void ProcessSnapshot::_report_old(_jsonOutFile* w) const {
  zv_jsonObjectOpen(w);
  _named_u(w, "LibVer", lib_ver);
  _named_u(w, "PID", pid);
  _named_u(w, "PPID", ppid);
  _named_escaped(w, "Name", name);
  _named_escaped(w, "CommandLine", command_line);
  _named_u(w, "CreateTime", create_time / 10);
  _named_u(w, "ExitTime", exit_time / 10);
  _named_u(w, "UserTime", user_time);
  _named_u(w, "KernelTime", kernel_time);
  _named_text(w, "Status", _status_text(running));
  _named_u(w, "SockRead", sock_read);
  _named_u(w, "SockWrite", sock_write);
  _named_u(w, "SockSends", sock_sends);
  _named_u(w, "SockRecv", sock_recv);
  _named_u(w, "Transactions", transactions.size());
  _named_escaped(w, "Uname", user);
  _named_u(w, "WorkingSet", working_set);
  _named_u(w, "PrivateMemory", private_memory);
  _named_u(w, "PageFaultCount", page_fault_count);
  _named_u(w, "FileRead", file_read);
  _named_u(w, "FileWrite", file_write);
  _named_text(w, "Arch", is_64bit ? "64" : "32");
  zv_jsonMemberName(w, "Transaction");
  _array(w, transactions, [w](const TransactionSnapshot& t) { t.report(w, DATAFILE_FORMAT_OLD); });
  zv_jsonMemberName(w, "File");
  _array(w, files, [w](const FileSnapshot& f) { f.report(w); });
  _named_empty_array(w, "Registry");
  zv_jsonMemberName(w, "FileMonitor");
  _array(w, file_monitor, [w](const FileSnapshot& f) { f.report(w); });
  _named_empty_array(w, "RegMonitor");
  zv_jsonMemberName(w, "Thread");
  _array(w, threads, [w](const ThreadSnapshot& t) { t.report(w, DATAFILE_FORMAT_OLD); });
  _named_empty_array(w, "LogMsgs");
  _named_text(w, "LogInfo", "0");
  _named_text(w, "LogWarning", "0");
  _named_text(w, "LogCritical", "0");
  zv_jsonObjectClose(w);
}

void ProcessSnapshot::_report_new(_jsonOutFile* w) const {
  zv_jsonArrayOpen(w);
  _u(w, 0);
  _escaped(w, name);
  _escaped(w, command_line);
  _us(w, {file_read, file_write});
  _array(w, files, [w](const FileSnapshot& f) { f.report(w); });
  _array(w, file_monitor, [w](const FileSnapshot& f) { f.report(w); });
  _empty_array(w);
  _empty_array(w);
  _array(w, transactions, [w](const TransactionSnapshot& t) { t.report(w, DATAFILE_FORMAT_NEW); });
  _us(w, {transactions.size(), user_time, kernel_time, sock_read, sock_recv, sock_sends, sock_write,
          pid, ppid});
  _array(w, threads, [w](const ThreadSnapshot& t) { t.report(w, DATAFILE_FORMAT_NEW); });
  _empty_array(w);
  _us(w, {0, 0, 0, page_fault_count, working_set, create_time / 10});
  zv_jsonStringValue(w, _status_text(running));
  _escaped(w, user);
  _us(w, {exit_time / 10, lib_ver});
  zv_jsonHex64Value(w, process_flags);
  _us(w, {private_memory, minor_faults, reserved});
  zv_jsonArrayClose(w);
}

// ---- Polled results ------------------------------------------------------------------------

void PolledDataSnapshot::report(_jsonOutFile* w, DatafileFormatType format, const jvl_output_t& jvl) const {
  if (_is_old(format)) {
    zv_jsonObjectOpen(w);
    _named_escaped(w, "name", name);
    _named_escaped(w, "value", value);
    zv_jsonNamedSignedValue(w, "ec", ec);
    _named_text(w, "collect_time", collect_time);
    _named_u(w, "groupid", groupid);
    zv_jsonObjectClose(w);
    return;
  }
  const uint64_t v = jvl.PolledDataSnapshot;
  zv_jsonArrayOpen(w);
  _u(w, v);
  _escaped(w, name);
  _escaped(w, value);
  zv_jsonSignedValue(w, ec);
  _text(w, collect_time);
  if (v != 0) _u(w, groupid);
  zv_jsonArrayClose(w);
}

void JmxSnapshot::report(_jsonOutFile* w, const jvl_output_t& jvl) const {
  zv_jsonArrayOpen(w);
  _u(w, jvl.JmxSnapshot);
  _escaped(w, name);
  _u(w, groupid);
  _u(w, pid);
  _escaped(w, virtual_machine_name);
  _u(w, millis_since_1970);
  _u(w, static_cast<uint64_t>(error_code));
  _escaped(w, output);
  zv_jsonArrayClose(w);
}
