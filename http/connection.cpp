// The connection state machine: read, parse, answer in order, keep alive or close.
#include "http/connection.h"

#include <cerrno>
#include <utility>

#include <sys/epoll.h>
#include <sys/socket.h>

#include "http/loop.h"

namespace http {
namespace {

// Answers to pipelined requests are gathered up to this size before one send.
constexpr std::size_t kOutputBatch = 32 * 1024;
// Reads in a row for one connection before others get their turn.
constexpr int kReadsPerTurn = 16;
// The read size while the server holds too much memory.
constexpr std::size_t kFrugalRead = 4096;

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

ConnHeader connectionHeader(const RequestHead& head, bool closing) noexcept {
  if (closing) return head.isHttp10() && !head.connectionKeepAlive ? ConnHeader::None : ConnHeader::Close;
  return head.isHttp10() ? ConnHeader::KeepAlive : ConnHeader::None;
}

}  // namespace

void Connection::open(int fd, Clock::time_point now, Loop& loop) noexcept {
  fd_.reset(fd);
  state_ = ConnState::New;
  mayRead_ = false;
  closeAfterWrite_ = false;
  lingerOnClose_ = false;
  watchingWrites_ = false;
  peerDone_ = false;
  answered_ = false;
  accounted_ = 0;
  lingering = false;
  loop.armTimeout(*this, now + loop.server().readTimeout);
}

std::size_t Connection::heldBytes() const noexcept {
  if (!pending_) return 0;
  return sizeof(Pending) + pending_->input.capacity() + pending_->output.capacity() +
         pending_->progress.parser.heldBytes();
}

void Connection::updateHeld(Loop& loop) noexcept {
  const std::size_t held = state_ == ConnState::Closed ? 0 : heldBytes();
  if (held == accounted_) return;
  loop.account(static_cast<std::ptrdiff_t>(held) - static_cast<std::ptrdiff_t>(accounted_));
  accounted_ = static_cast<std::uint32_t>(held);
}

bool Connection::isIdle(Clock::time_point now, Clock::duration readTimeout) const noexcept {
  // A new connection's deadline is its accept time plus the read limit.
  static constexpr auto kNewConnectionGrace = std::chrono::seconds(5);
  if (state_ == ConnState::Idle) return true;
  return state_ == ConnState::New && now - (deadline - readTimeout) > kNewConnectionGrace;
}

void Connection::onEvents(Loop& loop, std::uint32_t events) noexcept {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) mayRead_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP)) peerDone_ = true;
  serve(loop);
  keepProgress(loop);
}

RequestProgress& Connection::progress(Loop& loop) noexcept {
  return pending_ ? pending_->progress : loop.scratch();
}

// Gives the connection buffers of its own. Until then its request progress lives in the loop's
// scratch, so that moves in with them: the scratch serves the next connection.
Connection::Pending* Connection::ensurePending(Loop& loop) noexcept {
  if (pending_) return pending_.get();
  try {
    pending_ = std::make_unique<Pending>();
  } catch (...) {
    return nullptr;
  }
  RequestProgress& scratch = loop.scratch();
  if (!scratch.isMidRequest()) {
    pending_->progress.parser = RequestParser(loop.server().headLimit);
  } else {
    pending_->progress = std::move(scratch);
    if (!pending_->progress.parser.detachTarget()) {
      pending_.reset();
      scratch.reset();
      return nullptr;
    }
  }
  scratch.reset();
  return pending_.get();
}

// On the way back to the loop: a request that is still under way must not stay in the scratch.
void Connection::keepProgress(Loop& loop) noexcept {
  if (pending_) return;
  if (!loop.scratch().isMidRequest()) {
    loop.scratch().reset();  // empty lines read so far must not count against the next connection
    return;
  }
  if (state_ == ConnState::Closed || state_ == ConnState::Closing || ensurePending(loop) == nullptr) {
    loop.scratch().reset();
    if (state_ != ConnState::Closed && state_ != ConnState::Closing) abort(loop);
  }
}

// Runs until the connection waits for the network again: flushes what is owed, parses what was
// held back, then reads while the socket has bytes.
void Connection::serve(Loop& loop) noexcept {
  if (state_ == ConnState::Closed) return;
  if (pending_ && pending_->outputSent < pending_->output.size()) {
    if (!flushPending(loop)) return;
    state_ = ConnState::Reading;
    afterAnswers(loop);
    if (state_ == ConnState::Closed) return;
  }
  if (state_ == ConnState::Closing) {
    drain(loop);
    return;
  }
  for (int reads = 0;;) {
    if (pending_ && !pending_->input.empty()) {
      std::string held;
      held.swap(pending_->input);
      if (!process(loop, held)) return;
      continue;
    }
    if (!mayRead_) break;
    if (loop.isOverHeldLimit() && progress(loop).isMidRequest()) {
      // While the server holds too much, unfinished requests wait: their read limit ends them
      // unless memory frees up first. Requests that arrive whole are still served.
      loop.pauseReading(*this);
      break;
    }
    if (reads++ == kReadsPerTurn) {
      loop.resumeLater(*this);
      break;
    }
    // While the server holds too much, new requests are read in small pieces: enough for any
    // ordinary request, too little for a crowd of long ones to claim much.
    const std::size_t want = loop.isOverHeldLimit() ? kFrugalRead : Loop::kInputSize;
    const ssize_t n = ::recv(fd_.get(), loop.inputBuffer(), want, 0);
    if (n > 0) {
      // A short read emptied the socket and epoll reports the next arrival; but a peer that has
      // finished sending gets no further report, so read on until its end of stream.
      if (static_cast<std::size_t>(n) < want && !peerDone_) mayRead_ = false;
      const bool goOn = process(loop, std::string_view(loop.inputBuffer(), static_cast<std::size_t>(n)));
      updateHeld(loop);  // the next read's check against the held limit must see this one
      if (!goOn) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      mayRead_ = false;
      break;
    }
    // The peer closed or reset: an unfinished request gets no answer.
    close(loop);
    return;
  }
  settle(loop);
}

// Parses and answers every request the chunk completes. Returns false when the connection stopped
// taking input: closed, closing, or waiting for its answers to leave.
bool Connection::process(Loop& loop, std::string_view chunk) noexcept {
  std::string& out = loop.output();
  Clock::time_point lastHeaderEnd = loop.now();
  bool keepReading = true;
  while (!chunk.empty() && keepReading && out.size() < kOutputBatch) {
    RequestProgress& p = progress(loop);
    if (!p.isMidRequest()) {
      // New connections count their read limit from the accept, the others from now.
      p.started = state_ == ConnState::New ? deadline - loop.server().readTimeout : loop.now();
    }
    if (!p.inBody) {
      const ParseStep step = p.parser.feed(chunk);
      chunk.remove_prefix(step.consumed);
      if (p.parser.hasStarted()) state_ = ConnState::Reading;
      if (step.status == ParseStatus::NeedMore) break;
      if (step.status == ParseStatus::Rejected) {
        loop.writer().writeReject(out, step.reason);
        answered_ = true;
        closeAfterWrite_ = true;
        lingerOnClose_ = true;
        keepReading = false;
        p.reset();
        break;
      }
      p.headerEnd = loop.now();
      lastHeaderEnd = p.headerEnd;
      keepReading = startAnswer(loop, p, out);
      if (!p.inBody) continue;
    }
    const BodyStep step = p.body.feed(chunk);
    chunk.remove_prefix(step.consumed);
    if (step.status == BodyStatus::NeedMore) {
      // The head's target points into this chunk, which the next read overwrites.
      if (!p.parser.detachTarget()) {
        abort(loop);
        return false;
      }
      break;
    }
    const bool bodyDone = step.status == BodyStatus::Done;
    lastHeaderEnd = p.headerEnd;
    respond(loop, p.parser.head(), out, !bodyDone);
    if (!bodyDone) lingerOnClose_ = true;
    keepReading = bodyDone && !closeAfterWrite_;
    p.reset();
  }
  if (keepReading && !chunk.empty()) {
    // Answers filled a batch: hold the rest until they have left.
    Pending* held = ensurePending(loop);
    if (held == nullptr) {
      abort(loop);
      return false;
    }
    try {
      held->input.assign(chunk);
    } catch (...) {
      abort(loop);
      return false;
    }
  } else if (!keepReading && !chunk.empty()) {
    lingerOnClose_ = true;  // unread bytes would turn the close into a reset
  }
  if (!flush(loop, lastHeaderEnd)) return false;
  afterAnswers(loop);
  return state_ != ConnState::Closed && state_ != ConnState::Closing;
}

// The head is complete. Answers now when there is no body or the connection will close anyway;
// otherwise starts skipping the body and answers when it ends. Returns false when no more
// requests will be read from this connection.
bool Connection::startAnswer(Loop& loop, RequestProgress& p, std::string& out) noexcept {
  const RequestHead& head = p.parser.head();
  if (!head.hasBody()) {
    respond(loop, head, out, false);
    p.reset();
    return !closeAfterWrite_;
  }
  const bool closing = head.wantsClose() || loop.isShuttingDown();
  // A client waiting for "100 Continue" may or may not send its body, and an HTTP/1.0 body with a
  // transfer coding has no trustworthy framing: neither can be skipped reliably.
  const bool unskippable = (head.expectContinue && !head.isHttp10()) ||
                           (head.isHttp10() && head.framing == BodyFraming::Chunked) || head.lengthWithChunked ||
                           (head.framing == BodyFraming::Length && head.contentLength >= kMaxDiscardedBody);
  if (closing || unskippable) {
    respond(loop, head, out, true);
    lingerOnClose_ = true;
    p.reset();
    return false;
  }
  p.inBody = true;
  if (head.framing == BodyFraming::Length) p.body.startLength(head.contentLength);
  else p.body.startChunked();
  return true;
}

// Routes the request, runs its handler and appends the answer.
void Connection::respond(Loop& loop, const RequestHead& head, std::string& out, bool forceClose) noexcept {
  bool closing = forceClose || head.wantsClose() || loop.isShuttingDown();
  try {
    const Route route = loop.server().router->route(head, loop.location(), loop.pathScratch());
    const bool isHead = head.method == Method::Head;
    switch (route.kind) {
      case RouteKind::Handle: {
        Response response;
        route.handler(response, head);
        loop.writer().writeStatus(out, response.status, isHead, connectionHeader(head, closing));
        break;
      }
      case RouteKind::ServerOptions:
        loop.writer().writeStatus(out, 200, isHead, connectionHeader(head, closing));
        break;
      case RouteKind::Redirect:
        loop.writer().writeRedirect(out, loop.location(), head.method, connectionHeader(head, closing));
        break;
      case RouteKind::NotFound:
        loop.writer().writeNotFound(out, isHead, connectionHeader(head, closing));
        break;
      case RouteKind::BadTarget:
        loop.writer().writeReject(out, Reject::BadRequest);
        closing = true;
        lingerOnClose_ = true;
        break;
    }
  } catch (...) {
    // Out of memory for this answer: end the connection rather than the process.
    out.clear();
    closing = true;
  }
  answered_ = true;
  if (closing) closeAfterWrite_ = true;
  if (closing && !head.wantsClose()) lingerOnClose_ = true;  // the client did not expect the close
}

// Sends the loop's output buffer. Whatever the socket does not take moves to the connection,
// which then stops reading until it has left. Returns false when the connection cannot go on now.
bool Connection::flush(Loop& loop, Clock::time_point headerEnd) noexcept {
  std::string& out = loop.output();
  std::size_t sent = 0;
  const SendResult result = sendFrom(fd_.get(), out, sent);
  if (result != SendResult::Full) {
    out.clear();
    if (result == SendResult::Failed) close(loop);
    return result == SendResult::Done;
  }
  Pending* held = ensurePending(loop);
  try {
    if (held == nullptr) throw std::bad_alloc();
    held->output.assign(out, sent);
    held->outputSent = 0;
  } catch (...) {
    out.clear();
    abort(loop);
    return false;
  }
  out.clear();
  state_ = ConnState::Writing;
  loop.armTimeout(*this, headerEnd + loop.server().writeTimeout);
  if (!watchingWrites_) {
    loop.watchWrites(*this);
    watchingWrites_ = true;
  }
  return false;
}

bool Connection::flushPending(Loop& loop) noexcept {
  Pending& p = *pending_;
  const SendResult result = sendFrom(fd_.get(), p.output, p.outputSent);
  if (result != SendResult::Done) {
    if (result == SendResult::Failed) close(loop);
    return false;
  }
  std::string().swap(p.output);
  p.outputSent = 0;
  return true;
}

// Every answer owed has left: close if one of them said so.
void Connection::afterAnswers(Loop& loop) noexcept {
  if (!closeAfterWrite_) return;
  if (lingerOnClose_ || mayRead_) startLinger(loop);
  else close(loop);
}

// Between reads: a request under way keeps its read limit; after an answer the idle limit starts.
void Connection::settle(Loop& loop) noexcept {
  if (state_ == ConnState::Closed || state_ == ConnState::Closing || state_ == ConnState::Writing) return;
  RequestProgress& p = progress(loop);
  const bool answered = std::exchange(answered_, false);
  if (p.isMidRequest()) {
    if (ensurePending(loop) == nullptr) {
      abort(loop);
      return;
    }
    state_ = ConnState::Reading;
    loop.armTimeout(*this, pending_->progress.started + loop.server().readTimeout);
    return;
  }
  if (pending_ && pending_->input.empty() && pending_->output.empty()) pending_.reset();
  // Empty lines alone neither start a request nor extend a limit.
  if (!answered) return;
  state_ = ConnState::Idle;
  loop.armTimeout(*this, loop.now() + loop.server().readTimeout);
}

void Connection::onDeadline(Loop& loop) noexcept {
  if (state_ == ConnState::Reading && pending_ && pending_->progress.inBody) {
    // The body did not arrive in time: answer, and close instead of reading on.
    RequestProgress& p = pending_->progress;
    std::string& out = loop.output();
    respond(loop, p.parser.head(), out, true);
    lingerOnClose_ = true;
    const Clock::time_point headerEnd = p.headerEnd;
    p.reset();
    if (flush(loop, headerEnd)) afterAnswers(loop);
    return;
  }
  abort(loop);
}

void Connection::startLinger(Loop& loop) noexcept {
  ::shutdown(fd_.get(), SHUT_WR);
  state_ = ConnState::Closing;
  if (!pending_) loop.scratch().reset();
  pending_.reset();
  loop.armLinger(*this);
  mayRead_ = true;
  drain(loop);
}

// Reads and discards what the peer still sends, so that closing does not reset the connection
// before the peer has read the answer. Ends at the peer's close or the linger deadline.
void Connection::drain(Loop& loop) noexcept {
  for (int reads = 0; mayRead_; ++reads) {
    if (reads == kReadsPerTurn) {
      loop.resumeLater(*this);
      return;
    }
    const ssize_t n = ::recv(fd_.get(), loop.inputBuffer(), Loop::kInputSize, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      mayRead_ = false;
      return;
    }
    close(loop);
    return;
  }
}

void Connection::abort(Loop& loop) noexcept { close(loop); }

void Connection::close(Loop& loop) noexcept {
  if (state_ == ConnState::Closed) return;
  state_ = ConnState::Closed;
  fd_.reset();
  if (!pending_) loop.scratch().reset();  // nobody else is using it while this one is served
  pending_.reset();
  updateHeld(loop);
  loop.release(*this);
}

}  // namespace http
