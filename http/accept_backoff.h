// The wait after a transient accept failure: 5 ms, doubling on each failure in a row, at most 1 s,
// forgotten after the next successful accept.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

namespace http {

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{1000};

  std::chrono::milliseconds next() noexcept {
    delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kMax);
    return delay_;
  }
  void reset() noexcept { delay_ = std::chrono::milliseconds{0}; }

 private:
  std::chrono::milliseconds delay_{0};
};

// "5ms", "640ms", "1s": a delay as a number with its unit.
inline std::string formatDelay(std::chrono::milliseconds delay) {
  const auto ms = delay.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace http
