// Handing the running games from one server to the next.
//
// Games do not die with their server: each game's pidfd waits in systemd's
// file descriptor store (FileDescriptorStoreMax=), its bookkeeping in the
// descriptor's name, and the store outlives the server across a restart, an
// upgrade or a crash. The next server finds them among the descriptors it is
// handed and takes the games over. A stop releases the store once no start
// is pending; a watcher that the stopping server leaves behind sees its
// lifeline in the store close then, and ends the games.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// Debian 12's <sys/pidfd.h> declares these calls without C linkage, which a
// C++ program cannot link; these make the system calls themselves.
int openPidfd(pid_t pid);
bool signalThroughPidfd(int pidfd, int signal);

// What a new server needs to know of a game that an earlier one started.
struct GameRecord {
    unsigned long slot = 0;
    pid_t pid = 0;
    // All zero for a peer on a local socket.
    in6_addr peer{};
    // CLOCK_MONOTONIC, which every process on the machine shares.
    std::int64_t startNanoseconds = 0;
};

// The name under which a game's pidfd is stored: it holds the whole record,
// in the characters systemd allows in a descriptor's name.
std::string storeName(const GameRecord& record);
// The record a stored name holds; nothing for a name that is not a game's.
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

// A game taken over from an earlier server.
struct InheritedGame {
    GameRecord record;
    int pidfd = -1;
};

// What the manager hands a starting server: the listening socket, the games
// in the store, and what a stopping server left behind.
struct Inheritance {
    int listener = -1;
    int listeners = 0;
    std::vector<InheritedGame> games;
    // Pidfds of the watchers that stopping servers left.
    std::vector<int> watchers;
    // Their lifelines, and what else the store held.
    std::vector<int> leftBehind;
};

// Reads the descriptors the manager hands over, and has it let go of what
// no server uses.
Inheritance inherit(const ManagerLink& manager);
// Ends the watchers that stopping servers left, and lets their lifelines go:
// from then on the games are this server's, which must be up and serving.
void endWatchers(const ManagerLink& manager, Inheritance& inheritance);

// The bookkeeping a stopping server leaves for its watcher.
struct RunningGame {
    GameRecord record;
    int pidfd = -1;
};

// Called by a server that stops where games can be handed over: leaves a
// watcher holding GAMES, which ends them once the manager releases the store
// (a stop) and is ended itself by the next server (a restart); LISTENER is
// closed in it. Gives whether the watcher is in place; the caller exits
// either way.
bool leaveWatcher(const ManagerLink& manager, const std::vector<RunningGame>& games, int listener);

}  // namespace server
