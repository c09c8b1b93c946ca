// Closed-loop HTTP/1.x load generator for the benchmark: one thread, one edge-triggered epoll, a
// fixed number of connections, one send and one recv per answer. It parses every answer (status,
// Content-Length, Connection), counts errors and early closes, keeps a latency histogram and ends
// with one machine-readable line: `result {json}`. Pacing and phases are described in usage().
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kHeadMax = 1024 };          // an answer head longer than this is counted as malformed
enum { kMaxPending = 256 };        // -A: connections opened but not yet answered, at most
enum { kSlots = 100 };             // rate mode: send opportunities per period, spread over conns
enum { kSubBuckets = 32, kBuckets = 64 * kSubBuckets };  // log-linear, ~3 % wide above 32 ns
static const int64_t kStallNs = 1000000000;  // a request unanswered this long at the end is lost

enum Mode { KeepAlive, CloseEach, Http10 };
enum State { Closed, Connecting, Open };

typedef struct {
  int fd;
  uint8_t state;
  uint8_t everAnswered;      // this slot got an answer on any of its connections
  uint8_t answeredInWindow;  // this slot got an answer while measuring
  uint8_t unsent;            // the current batch is not (completely) written yet
  uint32_t sendOffset;       // bytes of the current batch already written
  uint32_t outstanding;      // requests written (or being written) and not answered
  uint32_t bodyLeft;         // body bytes of the current answer still to skip
  uint32_t carry;            // bytes of an incomplete answer head kept in head[]
  int64_t sentAt;            // when the current batch (or, closing modes, the connection) started
  char head[kHeadMax];
} Conn;

typedef struct {
  uint64_t answers, non200, bad, earlyClose, serverClose, connectErr, sendErr;
} Counts;

static struct {
  int conns, depth, paced, countLimit;
  double warmSec, measureSec, rate, limitSec;
  enum Mode mode;
  struct sockaddr_in addr;
} opt = {64, 1, 0, 0, 0.5, 3.0, 0.0, 60.0, KeepAlive, {0}};

static Conn* conns;
static int ep;
static int64_t now;
static char* request;
static size_t requestLen;
static Counts total, window;
static uint64_t hist[kBuckets], sent;
static int opened, freshOpened, established, pending, measuring, stopping;
static int *reopenQueue, reopenCount;  // slots whose connection ended, to be opened again
static char rxBuf[1 << 16];

static double cpuSeconds(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

static int64_t clockNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void usage(void) {
  fputs(
      "usage: load [options]   (server at 127.0.0.1:8080)\n"
      "  -c N     connections (64)\n"
      "  -d SEC   measured seconds (3), after -w SEC of unmeasured warm-up (0.5)\n"
      "  -n N     instead: N requests in total, then stop (no warm-up)\n"
      "  -p N     requests per write; the next batch goes when all N are answered (1)\n"
      "  -C       a new connection per request (\"Connection: close\", the server closes)\n"
      "  -0       HTTP/1.0 requests, a new connection per request\n"
      "  -A       open connections at the pace the server answers them (at most 256 waiting for\n"
      "           their first answer; answered ones send one request a second until all are open)\n"
      "  -r R     R requests a second per connection instead of a closed loop\n"
      "  -a ADDR  IPv4 address (127.0.0.1)   -P PORT (8080)   -t SEC give up after (60)\n"
      "Prints `measure start` and `measure end` around the measured window, then `result {json}`.\n",
      stderr);
  exit(2);
}

static void record(int64_t ns) {
  uint64_t v = ns < 0 ? 0 : (uint64_t)ns;
  int shift = v < 2 * kSubBuckets ? 0 : 63 - __builtin_clzll(v) - 5;
  size_t i = (size_t)shift * kSubBuckets + (v >> shift);
  hist[i < kBuckets ? i : kBuckets - 1]++;
}

// Returns the latency (µs) below which a fraction q of the recorded answers lie (bucket middle).
static double percentile(double q) {
  uint64_t count = 0, seen = 0;
  for (int i = 0; i < kBuckets; ++i) count += hist[i];
  if (count == 0) return 0;
  uint64_t rank = (uint64_t)(q * (double)count + 0.999999);
  for (int i = 0; i < kBuckets; ++i) {
    if ((seen += hist[i]) < rank || hist[i] == 0) continue;
    int shift = i < 2 * kSubBuckets ? 0 : i / kSubBuckets - 1;
    uint64_t low = (uint64_t)(i - shift * kSubBuckets) << shift;
    return ((double)low + (double)(1ull << shift) / 2.0) / 1000.0;
  }
  return 0;
}

static void bump(uint64_t* totalField, uint64_t* windowField) {
  ++*totalField;
  if (measuring) ++*windowField;
}
#define BUMP(field) bump(&total.field, &window.field)

static int wantsRequest(void) { return !stopping && (opt.countLimit == 0 || sent < (uint64_t)opt.countLimit); }
static int rateActive(void) { return opt.rate > 0 || (opt.paced && established < opt.conns); }

static void dropConn(Conn* c) {
  if (c->state == Closed) return;
  close(c->fd);  // also removes it from epoll
  if (!c->everAnswered) --pending;
  c->state = Closed;
  c->fd = -1;
}

// Ends the slot's connection; the main loop opens a new one after this round of events.
static void retire(Conn* c) {
  dropConn(c);
  reopenQueue[reopenCount++] = (int)(c - conns);
}

// Writes (the rest of) the current batch. Returns 0 when the connection was dropped.
static int sendBatch(Conn* c) {
  if (!c->unsent) {
    if (!wantsRequest()) return 1;
    c->unsent = 1;
    c->sendOffset = 0;
    c->outstanding = (uint32_t)opt.depth;
    sent += (uint64_t)opt.depth;
    if (opt.mode == KeepAlive) c->sentAt = now;
  }
  ssize_t n = send(c->fd, request + c->sendOffset, requestLen - c->sendOffset, MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == ENOTCONN)) return 1;  // still connecting, or full
  if (n < 0) {
    BUMP(sendErr);
    retire(c);
    return 0;
  }
  c->state = Open;
  c->sendOffset += (uint32_t)n;
  if (c->sendOffset == requestLen) c->unsent = 0;
  return 1;
}

static void openConn(Conn* c) {
  if (stopping || !wantsRequest()) return;
  c->unsent = 0;
  c->sendOffset = c->outstanding = c->bodyLeft = c->carry = 0;
  c->sentAt = now;
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (c->fd < 0) {
    BUMP(connectErr);
    reopenQueue[reopenCount++] = (int)(c - conns);
    return;
  }
  struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, .data.u32 = (uint32_t)(c - conns)};
  if ((connect(c->fd, (struct sockaddr*)&opt.addr, sizeof opt.addr) < 0 && errno != EINPROGRESS) ||
      epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev) < 0) {
    BUMP(connectErr);
    close(c->fd);
    reopenQueue[reopenCount++] = (int)(c - conns);
    return;
  }
  c->state = Connecting;
  ++opened;
  if (!c->everAnswered) ++pending;
  // On loopback the handshake has usually completed by the time connect() returns, so the
  // request goes at once; otherwise EPOLLOUT sends it.
  sendBatch(c);
}

// Parses one answer head [p, end). Returns its Content-Length (-1 if absent) and sets the flags.
static long parseHead(const char* p, const char* end, int* status, int* saysClose, int* isChunked) {
  long length = -1;
  *status = 0;
  *saysClose = *isChunked = 0;
  if (end - p < 12 || memcmp(p, "HTTP/1.", 7) != 0 || p[8] != ' ') return -2;
  for (int i = 9; i < 12; ++i) {
    if (p[i] < '0' || p[i] > '9') return -2;
    *status = *status * 10 + (p[i] - '0');
  }
  const char* line = memchr(p, '\n', (size_t)(end - p));
  while (line && ++line < end) {
    const char* eol = memchr(line, '\n', (size_t)(end - line));
    if (!eol) break;
    const char* colon = memchr(line, ':', (size_t)(eol - line));
    if (colon) {
      size_t nameLen = (size_t)(colon - line);
      const char* v = colon + 1;
      while (v < eol && (*v == ' ' || *v == '\t')) ++v;
      size_t valueLen = (size_t)(eol - v);
      if (nameLen == 14 && strncasecmp(line, "content-length", 14) == 0) {
        length = 0;
        for (; v < eol && *v >= '0' && *v <= '9'; ++v) length = length * 10 + (*v - '0');
      } else if (nameLen == 10 && strncasecmp(line, "connection", 10) == 0) {
        *saysClose = memmem(v, valueLen, "close", 5) != NULL || memmem(v, valueLen, "Close", 5) != NULL;
      } else if (nameLen == 17 && strncasecmp(line, "transfer-encoding", 17) == 0) {
        *isChunked = 1;
      }
    }
    line = eol;
  }
  return length;
}

// The connection has no request outstanding: send the next one, or, closing modes, open anew.
static void nextRequest(Conn* c, uint32_t events) {
  if (opt.mode != KeepAlive) {
    if (events & (EPOLLRDHUP | EPOLLHUP)) retire(c);  // the server's close came with the answer
    // otherwise the end of stream comes in a later event
    return;
  }
  if (!rateActive()) sendBatch(c);
}

// Reads what arrived, parses every complete answer in it and keeps an incomplete head.
static void receive(Conn* c, uint32_t events) {
  for (;;) {
    size_t room = sizeof rxBuf - c->carry;
    memcpy(rxBuf, c->head, c->carry);
    ssize_t n = recv(c->fd, rxBuf + c->carry, room, 0);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {  // end of stream or reset
      if (c->outstanding > 0 || c->carry > 0 || c->bodyLeft > 0) BUMP(earlyClose);
      else if (opt.mode == KeepAlive) BUMP(serverClose);
      retire(c);
      return;
    }
    const char* p = rxBuf;
    const char* end = rxBuf + c->carry + n;
    c->carry = 0;
    while (p < end) {
      if (c->bodyLeft > 0) {
        size_t skip = (size_t)(end - p) < c->bodyLeft ? (size_t)(end - p) : c->bodyLeft;
        p += skip;
        c->bodyLeft -= (uint32_t)skip;
        continue;
      }
      const char* headEnd = memmem(p, (size_t)(end - p), "\r\n\r\n", 4);
      if (!headEnd) {
        if (end - p > kHeadMax) {
          BUMP(bad);
          retire(c);
          return;
        }
        c->carry = (uint32_t)(end - p);
        memcpy(c->head, p, c->carry);
        break;
      }
      headEnd += 4;
      int status, saysClose, isChunked;
      long length = parseHead(p, headEnd, &status, &saysClose, &isChunked);
      p = headEnd;
      int keepAliveFraming = length >= 0 && !isChunked;
      int closeWanted = opt.mode == CloseEach && !saysClose;  // must announce the close
      if (c->outstanding == 0 || length == -2 || (!keepAliveFraming && opt.mode == KeepAlive) || closeWanted)
        BUMP(bad);
      if (status != 200) BUMP(non200);
      BUMP(answers);
      if (measuring) {
        record(now - c->sentAt);
        c->answeredInWindow = 1;
      }
      if (!c->everAnswered) {
        c->everAnswered = 1;
        --pending;
        ++established;
      }
      if (c->outstanding > 0) --c->outstanding;
      c->bodyLeft = length > 0 ? (uint32_t)length : 0;
    }
    if (c->outstanding == 0 && c->carry == 0 && c->bodyLeft == 0) nextRequest(c, events);
    if (c->state == Closed) return;
    // A short read drained the socket and the next bytes raise a new edge; after the peer's
    // close there is no further edge, so read on to see the end of stream.
    if ((size_t)n < room && !(events & (EPOLLRDHUP | EPOLLHUP))) return;
  }
}

static void onEvent(Conn* c, uint32_t events) {
  if (c->state == Closed) return;
  if (c->state == Connecting && (events & (EPOLLERR | EPOLLHUP)) && !(events & EPOLLIN)) {
    BUMP(connectErr);
    retire(c);
    return;
  }
  if ((events & EPOLLOUT) && c->unsent && !sendBatch(c)) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) receive(c, events);
}

// Rate mode: each connection gets one chance to send per period, in slot (index % kSlots).
static int64_t rateEpoch, slotNs, lastSlot = -1;
static void rateTick(void) {
  int64_t slot = (now - rateEpoch) / slotNs;
  for (int64_t s = lastSlot + 1; s <= slot && s <= lastSlot + kSlots; ++s)
    for (int i = (int)(s % kSlots); i < opt.conns; i += kSlots) {
      Conn* c = &conns[i];
      if (c->state != Closed && c->outstanding == 0 && c->carry == 0 && !c->unsent) sendBatch(c);
    }
  lastSlot = slot;
}

// Opens the slots' first connections, all at once or (-A) as fast as the server answers them.
static void openMore(void) {
  while (freshOpened < opt.conns && (!opt.paced || pending < kMaxPending)) openConn(&conns[freshOpened++]);
}

static void reopenRetired(void) {
  int count = reopenCount;
  reopenCount = 0;  // openConn may queue a slot again if it fails
  for (int i = 0; i < count; ++i) openConn(&conns[reopenQueue[i]]);
}

static void buildRequest(void) {
  const char* one = opt.mode == KeepAlive ? "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"
                    : opt.mode == CloseEach ? "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n"
                                            : "GET / HTTP/1.0\r\nHost: 127.0.0.1:8080\r\n\r\n";
  size_t len = strlen(one);
  requestLen = len * (size_t)opt.depth;
  request = malloc(requestLen);
  for (int i = 0; i < opt.depth; ++i) memcpy(request + len * (size_t)i, one, len);
}

static void parseArgs(int argc, char** argv) {
  opt.addr.sin_family = AF_INET;
  opt.addr.sin_port = htons(8080);
  opt.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int ch; (ch = getopt(argc, argv, "c:d:w:n:p:C0Ar:a:P:t:h")) != -1;) {
    switch (ch) {
      case 'c': opt.conns = atoi(optarg); break;
      case 'd': opt.measureSec = atof(optarg); break;
      case 'w': opt.warmSec = atof(optarg); break;
      case 'n': opt.countLimit = atoi(optarg); break;
      case 'p': opt.depth = atoi(optarg); break;
      case 'C': opt.mode = CloseEach; break;
      case '0': opt.mode = Http10; break;
      case 'A': opt.paced = 1; break;
      case 'r': opt.rate = atof(optarg); break;
      case 'a': if (inet_pton(AF_INET, optarg, &opt.addr.sin_addr) != 1) usage(); break;
      case 'P': opt.addr.sin_port = htons((uint16_t)atoi(optarg)); break;
      case 't': opt.limitSec = atof(optarg); break;
      default: usage();
    }
  }
  if (optind != argc || opt.conns < 1 || opt.depth < 1 || (opt.mode != KeepAlive && opt.depth != 1)) usage();
}

int main(int argc, char** argv) {
  parseArgs(argc, argv);
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  buildRequest();
  conns = calloc((size_t)opt.conns, sizeof(Conn));
  reopenQueue = calloc((size_t)opt.conns * 2, sizeof(int));
  ep = epoll_create1(0);
  const int64_t start = now = clockNs();
  const int64_t giveUpAt = start + (int64_t)(opt.limitSec * 1e9);
  rateEpoch = start;
  slotNs = (int64_t)(1e9 / (opt.rate > 0 ? opt.rate : 1.0)) / kSlots;
  int64_t rampDoneAt = opt.paced ? 0 : start, measureAt = 0, endAt = 0, windowStart = 0, windowEnd = 0;
  int aborted = 0;
  double cpuAtStart = 0, cpuAtEnd = 0;
  struct epoll_event events[512];

  openMore();
  for (;;) {
    if (!rampDoneAt && established >= opt.conns) rampDoneAt = now;
    if (rampDoneAt && !measureAt) {
      measureAt = opt.countLimit ? rampDoneAt : rampDoneAt + (int64_t)(opt.warmSec * 1e9);
      endAt = measureAt + (int64_t)(opt.measureSec * 1e9);  // unused with -n
      if (opt.rate == 0)  // closed loop from here: every idle connection sends now
        for (int i = 0; i < opt.conns; ++i)
          if (conns[i].state != Closed && conns[i].outstanding == 0 && !conns[i].unsent) sendBatch(&conns[i]);
    }
    if (measureAt && !measuring && now >= measureAt) {
      measuring = 1;
      windowStart = now;
      memset(hist, 0, sizeof hist);
      cpuAtStart = cpuSeconds();
      puts("measure start");
      fflush(stdout);
    }
    int countDone = opt.countLimit && total.answers >= (uint64_t)opt.countLimit;
    int timeUp = !opt.countLimit && endAt && now >= endAt;
    aborted = now >= giveUpAt && (opt.countLimit || !rampDoneAt);  // -t bounds the ramp and -n
    if (countDone || timeUp || aborted) {
      windowEnd = now;
      break;
    }
    reopenRetired();
    if (opt.paced && !rampDoneAt) openMore();
    if (rateActive()) rateTick();
    int64_t wake = endAt && !opt.countLimit ? endAt : giveUpAt;
    if (measureAt && !measuring) wake = measureAt;
    if (rateActive() && rateEpoch + (lastSlot + 1) * slotNs < wake) wake = rateEpoch + (lastSlot + 1) * slotNs;
    int timeoutMs = wake > now ? (int)((wake - now + 999999) / 1000000) : 0;
    int ready = epoll_wait(ep, events, 512, timeoutMs);
    now = clockNs();
    for (int i = 0; i < ready; ++i) onEvent(&conns[events[i].data.u32], events[i].events);
  }
  stopping = 1;
  cpuAtEnd = cpuSeconds();
  if (measuring) {
    puts("measure end");
    fflush(stdout);
  }

  uint64_t stalled = 0, answeredConns = 0;
  for (int i = 0; i < opt.conns; ++i) {
    if (conns[i].state != Closed && conns[i].outstanding > 0 && now - conns[i].sentAt > kStallNs) ++stalled;
    answeredConns += conns[i].answeredInWindow;
    dropConn(&conns[i]);
  }
  const Counts* w = opt.countLimit ? &total : &window;
  double seconds = (double)(windowEnd - (opt.countLimit ? start : windowStart)) / 1e9;
  uint64_t errors = total.non200 + total.bad + total.earlyClose + total.serverClose + total.connectErr +
                    total.sendErr + stalled + (uint64_t)aborted;
  const char* modeName = opt.mode == KeepAlive ? "keepalive" : opt.mode == CloseEach ? "close" : "http10";
  printf("result {\"mode\":\"%s\",\"conns\":%d,\"depth\":%d,\"seconds\":%.4f,\"answers\":%llu,"
         "\"rps\":%.1f,\"p50_us\":%.2f,\"p99_us\":%.2f,\"p999_us\":%.2f,\"answers_total\":%llu,"
         "\"sent\":%llu,\"errors\":%llu,\"non200\":%llu,\"bad\":%llu,\"early_close\":%llu,"
         "\"server_close\":%llu,\"connect_err\":%llu,\"send_err\":%llu,\"stalled\":%llu,"
         "\"aborted\":%d,\"opened\":%d,\"established\":%d,\"answered_conns\":%llu,\"ramp_s\":%.4f,\"cpu_s\":%.4f}\n",
         modeName, opt.conns, opt.depth, seconds, (unsigned long long)w->answers,
         seconds > 0 ? (double)w->answers / seconds : 0.0, percentile(0.5), percentile(0.99),
         percentile(0.999), (unsigned long long)total.answers, (unsigned long long)sent,
         (unsigned long long)errors, (unsigned long long)total.non200, (unsigned long long)total.bad,
         (unsigned long long)total.earlyClose, (unsigned long long)total.serverClose,
         (unsigned long long)total.connectErr, (unsigned long long)total.sendErr,
         (unsigned long long)stalled, aborted, opened, established, (unsigned long long)answeredConns,
         rampDoneAt ? (double)(rampDoneAt - start) / 1e9 : -1.0, cpuAtEnd - cpuAtStart);
  return errors ? 1 : 0;
}
