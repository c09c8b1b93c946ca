// Listen-and-serve and the graceful stop.
#include "http/process/server.h"

#include <cerrno>
#include <cstring>
#include <iterator>

#include <linux/filter.h>
#include <malloc.h>

#include <sys/socket.h>

#include "http/process/cpu_count.h"
#include "http/process/listener.h"
#include "http/process/memory_limit.h"
#include "http/process/socket.h"

namespace http {
namespace {

// The stop's interval between checks for connections that are still busy.
constexpr auto kPollInterval = std::chrono::milliseconds(500);
// At a stop, how long handshakes under way have to finish once no new one starts: the final
// segment of a handshake is one round trip behind its opening one.
constexpr auto kHandshakeSettle = std::chrono::milliseconds(2);

std::string displayAddress(int fd, int port) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  const bool v6 = getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0 && addr.ss_family == AF_INET6;
  return (v6 ? "[::]:" : "0.0.0.0:") + std::to_string(port);
}

}  // namespace

Server::Server(ServerConfig config, Logger& log) : config_(std::move(config)), log_(log) {
  limits_.readTimeout = config_.readTimeout;
  limits_.writeTimeout = config_.writeTimeout;
  limits_.headLimit = config_.maxHeaderBytes + kHeadSlack;
  // A pod or service limited below the cap plus the server's own overhead lowers the cap, so a
  // crowd of long requests meets the cap before the kernel kills the process.
  limits_.heldLimit = heldLimitFor(cgroupMemoryLimit(), limits_.heldLimit);
  memory_.limit = limits_.heldLimit;
}

ServeResult Server::listenAndServe() {
  std::unique_lock lock(reports_.mutex);
  if (closed_) return {true, {}};
  if (serving_) return {false, "http: Server already serving"};
  raiseOpenFilesLimit();
  // Buffers above this size (long request targets, answers a client does not take) get their own
  // mappings and go back to the system when freed. A fixed threshold also stops the allocator
  // from raising it on its own, which would let such buffers fragment the heap and keep the
  // memory of clients long gone.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingFrom));
  const unsigned count = config_.loops > 0 ? config_.loops : usableCpuCount();
  listeners_ = openListeners(config_.address, count);
  if (!listeners_.error.empty()) return {false, listeners_.error};
  port_ = listeners_.port;
  LoopShared shared{limits_,
                    *config_.handler,
                    log_,
                    memory_,
                    backoff_,
                    reports_,
                    stopping_,
                    -1,
                    displayAddress(listeners_.forLoop(0), port_),
                    &loopList_};
  for (unsigned i = 0; i < count; ++i) {
    shared.listenFd = listeners_.forLoop(i);
    loops_.push_back(std::make_unique<Loop>(shared));
    loopList_.push_back(loops_.back().get());
  }
  // Each loop sets itself up on its own thread, which its engine then belongs to; none runs before
  // all are ready, so no connection is handed to a loop that cannot take it yet.
  for (auto& loop : loops_) threads_.emplace_back([this, l = loop.get()] { startLoop(*l); });
  reports_.changed.wait(lock, [this] { return loopsReady_ == loops_.size() || reports_.failed; });
  if (reports_.failed) return {false, reports_.failure};
  loopsGo_ = true;
  reports_.changed.notify_all();
  serving_ = true;
  reports_.changed.wait(lock, [this] { return closed_ || reports_.failed; });
  if (reports_.failed) return {false, reports_.failure};
  return {true, {}};
}

void Server::startLoop(Loop& loop) noexcept {
  const SysError e = loop.init();
  {
    std::unique_lock lock(reports_.mutex);
    if (e.code != 0 && !reports_.failed) {
      reports_.failed = true;
      try {
        reports_.failure = std::string(e.op) + ": " + std::strerror(e.code);
      } catch (...) {
      }
    }
    ++loopsReady_;
    reports_.changed.notify_all();
    reports_.changed.wait(lock, [this] { return loopsGo_ || reports_.failed; });
    if (!loopsGo_) return;
  }
  loop.run();
}

// From now on the listening socket drops every segment that opens a connection (SYN set), and lets
// the others through: those finish the handshakes already under way.
void dropOpeningSegments(int listenFd) noexcept {
  constexpr std::uint32_t kTcpFlags = 13;  // offset of the flags byte in the TCP header
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kTcpFlags),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x02, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  ::setsockopt(listenFd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

// Hands every connection waiting in a listening socket's queue to `loop`. The kernel has completed
// these already: closing the socket would reset them, so they are served like any other.
void takeQueued(int listenFd, Loop& loop) noexcept {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      loop.handOver(fd);
    } else if (errno != EINTR && errno != ECONNABORTED) {
      return;  // the queue is empty (EAGAIN), or no more descriptors: those left are reset
    }
  }
}

ShutdownResult Server::shutdown(Clock::time_point deadline) {
  {
    const std::lock_guard lock(reports_.mutex);
    closed_ = true;
    stopping_.store(true, std::memory_order_relaxed);
    // New handshakes stop first, so that none completes between the last take and the close: a
    // client whose opening segment is dropped sends it again, to a closed port, and is refused.
    // Handshakes already under way finish, and are taken with the rest of the queues.
    for (const Fd& socket : listeners_.sockets) dropOpeningSegments(socket.get());
    for (const bool settled : {false, true}) {
      if (settled) std::this_thread::sleep_for(kHandshakeSettle);
      for (std::size_t i = 0; i < listeners_.sockets.size() && !loops_.empty(); ++i) {
        takeQueued(listeners_.sockets[i].get(), *loops_[i % loops_.size()]);
      }
    }
    // Stops the listening at once, on every socket together; the loops see it and stop watching
    // theirs. A first binding beside per-loop sockets stays until the exit; it listens nowhere.
    for (const Fd& socket : listeners_.sockets) ::shutdown(socket.get(), SHUT_RDWR);
    reports_.changed.notify_all();
  }
  for (;;) {
    const bool acknowledged = sweepAll(deadline);
    if (acknowledged) listeners_.sockets.clear();  // no loop watches them any more
    if (openConnections() == 0) return ShutdownResult::Complete;
    const Clock::time_point tick = Clock::now() + kPollInterval;
    if (tick >= deadline) {
      std::this_thread::sleep_until(deadline);
      return openConnections() == 0 ? ShutdownResult::Complete : ShutdownResult::DeadlineExceeded;
    }
    std::this_thread::sleep_until(tick);
  }
}

// Asks every loop to close its idle connections and waits until all have done it.
bool Server::sweepAll(Clock::time_point deadline) {
  const std::uint64_t generation = ++sweepGeneration_;
  for (auto& loop : loops_) loop->requestSweep(generation);
  std::unique_lock lock(reports_.mutex);
  return reports_.changed.wait_until(lock, deadline, [&] {
    for (const auto& loop : loops_) {
      if (loop->sweptGeneration() < generation) return false;
    }
    return true;
  });
}

std::size_t Server::openConnections() const noexcept {
  std::size_t open = 0;
  for (const auto& loop : loops_) open += loop->openConnections();
  return open;
}

}  // namespace http
