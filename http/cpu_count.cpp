// Counts usable CPUs from sched_getaffinity and the cgroup v2 (or v1) CPU quota.
#include "http/cpu_count.h"

#include <charconv>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "http/fd.h"

namespace http {
namespace {

std::optional<long long> parseNumber(std::string_view text) noexcept {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

// The start of a small file, or nothing when it cannot be read.
std::string readFile(const char* path) {
  const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.isOpen()) return {};
  char buffer[4096];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::optional<unsigned> cpusFromQuotaPeriod(long long quota, long long period) noexcept {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<unsigned>((quota + period - 1) / period);
}

// The process's own cgroup v2 directory, from the "0::/path" line of /proc/self/cgroup.
std::string ownCgroupPath() {
  const std::string lines = readFile("/proc/self/cgroup");
  const std::size_t at = lines.starts_with("0::") ? 0 : lines.find("\n0::");
  if (at == std::string::npos) return {};
  const std::size_t start = at == 0 ? 3 : at + 4;
  const std::size_t end = lines.find('\n', start);
  return lines.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The tightest quota on the way from the process's own cgroup up to the root: a service's quota
// sits on its own cgroup, a container's on the root of its namespace.
std::optional<unsigned> cgroupCpuLimit() {
  std::optional<unsigned> tightest;
  std::string path = ownCgroupPath();
  for (bool more = true; more;) {
    const std::string dir = "/sys/fs/cgroup" + (path == "/" ? std::string() : path);
    if (const auto limit = cpusFromQuota(readFile((dir + "/cpu.max").c_str()));
        limit && (!tightest || *limit < *tightest)) {
      tightest = limit;
    }
    const std::size_t slash = path.rfind('/');
    more = slash != std::string::npos && path.size() > 1;
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  if (tightest) return tightest;
  const auto q = parseNumber(readFile("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"));
  const auto p = parseNumber(readFile("/sys/fs/cgroup/cpu/cpu.cfs_period_us"));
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
