// Detail events: HTTP/1.x request and status lines (URL ring) and PostgreSQL
// frontend messages (SQL ring), written as transaction events.
//
// The rings are shared by every monitored process. A writer takes the ring's
// writer word (ring offset 8, which the reader does not use) by
// compare-and-exchange with its pid and the time, never waits long for it (an
// event that cannot get it is dropped and counted; a word held far longer than
// an event takes is a dead writer's and is taken over), writes the event
// where the head points, and only then stores the new head (release). An
// event that does not fit before the reader's tail is dropped and counted:
// unread events are never overwritten. Drops are counted in the record
// segment's library area (ZV_SHM_LIB_DROPS + 8 x ring: 1 socket/file, 2 SQL,
// 3 URL).
//
// Nothing here makes a system call (this runs on the program's reads and
// writes): the rings are attached at load, connect and accept
// (zv_detail_attach), the addresses of an event are those the socket's entry
// took at its connect or accept, and the clocks are the vDSO's
// (zv_intercept_clock).
#define _GNU_SOURCE
#include "intercept/detail_events.h"

#include "abi/shm_layout.h"

#include <errno.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <time.h>

#define RING_SIZE ZV_SHM_DETAIL_SIZE
#define RING_HEAD ZV_RING_HEAD
#define RING_TAIL ZV_RING_TAIL
#define RING_LOCK ZV_RING_WRITER
#define RING_AREA ZV_RING_AREA
#define RING_MAX ZV_RING_MAX
#define START_VAL ZV_TLV_START_VAL
#define EV_WRAP ZV_RING_WRAP
#define EV_CLIENT ZV_EVENT_CLIENT
#define EV_SERVER ZV_EVENT_SERVER
#define KIND_DATA ZV_EVENT_KIND_DATA
#define KIND_LOGIN ZV_EVENT_KIND_LOGIN
#define KIND_CONNECT ZV_EVENT_KIND_CONNECT
#define KIND_COMPLETION ZV_EVENT_KIND_COMPLETION
#define SERVER_POSTGRES ZV_EVENT_SERVER_POSTGRES
#define EV_FIXED ZV_EVENT_TEXT_OFF
#define MAX_TEXT 1024
#define MAX_FD 4096
#define F_URL_LOG ZV_CF_URL_LOG
#define F_SQL_LOG ZV_CF_SQL_LOG

static unsigned char* g_rings[4];  // 2 SQL, 3 URL
static uint64_t g_req_us[MAX_FD];  // when the request on a descriptor was seen

static const int kRingKeys[4] = {0, (int)ZV_SHM_DETAIL_SOCKET_FILE_KEY, (int)ZV_SHM_DETAIL_SQL_KEY,
                                  (int)ZV_SHM_DETAIL_URL_KEY};

static const int kRingFeature[4] = {0, 0, F_SQL_LOG, F_URL_LOG};

static unsigned char* ring(int which) { return __atomic_load_n(&g_rings[which], __ATOMIC_ACQUIRE); }

void zv_detail_attach(void) {
  for (int which = 2; which <= 3; ++which) {
    if (ring(which) || !zv_intercept_feature(kRingFeature[which])) continue;
    unsigned char* p = zv_intercept_attach(kRingKeys[which], RING_SIZE, ZV_SHM_SHARED_MODE, ZV_SHM_KIND_DETAIL, 0);
    if (!p) continue;
    unsigned char* expected = NULL;
    if (!__atomic_compare_exchange_n(&g_rings[which], &expected, p, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      shmdt(p);
    }
  }
}

static uint64_t mono_us(void) {
  struct timespec ts;
  zv_intercept_clock(0, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

static void count_drop(int which) {
  unsigned char* seg = zv_intercept_segment();
  if (seg) __atomic_fetch_add((uint64_t*)(seg + ZV_SHM_LIB_DROPS + 8 * (size_t)which), 1, __ATOMIC_RELAXED);
}

// The writer word: (milliseconds & 0xFFFFFFFF) << 32 | pid. A word held
// longer than this is a writer's that died (or stopped) while it held it.
#define WRITER_STALE_MS 100u

static uint32_t now_ms32(void) { return (uint32_t)(mono_us() / 1000u); }

// Takes the writer word of ring r; *mine gets the word written. 0 when it
// cannot be had soon.
static int take_writer(unsigned char* r, uint64_t* mine) {
  uint32_t pid = (uint32_t)zv_intercept_pid();
  uint64_t me = ((uint64_t)now_ms32() << 32) | pid;
  uint64_t* word = (uint64_t*)(r + RING_LOCK);
  for (int spin = 0; spin < 2000; ++spin) {
    uint64_t expected = 0;
    if (__atomic_compare_exchange_n(word, &expected, me, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      *mine = me;
      return 1;
    }
    // This process holds it (a signal handler, another thread): do not wait for ourselves.
    if ((uint32_t)expected == pid) return 0;
    if (spin == 1999 && now_ms32() - (uint32_t)(expected >> 32) > WRITER_STALE_MS) {
      // Held for ages: its holder died. Take the word over.
      if (__atomic_compare_exchange_n(word, &expected, me, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        *mine = me;
        return 1;
      }
    }
    __builtin_ia32_pause();
  }
  return 0;
}

// Gives the word back, unless another writer took it over meanwhile.
static void give_writer(unsigned char* r, uint64_t mine) {
  __atomic_compare_exchange_n((uint64_t*)(r + RING_LOCK), &mine, 0, 0, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

// Writes one event of data len bytes (a multiple of 8) built by fill.
static void put_event(int which, uint64_t type, const unsigned char* data, uint64_t len) {
  unsigned char* r = ring(which);
  if (!r) return;
  int e = errno;
  uint64_t mine = 0;
  if (!take_writer(r, &mine)) {
    count_drop(which);
    errno = e;
    return;
  }
  uint64_t head = __atomic_load_n((uint64_t*)(r + RING_HEAD), __ATOMIC_RELAXED);
  uint64_t tail = __atomic_load_n((uint64_t*)(r + RING_TAIL), __ATOMIC_ACQUIRE);
  uint64_t size = 48 + len;
  int ok = 1;
  if (head > RING_MAX || tail > RING_MAX || (head & 7)) {
    ok = 0;
  } else if (head >= tail) {
    if (head + size + 48 <= RING_MAX) {
      // fits before the end, leaving room for a wrap marker
    } else if (size < tail) {
      // a wrap marker here, the event at the start (never reaching the tail)
      uint64_t marker[6] = {START_VAL, EV_WRAP, 0, (uint64_t)(uint32_t)zv_intercept_pid(), 0, 0};
      memcpy(r + RING_AREA + head, marker, sizeof marker);
      head = 0;
    } else {
      ok = 0;
    }
  } else if (head + size >= tail) {
    ok = 0;
  }
  if (ok) {
    unsigned char* at = r + RING_AREA + head;
    uint64_t h[6] = {START_VAL, type, len, (uint64_t)(uint32_t)zv_intercept_pid(), 0, 0};
    memcpy(at, h, sizeof h);
    memcpy(at + 48, data, len);
    __atomic_store_n((uint64_t*)(r + RING_HEAD), head + size, __ATOMIC_RELEASE);
  } else {
    count_drop(which);
  }
  give_writer(r, mine);
  errno = e;
}

// An IPv4 or IPv6 SockAddr of a socket entry in the 56-byte form of the
// events; nothing for any other family.
static void put_addr(unsigned char* a, const unsigned char* sock_addr) {
  memset(a, 0, ZV_EVENT_ADDRESS_FORM);
  if (!sock_addr) return;
  uint16_t fam;
  memcpy(&fam, sock_addr, 2);
  if (fam == ZV_FAMILY_IPV4 || fam == ZV_FAMILY_IPV6) memcpy(a, sock_addr, ZV_EVENT_ADDRESS_FORM);
}

// The socket of the data being looked at: its descriptor, its side, and the
// local and peer addresses its entry took at connect or accept.
struct sock_ctx {
  int fd;
  int server;
  const unsigned char* local;
  const unsigned char* peer;
};

// A transaction event: values v1 to v3, kind, server kind, this socket's
// local address first and its peer second, and text (cut at MAX_TEXT).
static void transaction(int which, const struct sock_ctx* c, uint32_t v1, uint32_t v2, uint32_t v3, uint8_t kind,
                        uint8_t server_kind, const unsigned char* text, size_t text_len) {
  int server = c->server;
  static __thread unsigned char ev[EV_FIXED + MAX_TEXT + 8] __attribute__((tls_model("initial-exec")));
  if (text_len > MAX_TEXT) text_len = MAX_TEXT;
  memset(ev, 0, EV_FIXED);
  memcpy(ev + ZV_EVENT_FIRST, &v1, 4);
  memcpy(ev + ZV_EVENT_SECOND, &v2, 4);
  ev[ZV_EVENT_KIND] = kind;
  ev[ZV_EVENT_SERVER_KIND] = server_kind;
  memcpy(ev + ZV_EVENT_THIRD, &v3, 4);
  struct timespec ts;
  zv_intercept_clock(1, &ts);
  int64_t s = ts.tv_sec, u = ts.tv_nsec / 1000;
  memcpy(ev + ZV_EVENT_SECONDS, &s, 8);
  memcpy(ev + ZV_EVENT_MICROSECONDS, &u, 8);
  put_addr(ev + ZV_EVENT_FROM, c->local);
  put_addr(ev + ZV_EVENT_TO, c->peer);
  memcpy(ev + EV_FIXED, text, text_len);
  uint64_t len = EV_FIXED + text_len + 1;
  len = (len + 7) & ~(uint64_t)7;
  memset(ev + EV_FIXED + text_len, 0, (size_t)(len - EV_FIXED - text_len));
  put_event(which, server ? EV_SERVER : EV_CLIENT, ev, len);
}

// ---- HTTP ---------------------------------------------------------------------------------

static const char* const kMethods[] = {"GET ", "POST ", "PUT ", "HEAD ", "DELETE ", "OPTIONS ", "PATCH ",
                                       "CONNECT ", "TRACE ", NULL};

static size_t line_len(const unsigned char* b, size_t n) {
  for (size_t i = 0; i + 1 < n; ++i) {
    if (b[i] == '\r' && b[i + 1] == '\n') return i;
  }
  return 0;
}

static int is_request(const unsigned char* b, size_t n, size_t* len) {
  for (int i = 0; kMethods[i]; ++i) {
    size_t m = strlen(kMethods[i]);
    if (n > m && memcmp(b, kMethods[i], m) == 0) {
      *len = line_len(b, n);
      return *len > m && *len >= 9 && memcmp(b + *len - 9, " HTTP/1.", 8) == 0;
    }
  }
  return 0;
}

static int is_status(const unsigned char* b, size_t n, size_t* len, uint32_t* code) {
  if (n < 12 || memcmp(b, "HTTP/1.", 7) != 0 || b[8] != ' ') return 0;
  *len = line_len(b, n);
  if (*len < 12) return 0;
  *code = 0;
  for (int i = 9; i < 12; ++i) {
    if (b[i] < '0' || b[i] > '9') return 0;
    *code = *code * 10 + (uint32_t)(b[i] - '0');
  }
  return 1;
}

static void on_http(const struct sock_ctx* c, int is_write, const unsigned char* b, size_t n) {
  int fd = c->fd, server = c->server;
  size_t len = 0;
  uint32_t code = 0;
  int request_side = server ? !is_write : is_write;
  if (request_side && is_request(b, n, &len)) {
    if (fd < MAX_FD) g_req_us[fd] = mono_us();
    transaction(3, c, 0, (uint32_t)n, 0, KIND_DATA, 0, b, len);
  } else if (!request_side && is_status(b, n, &len, &code)) {
    uint32_t rt = 0;
    if (fd < MAX_FD && g_req_us[fd]) {
      rt = (uint32_t)(mono_us() - g_req_us[fd]);
      g_req_us[fd] = 0;
    }
    transaction(3, c, code, (uint32_t)n, rt, KIND_COMPLETION, 0, b, len);
  }
}

// ---- PostgreSQL ------------------------------------------------------------------------------

static uint32_t be32(const unsigned char* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static int is_pg_start(const unsigned char* b, size_t n) {
  if (n < 8) return 0;
  uint32_t len = be32(b), code = be32(b + 4);
  return len >= 8 && len <= 10000 && (code == 196608u || code == 80877103u);
}

// Messages from the client (startup, Q, P) and from the server (C).
static void on_pg(const struct sock_ctx* c, int is_write, const unsigned char* b, size_t n) {
  int fd = c->fd, server = c->server;
  int from_client = server ? !is_write : is_write;
  if (from_client && is_pg_start(b, n)) {
    uint32_t len = be32(b), code = be32(b + 4);
    if (code == 80877103u) return;  // SSLRequest: the startup follows
    // Startup: "user=U database=D" from the key/value pairs.
    unsigned char text[256];
    size_t t = 0;
    size_t i = 8;
    if (len > n) len = (uint32_t)n;
    while (i < len && b[i] && t + 2 < sizeof text) {
      size_t k = i;
      while (i < len && b[i]) ++i;
      size_t klen = i - k;
      ++i;
      size_t v = i;
      while (i < len && b[i]) ++i;
      size_t vlen = i - v;
      ++i;
      if ((klen == 4 && memcmp(b + k, "user", 4) == 0) || (klen == 8 && memcmp(b + k, "database", 8) == 0)) {
        if (t && t + 1 < sizeof text) text[t++] = ' ';
        for (size_t j = k; j < k + klen && t + 1 < sizeof text; ++j) text[t++] = b[j];
        if (t + 1 < sizeof text) text[t++] = '=';
        for (size_t j = v; j < v + vlen && t + 1 < sizeof text; ++j) text[t++] = b[j];
      }
    }
    transaction(2, c, 0, len, 0, KIND_CONNECT, SERVER_POSTGRES, text, t);
    return;
  }
  // Typed messages, as many as the buffer holds whole.
  size_t i = 0;
  while (i + 5 <= n) {
    unsigned char type = b[i];
    uint32_t mlen = be32(b + i + 1);
    if (mlen < 4 || i + 1 + mlen > n) break;
    const unsigned char* body = b + i + 5;
    size_t blen = mlen - 4;
    if (from_client && type == 'Q') {
      if (fd < MAX_FD) g_req_us[fd] = mono_us();
      transaction(2, c, 'Q', mlen, 0, KIND_DATA, SERVER_POSTGRES, body, strnlen((const char*)body, blen));
    } else if (from_client && type == 'P') {
      size_t name = strnlen((const char*)body, blen);
      if (name < blen) {
        const unsigned char* q = body + name + 1;
        if (fd < MAX_FD) g_req_us[fd] = mono_us();
        transaction(2, c, 'P', mlen, 0, KIND_DATA, SERVER_POSTGRES, q,
                    strnlen((const char*)q, blen - name - 1));
      }
    } else if (!from_client && type == 'C') {
      uint32_t rt = 0;
      if (fd < MAX_FD && g_req_us[fd]) rt = (uint32_t)(mono_us() - g_req_us[fd]);
      transaction(2, c, 'C', mlen, rt, KIND_COMPLETION, SERVER_POSTGRES, body,
                  strnlen((const char*)body, blen));
    } else if (!from_client && type == 'R' && blen >= 4 && be32(body) == 0) {
      transaction(2, c, 'R', mlen, 0, KIND_LOGIN, SERVER_POSTGRES, (const unsigned char*)"", 0);
    }
    i += 1 + mlen;
  }
}

void zv_detail_on_data(int fd, uint8_t* proto, int server, int is_write, const unsigned char* buf, size_t n,
                       const unsigned char* local, const unsigned char* peer) {
  const struct sock_ctx c = {fd, server, local, peer};
  if (*proto == ZV_PROTO_NONE || n == 0) return;
  if (*proto == ZV_PROTO_UNKNOWN) {
    size_t len;
    uint32_t code;
    if (is_request(buf, n, &len) || is_status(buf, n, &len, &code)) {
      *proto = ZV_PROTO_HTTP;
    } else if (is_pg_start(buf, n)) {
      *proto = ZV_PROTO_PG;
    } else {
      *proto = ZV_PROTO_NONE;
      return;
    }
  }
  if (*proto == ZV_PROTO_HTTP && zv_intercept_feature(F_URL_LOG)) on_http(&c, is_write, buf, n);
  if (*proto == ZV_PROTO_PG && zv_intercept_feature(F_SQL_LOG)) on_pg(&c, is_write, buf, n);
}
