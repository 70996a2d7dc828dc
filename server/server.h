// The server's loop: it accepts every player on the listening socket, starts
// a game for each within the bounds, ends games whose time is up, reaps them
// and logs what happens.
#pragma once

#include "game_table.h"
#include "log_summary.h"
#include "options.h"
#include "proxy_wait.h"

#include <signal.h>
#include <sys/resource.h>

#include <map>
#include <string>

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
    void admit(int fd, const sockaddr_storage& address);
    void readProxyHeaders(const pollfd* watched);
    void serve(int fd, const sockaddr_storage& address);
    void refuse(int fd, const Peer& peer, const std::string& why);
    void sayDueSummaries(Clock::time_point now);
    void endOverdueGames();
    void reap(int options);
    void sayEnd(const Game& game, int status, const rusage& spent);
    void stop();

    const Options& options_;
    const int listener_;
    GameTable games_;
    sigset_t signalMask_{};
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
