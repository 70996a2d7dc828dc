// The server's loop: it accepts every player on the listening socket, starts
// a game for each within the bounds, ends games whose time is up, reaps them
// and logs what happens.
#pragma once

#include "game_table.h"
#include "options.h"

#include <signal.h>

namespace server {

class Server {
public:
    Server(const Options& options, int listener);

    // Serves until SIGTERM or SIGINT; gives the exit status.
    int run();

private:
    static int error(const char* what);
    int timeoutMs() const;
    void acceptAll();
    void serve(int fd, const sockaddr_storage& address);
    void refuse(int fd, const Peer& peer, unsigned long bound, const char* what);
    void logRefusals(bool now);
    void endOverdueGames();
    void reap(int options);
    void stop();

    const Options& options_;
    const int listener_;
    GameTable games_;
    sigset_t signalMask_{};
    Clock::time_point acceptPausedUntil_{};
    bool acceptFailing_ = false;
    Clock::time_point lastRefusalLog_{};
    bool anyRefused_ = false;
    unsigned long unloggedRefusals_ = 0;
    bool stopping_ = false;
};

}  // namespace server
