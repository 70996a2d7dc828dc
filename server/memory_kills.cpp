#include "memory_kills.h"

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
    std::string line;
    std::string unified;
    while (std::getline(cgroups, line)) {
        // ID:CONTROLLERS:PATH
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string_view controllers =
            std::string_view(line).substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers == "memory" || controllers.find("memory,") == 0 ||
            controllers.find(",memory") != std::string_view::npos)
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
