// The memory all connections of a server may hold together, counted by the loops and claimed
// before large answers are built. Over it, large holders stop reading.
#pragma once

#include <atomic>
#include <cstddef>

#include "http/limits.h"

namespace http {

struct MemoryBudget {
  std::size_t limit = kDefaultHeldLimit;
  std::atomic<std::size_t> held{0};
  // Set once held passes a quarter of the limit: when it has fallen again, freed memory the
  // allocator kept is given back to the system.
  std::atomic<bool> highWater{false};

  // `unsettled`: what the asking connection holds beyond what the loop has counted for it.
  bool isOver(std::ptrdiff_t unsettled = 0) const noexcept {
    return held.load(std::memory_order_relaxed) + static_cast<std::size_t>(unsettled) > limit;
  }
  // Claims `bytes` for an answer about to be built or a paused read about to be let in: granted
  // when they fit beside what others hold, not counting the `own` bytes the claimant holds itself
  // (a waiting head's request, which goes once it is answered), or when others hold nothing, so
  // that an answer larger than the whole limit is still built once nothing else is outstanding.
  // Every loop sees a claim at once, so loops claiming together cannot all pass on the same room.
  bool tryClaim(std::size_t bytes, std::size_t own = 0) noexcept {
    std::size_t now = held.load(std::memory_order_relaxed);
    do {
      const std::size_t others = now > own ? now - own : 0;
      if (others != 0 && others + bytes > limit) return false;
    } while (!held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
  }
  // A claim that cannot wait: an answer owed at a deadline, or after a body already read.
  void claim(std::size_t bytes) noexcept { held.fetch_add(bytes, std::memory_order_relaxed); }
  void unclaim(std::size_t bytes) noexcept { held.fetch_sub(bytes, std::memory_order_relaxed); }
};

}  // namespace http
