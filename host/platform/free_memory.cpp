#include "host/platform/free_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A small file's text (its first 16 KiB), or "" when it cannot be read.
std::string read_small(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return "";
    static constexpr size_t kMax = 16384;
    std::string text(kMax, '\0');
    const size_t n = std::fread(text.data(), 1, kMax, f);
    std::fclose(f);
    text.resize(n);
    return text;
}

// The number a file starts with, or -1 ("max", empty or unreadable).
int64_t read_number(const std::string& path) {
    const std::string t = read_small(path);
    if (t.empty() || t[0] < '0' || t[0] > '9') return -1;
    return std::strtoll(t.c_str(), nullptr, 10);
}

// The number after "key " at the start of a line of `text`, or 0.
int64_t field(const std::string& text, const char* key) {
    const std::string k = std::string("\n") + key + " ";
    const size_t at = ("\n" + text).find(k);
    return at == std::string::npos ? 0 : std::strtoll(text.c_str() + at + k.size() - 1, nullptr, 10);
}

// The least room left under the memory limits of the group `rel` (a path
// under `root`) and of every group above it, or -1 when none sets one. A
// group's use counts its page cache; the inactive file pages of it can be
// given back, so they are not counted as used.
int64_t room_under(const std::string& root, std::string rel, const char* limit_file, const char* usage_file,
                   const char* inactive_key) {
    int64_t room = -1;
    for (;;) {
        const std::string dir = root + rel;
        const int64_t limit = read_number(dir + "/" + limit_file), used = read_number(dir + "/" + usage_file);
        // Version 1 reports no limit as a number near 2^63.
        if (limit >= 0 && used >= 0 && limit < (int64_t(1) << 60)) {
            const int64_t inactive = field(read_small(dir + "/memory.stat"), inactive_key);
            const int64_t r = std::max<int64_t>(0, limit - std::max<int64_t>(0, used - inactive));
            room = room < 0 ? r : std::min(room, r);
        }
        if (rel.empty() || rel == "/") break;
        rel.resize(rel.find_last_of('/') == std::string::npos ? 0 : rel.find_last_of('/'));
    }
    return room;
}

}  // namespace

int64_t pio_free_memory() { return pio_free_memory_at("/proc", "/sys/fs/cgroup"); }

int64_t pio_free_memory_at(const char* proc, const char* cgroups) {
    const std::string info = read_small(std::string(proc) + "/meminfo");
    const size_t at = info.find("MemAvailable:");
    if (at == std::string::npos) return -1;
    int64_t free_bytes = std::strtoll(info.c_str() + at + 13, nullptr, 10) * 1024;
    // Lines "id:controllers:path"; version 2 has one with no controllers.
    const std::string groups = read_small(std::string(proc) + "/self/cgroup");
    for (size_t pos = 0; pos < groups.size();) {
        size_t end = groups.find('\n', pos);
        if (end == std::string::npos) end = groups.size();
        const std::string line = groups.substr(pos, end - pos);
        pos = end + 1;
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",", path = line.substr(b + 1);
        int64_t room = -1;
        if (controllers == ",,")
            room = room_under(cgroups, path, "memory.max", "memory.current", "inactive_file");
        else if (controllers.find(",memory,") != std::string::npos)
            room = room_under(std::string(cgroups) + "/memory", path, "memory.limit_in_bytes",
                              "memory.usage_in_bytes", "total_inactive_file");
        if (room >= 0) free_bytes = std::min(free_bytes, room);
    }
    return free_bytes;
}
