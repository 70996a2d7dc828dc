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
import signal
import socket
import sys
import threading
import time

import container
from e2e import ASK_NAME, BANNER, DAY, ENDING, STORY, naming, report
from package import package_file
from served_game import pidfd_getfd
from web import game_text, handshake, masked_frame

GAME = "/usr/games/hex-duel-revenge"
SOCKET_UNIT = "hex-duel-revenge.socket"
SERVICE = "hex-duel-revenge.service"
WEB_SOCKET_UNIT = "hex-duel-revenge-web.socket"
WEB_SERVICE = "hex-duel-revenge-web.service"
WEB_PORT = 8080
DOOR = "/usr/libexec/hex-duel-revenge/hex-duel-revenge-web"
# How the server logs a game's end.
GAME_END = re.compile(r"game (\d+) for \S+ (?:ended with status (\d+)|killed by signal (\d+)"
                      r"|(killed after))")
PORT = 6490
START = BANNER + STORY
WHOLE_GAME = (START + naming("Merlin") + DAY + ENDING).encode()
# A whole game types out for about 28.5 s.
GAME_SECONDS = 60

# Longer than a whole game takes to type out.
SLOW_PLAYER_SECONDS = 45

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

    def __init__(self, deb, probe, name, first_id):
        self.box = container.Container(name)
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

    def game_ends(self):
        """How each game ended, as the server logged it: PID -> 'status N',
        'signal N' or 'timeout'."""
        ends = {}
        for line in self.box.journal("-u", SERVICE).splitlines():
            found = GAME_END.search(line)
            if found:
                pid, status, signal_number, _ = found.groups()
                ends[int(pid)] = (f"status {status}" if status else
                                  f"signal {signal_number}" if signal_number else "timeout")
        return ends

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
    leaver = connect("127.0.0.2")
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
    return bound_holds(host, ["127.0.0.2"] * PER_SOURCE, "127.0.0.2", meanwhile="127.0.0.3")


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
# CAP_SETUID, CAP_SETGID and CAP_KILL, the server's, and no others.
GAME_BOUNDING_SET = f"{(1 << 5) | (1 << 6) | (1 << 7):016x}"
# The server's first user for games, and room for any number of them.
FIRST_ID = 0x7FFF0000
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
    privileges, a user of its own (not the server's, nor root) and no
    network but its own; the server no root either, and the service's
    memory and tasks bounded as shipped."""
    failures = []
    clients = [connect("127.0.0.2"), connect("127.0.0.3")]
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
                "Uid", "Seccomp", "NoNewPrivs", "CapEff", "CapPrm", "CapAmb")))
            for name, expected in (("Seccomp", "2"), ("NoNewPrivs", "1"),
                                   ("CapBnd", GAME_BOUNDING_SET),
                                   ("CapEff", "0" * 16), ("CapPrm", "0" * 16),
                                   ("CapAmb", "0" * 16)):
                if fields[name] != expected:
                    failures.append(f"game {pid}: {name} {fields[name]}, expected {expected}")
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
    ("stderr the probe's own line", "ok"),    # standard error is open, to /dev/null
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
    with connect("127.0.0.2", 10) as first, connect("127.0.0.3", 10) as other:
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
        with connect("127.0.0.2", 10) as client:
            answer = ask(client, command)
        if answer != expected:
            failures.append(f"without {taken.strip()!r}: {command}: {answer!r}, "
                            f"expected {expected!r}")
    return failures


CGROUP_MEMORY = "48M"
CGROUP_TASKS = 3


def service_bounds(host):
    """The service's own bounds on memory and tasks are applied by the
    manager (shrunk here so that a few probes reach them): past MemoryMax= a
    game is killed, past TasksMax= no game starts."""
    host.box.copy_in(host.probe, PROBE, 0o755)
    # No bound of the server's own on a game's memory: the cgroup's is tried.
    host.serve(["--memory", "0"], PROBE)
    host.box.write(f"/etc/systemd/system/{SERVICE}.d/bounds.conf",
                   f"[Service]\nMemoryMax={CGROUP_MEMORY}\nTasksMax={CGROUP_TASKS}\n")
    host.box.run("systemctl", "daemon-reload")
    failures = []
    with connect("127.0.0.2", 10) as client:
        answer = ask(client, "memory 64")
    if answer is not None:
        failures.append(f"memory 64 past MemoryMax={CGROUP_MEMORY}: {answer!r}")
    ends = host.wait_for_ends(1)
    if list(ends.values()) != ["signal 9"]:
        failures.append(f"the probe past MemoryMax= ended {ends}")
    # The server and two games fill TasksMax=3.
    clients = [connect(address(number), 10) for number in range(CGROUP_TASKS)]
    try:
        answers = [ask(client, "id") for client in clients]
    finally:
        for client in clients:
            client.close()
    started = sum(1 for answer in answers if answer and answer.startswith("ok"))
    if started != CGROUP_TASKS - 1:
        failures.append(f"{started} probes started with TasksMax={CGROUP_TASKS}: {answers}")
    return failures


RESTART_SECONDS = 5


def server_killed(host):
    """The server killed under a running game: the game goes with it, its
    player sees the connection close, and the manager has the server back at
    once, before anyone connects again."""
    failures = []
    with connect("127.0.0.2") as player:
        served_at_once(player)
        (server,) = host.box.pids_of(SERVER)
        os.kill(server, signal.SIGKILL)
        received, _ = receive(player, len(WHOLE_GAME), 10)
        if len(received) >= len(START):
            failures.append("the game went on without its server")
    deadline = time.monotonic() + RESTART_SECONDS
    while not host.box.pids_of(SERVER) and time.monotonic() < deadline:
        time.sleep(0.1)
    restarts = host.box.run("systemctl", "show", "-P", "NRestarts", SERVICE).stdout.strip()
    if not host.box.pids_of(SERVER) or restarts != "1":
        failures.append(f"no server {RESTART_SECONDS} s after it was killed, "
                        f"{restarts} restarts")
    if host.games():
        failures.append(f"{host.games()} games outlived their server")
    with connect("127.0.0.3") as next_player:
        if not served_at_once(next_player):
            failures.append("the next player was not served")
    return failures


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
    or is closed, SECONDS at most; gives how many got a byte, and when the
    last was answered."""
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
                served += bool(waiting.pop(fd).recv(1))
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
        first_id = FIRST_ID - (list(CASES).index(case) + 1) * ID_BLOCK
        with Host(deb, probe, f"hex-{case}", first_id) as host:
            print(f"booted and installed in {time.monotonic() - started:.1f} s")
            failures += CASES[case](host)
    except (OSError, RuntimeError) as error:
        failures.append(f"{type(error).__name__}: {error}")
    return report(f"{case}: {time.monotonic() - started:.1f} s", failures)


if __name__ == "__main__":
    sys.exit(main())
