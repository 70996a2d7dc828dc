// The count of processes the kernel's OOM killer has ended in the service's
// memory cgroup, by which the server tells a game killed for memory from one
// killed by anyone else: the kernel says no more in the game's exit status.
#pragma once

#include <string>

namespace server {

class MemoryKills {
public:
    // Finds the cgroup this process is in (cgroup v2, or v1's memory
    // controller) and reads the count; without one, grew() is always false.
    MemoryKills();
    explicit MemoryKills(const std::string& countFile);
    MemoryKills(const MemoryKills&) = delete;
    MemoryKills& operator=(const MemoryKills&) = delete;
    ~MemoryKills();

    // Whether the count has grown since the last call (or since it was made).
    bool grew();

private:
    long read() const;

    int file_ = -1;
    long last_ = 0;
};

}  // namespace server
