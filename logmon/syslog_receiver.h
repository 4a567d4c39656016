// The syslog receiver: one thread per SYSLOG log source takes the syslog
// datagrams sent to its UDP port (IPv4, every local address) and keeps each,
// as received and cut to 1023 bytes, as one event named "syslog" of a log
// upload file, which it publishes at second 0 of every minute and when it
// stops.
//
//   pthread_create(&thread, nullptr, zv_log_syslog_thread, &g_log_config.sources[i]);
//   ...
//   stop_log_threads();   // raises the stop flag: the thread wakes, keeps what
//                         // the socket holds, publishes and ends
//
// The port is bound without address reuse: while the receiver holds it, no
// other local user can bind it on a more specific address (127.0.0.1) and
// take the datagrams sent there; a port already taken is logged with its
// number and the reason, and the thread ends. Publication times are second 0
// of the wall clock's minutes, each decided and worked out from one reading
// of CLOCK_REALTIME: one file a minute (more only when StreamLogs publishes
// full files).
//
// The thread reads its source record (id, limit, filter, source: the port)
// and the stop flag only; it owns its socket and upload file.
#ifndef BRIVEX_LOGMON_SYSLOG_RECEIVER_H
#define BRIVEX_LOGMON_SYSLOG_RECEIVER_H

#include <cstddef>

inline constexpr int kZvSyslogDefaultPort = 5140;
// Bytes of a datagram kept as its event; the rest is cut.
inline constexpr size_t kZvSyslogDatagramBytes = 1023;
// Datagrams taken by one receive (recvmmsg).
inline constexpr int kZvSyslogBatch = 64;
// The receive buffer asked for the socket, in bytes. Linux doubles it and
// charges some 1,280 bytes for a datagram of 200: room for about 13,000, a
// fifteenth of a second at 200,000 a second.
inline constexpr int kZvSyslogReceiveBuffer = 8 * 1024 * 1024;

// The UDP port of a source text: a text that is a whole base-10 number gives
// its value modulo 65536 ("70000" is 4464); any other text, an empty one
// included, the default 5140.
int zv_log_syslog_port(const char* source);

// The receiver thread; arg is the source's log_data record, which must stay
// in place until the thread is joined. Returns null.
void* zv_log_syslog_thread(void* arg);

#endif  // BRIVEX_LOGMON_SYSLOG_RECEIVER_H
