#include "cgroup_bounds.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <utility>

namespace server {

namespace {

// What one game costs its cgroup when all run side by side: its own pages,
// page tables, kernel stack and socket buffers (the program's and libraries'
// pages are shared by all), with room for a game at its busiest.
constexpr unsigned long long memoryPerGame = 1ULL << 20;
// The server itself, its start-up and the pages all its games share.
constexpr unsigned long long serverMemory = 64ULL << 20;

// The bound in a cgroup's file: a number; anything else, "max" included,
// bounds nothing.
unsigned long long readBound(const std::string& path) {
    std::ifstream file(path);
    std::string text;
    if (!(file >> text))
        return CgroupBounds::none;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    return errno != 0 || *end != '\0' ? CgroupBounds::none : value;
}

// The tightest of `file` in the cgroup at `path` and its ancestors below `mount`.
unsigned long long tightest(const std::string& mount, std::string path, const char* file) {
    unsigned long long bound = CgroupBounds::none;
    for (;;) {
        bound = std::min(bound, readBound(mount + path + "/" + file));
        const auto slash = path.rfind('/');
        if (path.empty() || slash == std::string::npos)
            return bound;
        path.erase(slash);
    }
}

std::string humanBytes(unsigned long long bytes) {
    constexpr unsigned long long gibibyte = 1ULL << 30;
    constexpr unsigned long long mebibyte = 1ULL << 20;
    const bool inGiB = bytes >= gibibyte;
    const unsigned long long unit = inGiB ? gibibyte : mebibyte;
    return std::to_string((bytes + unit - 1) / unit) + (inGiB ? "G" : "M");
}

}  // namespace

std::vector<CgroupMembership> readMembership(std::istream& membership) {
    std::vector<CgroupMembership> memberships;
    for (std::string line; std::getline(membership, line);) {
        const auto first = line.find(':');
        const auto second = line.find(':', first == std::string::npos ? first : first + 1);
        if (second == std::string::npos)
            continue;
        std::string path = line.substr(second + 1);
        if (path == "/")
            path.clear();
        memberships.push_back({line.substr(first + 1, second - first - 1), std::move(path)});
    }
    return memberships;
}

bool listsController(std::string_view controllers, std::string_view wanted) {
    while (!controllers.empty()) {
        const auto comma = controllers.find(',');
        if (controllers.substr(0, comma) == wanted)
            return true;
        if (comma == std::string_view::npos)
            break;
        controllers.remove_prefix(comma + 1);
    }
    return false;
}

CgroupBounds readCgroupBounds(std::istream& membership, const std::string& mountRoot) {
    CgroupBounds bounds;
    for (const auto& [controllers, path] : readMembership(membership)) {
        if (controllers.empty()) {
            // cgroup v2. Beside v1 it is mounted elsewhere and holds no
            // controllers; here it finds no files then.
            bounds.tasks = std::min(bounds.tasks, tightest(mountRoot, path, "pids.max"));
            bounds.memoryBytes =
                std::min(bounds.memoryBytes, tightest(mountRoot, path, "memory.max"));
        } else if (listsController(controllers, "pids")) {
            bounds.tasks = std::min(bounds.tasks, tightest(mountRoot + "/pids", path, "pids.max"));
        } else if (listsController(controllers, "memory")) {
            bounds.memoryBytes = std::min(
                bounds.memoryBytes, tightest(mountRoot + "/memory", path, "memory.limit_in_bytes"));
        }
    }
    return bounds;
}

// The server and a task a game: a game is one process of one thread.
unsigned long long tasksFor(unsigned long games) { return games + 1ULL; }

unsigned long long memoryFor(unsigned long games) { return serverMemory + games * memoryPerGame; }

RoomCheck checkRoom(unsigned long games, const CgroupBounds& bounds) {
    RoomCheck check;
    char line[256];
    if (bounds.tasks < tasksFor(games)) {
        std::snprintf(line, sizeof line,
                      "--games %lu needs TasksMax=%llu or more: the service may have %llu tasks",
                      games, tasksFor(games), bounds.tasks);
        check.error = line;
    }
    if (bounds.memoryBytes < memoryFor(games)) {
        std::snprintf(line, sizeof line,
                      "--games %lu may need MemoryMax=%s: the service may have %s, and games "
                      "past it are killed",
                      games, humanBytes(memoryFor(games)).c_str(),
                      humanBytes(bounds.memoryBytes).c_str());
        check.warning = line;
    }
    return check;
}

}  // namespace server
