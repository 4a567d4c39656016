/* The connection tracer: follows every TCP connection of the host from its
 * opening to its end and writes each end (owner, addresses, bytes, lifetime,
 * response times) into a ring buffer that the agent drains every period.
 *
 * CO-RE: the few kernel structures it reads are declared below with only
 * the members it uses; libbpf relocates every access against the running
 * kernel's BTF when it loads the program, so the object does not depend on
 * the kernel it was built on (nor on a BTF file at build time).
 *
 * Hooks, all tracepoints (a kernel in lockdown refuses function entry
 * probes, not tracepoints):
 *   inet_sock_set_state  opening (state kept on the socket), end
 *   sock_send_length     owner (an accepted socket learns it here); a
 *                        client's last send
 *   tcp_probe            a client's first received byte after a send
 * Everything is bounded: no loops, one state record per socket (freed with
 * the socket), a ring buffer of fixed size, one counter of lost ends. */
#include <linux/types.h>
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>

#include "os/sock_trace_abi.h"

#define AF_INET 2
#define AF_INET6 10
#define IPPROTO_TCP 6
#define SOCK_DONE 1 /* enum sock_flags: a FIN was received */
#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02

enum {
  TCP_ESTABLISHED = 1,
  TCP_SYN_SENT = 2,
  TCP_SYN_RECV = 3,
  TCP_CLOSE = 7,
};

struct in6_addr {
  union {
    __u8 u6_addr8[16];
  } in6_u;
} __attribute__((preserve_access_index));

struct sock_common {
  __be32 skc_daddr;
  __be32 skc_rcv_saddr;
  __be16 skc_dport;
  __u16 skc_num;
  unsigned short skc_family;
  struct in6_addr skc_v6_daddr;
  struct in6_addr skc_v6_rcv_saddr;
  unsigned long skc_flags; /* the socket's flags (sk_flags) */
} __attribute__((preserve_access_index));

struct sock {
  struct sock_common __sk_common;
  __u16 sk_protocol;
  void *sk_bpf_storage; /* the socket's local storage, NULL while it has none */
} __attribute__((preserve_access_index));

/* The local port: inet_sport survives the release of the port binding,
 * which clears skc_num when the connection closes. */
struct inet_sock {
  __be16 inet_sport;
} __attribute__((preserve_access_index));

struct tcp_sock {
  __u64 bytes_sent;
  __u64 bytes_retrans;
  __u64 bytes_received;
} __attribute__((preserve_access_index));

struct sk_buff {
  char cb[48];
} __attribute__((preserve_access_index));

struct tcp_skb_cb {
  __u32 seq;
  __u32 end_seq;
  __u8 tcp_flags;
} __attribute__((preserve_access_index));

struct task_struct {
  int tgid;
  struct task_struct *group_leader;
  __u64 start_boottime;
} __attribute__((preserve_access_index));

struct {
  __uint(type, BPF_MAP_TYPE_SK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct zv_sock_state);
} zv_sock_states SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, ZV_TRACE_RING_BYTES);
} zv_sock_ends SEC(".maps");

/* [0]: ends lost because the ring buffer was full. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} zv_sock_lost SEC(".maps");

/* The state of a socket the tracer follows, or NULL. Most sockets that the
 * send and arrival hooks see carry no local storage at all (Unix sockets,
 * UDP, connections older than the tracer): one load answers for them,
 * without the call of the storage lookup. */
static __always_inline struct zv_sock_state *state_of(struct sock *sk) {
  if (!sk->sk_bpf_storage) return 0;
  return bpf_sk_storage_get(&zv_sock_states, sk, 0, 0);
}

/* The current process becomes the owner unless it is already. The task
 * comes from an inlined load and its members from plain loads, so the
 * check on every send calls no helper. */
static __always_inline void set_owner(struct zv_sock_state *s) {
  struct task_struct *task = bpf_get_current_task_btf();
  __u32 tgid = (__u32)task->tgid;
  if (s->tgid == tgid) return;
  s->tgid = tgid;
  s->proc_start_ns = task->group_leader->start_boottime;
  s->uid = (__u32)bpf_get_current_uid_gid();
  bpf_get_current_comm(s->comm, sizeof s->comm);
}

static __always_inline struct zv_sock_state *fresh(struct sock *sk, __u8 role) {
  struct zv_sock_state *s =
      bpf_sk_storage_get(&zv_sock_states, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
  if (!s) return 0;
  __builtin_memset(s, 0, sizeof *s);
  s->born_ns = bpf_ktime_get_boot_ns();
  s->role = role;
  return s;
}

static __always_inline void emit(struct sock *sk, struct zv_sock_state *s) {
  struct zv_sock_end *e = bpf_ringbuf_reserve(&zv_sock_ends, sizeof *e, 0);
  if (!e) {
    __u32 zero = 0;
    __u64 *lost = bpf_map_lookup_elem(&zv_sock_lost, &zero);
    if (lost) __sync_fetch_and_add(lost, 1);
    return;
  }
  struct tcp_sock *tp = (struct tcp_sock *)sk;
  __builtin_memset(e, 0, sizeof *e);
  e->cookie = bpf_get_socket_cookie(sk);
  e->born_ns = s->born_ns;
  e->end_ns = bpf_ktime_get_boot_ns();
  e->proc_start_ns = s->proc_start_ns;
  e->sent = BPF_CORE_READ(tp, bytes_sent) - BPF_CORE_READ(tp, bytes_retrans);
  e->received = BPF_CORE_READ(tp, bytes_received);
  if ((BPF_CORE_READ(sk, __sk_common.skc_flags) & (1UL << SOCK_DONE)) && e->received) e->received -= 1;
  e->resp_total_ns = s->resp_total_ns;
  e->responses = s->responses;
  e->tgid = s->tgid;
  e->uid = s->uid;
  e->role = s->role;
  e->family = BPF_CORE_READ(sk, __sk_common.skc_family);
  e->sport = bpf_ntohs(BPF_CORE_READ((struct inet_sock *)sk, inet_sport));
  e->dport = bpf_ntohs(BPF_CORE_READ(sk, __sk_common.skc_dport));
  if (e->family == AF_INET6) {
    BPF_CORE_READ_INTO(&e->saddr, sk, __sk_common.skc_v6_rcv_saddr);
    BPF_CORE_READ_INTO(&e->daddr, sk, __sk_common.skc_v6_daddr);
  } else {
    __be32 a = BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
    __be32 b = BPF_CORE_READ(sk, __sk_common.skc_daddr);
    __builtin_memcpy(e->saddr, &a, 4);
    __builtin_memcpy(e->daddr, &b, 4);
  }
  __builtin_memcpy(e->comm, s->comm, sizeof e->comm);
  bpf_ringbuf_submit(e, 0);
}

SEC("tp_btf/inet_sock_set_state")
int BPF_PROG(zv_state_change, const struct sock *csk, int oldstate, int newstate) {
  struct sock *sk = (struct sock *)csk;
  if (BPF_CORE_READ(sk, sk_protocol) != IPPROTO_TCP) return 0;
  if (newstate == TCP_SYN_SENT) {
    struct zv_sock_state *s = fresh(sk, ZV_TRACE_CLIENT);
    if (s) set_owner(s); /* connect() runs in its process */
    return 0;
  }
  if (newstate == TCP_ESTABLISHED) {
    struct zv_sock_state *s;
    if (oldstate == TCP_SYN_RECV) {
      s = fresh(sk, ZV_TRACE_SERVER); /* the owner is learnt at its first use */
    } else {
      s = bpf_sk_storage_get(&zv_sock_states, sk, 0, 0);
    }
    if (s) s->established = 1;
    return 0;
  }
  if (newstate == TCP_CLOSE) {
    struct zv_sock_state *s = bpf_sk_storage_get(&zv_sock_states, sk, 0, 0);
    if (s && s->established) {
      emit(sk, s);
      s->established = 0; /* one end per connection */
    }
  }
  return 0;
}

/* After every send call (of any socket; only the TCP sockets that carry a
 * state are looked at). An accepted connection learns its owner here: one
 * that never sends has none, and its end is left to the sampling. */
SEC("tp_btf/sock_send_length")
int BPF_PROG(zv_send, struct sock *sk, int ret, int flags) {
  if (ret <= 0) return 0;
  struct zv_sock_state *s = state_of(sk);
  if (!s) return 0;
  set_owner(s);
  if (s->role == ZV_TRACE_CLIENT) {
    s->last_send_ns = bpf_ktime_get_boot_ns();
    s->waiting = 1;
  }
  return 0;
}

/* Every segment that arrives on an established connection: the first one
 * with payload after a client's send ends one response. The payload's
 * length comes from the sequence numbers that TCP has already put into the
 * buffer's control block (end_seq - seq, less one for a SYN or a FIN):
 * plain loads, where reading the header's data offset took a helper call. */
SEC("tp_btf/tcp_probe")
int BPF_PROG(zv_segment, struct sock *sk, const struct sk_buff *skb) {
  struct zv_sock_state *s = state_of(sk);
  if (!s || !s->waiting) return 0;
  const struct tcp_skb_cb *cb = (const struct tcp_skb_cb *)skb->cb;
  __u32 span = cb->end_seq - cb->seq;
  __u8 flags = cb->tcp_flags;
  __u32 controls = !!(flags & TCPHDR_FIN) + !!(flags & TCPHDR_SYN);
  if (span <= controls) return 0; /* no payload: an ACK, a FIN */
  s->resp_total_ns += bpf_ktime_get_boot_ns() - s->last_send_ns;
  s->responses += 1;
  s->waiting = 0;
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
