// Reads /proc/self/cgroup and walks a cgroup tree upwards; cpu_count and memory_limit read the files.
#include "http/process/cgroup.h"

#include <fcntl.h>
#include <unistd.h>

#include "http/fd.h"

namespace http {

// One read of at most 4096 bytes: a longer file is cut there, and a failed open, a failed read and
// an empty file all give the same empty string.
std::string readSmallFile(const char* path) {
  const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.isOpen()) return {};
  char buffer[4096];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> cgroupPathIn(std::string_view procSelfCgroup, std::string_view controller) {
  while (!procSelfCgroup.empty()) {
    const std::size_t end = procSelfCgroup.find('\n');
    const std::string_view line = procSelfCgroup.substr(0, end);
    // The line is cut off before it is parsed, so every `continue` below still moves on; a last
    // line without a newline leaves the view empty and ends the loop.
    procSelfCgroup = end == std::string_view::npos ? std::string_view() : procSelfCgroup.substr(end + 1);
    // "hierarchy-id:controller,controller:path"; the path may itself hold colons.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    std::string_view list = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (controller.empty()) {
      // An empty list alone is not enough: the id must be "0" too, so "0::/a" gives "/a" while
      // "1:name=x:/a" is passed over.
      if (id == "0" && list.empty()) return std::string(path);
      continue;
    }
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      // Whole names are compared: in "4:cpuset,cpu:/a", "cpu" matches the second entry, not the
      // start of the first.
      if (list.substr(0, comma) == controller) return std::string(path);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  return std::nullopt;
}

std::vector<std::string> cgroupDirsUpward(std::string_view mount, std::string_view path) {
  std::vector<std::string> dirs;
  std::string rest(path);
  for (bool more = true; more;) {
    dirs.push_back(std::string(mount) + (rest == "/" ? std::string() : rest));
    const std::size_t slash = rest.rfind('/');
    // Decided before `rest` shrinks, so the root gets its own turn: "/a/b", "/a", "/", then stop.
    // An empty path yields just the mount.
    more = slash != std::string::npos && rest.size() > 1;
    rest = slash == 0 || slash == std::string::npos ? "/" : rest.substr(0, slash);
  }
  return dirs;
}

}  // namespace http
