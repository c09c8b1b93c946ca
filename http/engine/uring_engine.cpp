// Completions turned into the loop's events. Requests name a connection by its slot id, so a
// slot is reused only once every request naming it has ended.
#include "http/engine/uring_engine.h"

#include <cerrno>
#include <ctime>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/engine/socket_options.h"
#include "http/limits.h"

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
// Send buffers kept for reuse: the largest capacity worth keeping, and what all kept may hold.
constexpr std::size_t kSendBufferKept = 64 * 1024;
constexpr std::size_t kSendBuffersKeptBytes = 1024 * 1024;
// A wait whose enter failed pauses this long before the loop goes on, so a kernel short of
// memory is not asked again at once; the wakeup poll, while it cannot be armed, is replaced by a
// look at the wakeup descriptor this often.
constexpr auto kEnterRetry = std::chrono::milliseconds(1);
constexpr int kUnarmedWakeupMillis = 10;
// A wait goes on past the completions of sends nobody waits for when there are at most this many.
constexpr std::uint32_t kQuietSendsWaited = 8;
// Waits that must succeed in a row before a lowered submission limit is doubled again.
constexpr int kSubmitRecovery = 1024;

// user_data: the slot id above the operation's three bits; the loop's own requests use id 0.
constexpr std::uint64_t kOpMask = 7;
constexpr std::uint64_t kReceiveOp = 1;
constexpr std::uint64_t kSendOp = 2;
constexpr std::uint64_t kAcceptOp = 3;
constexpr std::uint64_t kWakeupOp = 4;
constexpr std::uint64_t kIgnoredOp = 5;  // cancels and closes: they report only failures

std::uint64_t tag(ConnId id, std::uint64_t op) noexcept { return (std::uint64_t{id} << 3) | op; }

}  // namespace

UringEngine::~UringEngine() {
  // Sends still in flight when a loop goes away (tests end loops with clients connected): the
  // ring goes first, ending them.
  ring_.reset();
  buffers_.reset();
  for (Slot& s : slots_) {
    delete std::exchange(s.sending, nullptr);
    if (s.fd >= 0) ::close(s.fd);
  }
  for (std::string* buffer : sendFree_) delete buffer;
}

SysError UringEngine::init() noexcept {
  std::unique_ptr<Ring> ring;
  std::unique_ptr<BufferRing> buffers;
  try {
    ring = std::make_unique<Ring>();
    buffers = std::make_unique<BufferRing>();
    sendFree_.reserve(256);
  } catch (...) {
    return {"allocate io_uring", ENOMEM};
  }
  if (SysError e = ring->init(kSubmissionEntries, kCompletionEntries); e.code != 0) return e;
  if (SysError e = buffers->init(*ring, kBufferGroup, kBufferCount, kBufferSize); e.code != 0) return e;
  // The calling thread becomes the ring's only submitter: the loop runs on it from now on.
  if (SysError e = ring->enable(); e.code != 0) return e;
  if (SysError e = ring->pollMultishot(wakeupFd_, POLLIN, tag(0, kWakeupOp)); e.code != 0) return e;
  wakeupArmed_ = true;
  buffers_ = std::move(buffers);
  ring_ = std::move(ring);
  return {};
}

bool UringEngine::reserve(std::size_t count) noexcept {
  try {
    if (slots_.size() < count) slots_.resize(count);
  } catch (...) {
    return false;
  }
  return true;
}

// ---- Accepting ----

bool UringEngine::listen(int listenFd) noexcept {
  listenFd_ = listenFd;
  listening_ = true;
  armAccept();
  return true;
}

void UringEngine::stopListening() noexcept {
  if (acceptArmed_) ring_->cancel(tag(0, kAcceptOp), tag(0, kIgnoredOp), Notify::OnFailure);
  listening_ = false;
}

void UringEngine::armAccept() noexcept {
  if (acceptArmed_ || !listening_ || listenFd_ < 0) return;
  acceptArmed_ = ring_->accept(listenFd_, tag(0, kAcceptOp)).code == 0;
}

void UringEngine::armWakeup() noexcept {
  if (wakeupArmed_) return;
  wakeupArmed_ = ring_->pollMultishot(wakeupFd_, POLLIN, tag(0, kWakeupOp)).code == 0;
}

// ---- Connections ----

bool UringEngine::open(ConnId id, int fd) noexcept {
  if (id >= slots_.size()) {
    ::close(fd);
    return false;
  }
  slots_[id] = Slot{};
  slots_[id].fd = fd;
  return true;
}

void UringEngine::receive(ConnId id, Receive how) noexcept {
  Slot& s = slots_[id];
  // A kept-alive connection streaming as before: its multishot receive stays as it is.
  if (how == Receive::Stream && s.want == how && s.receiving && s.multishot && !s.cancelling) return;
  s.want = how;
  syncReceive(id);
}

// Arms the receive when the connection wants bytes; cancels it when not. A cancelled receive ends
// with a completion, after which this runs again.
void UringEngine::syncReceive(ConnId id) noexcept {
  Slot& s = slots_[id];
  if (s.closed || s.fd < 0) return;
  const bool wanted = s.want != Receive::None;
  // While the server holds too much, a connection receives one buffer at a time, as epoll reads
  // small pieces then: a multishot receive would read ahead of the connection's decision to wait.
  const bool frugal = s.want == Receive::Frugal;
  if (wanted && !s.receiving) {
    // A new connection's request is usually there already: until its first bytes, one receive
    // takes it without arming a multishot one that a connection closed after one answer would
    // have to cancel.
    const bool once = frugal || !s.heard;
    const SysError armed = once ? ring_->recv(s.fd, buffers_->group(), tag(id, kReceiveOp))
                                : ring_->recvMultishot(s.fd, buffers_->group(), tag(id, kReceiveOp));
    s.receiving = armed.code == 0;
    s.multishot = !once;
  } else if (s.receiving && !s.cancelling && (!wanted || (frugal && s.multishot))) {
    s.cancelling = ring_->cancel(tag(id, kReceiveOp), tag(0, kIgnoredOp), Notify::OnFailure).code == 0;
  }
}

SendEnd UringEngine::send(ConnId id, std::string& batch, AfterSend then) noexcept {
  Slot& s = slots_[id];
  if (batch.empty()) return SendEnd::Done;
  // The batch is sent from where it was built: the loop's batch changes places with a spare.
  // Without a spare or room in the queue, the send fails at once.
  std::string* buffer = s.fd < 0 || s.closed || s.sending != nullptr ? nullptr : takeSendBuffer();
  if (buffer == nullptr) {
    batch.clear();
    return SendEnd::Failed;
  }
  buffer->swap(batch);
  batch.clear();
  // The last bytes wait in the socket for the shutdown that follows their completion, which sends
  // the end of the stream with them.
  const bool last = then == AfterSend::End;
  if (ring_->send(s.fd, *buffer, tag(id, kSendOp), last).code != 0) {
    recycleSendBuffer(buffer);
    return SendEnd::Failed;
  }
  s.sending = buffer;
  s.sendQueuedIn = iteration_;
  s.lastSend = last;
  if (then == AfterSend::Idle) ++quietSends_;
  return SendEnd::Later;
}

void UringEngine::shutdownWrite(ConnId id) noexcept {
  Slot& s = slots_[id];
  if (s.fd >= 0 && !s.writeShut) s.writeShut = ::shutdown(s.fd, SHUT_WR) == 0;
}

void UringEngine::acknowledgeNow(ConnId id) noexcept {
  if (slots_[id].fd >= 0) http::acknowledgeNow(slots_[id].fd);
}

bool UringEngine::close(ConnId id) noexcept {
  Slot& s = slots_[id];
  s.want = Receive::None;
  if (!isInFlight(s)) {
    closeDescriptor(s);
    s = Slot{};
    return true;
  }
  // The peer sees the end now, though the descriptor stays open until the requests still naming
  // it have ended: the shutdown also ends them (end of stream, EPIPE).
  ::shutdown(s.fd, SHUT_RDWR);
  if (s.receiving && !s.cancelling) {
    s.cancelling = ring_->cancel(tag(id, kReceiveOp), tag(0, kIgnoredOp), Notify::OnFailure).code == 0;
  }
  if (s.sending != nullptr) ring_->cancel(tag(id, kSendOp), tag(0, kIgnoredOp), Notify::OnFailure);
  s.closed = true;
  return false;
}

std::size_t UringEngine::heldBytes(ConnId id) const noexcept {
  const Slot& s = slots_[id];
  return s.sending != nullptr ? allocatedSize(s.sending->capacity()) : 0;
}

bool UringEngine::sendQueued(ConnId id) const noexcept {
  const Slot& s = slots_[id];
  return s.sending != nullptr && s.sendQueuedIn == iteration_;
}

// A closed connection's slot goes back once its last request has ended.
bool UringEngine::retireIfDone(ConnId id, IoEvent& event) noexcept {
  Slot& s = slots_[id];
  if (!s.closed || isInFlight(s)) return false;
  closeDescriptor(s);
  s = Slot{};
  event = {id, IoKind::Released, {}, 0};
  return true;
}

// Queued after every request that names the descriptor, so those have taken the socket when it
// runs; no accept can reuse the number before then, since accepts complete only while waiting.
// Where the ring cannot take it, nothing in flight names the descriptor any more: closed here.
void UringEngine::closeDescriptor(Slot& s) noexcept {
  const int fd = std::exchange(s.fd, -1);
  if (fd >= 0 && ring_->close(fd, tag(0, kIgnoredOp), Notify::OnFailure).code != 0) ::close(fd);
}

std::string* UringEngine::takeSendBuffer() noexcept {
  if (sendFree_.empty()) {
    try {
      return new std::string();
    } catch (...) {
      return nullptr;
    }
  }
  std::string* buffer = sendFree_.back();
  sendFree_.pop_back();
  sendFreeBytes_ -= buffer->capacity();
  return buffer;
}

void UringEngine::recycleSendBuffer(std::string* buffer) noexcept {
  if (buffer == nullptr) return;
  const std::size_t capacity = buffer->capacity();
  if (capacity > kSendBufferKept || sendFreeBytes_ + capacity > kSendBuffersKeptBytes ||
      sendFree_.size() == sendFree_.capacity()) {
    delete buffer;
    return;
  }
  buffer->clear();
  sendFree_.push_back(buffer);  // capacity reserved
  sendFreeBytes_ += capacity;
}

// ---- Waiting and the events ----

void UringEngine::wait(int timeoutMillis) noexcept {
  returnLentBuffer();
  armWakeup();
  armAccept();
  if (!wakeupArmed_) {
    // Without its poll the loop would never hear another thread: it looks itself, often.
    wakeupDue_ = true;
    if (timeoutMillis < 0 || timeoutMillis > kUnarmedWakeupMillis) timeoutMillis = kUnarmedWakeupMillis;
  }
  const std::chrono::nanoseconds timeout =
      timeoutMillis < 0 ? std::chrono::nanoseconds(-1) : std::chrono::milliseconds(timeoutMillis);
  ++iteration_;  // what was queued before this point is submitted now
  SysError e;
  // More queued than one enter may take: the rest first, then the wait with the last of them.
  while (e.code == 0 && ring_->queued() > ring_->submitLimit()) e = ring_->submit();
  // A send the kernel finishes while submitting posts its completion at once; where nobody waits
  // for it, the wait goes on for one more completion, so that a kept-alive request costs one
  // pass rather than a second one for its send alone. Only for a few: a loop that queued many
  // has other completions coming anyway, and waits for thousands were seen to outlast the batch
  // wait and run to the timeout.
  const std::uint32_t quiet = quietSends_ <= kQuietSendsWaited ? quietSends_ : 0;
  if (e.code == 0) e = ring_->submitAndWait(timeout, 1 + quiet, kQuietSendDelay);
  if (e.code != 0) {
    // The kernel refused the enter (short of memory for this many entries, say): what was queued
    // stays queued. Smaller submissions next, after a short pause, so the loop neither spins nor
    // leaves its closes and answers unsubmitted.
    const std::uint32_t queued = ring_->queued();
    const std::uint32_t limit = ring_->submitLimit();
    ring_->setSubmitLimit((queued < limit ? queued : limit) / 2);
    submitStreak_ = 0;
    timespec pause{0, std::chrono::nanoseconds(kEnterRetry).count()};
    ::nanosleep(&pause, nullptr);
  } else {
    quietSends_ = 0;
    if (ring_->submitLimit() < kSubmissionEntries && ++submitStreak_ >= kSubmitRecovery) {
      ring_->setSubmitLimit(ring_->submitLimit() * 2);
      submitStreak_ = 0;
    }
  }
  completionCount_ = ring_->takeCompletions(completions_);
  completionAt_ = 0;
}

// After the completions taken: a wakeup owed without one, then more completions if the batch
// taken was full.
bool UringEngine::nextAfterBatch(IoEvent& event) noexcept {
  if (wakeupDue_) {
    wakeupDue_ = false;
    event = {kNoConn, IoKind::Wakeup, {}, 0};
    return true;
  }
  while (completionCount_ == kMaxCompletions) {
    completionCount_ = ring_->takeCompletions(completions_);
    completionAt_ = 0;
    while (completionAt_ < completionCount_) {
      if (translate(completions_[completionAt_++], event)) return true;
    }
  }
  return false;
}

// The receive buffer of the last Bytes event goes back once the loop has parsed or copied it;
// a receive that ended with the connection still good is then armed again if still wanted.
void UringEngine::returnLentBuffer() noexcept {
  if (lentBuffer_ < 0) return;
  buffers_->giveBack(static_cast<std::uint16_t>(lentBuffer_));
  lentBuffer_ = -1;
}

bool UringEngine::translate(const Completion& done, IoEvent& event) noexcept {
  const std::uint64_t op = done.userData & kOpMask;
  const auto id = static_cast<ConnId>(done.userData >> 3);
  switch (op) {
    case kReceiveOp: return onReceiveDone(id, done, event);
    case kSendOp: return onSendDone(id, done, event);
    case kAcceptOp:
      // The next wait arms the accept again while listening. On a socket every loop shares, the
      // other loops' accepts take the new connections meanwhile, so accepting spreads over the
      // loops that have time for it; on the loop's own socket they wait in its queue. Once the
      // listening socket is shut for the stop, the failure finds the loop stopping.
      acceptArmed_ = false;
      if (done.result == -ECANCELED || done.result == -EAGAIN) return false;
      event = {kNoConn, IoKind::Accepted, {}, done.result};
      return true;
    case kWakeupOp:
      if (!done.hasMore()) wakeupArmed_ = false;
      event = {kNoConn, IoKind::Wakeup, {}, 0};
      return true;
    default: return false;
  }
}

// One receive completion: bytes, the end of the stream, or the end of the multishot request
// (no buffer left, cancelled, an overflowed completion queue), after which it is armed again.
bool UringEngine::onReceiveDone(ConnId id, const Completion& done, IoEvent& event) noexcept {
  Slot& s = slots_[id];
  const std::span<char> bytes = buffers_->take(done);
  if (!done.hasMore()) {
    s.receiving = false;
    s.cancelling = false;
  }
  if (s.closed) {
    if (done.hasBuffer()) buffers_->giveBack(done.bufferId());
    return retireIfDone(id, event);
  }
  if (done.result > 0) {
    s.heard = true;
    if (done.hasBuffer()) lentBuffer_ = done.bufferId();
    event = {id, IoKind::Bytes, bytes, 0};
    return true;  // the loop's answer re-arms it through receive()
  }
  if (done.hasBuffer()) buffers_->giveBack(done.bufferId());
  if (done.result == 0 || (done.result != -ENOBUFS && done.result != -ECANCELED)) {
    event = {id, IoKind::Ended, {}, done.result};
    return true;
  }
  syncReceive(id);
  return false;
}

bool UringEngine::onSendDone(ConnId id, const Completion& done, IoEvent& event) noexcept {
  Slot& s = slots_[id];
  std::string* buffer = std::exchange(s.sending, nullptr);
  const bool ok = buffer != nullptr && done.result >= 0 && static_cast<std::size_t>(done.result) == buffer->size();
  recycleSendBuffer(buffer);
  if (s.closed) return retireIfDone(id, event);
  const bool last = s.lastSend;
  s.lastSend = false;
  if (ok && last) shutdownWrite(id);
  event = {id, IoKind::Sent, {}, ok ? 0 : (done.result < 0 ? done.result : -EPIPE)};
  return true;
}

}  // namespace http
