/* A small HTTP client that the sockets test builds with -static, so that
 * no preloaded library can reach it. Usage:
 *   http_client PORT long SECONDS   one keep-alive connection, a request
 *                                   every 400 ms
 *   http_client PORT short SECONDS  a new connection (HTTP/1.0) every 1.5 s
 * After every request it prints "MODE LOCALPORT SENT READ" (the bytes of
 * that connection so far) and flushes. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int dial(int port, int *local) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) != 0) exit(2);
  socklen_t len = sizeof a;
  getsockname(fd, (struct sockaddr *)&a, &len);
  *local = ntohs(a.sin_port);
  return fd;
}

/* Reads one response: the head, then Content-Length bytes (or to the end
 * of the connection without one). Answers the bytes read. */
static long response(int fd) {
  char buf[65536];
  long total = 0, head = 0, want = -1;
  for (;;) {
    ssize_t n = read(fd, buf + (head ? 0 : total), head ? sizeof buf : sizeof buf - 1 - total);
    if (n <= 0) return total;
    total += n;
    if (!head) {
      buf[total] = 0;
      char *end = strstr(buf, "\r\n\r\n");
      if (!end) continue;
      head = end + 4 - buf;
      char *cl = strcasestr(buf, "Content-Length:");
      if (cl) want = head + atol(cl + 15);
    }
    if (want >= 0 && total >= want) return total;
  }
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  if (argc != 4) return 1;
  int port = atoi(argv[1]);
  int is_long = strcmp(argv[2], "long") == 0;
  double until = now() + atof(argv[3]);
  setvbuf(stdout, NULL, _IOLBF, 0);
  int local = 0, fd = -1;
  long sent = 0, got = 0;
  while (now() < until) {
    if (fd < 0) {
      fd = dial(port, &local);
      sent = got = 0;
    }
    const char *req = is_long ? "GET /page.bin HTTP/1.1\r\nHost: x\r\n\r\n" : "GET /page.bin HTTP/1.0\r\n\r\n";
    ssize_t n = write(fd, req, strlen(req));
    if (n > 0) sent += n;
    got += response(fd);
    printf("%s %d %ld %ld\n", argv[2], local, sent, got);
    if (!is_long) {
      close(fd);
      fd = -1;
      usleep(1500000);
    } else {
      usleep(400000);
    }
  }
  if (fd >= 0) close(fd);
  printf("done\n");
  return 0;
}
