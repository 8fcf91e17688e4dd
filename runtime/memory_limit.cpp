#include "runtime/memory_limit.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "runtime/read_file.h"

namespace runtime {

namespace {

// Limits this large stand for "none": cgroup v1 writes its page counter's maximum, rounded
// down to pages, where no limit was set.
constexpr uint64_t kNoLimitFrom = uint64_t(1) << 62;

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

template <typename F>
void forEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// A limit file's value: a number of bytes, or nullopt for "max", an unset limit or junk.
std::optional<uint64_t> parseLimit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v >= kNoLimitFrom)
    return std::nullopt;
  return v;
}

struct Hierarchy {
  std::string_view groupPath;  // the process's group, from /proc/self/cgroup
  std::string_view limitFile;  // memory.max or memory.limit_in_bytes
  bool v2 = false;
};

struct Mount {
  std::string_view root;   // the group the mount shows at its top
  std::string_view point;  // where it is mounted
};

// The mount of the v2 hierarchy, or of the v1 hierarchy that holds the memory controller.
std::optional<Mount> findMount(std::string_view mountinfo, bool v2) {
  std::optional<Mount> found;
  forEachLine(mountinfo, [&](std::string_view line) {
    if (found) return;
    size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) return;
    auto fields = split(line.substr(0, dash), ' ');
    auto tail = split(line.substr(dash + 3), ' ');
    if (fields.size() < 5 || tail.size() < 3) return;
    if (v2) {
      if (tail[0] != "cgroup2") return;
    } else {
      if (tail[0] != "cgroup") return;
      auto opts = split(tail[2], ',');
      if (std::find(opts.begin(), opts.end(), "memory") == opts.end()) return;
    }
    found = Mount{fields[3], fields[4]};
  });
  return found;
}

// The smallest limit on the way from the process's group up to the top of the mount.
std::optional<uint64_t> limitAlong(const Hierarchy& h, const Mount& m, const ReadFile& read) {
  std::string_view rel = h.groupPath;
  // A mount of a group below the top shows that group at its root.
  if (m.root != "/" && rel.substr(0, m.root.size()) == m.root) rel.remove_prefix(m.root.size());
  std::string top(m.point);
  while (!top.empty() && top.back() == '/') top.pop_back();
  std::string dir = top;
  if (!rel.empty() && rel != "/") {
    if (rel.front() != '/') dir.push_back('/');
    dir.append(rel);
  }
  while (!dir.empty() && dir.back() == '/') dir.pop_back();

  std::optional<uint64_t> least;
  for (;;) {
    if (auto text = read(dir + "/" + std::string(h.limitFile)))
      if (auto v = parseLimit(*text)) least = least ? std::min(*least, *v) : *v;
    if (dir.size() <= top.size()) break;
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash < top.size()) break;
    dir.resize(slash);
  }
  return least;
}

std::optional<std::string> readWholeFile(const std::string& path) { return readFile(path).text; }

}  // namespace

std::optional<uint64_t> cgroupMemoryLimit(std::string_view procCgroup, std::string_view mountinfo,
                                          const ReadFile& read) {
  std::vector<Hierarchy> hierarchies;
  forEachLine(procCgroup, [&](std::string_view line) {
    auto parts = split(line, ':');
    if (parts.size() < 3) return;
    // The path may itself hold colons: it is everything after the second one.
    std::string_view path = line.substr(parts[0].size() + parts[1].size() + 2);
    if (parts[0] == "0" && parts[1].empty()) {
      hierarchies.push_back({path, "memory.max", true});
      return;
    }
    auto controllers = split(parts[1], ',');
    if (std::find(controllers.begin(), controllers.end(), "memory") != controllers.end())
      hierarchies.push_back({path, "memory.limit_in_bytes", false});
  });

  std::optional<uint64_t> least;
  for (const auto& h : hierarchies) {
    auto mount = findMount(mountinfo, h.v2);
    if (!mount) continue;
    if (auto v = limitAlong(h, *mount, read)) least = least ? std::min(*least, *v) : *v;
  }
  return least;
}

uint64_t processMemoryLimit() {
  static const uint64_t limit = [] {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    uint64_t physical = pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize)
                                                  : std::numeric_limits<uint64_t>::max();
    auto cgroup = readWholeFile("/proc/self/cgroup");
    auto mountinfo = readWholeFile("/proc/self/mountinfo");
    if (!cgroup || !mountinfo) return physical;
    auto group = cgroupMemoryLimit(*cgroup, *mountinfo, readWholeFile);
    return group ? std::min(*group, physical) : physical;
  }();
  return limit;
}

}  // namespace runtime
