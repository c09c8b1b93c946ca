// The memory limit the process runs under, from its own cgroup and its parents, and the cap on
// memory held for requests that follows from it. The loops enforce the cap; this only sizes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// What the process holds beyond the held-memory cap, all of it charged to its cgroup: about 3 MiB
// idle (a static binary), per loop its stack, input and answer batch, the allocator's slack around
// the held buffers (page rounding, arenas), and the kernel's own share of the charge (socket
// objects and page tables for thousands of connections). 8 MiB covers the process's resident
// memory beyond the cap and 8 MiB the kernel's part; past the limit, the kernel kills the process.
inline constexpr std::size_t kServerOverhead = std::size_t{16} << 20;
// The cap never goes below room for a few whole heads at the head limit, even when the limit is
// too small to honour: a server that can hold no long request serves none.
inline constexpr std::size_t kMinHeldLimit = std::size_t{4} << 20;

// Parses a cgroup v2 "memory.max" or a v1 "memory.limit_in_bytes" file: the limit in bytes, or
// nothing for "max" and for text that is no number. v1's "no limit" is a number near 2^63.
std::optional<std::uint64_t> bytesFromMemoryLimit(std::string_view text) noexcept;

// The tightest memory limit on the way from the process's cgroup up to the root, in the v2 tree
// mounted at `mount` and in the v1 memory tree at `mount`/memory, given the text of
// /proc/self/cgroup. Nothing when no file on the way sets a limit.
std::optional<std::uint64_t> memoryLimitUnder(const std::string& mount, std::string_view procSelfCgroup);

// The same for this process: its own cgroups under /sys/fs/cgroup.
std::optional<std::uint64_t> cgroupMemoryLimit() noexcept;

// The held-memory cap for a process limited to `limit` bytes: `defaultLimit`, lowered so that the
// cap plus kServerOverhead stays within the limit, and never below kMinHeldLimit.
std::size_t heldLimitFor(std::optional<std::uint64_t> limit, std::size_t defaultLimit) noexcept;

}  // namespace http
