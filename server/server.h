// The server's loop: it accepts every player on the listening socket, starts
// a game for each within the bounds, ends games whose time is up, reaps them
// and logs what happens.
#pragma once

#include "activity.h"
#include "game_start.h"
#include "game_table.h"
#include "handover.h"
#include "log_summary.h"
#include "memory_kills.h"
#include "options.h"
#include "proxy_wait.h"
#include "start_rate.h"
#include "status.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace server {

class Server {
public:
    // Serves on `listener`, starting games with `starter`; games are written
    // in `book`, for the next server to take over, where there is one.
    Server(const Options& options, int listener, GameStarter& starter, const ManagerLink& manager,
           const GameBook* book);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Takes over the games an earlier server started: each keeps its slot,
    // and with it its user, and its time.
    void adopt(std::vector<PinnedGame> inherited);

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
    // What a full server tells a newcomer of when to try again.
    std::string fullServerWait(Clock::time_point now) const;
    // Closes the connection, telling the peer `told` first, and logs why.
    void refuse(int fd, const Peer& peer, Refusal cause, const std::string& why,
                const char* told = "");
    void sayDueSummaries(Clock::time_point now);
    LogSummary::BlockBits blockBits() const;
    void endOverdueGames();
    // Reaps the children that `signalled` names, and every child that has
    // ended once lost ends are due to be looked for.
    void reap(const std::vector<pid_t>& signalled, Clock::time_point now);
    // Waits for `pid` (-1: any child); gives whether a child was reaped.
    bool reapChild(pid_t pid, int options);
    // Logs and forgets the games taken over whose pidfds say they have ended,
    // and those whose end the kernel was yet to say once they had.
    void reapInherited(Clock::time_point now);
    // Logs and forgets a game taken over that has ended, once its pidfd
    // gives its status, or once that is past waiting for; gives whether it
    // did.
    bool endInherited(pid_t pid, bool lastTry);
    // Erases the game from the book, and closes its pidfd if it has one.
    void release(const Game& game);
    // Counts the game's end and logs it, but for a health check's. `status`
    // is nothing where it is unknown, `spent` null where it is.
    void sayEnd(const Game& game, std::optional<int> status, const rusage* spent);
    End endOf(const Game& game, std::optional<int> status, double cpu);
    Gauges gauges() const;
    void stop();

    const Options& options_;
    const int listener_;
    GameStarter& starter_;
    const ManagerLink& manager_;
    const GameBook* const book_;
    // The pidfds of the games taken over, each under its game's pid.
    const int inheritedEnds_;
    MemoryKills memoryKills_;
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
    Activity activity_;
    Showing showing_;
    // Games taken over that have ended, whose status the kernel has yet to
    // give (it does once the manager reaps them), each with the time past
    // which it is logged without.
    std::vector<std::pair<pid_t, Clock::time_point>> endingInherited_;
    // When children are next looked for whose SIGCHLD was lost; max() if
    // none has ended since they last were.
    Clock::time_point lostEndsDue_ = Clock::time_point::max();
};

}  // namespace server
