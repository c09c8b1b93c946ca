// The event loop's policy (deadlines, the seam into connections, memory, accepting and its
// back-off, the hand-over between loops, the stop's sweeps) and the epoll engine. The io_uring
// engine is in loop_uring.cpp.
#include "http/loop.h"

#include <cerrno>
#include <ctime>

#include <malloc.h>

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
// How often a loop with paused readers checks whether memory has been freed elsewhere.
constexpr auto kPausedPoll = std::chrono::milliseconds(50);
// The answer batch's capacity, kept between turns; the loop's buffers beyond their kept size go
// back after the turn that grew them (a long redirect), so clients long gone leave nothing behind.
constexpr std::size_t kOutputReserve = 64 * 1024;
constexpr std::size_t kRedirectKept = 4096;
// Readiness a connection is watched for; write readiness is added while an answer waits.
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

bool isTransientAcceptError(int code) noexcept {
  switch (code) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ETIMEDOUT:
    case ECONNRESET:
    case ENOBUFS:
    case ENOMEM: return true;
    default: return false;
  }
}

// A connection that failed before accept could return it; Linux reports these network errors
// from accept itself, and the next connection is unaffected.
bool isSkippedAcceptError(int code) noexcept {
  switch (code) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM: return true;
    default: return false;
  }
}

}  // namespace

Loop::Loop(const LoopShared& shared) noexcept : shared_(shared) {}

Loop::~Loop() {
  // Sends still in flight when a loop goes away (tests end loops with clients connected): the
  // ring goes first, ending them.
  ring_.reset();
  buffers_.reset();
  for (const auto& block : blocks_) {
    for (std::size_t i = 0; i < kBlockSize; ++i) delete std::exchange(block[i].sending, nullptr);
  }
  for (std::string* buffer : sendFree_) delete buffer;
}

SysError Loop::init() noexcept {
  try {
    yielded_.reserve(64);
    yieldedNow_.reserve(64);
    closed_.reserve(64);
    inbox_.reserve(64);
    inboxNow_.reserve(64);
  } catch (...) {
    return {"allocate loop buffers", ENOMEM};
  }
  wakeup_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeup_.isOpen()) return {"eventfd", errno};
  // io_uring where the kernel offers what the engine needs; any failure means epoll, silently.
  if (initRing().code != 0) {
    ring_.reset();
    buffers_.reset();
    if (const SysError e = initEpoll(); e.code != 0) return e;
  }
  if (shared_.listenFd >= 0 && !watchListener()) return {"epoll_ctl", errno};
  now_ = Clock::now();
  writer_.setTime(static_cast<long long>(std::time(nullptr)));
  request_.parser = RequestParser(shared_.limits.headLimit);
  return {};
}

SysError Loop::initEpoll() noexcept {
  try {
    input_ = std::make_unique_for_overwrite<char[]>(kInputSize);  // untouched until a read
    output_.reserve(kOutputReserve);
  } catch (...) {
    return {"allocate loop buffers", ENOMEM};
  }
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.isOpen()) return {"epoll_create1", errno};
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeupTag;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeup_.get(), &ev) != 0) return {"epoll_ctl", errno};
  return {};
}

void Loop::run() noexcept {
  if (ring_) enableRing();  // on the thread that submits from now on
  for (;;) runOnce();
}

void Loop::runOnce(int maxWaitMillis) noexcept {
  yieldedNow_.swap(yielded_);  // those that used their share last time go after this time's events
  waitAndDispatch(maxWaitMillis);
  resumeYielded();
  resumePaused();
  expireDeadlines();  // each expired connection decides what to do
  resumeAccepting();
  reapClosed();  // frees connections closed above, never earlier
  trimAfterHighWater();
}

void Loop::waitAndDispatch(int maxWaitMillis) noexcept {
  int wait = millisUntilNext();
  if (maxWaitMillis >= 0 && (wait < 0 || wait > maxWaitMillis)) wait = maxWaitMillis;
  if (ring_ && (ringEnabled_ || enableRing())) {
    waitForCompletions(wait);
    return;
  }
  const int ready = ::epoll_wait(epoll_.get(), events_, kMaxEvents, wait);
  if (!manualClock_) now_ = Clock::now();  // the one clock read per iteration
  writer_.setTime(static_cast<long long>(std::time(nullptr)));
  for (int i = 0; i < ready; ++i) dispatch(events_[i]);
}

int Loop::millisUntilNext() const noexcept {
  if (!yieldedNow_.empty()) return 0;
  Clock::time_point next = Clock::time_point::max();
  if (!timeouts_.empty()) next = timeouts_.front()->deadline;
  if (!drains_.empty() && drains_.front()->deadline < next) next = drains_.front()->deadline;
  if (acceptPaused_ && acceptResumeAt_ < next) next = acceptResumeAt_;
  const Clock::time_point now = currentTime();
  // Paused readers wait for memory another loop may free: look again soon.
  if (!paused_.empty() && now + kPausedPoll < next) next = now + kPausedPoll;
  if (next == Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  // Round up, so a wake-up never comes before the deadline it is for.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return wait > 60'000 ? 60'000 : static_cast<int>(wait);
}

// Readiness becomes one call: a connection always flushes what it owes before it reads, so one
// call serves every kind of readiness reported together.
void Loop::dispatch(const epoll_event& event) noexcept {
  if (event.data.u64 == kListenerTag) {
    if (listening_) acceptConnections();
    return;
  }
  if (event.data.u64 == kWakeupTag) {
    onWakeup();
    return;
  }
  Connection& c = *static_cast<Connection*>(event.data.ptr);
  if (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
    drive(c, &Connection::onPeerClosed);
  else if (event.events & EPOLLIN)
    drive(c, &Connection::onReadable);
  else
    drive(c, &Connection::onWritable);
}

// Paused readers resume one at a time, oldest first, each taking its share before the next is let
// in, so that memory freed once is not claimed by all of them at once.
void Loop::resumePaused() noexcept {
  while (!paused_.empty() && !shared_.memory.isOver()) {
    Connection* c = paused_.front();
    paused_.pop_front();
    c->paused = false;
    drive(*c, &Connection::onResume);
  }
}

void Loop::resumeYielded() noexcept {
  for (Connection* c : yieldedNow_) {
    c->yielded = false;
    drive(*c, &Connection::onResume);
  }
  yieldedNow_.clear();
}

void Loop::expireDeadlines() noexcept {
  for (DeadlineList* list : {&timeouts_, &drains_}) {
    while (!list->empty() && list->front()->deadline <= now_) {
      auto* c = static_cast<Connection*>(list->front());
      // A send queued in this iteration has not reached the kernel yet: its connection is judged
      // after the next wait has submitted it (which then does not wait).
      if (c->sending != nullptr && c->sendQueuedIn == iteration_) break;
      DeadlineList::remove(*c);
      drive(*c, &Connection::onDeadline);
    }
  }
}

void Loop::reapClosed() noexcept {
  if (closed_.empty()) return;
  // A connection closed during this iteration may still be on the resume lists.
  const auto isClosed = [](Connection* c) { return c->state() == ConnState::Closed; };
  std::erase_if(yielded_, isClosed);
  std::erase_if(paused_, isClosed);
  for (Connection* c : closed_) {
    // With io_uring, the object is reused only once no request of its connection is in flight.
    if (c->receiving || c->sending != nullptr) {
      c->retiring = true;
    } else {
      closeDescriptor(*c);
      free_.push_back(c);
    }
  }
  closed_.clear();
}

// ---- The seam: every call into a connection goes through here ----

void Loop::releaseLargeBuffers() noexcept {
  if (redirect_.location.capacity() > kRedirectKept) std::string().swap(redirect_.location);
  if (redirect_.path.capacity() > kRedirectKept) std::string().swap(redirect_.path);
  const std::size_t capacity = output_.capacity();
  if (ring_) {
    // The batch goes out in the send buffers, which come back through the loop's free list.
    if (capacity > kOutputReserve * 2) std::string().swap(output_);
    return;
  }
  if (capacity < kOutputReserve || capacity > kOutputReserve * 2) {
    // A large answer grew the batch, or its buffer went to the connection that holds it.
    std::string fresh;
    try {
      fresh.reserve(kOutputReserve);
    } catch (...) {
    }
    output_.swap(fresh);
  }
}

// Memory freed after a crowd stays with the allocator, spread over the threads' arenas; once the
// connections hold little again, what is free goes back to the system. Rare: after a high water.
void Loop::trimAfterHighWater() noexcept {
  MemoryBudget& memory = shared_.memory;
  if (!memory.highWater.load(std::memory_order_relaxed)) return;
  if (memory.held.load(std::memory_order_relaxed) > memory.limit / 64) return;
  if (memory.highWater.exchange(false, std::memory_order_relaxed)) ::malloc_trim(0);
}

Turn Loop::turnFor(const Connection& c) noexcept {
  return Turn{now_,
              {input_.get(), input_ ? kInputSize : 0},  // epoll only
              output_,
              request_,
              writer_,
              shared_.router,
              redirect_,
              shared_.limits,
              shared_.memory,
              c.countedBytes,
              shared_.stopping.load(std::memory_order_relaxed),
              ring_ != nullptr};
}

// What a connection asked for after a call: its memory counted, its deadline on the list its state
// uses, the readiness it waits for, the queue it wants, and its release once closed.
void Loop::apply(Connection& c, const Next& next) noexcept {
  settleMemory(c);
  const bool busy = next.state != ConnState::Closing && next.state != ConnState::Closed;
  if (c.countedOpen && !busy) {
    // Its last answer has left: a stop no longer waits for it, though it may still drain.
    c.countedOpen = false;
    open_.fetch_sub(1, std::memory_order_release);
  }
  if (next.state == ConnState::Closed) {
    DeadlineList::remove(c);
    closed_.push_back(&c);  // capacity reserved for every connection, so this cannot throw
    assigned_.fetch_sub(1, std::memory_order_relaxed);
    if (ring_) applyRing(c, next);
    return;
  }
  (next.state == ConnState::Closing ? drains_ : timeouts_).arm(c, next.deadline);
  if (!ring_ && next.wantsWrites && !c.watchingWrites) {
    // Edge-triggered, so staying watched for writes afterwards costs nothing.
    epoll_event ev{};
    ev.events = kReadEvents | EPOLLOUT;
    ev.data.ptr = &c;
    c.watchingWrites = ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd(), &ev) == 0;
  }
  try {
    if (next.then == Then::AnotherTurn && !c.yielded) {
      yielded_.push_back(&c);
      c.yielded = true;
    } else if (next.then == Then::Paused && !c.paused) {
      paused_.push_back(&c);
      c.paused = true;
    }
  } catch (...) {
    // Without room to remember it, the connection waits for its next readiness or its deadline.
  }
  if (ring_) applyRing(c, next);
}

void Loop::settleMemory(Connection& c) noexcept {
  const std::size_t held = c.heldBytes();
  if (held == c.countedBytes) return;
  MemoryBudget& memory = shared_.memory;
  const std::size_t total =
      memory.held.fetch_add(held - c.countedBytes, std::memory_order_relaxed);  // wraps to subtract
  if (held > c.countedBytes && total > memory.limit / 4) memory.highWater.store(true, std::memory_order_relaxed);
  c.countedBytes = held;
}

std::string_view Loop::brokenInvariant() const noexcept {
  if (request_.isMidRequest()) return "the shared request is not clean after a turn";
  for (const auto& block : blocks_) {
    for (std::size_t i = 0; i < kBlockSize; ++i) {
      const Connection& c = block[i];
      if (c.state() == ConnState::Closed) {
        if (c.list != nullptr) return "a closed connection is on a deadline list";
        if (c.countedBytes != 0) return "a closed connection still counts memory";
        continue;
      }
      if (c.countedBytes != c.heldBytes()) return "the bytes counted for a connection differ from those it holds";
      if (c.list != (c.state() == ConnState::Closing ? &drains_ : &timeouts_)) {
        return "a connection is not on the deadline list of its state";
      }
    }
  }
  return {};
}

// ---- Accepting ----

Connection* Loop::adopt(int fd) noexcept {
  Connection* c = shared_.stopping.load(std::memory_order_relaxed) ? nullptr : allocate();
  if (c == nullptr) {
    ::close(fd);
    return nullptr;
  }
  epoll_event ev{};
  ev.events = kReadEvents;
  ev.data.ptr = c;
  if (!ring_ && ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    // Not watched (the watch limit is used up, or memory): the connection never opened.
    ::close(fd);
    free_.push_back(c);
    return nullptr;
  }
  static_cast<LoopSlot&>(*c) = LoopSlot{};
  c->countedOpen = true;
  open_.fetch_add(1, std::memory_order_relaxed);
  assigned_.fetch_add(1, std::memory_order_relaxed);
  Turn turn = turnFor(*c);
  apply(*c, c->open(turn, fd));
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

void Loop::acceptConnections() noexcept {
  AcceptBackoff& backoff = shared_.backoff;
  if (backoff.isPaused(now_)) {
    // Another loop's accept failed: this one waits until the same moment.
    pauseAccepting(backoff.resumeAt());
    return;
  }
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    const int fd = ::accept4(shared_.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      backoff.succeed();
      placeAccepted(fd);
      continue;
    }
    const int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK) return;
    if (!onAcceptError(code)) return;
  }
}

void Loop::placeAccepted(int fd) noexcept {
  Loop& to = leastLoaded();
  if (&to == this)
    adopt(fd);
  else
    to.handOver(fd);
}

bool Loop::onAcceptError(int code) noexcept {
  if (isSkippedAcceptError(code)) return true;
  if (shared_.stopping.load(std::memory_order_relaxed)) {
    stopAccepting();
    return false;
  }
  if (isTransientAcceptError(code)) {
    const auto delay = shared_.backoff.fail(currentTime());
    if (delay.count() > 0) {
      try {
        shared_.log.print("http: Accept error: " + describeAcceptError(shared_.listenAddress, code) + "; retrying in " +
                          formatDelay(delay));
      } catch (...) {
      }
    }
    pauseAccepting(shared_.backoff.resumeAt());
    return false;
  }
  stopAccepting();
  const std::lock_guard lock(shared_.reports.mutex);
  if (!shared_.reports.failed) {
    shared_.reports.failed = true;
    try {
      shared_.reports.failure = describeAcceptError(shared_.listenAddress, code);
    } catch (...) {
    }
  }
  shared_.reports.changed.notify_all();
  return false;
}

// The loop serving the fewest connections, this one when it is among them: long-lived connections
// spread over every loop however the kernel wakes them to accept.
Loop& Loop::leastLoaded() noexcept {
  Loop* best = this;
  if (shared_.loops == nullptr) return *best;
  std::uint32_t fewest = load();
  for (Loop* other : *shared_.loops) {
    const std::uint32_t n = other->load();
    if (n < fewest) {
      best = other;
      fewest = n;
    }
  }
  return *best;
}

void Loop::handOver(int fd) noexcept {
  bool wasEmpty = false;
  {
    const std::lock_guard lock(inboxMutex_);
    try {
      wasEmpty = inbox_.empty();
      inbox_.push_back(fd);
    } catch (...) {
      ::close(fd);  // no room to pass it on: the client sees its connection closed
      return;
    }
    handedOver_.fetch_add(1, std::memory_order_relaxed);
  }
  if (!wasEmpty) return;  // a wakeup is already on its way
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeup_.get(), &one, sizeof one);
}

void Loop::adoptHandedOver() noexcept {
  {
    const std::lock_guard lock(inboxMutex_);
    if (inbox_.empty()) return;
    inboxNow_.swap(inbox_);
    handedOver_.fetch_sub(static_cast<std::uint32_t>(inboxNow_.size()), std::memory_order_relaxed);
  }
  for (const int fd : inboxNow_) adopt(fd);
  inboxNow_.clear();
}

// Stops watching the listening socket until `until`: it stays readable while descriptors are
// exhausted, and watching it would spin.
void Loop::pauseAccepting(Clock::time_point until) noexcept {
  stopAccepting();
  acceptPaused_ = true;
  acceptResumeAt_ = until;
}

void Loop::resumeAccepting() noexcept {
  if (!acceptPaused_ || now_ < acceptResumeAt_ || shared_.stopping.load(std::memory_order_relaxed)) return;
  acceptPaused_ = false;
  if (watchListener() && !ring_) acceptConnections();
}

bool Loop::watchListener() noexcept {
  if (ring_) {
    listening_ = true;
    armAccept();
    return true;
  }
  // Exclusive: a new connection wakes one waiting loop, not all of them.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.u64 = kListenerTag;
  listening_ = ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, shared_.listenFd, &ev) == 0;
  return listening_;
}

void Loop::stopAccepting() noexcept {
  if (ring_) {
    cancelAccept();
  } else if (listening_) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, shared_.listenFd, nullptr);
  }
  listening_ = false;
  acceptPaused_ = false;
}

// ---- The stop ----

void Loop::requestSweep(std::uint64_t generation) noexcept {
  sweepRequested_.store(generation, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeup_.get(), &one, sizeof one);
}

void Loop::onWakeup() noexcept {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wakeup_.get(), &count, sizeof count);
  adoptHandedOver();
  const std::uint64_t requested = sweepRequested_.load(std::memory_order_acquire);
  if (requested == swept_.load(std::memory_order_relaxed)) return;
  sweep();
  {
    const std::lock_guard lock(shared_.reports.mutex);
    swept_.store(requested, std::memory_order_release);
  }
  shared_.reports.changed.notify_all();
}

// No more accepting here, and every idle connection closes now.
void Loop::sweep() noexcept {
  stopAccepting();
  for (DeadlineLink* link = timeouts_.front(); link != nullptr;) {
    auto* c = static_cast<Connection*>(link);
    link = link->next;
    drive(*c, &Connection::onStop);
  }
}

}  // namespace http
