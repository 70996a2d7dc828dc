#!/usr/bin/env python3
"""Serves the game as a host does: the package installed by apt into a Debian
root booted with systemd as PID 1 (container.py), its socket enabled, and
players connecting over TCP inside the container's network.

Usage: manager.py PACKAGE_DIR PROBE CASE

PACKAGE_DIR holds the package (package.py build), PROBE the probe program
(probe.cpp), CASE one of CASES. Needs root, systemd-nspawn and debootstrap;
without them the case is skipped (exit status 77), except in CI, where that
is a failure.
"""
import os
import re
import resource
import select
import selectors
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import container
from e2e import ASK_NAME, BANNER, DAY, ENDING, STORY, STORY_SECONDS, naming, report
from package import package_file
import run_tag
import served_game
from served_game import pidfd_getfd
from web import game_text, handshake, masked_frame

GAME = "/usr/games/hex-duel-revenge"
EXAMPLES = "/usr/share/doc/hex-duel-revenge/examples"
SOCKET_UNIT = "hex-duel-revenge.socket"
SERVICE = "hex-duel-revenge.service"
WEB_SOCKET_UNIT = "hex-duel-revenge-web.socket"
WEB_SERVICE = "hex-duel-revenge-web.service"
WEB_PORT = 8080
DOOR = "/usr/libexec/hex-duel-revenge/hex-duel-revenge-web"
# How the server logs a game's end.
GAME_END = re.compile(r"game (\d+) for \S+ (?:ended with status (\d+)|killed by signal (\d+)"
                      r"|(killed after)|(ended(?: for memory)? after))")
PORT = 6490
START = BANNER + STORY
WHOLE_GAME = (START + naming("Merlin") + DAY + ENDING).encode()
# A whole game types out for about 28.5 s.
GAME_SECONDS = 60

# Longer than a whole game takes to type out.
SLOW_PLAYER_SECONDS = 45

# Players' addresses: all of 127.0.0.0/8 is the container's own loopback, so
# each of these is a source address of its own, each in a /24 of its own, the
# server's default block, apart from 127.0.0.0/24, which the cases that name
# their addresses use; none of them is 127.0.0.2, the local doors' address,
# from which the shipped server expects a PROXY header first.
def address(number):
    return f"127.{1 + number // 250}.{number % 250}.2"


# Clients.

def paced(count, seconds):
    """Gives 0 to COUNT - 1, each at its even share of SECONDS from now."""
    started = time.monotonic()
    for number in range(count):
        delay = started + number * seconds / count - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        yield number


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
    connection reads why instead."""
    received, _ = receive(client, 1, seconds)
    return received == BANNER[:1].encode()


# The host.

class Host:
    """A booted container with the package installed and the socket enabled,
    the calling thread in its network, or on BRIDGE (container.Bridge) in the
    network of the bridge."""

    def __init__(self, deb, probe, name, first_id, bridge=None):
        self.box = container.Container(name, bridge)
        self.bridge = bridge
        self.deb = deb
        self.probe = probe
        self.first_id = first_id
        self.shipped_command = None

    def __enter__(self):
        self.box.__enter__()
        try:
            self.box.install(self.deb)
            self.box.run("systemctl", "enable", "--now", SOCKET_UNIT)
            self.serve()
            if self.bridge is None:
                self.box.enter_network()
            else:
                self.bridge.network.enter()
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

    def game_ends(self):
        """How each game ended, as the server logged it: PID -> 'status N',
        'signal N', 'timeout' or, for a game taken over from an earlier
        server on a kernel that keeps no exit status for its pidfds,
        'ended'."""
        ends = {}
        for line in self.box.journal("-u", SERVICE).splitlines():
            found = GAME_END.search(line)
            if found:
                pid, status, signal_number, timeout, _ = found.groups()
                ends[int(pid)] = (f"status {status}" if status else
                                  f"signal {signal_number}" if signal_number else
                                  "timeout" if timeout else "ended")
        return ends

    def main_pid(self):
        return int(self.box.run("systemctl", "show", "-P", "MainPID", SERVICE).stdout)

    def journal_lines(self, pattern):
        """The service's journal lines that PATTERN (a regular expression) finds."""
        return [line for line in self.box.journal("-u", SERVICE).splitlines()
                if re.search(pattern, line)]

    def wait_for_ends(self, count, seconds=30):
        deadline = time.monotonic() + seconds
        while len(self.game_ends()) < count and time.monotonic() < deadline:
            time.sleep(0.2)
        return self.game_ends()

    def service_failures(self):
        """Failures of the server itself: not running, or restarted."""
        failures = []
        state = self.box.run("systemctl", "is-active", SERVICE, check=False).stdout.strip()
        restarts = self.box.run("systemctl", "show", "-P", "NRestarts", SERVICE).stdout.strip()
        if state != "active" or restarts != "0":
            failures.append(f"the server is {state}, restarted {restarts} times:\n"
                            + self.box.journal("-u", SERVICE, "-n", "20"))
        return failures

    def drop_in(self, unit, text, name="test"):
        self.box.write(f"/etc/systemd/system/{unit}.d/{name}.conf", text)
        self.box.run("systemctl", "daemon-reload")
        self.box.run("systemctl", "try-restart", unit)

    def use_example(self, name):
        """Has the service run as the package's example drop-in NAME sets
        it up, with the host's own block of game ids."""
        with open(self.box.path(f"{EXAMPLES}/{name}"), encoding="utf-8") as example:
            text = example.read().replace("-server ", f"-server --first-id {self.first_id} ")
        self.drop_in(SERVICE, text)

    def serve(self, options=(), game=GAME):
        """Has the service run its server with OPTIONS before the game, and
        GAME as the game, instead of what the shipped unit says."""
        if self.shipped_command is None:
            shipped = self.box.run("systemctl", "show", "-P", "ExecStart", SERVICE).stdout
            self.shipped_command = re.search(r"argv\[\]=([^;]*);", shipped).group(1).split()
        # The shipped server and its options, then these; the last of an
        # option given twice counts.
        server = self.shipped_command[:-1]
        self.drop_in(SERVICE, f"[Service]\nExecStart=\nExecStart={' '.join(server)} "
                              f"--first-id {self.first_id} {' '.join(options)} {game}\n")


# Cases.

def statuses(host):
    """A whole game, a player slow to answer, a player who leaves at the name
    prompt and one who hangs up in the middle of the story, side by side:
    each game ends with its status (0, 0, 1 and 2), the server goes on, and
    the whole games' bytes are exact, each character of the story sent at
    once in a packet of its own. The slow player thinks at the name prompt
    for longer than a game takes to type out: a game has minutes."""
    leaver = connect("127.0.0.6")
    hanger = connect("127.0.0.3")
    outcome = {}
    players = [
        threading.Thread(target=lambda: outcome.update(game=whole_game("127.0.0.4"))),
        threading.Thread(target=lambda: outcome.update(
            slow=whole_game("127.0.0.5", before_playing=SLOW_PLAYER_SECONDS))),
    ]
    for player in players:
        player.start()
    failures = []
    # The story is still being typed out when this player hangs up, so the
    # game meets the hang-up as it writes, not at the name prompt.
    received, _ = receive(hanger, len(BANNER) + 5)
    hanger.close()
    if received != (START[:len(BANNER) + 5]).encode():
        failures.append(f"the player hanging up got {received!r}")
    shown = (START + ASK_NAME).encode()
    received, _ = receive(leaver, len(shown))
    leaver.close()
    if received != shown:
        failures.append(f"the player leaving at the prompt got {received!r}")
    for player in players:
        player.join()
    for name in ("game", "slow"):
        game_failures, reads = outcome[name]
        failures += game_failures
        # The story's 510 characters come 50 ms apart; sent at once, nearly
        # every one arrives by itself.
        print(f"{name}: the banner and the story took {reads} reads")
        if reads < len(STORY) * 0.9:
            failures.append(f"the story arrived in {reads} reads, not one per character")
    ends = host.wait_for_ends(4)
    print(f"the games' ends: {ends}")
    if sorted(ends.values()) != ["status 0", "status 0", "status 1", "status 2"]:
        failures.append(f"four games ended: {ends}")
    return failures + host.service_failures()


def debug_level(host):
    """The manager logging at debug level plays whole games as well."""
    host.box.run("systemctl", "log-level", "debug")
    failures, _ = whole_game()
    ends = host.wait_for_ends(1)
    if list(ends.values()) != ["status 0"]:
        failures.append(f"the game's end: {ends}")
        failures.append(host.box.journal("-u", SERVICE, "-n", "30"))
    return failures + host.service_failures()


PER_SOURCE = 8
GAMES_AT_ONCE = 256
GAMES_AT_ONCE_SPACING = 0.012


def bound_holds(host, sources, beyond, meanwhile=None, spacing=0.0):
    """Holds a game from each of SOURCES, SPACING seconds apart: each is
    served, one more from BEYOND is refused while MEANWHILE (an address) is
    still served, and BEYOND is served once one of the held games ends."""
    failures = []
    held = []
    try:
        for source in sources:
            held.append(connect(source))
            time.sleep(spacing)
        served = sum(served_at_once(client, 30) for client in held)
        if served != len(held):
            failures.append(f"{served} of {len(held)} games at once were served")
        with connect(beyond) as over:
            if served_at_once(over, 3):
                failures.append(f"game {len(held) + 1} was served")
        if meanwhile:
            with connect(meanwhile) as other:
                if not served_at_once(other):
                    failures.append(f"{meanwhile} was refused")
        held.pop().close()
        host.wait_for_games(len(held))
        with connect(beyond) as next_one:
            if not served_at_once(next_one):
                failures.append("no game once one of those held had ended")
    finally:
        for client in held:
            client.close()
    return failures


def per_source(host):
    """Eight games at once from one address; a ninth from it is refused while
    another address is still served."""
    return bound_holds(host, ["127.0.0.6"] * PER_SOURCE, "127.0.0.6", meanwhile="127.0.0.3")


def games_at_once(host):
    """256 games at once, from many addresses; the 257th is refused. Spread
    out, so that this tries the bound, not a burst."""
    return bound_holds(host, [address(number // PER_SOURCE) for number in range(GAMES_AT_ONCE)],
                       address(500), spacing=GAMES_AT_ONCE_SPACING)


RUNTIME_SECONDS = 3


def runtime(host):
    """A player who never answers is cut when the game's time is over
    (shortened here), and the server goes on."""
    host.serve(["--seconds", str(RUNTIME_SECONDS)])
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
    ends = host.wait_for_ends(1)
    if list(ends.values()) != ["timeout"]:
        failures.append(f"the game's end: {ends}")
    return failures + host.service_failures()


SERVER = "/usr/libexec/hex-duel-revenge/hex-duel-revenge-server"
PROBE = "/usr/local/libexec/hex-duel-revenge-probe"
# What the shipped service allows all its games together.
SERVICE_MEMORY_BYTES = 4 << 30
# The signals a running game ignores of its own accord: SIGPIPE, so that a
# closed connection is a failed write.
GAME_IGNORES = f"{1 << (signal.SIGPIPE - 1):016x}"
# The first user for the games of the first case, and room for any number of
# them: each case has a block of its own, in the build folder's slot
# (run_tag.py) apart from the served tests' blocks and the server's default.
FIRST_ID = run_tag.MANAGER_IDS
ID_BLOCK = 0x10000
SERVICE_TASKS = 264


def status_fields(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        return dict(line.rstrip("\n").split(":\t", 1) for line in status if ":\t" in line)


def host_cgroup(pid, controller):
    with open(f"/proc/{pid}/cgroup", encoding="ascii") as cgroups:
        for line in cgroups:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if controller in controllers.split(","):
                return f"{container.CGROUP_ROOT}/{controller}{path}"
    return None


def connection_of(pid):
    """A copy of the connection that process PID has on its standard input."""
    return socket.socket(fileno=pidfd_getfd(pid, 0))


def sandbox(host):
    """Two games running side by side: each shut in by the filter, with no
    privileges, every signal at its default and none blocked, a session and
    a user of its own (not the server's, nor root) and no network but its
    own; the server no root either, and the service's memory and tasks
    bounded as shipped."""
    failures = []
    clients = [connect("127.0.0.6"), connect("127.0.0.3")]
    try:
        for client in clients:
            served_at_once(client)
        games = host.box.pids_of(GAME)
        servers = host.box.pids_of(SERVER)
        if len(games) != 2 or len(servers) != 1:
            return [f"games {games}, servers {servers}"]
        server_uid = status_fields(servers[0])["Uid"].split()[0]
        if server_uid == "0":
            failures.append("the server runs as root")
        uids = set()
        for pid in games:
            fields = status_fields(pid)
            print(f"game {pid}: " + ", ".join(f"{name} {fields[name]}" for name in (
                "Uid", "Seccomp", "NoNewPrivs", "CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb",
                "SigBlk", "SigIgn")))
            # Nothing of the server's privileges or signal handling, nor of
            # what its manager set up for it.
            for name, expected in (("Seccomp", "2"), ("NoNewPrivs", "1"),
                                   ("CapInh", "0" * 16), ("CapPrm", "0" * 16),
                                   ("CapEff", "0" * 16), ("CapBnd", "0" * 16),
                                   ("CapAmb", "0" * 16), ("SigBlk", "0" * 16),
                                   ("SigIgn", GAME_IGNORES)):
                if fields[name] != expected:
                    failures.append(f"game {pid}: {name} {fields[name]}, expected {expected}")
            with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
                session = int(stat.read().rsplit(")", 1)[1].split()[3])
            if session != pid:
                failures.append(f"game {pid} is in session {session}, not one of its own")
            ids = set(fields["Uid"].split()) | set(fields["Gid"].split())
            if len(ids) != 1 or ids & {"0", server_uid}:
                failures.append(f"game {pid}: Uid {fields['Uid']}, Gid {fields['Gid']}")
            uids |= ids
            if os.stat(f"/proc/{pid}/ns/net").st_ino == os.stat(host.box.netns()).st_ino:
                failures.append(f"game {pid} is in the host's network")
            # Nagle's algorithm would hold a character back until the one
            # before is acknowledged; a loopback acknowledges too fast to
            # show it, so the option itself is read from the game's socket.
            with connection_of(pid) as connection:
                if not connection.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY):
                    failures.append(f"game {pid}: its connection holds back small writes")
        if len(uids) != 2:
            failures.append(f"the two games share a user: {uids}")
        for controller, name, expected in (("memory", "memory.limit_in_bytes", SERVICE_MEMORY_BYTES),
                                           ("pids", "pids.max", SERVICE_TASKS)):
            with open(os.path.join(host_cgroup(servers[0], controller), name),
                      encoding="ascii") as bound:
                value = int(bound.read())
            if value != expected:
                failures.append(f"the service's {name} is {value}, expected {expected}")
    finally:
        for client in clients:
            client.close()
    return failures


def ask(client, command):
    """Sends the probe COMMAND; gives its answer, or None once it is gone."""
    client.sendall(command.encode() + b"\n")
    answer = bytearray()
    while not answer.endswith(b"\n"):
        try:
            chunk = client.recv(256)
        except (socket.timeout, ConnectionResetError):
            return None
        if not chunk:
            return None
        answer += chunk
    return answer.decode().strip()


# The probe's commands, and what a game in the shipped sandbox gets; OTHER is
# the PID of another game, running beside it. Each line names what it shows.
PROBE_ANSWERS = [
    ("memory 16", "ok"),                      # room for a game
    ("memory 100", "error ENOMEM"),           # the server's bound on a game's memory
    ("tasks 1", "error EAGAIN after 0"),      # ... and on its processes
    ("threads 1", "error EAGAIN after 0"),
    ("signal OTHER", "error EPERM"),          # games of users of their own
    ("read /proc/OTHER/status", "error ENOENT"),  # ProtectProc=invisible
    ("read /proc/cpuinfo", "error ENOENT"),   # ProcSubset=pid
    ("write /var/lib/probe", "error EROFS"),  # ProtectSystem=strict
    ("write /tmp/probe", "error EROFS"),      # ReadOnlyPaths=
    ("write /var/tmp/probe", "error EROFS"),
    ("write /dev/shm/probe", "error EROFS"),
    ("write /run/probe", "error EROFS"),
    ("write /dev/mqueue/probe", "error EROFS"),
    ("read /tmp/marker", "error ENOENT"),     # PrivateTmp=yes: not the host's /tmp
    ("read /home/player/notes", "error EACCES"),  # ProtectHome=yes
    ("read /dev/net/tun", "error ENOENT"),    # PrivateDevices=yes
    ("socket inet", "error EAFNOSUPPORT"),    # RestrictAddressFamilies=none
    ("socket unix", "error EAFNOSUPPORT"),
    ("wx", "error EPERM"),                    # MemoryDenyWriteExecute=yes
    ("call unshare", "error EPERM"),          # RestrictNamespaces=yes
    ("call personality", "error EPERM"),      # LockPersonality=yes
    ("stderr the probe's own line", "ok"),    # standard error goes nowhere
]
# System calls whose groups the filter leaves out: each kills the game.
PROBE_FORBIDDEN = ["call mount", "call reboot", "call swapon", "call sync", "call setpriority",
                   "trace 1"]
SIGSYS = 31


def probe(host):
    """The probe, served in the game's place under the shipped service, tries
    what a game must not do; another probe runs beside it."""
    host.box.copy_in(host.probe, PROBE, 0o755)
    host.box.write("/tmp/marker", "the host's own /tmp\n")
    host.box.write("/home/player/notes", "anyone may read this\n")
    os.chmod(host.box.path("/home/player"), 0o755)
    host.serve(game=PROBE)
    failures = []
    with connect("127.0.0.6", 10) as first, connect("127.0.0.3", 10) as other:
        other_id = ask(other, "id")
        if not other_id or not other_id.startswith("ok "):
            return [f"the other probe said {other_id!r}"]
        for command, expected in PROBE_ANSWERS:
            command = command.replace("OTHER", other_id.split()[1])
            answer = ask(first, command)
            if answer != expected:
                failures.append(f"{command}: {answer!r}, expected {expected!r}")
            if answer is None:
                return failures
        # A game's standard error is not the server's: what a game writes
        # there never reaches the journal, so no game can flood it.
        if "the probe's own line" in host.box.journal("-u", SERVICE):
            failures.append("the probe's standard error reached the journal")
    for command in PROBE_FORBIDDEN:
        with connect("127.0.0.4", 10) as client:
            answer = ask(client, command)
        if answer is not None:
            failures.append(f"{command}: {answer!r}, expected to be killed")
    ends = host.wait_for_ends(2 + len(PROBE_FORBIDDEN))
    killed = sorted(ends.values()).count(f"signal {SIGSYS}")
    if killed != len(PROBE_FORBIDDEN):
        failures.append(f"the probes' ends: {ends}")
    # A game's lines must never pass for the server's. Had the probe's
    # standard error been the server's stream, its line would have come
    # before the server's lines on the games' ends, which are in.
    if "the probe's own line" in host.box.journal("-u", SERVICE):
        failures.append("the probe's standard error reached the journal")
    return failures + host.service_failures()


# Settings that others imply or make redundant, each tried with what covers
# it taken away by a drop-in: (what is taken away, probe command, answer).
LAYERS = [
    # IPAddressDeny=any, behind the address families and the network.
    # The firewall drops the packets: connect waits until the probe gives up.
    ("RestrictAddressFamilies=\nPrivateNetwork=no\n", "connect 6490", "error EINPROGRESS"),
    # ProtectSystem=strict and PrivateTmp=yes, which DynamicUser=yes implies.
    ("DynamicUser=no\n", "write /var/lib/probe", "error EROFS"),
    ("DynamicUser=no\n", "read /tmp/marker", "error ENOENT"),
]


def layers(host):
    """Each setting that another covers still holds on its own."""
    host.box.copy_in(host.probe, PROBE, 0o755)
    host.box.write("/tmp/marker", "the host's own /tmp\n")
    host.serve(game=PROBE)
    failures = []
    for taken, command, expected in LAYERS:
        host.drop_in(SERVICE, f"[Service]\n{taken}", name="layer")
        with connect("127.0.0.6", 10) as client:
            answer = ask(client, command)
        if answer != expected:
            failures.append(f"without {taken.strip()!r}: {command}: {answer!r}, "
                            f"expected {expected!r}")
    return failures


CGROUP_MEMORY = "48M"
CGROUP_TASKS = 3


def probe_in_cgroup_bounds(host, settings, options=()):
    """Serves the probe with no bound of the server's own on its memory, and
    the service's SETTINGS (lines of a drop-in), so that the cgroup's bound
    is the one met."""
    host.box.copy_in(host.probe, PROBE, 0o755)
    host.serve(["--memory", "0", *options], PROBE)
    host.box.write(f"/etc/systemd/system/{SERVICE}.d/bounds.conf", f"[Service]\n{settings}")
    host.box.run("systemctl", "daemon-reload")


def service_bounds(host):
    """The service's own bounds on memory and tasks are applied by the
    manager (shrunk here so that a few probes reach them): past MemoryMax= a
    game is killed, past TasksMax= a game starts no process. (With more
    games than TasksMax= holds the server does not start: room-for-games.)"""
    # The server and its two games fill TasksMax=3, so the server is told
    # to expect no more games than that.
    probe_in_cgroup_bounds(host, f"MemoryMax={CGROUP_MEMORY}\nTasksMax={CGROUP_TASKS}\n",
                           ["--tasks", "0", "--games", str(CGROUP_TASKS - 1)])
    failures = []
    with connect("127.0.0.6", 10) as client:
        answer = ask(client, "memory 64")
    if answer is not None:
        failures.append(f"memory 64 past MemoryMax={CGROUP_MEMORY}: {answer!r}")
    ends = host.wait_for_ends(1)
    if list(ends.values()) != ["signal 9"]:
        failures.append(f"the probe past MemoryMax= ended {ends}")
    # The server, the probe and one process of the probe's fill TasksMax=3.
    with connect("127.0.0.3", 10) as client:
        answer = ask(client, "tasks 2")
    if answer != "error EAGAIN after 1":
        failures.append(f"tasks 2 with TasksMax={CGROUP_TASKS}: {answer!r}")
    return failures


RESTART_SECONDS = 5


def inner_pid(pid):
    """The PID of the machine's process PID in the container's own PID
    namespace, as the server there logs it."""
    return int(status_fields(pid)["NSpid"].split()[-1])


def outside_pid(host, pid):
    """The machine's PID of the container's process PID."""
    own = os.stat(f"/proc/{host.box.leader}/ns/pid").st_ino
    for candidate in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat(f"/proc/{candidate}/ns/pid").st_ino == own and \
                    inner_pid(int(candidate)) == pid:
                return int(candidate)
        except OSError:
            continue
    return 0


def wait_for_new_server(host, old, seconds=RESTART_SECONDS):
    """Waits until the service's main process is another than OLD; gives it,
    or 0."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        pid = host.main_pid()
        if pid not in (0, old):
            return pid
        time.sleep(0.05)
    return 0


def server_killed(host):
    """The server killed under a running game: the manager has the next one
    back at once, which takes the game over, and the game is played to its
    end, whole; the next player is served."""
    failures = []
    outcome = {}
    player = threading.Thread(target=lambda: outcome.update(game=whole_game(address(0))))
    player.start()
    time.sleep(2)
    old = host.main_pid()
    os.kill(host.box.pids_of(SERVER)[0], signal.SIGKILL)
    new = wait_for_new_server(host, old)
    player.join()
    failures += outcome["game"][0]
    restarts = host.box.run("systemctl", "show", "-P", "NRestarts", SERVICE).stdout.strip()
    if not new or restarts != "1":
        failures.append(f"no server {RESTART_SECONDS} s after it was killed, "
                        f"{restarts} restarts")
    if not host.journal_lines(r"^took over 1 games from the server before$"):
        failures.append("the next server did not take the game over")
    with connect(address(1)) as next_player:
        if not served_at_once(next_player):
            failures.append("the next player was not served")
    return failures


HANDED_OVER_GAMES = 50
# New players come this far apart while the server is replaced, each from an
# address and a block of its own.
NEWCOMER_SPACING = 0.05
NEWCOMER_SECONDS = 10


class Newcomers:
    """New players, one every NEWCOMER_SPACING seconds until stopped, each of
    whom must see the banner; keeps the longest any waited for it."""

    def __init__(self, first_address):
        self.next_address = first_address
        self.waits = []
        self.unserved = []
        self.running = True
        self.thread = threading.Thread(target=self._run)

    def _run(self):
        while self.running:
            source = address(self.next_address)
            self.next_address += 1
            started = time.monotonic()
            try:
                with connect(source, NEWCOMER_SECONDS) as client:
                    if served_at_once(client, NEWCOMER_SECONDS):
                        self.waits.append(time.monotonic() - started)
                    else:
                        self.unserved.append(source)
            except OSError as error:
                self.unserved.append(f"{source}: {error}")
            time.sleep(NEWCOMER_SPACING)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.running = False
        self.thread.join()

    def failures(self):
        print(f"{len(self.waits)} new players served meanwhile, the longest waited "
              f"{max(self.waits, default=0) * 1000:.0f} ms for the banner")
        if self.unserved or not self.waits:
            return [f"new players not served: {self.unserved}"]
        return []


def while_games_run(host, replace):
    """Starts HANDED_OVER_GAMES whole games, each from an address of its
    own; once every one is under way, has REPLACE put a new server in place
    while new players keep coming; then every game must be whole and every
    new player served. Gives the failures and the new server's pid."""
    results = [None] * HANDED_OVER_GAMES
    players = [threading.Thread(target=lambda number=number: results.__setitem__(
        number, whole_game(address(number)))) for number in range(HANDED_OVER_GAMES)]
    for player in players:
        player.start()
    failures = []
    deadline = time.monotonic() + 10
    while host.games() < HANDED_OVER_GAMES and time.monotonic() < deadline:
        time.sleep(0.1)
    games = {inner_pid(pid) for pid in host.box.pids_of(GAME)}
    old = host.main_pid()
    with Newcomers(HANDED_OVER_GAMES + 100) as newcomers:
        time.sleep(1)
        replace()
        new = wait_for_new_server(host, old)
        time.sleep(1)
    for player in players:
        player.join()
    whole = sum(1 for result in results if not result[0])
    print(f"{whole} of {HANDED_OVER_GAMES} games whole across the new server")
    for result in results:
        failures += result[0]
    failures += newcomers.failures()
    if not new:
        failures.append(f"the server {old} was not replaced")
    # The new players' games that were running then were taken over too.
    taken = [int(line.split()[2]) for line in
             host.journal_lines(r"^took over \d+ games from the server before$")]
    if len(taken) != 1 or taken[0] < HANDED_OVER_GAMES:
        failures.append(f"the new server took over {taken} games:\n"
                        + host.box.journal("-u", SERVICE, "-n", "20"))
    return failures, games, new


# Where Prometheus's node exporter reads its textfiles, and the name the
# service links there to its metrics.
TEXTFILE_FOLDER = "/var/lib/prometheus/node-exporter"
METRICS_LINK = f"{TEXTFILE_FOLDER}/hex-duel-revenge.prom"
STATUS_TEXT = re.compile(r"^\d+ of 256 games; refused in the last minute: \d+ full, \d+ per "
                         r"address, \d+ per block, \d+ new-game rate, \d+ other; \d+ health checks$")


def kernel_keeps_exit_status():
    """Whether the kernel gives a process's exit status to its pidfds once
    it has been reaped, which Linux does from 6.15 on."""
    major, minor = (int(part) for part in re.match(r"(\d+)\.(\d+)", os.uname().release).groups())
    return (major, minor) >= (6, 15)


def metrics_failures(host, taken_over):
    """The metrics, read through the node exporter's folder by a user other
    than the service's, say how many games the server took over."""
    failures = []
    metrics = ""
    deadline = time.monotonic() + RESTART_SECONDS + 5
    while time.monotonic() < deadline:
        metrics = host.box.run("runuser", "-u", "nobody", "--", "cat", METRICS_LINK,
                               check=False).stdout
        if f"hex_duel_revenge_games_taken_over_total {taken_over}\n" in metrics:
            return []
        time.sleep(0.5)
    failures.append(f"{METRICS_LINK} does not say {taken_over} games were taken over:\n"
                    f"{metrics}")
    return failures


def restart(host):
    """systemctl restart while 50 games run: every one is played to its end,
    whole, under the next server, which logs each game's end with its exit
    status where the kernel keeps it, and new players are served throughout.
    The status says how many games run, and the metrics, linked into the
    node exporter's folder, how many were taken over."""
    host.box.run("mkdir", "-p", TEXTFILE_FOLDER)
    failures, games, _ = while_games_run(
        host, lambda: host.box.run("systemctl", "restart", SERVICE))
    # A game's end is logged once the manager has reaped it.
    deadline = time.monotonic() + RESTART_SECONDS
    while not set(games) <= set(host.game_ends()) and time.monotonic() < deadline:
        time.sleep(0.2)
    ends = host.game_ends()
    kept = "status 0" if kernel_keeps_exit_status() else "ended"
    unlogged = {pid: ends.get(pid) for pid in games if ends.get(pid) != kept}
    if unlogged or len(games) != HANDED_OVER_GAMES:
        failures.append(f"of the games {sorted(games)}, these did not log their end as "
                        f"taken over ({kept}): {unlogged}")
    taken = [int(line.split()[2]) for line in
             host.journal_lines(r"^took over \d+ games from the server before$")]
    failures += metrics_failures(host, taken[0] if taken else HANDED_OVER_GAMES)
    status = host.box.run("systemctl", "show", "-P", "StatusText", SERVICE).stdout.strip()
    print(f"StatusText: {status}")
    if not STATUS_TEXT.match(status):
        failures.append(f"the status says {status!r}")
    print("the manager's own lines at the restart:\n" + "\n".join(
        host.journal_lines(r"left-over|remains running|unclean termination")))
    return failures + host.service_failures()


TAKEN_OVER_SECONDS = 6
TAKEN_OVER_PER_ADDRESS = 2


def game_users(host):
    """Each running game's user, by its PID in the container."""
    return {inner_pid(pid): status_fields(pid)["Uid"].split()[0]
            for pid in host.box.pids_of(GAME)}


def restart_bookkeeping(host):
    """What the server knows of the games it runs is taken over with them: a
    game taken over is cut when its own time is up, not the new server's; an
    address that holds its bound of games gets no more; and a new game gets
    a user that no game taken over has."""
    host.serve(["--seconds", str(TAKEN_OVER_SECONDS),
                "--games-per-address", str(TAKEN_OVER_PER_ADDRESS)])
    failures = []
    held = [connect(address(0)) for _ in range(TAKEN_OVER_PER_ADDRESS)]
    try:
        started = time.monotonic()
        if sum(served_at_once(client) for client in held) != TAKEN_OVER_PER_ADDRESS:
            failures.append("the held games did not start")
        taken_users = game_users(host)
        time.sleep(TAKEN_OVER_SECONDS / 3)
        host.box.run("systemctl", "restart", SERVICE)
        with connect(address(0)) as over:
            if served_at_once(over, 3):
                failures.append("the address got a game past its bound after the restart")
        with connect(address(1)) as newcomer:
            if not served_at_once(newcomer):
                failures.append("a new player was not served after the restart")
            new_users = {user for pid, user in game_users(host).items() if pid not in taken_users}
            print(f"users of the games taken over {sorted(taken_users.values())}, "
                  f"of the new one {sorted(new_users)}")
            if len(new_users) != 1 or new_users & set(taken_users.values()):
                failures.append(f"the new game's user {new_users} is one a game taken over has: "
                                f"{taken_users}")
        for client in held:
            receive(client, len(WHOLE_GAME), TAKEN_OVER_SECONDS + 10)
        cut = time.monotonic() - started
        print(f"the games taken over were cut {cut:.2f} s after they started")
        if not TAKEN_OVER_SECONDS <= cut <= TAKEN_OVER_SECONDS + 2:
            failures.append(f"the games taken over were cut after {cut:.2f} s, "
                            f"not {TAKEN_OVER_SECONDS} s")
    finally:
        for client in held:
            client.close()
    ends = host.wait_for_ends(len(held) + 1)
    if sorted(ends[pid] for pid in taken_users if pid in ends) != ["timeout"] * len(held):
        failures.append(f"the games' ends: {ends}")
    return failures + host.service_failures()


LOWER_VERSION_SUFFIX = "~lower"


def lower_version(deb, directory):
    """The package DEB repacked in DIRECTORY with a lower version."""
    tree = os.path.join(directory, "tree")
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control, encoding="utf-8") as text:
        fields = text.read()
    fields = re.sub(r"^Version: (\S+)$", rf"Version: \1{LOWER_VERSION_SUFFIX}", fields,
                    flags=re.M)
    with open(control, "w", encoding="utf-8") as text:
        text.write(fields)
    lower = os.path.join(directory, "lower.deb")
    subprocess.run(["dpkg-deb", "-b", "--root-owner-group", tree, lower], check=True,
                   stdout=subprocess.DEVNULL)
    return lower


def upgrade(host):
    """An upgrade with apt from a lower version while 50 games run: every
    game is whole, new players are served throughout, and the server that
    runs afterwards is the new file, not the replaced one."""
    with tempfile.TemporaryDirectory() as directory:
        host.box.copy_in(lower_version(host.deb, directory), "/tmp/lower.deb")
    host.box.run("apt-get", "install", "-y", "--allow-downgrades", "/tmp/lower.deb")
    host.box.copy_in(host.deb, "/tmp/higher.deb")
    before = host.box.run("dpkg-query", "-W", "-f", "${Version}", "hex-duel-revenge").stdout
    failures, _, _ = while_games_run(
        host, lambda: host.box.run("apt", "install", "-y", "/tmp/higher.deb"))
    after = host.box.run("dpkg-query", "-W", "-f", "${Version}", "hex-duel-revenge").stdout
    print(f"upgraded from {before} to {after}")
    if not before.endswith(LOWER_VERSION_SUFFIX) or after.endswith(LOWER_VERSION_SUFFIX):
        failures.append(f"upgraded from {before} to {after}")
    # The file of the server that runs now, replaced or not: a replaced one
    # reads "... (deleted)".
    exe = os.readlink(f"/proc/{outside_pid(host, host.main_pid())}/exe")
    print(f"the server's /proc/PID/exe: {exe}")
    if exe != SERVER:
        failures.append(f"the server runs {exe!r}, not {SERVER}")
    return failures + host.service_failures()


STOPPED_GAMES = 5


def stop(host):
    """systemctl stop with games running ends every one of them, and the
    journal says how many; the socket stays, and serves the next player."""
    failures = []
    clients = [connect(address(number)) for number in range(STOPPED_GAMES)]
    try:
        served = sum(served_at_once(client) for client in clients)
        if served != STOPPED_GAMES:
            failures.append(f"{served} of {STOPPED_GAMES} games started")
        host.box.run("systemctl", "stop", SERVICE)
        closed = 0
        for client in clients:
            received, _ = receive(client, len(WHOLE_GAME), 5)
            closed += len(received) < len(START)
        if closed != STOPPED_GAMES:
            failures.append(f"{STOPPED_GAMES - closed} games went on after the stop")
    finally:
        for client in clients:
            client.close()
    running = host.wait_for_games(0, 5)
    if running:
        failures.append(f"{running} games still run after the stop")
    said = host.journal_lines(rf"^stopped: ended {STOPPED_GAMES} games$")
    print(f"the journal says: {said}")
    if not said:
        failures.append("the journal does not say how many games the stop ended:\n"
                        + host.box.journal("-u", SERVICE, "-n", "20"))
    if host.socket_state() != "active":
        failures.append(f"the socket is {host.socket_state()} after the stop")
    with connect(address(1)) as next_player:
        if not served_at_once(next_player):
            failures.append("the next player was not served")
    return failures


OOM_MEMORY = "64M"
OOM_HOARD_MIB = 16
# The server's score and a game's, as the units and the server set them.
SERVER_OOM_SCORE = "-900"
GAME_OOM_SCORE = "1000"


def oom_kill(host):
    """With the service's memory tight, a game that keeps taking memory is
    the one the OOM killer ends, never the server: the server goes on, the
    other game too, and the journal names the game killed for memory."""
    probe_in_cgroup_bounds(host, f"MemoryMax={OOM_MEMORY}\n")
    failures = []
    # The manager sees a kill for memory only on cgroup v2, and lowers a
    # score only with CAP_SYS_RESOURCE, which the machine may not have: the
    # settings are read from it, and the games' scores from them.
    settings = {name: host.box.run("systemctl", "show", "-P", name, SERVICE).stdout.strip()
                for name in ("OOMPolicy", "OOMScoreAdjust")}
    if settings != {"OOMPolicy": "continue", "OOMScoreAdjust": SERVER_OOM_SCORE}:
        failures.append(f"the service's {settings}: a game killed for memory would stop it, "
                        f"or the server go first")
    with connect(address(0), 10) as bystander, connect(address(1), 10) as hoarder:
        bystander_id = ask(bystander, "id")
        hoarder_id = ask(hoarder, "id")
        if not (bystander_id or "").startswith("ok ") or not (hoarder_id or "").startswith("ok "):
            return [f"the probes said {bystander_id!r} and {hoarder_id!r}"]
        server = host.main_pid()
        scores = {}
        for name, pid in ([("server", host.box.pids_of(SERVER)[0])]
                          + [(f"game {pid}", pid) for pid in host.box.pids_of(PROBE)]):
            with open(f"/proc/{pid}/oom_score_adj", encoding="ascii") as score:
                scores[name] = score.read().strip()
        print(f"oom_score_adj: {scores}")
        if int(scores.pop("server")) >= int(GAME_OOM_SCORE) or \
                set(scores.values()) != {GAME_OOM_SCORE}:
            failures.append(f"oom_score_adj {scores}, expected {GAME_OOM_SCORE} for each game "
                            f"and less for the server")
        answer = "ok"
        for _ in range(16):
            answer = ask(hoarder, f"memory {OOM_HOARD_MIB}")
            if answer != "ok":
                break
        if answer is not None:
            failures.append(f"the hoarding game was not killed: {answer!r}")
        if ask(bystander, "id") != bystander_id:
            failures.append("the other game did not go on")
        if host.main_pid() != server:
            failures.append("the server did not outlive the game killed for memory")
    hoarder_pid = int(hoarder_id.split()[1]) if hoarder_id else 0
    said = host.journal_lines(r"killed by signal 9 \(Killed\) for memory")
    print(f"the journal says: {said}")
    ends = host.wait_for_ends(2)
    if not said or hoarder_pid not in ends or "for memory" not in "".join(said):
        failures.append("the journal does not name the game killed for memory:\n"
                        + host.box.journal("-u", SERVICE, "-n", "20"))
    return failures + host.service_failures()


CRASH_LOOP_SECONDS = 15


def crash_loop(host):
    """A setting that makes every server fail at once: the manager keeps
    starting it, a second apart, the socket never fails, and once the
    setting is mended the port serves again without anyone resetting
    anything."""
    failures = []
    # After the drop-in that serve() writes, so that this ExecStart= counts.
    host.box.write(f"/etc/systemd/system/{SERVICE}.d/zz-broken.conf",
                   f"[Service]\nExecStart=\nExecStart={SERVER} --games 0 {GAME}\n")
    host.box.run("systemctl", "daemon-reload")
    host.box.run("systemctl", "restart", SERVICE, check=False)
    deadline = time.monotonic() + CRASH_LOOP_SECONDS
    while time.monotonic() < deadline:
        # Players keep coming, each of whom makes the socket start the server.
        try:
            with connect(address(0), 2) as client:
                served_at_once(client, 0.5)
        except OSError:
            pass
        if host.socket_state() != "active":
            break
    restarts = int(host.box.run("systemctl", "show", "-P", "NRestarts", SERVICE).stdout)
    state = host.socket_state()
    print(f"after {CRASH_LOOP_SECONDS} s of a failing server: {restarts} restarts, "
          f"the socket {state}")
    if state != "active":
        failures.append(f"the socket is {state}:\n"
                        + host.box.journal("-u", SOCKET_UNIT, "-n", "10"))
    if restarts < CRASH_LOOP_SECONDS // 3:
        failures.append(f"the failing server was started again only {restarts} times")
    os.remove(host.box.path(f"/etc/systemd/system/{SERVICE}.d/zz-broken.conf"))
    host.box.run("systemctl", "daemon-reload")
    game_failures, _ = whole_game(address(1))
    return failures + game_failures


ROOM_GAMES = 300


def room_for_games(host):
    """More games than the shipped TasksMax= holds are refused at start, in
    one line that says what to raise it to; the package's drop-in for 10000
    games gives them room, and the server serves them without a word."""
    failures = []
    host.serve(["--games", str(ROOM_GAMES)])
    with connect(address(0), 10) as player:
        if served_at_once(player):
            failures.append(f"served with --games {ROOM_GAMES} and TasksMax={SERVICE_TASKS}")
    refusal = (f"--games {ROOM_GAMES} needs TasksMax={ROOM_GAMES + 1} or more: "
               f"the service may have {SERVICE_TASKS} tasks")
    if refusal not in host.box.journal("-u", SERVICE):
        failures.append(f"no {refusal!r} in the journal:\n"
                        + host.box.journal("-u", SERVICE, "-n", "10"))
    # The drop-in first, the failures forgotten after it: a start the socket
    # or a restart the manager had scheduled would otherwise run the server
    # once more without it, and count as a restart.
    host.box.run("systemctl", "stop", SERVICE, check=False)
    host.use_example("many-games.conf")
    host.box.run("systemctl", "reset-failed", SERVICE, SOCKET_UNIT, check=False)
    host.box.run("systemctl", "restart", SOCKET_UNIT)
    game_failures, _ = whole_game(address(1))
    failures += game_failures
    said = host.box.journal("-u", SERVICE, "-n", "3")
    if "at most 20000 games at once" not in said or "MemoryMax" in said:
        failures.append(f"the server with the drop-in for 20000 games said:\n{said}")
    return failures + host.service_failures()


# Bursts: (connections, seconds they are spread over, addresses they come from).
BURSTS = {
    "burst-many-addresses": (300, 2.0, 100),
    "burst-one-address": (300, 2.0, 1),
    "burst-spaced": (1000, 3.0, 100),
    "burst-one-address-flood": (2000, 1.0, 1),
}
# How long the burst's connections may wait for their first byte, or to be
# closed as refused, after the last one; they stay open until then.
BURST_ANSWER_SECONDS = 15


def first_bytes(clients, seconds):
    """Waits until each of CLIENTS (non-blocking sockets) has its first byte
    or is closed, SECONDS at most; gives how many got the banner's first byte
    (a refused one reads why instead), and when the last was answered."""
    started = time.monotonic()
    waiting = {client.fileno(): client for client in clients}
    poller = select.poll()
    for fd in waiting:
        poller.register(fd, select.POLLIN)
    served = 0
    while waiting and time.monotonic() - started < seconds:
        for fd, _ in poller.poll(100):
            poller.unregister(fd)
            try:
                served += waiting.pop(fd).recv(1) == BANNER[:1].encode()
            except OSError:
                pass
    return served, time.monotonic() - started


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
        for number in paced(count, seconds):
            client = socket.socket()
            client.setblocking(False)
            client.bind((address(number % addresses), 0))
            client.connect_ex(("127.0.0.1", PORT))
            clients.append(client)
        spent = time.monotonic() - started
        served, answered = first_bytes(clients, BURST_ANSWER_SECONDS)
        print(f"{count} connections in {spent:.2f} s from {addresses} addresses: "
              f"{served} saw the banner, all answered {answered:.2f} s after the last")
        # All held at once, so the bounds on games hold in a burst too.
        bound = min(count, GAMES_AT_ONCE, PER_SOURCE * addresses)
        if served != bound:
            failures.append(f"{served} connections of the burst were served, not {bound}")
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
    return failures + game_failures + host.service_failures()


# The word flood (served_game.word_flood) lasts through the story, which the
# game types out before it reads a word; then the game's bound on what it
# writes ends it within a few seconds, however busy the host is.
FLOOD_SECONDS = 60
FLOOD_ENDS_SECONDS = STORY_SECONDS + served_game.FLOOD_ENDS_SECONDS


def word_flood(host):
    """A flood of words at the name prompt under the shipped service: the
    game ends with status 2 soon after the story, having sent at most its
    bound on what it writes."""
    failures = []
    with connect("127.0.0.6", FLOOD_SECONDS) as client:
        sent, received, spent = served_game.word_flood(client, FLOOD_SECONDS)
    ends = host.wait_for_ends(1)
    print(f"word flood: {sent >> 20} MiB in, {received / (1 << 20):.2f} MiB out in "
          f"{spent:.1f} s at load {os.getloadavg()[0]:.1f}; the game's end: "
          f"{host.journal_lines('game .* for 127.0.0.6 ')}")
    if received > served_game.FLOOD_OUTPUT_BYTES:
        failures.append(f"the flood drew more than {served_game.FLOOD_OUTPUT_BYTES >> 20} MiB")
    if spent > FLOOD_ENDS_SECONDS:
        failures.append(f"the flood lasted {spent:.1f} s")
    if list(ends.values()) != ["status 2"]:
        failures.append(f"the game's end: {ends}\n" + host.box.journal("-u", SERVICE, "-n", "5"))
    return failures + host.service_failures()


# The log flood: short connections, each a game that ends at once, more in
# a few seconds than the journal would take one line each of.
LOG_FLOOD_CONNECTIONS = 3000
LOG_FLOOD_SECONDS = 10.0
LOG_FLOOD_ADDRESSES = 200
PROBE_GAP = 0.1
BANNER_P99_SECONDS = 1.0


def log_flood(host):
    """Many short connections: the server sums their ends up, so that the
    journal suppresses none of its lines, and new players' banners stay
    prompt meanwhile."""
    # Every connection gets its game: the flood is of ends, not refusals.
    host.serve(["--starts-per-address", "0", "--starts-per-block", "0"])
    failures = []
    waits = []
    flooding = threading.Event()

    def probe():
        number = 0
        while flooding.is_set():
            try:
                with connect(address(800 + number % 100), 10) as player:
                    asked = time.monotonic()
                    if served_at_once(player, 5):
                        waits.append(time.monotonic() - asked)
                    else:
                        failures.append("a new player got no banner during the flood")
            except OSError as error:
                failures.append(f"a new player during the flood: {error}")
            number += 1
            time.sleep(PROBE_GAP)

    flooding.set()
    prober = threading.Thread(target=probe)
    prober.start()
    started = time.monotonic()
    try:
        for number in paced(LOG_FLOOD_CONNECTIONS, LOG_FLOOD_SECONDS):
            try:
                connect(address(number % LOG_FLOOD_ADDRESSES), 5).close()
            except OSError:
                pass
    finally:
        flooding.clear()
        prober.join()
    spent = time.monotonic() - started
    host.wait_for_games(0)
    # The summaries of the last period come at its end.
    time.sleep(12)
    journal = host.box.journal()
    service = host.box.journal("-u", SERVICE)
    suppressed = [line for line in journal.splitlines() if "Suppressed" in line]
    summaries = [line for line in service.splitlines() if re.match(r"ended \d+ more games in", line)]
    ends = len(host.game_ends())
    waits.sort()
    median = waits[len(waits) // 2] if waits else float("inf")
    p99 = waits[min(len(waits) - 1, int(len(waits) * 0.99))] if waits else float("inf")
    print(f"{LOG_FLOOD_CONNECTIONS} short connections in {spent:.1f} s: {ends} end lines, "
          f"summaries {summaries}; {len(waits)} new players' banners: median "
          f"{median * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms; suppressed: {suppressed}")
    if suppressed:
        failures.append(f"the journal suppressed lines: {suppressed}")
    if not summaries:
        failures.append("no summary of the games' ends")
    if p99 > BANNER_P99_SECONDS:
        failures.append(f"new players' banners took {p99:.2f} s (p99) during the flood")
    return failures + host.service_failures()




# Attacks on a fair share, each while real players from elsewhere play whole
# games: the server's default bounds hold, per address and per block.
PLAYER_TRIES = 40
PLAYER_SPACING = 0.25
# At least this share of the players' tries must get a whole game.
PLAYER_SHARE = 0.95
ATTACK_SECONDS = 15
ATTACK_BLOCK_V4 = [f"127.9.9.{number}" for number in range(256)]
ATTACK_BLOCK_V6 = [f"2001:db8:9:9::{number + 1:x}" for number in range(256)]
# The server's defaults: new games a minute from one address, one block.
STARTS_PER_ADDRESS = 30
STARTS_PER_BLOCK = 120
SO_LINGER_RESET = (1, 0)


def attack_socket(source):
    client = socket.socket(socket.AF_INET6 if ":" in source else socket.AF_INET)
    client.bind((source, 0))
    return client, ("::1" if ":" in source else "127.0.0.1", PORT)


def hold(sources, seconds):
    """An idle connection from each of SOURCES for SECONDS, each opened again
    as soon as the server closes it; gives how many were opened."""
    selector = selectors.DefaultSelector()
    opened = 0

    def open_one(source):
        nonlocal opened
        client, server = attack_socket(source)
        client.setblocking(False)
        client.connect_ex(server)
        selector.register(client, selectors.EVENT_READ, source)
        opened += 1

    for source in sources:
        open_one(source)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for key, _ in selector.select(0.1):
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            if not data:
                selector.unregister(key.fileobj)
                key.fileobj.close()
                open_one(key.data)
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    return opened


def flood(sources, seconds):
    """Connections from SOURCES in turn for SECONDS, each closed (reset) at
    once; gives how many were made."""
    made = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        client, server = attack_socket(sources[made % len(sources)])
        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", *SO_LINGER_RESET))
        with client:
            try:
                client.connect(server)
            except OSError:
                pass
        made += 1
    return made


def timed_whole_game(source):
    """A whole game from SOURCE: whether it was whole, and when its banner's
    first byte came (None if it never did)."""
    started = time.monotonic()
    banner = None
    try:
        with connect(source) as client:
            first, _ = receive(client, 1)
            if first == BANNER[:1].encode():
                banner = time.monotonic() - started
            shown, _ = receive(client, len(START + ASK_NAME) - len(first))
            client.sendall(b"Merlin\ny\n0\n")
            rest, _ = receive(client, len(WHOLE_GAME) + 1 - len(first + shown))
    except OSError:
        return False, banner
    return first + shown + rest == WHOLE_GAME, banner


def under_attack(host, attack, sources, bound_started=None):
    """Runs ATTACK (hold or flood) from SOURCES while PLAYER_TRIES players
    from addresses elsewhere, PLAYER_SPACING seconds apart, play whole games;
    BOUND_STARTED, if given, bounds the games the attack may start."""
    failures = []
    outcome = {}
    attacker = threading.Thread(
        target=lambda: outcome.update(made=attack(sources, ATTACK_SECONDS)))
    attacker.start()
    tries = [None] * PLAYER_TRIES

    def player(number):
        tries[number] = timed_whole_game(f"127.200.{number}.2")

    players = []
    for number in range(PLAYER_TRIES):
        players.append(threading.Thread(target=player, args=(number,)))
        players[-1].start()
        time.sleep(PLAYER_SPACING)
    for each in players:
        each.join()
    attacker.join()
    whole = sum(1 for done, _ in tries if done)
    banners = sorted(banner for _, banner in tries if banner is not None)
    started = len(re.findall(rf"^game \d+ for ({'|'.join(map(re.escape, sources))}) started$",
                             host.box.journal("-u", SERVICE), re.M))
    median = banners[len(banners) // 2] * 1000 if banners else float("nan")
    p99 = banners[min(len(banners) - 1, int(len(banners) * 0.99))] * 1000 if banners else float("nan")
    print(f"{attack.__name__} from {len(sources)} addresses for {ATTACK_SECONDS} s: "
          f"{outcome['made']} connections, {started} games started "
          f"({started / ATTACK_SECONDS:.1f} a second); players: {whole} of {PLAYER_TRIES} "
          f"whole games ({100 * whole / PLAYER_TRIES:.0f} %), banner median {median:.1f} ms, "
          f"p99 {p99:.1f} ms")
    if whole < PLAYER_SHARE * PLAYER_TRIES:
        failures.append(f"only {whole} of {PLAYER_TRIES} players' tries got a whole game")
    if bound_started is not None and started > bound_started:
        failures.append(f"the attack started {started} games, more than {bound_started}")
    return failures + host.service_failures()


def with_ipv6_addresses(addresses):
    """Gives the container's loopback ADDRESSES (the test is in its network)."""
    commands = "".join(f"address add {address}/128 dev lo nodad\n" for address in addresses)
    subprocess.run(["ip", "-6", "-batch", "-"], input=commands, text=True, check=True)


def lock_out_ipv4(host):
    """256 idle connections from one /24, opened again as freed."""
    return under_attack(host, hold, ATTACK_BLOCK_V4)


def lock_out_ipv6(host):
    """256 idle connections from one /64, opened again as freed."""
    with_ipv6_addresses(ATTACK_BLOCK_V6)
    return under_attack(host, hold, ATTACK_BLOCK_V6)


def flood_bound(starts_per_minute):
    """The games a flood may start: the bucket's minute's worth, and its
    refill over the attack, and one for the rounding."""
    return starts_per_minute + starts_per_minute * ATTACK_SECONDS // 60 + 1


def flood_one_address(host):
    """Connections from one address, each closed at once, as fast as they come."""
    return under_attack(host, flood, ATTACK_BLOCK_V4[9:10], flood_bound(STARTS_PER_ADDRESS))


def flood_one_block(host):
    """Connections from all the addresses of one /24 in turn, each closed at once."""
    return under_attack(host, flood, ATTACK_BLOCK_V4, flood_bound(STARTS_PER_BLOCK))


def web_door(host):
    """The browsers' door enabled in one line: it serves the page, bridges a
    whole game to the server, which counts the player's own address, and
    runs as a user of its own with no privilege, under the call filter."""
    try:
        failures = door_game(host)
    except OSError as error:
        failures = [f"{type(error).__name__}: {error}"]
    if failures:
        failures.append("the door's journal:\n" + host.box.journal("-u", WEB_SERVICE, "-n", "30"))
    return failures


def door_game(host):
    failures = []
    host.box.run("systemctl", "enable", "--now", WEB_SOCKET_UNIT)
    player = "127.0.5.9"
    client, status = handshake(f"http://127.0.0.1:{WEB_PORT}", host=f"127.0.0.1:{WEB_PORT}",
                               source=player, port=WEB_PORT)
    with client:
        shown = (START + ASK_NAME).encode()
        received = game_text(client, len(shown), GAME_SECONDS)
        client.sendall(masked_frame(b"Merlin\ny\n0\n"))
        received += game_text(client, len(WHOLE_GAME) + 1 - len(received), GAME_SECONDS)
    if not status.endswith("101 Switching Protocols") or received != WHOLE_GAME:
        failures.append(f"through the door: {status!r}, {len(received)} bytes:\n{received!r}")
    ends = host.wait_for_ends(1)
    journal = host.box.journal("-u", SERVICE)
    if list(ends.values()) != ["status 0"] or f"for {player} ended with status 0" not in journal:
        failures.append(f"the server logged:\n{journal}")
    doors = host.box.pids_of(DOOR)
    fields = status_fields(doors[0]) if len(doors) == 1 else {}
    expected = {"Uid": lambda v: v.split()[0] != "0", "CapEff": lambda v: int(v, 16) == 0,
                "CapBnd": lambda v: int(v, 16) == 0, "NoNewPrivs": lambda v: v == "1",
                "Seccomp": lambda v: v == "2"}
    for name, holds in expected.items():
        if not holds(fields.get(name, "")):
            failures.append(f"the door's {name} is {fields.get(name)!r}")
    restarts = host.box.run("systemctl", "show", "-P", "NRestarts", WEB_SERVICE).stdout.strip()
    if restarts != "0":
        failures.append(f"the door restarted {restarts} times:\n"
                        + host.box.journal("-u", WEB_SERVICE, "-n", "20"))
    return failures


GAMES_COMMAND = "hex-duel-revenge-games"
ENDED_LINE = "\nThe host has ended this game.\n"
GOING_AWAY = "The host is going away; this game ends now."
# The book's layout (game_book.cpp): a header, then a record a slot.
BOOK_SIZE = 64 + 0x10000 * 32
BOOK_MAGIC = b"hex-game-book-1\n"


def listed_games(host, failures):
    """The games that hex-duel-revenge-games lists: pid -> (address, user)."""
    run = host.box.run(GAMES_COMMAND, "list", check=False)
    lines = run.stdout.splitlines()
    if run.returncode != 0 or not lines or lines[0].split() != ["PID", "ADDRESS", "SECONDS",
                                                                 "USER"]:
        failures.append(f"list exited {run.returncode}:\n{run.stdout}{run.stderr}")
        return {}
    listed = {int(fields[0]): (fields[1], fields[3])
              for fields in (line.split() for line in lines[1:])}
    if len(listed) != len(lines) - 1:
        failures.append(f"a game listed twice:\n{run.stdout}")
    return listed


def games_run(host, count, seconds=10):
    """Waits until COUNT games run; gives whether they do."""
    deadline = time.monotonic() + seconds
    while host.games() != count and time.monotonic() < deadline:
        time.sleep(0.1)
    return host.games() == count


def ended_game(client, line, already, seconds=10):
    """Reads what the player of a game being ended gets until its connection
    closes, after ALREADY; gives the failures."""
    received, closed = bytearray(already), False
    deadline = time.monotonic() + seconds
    while not closed and time.monotonic() < deadline:
        client.settimeout(max(deadline - time.monotonic(), 0.01))
        try:
            chunk = client.recv(4096)
        except (socket.timeout, ConnectionResetError) as error:
            return [f"the ended game's player met {type(error).__name__} after {bytes(received)!r}"]
        closed = not chunk
        received += chunk
    told = line.encode()
    story = bytes(received[:-len(told)])
    if not closed or not received.endswith(told) or \
            not (START + ASK_NAME).encode().startswith(story):
        return [f"the ended game's player read {bytes(received)!r}, closed: {closed}"]
    return []


def book_of(host):
    """The running server's book of games, opened through its descriptors."""
    server = outside_pid(host, host.main_pid())
    for fd in os.listdir(f"/proc/{server}/fd"):
        path = f"/proc/{server}/fd/{fd}"
        try:
            if os.stat(path).st_size != BOOK_SIZE:
                continue
            book = open(path, "r+b", buffering=0)
        except OSError:
            continue
        if book.read(len(BOOK_MAGIC)) == BOOK_MAGIC:
            return book
        book.close()
    raise RuntimeError("the server holds no book of games")


def games_command(host):
    """hex-duel-revenge-games lists two running games, each with its player's
    address and its user, and no record whose pid a later game holds; it ends
    one, whose player, who typed ahead, reads its line and sees the
    connection close, while
    the other plays on to a whole game; end --all ends every game with the
    line it is given, and has nothing to end once none runs, or no server."""
    failures = []
    ended_player = connect("127.0.0.7")
    outcome = {}
    player = threading.Thread(target=lambda: outcome.update(game=whole_game("127.0.0.8")))
    player.start()
    received, _ = receive(ended_player, len(BANNER))
    # Typed ahead, as players do: the game ends with bytes it has not read.
    ended_player.sendall(b"Merlin\ny\n")
    if not games_run(host, 2):
        failures.append(f"{host.games()} games run, not 2")
    users = game_users(host)
    # A record the server left for an earlier game, whose pid the game still
    # playing holds by now: the game it names started long before that one.
    playing = next((pid for pid, (address, _) in listed_games(host, failures).items()
                    if address == "127.0.0.8"), 0)
    with book_of(host) as book:
        stale = struct.pack("<q16sii", time.clock_gettime_ns(time.CLOCK_MONOTONIC) - 120 * 10**9,
                            socket.inet_pton(socket.AF_INET6, "::ffff:127.0.0.99"), playing, 0)
        book.seek(64 + 255 * 32)
        book.write(stale)
        listed = listed_games(host, failures)
        book.seek(64 + 255 * 32)
        book.write(bytes(32))
    print(f"listed: {listed}, the games' users: {users}")
    if sorted(address for address, _ in listed.values()) != ["127.0.0.7", "127.0.0.8"] or \
            {pid: user for pid, (_, user) in listed.items()} != users:
        failures.append(f"listed {listed}, not the two games of the users {users}")
    ended_pid = next((pid for pid, (address, _) in listed.items() if address == "127.0.0.7"), 0)
    started = time.monotonic()
    run = host.box.run(GAMES_COMMAND, "end", str(ended_pid), check=False)
    print(f"end {ended_pid} took {time.monotonic() - started:.2f} s: {run.stdout!r}")
    if run.returncode != 0 or run.stdout != f"ended game {ended_pid} for 127.0.0.7\n":
        failures.append(f"end {ended_pid} exited {run.returncode}:\n{run.stdout}{run.stderr}")
    failures += ended_game(ended_player, ENDED_LINE, received)
    ended_player.close()
    if list(listed_games(host, failures)) != [playing]:
        failures.append(f"once one game is ended, {listed_games(host, [])} run")
    player.join()
    failures += outcome["game"][0]
    if ended_pid not in host.wait_for_ends(2):
        failures.append(f"the ended game's end is not logged: {host.game_ends()}")

    players = [connect(source) for source in ("127.0.0.9", "127.0.0.10")]
    shown = [receive(client, len(BANNER))[0] for client in players]
    games_run(host, 2)
    started = time.monotonic()
    run = host.box.run(GAMES_COMMAND, "end", "--all", "--message", GOING_AWAY, check=False)
    print(f"end --all took {time.monotonic() - started:.2f} s")
    if run.returncode != 0 or len(run.stdout.splitlines()) != 2:
        failures.append(f"end --all exited {run.returncode}:\n{run.stdout}{run.stderr}")
    for client, already in zip(players, shown):
        failures += ended_game(client, f"\n{GOING_AWAY}\n", already)
        client.close()
    failures += host.service_failures()
    # Nothing to end: no game, then no server. A pid that is no game's is
    # refused.
    for step in ("no game", "no server"):
        if step == "no server":
            host.box.run("systemctl", "stop", SOCKET_UNIT, SERVICE)
        run = host.box.run(GAMES_COMMAND, "end", "--all", check=False)
        if run.returncode != 0 or run.stdout:
            failures.append(f"end --all with {step} exited {run.returncode}:\n"
                            f"{run.stdout}{run.stderr}")
        run = host.box.run(GAMES_COMMAND, "end", "1", check=False)
        if run.returncode != 1 or "1 is no game" not in run.stderr:
            failures.append(f"end 1 with {step} exited {run.returncode}:\n{run.stderr}")
    run = host.box.run(GAMES_COMMAND, "list", check=False)
    if run.returncode != 0 or len(run.stdout.splitlines()) != 1 or "not running" not in run.stderr:
        failures.append(f"list with no server exited {run.returncode}:\n{run.stdout}{run.stderr}")
    return failures


CASES = {
    "statuses": statuses,
    "debug-level": debug_level,
    "per-source": per_source,
    "games-at-once": games_at_once,
    "runtime": runtime,
    "sandbox": sandbox,
    "probe": probe,
    "service-bounds": service_bounds,
    "server-killed": server_killed,
    "layers": layers,
    "word-flood": word_flood,
    "log-flood": log_flood,
    "lock-out-ipv4": lock_out_ipv4,
    "lock-out-ipv6": lock_out_ipv6,
    "flood-one-address": flood_one_address,
    "flood-one-block": flood_one_block,
    "restart": restart,
    "restart-bookkeeping": restart_bookkeeping,
    "upgrade": upgrade,
    "stop": stop,
    "oom-kill": oom_kill,
    "crash-loop": crash_loop,
    "room-for-games": room_for_games,
    "games-command": games_command,
}
for name, (count, seconds, addresses) in BURSTS.items():
    CASES[name] = (lambda count, seconds, addresses:
                   lambda host: burst(host, count, seconds, addresses))(count, seconds, addresses)
CASES["web-door"] = web_door


def main():
    package_dir, probe, case = sys.argv[1:]
    unable = container.unable()
    if unable is not None:
        return unable
    deb = package_file(package_dir)
    started = time.monotonic()
    failures = []
    try:
        # Containers share the machine's users, and a user's processes are
        # bounded machine-wide: the servers of containers that run side by
        # side each give their games a block of users of their own.
        first_id = FIRST_ID + list(CASES).index(case) * ID_BLOCK
        with Host(deb, probe, f"{run_tag.NAME}{case}", first_id) as host:
            print(f"booted and installed in {time.monotonic() - started:.1f} s")
            failures += CASES[case](host)
    except (OSError, RuntimeError) as error:
        failures.append(f"{type(error).__name__}: {error}")
    return report(f"{case}: {time.monotonic() - started:.1f} s", failures)


if __name__ == "__main__":
    sys.exit(main())
