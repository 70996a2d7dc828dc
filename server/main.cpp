// hex-duel-revenge-server: serves the game to many players from one process.
//
// systemd hands over the listening socket (hex-duel-revenge.socket, Accept=no)
// and this server accepts every connection itself, so a burst of players costs
// a child process and an exec each instead of a unit each. Every game runs as a process
// of its own with the connection as its standard input and output, under the
// service's sandbox, with its own limits and its own user and group, so that
// no game can signal, trace or read another. Under systemd the games outlive
// their server, so that a restart, an upgrade or a crash loses none
// (handover.h, game_book.h).

#include "cgroup_bounds.h"
#include "handover.h"
#include "log.h"
#include "options.h"
#include "server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    using server::say;
    server::Options options;
    std::string error;
    if (!server::parseOptions(argc, argv, options, error)) {
        say("hex-duel-revenge-server: %s", error.c_str());
        say("%s", server::usage);
        return 1;
    }
    if (options.asked != server::Options::Asked::serve) {
        if (options.asked == server::Options::Asked::help)
            std::printf("%s\n\n%s", server::usage, server::help);
        else
            std::fputs(server::version, stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    if (!server::logWithoutWaiting()) {
        say("hex-duel-revenge-server: standard error cannot be made non-blocking: %s",
            std::strerror(errno));
        return 1;
    }
    // A stopping server's watcher holds a descriptor for every running game,
    // its pidfd, as does a server for each game it took over, and a service
    // starts with a soft bound of 1024 open files; the hard bound is the
    // host's to set.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const auto manager = server::ManagerLink::fromEnvironment();
    auto inheritance = server::inherit(manager);
    if (inheritance.listeners != 1) {
        say("hex-duel-revenge-server: expected one listening stream socket from systemd, got %d "
            "(hex-duel-revenge.socket hands it over)",
            inheritance.listeners);
        return 1;
    }
    if (access(options.game.c_str(), X_OK) != 0) {
        say("hex-duel-revenge-server: %s: %s", options.game.c_str(), std::strerror(errno));
        return 1;
    }
    std::ifstream membership("/proc/self/cgroup");
    const auto room =
        server::checkRoom(options.games, server::readCgroupBounds(membership, "/sys/fs/cgroup"));
    if (room.error) {
        say("hex-duel-revenge-server: %s", room.error->c_str());
        return 1;
    }
    if (room.warning)
        say("hex-duel-revenge-server: %s", room.warning->c_str());
    // A game's standard error: what it writes there must never pass for the
    // server's own lines in the journal.
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) {
        say("hex-duel-revenge-server: /dev/null: %s", std::strerror(errno));
        return 1;
    }
    server::GameStarter starter(options, devNull);
    if (!starter.ready()) {
        say("hex-duel-revenge-server: the reports of games' starts, or their stack: %s",
            std::strerror(errno));
        return 1;
    }
    server::Server server(options, inheritance.listener, starter, manager,
                          inheritance.book ? &*inheritance.book : nullptr);
    server.adopt(inheritance.games);
    server::endWatchers(manager, inheritance);
    return server.run();
}
