// Finding the process's cgroup path in /proc/self/cgroup and the directories a limit may sit on.
#include "http/process/cgroup.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(CgroupPath, PicksTheV2LineOrTheControllersLine) {
  const char* hybrid = "9:name=systemd:/\n4:memory:/jobs/a\n2:cpu,cpuacct:/c\n0::/svc/x.service\n";
  EXPECT_EQ(cgroupPathIn(hybrid, ""), "/svc/x.service");
  EXPECT_EQ(cgroupPathIn(hybrid, "memory"), "/jobs/a");
  EXPECT_EQ(cgroupPathIn(hybrid, "cpuacct"), "/c");
  EXPECT_EQ(cgroupPathIn(hybrid, "cpu"), "/c");
  EXPECT_EQ(cgroupPathIn(hybrid, "pids"), std::nullopt);
  EXPECT_EQ(cgroupPathIn("0::/\n", ""), "/");
  EXPECT_EQ(cgroupPathIn("0::/a:b", ""), "/a:b");              // a colon inside the path
  EXPECT_EQ(cgroupPathIn("10::/not-v2\n", ""), std::nullopt);  // a v1 hierarchy without controllers
  EXPECT_EQ(cgroupPathIn("", ""), std::nullopt);
  EXPECT_EQ(cgroupPathIn("garbage\n", "memory"), std::nullopt);
}

TEST(CgroupDirs, NearestFirstUpToTheMount) {
  using Dirs = std::vector<std::string>;
  EXPECT_EQ(cgroupDirsUpward("/m", "/a/b"), (Dirs{"/m/a/b", "/m/a", "/m"}));
  EXPECT_EQ(cgroupDirsUpward("/m", "/a"), (Dirs{"/m/a", "/m"}));
  EXPECT_EQ(cgroupDirsUpward("/m", "/"), (Dirs{"/m"}));
  EXPECT_EQ(cgroupDirsUpward("/m", ""), (Dirs{"/m"}));  // no cgroup line: the mount alone
}

}  // namespace
}  // namespace http
