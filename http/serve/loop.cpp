// The event loop's policy: the seam into connections, deadlines, memory, accepting and its
// back-off, the hand-over between loops, the stop's sweeps and the reaping. Its engine does the
// I/O (engine.h).
#include "http/serve/loop.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <malloc.h>

#include <sys/eventfd.h>
#include <unistd.h>

namespace http {
namespace {

// How often a loop with paused readers checks whether memory has been freed elsewhere.
constexpr auto kPausedPoll = std::chrono::milliseconds(50);
// The loop's buffers beyond their kept size go back after the turn that grew them (a long
// redirect), so clients long gone leave nothing behind: the answer batch beyond this capacity.
constexpr std::size_t kOutputBatchMost = 128 * 1024;
constexpr std::size_t kRedirectKept = 4096;
// A loop passes new connections on once it serves more than 1/kBalanceShare above the least
// loaded one.
constexpr std::uint32_t kBalanceShare = 32;
// Each closed connection adds two to a loop's turnover and each accept takes one away, up to
// this: a loop whose connections come and go stays turning over; one whose crowd stays put, or
// that has just started, does not.
constexpr std::uint32_t kTurnoverKept = 64;
// What a loop's memory counts may change by before the server's total hears of it.
constexpr std::ptrdiff_t kHeldChangeKept = 16 * 1024;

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

// What the loop counts for one connection, in the 32 bits its entry keeps. A connection holds at
// most its head limit, a share of unparsed bytes and one answer batch (a long redirect is built
// only within the memory limit): far below 4 GiB for any head limit a server would be given.
// Beyond that the count stops at the most it can hold, and is kept and given back as that.
std::uint32_t countable(std::size_t held) noexcept {
  return held < UINT32_MAX ? static_cast<std::uint32_t>(held) : UINT32_MAX;
}

// "accept tcp [::]:8080: accept4: Too many open files": an accept failure in words.
std::string describeAcceptError(const std::string& listenAddress, int code) {
  std::string text = "accept tcp ";
  text.append(listenAddress).append(": accept4: ").append(std::strerror(code));
  return text;
}

}  // namespace

Loop::Loop(const LoopShared& shared) noexcept
    : shared_(shared), turn_{now_,           output_,   request_,       writer_,
                             shared_.router, redirect_, shared_.limits, shared_.memory} {}

// The engine goes first: it ends what is still in flight before the pool it names goes.
Loop::~Loop() { engine_.reset(); }

SysError Loop::init() noexcept {
  try {
    inbox_.reserve(64);
    inboxNow_.reserve(64);
  } catch (...) {
    return {"allocate loop buffers", ENOMEM};
  }
  wakeup_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeup_.isOpen()) return {"eventfd", errno};
  SysError error;
  engine_ = makeEngine(wakeup_.get(), error);
  if (!engine_) return error;
  try {
    output_.reserve(engine_->traits().batchKept);
  } catch (...) {
    return {"allocate loop buffers", ENOMEM};
  }
  if (shared_.listenFd >= 0 && !watchListener()) return {"watch the listening socket", errno};
  now_ = Clock::now();
  nowTick_ = tickOf(now_);
  turn_.now = now_;
  turn_.nowTick = nowTick_;
  writer_.setTime(static_cast<long long>(std::time(nullptr)));
  request_.parser = RequestParser(shared_.limits.headLimit, &targetReserve_);
  return {};
}

void Loop::run() noexcept {
  for (;;) runOnce();
}

void Loop::runOnce(int maxWaitMillis) noexcept {
  int wait = millisUntilNext();
  if (maxWaitMillis >= 0 && (wait < 0 || wait > maxWaitMillis)) wait = maxWaitMillis;
  engine_->wait(wait);
  if (!manualClock_) {
    now_ = Clock::now();  // the one clock read per iteration
    nowTick_ = tickOf(now_);
    turn_.now = now_;
    turn_.nowTick = nowTick_;
  }
  writer_.setTime(static_cast<long long>(std::time(nullptr)));
  takeEvents();
  // Most iterations have none of the rare work below: one test each time.
  if (rareWork_ && (!waiting_.empty() || !paused_.empty())) resumePaused();
  expireDeadlines();  // each expired connection decides what to do
  if (rareWork_) {
    resumeAccepting();
    reapClosed();  // frees connections closed above, never earlier
  }
  releaseLargeBuffers();
  publishHeld();
  if (rareWork_) settleRareWork();
  trimAfterHighWater();
}

// The claims of readers let in go back once their bytes are counted; the sweep's mark goes once
// the server is below its limit; the flag stays while anything is left.
[[gnu::noinline]] void Loop::settleRareWork() noexcept {
  if (admittedBefore_ != 0) shared_.memory.unclaim(admittedBefore_);
  admittedBefore_ = std::exchange(admitted_, 0);
  if (readersPaused_ && !shared_.memory.isOver()) readersPaused_ = false;
  rareWork_ = !waiting_.empty() || !paused_.empty() || acceptPaused_ || closed_ != kNoConn || admittedBefore_ != 0 ||
              readersPaused_ || reserveCounted_ != 0;
}

int Loop::millisUntilNext() const noexcept {
  // The iteration's clock reading: a wait computed from it ends no earlier than the deadline.
  const Clock::time_point now = now_;
  std::int64_t wait = -1;  // without limit
  const auto until = [&wait](std::int64_t millis) {
    if (millis < 0) millis = 0;
    if (wait < 0 || millis < wait) wait = millis;
  };
  // A deadline is due once the clock's millisecond reaches its own, so waiting the difference of
  // the two never wakes before it.
  const Tick nowTick = nowTick_;
  for (const DeadlineList* list : {&timeouts_, &drains_}) {
    if (!list->empty()) until(ticksBetween(nowTick, entry(list->front()).deadline));
  }
  if (rareWork_) {
    // Round up, so a wake-up never comes before the moment it is for.
    if (acceptPaused_) until(std::chrono::ceil<std::chrono::milliseconds>(acceptResumeAt_ - now).count());
    // Paused readers and waiting heads wait for memory another loop may free: look again soon.
    if (!paused_.empty() || !waiting_.empty()) until(kPausedPoll.count());
    if (reserveCounted_ != 0) until(ticksBetween(nowTick, reserveUntil_));  // its release
  }
  return wait > 60'000 ? 60'000 : static_cast<int>(wait);
}

void Loop::takeEvents() noexcept {
  IoEvent event;
  while (engine_->next(event)) dispatch(event);
}

// Each event becomes one call on its connection, or the loop's own business.
void Loop::dispatch(const IoEvent& event) noexcept {
  switch (event.kind) {
    case IoKind::Bytes: {
      Entry& e = entry(event.id);
      const bool sends = drive(e, event.held, [&](Connection& c, Turn& t) { return c.onBytes(t, event.bytes); });
      // A read that leaves nothing to send (part of a request, empty lines before one, the end of
      // a body): its client may hold what follows back until these bytes are acknowledged, which
      // the socket would otherwise delay, waiting for an answer to carry the acknowledgement.
      const ConnState state = e.conn.state();
      if (!sends && (state == ConnState::Reading || state == ConnState::New || state == ConnState::Idle))
        engine_->acknowledgeNow(event.id);
      break;
    }
    case IoKind::Ended:
      drive(entry(event.id), event.held, [&](Connection& c, Turn& t) { return c.onEnded(t, event.result != 0); });
      break;
    case IoKind::Sent:
      drive(
          entry(event.id), event.held, [&](Connection& c, Turn& t) { return c.onSent(t, event.result == 0); }, true);
      break;
    case IoKind::Released: onReleased(entry(event.id), event.held); break;
    case IoKind::Accepted: onAccepted(event.result); break;
    case IoKind::Wakeup: onWakeup(); break;
  }
}

// Heads waiting for room to build their answers go first, oldest first, each once its claim is
// granted (its own bytes count as room: they go once it is answered). Paused readers then resume
// one at a time, oldest first, each claiming what its next read may add, so that memory freed once
// is not claimed by all of them at once.
void Loop::resumePaused() noexcept {
  MemoryBudget& memory = shared_.memory;
  for (std::size_t n = waiting_.size(); n > 0 && !waiting_.empty(); --n) {
    Entry* e = waiting_.front();
    waiting_.pop_front();
    e->paused = false;
    drive(*e, [](Connection& c, Turn& t) { return c.onResume(t); });
    if (e->paused) {
      // Still no room: it keeps its place at the front, and those behind it wait their turn.
      if (!waiting_.empty() && waiting_.back() == e) {
        waiting_.pop_back();
        waiting_.push_front(e);
      }
      break;
    }
  }
  // Each reader at most once per iteration: one that pauses again goes to the back for the next.
  for (std::size_t n = paused_.size(); n > 0 && !paused_.empty() && waiting_.empty(); --n) {
    Entry* e = paused_.front();
    const std::size_t cost = e->conn.resumeCost();
    if (!memory.tryClaim(cost)) break;
    admitted_ += cost;
    paused_.pop_front();
    e->paused = false;
    drive(*e, [](Connection& c, Turn& t) { return c.onResume(t); });
  }
}

void Loop::expireDeadlines() noexcept {
  // Most iterations have no deadline due: two comparisons.
  const Tick nowTick = nowTick_;
  const auto isDue = [&](const DeadlineList& list) {
    return !list.empty() && ticksBetween(nowTick, entry(list.front()).deadline) <= 0;
  };
  if (isDue(timeouts_)) expire(timeouts_);
  if (isDue(drains_)) expire(drains_);
}

void Loop::expire(DeadlineList& list) noexcept {
  const Tick nowTick = nowTick_;
  while (!list.empty() && ticksBetween(nowTick, entry(list.front()).deadline) <= 0) {
    Entry& e = entry(list.front());
    // A send queued in this iteration has not reached the kernel yet: its connection is judged
    // after the next wait has submitted it (which then does not wait).
    if (engine_->traits().queuesSends && engine_->sendQueued(e.id)) break;
    list.unlink(links(), e.id);
    drive(e, [](Connection& c, Turn& t) { return c.onDeadline(t); });
  }
}

void Loop::reapClosed() noexcept {
  if (closed_ == kNoConn) return;
  // A connection closed during this iteration may still be on a pause list.
  const auto isClosed = [](Entry* e) { return e->conn.state() == ConnState::Closed; };
  std::erase_if(waiting_, isClosed);
  std::erase_if(paused_, isClosed);
  for (ConnId id = std::exchange(closed_, kNoConn); id != kNoConn;) {
    Entry& e = entry(id);
    id = e.next;
    e.next = kNoConn;
    e.list = 0;
    e.paused = false;
    e.reaped = true;
    if (e.released) pushFree(e);
  }
}

// The engine is done with a closed connection's slot: it goes back once reaped.
void Loop::onReleased(Entry& e, std::size_t engineHeld) noexcept {
  e.released = true;
  settleMemory(e, engineHeld);
  if (e.reaped) pushFree(e);
}

// A deadline already passed is armed at now, and none lies further ahead than a limit, which
// limitTicks() keeps within kFarthestTick: every deadline on a list is then within kFarthestTick
// of the clock, where ticks tell earlier from later.
void Loop::armDeadline(Entry& e, DeadlineList& list, Tick deadline) noexcept {
  if (ticksBetween(nowTick_, deadline) < 0) deadline = nowTick_;
  if (e.list != list.tag()) removeDeadline(e);
  list.arm(links(), e.id, deadline);
}

void Loop::removeDeadline(Entry& e) noexcept {
  if (e.list == kOnTimeouts) timeouts_.unlink(links(), e.id);
  if (e.list == kOnDrains) drains_.unlink(links(), e.id);
}

// ---- The seam: every call into a connection goes through here ----

// After an iteration whose turns grew one of the loop's buffers past what it keeps, or took the
// batch's buffer away (to an unsent tail): they go back to their kept sizes. The check is all an
// iteration pays.
[[gnu::always_inline]] inline void Loop::releaseLargeBuffers() noexcept {
  const std::size_t capacity = output_.capacity();
  const bool kept = reserveCounted_ == 0 && !targetReserve_.isHeld() && capacity <= kOutputBatchMost &&
                    capacity >= engine_->traits().batchKept && redirect_.capacity() <= kRedirectKept;
  if (!kept) [[unlikely]]
    restoreKeptBuffers();
}

[[gnu::noinline]] void Loop::restoreKeptBuffers() noexcept {
  if (reserveCounted_ != 0 || targetReserve_.isHeld()) {
    settleReserve();
    if (ticksBetween(nowTick_, reserveUntil_) <= 0) {
      targetReserve_.release();  // no long target came for it
      settleReserve();
    }
  }
  const std::size_t capacity = output_.capacity();
  const std::size_t kept = engine_->traits().batchKept;
  const bool batchOff = capacity > kOutputBatchMost || capacity < kept;
  if (!batchOff && redirect_.capacity() <= kRedirectKept) return;
  if (redirect_.capacity() > kRedirectKept) redirect_.release();
  if (!batchOff) return;
  std::string fresh;
  try {
    fresh.reserve(kept);
  } catch (...) {
  }
  output_.swap(fresh);
}

// Memory freed after a crowd stays with the allocator, spread over the threads' arenas; once the
// connections hold little again, what is free goes back to the system. Rare: after a high water.
void Loop::trimAfterHighWater() noexcept {
  MemoryBudget& memory = shared_.memory;
  if (!memory.highWater.load(std::memory_order_relaxed)) return;
  if (memory.held.load(std::memory_order_relaxed) > memory.limit / 64) return;
  if (memory.highWater.exchange(false, std::memory_order_relaxed)) ::malloc_trim(0);
}

template <class Call>
bool Loop::drive(Entry& e, std::size_t engineHeld, Call call, bool sent) noexcept {
  if (e.conn.state() == ConnState::Closed) return false;
  Turn& turn = turnFor(e, engineHeld);
  const Next next = call(e.conn, turn);
  apply(e, next, turn, engineHeld, sent);
  // The turn may have given the reserve a long target's mapping or taken it. Checked here, once a
  // turn, so that the count above stays small enough to be inlined where it is used.
  if (reserveCounted_ != 0 || targetReserve_.isHeld()) [[unlikely]]
    settleReserve();
  if (turn.claimed != 0) {
    // A long answer was built: the space that built it goes back at once, the answer is counted
    // where it lies now, and the claim that let it be built goes back too.
    restoreKeptBuffers();
    publishHeld();
    shared_.memory.unclaim(turn.claimed);
  }
  return next.sends;
}

// The loop's one Turn, lent to each call: what is counted for the connection itself
// (`engineHeld`, what its engine slot holds now, does not change during a call) and the stop flag
// are the call's, the clock the iteration's.
Turn& Loop::turnFor(const Entry& e, std::size_t engineHeld) noexcept {
  Turn& turn = turn_;
  turn.counted = e.counted > engineHeld ? e.counted - engineHeld : 0;
  turn.stopping = shared_.stopping.load(std::memory_order_relaxed);
  turn.claimed = 0;
  return turn;
}

// What a connection asked for after a call: the engine told what to send and how to receive, in
// one call, its memory counted, its deadline on the list its state uses, the queue it wants, and
// its release once closed. A batch the kernel takes whole at once is reported to the connection
// in the same turn, so a kept-alive request costs one turn where the send does not have to wait;
// the engine hears again only if the connection then wants something else.
[[gnu::always_inline]] inline void Loop::apply(Entry& e, Next next, Turn& turn, std::size_t engineHeld,
                                               bool sent) noexcept {
  Engine& engine = *engine_;
  Receive how = next.state == ConnState::Closed ? Receive::None : receiveFor(next);
  // A Sent event that leaves nothing to send and the receive as it was: nothing for the engine.
  const bool engineKnows = sent && !next.sends && how == e.asked;
  if (next.state != ConnState::Closed && !engineKnows) {
    for (;;) {
      e.asked = how;
      const SendReport report = engine.send(e.id, output_, next.afterSend, how);
      engineHeld = report.held;
      if (!next.sends || report.end == SendEnd::Later) break;
      next = e.conn.onSent(turn, report.end == SendEnd::Done);
      if (next.state == ConnState::Closed) break;
      const Receive again = receiveFor(next);
      if (!next.sends && again == how) break;
      how = again;
    }
  }
  const bool busy = next.state != ConnState::Closing && next.state != ConnState::Closed;
  if (e.countedOpen && !busy) {
    // Its last answer has left: a stop no longer waits for it, though it may still drain.
    e.countedOpen = false;
    open_.fetch_sub(1, std::memory_order_release);
  }
  if (next.state == ConnState::Closed) {
    removeDeadline(e);
    e.next = closed_;
    e.list = kOnClosed;
    closed_ = e.id;
    rareWork_ = true;
    assigned_.fetch_sub(1, std::memory_order_relaxed);
    turnover_ = std::min(turnover_ + 2, kTurnoverKept);
    e.released = engine.close(e.id);
    settleMemory(e, engine.heldBytes(e.id));
    return;
  }
  if (next.shutsWrite) engine.shutdownWrite(e.id);
  armDeadline(e, next.state == ConnState::Closing ? drains_ : timeouts_, next.deadline);
  if (next.then == Then::Paused) queuePaused(paused_, e);
  if (next.then == Then::AwaitsMemory) queuePaused(waiting_, e);
  settleMemory(e, engineHeld);
}

void Loop::queuePaused(std::deque<Entry*>& queue, Entry& e) noexcept {
  if (e.paused) return;
  try {
    queue.push_back(&e);
    e.paused = true;
    rareWork_ = true;
  } catch (...) {
    // Without room to remember it, the connection waits for its deadline.
  }
}

// While the server holds too much, bytes come in small pieces. A reader given a stream is one
// the last sweep of the readers (pauseReaders) did not see: the next crossing of the limit sweeps
// again, even within the iteration, or it would take a full read past the limit before its own
// turn told it to stop, and so would every reader streamed while the total was briefly below.
Receive Loop::receiveFor(const Next& next) noexcept {
  if (!next.wantsBytes) return Receive::None;
  if (shared_.memory.isOver()) return Receive::Frugal;
  readersPaused_ = false;
  return Receive::Stream;
}

// A connection's count changes at once; the server's total, which every loop writes, takes the
// loop's changes once per iteration, or sooner when they add up: a kept-alive request's answer,
// counted when sent and uncounted when gone, then costs the shared total nothing.
void Loop::settleMemory(Entry& e, std::size_t engineHeld) noexcept {
  const std::size_t held = countable(e.conn.heldBytes() + engineHeld);
  if (held == e.counted) return;
  heldChange_ += held - e.counted;  // wraps to subtract
  e.counted = static_cast<std::uint32_t>(held);
  const auto change = static_cast<std::ptrdiff_t>(heldChange_);
  if (change > kHeldChangeKept || change < -kHeldChangeKept) publishHeld();
}

// A connection's turn may have given a long target's mapping to the reserve, or taken it. The
// reserve is kept for one read limit, and only while the server holds less than its limit: under
// a crowd of long targets every byte goes to the requests.
[[gnu::noinline]] void Loop::settleReserve() noexcept {
  if (shared_.memory.isOver()) targetReserve_.release();
  const std::size_t held = targetReserve_.heldBytes();
  if (held == reserveCounted_) return;
  heldChange_ += held - reserveCounted_;  // wraps to subtract
  reserveCounted_ = held;
  rareWork_ = rareWork_ || held != 0;
  reserveUntil_ = nowTick_ + limitTicks(shared_.limits.readTimeout);
}

void Loop::publishHeld() noexcept {
  if (heldChange_ == 0) return;
  MemoryBudget& memory = shared_.memory;
  const std::size_t change = std::exchange(heldChange_, 0);
  const std::size_t total = memory.held.fetch_add(change, std::memory_order_relaxed) + change;
  if (static_cast<std::ptrdiff_t>(change) > 0 && total > memory.limit / 4) {
    memory.highWater.store(true, std::memory_order_relaxed);
  }
  if (static_cast<std::ptrdiff_t>(change) > 0 && !readersPaused_ && total > memory.limit) pauseReaders();
}

// The limit was crossed: every large unfinished request here stops reading at once and waits its
// turn with the paused ones, and the others, new connections among them, read small pieces. Left streaming, each would
// go on taking what its socket holds until its next turn told it to stop, and a crowd of them would overrun the limit
// by that much each.
void Loop::pauseReaders() noexcept {
  readersPaused_ = true;
  rareWork_ = true;
  targetReserve_.release();
  settleReserve();
  for (const auto& block : blocks_) {
    for (std::size_t i = 0; i < kBlockSize; ++i) {
      Entry& e = block[i];
      const ConnState state = e.conn.state();
      if (e.paused || (state != ConnState::Reading && state != ConnState::New)) continue;
      if (state == ConnState::Reading && e.conn.heldBytes() >= kFrugalRead) {
        e.asked = Receive::None;
        engine_->receive(e.id, Receive::None);
        queuePaused(paused_, e);
      } else {
        e.asked = Receive::Frugal;
        engine_->receive(e.id, Receive::Frugal);  // a read already asked for becomes a small one
      }
    }
  }
}

std::size_t Loop::heldBytes(ConnId id) const noexcept { return entry(id).conn.heldBytes() + engine_->heldBytes(id); }

std::string_view Loop::brokenInvariant() const noexcept {
  if (!request_.isPristine()) return "the shared request is not clean after a turn";
  if (reserveCounted_ != targetReserve_.heldBytes()) return "the kept mapping is not counted as it holds";
  for (const auto& block : blocks_) {
    for (std::size_t i = 0; i < kBlockSize; ++i) {
      const Entry& e = block[i];
      if (e.conn.state() == ConnState::Closed) {
        if (e.list == kOnTimeouts || e.list == kOnDrains) return "a closed connection is on a deadline list";
        if (e.counted != countable(engine_->heldBytes(e.id)))
          return "a closed connection counts memory its engine does not hold";
        continue;
      }
      if (!e.countedOpen && e.conn.state() != ConnState::Closing) return "a busy connection is not counted open";
      if (e.counted != countable(heldBytes(e.id)))
        return "the bytes counted for a connection differ from those it holds";
      if (e.list != (e.conn.state() == ConnState::Closing ? kOnDrains : kOnTimeouts)) {
        return "a connection is not on the deadline list of its state";
      }
    }
  }
  return {};
}

// ---- Accepting ----

ConnId Loop::adopt(int fd) noexcept {
  // Also during a stop: what a loop adopts then was in a listening queue when the stop began.
  Entry* e = allocate();
  if (e == nullptr) {
    ::close(fd);
    return kNoConn;
  }
  if (!engine_->open(e->id, fd)) {
    // Refused by the engine (a watch limit used up, or memory) and closed: it never opened.
    pushFree(*e);
    return kNoConn;
  }
  e->counted = 0;
  e->countedOpen = true;
  e->paused = false;
  e->reaped = false;
  e->released = false;
  open_.fetch_add(1, std::memory_order_relaxed);
  assigned_.fetch_add(1, std::memory_order_relaxed);
  Turn& turn = turnFor(*e, 0);  // a new slot holds nothing
  apply(*e, e->conn.open(turn), turn, 0);
  publishHeld();
  return e->id;
}

Loop::Entry* Loop::allocate() noexcept {
  if (free_ == kNoConn) {
    try {
      const std::size_t first = blocks_.size() * kBlockSize;
      if (first + kBlockSize > kNoConn || !engine_->reserve(first + kBlockSize)) return nullptr;
      blocks_.push_back(std::make_unique<Entry[]>(kBlockSize));
      Entry* block = blocks_.back().get();
      for (std::size_t i = kBlockSize; i > 0; --i) {  // the lowest id goes out first
        block[i - 1].id = static_cast<ConnId>(first + i - 1);
        pushFree(block[i - 1]);
      }
    } catch (...) {
      return nullptr;
    }
  }
  Entry& e = entry(free_);
  free_ = e.next;
  e.next = kNoConn;
  e.list = 0;
  return &e;
}

void Loop::pushFree(Entry& e) noexcept {
  e.next = free_;
  e.list = kOnFree;
  free_ = e.id;
}

void Loop::onAccepted(int result) noexcept {
  if (result < 0) {
    onAcceptError(-result);
    return;
  }
  shared_.backoff.succeed(currentTime());
  placeAccepted(result);
  // Another loop's accept failed: this one waits until the same moment.
  if (listening_ && shared_.backoff.isPaused(now_)) pauseAccepting(shared_.backoff.resumeAt());
}

// A connection stays with the loop that accepted it unless that loop serves clearly more than the
// least loaded one: the accepts already spread over the loops, and passing a connection on costs
// both loops a wakeup. Where connections come and go, loads one apart are the usual flicker and
// no reason to pass one on; where they stay, one apart is kept from growing.
void Loop::placeAccepted(int fd) noexcept {
  const bool turningOver = turnover_ > 0;
  if (turningOver) --turnover_;
  Loop& to = leastLoaded();
  if (&to == this || load() <= to.load() + balanceSlack() + (turningOver ? 1 : 0))
    adopt(fd);
  else
    to.handOver(fd);
}

// How many connections more than the least loaded loop one may serve before it passes new ones
// on: none while it serves few, so that a handful of long-lived connections spread evenly, then
// a share of what it serves, so that a busy server rarely hands over.
std::uint32_t Loop::balanceSlack() const noexcept { return load() / kBalanceShare; }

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
  }
  for (const int fd : inboxNow_) adopt(fd);
  // Only now: until each is adopted and counted open, a stop counts it as handed over.
  handedOver_.fetch_sub(static_cast<std::uint32_t>(inboxNow_.size()), std::memory_order_release);
  inboxNow_.clear();
}

// Stops watching the listening socket until `until`: it stays readable while descriptors are
// exhausted, and watching it would spin.
void Loop::pauseAccepting(Clock::time_point until) noexcept {
  stopAccepting();
  acceptPaused_ = true;
  rareWork_ = true;
  acceptResumeAt_ = until;
}

void Loop::resumeAccepting() noexcept {
  if (!acceptPaused_ || now_ < acceptResumeAt_ || shared_.stopping.load(std::memory_order_relaxed)) return;
  acceptPaused_ = false;
  watchListener();
}

bool Loop::watchListener() noexcept {
  listening_ = engine_->listen(shared_.listenFd);
  return listening_;
}

void Loop::stopAccepting() noexcept {
  if (listening_) engine_->stopListening();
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
  for (ConnId id = timeouts_.front(); id != kNoConn;) {
    Entry& e = entry(id);
    id = e.next;
    drive(e, [](Connection& c, Turn& t) { return c.onStop(t); });
  }
}

}  // namespace http
