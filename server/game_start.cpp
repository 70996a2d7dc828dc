#include "game_start.h"

#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace server {

namespace {

// The steps of a game's set-up that can fail, as the journal names them.
enum Step : std::uint8_t {
    // Nothing has failed: the child is setting up, or runs the game.
    started,
    signals,
    standardStreams,
    descriptors,
    session,
    addressSpace,
    tasks,
    cpuTime,
    coreSize,
    noNewPrivileges,
    boundingSet,
    groups,
    groupId,
    userId,
    capabilities,
    parentDeath,
    exec,
};

constexpr const char* stepNames[] = {
    "",
    "signals",
    "standard streams",
    "close_range",
    "setsid",
    "RLIMIT_AS",
    "RLIMIT_NPROC",
    "RLIMIT_CPU",
    "RLIMIT_CORE",
    "no_new_privs",
    "capability bounding set",
    "setgroups",
    "setresgid",
    "setresuid",
    "capset",
    "parent death signal",
    "exec",
};
static_assert(std::size(stepNames) == exec + 1);

// In the child, between fork and exec, only async-signal-safe calls; at the
// first that fails, the child leaves the step and errno in its report.
class Child {
public:
    Child(const Options& options, GameStarter::Report& report)
        : options_(options), report_(report) {}

    [[noreturn]] void becomeGame(int connection, std::size_t slot, int devNull, pid_t server) {
        // The server handles some signals and its manager may have ignored
        // others; the game starts as any program does, with every signal at
        // its default and none blocked. The server's stay blocked until exec.
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) {
            // Refused for SIGKILL and SIGSTOP, which are always at their
            // default, and for the C library's own.
            if (sigaction(signal, &byDefault, nullptr) != 0 && errno != EINVAL)
                fail(signals);
        }
        check(dup2(connection, STDIN_FILENO) >= 0 && dup2(connection, STDOUT_FILENO) >= 0 &&
                  dup2(devNull, STDERR_FILENO) >= 0,
              standardStreams);
        check(close_range(STDERR_FILENO + 1, ~0U, 0) == 0, descriptors);
        // A session of its own: no signal to the server's group reaches it,
        // and it has no terminal to take.
        check(setsid() >= 0, session);
        if (options_.memory != 0)
            limit(RLIMIT_AS, options_.memory, addressSpace);
        // Counted for the game's user, which is its own.
        if (options_.tasks != 0)
            limit(RLIMIT_NPROC, options_.tasks, tasks);
        limit(RLIMIT_CPU, options_.seconds, cpuTime);
        limit(RLIMIT_CORE, 0, coreSize);
        check(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0, noNewPrivileges);
        emptyBoundingSet();
        if (!options_.sameUser) {
            const auto id = static_cast<uid_t>(options_.firstId + slot);
            check(setgroups(0, nullptr) == 0, groups);
            check(setresgid(id, id, id) == 0, groupId);
            check(setresuid(id, id, id) == 0, userId);
        }
        // After the change of users, which takes a capability: none is left
        // in any set, and none comes back at exec.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
        check(syscall(SYS_capset, &header, none) == 0, capabilities);
        // A change of user clears this, so it comes after; a game outlives no server.
        check(prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0 && getppid() == server, parentDeath);
        sigset_t nothing;
        sigemptyset(&nothing);
        check(sigprocmask(SIG_SETMASK, &nothing, nullptr) == 0, signals);
        char* const arguments[] = {const_cast<char*>(options_.game.c_str()), nullptr};
        execv(options_.game.c_str(), arguments);
        fail(exec);
    }

private:
    [[noreturn]] void fail(Step step) const {
        report_ = GameStarter::Report{step, errno};
        _exit(127);
    }

    void check(bool done, Step step) const {
        if (!done)
            fail(step);
    }

    void limit(int resource, rlim_t value, Step step) const {
        const rlimit bound{value, value};
        check(setrlimit(resource, &bound) == 0, step);
    }

    // Emptying the bounding set takes CAP_SETPCAP. A server that shares its
    // user with its games may hold no privilege at all; its games then keep
    // the bounding set, and no capability with it. Reading a capability past
    // those the kernel knows is refused.
    void emptyBoundingSet() const {
        int held;
        for (int capability = 0; (held = prctl(PR_CAPBSET_READ, capability, 0, 0, 0)) >= 0;
             ++capability) {
            if (held == 1 && prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 &&
                !(options_.sameUser && errno == EPERM)) {
                fail(boundingSet);
            }
        }
    }

    const Options& options_;
    GameStarter::Report& report_;
};

}  // namespace

GameStarter::GameStarter(const Options& options, int devNull)
    : options_(options), devNull_(devNull), server_(getpid()) {
    void* shared = mmap(nullptr, options.games * sizeof(Report), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared != MAP_FAILED)
        reports_ = static_cast<Report*>(shared);
}

GameStarter::~GameStarter() {
    if (reports_ != nullptr)
        munmap(reports_, options_.games * sizeof(Report));
}

pid_t GameStarter::start(int connection, std::size_t slot) {
    reports_[slot] = Report{started, 0};
    const pid_t pid = fork();
    if (pid == 0)
        Child(options_, reports_[slot]).becomeGame(connection, slot, devNull_, server_);
    return pid;
}

std::optional<StartFailure> GameStarter::failure(std::size_t slot) const {
    const Report& report = reports_[slot];
    if (report.step == started || report.step > exec)
        return std::nullopt;
    return StartFailure{stepNames[report.step], report.step == exec ? options_.game.c_str() : "",
                        report.error};
}

}  // namespace server
