// brivex-syslog-load: a paced sender of syslog datagrams over UDP, the load
// of the syslog benchmark (logmon/syslog_receiver_bench.sh) and of tests
// that need many numbered datagrams.
//
//   brivex-syslog-load --port PORT --rate PER_SECOND --seconds S
//                      [--host 127.0.0.1] [--size 200] [--tag TEXT] [--first N]
//
// Each datagram is exactly SIZE bytes (at least the header below):
//   "<14>Dec 21 05:00:00 bench load: TAG N " and dots up to SIZE
// with N counting up from FIRST, so that a receiver's output can be checked
// for lost and duplicated numbers per TAG. The datagrams go out in bursts
// once a millisecond (sendmmsg), as many as the rate owes by then, for S
// seconds. At the end one line on standard output:
//   "sent COUNT datagrams of SIZE bytes in SECONDS s: RATE per second"
// Exit status 0, 2 for a bad argument, 1 when the socket fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kBurstMost = 1024;  // datagrams handed to one sendmmsg
constexpr int64_t kTickNs = 1000000;

const char kUsage[] =
    "usage: brivex-syslog-load --port PORT --rate PER_SECOND --seconds S\n"
    "                          [--host 127.0.0.1] [--size 200] [--tag TEXT] [--first N]\n";

int64_t _now_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void _sleep_until(int64_t ns) {
  struct timespec t;
  t.tv_sec = static_cast<time_t>(ns / 1000000000);
  t.tv_nsec = static_cast<long>(ns % 1000000000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

bool _number(const char* text, long long low, long long high, long long* out) {
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < low || v > high) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string tag = "load";
  long long port = 0, rate = 0, seconds = 0, size = 200, first = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "brivex-syslog-load: %s needs a value\n%s", a.c_str(), kUsage);
      return 2;
    }
    const char* v = argv[++i];
    bool ok = true;
    if (a == "--host") {
      host = v;
    } else if (a == "--tag") {
      tag = v;
      ok = !tag.empty() && tag.find_first_of(" \t\n") == std::string::npos;
    } else if (a == "--port") {
      ok = _number(v, 1, 65535, &port);
    } else if (a == "--rate") {
      ok = _number(v, 1, 100000000, &rate);
    } else if (a == "--seconds") {
      ok = _number(v, 1, 3600, &seconds);
    } else if (a == "--size") {
      ok = _number(v, 1, 65507, &size);
    } else if (a == "--first") {
      ok = _number(v, 0, 1LL << 62, &first);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "brivex-syslog-load: bad argument %s %s\n%s", a.c_str(), v, kUsage);
      return 2;
    }
  }
  if (port == 0 || rate == 0 || seconds == 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
    std::fprintf(stderr, "brivex-syslog-load: not an IPv4 address: %s\n", host.c_str());
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::fprintf(stderr, "brivex-syslog-load: socket to %s:%lld: %s\n", host.c_str(), port,
                 strerror(errno));
    return 1;
  }
  const std::string head = "<14>Dec 21 05:00:00 bench load: " + tag + " ";
  // One buffer per datagram of a burst: the header, the number, the dots.
  const size_t room = static_cast<size_t>(size) > head.size() + 24 ? static_cast<size_t>(size)
                                                                   : head.size() + 24;
  std::vector<char> buffers(room * kBurstMost, '.');
  std::vector<struct iovec> iov(kBurstMost);
  std::vector<struct mmsghdr> messages(kBurstMost);

  const int64_t start = _now_ns();
  const int64_t end = start + seconds * 1000000000LL;
  long long sent = 0;
  long long failed = 0;
  long long next = first;
  for (int64_t tick = start;; tick += kTickNs) {
    const int64_t now = _now_ns();
    if (now >= end) break;
    // What the rate owes at this moment.
    const long long due = static_cast<long long>((now - start) * static_cast<__int128>(rate) /
                                                 1000000000LL) + 1 - sent - failed;
    long long owed = due;
    while (owed > 0) {
      const int burst = owed > kBurstMost ? kBurstMost : static_cast<int>(owed);
      for (int i = 0; i < burst; ++i) {
        char* b = buffers.data() + room * static_cast<size_t>(i);
        memcpy(b, head.data(), head.size());
        int n = snprintf(b + head.size(), 24, "%lld ", next + i);
        size_t length = head.size() + static_cast<size_t>(n);
        memset(b + length, '.', room - length);
        if (length < static_cast<size_t>(size)) length = static_cast<size_t>(size);
        iov[i] = {b, length};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int done = sendmmsg(fd, messages.data(), static_cast<unsigned>(burst), 0);
      if (done < 0) {
        // A full socket buffer of our own (ENOBUFS) or a refused port
        // (ECONNREFUSED from an earlier datagram): the burst is lost.
        failed += burst;
        next += burst;
        owed -= burst;
        continue;
      }
      sent += done;
      next += done;
      owed -= done;
      if (done < burst) {
        failed += burst - done;
        next += burst - done;
        owed -= burst - done;
      }
    }
    _sleep_until(tick + kTickNs);
  }
  const double took = static_cast<double>(_now_ns() - start) / 1e9;
  close(fd);
  std::printf("sent %lld datagrams of %lld bytes in %.3f s: %.0f per second", sent, size, took,
              static_cast<double>(sent) / took);
  if (failed > 0) std::printf(" (%lld not sent)", failed);
  std::printf("\n");
  return 0;
}
