#!/usr/bin/env python3
"""Serves the game and the plain fixed-sleep version to many clients at once,
one process a connection through systemd-socket-activate on 127.0.0.1, and
compares how closely each keeps to the ideal pace, idle and on a busy machine.

Usage: served.py [--clients N] [--spacing-ms MS] [--load idle,busy] [BUILD_DIR]

BUILD_DIR is a configured and built tree (default: build-bench). For each load
(idle: nothing added; busy: two busy loops per core, started and stopped
here) the game and then the plain version are served on a free port, and N
clients (default 1000) connect SPACING ms apart (default 3), each typing
Merlin, y and 0 at once and reading to the end. For every run the table shows:

  ok        sessions that got exactly the bytes of a local run and a close;
            every process must also have ended with status 0 (the server's
            log tells)
  median, p99, worst
            overshoot of a session: the time from its first byte to the close,
            both seen by the client, minus the ideal 28.5 s. The banner is
            written before the first pause and the game exits right after the
            last, so the ideal is exactly 510 * 50 ms + 3 * 1 s.
  cpu       user + system time per session, of the processes the server
            reaped (fork to exit of each session's process)
  pss, private
            proportional set size and private memory (clean + dirty) per
            session, the highest of each process over a few samples taken
            from /proc/PID/smaps_rollup while every session runs
  games     most game processes seen running at once
  lag       how late the client's own 100 ms timer woke at worst once the
            closes could begin: the measuring end's share of an overshoot
  others    CPUs' worth of time used by everything but this benchmark's own
            processes during the run (from /proc/stat), and the 1-minute
            load average at its start

The exit status is 0 when every goal of the loads run is met, 1 when one is
missed or a session went wrong.
"""
import argparse
import collections
import contextlib
import math
import os
import re
import resource
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from pacing import IDEAL_NS, SCRIPT, STORY_CHARS, built_programs, story_offset
from percentile import nearest_rank

LOCALHOST = "127.0.0.1"
SERVER = "systemd-socket-activate"
CLOCK_TICK_S = 1 / os.sysconf("SC_CLK_TCK")

# The whole output is about 1 KiB. Once a session's first byte is in, its
# receive low-water mark is raised above that, so its socket wakes the client
# only at the close: the client sleeps through the story instead of waking
# twenty times a second for each of a thousand sessions, and is as prompt to
# see a close as the games are to wake, on a busy machine too.
QUIET_LOWAT = 16384
READ_SIZE = 65536
# A session that has not ended this long after its ideal end has failed.
SESSION_SLACK_NS = 30_000_000_000
# No session ends before the ideal after its client connected, so memory is
# sampled from shortly after the last connection until this margin before
# the first possible close, keeping the samples clear of the moments measured.
SAMPLE_AFTER_RAMP_NS = 1_000_000_000
SAMPLE_PERIOD_NS = 5_000_000_000
SAMPLE_MARGIN_NS = 1_500_000_000
# The client also wakes on a timer of its own, and how late those wakes come
# once the closes begin shows how late it may see a close: the measuring
# end's own share of the overshoots.
TIMER_PERIOD_NS = 100_000_000
# Wakes of the client's loop a session may cause (connect, first byte, a read
# or two, the close), with room to spare; with its own timer's wakes and the
# samples, this bounds the loop.
WAKES_PER_SESSION = 50
SPARE_WAKES = 1000
STARTUP_TIMEOUT_S = 5
SHUTDOWN_TIMEOUT_S = 5
PORT_ATTEMPTS = 5
BUSY_LOOPS_PER_CPU = 2
BUSY_SETTLE_S = 1

# A loop that burns one CPU until its time is up, so that it stops by itself
# even if this script is killed before it can stop it.
BUSY_LOOP = ("import sys, time\n"
             "end = time.monotonic() + float(sys.argv[1])\n"
             "while time.monotonic() < end:\n"
             "    pass\n")

# Goals, at 1000 clients. idle: the game's p99 overshoot and its memory per
# session; busy: the game's median and worst overshoot, and how many times
# closer to the ideal its median is than the plain version's.
IDLE_MAX_P99_MS = 15.0
IDLE_MAX_PSS_KIB = 512
BUSY_MAX_MEDIAN_MS = 15.0
BUSY_MAX_WORST_MS = 60.0
BUSY_MIN_CLOSER = 5.0
GOAL_CLIENTS = 1000


def children(pid):
    """The processes a single-threaded process has forked and not yet reaped."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listing:
            return [int(child) for child in listing.read().split()]
    except FileNotFoundError:
        return []


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name, counted from 3."""
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rpartition(")")[2].split()


def own_cpu_ticks(pid):
    fields = stat_fields(pid)
    return int(fields[11]) + int(fields[12])


def reaped_cpu_ticks(pid):
    fields = stat_fields(pid)
    return int(fields[13]) + int(fields[14])


def busy_cpu_s():
    """CPU time the whole machine has spent on anything since boot."""
    with open("/proc/stat") as stat:
        user, nice, system, _idle, _iowait, irq, softirq, steal = (
            int(field) for field in stat.readline().split()[1:9])
    return (user + nice + system + irq + softirq + steal) * CLOCK_TICK_S


def load_average():
    with open("/proc/loadavg") as loadavg:
        return float(loadavg.read().split()[0])


def free_port():
    with socket.socket() as probe:
        probe.bind((LOCALHOST, 0))
        return probe.getsockname()[1]


def stop_process(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(SHUTDOWN_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Server:
    """systemd-socket-activate serving one program on a free 127.0.0.1 port,
    one process a connection with the socket as its standard input and
    output, and logging each spawn and exit to a file. Given HANDED_OVER (a
    server and its options), it hands that server the listening socket
    instead, which starts the program for each connection itself; with no
    PROGRAM, the server handed the socket serves every connection itself."""

    def __init__(self, program, scratch, handed_over=()):
        self.program = os.path.realpath(program) if program else None
        self.handed_over = list(handed_over)
        self.log_path = os.path.join(scratch, "server.log")
        self.process = None
        self.port = None

    def __enter__(self):
        for _ in range(PORT_ATTEMPTS):
            self.port = free_port()
            accept = [] if self.handed_over else ["--inetd", "-a"]
            with open(self.log_path, "wb") as log:
                self.process = subprocess.Popen(
                    [SERVER, *accept, "-l", f"{LOCALHOST}:{self.port}", *self.handed_over,
                     *([self.program] if self.program else [])],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
            if self._listening():
                return self
            # Another program may have taken the port in the meantime.
            self.stop()
        raise RuntimeError(f"{SERVER} did not listen; its log: {self.log().decode()}")

    def __exit__(self, *_):
        self.stop()

    def _listening(self):
        end = time.monotonic() + STARTUP_TIMEOUT_S
        while time.monotonic() < end and self.process.poll() is None:
            if b"Listening on" in self.log():
                return True
            time.sleep(0.01)
        return False

    def log(self):
        with open(self.log_path, "rb") as log:
            return log.read()

    def exit_codes(self):
        return collections.Counter(
            int(code) for code in re.findall(rb"Child \d+ died with code (\d+)", self.log()))

    def games(self):
        """The server's children that run the program (a fork not yet
        executed is still the server)."""
        running = []
        for child in children(self.process.pid):
            try:
                if os.readlink(f"/proc/{child}/exe") == self.program:
                    running.append(child)
            except OSError:
                pass  # it ended meanwhile
        return running

    def wait_for_games(self):
        """Waits until every session's process is reaped, so that the count of
        their CPU time is complete."""
        end = time.monotonic() + SHUTDOWN_TIMEOUT_S
        while children(self.process.pid) and time.monotonic() < end:
            time.sleep(0.01)
        return not children(self.process.pid)

    def stop(self):
        process = self.process
        if process is None or process.poll() is not None:
            return
        # Stopped, the server reaps nothing, so none of its children's ids can
        # be taken by a new process while they are killed one by one.
        process.send_signal(signal.SIGSTOP)
        for child in children(process.pid):
            try:
                os.kill(child, signal.SIGKILL)
            except ProcessLookupError:
                pass
        process.send_signal(signal.SIGCONT)
        stop_process(process)


class BusyLoops:
    """Two loops per CPU that burn CPU until stopped or their time is up."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.processes = []

    def __enter__(self):
        count = BUSY_LOOPS_PER_CPU * (os.cpu_count() or 1)
        for _ in range(count):
            self.processes.append(subprocess.Popen(
                [sys.executable, "-c", BUSY_LOOP, str(self.seconds)], stdin=subprocess.DEVNULL))
        time.sleep(BUSY_SETTLE_S)
        return self

    def __exit__(self, *_):
        for process in self.processes:
            stop_process(process)

    def cpu_ticks(self):
        total = 0
        for process in self.processes:
            try:
                total += own_cpu_ticks(process.pid)
            except OSError:
                pass
        return total


class Session:
    __slots__ = ("sock", "first_ns", "close_ns", "output", "error")

    def __init__(self, sock):
        self.sock = sock
        self.first_ns = None
        self.close_ns = None
        self.output = bytearray()
        self.error = None


def sample_memory(server, peaks):
    """Records each running game's PSS and private memory, in KiB, if higher
    than seen before; returns how many games run."""
    games = server.games()
    for pid in games:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                fields = dict(line.split()[:2] for line in rollup.readlines()[1:])
        except OSError:
            continue
        pss = int(fields["Pss:"])
        private = int(fields["Private_Clean:"]) + int(fields["Private_Dirty:"])
        old_pss, old_private = peaks.get(pid, (0, 0))
        peaks[pid] = (max(old_pss, pss), max(old_private, private))
    return len(games)


def on_event(selector, session, mask, stamp):
    sock = session.sock
    try:
        if mask & selectors.EVENT_WRITE:
            failure = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if failure:
                raise OSError(failure, os.strerror(failure))
            # The whole script is typed ahead, as a player pasting it would.
            if sock.send(SCRIPT) != len(SCRIPT):
                raise OSError("the script did not fit in the socket")
            selector.modify(sock, selectors.EVENT_READ, session)
            return False
        chunk = sock.recv(READ_SIZE)
    except OSError as error:
        session.error = str(error)
        return True
    if session.first_ns is None:
        session.first_ns = stamp
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVLOWAT, QUIET_LOWAT)
    if not chunk:
        session.close_ns = stamp
        return True
    session.output += chunk
    return False


def play_sessions(server, clients, spacing_ns):
    """Connects the clients spacing_ns apart and plays every session to its
    close; returns the sessions and the memory peaks of their processes."""
    sessions = []
    peaks = {}
    most_games = 0
    selector = selectors.DefaultSelector()
    start = time.monotonic_ns()
    ramp_end = start + clients * spacing_ns
    deadline = ramp_end + IDEAL_NS + SESSION_SLACK_NS
    next_sample = ramp_end + SAMPLE_AFTER_RAMP_NS
    last_sample = start + IDEAL_NS - SAMPLE_MARGIN_NS
    next_tick = start + TIMER_PERIOD_NS
    lag_ns = 0
    running = 0
    wakes = WAKES_PER_SESSION * clients + (deadline - start) // TIMER_PERIOD_NS + SPARE_WAKES
    try:
        for _ in range(wakes):
            now = time.monotonic_ns()
            if now >= deadline or (len(sessions) == clients and running == 0):
                break
            if len(sessions) < clients and now >= start + len(sessions) * spacing_ns:
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setblocking(False)
                session = Session(sock)
                sessions.append(session)
                sock.connect_ex((LOCALHOST, server.port))
                selector.register(sock, selectors.EVENT_WRITE, session)
                running += 1
                continue
            if now >= next_tick:
                if now > last_sample:
                    lag_ns = max(lag_ns, now - next_tick)
                next_tick = now + TIMER_PERIOD_NS
            if next_sample <= now:
                if now <= last_sample:
                    most_games = max(most_games, sample_memory(server, peaks))
                next_sample += SAMPLE_PERIOD_NS
                continue
            wake = min(deadline, next_tick)
            if len(sessions) < clients:
                wake = min(wake, start + len(sessions) * spacing_ns)
            if next_sample <= last_sample:
                wake = min(wake, next_sample)
            for key, mask in selector.select(max(wake - now, 0) / 1e9):
                stamp = time.monotonic_ns()
                if on_event(selector, key.data, mask, stamp):
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
                    running -= 1
    finally:
        for session in sessions:
            if session.close_ns is None and session.error is None:
                session.error = "no close in time"
            session.sock.close()
        selector.close()
    return sessions, peaks, most_games, lag_ns / 1e6


def serve(program, expected, clients, spacing_ns, loops):
    """Serves one program to the clients and returns the run's figures."""
    load = load_average()
    loop_ticks = loops.cpu_ticks() if loops else 0
    own = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    machine = busy_cpu_s()
    wall = time.monotonic()
    with tempfile.TemporaryDirectory() as scratch, Server(program, scratch) as server:
        sessions, peaks, most_games, lag = play_sessions(server, clients, spacing_ns)
        reaped = server.wait_for_games()
        cpu_s = reaped_cpu_ticks(server.process.pid) * CLOCK_TICK_S
        codes = server.exit_codes()
    wall = time.monotonic() - wall
    own_s = (sum(usage.ru_utime + usage.ru_stime for usage in (
        resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)))
        - sum(usage.ru_utime + usage.ru_stime for usage in own)
        + ((loops.cpu_ticks() - loop_ticks) * CLOCK_TICK_S if loops else 0))
    others = (busy_cpu_s() - machine - own_s) / wall

    if expected is None:
        expected = sessions[0].output
    good = [s for s in sessions if s.error is None and s.output == expected]
    overshoots = sorted((s.close_ns - s.first_ns - IDEAL_NS) / 1e6 for s in good)
    problems = collections.Counter(
        s.error or "wrong bytes" for s in sessions if s.error is not None or s.output != expected)
    if not reaped:
        problems["processes left after the close"] += 1
    if codes[0] != clients:
        problems[f"exit codes {dict(codes)}"] += 1
    return {
        "ok": len(good),
        "median": nearest_rank(overshoots, 0.5),
        "p99": nearest_rank(overshoots, 0.99),
        "worst": overshoots[-1] if overshoots else math.nan,
        "cpu": cpu_s * 1e3 / clients,
        "pss": statistics.fmean(p for p, _ in peaks.values()) if peaks else math.nan,
        "private": statistics.fmean(p for _, p in peaks.values()) if peaks else math.nan,
        "games": most_games,
        "lag": lag,
        "others": others,
        "loadavg": load,
        "problems": problems,
        "output": expected,
    }


# (title, key in a result, format); every format is as wide as its title.
COLUMNS = [("load", None, "{:<4}"), ("version ", None, "{:<8}"), ("   ok", "ok", "{:>5}"),
           ("median ms", "median", "{:>9.1f}"), ("p99 ms", "p99", "{:>6.1f}"),
           ("worst ms", "worst", "{:>8.1f}"), ("cpu ms", "cpu", "{:>6.1f}"),
           ("pss KiB", "pss", "{:>7.0f}"), ("private KiB", "private", "{:>11.0f}"),
           ("games", "games", "{:>5}"), ("lag ms", "lag", "{:>6.1f}"),
           ("others", "others", "{:>6.2f}"), ("loadavg", "loadavg", "{:>7.2f}")]


def row(load, version, result):
    cells = [load, version] + [result[key] for _, key, _ in COLUMNS if key]
    return " ".join(form.format(cell) for (_, _, form), cell in zip(COLUMNS, cells))


def goals(results, clients):
    """Each goal of the loads run, as (text, met)."""
    checks = []
    for (load, version), result in results.items():
        for problem, count in result["problems"].items():
            sessions = f"{count} sessions: " if count > 1 else ""
            checks.append((f"{load} {version}: {sessions}{problem}", False))
    if "idle" in {load for load, _ in results}:
        game = results["idle", "deadline"]
        checks += [
            (f"idle: p99 overshoot {game['p99']:.1f} ms <= {IDLE_MAX_P99_MS:.0f} ms",
             game["p99"] <= IDLE_MAX_P99_MS),
            (f"idle: PSS {game['pss']:.0f} KiB a session <= {IDLE_MAX_PSS_KIB} KiB",
             game["pss"] <= IDLE_MAX_PSS_KIB),
        ]
    if "busy" in {load for load, _ in results}:
        game, plain = results["busy", "deadline"], results["busy", "plain"]
        closer = abs(plain["median"]) / max(abs(game["median"]), 1e-3)
        checks += [
            (f"busy: median overshoot {game['median']:.1f} ms <= {BUSY_MAX_MEDIAN_MS:.0f} ms",
             game["median"] <= BUSY_MAX_MEDIAN_MS),
            (f"busy: worst overshoot {game['worst']:.1f} ms <= {BUSY_MAX_WORST_MS:.0f} ms",
             game["worst"] <= BUSY_MAX_WORST_MS),
            (f"busy: median {closer:.1f} times closer than plain >= {BUSY_MIN_CLOSER:.0f}",
             closer >= BUSY_MIN_CLOSER),
        ]
    if clients != GOAL_CLIENTS:
        checks.append((f"(the goals are set for {GOAL_CLIENTS} clients; this run had {clients})",
                       True))
    return checks


def print_checks(checks):
    """Prints each (text, met) goal; gives the exit status: 0 when all are met."""
    for text, met in checks:
        print(f"{'met   ' if met else 'MISSED'} {text}")
    return 0 if all(met for _, met in checks) else 1


def local_output(program):
    """What the game writes for the script when nothing is served, played
    through at once by the build with the tests' fake clock."""
    run = subprocess.run([program], input=SCRIPT, stdout=subprocess.PIPE, timeout=10, check=True)
    return run.stdout


def stop_on_signal(signum, _frame):
    # Unwinds through every `finally`, which stops what was started.
    sys.exit(128 + signum)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir", nargs="?", default="build-bench")
    parser.add_argument("--clients", type=int, default=GOAL_CLIENTS,
                        help=f"clients a run (default {GOAL_CLIENTS})")
    parser.add_argument("--spacing-ms", type=float, default=3.0,
                        help="time between two connections (default 3)")
    parser.add_argument("--load", default="idle,busy",
                        help="loads to run, comma-separated: idle, busy (default both)")
    args = parser.parse_args()
    loads = args.load.split(",")
    if not loads or any(load not in ("idle", "busy") for load in loads):
        parser.error("--load takes idle, busy or idle,busy")
    if not 1 <= args.clients <= 10000:
        parser.error("--clients must be between 1 and 10000")
    if not 0.1 <= args.spacing_ms <= 1000:
        parser.error("--spacing-ms must be between 0.1 and 1000")
    programs, (reference,) = built_programs(args.build_dir, "hex-duel-revenge-no-pauses")

    # Every socket is a file, here and in the server; its children inherit it.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < args.clients + 64:
        sys.exit(f"the open-file limit {hard} is too low for {args.clients} clients")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop_on_signal)

    expected = local_output(reference)
    spacing_ns = int(args.spacing_ms * 1e6)
    run_s = (args.clients * spacing_ns + IDEAL_NS + SESSION_SLACK_NS) / 1e9 + SHUTDOWN_TIMEOUT_S
    results = {}
    print(" ".join(title for title, _, _ in COLUMNS), flush=True)
    for load in loads:
        busy = BusyLoops(len(programs) * run_s) if load == "busy" else contextlib.nullcontext()
        with busy as loops:
            for version, program in programs.items():
                result = serve(program, expected if version == "deadline" else None,
                               args.clients, spacing_ns, loops)
                results[load, version] = result
                print(row(load, version, result), flush=True)
    for (load, version), result in results.items():
        if version == "plain":
            # The plain version types the same banner and story.
            opening = story_offset(expected) + STORY_CHARS
            if result["output"][:opening] != expected[:opening]:
                result["problems"]["opening unlike the game's"] += 1
    return print_checks(goals(results, args.clients))


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit("interrupted; everything it started is stopped")
