#!/usr/bin/env python3
"""What the served game's server shows of itself: the status line it sends
the manager and the metrics file it writes, both held to a scripted run of
known games, health checks and refusals.

Usage: observe.py SOCKET_ACTIVATE SERVER GAME PROMTOOL CASE [SERVER_OPTION...]

GAME is the game with the fake clock, whose whole games are over at once.
PROMTOOL is Prometheus's promtool, which checks the metrics file's format;
"" where it is not installed, and that check is left out. The server is
served as served_game.py serves it, with a datagram socket of the test's own
as NOTIFY_SOCKET, where systemd's would be: systemd-socket-activate has none.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

from e2e import BANNER, report
from served_game import (DOOR, FIRST_GAME_ID, IDS_A_CASE, SOCKET_SECONDS, WHOLE_GAME, Server,
                         folder_for_games, proxy_header, readable_copy, receive, refused,
                         wait_for, waiting_at_name)

# The bounds of the scripted run: three games at once, each ended after
# GAME_SECONDS, and LOCAL headers trusted from the door's address.
GAMES = 3
GAME_SECONDS = 3
WHOLE_GAMES = 2
CHECKS = 3
PLAYERS_REFUSED = 2
# The status says what changed at most once a second (less the test's own
# slack in reading it); the metrics file is rewritten every 5 s.
STATUS_SECONDS = 0.9
METRICS_SECONDS = 5 + 2
SERVER_FULL = rb"Sorry, the server is full\. Try again in [1-3] seconds?\.\n"
# A block of game users after those of served_game.py's, clients.py's and
# telnet.py's cases.
FIRST_BLOCK = 64


class Manager:
    """The manager's end of NOTIFY_SOCKET: keeps each status the server
    sends, with when it came."""

    def __init__(self, path):
        self.path = path
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(path)
        self.socket.settimeout(0.1)
        self.statuses = []
        self.running = True
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                message = self.socket.recv(4096).decode()
            except socket.timeout:
                continue
            for line in message.splitlines():
                if line.startswith("STATUS="):
                    self.statuses.append((time.monotonic(), line[len("STATUS="):]))

    def last(self):
        return self.statuses[-1][1] if self.statuses else None

    def close(self):
        self.running = False
        self.thread.join()
        self.socket.close()


def metrics(path):
    """The samples of the metrics file, by name and labels as written."""
    try:
        with open(path, encoding="utf-8") as text:
            lines = text.read().splitlines()
    except FileNotFoundError:
        return {}
    return dict(line.rsplit(" ", 1) for line in lines if not line.startswith("#"))


def expected_metrics():
    """What the scripted run leaves in the metrics: every series named,
    each at 0 but for those the run counted."""
    ends = dict.fromkeys(["status_0", "status_1", "status_2", "status_other", "status_unknown",
                          "killed_for_time", "killed_for_cpu", "killed_for_memory",
                          "killed_by_signal", "killed_at_shutdown", "not_started"], "0")
    # The whole games, the door's own whole game, the one left at a prompt,
    # and the held games killed for their time.
    ends.update(status_0=str(WHOLE_GAMES + 1), status_1="1", killed_for_time=str(GAMES))
    refusals = dict.fromkeys(["full", "games_per_address", "games_per_block",
                              "starts_per_address", "starts_per_block", "not_allowed",
                              "proxy_header", "proxy_headers_at_once", "no_process"], "0")
    refusals["full"] = str(1 + PLAYERS_REFUSED)
    expected = {"hex_duel_revenge_games": "0", "hex_duel_revenge_games_bound": str(GAMES),
                "hex_duel_revenge_games_started_total": str(WHOLE_GAMES + 1 + CHECKS + 1 + GAMES),
                "hex_duel_revenge_health_checks_total": str(CHECKS),
                "hex_duel_revenge_games_taken_over_total": "0",
                "hex_duel_revenge_log_lines_dropped_total": "0"}
    expected.update({f'hex_duel_revenge_games_ended_total{{end="{end}"}}': count
                     for end, count in ends.items()})
    expected.update({f'hex_duel_revenge_refusals_total{{cause="{cause}"}}': count
                     for cause, count in refusals.items()})
    return expected


def health_check(server):
    """What a front's check does: its own connection (a LOCAL header), the
    banner's first line read, and gone. Gives whether it read that line."""
    first_line = BANNER.split("\n", 1)[0] + "\n"
    with server.connect(DOOR) as check:
        check.sendall(proxy_header(None))
        return receive(check, len(first_line)) == first_line.encode()


def whole_game(server, source, header=b""):
    with server.connect(source) as client:
        client.sendall(header + b"Merlin\ny\n0\n")
        return receive(client, len(WHOLE_GAME) + 1) == WHOLE_GAME.encode()


def scripted_run(server, manager, metrics_file):
    """Whole games, a player who leaves at a prompt, health checks and a
    door's own whole game, then the server held full until its games'
    time is up, with a check and players refused meanwhile."""
    failures = []

    def ended():
        # Each game is over before the next comes, so that the server holds
        # no more than GAMES however slowly games end on a busy machine.
        wait_for(lambda: not server.games(), SOCKET_SECONDS)

    for _ in range(WHOLE_GAMES):
        if not whole_game(server, "127.0.0.1"):
            failures.append("a whole game was not whole")
        ended()
    with server.connect("127.0.0.1") as leaver:
        waiting_at_name(leaver)
    ended()
    for _ in range(CHECKS):
        if not health_check(server):
            failures.append("a health check did not read the banner's first line")
        ended()
    # The door's own connection, played to its end: a game, not a check.
    if not whole_game(server, DOOR, proxy_header(None)):
        failures.append("the door's own whole game was not whole")
    server.wait_for_statuses(WHOLE_GAMES + 2)
    held = [server.connect(f"127.0.0.{3 + number}") for number in range(GAMES)]
    try:
        if not all(waiting_at_name(client) for client in held):
            failures.append(f"not all of {GAMES} held players got a game")
        full = f"{GAMES} of {GAMES} games; "
        if not wait_for(lambda: (manager.last() or "").startswith(full), 2 * STATUS_SECONDS):
            failures.append(f"no status says {full!r}: {manager.last()!r}")
        # A check that gets no game is a refusal like any other, logged.
        with server.connect(DOOR) as check:
            check.sendall(proxy_header(None))
            if not refused(check, SERVER_FULL):
                failures.append("the check on a full server was not told so")
        for _ in range(PLAYERS_REFUSED):
            with server.connect("127.0.0.6") as player:
                if not refused(player, SERVER_FULL):
                    failures.append("a player on a full server was not told when to try again")
        for client in held:
            receive(client, len(WHOLE_GAME))
    finally:
        for client in held:
            client.close()
    final = (f"0 of {GAMES} games; refused in the last minute: {1 + PLAYERS_REFUSED} full, "
             f"0 per address, 0 per block, 0 new-game rate, 0 other; {CHECKS} health checks")
    if not wait_for(lambda: manager.last() == final, SOCKET_SECONDS):
        failures.append(f"the last status is {manager.last()!r}, not {final!r}")
    expected = expected_metrics()
    if not wait_for(lambda: metrics(metrics_file) == expected, METRICS_SECONDS):
        found = metrics(metrics_file)
        failures.append("metrics that differ from the run's: " + str(
            {name: (found.get(name), count) for name, count in expected.items()
             if found.get(name) != count}) + f", and beyond them {set(found) - set(expected)}")
    return failures


def statuses_failures(manager):
    """Each status differs from the one before, and comes a second after it
    at the soonest."""
    failures = []
    print("statuses:")
    for (before, said_before), (when, said) in zip(manager.statuses, manager.statuses[1:]):
        print(f"  +{when - before:.2f} s {said}")
        if said == said_before:
            failures.append(f"the status {said!r} was sent twice in a row")
        if when - before < STATUS_SECONDS:
            failures.append(f"two statuses {when - before:.2f} s apart: {said!r}")
    return failures


def log_failures(server):
    """The checks' games have no line; the door's whole game and the
    refused check have theirs."""
    log = server.server_log()
    door_games = re.findall(rf"^game \d+ for {re.escape(DOOR)} (.*)$", log, re.M)
    failures = []
    if len(door_games) != 1 or not door_games[0].startswith("ended with status 0 "):
        failures.append(f"the door's games logged as {door_games}, not its whole game alone")
    if f"refused {DOOR}: {GAMES} games at once" not in log.splitlines():
        failures.append("the check refused on a full server is not logged")
    return failures


def promtool_failures(promtool, metrics_file):
    if not promtool:
        print("the metrics file's format is not checked: promtool is not installed "
              "(apt-get install -y prometheus)")
        return []
    with open(metrics_file, "rb") as text:
        check = subprocess.run([promtool, "check", "metrics"], stdin=text, capture_output=True,
                               text=True, timeout=SOCKET_SECONDS, check=False)
    if check.returncode != 0 or check.stdout or check.stderr:
        return [f"promtool check metrics: status {check.returncode}: {check.stdout}{check.stderr}"]
    return []


def status_and_metrics(socket_activate, server_program, game, promtool, directory, options):
    manager = Manager(os.path.join(directory, "notify"))
    metrics_file = os.path.join(directory, "metrics", "hex-duel-revenge.prom")
    os.mkdir(os.path.dirname(metrics_file))
    server = Server(socket_activate, server_program, game, directory,
                    options + ["--games", str(GAMES), "--seconds", str(GAME_SECONDS),
                               "--proxy-from", DOOR, "--metrics-file", metrics_file],
                    environment=[f"NOTIFY_SOCKET={manager.path}"])
    failures = []
    try:
        failures += scripted_run(server, manager, metrics_file)
        failures += promtool_failures(promtool, metrics_file)
    except OSError as error:
        failures.append(f"{type(error).__name__}: {error}")
    finally:
        failures += server.terminate()
        manager.close()
    failures += statuses_failures(manager) + log_failures(server)
    left = set(os.listdir(os.path.dirname(metrics_file))) - {"hex-duel-revenge.prom"}
    if left:
        failures.append(f"files left beside the metrics: {left}")
    if failures:
        print(server.server_log())
    return failures


CASES = {"status-and-metrics": status_and_metrics}


def main():
    socket_activate, server_program, game, promtool, case, *options = sys.argv[1:]
    if os.geteuid() == 0:
        block = FIRST_BLOCK + list(CASES).index(case)
        options += ["--first-id", hex(FIRST_GAME_ID + IDS_A_CASE * block)]
    else:
        options.append("--same-user")
    with tempfile.TemporaryDirectory() as directory, folder_for_games() as games_folder:
        failures = CASES[case](socket_activate, server_program, readable_copy(game, games_folder),
                               promtool, directory, options)
    return report(case, failures)


if __name__ == "__main__":
    sys.exit(main())
