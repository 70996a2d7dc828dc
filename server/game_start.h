// The start of a game: a child process that becomes the game of one slot,
// on one connection, under that slot's user and the server's limits.
#pragma once

#include "options.h"

#include <signal.h>
#include <sys/types.h>

namespace server {

// Starts the game of `slot` on connection `fd`; gives its pid, or -1 with
// errno set if no process could be made.
pid_t startGame(const Options& options, int fd, unsigned long slot, const sigset_t& signalMask);

}  // namespace server
