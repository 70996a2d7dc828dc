#!/usr/bin/env python3
"""Serves the game as a host does: the package installed by apt into a Debian
root booted with systemd as PID 1 (container.py), its socket enabled, and
players connecting over TCP inside the container's network.

Usage: manager.py PACKAGE_DIR PROBE CASE

PACKAGE_DIR holds the package (package.py build), PROBE the probe program (probe.cpp), CASE one of CASES.
Needs root and systemd-nspawn; without them the case is skipped (exit
status 77), except in CI, where that is a failure.
"""
import os
import resource
import socket
import sys
import threading
import time

import container
from e2e import ASK_NAME, BANNER, DAY, ENDING, STORY, naming, report
from package import package_file

GAME = "/usr/games/hex-duel-revenge"
SOCKET_UNIT = "hex-duel-revenge.socket"
PORT = 6490
START = BANNER + STORY
WHOLE_GAME = (START + naming("Merlin") + DAY + ENDING).encode()
# A whole game types out for about 28.5 s.
GAME_SECONDS = 60

# Players' addresses: all of 127.0.0.0/8 is the container's own loopback, so
# each of these is a source address of its own.
def address(number):
    return f"127.0.{number // 250}.{2 + number % 250}"


# Clients.

def connect(source="127.0.0.1", timeout=GAME_SECONDS):
    client = socket.socket()
    client.settimeout(timeout)
    client.bind((source, 0))
    client.connect(("127.0.0.1", PORT))
    return client


def receive(client, size, seconds=GAME_SECONDS):
    """Reads up to SIZE bytes until the server closes or SECONDS pass; gives
    them and the number of reads they took."""
    received, reads = bytearray(), 0
    deadline = time.monotonic() + seconds
    while len(received) < size and time.monotonic() < deadline:
        client.settimeout(max(deadline - time.monotonic(), 0.01))
        try:
            chunk = client.recv(size - len(received))
        except socket.timeout:
            break
        except ConnectionResetError:
            break
        if not chunk:
            break
        received += chunk
        reads += 1
    return bytes(received), reads


def whole_game(source="127.0.0.1", before_playing=0.0):
    """Plays a whole game from SOURCE, after waiting BEFORE_PLAYING seconds at
    the name prompt; gives its failures and the reads the story took."""
    failures = []
    try:
        with connect(source, GAME_SECONDS + before_playing) as client:
            shown = (START + ASK_NAME).encode()
            received, reads = receive(client, len(shown))
            if before_playing:
                time.sleep(before_playing)
            client.sendall(b"Merlin\ny\n0\n")
            rest, _ = receive(client, len(WHOLE_GAME) + 1 - len(received))
    except OSError as error:
        return [f"whole game from {source}: {type(error).__name__}: {error}"], 0
    if received + rest != WHOLE_GAME:
        failures.append(f"whole game from {source} got {len(received + rest)} bytes:\n"
                        f"{(received + rest)!r}")
    return failures, reads


def served_at_once(client, seconds=10):
    """Whether the banner's first byte comes within SECONDS: a refused
    connection is closed without a byte."""
    received, _ = receive(client, 1, seconds)
    return received == BANNER[:1].encode()


# The host.

class Host:
    """A booted container with the package installed and the socket enabled,
    the calling thread in its network."""

    def __init__(self, deb, name):
        self.box = container.Container(name)
        self.deb = deb

    def __enter__(self):
        self.box.__enter__()
        try:
            self.box.install(self.deb)
            self.box.run("systemctl", "enable", "--now", SOCKET_UNIT)
            self.box.enter_network()
        except BaseException:
            self.box.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.box.__exit__(*exc)

    def games(self):
        return len(self.box.pids_of(GAME))

    def wait_for_games(self, count, seconds=30):
        """Waits until COUNT games at most run; gives how many do."""
        deadline = time.monotonic() + seconds
        while self.games() > count and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.games()

    def socket_state(self):
        return self.box.run("systemctl", "is-active", SOCKET_UNIT, check=False).stdout.strip()

    def game_results(self):
        """What the manager said of each game's end: unit -> 'success', or the
        result it failed with."""
        results = {}
        for line in self.box.journal("-u", "hex-duel-revenge@*").splitlines():
            unit, _, said = line.partition(": ")
            if said == "Deactivated successfully.":
                results[unit] = "success"
            elif said.startswith("Failed with result '"):
                results[unit] = said.split("'")[1]
        return results

    def wait_for_results(self, count, seconds=30):
        deadline = time.monotonic() + seconds
        while len(self.game_results()) < count and time.monotonic() < deadline:
            time.sleep(0.2)
        return self.game_results()

    def drop_in(self, unit, text):
        self.box.write(f"/etc/systemd/system/{unit}.d/test.conf", text)
        self.box.run("systemctl", "daemon-reload")


# Cases.

def statuses(host):
    """A whole game, a player who leaves at the name prompt and one who hangs
    up in the middle of the story, side by side: each end counts as the
    service's success, and the whole game's bytes are exact, each character
    of the story sent at once in a packet of its own."""
    leaver = connect("127.0.0.2")
    hanger = connect("127.0.0.3")
    outcome = {}
    player = threading.Thread(target=lambda: outcome.update(game=whole_game("127.0.0.4")))
    player.start()
    failures = []
    shown = (START + ASK_NAME).encode()
    received, _ = receive(leaver, len(shown))
    leaver.close()
    if received != shown:
        failures.append(f"the player leaving at the prompt got {received!r}")
    received, _ = receive(hanger, len(BANNER) + 5)
    hanger.close()
    if received != (START[:len(BANNER) + 5]).encode():
        failures.append(f"the player hanging up got {received!r}")
    player.join()
    game_failures, reads = outcome["game"]
    failures += game_failures
    # The story's 510 characters come 50 ms apart; sent at once, nearly every
    # one arrives by itself.
    print(f"the banner and the story took {reads} reads")
    if reads < len(STORY) * 0.9:
        failures.append(f"the story arrived in {reads} reads, not one per character")
    results = host.wait_for_results(3)
    print(f"the manager's results: {results}")
    if sorted(results.values()) != ["success"] * 3:
        failures.append(f"three games ended, the manager's results: {results}")
    return failures


def debug_level(host):
    """The manager logging at debug level plays whole games as well."""
    host.box.run("systemctl", "log-level", "debug")
    failures, _ = whole_game()
    results = host.wait_for_results(1)
    if list(results.values()) != ["success"]:
        failures.append(f"the manager's results: {results}")
        failures.append(host.box.journal("-u", "hex-duel-revenge@*", "-n", "30"))
    return failures


PER_SOURCE = 8
GAMES_AT_ONCE = 256
GAMES_AT_ONCE_SPACING = 0.012


def per_source(host):
    """Eight games at once from one address; a ninth from it is refused while
    another address is still served."""
    failures = []
    held = [connect("127.0.0.2") for _ in range(PER_SOURCE)]
    try:
        served = sum(served_at_once(client) for client in held)
        if served != PER_SOURCE:
            failures.append(f"{served} of {PER_SOURCE} games from one address were served")
        with connect("127.0.0.2") as ninth:
            if served_at_once(ninth, 3):
                failures.append(f"game {PER_SOURCE + 1} from one address was served")
        with connect("127.0.0.3") as other:
            if not served_at_once(other):
                failures.append("another address was refused")
    finally:
        for client in held:
            client.close()
    return failures


def games_at_once(host):
    """256 games at once, from many addresses; the 257th is refused, and
    served again once a game has ended."""
    failures = []
    held = []
    for number in range(GAMES_AT_ONCE):
        held.append(connect(address(number // PER_SOURCE)))
        # Spread out, so that this tests the bound and not a burst.
        time.sleep(GAMES_AT_ONCE_SPACING)
    try:
        served = sum(served_at_once(client, 30) for client in held)
        if served != GAMES_AT_ONCE:
            failures.append(f"{served} of {GAMES_AT_ONCE} games at once were served")
        with connect(address(500)) as over:
            if served_at_once(over, 3):
                failures.append(f"game {GAMES_AT_ONCE + 1} was served")
        held.pop().close()
        host.wait_for_games(GAMES_AT_ONCE - 1)
        with connect(address(501)) as next_one:
            if not served_at_once(next_one):
                failures.append("no game once one of the 256 had ended")
    finally:
        for client in held:
            client.close()
    return failures


RUNTIME_SECONDS = 3


def runtime(host):
    """A player who never answers is cut when the service's run time is over
    (shortened here), and the failed game's unit does not stay behind."""
    host.drop_in("hex-duel-revenge@.service", f"[Service]\nRuntimeMaxSec={RUNTIME_SECONDS}\n")
    failures = []
    with connect() as idle:
        started = time.monotonic()
        shown = (START + ASK_NAME).encode()
        received, _ = receive(idle, len(shown) + 1, RUNTIME_SECONDS + 30)
        cut = time.monotonic() - started
    print(f"the idle player was cut after {cut:.2f} s")
    if not RUNTIME_SECONDS <= cut <= RUNTIME_SECONDS + 2:
        failures.append(f"the idle player was cut after {cut:.2f} s, "
                        f"not {RUNTIME_SECONDS} s")
    if not shown.startswith(received):
        failures.append(f"the idle player got {received!r}")
    results = host.wait_for_results(1)
    if list(results.values()) != ["timeout"]:
        failures.append(f"the manager's results: {results}")
    left = host.box.run("systemctl", "list-units", "--all", "--plain", "--no-legend",
                        "hex-duel-revenge@*").stdout
    if left.strip():
        failures.append(f"units left behind:\n{left}")
    return failures


SLOW_PLAYER_SECONDS = 45


def slow_player(host):
    """A player who thinks for a while at the name prompt still plays to the
    end: a game has minutes, not the half minute it takes to type out."""
    started = time.monotonic()
    failures, _ = whole_game(before_playing=SLOW_PLAYER_SECONDS)
    print(f"the slow player's game took {time.monotonic() - started:.1f} s")
    return failures


# Bursts: (connections, seconds they are spread over, addresses they come from).
BURSTS = {
    "burst-many-addresses": (300, 2.0, 100),
    "burst-one-address": (300, 2.0, 1),
    "burst-spaced": (1000, 3.0, 100),
    "burst-one-address-flood": (2000, 1.0, 1),
}
# How long the burst's connections stay open after the last one.
BURST_HOLD_SECONDS = 1.0


def burst(host, count, seconds, addresses):
    """COUNT connections spread evenly over SECONDS from ADDRESSES, each held
    open until the burst is over; then the socket must still serve, and the
    next player get a whole, exact game."""
    failures = []
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 256)), hard))
    clients = []
    started = time.monotonic()
    try:
        for number in range(count):
            delay = started + number * seconds / count - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            client = socket.socket()
            client.setblocking(False)
            client.bind((address(number % addresses), 0))
            client.connect_ex(("127.0.0.1", PORT))
            clients.append(client)
        spent = time.monotonic() - started
        time.sleep(BURST_HOLD_SECONDS)
        served = 0
        for client in clients:
            try:
                served += bool(client.recv(1))
            except OSError:
                pass
        print(f"{count} connections in {spent:.2f} s from {addresses} addresses: "
              f"{served} saw the banner")
    finally:
        for client in clients:
            client.close()
    running = host.wait_for_games(0)
    if running:
        failures.append(f"{running} games still running after the burst")
    state = host.socket_state()
    if state != "active":
        failures.append(f"the socket is {state} after the burst")
        failures.append(host.box.journal("-u", SOCKET_UNIT, "-n", "10"))
    game_failures, _ = whole_game(address(400))
    return failures + game_failures


CASES = {
    "statuses": statuses,
    "debug-level": debug_level,
    "per-source": per_source,
    "games-at-once": games_at_once,
    "runtime": runtime,
    "slow-player": slow_player,
}
for name, (count, seconds, addresses) in BURSTS.items():
    CASES[name] = (lambda count, seconds, addresses:
                   lambda host: burst(host, count, seconds, addresses))(count, seconds, addresses)


def main():
    package_dir, probe, case = sys.argv[1:]
    unable = container.unable()
    if unable is not None:
        return unable
    deb = package_file(package_dir)
    started = time.monotonic()
    failures = []
    try:
        with Host(deb, f"hex-{case}") as host:
            host.probe = probe
            print(f"booted and installed in {time.monotonic() - started:.1f} s")
            failures += CASES[case](host)
    except (OSError, RuntimeError) as error:
        failures.append(f"{type(error).__name__}: {error}")
    return report(f"{case}: {time.monotonic() - started:.1f} s", failures)


if __name__ == "__main__":
    sys.exit(main())
