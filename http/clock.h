// The one clock the server measures limits with, and its moments to the millisecond.
#pragma once

#include <chrono>
#include <cstdint>

namespace http {

using Clock = std::chrono::steady_clock;

// A moment to the millisecond on a 32-bit count that wraps every 49.7 days. Two ticks compare by
// their signed difference, which is right while they are less than 24.8 days apart: a loop keeps
// every deadline it holds within kFarthestTick of its clock.
using Tick = std::uint32_t;
inline constexpr std::int64_t kFarthestTick = std::int64_t{1} << 30;  // 12.4 days, in milliseconds

inline Tick tickOf(Clock::time_point t) noexcept {
  return static_cast<Tick>(std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count());
}
// A limit in ticks, no longer than any deadline may lie ahead.
inline Tick limitTicks(Clock::duration limit) noexcept {
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  return static_cast<Tick>(millis < 0 ? 0 : millis > kFarthestTick ? kFarthestTick : millis);
}
// Milliseconds from `from` to `to`: negative when `to` is earlier.
inline std::int32_t ticksBetween(Tick from, Tick to) noexcept { return static_cast<std::int32_t>(to - from); }

}  // namespace http
