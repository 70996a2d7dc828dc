// The server's loop: it accepts every player on the listening socket, starts
// a game for each within the bounds, ends games whose time is up, reaps them
// and logs what happens.
#pragma once

#include "game_start.h"
#include "game_table.h"
#include "log_summary.h"
#include "options.h"
#include "proxy_wait.h"
#include "start_rate.h"

#include <signal.h>
#include <sys/resource.h>

#include <map>
#include <string>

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
    void admit(int fd, const sockaddr_storage& address);
    void readProxyHeaders(const pollfd* watched);
    // `own`: the connection a door or front makes for itself, such as a
    // health check, which the bounds on new games a minute leave out.
    void serve(int fd, const sockaddr_storage& address, bool own);
    // Why a newcomer may not start a game now, written to it, if anything.
    bool refused(int fd, const Game& newcomer, Clock::time_point now, bool own);
    // Closes the connection, telling the peer `told` first, and logs why.
    void refuse(int fd, const Peer& peer, const std::string& why, const char* told = "");
    void sayDueSummaries(Clock::time_point now);
    LogSummary::BlockBits blockBits() const;
    void endOverdueGames();
    void reap(int options);
    void sayEnd(const Game& game, int status, const rusage& spent);
    void stop();

    const Options& options_;
    const int listener_;
    GameStarter& starter_;
    GameTable games_;
    StartRate startsPerAddress_;
    StartRate startsPerBlock_;
    Clock::time_point acceptPausedUntil_{};
    bool acceptFailing_ = false;
    ProxyWait proxyWait_;
    // One summary for each reason a connection is refused, and one for the
    // games' ends.
    std::map<std::string, LogSummary> refusals_;
    LogSummary ends_;
    bool stopping_ = false;
};

}  // namespace server
