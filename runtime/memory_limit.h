// How much memory this process may use: the limit of its control group (a container's), where
// one is set, else the machine's physical memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace runtime {

// The contents of a file, or nullopt when it cannot be read.
using ReadFile = std::function<std::optional<std::string>(const std::string& path)>;

// The smallest memory limit that the process's control groups and their ancestors set, from
// the text of /proc/self/cgroup and /proc/self/mountinfo, reading the groups' files through
// `read`: cgroup v2's memory.max, cgroup v1's memory.limit_in_bytes. nullopt when none is set.
std::optional<uint64_t> cgroupMemoryLimit(std::string_view procCgroup, std::string_view mountinfo,
                                          const ReadFile& read);

// The cgroup limit of this process, capped by the physical memory. Read once, then kept.
uint64_t processMemoryLimit();

}  // namespace runtime
