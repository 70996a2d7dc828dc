/*
 * Tells whether the OOM killer's count has grown, by reading one file again through a descriptor
 * kept open for the object's life. The reading at construction is the baseline, so earlier kills
 * do not count, and each grew() moves it. Several kills between two calls therefore give a single
 * true.
 */
#include "memory_kills.h"

#include "cgroup_bounds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace server {

namespace {

// The file that counts the OOM killer's kills in the cgroup of this process:
// memory.events (cgroup v2) or memory.oom_control (v1), each of which holds
// an "oom_kill N" line.
std::string countFileOfThisProcess() {
    std::ifstream cgroups("/proc/self/cgroup");
    std::string unified;
    for (const auto& [controllers, path] : readMembership(cgroups)) {
        // A v1 memory controller decides at once; v2's entry, which names no controllers, is only
        // remembered, since a v1 entry may still follow it.
        if (listsController(controllers, "memory"))
            return "/sys/fs/cgroup/memory" + path + "/memory.oom_control";
        if (controllers.empty())
            unified = "/sys/fs/cgroup" + path + "/memory.events";
    }
    return unified;
}

}  // namespace

MemoryKills::MemoryKills() : MemoryKills(countFileOfThisProcess()) {}

MemoryKills::MemoryKills(const std::string& countFile)
    : file_(countFile.empty() ? -1 : open(countFile.c_str(), O_RDONLY | O_CLOEXEC)),
      last_(read()) {}

MemoryKills::~MemoryKills() {
    if (file_ >= 0)
        close(file_);
}

long MemoryKills::read() const {
    char text[512];
    // Offset 0 each time, since a plain read would go on from where the last one ended.
    const ssize_t length = file_ < 0 ? -1 : pread(file_, text, sizeof text - 1, 0);
    if (length <= 0)
        return 0;
    const std::string_view content(text, static_cast<std::size_t>(length));
    constexpr std::string_view key = "oom_kill ";
    for (std::size_t at = content.find(key); at != std::string_view::npos;
         at = content.find(key, at + 1)) {
        if (at == 0 || content[at - 1] == '\n')
            return std::strtol(text + at + key.size(), nullptr, 10);
    }
    return 0;
}

bool MemoryKills::grew() {
    const long now = read();
    const bool grown = now > last_;
    last_ = now;
    return grown;
}

}  // namespace server
