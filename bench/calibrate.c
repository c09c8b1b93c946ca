// Calibration server for the benchmark: answers every "\r\n\r\n" it reads with a canned 200 and
// parses nothing else, so its figures are what the kernel's loopback TCP path costs on its own.
// One thread, one epoll. With -c it closes each connection after answering (HTTP/1.0, churn).
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kKeep[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
static const char kClose[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
static unsigned char matched[1 << 17];  // per fd: bytes of "\r\n\r\n" seen at the end of the last read
static char in[1 << 16], out[1 << 16];

static void onTerm(int sig) { (void)sig; _exit(0); }  // exit normally, so callgrind writes its counts

static int listenOn(int family) {
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0), one = 1;
  struct sockaddr_in6 a6 = {.sin6_family = AF_INET6, .sin6_port = htons(8080), .sin6_addr = in6addr_any};
  struct sockaddr_in a4 = {.sin_family = AF_INET, .sin_port = htons(8080), .sin_addr.s_addr = htonl(INADDR_ANY)};
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // accepted sockets inherit it
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  int ok = family == AF_INET6 ? bind(fd, (struct sockaddr*)&a6, sizeof a6) : bind(fd, (struct sockaddr*)&a4, sizeof a4);
  return ok == 0 && listen(fd, 4096) == 0 ? fd : -1;
}

// Reads what is there, counts complete terminators and writes that many answers in one write.
static void serve(int fd, int closeAfter) {
  const char* answer = closeAfter ? kClose : kKeep;
  size_t len = closeAfter ? sizeof kClose - 1 : sizeof kKeep - 1;
  for (;;) {
    ssize_t n = read(fd, in, sizeof in);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) { close(fd); return; }  // peer closed, or reset
    size_t count = 0, m = matched[fd];
    for (ssize_t i = 0; i < n; ++i) {
      m = in[i] == "\r\n\r\n"[m] ? m + 1 : (in[i] == '\r');
      if (m == 4) { ++count; m = 0; }
    }
    matched[fd] = (unsigned char)m;
    int answered = count > 0;
    while (count > 0) {  // the load never queues enough for a short write; if it did, answers are lost
      size_t fill = 0;
      for (; count > 0 && fill + len <= sizeof out; --count, fill += len) memcpy(out + fill, answer, len);
      if (send(fd, out, fill, MSG_NOSIGNAL) < 0) break;
    }
    if (closeAfter && answered) { close(fd); return; }
    if (n < (ssize_t)sizeof in) return;  // drained: edge-triggered epoll reports the next bytes
  }
}

int main(int argc, char** argv) {
  int closeAfter = argc > 1 && strcmp(argv[1], "-c") == 0;
  signal(SIGTERM, onTerm);
  signal(SIGINT, onTerm);
  int ep = epoll_create1(0), listeners[2] = {listenOn(AF_INET), listenOn(AF_INET6)};
  if (ep < 0 || listeners[0] < 0) return 1;  // IPv6 is optional, IPv4 is not
  for (int i = 0; i < 2; ++i) {
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = listeners[i]};
    if (listeners[i] >= 0) epoll_ctl(ep, EPOLL_CTL_ADD, listeners[i], &ev);
  }
  struct epoll_event events[256];
  for (;;) {
    int ready = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < ready; ++i) {
      int fd = events[i].data.fd, c;
      if (fd != listeners[0] && fd != listeners[1]) { serve(fd, closeAfter); continue; }
      while ((c = accept4(fd, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
        struct epoll_event ev = {.events = EPOLLIN | EPOLLET, .data.fd = c};
        if (c >= (int)sizeof matched || epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev) < 0) { close(c); continue; }
        matched[c] = 0;
        serve(c, closeAfter);  // the request often arrives with the connection
      }
    }
  }
}
