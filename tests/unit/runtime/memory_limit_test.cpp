/*
 * Checks how a memory limit is found from the texts of a process's cgroup list and mount table.
 * The table cases pass both texts and a reader backed by a map, so their results do not depend on
 * the machine's own groups. The last test asks for the limit of the running process and can
 * therefore only check its bounds.
 */
#include "runtime/memory_limit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

namespace {

// The memory controller sits in a v1 hierarchy here, with a v2 mount beside it, so the limit has
// to come from memory.limit_in_bytes under /sys/fs/cgroup/memory.
constexpr const char* kHybridMounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "41 36 0:37 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
constexpr const char* kV2Mounts =
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// A container's view: the mount shows the container's own group at its top.
constexpr const char* kV1ContainerMounts =
    "50 40 0:36 /docker/abc /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n";

struct Case {
  const char* name;
  const char* cgroup;
  const char* mounts;
  // Full path to content. A path left out reads as a file that cannot be opened, so a case lists
  // only the files that matter to it.
  std::map<std::string, std::string> files;
  // Empty when no limit applies. That covers "max", text that is no number, and the v1 value
  // 9223372036854771712, which is 2^63 less 4096.
  std::optional<uint64_t> want;
};

// Parents count as well as the process's own group: for /a/b, "max" in b sets nothing and
// 536870912 in a becomes the result. In the container case the mount's root equals the group's
// path, so the file lies directly at the mount point.
TEST(MemoryLimit, SmallestLimitAlongTheProcessesGroups) {
  const std::vector<Case> cases = {
      {"v2 group with a limit",
       "0::/app.slice/fanout.service\n",
       kV2Mounts,
       {{"/sys/fs/cgroup/app.slice/fanout.service/memory.max", "1073741824\n"}},
       1073741824},
      {"v2 parent's limit is smaller",
       "0::/a/b\n",
       kV2Mounts,
       {{"/sys/fs/cgroup/a/b/memory.max", "max\n"}, {"/sys/fs/cgroup/a/memory.max", "536870912\n"}},
       536870912},
      {"v2 no limit anywhere",
       "0::/a\n",
       kV2Mounts,
       {{"/sys/fs/cgroup/a/memory.max", "max\n"}},
       std::nullopt},
      {"v1 memory controller beside v2",
       "4:memory:/test-group\n0::/\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/memory/test-group/memory.limit_in_bytes", "1073741824\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       1073741824},
      {"v1 unlimited",
       "4:memory:/\n0::/\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
       std::nullopt},
      {"v1 combined controllers, memory among them",
       "3:cpu,memory:/g\n",
       "40 36 0:36 / /sys/fs/cgroup/cm rw - cgroup cgroup rw,cpu,memory\n",
       {{"/sys/fs/cgroup/cm/g/memory.limit_in_bytes", "2097152"}},
       2097152},
      {"v1 container: the mount's root is the process's group",
       "4:memory:/docker/abc\n",
       kV1ContainerMounts,
       {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "268435456\n"}},
       268435456},
      {"both hierarchies limit: the smaller counts",
       "4:memory:/g\n0::/g\n",
       "40 36 0:36 / /m rw - cgroup cgroup rw,memory\n46 36 0:42 / /u rw - cgroup2 cgroup2 rw\n",
       {{"/m/g/memory.limit_in_bytes", "3000000000\n"}, {"/u/g/memory.max", "2000000000\n"}},
       2000000000},
      {"memory controller not mounted", "4:memory:/g\n", kV2Mounts, {}, std::nullopt},
      {"unreadable and junk values",
       "0::/g\n",
       kV2Mounts,
       {{"/sys/fs/cgroup/g/memory.max", "lots\n"}},
       std::nullopt},
      {"path with a colon",
       "0::/a:b\n",
       kV2Mounts,
       {{"/sys/fs/cgroup/a:b/memory.max", "4096\n"}},
       4096},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Captures tc by reference, which holds because the reader is used only within this turn of
    // the loop.
    auto read = [&](const std::string& path) -> std::optional<std::string> {
      auto it = tc.files.find(path);
      if (it == tc.files.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(runtime::cgroupMemoryLimit(tc.cgroup, tc.mounts, read), tc.want);
  }
}

TEST(MemoryLimit, TheProcessesLimitIsAtMostItsMachinesMemory) {
  // Each factor is widened before the multiplication, so the product cannot overflow where long
  // has 32 bits.
  uint64_t physical = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGESIZE));
  uint64_t limit = runtime::processMemoryLimit();
  // A process without any cgroup limit must still get a figure above zero, no larger than physical
  // memory.
  EXPECT_GT(limit, 0u);
  EXPECT_LE(limit, physical);
}

}  // namespace
