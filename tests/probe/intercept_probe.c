// Programs for the tests of the intercept library and of the agent's
// segments, each a few system calls that a test needs exactly so: a
// monitored program whose reads are odd (MSG_TRUNC into a small buffer,
// strict seccomp), and a hostile local user at the shared-memory keys.
// Plain C and built without the sanitizers: the library is preloaded into it.
//
//   intercept_probe trunc CALL PEER_PORT       UDP reads with MSG_TRUNC
//   intercept_probe seccomp ROLE MODE [PORT]   socket I/O under seccomp
//   intercept_probe shm-make KEY SIZE MODE     a segment of this user's
//   intercept_probe shm-stat KEY               who made the segment at KEY
//   intercept_probe steal                      a user's URL ring and bits
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "abi/shm_layout.h"

// The fortified receive, as a program built with _FORTIFY_SOURCE calls it.
extern ssize_t __recv_chk(int fd, void* buf, size_t n, size_t buflen, int flags);

static void say(const char* text) {
  size_t n = strlen(text);
  while (n > 0) {
    ssize_t w = write(1, text, n);
    if (w <= 0) return;
    text += w;
    n -= (size_t)w;
  }
}

static int udp_to(uint16_t peer, uint16_t* self) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0) return -1;
  socklen_t l = sizeof a;
  getsockname(fd, (struct sockaddr*)&a, &l);
  *self = ntohs(a.sin_port);
  a.sin_port = htons(peer);
  return connect(fd, (struct sockaddr*)&a, sizeof a) == 0 ? fd : -1;
}

static ssize_t receive(const char* call, int fd, char* buf, size_t n) {
  if (strcmp(call, "recv") == 0) return recv(fd, buf, n, MSG_TRUNC);
  if (strcmp(call, "__recv_chk") == 0) return __recv_chk(fd, buf, n, n, MSG_TRUNC);
  if (strcmp(call, "recvfrom") == 0) return recvfrom(fd, buf, n, MSG_TRUNC, NULL, NULL);
  struct iovec v = {buf, n};
  struct msghdr m = {.msg_iov = &v, .msg_iovlen = 1};
  return recvmsg(fd, &m, MSG_TRUNC);
}

// Two UDP sockets connected to PEER_PORT read one datagram each with
// MSG_TRUNC into 16 bytes: the first buffer is followed by a secret that
// completes an HTTP request line, the second ends at a page nobody may read.
static int trunc_reads(const char* call, uint16_t peer) {
  static char area[64] __attribute__((aligned(64)));
  memcpy(area + 16, "root&token=s3cr3t HTTP/1.1\r\n", 28);
  long page = sysconf(_SC_PAGESIZE);
  char* pages = mmap(NULL, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED || mprotect(pages + page, (size_t)page, PROT_NONE) != 0) return 2;
  uint16_t p1 = 0, p2 = 0;
  int s1 = udp_to(peer, &p1), s2 = udp_to(peer, &p2);
  if (s1 < 0 || s2 < 0) return 3;
  char line[128];
  snprintf(line, sizeof line, "ports %u %u\n", p1, p2);
  say(line);
  ssize_t r1 = receive(call, s1, area, 16);
  ssize_t r2 = receive(call, s2, pages + page - 16, 16);
  snprintf(line, sizeof line, "read %zd %zd\n", r1, r2);
  say(line);
  return 0;
}

// Connects (client) or accepts (server, its port printed first) before the
// filter, then only reads and writes: the client sends a request line and
// prints the answer, the server prints the request and answers it. MODE
// strict: SECCOMP_MODE_STRICT (read, write, exit, sigreturn) with read and
// write (strict-syscall: the same mode asked for through syscall()); filter:
// exactly the calls used, with send and recv; tsc-wide: no filter, the
// time-stamp counter turned off by a prctl whose argument has bits above the
// low 32, with send and recv.
static int under_seccomp(const char* role, const char* mode, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (strcmp(role, "server") == 0) {
    a.sin_port = 0;
    if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 1) != 0) return 2;
    socklen_t l = sizeof a;
    getsockname(fd, (struct sockaddr*)&a, &l);
    char line[32];
    snprintf(line, sizeof line, "port %u\n", ntohs(a.sin_port));
    say(line);
    fd = accept(fd, NULL, NULL);
  } else if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    return 3;
  }
  if (fd < 0) return 4;
  const int strict = strncmp(mode, "strict", 6) == 0;
  if (strcmp(mode, "strict") == 0) {
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) return 5;
  } else if (strict) {  // strict-syscall: the same through syscall()
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_STRICT, 0, NULL) != 0) return 5;
  } else if (strcmp(mode, "tsc-wide") == 0) {
    // The counter off, asked for with bits above the 32 the kernel looks at.
    if (prctl(PR_SET_TSC, (1ul << 32) | PR_TSC_SIGSEGV, 0ul, 0ul, 0ul) != 0) return 5;
  } else {
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),  // the call's number
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendto, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_recvfrom, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigreturn, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {sizeof f / sizeof f[0], f};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      return 6;
    }
  }
  static const char request[] = "GET /strict?n=1 HTTP/1.1\r\nHost: probe\r\n\r\n";
  static const char answer[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
  const int client = strcmp(role, "client") == 0;
  const char* out = client ? request : answer;
  char buf[512];
  ssize_t n;
  if (client) {
    if ((strict ? write(fd, out, strlen(out)) : send(fd, out, strlen(out), 0)) < 0) syscall(SYS_exit, 7);
  }
  n = strict ? read(fd, buf, sizeof buf) : recv(fd, buf, sizeof buf, 0);
  if (n <= 0) syscall(SYS_exit, 8);
  if (!client) {
    if ((strict ? write(fd, out, strlen(out)) : send(fd, out, strlen(out), 0)) < 0) syscall(SYS_exit, 9);
  }
  if (write(1, buf, (size_t)n) != n) syscall(SYS_exit, 10);
  syscall(SYS_exit, 0);  // exit_group is not among the allowed calls
  return 0;
}

static int shm_make(key_t key, size_t size, int mode) {
  int id = shmget(key, size, IPC_CREAT | IPC_EXCL | mode);
  if (id < 0) {
    perror("shmget");
    return 1;
  }
  printf("made %d\n", id);
  return 0;
}

static int shm_stat(key_t key) {
  int id = shmget(key, 0, 0);
  struct shmid_ds ds;
  if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) {
    printf("none\n");
    return 0;
  }
  printf("creator %u owner %u mode %03o size %zu\n", (unsigned)ds.shm_perm.cuid, (unsigned)ds.shm_perm.uid,
         (unsigned)(ds.shm_perm.mode & 0777), (size_t)ds.shm_segsz);
  return 0;
}

// A user's own URL ring (mode 0600) at the ring's key, and the URL and SQL
// bits set in the record segment's control block again and again, until a
// line arrives on standard input; then the texts the ring received.
static int steal(void) {
  int id = shmget((key_t)ZV_SHM_DETAIL_URL_KEY, ZV_SHM_DETAIL_SIZE, IPC_CREAT | IPC_EXCL | 0600);
  unsigned char* ring = id >= 0 ? shmat(id, NULL, 0) : (void*)-1;
  if (ring == (void*)-1) {
    perror("ring");
    return 1;
  }
  uint64_t* w = (uint64_t*)ring;
  w[ZV_RING_MAX_OFF / 8] = ZV_RING_MAX;
  w[0] = ZV_SHM_KIND_DETAIL;
  int rid = shmget((key_t)ZV_SHM_RECORD_KEY, 0, 0);
  unsigned char* seg = rid >= 0 ? shmat(rid, NULL, 0) : (void*)-1;
  if (seg == (void*)-1) {
    perror("record segment");
    return 1;
  }
  int sid = shmget((key_t)ZV_SHM_SWITCH_KEY, 0, 0);
  void* sw = sid >= 0 ? shmat(sid, NULL, 0) : (void*)-1;
  printf("switch %s\nready\n", sw == (void*)-1 ? "refused" : "writable");
  fflush(stdout);
  uint64_t* bits = (uint64_t*)(seg + ZV_SHM_CONTROL_OFF);
  const uint64_t want = (1ull << ZV_CF_URL_LOG) | (1ull << ZV_CF_SQL_LOG);
  struct pollfd in = {0, POLLIN, 0};
  do {
    __atomic_fetch_or(&bits[0], want, __ATOMIC_RELAXED);
  } while (poll(&in, 1, 1) == 0);
  uint64_t head = __atomic_load_n(&w[ZV_RING_HEAD / 8], __ATOMIC_ACQUIRE);
  int texts = 0;
  for (uint64_t at = 0; at + ZV_RING_AREA + 48 + ZV_EVENT_TEXT_OFF < ZV_SHM_DETAIL_SIZE && at < head;) {
    const uint64_t* h = (const uint64_t*)(ring + ZV_RING_AREA + at);
    if (h[0] != ZV_TLV_START_VAL || h[2] > ZV_RING_MAX) break;
    if (h[1] == ZV_EVENT_CLIENT || h[1] == ZV_EVENT_SERVER) {
      const char* text = (const char*)(ring + ZV_RING_AREA + at + 48 + ZV_EVENT_TEXT_OFF);
      printf("text %.*s\n", (int)strnlen(text, 1024), text);
      ++texts;
    }
    at += 48 + h[2];
  }
  printf("texts %d\n", texts);
  shmctl(id, IPC_RMID, NULL);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[1], "trunc") == 0) return trunc_reads(argv[2], (uint16_t)atoi(argv[3]));
  if (argc >= 4 && strcmp(argv[1], "seccomp") == 0) {
    return under_seccomp(argv[2], argv[3], argc > 4 ? (uint16_t)atoi(argv[4]) : 0);
  }
  if (argc >= 5 && strcmp(argv[1], "shm-make") == 0) {
    return shm_make((key_t)strtoul(argv[2], NULL, 0), strtoul(argv[3], NULL, 0), (int)strtol(argv[4], NULL, 8));
  }
  if (argc >= 3 && strcmp(argv[1], "shm-stat") == 0) return shm_stat((key_t)strtoul(argv[2], NULL, 0));
  if (argc >= 2 && strcmp(argv[1], "steal") == 0) return steal();
  fprintf(stderr, "usage: intercept_probe trunc|seccomp|shm-make|shm-stat|steal ...\n");
  return 64;
}
