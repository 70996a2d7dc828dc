// Handing the running games from one server to the next.
//
// Games do not die with their server: the book of running games (game_book.h)
// waits in systemd's file descriptor store, which outlives the server across
// a restart, an upgrade or a crash. The next server finds it among the
// descriptors it is handed and takes over every game the book names that
// still runs in the service. A stop releases the store once no start is
// pending; a watcher that the stopping server leaves behind sees its
// lifeline in the store close then, and ends the games.
#pragma once

#include "game_book.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// Debian 12's <sys/pidfd.h> declares these calls without C linkage, which a
// C++ program cannot link; these make the system calls themselves.
int openPidfd(pid_t pid);
// Whether FD is readable within TIMEOUT_MS: a pidfd is once its process has
// ended.
bool readableWithin(int fd, int timeoutMs);
// The time on CLOCK, in nanoseconds; CLOCK_MONOTONIC is the games' clock,
// which every process on the machine shares.
std::int64_t nanosecondsOf(clockid_t clock);
bool signalThroughPidfd(int pidfd, int signal);

// How a process that is no child of this one ended, which only its parent
// may wait for: the kernel keeps the exit status for the holders of its
// pidfds once it has been reaped (Linux 6.15 and later). `notYet` while it
// runs or waits to be reaped; `unknown` where the kernel keeps none.
struct PidfdExit {
    enum class Kind { status, notYet, unknown };
    Kind kind = Kind::unknown;
    // As wait(2) gives it.
    int status = 0;
};
PidfdExit exitThroughPidfd(int pidfd);

// The record in the name under which a server of the version before stored
// each game's pidfd; nothing for a name that is not such a game's.
std::optional<GameRecord> parseStoreName(std::string_view name);

// The manager's notification socket, through which descriptors go into the
// store and come out of it. Without one (no systemd, or no store to hand
// games over through) every call is a no-op and available() is false.
class ManagerLink {
public:
    // Takes NOTIFY_SOCKET from the environment, so that no game inherits it.
    static ManagerLink fromEnvironment();

    bool available() const { return socket_ >= 0; }
    // Stores FD under NAME; the manager keeps its own copy.
    bool keep(int fd, const std::string& name) const;
    // Has the manager close what it stores under NAME.
    bool release(const std::string& name) const;
    bool notify(const std::string& text) const;
    // Returns once the manager has read every message sent before, or after
    // a few seconds: a server about to exit has what it stored kept.
    void waitUntilRead() const;

private:
    bool send(const std::string& text, const int* fd) const;

    int socket_ = -1;
    sockaddr_un address_{};
    socklen_t addressLength_ = 0;
};

// A game and the pidfd that pins it: one taken over from an earlier server,
// or one a stopping server leaves for its watcher.
struct PinnedGame {
    GameRecord record;
    int pidfd = -1;
};

// What the manager hands a starting server: the listening socket, the book
// and the games it names, and what a stopping server left behind.
struct Inheritance {
    int listener = -1;
    int listeners = 0;
    // Nothing where games cannot be handed over: no manager, or no book.
    std::optional<GameBook> book;
    std::vector<PinnedGame> games;
    // Pidfds of the watchers that stopping servers left.
    std::vector<int> watchers;
    // Their lifelines, and what else the store held.
    std::vector<int> leftBehind;
};

// Reads the descriptors the manager hands over, and has it let go of what
// no server uses. Without a book among them, makes one and has the manager
// keep it.
Inheritance inherit(const ManagerLink& manager);
// The games that RECORDS name and that still run, each pinned by a pidfd.
// Only a process listed in PROCS_FILE (the cgroup.procs of the service's
// cgroup) once its pidfd is open is the game its record names: where a game
// has ended, its pid may be another's by now, outside the service. SERVER,
// the service's server, is no game whatever a record says.
struct BookedGames {
    std::vector<PinnedGame> running;
    // The slots of the records that name no game running.
    std::vector<unsigned long> gone;
    // Whether PROCS_FILE listed any process: without it, no game runs.
    bool listed = false;
};
BookedGames findBookedGames(const std::vector<GameRecord>& records, const std::string& procsFile,
                            pid_t server);
// The games of BOOK that still run (findBookedGames), for this server to
// take over; what runs no more is erased from the book.
std::vector<PinnedGame> runningGames(const GameBook& book, const std::string& procsFile);
// The cgroup.procs file of the cgroup that CGROUP_FILE (a /proc/PID/cgroup)
// names; "" if none.
std::string procsFileOf(const std::string& cgroupFile = "/proc/self/cgroup");
// Ends the watchers that stopping servers left, and lets their lifelines go:
// from then on the games are this server's, which must be up and serving.
void endWatchers(const ManagerLink& manager, Inheritance& inheritance);

// Called by a server that stops where games can be handed over: leaves a
// watcher holding GAMES, which ends them once the manager releases the store
// (a stop) and is ended itself by the next server (a restart); LISTENER is
// closed in it. Gives whether the watcher is in place; the caller exits
// either way.
bool leaveWatcher(const ManagerLink& manager, const std::vector<PinnedGame>& games, int listener);

}  // namespace server
