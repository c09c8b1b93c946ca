// The event loop: epoll readiness, accepting, deadlines, and the stop's sweeps.
#include "http/loop.h"

#include <cerrno>
#include <ctime>

#include <sys/eventfd.h>
#include <sys/socket.h>

namespace http {
namespace {

// epoll_event.data for the two descriptors that are not connections.
constexpr std::uint64_t kListenerTag = 0;
constexpr std::uint64_t kWakeupTag = 1;
// Connections accepted per readiness report before the loop serves the others.
constexpr int kAcceptsPerTurn = 64;
// Connection objects are allocated this many at a time and reused, never freed.
constexpr std::size_t kBlockSize = 512;
// How long a connection closed after an error keeps reading, so the peer sees the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// How often a loop with paused readers checks whether memory has been freed elsewhere.
constexpr auto kPausedPoll = std::chrono::milliseconds(50);

bool isTransientAcceptError(int code) noexcept {
  switch (code) {
    case EINTR: case EMFILE: case ENFILE: case ETIMEDOUT: case ECONNRESET: case ENOBUFS: case ENOMEM:
      return true;
    default:
      return false;
  }
}

// A connection that failed before accept could return it; Linux reports these network errors
// from accept itself, and the next connection is unaffected.
bool isSkippedAcceptError(int code) noexcept {
  switch (code) {
    case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
    case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

Loop::Loop(ServerState& server) noexcept : server_(server) {}

SysError Loop::init() noexcept {
  try {
    input_ = std::make_unique_for_overwrite<char[]>(kInputSize);  // untouched until a read
    output_.reserve(64 * 1024);
    resume_.reserve(64);
    resumeNow_.reserve(64);
    closed_.reserve(64);
  } catch (...) {
    return {"allocate loop buffers", ENOMEM};
  }
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.isOpen()) return {"epoll_create1", errno};
  wakeup_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeup_.isOpen()) return {"eventfd", errno};
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeupTag;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeup_.get(), &ev) != 0) return {"epoll_ctl", errno};
  if (server_.listenFd >= 0) {
    // Exclusive: a new connection wakes one waiting loop, not all of them.
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = kListenerTag;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, server_.listenFd, &ev) != 0) return {"epoll_ctl", errno};
    listening_ = true;
  }
  now_ = Clock::now();
  writer_.setTime(static_cast<long long>(std::time(nullptr)));
  scratch_.parser = RequestParser(server_.headLimit);
  return {};
}

void Loop::run() noexcept {
  for (;;) runOnce();
}

void Loop::runOnce(int maxWaitMillis) noexcept {
  int wait = millisUntilNext();
  if (maxWaitMillis >= 0 && (wait < 0 || wait > maxWaitMillis)) wait = maxWaitMillis;
  const int ready = ::epoll_wait(epoll_.get(), events_, kMaxEvents, wait);
  if (!manualClock_) now_ = Clock::now();  // the one clock read per iteration
  writer_.setTime(static_cast<long long>(std::time(nullptr)));
  for (int i = 0; i < ready; ++i) dispatch(events_[i]);
  // Paused readers resume one at a time, each taking its share before the next is let in, so
  // that memory freed once is not claimed by all of them at once.
  while (!paused_.empty() && !isOverHeldLimit()) {
    Connection* c = paused_.back();
    paused_.pop_back();
    c->onResume(*this);
    c->updateHeld(*this);
  }
  if (!resume_.empty()) {
    resumeNow_.swap(resume_);
    for (Connection* c : resumeNow_) {
      c->onResume(*this);
      c->updateHeld(*this);
    }
    resumeNow_.clear();
  }
  expireDeadlines();
  if (acceptPaused_ && now_ >= acceptResumeAt_ && !isShuttingDown()) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = kListenerTag;
    acceptPaused_ = false;
    listening_ = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, server_.listenFd, &ev) == 0;
    if (listening_) acceptConnections();
  }
  reapClosed();  // frees connections closed above, never earlier
}

int Loop::millisUntilNext() const noexcept {
  if (!resume_.empty()) return 0;
  // Paused readers wait for memory another loop may free: look again soon.
  const bool pollPaused = !paused_.empty();
  Clock::time_point next = Clock::time_point::max();
  if (!timeouts_.empty()) next = timeouts_.front()->deadline;
  if (!lingers_.empty() && lingers_.front()->deadline < next) next = lingers_.front()->deadline;
  if (acceptPaused_ && acceptResumeAt_ < next) next = acceptResumeAt_;
  const Clock::time_point now = manualClock_ ? now_ : Clock::now();
  if (pollPaused && now + kPausedPoll < next) next = now + kPausedPoll;
  if (next == Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  // Round up, so a wake-up never comes before the deadline it is for.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return wait > 60'000 ? 60'000 : static_cast<int>(wait);
}

void Loop::dispatch(const epoll_event& event) noexcept {
  if (event.data.u64 == kListenerTag) {
    if (listening_) acceptConnections();
    return;
  }
  if (event.data.u64 == kWakeupTag) {
    onWakeup();
    return;
  }
  auto* c = static_cast<Connection*>(event.data.ptr);
  c->onEvents(*this, event.events);
  c->updateHeld(*this);
}

void Loop::acceptConnections() noexcept {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    const int fd = ::accept4(server_.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      backoff_.reset();
      if (adopt(fd) == nullptr) ::close(fd);
      continue;
    }
    const int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK) return;
    if (isSkippedAcceptError(code)) continue;
    if (isShuttingDown()) {
      stopAccepting();
      return;
    }
    if (isTransientAcceptError(code)) {
      const auto delay = backoff_.next();
      try {
        server_.log->print("http: Accept error: " + describeAcceptError(server_.listenAddress, code) +
                           "; retrying in " + formatDelay(delay));
      } catch (...) {
      }
      pauseAccepting(delay);
      return;
    }
    stopAccepting();
    const std::lock_guard lock(server_.mutex);
    if (!server_.failed) {
      server_.failed = true;
      try {
        server_.failure = describeAcceptError(server_.listenAddress, code);
      } catch (...) {
      }
    }
    server_.changed.notify_all();
    return;
  }
}

// Stops watching the listening socket for a while: it stays readable while descriptors are
// exhausted, and watching it would spin.
void Loop::pauseAccepting(std::chrono::milliseconds delay) noexcept {
  stopAccepting();
  acceptPaused_ = true;
  acceptResumeAt_ = (manualClock_ ? now_ : Clock::now()) + delay;
}

void Loop::stopAccepting() noexcept {
  if (listening_) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, server_.listenFd, nullptr);
  listening_ = false;
  acceptPaused_ = false;
}

Connection* Loop::adopt(int fd) noexcept {
  Connection* c = allocate();
  if (c == nullptr) return nullptr;
  c->open(fd, now_, *this);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = c;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    c->abort(*this);
    return nullptr;
  }
  open_.fetch_add(1, std::memory_order_relaxed);
  if (isShuttingDown()) c->abort(*this);
  return c;
}

Connection* Loop::allocate() noexcept {
  if (free_.empty()) {
    try {
      blocks_.push_back(std::make_unique<Connection[]>(kBlockSize));
      free_.reserve(free_.size() + kBlockSize);
      closed_.reserve(blocks_.size() * kBlockSize);
      Connection* block = blocks_.back().get();
      for (std::size_t i = kBlockSize; i > 0; --i) free_.push_back(&block[i - 1]);
    } catch (...) {
      return nullptr;
    }
  }
  Connection* c = free_.back();
  free_.pop_back();
  return c;
}

// A connection is on at most one of the two lists, and `lingering` says which.
void Loop::unlinkDeadline(Connection& c) noexcept {
  (c.lingering ? lingers_ : timeouts_).unlink(c);
  c.lingering = false;
}

void Loop::armTimeout(Connection& c, Clock::time_point deadline) noexcept {
  if (c.lingering) unlinkDeadline(c);
  timeouts_.arm(c, deadline);
}

void Loop::armLinger(Connection& c) noexcept {
  unlinkDeadline(c);
  c.lingering = true;
  lingers_.arm(c, now_ + kLingerTime);
}

void Loop::watchWrites(Connection& c) noexcept {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &c;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd(), &ev);
}

void Loop::resumeLater(Connection& c) noexcept {
  try {
    resume_.push_back(&c);
  } catch (...) {
    // Without room to remember it, the connection waits for its next readiness report.
  }
}

void Loop::pauseReading(Connection& c) noexcept {
  try {
    paused_.push_back(&c);
  } catch (...) {
    // Without room to remember it, it stays paused until its read limit closes it.
  }
}

void Loop::release(Connection& c) noexcept {
  unlinkDeadline(c);
  closed_.push_back(&c);  // capacity reserved for every connection, so this cannot throw
  open_.fetch_sub(1, std::memory_order_release);
}

void Loop::expireDeadlines() noexcept {
  for (DeadlineList* list : {&timeouts_, &lingers_}) {
    while (!list->empty() && list->front()->deadline <= now_) {
      auto* c = static_cast<Connection*>(list->front());
      unlinkDeadline(*c);
      c->onDeadline(*this);  // each expired connection decides what to do
      c->updateHeld(*this);
    }
  }
}

void Loop::reapClosed() noexcept {
  if (closed_.empty()) return;
  // A connection closed during this iteration may still be on the resume list.
  const auto isClosed = [](Connection* c) { return c->state() == ConnState::Closed; };
  std::erase_if(resume_, isClosed);
  std::erase_if(paused_, isClosed);
  for (Connection* c : closed_) free_.push_back(c);
  closed_.clear();
}

void Loop::requestSweep(std::uint64_t generation) noexcept {
  sweepRequested_.store(generation, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeup_.get(), &one, sizeof one);
}

void Loop::onWakeup() noexcept {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wakeup_.get(), &count, sizeof count);
  const std::uint64_t requested = sweepRequested_.load(std::memory_order_acquire);
  if (requested == swept_.load(std::memory_order_relaxed)) return;
  sweep();
  {
    const std::lock_guard lock(server_.mutex);
    swept_.store(requested, std::memory_order_release);
  }
  server_.changed.notify_all();
}

// The stop: no more accepting here, and every idle connection closes now.
void Loop::sweep() noexcept {
  stopAccepting();
  const Clock::time_point now = manualClock_ ? now_ : Clock::now();
  DeadlineLink* link = timeouts_.front();
  while (link != nullptr) {
    auto* c = static_cast<Connection*>(link);
    link = link->next;
    if (c->isIdle(now, server_.readTimeout)) c->abort(*this);
  }
}

}  // namespace http
