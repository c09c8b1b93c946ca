// One accepted connection's state machine: reads requests, answers them in order, keeps the
// connection alive or closes it. The loop drives it: each call lends it one Turn and gets back a
// Next, which the loop alone applies. With the epoll engine it calls recv and send itself; with
// io_uring the loop delivers the bytes a receive brought and sends the answer batch it leaves.
//
// Invariants (the connection fuzzer checks them after every turn):
// - the shared request of a Turn is clean whenever control is back in the loop: a request that
//   spans reads lives in the connection's own storage;
// - the bytes the loop counts for a connection equal its heldBytes() after every turn;
// - a connection is on at most one deadline list, and on none once closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/body_skipper.h"
#include "http/deadline_list.h"
#include "http/fd.h"
#include "http/limits.h"
#include "http/request_parser.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace http {

// Accepted but silent, request arriving, answer leaving, kept alive, draining before close.
enum class ConnState : std::uint8_t { New, Reading, Writing, Idle, Closing, Closed };

// How the connection ends. It only ever rises: once an answer says close, nothing reopens it.
enum class Ending : std::uint8_t {
  KeepOpen,
  CloseAfterAnswer,  // the client asked for the close: close once the answers have left
  DrainThenClose,    // the client may still be sending: shut the write side and drain first
};

// One request between its first byte and its answer. The loop lends one to every connection whose
// request arrives whole; a connection keeps its own only while a request spans reads.
struct RequestInProgress {
  RequestParser parser{kHeadLimit};
  BodySkipper body;
  bool inBody = false;

  bool isMidRequest() const noexcept { return inBody || parser.hasStarted(); }
  void reset() noexcept {
    parser.reset();
    inBody = false;
  }
};

// Memory all connections of a server may hold together; over it, large holders stop reading.
struct MemoryBudget {
  std::size_t limit = kDefaultHeldLimit;
  std::atomic<std::size_t> held{0};
  // Set once held passes a quarter of the limit: when it has fallen again, freed memory the
  // allocator kept is given back to the system.
  std::atomic<bool> highWater{false};

  // `unsettled`: what the asking connection holds beyond what the loop has counted for it.
  bool isOver(std::ptrdiff_t unsettled = 0) const noexcept {
    return held.load(std::memory_order_relaxed) + static_cast<std::size_t>(unsettled) > limit;
  }
};

// Working space for building a redirect, kept by the loop so that routing does not allocate.
struct RedirectSpace {
  std::string location;
  std::string path;
};

// What the loop lends a connection for one call.
struct Turn {
  Clock::time_point now;
  std::span<char> input;      // the loop's receive buffer (epoll)
  std::string& output;        // the loop's answer batch: empty on entry, and on return unless Next.sends
  RequestInProgress& shared;  // for requests that arrive whole
  const ResponseWriter& writer;
  const Router& router;
  RedirectSpace& redirect;
  const Limits& limits;
  const MemoryBudget& memory;
  std::size_t counted = 0;  // what the loop counts against the budget for this connection
  bool stopping = false;    // the server is stopping: no connection is kept open
  // The loop receives and sends for the connection (io_uring): bytes come through onReceived,
  // the answer batch is left in `output` for the loop to send, and onSent reports its end.
  bool loopDoesIo = false;
};

// What the connection wants after a call; the loop applies it in one place.
enum class Then : std::uint8_t {
  Wait,         // for the next event or the deadline
  AnotherTurn,  // it yielded with more to read: serve it again in this iteration
  Paused,       // it stopped reading while the server holds too much memory
};

struct Next {
  ConnState state = ConnState::Closed;
  Clock::time_point deadline{};  // when state is not Closed
  bool wantsWrites = false;      // an answer waits for room in the socket
  Then then = Then::Wait;
  // When the loop does the I/O: `output` holds a batch to send, and whether a receive should be
  // armed (not while the connection holds a full share of unparsed bytes, nor after the end).
  bool sends = false;
  bool wantsBytes = false;
};

// The loop's bookkeeping on a connection. The connection never reads or writes it.
struct LoopSlot : DeadlineLink {
  std::size_t countedBytes = 0;    // heldBytes() as last counted against the budget
  std::string* sending = nullptr;  // io_uring: the answer batch of the send in flight
  bool countedOpen = false;        // counts toward the open connections a stop waits for
  bool watchingWrites = false;
  bool yielded = false;  // on the loop's list of connections to serve again
  bool paused = false;   // on the loop's list of readers paused for memory
  // io_uring: a receive is armed, its cancel was queued, the connection wants one, and a closed
  // connection waits for its requests to end before the object is reused.
  bool receiving : 1 = false;
  bool multishot : 1 = false;  // the receive armed is a multishot one
  bool cancelling : 1 = false;
  bool wantsBytes : 1 = false;
  bool retiring : 1 = false;
  std::uint8_t sendQueuedIn = 0;  // io_uring: the loop iteration that queued the send in flight
};

class Connection : public LoopSlot {
 public:
  Next open(Turn& turn, int fd) noexcept;
  // Events the loop reports. Each runs the connection until it waits for the network again.
  Next onReadable(Turn& turn) noexcept;
  Next onWritable(Turn& turn) noexcept;
  Next onPeerClosed(Turn& turn) noexcept;  // the peer shut its sending side or the socket failed
  Next onDeadline(Turn& turn) noexcept;
  Next onResume(Turn& turn) noexcept;  // served again after yielding its turn or pausing
  // The stop: an idle connection closes at once, a busy one finishes its exchange.
  Next onStop(Turn& turn) noexcept;
  // When the loop does the I/O. Bytes a receive brought: they are parsed now or copied, never
  // kept in place, so the receive buffer goes back as soon as this returns.
  Next onReceived(Turn& turn, std::span<const char> bytes) noexcept;
  // The receive ended: the peer finished sending (`failed` false) or the socket failed.
  Next onReceiveEnded(Turn& turn, bool failed) noexcept;
  // The send of the batch this connection left ended: `ok` when all of it left.
  Next onSent(Turn& turn, bool ok) noexcept;

  int fd() const noexcept { return s_.fd.get(); }
  // When the loop does the I/O, a closed connection keeps its descriptor until the loop knows no
  // request of it is in flight (a queued request names the descriptor by number); the loop then
  // takes it to close it.
  int releaseDescriptor() noexcept { return s_.fd.release(); }
  ConnState state() const noexcept { return s_.state; }
  // Bytes held for this connection beyond the object itself.
  std::size_t heldBytes() const noexcept;

 private:
  // Buffers a connection holds only while it needs them.
  struct Owned {
    RequestInProgress request;
    std::string unparsed;  // bytes read but not yet parsed: answers were waiting to leave
    std::string unsent;    // answer bytes the socket has not taken yet
    std::size_t unsentFrom = 0;
  };
  // The moments the deadlines count from.
  struct Moments {
    Clock::time_point accepted{};
    Clock::time_point requestBegun{};
    Clock::time_point headEnded{};  // of the last request answered
    Clock::time_point answered{};
    Clock::time_point drainBegun{};
  };
  // Everything one connection's life sets, reset as a whole when a pooled object is reused.
  struct Session {
    Fd fd;
    ConnState state = ConnState::Closed;
    Ending ending = Ending::KeepOpen;
    bool mayRead = false;   // readiness seen and not yet read to exhaustion
    bool peerDone = false;  // the peer shut its sending side
    bool answered = false;  // an answer was queued since the connection last settled
    bool sending = false;   // io_uring: a batch it left is being sent
    bool loopDoesIo = false;
    Then then = Then::Wait;  // what it asks of the loop after this call
    std::size_t spent = 0;   // bytes read and answer bytes built in this call
    Moments at;
    std::unique_ptr<Owned> own;
  };

  void serve(Turn& turn) noexcept;
  bool flushOwed(Turn& turn) noexcept;
  void readSocket(Turn& turn) noexcept;
  void serveHeld(Turn& turn) noexcept;
  bool mustPause(Turn& turn) noexcept;
  bool ingest(Turn& turn, std::string_view chunk) noexcept;
  bool parseHead(Turn& turn, RequestInProgress& r, std::string_view& chunk) noexcept;
  bool skipBody(Turn& turn, RequestInProgress& r, std::string_view& chunk) noexcept;
  bool holdUnparsed(Turn& turn, std::string_view rest) noexcept;
  bool startAnswer(Turn& turn, RequestInProgress& r) noexcept;
  void respond(Turn& turn, const RequestHead& head, bool forceClose) noexcept;
  void refuse(Turn& turn, Reject reason) noexcept;
  bool flush(Turn& turn) noexcept;
  void afterAnswers(Turn& turn) noexcept;
  void settle(Turn& turn) noexcept;
  void startDrain(Turn& turn) noexcept;
  void drain(Turn& turn) noexcept;
  void close() noexcept;
  Next endTurn(Turn& turn) noexcept;
  Next next(const Limits& limits, Then then) const noexcept;
  Clock::time_point deadline(const Limits& limits) const noexcept;
  bool isIdle(Clock::time_point now) const noexcept;
  bool isOverBudget(const Turn& turn) const noexcept;
  RequestInProgress& request(Turn& turn) noexcept { return s_.own ? s_.own->request : turn.shared; }
  Owned* own(Turn& turn) noexcept;
  void raise(Ending e) noexcept {
    if (e > s_.ending) s_.ending = e;
  }

  Session s_;
};

}  // namespace http
