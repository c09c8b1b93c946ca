// Where the limits of the process's own cgroup live: its cgroup's directory and every parent's, in
// the v2 tree and in a v1 controller's tree. What each limit means is left to its reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// The start of a small file, or nothing when it cannot be read.
std::string readSmallFile(const char* path);

// The cgroup path of a controller in the text of /proc/self/cgroup: "" picks the v2 line
// ("0::/path"), "memory" the v1 line whose controller list names it ("4:memory:/path").
std::optional<std::string> cgroupPathIn(std::string_view procSelfCgroup, std::string_view controller);

// The directories from `path` up to the root of the tree mounted at `mount`, nearest first:
// ("/sys/fs/cgroup", "/a/b") gives ".../a/b", ".../a", "/sys/fs/cgroup". A limit may sit on any of
// them: a service's on its own cgroup, a container's on the root of its namespace.
std::vector<std::string> cgroupDirsUpward(std::string_view mount, std::string_view path);

}  // namespace http
