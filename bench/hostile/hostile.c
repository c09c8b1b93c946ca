// Hostile-client load tool for the bounded-memory and soak scenarios: one thread, one epoll, any mix
// of connection groups (slow or fast heads, keep-alive probes, pipelining floods, churn, malformed requests).
// It counts what each group saw and ends with one `result {json}` line per group. See usage().
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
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

enum { kHeadMax = 4 << 20 };       // an answer head longer than this counts as malformed
enum { kLineKeep = 64 };           // bytes kept of each answer header line: enough for its name
enum { kMaxGroups = 32 };
enum { kRepeatBytes = 64 * 1024 };  // a pipelining flood sends from this many bytes of whole requests
static const int64_t kMs = 1000000;

enum Role { Slow, KeepAlive, Pipeline, Churn, Malformed };
static const char* const kRoleNames[] = {"slow", "keepalive", "pipeline", "churn", "malformed"};
enum State { Waiting, Queued, Connecting, Open, Done };

// Requests the malformed group cycles through; each one gets an error answer and a close.
static const char* const kMalformed[] = {
    "GET / HTTP/1.1\r\n\r\n",                                       // no Host
    "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",                 // two Hosts
    "GET  / HTTP/1.1\r\nHost: a\r\n\r\n",                           // bad request line
    "GET / HTTP/2.0\r\nHost: a\r\n\r\n",                            // unsupported version
    "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", // unsupported coding
    "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n",       // bad length
    "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n",              // obs-fold
    "GET / HTTP/1.1\r\nHost : a\r\n\r\n",                           // space before colon
    "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n",                         // bad escape
};
static const char kPlainRequest[] = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
enum { kMalformedCount = sizeof kMalformed / sizeof kMalformed[0] };

typedef struct {
  int32_t* v;
  size_t n, cap;
} Samples;  // milliseconds or microseconds, kept whole for exact percentiles

typedef struct {
  char name[32];
  enum Role role;
  int count, intervalMs, piece, sources, reconnect, readAnswers, startMs;
  int kind;       // slow heads: 0 a long header value, 1 a long target, 2 a long target that needs a redirect
  int burst;      // bytes per send, one send per connection per pass: writes go round-robin
  int timeoutMs;  // keepalive: an answer not here by then is missed; the connection is dropped
  int splitMs;    // keepalive: the request leaves in two writes this far apart
  int raw;        // print every sample of the from-first-byte figures
  long size, requests;
  // Payload: slow heads and single requests live in `out`; floods repeat `out` virtually.
  char* out;
  size_t outLen;
  // Counters.
  uint64_t opened, connectErrors, answers, status200, status301, status400, status431, statusOther;
  uint64_t cutNoAnswer, closedAfterAnswer, unexpectedClose, resets, sendBlocked, bytesSent, badAnswers, missed;
  int open, peakOpen;
  Samples cutMs, latencyUs, closeAtMs;  // closeAtMs: server-side closes, ms since the tool started
  Samples cutFromFirstByteMs, answerFromFirstByteMs;  // slow heads: when the server cut or answered
} Group;

typedef struct {
  int fd, heapPos, index;
  Group* g;
  uint8_t state, answered, watchingOut, counted;
  uint32_t outstanding;  // answers awaited
  uint64_t outOff, outLen, allowance;
  int64_t startedAt, requestAt, nextAt, lastProgressAt, firstByteAt;
  uint32_t bodyLeft, malformedIndex;
  // The answer head being read, line by line: only each line's start is kept.
  uint32_t headBytes, headLines, lineLen;
  int status;
  long contentLength;
  char line[kLineKeep + 1];
} Conn;

static Group groups[kMaxGroups];
static int groupCount;
static Conn* conns;
static int connCount;
static Conn** heap;
static int heapSize;
static Conn** queue;  // waiting for a connect slot
static int queueHead, queueTail;
static int ep, connecting, maxConnecting = 512, untilDone, ready;
static int neverOpened;  // connections whose first connect has not finished either way
static int liveOneShot;  // connections of groups without reconnect that have not ended
static double durationSec = 60, reportSec = 0;
static int64_t now, startNs;
static char rxBuf[1 << 16];
static volatile sig_atomic_t stopRequested;

static int64_t clockNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void usage(void) {
  fputs(
      "usage: hostile [--duration SEC] [--until-done] [--report SEC] [--max-connecting N] GROUP...\n"
      "  GROUP is ROLE[:key=value,...]; ROLE and its keys:\n"
      "    slow       sends a head of `size` filler bytes, `piece` bytes every `interval` ms (interval=0\n"
      "               and piece=size: as fast as the socket takes them); kind=header (a long header\n"
      "               value), kind=target (a long request target) or kind=redirect (a long target\n"
      "               ending in //b, which needs a redirect); raw=1 prints every cut and answer time\n"
      "    keepalive  one request, waits for the answer, next after `interval` ms (80-100 %, jittered);\n"
      "               timeout=MS: an answer not here by then is missed (counted as MS in the latency)\n"
      "               and the connection replaced; split=MS: the request leaves in two writes MS apart\n"
      "    pipeline   `requests` requests back to back; read=0 never reads (a flood), read=1 reads\n"
      "               the batch's answers and sends the next after `interval` ms\n"
      "    churn      one request with Connection: close per connection, `interval` ms between\n"
      "    malformed  one malformed request per connection (cycling through error classes)\n"
      "  common keys: count (1), sources (1: source addresses 127.0.0.1..N), start (ms before the\n"
      "    first connect), burst (bytes per send and one send per connection per pass: round-robin\n"
      "    writes), reconnect (1 for keepalive, churn, malformed and pipeline read=1: open a\n"
      "    new connection when one ends), name\n"
      "  --until-done ends once every connection of the groups without reconnect has ended.\n"
      "  Prints `ready {json}` once every connection has been opened, `stats {json}` every --report\n"
      "  seconds, and `result {json}` per group at the end. Server at 127.0.0.1:8080.\n",
      stderr);
  exit(2);
}

static void addSample(Samples* s, int64_t value) {
  if (s->n == s->cap) {
    size_t cap = s->cap ? s->cap * 2 : 1024;
    if (cap > ((size_t)1 << 24)) return;  // 16 Mi samples are plenty; drop the rest
    int32_t* v = realloc(s->v, cap * sizeof *v);
    if (!v) return;
    s->v = v;
    s->cap = cap;
  }
  s->v[s->n++] = value > INT32_MAX ? INT32_MAX : (int32_t)value;
}

static int cmpInt32(const void* a, const void* b) {
  int32_t x = *(const int32_t*)a, y = *(const int32_t*)b;
  return (x > y) - (x < y);
}

// {"n":..,"min":..,"p50":..,"p90":..,"p99":..,"max":..} in the unit divided by `scale`.
static void printSamples(const char* name, Samples* s, double scale) {
  printf(",\"%s\":{\"n\":%zu", name, s->n);
  if (s->n > 0) {
    qsort(s->v, s->n, sizeof *s->v, cmpInt32);
    const double qs[] = {0.5, 0.9, 0.99};
    const char* names[] = {"p50", "p90", "p99"};
    printf(",\"min\":%.3f", s->v[0] / scale);
    for (int i = 0; i < 3; ++i) {
      size_t rank = (size_t)(qs[i] * (double)s->n);
      if (rank >= s->n) rank = s->n - 1;
      printf(",\"%s\":%.3f", names[i], s->v[rank] / scale);
    }
    printf(",\"max\":%.3f", s->v[s->n - 1] / scale);
  }
  printf("}");
}

// [v,...] in milliseconds, sorted (printSamples sorted them).
static void printRaw(const char* name, const Samples* s) {
  printf(",\"%s\":[", name);
  for (size_t i = 0; i < s->n; ++i) printf("%s%d", i ? "," : "", s->v[i]);
  printf("]");
}

// Timers: a binary min-heap of connections by nextAt.
static void heapSwap(int a, int b) {
  Conn* t = heap[a];
  heap[a] = heap[b];
  heap[b] = t;
  heap[a]->heapPos = a;
  heap[b]->heapPos = b;
}
static void heapUp(int i) {
  while (i > 0 && heap[(i - 1) / 2]->nextAt > heap[i]->nextAt) {
    heapSwap(i, (i - 1) / 2);
    i = (i - 1) / 2;
  }
}
static void heapDown(int i) {
  for (;;) {
    int l = 2 * i + 1, r = l + 1, m = i;
    if (l < heapSize && heap[l]->nextAt < heap[m]->nextAt) m = l;
    if (r < heapSize && heap[r]->nextAt < heap[m]->nextAt) m = r;
    if (m == i) return;
    heapSwap(i, m);
    i = m;
  }
}
static void unschedule(Conn* c) {
  if (c->heapPos < 0) return;
  int i = c->heapPos;
  c->heapPos = -1;
  if (--heapSize == i) return;
  heap[i] = heap[heapSize];
  heap[i]->heapPos = i;
  heapUp(i);
  heapDown(heap[i]->heapPos);
}
static void schedule(Conn* c, int64_t at) {
  unschedule(c);
  c->nextAt = at;
  c->heapPos = heapSize;
  heap[heapSize++] = c;
  heapUp(c->heapPos);
}

static int64_t jitteredInterval(const Group* g) {
  int64_t base = (int64_t)g->intervalMs * kMs;
  if (g->role != KeepAlive || base == 0) return base;
  return base - (int64_t)(drand48() * 0.2 * (double)base);
}

static void watchOut(Conn* c, int on) {
  if (c->watchingOut == on) return;
  c->watchingOut = (uint8_t)on;
  uint32_t events = (c->g->role == Pipeline && !c->g->readAnswers) ? 0 : EPOLLIN;
  struct epoll_event ev = {.events = events | EPOLLRDHUP | (on ? EPOLLOUT : 0), .data.ptr = c};
  epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
}

static void closeConn(Conn* c, int reopen);
static void onServerClose(Conn* c, int wasReset);

static void countFirstOpen(Conn* c) {
  if (c->counted) return;
  c->counted = 1;
  --neverOpened;
}

static void markDone(Conn* c) {
  if (c->state == Done) return;
  c->state = Done;
  countFirstOpen(c);
  if (!c->g->reconnect) --liveOneShot;
}

// Writes the current payload while the socket takes it and the allowance lasts.
// Returns 0 when the connection was closed.
static int sendSome(Conn* c) {
  Group* g = c->g;
  int sent = 0;
  while (c->outOff < c->outLen && c->allowance > 0) {
    if (g->burst > 0 && sent) {
      watchOut(c, 1);  // the rest on a later pass, after every other connection's turn
      return 1;
    }
    const char* p;
    size_t len;
    if (g->role == Pipeline) {
      size_t at = (size_t)(c->outOff % g->outLen);
      p = g->out + at;
      len = g->outLen - at;
    } else if (g->role == Malformed) {
      p = kMalformed[c->malformedIndex] + c->outOff;
      len = (size_t)(c->outLen - c->outOff);
    } else {
      p = g->out + c->outOff;
      len = (size_t)(c->outLen - c->outOff);
    }
    if (len > c->outLen - c->outOff) len = (size_t)(c->outLen - c->outOff);
    if (len > c->allowance) len = (size_t)c->allowance;
    if (g->burst > 0 && len > (size_t)g->burst) len = (size_t)g->burst;
    ssize_t n = send(c->fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ++g->sendBlocked;
      watchOut(c, 1);
      return 1;
    }
    if (n < 0) {
      onServerClose(c, errno == ECONNRESET);
      return 0;
    }
    if (c->firstByteAt == 0) c->firstByteAt = clockNs();
    sent = 1;
    c->outOff += (uint64_t)n;
    c->allowance -= (uint64_t)n;
    g->bytesSent += (uint64_t)n;
    c->lastProgressAt = now;
  }
  watchOut(c, 0);
  return 1;
}

// Starts the next exchange on an open connection.
static void startExchange(Conn* c) {
  Group* g = c->g;
  c->outOff = 0;
  c->answered = 0;
  c->requestAt = now;
  c->firstByteAt = 0;
  c->allowance = UINT64_MAX;
  switch (g->role) {
    case Slow:
      c->outLen = g->outLen;
      c->allowance = (uint64_t)g->piece;
      if (g->intervalMs > 0) schedule(c, now + (int64_t)g->intervalMs * kMs);
      c->outstanding = 1;
      break;
    case KeepAlive:
      c->outLen = g->outLen;
      c->outstanding = 1;
      if (g->splitMs > 0) {
        c->allowance = g->outLen / 2;
        schedule(c, now + (int64_t)g->splitMs * kMs);
      } else if (g->timeoutMs > 0) {
        schedule(c, now + (int64_t)g->timeoutMs * kMs);
      }
      break;
    case Churn:
      c->outLen = g->outLen;
      c->outstanding = 1;
      break;
    case Pipeline:
      c->outLen = (uint64_t)g->requests * (sizeof kPlainRequest - 1);
      c->outstanding = (uint32_t)(g->readAnswers ? g->requests : 0);
      break;
    case Malformed:
      c->malformedIndex = (uint32_t)(g->opened % kMalformedCount);
      c->outLen = strlen(kMalformed[c->malformedIndex]);
      c->outstanding = 1;
      break;
  }
  sendSome(c);
}

static struct sockaddr_in serverAddr;

static void resetHead(Conn* c) {
  c->headBytes = c->headLines = c->lineLen = 0;
  c->status = 0;
  c->contentLength = -1;
}

static void openConn(Conn* c) {
  Group* g = c->g;
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->fd < 0) {
    ++g->connectErrors;
    markDone(c);
    return;
  }
  const int on = 1;
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (g->sources > 1) {
    // Spreads connections over several source addresses; the port is picked at connect time.
    setsockopt(c->fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    struct sockaddr_in src = {.sin_family = AF_INET};
    src.sin_addr.s_addr = htonl(0x7f000001u + (uint32_t)(c->index % g->sources));
    bind(c->fd, (struct sockaddr*)&src, sizeof src);
  }
  uint32_t events = (g->role == Pipeline && !g->readAnswers) ? 0 : EPOLLIN;
  struct epoll_event ev = {.events = events | EPOLLOUT | EPOLLRDHUP, .data.ptr = c};
  if ((connect(c->fd, (struct sockaddr*)&serverAddr, sizeof serverAddr) < 0 && errno != EINPROGRESS) ||
      epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev) < 0) {
    ++g->connectErrors;
    close(c->fd);
    c->fd = -1;
    markDone(c);
    return;
  }
  c->watchingOut = 1;
  c->state = Connecting;
  c->startedAt = now;  // on loopback the server may accept before this loop sees the connect finish
  c->bodyLeft = 0;
  resetHead(c);
  ++connecting;
  ++g->opened;
  if (g->role == KeepAlive && g->timeoutMs > 0) schedule(c, now + (int64_t)g->timeoutMs * kMs);
}

static void closeConn(Conn* c, int reopen) {
  Group* g = c->g;
  if (c->state == Connecting) --connecting;
  if (c->state == Open) --g->open;
  if (c->fd >= 0) close(c->fd);
  c->fd = -1;
  unschedule(c);
  if (reopen && g->reconnect && !stopRequested) {
    countFirstOpen(c);
    c->state = Waiting;
    // A probe with a timeout comes back at its usual pace, not in a tight loop against a server that
    // does not answer.
    int paced = g->role == Churn || g->role == Malformed || (g->role == KeepAlive && g->timeoutMs > 0);
    schedule(c, now + (paced ? (int64_t)g->intervalMs * kMs : 0));
  } else {
    markDone(c);
  }
}

// The connection ended from the server's side (EOF, reset, or an error on send).
static void onServerClose(Conn* c, int wasReset) {
  Group* g = c->g;
  if (wasReset) ++g->resets;
  addSample(&g->closeAtMs, (now - startNs) / kMs);
  if (c->answered && (g->role == Churn || g->role == Malformed || g->role == Slow)) {
    ++g->closedAfterAnswer;
  } else if (c->outstanding > 0 || g->role == Pipeline) {
    ++g->cutNoAnswer;
    if (g->role == Slow) addSample(&g->cutMs, (now - c->startedAt) / kMs);
    if (g->role == Slow && c->firstByteAt) addSample(&g->cutFromFirstByteMs, (clockNs() - c->firstByteAt) / kMs);
    if (g->role == Pipeline) addSample(&g->cutMs, (now - c->lastProgressAt) / kMs);
  } else {
    ++g->unexpectedClose;  // an idle keep-alive connection closed by the server
  }
  closeConn(c, 1);
}

// The status of an answer's first line, or -1 when it is not an HTTP/1.x answer.
static int parseStatusLine(const char* line, size_t len) {
  if (len < 12 || memcmp(line, "HTTP/1.", 7) != 0 || line[8] != ' ') return -1;
  int status = 0;
  for (int i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return -1;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

// One whole answer arrived.
static void onAnswer(Conn* c, int status) {
  Group* g = c->g;
  ++g->answers;
  switch (status) {
    case 200: ++g->status200; break;
    case 301: ++g->status301; break;
    case 400: ++g->status400; break;
    case 431: ++g->status431; break;
    default: ++g->statusOther; break;
  }
  if (c->outstanding > 0) --c->outstanding;
  switch (g->role) {
    case Slow:
      c->answered = 1;
      addSample(&g->latencyUs, (now - c->startedAt) / 1000);
      if (c->firstByteAt) addSample(&g->answerFromFirstByteMs, (clockNs() - c->firstByteAt) / kMs);
      break;
    case KeepAlive:
      addSample(&g->latencyUs, (now - c->requestAt) / 1000);
      schedule(c, now + jitteredInterval(g));
      break;
    case Pipeline:
      if (c->outstanding == 0) {
        addSample(&g->latencyUs, (now - c->requestAt) / 1000);
        schedule(c, now + (int64_t)g->intervalMs * kMs);
      }
      break;
    case Churn:
    case Malformed:
      c->answered = 1;  // the server closes next
      break;
  }
}

// Reads what the socket has and takes the answers out of it. Returns 0 when the connection ended.
static int readAnswers(Conn* c) {
  Group* g = c->g;
  for (;;) {
    ssize_t n = recv(c->fd, rxBuf, sizeof rxBuf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
    if (n <= 0) {
      onServerClose(c, n < 0 && errno == ECONNRESET);
      return 0;
    }
    const char* p = rxBuf;
    const char* end = rxBuf + n;
    while (p < end) {
      if (c->bodyLeft > 0) {
        size_t take = (size_t)(end - p) < c->bodyLeft ? (size_t)(end - p) : c->bodyLeft;
        c->bodyLeft -= (uint32_t)take;
        p += take;
        continue;
      }
      // The head, a line at a time; a line may span reads and be a megabyte long (a redirect's
      // Location), so only its start is kept: enough to tell the status, Content-Length and the end.
      const char* nl = memchr(p, '\n', (size_t)(end - p));
      const char* stop = nl ? nl + 1 : end;
      size_t len = (size_t)(stop - p);
      if (c->lineLen < kLineKeep) {
        size_t keep = len < kLineKeep - c->lineLen ? len : kLineKeep - c->lineLen;
        memcpy(c->line + c->lineLen, p, keep);
      }
      c->lineLen += (uint32_t)len;
      c->headBytes += (uint32_t)len;
      p = stop;
      if (c->headBytes > kHeadMax) {
        ++g->badAnswers;
        closeConn(c, 1);
        return 0;
      }
      if (!nl) break;
      size_t kept = c->lineLen < kLineKeep ? c->lineLen : kLineKeep;
      c->line[kept] = 0;
      int ended = 0;
      if (c->headLines++ == 0) {
        c->status = parseStatusLine(c->line, kept);
        if (c->status < 0) {
          ++g->badAnswers;
          closeConn(c, 1);
          return 0;
        }
      } else if (c->lineLen <= 2 && (c->line[0] == '\r' || c->line[0] == '\n')) {
        ended = 1;
      } else if (strncasecmp(c->line, "Content-Length:", 15) == 0) {
        c->contentLength = strtol(c->line + 15, NULL, 10);
      }
      c->lineLen = 0;
      if (!ended) continue;
      c->bodyLeft = c->contentLength > 0 ? (uint32_t)c->contentLength : 0;
      int status = c->status;
      resetHead(c);
      onAnswer(c, status);
      if (g->role == Slow) {
        closeConn(c, 1);  // a slow head that was answered has made its point; reconnect=1 opens another
        return 0;
      }
    }
  }
}

static void onConnected(Conn* c) {
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
  --connecting;
  countFirstOpen(c);
  if (err != 0) {
    ++c->g->connectErrors;
    c->state = Open;  // so closeConn does not count it as connecting again
    ++c->g->open;
    closeConn(c, 1);
    return;
  }
  c->state = Open;
  if (++c->g->open > c->g->peakOpen) c->g->peakOpen = c->g->open;
  c->lastProgressAt = now;
  startExchange(c);
}

static void onEvent(Conn* c, uint32_t events) {
  if (c->state == Connecting) {
    if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
    onConnected(c);
    if (c->state != Open) return;
  }
  if (c->state != Open) return;
  Group* g = c->g;
  if (g->role == Pipeline && !g->readAnswers) {
    if (events & (EPOLLERR | EPOLLHUP)) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
      onServerClose(c, err == ECONNRESET || err == EPIPE);
      return;
    }
    if (events & EPOLLOUT) sendSome(c);
    return;
  }
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    if (!readAnswers(c)) return;
  }
  if ((events & EPOLLOUT) && c->outOff < c->outLen) sendSome(c);
}

// A timer fired: open, send the next piece, or start the next exchange.
static void onTimer(Conn* c) {
  Group* g = c->g;
  if (c->state == Waiting) {
    c->state = Queued;
    queue[queueTail++ % connCount] = c;
    return;
  }
  if (c->state == Connecting) {
    // Only a keep-alive client with a timeout has a timer while connecting: the connect took too long.
    ++g->missed;
    addSample(&g->latencyUs, (int64_t)g->timeoutMs * 1000);
    closeConn(c, 1);
    return;
  }
  if (c->state != Open) return;
  if (g->role == KeepAlive && c->outstanding > 0) {
    if (c->outOff < c->outLen) {  // the second write of a split request
      c->allowance = UINT64_MAX;
      if (g->timeoutMs > 0) schedule(c, c->requestAt + (int64_t)g->timeoutMs * kMs);
      sendSome(c);
      return;
    }
    ++g->missed;  // no answer within the timeout: a client would give up and try a new connection
    addSample(&g->latencyUs, (int64_t)g->timeoutMs * 1000);
    closeConn(c, 1);
    return;
  }
  if (g->role == Slow) {
    if (c->outOff < c->outLen) {
      c->allowance += (uint64_t)g->piece;
      schedule(c, now + (int64_t)g->intervalMs * kMs);
      if (!c->watchingOut) sendSome(c);
    }
    return;
  }
  startExchange(c);
}

static void openQueued(void) {
  while (queueHead != queueTail && connecting < maxConnecting) {
    Conn* c = queue[queueHead++ % connCount];
    openConn(c);
  }
}

static void printCounters(const Group* g) {
  printf("\"group\":\"%s\",\"role\":\"%s\",\"count\":%d,\"opened\":%llu,\"open\":%d,\"peakOpen\":%d,"
         "\"connectErrors\":%llu,\"answers\":%llu,\"status\":{\"200\":%llu,\"301\":%llu,\"400\":%llu,"
         "\"431\":%llu,\"other\":%llu},\"badAnswers\":%llu,\"cutNoAnswer\":%llu,\"closedAfterAnswer\":%llu,"
         "\"unexpectedClose\":%llu,\"resets\":%llu,\"sendBlocked\":%llu,\"bytesSent\":%llu,\"missed\":%llu",
         g->name, kRoleNames[g->role], g->count, (unsigned long long)g->opened, g->open, g->peakOpen,
         (unsigned long long)g->connectErrors, (unsigned long long)g->answers, (unsigned long long)g->status200,
         (unsigned long long)g->status301, (unsigned long long)g->status400, (unsigned long long)g->status431,
         (unsigned long long)g->statusOther, (unsigned long long)g->badAnswers,
         (unsigned long long)g->cutNoAnswer, (unsigned long long)g->closedAfterAnswer,
         (unsigned long long)g->unexpectedClose, (unsigned long long)g->resets,
         (unsigned long long)g->sendBlocked, (unsigned long long)g->bytesSent, (unsigned long long)g->missed);
}

static void printStats(void) {
  printf("stats {\"t\":%.1f,\"connecting\":%d,\"groups\":[", (double)(now - startNs) / 1e9, connecting);
  for (int i = 0; i < groupCount; ++i) {
    printf("%s{", i ? "," : "");
    printCounters(&groups[i]);
    printf("}");
  }
  printf("]}\n");
  fflush(stdout);
}

static void buildPayload(Group* g) {
  char* p;
  switch (g->role) {
    case Slow: {
      const char* prefix = g->kind ? "GET /" : "GET / HTTP/1.1\r\nHost: a\r\nX-Fill: ";
      const char* suffix = g->kind == 2   ? "//b HTTP/1.1\r\nHost: a\r\n\r\n"
                           : g->kind == 1 ? " HTTP/1.1\r\nHost: a\r\n\r\n"
                                          : "\r\n\r\n";
      size_t a = strlen(prefix), b = strlen(suffix);
      g->outLen = a + (size_t)g->size + b;
      g->out = p = malloc(g->outLen);
      memcpy(p, prefix, a);
      memset(p + a, g->kind == 2 ? 'a' : g->kind ? 't' : 'f', (size_t)g->size);
      memcpy(p + a + g->size, suffix, b);
      break;
    }
    case KeepAlive:
      g->out = strdup(kPlainRequest);
      g->outLen = strlen(kPlainRequest);
      break;
    case Churn:
      g->out = strdup("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      g->outLen = strlen(g->out);
      break;
    case Pipeline: {
      size_t one = strlen(kPlainRequest), k = kRepeatBytes / one;
      g->outLen = one * k;
      g->out = p = malloc(g->outLen);
      for (size_t i = 0; i < k; ++i) memcpy(p + i * one, kPlainRequest, one);
      break;
    }
    case Malformed:
      g->out = NULL;
      g->outLen = 0;
      break;
  }
}

static void parseGroup(const char* groupText) {
  if (groupCount == kMaxGroups) usage();
  Group* g = &groups[groupCount++];
  memset(g, 0, sizeof *g);
  char* s = strdup(groupText);
  char* rest = strchr(s, ':');
  if (rest) *rest++ = 0;
  int r;
  for (r = 0; r < 5; ++r) {
    if (strcmp(s, kRoleNames[r]) == 0) break;
  }
  if (r == 5) usage();
  g->role = (enum Role)r;
  g->count = 1;
  g->sources = 1;
  g->piece = 1;
  g->intervalMs = g->role == KeepAlive ? 100 : g->role == Slow ? 100 : 0;
  g->size = 2000;
  g->requests = 100;
  g->readAnswers = 1;
  g->reconnect = -1;
  snprintf(g->name, sizeof g->name, "%s%d", s, groupCount);
  for (char* kv = rest ? strtok(rest, ",") : NULL; kv; kv = strtok(NULL, ",")) {
    char* eq = strchr(kv, '=');
    if (!eq) usage();
    *eq++ = 0;
    long v = strtol(eq, NULL, 10);
    if (strcmp(kv, "count") == 0) g->count = (int)v;
    else if (strcmp(kv, "interval") == 0) g->intervalMs = (int)v;
    else if (strcmp(kv, "piece") == 0) g->piece = (int)v;
    else if (strcmp(kv, "size") == 0) g->size = v;
    else if (strcmp(kv, "requests") == 0) g->requests = v;
    else if (strcmp(kv, "read") == 0) g->readAnswers = (int)v;
    else if (strcmp(kv, "sources") == 0) g->sources = (int)v;
    else if (strcmp(kv, "reconnect") == 0) g->reconnect = (int)v;
    else if (strcmp(kv, "start") == 0) g->startMs = (int)v;
    else if (strcmp(kv, "kind") == 0) g->kind = strcmp(eq, "redirect") == 0 ? 2 : strcmp(eq, "target") == 0;
    else if (strcmp(kv, "burst") == 0) g->burst = (int)v;
    else if (strcmp(kv, "timeout") == 0) g->timeoutMs = (int)v;
    else if (strcmp(kv, "split") == 0) g->splitMs = (int)v;
    else if (strcmp(kv, "raw") == 0) g->raw = (int)v;
    else if (strcmp(kv, "name") == 0) snprintf(g->name, sizeof g->name, "%s", eq);
    else usage();
  }
  if (g->reconnect < 0) g->reconnect = g->role == Slow || (g->role == Pipeline && !g->readAnswers) ? 0 : 1;
  buildPayload(g);
  free(s);
}

static void onStopSignal(int sig) {
  (void)sig;
  stopRequested = 1;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--duration") == 0 && i + 1 < argc) durationSec = atof(argv[++i]);
    else if (strcmp(argv[i], "--report") == 0 && i + 1 < argc) reportSec = atof(argv[++i]);
    else if (strcmp(argv[i], "--max-connecting") == 0 && i + 1 < argc) maxConnecting = atoi(argv[++i]);
    else if (strcmp(argv[i], "--until-done") == 0) untilDone = 1;
    else if (argv[i][0] == '-') usage();
    else parseGroup(argv[i]);
  }
  if (groupCount == 0) usage();
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, onStopSignal);
  signal(SIGINT, onStopSignal);
  srand48((long)clockNs());
  serverAddr.sin_family = AF_INET;
  serverAddr.sin_port = htons(8080);
  serverAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  for (int i = 0; i < groupCount; ++i) connCount += groups[i].count;
  conns = calloc((size_t)connCount, sizeof *conns);
  heap = calloc((size_t)connCount, sizeof *heap);
  queue = calloc((size_t)connCount, sizeof *queue);
  ep = epoll_create1(EPOLL_CLOEXEC);
  startNs = now = clockNs();
  for (int gi = 0, k = 0; gi < groupCount; ++gi) {
    for (int j = 0; j < groups[gi].count; ++j, ++k) {
      Conn* c = &conns[k];
      c->fd = -1;
      c->heapPos = -1;
      c->index = j;
      c->g = &groups[gi];
      c->state = Waiting;
      ++neverOpened;
      if (!c->g->reconnect) ++liveOneShot;
      schedule(c, now + (int64_t)groups[gi].startMs * kMs);
    }
  }

  const int64_t endAt = startNs + (int64_t)(durationSec * 1e9);
  int64_t nextReport = reportSec > 0 ? startNs + (int64_t)(reportSec * 1e9) : INT64_MAX;
  static struct epoll_event events[1024];
  while (!stopRequested) {
    now = clockNs();
    if (now >= endAt) break;
    while (heapSize > 0 && heap[0]->nextAt <= now) {
      Conn* c = heap[0];
      unschedule(c);
      onTimer(c);
    }
    openQueued();
    if (!ready && neverOpened == 0) {
      ready = 1;
      int open = 0;
      for (int i = 0; i < groupCount; ++i) open += groups[i].open;
      printf("ready {\"t\":%.3f,\"open\":%d}\n", (double)(now - startNs) / 1e9, open);
      fflush(stdout);
    }
    if (untilDone && ready && liveOneShot == 0) break;
    if (now >= nextReport) {
      printStats();
      nextReport += (int64_t)(reportSec * 1e9);
    }
    int64_t wake = endAt;
    if (heapSize > 0 && heap[0]->nextAt < wake) wake = heap[0]->nextAt;
    if (nextReport < wake) wake = nextReport;
    int timeout = wake <= now ? 0 : (int)((wake - now + kMs - 1) / kMs);
    if (timeout > 100) timeout = 100;
    if (queueHead != queueTail && connecting < maxConnecting) timeout = 0;
    int n = epoll_wait(ep, events, 1024, timeout);
    now = clockNs();
    for (int i = 0; i < n; ++i) onEvent(events[i].data.ptr, events[i].events);
  }
  now = clockNs();
  stopRequested = 1;
  for (int i = 0; i < groupCount; ++i) {
    printf("result {");
    printCounters(&groups[i]);
    printf(",\"elapsed\":%.3f", (double)(now - startNs) / 1e9);
    printSamples("cutMs", &groups[i].cutMs, 1.0);
    printSamples("latencyMs", &groups[i].latencyUs, 1000.0);
    printSamples("closeAtMs", &groups[i].closeAtMs, 1.0);
    printSamples("cutFromFirstByteMs", &groups[i].cutFromFirstByteMs, 1.0);
    printSamples("answerFromFirstByteMs", &groups[i].answerFromFirstByteMs, 1.0);
    if (groups[i].raw) {
      printRaw("cutFromFirstByteMsAll", &groups[i].cutFromFirstByteMs);
      printRaw("answerFromFirstByteMsAll", &groups[i].answerFromFirstByteMs);
    }
    printf(",\"startMonotonic\":%.6f", (double)startNs / 1e9);
    printf("}\n");
  }
  fflush(stdout);
  for (int i = 0; i < connCount; ++i) {
    if (conns[i].fd >= 0) close(conns[i].fd);
  }
  return 0;
}
