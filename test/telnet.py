#!/usr/bin/env python3
"""Serves the game as served_game.py does and plays it with telnet: the telnet
client of the machine (Debian package `telnet`) on a pseudo-terminal, as a
player runs it, and a scripted client that sends every kind of telnet command
at each prompt. A telnet client mixes commands into what it sends; none of
their bytes may reach a name or an answer, and every option it asks for must
be refused, once, so that it does not wait.

Usage: telnet.py SOCKET_ACTIVATE SERVER GAME TELNET CASE [SERVER_OPTION...]

GAME is the game with the fake clock, so whole games are over at once; each
game's exit status is read from the server's log.
"""
import os
import socket
import sys
import tempfile

import clients
import served_game
from e2e import ASK_NAME, BANNER, DAY, ENDING, STORY, confirmation, naming, report
from served_game import Server, folder_for_games, readable_copy, receive
from terminal import ENTER, key, out, play, wait

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
NOP, DM, BRK, IP, AO, AYT, EC, EL, GA = range(241, 250)
ECHO, SGA, TM, TTYPE, NAWS = 1, 3, 6, 24, 31

START = BANNER + STORY


def command(*codes):
    return bytes([IAC, *codes])


def telnet_client(negotiate, steps):
    """The machine's telnet client connects to the server at a terminal;
    with `negotiate`, a minus before the port makes it offer and ask for
    options at once (the game refuses them all). After the game, the client
    says the connection is closed and ends."""
    def run(server, telnet, directory):
        port = f"-{server.port}" if negotiate else str(server.port)
        shown_first = (f"Trying {server.host}...\nConnected to {server.host}.\n"
                       "Escape character is '^]'.\n")
        # A home of its own, so that no .telnetrc of the machine's user
        # changes what the client does.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": directory,
               "TERM": "dumb"}
        # The client tells the player that the connection closed on its
        # standard error, which the terminal shows with the rest.
        return play([telnet, "--", server.host, port], [out(shown_first)] + steps, 0, env=env,
                    errors_shown=True)
    return run


def played(name):
    """A whole game typed line by line, at a terminal through telnet."""
    return [out(START + ASK_NAME), key(name + ENTER), out(confirmation(name)), key("y" + ENTER),
            out(DAY), key("0" + ENTER), out(ENDING + "Connection closed by foreign host.\n")]


# Ctrl-C makes the client send Interrupt Process and Do Timing-Mark, and the
# terminal drops the line typed so far; neither command may reach the name
# typed after it.
# The game reads the client's requests, and refuses them, only once it asks
# for the name; until the refusals come the client sends each key as it is
# typed, so the keys wait for them.
INTERRUPTED = ([out(START + ASK_NAME), wait(1.0), key("Mer"), key("\x03")]
               + played("Merlin")[1:])

# At each prompt what the scripted client sends, and all it must get back:
# the refusals of what it asked for, once each, then the game's next text.
# Every kind of command is there: requests, offers, refusals of its own, a
# subnegotiation (0xFF doubled inside it), the two-byte commands, 0xFF
# doubled as a byte of text, and lines that end in CR NUL and CR LF.
SCRIPT = [
    (b"",
     (START + ASK_NAME).encode()),
    (command(DO, ECHO) + command(WILL, TTYPE) + command(WONT, NAWS) + command(DONT, SGA)
     + command(SB, TTYPE, 0) + b"xterm" + command(IAC) + command(SE)
     + b"Mer" + command(NOP) + command(AYT) + command(IAC) + b"lin\r\0",
     command(WONT, ECHO) + command(DONT, TTYPE) + confirmation("Merlin").encode()),
    (command(DO, ECHO) + command(DO, SGA) + command(IP) + command(DO, TM) + b"y"
     + command(GA) + b"\r\n",
     command(WONT, SGA) + command(WONT, TM) + DAY.encode()),
    (command(WILL, NAWS) + command(SB, NAWS, 0, 80, 0, 24) + command(SE) + command(EL)
     + command(EC) + command(AO) + command(BRK) + command(DM) + command(WILL, TTYPE)
     + b"0\r\0",
     command(DONT, NAWS) + ENDING.encode()),
]


def scripted_client(server, telnet, directory):
    """Sends the script prompt by prompt and checks every byte that comes
    back and that the game then ends; then a second game whose client
    leaves inside a subnegotiation that never ends, with nothing more
    written."""
    failures = []
    with server.connect() as client:
        for sent, expected in SCRIPT:
            client.sendall(sent)
            received = receive(client, len(expected))
            if received != expected:
                failures.append(f"after {sent!r} got:\n{received!r}\nexpected:\n{expected!r}")
                break
        else:
            rest = receive(client, 1)
            if rest:
                failures.append(f"more after the game: {rest!r}")
    with server.connect() as client:
        expected = (START + naming("Merlin") + DAY).encode()
        client.sendall(b"Merlin\r\ny\r\n" + command(SB, TTYPE, 0) + b"0\r\n" * 100)
        received = receive(client, len(expected))
        if received != expected:
            failures.append(f"the subnegotiation's game got:\n{received!r}")
        client.shutdown(socket.SHUT_WR)
        rest = receive(client, 1)
        if rest:
            failures.append(f"more after the input ended: {rest!r}")
    return failures


# case: how it is played (server, telnet, directory -> failures), and the
# exit statuses the server must log.
CASES = {
    "client-negotiating": (telnet_client(True, played("Merlin")), [0]),
    "client-plain": (telnet_client(False, played("Merlin")), [0]),
    "client-interrupt": (telnet_client(True, INTERRUPTED), [0]),
    "commands": (scripted_client, [0, 1]),
}


def main():
    socket_activate, server_program, game, telnet, case, *options = sys.argv[1:]
    run, statuses_expected = CASES[case]
    if os.geteuid() == 0:
        # A block of users after those of served_game.py's and clients.py's
        # cases, which run side by side with these.
        block = len(served_game.CASES) + len(clients.CASES) + list(CASES).index(case)
        options += ["--first-id", str(served_game.FIRST_GAME_ID + served_game.IDS_A_CASE * block)]
    else:
        options.append("--same-user")
    with tempfile.TemporaryDirectory() as directory, folder_for_games() as games_folder:
        server = Server(socket_activate, server_program, readable_copy(game, games_folder),
                        directory, options)
        failures = []
        try:
            failures += run(server, telnet, directory)
            statuses = server.wait_for_statuses(len(statuses_expected))
            if sorted(statuses.values()) != statuses_expected:
                failures.append(f"exit statuses {sorted(statuses.values())}, "
                                f"expected {statuses_expected}")
        except OSError as error:
            failures.append(f"{type(error).__name__}: {error}")
        finally:
            failures += server.terminate()
        if failures:
            print(server.server_log())
        return report(f"{case}: {len(server.ended())} games served on port {server.port}",
                      failures)


if __name__ == "__main__":
    sys.exit(main())
