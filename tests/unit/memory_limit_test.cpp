// The memory limit read from a cgroup tree and the held-memory cap derived from it. The trees are
// built in a scratch directory laid out as /sys/fs/cgroup is, v2 at its root and v1 under memory/.
#include "http/process/memory_limit.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace http {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::size_t kCap = std::size_t{64} << 20;

TEST(MemoryLimit, ParsesBothFileFormats) {
  EXPECT_EQ(bytesFromMemoryLimit("max\n"), std::nullopt);
  EXPECT_EQ(bytesFromMemoryLimit("67108864\n"), 64 * kMiB);
  EXPECT_EQ(bytesFromMemoryLimit("67108864"), 64 * kMiB);
  EXPECT_EQ(bytesFromMemoryLimit("9223372036854771712\n"), 9223372036854771712u);  // v1's "none"
  EXPECT_EQ(bytesFromMemoryLimit(""), std::nullopt);  // a file that is missing or unreadable
  EXPECT_EQ(bytesFromMemoryLimit("-1\n"), std::nullopt);
  EXPECT_EQ(bytesFromMemoryLimit("64M\n"), std::nullopt);
}

struct CapCase {
  const char* name;
  std::optional<std::uint64_t> limit;
  std::size_t defaultLimit;
  std::size_t want;
};
const CapCase kCapCases[] = {
    {"no_limit", std::nullopt, kCap, kCap},
    {"v1_no_limit", 9223372036854771712u, kCap, kCap},
    {"room_for_cap_and_overhead", 80 * kMiB, kCap, kCap},
    {"just_short_of_room", 80 * kMiB - 1, kCap, kCap - 1},
    {"pod_of_64_mi", 64 * kMiB, kCap, 48 * kMiB},
    {"pod_of_32_mi", 32 * kMiB, kCap, 16 * kMiB},
    {"floor_when_overhead_fills_the_limit", 18 * kMiB, kCap, kMinHeldLimit},
    {"floor_when_limit_is_below_overhead", 1 * kMiB, kCap, kMinHeldLimit},
    {"smaller_default_is_kept", 1024 * kMiB, 8 * kMiB, 8 * kMiB},
    {"floor_never_raises_a_smaller_default", 1 * kMiB, 2 * kMiB, 2 * kMiB},
};
class HeldLimit : public ::testing::TestWithParam<CapCase> {};
TEST_P(HeldLimit, CapPlusOverheadStaysWithinTheLimit) {
  const CapCase& c = GetParam();
  EXPECT_EQ(heldLimitFor(c.limit, c.defaultLimit), c.want);
}
INSTANTIATE_TEST_SUITE_P(Cases, HeldLimit, ::testing::ValuesIn(kCapCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

struct TreeCase {
  const char* name;
  const char* procSelfCgroup;
  std::vector<std::pair<const char*, const char*>> files;  // path under the mount, content
  std::optional<std::uint64_t> want;
};
const TreeCase kTreeCases[] = {
    {"v2_limit_on_a_parent",
     "0::/pods/a\n",
     {{"pods/a/memory.max", "max\n"}, {"pods/memory.max", "100663296\n"}},
     96 * kMiB},
    {"v2_tightest_wins_near_or_far",
     "0::/pods/a\n",
     {{"pods/a/memory.max", "134217728\n"}, {"pods/memory.max", "67108864\n"}, {"memory.max", "max\n"}},
     64 * kMiB},
    {"v2_container_root", "0::/\n", {{"memory.max", "67108864\n"}}, 64 * kMiB},
    {"v1_own_cgroup",
     "5:cpu,cpuacct:/x\n4:memory:/jobs/j1\n0::/\n",
     {{"memory/jobs/j1/memory.limit_in_bytes", "33554432\n"},
      {"memory/memory.limit_in_bytes", "9223372036854771712\n"}},
     32 * kMiB},
    {"v1_controller_in_a_list", "3:memory,hugetlb:/j\n", {{"memory/j/memory.limit_in_bytes", "67108864\n"}}, 64 * kMiB},
    // Without a cgroup namespace the path names the host's tree, while the mount shows only the
    // container's: the directories on the way do not exist and the root holds the limit.
    {"v1_path_of_the_host_view", "4:memory:/docker/abc\n", {{"memory/memory.limit_in_bytes", "67108864\n"}}, 64 * kMiB},
    {"v1_and_v2_take_the_lower",
     "4:memory:/j\n0::/j\n",
     {{"memory/j/memory.limit_in_bytes", "67108864\n"}, {"j/memory.max", "50331648\n"}},
     48 * kMiB},
    {"no_limit_anywhere",
     "0::/a\n4:memory:/a\n",
     {{"a/memory.max", "max\n"}, {"memory/a/memory.limit_in_bytes", "9223372036854771712\n"}},
     9223372036854771712u},
    {"no_files", "0::/a/b\n", {}, std::nullopt},
    {"no_cgroup_lines", "", {{"memory.max", "67108864\n"}}, std::nullopt},
};
class CgroupTree : public ::testing::TestWithParam<TreeCase> {};
TEST_P(CgroupTree, TightestLimitOnThePath) {
  const TreeCase& c = GetParam();
  char scratch[] = "/tmp/memory_limit_test.XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::filesystem::path mount(scratch);
  for (const auto& [path, content] : c.files) {
    std::filesystem::create_directories((mount / path).parent_path());
    std::ofstream(mount / path) << content;
  }
  EXPECT_EQ(memoryLimitUnder(mount.string(), c.procSelfCgroup), c.want);
  std::filesystem::remove_all(mount);
}
INSTANTIATE_TEST_SUITE_P(Cases, CgroupTree, ::testing::ValuesIn(kTreeCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

}  // namespace
}  // namespace http
