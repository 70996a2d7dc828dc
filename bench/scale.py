#!/usr/bin/env python3
"""Many whole games at once from one host: the served game's server, and the
compiled players' client (players.cpp) that plays and measures them.

Usage: scale.py [--players N,...] [--rate R] [--first-id ID] [--server-options=OPTIONS]
                BUILD_DIR
       scale.py --container DEB [--players N,...] [--rate R] BUILD_DIR

BUILD_DIR is a built tree with the tests (the client and the game built
with the tests' fake clock, whose output is a whole game's bytes). Offline
(the default), the server is handed its listening socket on a free
127.0.0.1 port by systemd-socket-activate; with --container, the package DEB
is installed by apt into a Debian root booted with systemd as PID 1
(test/container.py, test/manager.py's Host), the service set up for 10000
games from the package's example drop-in, and the players connect to port
6490 in the container's network. For each count of players (default 256),
the client connects them at RATE new players a second (default 1000), each
from an address of its own in 127/8, types the whole script at once and
reads to the close. One row a count:

  whole         games whose bytes were exactly a whole game's, of the players
  banner        from connect() to the first byte, median and p99
  overshoot     from the first byte to the close, beyond the ideal 28.5 s,
                median and p99
  PSS           the mean Pss of the running games (/proc/PID/smaps_rollup),
                sampled once all have started and before any can end
  server CPU    the server's own user + system time over the run, a game
  game CPU      a game's own user + system time, fork to exit (the time of
                the server's reaped children over the run, a game)
  client CPU    the client's own user + system time, a game
  dropped       connections the kernel dropped on a full listen queue in the
                players' network during the run (TcpExt ListenDrops), each
                left to try again a second or more later
  load          the 1-minute load average at the run's start and end
  unit memory   under the manager, the most memory the service's cgroup held,
                a game: what its MemoryMax= must leave room for

Right after, the same client plays the same players against the floor
(floor.cpp), offline: one process, a thread a processor (--floor-threads),
serving the bytes of a whole game recorded from the game at build time on
the game's schedule. The row adds the server's and a game's CPU a player,
the floor's, their ratio, and the floor's own whole games, p99s and load.
Each run first waits for the 1-minute load to come down to --most-load (at
most --load-wait seconds; a row run above it anyway is marked busy), and a
row is run again, at most --runs times, until two runs one after the other
agree within --tolerance (a row whose last two did not is marked apart).

A process holds a descriptor for each of its players, and this machine may
bound a process's open files below the players at once: the client and the
floor then run as --clients processes (by default as few as the hard limit
on open files allows), each with its share of the players, of the rate and
of the floor's threads; the client takes its percentiles over all of them,
and counts the CPU time of every process of the floor. The server hands
each game its connection and keeps none.

Percentiles are nearest-rank (bench/percentile.py) in the client as in
every benchmark here. The exit status is 0 when every game of every row was
whole and every figure is there and sane.
"""
import argparse
import contextlib
import math
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test"))
from pacing import SCRIPT  # noqa: E402
from served import LOCALHOST, Server  # noqa: E402
from served_game import folder_for_games, readable_copy  # noqa: E402
import run_tag  # noqa: E402

# Users of the games served here, in the build folder's slot apart from those
# of the tests and of a server installed on this machine; room for 0x10000
# games.
FIRST_ID = run_tag.BENCH_IDS
CONTAINER_FIRST_ID = run_tag.BENCH_IDS + 0x10000
CONTAINER_PORT = 6490
MOST_PLAYERS = 0xFEFF
PER_ADDRESS = 8
STARTUP_SECONDS = 10
# The floor's schedule is made up from each player's start: later than this
# at the end, it is not the game's.
FLOOR_MOST_OVERSHOOT_MS = 5000
# Descriptors of the server or the floor beside its players' connections.
SPARE_DESCRIPTORS = 256
# The client gives up on a game 30 s after its ideal end.
CLIENT_SLACK_SECONDS = 120

# (title, the client's key, format)
COLUMNS = [
    ("players", "players", "{:.0f}"), ("new a second", "rate", "{:.0f}"),
    ("whole", "whole", "{:.0f}"),
    ("banner median ms", "banner_median_ms", "{:.1f}"),
    ("banner p99 ms", "banner_p99_ms", "{:.1f}"),
    ("overshoot median ms", "overshoot_median_ms", "{:.1f}"),
    ("overshoot p99 ms", "overshoot_p99_ms", "{:.1f}"),
    ("PSS KiB a game", "pss_kib", "{:.0f}"),
    ("server CPU ms a game", "server_cpu_ms", "{:.2f}"),
    ("game CPU ms", "game_cpu_ms", "{:.1f}"),
    ("client CPU ms a game", "client_cpu_ms", "{:.2f}"),
    ("dropped on a full queue", "listen_drops", "{:.0f}"),
    ("load before", "load_before", "{:.1f}"), ("load after", "load_after", "{:.1f}"),
    ("CPU ms a player", "player_cpu_ms", "{:.1f}"),
    ("floor CPU ms a player", "floor_cpu_ms", "{:.1f}"),
    ("over the floor", "floor_ratio", "{:.2f}"),
    ("floor whole", "floor_whole", "{:.0f}"),
    ("floor banner p99 ms", "floor_banner_p99_ms", "{:.1f}"),
    ("floor overshoot p99 ms", "floor_overshoot_p99_ms", "{:.1f}"),
    ("floor load before", "floor_load_before", "{:.1f}"),
    ("floor load after", "floor_load_after", "{:.1f}"),
    ("runs", "runs", "{:.0f}"),
]
# Marks a row whose runs did not all start at most at --most-load, or whose
# last two runs did not agree within --tolerance.
MARK_BUSY = " (busy)"
MARK_SPREAD = " (apart)"
# Under the manager, the service's cgroup also says what all of it cost.
UNIT_COLUMNS = [("unit memory peak KiB a game", "unit_memory_kib", "{:.0f}")]


def sane(figures, columns):
    """What is wrong with one row's figures: missing, not a number, or out of
    what any run can give."""
    wrong = [f"{key} missing or not a number" for _, key, _ in columns
             if not math.isfinite(figures.get(key, math.nan))]
    if wrong:
        return wrong
    if figures["whole"] != figures["players"]:
        wrong.append(f"{figures['whole']:.0f} of {figures['players']:.0f} games whole: "
                     + "; ".join(figures["problems"]))
    if figures["games_sampled"] != figures["players"]:
        wrong.append(f"{figures['games_sampled']:.0f} games sampled for memory, "
                     f"not {figures['players']:.0f}")
    checks = [
        ("banner median", 0 < figures["banner_median_ms"] <= figures["banner_p99_ms"]),
        # A game cannot end before its pauses are over, nor well after.
        ("overshoot median", 0 <= figures["overshoot_median_ms"] <= figures["overshoot_p99_ms"]),
        ("overshoot p99", figures["overshoot_p99_ms"] < 30_000),
        ("PSS", 16 <= figures["pss_kib"] <= 64 * 1024),
        ("server CPU", 0 <= figures["server_cpu_ms"] < 1000),
        ("client CPU", 0 < figures["client_cpu_ms"] < 1000),
        # A game's start, its 513 pauses and its exit cannot cost nothing.
        ("game CPU", 0 < figures["game_cpu_ms"] < 10_000),
        ("load", figures["load_before"] >= 0 and figures["load_after"] >= 0),
        ("dropped on a full queue", figures["listen_drops"] >= 0),
        ("floor whole", figures["floor_whole"] == figures["players"]),
        # The floor keeps the game's schedule from each player's start, so
        # it ends neither early nor seconds late, however busy the machine.
        ("floor overshoot", 0 <= figures["floor_overshoot_median_ms"]
         <= figures["floor_overshoot_p99_ms"] < FLOOR_MOST_OVERSHOOT_MS),
        # The floor writes every byte a game writes, one write a pause.
        ("floor CPU", 0 < figures["floor_cpu_ms"] < 1000),
        ("ratio", figures["floor_ratio"] > 0),
    ]
    return wrong + [f"{name} out of range: {figures}" for name, ok in checks if not ok]


def parse_figures(output):
    figures = {"problems": []}
    for line in output.splitlines():
        key, _, value = line.partition(" ")
        if key == "problem":
            figures["problems"].append(value)
        else:
            try:
                figures[key] = float(value)
            except ValueError:
                pass
    return figures


def processes_for(players, clients):
    """How many processes share PLAYERS: CLIENTS, or as few as let each hold
    a descriptor for each of its players under the hard limit on open files."""
    if clients:
        return clients
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY:
        return 1
    return max(1, math.ceil(players / max(1, hard - SPARE_DESCRIPTORS)))


def play(client, port, players, rate, server_pid, expected, processes, prefix=()):
    run = subprocess.run(
        [*prefix, client, "--players", str(players), "--rate", str(rate), "--port", str(port),
         "--expected", expected, "--server", str(server_pid), "--processes", str(processes)],
        stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=players / rate + CLIENT_SLACK_SECONDS, check=False)
    if run.returncode not in (0, 1):
        raise RuntimeError(f"the client exited {run.returncode}: {run.stderr}")
    return parse_figures(run.stdout)


@contextlib.contextmanager
def offline_server(build_dir, game, games, first_id, options, scratch):
    """The server on a free 127.0.0.1 port, handed its listening socket by
    systemd-socket-activate, and running GAME: the server starts at the first
    connection, as under the manager, so one player sees the banner and
    hangs up, and the run starts once that game has ended."""
    server = [os.path.join(build_dir, "server", "hex-duel-revenge-server"),
              "--games", str(games), "--games-per-address", str(PER_ADDRESS), *options]
    # Without root the games cannot have users of their own.
    server += (["--first-id", str(first_id)] if os.geteuid() == 0
               else ["--same-user", "--tasks", "0"])
    served = Server(game, scratch, server)
    with served:
        with socket.create_connection((LOCALHOST, served.port), STARTUP_SECONDS) as warm:
            warm.recv(1)
        deadline = time.monotonic() + STARTUP_SECONDS
        while b" ended with status " not in served.log():
            if time.monotonic() > deadline:
                raise RuntimeError(f"the server did not start; its log: {served.log().decode()}")
            time.sleep(0.01)
        yield served


@contextlib.contextmanager
def floor_server(build_dir, threads, processes, scratch):
    """The floor (floor.cpp) on a free 127.0.0.1 port, handed its listening
    socket by systemd-socket-activate as the server is, serving the game
    recorded at build time; warmed by one player, as the server is."""
    bench = os.path.join(build_dir, "bench")
    floor = [os.path.join(bench, "hex-duel-revenge-floor"),
             "--bytes", os.path.join(bench, "floor-game.bytes"),
             "--schedule", os.path.join(bench, "floor-game.schedule"),
             "--threads", str(max(1, threads // processes)), "--processes", str(processes)]
    with Server(None, scratch, floor) as served:
        with socket.create_connection((LOCALHOST, served.port), STARTUP_SECONDS) as warm:
            warm.recv(1)
        # That player's game ends at its next write, 50 ms on.
        time.sleep(0.2)
        yield served


def floor_row(args, client, expected, players):
    """The floor's figures for PLAYERS, served and played as the server's."""
    processes = processes_for(players, args.clients)
    with tempfile.TemporaryDirectory() as scratch, \
            floor_server(args.build_dir, args.floor_threads, processes, scratch) as floor:
        return play(client, floor.port, players, args.rate, floor.process.pid, expected,
                    processes)


def load_average():
    with open("/proc/loadavg", encoding="ascii") as loadavg:
        return float(loadavg.read().split()[0])


def wait_for_quiet(most_load, wait_seconds):
    """Waits, at most WAIT_SECONDS, for the 1-minute load to come down to
    MOST_LOAD; whether it did."""
    deadline = time.monotonic() + wait_seconds
    while load_average() > most_load:
        if time.monotonic() >= deadline:
            return False
        time.sleep(min(5, max(0.0, deadline - time.monotonic())))
    return True


def cpu_a_player(figures):
    """The server's and its games' CPU time a player."""
    return figures["server_cpu_ms"] + figures["game_cpu_ms"]


def agree(first, second, tolerance):
    return all(abs(a - b) <= tolerance * max(a, b)
               for a, b in ((cpu_a_player(first), cpu_a_player(second)),
                            (first["floor_cpu_ms"], second["floor_cpu_ms"])))


def measured_rows(args, rows, client, expected):
    """Each row of ROWS (a generator of the server's figures, taking the
    count of players to play next) with the floor's beside it, run again
    until two runs one after the other agree, at most --runs times; each run
    waits for the machine's load to come down first."""
    for players in args.players:
        runs = []
        busy = False
        while len(runs) < args.runs and not (
                len(runs) >= 2 and agree(runs[-2], runs[-1], args.tolerance)):
            busy |= not wait_for_quiet(args.most_load, args.load_wait)
            figures = rows(players)
            busy |= not wait_for_quiet(args.most_load, args.load_wait)
            floor = floor_row(args, client, expected, players)
            figures.update({f"floor_{key}": floor.get(key, math.nan) for key in
                            ("whole", "banner_p99_ms", "overshoot_median_ms",
                             "overshoot_p99_ms", "load_before", "load_after")})
            figures["floor_cpu_ms"] = cpu_a_player(floor)
            figures["player_cpu_ms"] = cpu_a_player(figures)
            figures["floor_ratio"] = (figures["player_cpu_ms"] / figures["floor_cpu_ms"]
                                      if figures["floor_cpu_ms"] > 0 else math.nan)
            figures["problems"] += [f"floor: {problem}" for problem in floor["problems"]]
            runs.append(figures)
            print(f"{players} players, run {len(runs)}: CPU a player {figures['player_cpu_ms']:.2f} "
                  f"ms, the floor's {figures['floor_cpu_ms']:.2f} ms, load "
                  f"{figures['load_before']:.1f} to {figures['load_after']:.1f} and "
                  f"{figures['floor_load_before']:.1f} to {figures['floor_load_after']:.1f}",
                  file=sys.stderr, flush=True)
        figures = runs[-1]
        figures["runs"] = len(runs)
        figures["busy"] = busy
        figures["apart"] = args.runs >= 2 and not (
            len(runs) >= 2 and agree(runs[-2], runs[-1], args.tolerance))
        yield figures


def offline_rows(args, client, expected):
    # The games' users run the game from where each of them may, wherever
    # the tree is, a folder only its owner may enter included.
    with tempfile.TemporaryDirectory() as scratch, folder_for_games() as games_folder:
        game = readable_copy(os.path.join(args.build_dir, "hex-duel-revenge"), games_folder)
        def row(players):
            with offline_server(args.build_dir, game, players, args.first_id,
                                args.server_options.split(), scratch) as server:
                return play(client, server.port, players, args.rate, server.process.pid,
                            expected, processes_for(players, args.clients))

        yield from measured_rows(args, row, client, expected)


def unit_memory_peak(server):
    """The most memory the cgroup of process SERVER, its service's, has held
    in bytes (cgroup v1, or v2 alone): what MemoryMax= must leave room for."""
    peak = None
    with open(f"/proc/{server}/cgroup", encoding="ascii") as cgroups:
        for line in cgroups:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if "memory" in controllers.split(","):
                peak = f"/sys/fs/cgroup/memory{path}/memory.max_usage_in_bytes"
            elif controllers == "" and peak is None:
                peak = f"/sys/fs/cgroup{path}/memory.peak"
    try:
        with open(peak, encoding="ascii") as figure:
            return int(figure.read())
    except (OSError, TypeError, ValueError):
        return math.nan


def container_rows(args, client, expected):
    import manager  # noqa: E402  (test/; boots the container)
    from package import package_file  # noqa: E402

    deb = package_file(args.container) if os.path.isdir(args.container) else args.container
    # A block of game ids of the benchmark's own: the container shares the
    # machine's users.
    with manager.Host(deb, None, f"{run_tag.NAME}scale", CONTAINER_FIRST_ID) as host:
        host.use_example("many-games.conf")

        def row(players):
            host.box.run("systemctl", "restart", manager.SERVICE)
            # The server starts at the first connection; a player's wait for
            # that is not what a running host's players wait.
            with manager.connect("127.0.0.1", 10) as warm:
                manager.served_at_once(warm)
            host.wait_for_games(0)
            (server,) = host.box.pids_of(manager.SERVER)
            figures = play(client, CONTAINER_PORT, players, args.rate, server, expected,
                           processes_for(players, args.clients),
                           ("nsenter", f"--net={host.box.netns()}"))
            # Read before the next row's restart makes the service a new cgroup.
            figures["unit_memory_kib"] = unit_memory_peak(server) / 1024 / players
            return figures

        yield from measured_rows(args, row, client, expected)


def raise_descriptor_limit(wanted):
    """Lets the processes started from here, which raise their own soft limit
    to the hard one, hold WANTED connections each, where this process may
    raise the hard limit (root, with CAP_SYS_RESOURCE); else the players are
    shared among more processes (processes_for)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        with contextlib.suppress(ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), wanted))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir")
    parser.add_argument("--players", default="256",
                        help="comma-separated counts of players, a row each (default 256)")
    parser.add_argument("--rate", type=int, default=1000,
                        help="new players a second (default 1000)")
    parser.add_argument("--first-id", type=int, default=FIRST_ID,
                        help=f"the first user id of the games offline (default {FIRST_ID:#x})")
    parser.add_argument("--server-options", default="",
                        help="more options for the server offline, in one argument")
    parser.add_argument("--container", metavar="DEB",
                        help="serve from this package in a container instead")
    parser.add_argument("--most-load", type=float, default=8,
                        help="the 1-minute load each run waits for (default 8)")
    parser.add_argument("--load-wait", type=float, default=600,
                        help="seconds a run waits for that load at most, after which it "
                             "runs and its row is marked busy (default 600)")
    parser.add_argument("--floor-threads", type=int, default=os.cpu_count(),
                        help="the floor's threads (default: one a processor, "
                             f"{os.cpu_count()} here)")
    parser.add_argument("--clients", type=int, default=0,
                        help="processes of the client and of the floor that share the "
                             "players (default: as few as the hard limit on open files "
                             "allows)")
    parser.add_argument("--runs", type=int, default=3,
                        help="runs of a row at most, until two one after the other agree "
                             "(default 3)")
    parser.add_argument("--tolerance", type=float, default=0.1,
                        help="how far apart two runs' CPU a player, the server's and the "
                             "floor's, may be and agree (default 0.1: 10%%)")
    args = parser.parse_args()
    args.players = [int(count) for count in args.players.split(",")]
    # The client has a /24 of 127/8 for each, 127.1.0.0/24 on.
    if not all(1 <= count <= MOST_PLAYERS for count in args.players):
        parser.error(f"--players takes counts from 1 to {MOST_PLAYERS}")
    if not 1 <= args.rate <= 100_000:
        parser.error("--rate must be between 1 and 100000")
    if not 1 <= args.floor_threads <= 1024:
        parser.error("--floor-threads must be between 1 and 1024")
    if not 0 <= args.clients <= 64:
        parser.error("--clients must be between 1 and 64, or 0: as few as the limit allows")
    if not 1 <= args.runs <= 10:
        parser.error("--runs must be between 1 and 10")
    client = os.path.join(args.build_dir, "bench", "hex-duel-revenge-players")
    reference = os.path.join(args.build_dir, "test", "hex-duel-revenge-no-pauses")
    floor = os.path.join(args.build_dir, "bench", "hex-duel-revenge-floor")
    for program in (client, reference, floor):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is not built; build {args.build_dir} with its tests first")

    raise_descriptor_limit(max(args.players) + SPARE_DESCRIPTORS)
    with tempfile.NamedTemporaryFile(prefix="hex-whole-game-") as expected:
        expected.write(subprocess.run([reference], input=SCRIPT, stdout=subprocess.PIPE,
                                      timeout=10, check=True).stdout)
        expected.flush()
        # The client runs as root in the container's network; it reads the
        # file by its path.
        os.chmod(expected.name, 0o644)
        columns = COLUMNS + UNIT_COLUMNS if args.container else COLUMNS
        print("| " + " | ".join(title for title, _, _ in columns) + " |")
        print("|" + "---|" * len(columns), flush=True)
        failures = []
        rows = container_rows if args.container else offline_rows
        for figures in rows(args, client, expected.name):
            cells = [form.format(figures.get(key, math.nan)) for _, key, form in columns]
            cells[[key for _, key, _ in columns].index("runs")] += (MARK_BUSY if figures["busy"] else "") + (
                MARK_SPREAD if figures["apart"] else "")
            print("| " + " | ".join(cells) + " |", flush=True)
            failures += sane(figures, columns)
    for failure in failures:
        print(f"wrong: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
