// Fuzzes a whole connection: a real loop on a manual clock serves one end of a socket pair while
// the input's bytes arrive at the other in arbitrary writes, with clock jumps, a client that
// pauses reading, a half-close and a second client alongside. Checks what clients can see and
// what the connection holds: well-formed answers in the order one framing of the bytes gives,
// no more answers than requests, nothing after a close, no connection left open, bounded memory.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/limits.h"
#include "http/serve/connection.h"
#include "http/serve/loop.h"
#include "http/wire/body_skipper.h"
#include "http/wire/request_parser.h"
#include "http/wire/request_rules.h"
#include "http/wire/response_writer.h"
#include "http/wire/router.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/loop_parts.h"

namespace {

using namespace std::chrono_literals;
using http::Clock;
using http::ConnHeader;

// Longer inputs are skipped: they cost time per run and reach no new state.
constexpr std::size_t kMaxWire = 64 * 1024;
// The server's read and write limits.
constexpr Clock::duration kLimit = 3s;
// Loop iterations while the bytes go out; whatever is left after this goes in one write. Each
// costs a few system calls, and splits beyond the first hundred rarely reach anything new.
constexpr int kMaxSteps = 128;
// Everything the server may send for one input is far below this; more means it is looping.
constexpr std::size_t kMaxReceived = 16u << 20;

// Option bits (input byte 1).
constexpr std::uint8_t kWriteSizeMask = 0x03;  // largest write: 1, 16, 256 or 4096 bytes
constexpr unsigned kClockShift = 2;            // bits 2-3: clock jumps never, small, some or often
constexpr std::uint8_t kSlowReader = 0x10;     // small server send buffer, and the client pauses reading
constexpr std::uint8_t kHalfClose = 0x20;      // the client ends its side: early or after the last byte
constexpr std::uint8_t kBystander = 0x40;      // a second client sends plain requests meanwhile
constexpr std::uint8_t kCoalesce = 0x80;       // several writes between loop iterations
constexpr std::array<std::size_t, 4> kMaxWrite = {1, 16, 256, 4096};
// Seed bit 7 sets the server's limit on held memory this low, so that large holders (long
// targets, answers the client does not take) stop reading and the read limit has to end them.
constexpr std::uint8_t kTightMemory = 0x80;
constexpr std::size_t kTightHeldLimit = 32 * 1024;

constexpr std::string_view kBystanderRequest = "GET / HTTP/1.1\r\nHost: b\r\n\r\n";

http::testing::LoopParts& fixture() {
  static http::testing::LoopParts parts;
  return parts;
}

// One client: its end of a socket pair and everything the server sent to it.
class Client {
 public:
  explicit Client(int fd) noexcept : fd_(fd) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads until the socket is empty or the server's side ended.
  void readAll() {
    if (vanished) return;
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
        FUZZ_CHECK(received.size() < kMaxReceived);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      sawEnd = true;  // end of stream, or a reset after the last byte
      return;
    }
  }
  // Sends what the socket takes now; returns how much that was.
  std::size_t write(std::string_view bytes) {
    if (shutWrite || broken || vanished || bytes.empty()) return 0;
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) broken = true;
    return 0;
  }
  void shutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
    shutWrite = true;
  }
  // Goes away without reading what is still on its way.
  void vanish() {
    ::close(fd_);
    fd_ = -1;
    vanished = true;
  }

  std::string received;
  bool sawEnd = false;     // the server closed its side
  bool shutWrite = false;  // this client shut its write side
  bool broken = false;     // a write failed: the server is gone
  bool vanished = false;   // this client closed its socket

 private:
  int fd_;
};

// A socket pair: the server's end goes to the loop, the client keeps the other.
int makePair(bool smallSendBuffer, int& clientFd) {
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0);
  if (smallSendBuffer) {
    // Answers to a few pipelined requests then fill the socket, and the connection holds the rest.
    const int size = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  clientFd = fds[1];
  return fds[0];
}

// ---- What the client received ----

struct Answer {
  int status = 0;
  ConnHeader conn = ConnHeader::None;
  bool hasLength = false;
};

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Splits the bytes into answers, failing on anything a well-formed HTTP/1.1 answer cannot hold.
// Returns the size of an unfinished answer at the end (one a limit cut short), 0 if none.
std::size_t parseAnswers(std::string_view bytes, std::vector<Answer>& answers) {
  while (!bytes.empty()) {
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return bytes.size();
    const std::string_view head = bytes.substr(0, headEnd + 2);
    const std::string say = "answer head: " + std::string(head.substr(0, 300));
    Answer a;
    // Status line: "HTTP/1.1 DDD reason".
    std::size_t lineEnd = head.find("\r\n");
    const std::string_view status = head.substr(0, lineEnd);
    FUZZ_CHECK_SAY(status.size() > 13 && status.starts_with("HTTP/1.1 ") && status[12] == ' ', say);
    for (std::size_t i = 9; i < 12; ++i) FUZZ_CHECK_SAY(status[i] >= '0' && status[i] <= '9', say);
    for (const char c : status) FUZZ_CHECK_SAY(c >= 0x20 && c < 0x7f, say);
    a.status = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
    constexpr std::array kStatuses = {200, 301, 400, 404, 417, 431, 501, 505};
    FUZZ_CHECK_SAY(std::find(kStatuses.begin(), kStatuses.end(), a.status) != kStatuses.end(), say);
    // Header lines: "Name: value", printable, each ended by CRLF.
    int dates = 0;
    int lengths = 0;
    int connections = 0;
    std::size_t length = 0;
    for (std::size_t pos = lineEnd + 2; pos < head.size(); pos = lineEnd + 2) {
      lineEnd = head.find("\r\n", pos);
      const std::string_view line = head.substr(pos, lineEnd - pos);
      const std::size_t colon = line.find(": ");
      FUZZ_CHECK_SAY(colon != std::string_view::npos && colon > 0, say);
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = line.substr(colon + 2);
      FUZZ_CHECK_SAY(std::all_of(name.begin(), name.end(), isTokenChar), say);
      FUZZ_CHECK_SAY(!value.empty(), say);
      // Visible bytes and spaces; a Location carries a query's bytes above 0x7f as sent.
      for (const char c : value) FUZZ_CHECK_SAY(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, say);
      if (name == "Date") {
        ++dates;
        FUZZ_CHECK_SAY(value.size() == http::kDateLength && value.ends_with(" GMT"), say);
      } else if (name == "Content-Length") {
        ++lengths;
        FUZZ_CHECK_SAY(
            value.size() <= 9 && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }),
            say);
        length = std::stoul(std::string(value));
      } else if (name == "Connection") {
        ++connections;
        FUZZ_CHECK_SAY(value == "close" || value == "keep-alive", say);
        a.conn = value == "close" ? ConnHeader::Close : ConnHeader::KeepAlive;
      }
    }
    FUZZ_CHECK_SAY(dates == 1 && lengths <= 1 && connections <= 1, say);
    a.hasLength = lengths == 1;
    // A body only with a Content-Length: no answer here is chunked or ends at the close.
    const std::size_t total = headEnd + 4 + length;
    if (bytes.size() < total) return bytes.size();
    answers.push_back(a);
    bytes.remove_prefix(total);
  }
  return 0;
}

// Upper bound on the requests the bytes can hold: a head is complete only at a line feed that
// ends an empty line ("\n\n" or "\n\r\n"), and each such byte ends at most one head.
std::size_t countHeadEnds(std::string_view wire) {
  std::size_t count = 0;
  for (std::size_t i = 1; i < wire.size(); ++i) {
    if (wire[i] != '\n') continue;
    if (wire[i - 1] == '\n' || (i >= 2 && wire[i - 1] == '\r' && wire[i - 2] == '\n')) ++count;
  }
  return count;
}

// ---- What the client should receive ----

// One answer as the server's rules give it, for the bytes read as one stream.
struct Expected {
  int status = 0;
  ConnHeader conn = ConnHeader::None;
  ConnHeader connIfCut = ConnHeader::None;  // when a limit forces the close after this request
  bool closes = false;
  bool bodyUnfinished = false;  // its body had not all arrived: answered only when the read limit ends it
};

int rejectStatus(http::Reject reason) {
  switch (reason) {
    case http::Reject::HeadTooLarge: return 431;
    case http::Reject::UnsupportedTransferEncoding: return 501;
    case http::Reject::ExpectationFailed: return 417;
    case http::Reject::VersionNotSupported: return 505;
    default: return 400;
  }
}

Expected answerFor(const http::RequestHead& head, bool closing) {
  std::string location;
  http::RedirectSpace scratch;
  Expected e;
  switch (fixture().router.route(head, location, scratch).kind) {
    case http::RouteKind::Handle:
    case http::RouteKind::ServerOptions: e.status = 200; break;
    case http::RouteKind::Redirect: e.status = 301; break;
    case http::RouteKind::NotFound: e.status = 404; break;
    case http::RouteKind::BadTarget: return {400, ConnHeader::Close, ConnHeader::Close, true, false};
  }
  e.conn = http::connectionHeader(head, closing);
  e.connIfCut = http::connectionHeader(head, true);
  e.closes = closing;
  return e;
}

// Reads the bytes as one stream of requests: each head, its body skipped when the server would
// skip it, the next head from the byte after it, until a request that ends the connection.
std::vector<Expected> expectedAnswers(std::string_view wire) {
  std::vector<Expected> answers;
  http::RequestParser parser;
  http::BodySkipper body;
  for (;;) {
    parser.reset();
    const http::ParseStep step = parser.feed(wire);
    if (step.status == http::ParseStatus::NeedMore) return answers;
    if (step.status == http::ParseStatus::Rejected) {
      answers.push_back({rejectStatus(step.reason), ConnHeader::Close, ConnHeader::Close, true, false});
      return answers;
    }
    wire.remove_prefix(step.consumed);
    const http::RequestHead& head = parser.head();
    bool closing = head.wantsClose();
    bool unfinished = false;
    switch (http::planBody(head, false)) {
      case http::BodyPlan::None: break;
      case http::BodyPlan::LeaveUnread: closing = true; break;  // answered at once, then closed
      case http::BodyPlan::Skip: {
        if (head.framing == http::BodyFraming::Length)
          body.startLength(head.contentLength);
        else
          body.startChunked();
        const http::BodyStep b = body.feed(wire);
        wire.remove_prefix(b.consumed);
        unfinished = b.status == http::BodyStatus::NeedMore;
        closing = b.status != http::BodyStatus::Done;
        break;
      }
    }
    Expected e = answerFor(head, closing);
    if (unfinished) e.bodyUnfinished = true;
    answers.push_back(e);
    if (e.closes) return answers;
  }
}

std::string describe(const std::vector<Answer>& got, const std::vector<Expected>& want) {
  std::string out = "got:";
  for (const Answer& a : got) out += " " + std::to_string(a.status) + "/" + std::to_string(static_cast<int>(a.conn));
  out += "\nwant:";
  for (const Expected& e : want) {
    out += " " + std::to_string(e.status) + "/" + std::to_string(static_cast<int>(e.conn)) +
           (e.bodyUnfinished ? "(unfinished body)" : "");
  }
  return out;
}

// ---- The run ----

// What a connection may hold: one read it has not parsed yet (kept while answers leave), the
// target of an unfinished head (kept whole for the redirect; string growth can double it), and
// the answers the socket has not taken: one batch of 32 KiB plus the answer that overflowed it,
// at most 8 bytes per target byte (a redirect's Location and its HTML-escaped copy in the body).
std::size_t heldBound(std::size_t delivered) {
  constexpr std::size_t kFixed = 4096;
  constexpr std::size_t kAnswerOverhead = 1024;
  return kFixed + http::kInputSize + 2 * delivered + http::kOutputBatch + kAnswerOverhead + 8 * delivered;
}

// What a connection and its engine slot hold.
void checkHeld(const http::Loop& loop, http::ConnId id, std::size_t delivered) {
  const std::size_t held = loop.heldBytes(id);
  const http::ConnState s = loop.connection(id).state();
  const std::string say = "held " + std::to_string(held) + " bytes in state " + std::string(http::stateName(s)) +
                          " after " + std::to_string(delivered) + " bytes";
  // Buffers belong to a connection only while a request or an answer is under way; a closed one's
  // engine may still hold the send it cancelled until the kernel lets go of it.
  if (s == http::ConnState::New || s == http::ConnState::Idle || s == http::ConnState::Closing) {
    FUZZ_CHECK_SAY(held == 0, say);
  }
  FUZZ_CHECK_SAY(held <= heldBound(delivered), say);
}

Clock::duration clockJump(fuzz::Rng& rng, unsigned mode) {
  switch (mode) {
    case 1: return rng.oneIn(4) ? std::chrono::milliseconds(rng.below(201)) : Clock::duration{};
    case 2: return rng.oneIn(8) ? std::chrono::milliseconds(rng.below(4001)) : Clock::duration{};
    case 3: return rng.oneIn(2) ? std::chrono::milliseconds(rng.below(4001)) : Clock::duration{};
    default: return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in;
  if (!fuzz::readInput(data, size, in) || in.wire.size() > kMaxWire) return 0;
  const std::string_view wire = in.wire;
  const std::uint8_t options = in.options;
  fuzz::Rng rng(in.seed | std::uint64_t{options} << 8 | std::uint64_t{size} << 16);

  http::testing::LoopParts& parts = fixture();
  const bool tightMemory = (in.seed & kTightMemory) != 0;
  parts.memory.limit = tightMemory ? kTightHeldLimit : http::kDefaultHeldLimit;
  http::Loop loop(parts.shared());
  FUZZ_CHECK(loop.init().code == 0);
  Clock::time_point now = Clock::time_point{} + 1h;
  loop.setNow(now);
  int clientFd = -1;
  const int serverFd = makePair((options & kSlowReader) != 0, clientFd);
  Client client(clientFd);
  const http::ConnId conn = loop.adopt(serverFd);
  FUZZ_CHECK(conn != http::kNoConn);
  const bool withBystander = (options & kBystander) != 0;
  int bystanderFd = -1;
  const int bystanderServerFd = withBystander ? makePair(false, bystanderFd) : -1;
  Client bystander(bystanderFd);
  const http::ConnId other = withBystander ? loop.adopt(bystanderServerFd) : http::kNoConn;
  FUZZ_CHECK(!withBystander || other != http::kNoConn);
  std::size_t bystanderRequests = 0;

  std::size_t sent = 0;
  Clock::duration advanced{};
  bool paused = false;
  const auto iterate = [&] {
    loop.runOnce(0);
    checkHeld(loop, conn, sent);
    // The shared request is clean, each connection's counted bytes are what it holds, and each is
    // on the deadline list of its state (none once closed).
    const std::string_view broken = loop.brokenInvariant();
    FUZZ_CHECK_SAY(broken.empty(), std::string(broken));
    // What the loop has counted against the server's limit is what its connections hold, and the
    // mapping it keeps for the next long target.
    const std::size_t held =
        loop.heldBytes(conn) + (other != http::kNoConn ? loop.heldBytes(other) : 0) + loop.reservedBytes();
    FUZZ_CHECK_SAY(parts.memory.held.load() == held,
                   "counted " + std::to_string(parts.memory.held.load()) + " bytes, held " + std::to_string(held));
    if (!paused) client.readAll();
    bystander.readAll();
  };
  const auto jump = [&](Clock::duration d) {
    now += d;
    advanced += d;
    loop.setNow(now);
  };

  for (int step = 0; sent < wire.size() && !client.broken && !client.shutWrite; ++step) {
    const std::size_t maxWrite = step < kMaxSteps ? kMaxWrite[options & kWriteSizeMask] : wire.size();
    do {
      const std::size_t n = 1 + static_cast<std::size_t>(rng.below(maxWrite));
      sent += client.write(wire.substr(sent, n));
    } while ((options & kCoalesce) && sent < wire.size() && rng.oneIn(2));
    const Clock::duration d = clockJump(rng, (options >> kClockShift) & 3u);
    if (d > Clock::duration{}) {
      jump(d);
    } else if (withBystander && !bystander.sawEnd && rng.oneIn(4)) {
      // Only without a jump: the server reads it before any limit of this iteration can end it.
      FUZZ_CHECK(bystander.write(kBystanderRequest) == kBystanderRequest.size());
      ++bystanderRequests;
    }
    iterate();
    if ((options & kSlowReader) && rng.oneIn(8)) paused = !paused;
    if ((options & kHalfClose) && rng.oneIn(32)) client.shutdownWrite();
  }

  // A client that ends its side does so now if it has not yet: most often by shutting its
  // write side and reading on, sometimes by closing without reading what is still owed.
  if ((options & kHalfClose) && !client.shutWrite && !client.broken) {
    if (rng.oneIn(4))
      client.vanish();
    else
      client.shutdownWrite();
  }
  // Let everything owed leave: the client reads again, the clock stands still.
  paused = false;
  const auto pump = [&] {
    for (int quiet = 0, i = 0; quiet < 2 && i < 4096; ++i) {
      const std::size_t before = client.received.size() + bystander.received.size();
      iterate();
      quiet = client.received.size() + bystander.received.size() == before ? quiet + 1 : 0;
    }
  };
  pump();
  const std::string_view delivered = wire.substr(0, sent);
  const std::vector<Expected> want = expectedAnswers(delivered);
  std::vector<Answer> early;
  const std::size_t earlyUnfinished = parseAnswers(client.received, early);
  const bool endedEarly = client.sawEnd;
  const bool limitsMayHaveFired = advanced >= kLimit;
  const Clock::duration advancedWhileSending = advanced;

  // Then every limit runs out: each connection must end, answered or not.
  for (const Clock::duration d : std::array<Clock::duration, 3>{kLimit + 1s, 1s, 1s}) {
    jump(d);
    pump();
  }
  FUZZ_CHECK(loop.connection(conn).state() == http::ConnState::Closed);
  FUZZ_CHECK(loop.openConnections() == 0);
  FUZZ_CHECK(parts.memory.held.load() == 0);
  FUZZ_CHECK(client.sawEnd || client.vanished);

  std::vector<Answer> got;
  const std::size_t unfinished = parseAnswers(client.received, got);
  const std::string say =
      describe(got, want) + "\nsent " + std::to_string(sent) + " bytes, clock moved " +
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(advancedWhileSending).count()) +
      " ms while sending";
  // For reading a reproducer: FUZZ_SHOW=1 connection_fuzz FILE prints what was checked.
  static const bool show = std::getenv("FUZZ_SHOW") != nullptr;
  if (show)
    std::fprintf(stderr, "%s\nearly answers %zu, unfinished bytes %zu\n", say.c_str(), early.size(), unfinished);
  FUZZ_CHECK_SAY(got.size() <= countHeadEnds(delivered) + 1, say);
  // A close is the last thing said: no answer and no byte after it.
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].conn == ConnHeader::Close) FUZZ_CHECK_SAY(i + 1 == got.size() && unfinished == 0, say);
  }
  // The answers are those of the requests in order; only the last may carry a close that a
  // limit forced on it (a body that did not arrive in time).
  FUZZ_CHECK_SAY(got.size() <= want.size(), say);
  for (std::size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK_SAY(got[i].status == want[i].status, say);
    const bool last = i + 1 == got.size();
    FUZZ_CHECK_SAY(got[i].conn == want[i].conn || (last && got[i].conn == want[i].connIfCut), say);
  }
  // (A large holder that stopped reading under the memory limit waits for its read limit.)
  if (!limitsMayHaveFired && !client.vanished && !tightMemory) {
    // No limit could end anything before the final jumps: every request whose bytes arrived is
    // answered exactly as the rules say, completely, and a closing answer is followed by the close.
    FUZZ_CHECK_SAY(earlyUnfinished == 0, say);
    std::size_t complete = want.size();
    if (complete > 0 && want.back().bodyUnfinished) --complete;
    FUZZ_CHECK_SAY(early.size() == complete, say);
    const bool closedAfterAnswer = !early.empty() && want[early.size() - 1].closes;
    FUZZ_CHECK_SAY(!closedAfterAnswer || endedEarly, say);
    FUZZ_CHECK_SAY(!endedEarly || closedAfterAnswer || client.shutWrite, say);
    // The limits then add at most the answer to a body that never finished.
    FUZZ_CHECK_SAY(got.size() == early.size() || (got.size() == early.size() + 1 && want.back().bodyUnfinished), say);
  }
  if (unfinished > 0) {
    // The write limit cut an answer short: it must be the next one owed, and the last bytes sent.
    constexpr std::string_view kStatusPrefix = "HTTP/1.1 ";
    const std::string_view rest = std::string_view(client.received).substr(client.received.size() - unfinished);
    FUZZ_CHECK_SAY(got.size() < want.size(), say);
    FUZZ_CHECK_SAY(rest.substr(0, kStatusPrefix.size()) == kStatusPrefix.substr(0, rest.size()), say);
  }
  // The second client was served throughout, untouched by the first.
  std::vector<Answer> plain;
  const std::string sayPlain = std::to_string(bystanderRequests) + " plain requests, answers:\n" + bystander.received;
  FUZZ_CHECK_SAY(parseAnswers(bystander.received, plain) == 0, sayPlain);
  FUZZ_CHECK_SAY(plain.size() == bystanderRequests, sayPlain);
  for (const Answer& a : plain) FUZZ_CHECK_SAY(a.status == 200 && a.conn == ConnHeader::None && a.hasLength, sayPlain);
  return 0;
}
