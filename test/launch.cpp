// Runs a program and writes what the run cost to a report file: wall time,
// CPU time and peak resident memory, as its parent sees them when it reaps it.
//
// The program is forked from this small process instead of straight from the
// script that drives the hostile-input tests or the pacing benchmark, because
// a child's peak resident memory starts at the high-water mark of the process
// it was forked from: forked from the interpreter, every program would seem
// to need the interpreter's memory.
//
// Usage: hex-duel-revenge-launch REPORT PROGRAM [ARGUMENT...]
// REPORT gets one line: wall_ns user_us system_us child_maxrss_kib
// launcher_maxrss_kib status. The launcher exits with the program's status.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace {

constexpr int usageError = 64;
constexpr int launchFailed = 71;
constexpr int notExecuted = 127;
constexpr int signalBase = 128;

long long microseconds(const timeval& time) {
    return static_cast<long long>(time.tv_sec) * 1000000LL + static_cast<long long>(time.tv_usec);
}

// The launcher's own peak resident memory in KiB, which is where the program's
// count starts when it is forked. It is read from the kernel's count for the
// current memory map, since getrusage would include the high-water mark that
// the launcher itself inherited from the script.
long ownPeakKib() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    constexpr int lineSize = 256;
    char line[lineSize];
    long peak = -1;
    while (peak < 0 && std::fgets(line, lineSize, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &peak) != 1) {
            peak = -1;
        }
    }
    std::fclose(status);
    return peak;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fputs("usage: hex-duel-revenge-launch REPORT PROGRAM [ARGUMENT...]\n", stderr);
        return usageError;
    }
    const long launcherPeak = ownPeakKib();
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return launchFailed;
    }
    if (child == 0) {
        execv(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(notExecuted);
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return launchFailed;
        }
    }
    const auto wall = std::chrono::steady_clock::now() - start;
    const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : signalBase + WTERMSIG(status);
    std::FILE* report = std::fopen(argv[1], "w");
    if (report == nullptr) {
        std::perror(argv[1]);
        return launchFailed;
    }
    std::fprintf(
        report, "%lld %lld %lld %ld %ld %d\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count()),
        microseconds(usage.ru_utime), microseconds(usage.ru_stime), usage.ru_maxrss, launcherPeak,
        exitStatus);
    if (std::fclose(report) != 0) {
        std::perror(argv[1]);
        return launchFailed;
    }
    return exitStatus;
}
