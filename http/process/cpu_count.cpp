// Counts usable CPUs from sched_getaffinity and the cgroup v2 (or v1) CPU quota.
#include "http/process/cpu_count.h"

#include <charconv>
#include <string>

#include <sched.h>

#include "http/process/cgroup.h"

namespace http {
namespace {

std::optional<long long> parseNumber(std::string_view text) noexcept {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

std::optional<unsigned> cpusFromQuotaPeriod(long long quota, long long period) noexcept {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<unsigned>((quota + period - 1) / period);
}

// The tightest quota on the way from the process's own cgroup up to the root: a service's quota
// sits on its own cgroup, a container's on the root of its namespace.
std::optional<unsigned> cgroupCpuLimit() {
  std::optional<unsigned> tightest;
  const std::string path = cgroupPathIn(readSmallFile("/proc/self/cgroup"), "").value_or("");
  for (const std::string& dir : cgroupDirsUpward("/sys/fs/cgroup", path)) {
    if (const auto limit = cpusFromQuota(readSmallFile((dir + "/cpu.max").c_str()));
        limit && (!tightest || *limit < *tightest)) {
      tightest = limit;
    }
  }
  if (tightest) return tightest;
  const auto q = parseNumber(readSmallFile("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"));
  const auto p = parseNumber(readSmallFile("/sys/fs/cgroup/cpu/cpu.cfs_period_us"));
  if (!q || !p) return std::nullopt;
  return cpusFromQuotaPeriod(*q, *p);
}

}  // namespace

std::optional<unsigned> cpusFromQuota(std::string_view cpuMax) noexcept {
  const std::size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = parseNumber(cpuMax.substr(0, space));  // "max" fails to parse: no quota
  const auto period = parseNumber(cpuMax.substr(space + 1));
  if (!quota || !period) return std::nullopt;
  return cpusFromQuotaPeriod(*quota, *period);
}

unsigned usableCpuCount() noexcept {
  unsigned count = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
  try {
    if (const auto limit = cgroupCpuLimit(); limit && *limit < count) count = *limit;
  } catch (...) {
    // Unreadable cgroup files mean no quota we can honour.
  }
  return count > 0 ? count : 1;
}

}  // namespace http
