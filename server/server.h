// The server's loop: it accepts every player on the listening socket, starts
// a game for each within the bounds, ends games whose time is up, reaps them
// and logs what happens.
#pragma once

#include "game_table.h"
#include "handover.h"
#include "memory_kills.h"
#include "options.h"
#include "start_rate.h"

#include <poll.h>
#include <signal.h>

#include <vector>

namespace server {

class Server {
public:
    // Games are handed to the next server through `manager` where it is
    // available.
    Server(const Options& options, int listener, const ManagerLink& manager);

    // Takes over the games an earlier server started: each keeps its slot,
    // and with it its user, and its time.
    void adopt(std::vector<InheritedGame> inherited);

    // Serves until SIGTERM or SIGINT; gives the exit status.
    int run();

private:
    static int error(const char* what);
    int timeoutMs() const;
    void acceptAll();
    void serve(int fd, const sockaddr_storage& address);
    // Why a newcomer may not start a game now, written to it, if anything.
    bool refused(int fd, const Game& newcomer, Clock::time_point now);
    void refuse(int fd, const Peer& peer, unsigned long bound, const char* what, const char* told);
    void logRefusals(bool now);
    void endOverdueGames();
    void reap(int options);
    void reapInherited(const std::vector<pollfd>& watched);
    // How the end of a game this server did not end is logged: " for
    // memory" where the OOM killer's count grew, else nothing.
    const char* killedFor(bool killedBySignal);
    // Lets the manager's store go of the game's pidfd, and closes it.
    void release(const Game& game);
    void stop();

    const Options& options_;
    const int listener_;
    const ManagerLink& manager_;
    MemoryKills memoryKills_;
    GameTable games_;
    StartRate startsPerAddress_;
    StartRate startsPerBlock_;
    sigset_t signalMask_{};
    Clock::time_point acceptPausedUntil_{};
    bool acceptFailing_ = false;
    Clock::time_point lastRefusalLog_{};
    bool anyRefused_ = false;
    unsigned long unloggedRefusals_ = 0;
    bool stopping_ = false;
    // The games taken over whose pidfds the loop watches, in its order.
    std::vector<pid_t> watchedGames_;
};

}  // namespace server
