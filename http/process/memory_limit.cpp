// Reads memory.max (v2) and memory.limit_in_bytes (v1) along the process's cgroup path.
#include "http/process/memory_limit.h"

#include <algorithm>
#include <charconv>

#include "http/process/cgroup.h"

namespace http {
namespace {

// The smallest limit found in `file` of each directory from `path` up to the root of `tree`.
std::optional<std::uint64_t> tightestIn(std::string_view tree, std::string_view path, const char* file) {
  std::optional<std::uint64_t> tightest;
  for (const std::string& dir : cgroupDirsUpward(tree, path)) {
    const auto limit = bytesFromMemoryLimit(readSmallFile((dir + "/" + file).c_str()));
    if (limit && (!tightest || *limit < *tightest)) tightest = limit;
  }
  return tightest;
}

}  // namespace

std::optional<std::uint64_t> bytesFromMemoryLimit(std::string_view text) noexcept {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end == text.data()) return std::nullopt;  // "max", empty, garbage
  if (end != text.data() + text.size() && *end != '\n') return std::nullopt;
  return value;
}

std::optional<std::uint64_t> memoryLimitUnder(const std::string& mount, std::string_view procSelfCgroup) {
  std::optional<std::uint64_t> v2;
  if (const auto path = cgroupPathIn(procSelfCgroup, "")) v2 = tightestIn(mount, *path, "memory.max");
  std::optional<std::uint64_t> v1;
  if (const auto path = cgroupPathIn(procSelfCgroup, "memory")) {
    v1 = tightestIn(mount + "/memory", *path, "memory.limit_in_bytes");
  }
  if (v1 && v2) return std::min(*v1, *v2);
  return v1 ? v1 : v2;
}

std::optional<std::uint64_t> cgroupMemoryLimit() noexcept {
  try {
    return memoryLimitUnder("/sys/fs/cgroup", readSmallFile("/proc/self/cgroup"));
  } catch (...) {
    return std::nullopt;  // unreadable cgroup files mean no limit we can honour
  }
}

std::size_t heldLimitFor(std::optional<std::uint64_t> limit, std::size_t defaultLimit) noexcept {
  if (!limit || *limit >= std::uint64_t{defaultLimit} + kServerOverhead) return defaultLimit;
  const std::uint64_t room = *limit > kServerOverhead ? *limit - kServerOverhead : 0;
  return std::max(static_cast<std::size_t>(room), std::min(kMinHeldLimit, defaultLimit));
}

}  // namespace http
