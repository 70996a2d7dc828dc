#!/usr/bin/env python3
"""Plays a whole served game through a network client as a player runs it,
at a pseudo-terminal or fed its answers from a pipe, and checks what the
player gets and that the client ends with the game.

Usage: clients.py SOCKET_ACTIVATE SERVER GAME CASE CLIENT [SERVER_OPTION...]

GAME is the real game: a client that gives up on a quiet connection, or
closes its side too soon, shows only against the game's real pauses. CLIENT
is the client program that CASE runs, with the arguments doc/serving.md gives
it; at a terminal CASE plays a case of terminal.py (a whole game, or Ctrl-D at
the first prompt). The game is served as served_game.py serves it, on
127.0.0.1, with the SERVER_OPTIONs it is given.
"""
import os
import select
import subprocess
import sys
import tempfile
import time

from e2e import report, wait_or_kill
from served_game import CASES as SERVED_CASES, FIRST_GAME_ID, IDS_A_CASE, WHOLE_GAME, Server, \
    folder_for_games, readable_copy
from terminal import CASES as TERMINAL_CASES, Terminal, echo, out

# What a player types from a pipe: the whole game's answers at once.
SCRIPT = b"Merlin\ny\n0\n"
# How long after the game's end, as the server logs it, the client may take
# to end.
CLIENT_END_SECONDS = 1.0
# A whole game takes 28.5 s; the opening alone 25.5 s of it.
GAME_SECONDS = 60.0
POLL_SECONDS = 0.01

TELNET_OPENING = "Trying 127.0.0.1...\nConnected to 127.0.0.1.\nEscape character is '^]'.\n"
TELNET_CLOSING = b"Connection closed by foreign host.\n"

# case: (the client's arguments, where it runs: at a terminal, the case of
# terminal.py played there, what the client writes itself before the game,
# and on standard error).
CASES = {
    "socat-terminal": (["-", "TCP:{host}:{port}"], "whole-game", "", b""),
    # The player leaves at the first prompt with Ctrl-D.
    "socat-terminal-ctrl-d": (["-", "TCP:{host}:{port}"], "ctrl-d-at-name", "", b""),
    "telnet-terminal": (["{host}", "{port}"], "whole-game", TELNET_OPENING, TELNET_CLOSING),
    "nc-pipe": (["-N", "{host}", "{port}"], "pipe", "", b""),
    "ncat-pipe": (["{host}", "{port}"], "pipe", "", b""),
    "socat-pipe": (["-t", "300", "-", "TCP:{host}:{port}"], "pipe", "", b""),
}


def first_id(case):
    """A block of game users of the case's own, after those of served_game.py."""
    return FIRST_GAME_ID + IDS_A_CASE * (len(SERVED_CASES) + list(CASES).index(case))


def game_and_client_ends(server, client, drain):
    """When the served game's end was logged and when the client ended, both
    on the monotonic clock, reading the client's output with DRAIN meanwhile;
    None for either that did not happen in time. A client still there well
    after the game's end is not waited for any longer."""
    game_end = client_end = None
    deadline = time.monotonic() + GAME_SECONDS
    while (game_end is None or client_end is None) and time.monotonic() < deadline:
        drain()
        now = time.monotonic()
        if game_end is None and server.statuses():
            game_end = now
            deadline = min(deadline, game_end + 2 * CLIENT_END_SECONDS)
        if client_end is None and client.poll() is not None:
            client_end = now
        time.sleep(POLL_SECONDS)
    return game_end, client_end


def at_terminal(server, command, game, opening):
    """Plays GAME, a case of terminal.py, at a terminal, each key typed once
    all before it is shown, after what the client writes itself there,
    OPENING; gives what was shown and what should have been, the client's
    exit status and standard error, and when the game and the client ended."""
    terminal = Terminal(command)
    steps = [out(opening)] + TERMINAL_CASES[game][0]
    expected = b""
    try:
        for kind, text in steps:
            if kind == "out":
                expected += text.encode()
                continue
            terminal.read_until(len(expected), GAME_SECONDS)
            if terminal.shown != expected:
                break
            terminal.type(text)
            expected += echo(text).encode()
        terminal.read_until(len(expected), GAME_SECONDS)
        ends = game_and_client_ends(server, terminal.game,
                                    lambda: terminal.read_until(len(terminal.shown) + 1,
                                                                POLL_SECONDS))
    finally:
        status, errors, _ = terminal.close()
    return terminal.shown, expected, status, errors, ends


def from_pipe(server, command, _game, _opening):
    """Plays the whole game with every answer written at once down a pipe
    that then ends; gives what at_terminal gives."""
    client = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    client.stdin.write(SCRIPT)
    client.stdin.close()
    shown = bytearray()

    def drain():
        while select.select([client.stdout], [], [], 0)[0]:
            data = os.read(client.stdout.fileno(), 65536)
            if not data:
                break
            shown.extend(data)

    try:
        ends = game_and_client_ends(server, client, drain)
        drain()
    finally:
        wait_or_kill(client, 0)
        errors = client.stderr.read()
        client.stdout.close()
        client.stderr.close()
    return bytes(shown), WHOLE_GAME.encode(), client.returncode, errors, ends


def main():
    socket_activate, server_program, game, case, client_program, *options = sys.argv[1:]
    arguments, game_played, opening, expected_errors = CASES[case]
    play, game_status = (from_pipe, 0) if game_played == "pipe" else \
        (at_terminal, TERMINAL_CASES[game_played][1])
    options += ["--first-id", str(first_id(case))] if os.geteuid() == 0 else ["--same-user"]
    with tempfile.TemporaryDirectory() as directory, folder_for_games() as games_folder:
        server = Server(socket_activate, server_program, readable_copy(game, games_folder),
                        directory, options)
        command = [client_program] + [argument.format(host=server.host, port=server.port)
                                      for argument in arguments]
        failures = []
        try:
            shown, expected, status, errors, (game_end, client_end) = \
                play(server, command, game_played, opening)
        finally:
            failures += server.terminate()
    if shown != expected:
        same = os.path.commonprefix([shown, expected])
        start = max(len(same) - 60, 0)
        failures.append(f"shown differs after byte {len(same)}:\n--- expected\n"
                        f"{expected[start:]!r}\n--- got\n{shown[start:]!r}")
    if status != 0:
        failures.append(f"the client exited with {status}")
    if errors != expected_errors:
        failures.append(f"the client wrote on standard error: {errors!r}")
    if list(server.statuses().values()) != [game_status]:
        failures.append(f"games ended with statuses {list(server.statuses().values())}, "
                        f"not [{game_status}]")
    if game_end is None:
        failures.append(f"no game ended within {GAME_SECONDS} s")
    elif client_end is None:
        failures.append(f"the client had not ended {2 * CLIENT_END_SECONDS} s after the game")
    else:
        late = client_end - game_end
        print(f"the client ended {late * 1000:.0f} ms after the game")
        if late > CLIENT_END_SECONDS:
            failures.append(f"the client ended {late:.2f} s after the game")
    return report(f"{case}: {' '.join(command)}", failures)


if __name__ == "__main__":
    sys.exit(main())
