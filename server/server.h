// The server's loop: it accepts every player on the listening socket, starts
// a game for each within the bounds, ends games whose time is up, reaps them
// and logs what happens.
#pragma once

#include "game_start.h"
#include "game_table.h"
#include "options.h"
#include "start_rate.h"

namespace server {

class Server {
public:
    // Serves on `listener`, starting games with `starter`.
    Server(const Options& options, int listener, GameStarter& starter);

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
    void stop();

    const Options& options_;
    const int listener_;
    GameStarter& starter_;
    GameTable games_;
    StartRate startsPerAddress_;
    StartRate startsPerBlock_;
    Clock::time_point acceptPausedUntil_{};
    bool acceptFailing_ = false;
    Clock::time_point lastRefusalLog_{};
    bool anyRefused_ = false;
    unsigned long unloggedRefusals_ = 0;
    bool stopping_ = false;
};

}  // namespace server
