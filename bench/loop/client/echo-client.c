// The echo benchmark's load client: a single-threaded C program with a loop
// of its own, so that the round trips it measures hold the servers' cost and
// the kernel's, not that of a client sharing an event loop with the host.
//
// Usage: echo-client CONNECTIONS BURSTS WARMUP PAUSE_US PORT...
//
// Opens CONNECTIONS connections to each server (up to 8) on 127.0.0.1. A burst
// writes one 64-byte message on every connection of one server, then waits
// until every reply is back; a connection's round trip runs from the write of
// its message to the read of the reply's last byte. Bursts take the servers in
// turn, the order rotating by one each time (A B C, B C A, ...), with a pause
// of PAUSE_US after each so that the servers are asleep when the next message
// arrives. After WARMUP unmeasured bursts per server, prints one line per
// measured round trip: "A MICROS" for the first server, "B MICROS" for the
// second, and so on. Every wait is bounded; exits 1 on any failure.
//
// ECHO_CLIENT_BEGIN and ECHO_CLIENT_END, when set, are shell commands run
// before the first measured burst and after the last (instructions.sh turns a
// profiler's counting on and off with them); a command that fails is a
// failure.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMessage = 64, kWaitMs = 5000, kMaxConnections = 1024, kMaxServers = 8 };

struct conn {
  int fd;
  int received;
  double sent;
};

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static void fail(const char* what) {
  fprintf(stderr, "echo-client: %s: %s\n", what, strerror(errno));
  exit(1);
}

static int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) fail("connect");
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) fail("TCP_NODELAY");
  return fd;
}

// One burst on `n` connections; writes the round trips to `out` when `label`
// is set (measured bursts).
static void burst(int ep, struct conn* conns, int n, char label, FILE* out) {
  static const char message[kMessage] = {'x'};
  for (int i = 0; i < n; i++) {
    conns[i].received = 0;
    conns[i].sent = now_us();
    if (write(conns[i].fd, message, kMessage) != kMessage) fail("write");
  }
  int left = n;
  struct epoll_event events[64];
  while (left > 0) {
    int ready = epoll_wait(ep, events, 64, kWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) fail("epoll_wait");
    if (ready == 0) {
      errno = ETIMEDOUT;
      fail("no reply");
    }
    for (int e = 0; e < ready; e++) {
      struct conn* c = events[e].data.ptr;
      char buffer[4096];
      ssize_t got = read(c->fd, buffer, sizeof buffer);
      if (got <= 0) {
        if (got < 0 && errno == EAGAIN) continue;
        errno = got == 0 ? ECONNRESET : errno;
        fail("read");
      }
      c->received += (int)got;
      if (c->received >= kMessage && c->received - (int)got < kMessage) {
        if (label) fprintf(out, "%c %.1f\n", label, now_us() - c->sent);
        left--;
      }
    }
  }
}

static void run_hook(const char* variable) {
  const char* command = getenv(variable);
  if (!command) return;
  fflush(stdout);
  if (system(command) != 0) {
    fprintf(stderr, "echo-client: %s failed: %s\n", variable, command);
    exit(1);
  }
}

static void pause_us(long micros) {
  struct timespec ts = {.tv_sec = micros / 1000000, .tv_nsec = (micros % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int main(int argc, char** argv) {
  if (argc < 6 || argc - 5 > kMaxServers) {
    fprintf(stderr, "usage: echo-client CONNECTIONS BURSTS WARMUP PAUSE_US PORT... (1 to %d ports)\n", kMaxServers);
    return 2;
  }
  const int n = atoi(argv[1]);
  const int bursts = atoi(argv[2]);
  const int warmup = atoi(argv[3]);
  const long pause = atol(argv[4]);
  const int servers = argc - 5;
  if (n < 1 || n > kMaxConnections || bursts < 1 || warmup < 0 || pause < 0) {
    fprintf(stderr, "echo-client: bad arguments\n");
    return 2;
  }
  int eps[kMaxServers];
  struct conn* conns[kMaxServers];
  for (int s = 0; s < servers; s++) {
    const int port = atoi(argv[5 + s]);
    eps[s] = epoll_create1(EPOLL_CLOEXEC);
    if (eps[s] < 0) fail("epoll_create1");
    conns[s] = calloc((size_t)n, sizeof(struct conn));
    if (!conns[s]) fail("calloc");
    for (int i = 0; i < n; i++) {
      conns[s][i].fd = connect_to(port);
      struct epoll_event ev = {.events = EPOLLIN, .data.ptr = &conns[s][i]};
      if (epoll_ctl(eps[s], EPOLL_CTL_ADD, conns[s][i].fd, &ev) != 0) fail("epoll_ctl");
    }
  }
  static char outbuf[1 << 20];
  setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
  for (int b = 0; b < warmup + bursts; b++) {
    if (b == warmup) run_hook("ECHO_CLIENT_BEGIN");
    for (int k = 0; k < servers; k++) {
      const int s = (b + k) % servers;
      burst(eps[s], conns[s], n, b >= warmup ? (char)('A' + s) : 0, stdout);
      pause_us(pause);
    }
  }
  run_hook("ECHO_CLIENT_END");
  if (fflush(stdout) != 0) fail("stdout");
  return 0;
}
