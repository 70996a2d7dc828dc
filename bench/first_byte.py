#!/usr/bin/env python3
"""Measures how soon served players see the banner and how many games a second
a server starts: through systemd-socket-activate on this machine, or under
the real manager, the package installed in a container booted with systemd
as PID 1 (test/container.py).

Usage: first_byte.py [--design server|units] [BUILD_DIR]
       first_byte.py --container DEB [--name NAME]

BUILD_DIR (default build-bench) is a built tree. `server` (default) serves
the game as its units do, the listening socket handed to
server/hex-duel-revenge-server with its default bounds; `units` as the
earlier units did, a process a connection (`systemd-socket-activate --inetd
--accept`, which is what a unit per connection amounts to without the
manager). With --container, the package DEB is installed by apt into a
container, its socket enabled, and the players connect to 127.0.0.1:6490 in
the container's network: a package of either design can be measured so.

Players come from addresses of their own in 127/8, a few games each, well
below the bound for one address. The phases, one after the other:

  cold     the first player, while nothing but the socket runs (the server
           starts then; with a process a connection, every player is cold):
           time to the first byte, no goal
  quiet    50 players one at a time, 100 ms apart, each closing once it has
           the banner: time from connecting to the banner's first byte
  steady   20 new players a second for 10 s, each staying connected until
           the phase ends: time to the first byte
  burst    256 players within 1 s, staying connected: time to the whole banner
  rate     400 new players a second (--rate) for 5 s, each closing once it has the
           banner (so the games end and the server stays below its bound):
           the games a second that showed their banner
  whole    256 players within 1 s, each typing a whole game ahead and reading
           to the close: the overshoot of each game over its ideal 28.5 s
           (first byte to close), all 256 running at once

Every figure is from the client's clock (time.monotonic_ns when select
returns). A player that gets no banner within 10 s, or a whole game that
is not exact, counts as failed. The exit status is 1 when a player failed
or a goal was missed.
"""
import argparse
import math
import os
import re
import resource
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test"))
from e2e import BANNER  # noqa: E402
from pacing import IDEAL_NS, SCRIPT  # noqa: E402
from percentile import nearest_rank  # noqa: E402
from served import children, local_output, print_checks  # noqa: E402

LOCALHOST = "127.0.0.1"
PORT = 6490
# The banner: what the game writes before its first pause.
BANNER_BYTES = len(BANNER.encode())
# The users the server's games run as here: a block of their own, apart from
# those of a server installed on this machine or in a container sharing its
# users, whose games would otherwise count against each other's task limit.
FIRST_ID = 0x7FFD0000
BANNER_SECONDS = 10
# A whole game's output is about 1 KiB; once the banner is in, a whole-game
# player wakes only at the close.
QUIET_LOWAT = 16384
READ_SIZE = 65536
WHOLE_SLACK_NS = 30_000_000_000
STARTUP_SECONDS = 5
SETTLE_SECONDS = 2
FINAL_GAMES_SECONDS = 10

# (name, players, spacing ms, what each does: "banner" closes at the banner,
# "hold" stays until the phase ends, "whole" plays a whole game)
PHASES = [
    ("cold", 1, 0.0, "banner"),
    ("quiet", 50, 100.0, "banner"),
    ("steady", 200, 50.0, "hold"),
    ("burst", 256, 1000.0 / 256, "hold"),
    ("rate", None, None, "banner"),
    ("whole", 256, 1000.0 / 256, "whole"),
]
GOALS = {
    "quiet": ("first byte p99", "first_p99", 20.0),
    "steady": ("first byte p99", "first_p99", 20.0),
    "burst": ("banner p99", "banner_p99", 1000.0),
    "whole": ("overshoot p99", "overshoot_p99", 15.0),
}
MIN_GAMES_A_SECOND = 200.0
RATE_SECONDS = 5


def source_address(number):
    """A source address of its own in 127/8 for each of a thousand players."""
    return f"127.0.{1 + number // 250}.{1 + number % 250}"


class Player:
    __slots__ = ("sock", "connect_ns", "first_ns", "banner_ns", "close_ns", "received", "error")

    def __init__(self):
        self.sock = None
        self.connect_ns = self.first_ns = self.banner_ns = self.close_ns = None
        self.received = bytearray()
        self.error = None


def run_phase(port, players, spacing_ms, mode):
    """Connects the players spacing_ms apart and follows each to its end."""
    spacing_ns = int(spacing_ms * 1e6)
    selector = selectors.DefaultSelector()
    started = []
    open_count = 0
    start = time.monotonic_ns()
    ramp_end = start + players * spacing_ns
    deadline = ramp_end + (IDEAL_NS + WHOLE_SLACK_NS if mode == "whole"
                           else BANNER_SECONDS * 1_000_000_000)

    def finish(player, stamp, error=None):
        nonlocal open_count
        player.close_ns = stamp
        player.error = player.error or error
        selector.unregister(player.sock)
        player.sock.close()
        open_count -= 1

    try:
        while True:
            now = time.monotonic_ns()
            if len(started) < players and now >= start + len(started) * spacing_ns:
                player = Player()
                player.sock = socket.socket()
                player.sock.setblocking(False)
                player.sock.bind((source_address(len(started)), 0))
                player.connect_ns = time.monotonic_ns()
                player.sock.connect_ex(("127.0.0.1", port))
                events = selectors.EVENT_READ
                if mode == "whole":
                    events |= selectors.EVENT_WRITE
                selector.register(player.sock, events, player)
                started.append(player)
                open_count += 1
                continue
            if now >= deadline or (len(started) == players and open_count == 0):
                break
            if (mode == "hold" and len(started) == players
                    and all(p.banner_ns is not None or p.close_ns is not None for p in started)):
                break
            wake = deadline
            if len(started) < players:
                wake = min(wake, start + len(started) * spacing_ns)
            for key, mask in selector.select(max(wake - now, 0) / 1e9):
                stamp = time.monotonic_ns()
                player = key.data
                try:
                    if mask & selectors.EVENT_WRITE:
                        player.sock.send(SCRIPT)
                        selector.modify(player.sock, selectors.EVENT_READ, player)
                        continue
                    chunk = player.sock.recv(READ_SIZE)
                except OSError as error:
                    finish(player, stamp, str(error))
                    continue
                if not chunk:
                    finish(player, stamp, None if mode == "whole" else "closed before the banner")
                    continue
                if player.first_ns is None:
                    player.first_ns = stamp
                player.received += chunk
                if player.banner_ns is None and len(player.received) >= BANNER_BYTES:
                    player.banner_ns = stamp
                    if mode == "banner":
                        finish(player, stamp)
                    elif mode == "whole":
                        player.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVLOWAT, QUIET_LOWAT)
                    else:
                        # Held players need not wake again until the phase ends.
                        selector.unregister(player.sock)
                        open_count -= 1
    finally:
        for player in started:
            if player.close_ns is None:
                if mode == "whole" or player.banner_ns is None:
                    player.error = player.error or "no end in time"
            player.sock.close()
        selector.close()
    return started, start


def summarize(name, players, start, mode, expected):
    ms = lambda ns: ns / 1e6  # noqa: E731
    good = [p for p in players if p.error is None and p.banner_ns is not None]
    if mode == "whole":
        good = [p for p in good if bytes(p.received) == expected]
    first = sorted(ms(p.first_ns - p.connect_ns) for p in good)
    banner = sorted(ms(p.banner_ns - p.connect_ns) for p in good)
    result = {
        "phase": name, "players": len(players), "ok": len(good),
        "first_median": nearest_rank(first, 0.5),
        "first_p99": nearest_rank(first, 0.99),
        "banner_p99": nearest_rank(banner, 0.99),
        "banner_worst": banner[-1] if banner else math.nan,
        "overshoot_p99": math.nan, "games_per_s": math.nan,
        "errors": sorted({p.error or "wrong bytes" for p in players if p not in good}),
    }
    if mode == "whole" and good:
        overshoots = sorted(ms(p.close_ns - p.first_ns - IDEAL_NS) for p in good)
        result["overshoot_p99"] = nearest_rank(overshoots, 0.99)
    if name == "rate" and good:
        last = max(p.banner_ns for p in good)
        result["games_per_s"] = len(good) / ((last - start) / 1e9)
    return result


COLUMNS = [("phase ", "phase", "{:<6}"), ("players", "players", "{:>7}"), ("  ok", "ok", "{:>4}"),
           ("first med ms", "first_median", "{:>12.1f}"), ("first p99 ms", "first_p99", "{:>12.1f}"),
           ("banner p99 ms", "banner_p99", "{:>13.1f}"),
           ("banner max ms", "banner_worst", "{:>13.1f}"),
           ("games/s", "games_per_s", "{:>7.0f}"), ("overshoot p99 ms", "overshoot_p99", "{:>16.1f}")]


def row(result):
    return " ".join(form.format(result[key]) for _, key, form in COLUMNS)


class SocketActivated:
    """The game served through systemd-socket-activate on a free port of
    127.0.0.1, in either design."""

    def __init__(self, build_dir, design):
        game = os.path.realpath(os.path.join(build_dir, "hex-duel-revenge"))
        server = os.path.realpath(os.path.join(build_dir, "server", "hex-duel-revenge-server"))
        for path in (game, server):
            if not os.access(path, os.X_OK):
                sys.exit(f"{path} is not built; build {build_dir} first")
        with socket.socket() as probe:
            probe.bind((LOCALHOST, 0))
            self.port = probe.getsockname()[1]
        served = ([server, "--first-id", str(FIRST_ID), game] if design == "server"
                  else ["--inetd", "--accept", game])
        # Connecting to see it listen would start the server: its log says it.
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            ["systemd-socket-activate", "-l", f"{LOCALHOST}:{self.port}", *served],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log)
        end = time.monotonic() + STARTUP_SECONDS
        while time.monotonic() < end and self.process.poll() is None:
            self.log.seek(0)
            if b"Listening on" in self.log.read():
                break
            time.sleep(0.05)

    def failure(self):
        if self.process.poll() is not None:
            return f"the server exited with {self.process.returncode}"
        return None

    def stop(self):
        # The games left are killed while their parent is stopped, so that it
        # reaps none and no id of theirs can be taken meanwhile.
        self.process.send_signal(signal.SIGSTOP)
        for child in children(self.process.pid):
            os.kill(child, signal.SIGKILL)
        self.process.send_signal(signal.SIGCONT)
        self.process.terminate()
        try:
            self.process.wait(STARTUP_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class InContainer:
    """The package installed in a container booted with systemd as PID 1,
    its socket enabled; the players connect in the container's network."""

    def __init__(self, deb, name):
        import container  # test/container.py
        self.container = container.Container(name)
        self.container.__enter__()
        self.container.install(deb)
        self.container.run("systemctl", "enable", "--now", "hex-duel-revenge.socket")
        self.container.enter_network()
        self.port = PORT

    def failure(self):
        """How the socket failed, if it did, after starting it again; None
        while it listens."""
        state = self.container.run("systemctl", "show", "-p", "ActiveState,Result",
                                   "hex-duel-revenge.socket").stdout.split()
        if "ActiveState=active" in state:
            return None
        self.container.run("systemctl", "reset-failed", "hex-duel-revenge.socket", check=False)
        self.container.run("systemctl", "start", "hex-duel-revenge.socket")
        return f"the socket failed ({' '.join(state)}) and was started again"

    def stop(self):
        # What the server says of its refusals (none in the journal for a
        # process a connection, whose refusals systemd makes).
        journal = self.container.journal("-u", "hex-duel-revenge.service")
        refused = sum(int(more) for more in re.findall(r"^refused (\d+) more", journal, re.M))
        refused += len(re.findall(r"^refused [^ ]+: ", journal, re.M))
        print(f"the server's journal: {len(re.findall(r'^game .* started$', journal, re.M))} "
              f"games started, {refused} connections refused")
        self.container.__exit__(None, None, None)


def stop_on_signal(signum, _frame):
    sys.exit(128 + signum)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir", nargs="?", default="build-bench")
    parser.add_argument("--design", choices=("server", "units"), default="server")
    parser.add_argument("--container", metavar="DEB",
                        help="measure the package DEB under the real manager in a container")
    parser.add_argument("--name", default="bench", help="the container's name")
    parser.add_argument("--phases", default=",".join(name for name, *_ in PHASES))
    parser.add_argument("--rate", type=float, default=400.0,
                        help="new players a second in the rate phase (default 400)")
    args = parser.parse_args()
    chosen = args.phases.split(",")
    if not set(chosen) <= {name for name, *_ in PHASES}:
        parser.error(f"--phases takes some of {', '.join(name for name, *_ in PHASES)}")
    if not 1 <= args.rate <= 5000:
        parser.error("--rate must be between 1 and 5000")
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop_on_signal)
    # The exact bytes of a whole game, from the game built with the fake clock.
    expected = local_output(os.path.join(args.build_dir, "test", "hex-duel-revenge-no-pauses"))

    served = InContainer(args.container, args.name) if args.container else SocketActivated(
        args.build_dir, args.design)
    results = []
    with open("/proc/loadavg", encoding="ascii") as loadavg:
        print(f"load average at the start: {loadavg.read().split()[0]}, {os.cpu_count()} CPUs")
    try:
        print(" ".join(title for title, _, _ in COLUMNS), flush=True)
        for name, players, spacing_ms, mode in PHASES:
            if name not in chosen:
                continue
            if name == "rate":
                players, spacing_ms = int(RATE_SECONDS * args.rate), 1000.0 / args.rate
            started, start = run_phase(served.port, players, spacing_ms, mode)
            result = summarize(name, started, start, mode, expected)
            failure = served.failure()
            if failure:
                result["errors"].append(failure)
            results.append(result)
            print(row(result), flush=True)
            # Let the held players' games see their hang-up and end.
            time.sleep(SETTLE_SECONDS)
    finally:
        served.stop()
    checks = []
    for result in results:
        if result["errors"]:
            checks.append((f"{result['phase']}: {result['players'] - result['ok']} players "
                           f"failed: {'; '.join(result['errors'])}", False))
        if result["phase"] in GOALS:
            text, key, most = GOALS[result["phase"]]
            checks.append((f"{result['phase']}: {text} {result[key]:.1f} ms <= {most:.0f} ms",
                           result[key] <= most))
        if result["phase"] == "rate":
            checks.append((f"rate: {result['games_per_s']:.0f} games/s >= {MIN_GAMES_A_SECOND:.0f}",
                           result["games_per_s"] >= MIN_GAMES_A_SECOND))
    return print_checks(checks)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit("interrupted; everything it started is stopped")
