// The connection state machine: read, parse, answer in order, keep alive or close.
#include "http/connection.h"

#include <cerrno>
#include <new>
#include <utility>

#include <sys/socket.h>

#include "http/request_rules.h"

namespace http {
namespace {

// The read size while the server holds too much memory.
constexpr std::size_t kFrugalRead = 4096;
// An accepted connection that has not sent a first request counts as idle for a stop after this.
constexpr auto kNewConnectionGrace = std::chrono::seconds(5);

enum class SendResult : std::uint8_t { Done, Full, Failed };

// Sends from `sent` on until all has left or the socket buffer is full.
SendResult sendFrom(int fd, std::string_view data, std::size_t& sent) noexcept {
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? SendResult::Full : SendResult::Failed;
  }
  return SendResult::Done;
}

}  // namespace

// ---- Calls from the loop ----

Next Connection::open(Turn& turn, int fd) noexcept {
  s_ = Session{};
  s_.fd.reset(fd);
  s_.loopDoesIo = turn.loopDoesIo;
  s_.state = ConnState::New;
  s_.at.accepted = turn.now;
  return endTurn(turn);
}

Next Connection::onReadable(Turn& turn) noexcept {
  s_.mayRead = true;
  serve(turn);
  return endTurn(turn);
}

Next Connection::onPeerClosed(Turn& turn) noexcept {
  // A peer that has finished sending gets no further readiness report: read on to its end.
  s_.mayRead = true;
  s_.peerDone = true;
  serve(turn);
  return endTurn(turn);
}

Next Connection::onWritable(Turn& turn) noexcept {
  serve(turn);
  return endTurn(turn);
}

Next Connection::onResume(Turn& turn) noexcept {
  serve(turn);
  return endTurn(turn);
}

Next Connection::onDeadline(Turn& turn) noexcept {
  if (s_.state == ConnState::Reading && s_.own && s_.own->request.inBody) {
    // The body did not arrive in time: answer, and close instead of reading on.
    RequestInProgress& r = s_.own->request;
    respond(turn, r.parser.head(), true);
    raise(Ending::DrainThenClose);
    r.reset();
    if (flush(turn)) afterAnswers(turn);
  } else {
    close();
  }
  return endTurn(turn);
}

Next Connection::onStop(Turn& turn) noexcept {
  if (isIdle(turn.now)) close();
  return endTurn(turn);
}

Next Connection::onReceived(Turn& turn, std::span<const char> bytes) noexcept {
  if (s_.state == ConnState::Closed) return endTurn(turn);
  s_.spent += bytes.size();
  if (s_.state == ConnState::Closing) return endTurn(turn);  // draining: read and dropped
  const std::string_view chunk(bytes.data(), bytes.size());
  if (s_.sending || (s_.own && !s_.own->unparsed.empty())) {
    // Answers are still leaving: these bytes wait behind them, copied out of the receive buffer.
    // The loop stops receiving once a full share waits (Next::wantsBytes).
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
    settle(turn);
  }
  return endTurn(turn);
}

Next Connection::onReceiveEnded(Turn& turn, bool failed) noexcept {
  if (s_.state == ConnState::Closed) return endTurn(turn);
  s_.peerDone = true;
  // As a read of the end does with epoll; answers still leaving go first, then the bytes held
  // behind them are served, then it closes (serveHeld).
  if (failed || !s_.sending) close();
  return endTurn(turn);
}

Next Connection::onSent(Turn& turn, bool ok) noexcept {
  s_.sending = false;
  if (s_.state == ConnState::Closed) return endTurn(turn);
  if (!ok) {
    close();
    return endTurn(turn);
  }
  s_.state = ConnState::Reading;
  afterAnswers(turn);
  if (s_.state != ConnState::Closed && s_.state != ConnState::Closing) serveHeld(turn);
  return endTurn(turn);
}

std::size_t Connection::heldBytes() const noexcept {
  if (!s_.own) return 0;
  // What the allocator hands out for each buffer, headers and page rounding included: the cap
  // bounds what the process holds, not only what it asked for.
  return allocatedSize(sizeof(Owned)) + allocatedSize(s_.own->unparsed.capacity()) +
         allocatedSize(s_.own->unsent.capacity()) + allocatedSize(s_.own->request.parser.heldBytes());
}

// ---- One call's work ----

// Runs until the connection waits for the network again: flushes what is owed, parses what was
// held back, then reads while the socket has bytes.
void Connection::serve(Turn& turn) noexcept {
  if (s_.state == ConnState::Closed) return;
  if (!flushOwed(turn)) return;
  if (s_.state == ConnState::Closing) {
    drain(turn);
    return;
  }
  if (s_.loopDoesIo) {
    if (!s_.sending) serveHeld(turn);
    return;
  }
  readSocket(turn);
}

// With the loop doing the I/O: parses the bytes that waited while answers were leaving. A peer
// that ended its side after them is closed once they are answered.
void Connection::serveHeld(Turn& turn) noexcept {
  while (s_.own && !s_.own->unparsed.empty()) {
    std::string held;
    held.swap(s_.own->unparsed);
    if (!ingest(turn, held)) return;
  }
  if (s_.peerDone) {
    close();
    return;
  }
  if (mustPause(turn)) s_.then = Then::Paused;
  settle(turn);
}

// While the server holds too much, unfinished requests that hold more than a small read (counting
// what this call read, still in the loop's shared request) wait: their read limit ends them
// unless memory frees up first. Requests that arrive whole, or in a few small pieces, are still
// served.
bool Connection::mustPause(Turn& turn) noexcept {
  return isOverBudget(turn) && request(turn).isMidRequest() && heldBytes() + s_.spent >= kFrugalRead;
}

// Sends the answers an earlier call could not. False while they still wait or the connection ended.
bool Connection::flushOwed(Turn& turn) noexcept {
  if (!s_.own || s_.own->unsentFrom >= s_.own->unsent.size()) return true;
  Owned& o = *s_.own;
  const SendResult result = sendFrom(fd(), o.unsent, o.unsentFrom);
  if (result != SendResult::Done) {
    if (result == SendResult::Failed) close();
    return false;
  }
  std::string().swap(o.unsent);
  o.unsentFrom = 0;
  s_.state = ConnState::Reading;
  afterAnswers(turn);
  return s_.state != ConnState::Closed;
}

void Connection::readSocket(Turn& turn) noexcept {
  for (;;) {
    if (s_.own && !s_.own->unparsed.empty()) {
      std::string held;
      held.swap(s_.own->unparsed);
      if (!ingest(turn, held)) return;
      continue;
    }
    if (!s_.mayRead) break;
    const bool overBudget = isOverBudget(turn);
    if (overBudget && mustPause(turn)) {
      s_.then = Then::Paused;
      break;
    }
    if (s_.spent >= kTurnBudget) {
      s_.then = Then::AnotherTurn;
      break;
    }
    // While the server holds too much, new requests are read in small pieces: enough for any
    // ordinary request, too little for a crowd of long ones to claim much.
    const std::size_t want = overBudget ? kFrugalRead : turn.input.size();
    const ssize_t n = ::recv(fd(), turn.input.data(), want, 0);
    if (n > 0) {
      s_.spent += static_cast<std::size_t>(n);
      // A short read emptied the socket and the next arrival is reported; but a peer that has
      // finished sending gets no further report, so read on until its end of stream.
      if (static_cast<std::size_t>(n) < want && !s_.peerDone) s_.mayRead = false;
      if (!ingest(turn, std::string_view(turn.input.data(), static_cast<std::size_t>(n)))) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      s_.mayRead = false;
      break;
    }
    // The peer closed or reset: an unfinished request gets no answer.
    close();
    return;
  }
  settle(turn);
}

// Parses and answers every request the chunk completes. Returns false when the connection stopped
// taking input: closed, closing, or waiting for its answers to leave.
bool Connection::ingest(Turn& turn, std::string_view chunk) noexcept {
  bool goOn = true;
  while (goOn && !chunk.empty() && turn.output.size() < kOutputBatch) {
    RequestInProgress& r = request(turn);
    if (!r.isMidRequest()) {
      // New connections count their read limit from the accept, the others from now.
      s_.at.requestBegun = s_.state == ConnState::New ? s_.at.accepted : turn.now;
    }
    goOn = r.inBody ? skipBody(turn, r, chunk) : parseHead(turn, r, chunk);
  }
  if (s_.state == ConnState::Closed) return false;
  if (!chunk.empty()) {
    if (goOn && !holdUnparsed(turn, chunk)) return false;  // answers filled a batch
    if (!goOn) raise(Ending::DrainThenClose);              // unread bytes would turn the close into a reset
  }
  if (!flush(turn)) return false;
  afterAnswers(turn);
  return s_.state != ConnState::Closed && s_.state != ConnState::Closing;
}

// Feeds the head parser. Returns false when no more requests will be read from this connection.
bool Connection::parseHead(Turn& turn, RequestInProgress& r, std::string_view& chunk) noexcept {
  const ParseStep step = r.parser.feed(chunk);
  chunk.remove_prefix(step.consumed);
  if (r.parser.hasStarted()) s_.state = ConnState::Reading;
  if (step.status == ParseStatus::NeedMore) return true;
  if (step.status == ParseStatus::Rejected) {
    refuse(turn, step.reason);
    r.reset();
    return false;
  }
  s_.at.headEnded = turn.now;
  return startAnswer(turn, r);
}

// The head is complete: answers now, or starts skipping the body and answers when it ends.
bool Connection::startAnswer(Turn& turn, RequestInProgress& r) noexcept {
  const RequestHead& head = r.parser.head();
  switch (planBody(head, turn.stopping)) {
    case BodyPlan::None:
      respond(turn, head, false);
      r.reset();
      return s_.ending == Ending::KeepOpen;
    case BodyPlan::LeaveUnread:
      respond(turn, head, true);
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

bool Connection::skipBody(Turn& turn, RequestInProgress& r, std::string_view& chunk) noexcept {
  const BodyStep step = r.body.feed(chunk);
  chunk.remove_prefix(step.consumed);
  if (step.status == BodyStatus::NeedMore) {
    // The head's target points into this chunk, which the next read overwrites.
    if (!r.parser.detachTarget()) {
      close();
      return false;
    }
    return true;
  }
  const bool bodyDone = step.status == BodyStatus::Done;
  respond(turn, r.parser.head(), !bodyDone);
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

// Routes the request, runs its handler and appends the answer.
void Connection::respond(Turn& turn, const RequestHead& head, bool forceClose) noexcept {
  bool closing = forceClose || head.wantsClose() || turn.stopping;
  std::string& out = turn.output;
  const std::size_t begin = out.size();
  try {
    const Route route = turn.router.route(head, turn.redirect.location, turn.redirect.path);
    const bool isHead = head.method == Method::Head;
    const ConnHeader conn = connectionHeader(head, closing);
    switch (route.kind) {
      case RouteKind::Handle: {
        Response response;
        route.handler(response, head);
        turn.writer.writeStatus(out, response.status, isHead, conn);
        break;
      }
      case RouteKind::ServerOptions: turn.writer.writeStatus(out, 200, isHead, conn); break;
      case RouteKind::Redirect: turn.writer.writeRedirect(out, turn.redirect.location, head.method, conn); break;
      case RouteKind::NotFound: turn.writer.writeNotFound(out, isHead, conn); break;
      case RouteKind::BadTarget: refuse(turn, Reject::BadRequest); return;
    }
  } catch (...) {
    // Out of memory for this answer: the answers before it still leave, then the connection ends.
    out.resize(begin);
    closing = true;
  }
  s_.answered = true;
  if (closing) raise(head.wantsClose() ? Ending::CloseAfterAnswer : Ending::DrainThenClose);
}

// Every refusal, whether the parser or the router refused: the answer, then a draining close.
void Connection::refuse(Turn& turn, Reject reason) noexcept {
  const std::size_t begin = turn.output.size();
  try {
    turn.writer.writeReject(turn.output, reason);
  } catch (...) {
    turn.output.resize(begin);
  }
  s_.answered = true;
  raise(Ending::DrainThenClose);
}

// Sends the loop's answer batch. Whatever the socket does not take moves to the connection, which
// then stops reading until it has left. Returns false when the connection cannot go on now.
bool Connection::flush(Turn& turn) noexcept {
  std::string& out = turn.output;
  s_.spent += out.size();
  if (s_.loopDoesIo) {
    // The loop sends the batch once this call returns; nothing more is parsed until it has left.
    if (out.empty()) return true;
    s_.sending = true;
    s_.state = ConnState::Writing;
    return false;
  }
  std::size_t sent = 0;
  const SendResult result = sendFrom(fd(), out, sent);
  if (result != SendResult::Full) {
    out.clear();
    if (result == SendResult::Failed) close();
    return result == SendResult::Done;
  }
  Owned* o = own(turn);
  try {
    if (o == nullptr) throw std::bad_alloc();
    if (out.size() - sent > kOutputBatch) {
      o->unsent.swap(out);  // a large answer is held where it was built, not copied
      o->unsentFrom = sent;
    } else {
      o->unsent.assign(out, sent);
      o->unsentFrom = 0;
    }
  } catch (...) {
    out.clear();
    close();
    return false;
  }
  out.clear();
  s_.state = ConnState::Writing;
  return false;
}

// Every answer owed has left: close if one of them said so.
void Connection::afterAnswers(Turn& turn) noexcept {
  if (s_.ending == Ending::KeepOpen) return;
  if (s_.ending == Ending::DrainThenClose || s_.mayRead)
    startDrain(turn);
  else
    close();
}

// Between reads: a request under way keeps its read limit; after an answer the idle limit starts.
void Connection::settle(Turn& turn) noexcept {
  if (s_.state == ConnState::Closed || s_.state == ConnState::Closing || s_.state == ConnState::Writing) return;
  const bool answered = std::exchange(s_.answered, false);
  if (request(turn).isMidRequest()) {
    s_.state = ConnState::Reading;
    return;
  }
  if (s_.own && s_.own->unparsed.empty() && s_.own->unsent.empty()) s_.own.reset();
  // Empty lines alone neither start a request nor extend a limit.
  if (!answered) return;
  s_.state = ConnState::Idle;
  s_.at.answered = turn.now;
}

void Connection::startDrain(Turn& turn) noexcept {
  ::shutdown(fd(), SHUT_WR);
  s_.state = ConnState::Closing;
  s_.at.drainBegun = turn.now;
  s_.own.reset();
  s_.mayRead = true;
  drain(turn);
}

// Reads and discards what the peer still sends, so that closing does not reset the connection
// before the peer has read the answer. Ends at the peer's close or the drain's deadline.
void Connection::drain(Turn& turn) noexcept {
  if (s_.loopDoesIo) return;  // the loop's receive brings the bytes, onReceived drops them
  while (s_.mayRead) {
    if (s_.spent >= kTurnBudget) {
      s_.then = Then::AnotherTurn;
      return;
    }
    const ssize_t n = ::recv(fd(), turn.input.data(), turn.input.size(), 0);
    if (n > 0) {
      s_.spent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      s_.mayRead = false;
      return;
    }
    close();
    return;
  }
}

void Connection::close() noexcept {
  if (s_.state == ConnState::Closed) return;
  s_.state = ConnState::Closed;
  if (!s_.loopDoesIo) s_.fd.reset();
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
    s_.own->request.parser = RequestParser(turn.limits.headLimit);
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
// clean (empty lines read so far must not count against the next connection), and the state,
// deadline and wishes go back to the loop.
Next Connection::endTurn(Turn& turn) noexcept {
  const bool open = s_.state != ConnState::Closed && s_.state != ConnState::Closing;
  if (open && !s_.own && turn.shared.isMidRequest() && own(turn) == nullptr) close();
  turn.shared.reset();
  s_.spent = 0;
  Next n = next(turn.limits, std::exchange(s_.then, Then::Wait));
  if (s_.loopDoesIo) {
    n.sends = n.state != ConnState::Closed && s_.sending && !turn.output.empty();
    if (!n.sends) turn.output.clear();  // answers of a connection that closed meanwhile
  } else if (n.state == ConnState::Closed) {
    turn.output.clear();
  }
  return n;
}

Next Connection::next(const Limits& limits, Then then) const noexcept {
  if (s_.state == ConnState::Closed) return {};
  if (s_.loopDoesIo) {
    // A connection holding a full share of unparsed bytes stops receiving until they are served;
    // one whose answer in flight ends it (the client asked for the close) reads nothing more.
    const bool full = s_.own && s_.own->unparsed.size() >= kInputSize;
    const bool last = s_.sending && s_.ending == Ending::CloseAfterAnswer;
    return {s_.state, deadline(limits), false, then, false, !s_.peerDone && then != Then::Paused && !full && !last};
  }
  return {s_.state, deadline(limits), s_.state == ConnState::Writing, then};
}

// The one deadline a state has, from the moment it counts from.
Clock::time_point Connection::deadline(const Limits& limits) const noexcept {
  switch (s_.state) {
    case ConnState::New: return s_.at.accepted + limits.readTimeout;
    case ConnState::Reading: return s_.at.requestBegun + limits.readTimeout;
    case ConnState::Writing: return s_.at.headEnded + limits.writeTimeout;
    case ConnState::Idle: return s_.at.answered + limits.readTimeout;
    case ConnState::Closing: return s_.at.drainBegun + kLingerTime;
    case ConnState::Closed: break;
  }
  return Clock::time_point::max();
}

// Between requests, or accepted long ago without a request: a stop may close it at once.
bool Connection::isIdle(Clock::time_point now) const noexcept {
  if (s_.state == ConnState::Idle) return true;
  return s_.state == ConnState::New && now - s_.at.accepted > kNewConnectionGrace;
}

bool Connection::isOverBudget(const Turn& turn) const noexcept {
  return turn.memory.isOver(static_cast<std::ptrdiff_t>(heldBytes()) - static_cast<std::ptrdiff_t>(turn.counted));
}

}  // namespace http
