// The bounds that the server's cgroup puts on it and all its games together:
// a unit's TasksMax= and MemoryMax=, read at start so that a --games the unit
// cannot hold is said at once, not found out by the players it turns away.
#pragma once

#include <istream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// One line of /proc/PID/cgroup, ID:CONTROLLERS:PATH: the controllers are
// empty for cgroup v2, and the path "" for a hierarchy's root.
struct CgroupMembership {
    std::string controllers;
    std::string path;
};
std::vector<CgroupMembership> readMembership(std::istream& membership);
// Whether CONTROLLERS, a comma-separated list, holds WANTED.
bool listsController(std::string_view controllers, std::string_view wanted);

struct CgroupBounds {
    static constexpr unsigned long long none = std::numeric_limits<unsigned long long>::max();
    unsigned long long tasks = none;
    unsigned long long memoryBytes = none;
};

// The tightest bounds of the cgroups in `membership` (as /proc/self/cgroup
// lists them) and of their ancestors, under the hierarchies mounted at
// `mountRoot`: cgroup v2 or v1 (its pids and memory controllers), alone or
// side by side. What cannot be read bounds nothing.
CgroupBounds readCgroupBounds(std::istream& membership, const std::string& mountRoot);

// Tasks and memory `games` games at once need.
unsigned long long tasksFor(unsigned long games);
unsigned long long memoryFor(unsigned long games);

// What stands in the way of `games` games at once under `bounds`, as one line
// that says which bound to raise and to what: a task bound too low, which
// keeps games from starting, is an error; a memory bound too low, for which
// the need is only an estimate, a warning.
struct RoomCheck {
    std::optional<std::string> error;
    std::optional<std::string> warning;
};
RoomCheck checkRoom(unsigned long games, const CgroupBounds& bounds);

}  // namespace server
