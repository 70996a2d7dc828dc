#include "game_start.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace server {

namespace {

// Where a child that fails to become its game says why: the server's own
// standard error, kept apart from the game's, which is /dev/null.
int serverLog = STDERR_FILENO;

[[noreturn]] void fail(const char* step) {
    // Only async-signal-safe calls between fork and exec; one write, so that
    // the line is whole.
    const char prefix[] = "hex-duel-revenge-server: a game could not start: ";
    char line[128];
    const std::size_t stepLength = std::min(std::strlen(step), sizeof line - sizeof prefix);
    std::memcpy(line, prefix, sizeof prefix - 1);
    std::memcpy(line + sizeof prefix - 1, step, stepLength);
    line[sizeof prefix - 1 + stepLength] = '\n';
    (void)!write(serverLog, line, sizeof prefix + stepLength);
    _exit(127);
}

[[noreturn]] void becomeGame(const Options& options, int fd, unsigned long slot,
                             const sigset_t& signalMask, pid_t server) {
    if (sigprocmask(SIG_SETMASK, &signalMask, nullptr) != 0)
        fail("sigprocmask");
    if (dup2(fd, STDIN_FILENO) < 0 || dup2(fd, STDOUT_FILENO) < 0)
        fail("dup2");
    if (close_range(STDERR_FILENO + 1, ~0U, 0) != 0)
        fail("close_range");
    // What a game writes to standard error would reach the server's log,
    // where a flood of it would drown the server's own lines.
    const int kept = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (kept < 0)
        fail("fcntl");
    serverLog = kept;
    const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nowhere < 0 || dup2(nowhere, STDERR_FILENO) < 0)
        fail("/dev/null");
    const auto limit = [](int resource, rlim_t value, const char* name, rlim_t grace = 0) {
        const rlimit bound{value, value + grace};
        if (setrlimit(resource, &bound) != 0)
            fail(name);
    };
    if (options.memory != 0)
        limit(RLIMIT_AS, options.memory, "RLIMIT_AS");
    // Counted for the game's user, which is its own.
    if (options.tasks != 0)
        limit(RLIMIT_NPROC, options.tasks, "RLIMIT_NPROC");
    // The soft limit sends SIGXCPU, which ends the game; the hard one, a
    // second later, SIGKILL, should the game hold out.
    limit(RLIMIT_CPU, options.cpuSeconds, "RLIMIT_CPU", 1);
    limit(RLIMIT_CORE, 0, "RLIMIT_CORE");
    if (!options.sameUser) {
        const auto id = static_cast<uid_t>(options.firstId + slot);
        if (setgroups(0, nullptr) != 0)
            fail("setgroups");
        if (setresgid(id, id, id) != 0)
            fail("setresgid");
        if (setresuid(id, id, id) != 0)
            fail("setresuid");
    }
    // The server's capabilities are not the game's: without ambient ones, a
    // program without file capabilities gets none at exec.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0)
        fail("prctl");
    // A change of user clears this, so it comes after; a game outlives no server.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != server)
        fail("prctl");
    char* const arguments[] = {const_cast<char*>(options.game.c_str()), nullptr};
    execv(options.game.c_str(), arguments);
    fail("exec");
}

}  // namespace

pid_t startGame(const Options& options, int fd, unsigned long slot, const sigset_t& signalMask) {
    const pid_t server = getpid();
    const pid_t pid = fork();
    if (pid == 0)
        becomeGame(options, fd, slot, signalMask, server);
    return pid;
}

}  // namespace server
