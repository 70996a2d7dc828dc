// hex-duel-revenge-server: serves the game to many players from one process.
//
// systemd hands over the listening socket (hex-duel-revenge.socket, Accept=no)
// and this server accepts every connection itself, so a burst of players costs
// a fork and an exec each instead of a unit each. Every game runs as a process
// of its own with the connection as its standard input and output, under the
// service's sandbox, with its own limits and its own user and group, so that
// no game can signal, trace or read another.

#include "log.h"
#include "options.h"
#include "server.h"

#include <fcntl.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
    if (!server::logWithoutWaiting()) {
        say("hex-duel-revenge-server: standard error cannot be made non-blocking: %s",
            std::strerror(errno));
        return 1;
    }
    const int count = sd_listen_fds(1);
    if (count != 1 || sd_is_socket(SD_LISTEN_FDS_START, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
        say("hex-duel-revenge-server: expected one listening stream socket from systemd, got %d "
            "descriptors (hex-duel-revenge.socket hands it over)",
            std::max(count, 0));
        return 1;
    }
    if (access(options.game.c_str(), X_OK) != 0) {
        say("hex-duel-revenge-server: %s: %s", options.game.c_str(), std::strerror(errno));
        return 1;
    }
    // A game's standard error: what it writes there must never pass for the
    // server's own lines in the journal.
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) {
        say("hex-duel-revenge-server: /dev/null: %s", std::strerror(errno));
        return 1;
    }
    server::GameStarter starter(options, devNull);
    if (!starter.ready()) {
        say("hex-duel-revenge-server: the reports of games' starts: %s", std::strerror(errno));
        return 1;
    }
    return server::Server(options, SD_LISTEN_FDS_START, starter).run();
}
