// One epoll loop per CPU: accepts from the shared listening socket, dispatches readiness to its
// connections, expires their deadlines, and owns the buffers they share. Other threads reach a
// loop only through its wakeup descriptor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/epoll.h>

#include "http/accept_backoff.h"
#include "http/socket.h"
#include "http/connection.h"
#include "http/deadline_list.h"
#include "http/fd.h"
#include "http/log.h"
#include "http/response_writer.h"
#include "http/router.h"

namespace http {

// What the loops of one server share. Read-mostly; the mutex guards only the failure and is the
// one the server waits on for acknowledgements during a stop.
struct ServerState {
  const Router* router = nullptr;
  Logger* log = nullptr;
  std::string listenAddress;  // "[::]:8080", for accept errors
  int listenFd = -1;
  Clock::duration readTimeout{};
  Clock::duration writeTimeout{};
  std::size_t headLimit = kDefaultHeadLimit;
  std::atomic<bool> shuttingDown{false};
  // Memory all connections together may hold for requests that span reads (long targets above
  // all) and for answers the peer has not taken; over it, unfinished requests stop reading.
  std::size_t heldLimit = std::size_t{64} << 20;
  std::atomic<std::size_t> heldBytes{0};

  std::mutex mutex;
  std::condition_variable changed;
  bool failed = false;
  std::string failure;
};

class Loop {
 public:
  explicit Loop(ServerState& server) noexcept;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Creates the epoll and wakeup descriptors and starts watching the listening socket.
  SysError init() noexcept;
  [[noreturn]] void run() noexcept;
  // One iteration; waits at most `maxWaitMillis` for readiness (-1: until the next deadline).
  void runOnce(int maxWaitMillis = -1) noexcept;

  // From another thread: close idle connections now and acknowledge `generation`.
  void requestSweep(std::uint64_t generation) noexcept;
  std::uint64_t sweptGeneration() const noexcept { return swept_.load(std::memory_order_acquire); }
  std::uint32_t openConnections() const noexcept { return open_.load(std::memory_order_acquire); }

  // For connections.
  Clock::time_point now() const noexcept { return now_; }
  char* inputBuffer() noexcept { return input_.get(); }
  static constexpr std::size_t kInputSize = 64 * 1024;
  std::string& output() noexcept { return output_; }
  RequestProgress& scratch() noexcept { return scratch_; }
  const ResponseWriter& writer() const noexcept { return writer_; }
  const ServerState& server() const noexcept { return server_; }
  bool isShuttingDown() const noexcept { return server_.shuttingDown.load(std::memory_order_relaxed); }
  std::string& location() noexcept { return location_; }
  std::string& pathScratch() noexcept { return pathScratch_; }
  void armTimeout(Connection& c, Clock::time_point deadline) noexcept;
  void armLinger(Connection& c) noexcept;
  void watchWrites(Connection& c) noexcept;
  void resumeLater(Connection& c) noexcept;
  // Memory accounting against the server's held limit.
  void account(std::ptrdiff_t delta) noexcept {
    server_.heldBytes.fetch_add(static_cast<std::size_t>(delta), std::memory_order_relaxed);
  }
  bool isOverHeldLimit() const noexcept {
    return server_.heldBytes.load(std::memory_order_relaxed) > server_.heldLimit;
  }
  // Stops reading from a connection until the memory held falls below the limit again.
  void pauseReading(Connection& c) noexcept;
  void release(Connection& c) noexcept;  // its descriptor is closed; freed after this iteration

  // Tests drive a loop with their own clock: once set, the loop never reads the real one.
  void setNow(Clock::time_point now) noexcept {
    now_ = now;
    manualClock_ = true;
  }
  Connection* adopt(int fd) noexcept;

 private:
  void dispatch(const epoll_event& event) noexcept;
  void acceptConnections() noexcept;
  void pauseAccepting(std::chrono::milliseconds delay) noexcept;
  void stopAccepting() noexcept;
  void onWakeup() noexcept;
  void sweep() noexcept;
  void expireDeadlines() noexcept;
  void unlinkDeadline(Connection& c) noexcept;
  void reapClosed() noexcept;
  int millisUntilNext() const noexcept;
  Connection* allocate() noexcept;

  ServerState& server_;
  Fd epoll_;
  Fd wakeup_;
  bool listening_ = false;
  bool manualClock_ = false;
  bool acceptPaused_ = false;
  Clock::time_point acceptResumeAt_{};
  AcceptBackoff backoff_;
  Clock::time_point now_{};
  ResponseWriter writer_;
  RequestProgress scratch_;
  std::unique_ptr<char[]> input_;
  std::string output_;
  std::string location_;
  std::string pathScratch_;
  DeadlineList timeouts_;
  DeadlineList lingers_;
  std::vector<Connection*> resume_;
  std::vector<Connection*> resumeNow_;
  std::vector<Connection*> paused_;
  std::vector<Connection*> closed_;
  std::vector<std::unique_ptr<Connection[]>> blocks_;
  std::vector<Connection*> free_;
  std::atomic<std::uint64_t> sweepRequested_{0};
  std::atomic<std::uint64_t> swept_{0};
  std::atomic<std::uint32_t> open_{0};
  static constexpr int kMaxEvents = 256;
  epoll_event events_[kMaxEvents];
};

}  // namespace http
