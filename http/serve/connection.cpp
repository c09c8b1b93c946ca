// The connection state machine: parse, answer in order, keep alive or close; no I/O.
#include "http/serve/connection.h"

#include <new>
#include <utility>

#include "http/wire/request_rules.h"

namespace http {
namespace {

// An accepted connection that has not sent a first request counts as idle for a stop after this.
constexpr auto kNewConnectionGrace = std::chrono::seconds(5);
// Targets from this size on that routing must decode or clean claim what routing and a redirect
// may take before either is built; every other answer is a few hundred bytes.
constexpr std::size_t kLargeTarget = 32 * 1024;
// A last answer from this size on may outlast one send: its close is drained, whoever asked for it.
constexpr std::size_t kLongLastAnswer = 32 * 1024;
constexpr Tick kLingerTicks = static_cast<Tick>(std::chrono::milliseconds(kLingerTime).count());

}  // namespace

std::string_view stateName(ConnState state) noexcept {
  switch (state) {
    case ConnState::New: return "new";
    case ConnState::Reading: return "reading";
    case ConnState::Writing: return "writing";
    case ConnState::Idle: return "idle";
    case ConnState::Closing: return "closing";
    case ConnState::Closed: return "closed";
  }
  return "?";
}

// ---- Calls from the loop ----

// What the loop is asked for, from the facts of an open connection whose state is derived. The
// one place that decides the end of the sending side: with the batch that holds the last answer,
// or now when a drain begins with nothing left to send.
[[gnu::always_inline]] inline Next Connection::nextFor(Turn& turn, Then then) noexcept {
  // A connection holding a full share of unparsed bytes stops receiving until they are served; one
  // paused or waiting for memory reads nothing until resumed.
  // A short last answer the client asked to close after reads nothing more while it leaves.
  const bool full = s_.own && s_.own->unparsed.size() >= kInputSize;
  const bool last = s_.sending && s_.ending == Ending::CloseAfterAnswer && !s_.lingers;
  const bool wantsBytes = !s_.peerDone && then == Then::Wait && !full && !last;
  const bool sends = !turn.output.empty();
  const bool endsWrite = !s_.writeEnds && (sends ? s_.ending != Ending::KeepOpen : s_.draining);
  if (endsWrite) s_.writeEnds = true;
  AfterSend after = AfterSend::Act;
  if (endsWrite)
    after = AfterSend::End;
  else if (idlesOnceSent() && !turn.stopping)
    after = AfterSend::Idle;
  return {s_.state, deadline(turn), wantsBytes, sends, after, endsWrite && !sends, then};
}

Next Connection::open(Turn& turn) noexcept {
  s_ = Session{};
  s_.closed = false;
  s_.readFrom = turn.nowTick;
  return endTurn(turn);
}

Next Connection::onBytes(Turn& turn, std::span<const char> bytes) noexcept {
  if (s_.closed) return endTurn(turn);
  spend(bytes.size());
  // Read and dropped: draining, or the last answer is leaving. The peer may still send (a
  // request it pipelined, the rest of a body); left unread, those bytes would turn the close into
  // a reset that loses the answer.
  if (s_.draining || (s_.sending && s_.ending != Ending::KeepOpen)) {
    s_.lingers = true;
    return endTurn(turn);
  }
  const std::string_view chunk(bytes.data(), bytes.size());
  if (s_.sending || (s_.own && !s_.own->unparsed.empty())) {
    // Answers are still leaving: these bytes wait behind them, copied out of the engine's buffer.
    // The connection stops receiving once a full share waits (Next::wantsBytes).
    Owned* o = own(turn);
    try {
      if (o == nullptr) throw std::bad_alloc();
      o->unparsed.append(chunk);
    } catch (...) {
      close();
    }
    return endTurn(turn);
  }
  if (ingest(turn, chunk)) {
    if (mustPause(turn)) s_.then = Then::Paused;
    settle();
  }
  return endTurn(turn);
}

Next Connection::onEnded(Turn& turn, bool failed) noexcept {
  if (s_.closed) return endTurn(turn);
  s_.peerDone = true;
  // An unfinished request gets no answer. Answers still leaving go first, then the bytes held
  // behind them are served, then it closes (serveHeld); a drain ends at the peer's end.
  if (failed || !s_.sending) close();
  return endTurn(turn);
}

Next Connection::onSent(Turn& turn, bool ok) noexcept {
  if (ok && idlesOnceSent() && !s_.closed && !s_.draining && !s_.peerDone && turn.shared.isPristine()) {
    // The usual end of a kept-alive exchange, the general path below in short: nothing held,
    // nothing to close, the peer still sending; idle from now on.
    s_.sending = false;
    s_.hasAnswered = true;
    s_.readFrom = turn.nowTick;
    s_.spent = 0;
    s_.state = ConnState::Idle;
    return nextFor(turn, Then::Wait);
  }
  s_.sending = false;
  if (s_.closed) return endTurn(turn);
  if (!ok) {
    close();
    return endTurn(turn);
  }
  s_.hasAnswered = true;
  // Idle from now on, unless a request begun before the answer left is still under way.
  if (!request(turn).isMidRequest()) s_.readFrom = turn.nowTick;
  afterAnswers(turn);
  if (!s_.closed && !s_.draining) serveHeld(turn, true);
  return endTurn(turn);
}

Next Connection::onResume(Turn& turn) noexcept {
  // Let in by the loop, which claimed what its next read may add: it reads once before it is
  // judged again.
  if (!s_.closed && !s_.draining && !s_.sending) serveHeld(turn, false);
  return endTurn(turn);
}

Next Connection::onDeadline(Turn& turn) noexcept {
  if (s_.state == ConnState::Reading && s_.own && s_.own->request.inBody) {
    // The body did not arrive in time: answer, and close instead of reading on.
    RequestInProgress& r = s_.own->request;
    respond(turn, r.parser.head(), true, false);
    raise(Ending::DrainThenClose);
    r.reset();
    if (flush(turn)) afterAnswers(turn);
  } else {
    close();
  }
  return endTurn(turn);
}

// The close of an idle connection is staged as any other: a request its client sent as the stop
// began is read and dropped, not left to reset the connection.
Next Connection::onStop(Turn& turn) noexcept {
  if (isIdle(turn.now)) {
    if (s_.peerDone)
      close();
    else
      startDrain(turn);
  }
  return endTurn(turn);
}

std::size_t Connection::ownedBytes() const noexcept {
  // What the allocator hands out for each buffer, headers and page rounding included: the cap
  // bounds what the process holds, not only what it asked for.
  return allocatedSize(sizeof(Owned)) + allocatedSize(s_.own->unparsed.capacity()) +
         allocatedSize(s_.own->request.parser.heldBytes());
}

// ---- One call's work ----

// Parses the bytes that waited while answers were leaving. A peer that ended its side after them
// is closed once they are answered.
void Connection::serveHeld(Turn& turn, bool mayPause) noexcept {
  if (s_.awaitsMemory && !answerHeld(turn)) return;
  while (s_.own && !s_.own->unparsed.empty()) {
    std::string held;
    held.swap(s_.own->unparsed);
    if (!ingest(turn, held)) return;
  }
  if (s_.peerDone) {
    close();
    return;
  }
  if (mayPause && mustPause(turn)) s_.then = Then::Paused;
  settle();
}

// While the server holds too much, unfinished requests that hold more than a small read (counting
// what this call received, still in the loop's shared request) wait: their read limit ends them
// unless memory frees up first. Requests that arrive whole, or in a few small pieces, are still
// served.
bool Connection::mustPause(Turn& turn) noexcept {
  return isOverBudget(turn) && request(turn).isMidRequest() && heldBytes() + s_.spent >= kFrugalRead;
}

// Parses and answers every request the chunk completes. Returns false when the connection stopped
// taking input: closed, closing, or waiting for its answers to leave.
bool Connection::ingest(Turn& turn, std::string_view chunk) noexcept {
  bool goOn = true;
  while (goOn && !chunk.empty() && outputSize(turn) < kOutputBatch) {
    RequestInProgress& r = request(turn);
    // New connections count their read limit from the accept (readFrom already), the others
    // from now.
    if (!r.isMidRequest() && s_.hasAnswered) s_.readFrom = turn.nowTick;
    goOn = r.inBody ? skipBody(turn, r, chunk) : parseHead(turn, r, chunk);
  }
  if (s_.closed) return false;
  if (s_.awaitsMemory) {
    // The head waits for room: it and what follows it are kept, the answers before it leave.
    if (!request(turn).parser.detachTarget() || (!chunk.empty() && !holdUnparsed(turn, chunk))) {
      close();
      return false;
    }
    flush(turn);
    s_.then = Then::AwaitsMemory;
    return false;
  }
  if (!chunk.empty()) {
    if (goOn && !holdUnparsed(turn, chunk)) return false;  // answers filled a batch
    if (!goOn) raise(Ending::DrainThenClose);              // unread bytes would turn the close into a reset
  }
  if (!flush(turn)) return false;
  afterAnswers(turn);
  return !s_.closed && !s_.draining;
}

// Feeds the head parser. Returns false when no more requests will be read from this connection.
bool Connection::parseHead(Turn& turn, RequestInProgress& r, std::string_view& chunk) noexcept {
  const ParseStep step = r.parser.feed(chunk);
  chunk.remove_prefix(step.consumed);
  if (step.status == ParseStatus::NeedMore) return true;
  if (step.status == ParseStatus::Rejected) {
    refuse(turn, step.reason);
    r.reset();
    return false;
  }
  s_.writeFrom = turn.nowTick;
  return startAnswer(turn, r);
}

// The head is complete: answers now, or starts skipping the body and answers when it ends. False
// when no more requests will be read, or the answer waits for memory (awaitsMemory).
[[gnu::always_inline]] inline bool Connection::startAnswer(Turn& turn, RequestInProgress& r) noexcept {
  const RequestHead& head = r.parser.head();
  switch (planBody(head, turn.stopping)) {
    case BodyPlan::None:
      if (!respond(turn, head, false, true)) {
        s_.awaitsMemory = true;  // answered once the memory limit leaves room
        return false;
      }
      r.reset();
      return s_.ending == Ending::KeepOpen;
    case BodyPlan::LeaveUnread:
      if (!respond(turn, head, true, true)) {
        s_.awaitsMemory = true;
        return false;
      }
      raise(Ending::DrainThenClose);
      r.reset();
      return false;
    case BodyPlan::Skip:
      r.inBody = true;
      if (head.framing == BodyFraming::Length)
        r.body.startLength(head.contentLength);
      else
        r.body.startChunked();
      return true;
  }
  return false;
}

// A head that waited for memory: answered now if its answer fits, and then what followed it is
// served. False while it still waits or the connection cannot go on.
bool Connection::answerHeld(Turn& turn) noexcept {
  s_.awaitsMemory = false;
  const bool goOn = startAnswer(turn, request(turn));
  if (s_.awaitsMemory) {
    s_.then = Then::AwaitsMemory;
    return false;
  }
  if (!goOn && s_.own && !s_.own->unparsed.empty()) {
    std::string().swap(s_.own->unparsed);
    raise(Ending::DrainThenClose);  // unread bytes would turn the close into a reset
  }
  if (!flush(turn)) return false;
  afterAnswers(turn);
  return !s_.closed && !s_.draining;
}

bool Connection::skipBody(Turn& turn, RequestInProgress& r, std::string_view& chunk) noexcept {
  const BodyStep step = r.body.feed(chunk);
  chunk.remove_prefix(step.consumed);
  if (step.status == BodyStatus::NeedMore) {
    // The head's target points into this chunk, which the engine reuses once this call returns.
    if (!r.parser.detachTarget()) {
      close();
      return false;
    }
    return true;
  }
  const bool bodyDone = step.status == BodyStatus::Done;
  respond(turn, r.parser.head(), !bodyDone, false);
  if (!bodyDone) raise(Ending::DrainThenClose);
  r.reset();
  return bodyDone && s_.ending == Ending::KeepOpen;
}

// Bytes after a full batch of answers wait in the connection until those answers have left.
bool Connection::holdUnparsed(Turn& turn, std::string_view rest) noexcept {
  Owned* o = own(turn);
  try {
    if (o == nullptr) throw std::bad_alloc();
    o->unparsed.assign(rest);
  } catch (...) {
    close();
    return false;
  }
  return true;
}

// Routes the request, runs its handler and appends the answer. A plain path is only matched: it
// needs no claim, no cleaning and no redirect. A long target that routing must decode or clean
// first claims, from the memory limit, the working space for that and the most a redirect for it
// can take; when the claim is refused and the answer `mayWait`, nothing is built and false
// returned: the head waits for room.
[[gnu::always_inline]] inline bool Connection::respond(Turn& turn, const RequestHead& head, bool forceClose,
                                                       bool mayWait) noexcept {
  if (head.plainPath) {
    if (const Handler handler = turn.router.plainHandler(head.target)) {
      answerHandled(turn, head, handler, forceClose || head.wantsClose() || turn.stopping);
      return true;
    }
  }
  return respondRouted(turn, head, forceClose, mayWait);
}

// The handler's answer. An empty 200 is owed (Turn::owed) when it is the same as the ones owed
// before it, so that a run of them is written at once. Out of memory for an answer, the answers
// before it still leave, then the connection ends.
[[gnu::always_inline]] inline void Connection::answerHandled(Turn& turn, const RequestHead& head, Handler handler,
                                                             bool closing) noexcept {
  Response response;
  handler(response, head);
  const bool isHead = head.method == Method::Head;
  const ConnHeader conn = connectionHeader(head, closing);
  if (response.status == 200) {
    const std::string_view answers = turn.writer.okAnswers(isHead, conn);
    if (turn.owed != 0 && answers.data() != turn.owedAnswers.data()) writeOwed(turn);
    turn.owedAnswers = answers;
    ++turn.owed;
  } else {
    writeOwed(turn);
    std::string& out = turn.output;
    const std::size_t begin = out.size();
    try {
      turn.writer.writeStatus(out, response.status, isHead, conn);
    } catch (...) {
      out.resize(begin);
      closing = true;
    }
  }
  if (closing) raise(head.wantsClose() ? Ending::CloseAfterAnswer : Ending::DrainThenClose);
}

// The owed empty 200s go into the batch, up to kOkCopies in each piece. Out of memory for them,
// they are lost with the rest of the exchange: the answers before them still leave, then the
// connection ends.
void Connection::writeOwedAnswers(Turn& turn) noexcept {
  std::size_t left = std::exchange(turn.owed, 0);
  const std::string_view answers = turn.owedAnswers;
  try {
    for (; left > ResponseWriter::kOkCopies; left -= ResponseWriter::kOkCopies) turn.output.append(answers);
    turn.output.append(answers.data(), left * (answers.size() / ResponseWriter::kOkCopies));
  } catch (...) {
    raise(Ending::DrainThenClose);
  }
}

bool Connection::respondRouted(Turn& turn, const RequestHead& head, bool forceClose, bool mayWait) noexcept {
  writeOwed(turn);
  bool closing = forceClose || head.wantsClose() || turn.stopping;
  if (!head.plainPath && head.target.size() >= kLargeTarget) {
    // At most the path decoded and cleaned, and the answer.
    const std::size_t need = 2 * head.target.size() + ResponseWriter::redirectBound(head.target);
    if (!turn.memory.tryClaim(need, turn.counted)) {
      if (mayWait) return false;
      turn.memory.claim(need);
    }
    turn.claimed += need;
  }
  std::string& out = turn.output;
  const std::size_t begin = out.size();
  try {
    const Route route = turn.router.route(head, turn.redirect);
    const bool isHead = head.method == Method::Head;
    const ConnHeader conn = connectionHeader(head, closing);
    switch (route.kind) {
      case RouteKind::Handle: answerHandled(turn, head, route.handler, closing); return true;
      case RouteKind::ServerOptions: turn.writer.writeStatus(out, 200, isHead, conn); break;
      case RouteKind::Redirect: turn.writer.writeRedirect(out, route.redirect, head.method, conn); break;
      case RouteKind::NotFound: turn.writer.writeNotFound(out, isHead, conn); break;
      case RouteKind::BadTarget: refuse(turn, Reject::BadRequest); return true;
    }
  } catch (...) {
    // Out of memory for this answer: the answers before it still leave, then the connection ends.
    out.resize(begin);
    closing = true;
  }
  if (closing) raise(head.wantsClose() ? Ending::CloseAfterAnswer : Ending::DrainThenClose);
  return true;
}

// Every refusal, whether the parser or the router refused: the answer, then a draining close.
void Connection::refuse(Turn& turn, Reject reason) noexcept {
  writeOwed(turn);
  const std::size_t begin = turn.output.size();
  try {
    turn.writer.writeReject(turn.output, reason);
  } catch (...) {
    turn.output.resize(begin);
  }
  raise(Ending::DrainThenClose);
}

// Leaves the answer batch for the engine, which sends it once this call returns; nothing more is
// parsed until it has left. True when there was nothing to send.
bool Connection::flush(Turn& turn) noexcept {
  writeOwed(turn);
  spend(turn.output.size());
  if (turn.output.empty()) return true;
  s_.sending = true;
  // A last answer this long may still be leaving when the client sends more.
  if (s_.ending != Ending::KeepOpen && turn.output.size() >= kLongLastAnswer) s_.lingers = true;
  return false;
}

// Every answer owed has left: close if one of them said so. A close the server decided, or one
// after a long answer or with the client still sending, is staged: the write side ends and what
// the peer still sends is read and dropped until it ends too, so that no late byte from it resets
// the connection before it has read the answer.
void Connection::afterAnswers(Turn& turn) noexcept {
  if (s_.ending == Ending::KeepOpen) return;
  // A peer that has ended its side sends nothing more to drain; a short answer the client asked
  // to close after has left whole, with nothing from the client behind it.
  if (s_.peerDone || (s_.ending == Ending::CloseAfterAnswer && !s_.lingers))
    close();
  else
    startDrain(turn);
}

// Between events: buffers go back once no request is under way and nothing waits.
void Connection::settle() noexcept {
  if (s_.own && !s_.own->request.isMidRequest() && s_.own->unparsed.empty()) s_.own.reset();
}

// Before closing after a refusal, the write side is shut and what the peer still sends is read
// and dropped, so that the close does not reset the connection before the peer has read the
// answer. Ends at the peer's end or the drain's deadline.
void Connection::startDrain(Turn& turn) noexcept {
  s_.draining = true;
  s_.writeFrom = turn.nowTick;
  s_.own.reset();
}

void Connection::close() noexcept {
  s_.closed = true;
  s_.own.reset();
}

// ---- Back to the loop ----

// Gives the connection buffers of its own. Until then its request lives in the loop's shared one,
// so that moves in with them: the shared one serves the next connection.
Connection::Owned* Connection::own(Turn& turn) noexcept {
  if (s_.own) return s_.own.get();
  try {
    s_.own = std::make_unique<Owned>();
  } catch (...) {
    return nullptr;
  }
  RequestInProgress& shared = turn.shared;
  if (!shared.isMidRequest()) {
    s_.own->request.parser = RequestParser(turn.limits.headLimit, shared.parser.reserve());
  } else {
    s_.own->request = std::move(shared);
    if (!s_.own->request.parser.detachTarget()) {
      s_.own.reset();
      shared.reset();
      return nullptr;
    }
  }
  shared.reset();
  return s_.own.get();
}

// Every call ends here: a request still under way moves out of the shared one, which is left
// clean (empty lines read so far must not count against the next connection), the state is
// derived from the facts, and the state, deadline and wishes go back to the loop.
Next Connection::endTurn(Turn& turn) noexcept {
  writeOwed(turn);
  if (!s_.closed && !s_.draining && !s_.own && turn.shared.isMidRequest() && own(turn) == nullptr) close();
  if (!turn.shared.isPristine()) turn.shared.reset();
  s_.spent = 0;
  s_.state = derivedState(turn);
  const Then then = std::exchange(s_.then, Then::Wait);
  if (s_.closed) {
    turn.output.clear();  // answers of a connection that closed meanwhile
    return {};
  }
  return nextFor(turn, then);
}

// The state from the facts: closed, draining, an answer in flight, a request under way, or
// between requests (new until its first answer has left).
ConnState Connection::derivedState(const Turn& turn) const noexcept {
  if (s_.closed) return ConnState::Closed;
  if (s_.draining) return ConnState::Closing;
  if (s_.sending) return ConnState::Writing;
  if (request(turn).isMidRequest()) return ConnState::Reading;
  return s_.hasAnswered ? ConnState::Idle : ConnState::New;
}

// The one deadline a state has, from the moment it counts from.
Tick Connection::deadline(const Turn& turn) const noexcept {
  switch (s_.state) {
    case ConnState::New:
    case ConnState::Reading:
    case ConnState::Idle: return s_.readFrom + turn.readTicks;
    case ConnState::Writing: return s_.writeFrom + turn.writeTicks;
    case ConnState::Closing: return s_.writeFrom + kLingerTicks;
    case ConnState::Closed: break;
  }
  return turn.nowTick;
}

// Between requests, or accepted long ago without a request: a stop may close it at once.
bool Connection::isIdle(Clock::time_point now) const noexcept {
  if (s_.state == ConnState::Idle) return true;
  return s_.state == ConnState::New && now - moment(s_.readFrom, now) > kNewConnectionGrace;
}

// The start of a moment's millisecond, from its tick. A moment in use is at most one limit old
// (the loop ends a connection at its deadline, and arms none further than kFarthestTick ahead),
// so the tick is within the range in which it tells the moment apart from `now`.
Clock::time_point Connection::moment(Tick tick, Clock::time_point now) noexcept {
  const auto nowMillis = std::chrono::floor<std::chrono::milliseconds>(now);
  return nowMillis + std::chrono::milliseconds(ticksBetween(tickOf(now), tick));
}

bool Connection::isOverBudget(const Turn& turn) const noexcept {
  return turn.memory.isOver(static_cast<std::ptrdiff_t>(heldBytes()) - static_cast<std::ptrdiff_t>(turn.counted));
}

}  // namespace http
