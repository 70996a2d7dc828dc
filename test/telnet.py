#!/usr/bin/env python3
"""Serves the game as served_game.py does and plays it with telnet: the telnet
client of the machine (Debian package `inetutils-telnet`) on a pseudo-terminal,
as a player runs it, and a scripted client that sends every kind of telnet
command at each prompt. A telnet client mixes commands into what it sends;
none of their bytes may reach a name or an answer. Once it has sent one, the
game asks it to send in binary, so that letters beyond ASCII arrive whole, and
refuses every other option, once, so that it does not wait.

Usage: telnet.py SOCKET_ACTIVATE SERVER GAME TELNET CASE [SERVER_OPTION...]

GAME is the game with the fake clock, so whole games are over at once; each
game's exit status is read from the server's log.
"""
import os
import re
import socket
import sys
import tempfile
import time

import clients
import served_game
from e2e import ASK_NAME, BANNER, DAY, ENDING, STORY, confirmation, naming, report
from served_game import Server, folder_for_games, readable_copy, receive
from terminal import ENTER, Terminal, echo, key, out, play, shown_differs, wait

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
NOP, DM, BRK, IP, AO, AYT, EC, EL, GA = range(241, 250)
BINARY, ECHO, SGA, STATUS, TM, TTYPE, EOR, NAWS = 0, 1, 3, 5, 6, 24, 25, 31
TSPEED, LINEMODE, NEW_ENVIRON, CHARSET = 32, 34, 39, 42
# Options that clients for text games ask for or offer: data and sound
# protocols, compression, markup, server status and the like.
GAME_CLIENT_OPTIONS = (69, 70, 85, 86, 90, 91, 93, 200, 201)

START = BANNER + STORY


def command(*codes):
    return bytes([IAC, *codes])


def client_command(server, telnet, directory, negotiate):
    """The machine's telnet client, its environment and what it shows first;
    with `negotiate`, a minus before the port makes it offer and ask for
    options at once."""
    port = f"-{server.port}" if negotiate else str(server.port)
    shown_first = (f"Trying {server.host}...\nConnected to {server.host}.\n"
                   "Escape character is '^]'.\n")
    # A home of its own, so that no .telnetrc of the machine's user changes
    # what the client does.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": directory, "TERM": "dumb"}
    return [telnet, "--", server.host, port], env, shown_first


def telnet_client(negotiate, steps):
    """The machine's telnet client connects to the server at a terminal and
    goes through `steps`. After the game, the client says the connection is
    closed and ends."""
    def run(server, telnet, directory):
        command_line, env, shown_first = client_command(server, telnet, directory, negotiate)
        # The client tells the player that the connection closed on its
        # standard error, which the terminal shows with the rest.
        return play(command_line, [out(shown_first)] + steps, 0, env=env, errors_shown=True,
                    controlling=True)
    return run


def played(name):
    """A whole game typed line by line, at a terminal through telnet."""
    return [out(START + ASK_NAME), key(name + ENTER), out(confirmation(name)), key("y" + ENTER),
            out(DAY), key("0" + ENTER), out(ENDING + "Connection closed by foreign host.\n")]


# Ctrl-C makes the client send Interrupt Process and Do Timing-Mark, and the
# terminal drops the line typed so far; neither command may reach the name
# typed after it. The client shows nothing more until the timing mark is
# answered, so a second Ctrl-C, at the confirmation, must be answered too.
# The game reads the client's requests, and refuses them, only once it asks
# for the name; until the refusals come the client sends each key as it is
# typed, so the keys wait for them.
INTERRUPTED = ([out(START + ASK_NAME), wait(1.0), key("Mer"), key("\x03")]
               + played("Merlin")[1:3] + [key("x"), key("\x03")] + played("Merlin")[3:])

# Every letter of the Russian alphabet: a letter's second byte, its top bit
# taken off, is a control key for many of them. A name keeps 15 bytes, so
# they are typed in names of 7, each turned down, and read back from the
# game's question about each name.
LETTERS = "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдеёжзийклмнопрстуфхцчшщъыьэюя"
LETTER_NAMES = [LETTERS[at:at + 7] for at in range(0, len(LETTERS), 7)]
# A name in each of four scripts, each whole within the record.
SCRIPT_NAMES = ["Мерлин", "Μέρλιν", "マーリン", "\U0001f9d9Merlin"]


def turned_down(names, last):
    """A line that names the mage `names` in turn and turns each down, the
    last with `last`, and what the game then writes."""
    typed = " ".join(f"{name} {answer}" for name, answer
                     in zip(names, ["n"] * (len(names) - 1) + [last]))
    shown = "".join(confirmation(name) + (ASK_NAME if at + 1 < len(names) or last == "n" else DAY)
                    for at, name in enumerate(names))
    return typed, shown


def letters_arrived(shown):
    """How many of LETTERS the game's questions about names show."""
    names = "".join(re.findall(r'named "(.*?)" correct', shown.decode(errors="replace")))
    return len(set(LETTERS) & set(names))


def typed_letters(negotiate):
    """The letters, then the four names, typed on one line each through the
    machine's client at a terminal, each name turned down but the last. Not
    negotiating, the client sends a command first when a letter it takes for
    a control key is typed, which damages that line: the first line, a name
    the player then turns down, is left unchecked."""
    lines = [turned_down(LETTER_NAMES, "n"), turned_down(SCRIPT_NAMES, "y")]
    if not negotiate:
        lines.insert(0, ("Мерлин n", None))

    def run(server, telnet, directory):
        command_line, env, shown_first = client_command(server, telnet, directory, negotiate)
        terminal = Terminal(command_line, env=env, errors_shown=True, controlling=True)
        failures = []
        try:
            expected = out(shown_first + START + ASK_NAME)[1].encode()
            terminal.read_until(len(expected))
            # The game reads the client's first options, and answers them,
            # once it asks for the name.
            time.sleep(1.0)
            for typed, shown in lines:
                start = len(terminal.shown)
                terminal.type(typed + ENTER)
                if shown is None:
                    read_until_shown(terminal, start, out(ASK_NAME)[1].encode())
                    expected = terminal.shown
                    print(f"first line: {letters_shown(terminal.shown[start:])!r}")
                    continue
                expected += (echo(typed + ENTER) + out(shown)[1]).encode()
                terminal.read_until(len(expected))
                if typed.startswith(LETTER_NAMES[0]):
                    print(f"{letters_arrived(terminal.shown[start:])} of {len(LETTERS)} "
                          "letters arrived whole")
            terminal.type("0" + ENTER)
            expected += (echo("0" + ENTER) + out(ENDING)[1]
                         + "Connection closed by foreign host.\r\n").encode()
            terminal.read_until(len(expected) + 1)
        finally:
            terminal.close()
        return failures + shown_differs(terminal.shown, expected)
    return run


def letters_shown(shown):
    """The names a stretch of the terminal shows the game asking about."""
    return re.findall(r'named "(.*?)" correct', shown.decode(errors="replace"))


def read_until_shown(terminal, start, text, seconds=5.0):
    """Reads until `text` is shown past `start`, or for `seconds`."""
    deadline = time.monotonic() + seconds
    while text not in terminal.shown[start:] and time.monotonic() < deadline:
        terminal.read_until(len(terminal.shown) + 1, deadline - time.monotonic())


# At each prompt what the scripted client sends, and all it must get back:
# the request for binary at its first command, the refusals of what it asked
# for, once each, then the game's next text. Every kind of command is there:
# requests, offers, refusals of its own, a subnegotiation (0xFF doubled
# inside it), the two-byte commands, 0xFF doubled as a byte of text, lines
# that end in CR NUL and CR LF, and the options that telnet clients and
# clients for text games ask for and offer. Binary is agreed to once: the
# client's own offer answers the request, its request for binary output is
# refused, and turning binary off is acknowledged.
SCRIPT = [
    (b"",
     (START + ASK_NAME).encode()),
    (command(DO, ECHO) + command(WILL, TTYPE) + command(WONT, NAWS) + command(DONT, SGA)
     + command(SB, TTYPE, 0) + b"xterm" + command(IAC) + command(SE)
     + b"Mer" + command(NOP) + command(AYT) + command(IAC) + b"lin\r\0",
     command(DO, BINARY) + command(WONT, ECHO) + command(DONT, TTYPE)
     + confirmation("Merlin").encode()),
    (command(DO, ECHO) + command(DO, SGA) + command(IP) + command(DO, TM) + command(WILL, BINARY)
     + command(DO, BINARY) + command(WILL, BINARY) + b"y" + command(GA) + b"\r\n",
     command(WONT, SGA) + command(WONT, TM) + command(WONT, BINARY) + DAY.encode()),
    (command(WILL, NAWS) + command(SB, NAWS, 0, 80, 0, 24) + command(SE) + command(EL)
     + command(EC) + command(AO) + command(BRK) + command(DM) + command(WILL, TTYPE)
     + command(WONT, BINARY) + command(WONT, BINARY)
     + b"".join(command(verb, option) for option in
                (STATUS, EOR, TSPEED, LINEMODE, NEW_ENVIRON, CHARSET) + GAME_CLIENT_OPTIONS
                for verb in (WILL, DO))
     + b"0\r\0",
     command(DONT, NAWS) + command(DONT, BINARY)
     + b"".join(command(verb, option) for option in
                (STATUS, EOR, TSPEED, LINEMODE, NEW_ENVIRON, CHARSET) + GAME_CLIENT_OPTIONS
                for verb in (DONT, WONT))
     + ENDING.encode()),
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
        expected = (START + ASK_NAME).encode() + command(DO, BINARY) + (confirmation("Merlin")
                                                                      + DAY).encode()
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
    "letters-negotiating": (typed_letters(True), [0]),
    "letters-plain": (typed_letters(False), [0]),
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
