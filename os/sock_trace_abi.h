/* The records that the connection tracer (os/bpf/sock_trace.bpf.c) shares
 * with the agent: the state it keeps on each TCP socket, which the kernel's
 * socket diagnostics hand out beside the socket, and the record of a
 * connection's end that it puts into its ring buffer.
 *
 * Plain C, read by the BPF program (clang -target bpf) and by the agent;
 * every member has a fixed size and the records have no padding that a
 * compiler could place differently. Times are CLOCK_BOOTTIME nanoseconds. */
#ifndef BRIVEX_OS_SOCK_TRACE_ABI_H
#define BRIVEX_OS_SOCK_TRACE_ABI_H

#ifndef __bpf__
#include <stdint.h>
typedef uint8_t zv_u8;
typedef uint16_t zv_u16;
typedef uint32_t zv_u32;
typedef uint64_t zv_u64;
#else
typedef unsigned char zv_u8;
typedef unsigned short zv_u16;
typedef unsigned int zv_u32;
typedef unsigned long long zv_u64;
#endif

/* Roles. */
#define ZV_TRACE_CLIENT 1 /* the connection was opened by connect() */
#define ZV_TRACE_SERVER 2 /* it was accepted from a listening socket */

/* What the tracer keeps on a socket from its first state change on. The
 * owner is the process that connected, then the last one that sent on it
 * (a socket passed on keeps its owner until the new one sends). */
struct zv_sock_state {
  zv_u64 born_ns;        /* connect() or the end of the handshake */
  zv_u64 proc_start_ns;  /* the owner's start (its thread-group leader's) */
  zv_u64 last_send_ns;   /* the client's last send */
  zv_u64 resp_total_ns;  /* summed response times */
  zv_u32 responses;      /* completed responses */
  zv_u32 tgid;           /* the owner; 0 while unknown */
  zv_u32 uid;            /* the owner's real user */
  zv_u8 role;            /* ZV_TRACE_CLIENT or ZV_TRACE_SERVER */
  zv_u8 waiting;         /* a client sent and awaits its response */
  zv_u8 established;     /* the handshake completed */
  zv_u8 pad;
  char comm[16];         /* the owner's command name */
};

/* The end of one TCP connection that completed its handshake. */
struct zv_sock_end {
  zv_u64 cookie;         /* the socket's cookie, as the diagnostics show it */
  zv_u64 born_ns;
  zv_u64 end_ns;
  zv_u64 proc_start_ns;
  zv_u64 sent;           /* payload bytes sent, retransmissions not counted */
  zv_u64 received;       /* payload bytes received (a FIN not counted) */
  zv_u64 resp_total_ns;
  zv_u32 responses;
  zv_u32 tgid;
  zv_u32 uid;
  zv_u16 family;         /* AF_INET or AF_INET6 */
  zv_u16 sport;          /* local port, host order */
  zv_u16 dport;          /* peer port, host order */
  zv_u8 role;
  zv_u8 pad;
  zv_u8 saddr[16];       /* local address: IPv4 in the first 4 bytes */
  zv_u8 daddr[16];       /* peer address */
  char comm[16];
  zv_u32 pad2;
};

/* The ring buffer's size (bytes, a power of two): about 28,000 ends. */
#define ZV_TRACE_RING_BYTES (4u << 20)

#endif /* BRIVEX_OS_SOCK_TRACE_ABI_H */
