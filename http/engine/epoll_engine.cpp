// Readiness turned into the loop's events: a pass over the connections epoll reported, one read
// or one send of an unsent tail each.
#include "http/engine/epoll_engine.h"

#include <algorithm>
#include <cerrno>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "http/engine/socket_options.h"
#include "http/limits.h"

namespace http {
namespace {

// epoll_event.data for the two descriptors that are not connections; connections carry their id.
constexpr std::uint64_t kListenerTag = ~std::uint64_t{0};
constexpr std::uint64_t kWakeupTag = kListenerTag - 1;
// Connections accepted per readiness report before the loop serves the others.
constexpr int kAcceptsPerPass = 64;
// Readiness a connection is watched for; write readiness is added once an answer had to wait.
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

enum class SendResult : std::uint8_t { Done, Full, Failed };

// The loop's threads are never cancelled, so its reads, sends and waits skip the C library's
// cancellation-point wrappers, which cost more than the rest of the call's user-space part.
ssize_t sendBytes(int fd, const char* data, std::size_t size, int flags) noexcept {
  return ::syscall(SYS_sendto, fd, data, size, MSG_NOSIGNAL | flags, nullptr, 0);
}
ssize_t receiveBytes(int fd, char* data, std::size_t size) noexcept {
  return ::syscall(SYS_recvfrom, fd, data, size, 0, nullptr, nullptr);
}
int waitForEvents(int epollFd, epoll_event* events, int count, int timeoutMillis) noexcept {
#ifdef SYS_epoll_wait
  return static_cast<int>(::syscall(SYS_epoll_wait, epollFd, events, count, timeoutMillis));
#else  // arm64 has only the variant with a signal mask; without one it is the same call
  return static_cast<int>(::syscall(SYS_epoll_pwait, epollFd, events, count, timeoutMillis, nullptr, 0));
#endif
}

// Sends from `sent` on until all has left or the socket buffer is full. With `last` the bytes
// wait in the socket for the end of the stream, which the shutdown that follows sends with them.
SendResult sendFrom(int fd, std::string_view data, std::size_t& sent, bool last) noexcept {
  while (sent < data.size()) {
    const ssize_t n = sendBytes(fd, data.data() + sent, data.size() - sent, last ? MSG_MORE : 0);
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

// Connections still open when a loop goes away (tests end loops with clients connected).
EpollEngine::~EpollEngine() {
  for (const Slot& s : slots_) {
    if (s.fd >= 0) ::close(s.fd);
  }
}

SysError EpollEngine::init() noexcept {
  try {
    ready_.reserve(kMaxEvents);
    later_.reserve(kMaxEvents);
    opened_.reserve(kMaxEvents);
    inputBuffer_ = std::make_unique_for_overwrite<char[]>(kInputSize);
    input_ = std::span<char>(inputBuffer_.get(), kInputSize);
  } catch (...) {
    return {"allocate epoll engine", ENOMEM};
  }
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.isOpen()) return {"epoll_create1", errno};
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeupTag;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeupFd_, &ev) != 0) return {"epoll_ctl", errno};
  return {};
}

// The queues grow as the slots do, by doubling: growing them by one block of the pool at a time
// would leave a trail of freed copies in the heap.
bool EpollEngine::reserve(std::size_t count) noexcept {
  try {
    if (slots_.size() < count) slots_.resize(count);
    if (ready_.capacity() < count) ready_.reserve(std::max(count, ready_.capacity() * 2));
    if (later_.capacity() < count) later_.reserve(std::max(count, later_.capacity() * 2));
    if (opened_.capacity() < count) opened_.reserve(std::max(count, opened_.capacity() * 2));
  } catch (...) {
    return false;
  }
  return true;
}

bool EpollEngine::listen(int listenFd) noexcept {
  listenFd_ = listenFd;
  if (listening_) return true;
  // Exclusive: a new connection wakes one waiting loop, not all of them.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.u64 = kListenerTag;
  listening_ = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listenFd, &ev) == 0;
  return listening_;
}

void EpollEngine::stopListening() noexcept {
  if (listening_) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listenFd_, nullptr);
  listening_ = false;
  acceptReady_ = false;
}

// A client sends its request as soon as it is connected, so it is usually there by the time the
// connection is accepted: the first read is tried at once, and the connection joins the epoll set
// only at the next wait, if it is still open then. One that is answered and closed in the pass
// that accepted it (a new connection per request) never costs a registration or its removal.
bool EpollEngine::open(ConnId id, int fd) noexcept {
  if (id >= slots_.size()) {
    ::close(fd);
    return false;
  }
  Slot& s = slots_[id];
  const bool queued = s.queued;  // a stale entry of the slot's last connection may still be listed
  s = Slot{};
  s.fd = fd;
  s.queued = queued;
  s.readable = true;
  if (opened_.size() < opened_.capacity()) {
    opened_.push_back(id);
    return true;
  }
  // A slot closed and opened again within one pass is listed twice: past the room reserved for
  // every connection, the connection is watched now.
  if (watch(id, s)) return true;
  ::close(fd);  // not watched (the watch limit is used up, or memory): it never opened
  const bool stillQueued = s.queued;
  s = Slot{};
  s.queued = stillQueued;
  return false;
}

// Before the wait: the connections opened since the last one, still open and not yet watched for
// an unsent tail, join the epoll set. Adding reports what is ready already, so nothing seen
// before is missed. One epoll refuses (its watch limit used up, or memory) ends at once.
void EpollEngine::watchOpened() noexcept {
  for (const ConnId id : opened_) {
    Slot& s = slots_[id];
    if (s.fd < 0 || s.watched) continue;  // closed, or reopened and listed again
    if (watch(id, s)) continue;
    s.watchRefused = true;
    schedule(id);
  }
  opened_.clear();
}

// The connection joins the epoll set for reads; false when epoll refuses it.
bool EpollEngine::watch(ConnId id, Slot& s) noexcept {
  epoll_event ev{};
  ev.events = kReadEvents;
  ev.data.u64 = id;
  s.watched = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, s.fd, &ev) == 0;
  return s.watched;
}

void EpollEngine::receive(ConnId id, Receive how) noexcept {
  Slot& s = slots_[id];
  s.want = how;
  if (how != Receive::None && s.readable) schedule(id);
}

// Nothing is held for a connection but an unsent tail: a send that ended at once leaves none.
SendReport EpollEngine::send(ConnId id, std::string& batch, AfterSend then, Receive how) noexcept {
  receive(id, how);  // only marks it: the read comes in the pass, after the send
  Slot& s = slots_[id];
  if (batch.empty()) return {SendEnd::Done, 0};
  if (s.fd < 0) {
    batch.clear();
    return {SendEnd::Failed, 0};
  }
  const bool last = then == AfterSend::End;
  std::size_t sent = 0;
  const SendResult result = sendFrom(s.fd, batch, sent, last);
  if (result == SendResult::Full) return holdTail(id, batch, sent, last);
  batch.clear();
  if (result != SendResult::Done) return {SendEnd::Failed, 0};
  if (last) shutdownWrite(id);
  return {SendEnd::Done, 0};
}

// The rest of a batch the socket could not take waits for room, held where it was built when large.
SendReport EpollEngine::holdTail(ConnId id, std::string& batch, std::size_t sent, bool last) noexcept {
  Slot& s = slots_[id];
  try {
    s.tail = std::make_unique<Tail>();
    s.tail->last = last;
    if (batch.size() - sent > kOutputBatch) {
      s.tail->bytes.swap(batch);  // a large answer is held where it was built, not copied
      s.tail->from = sent;
    } else {
      s.tail->bytes.assign(batch, sent);
    }
  } catch (...) {
    s.tail.reset();
    batch.clear();
    return {SendEnd::Failed, 0};
  }
  batch.clear();
  s.writable = false;
  if (!s.watchingWrites) {
    epoll_event ev{};
    ev.events = kReadEvents | EPOLLOUT;
    ev.data.u64 = id;
    s.watchingWrites = ::epoll_ctl(epoll_.get(), s.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s.fd, &ev) == 0;
    s.watched = s.watched || s.watchingWrites;
    if (!s.watchingWrites) {
      s.tail.reset();
      return {SendEnd::Failed, 0};
    }
  }
  return {SendEnd::Later, heldCount(heldBytes(id))};
}

void EpollEngine::shutdownWrite(ConnId id) noexcept {
  Slot& s = slots_[id];
  if (s.fd >= 0 && !s.writeShut) s.writeShut = ::shutdown(s.fd, SHUT_WR) == 0;
}

void EpollEngine::acknowledgeNow(ConnId id) noexcept {
  if (slots_[id].fd >= 0) http::acknowledgeNow(slots_[id].fd);
}

bool EpollEngine::close(ConnId id) noexcept {
  Slot& s = slots_[id];
  if (s.fd >= 0) ::close(s.fd);  // leaves the epoll set with it
  const bool queued = s.queued;
  s = Slot{};
  s.queued = queued;
  return true;
}

std::size_t EpollEngine::heldBytes(ConnId id) const noexcept {
  const Slot& s = slots_[id];
  return s.tail ? allocatedSize(sizeof(Tail)) + allocatedSize(s.tail->bytes.capacity()) : 0;
}

void EpollEngine::schedule(ConnId id) noexcept {
  Slot& s = slots_[id];
  if (s.queued) return;
  s.queued = true;
  ready_.push_back(id);  // capacity reserved for every connection
}

void EpollEngine::wait(int timeoutMillis) noexcept {
  // What was left for later comes first in the new pass, before what the kernel reports now.
  ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(cursor_));
  cursor_ = 0;
  ready_.insert(ready_.begin(), later_.begin(), later_.end());
  later_.clear();
  ++pass_;
  acceptedThisPass_ = 0;
  watchOpened();
  const int n = waitForEvents(epoll_.get(), events_, kMaxEvents, ready_.empty() ? timeoutMillis : 0);
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = events_[i];
    if (e.data.u64 == kListenerTag) {
      acceptReady_ = listening_;
    } else if (e.data.u64 == kWakeupTag) {
      wakeupReady_ = true;
    } else {
      const auto id = static_cast<ConnId>(e.data.u64);
      Slot& s = slots_[id];
      if (s.fd < 0) continue;
      if (e.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s.readable = true;
      if (e.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s.peerEnded = true;
      if (e.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) s.writable = true;
      schedule(id);
    }
  }
}

bool EpollEngine::next(IoEvent& event) noexcept {
  if (wakeupReady_) {
    wakeupReady_ = false;
    event = {kNoConn, IoKind::Wakeup, {}, 0};
    return true;
  }
  if (acceptOne(event)) return true;
  while (cursor_ < ready_.size()) {
    const ConnId id = ready_[cursor_];
    Slot& s = slots_[id];
    const Step step = s.fd >= 0 ? service(id, s, event) : Step::Done;
    if (step == Step::Event) return true;
    ++cursor_;
    if (step == Step::Later)
      later_.push_back(id);  // stays queued; capacity reserved
    else
      s.queued = false;
  }
  ready_.clear();
  cursor_ = 0;
  return false;
}

bool EpollEngine::acceptOne(IoEvent& event) noexcept {
  while (acceptReady_ && listening_ && acceptedThisPass_ < kAcceptsPerPass) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      acceptReady_ = false;
      return false;
    }
    ++acceptedThisPass_;
    event = {kNoConn, IoKind::Accepted, {}, fd >= 0 ? fd : -errno};
    return true;
  }
  return false;
}

// One step for one ready connection: the unsent tail first, then one read if it wants bytes. Its
// events leave nothing held: a read comes only once no tail is left.
EpollEngine::Step EpollEngine::service(ConnId id, Slot& s, IoEvent& event) noexcept {
  if (s.watchRefused) {
    s.watchRefused = false;
    s.readable = false;
    event = {id, IoKind::Ended, {}, -ENOSPC};  // the loop needs only that it failed
    return Step::Event;
  }
  if (s.tail && s.writable) {
    const SendResult result = sendFrom(s.fd, s.tail->bytes, s.tail->from, s.tail->last);
    if (result == SendResult::Full) {
      s.writable = false;
    } else {
      event = {id, IoKind::Sent, {}, result == SendResult::Done ? 0 : -errno};
      if (result == SendResult::Done && s.tail->last) shutdownWrite(id);
      s.tail.reset();
      return Step::Event;
    }
  }
  if (s.tail || s.want == Receive::None || !s.readable) return Step::Done;
  if (s.readPass == pass_) return Step::Later;
  return read(id, s, event);
}

EpollEngine::Step EpollEngine::read(ConnId id, Slot& s, IoEvent& event) noexcept {
  // While the server holds too much, reads are small: enough for any ordinary request, too
  // little for a crowd of long ones to claim much.
  const std::size_t want = s.want == Receive::Frugal ? kFrugalRead : input_.size();
  for (;;) {
    const ssize_t n = receiveBytes(s.fd, input_.data(), want);
    if (n > 0) {
      s.readPass = pass_;
      // A short read emptied the socket and the next arrival is reported; but a peer that has
      // finished sending gets no further report, so read on until its end of stream.
      if (static_cast<std::size_t>(n) < want && !s.peerEnded) s.readable = false;
      event = {id, IoKind::Bytes, {input_.data(), static_cast<std::size_t>(n)}, 0};
      return Step::Event;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      s.readable = false;
      return Step::Done;
    }
    s.readable = false;
    event = {id, IoKind::Ended, {}, n == 0 ? 0 : -errno};
    return Step::Event;
  }
}

}  // namespace http
