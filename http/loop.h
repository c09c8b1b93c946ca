// One event loop per CPU: accepts from the shared listening socket, turns readiness or completions
// into calls on its connections, applies what they answer, expires their deadlines, and owns the
// buffers they share. The only code that knows the engine (io_uring where the kernel offers what
// it needs, epoll otherwise; chosen once in init()), the deadline lists and the connection count.
// Other threads reach a loop only through its wakeup descriptor. The io_uring mechanics live in
// loop_uring.cpp.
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

#include <sys/epoll.h>

#include "http/accept_backoff.h"
#include "http/connection.h"
#include "http/deadline_list.h"
#include "http/fd.h"
#include "http/limits.h"
#include "http/log.h"
#include "http/response_writer.h"
#include "http/router.h"
#include "http/socket.h"
#include "http/uring.h"

namespace http {

class Loop;

enum class Engine : std::uint8_t { Epoll, Uring };

// Where the loops report to the server: a failure that ends serving, and the acknowledgements of
// a stop's sweeps. The server waits on `changed`.
struct LoopReports {
  std::mutex mutex;
  std::condition_variable changed;
  bool failed = false;  // guarded by mutex
  std::string failure;  // guarded by mutex
};

// What the loops of one server share: set before they start, then read-only apart from the
// parts that guard themselves (the budget, the back-off, the stop flag, the reports).
struct LoopShared {
  const Limits& limits;
  const Router& router;
  Logger& log;
  MemoryBudget& memory;
  AcceptBackoff& backoff;
  LoopReports& reports;
  const std::atomic<bool>& stopping;
  int listenFd = -1;          // -1: the loop accepts nothing (tests adopt descriptors themselves)
  std::string listenAddress;  // "[::]:8080", for accept errors
  // Every loop of the server, filled before any runs: a new connection goes to the one that
  // serves the fewest, whichever loop accepted it. Null or one loop: each keeps its own.
  const std::vector<Loop*>* loops = nullptr;
};

class Loop {
 public:
  explicit Loop(const LoopShared& shared) noexcept;
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Sets up io_uring, or epoll where that fails, and the wakeup descriptor, and starts watching
  // the listening socket.
  SysError init() noexcept;
  Engine engine() const noexcept { return ring_ ? Engine::Uring : Engine::Epoll; }
  [[noreturn]] void run() noexcept;
  // One iteration; waits at most `maxWaitMillis` for readiness (-1: until the next deadline).
  void runOnce(int maxWaitMillis = -1) noexcept;

  // From another thread: close idle connections now and acknowledge `generation`.
  void requestSweep(std::uint64_t generation) noexcept;
  std::uint64_t sweptGeneration() const noexcept { return swept_.load(std::memory_order_acquire); }
  // Connections a stop waits for: open, and not yet done with their last answer.
  std::uint32_t openConnections() const noexcept { return open_.load(std::memory_order_acquire); }

  // Takes an accepted descriptor; on failure it is closed and nullptr returned.
  Connection* adopt(int fd) noexcept;
  // From another loop: an accepted descriptor for this loop to adopt at its next wakeup.
  void handOver(int fd) noexcept;
  // Connections this loop serves or has been handed and not yet adopted: what balancing compares.
  std::uint32_t load() const noexcept {
    return assigned_.load(std::memory_order_relaxed) + handedOver_.load(std::memory_order_relaxed);
  }
  // For tests and the fuzzer: the invariants connection.h states, checked over every connection of
  // this loop between iterations. Empty when they hold, else which one broke.
  std::string_view brokenInvariant() const noexcept;
  // Tests drive a loop with their own clock: once set, the loop never reads the real one.
  void setNow(Clock::time_point now) noexcept {
    now_ = now;
    manualClock_ = true;
  }

 private:
  void waitAndDispatch(int maxWaitMillis) noexcept;
  void dispatch(const epoll_event& event) noexcept;

  // The io_uring engine (loop_uring.cpp).
  SysError initRing() noexcept;
  SysError initEpoll() noexcept;
  bool enableRing() noexcept;
  void waitForCompletions(int waitMillis) noexcept;
  void complete(const Completion& c) noexcept;
  void onReceiveDone(Connection& c, const Completion& done) noexcept;
  void onSendDone(Connection& c, const Completion& done) noexcept;
  void onAcceptDone(const Completion& done) noexcept;
  void applyRing(Connection& c, const Next& next) noexcept;
  void syncReceive(Connection& c) noexcept;
  void retireIfDone(Connection& c) noexcept;
  void closeDescriptor(Connection& c) noexcept;
  std::string* takeSendBuffer() noexcept;
  void recycleSendBuffer(std::string* buffer) noexcept;
  void armAccept() noexcept;
  void cancelAccept() noexcept;
  void resumePaused() noexcept;
  void resumeYielded() noexcept;
  void releaseLargeBuffers() noexcept;
  void trimAfterHighWater() noexcept;
  void expireDeadlines() noexcept;
  void resumeAccepting() noexcept;
  void reapClosed() noexcept;

  // The one way into a connection: `call` is a member taking only the Turn, or a callable on it.
  template <class Call>
  void drive(Connection& c, Call call) noexcept {
    if (c.state() == ConnState::Closed) return;
    Turn turn = turnFor(c);
    if constexpr (std::is_member_function_pointer_v<Call>)
      apply(c, (c.*call)(turn));
    else
      apply(c, call(turn));
    releaseLargeBuffers();
  }
  Turn turnFor(const Connection& c) noexcept;
  void apply(Connection& c, const Next& next) noexcept;
  void settleMemory(Connection& c) noexcept;

  void acceptConnections() noexcept;
  // An accept failed with `code`: skip, back off, or end serving. False when accepting stopped.
  bool onAcceptError(int code) noexcept;
  void placeAccepted(int fd) noexcept;
  Loop& leastLoaded() noexcept;
  void adoptHandedOver() noexcept;
  void pauseAccepting(Clock::time_point until) noexcept;
  void stopAccepting() noexcept;
  bool watchListener() noexcept;
  void onWakeup() noexcept;
  void sweep() noexcept;
  int millisUntilNext() const noexcept;
  Clock::time_point currentTime() const noexcept { return manualClock_ ? now_ : Clock::now(); }
  Connection* allocate() noexcept;

  LoopShared shared_;
  Fd epoll_;
  Fd wakeup_;
  bool listening_ = false;
  bool manualClock_ = false;
  bool acceptPaused_ = false;
  Clock::time_point acceptResumeAt_{};
  Clock::time_point now_{};
  ResponseWriter writer_;
  RequestInProgress request_;      // lent to every connection whose request arrives whole
  std::unique_ptr<char[]> input_;  // epoll's receive buffer
  std::string output_;
  RedirectSpace redirect_;
  DeadlineList timeouts_;
  DeadlineList drains_;
  std::vector<Connection*> yielded_;
  std::vector<Connection*> yieldedNow_;
  std::deque<Connection*> paused_;  // oldest first
  std::vector<Connection*> closed_;
  std::vector<std::unique_ptr<Connection[]>> blocks_;
  std::vector<Connection*> free_;
  std::atomic<std::uint64_t> sweepRequested_{0};
  std::atomic<std::uint64_t> swept_{0};
  std::atomic<std::uint32_t> open_{0};
  std::atomic<std::uint32_t> assigned_{0};    // connections adopted and not yet closed
  std::atomic<std::uint32_t> handedOver_{0};  // descriptors in the inbox
  std::mutex inboxMutex_;                     // taken only when a connection changes loops
  std::vector<int> inbox_;                    // guarded by inboxMutex_
  std::vector<int> inboxNow_;
  static constexpr int kMaxEvents = 256;
  epoll_event events_[kMaxEvents];

  // io_uring, when the loop runs on it. The buffers outlive the ring they are registered with.
  std::unique_ptr<BufferRing> buffers_;
  std::unique_ptr<Ring> ring_;
  bool ringEnabled_ = false;
  bool acceptArmed_ = false;  // a multishot accept is live (or its cancel still on its way)
  bool wakeupArmed_ = false;
  std::uint8_t iteration_ = 0;          // counts waits, so a send can tell whether it has been submitted
  std::vector<std::string*> sendFree_;  // answer batches of finished sends, for reuse
  static constexpr std::size_t kMaxCompletions = 256;
  Completion completions_[kMaxCompletions];
};

}  // namespace http
