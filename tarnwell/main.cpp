// The endpoint: a router with one route, a server on port 8080, the serving task, and the
// shutdown waiter that ends the process. Every request the router passes on gets an empty 200.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

#include <unistd.h>

#include "http/log.h"
#include "http/process/server.h"
#include "http/process/signal_queue.h"
#include "http/wire/router.h"

namespace {

constexpr std::chrono::seconds kReadTimeout{3};
constexpr std::chrono::seconds kWriteTimeout{3};
constexpr std::chrono::seconds kShutdownDeadline{3};

void defaultHandler(http::Response& response, const http::Request&) noexcept { response.status = 200; }

// The serving task: ends quietly after a stop, and ends the process on any other failure.
void runServer(http::Server& server) {
  server.logger().print("Starting Server");
  const http::ServeResult result = server.listenAndServe();
  if (result.serverClosed) return;
  server.logger().fatal(result.error);
}

// Waits for SIGINT or SIGTERM, stops the server within the deadline and exits with status 0.
[[noreturn]] void waitForShutdown(http::Server& server) {
  http::SignalQueue signals{SIGINT, SIGTERM};
  signals.wait();
  const auto deadline = http::Clock::now() + kShutdownDeadline;
  (void)server.shutdown(deadline);  // a finished stop and an exceeded deadline end alike
  server.logger().print("Shutting down");
  std::_Exit(0);
}

}  // namespace

int main() {
  http::Logger logger(STDERR_FILENO);
  http::Router router;
  router.handle("/", defaultHandler);
  http::Server server(
      {.address = ":8080", .handler = &router, .readTimeout = kReadTimeout, .writeTimeout = kWriteTimeout}, logger);
  std::thread(runServer, std::ref(server)).detach();
  waitForShutdown(server);
}
