// The server object: listen-and-serve with one loop per usable CPU, each on its own listening socket
// where the port allows (listener.h), and a graceful stop under a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/clock.h"
#include "http/limits.h"
#include "http/log.h"
#include "http/process/listener.h"
#include "http/serve/loop.h"
#include "http/wire/router.h"

namespace http {

struct ServerConfig {
  std::string address;  // ":8080": every local address
  const Router* handler = nullptr;
  std::chrono::milliseconds readTimeout{0};      // request line, header and body, from the first byte
  std::chrono::milliseconds writeTimeout{0};     // the answer, from the end of the header
  std::size_t maxHeaderBytes = kMaxHeaderBytes;  // plus kHeadSlack of read slack
  unsigned loops = 0;                            // 0: one per usable CPU
};

struct ServeResult {
  bool serverClosed = false;  // serving ended because of a stop, which is no failure
  std::string error;          // otherwise why it ended
};

enum class ShutdownResult : std::uint8_t { Complete, DeadlineExceeded };

class Server {
 public:
  Server(ServerConfig config, Logger& log);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the port and serves until a stop or a permanent failure; after a stop, returns at once.
  ServeResult listenAndServe();
  // Stops accepting, closes idle connections at once and waits, checking every 500 ms, until the
  // busy ones have finished or the deadline has passed. The loops keep serving those meanwhile.
  ShutdownResult shutdown(Clock::time_point deadline);
  Logger& logger() noexcept { return log_; }
  // The port bound by listenAndServe, once it is serving.
  int port() const noexcept { return port_; }

 private:
  void startLoop(Loop& loop) noexcept;
  bool sweepAll(Clock::time_point deadline);
  std::size_t openConnections() const noexcept;

  ServerConfig config_;
  Logger& log_;
  Limits limits_;
  MemoryBudget memory_;
  AcceptBackoff backoff_;
  LoopReports reports_;
  std::atomic<bool> stopping_{false};
  Listeners listeners_;
  int port_ = 0;
  bool serving_ = false;
  bool closed_ = false;         // guarded by reports_.mutex
  std::size_t loopsReady_ = 0;  // guarded by reports_.mutex: loops whose set-up has ended
  bool loopsGo_ = false;        // guarded by reports_.mutex: every loop is set up and may run
  std::uint64_t sweepGeneration_ = 0;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<Loop*> loopList_;  // the same loops, as each loop sees its peers
  std::vector<std::thread> threads_;
};

}  // namespace http
