// A connection's own rules on a bench of its own: a Turn on a fake clock, a local answer batch, the
// shared request and a memory budget, no loop and no socket; bytes go in as events, answers come
// out of the batch as an engine that sends everything at once would take them. Then the rules
// that need a loop and an engine: one connection driven through a real loop over a socketpair
// with a fake clock (back-pressure, memory, the stop's sweep, what the loop counts for it).
#include "http/serve/connection.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "http/serve/loop.h"
#include "tests/support/loop_parts.h"

// Allocations of at least this many bytes fail while it is set (0: none fail), so a test can run
// the server out of memory for one answer.
static std::atomic<std::size_t> gFailAllocationsFrom{0};

// new and delete are replaced together, over malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  const std::size_t from = gFailAllocationsFrom.load(std::memory_order_relaxed);
  if (from != 0 && size >= from) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace http {
namespace {

using namespace std::chrono_literals;

void answerOk(Response& r, const Request&) noexcept { r.status = 200; }

// What a loop lends its connections, for connections with no loop: every call goes through a
// Turn built here, and a batch a call leaves is taken whole, as if the kernel took it at once.
class Bench {
 public:
  explicit Bench(std::size_t headLimit = kHeadLimit) {
    limits_.headLimit = headLimit;
    shared_.parser = RequestParser(headLimit);
    router_.handle("/", answerOk);
    writer_.setTime(0);
  }

  // One connection of the bench: what it has answered, and whether its sending side ended.
  struct Client {
    Connection conn;
    std::string answers;
    bool writeEnded = false;
    Next last;
    ConnState state() const { return conn.state(); }
  };

  void open(Client& c) {
    call(c, [](Connection& conn, Turn& t) { return conn.open(t); });
  }
  void bytes(Client& c, std::string_view wire) {
    call(c,
         [&](Connection& conn, Turn& t) { return conn.onBytes(t, std::span<const char>(wire.data(), wire.size())); });
  }
  void ended(Client& c, bool failed = false) {
    call(c, [&](Connection& conn, Turn& t) { return conn.onEnded(t, failed); });
  }
  void stop(Client& c) {
    stopping_ = true;
    call(c, [](Connection& conn, Turn& t) { return conn.onStop(t); });
  }
  // The clock moves on; a connection whose deadline it reaches hears of it, as from a loop.
  void advance(Client& c, Clock::duration d) {
    now_ += d;
    if (c.last.state != ConnState::Closed && ticksBetween(tickOf(now_), c.last.deadline) <= 0)
      call(c, [](Connection& conn, Turn& t) { return conn.onDeadline(t); });
  }
  MemoryBudget& memory() { return memory_; }
  bool sharedIsPristine() const { return shared_.isPristine(); }

 private:
  // What a loop does with a Next: the batch sent, the connection told, the sending side ended
  // once, as asked.
  template <class Event>
  void call(Client& c, Event event) {
    Turn t{now_, output_, shared_, writer_, router_, redirect_, limits_, memory_, 0, stopping_, tickOf(now_)};
    apply(c, event(c.conn, t), t);
    memory_.unclaim(t.claimed);  // the answer has left
  }
  void apply(Client& c, Next next, Turn& t) {
    EXPECT_TRUE(shared_.isPristine()) << "the shared request is not clean after a turn";
    while (next.sends) {
      EXPECT_FALSE(c.writeEnded) << "sent after the sending side ended";
      c.answers += output_;
      output_.clear();
      if (next.afterSend == AfterSend::End) c.writeEnded = true;
      next = c.conn.onSent(t, true);
    }
    EXPECT_TRUE(output_.empty()) << "a batch left without Next.sends";
    if (next.shutsWrite) {
      EXPECT_FALSE(c.writeEnded) << "the end of the sending side was asked for twice";
      c.writeEnded = true;
    }
    c.last = next;
  }

  Limits limits_{3s, 3s};
  Router router_;
  ResponseWriter writer_;
  RedirectSpace redirect_;
  MemoryBudget memory_;
  RequestInProgress shared_;
  std::string output_;
  Clock::time_point now_ = Clock::time_point{} + 1000h;
  bool stopping_ = false;
};

int count(const std::string& text, std::string_view what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ConnectionRules : public ::testing::Test {
 protected:
  void SetUp() override { bench_.open(c_); }
  void send(std::string_view wire) { bench_.bytes(c_, wire); }
  void advance(Clock::duration d) { bench_.advance(c_, d); }
  // The answers so far, taken.
  std::string answers() { return std::exchange(c_.answers, {}); }
  ConnState state() const { return c_.state(); }

  Bench bench_;
  Bench::Client c_;
};

struct PersistCase {
  const char* name;
  std::string_view request;
  std::string_view connectionHeader;  // "" when the answer has none
  bool serverCloses;
};

const PersistCase kPersistCases[] = {
    {"http11_default", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "", false},
    {"http11_close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "Connection: close", true},
    {"http10_default", "GET / HTTP/1.0\r\n\r\n", "", true},
    {"http10_keep_alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "Connection: keep-alive", false},
    {"short_body_skipped", "PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", "", false},
    {"large_body_closes", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 262144\r\n\r\n", "Connection: close", true},
    {"just_under_limit_waits_for_body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 262143\r\n\r\n", "", false},
    {"expect_continue_closes", "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
     "Connection: close", true},
    {"expect_without_body_stays", "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", "", false},
    {"chunked_and_length_closes",
     "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
     "Connection: close", true},
    {"http10_with_coding_closes", "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n",
     "Connection: close", true},
    {"malformed_chunk_closes", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     "Connection: close", true},
    {"refusal_closes", "GET / HTTP/1.1\r\n\r\n", "Connection: close", true},
};

class Persistence : public ConnectionRules, public ::testing::WithParamInterface<PersistCase> {};

TEST_P(Persistence, ConnectionHeaderAndCloseFollowTheRules) {
  const PersistCase& c = GetParam();
  send(c.request);
  std::string got = answers();
  if (std::string_view(c.name) == "just_under_limit_waits_for_body") {
    EXPECT_EQ(got, "");  // nothing until the body has been read
    send(std::string(262143, 'b'));
    got = answers();
  }
  ASSERT_TRUE(got.starts_with("HTTP/1.1 ")) << got;
  EXPECT_EQ(count(got, "HTTP/1.1 "), 1) << got;
  EXPECT_EQ(got.find("Connection:") != std::string::npos, !c.connectionHeader.empty()) << got;
  if (!c.connectionHeader.empty()) {
    EXPECT_NE(got.find(c.connectionHeader), std::string::npos) << got;
  }
  EXPECT_EQ(c_.writeEnded, c.serverCloses) << got;
  // A short answer the client asked to close after closes at once; every other close drains.
  const bool clientAsked = std::string_view(c.name) == "http11_close" || std::string_view(c.name) == "http10_default";
  const ConnState ended = clientAsked ? ConnState::Closed : ConnState::Closing;
  EXPECT_EQ(state() == ended, c.serverCloses) << stateName(state());
}

// The close a client asked for is drained when its answer is long (it may still be leaving when
// the client sends more), and follows a short one at once: that left whole in one send.
TEST_F(ConnectionRules, AClosingAnswerIsDrainedWhenLongAndClosedAtOnceWhenShort) {
  send("GET /a HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answers().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(c_.writeEnded);
  EXPECT_EQ(state(), ConnState::Closed);

  Bench::Client other;
  bench_.open(other);
  bench_.bytes(other, "GET /" + std::string(40 * 1024, 'a') + "//b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(std::exchange(other.answers, {}).starts_with("HTTP/1.1 301 "));
  EXPECT_TRUE(other.writeEnded);
  EXPECT_EQ(other.state(), ConnState::Closing);
  bench_.bytes(other, "GET / HTTP/1.1\r\n");  // the client sends more: read and dropped
  EXPECT_EQ(other.state(), ConnState::Closing);
  EXPECT_EQ(other.answers, "");
  bench_.ended(other);
  EXPECT_EQ(other.state(), ConnState::Closed);
}

INSTANTIATE_TEST_SUITE_P(Cases, Persistence, ::testing::ValuesIn(kPersistCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(ConnectionRules, PipelinedRequestsAfterBodiesAreReadFromTheRightByte) {
  const std::string wire =
      "PUT /1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
      "POST /2 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /3//x HTTP/1.1\r\nHost: a\r\n\r\n"
      "HEAD /4 HTTP/1.1\r\nHost: a\r\n\r\n";
  for (std::size_t i = 0; i < wire.size(); i += 5) send(wire.substr(i, 5));  // split across events
  const std::string got = answers();
  EXPECT_EQ(count(got, "HTTP/1.1 200 OK"), 3) << got;
  EXPECT_EQ(count(got, "HTTP/1.1 301 "), 1) << got;
  EXPECT_NE(got.find("Location: /3/x\r\n"), std::string::npos);
  EXPECT_FALSE(c_.writeEnded);
  EXPECT_EQ(state(), ConnState::Idle);
  EXPECT_EQ(c_.conn.heldBytes(), 0u);  // idle again: nothing held
}

// Answers to requests that arrive together are the answers each request gets alone, in the order
// asked: runs of the same empty 200 longer than the writer keeps in one piece, broken by answers of
// other kinds (HEAD, HTTP/1.0 keep-alive, a redirect, one after a skipped body), and a last one
// that closes.
TEST_F(ConnectionRules, PipelinedAnswersAreTheAnswersEachRequestGetsAlone) {
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  std::vector<std::string> requests(ResponseWriter::kOkCopies + 3, get);
  for (const char* other :
       {"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
        "GET //a HTTP/1.1\r\nHost: a\r\n\r\n", "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok"}) {
    requests.emplace_back(other);
    requests.insert(requests.end(), 2, get);
  }
  requests.emplace_back("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::string wire;
  Bench::Client single;
  bench_.open(single);
  for (const std::string& r : requests) {
    wire += r;
    bench_.bytes(single, r);
  }
  send(wire);
  EXPECT_EQ(count(single.answers, "HTTP/1.1 "), static_cast<int>(requests.size()));
  EXPECT_EQ(answers(), single.answers);
  EXPECT_TRUE(c_.writeEnded);
}

// The deadlines of a connection's states, each counted from its own moment.
TEST_F(ConnectionRules, SilentNewConnectionIsClosedAtTheReadLimitWithoutAnAnswer) {
  advance(2900ms);
  EXPECT_EQ(state(), ConnState::New);
  advance(100ms);
  EXPECT_EQ(state(), ConnState::Closed);
  EXPECT_EQ(answers(), "");
}

TEST_F(ConnectionRules, IdleLimitCountsFromTheAnswerAndReadLimitFromTheNextRequest) {
  advance(1s);
  send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(answers().starts_with("HTTP/1.1 200 OK\r\n"));
  advance(2900ms);             // 3.9 s after the accept, 2.9 s idle
  send("GET / HTTP/1.1\r\n");  // the next request begins
  advance(2900ms);
  EXPECT_EQ(state(), ConnState::Reading);
  advance(100ms);
  EXPECT_EQ(state(), ConnState::Closed);
  EXPECT_EQ(answers(), "");  // an unfinished head gets no answer
}

TEST_F(ConnectionRules, IdleConnectionClosesThreeSecondsAfterItsAnswer) {
  send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  advance(2999ms);
  EXPECT_EQ(state(), ConnState::Idle);
  advance(1ms);
  EXPECT_EQ(state(), ConnState::Closed);
}

TEST_F(ConnectionRules, BodyNotFinishedInTimeIsAnsweredWithClose) {
  send("PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
  advance(3s);
  const std::string got = answers();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(c_.writeEnded);
  EXPECT_EQ(state(), ConnState::Closing);
}

// A refusal drains: the sending side ends with the answer, what the peer still sends is dropped,
// and the linger time or the peer's end closes it.
TEST_F(ConnectionRules, ARefusalDrainsUntilThePeerEndsOrTheLingerTimePasses) {
  for (const bool peerEnds : {false, true}) {
    SCOPED_TRACE(peerEnds ? "the peer ends" : "the linger time passes");
    Bench::Client c;
    bench_.open(c);
    bench_.bytes(c, "GET / HTTP/1.1\r\n\r\nmore bytes the client already sent");
    EXPECT_TRUE(c.answers.starts_with("HTTP/1.1 400 Bad Request: missing required Host header\r\n")) << c.answers;
    EXPECT_TRUE(c.writeEnded);
    bench_.bytes(c, "still sending");
    EXPECT_EQ(c.state(), ConnState::Closing);
    if (peerEnds)
      bench_.ended(c);
    else
      bench_.advance(c, 500ms);
    EXPECT_EQ(c.state(), ConnState::Closed);
  }
}

TEST_F(ConnectionRules, TheStopDrainsAnIdleConnectionAndLetsABusyOneFinishWithClose) {
  send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  answers();
  Bench::Client busy;
  bench_.open(busy);
  bench_.bytes(busy, "GET / HTTP/1.1\r\nHost: a\r\n");
  bench_.stop(c_);
  bench_.stop(busy);
  EXPECT_EQ(state(), ConnState::Closing);  // its sending side ends now; what crosses it is dropped
  EXPECT_TRUE(c_.writeEnded);
  EXPECT_EQ(busy.state(), ConnState::Reading);  // busy: left to finish
  bench_.bytes(busy, "\r\n");
  EXPECT_NE(busy.answers.find("Connection: close\r\n"), std::string::npos) << busy.answers;
  EXPECT_TRUE(busy.writeEnded);
}

// Pipelined answers gather in one batch; running out of memory for one of them must not drop the
// answers before it.
TEST_F(ConnectionRules, RunningOutOfMemoryForOneAnswerKeepsTheAnswersBeforeIt) {
  const std::string wire =
      "GET /first HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /" +
      std::string(40 * 1024, 'a') + "//b HTTP/1.1\r\nHost: a\r\n\r\n";
  gFailAllocationsFrom = 16 * 1024;  // the redirect's Location for the second request
  send(wire);
  gFailAllocationsFrom = 0;
  const std::string got = answers();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
  EXPECT_EQ(count(got, "HTTP/1.1 "), 1) << got.substr(0, 200);
  EXPECT_TRUE(c_.writeEnded);
}

// The shared request serves whichever connection is being read; what one connection left
// unfinished there must not reach the next.
TEST_F(ConnectionRules, UnfinishedBytesOfOneConnectionNeverReachAnother) {
  Bench::Client other, lone;
  bench_.open(other);
  bench_.open(lone);
  bench_.bytes(lone, "\r");       // half an empty line
  send("GET /x HTTP/1.1\r\nHo");  // half a head
  EXPECT_TRUE(bench_.sharedIsPristine());
  bench_.bytes(other, "GET / HTTP/1.1\r\nHost: b\r\n\r\n");
  EXPECT_TRUE(other.answers.starts_with("HTTP/1.1 200 OK")) << other.answers;
  send("st: a\r\n\r\n");  // each resumes where it stopped
  EXPECT_TRUE(answers().starts_with("HTTP/1.1 200 OK\r\n"));
  bench_.bytes(lone, "\nGET / HTTP/1.1\r\nHost: c\r\n\r\n");
  EXPECT_TRUE(lone.answers.starts_with("HTTP/1.1 200 OK")) << lone.answers;
}

// Empty lines before a request count toward that connection's head limit, never another's.
TEST(ConnectionHeadLimit, EmptyLinesOfOneConnectionDoNotCountAgainstAnother) {
  Bench bench(64);
  Bench::Client a, b;
  bench.open(a);
  bench.open(b);
  bench.bytes(a, std::string(60, '\n'));
  bench.bytes(b, "GET / HTTP/1.1\r\nHost: b\r\n\r\n");  // 27 bytes: 60 + 27 > 64
  EXPECT_TRUE(std::exchange(b.answers, {}).starts_with("HTTP/1.1 200 OK")) << b.answers;
  bench.bytes(b, "GET /" + std::string(64, 'x') + " HTTP/1.1\r\n");  // the limit is honoured
  EXPECT_TRUE(b.answers.starts_with("HTTP/1.1 431 ")) << b.answers;
}

// ---- Through a loop: the rules that need one ----

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(loop_.init().code, 0);
    loop_.setNow(t0_);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    peer_ = fds[0];
    conn_ = loop_.adopt(fds[1]);
    ASSERT_NE(conn_, kNoConn);
  }
  void TearDown() override { close(peer_); }

  void advance(Clock::duration d) {
    now_ += d;
    loop_.setNow(t0_ + now_);
    pump();
  }
  void pump() {
    for (int i = 0; i < 4; ++i) {
      loop_.runOnce(0);
      ASSERT_EQ(loop_.brokenInvariant(), "");
    }
  }
  // Sends everything, letting the loop run whenever the socket buffer is full.
  void send(std::string_view bytes) {
    for (int stalls = 0; !bytes.empty() && stalls < 100;) {
      const ssize_t n = ::send(peer_, bytes.data(), bytes.size(), 0);
      if (n > 0)
        bytes.remove_prefix(static_cast<std::size_t>(n));
      else
        ++stalls;
      pump();
    }
    ASSERT_TRUE(bytes.empty()) << "the server stopped reading";
  }
  // Everything the server has written so far; sets `closed_` when it also ended its side.
  std::string receive() {
    std::string got;
    char buffer[65536];
    for (;;) {
      const ssize_t n = recv(peer_, buffer, sizeof buffer, 0);
      if (n > 0) {
        got.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      closed_ = n == 0;
      return got;
    }
  }
  // A second client of the loop: its end of the socket pair, and its connection's id in `id`.
  int adoptPeer(ConnId* id = nullptr) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    const ConnId adopted = loop_.adopt(fds[1]);
    EXPECT_NE(adopted, kNoConn);
    if (id != nullptr) *id = adopted;
    return fds[0];
  }

  testing::LoopParts parts_;
  Loop loop_{parts_.shared()};
  Clock::time_point t0_ = Clock::now();
  Clock::duration now_{};
  int peer_ = -1;
  ConnState state() const { return loop_.connection(conn_).state(); }
  ConnId conn_ = kNoConn;
  bool closed_ = false;
};

// A client that sends without reading: the server holds a bounded amount, stops reading, and the
// write limit ends the connection.
TEST_F(ConnectionTest, ClientThatNeverReadsCannotMakeTheServerBufferWithoutLimit) {
  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += request;
  std::size_t accepted = 0;
  for (int round = 0; round < 400; ++round) {
    const ssize_t n = ::send(peer_, batch.data(), batch.size(), 0);
    if (n <= 0) break;  // the server stopped reading: our side filled up
    accepted += static_cast<std::size_t>(n);
    pump();
  }
  EXPECT_LT(accepted, 400 * batch.size()) << "the server kept reading";
  EXPECT_LT(loop_.heldBytes(conn_), 256u * 1024) << "held beyond its bound";
  EXPECT_EQ(state(), ConnState::Writing);
  advance(3s);
  EXPECT_EQ(state(), ConnState::Closed);
}

TEST_F(ConnectionTest, ErrorAnswerIsFollowedByAHalfCloseWhileTheServerStillReads) {
  send("GET / HTTP/1.1\r\n\r\nmore bytes the client already sent");
  const std::string got = receive();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request: missing required Host header\r\n")) << got;
  EXPECT_TRUE(closed_);  // end of stream after the answer, not a reset
  EXPECT_EQ(state(), ConnState::Closing);
  EXPECT_EQ(loop_.openConnections(), 0u) << "a stop would wait for a connection that only drains";
  send("still sending");  // drained, not an error
  EXPECT_EQ(state(), ConnState::Closing);
  advance(500ms);
  EXPECT_EQ(state(), ConnState::Closed);
}

// An idle connection's close at a stop is staged: the end of the stream goes at once, a request
// that crossed it is dropped rather than answered with a reset, and the stop does not wait for it.
TEST_F(ConnectionTest, StopSweepEndsIdleConnectionsAtOnceAndDrainsWhatCrossesTheEnd) {
  send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  receive();
  parts_.stopping = true;
  loop_.requestSweep(1);
  pump();
  EXPECT_EQ(loop_.sweptGeneration(), 1u);
  EXPECT_EQ(state(), ConnState::Closing);
  EXPECT_EQ(loop_.openConnections(), 0u);
  char byte;
  EXPECT_EQ(recv(peer_, &byte, 1, 0), 0) << "no end of stream at the stop";
  send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");  // crossed the end: read and dropped
  EXPECT_EQ(state(), ConnState::Closing);
  EXPECT_EQ(receive(), "");
  ::shutdown(peer_, SHUT_WR);
  pump();
  EXPECT_EQ(state(), ConnState::Closed);
}

TEST_F(ConnectionTest, LargeHoldersStopReadingWhileTheServerHoldsTooMuchAndOthersAreStillServed) {
  parts_.memory.limit = 100 * 1024;
  send("GET /" + std::string(200 * 1024, 'a'));  // a long target, kept whole for the redirect
  EXPECT_GT(parts_.memory.held.load(), parts_.memory.limit);
  const std::string more(64 * 1024, 'a');
  ASSERT_GT(::send(peer_, more.data(), more.size(), 0), 0);
  pump();
  const std::size_t heldBefore = loop_.heldBytes(conn_);
  ASSERT_GT(::send(peer_, more.data(), more.size(), 0), 0);
  pump();
  EXPECT_EQ(loop_.heldBytes(conn_), heldBefore) << "a large holder kept reading";

  const int other = adoptPeer();
  const std::string_view request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(other, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  pump();
  char buffer[512];
  const ssize_t n = recv(other, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string_view(buffer, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200 OK"));

  advance(3s);  // the read limit ends the large holder
  EXPECT_EQ(state(), ConnState::Closed);
  EXPECT_EQ(parts_.memory.held.load(), 0u);
  close(other);
}

// Readers swept once as the limit was crossed, then streamed again while the total was below it,
// are swept again when it is next crossed, even though no iteration ended below the limit in
// between: left streaming, each would take a full read past the limit.
TEST_F(ConnectionTest, ReadersStreamedAfterASweepAreSweptAgainAtTheNextCrossing) {
  parts_.memory.limit = 100 * 1024;
  send("GET /" + std::string(120 * 1024, 'h'));  // over the limit: the readers are swept
  ASSERT_GT(parts_.memory.held.load(), parts_.memory.limit);
  ConnId streamed = kNoConn;
  const int s = adoptPeer(&streamed);
  const int t = adoptPeer();
  pump();
  // Room again, but too little for what comes next: the sweep's iteration has not ended below.
  parts_.memory.limit = parts_.memory.held.load() + 1024;
  const std::string first = "GET /s";
  const std::string grow = "GET /" + std::string(4000, 't');
  ASSERT_EQ(::send(s, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
  ASSERT_EQ(::send(t, grow.data(), grow.size(), 0), static_cast<ssize_t>(grow.size()));
  loop_.runOnce(0);  // both stream, then `t` crosses the limit
  ASSERT_GT(parts_.memory.held.load(), parts_.memory.limit);
  loop_.runOnce(0);  // what the sweep asked of the engine is under way (a ring's cancel submitted)
  const std::string more(64 * 1024, 's');
  ASSERT_EQ(::send(s, more.data(), more.size(), 0), static_cast<ssize_t>(more.size()));
  pump();
  EXPECT_LT(loop_.heldBytes(streamed), 16u * 1024) << "a reader streamed past the limit";
  close(s);
  close(t);
}

// A clean long target's mapping stays with the loop for the next long target, counted against
// the limit like the connection that held it, and goes back once a read limit passes unused, or
// at once when the server holds too much.
TEST_F(ConnectionTest, ALongTargetsMappingIsCountedWhileTheLoopKeepsItAndThenGoesBack) {
  const std::string wire = "GET /" + std::string(200 * 1024, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n";
  send(wire);
  EXPECT_TRUE(receive().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(loop_.heldBytes(conn_), 0u);
  const std::size_t kept = parts_.memory.held.load();
  EXPECT_GE(kept, 200u * 1024) << "the kept mapping is not counted";

  ConnId next = kNoConn;
  const int other = adoptPeer(&next);
  for (std::string_view rest = wire; !rest.empty();) {  // the next one takes it: nothing more held
    const ssize_t n = ::send(other, rest.data(), std::min<std::size_t>(rest.size(), 8192), 0);
    ASSERT_GT(n, 0);
    rest.remove_prefix(static_cast<std::size_t>(n));
    pump();
    if (!rest.empty()) {
      EXPECT_EQ(parts_.memory.held.load(), loop_.heldBytes(next));
    }
  }
  EXPECT_EQ(parts_.memory.held.load(), kept);
  advance(2s);
  EXPECT_EQ(parts_.memory.held.load(), kept);
  advance(1s);
  EXPECT_EQ(parts_.memory.held.load(), 0u) << "kept after its read limit";
  close(other);

  // One cut short leaves nothing behind; one answered while the server holds too much neither.
  const int third = adoptPeer();
  ASSERT_EQ(::send(third, wire.data(), 100 * 1024, 0), 100 * 1024);
  pump();
  close(third);
  pump();
  EXPECT_EQ(parts_.memory.held.load(), 0u) << "a request cut short left its mapping";
  const int fourth = adoptPeer();
  for (std::string_view rest = wire; !rest.empty();) {
    const ssize_t n = ::send(fourth, rest.data(), rest.size(), 0);
    if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
    pump();
  }
  close(fourth);
  pump();
  ASSERT_EQ(parts_.memory.held.load(), kept);
  parts_.memory.limit = kept / 2;
  ConnId fifth = kNoConn;
  const int fifthPeer = adoptPeer(&fifth);
  ASSERT_EQ(::send(fifthPeer, wire.data(), 8192, 0), 8192);
  pump();
  EXPECT_EQ(parts_.memory.held.load(), loop_.heldBytes(fifth)) << "kept back while the server holds too much";
  close(fifthPeer);
}

// A long redirect is built only while the memory held is within the limit: while other connections
// hold it all, its head waits, and so does what was pipelined behind it, then both are answered.
TEST_F(ConnectionTest, ALargeAnswerWaitsWhileOthersHoldTheMemoryThenLeavesInOrder) {
  parts_.memory.limit = 256 * 1024;
  const std::size_t elsewhere = 2 * parts_.memory.limit;  // held by other connections
  parts_.memory.held += elsewhere;
  send("GET /" + std::string(70 * 1024, 'a') + "//b HTTP/1.1\r\nHost: a\r\n\r\nGET /next HTTP/1.1\r\nHost: a\r\n\r\n");
  for (int i = 0; i < 4; ++i) pump();
  EXPECT_EQ(receive(), "") << "built although others hold all the memory";
  EXPECT_EQ(state(), ConnState::Reading);
  parts_.memory.held -= elsewhere;  // freed elsewhere
  advance(100ms);
  std::string got;
  for (int i = 0; i < 8 && got.find("HTTP/1.1 200 OK\r\n") == std::string::npos; ++i) {
    pump();
    got += receive();
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 301 ")) << got.substr(0, 100);
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << "the pipelined request after it was lost";
  EXPECT_FALSE(closed_);
}

// While the server holds too much, a request that arrives in two small pieces is still served:
// only the large holders stop reading.
TEST_F(ConnectionTest, ASmallRequestInTwoPiecesIsServedWhileTheServerHoldsTooMuch) {
  parts_.memory.limit = 100 * 1024;
  send("GET /" + std::string(200 * 1024, 'a'));  // a long target, kept whole for the redirect
  ASSERT_GT(parts_.memory.held.load(), parts_.memory.limit);
  const int small = adoptPeer();
  for (const std::string_view piece : {"GET / HTTP/1.1\r\nHo", "st: a\r\n\r\n"}) {
    ASSERT_EQ(::send(small, piece.data(), piece.size(), 0), static_cast<ssize_t>(piece.size()));
    pump();
  }
  char buffer[512];
  const ssize_t n = recv(small, buffer, sizeof buffer, MSG_DONTWAIT);
  ASSERT_GT(n, 0) << "the two-piece request waits behind the large holder";
  EXPECT_TRUE(std::string_view(buffer, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200 OK"));
  close(small);
}

// While the server holds too much, a new request is read a small piece at a time: a crowd of
// long ones cannot each claim a full read before the first check counts them.
TEST_F(ConnectionTest, ANewLongRequestTakesOnlyASmallReadWhileTheServerHoldsTooMuch) {
  parts_.memory.limit = 100 * 1024;
  send("GET /" + std::string(200 * 1024, 'a'));
  ASSERT_GT(parts_.memory.held.load(), parts_.memory.limit);
  ConnId other = kNoConn;
  const int peer = adoptPeer(&other);
  const std::string longStart = "GET /" + std::string(60 * 1024, 'b');
  ASSERT_EQ(::send(peer, longStart.data(), longStart.size(), 0), static_cast<ssize_t>(longStart.size()));
  pump();
  EXPECT_LE(loop_.heldBytes(other), 8u * 1024) << "a new long request read past the small piece";
  close(peer);
}

// One turn reads at most its share; the rest of a long head waits for the loop's next iteration,
// so one fast sender cannot make a pass long for everyone else.
TEST_F(ConnectionTest, OneTurnReadsAtMostItsShare) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(150 * 1024, 'v') + "\r\n\r\n";
  ASSERT_EQ(::send(peer_, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  loop_.runOnce(0);
  EXPECT_EQ(receive(), "") << "the whole head was read in one turn";
  pump();
  EXPECT_TRUE(receive().starts_with("HTTP/1.1 200 OK\r\n"));
}

// A connection that ends while draining must leave the other connections' deadlines intact.
TEST_F(ConnectionTest, ClosingALingeringConnectionKeepsOtherDeadlines) {
  send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  receive();
  ConnId failing = kNoConn;
  const int peer = adoptPeer(&failing);
  const std::string_view bad = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n";
  ASSERT_EQ(::send(peer, bad.data(), bad.size(), 0), static_cast<ssize_t>(bad.size()));
  pump();
  EXPECT_EQ(loop_.connection(failing).state(), ConnState::Closing);
  close(peer);  // the peer goes away while the server drains
  pump();
  EXPECT_EQ(loop_.connection(failing).state(), ConnState::Closed);
  advance(3s);
  receive();
  EXPECT_TRUE(closed_) << "the idle connection's limit was lost";
}

// Deadlines are kept as millisecond ticks that wrap every 49.7 days. Connections whose deadlines
// fall on both sides of a wrap still end in order, each exactly at its limit.
TEST(ConnectionTicks, LimitsHoldAcrossTheTickWrap) {
  testing::LoopParts parts;
  Loop loop(parts.shared());
  ASSERT_EQ(loop.init().code, 0);
  // The wrap comes 1.5 s after the start, which is not on a millisecond boundary.
  const Clock::time_point t0 =
      Clock::time_point{} + std::chrono::milliseconds(std::int64_t{3} << 32) - 1500ms + std::chrono::microseconds(300);
  Clock::time_point now = t0;
  loop.setNow(now);
  const auto advance = [&](Clock::duration d) {
    now += d;
    loop.setNow(now);
    for (int i = 0; i < 4; ++i) loop.runOnce(0);
    ASSERT_EQ(loop.brokenInvariant(), "");
  };
  const auto isClosed = [](int fd) {
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  };
  int idle[2], silent[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, idle), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, silent), 0);
  ASSERT_NE(loop.adopt(idle[1]), kNoConn);
  const std::string_view request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(idle[0], request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  advance(0ms);
  char buffer[512];
  ASSERT_GT(recv(idle[0], buffer, sizeof buffer, 0), 0);  // answered at t0: idle until t0 + 3 s
  advance(1s);
  ASSERT_NE(loop.adopt(silent[1]), kNoConn);  // accepted at t0 + 1 s: read limit at t0 + 4 s
  advance(1999ms);                            // past the wrap, 1 ms before the idle limit
  EXPECT_FALSE(isClosed(idle[0]));
  advance(1ms);
  EXPECT_TRUE(isClosed(idle[0]));
  EXPECT_FALSE(isClosed(silent[0]));
  advance(999ms);
  EXPECT_FALSE(isClosed(silent[0]));
  advance(1ms);
  EXPECT_TRUE(isClosed(silent[0]));
  for (const int fd : {idle[0], silent[0]}) close(fd);
}

// Whether adding descriptor `fd` to an epoll set is refused here (under the filter the ctest entry
// `unit.connection_test_watch_refused` runs this binary with, from descriptor 900 on).
bool epollRefusesToWatch(int fd) {
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  const bool refused = epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0;
  close(epoll);
  return refused;
}

// A descriptor the epoll engine cannot serve is closed once and its count goes back: a regular file,
// whose first read fails, and a socket epoll refuses to watch once it has to wait (a used-up watch
// limit in production; a filter refusing descriptors from 900 on here). The peer of the socket sees
// its connection end, and the count never wraps when the fixture's own connection ends too.
TEST_F(ConnectionTest, ADescriptorTheEpollEngineCannotServeIsClosedOnceAndUncounted) {
  if (loop_.engine() != EngineKind::Epoll) GTEST_SKIP() << "io_uring watches nothing: no registration to refuse";
  constexpr int kHigh = 900;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  ASSERT_EQ(dup2(pair[1], kHigh), kHigh);
  close(pair[1]);
  struct Case {
    const char* name;
    int fd;
    int peer;  // -1: none
  };
  std::vector<Case> cases{{"a regular file", open("/dev/null", O_RDONLY | O_CLOEXEC), -1}};
  if (epollRefusesToWatch(kHigh))
    cases.push_back({"a socket epoll refuses to watch", kHigh, pair[0]});
  else
    close(kHigh);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.fd, 0);
    loop_.adopt(c.fd);  // taken or refused at once: either way it must not stay
    pump();
    EXPECT_EQ(fcntl(c.fd, F_GETFD), -1) << "the descriptor was left open";
    EXPECT_EQ(loop_.openConnections(), 1u);  // the fixture's connection alone
    if (c.peer >= 0) {
      char byte;
      EXPECT_EQ(recv(c.peer, &byte, 1, MSG_DONTWAIT), 0) << "its client does not see the end";
    }
  }
  close(pair[0]);
  advance(3s);  // the fixture's connection ends at its limit; the count must not wrap
  EXPECT_EQ(loop_.openConnections(), 0u);
}

// More connections have bytes at once than a loop has receive buffers (io_uring: 128). Where the
// kernel hands out buffers faster than the loop returns them, the receives left without one end
// and must be armed again, not taken for closed connections: every client gets its answer.
TEST_F(ConnectionTest, MoreSimultaneousSendersThanReceiveBuffersAreAllServed) {
  constexpr int kClients = 400;  // 800 descriptors: within the usual limit of 1024
  std::vector<int> peers;
  for (int i = 0; i < kClients; ++i) peers.push_back(adoptPeer());
  pump();  // every receive armed
  const std::string_view request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  for (const int peer : peers) ASSERT_EQ(::send(peer, request.data(), request.size(), 0), ssize_t(request.size()));
  int answered = 0;
  std::vector<bool> done(peers.size());
  for (int round = 0; round < 200 && answered < kClients; ++round) {
    pump();
    for (std::size_t i = 0; i < peers.size(); ++i) {
      char buffer[512];
      const ssize_t n = done[i] ? 0 : recv(peers[i], buffer, sizeof buffer, 0);
      if (n > 0) {
        EXPECT_TRUE(std::string_view(buffer, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200 OK"));
        done[i] = true;
        ++answered;
      }
    }
  }
  EXPECT_EQ(answered, kClients);
  EXPECT_EQ(loop_.openConnections(), static_cast<unsigned>(kClients) + 1) << "a connection was closed";
  for (const int peer : peers) close(peer);
}

}  // namespace
}  // namespace http
