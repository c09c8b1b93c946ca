// What a test needs to run a loop without a server: the parts a server would share among its
// loops, with the endpoint's 3 s limits and a logger that writes nowhere.
#pragma once

#include <atomic>
#include <chrono>

#include <fcntl.h>

#include "http/serve/loop.h"

namespace http::testing {

inline void answerOk(Response& r, const Request&) noexcept { r.status = 200; }

struct LoopParts {
  Router router;
  Logger log{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  Limits limits{std::chrono::seconds(3), std::chrono::seconds(3)};
  MemoryBudget memory;
  AcceptBackoff backoff;
  LoopReports reports;
  std::atomic<bool> stopping{false};

  LoopParts() { router.handle("/", answerOk); }
  LoopShared shared() { return {limits, router, log, memory, backoff, reports, stopping, -1, {}}; }
};

}  // namespace http::testing
