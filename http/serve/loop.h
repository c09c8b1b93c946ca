// One event loop per CPU, policy only: the connection pool, the deadline lists, the pause queue,
// the memory count, accepting and its back-off, the hand-over between loops, the stop's sweeps and
// the reaping. Its engine (makeEngine(), once in init(), before any connection) does the I/O and
// returns events; the loop turns each into
// one call on a connection and applies the Next it answers. Other threads reach a loop only
// through its wakeup descriptor and the hand-over inbox.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "http/engine/engine.h"
#include "http/fd.h"
#include "http/limits.h"
#include "http/log.h"
#include "http/serve/accept_backoff.h"
#include "http/serve/connection.h"
#include "http/serve/deadline_list.h"
#include "http/wire/response_writer.h"
#include "http/wire/router.h"

namespace http {

class Loop;

// Where the loops report to the server: a failure that ends serving, and the acknowledgements of
// a stop's sweeps. The server waits on `changed`.
struct LoopReports {
  std::mutex mutex;
  std::condition_variable changed;
  bool failed = false;  // guarded by mutex
  std::string failure;  // guarded by mutex
};

// What the loops of one server share, and which socket each accepts from: set before they start,
// then read-only apart from the parts that guard themselves (the budget, the back-off, the stop
// flag, the reports).
struct LoopShared {
  const Limits& limits;
  const Router& router;
  Logger& log;
  MemoryBudget& memory;
  AcceptBackoff& backoff;
  LoopReports& reports;
  const std::atomic<bool>& stopping;
  // The loop's listening socket: its own in the port's group, or one that every loop watches; -1:
  // the loop accepts nothing (tests adopt descriptors themselves).
  int listenFd = -1;
  std::string listenAddress;  // "[::]:8080", for accept errors
  // Every loop of the server, filled before any runs: a new connection goes to the one that
  // serves the fewest, unless the loop that accepted it serves about as few. Null or one loop:
  // each keeps its own.
  const std::vector<Loop*>* loops = nullptr;
};

class Loop {
 public:
  explicit Loop(const LoopShared& shared) noexcept;
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // On the thread that will run the loop: sets up its engine, the wakeup descriptor and the
  // watch on the listening socket. The engine never changes afterwards.
  SysError init() noexcept;
  EngineKind engine() const noexcept { return engine_->kind(); }
  [[noreturn]] void run() noexcept;
  // One iteration; waits at most `maxWaitMillis` for events (-1: until the next deadline).
  void runOnce(int maxWaitMillis = -1) noexcept;

  // From another thread: close idle connections now and acknowledge `generation`.
  void requestSweep(std::uint64_t generation) noexcept;
  std::uint64_t sweptGeneration() const noexcept { return swept_.load(std::memory_order_acquire); }
  // Connections a stop waits for: open, and not yet done with their last answer.
  // Connections handed to it and not yet adopted count too: a stop takes the listening sockets'
  // queues to the loops, and must wait for what it passed on.
  std::uint32_t openConnections() const noexcept {
    return open_.load(std::memory_order_acquire) + handedOver_.load(std::memory_order_acquire);
  }

  // Takes an accepted descriptor; on failure it is closed and kNoConn returned.
  ConnId adopt(int fd) noexcept;
  // From another loop: an accepted descriptor for this loop to adopt at its next wakeup.
  void handOver(int fd) noexcept;
  // Connections this loop serves or has been handed and not yet adopted: what balancing compares.
  std::uint32_t load() const noexcept {
    return assigned_.load(std::memory_order_relaxed) + handedOver_.load(std::memory_order_relaxed);
  }

  // For tests and the fuzzer. A connection of this loop, and what it and its engine slot hold.
  const Connection& connection(ConnId id) const noexcept { return entry(id).conn; }
  std::size_t heldBytes(ConnId id) const noexcept;
  // What the loop holds beside its connections and counts with them: a long target's mapping
  // kept for the next one.
  std::size_t reservedBytes() const noexcept { return reserveCounted_; }
  // The invariants connection.h and engine.h state, checked over every connection of this loop
  // between iterations. Empty when they hold, else which one broke.
  std::string_view brokenInvariant() const noexcept;
  // Tests drive a loop with their own clock: once set, the loop never reads the real one.
  void setNow(Clock::time_point now) noexcept {
    now_ = now;
    nowTick_ = tickOf(now);
    turn_.now = now_;
    turn_.nowTick = nowTick_;
    manualClock_ = true;
  }

 private:
  // One pooled connection with the loop's bookkeeping on it; the connection never sees this. Its
  // links thread it on a deadline list, or on the closed or the free list: never two at once.
  // The small members come first, so they fill the links' padding.
  struct Entry : DeadlineLink {
    bool countedOpen : 1 = false;  // counts toward the open connections a stop waits for
    bool paused : 1 = false;       // on the list of readers paused for memory
    bool reaped : 1 = false;       // closed and past the iteration that closed it
    bool released : 1 = true;      // the engine has nothing in flight for it
    // How the engine was last told to receive for it, by send() or by pauseReaders().
    Receive asked : 2 = Receive::None;
    ConnId id = kNoConn;
    std::uint32_t counted = 0;  // what it and its engine slot held when last counted (countable())
    Connection conn;
  };
  // What an idle connection costs is mostly this and its engine slot: keep it small.
  static_assert(sizeof(Entry) <= 48);
  // The links name entries by connection id.
  static_assert(std::is_same_v<LinkId, ConnId> && kNoLink == kNoConn);
  // The pool grows by blocks of this many entries and their engine slots: a loop holds at most
  // one block it does not use yet, 16 KiB.
  static constexpr std::size_t kBlockSize = 256;
  // Tags of the lists an entry can be on (0: none).
  static constexpr std::uint8_t kOnTimeouts = 1, kOnDrains = 2, kOnClosed = 3, kOnFree = 4;

  void takeEvents() noexcept;
  void dispatch(const IoEvent& event) noexcept;
  void resumePaused() noexcept;
  void expireDeadlines() noexcept;
  void expire(DeadlineList& list) noexcept;
  void reapClosed() noexcept;
  void onReleased(Entry& e, std::size_t engineHeld) noexcept;
  void releaseLargeBuffers() noexcept;
  void restoreKeptBuffers() noexcept;
  void trimAfterHighWater() noexcept;
  void settleRareWork() noexcept;

  // The one way into a connection: `call` takes the connection and the Turn. Returns whether the
  // call left answers to send. An event says what the engine slot holds (`engineHeld`); other
  // calls ask. With `sent`, the call answers a Sent event, which changes nothing of how the
  // connection receives: its engine hears of that only when the connection wants otherwise.
  template <class Call>
  bool drive(Entry& e, std::size_t engineHeld, Call call, bool sent = false) noexcept;
  template <class Call>
  bool drive(Entry& e, Call call) noexcept {
    return drive(e, engine_->heldBytes(e.id), call);
  }
  Turn& turnFor(const Entry& e, std::size_t engineHeld) noexcept;
  void apply(Entry& e, Next next, Turn& turn, std::size_t engineHeld, bool sent = false) noexcept;
  void queuePaused(std::deque<Entry*>& queue, Entry& e) noexcept;
  Receive receiveFor(const Next& next) noexcept;
  void settleMemory(Entry& e, std::size_t engineHeld) noexcept;
  void settleReserve() noexcept;
  void publishHeld() noexcept;
  void pauseReaders() noexcept;

  void onAccepted(int result) noexcept;
  // An accept failed with `code`: skip, back off, or end serving. False when accepting stopped.
  bool onAcceptError(int code) noexcept;
  void placeAccepted(int fd) noexcept;
  Loop& leastLoaded() noexcept;
  std::uint32_t balanceSlack() const noexcept;
  void adoptHandedOver() noexcept;
  void pauseAccepting(Clock::time_point until) noexcept;
  void resumeAccepting() noexcept;
  void stopAccepting() noexcept;
  bool watchListener() noexcept;
  void onWakeup() noexcept;
  void sweep() noexcept;
  int millisUntilNext() const noexcept;
  Clock::time_point currentTime() const noexcept { return manualClock_ ? now_ : Clock::now(); }
  Entry* allocate() noexcept;
  void pushFree(Entry& e) noexcept;
  Entry& entry(ConnId id) const noexcept { return blocks_[id / kBlockSize][id % kBlockSize]; }
  // The pool as the deadline lists see it.
  auto links() const noexcept {
    return [this](ConnId id) -> DeadlineLink& { return entry(id); };
  }
  void armDeadline(Entry& e, DeadlineList& list, Tick deadline) noexcept;
  void removeDeadline(Entry& e) noexcept;

  LoopShared shared_;
  std::unique_ptr<Engine> engine_;
  Fd wakeup_;
  bool listening_ = false;
  bool manualClock_ = false;
  bool acceptPaused_ = false;
  Clock::time_point acceptResumeAt_{};
  Clock::time_point now_{};
  Tick nowTick_ = 0;  // now_ to the millisecond
  ResponseWriter writer_;
  // The mapping of the last long target, kept for the next one: counted with the connections.
  // Before every parser, which may give one back to it as it goes.
  TargetReserve targetReserve_;
  std::size_t reserveCounted_ = 0;
  Tick reserveUntil_ = 0;       // when it goes back unless a long target took it
  RequestInProgress request_;   // lent to every connection whose request arrives whole
  std::string output_;          // the answer batch; keeps what its engine's traits ask between turns
  std::size_t heldChange_ = 0;  // counted on connections, not yet on the server's total (wraps)
  RedirectSpace redirect_;
  Turn turn_;  // lent to every call into a connection (turnFor())
  DeadlineList timeouts_{kOnTimeouts};
  DeadlineList drains_{kOnDrains};
  // Paused for memory, oldest first: whole heads whose answers wait for room, and readers.
  std::deque<Entry*> waiting_;
  std::deque<Entry*> paused_;
  // Claimed for readers let in by this iteration and the one before: their bytes arrive in the
  // next, and are counted by the end of it.
  std::size_t admitted_ = 0;
  std::size_t admittedBefore_ = 0;
  bool readersPaused_ = false;  // swept since the limit was last crossed, and none streamed since
  ConnId closed_ = kNoConn;     // closed in this iteration, threaded through their links
  // Set when any of the rare things an iteration looks after may be there (heads waiting for
  // memory, paused readers, claims to return, the readers' sweep, accepting paused, closed
  // connections to reap, a kept mapping): cleared by the iteration that finds none.
  bool rareWork_ = false;
  std::vector<std::unique_ptr<Entry[]>> blocks_;
  ConnId free_ = kNoConn;  // the free entries, threaded through their links; last freed first
  std::atomic<std::uint64_t> sweepRequested_{0};
  std::atomic<std::uint64_t> swept_{0};
  std::atomic<std::uint32_t> open_{0};
  std::atomic<std::uint32_t> assigned_{0};    // connections adopted and not yet closed
  std::atomic<std::uint32_t> handedOver_{0};  // descriptors in the inbox
  std::uint32_t turnover_ = 0;                // see kTurnoverKept
  std::mutex inboxMutex_;                     // taken only when a connection changes loops
  std::vector<int> inbox_;                    // guarded by inboxMutex_
  std::vector<int> inboxNow_;
};

}  // namespace http
