// How many CPUs this process may really use: its affinity mask, capped by a cgroup CPU quota.
#pragma once

#include <optional>
#include <string_view>

namespace http {

// The number of event loops to run: at least one.
unsigned usableCpuCount() noexcept;

// Parses a cgroup v2 "cpu.max" line ("max 100000" or "150000 100000") into whole CPUs,
// rounded up; nothing when there is no quota.
std::optional<unsigned> cpusFromQuota(std::string_view cpuMax) noexcept;

}  // namespace http
