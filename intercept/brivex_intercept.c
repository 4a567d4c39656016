// The intercept library: preloaded into a monitored program, it records what
// the program does into the agent's record segment (System V shared memory):
// one PROC record for the process, a THREAD record for every thread, SOCKETS
// records for its sockets and FNAMES records for its files. The layout is
// shared with the agent (abi/shm_layout.h).
//
// Rules inside a foreign program:
// - every wrapper calls the next definition (dlsym(RTLD_NEXT)) and hands back
//   its result and errno untouched;
// - no allocation and no locks on any wrapper's path: records are taken from
//   free space by compare-and-exchange, the private tables are static arrays,
//   so the wrappers are safe in signal handlers and in a child after fork;
// - a per-thread guard keeps the library out of calls it makes itself;
// - without a segment (no agent, another IPC namespace) nothing is recorded
//   and the program runs as without the library;
// - only segments that root made, with their exact size and mode, are used:
//   the record segment and the rings (mode 0666, everybody's to write) take
//   records and events, and the switch segment (mode 0644, root's alone,
//   attached read-only) says what to capture;
// - the read and write paths make no system call of their own (a program
//   under a strict seccomp filter makes only the calls it asked for): what
//   their events need is taken at load, connect and accept.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <linux/seccomp.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "abi/proc_start.h"
#include "abi/shm_layout.h"
#include "intercept/detail_events.h"

#define ZV_EXPORT __attribute__((visibility("default")))
#define ZV_TLS __thread __attribute__((tls_model("initial-exec")))

// ---- The segment layout ---------------------------------------------------------

// The layout is the agent's as much as ours: abi/shm_layout.h. The short
// names below are this file's.
#define SEG_KEY ZV_SHM_RECORD_KEY
#define SEG_SIZE ZV_SHM_RECORD_SIZE
#define CONTROL_OFF ZV_SHM_CONTROL_OFF
#define TLV_LAST_OFF ZV_SHM_TLV_LAST_OFF
#define TLV_FIRST_OFF ZV_SHM_TLV_FIRST_OFF
#define BTIME_OFF ZV_SHM_LIB_BOOT_TIME
#define START_VAL ZV_TLV_START_VAL
#define END_VAL ZV_TLV_END_VAL
#define HDR ZV_TLV_HEADER_SIZE
#define FRAME ZV_TLV_FRAME_SIZE

enum {
  T_END = ZV_TLV_END,
  T_EMPTY = ZV_TLV_EMPTY,
  T_LOOPTOP = ZV_TLV_LOOPTOP,
  T_FNAMES = ZV_TLV_FNAMES,
  T_INIT = ZV_TLV_INIT,
  T_SOCKETS = ZV_TLV_SOCKETS,
  T_PROC = ZV_TLV_PROC,
  T_THREAD = ZV_TLV_THREAD
};

typedef struct _zv_tlv_type_struct hdr_t;
typedef struct ControlBlockTLV control_t;

// Feature bits.
#define F_FILE_IGNORE ZV_CF_FILE_IGNORE
#define F_URL_LOG ZV_CF_URL_LOG
#define F_SQL_LOG ZV_CF_SQL_LOG

// PROC data.
#define P_FLAGS ZV_PROC_FLAGS
#define P_PID ZV_PROC_PID
#define P_PPID ZV_PROC_PPID
#define P_START ZV_PROC_START
#define P_NAME ZV_PROC_NAME
#define P_NAME_SIZE ZV_PROC_NAME_SIZE
#define P_TRANS ZV_PROC_TRANSACTIONS
#define P_TIO_RD ZV_PROC_TIO_READ
#define P_TIO_WR ZV_PROC_TIO_WRITE
#define P_SEND ZV_PROC_SEND_NUM
#define P_RECV ZV_PROC_RECV_NUM
#define P_FIO_RD ZV_PROC_FIO_READ
#define P_FIO_WR ZV_PROC_FIO_WRITE
#define P_TAIL ZV_PROC_TAIL
#define T_EXIT ZV_TAIL_EXIT_TIME
#define T_UTIME ZV_TAIL_USER_TIME
#define T_STIME ZV_TAIL_SYS_TIME
#define T_WSET ZV_TAIL_WORKING_SET
#define T_MAJF ZV_TAIL_MAJOR_FAULTS
#define T_MINF ZV_TAIL_MINOR_FAULTS
#define T_UID ZV_TAIL_UID
#define T_LIBVER ZV_TAIL_LIB_VER
#define T_PROCCOUNT ZV_TAIL_PROC_COUNT
#define T_CMDLINE ZV_TAIL_CMDLINE
#define LIB_VERSION 182

// THREAD data: the thread id, the pid, the thread's start; 64 bytes.
#define TH_DATA 64
_Static_assert(TH_DATA >= ZV_THREAD_MIN_LEN, "THREAD data");

// SOCKETS data.
#define CLAIM_OFF ZV_CLAIM_WORD
#define CLAIM_FREE ZV_CLAIM_COLLECTABLE
#define CLAIM_LIB ZV_CLAIM_LIBRARY
#define S_COUNT ZV_SOCKETS_COUNT
#define S_ENTRIES ZV_SOCKETS_ENTRIES
#define S_ENTRY ZV_SOCKET_ENTRY_SIZE
#define S_PER_REC ZV_SOCKETS_PER_RECORD
#define S_DATA ZV_SOCKETS_TABLE_LEN
#define E_FD ZV_SOCK_FD
#define E_FLAGS ZV_SOCK_FLAGS
#define E_RD ZV_SOCK_READ
#define E_WR ZV_SOCK_WRITE
#define E_TID ZV_SOCK_TID
#define E_SRC ZV_SOCK_SOURCE
#define E_PEER ZV_SOCK_PEER
#define E_OPEN ZV_SOCK_OPEN_TIME
#define E_CLOSE ZV_SOCK_CLOSE_TIME
#define E_RESP_TIME ZV_SOCK_RESP_TIME
#define E_RESP ZV_SOCK_RESP_COUNT
#define ADDR_TEXT ZV_SOCKADDR_TEXT

#define SF_TCP ZV_SF_TCP
#define SF_UDP ZV_SF_UDP
#define SF_OPEN ZV_SF_OPEN
#define SF_CLOSED ZV_SF_CLOSED
#define SF_STATE ZV_SF_STATE
#define SF_CLIENT ZV_SF_CLIENT
#define SF_SERVER ZV_SF_SERVER
#define SF_CONNECT ZV_SF_CONNECT
#define SF_ACCEPT ZV_SF_ACCEPT
#define SF_UNIX ZV_SF_UNIX

// FNAMES data: 64 entries of 336 name bytes.
#define N_COUNT_OFF ZV_FNAMES_COUNT
#define N_SIZE_OFF ZV_FNAMES_NAME_SIZE
#define N_ENTRIES ZV_FNAMES_ENTRIES
#define N_PER_REC 64
#define N_NAME 336
#define N_ENTRY (ZV_FILE_ENTRY_HEADER + N_NAME)
#define N_DATA (N_ENTRIES + N_PER_REC * N_ENTRY)
#define FILE_FREE ZV_FILE_ENTRY_FREE
#define N_STATE ZV_FILE_STATE_BYTE
// Access byte.
#define A_WRITE ZV_FA_WRITE
#define A_RDWR ZV_FA_RDWR
#define A_NONBLOCK ZV_FA_NONBLOCK
#define A_APPEND ZV_FA_APPEND
#define A_SYNC ZV_FA_SYNC
#define A_CREATE ZV_FA_CREATE
#define A_TRUNC ZV_FA_TRUNC
// State byte.
#define ST_READ ZV_FS_READ
#define ST_WRITTEN ZV_FS_WRITTEN
#define ST_CLOSED ZV_FS_CLOSED
#define ST_OPENED ZV_FS_OPENED
#define ST_RENAME_OLD ZV_FS_RENAME_OLD
#define ST_RENAME_NEW ZV_FS_RENAME_NEW

// The largest record this library makes: an INIT record longer than this is
// a free record that another writer has just claimed and is splitting.
#define MAX_RECORD_DATA S_DATA
_Static_assert(N_DATA <= MAX_RECORD_DATA && TH_DATA <= MAX_RECORD_DATA, "largest record");

#define MAX_SOCK_RECS 8
#define MAX_FILE_RECS 8
#define MAX_FD 4096

// ---- State ------------------------------------------------------------------------

static unsigned char* g_seg;  // the record segment, or null
static const unsigned char* g_switch;  // the agent's switches (read-only), or null
static size_t g_last;         // offset of the LOOPTOP record
static int32_t g_pid, g_ppid;
static uint64_t g_stime;      // µs since 1601, as the agent computes it
static size_t g_proc;         // offset of our PROC record, 0 without one
static size_t g_sock_recs[MAX_SOCK_RECS];
static size_t g_file_recs[MAX_FILE_RECS];
static uint32_t g_file_seq;
// Where the next search for a free entry starts, per record, and until when
// (CLOCK_MONOTONIC µs) a table found full is not searched again: entries come
// free only when the agent harvests, once per collection period.
static uint8_t g_sock_hint[MAX_SOCK_RECS], g_file_hint[MAX_FILE_RECS];
static uint64_t g_sock_full, g_file_full;
#define FULL_BACKOFF_US 50000

// Per descriptor: the socket or file entry it names (segment offset, 0 none),
// and a little private state of a socket.
struct fd_state {
  uint32_t sock;     // entry offset in the segment / 8, 0 none
  uint32_t file;     // entry offset / 8, 0 none
  uint64_t last_io;  // CLOCK_MONOTONIC µs of the last send (client) or receive (server)
  uint8_t waiting;   // a response is awaited
  uint8_t server;
  uint8_t proto;     // detail protocol state (detail_events.h)
  uint8_t refs;
  uint8_t stype;     // SOCK_STREAM or SOCK_DGRAM as socket() made it, 0 unknown
};
static struct fd_state g_fds[MAX_FD];
// One past the highest descriptor whose state was ever set: a child after
// fork clears only that much (the rest of the table stays untouched, so it
// adds no private memory).
static int g_fd_hi;
static void touch_fd(int fd) {
  if (fd + 1 > g_fd_hi) g_fd_hi = fd + 1;
}

static ZV_TLS int t_busy;  // re-entry guard
static ZV_TLS int32_t t_tid;

// ---- The next definitions -------------------------------------------------------------

#define NEXT(name, ret, args)                                     \
  typedef ret(*name##_fn) args;                                   \
  static name##_fn n_##name;                                      \
  static name##_fn next_##name(void) {                            \
    name##_fn f = __atomic_load_n(&n_##name, __ATOMIC_RELAXED);   \
    if (!f) {                                                     \
      f = (name##_fn)dlsym(RTLD_NEXT, #name);                     \
      __atomic_store_n(&n_##name, f, __ATOMIC_RELAXED);           \
    }                                                             \
    return f;                                                     \
  }

NEXT(socket, int, (int, int, int))
NEXT(connect, int, (int, const struct sockaddr*, socklen_t))
NEXT(bind, int, (int, const struct sockaddr*, socklen_t))
NEXT(listen, int, (int, int))
NEXT(accept, int, (int, struct sockaddr*, socklen_t*))
NEXT(accept4, int, (int, struct sockaddr*, socklen_t*, int))
NEXT(close, int, (int))
NEXT(dup, int, (int))
NEXT(dup2, int, (int, int))
NEXT(dup3, int, (int, int, int))
NEXT(read, ssize_t, (int, void*, size_t))
NEXT(write, ssize_t, (int, const void*, size_t))
NEXT(readv, ssize_t, (int, const struct iovec*, int))
NEXT(writev, ssize_t, (int, const struct iovec*, int))
NEXT(pread, ssize_t, (int, void*, size_t, off_t))
NEXT(pwrite, ssize_t, (int, const void*, size_t, off_t))
NEXT(pread64, ssize_t, (int, void*, size_t, off_t))
NEXT(pwrite64, ssize_t, (int, const void*, size_t, off_t))
NEXT(send, ssize_t, (int, const void*, size_t, int))
NEXT(recv, ssize_t, (int, void*, size_t, int))
NEXT(sendto, ssize_t, (int, const void*, size_t, int, const struct sockaddr*, socklen_t))
NEXT(recvfrom, ssize_t, (int, void*, size_t, int, struct sockaddr*, socklen_t*))
NEXT(sendmsg, ssize_t, (int, const struct msghdr*, int))
NEXT(recvmsg, ssize_t, (int, struct msghdr*, int))
NEXT(__read_chk, ssize_t, (int, void*, size_t, size_t))
NEXT(__recv_chk, ssize_t, (int, void*, size_t, size_t, int))
NEXT(__recvfrom_chk, ssize_t, (int, void*, size_t, size_t, int, struct sockaddr*, socklen_t*))
NEXT(__pread_chk, ssize_t, (int, void*, size_t, off_t, size_t))
NEXT(__pread64_chk, ssize_t, (int, void*, size_t, off_t, size_t))
NEXT(open, int, (const char*, int, ...))
NEXT(open64, int, (const char*, int, ...))
NEXT(openat, int, (int, const char*, int, ...))
NEXT(openat64, int, (int, const char*, int, ...))
NEXT(__open_2, int, (const char*, int))
NEXT(__open64_2, int, (const char*, int))
NEXT(__openat_2, int, (int, const char*, int))
NEXT(__openat64_2, int, (int, const char*, int))
NEXT(creat, int, (const char*, mode_t))
NEXT(creat64, int, (const char*, mode_t))
NEXT(fopen, FILE*, (const char*, const char*))
NEXT(fopen64, FILE*, (const char*, const char*))
NEXT(fclose, int, (FILE*))
NEXT(fread, size_t, (void*, size_t, size_t, FILE*))
NEXT(fwrite, size_t, (const void*, size_t, size_t, FILE*))
NEXT(rename, int, (const char*, const char*))
NEXT(fork, pid_t, (void))
NEXT(prctl, int, (int, unsigned long, unsigned long, unsigned long, unsigned long))
NEXT(syscall, long, (long, long, long, long, long, long, long))
// The next syscall(), for the frameless wrapper: resolved at load.
void* zv_syscall_next __attribute__((visibility("hidden")));
NEXT(pthread_create, int, (pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))

// ---- Small helpers (async-signal-safe) ------------------------------------------------

static inline uint64_t ld64(size_t off) { return __atomic_load_n((uint64_t*)(g_seg + off), __ATOMIC_ACQUIRE); }
static inline void st64(size_t off, uint64_t v) { __atomic_store_n((uint64_t*)(g_seg + off), v, __ATOMIC_RELEASE); }
static inline void add64(size_t off, uint64_t v) { __atomic_fetch_add((uint64_t*)(g_seg + off), v, __ATOMIC_RELAXED); }
static inline void st32(size_t off, uint32_t v) { __atomic_store_n((uint32_t*)(g_seg + off), v, __ATOMIC_RELEASE); }
static inline uint32_t ld32(size_t off) { return __atomic_load_n((uint32_t*)(g_seg + off), __ATOMIC_ACQUIRE); }

static control_t* ctl(void) { return (control_t*)(g_seg + CONTROL_OFF); }

// The first word of the switch segment's feature bits (0 without one).
static inline uint64_t switch_word0(void) {
  const unsigned char* s = __atomic_load_n(&g_switch, __ATOMIC_RELAXED);
  return s ? __atomic_load_n((const uint64_t*)(s + ZV_SWITCH_BITS), __ATOMIC_RELAXED) : 0;
}
#define CAPTURE_BITS ((1ull << F_URL_LOG) | (1ull << F_SQL_LOG))
_Static_assert(F_URL_LOG < 64 && F_SQL_LOG < 64, "capture bits in the first word");

// A feature bit, from the switch segment only: the control block's copy is
// anybody's to write.
static int feature(int n) {
  const unsigned char* s = __atomic_load_n(&g_switch, __ATOMIC_RELAXED);
  if (!s || n < 0 || n >= 256) return 0;
  uint64_t w = __atomic_load_n((const uint64_t*)(s + ZV_SWITCH_BITS + 8 * (size_t)(n / 64)), __ATOMIC_RELAXED);
  return (int)((w >> (n % 64)) & 1);
}

// The segment at key, attached (read-only when asked), when root made it
// with exactly size bytes and mode and its kind word is kind; null
// otherwise. A segment that anybody else made at one of the keys (before the
// agent, or after root's was removed) is neither written into nor believed.
unsigned char* zv_intercept_attach(int key, size_t size, unsigned mode, uint64_t kind, int read_only) {
  int id = shmget((key_t)key, 0, 0);
  if (id < 0) return NULL;
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0) return NULL;
  if (ds.shm_perm.cuid != 0 || ds.shm_perm.uid != 0 || ds.shm_segsz != size ||
      (ds.shm_perm.mode & 0777) != mode) {
    return NULL;
  }
  void* p = shmat(id, NULL, read_only ? SHM_RDONLY : 0);
  if (p == (void*)-1) return NULL;
  if (__atomic_load_n((const uint64_t*)p, __ATOMIC_ACQUIRE) != kind) {
    shmdt(p);
    return NULL;
  }
  return p;
}

static int32_t tid(void) {
  if (!t_tid) t_tid = (int32_t)syscall(SYS_gettid);
  return t_tid;
}

// Set before a thread of the process turns the time-stamp counter off for
// itself (strict seccomp does, and PR_SET_TSC can): from then on the clocks
// are the coarse ones, which the vDSO answers without reading the counter
// (a read of it would end the program with SIGSEGV) and without a system call.
// (Hidden, not static: the frameless syscall wrapper below names it.)
int zv_no_tsc __attribute__((visibility("hidden")));
#define g_no_tsc zv_no_tsc

static inline void clock_now(int realtime, struct timespec* ts) {
  clockid_t id = realtime ? CLOCK_REALTIME : CLOCK_MONOTONIC;
  if (__atomic_load_n(&g_no_tsc, __ATOMIC_RELAXED)) id = realtime ? CLOCK_REALTIME_COARSE : CLOCK_MONOTONIC_COARSE;
  clock_gettime(id, ts);
}
void zv_intercept_clock(int realtime, struct timespec* ts) { clock_now(realtime, ts); }

// Microseconds since 1601-01-01 UTC.
static uint64_t now_1601(void) {
  struct timespec ts;
  clock_now(1, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u + 11644473600000000ull;
}

static uint64_t mono_us(void) {
  struct timespec ts;
  clock_now(0, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

// Reads a whole small file with plain system calls; bytes read, or -1.
static ssize_t read_file(const char* path, char* buf, size_t size) {
  int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // The files of /proc hand over what they hold in one read when it fits.
  size_t got = 0;
  while (got < size) {
    ssize_t n = syscall(SYS_read, fd, buf + got, size - got);
    if (n <= 0) break;
    got += (size_t)n;
    if (got < size / 2) break;
  }
  syscall(SYS_close, fd);
  return (ssize_t)got;
}

// The boot time of /proc/stat (seconds since 1970), however long the file
// (it grows with the number of processors); 0 when it cannot be read.
static int64_t read_boot_time(void) {
  int fd = (int)syscall(SYS_openat, AT_FDCWD, "/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct zv_btime_scan scan;
  zv_btime_scan_init(&scan);
  char chunk[2048];
  ssize_t n;
  while ((n = syscall(SYS_read, fd, chunk, sizeof chunk)) > 0 && !zv_btime_scan_feed(&scan, chunk, (size_t)n)) {
  }
  syscall(SYS_close, fd);
  return zv_btime_scan_end(&scan) && scan.value <= INT64_MAX ? (int64_t)scan.value : 0;
}

// A boot time that can be the one of this host: after 1970 and not later
// than now. The word is anyone's to write; one from the future would carry
// every start time past what the arithmetic can hold.
static int plausible_boot_time(uint64_t btime) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return btime > 0 && btime <= (uint64_t)ts.tv_sec;
}

// The boot time that the start times of the segment are computed with: the
// segment's word (the running agent keeps its own there), else /proc/stat's,
// which then goes into an empty word for the processes after this one.
static int64_t boot_time(void) {
  uint64_t* word = (uint64_t*)(g_seg + BTIME_OFF);
  uint64_t btime = __atomic_load_n(word, __ATOMIC_RELAXED);
  if (plausible_boot_time(btime)) return (int64_t)btime;
  int64_t read = read_boot_time();
  if (read <= 0) return 0;
  uint64_t expected = 0;
  if (btime == 0 &&
      !__atomic_compare_exchange_n(word, &expected, (uint64_t)read, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED) &&
      plausible_boot_time(expected)) {
    return (int64_t)expected;  // another process stored one first
  }
  return read;
}

// The process's start time exactly as the agent computes it: /proc/self/stat
// field 22 (clock ticks after boot) through the routine the agent uses.
static uint64_t start_time_1601(void) {
  char buf[1024];
  ssize_t n = read_file("/proc/self/stat", buf, sizeof buf);
  uint64_t ticks = 0;
  if (n <= 0 || !zv_stat_field_u64(buf, (size_t)n, 22, &ticks)) return 0;
  int64_t btime = boot_time();
  if (btime <= 0) return 0;
  long hz = sysconf(_SC_CLK_TCK);
  uint64_t us_per_tick = hz > 0 ? 1000000ull / (uint64_t)hz : 10000ull;
  const int64_t seconds = zv_start_seconds(btime, ticks, us_per_tick);
  return seconds > 0 ? zv_unix_to_1601_us(seconds) : 0;
}

// The resident pages of this process now (/proc/self/statm); 0 unknown.
static uint64_t resident_pages(void) {
  char buf[256];
  ssize_t n = read_file("/proc/self/statm", buf, sizeof buf);
  uint64_t pages = 0;
  return n > 0 && zv_statm_resident(buf, (size_t)n, &pages) ? pages : 0;
}

// ---- Records --------------------------------------------------------------------------

// The header at off, when it is a well-formed record ending at or before
// the LOOPTOP record; *h gets a copy.
static int frame(size_t off, hdr_t* h) {
  if (off < TLV_FIRST_OFF || off > g_last || (off & 7)) return 0;
  memcpy(h, g_seg + off, sizeof *h);
  h->type = ld64(off + 8);
  h->len = ld64(off + 16);
  if (h->startVal != START_VAL) return 0;
  if (off == g_last) return h->len == 0;
  if (h->len > g_last - off - FRAME || (h->len & 7)) return 0;
  uint64_t end;
  memcpy(&end, g_seg + off + HDR + h->len, 8);
  return end == END_VAL;
}

static void count_failure(uint64_t len) {
  control_t* c = ctl();
  __atomic_fetch_add(&c->tlvFailCount, 1, __ATOMIC_RELAXED);
  __atomic_store_n(&c->tlvFailTime, now_1601(), __ATOMIC_RELAXED);
  __atomic_store_n(&c->tlvFailLen, len, __ATOMIC_RELAXED);
}

// Records change length under a walk: a writer that claimed a free record
// splits it right after (its length shrinks to what the writer takes, the
// rest becomes a free record of its own), and the agent's merge grows a free
// record over its neighbours. A walk that stepped with a length read before
// the change would skip the rest of a split (records lost while plenty of
// space is free) or land on a record a merge absorbed. So a walk that meets
// a record being split waits a little for its new length (for a few records
// and within a small budget of sleeps per allocation, so that no writer, nor
// a user who fills the segment with records that look claimed, can make
// allocations slow), and a walk
// that found nothing after stepping over something that was changing is
// walked again.
#define SETTLE_SPINS 128
#define SETTLE_BUDGET_US 2000
#define ALLOC_WAITS 8  // records waited for per allocation
#define ALLOC_WALKS 6

static void sleep_us(long us) {
  struct timespec ts = {0, us * 1000L};
  syscall(SYS_nanosleep, &ts, NULL);
}

// Between two walks: a writer taken off its processor in the middle of a
// split gets the chance to finish it.
static void pause_a_little(void) {
  for (int i = 0; i < SETTLE_SPINS; ++i) __builtin_ia32_pause();
  syscall(SYS_sched_yield);
}

// Waits for the record at off, whose header *h was read, to get another
// type or length: 1 when it did, 0 when it did not. The split a writer makes
// is a few stores, but on a host with more runnable threads than processors
// the writer may be off its processor for a while: the wait spins, then
// sleeps 20 us at a time, within SETTLE_BUDGET_US of the monotonic clock
// for the whole allocation (*deadline, 0 until the first sleep), so that no
// writer can make an allocation slow for long.
static int settle(size_t off, const hdr_t* h, uint64_t* deadline) {
  for (;;) {
    for (int i = 0; i < SETTLE_SPINS; ++i) {
      if (ld64(off + 8) != h->type || ld64(off + 16) != h->len) return 1;
      __builtin_ia32_pause();
    }
    const uint64_t now = mono_us();
    if (!*deadline) *deadline = now + SETTLE_BUDGET_US;
    if (now >= *deadline) return 0;
    sleep_us(20);
  }
}

// Claims the free record at off (header h) for len bytes of data: splits
// it when it is larger, fills the header; the data is zeroed. 0 when the
// record could not be had as it was.
static size_t take_free(size_t off, hdr_t* h, uint64_t len, int32_t ppid) {
  uint64_t expected = T_EMPTY;
  if (!__atomic_compare_exchange_n((uint64_t*)(g_seg + off + 8), &expected, (uint64_t)T_INIT, 0,
                                   __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    return 0;
  }
  // Ours now: read the length again (a merge may have grown it before the claim).
  h->len = ld64(off + 16);
  if (h->len != len && h->len < len + FRAME) {
    st64(off + 8, T_EMPTY);
    return 0;
  }
  if (h->len != len) {
    // The remainder's header and our trailer first, inside the old free
    // space; then the new length makes both part of the chain.
    size_t rest = off + FRAME + len;
    hdr_t r = {START_VAL, T_EMPTY, h->len - len - FRAME, 0, 0, 0, 0, 0};
    memcpy(g_seg + rest, &r, sizeof r);
    uint64_t end = END_VAL;
    memcpy(g_seg + off + HDR + len, &end, 8);
    st64(off + 16, len);
  }
  hdr_t* rec = (hdr_t*)(g_seg + off);
  rec->pid = g_pid;
  rec->ppid = ppid;
  rec->stime = g_stime;
  rec->flags = ZV_TLV_FLAG_LIVE;
  rec->proc_off = (uint32_t)((__atomic_load_n(&g_proc, __ATOMIC_RELAXED) / 8) << 8);
  memset(g_seg + off + HDR, 0, len);
  __atomic_fetch_add(&ctl()->tlvCreateCount, 1, __ATOMIC_RELAXED);
  return off;
}

// Takes the first free record that holds len bytes of data, marked INIT
// with its header filled and its data zeroed. The caller fills the data and
// publishes the type. 0 (counted) when nothing fits.
static size_t alloc_record(uint64_t len, int32_t ppid) {
  len = (len + 7) & ~(uint64_t)7;
  uint64_t deadline = 0;
  int waits = ALLOC_WAITS;
  for (int walk = 0; walk < ALLOC_WALKS; ++walk) {
    if (walk) pause_a_little();
    int stale = 0;       // the walk stepped with a length that may have been changing
    size_t settled = 0;  // the record this walk last waited for
    size_t off = TLV_FIRST_OFF;
    while (off < g_last) {
      hdr_t h;
      if (!frame(off, &h)) {  // a merge took in the record the walk stepped to
        stale = 1;
        break;
      }
      if (h.type == T_END) break;
      int lost = 0;
      if (h.type == T_EMPTY && (h.len == len || h.len >= len + FRAME)) {
        size_t got = take_free(off, &h, len, ppid);
        if (got) return got;
        // Another writer (or the agent's merge) took it first.
        lost = 1;
        if (!frame(off, &h)) {
          stale = 1;
          break;
        }
      }
      if (off != settled && ((lost && h.type != T_EMPTY) || (h.type == T_INIT && h.len > MAX_RECORD_DATA))) {
        // A free record that a writer has just claimed and is splitting
        // (no record the library makes is that long).
        settled = off;
        if (waits > 0) {
          --waits;
          if (settle(off, &h, &deadline)) continue;  // look at it again, split
        }
        stale = 1;
      }
      off += FRAME + h.len;
    }
    if (!stale) break;
  }
  count_failure(len);
  return 0;
}

static void publish(size_t off, uint64_t type) { st64(off + 8, type); }

// True when the record at off is still one of ours of type, with at least
// min_len bytes of data.
static int ours_len(size_t off, uint64_t type, uint64_t min_len) {
  hdr_t h;
  return off && frame(off, &h) && h.type == type && h.pid == g_pid && h.stime == g_stime && h.len >= min_len;
}
static int ours(size_t off, uint64_t type) { return ours_len(off, type, 0); }

// procCount: microseconds from the process's start to this load, plus one.
// An image that exec replaced wrote its record earlier, with a smaller
// count, so the agent keeps the newest image's record; no walk is needed.
static uint64_t proc_count(void) {
  uint64_t now = now_1601();
  return (now > g_stime ? now - g_stime : 0) + 1;
}

// The command line as the agent reads /proc/PID/cmdline (NUL separators
// become blanks, the last one goes): from the arguments the loader handed to
// the library at load, else from the file (a child after fork).
static int g_argc;
static char** g_argv;

static void write_proc(int from_args) {
  static char cmd[4096];
  ssize_t n = 0;
  if (from_args && g_argv) {
    for (int a = 0; a < g_argc && g_argv[a] && n < (ssize_t)sizeof cmd - 1; ++a) {
      if (a) cmd[n++] = ' ';
      for (const char* p = g_argv[a]; *p && n < (ssize_t)sizeof cmd - 1; ++p) cmd[n++] = *p;
    }
  } else {
    n = read_file("/proc/self/cmdline", cmd, sizeof cmd - 1);
    if (n < 0) n = 0;
    if (n > 0) --n;
    for (ssize_t i = 0; i < n; ++i) {
      if (cmd[i] == 0) cmd[i] = ' ';
    }
  }
  cmd[n] = 0;
  uint64_t len = P_TAIL + T_CMDLINE + (uint64_t)n + 1;
  uint64_t count = proc_count();
  size_t off = alloc_record(len, g_ppid);
  if (!off) return;
  unsigned char* d = g_seg + off + HDR;
  uint64_t flags = (uint64_t)(LIB_VERSION - 110) << 7;
  memcpy(d + P_FLAGS, &flags, 8);
  memcpy(d + P_PID, &g_pid, 4);
  memcpy(d + P_PPID, &g_ppid, 4);
  memcpy(d + P_START, &g_stime, 8);
  ssize_t e = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", (char*)d + P_NAME, P_NAME_SIZE - 1);
  if (e < 0) e = 0;
  d[P_NAME + e] = 0;
  uint32_t uid = (uint32_t)getuid();
  memcpy(d + P_TAIL + T_UID, &uid, 4);
  uint32_t ver = LIB_VERSION;
  memcpy(d + P_TAIL + T_LIBVER, &ver, 4);
  memcpy(d + P_TAIL + T_PROCCOUNT, &count, 8);
  memcpy(d + P_TAIL + T_CMDLINE, cmd, (size_t)n + 1);
  __atomic_store_n(&g_proc, off, __ATOMIC_RELAXED);
  publish(off, T_PROC);
  __atomic_fetch_add(&ctl()->procCreateCount, 1, __ATOMIC_RELAXED);
}

// Writes the THREAD record of a thread; its offset, or 0.
static size_t write_thread(int32_t thread_id) {
  size_t off = alloc_record(TH_DATA, 0);
  if (!off) return 0;
  unsigned char* d = g_seg + off + HDR;
  memcpy(d + ZV_THREAD_TID, &thread_id, 4);
  memcpy(d + ZV_THREAD_PID, &g_pid, 4);
  uint64_t now = now_1601();
  memcpy(d + ZV_THREAD_CREATE_TIME, &now, 8);
  publish(off, T_THREAD);
  return off;
}

// The main thread's record across exec: the slot of this pid names the
// THREAD record that the process's earlier image wrote for it (a child of
// fork writes its records before it runs another program), which the new
// image takes over, as it is still the same thread of the same process.
static size_t thread_slot(void) {
  return ZV_SHM_LIB_THREAD_SLOTS + 8 * (size_t)((uint32_t)g_pid % ZV_SHM_LIB_THREAD_SLOT_COUNT);
}

static size_t inherited_thread(int32_t thread_id) {
  uint64_t w = ld64(thread_slot());
  if ((int32_t)(uint32_t)(w >> 32) != g_pid) return 0;
  size_t off = (size_t)(w & 0xFFFFFFFFu) * 8;
  if (!ours_len(off, T_THREAD, ZV_THREAD_MIN_LEN)) return 0;
  int32_t t, p;
  memcpy(&t, g_seg + off + HDR + ZV_THREAD_TID, 4);
  memcpy(&p, g_seg + off + HDR + ZV_THREAD_PID, 4);
  return t == thread_id && p == g_pid ? off : 0;
}

static void main_thread(void) {
  t_tid = 0;
  int32_t me = tid();
  size_t off = me == g_pid ? inherited_thread(me) : 0;
  if (!off) off = write_thread(me);
  if (off && me == g_pid) st64(thread_slot(), ((uint64_t)(uint32_t)g_pid << 32) | (uint64_t)(off / 8));
}

// The PROC record while it is still ours. One that is not any more (the
// agent took the process for gone and freed it; another process may have
// the space by now) is forgotten: nothing is written into it again.
static size_t own_proc(void) {
  size_t p = __atomic_load_n(&g_proc, __ATOMIC_RELAXED);
  if (p && !ours_len(p, T_PROC, ZV_PROC_MIN_LEN)) {
    __atomic_store_n(&g_proc, 0, __ATOMIC_RELAXED);
    return 0;
  }
  return p;
}

static void proc_add(size_t field, uint64_t v) {
  size_t p = own_proc();
  if (p) add64(p + HDR + field, v);
}

// Attaches the agent's record segment (never creates it) and writes the
// records of this process. Runs at load and in a child after fork.
static void attach_and_record(int at_load) {
  if (!g_seg) {
    unsigned char* s = zv_intercept_attach((int)SEG_KEY, SEG_SIZE, ZV_SHM_SHARED_MODE, ZV_SHM_KIND_RECORD, 0);
    if (!s) return;
    uint64_t last;
    memcpy(&last, s + TLV_LAST_OFF, 8);
    if (last < TLV_FIRST_OFF || last > SEG_SIZE - FRAME || (last & 7)) {
      shmdt(s);
      return;
    }
    g_last = (size_t)last;
    g_switch = zv_intercept_attach((int)ZV_SHM_SWITCH_KEY, ZV_SHM_SWITCH_SIZE, ZV_SHM_SWITCH_MODE, ZV_SHM_KIND_OTHER, 1);
    g_seg = s;
    zv_detail_attach();
  }
  g_pid = (int32_t)getpid();
  g_ppid = (int32_t)getppid();
  g_stime = start_time_1601();
  __atomic_store_n(&g_proc, 0, __ATOMIC_RELAXED);
  memset(g_sock_recs, 0, sizeof g_sock_recs);
  memset(g_sock_hint, 0, sizeof g_sock_hint);
  memset(g_file_hint, 0, sizeof g_file_hint);
  g_sock_full = g_file_full = 0;
  memset(g_file_recs, 0, sizeof g_file_recs);
  if (g_fd_hi) memset(g_fds, 0, sizeof g_fds[0] * (size_t)g_fd_hi);
  g_fd_hi = 0;
  if (!g_stime) return;
  write_proc(at_load);
  main_thread();
}

// ---- Socket and file tables -------------------------------------------------------------

// False in a child of vfork, which shares this memory with its parent: the
// parent's tables are not the child's to change.
static int own_memory(void) { return (int32_t)syscall(SYS_getpid) == g_pid; }


// Claims a SOCKETS or FNAMES record of ours for an addition; false when the
// agent holds it or it is no longer ours (then forgotten).
static int claim(size_t* slot, uint64_t type) {
  size_t off = *slot;
  if (!ours(off, type)) {
    *slot = 0;
    return 0;
  }
  uint32_t expected = CLAIM_FREE;
  if (!__atomic_compare_exchange_n((uint32_t*)(g_seg + off + HDR + CLAIM_OFF), &expected, CLAIM_LIB, 0,
                                   __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    return 0;
  }
  if (!ours(off, type)) {  // freed and reused in between: give it back as it was
    st32(off + HDR + CLAIM_OFF, CLAIM_FREE);
    *slot = 0;
    return 0;
  }
  return 1;
}

static void unclaim(size_t off) { st32(off + HDR + CLAIM_OFF, CLAIM_FREE); }

// The record of recs (count of them, data_len bytes of data each) that holds
// the entry at e, while it is still ours of type; 0 otherwise. Every write
// into an entry goes through this: a record the agent freed may be another
// process's by now.
static size_t holder(const size_t* recs, int count, size_t e, uint64_t data_len, uint64_t type) {
  for (int i = 0; i < count; ++i) {
    size_t r = recs[i];
    if (r && e >= r + HDR && e < r + HDR + data_len) return ours_len(r, type, data_len) ? r : 0;
  }
  return 0;
}
static size_t sock_holder(size_t e) { return holder(g_sock_recs, MAX_SOCK_RECS, e, S_DATA, T_SOCKETS); }
static size_t file_holder(size_t e) { return holder(g_file_recs, MAX_FILE_RECS, e, N_DATA, T_FNAMES); }

// A free socket entry (its offset), claimed with its record in *rec; 0 when
// none. The descriptor is published by the caller, then the claim released.
static int full_now(const uint64_t* until) {
  uint64_t u = __atomic_load_n(until, __ATOMIC_RELAXED);
  if (!u) return 0;
  if (mono_us() < u) return 1;
  __atomic_store_n((uint64_t*)until, 0, __ATOMIC_RELAXED);
  return 0;
}
static void set_full(uint64_t* until) { __atomic_store_n(until, mono_us() + FULL_BACKOFF_US, __ATOMIC_RELAXED); }

static size_t take_socket_entry(size_t* rec) {
  for (int i = 0; i < MAX_SOCK_RECS; ++i) {
    if (!g_sock_recs[i] || !claim(&g_sock_recs[i], T_SOCKETS)) continue;
    size_t base = g_sock_recs[i] + HDR + S_ENTRIES;
    for (int j = 0; j < S_PER_REC; ++j) {
      int k = (g_sock_hint[i] + j) % S_PER_REC;
      size_t e = base + (size_t)k * S_ENTRY;
      if ((int32_t)ld32(e + E_FD) == -1) {
        g_sock_hint[i] = (uint8_t)((k + 1) % S_PER_REC);
        *rec = g_sock_recs[i];
        return e;
      }
    }
    unclaim(g_sock_recs[i]);
  }
  for (int i = 0; i < MAX_SOCK_RECS; ++i) {
    if (g_sock_recs[i]) continue;
    size_t off = alloc_record(S_DATA, 0);
    if (!off) return 0;
    unsigned char* d = g_seg + off + HDR;
    uint32_t c = CLAIM_LIB;
    memcpy(d + CLAIM_OFF, &c, 4);
    uint64_t count = S_PER_REC;
    memcpy(d + S_COUNT, &count, 8);
    for (int k = 0; k < S_PER_REC; ++k) memset(d + S_ENTRIES + (size_t)k * S_ENTRY, 0xFF, 4);
    publish(off, T_SOCKETS);
    g_sock_recs[i] = off;
    *rec = off;
    return off + HDR + S_ENTRIES;
  }
  return 0;
}

static void put_addr(size_t at, const struct sockaddr* sa, socklen_t len) {
  unsigned char* a = g_seg + at;
  memset(a, 0, ZV_SOCKADDR_SIZE);
  if (!sa) return;
  if (sa->sa_family == AF_INET && len >= sizeof(struct sockaddr_in)) {
    const struct sockaddr_in* in = (const struct sockaddr_in*)sa;
    uint16_t fam = ZV_FAMILY_IPV4;
    memcpy(a, &fam, 2);
    memcpy(a + ZV_SOCKADDR_PORT, &in->sin_port, 2);
    memcpy(a + ZV_SOCKADDR_V4, &in->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6 && len >= sizeof(struct sockaddr_in6)) {
    const struct sockaddr_in6* in6 = (const struct sockaddr_in6*)sa;
    uint16_t fam = ZV_FAMILY_IPV6;
    memcpy(a, &fam, 2);
    memcpy(a + ZV_SOCKADDR_PORT, &in6->sin6_port, 2);
    memcpy(a + ZV_SOCKADDR_V6, &in6->sin6_addr, 16);
  } else if (sa->sa_family == AF_UNIX && len > sizeof(sa_family_t)) {
    const struct sockaddr_un* un = (const struct sockaddr_un*)sa;
    uint16_t fam = ZV_FAMILY_TEXT;
    memcpy(a, &fam, 2);
    size_t max = len - sizeof(sa_family_t);
    if (max > sizeof un->sun_path) max = sizeof un->sun_path;
    size_t n = strnlen(un->sun_path, max);
    unsigned char* text = a + ZV_SOCKADDR_TEXT_INLINE;
    if (n == 0 && max > 1) {  // an abstract name: "@" and the rest
      text[0] = '@';
      n = strnlen(un->sun_path + 1, max - 1);
      if (n > ZV_SOCKADDR_TEXT_INLINE_MAX - 1) n = ZV_SOCKADDR_TEXT_INLINE_MAX - 1;
      memcpy(text + 1, un->sun_path + 1, n);
    } else {
      if (n > ZV_SOCKADDR_TEXT_INLINE_MAX) n = ZV_SOCKADDR_TEXT_INLINE_MAX;
      memcpy(text, un->sun_path, n);
    }
  }
}

static void put_time(size_t at) {
  struct timespec ts;
  clock_now(1, &ts);
  uint64_t s = (uint64_t)ts.tv_sec, u = (uint64_t)ts.tv_nsec / 1000u;
  memcpy(g_seg + at, &s, 8);
  memcpy(g_seg + at + 8, &u, 8);
}

// Records socket fd as opened by origin (connect or accept), with its peer.
static void record_socket(int fd, uint32_t role, uint32_t origin, const struct sockaddr* peer, socklen_t peer_len,
                          int type) {
  if (fd < 0 || fd >= MAX_FD || g_fds[fd].sock || full_now(&g_sock_full)) return;
  if (!own_memory()) return;
  if (!type) {
    socklen_t tl = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0) return;
  }
  struct sockaddr_storage src, dst;
  socklen_t sl = sizeof src, dl = sizeof dst;
  if (getsockname(fd, (struct sockaddr*)&src, &sl) != 0) return;
  if (!peer || peer_len == 0) {
    if (getpeername(fd, (struct sockaddr*)&dst, &dl) == 0) {
      peer = (const struct sockaddr*)&dst;
      peer_len = dl;
    }
  }
  size_t rec = 0;
  size_t e = take_socket_entry(&rec);
  if (!e) {
    set_full(&g_sock_full);
    return;
  }
  uint32_t flags = (type == SOCK_DGRAM ? SF_UDP : type == SOCK_STREAM ? SF_TCP : 0) | SF_OPEN | role | origin;
  if (src.ss_family == AF_UNIX) {
    flags |= SF_UNIX;
    struct stat st;
    memset(g_seg + e + E_SRC, 0, ZV_SOCKADDR_SIZE);
    if (fstat(fd, &st) == 0) {
      uint16_t fam = 1;
      memcpy(g_seg + e + E_SRC, &fam, 2);
      char digits[24];
      int n = 0;
      uint64_t ino = (uint64_t)st.st_ino;
      do {
        digits[n++] = (char)('0' + ino % 10);
        ino /= 10;
      } while (ino && n < 23);
      for (int i = 0; i < n; ++i) g_seg[e + E_SRC + ADDR_TEXT + i] = (unsigned char)digits[n - 1 - i];
    }
  } else {
    put_addr(e + E_SRC, (struct sockaddr*)&src, sl);
  }
  put_addr(e + E_PEER, peer, peer_len);
  memset(g_seg + e + E_RD, 0, 16);
  uint64_t t = (uint64_t)tid();
  memcpy(g_seg + e + E_TID, &t, 8);
  put_time(e + E_OPEN);
  memset(g_seg + e + E_CLOSE, 0, 16);
  memset(g_seg + e + E_RESP_TIME, 0, 16);
  st32(e + E_FLAGS, flags);
  st32(e + E_FD, (uint32_t)fd);
  unclaim(rec);
  touch_fd(fd);
  struct fd_state* s = &g_fds[fd];
  s->sock = (uint32_t)(e / 8);
  s->refs = 1;
  s->waiting = 0;
  s->server = role == SF_SERVER;
  s->proto = 0;
  s->stype = (uint8_t)type;
  proc_add(P_TRANS, 1);
}

// A descriptor no longer names its socket or file.
static void forget_fd(int fd) {
  if (fd < 0 || fd >= MAX_FD) return;
  struct fd_state* s = &g_fds[fd];
  if ((s->sock || s->file) && !own_memory()) return;
  if (s->sock) {
    size_t e = (size_t)s->sock * 8;
    int last = 1;
    for (int i = 0; s->refs > 1 && i < g_fd_hi; ++i) {  // a descriptor made by dup keeps it open
      if (i != fd && g_fds[i].sock == s->sock) {
        last = 0;
        break;
      }
    }
    if (last && sock_holder(e) && (int32_t)ld32(e + E_FD) != -1) {
      put_time(e + E_CLOSE);
      uint32_t f = ld32(e + E_FLAGS);
      st32(e + E_FLAGS, (f & ~SF_STATE) | SF_CLOSED);
    }
    s->sock = 0;
  }
  if (s->file) {
    size_t e = (size_t)s->file * 8;
    int last = 1;
    for (int i = 0; s->refs > 1 && i < g_fd_hi; ++i) {
      if (i != fd && g_fds[i].file == s->file) {
        last = 0;
        break;
      }
    }
    if (last && file_holder(e) && ld64(e) != FILE_FREE) __atomic_fetch_or(g_seg + e + N_STATE, ST_CLOSED, __ATOMIC_RELEASE);
    s->file = 0;
  }
  s->waiting = 0;
  s->proto = 0;
  s->refs = 0;
}

static size_t take_file_entry(size_t* rec) {
  for (int i = 0; i < MAX_FILE_RECS; ++i) {
    if (!g_file_recs[i] || !claim(&g_file_recs[i], T_FNAMES)) continue;
    size_t base = g_file_recs[i] + HDR + N_ENTRIES;
    for (int j = 0; j < N_PER_REC; ++j) {
      int k = (g_file_hint[i] + j) % N_PER_REC;
      size_t e = base + (size_t)k * N_ENTRY;
      if (ld64(e) == FILE_FREE) {
        g_file_hint[i] = (uint8_t)((k + 1) % N_PER_REC);
        *rec = g_file_recs[i];
        return e;
      }
    }
    unclaim(g_file_recs[i]);
  }
  for (int i = 0; i < MAX_FILE_RECS; ++i) {
    if (g_file_recs[i]) continue;
    size_t off = alloc_record(N_DATA, 0);
    if (!off) return 0;
    unsigned char* d = g_seg + off + HDR;
    uint32_t c = CLAIM_LIB;
    memcpy(d + CLAIM_OFF, &c, 4);
    uint64_t count = N_PER_REC, size = N_NAME;
    memcpy(d + N_COUNT_OFF, &count, 8);
    memcpy(d + N_SIZE_OFF, &size, 8);
    for (int k = 0; k < N_PER_REC; ++k) memset(d + N_ENTRIES + (size_t)k * N_ENTRY, 0xFF, 8);
    publish(off, T_FNAMES);
    g_file_recs[i] = off;
    *rec = off;
    return off + HDR + N_ENTRIES;
  }
  return 0;
}

// Adds a file entry; its offset, or 0.
static size_t add_file(const char* name, uint8_t access, uint8_t state, uint64_t id) {
  size_t rec = 0;
  if (full_now(&g_file_full)) return 0;
  size_t e = take_file_entry(&rec);
  if (!e) {
    set_full(&g_file_full);
    return 0;
  }
  unsigned char* p = g_seg + e;
  memset(p + 8, 0, 8);
  p[8] = access;
  p[10] = state;
  size_t n = strnlen(name, N_NAME - 1);
  memcpy(p + 16, name, n);
  p[16 + n] = 0;
  st64(e, id);
  unclaim(rec);
  return e;
}

static uint64_t next_file_id(void) {
  uint32_t seq = __atomic_add_fetch(&g_file_seq, 1, __ATOMIC_RELAXED) & 0x7FFFFFFFu;
  return (1ull << 63) | ((uint64_t)seq << 32) | (uint32_t)g_pid;
}

static void record_open(int fd, const char* path, int oflags) {
  if (fd < 0 || fd >= MAX_FD || !path || (oflags & O_DIRECTORY) || feature(F_FILE_IGNORE)) return;
  if (full_now(&g_file_full)) {
    forget_fd(fd);
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !own_memory()) return;
  forget_fd(fd);
  uint8_t access = 0;
  int acc = oflags & O_ACCMODE;
  if (acc == O_WRONLY) access |= A_WRITE;
  if (acc == O_RDWR) access |= A_RDWR;
  if (oflags & O_NONBLOCK) access |= A_NONBLOCK;
  if (oflags & O_APPEND) access |= A_APPEND;
  if (oflags & O_SYNC) access |= A_SYNC;
  if (oflags & O_CREAT) access |= A_CREATE;
  if (oflags & O_TRUNC) access |= A_TRUNC;
  size_t e = add_file(path, access, ST_OPENED, next_file_id());
  if (e) {
    touch_fd(fd);
    g_fds[fd].file = (uint32_t)(e / 8);
    g_fds[fd].refs = 1;
  }
}

// ---- Traffic ------------------------------------------------------------------------------

// n bytes moved (the call's result) through buf of cap bytes: what the
// buffer holds is at most cap of them (a read with MSG_TRUNC answers the
// datagram's length, not what the buffer holds). No system call here: this
// runs on every read and write.
static void on_io(int fd, int is_write, ssize_t n, const void* buf, size_t cap, int sock_call) {
  if (n <= 0 || fd < 0 || fd >= MAX_FD) return;
  struct fd_state* s = &g_fds[fd];
  if (s->sock) {
    size_t e = (size_t)s->sock * 8;
    if (!sock_holder(e)) {
      // The record is no longer ours: the socket is not followed further.
      // (A child of vfork would decide the same for its parent, whose pid
      // and records it still has.)
      s->sock = 0;
      return;
    }
    add64(e + (is_write ? E_WR : E_RD), (uint64_t)n);
    proc_add(is_write ? P_TIO_WR : P_TIO_RD, (uint64_t)n);
    proc_add(is_write ? P_SEND : P_RECV, 1);
    // Response time: from a client's send to its next receive, from a
    // server's receive to its next send.
    int starts = s->server ? !is_write : is_write;
    if (starts) {
      if (!s->waiting) {
        s->last_io = mono_us();
        s->waiting = 1;
      }
    } else if (s->waiting) {
      add64(e + E_RESP_TIME, mono_us() - s->last_io);
      __atomic_fetch_add((uint32_t*)(g_seg + e + E_RESP), 1, __ATOMIC_RELAXED);
      s->waiting = 0;
    }
    if (buf && (switch_word0() & CAPTURE_BITS)) {
      size_t avail = (size_t)n < cap ? (size_t)n : cap;
      zv_detail_on_data(fd, &s->proto, s->server, is_write, (const unsigned char*)buf, avail, g_seg + e + E_SRC,
                        g_seg + e + E_PEER);
    }
  } else if (s->file && !sock_call) {
    size_t e = (size_t)s->file * 8;
    proc_add(is_write ? P_FIO_WR : P_FIO_RD, (uint64_t)n);
    if (!file_holder(e)) {
      s->file = 0;
      return;
    }
    uint8_t bit = is_write ? ST_WRITTEN : ST_READ;
    if (!(g_seg[e + N_STATE] & bit)) __atomic_fetch_or(g_seg + e + N_STATE, bit, __ATOMIC_RELAXED);
  }
}

// The enter/leave pair of every wrapper: whether this call is recorded.
#define ENTER() int zv_rec_ = g_seg && !t_busy; if (zv_rec_) ++t_busy
#define LEAVE() if (zv_rec_) --t_busy
#define KEEP_ERRNO(stmt) do { int zv_e_ = errno; stmt; errno = zv_e_; } while (0)

static const void* iov_first(const struct iovec* iov, int cnt, size_t* len) {
  if (cnt <= 0 || !iov) return NULL;
  *len = iov[0].iov_len;
  return iov[0].iov_base;
}

// ---- Wrappers -----------------------------------------------------------------------------

// At connect and accept: the rings, once capture is switched on.
static inline void attach_rings(void) {
  if (switch_word0() & CAPTURE_BITS) zv_detail_attach();
}

ZV_EXPORT int socket(int domain, int type, int protocol) {
  int r = next_socket()(domain, type, protocol);
  if (r >= 0 && r < MAX_FD && g_seg) {
    touch_fd(r);
    g_fds[r].stype = (uint8_t)(type & 0xF);
  }
  return r;
}

ZV_EXPORT int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  int r = next_connect()(fd, addr, len);
  if (g_seg && !t_busy && (r == 0 || errno == EINPROGRESS)) {
    ++t_busy;
    KEEP_ERRNO(attach_rings(); record_socket(fd, SF_CLIENT, SF_CONNECT, addr, len,
                                             fd >= 0 && fd < MAX_FD ? g_fds[fd].stype : 0));
    --t_busy;
  }
  return r;
}

ZV_EXPORT int bind(int fd, const struct sockaddr* addr, socklen_t len) { return next_bind()(fd, addr, len); }
ZV_EXPORT int listen(int fd, int backlog) { return next_listen()(fd, backlog); }

static int after_accept(int listener, int r, struct sockaddr* addr, socklen_t* len) {
  if (r >= 0 && g_seg && !t_busy) {
    ++t_busy;
    int type = listener >= 0 && listener < MAX_FD ? g_fds[listener].stype : 0;
    if (r < MAX_FD) {
      touch_fd(r);
      g_fds[r].stype = (uint8_t)type;
    }
    KEEP_ERRNO(attach_rings(); record_socket(r, SF_SERVER, SF_ACCEPT, addr, addr && len ? *len : 0, type));
    --t_busy;
  }
  return r;
}

ZV_EXPORT int accept(int fd, struct sockaddr* addr, socklen_t* len) {
  return after_accept(fd, next_accept()(fd, addr, len), addr, len);
}
ZV_EXPORT int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
  return after_accept(fd, next_accept4()(fd, addr, len, flags), addr, len);
}

ZV_EXPORT int close(int fd) {
  ENTER();
  if (zv_rec_) {
    forget_fd(fd);
    if (fd >= 0 && fd < MAX_FD) g_fds[fd].stype = 0;
  }
  LEAVE();
  return next_close()(fd);
}

static void copy_fd(int from, int to) {
  if (from < 0 || from >= MAX_FD || to < 0 || to >= MAX_FD || from == to) return;
  if (!g_fds[from].sock && !g_fds[from].file && !g_fds[to].sock && !g_fds[to].file) return;
  if (!own_memory()) return;
  forget_fd(to);
  if (!g_fds[from].sock && !g_fds[from].file) return;
  touch_fd(to);
  g_fds[from].refs = 2;  // shared: a close looks for the other descriptors
  g_fds[to] = g_fds[from];
  g_fds[to].waiting = 0;
}

ZV_EXPORT int dup(int fd) {
  int r = next_dup()(fd);
  ENTER();
  if (zv_rec_ && r >= 0) copy_fd(fd, r);
  LEAVE();
  return r;
}
ZV_EXPORT int dup2(int fd, int to) {
  int r = next_dup2()(fd, to);
  ENTER();
  if (zv_rec_ && r >= 0) copy_fd(fd, r);
  LEAVE();
  return r;
}
ZV_EXPORT int dup3(int fd, int to, int flags) {
  int r = next_dup3()(fd, to, flags);
  ENTER();
  if (zv_rec_ && r >= 0) copy_fd(fd, r);
  LEAVE();
  return r;
}

// cap: the bytes of buf the library may look at. Reads and writes never
// answer more than they were given (cap is their result), a socket read with
// MSG_TRUNC does (cap is the buffer's size).
#define IO_WRAP(is_write, sock_call, buf, cap) \
  ENTER();                                  \
  if (zv_rec_) KEEP_ERRNO(on_io(fd, is_write, r, buf, cap, sock_call)); \
  LEAVE();                                  \
  return r

// The buffer of a socket read with flags fl, or null when it holds none of
// what the read counted: with MSG_TRUNC a datagram read answers the
// datagram's length (the buffer holds the first part of it, cut at its
// size) and a stream read discards what it counts.
static const void* received(int fd, const void* buf, int fl) {
  if ((fl & MSG_TRUNC) && (fd < 0 || fd >= MAX_FD || g_fds[fd].stype != SOCK_DGRAM)) return NULL;
  return buf;
}

// The first buffer of a vector, when the call's r bytes all lie in it.
static const void* iov_whole(const struct iovec* iov, int cnt, ssize_t r) {
  size_t l = 0;
  const void* b = iov_first(iov, cnt, &l);
  return r > 0 && (size_t)r <= l ? b : NULL;
}

ZV_EXPORT ssize_t read(int fd, void* buf, size_t n) { ssize_t r = next_read()(fd, buf, n); IO_WRAP(0, 0, buf, (size_t)r); }
ZV_EXPORT ssize_t write(int fd, const void* buf, size_t n) { ssize_t r = next_write()(fd, buf, n); IO_WRAP(1, 0, buf, (size_t)r); }
ZV_EXPORT ssize_t __read_chk(int fd, void* buf, size_t n, size_t bl) { ssize_t r = next___read_chk()(fd, buf, n, bl); IO_WRAP(0, 0, buf, (size_t)r); }
ZV_EXPORT ssize_t readv(int fd, const struct iovec* iov, int cnt) {
  ssize_t r = next_readv()(fd, iov, cnt);
  IO_WRAP(0, 0, iov_whole(iov, cnt, r), (size_t)r);
}
ZV_EXPORT ssize_t writev(int fd, const struct iovec* iov, int cnt) {
  ssize_t r = next_writev()(fd, iov, cnt);
  IO_WRAP(1, 0, iov_whole(iov, cnt, r), (size_t)r);
}
ZV_EXPORT ssize_t pread(int fd, void* buf, size_t n, off_t o) { ssize_t r = next_pread()(fd, buf, n, o); IO_WRAP(0, 0, NULL, 0); }
ZV_EXPORT ssize_t pwrite(int fd, const void* buf, size_t n, off_t o) { ssize_t r = next_pwrite()(fd, buf, n, o); IO_WRAP(1, 0, NULL, 0); }
ZV_EXPORT ssize_t pread64(int fd, void* buf, size_t n, off_t o) { ssize_t r = next_pread64()(fd, buf, n, o); IO_WRAP(0, 0, NULL, 0); }
ZV_EXPORT ssize_t pwrite64(int fd, const void* buf, size_t n, off_t o) { ssize_t r = next_pwrite64()(fd, buf, n, o); IO_WRAP(1, 0, NULL, 0); }
ZV_EXPORT ssize_t __pread_chk(int fd, void* buf, size_t n, off_t o, size_t bl) { ssize_t r = next___pread_chk()(fd, buf, n, o, bl); IO_WRAP(0, 0, NULL, 0); }
ZV_EXPORT ssize_t __pread64_chk(int fd, void* buf, size_t n, off_t o, size_t bl) { ssize_t r = next___pread64_chk()(fd, buf, n, o, bl); IO_WRAP(0, 0, NULL, 0); }
ZV_EXPORT ssize_t send(int fd, const void* buf, size_t n, int fl) { ssize_t r = next_send()(fd, buf, n, fl); IO_WRAP(1, 1, buf, (size_t)r); }
ZV_EXPORT ssize_t recv(int fd, void* buf, size_t n, int fl) { ssize_t r = next_recv()(fd, buf, n, fl); IO_WRAP(0, 1, received(fd, buf, fl), n); }
ZV_EXPORT ssize_t __recv_chk(int fd, void* buf, size_t n, size_t bl, int fl) {
  ssize_t r = next___recv_chk()(fd, buf, n, bl, fl);
  IO_WRAP(0, 1, received(fd, buf, fl), n);
}
ZV_EXPORT ssize_t sendto(int fd, const void* buf, size_t n, int fl, const struct sockaddr* a, socklen_t al) {
  ssize_t r = next_sendto()(fd, buf, n, fl, a, al);
  IO_WRAP(1, 1, buf, (size_t)r);
}
ZV_EXPORT ssize_t recvfrom(int fd, void* buf, size_t n, int fl, struct sockaddr* a, socklen_t* al) {
  ssize_t r = next_recvfrom()(fd, buf, n, fl, a, al);
  IO_WRAP(0, 1, received(fd, buf, fl), n);
}
ZV_EXPORT ssize_t __recvfrom_chk(int fd, void* buf, size_t n, size_t bl, int fl, struct sockaddr* a, socklen_t* al) {
  ssize_t r = next___recvfrom_chk()(fd, buf, n, bl, fl, a, al);
  IO_WRAP(0, 1, received(fd, buf, fl), n);
}
ZV_EXPORT ssize_t sendmsg(int fd, const struct msghdr* m, int fl) {
  ssize_t r = next_sendmsg()(fd, m, fl);
  IO_WRAP(1, 1, m ? iov_whole(m->msg_iov, (int)m->msg_iovlen, r) : NULL, (size_t)r);
}
// recvmsg with MSG_TRUNC answers a datagram's whole length too: iov_whole
// takes the first buffer only when that length lies in it.
ZV_EXPORT ssize_t recvmsg(int fd, struct msghdr* m, int fl) {
  ssize_t r = next_recvmsg()(fd, m, fl);
  IO_WRAP(0, 1, m && received(fd, m, fl) ? iov_whole(m->msg_iov, (int)m->msg_iovlen, r) : NULL, (size_t)r);
}

// Opens.
#define OPEN_WRAP(path, flags) \
  ENTER();                     \
  if (zv_rec_ && r >= 0) KEEP_ERRNO(record_open(r, path, flags)); \
  LEAVE();                     \
  return r

static mode_t open_mode(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

ZV_EXPORT int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = open_mode(flags, ap);
  va_end(ap);
  int r = next_open()(path, flags, m);
  OPEN_WRAP(path, flags);
}
ZV_EXPORT int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = open_mode(flags, ap);
  va_end(ap);
  int r = next_open64()(path, flags, m);
  OPEN_WRAP(path, flags);
}
ZV_EXPORT int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = open_mode(flags, ap);
  va_end(ap);
  int r = next_openat()(dir, path, flags, m);
  OPEN_WRAP(path, flags);
}
ZV_EXPORT int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = open_mode(flags, ap);
  va_end(ap);
  int r = next_openat64()(dir, path, flags, m);
  OPEN_WRAP(path, flags);
}
ZV_EXPORT int __open_2(const char* path, int flags) { int r = next___open_2()(path, flags); OPEN_WRAP(path, flags); }
ZV_EXPORT int __open64_2(const char* path, int flags) { int r = next___open64_2()(path, flags); OPEN_WRAP(path, flags); }
ZV_EXPORT int __openat_2(int dir, const char* path, int flags) { int r = next___openat_2()(dir, path, flags); OPEN_WRAP(path, flags); }
ZV_EXPORT int __openat64_2(int dir, const char* path, int flags) { int r = next___openat64_2()(dir, path, flags); OPEN_WRAP(path, flags); }
ZV_EXPORT int creat(const char* path, mode_t mode) {
  int r = next_creat()(path, mode);
  OPEN_WRAP(path, O_CREAT | O_WRONLY | O_TRUNC);
}
ZV_EXPORT int creat64(const char* path, mode_t mode) {
  int r = next_creat64()(path, mode);
  OPEN_WRAP(path, O_CREAT | O_WRONLY | O_TRUNC);
}

static int fopen_flags(const char* mode) {
  if (!mode) return 0;
  int f = mode[0] == 'r' ? 0 : mode[0] == 'w' ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY | O_CREAT | O_APPEND;
  if (mode[0] && strchr(mode + 1, '+')) f = (f & ~O_ACCMODE) | O_RDWR;
  return f;
}

static FILE* after_fopen(FILE* f, const char* path, const char* mode) {
  ENTER();
  if (zv_rec_ && f) KEEP_ERRNO(record_open(fileno(f), path, fopen_flags(mode)));
  LEAVE();
  return f;
}
ZV_EXPORT FILE* fopen(const char* path, const char* mode) { return after_fopen(next_fopen()(path, mode), path, mode); }
ZV_EXPORT FILE* fopen64(const char* path, const char* mode) { return after_fopen(next_fopen64()(path, mode), path, mode); }

ZV_EXPORT int fclose(FILE* f) {
  ENTER();
  if (zv_rec_ && f) KEEP_ERRNO(forget_fd(fileno(f)));
  LEAVE();
  return next_fclose()(f);
}

ZV_EXPORT size_t fread(void* buf, size_t size, size_t n, FILE* f) {
  size_t r = next_fread()(buf, size, n, f);
  ENTER();
  if (zv_rec_ && r) KEEP_ERRNO(on_io(fileno(f), 0, (ssize_t)(r * size), NULL, 0, 0));
  LEAVE();
  return r;
}
ZV_EXPORT size_t fwrite(const void* buf, size_t size, size_t n, FILE* f) {
  size_t r = next_fwrite()(buf, size, n, f);
  ENTER();
  if (zv_rec_ && r) KEEP_ERRNO(on_io(fileno(f), 1, (ssize_t)(r * size), NULL, 0, 0));
  LEAVE();
  return r;
}

ZV_EXPORT int rename(const char* from, const char* to) {
  int r = next_rename()(from, to);
  ENTER();
  if (zv_rec_ && r == 0 && !feature(F_FILE_IGNORE)) {
    int e = errno;
    uint64_t id = next_file_id();
    add_file(from, 0, ST_RENAME_OLD, id);
    add_file(to, 0, ST_RENAME_NEW, id);
    errno = e;
  }
  LEAVE();
  return r;
}

// Threads: each new thread writes its THREAD record before its own code runs.
struct start {
  void* (*fn)(void*);
  void* arg;
};
static struct start g_starts[256];  // hand-over slots, taken by exchange
static void* trampoline(void* p) {
  struct start* s = p;
  void* (*fn)(void*) = s->fn;
  void* arg = s->arg;
  __atomic_store_n(&s->fn, NULL, __ATOMIC_RELEASE);
  t_tid = 0;
  if (g_seg && g_stime) {
    ++t_busy;
    int e = errno;
    write_thread(tid());
    errno = e;
    --t_busy;
  }
  return fn(arg);
}

ZV_EXPORT int pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  if (g_seg && g_stime) {
    for (int i = 0; i < 256; ++i) {
      void* (*expected)(void*) = NULL;
      if (__atomic_compare_exchange_n(&g_starts[i].fn, &expected, fn, 0, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
        g_starts[i].arg = arg;
        int r = next_pthread_create()(t, attr, trampoline, &g_starts[i]);
        if (r != 0) __atomic_store_n(&g_starts[i].fn, NULL, __ATOMIC_RELEASE);
        return r;
      }
    }
  }
  return next_pthread_create()(t, attr, fn, arg);
}

// The calls that turn the time-stamp counter off for the calling thread. The
// kernel reads PR_SET_TSC's argument as 32 bits, so only those are compared
// (as the syscall() wrapper does; for seccomp that errs on the safe side).
static void before_prctl(long op, long arg) {
  if (((int)op == PR_SET_SECCOMP && (unsigned)arg == SECCOMP_MODE_STRICT) ||
      ((int)op == PR_SET_TSC && (unsigned)arg == PR_TSC_SIGSEGV)) {
    __atomic_store_n(&g_no_tsc, 1, __ATOMIC_RELAXED);
  }
}

ZV_EXPORT int prctl(int op, ...) {
  va_list ap;
  va_start(ap, op);
  unsigned long a = va_arg(ap, unsigned long), b = va_arg(ap, unsigned long), c = va_arg(ap, unsigned long),
                d = va_arg(ap, unsigned long);
  va_end(ap);
  before_prctl(op, (long)a);
  return next_prctl()(op, a, b, c, d);
}

// syscall() cannot have a frame of its own between the program and the C
// library's: a program that makes a clone or vfork through it returns twice
// through it, on a stack the child may have changed. So the wrapper only
// looks at its registers (the number in rdi, the first two arguments in
// esi and edx: int arguments of a variadic call fill only the low halves),
// marks the calls that turn the counter off, and jumps to the next
// definition with every register and the stack as the program left them.
_Static_assert(SECCOMP_SET_MODE_STRICT == 0 && SECCOMP_MODE_STRICT == 1, "seccomp constants");
#define ZV_STR_(x) #x
#define ZV_STR(x) ZV_STR_(x)
long zv_syscall_slow(long n, long a, long b, long c, long d, long e, long f) __attribute__((visibility("hidden"), used));
long zv_syscall_slow(long n, long a, long b, long c, long d, long e, long f) {
  // Only before this library's constructor ran (another's constructor).
  return next_syscall()(n, a, b, c, d, e, f);
}
ZV_EXPORT __attribute__((naked)) long syscall(long n, ...) {
  (void)n;
  __asm__(
      "cmpq $" ZV_STR(SYS_prctl) ", %rdi\n\t"
      "jne 1f\n\t"
      "cmpl $" ZV_STR(PR_SET_SECCOMP) ", %esi\n\t"
      "jne 2f\n\t"
      "cmpl $1, %edx\n\t"
      "je 3f\n\t"
      "jmp 4f\n"
      "2:\n\t"
      "cmpl $" ZV_STR(PR_SET_TSC) ", %esi\n\t"
      "jne 4f\n\t"
      "cmpl $" ZV_STR(PR_TSC_SIGSEGV) ", %edx\n\t"
      "je 3f\n\t"
      "jmp 4f\n"
      "1:\n\t"
      "cmpq $" ZV_STR(SYS_seccomp) ", %rdi\n\t"
      "jne 4f\n\t"
      "testl %esi, %esi\n\t"
      "jne 4f\n"
      "3:\n\t"
      "movl $1, zv_no_tsc(%rip)\n"
      "4:\n\t"
      "movq zv_syscall_next(%rip), %rax\n\t"
      "testq %rax, %rax\n\t"
      "jz 5f\n\t"
      "jmp *%rax\n"
      "5:\n\t"
      "jmp zv_syscall_slow\n");
}

// A child after fork records itself; the parent's tables are not its own.
static void in_child(void) {
  int e = errno;
  ++t_busy;
  if (g_seg) attach_and_record(0);
  --t_busy;
  errno = e;
}

// ---- The names the agent resolves ----------------------------------------------------------

ZV_EXPORT pid_t zv_libc_fork(void) { return next_fork()(); }
ZV_EXPORT int zv_libc_close(int fd) { return next_close()(fd); }
ZV_EXPORT int zv_libc_dup(int fd) { return next_dup()(fd); }
ZV_EXPORT int zv_libc_dup2(int fd, int to) { return next_dup2()(fd, to); }
ZV_EXPORT size_t zv_libc_fread(void* b, size_t s, size_t n, FILE* f) { return next_fread()(b, s, n, f); }
ZV_EXPORT ssize_t zv_libc_read(int fd, void* b, size_t n) { return next_read()(fd, b, n); }
ZV_EXPORT ssize_t zv_libc_write(int fd, const void* b, size_t n) { return next_write()(fd, b, n); }
ZV_EXPORT size_t zv_libc_fwrite(const void* b, size_t s, size_t n, FILE* f) { return next_fwrite()(b, s, n, f); }
ZV_EXPORT ssize_t zv_libc_writev(int fd, const struct iovec* v, int c) { return next_writev()(fd, v, c); }
ZV_EXPORT ssize_t zv_libc_readv(int fd, const struct iovec* v, int c) { return next_readv()(fd, v, c); }
ZV_EXPORT ssize_t zv_libc_pwrite(int fd, const void* b, size_t n, off_t o) { return next_pwrite()(fd, b, n, o); }
ZV_EXPORT ssize_t zv_libc_pread(int fd, void* b, size_t n, off_t o) { return next_pread()(fd, b, n, o); }
ZV_EXPORT int zv_libc_accept(int fd, struct sockaddr* a, socklen_t* l) { return next_accept()(fd, a, l); }
ZV_EXPORT int zv_libc_connect(int fd, const struct sockaddr* a, socklen_t l) { return next_connect()(fd, a, l); }
ZV_EXPORT ssize_t zv_libc_send(int fd, const void* b, size_t n, int f) { return next_send()(fd, b, n, f); }
ZV_EXPORT ssize_t zv_libc_recv(int fd, void* b, size_t n, int f) { return next_recv()(fd, b, n, f); }
ZV_EXPORT ssize_t zv_libc_sendto(int fd, const void* b, size_t n, int f, const struct sockaddr* a, socklen_t l) {
  return next_sendto()(fd, b, n, f, a, l);
}
ZV_EXPORT ssize_t zv_libc_recvfrom(int fd, void* b, size_t n, int f, struct sockaddr* a, socklen_t* l) {
  return next_recvfrom()(fd, b, n, f, a, l);
}
ZV_EXPORT ssize_t zv_libc_sendmsg(int fd, const struct msghdr* m, int f) { return next_sendmsg()(fd, m, f); }
ZV_EXPORT ssize_t zv_libc_recvmsg(int fd, struct msghdr* m, int f) { return next_recvmsg()(fd, m, f); }

// The anchor by which the agent finds this library's file.
ZV_EXPORT int zv_openInts(void) { return g_seg != NULL; }

// ---- Load and exit ------------------------------------------------------------------------------

// The C library hands the program's arguments to the constructors of the
// objects it loads.
__attribute__((constructor)) static void zv_load(int argc, char** argv, char** envp) {
  (void)envp;
  int e = errno;
  ++t_busy;
  g_argc = argc;
  g_argv = argv;
  __atomic_store_n(&zv_syscall_next, (void*)next_syscall(), __ATOMIC_RELAXED);
  attach_and_record(1);
  pthread_atfork(NULL, NULL, in_child);
  --t_busy;
  errno = e;
}

// At exit: the process's times, faults and working set. The working set is
// what is resident now: the peak that getrusage reports outlives fork and
// exec, so a child would report its parent's.
__attribute__((destructor)) static void zv_unload(void) {
  if (!g_seg || g_pid != (int32_t)getpid()) return;
  int e = errno;
  size_t p = own_proc();
  if (!p) {
    errno = e;
    return;
  }
  size_t t = p + HDR + P_TAIL;
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    st64(t + T_UTIME, (uint64_t)ru.ru_utime.tv_sec * 1000000u + (uint64_t)ru.ru_utime.tv_usec);
    st64(t + T_STIME, (uint64_t)ru.ru_stime.tv_sec * 1000000u + (uint64_t)ru.ru_stime.tv_usec);
    st64(t + T_MAJF, (uint64_t)ru.ru_majflt);
    st64(t + T_MINF, (uint64_t)ru.ru_minflt);
  }
  st64(t + T_WSET, resident_pages());
  st64(t + T_EXIT, now_1601());
  errno = e;
}

// For the detail events: the record context.
unsigned char* zv_intercept_segment(void) { return g_seg; }
int32_t zv_intercept_pid(void) { return g_pid; }
int zv_intercept_feature(int n) { return feature(n); }
