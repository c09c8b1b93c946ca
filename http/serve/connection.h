// One accepted connection's state machine: parses requests, answers them in order, keeps the
// connection alive or closes it. It does no I/O: the loop lends it one Turn per event (bytes
// arrived, the peer ended, a batch left, a deadline, the stop, a resume) and gets back a Next,
// which the loop alone applies and its engine carries out.
//
// Invariants (the connection fuzzer checks them after every turn, on both engines):
// - the shared request of a Turn is clean whenever control is back in the loop: a request that
//   spans events lives in the connection's own storage;
// - the bytes the loop counts for a connection equal its heldBytes() plus what its engine slot
//   holds, after every turn;
// - a connection is on at most one deadline list, and on none once closed;
// - at most one batch of answers is in flight: nothing more is parsed until Sent reports it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/engine/engine.h"
#include "http/limits.h"
#include "http/serve/deadline_list.h"
#include "http/serve/memory_budget.h"
#include "http/wire/body_skipper.h"
#include "http/wire/request_parser.h"
#include "http/wire/response_writer.h"
#include "http/wire/router.h"

namespace http {

// Accepted but silent, request arriving, answer leaving, kept alive, draining before close.
enum class ConnState : std::uint8_t { New, Reading, Writing, Idle, Closing, Closed };
// "new", "reading", ...: for messages and the fuzzer's reports.
std::string_view stateName(ConnState state) noexcept;

// How the connection ends. It only ever rises: once an answer says close, nothing reopens it.
// A drain is staged: the write side is shut once the answers have left, and what the peer still
// sends is dropped until it ends or the linger time passes.
enum class Ending : std::uint8_t {
  KeepOpen,
  // The client asked for the close: it closes once its answer has left, with a drain when that
  // answer is long (still leaving while the client may send more) or the client sent more after
  // its request; a short answer to a client that sent nothing more leaves in one send, and the
  // close follows it at once.
  CloseAfterAnswer,
  DrainThenClose,  // the server ends it (a refusal, a body left unread, the stop): always drained
};

// One request between its first byte and its answer. The loop lends one to every connection whose
// request arrives whole; a connection keeps its own only while a request spans reads.
struct RequestInProgress {
  RequestParser parser{kHeadLimit};
  BodySkipper body;
  bool inBody = false;

  bool isMidRequest() const noexcept { return inBody || parser.hasStarted(); }
  bool isPristine() const noexcept { return !inBody && parser.isPristine(); }
  void reset() noexcept {
    parser.reset();
    inBody = false;
  }
};

// What the loop lends a connection for one call.
struct Turn {
  Clock::time_point now;
  std::string& output;        // the loop's answer batch: empty on entry, and on return unless Next.sends
  RequestInProgress& shared;  // for requests that arrive whole
  const ResponseWriter& writer;
  const Router& router;
  RedirectSpace& redirect;
  const Limits& limits;
  MemoryBudget& memory;
  std::size_t counted = 0;  // what the loop counts against the budget for the connection itself
  bool stopping = false;    // the server is stopping: no connection is kept open
  Tick nowTick = 0;         // `now` to the millisecond
  // Claimed from the budget for an answer built in this call: the loop gives it back once the
  // answer is counted where it now lies (the batch, the engine).
  std::size_t claimed = 0;
  // The limits to the millisecond, worked out once for every call's deadline.
  Tick readTicks = limitTicks(limits.readTimeout);
  Tick writeTicks = limitTicks(limits.writeTimeout);
  // Empty 200s built in this call but not yet in `output`, all the same answer: the first of
  // okAnswers() (ResponseWriter), `owed` times. A run of pipelined answers goes in as one piece;
  // the connection writes them out before anything else reads or adds to `output`, and always
  // before the call returns, so the loop never sees any owed.
  std::string_view owedAnswers{};
  std::uint32_t owed = 0;
};

// What the connection wants after a call, besides its deadline.
enum class Then : std::uint8_t {
  Wait,          // for the next event or the deadline
  Paused,        // it stopped reading while the server holds too much memory
  AwaitsMemory,  // a whole head waits for room to build its answer, which comes before reading
};

struct Next {
  ConnState state = ConnState::Closed;
  Tick deadline = 0;        // when state is not Closed
  bool wantsBytes = false;  // keep receiving (draining: to drop them)
  bool sends = false;       // `output` holds a batch for the engine to send
  // When it sends: what follows once the batch has left. End: it holds the last answer, and the
  // sending side ends with it.
  AfterSend afterSend = AfterSend::Act;
  // It sends nothing and the sending side ends now: a lingering close begins. The connection
  // asks for the end of its sending side once, here or with its last batch.
  bool shutsWrite = false;
  Then then = Then::Wait;
};

class Connection {
 public:
  Next open(Turn& turn) noexcept;
  // Bytes arrived: they are parsed now or copied, never kept in place, so the engine's buffer
  // goes back as soon as this returns.
  Next onBytes(Turn& turn, std::span<const char> bytes) noexcept;
  // The peer finished sending (`failed` false) or the socket failed.
  Next onEnded(Turn& turn, bool failed) noexcept;
  // The batch this connection left in `output` has gone (`ok`), or could not be sent.
  Next onSent(Turn& turn, bool ok) noexcept;
  Next onDeadline(Turn& turn) noexcept;
  // The stop: an idle connection closes at once, a busy one finishes its exchange.
  Next onStop(Turn& turn) noexcept;
  Next onResume(Turn& turn) noexcept;  // served again after pausing for memory

  ConnState state() const noexcept { return s_.state; }
  // Bytes held for this connection beyond the object itself (its engine's are the engine's).
  std::size_t heldBytes() const noexcept { return s_.own ? ownedBytes() : 0; }
  // At most what one more read of a paused reader adds to what it holds: a small read, and the
  // growth of the request it keeps.
  std::size_t resumeCost() const noexcept { return kFrugalRead + heldBytes() / 4; }

 private:
  // Buffers a connection holds only while it needs them.
  struct Owned {
    RequestInProgress request;
    std::string unparsed;  // bytes received but not yet parsed: answers were leaving
  };
  // Everything one connection's life sets, reset as a whole when a pooled object is reused. The
  // state is derived from the other facts after every call. Every open connection of a loop has
  // one, so it is kept small: the flags are bits and two moments, to the millisecond, serve every
  // deadline.
  struct Session {
    // What the read limit and the idle limit count from: the accept until the first answer has
    // left (a first request counts from it), then the start of the request under way, or the
    // leaving of the last answer between requests.
    Tick readFrom = 0;
    // What the write limit counts from: the end of the last head read. Once draining, when the
    // drain began: nothing is read or answered after that.
    Tick writeFrom = 0;
    std::unique_ptr<Owned> own;
    std::uint32_t spent = 0;  // bytes received and answer bytes built in this call, saturating
    ConnState state = ConnState::Closed;
    Ending ending = Ending::KeepOpen;
    Then then = Then::Wait;  // what it asks of the loop after this call
    bool closed : 1 = true;
    bool draining : 1 = false;      // the write side is shut and what arrives is dropped
    bool sending : 1 = false;       // a batch it left is on its way
    bool hasAnswered : 1 = false;   // an answer has left: between requests it is idle, not new
    bool peerDone : 1 = false;      // the peer shut its sending side
    bool writeEnds : 1 = false;     // the end of the sending side has been asked for (Next)
    bool awaitsMemory : 1 = false;  // a whole head waits to be answered until its answer fits the limit
    bool lingers : 1 = false;       // its last answer is long, or the peer sent more: drain before closing
  };

  std::size_t ownedBytes() const noexcept;
  void serveHeld(Turn& turn, bool mayPause) noexcept;
  bool mustPause(Turn& turn) noexcept;
  bool ingest(Turn& turn, std::string_view chunk) noexcept;
  bool parseHead(Turn& turn, RequestInProgress& r, std::string_view& chunk) noexcept;
  bool skipBody(Turn& turn, RequestInProgress& r, std::string_view& chunk) noexcept;
  bool holdUnparsed(Turn& turn, std::string_view rest) noexcept;
  inline bool startAnswer(Turn& turn, RequestInProgress& r) noexcept;
  bool answerHeld(Turn& turn) noexcept;
  inline bool respond(Turn& turn, const RequestHead& head, bool forceClose, bool mayWait) noexcept;
  bool respondRouted(Turn& turn, const RequestHead& head, bool forceClose, bool mayWait) noexcept;
  inline void answerHandled(Turn& turn, const RequestHead& head, Handler handler, bool closing) noexcept;
  void writeOwed(Turn& turn) noexcept {
    if (turn.owed != 0) writeOwedAnswers(turn);
  }
  void writeOwedAnswers(Turn& turn) noexcept;
  static std::size_t outputSize(const Turn& turn) noexcept {
    return turn.output.size() + turn.owed * (turn.owedAnswers.size() / ResponseWriter::kOkCopies);
  }
  void refuse(Turn& turn, Reject reason) noexcept;
  bool flush(Turn& turn) noexcept;
  void afterAnswers(Turn& turn) noexcept;
  void settle() noexcept;
  void startDrain(Turn& turn) noexcept;
  void close() noexcept;
  Next endTurn(Turn& turn) noexcept;
  Next nextFor(Turn& turn, Then then) noexcept;
  // Its batch is on its way and, once it has left, the connection only waits for the next
  // request: nothing held to parse, no close to make.
  bool idlesOnceSent() const noexcept {
    return s_.sending && s_.ending == Ending::KeepOpen && !s_.own && !s_.awaitsMemory;
  }
  ConnState derivedState(const Turn& turn) const noexcept;
  Tick deadline(const Turn& turn) const noexcept;
  bool isIdle(Clock::time_point now) const noexcept;
  static Clock::time_point moment(Tick tick, Clock::time_point now) noexcept;
  bool isOverBudget(const Turn& turn) const noexcept;
  RequestInProgress& request(Turn& turn) noexcept { return s_.own ? s_.own->request : turn.shared; }
  const RequestInProgress& request(const Turn& turn) const noexcept { return s_.own ? s_.own->request : turn.shared; }
  Owned* own(Turn& turn) noexcept;
  void raise(Ending e) noexcept {
    if (e > s_.ending) s_.ending = e;
  }
  void spend(std::size_t bytes) noexcept {
    s_.spent = bytes < UINT32_MAX - s_.spent ? s_.spent + static_cast<std::uint32_t>(bytes) : UINT32_MAX;
  }

  Session s_;
};
// Every pooled connection of a loop carries one, open or not.
static_assert(sizeof(Connection) <= 24);

}  // namespace http
