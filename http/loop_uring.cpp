// The io_uring engine of a loop: one ring per loop, owned by its thread. A multishot accept on the
// listening socket, a multishot poll on the wakeup descriptor, and per connection one multishot
// receive into the loop's buffer ring and at most one send. What to do with each completion is
// the loop's policy (loop.cpp) and the connection's decision.
#include <cerrno>
#include <ctime>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/loop.h"

namespace http {
namespace {

// Submission and completion queue sizes. Completions beyond the queue wait in the kernel (no
// drops); a multishot request that hit the overflow ends and is armed again.
constexpr std::uint32_t kSubmissionEntries = 512;
constexpr std::uint32_t kCompletionEntries = 4096;
// Receive buffers of one loop. A buffer goes back as soon as its bytes are parsed, so few are out
// at once; the kernel cycles through all of them, so all of them end up resident: 256 KiB.
constexpr std::uint16_t kBufferGroup = 0;
constexpr std::uint32_t kBufferCount = 128;
constexpr std::uint32_t kBufferSize = 2048;
// Send buffers kept for reuse, and the largest capacity worth keeping.
constexpr std::size_t kSendBuffersKept = 256;
constexpr std::size_t kSendBufferKept = 64 * 1024;

// user_data: a connection's address with its operation in the low bits (objects are 8-aligned),
// or one of the loop's own tags, which have those bits clear.
constexpr std::uint64_t kOpMask = 7;
constexpr std::uint64_t kReceiveOp = 1;
constexpr std::uint64_t kSendOp = 2;
constexpr std::uint64_t kAcceptTag = 8;
constexpr std::uint64_t kWakeupTag = 16;
constexpr std::uint64_t kIgnoredTag = 24;  // cancels that found nothing left to cancel

std::uint64_t tag(const Connection& c, std::uint64_t op) noexcept { return reinterpret_cast<std::uint64_t>(&c) | op; }

}  // namespace

SysError Loop::initRing() noexcept {
  std::unique_ptr<Ring> ring;
  std::unique_ptr<BufferRing> buffers;
  try {
    ring = std::make_unique<Ring>();
    buffers = std::make_unique<BufferRing>();
    sendFree_.reserve(kSendBuffersKept);
  } catch (...) {
    return {"allocate io_uring", ENOMEM};
  }
  if (SysError e = ring->init(kSubmissionEntries, kCompletionEntries); e.code != 0) return e;
  if (SysError e = buffers->init(*ring, kBufferGroup, kBufferCount, kBufferSize); e.code != 0) return e;
  // Queued now, submitted by the first wait once the owning thread has enabled the ring.
  if (SysError e = ring->pollMultishot(wakeup_.get(), POLLIN, kWakeupTag); e.code != 0) return e;
  wakeupArmed_ = true;
  buffers_ = std::move(buffers);
  ring_ = std::move(ring);
  return {};
}

// The ring takes submissions from the thread that enables it. Should that fail, the loop serves
// on epoll from now on; nothing has been submitted yet, so nothing is lost but queued entries.
bool Loop::enableRing() noexcept {
  if (ring_->enable().code == 0) {
    ringEnabled_ = true;
    return true;
  }
  ring_.reset();
  buffers_.reset();
  acceptArmed_ = false;
  wakeupArmed_ = false;
  if (initEpoll().code == 0 && listening_) {
    listening_ = false;
    watchListener();
  }
  return false;
}

void Loop::waitForCompletions(int waitMillis) noexcept {
  const std::chrono::nanoseconds timeout =
      waitMillis < 0 ? std::chrono::nanoseconds(-1) : std::chrono::milliseconds(waitMillis);
  ++iteration_;  // what was queued before this point is submitted now
  ring_->submitAndWait(timeout);
  if (!manualClock_) now_ = Clock::now();  // the one clock read per iteration
  writer_.setTime(static_cast<long long>(std::time(nullptr)));
  for (;;) {
    const std::size_t n = ring_->takeCompletions(completions_);
    for (std::size_t i = 0; i < n; ++i) complete(completions_[i]);
    if (n < kMaxCompletions) break;
  }
}

void Loop::complete(const Completion& done) noexcept {
  const std::uint64_t op = done.userData & kOpMask;
  if (op == 0) {
    if (done.userData == kAcceptTag) {
      onAcceptDone(done);
    } else if (done.userData == kWakeupTag) {
      if (!done.hasMore()) {
        wakeupArmed_ = ring_->pollMultishot(wakeup_.get(), POLLIN, kWakeupTag).code == 0;
      }
      onWakeup();
    }
    return;
  }
  Connection& c = *reinterpret_cast<Connection*>(done.userData & ~kOpMask);
  if (op == kReceiveOp)
    onReceiveDone(c, done);
  else
    onSendDone(c, done);
}

// One receive completion: bytes, the end of the stream, or the end of the multishot request.
// Its buffer goes back once the connection has parsed or copied the bytes; a receive that ended
// with the connection still good (no buffer left, cancelled for back-pressure, an overflowed
// completion queue) is armed again after that, if the connection still wants bytes.
void Loop::onReceiveDone(Connection& c, const Completion& done) noexcept {
  const std::span<char> bytes = buffers_->take(done);
  if (!done.hasMore()) {
    c.receiving = false;
    c.cancelling = false;
  }
  if (done.result > 0) {
    drive(c, [&](Turn& turn) { return c.onReceived(turn, bytes); });
  } else if (done.result == 0) {
    drive(c, [&](Turn& turn) { return c.onReceiveEnded(turn, false); });
  } else if (done.result != -ENOBUFS && done.result != -ECANCELED) {
    drive(c, [&](Turn& turn) { return c.onReceiveEnded(turn, true); });
  }
  if (done.hasBuffer()) buffers_->giveBack(done.bufferId());
  if (done.hasMore()) return;
  if (c.state() == ConnState::Closed)
    retireIfDone(c);
  else
    syncReceive(c);
}

void Loop::onSendDone(Connection& c, const Completion& done) noexcept {
  std::string* buffer = std::exchange(c.sending, nullptr);
  const bool ok = buffer != nullptr && done.result >= 0 && static_cast<std::size_t>(done.result) == buffer->size();
  recycleSendBuffer(buffer);
  if (c.state() == ConnState::Closed) {
    retireIfDone(c);
    return;
  }
  drive(c, [&](Turn& turn) { return c.onSent(turn, ok); });
}

// The io_uring half of apply(): the answer batch the connection left goes out in one send, the
// receive follows what the connection wants, and a closed connection's requests are cancelled.
void Loop::applyRing(Connection& c, const Next& next) noexcept {
  if (next.state == ConnState::Closed) {
    c.wantsBytes = false;
    // The peer sees the end now, as with epoll, though the descriptor stays open until the
    // requests still naming it have ended: the shutdown also ends them (end of stream, EPIPE).
    if (c.receiving || c.sending != nullptr) ::shutdown(c.fd(), SHUT_RDWR);
    if (c.receiving && !c.cancelling) {
      c.cancelling = ring_->cancel(tag(c, kReceiveOp), kIgnoredTag, Notify::OnFailure).code == 0;
    }
    if (c.sending != nullptr) ring_->cancel(tag(c, kSendOp), kIgnoredTag, Notify::OnFailure);
    return;
  }
  if (next.sends) {
    // The batch is sent from where it was built: the loop's output changes places with a spare.
    std::string* buffer = takeSendBuffer();
    if (buffer != nullptr) {
      buffer->swap(output_);
      if (ring_->send(c.fd(), *buffer, tag(c, kSendOp)).code == 0) {
        c.sending = buffer;
        c.sendQueuedIn = iteration_;
      } else {
        recycleSendBuffer(buffer);  // never sent: the write limit ends the connection
      }
    }
    output_.clear();
  }
  c.wantsBytes = next.wantsBytes;
  syncReceive(c);
}

// Arms the receive when the connection wants bytes and is not paused for memory; cancels it when
// not. A cancelled receive ends with a completion, after which this runs again.
void Loop::syncReceive(Connection& c) noexcept {
  if (c.state() == ConnState::Closed) return;
  const bool wanted = c.wantsBytes && !c.paused;
  // While the server holds too much, a connection receives one buffer at a time, as epoll reads
  // small pieces then: a multishot receive would read ahead of the connection's decision to wait.
  const bool frugal = shared_.memory.isOver();
  if (wanted && !c.receiving) {
    // A new connection's request is usually there already: one receive takes it without arming
    // a multishot one that a connection closed after one answer would have to cancel.
    const bool once = frugal || c.state() == ConnState::New;
    const SysError armed = once ? ring_->recv(c.fd(), buffers_->group(), tag(c, kReceiveOp))
                                : ring_->recvMultishot(c.fd(), buffers_->group(), tag(c, kReceiveOp));
    c.receiving = armed.code == 0;
    c.multishot = !once;
  } else if (c.receiving && !c.cancelling && (!wanted || (frugal && c.multishot))) {
    c.cancelling = ring_->cancel(tag(c, kReceiveOp), kIgnoredTag, Notify::OnFailure).code == 0;
  }
}

// A closed connection already reaped goes back to the pool once its last request has ended.
void Loop::retireIfDone(Connection& c) noexcept {
  if (!c.retiring || c.receiving || c.sending != nullptr) return;
  c.retiring = false;
  closeDescriptor(c);
  free_.push_back(&c);  // capacity reserved for every connection
}

// Queued after every request that names the descriptor, so those have taken the socket when it
// runs; no accept can reuse the number before then, since accepts complete only while waiting.
void Loop::closeDescriptor(Connection& c) noexcept {
  const int fd = c.releaseDescriptor();
  if (fd >= 0 && ring_->close(fd, kIgnoredTag, Notify::OnFailure).code != 0) ::close(fd);
}

std::string* Loop::takeSendBuffer() noexcept {
  if (sendFree_.empty()) {
    try {
      return new std::string();
    } catch (...) {
      return nullptr;
    }
  }
  std::string* buffer = sendFree_.back();
  sendFree_.pop_back();
  return buffer;
}

void Loop::recycleSendBuffer(std::string* buffer) noexcept {
  if (buffer == nullptr) return;
  if (buffer->capacity() > kSendBufferKept || sendFree_.size() >= kSendBuffersKept) {
    delete buffer;
    return;
  }
  buffer->clear();
  sendFree_.push_back(buffer);  // capacity reserved
}

// ---- Accepting ----

void Loop::armAccept() noexcept {
  if (acceptArmed_ || shared_.listenFd < 0) return;
  acceptArmed_ = ring_->acceptMultishot(shared_.listenFd, kAcceptTag).code == 0;
}

void Loop::cancelAccept() noexcept {
  if (acceptArmed_) ring_->cancel(kAcceptTag, kIgnoredTag, Notify::OnFailure);
}

// One accept completion. A failure ends the multishot accept; it goes through the same back-off
// and log line as with epoll, and accepting resumes by arming it again. Once the listening socket
// is shut for the stop, the failure finds the loop stopping and nothing is armed again.
void Loop::onAcceptDone(const Completion& done) noexcept {
  if (!done.hasMore()) acceptArmed_ = false;
  if (done.result >= 0) {
    shared_.backoff.succeed();
    placeAccepted(done.result);
    // Another loop's accept failed: this one waits until the same moment.
    if (listening_ && shared_.backoff.isPaused(now_)) pauseAccepting(shared_.backoff.resumeAt());
  } else if (done.result != -ECANCELED && done.result != -EAGAIN) {
    if (!onAcceptError(-done.result)) return;
  }
  if (listening_ && !acceptPaused_) armAccept();
}

}  // namespace http
