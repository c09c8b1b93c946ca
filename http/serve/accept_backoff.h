// The wait after a transient accept failure: 5 ms, doubling on each failure in a row, at most 1 s,
// forgotten after the next successful accept. One per server: a failure in any loop pauses the
// accepting of every loop until the same moment, so the server logs one sequence of delays
// whatever its number of loops.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "http/clock.h"

namespace http {

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{1000};

  // True while accepting is paused: no loop calls accept before resumeAt().
  bool isPaused(Clock::time_point now) const noexcept { return now < resumeAt(); }
  Clock::time_point resumeAt() const noexcept {
    return Clock::time_point(Clock::duration(resumeAt_.load(std::memory_order_acquire)));
  }

  // A transient failure at `now`: pauses accepting and returns the delay to log. Returns zero when
  // another loop's failure has already paused accepting beyond `now`; the caller then only waits.
  std::chrono::milliseconds fail(Clock::time_point now) noexcept {
    const std::lock_guard lock(mutex_);
    if (isPaused(now)) return std::chrono::milliseconds{0};
    delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kMax);
    resumeAt_.store((now + delay_).time_since_epoch().count(), std::memory_order_release);
    failing_.store(true, std::memory_order_relaxed);
    return delay_;
  }

  // A successful accept at `now`: the next failure starts again at 5 ms. One seen while accepting
  // is paused was taken before the failure that paused it (another loop's accept, reported late)
  // and ends nothing. Cheap when nothing failed.
  void succeed(Clock::time_point now) noexcept {
    if (!failing_.load(std::memory_order_relaxed)) return;
    const std::lock_guard lock(mutex_);
    if (isPaused(now)) return;
    delay_ = std::chrono::milliseconds{0};
    failing_.store(false, std::memory_order_relaxed);
  }

 private:
  std::mutex mutex_;
  std::chrono::milliseconds delay_{0};  // guarded by mutex_
  std::atomic<Clock::rep> resumeAt_{Clock::time_point::min().time_since_epoch().count()};
  std::atomic<bool> failing_{false};
};

// "5ms", "640ms", "1s": a delay as a number with its unit.
inline std::string formatDelay(std::chrono::milliseconds delay) {
  const auto ms = delay.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace http
