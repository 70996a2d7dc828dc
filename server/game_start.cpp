#include "game_start.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace server {

namespace {

// A game is the first process the kernel ends for memory, and the server,
// whose OOMScoreAdjust= is low, the last.
constexpr const char* gameOomScore = "1000";

// A game sleeps 513 times, 50 ms and more each, on a schedule that makes up
// any lateness. Letting each wake-up come up to 2 ms late lets the kernel
// wake games whose deadlines fall close together at one timer interrupt
// instead of one each: with 10000 games at once, 13.6 ms of processor time a
// game against 18.5 ms with the default 50 µs (bench/README.md).
constexpr unsigned long gameTimerSlackNs = 2'000'000;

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
    oomScore,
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
    "oom_score_adj",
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

// The child runs on a stack of its own, which the address sanitizer does not
// know, and would take every call that does not return for a false alarm.
#define CHILD_CODE __attribute__((no_sanitize("address")))

// In the child, between its start and exec, only async-signal-safe calls,
// and the changes of user made by the system calls themselves: the child
// runs in the server's memory, where the C library would take it for the
// server. At the first call that fails, the child leaves the step and errno
// in its report.
class Child {
public:
    Child(const Options& options, const GameStarter::Held& held, GameStarter::Report& report)
        : options_(options), held_(held), report_(report) {}

    [[noreturn]] CHILD_CODE void becomeGame(int connection, std::size_t slot, int devNull,
                                            pid_t server, bool handedOver) {
        // The server's manager may have ignored signals; the game starts as
        // any program does, with every signal at its default and none
        // blocked. The server's stay blocked until exec.
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        for (const int signal : held_.signals)
            check(sigaction(signal, &byDefault, nullptr) == 0, signals);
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
        // The soft limit sends SIGXCPU, which ends the game; the hard one, a
        // second later, SIGKILL, should the game hold out.
        limit(RLIMIT_CPU, options_.cpuSeconds, cpuTime, 1);
        limit(RLIMIT_CORE, 0, coreSize);
        // Before the change of user, which leaves the file root's.
        const int score = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
        check(score >= 0 && write(score, gameOomScore, std::strlen(gameOomScore)) >= 0, oomScore);
        close(score);
        check(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0, noNewPrivileges);
        // Kept through exec; a positive slack is never refused.
        prctl(PR_SET_TIMERSLACK, gameTimerSlackNs, 0, 0, 0);
        emptyBoundingSet();
        if (!options_.sameUser) {
            const auto id = static_cast<uid_t>(options_.firstId + slot);
            check(syscall(SYS_setgroups, 0, nullptr) == 0, groups);
            check(syscall(SYS_setresgid, id, id, id) == 0, groupId);
            check(syscall(SYS_setresuid, id, id, id) == 0, userId);
        }
        // After the change of users, which takes a capability: none is left
        // in any set, and none comes back at exec.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
        check(syscall(SYS_capset, &header, none) == 0, capabilities);
        // A game outlives its server only where the next server takes it
        // over. A change of user clears this, so it comes after.
        check(handedOver || (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) == 0 && getppid() == server),
              parentDeath);
        sigset_t nothing;
        sigemptyset(&nothing);
        check(sigprocmask(SIG_SETMASK, &nothing, nullptr) == 0, signals);
        char* const arguments[] = {const_cast<char*>(options_.game.c_str()), nullptr};
        execv(options_.game.c_str(), arguments);
        fail(exec);
    }

private:
    [[noreturn]] CHILD_CODE void fail(Step step) const {
        report_ = GameStarter::Report{step, errno};
        _exit(127);
    }

    CHILD_CODE void check(bool done, Step step) const {
        if (!done)
            fail(step);
    }

    CHILD_CODE void limit(int resource, rlim_t value, Step step, rlim_t grace = 0) const {
        const rlimit bound{value, value + grace};
        check(setrlimit(resource, &bound) == 0, step);
    }

    // Emptying the bounding set takes CAP_SETPCAP. A server that shares its
    // user with its games may hold no privilege at all; its games then keep
    // the bounding set, and no capability with it.
    CHILD_CODE void emptyBoundingSet() const {
        for (const int capability : held_.boundingSet) {
            if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 &&
                !(options_.sameUser && errno == EPERM)) {
                fail(boundingSet);
            }
        }
    }

    const Options& options_;
    const GameStarter::Held& held_;
    GameStarter::Report& report_;
};

// What the server holds that no game may keep, found once: each child undoes
// only that, instead of a call for every signal and capability there is.
GameStarter::Held heldByServer() {
    GameStarter::Held held;
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction now {};
        // Refused for the C library's own signals, which it keeps to itself.
        if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler != SIG_DFL)
            held.signals.push_back(signal);
    }
    // Reading a capability past those the kernel knows is refused.
    int inSet;
    for (int capability = 0; (inSet = prctl(PR_CAPBSET_READ, capability, 0, 0, 0)) >= 0;
         ++capability) {
        if (inSet == 1)
            held.boundingSet.push_back(capability);
    }
    return held;
}

// What a starting child is handed on its own stack.
struct ChildStart {
    const Options& options;
    const GameStarter::Held& held;
    GameStarter::Report& report;
    int connection;
    std::size_t slot;
    int devNull;
    pid_t server;
    bool handedOver;
};

CHILD_CODE int becomeGame(void* start) {
    const ChildStart& child = *static_cast<const ChildStart*>(start);
    Child(child.options, child.held, child.report)
        .becomeGame(child.connection, child.slot, child.devNull, child.server, child.handedOver);
}

// Deep enough for the set-up's calls, sanitized or not; pages it never
// touches cost nothing.
constexpr std::size_t childStackSize = 1U << 20U;

}  // namespace

GameStarter::GameStarter(const Options& options, int devNull)
    : options_(options),
      devNull_(devNull),
      server_(getpid()),
      dumpable_(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)),
      held_(heldByServer()) {
    void* shared = mmap(nullptr, options.games * sizeof(Report), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    void* stack = mmap(nullptr, childStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (shared != MAP_FAILED && stack != MAP_FAILED) {
        reports_ = static_cast<Report*>(shared);
        childStack_ = static_cast<char*>(stack);
    }
}

GameStarter::~GameStarter() {
    if (reports_ != nullptr) {
        munmap(reports_, options_.games * sizeof(Report));
        munmap(childStack_, childStackSize);
    }
}

pid_t GameStarter::start(int connection, std::size_t slot, bool handedOver) {
    reports_[slot] = Report{started, 0};
    ChildStart child{options_, held_,    reports_[slot], connection,
                     slot,     devNull_, server_,        handedOver};
    // The child runs in the server's memory, on a stack of its own, until its
    // exec, and the server waits for that: a copy of the server's address
    // space, which grows with the games it keeps, would cost more than the
    // whole set-up. One stack serves every child, since only one runs there
    // at a time.
    const pid_t pid =
        clone(becomeGame, childStack_ + childStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
    // The child's change of user made the memory it shared with the server
    // not dumpable, and with it the server's own files in /proc root's, the
    // next child's oom_score_adj among them.
    const int error = errno;
    prctl(PR_SET_DUMPABLE, dumpable_, 0, 0, 0);
    errno = error;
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
