// URL and SQL detail events of the intercept library: the first bytes of
// every read and write on a recorded socket are looked at while the URL-log
// or SQL-log feature bit is set, and the HTTP/1.x request and status lines
// and the PostgreSQL frontend messages found there go into the URL and SQL
// detail rings as transaction events.
#ifndef BRIVEX_INTERCEPT_DETAIL_EVENTS_H
#define BRIVEX_INTERCEPT_DETAIL_EVENTS_H

#include <stddef.h>
#include <stdint.h>

// Protocol state of a socket (one byte per descriptor, zero at the start).
enum { ZV_PROTO_UNKNOWN = 0, ZV_PROTO_HTTP = 1, ZV_PROTO_PG = 2, ZV_PROTO_NONE = 3 };

// Data of n bytes (all inside the program's buffer) that descriptor fd (a
// recorded socket; server when it was accepted) has just read or written;
// local and peer are the SockAddr forms its socket entry took at connect or
// accept. Makes no system call.
void zv_detail_on_data(int fd, uint8_t* proto, int server, int is_write, const unsigned char* buf, size_t n,
                       const unsigned char* local, const unsigned char* peer);

// Attaches the SQL and URL rings whose switch is on and that are not
// attached yet: at load, connect and accept, never on a read or write.
void zv_detail_attach(void);

// The record segment, this process's pid and a feature bit of the switch
// segment (the library's).
unsigned char* zv_intercept_segment(void);
int32_t zv_intercept_pid(void);
int zv_intercept_feature(int n);
// The realtime or monotonic clock, from the vDSO: the coarse one once the
// process turned the time-stamp counter off (strict seccomp).
struct timespec;
void zv_intercept_clock(int realtime, struct timespec* ts);
// A segment at key that root made with exactly size bytes, mode and kind
// word, attached (read-only when asked); null otherwise.
unsigned char* zv_intercept_attach(int key, size_t size, unsigned mode, uint64_t kind, int read_only);

#endif  // BRIVEX_INTERCEPT_DETAIL_EVENTS_H
