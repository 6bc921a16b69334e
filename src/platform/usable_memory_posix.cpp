#include "platform/usable_memory.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace larkmoor::platform {
namespace {

std::uint64_t physical_memory() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && page_size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) : 0;
}

// A limit file's number; nothing for "max", a missing file or junk.
std::uint64_t limit_in(const std::string& file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    try {
        return std::stoull(text);
    } catch (...) {
        return 0;
    }
}

// The tightest limit on the way from `group` up to the root of a hierarchy mounted at `root`: a
// limit on any ancestor binds too.
std::uint64_t tightest_on_the_way_up(const std::string& root, std::string group, const char* file) {
    std::uint64_t tightest = 0;
    for (;;) {
        const std::uint64_t limit = limit_in(root + (group == "/" ? "" : group) + "/" + file);
        if (limit > 0) tightest = tightest == 0 ? limit : std::min(tightest, limit);
        if (group.empty() || group == "/") return tightest;
        const auto cut = group.find_last_of('/');
        group = cut == 0 || cut == std::string::npos ? std::string("/") : group.substr(0, cut);
    }
}

bool names_memory(const std::string& controllers) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = controllers.find(',', from);
        if (controllers.compare(from, comma == std::string::npos ? std::string::npos : comma - from, "memory") == 0) return true;
        if (comma == std::string::npos) return false;
        from = comma + 1;
    }
}

// The memory limits of this process's cgroups: memory.max of the unified hierarchy (cgroup v2,
// also mounted at unified/ beside v1 ones), memory.limit_in_bytes of a v1 memory hierarchy.
std::uint64_t cgroup_limit() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    std::uint64_t tightest = 0;
    const auto take = [&](std::uint64_t limit) {
        if (limit > 0) tightest = tightest == 0 ? limit : std::min(tightest, limit);
    };
    while (std::getline(in, line)) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string group = line.substr(second + 1);
        if (controllers.empty()) {
            take(tightest_on_the_way_up("/sys/fs/cgroup", group, "memory.max"));
            take(tightest_on_the_way_up("/sys/fs/cgroup/unified", group, "memory.max"));
        } else if (names_memory(controllers)) {
            take(tightest_on_the_way_up("/sys/fs/cgroup/memory", group, "memory.limit_in_bytes"));
        }
    }
    return tightest;
}

}  // namespace

std::uint64_t usable_memory_bytes() noexcept {
    std::uint64_t usable = physical_memory();
    try {
        if (const std::uint64_t limit = cgroup_limit(); limit > 0) usable = usable == 0 ? limit : std::min(usable, limit);
    } catch (...) {
        // no cgroup to be read: the machine's memory stands
    }
    return usable;
}

}  // namespace larkmoor::platform
