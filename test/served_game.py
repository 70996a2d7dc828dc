#!/usr/bin/env python3
"""Serves the game the way its units do, and plays it over TCP: the server
takes the listening socket from systemd-socket-activate (without --accept,
as from hex-duel-revenge.socket) and starts a game per connection, with the
connection as its standard input and output.

Usage: served_game.py SOCKET_ACTIVATE SERVER GAME REAL_GAME CASE [SERVER_OPTION...]

GAME is the game with the fake clock, whose games are over at once; REAL_GAME,
the real one, serves the case that needs the story to take its time.

CASE private-folder first puts the programs in a folder of mode 0700.

The socket listens on a free port of 127.0.0.1 (or of ::ffff:127.0.0.1 on an
IPv6 socket, for the case that needs it). Every game's end and exit status is
read from the server's log, which is what the journal gets. SERVER_OPTIONs
(such as --memory 0 for a sanitized build) go to every server started; run
by another user than root, the server cannot give each game a user of its own
and is told to leave them all its own (--same-user).

Each game runs as a user of its own, who may not reach the build tree: a clone
in a folder of mode 0700, as a home folder is, keeps its programs from them.
So the games the server runs, and the sanitizers' suppressions they read, are
copies in a folder of the test's own that every user can reach.
"""
import contextlib
import ctypes
import ipaddress
import os
import re
import shutil
import signal
import socket
import statistics
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

from e2e import ASK_NAME, BANNER, DAY, ENDING, STORY, naming, report, wait_or_kill
import run_tag

START = BANNER + STORY
WHOLE_GAME = START + naming("Merlin") + DAY + ENDING

CLIENTS = 50
# The many clients come from this many addresses of 127/8, each in a /24 of
# its own, fewer games each than the server's default bounds for one address
# and for one block.
CLIENT_ADDRESSES = 10
# A client that closes at a prompt: what it types, and all it reads first.
PROMPTS = [
    ("", START + ASK_NAME),
    ("Merlin\n", START + naming("Merlin")),
    ("Merlin\ny\n", START + naming("Merlin") + DAY),
]
# Story characters a client reads before it hangs up: a few pauses' worth.
STORY_READ = 5
HANG_UP_SECONDS = 1.0
# The small bounds the bound cases run the server with.
GAMES = 3
GAMES_PER_ADDRESS = 2
GAME_SECONDS = 1
# How long after its time is up a game may take to be killed, and how long a
# refused connection may take to be closed.
KILL_SLACK_SECONDS = 1.0
REFUSE_SECONDS = 1.0
# Refused connections in a burst, and how soon the server sums them up: the
# first line of a kind at once, the rest in one line at the end of its period.
BURST = 20
SUMMARY_SECONDS = 10
REFUSAL_LOG_SECONDS = SUMMARY_SECONDS + 2.0
# How long the server may take to stop when asked.
STOP_SECONDS = 2.0
# The users the games run as when the server runs as root: each case a block
# of its own, in the build folder's slot (run_tag.py) away from the server's
# default, so that cases and suites run side by side and a server installed
# on this machine never share a user, nor the containers of the tests under
# the real manager.
FIRST_GAME_ID = run_tag.SERVED_IDS
IDS_A_CASE = 256
# The server's default address space and processor time for a game, and the
# system call that copies another process's descriptor.
DEFAULT_MEMORY = 64 << 20
DEFAULT_CPU_SECONDS = 30
# A group the server is started in, which no game may keep.
CARELESS_GROUP = FIRST_GAME_ID - 1
SYS_PIDFD_GETFD = 438
# The signals a running game ignores of its own accord: SIGPIPE, so that a
# closed connection is a failed write.
GAME_IGNORES = 1 << (signal.SIGPIPE - 1)
CLONE_NEWNET = 0x40000000
CAPABILITY_VERSION_3 = 0x20080522
CAP_KILL = 5

SOCKET_SECONDS = 20
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")
POLL_SECONDS = 0.01

ENDED = re.compile(r"^game (\d+) for (\S+) ended with status (\d+) after ", re.M)
KILLED = re.compile(r"^game (\d+) for (\S+) killed (after|at shutdown|by signal)", re.M)
# Any line the server says about one game: the one at its end.
GAME_LINE = re.compile(r"^game (\d+) for (\S+) (.*)$", re.M)
# How much that line says, whatever the end: status or cause, the time the
# game ran, and its processor time or the bound it reached.
GAME_END = re.compile(r"^game \d+ for \S+ (ended with status \d+|killed( by signal \d+ \(.*\))?"
                      r"( at shutdown)?) after [\d.]+ s(, its time)?"
                      r"( \([\d.]+ s of processor time\)|: used its \d+ s of processor time \([\d.]+ s\))$")
NOT_STARTED = re.compile(
    r"^hex-duel-revenge-server: game (\d+) for (\S+) could not start: (.*)$", re.M)


def reachable_by_all(path):
    """Whether every user can pass through each folder down to PATH."""
    path = os.path.realpath(path)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


@contextlib.contextmanager
def folder_for_games():
    """A fresh folder from which any user may run a program, removed on
    leaving: one under the first place for temporary files that every user
    can reach and that lets programs run. The sanitizers' suppressions that
    the games read are copied there too."""
    for base in (tempfile.gettempdir(), "/tmp", "/var/tmp"):
        if reachable_by_all(base) and not os.statvfs(base).f_flag & os.ST_NOEXEC:
            break
    else:
        raise RuntimeError("no folder for temporary files that every user can reach")
    folder = tempfile.mkdtemp(prefix="hex-served-", dir=base)
    try:
        os.chmod(folder, 0o755)
        if "LSAN_OPTIONS" in os.environ:
            os.environ["LSAN_OPTIONS"] = suppressions_copied(os.environ["LSAN_OPTIONS"], folder)
        yield folder
    finally:
        shutil.rmtree(folder)


def readable_copy(path, folder):
    """A copy of PATH in FOLDER that every user may read and, if PATH is a
    program, run."""
    copy = os.path.join(folder, os.path.basename(path))
    shutil.copyfile(path, copy)
    os.chmod(copy, 0o755 if os.access(path, os.X_OK) else 0o644)
    return copy


def suppressions_copied(options, folder):
    """Sanitizer OPTIONS (name=value pairs apart by colons) that name, as
    their suppressions file, a copy of it in FOLDER."""
    pairs = [pair.split("=", 1) for pair in options.split(":") if pair]
    return ":".join(f"{name}={readable_copy(value, folder)}" if name == "suppressions"
                    else f"{name}={value}" for name, value in pairs)


def parent(pid):
    """PID's parent, or 0 once it has gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat_file:
            # The name in parentheses may hold blanks; the parent follows the state.
            return int(stat_file.read().rpartition(")")[2].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def wait_for(condition, seconds, poll_seconds=POLL_SECONDS):
    """Polls `condition` until it holds or `seconds` have passed."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(poll_seconds)


def careless_start():
    """Blocks a signal and makes a capability inheritable, as a careless
    parent might, for whatever it runs next."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
    libc = ctypes.CDLL(None, use_errno=True)
    header = (ctypes.c_uint32 * 2)(CAPABILITY_VERSION_3, 0)
    # Effective, permitted and inheritable, for capabilities 0-31 and 32-63.
    sets = (ctypes.c_uint32 * 6)()
    if libc.capget(header, sets) != 0:
        raise OSError(ctypes.get_errno(), "capget")
    sets[2] |= 1 << CAP_KILL
    if libc.capset(header, sets) != 0:
        raise OSError(ctypes.get_errno(), "capset")


class Server:
    """The server under systemd-socket-activate, handed a listening socket
    that is already bound, so that the port is free and clients can connect
    at once."""

    def __init__(self, socket_activate, server, game, directory, options, ipv6=False,
                 careless_parent=False, log_pipe=False, environment=()):
        self.game = os.path.realpath(game)
        # Every process of a served game carries this in its environment,
        # which finds them even once their parent is gone.
        self.marker = f"HEX_SERVED_GAME={directory}"
        if ipv6:
            listener = socket.socket(socket.AF_INET6)
            listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            self.host = "::ffff:127.0.0.1" if ipv6 == "mapped" else "::"
        else:
            listener = socket.socket()
            self.host = "127.0.0.1"
        listener.bind((self.host, 0))
        # As deep a queue as the unit's socket gets: a shorter one drops the
        # connections of a burst, which try again only a second later.
        listener.listen(socket.SOMAXCONN)
        self.port = listener.getsockname()[1]
        self.log = open(os.path.join(directory, "server.log"), "w+b")
        # A pipe instead of the file, which the test reads (drain) when it
        # chooses to, and which it can fill.
        self.pipe = os.pipe() if log_pipe else None
        output = self.pipe[1] if log_pipe else self.log
        # The games seen running, each of which must have its end logged.
        self.seen = set()
        if careless_parent:
            # Straight from a parent that leaves it a descriptor open (4), a
            # supplementary group, an inheritable capability, signals ignored
            # and a signal blocked, none of which a game may keep.
            command = ["/bin/sh", "-c",
                       "trap '' HUP USR2 RTMIN+3; exec 3<&0 4</dev/null 0</dev/null; "
                       'LISTEN_FDS=1 LISTEN_PID=$$ exec "$@"',
                       "sh", server, *options, self.game]
            self.process = subprocess.Popen(
                command, stdin=listener, stdout=self.log, stderr=subprocess.STDOUT,
                env={**os.environ, "HEX_SERVED_GAME": directory}, extra_groups=[CARELESS_GROUP],
                preexec_fn=careless_start)
        else:
            # The server hands its games its environment, which socket-activate
            # sets up from nothing but what it is told, and a sanitized build
            # needs its options.
            passed = [f"--setenv={name}" for name in SANITIZER_OPTIONS if name in os.environ]
            passed += [f"--setenv={setting}" for setting in environment]
            # The listening socket comes in as standard input; the shell moves
            # it to descriptor 3, where handed-over sockets start, and names
            # itself in LISTEN_PID, since exec makes its process
            # socket-activate's.
            self.process = subprocess.Popen(
                ["/bin/sh", "-c", 'exec 3<&0 0</dev/null; LISTEN_FDS=1 LISTEN_PID=$$ exec "$@"',
                 "sh", socket_activate, f"--setenv={self.marker}", *passed, server, *options,
                 self.game],
                stdin=listener, stdout=output, stderr=subprocess.STDOUT)
        listener.close()

    def connect(self, source="127.0.0.1"):
        """A connection from SOURCE, an address of 127/8 or of the IPv6 cases."""
        destination = self.host
        if ":" in source:
            destination = "::1"
        elif self.host.startswith("::"):
            source = "::ffff:" + source
        return socket.create_connection((destination, self.port), timeout=SOCKET_SECONDS,
                                        source_address=(source, 0))

    def drain(self):
        """Moves what the pipe holds into the log."""
        os.set_blocking(self.pipe[0], False)
        while True:
            try:
                chunk = os.read(self.pipe[0], 1 << 16)
            except BlockingIOError:
                return
            self.log.seek(0, os.SEEK_END)
            self.log.write(chunk)
            self.log.flush()

    def server_log(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def statuses(self):
        """The exit status of every game that has ended, by process id."""
        return {int(pid): int(status) for pid, _, status in ENDED.findall(self.server_log())}

    def killed(self):
        """How each game the server killed was killed, by process id."""
        return {int(pid): how for pid, _, how in KILLED.findall(self.server_log())}

    def ended(self):
        """Every game whose end the server logged, by process id, with the line."""
        return {int(pid): f"game {pid} for {peer} {rest}"
                for pid, peer, rest in GAME_LINE.findall(self.server_log())}

    def peers(self):
        """The addresses the games that ended were logged for."""
        return {peer for _, peer, _ in GAME_LINE.findall(self.server_log())}

    def not_started(self):
        """Why each game that could not start did not, by process id."""
        return {int(pid): why for pid, _, why in NOT_STARTED.findall(self.server_log())}


    def processes(self):
        """The served games' processes still there, with their executables."""
        found = {}
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as environ:
                    if self.marker.encode() not in environ.read().split(b"\0"):
                        continue
                found[int(pid)] = os.readlink(f"/proc/{pid}/exe")
            except OSError:
                continue
        return found

    def games(self):
        # A game's own children (a sanitizer's symbolizer, forked before it
        # execs) run the game's program too, but only the server's children
        # are games.
        running = [pid for pid, exe in self.processes().items()
                   if exe == self.game and parent(pid) == self.process.pid]
        self.seen.update(running)
        return running

    def wait_for_statuses(self, count):
        return wait_for(lambda: len(self.statuses()) >= count and self.statuses(),
                        SOCKET_SECONDS) or self.statuses()

    def terminate(self):
        """Asks the server to stop; gives what failed to stop with it."""
        failures = []
        if self.process.poll() is None:
            self.process.terminate()
            if wait_or_kill(self.process, STOP_SECONDS):
                failures.append(f"the server did not stop within {STOP_SECONDS} s of SIGTERM")
            elif self.process.returncode != 0:
                failures.append(f"the server exited with {self.process.returncode}")
        left = self.left_behind(2)
        if left:
            failures.append(f"processes left behind: {left}")
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        return failures

    def left_behind(self, seconds):
        """The served games' processes still there after `seconds`."""
        if wait_for(lambda: not self.processes(), seconds):
            return {}
        return self.processes()


def receive(client, size):
    """Reads up to `size` bytes, or until the game closes the connection."""
    received = bytearray()
    while len(received) < size:
        chunk = client.recv(size - len(received))
        if not chunk:
            break
        received += chunk
    return bytes(received)


def refused(client, told=b""):
    """Whether the server closed the connection at once, having written TOLD
    (a pattern) and nothing more."""
    client.settimeout(REFUSE_SECONDS)
    received = bytearray()
    try:
        while True:
            chunk = client.recv(256)
            if not chunk:
                break
            received += chunk
    except ConnectionResetError:
        pass
    except socket.timeout:
        return False
    return re.fullmatch(told, bytes(received)) is not None


# What a refused player reads: one line that says why and when to try again.
SERVER_FULL = rb"Sorry, the server is full\. Try again in (a minute|[0-9]+ seconds?)\.\n"
ADDRESS_FULL = rb"Sorry, too many games from your address\. Try again when one of them ends\.\n"
BLOCK_FULL = rb"Sorry, too many games from your network\. Try again when one of them ends\.\n"
ADDRESS_RATE = rb"Sorry, too many new games from your address\. Try again in ([0-9]+) seconds\.\n"
BLOCK_RATE = rb"Sorry, too many new games from your network\. Try again in ([0-9]+) seconds\.\n"


def waiting_at_name(client):
    """Whether a game reached its first prompt on the connection."""
    expected = (START + ASK_NAME).encode()
    return receive(client, len(expected)) == expected


def waiting_players(server, count, failures):
    """COUNT players from addresses of their own, each with a game waiting
    at its first prompt."""
    clients = [server.connect(f"127.0.0.{1 + number}") for number in range(count)]
    if not all(waiting_at_name(client) for client in clients):
        failures.append(f"not all of {count} players got a game")
    return clients


def many_clients(server):
    """Clients that all connect before any plays, so that their games run side
    by side, then each play a whole game."""
    failures = []
    clients = [server.connect(f"127.0.{number % CLIENT_ADDRESSES}.1")
               for number in range(CLIENTS)]
    running = wait_for(lambda: len(server.games()) >= CLIENTS, SOCKET_SECONDS)
    if not running:
        failures.append(f"{len(server.games())} games running at once, expected {CLIENTS}")
    for client in clients:
        client.sendall(b"Merlin\ny\n0\n")
    expected = WHOLE_GAME.encode()
    for number, client in enumerate(clients):
        with client:
            received = receive(client, len(expected) + 1)
        if received != expected:
            failures.append(f"client {number} got:\n{received!r}")
    statuses = server.wait_for_statuses(CLIENTS)
    if sorted(statuses.values()) != [0] * CLIENTS:
        failures.append(f"exit statuses {sorted(statuses.values())}, expected {CLIENTS} zeros")
    return failures


def closed_at_prompt(server):
    """A client that closes the connection where the game waits for an answer."""
    failures = []
    for number, (typed, expected) in enumerate(PROMPTS):
        with server.connect() as client:
            client.sendall(typed.encode())
            received = receive(client, len(expected))
        if received != expected.encode():
            failures.append(f"after {typed!r} got:\n{received!r}")
        statuses = server.wait_for_statuses(number + 1)
        if sorted(statuses.values()) != [1] * (number + 1):
            failures.append(f"closed after {typed!r}: exit statuses {sorted(statuses.values())}")
    return failures


def hang_up(server):
    """A client that hangs up while the story is being typed out: the game
    must end at once with status 2, not linger or die of a signal."""
    failures = []
    shown = (START[:len(BANNER) + STORY_READ]).encode()
    with server.connect() as client:
        received = receive(client, len(shown))
    closed = time.monotonic()
    if received != shown:
        failures.append(f"got {received!r}, expected {shown!r}")
    statuses = server.wait_for_statuses(1)
    ended = time.monotonic() - closed
    if list(statuses.values()) != [2]:
        failures.append(f"exit statuses {list(statuses.values())}, expected [2]")
    print(f"the game ended {ended * 1000:.0f} ms after the hang-up")
    if ended > HANG_UP_SECONDS:
        failures.append(f"the game ended {ended:.3f} s after the hang-up")
    if not wait_for(lambda: not server.games(), HANG_UP_SECONDS):
        failures.append(f"games left after the game ended: {server.games()}")
    return failures


def games_bound(server):
    """With GAMES games waiting at their prompts, one more connection reads
    that the server is full and when to try again, and is closed at once;
    once a game ends, a player gets a game again. When to try again: with no
    game ended in the last minute and each game's time minutes away, in a
    minute; once two have ended, the mean time between ends, 30 s."""
    failures = []
    clients = waiting_players(server, GAMES, failures)
    with server.connect(f"127.0.0.{1 + GAMES}") as extra:
        if not refused(extra, SERVER_FULL.replace(b"(a minute|[0-9]+ seconds?)", b"a minute")):
            failures.append(f"connection {GAMES + 1} was not refused at once, told to try again "
                            "in a minute")
    # A burst of refusals is summed up in a line, not logged one by one.
    for _ in range(BURST):
        with server.connect(f"127.0.0.{1 + GAMES}") as extra:
            refused(extra, SERVER_FULL)
    summed = (f"refused {BURST} more connections ({GAMES} games at once) in {SUMMARY_SECONDS} s, "
              f"most from 127.0.0.{1 + GAMES} ({BURST}) and 127.0.0.0/24 ({BURST})")
    if not wait_for(lambda: summed in server.server_log(), REFUSAL_LOG_SECONDS):
        failures.append(f"no line says {summed!r}")
    lines = [line for line in server.server_log().splitlines() if line.startswith("refused ")]
    if lines != [f"refused 127.0.0.{1 + GAMES}: {GAMES} games at once", summed]:
        failures.append(f"refusals logged as {lines}")
    clients.pop().close()
    server.wait_for_statuses(1)
    with server.connect(f"127.0.0.{1 + GAMES}") as later:
        if not waiting_at_name(later):
            failures.append("no game once one of the games had ended")
        clients.pop().close()
        server.wait_for_statuses(2)
        with server.connect(f"127.0.0.{2 + GAMES}") as last, \
                server.connect(f"127.0.0.{2 + GAMES}") as extra:
            if not waiting_at_name(last) or not refused(extra, SERVER_FULL.replace(
                    b"(a minute|[0-9]+ seconds?)", b"30 seconds")):
                failures.append("once two games had ended, the full server did not say to try "
                                "again in 30 seconds")
    for client in clients:
        client.close()
    return failures


def per_address_bound(server):
    """An address with GAMES_PER_ADDRESS games gets no more, while another
    address of 127/8 still gets a game; IPv4 peers of an IPv6 socket count by
    their IPv4 address."""
    failures = []
    clients = [server.connect() for _ in range(GAMES_PER_ADDRESS)]
    if not all(waiting_at_name(client) for client in clients):
        failures.append(f"not all of the first {GAMES_PER_ADDRESS} connections got a game")
    with server.connect() as extra:
        if not refused(extra, ADDRESS_FULL):
            failures.append(f"connection {GAMES_PER_ADDRESS + 1} from one address not refused")
    with server.connect("127.0.0.2") as other:
        if not waiting_at_name(other):
            failures.append("another address got no game")
    if "refused 127.0.0.1: " not in server.server_log():
        failures.append("the refusal is not logged")
    for client in clients:
        client.close()
    server.wait_for_statuses(GAMES_PER_ADDRESS + 1)
    if server.peers() != {"127.0.0.1", "127.0.0.2"}:
        failures.append(f"games logged for {sorted(server.peers())}, "
                        "expected 127.0.0.1 and 127.0.0.2")
    return failures


def block_bound(server, sources, beyond, elsewhere):
    """Games from SOURCES fill their block's bound: one more from BEYOND, an
    address of the same block with no game yet, reads why it is refused,
    while ELSEWHERE, in the next block, still gets a game."""
    failures = []
    clients = [server.connect(source) for source in sources]
    if not all(waiting_at_name(client) for client in clients):
        failures.append(f"not all of {sources} got a game")
    with server.connect(beyond) as extra:
        if not refused(extra, BLOCK_FULL):
            failures.append(f"{beyond} got in past its block's bound")
    with server.connect(elsewhere) as other:
        if not waiting_at_name(other):
            failures.append(f"{elsewhere}, in another block, got no game")
    if f"refused {beyond}: {len(sources)} games from this block" not in server.server_log():
        failures.append("the refusal is not logged")
    for client in clients:
        client.close()
    return failures


def ipv4_block_bound(server):
    """Two addresses of one /24 with GAMES_PER_ADDRESS games each fill it."""
    sources = ["127.0.0.1"] * GAMES_PER_ADDRESS + ["127.0.0.2"] * GAMES_PER_ADDRESS
    return block_bound(server, sources, "127.0.0.255", "127.0.1.1")


def ipv6_block_bound(server):
    """Addresses of one /64, in a network of the test's own, fill it; the
    next /64 is another block."""
    if os.geteuid() != 0:
        print("not root: no network of the test's own, nothing to check")
        return []
    return block_bound(server, IPV6_SOURCES, IPV6_BEYOND, IPV6_ELSEWHERE)


def start_rate(server):
    """Games that end at once, started as fast as a client can: an address
    gets STARTS_PER_ADDRESS a minute and its block STARTS_PER_BLOCK, the
    refused read how long to wait, and another block is not held back."""
    failures = []

    def whole(source):
        with server.connect(source) as client:
            client.sendall(b"Merlin\ny\n0\n")
            return receive(client, len(WHOLE_GAME) + 1) == WHOLE_GAME.encode()

    def told(source, pattern, wait):
        with server.connect(source) as client:
            client.settimeout(REFUSE_SECONDS)
            received = receive(client, 256)
        found = re.fullmatch(pattern, received)
        if not found or not 1 <= int(found.group(1)) <= wait:
            failures.append(f"{source} read {received!r}, expected a wait of {wait} s at most")

    for number in range(STARTS_PER_ADDRESS):
        if not whole("127.0.0.1"):
            failures.append(f"game {number + 1} from 127.0.0.1 was not whole")
    told("127.0.0.1", ADDRESS_RATE, 60 // STARTS_PER_ADDRESS)
    for number in range(STARTS_PER_BLOCK - STARTS_PER_ADDRESS):
        if not whole(f"127.0.0.{2 + number}"):
            failures.append(f"the game from 127.0.0.{2 + number} was not whole")
    told("127.0.0.200", BLOCK_RATE, 60 // STARTS_PER_BLOCK)
    if not whole("127.0.1.1"):
        failures.append("a game from another block was not whole")
    # The second refusal comes within a second of the first, which sums it up.
    line = f"refused 127.0.0.1: {STARTS_PER_ADDRESS} new games a minute from this address"
    if line not in server.server_log():
        failures.append(f"no line says {line!r}")
    return failures


def time_bound(server):
    """A game whose player never answers is killed when its time is up."""
    failures = []
    with server.connect() as client:
        connected = time.monotonic()
        if not waiting_at_name(client):
            failures.append("no game")
        client.settimeout(GAME_SECONDS + KILL_SLACK_SECONDS + SOCKET_SECONDS)
        rest = client.recv(1)
        closed = time.monotonic() - connected
    if rest:
        failures.append(f"got {rest!r} after the prompt")
    print(f"the connection was closed {closed:.2f} s after connecting")
    if not GAME_SECONDS <= closed <= GAME_SECONDS + KILL_SLACK_SECONDS:
        failures.append(f"closed after {closed:.2f} s, not {GAME_SECONDS} s")
    killed = wait_for(server.killed, SOCKET_SECONDS)
    if list(killed.values()) != ["after"]:
        failures.append(f"killed games logged: {killed}")
    return failures


def terminated(server):
    """SIGTERM stops the server and ends every game it runs."""
    failures = []
    clients = waiting_players(server, GAMES, failures)
    games = server.games()
    server.process.terminate()
    if wait_or_kill(server.process, STOP_SECONDS):
        failures.append(f"the server did not stop within {STOP_SECONDS} s")
    elif server.process.returncode != 0:
        failures.append(f"the server exited with {server.process.returncode}, not 0")
    for client in clients:
        with client:
            if not refused(client):
                failures.append("a game went on after the server stopped")
    killed = server.killed()
    if sorted(killed) != sorted(games) or set(killed.values()) != {"at shutdown"}:
        failures.append(f"games {games}, killed at shutdown: {killed}")
    return failures


def pidfd_getfd(pid, fd):
    """A copy of descriptor FD of process PID, which root may take."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        copy = libc.syscall(SYS_PIDFD_GETFD, pidfd, fd, 0)
        if copy < 0:
            raise OSError(ctypes.get_errno(), f"pidfd_getfd of {pid}'s {fd}")
        return copy
    finally:
        os.close(pidfd)


def game_failures(pid, limits):
    """What is wrong with the process of a running game: its users, groups,
    capabilities, limits and descriptors."""
    failures = []
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        fields = dict(line.split(":", 1) for line in status.read().splitlines())
    uids, gids = fields["Uid"].split(), fields["Gid"].split()
    if len(set(uids)) != 1 or uids != gids or fields["Groups"].split():
        failures.append(f"game {pid}: uids {uids}, gids {gids}, groups {fields['Groups']}")
    # Nothing of the server's privileges, signal handling or session.
    inherited = {name: int(fields[name], 16)
                 for name in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb", "SigBlk")}
    inherited["SigIgn"] = int(fields["SigIgn"], 16) & ~GAME_IGNORES
    if any(inherited.values()):
        failures.append(f"game {pid} inherits {inherited}")
    if fields["NoNewPrivs"].strip() != "1":
        failures.append(f"game {pid} may gain privileges at exec")
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        session = int(stat.read().rsplit(")", 1)[1].split()[3])
    if session != pid:
        failures.append(f"game {pid} is in session {session}, not one of its own")
    with open(f"/proc/{pid}/limits", encoding="ascii") as table:
        found = {line[:26].strip(): line[26:47].split()[0] for line in table.readlines()[1:]}
        table.seek(0)
        hard = {line[:26].strip(): line[47:68].split()[0] for line in table.readlines()[1:]}
    for name, value in limits.items():
        if found[name] != value:
            failures.append(f"game {pid}: {name} is {found[name]}, expected {value}")
    # The processor time's hard limit comes a second after the soft one.
    cpu = limits["Max cpu time"]
    if hard["Max cpu time"] != str(int(cpu) + 1):
        failures.append(f"game {pid}: hard limit of processor time {hard['Max cpu time']}, "
                        f"expected {int(cpu) + 1}")
    descriptors = {int(fd): os.readlink(f"/proc/{pid}/fd/{fd}")
                   for fd in os.listdir(f"/proc/{pid}/fd")}
    # Standard error is /dev/null: what a game writes there never reaches the
    # server's log.
    if sorted(descriptors) != [0, 1, 2] or descriptors[0] != descriptors[1] \
            or not descriptors[0].startswith("socket:") or descriptors[2] != "/dev/null":
        failures.append(f"game {pid} has descriptors {descriptors}")
        return failures
    with socket.socket(fileno=pidfd_getfd(pid, 0)) as connection:
        if not connection.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY):
            failures.append(f"game {pid}: its connection holds back small writes")
    return failures


def game_processes(server, options):
    """Games side by side run each as a user and group of its own, none of
    them the server's, without supplementary groups or capabilities, in a
    session of their own, with every signal at its default and none blocked,
    with the server's limits, with nothing open but the connection and
    standard error on /dev/null (whatever the server's parent left it), and
    the connection sends every write at once."""
    if os.geteuid() != 0:
        print("not root: the server cannot switch users here, nothing to check")
        return []
    failures = []
    clients = waiting_players(server, GAMES, failures)
    given = dict(zip(options[::2], options[1::2]))
    limits = {
        "Max address space": given.get("--memory", str(DEFAULT_MEMORY)),
        "Max processes": given.get("--tasks", "1"),
        "Max cpu time": given.get("--cpu-seconds", str(DEFAULT_CPU_SECONDS)),
    }
    # --memory 0 and --tasks 0 set no limit: the game keeps the server's.
    limits = {name: value for name, value in limits.items() if value != "0"}
    limits["Max core file size"] = "0"
    ids = []
    for pid in server.games():
        failures += game_failures(pid, limits)
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            ids.append(int(status.read().split("Uid:")[1].split()[0]))
    first = first_id("game-processes")
    if len(set(ids)) != GAMES or not all(first <= id < first + GAMES for id in ids):
        failures.append(f"games run as {ids}, expected {GAMES} ids of their own")
    for client in clients:
        client.close()
    return failures


# Who --allow lets in: an address, and a network whose prefix ends inside a
# byte; each source below, and whether it gets a game.
ALLOWED = ["--allow", "127.0.0.2", "--allow", "127.0.1.128/25"]
SOURCES = {"127.0.0.2": True, "127.0.0.1": False, "127.0.0.3": False, "127.0.1.128": True,
           "127.0.1.255": True, "127.0.1.127": False, "127.0.2.200": False}


def allowed_sources(server):
    """Only the allowed addresses and networks get a game; anyone else is
    closed at once, with nothing written, and the refusal is logged."""
    failures = []
    for source, allowed in SOURCES.items():
        with server.connect(source) as client:
            if allowed and not waiting_at_name(client):
                failures.append(f"{source} got no game")
            if not allowed and not refused(client):
                failures.append(f"{source} got in")
    if "refused 127.0.0.1: " not in server.server_log():
        failures.append("the refusal is not logged")
    return failures


def start_failure(server):
    """A game that cannot start: its player's connection is closed, and the
    server's own line says which step failed, on what and why. The game lies
    in a folder only root may enter, which a game's user cannot; a server run
    by another user, whose games share its user, finds it not executable."""
    failures = []
    if os.geteuid() != 0:
        os.chmod(server.game, 0o644)
    with server.connect() as client:
        if not refused(client):
            failures.append("the connection was not closed at once")
    said = f"exec {server.game}: Permission denied"
    if not wait_for(lambda: said in server.not_started().values(), SOCKET_SECONDS):
        failures.append(f"no line says {said!r}: {server.not_started()}")
    if server.statuses():
        failures.append(f"a game that did not start logged as ended: {server.statuses()}")
    return failures


def server_killed(server):
    """A game outlives no server, even one killed without warning."""
    failures = []
    clients = waiting_players(server, GAMES, failures)
    server.process.kill()
    server.process.wait()
    if not wait_for(lambda: not server.games(), KILL_SLACK_SECONDS):
        failures.append(f"games left once the server was killed: {server.games()}")
    for client in clients:
        client.close()
    return failures


# How soon a new player's banner must come while the server's log is stuck.
BANNER_SECONDS = 0.5
LOG_FULL_PLAYERS = 20


def log_full(server):
    """A server whose standard error is a full pipe that nobody reads keeps
    serving: each new player's banner comes at once, the lines that could not
    be written are dropped, and once the pipe has room a line says how many."""
    failures = []
    # The server is started at the first connection.
    with server.connect() as client:
        waiting_at_name(client)
    if not wait_for(lambda: server.drain() or server.ended(), SOCKET_SECONDS):
        return ["the server never said a game ended"]
    # Lines of a few bytes, each written whole: the pipe fills to the brim,
    # with no room for any line of the server's. Written through an opening
    # of the pipe's own, so that the server's standard error stays as the
    # server made it, blocking or not.
    filler = os.open(f"/proc/self/fd/{server.pipe[1]}", os.O_WRONLY | os.O_NONBLOCK)
    try:
        while True:
            os.write(filler, b"filler\n")
    except BlockingIOError:
        pass
    finally:
        os.close(filler)
    waits = []
    for _ in range(LOG_FULL_PLAYERS):
        with server.connect() as client:
            started = time.monotonic()
            if receive(client, 1) != BANNER[:1].encode():
                failures.append("a player got no banner")
            waits.append(time.monotonic() - started)
        # Each game's end is a line for the full log, which it cannot take.
        wait_for(lambda: not server.games(), SOCKET_SECONDS)
    waits.sort()
    print(f"banners with the log full: median {statistics.median(waits) * 1000:.1f} ms, "
          f"slowest {waits[-1] * 1000:.1f} ms of {len(waits)}")
    if waits[-1] > BANNER_SECONDS:
        failures.append(f"a banner took {waits[-1]:.2f} s with the log full")
    server.drain()
    if len(server.ended()) != 1:
        failures.append(f"lines got into the full log: {list(server.ended().values())}")
    dropped = set(server.seen) - set(server.ended())
    # With room again, the next line first says what was dropped.
    with server.connect() as client:
        waiting_at_name(client)
    wait_for(lambda: server.drain() or len(server.ended()) == 2, SOCKET_SECONDS)
    said = f"the log could not take {LOG_FULL_PLAYERS} lines, dropped ({LOG_FULL_PLAYERS} in all)"
    lines = [line for line in server.server_log().splitlines() if line != "filler"]
    last = list(server.ended().values())[-1]
    if said not in lines or len(server.ended()) != 2 or lines.index(said) + 1 != lines.index(last):
        failures.append(f"after the log had room again: {lines}")
    # Their lines are known to be lost.
    server.seen -= dropped
    return failures


# Short games that end at once, more than the log gives a line each in a period.
SHORT_GAMES = 240
END_LINES_A_PERIOD = 200


def ends_summed(server):
    """A flood of games that end at once: the first END_LINES_A_PERIOD get a
    line each, the rest are summed up at the end of the period in one line
    with their number and the address and block they came from."""
    for _ in range(SHORT_GAMES):
        server.connect().close()
    summed = re.compile(r"^ended (\d+) more games in 10 s, most from 127\.0\.0\.1 \((\d+)\) "
                        r"and 127\.0\.0\.0/24 \((\d+)\)$", re.M)
    found = wait_for(lambda: summed.findall(server.server_log()), REFUSAL_LOG_SECONDS)
    refused = server.server_log().count("refused ")
    failures = []
    own = len(server.ended())
    print(f"{SHORT_GAMES} short games: {own} lines of their own, summed up as {found}")
    if own != END_LINES_A_PERIOD:
        failures.append(f"{own} games had a line of their own, not {END_LINES_A_PERIOD}")
    rest = str(SHORT_GAMES - END_LINES_A_PERIOD)
    if refused or found != [(rest, rest, rest)]:
        failures.append(f"summed up as {found}, {refused} refusals")
    # The games summed up have no line, as they should not.
    server.seen &= set(server.ended())
    return failures


# The word flood: each word taken as a name, the next as its refused
# confirmation, and both answered with a prompt. Its output, however long it
# is fed, is bounded by what a game may write in all, and it ends as when its
# output fails, within a few seconds however busy the host is.
FLOOD_WORDS = b"Merlin n " * 4096
FLOOD_SECONDS = 30
FLOOD_OUTPUT_BYTES = 1 << 20
FLOOD_ENDS_SECONDS = 5.0


def word_flood(client, seconds=FLOOD_SECONDS, most=FLOOD_OUTPUT_BYTES):
    """Feeds CLIENT the word flood while reading what comes back, until the
    game closes, SECONDS pass or more than MOST bytes came; gives the bytes
    sent, the bytes received and the seconds it took."""
    sent = [0]

    def flood():
        deadline = time.monotonic() + seconds
        try:
            while time.monotonic() < deadline:
                client.sendall(FLOOD_WORDS)
                sent[0] += len(FLOOD_WORDS)
        except OSError:
            pass
    sender = threading.Thread(target=flood)
    started = time.monotonic()
    sender.start()
    received = 0
    client.settimeout(seconds)
    try:
        while received <= most:
            chunk = client.recv(1 << 16)
            if not chunk:
                break
            received += len(chunk)
    except OSError:
        pass
    spent = time.monotonic() - started
    try:
        client.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sender.join()
    return sent[0], received, spent


def word_flood_ended(server):
    """A flood of words at the name prompt draws at most the game's bound on
    what it writes, and the game ends within a few seconds with status 2."""
    failures = []
    with server.connect() as client:
        sent, received, spent = word_flood(client)
    statuses = server.wait_for_statuses(1)
    print(f"word flood: {sent / (1 << 20):.1f} MiB in, {received / (1 << 20):.2f} MiB out in "
          f"{spent:.1f} s at load {os.getloadavg()[0]:.1f}; {list(server.ended().values())}")
    if received > FLOOD_OUTPUT_BYTES:
        failures.append(f"the flood drew more than {FLOOD_OUTPUT_BYTES >> 20} MiB")
    if spent > FLOOD_ENDS_SECONDS:
        failures.append(f"the flood lasted {spent:.1f} s")
    if list(statuses.values()) != [2]:
        failures.append(f"exit statuses {list(statuses.values())}, expected [2]")
    return failures


# Busy loops that raise the host's load, niced so that the host's other work
# keeps its share, and ended after LOAD_SECONDS whatever becomes of the test.
# The load is the number of runnable tasks averaged over a minute, so it
# rises to LOAD_WANTED in some 15 s; then whole games are played, each about
# 28.5 s.
LOAD_LOOPS = 500
LOAD_WANTED = 100
LOAD_RISE_SECONDS = 25
LOAD_SECONDS = 70
LOADED_GAMES = 32


def whole_games_under_load(server):
    """Whole games at load LOAD_WANTED or more all end with status 0: no bound
    of the server's or the game's ends a game early on a busy host."""
    failures = []
    loops = subprocess.Popen(
        ["nice", "-n", "19", "sh", "-c",
         f'for i in $(seq {LOAD_LOOPS}); do (while :; do :; done) & done; sleep {LOAD_SECONDS}; '
         "kill -KILL 0"], start_new_session=True)
    try:
        loaded = wait_for(lambda: os.getloadavg()[0] >= LOAD_WANTED, LOAD_RISE_SECONDS)
        load = os.getloadavg()[0]
        if not loaded:
            failures.append(f"the load reached only {load:.1f}")
        clients = [server.connect(f"127.0.{number}.1") for number in range(LOADED_GAMES)]
        for client in clients:
            client.sendall(b"Merlin\ny\n0\n")
        for number, client in enumerate(clients):
            with client:
                received = receive(client, len(WHOLE_GAME) + 1)
            if received != WHOLE_GAME.encode():
                failures.append(f"client {number} got:\n{received!r}")
        statuses = server.wait_for_statuses(LOADED_GAMES)
    finally:
        os.killpg(loops.pid, signal.SIGKILL)
        loops.wait()
    cpu = [float(seconds) for seconds in
           re.findall(r"\(([\d.]+) s of processor time\)", server.server_log())]
    print(f"{LOADED_GAMES} whole games at load {load:.1f} (after: {os.getloadavg()[0]:.1f}), "
          f"at most {max(cpu, default=0):.2f} s of processor time each")
    if sorted(statuses.values()) != [0] * LOADED_GAMES:
        failures.append(f"exit statuses {sorted(statuses.values())}, expected {LOADED_GAMES} zeros")
    return failures


PROXY_SIGNATURE = b"\r\n\r\n\0\r\nQUIT\n"
PROXY_STARTS_PER_ADDRESS = 3
DOOR = "127.0.0.2"


def proxy_header(source, source_port=40000, destination="127.0.0.1", destination_port=6490,
                 command=0x21, family=None, length=None):
    """A PROXY protocol v2 header, written here from the protocol's own terms
    rather than by the server's code; LOCAL when SOURCE is None."""
    if source is None:
        return PROXY_SIGNATURE + struct.pack("!BBH", 0x20, 0, 0)
    source, destination = ipaddress.ip_address(source), ipaddress.ip_address(destination)
    if source.version == 6 and destination.version == 4:
        destination = ipaddress.ip_address(f"::ffff:{destination}")
    addresses = source.packed + destination.packed + struct.pack("!HH", source_port,
                                                                 destination_port)
    family = family if family is not None else (0x11 if source.version == 4 else 0x21)
    length = len(addresses) if length is None else length
    return PROXY_SIGNATURE + struct.pack("!BBH", command, family, length) + addresses


def proxy_headers(server):
    """A door's header names the player: the game is theirs, logged and
    bounded by their address, and gets every byte after the header. LOCAL
    keeps the door's own address, and is no player's: neither the start rate
    nor the log holds a health check (observe.py). From any other peer a
    header is only the game's input."""
    failures = []
    with server.connect(DOOR) as client:
        client.sendall(proxy_header("192.0.2.7") + b"Merlin\ny\n0\n")
        if receive(client, len(WHOLE_GAME) + 1) != WHOLE_GAME.encode():
            failures.append("the game after an IPv4 header was not whole")
    held = []
    for source in ("2001:db8::7", None, "192.0.2.8", "192.0.2.8"):
        held.append(server.connect(DOOR))
        held[-1].sendall(proxy_header(source))
        if not waiting_at_name(held[-1]):
            failures.append(f"no game after a header for {source}")
    # The bound holds for the player's address, not the door's.
    with server.connect(DOOR) as third:
        third.sendall(proxy_header("192.0.2.8"))
        if not refused(third, ADDRESS_FULL):
            failures.append("a third game for 192.0.2.8 was not refused")
    # A header that comes byte by byte, within its time.
    with server.connect(DOOR) as slow:
        for byte in proxy_header("192.0.2.9"):
            slow.sendall(bytes([byte]))
            time.sleep(0.02)
        if not waiting_at_name(slow):
            failures.append("no game after a header sent byte by byte")
    # A door's own connections (LOCAL, as a health check sends) are not held
    # to the bound on new games a minute.
    for _ in range(PROXY_STARTS_PER_ADDRESS + 1):
        with server.connect(DOOR) as check:
            check.sendall(proxy_header(None))
            if not waiting_at_name(check):
                failures.append("a LOCAL connection beyond the start rate got no game")
        # Each check's game has ended before the next comes, as a front's
        # do, so that only the start rate could refuse it: its game gone,
        # the door's own address holds only the held game. Such short games
        # of LOCAL connections are health checks, counted and not logged.
        wait_for(lambda: len(server.games()) == len(held), SOCKET_SECONDS)
    # From a peer that is not a door, the banner comes before any header.
    with server.connect("127.0.0.1") as player:
        if receive(player, 1) != BANNER[:1].encode():
            failures.append("a plain player got no banner")
        player.sendall(proxy_header("192.0.2.10"))
    for client in held:
        client.close()
    # The held LOCAL game is logged only if it outlived a health check's
    # few seconds.
    server.wait_for_statuses(6)
    expected = {"192.0.2.7", "2001:db8::7", "192.0.2.8", "192.0.2.9", "127.0.0.1"}
    if server.peers() - {DOOR} != expected:
        failures.append(f"games logged for {sorted(server.peers())}, expected {sorted(expected)}")
    if "refused 192.0.2.8: 2 games from this address" not in server.server_log():
        failures.append("the refusal of 192.0.2.8 is not logged")
    # The health checks' games have no line, as they should not.
    server.seen &= set(server.ended())
    return failures


PROXY_HEADERS_AT_ONCE = 256
PROXY_PATIENCE_SECONDS = 3


def proxy_refusals(server):
    """A door's connection with a bad, cut or late header is closed with
    nothing written and the refusal logged; headers on their way are bounded,
    and while they wait other players are served at once."""
    failures = []
    bad = {
        "a player's line": b"Merlin\r\n",
        "version 1": proxy_header("192.0.2.7", command=0x11),
        "command 2": proxy_header("192.0.2.7", command=0x22),
        "UDP": proxy_header("192.0.2.7", family=0x12),
        "too long": proxy_header("192.0.2.7", length=1000)[:16],
        "too short": proxy_header("192.0.2.7", length=11),
    }
    for name, header in bad.items():
        with server.connect(DOOR) as client:
            client.sendall(header)
            if not refused(client):
                failures.append(f"{name}: not closed at once")
    with server.connect(DOOR) as client:
        client.sendall(proxy_header("192.0.2.7")[:20])
    waiting = [server.connect(DOOR) for _ in range(PROXY_HEADERS_AT_ONCE)]
    started = time.monotonic()
    for client in waiting[:PROXY_HEADERS_AT_ONCE // 2]:
        client.sendall(proxy_header("192.0.2.7")[:10])
    with server.connect(DOOR) as extra:
        if not refused(extra):
            failures.append(f"header {PROXY_HEADERS_AT_ONCE + 1} on its way was not refused")
    with server.connect("127.0.0.1") as player:
        player.settimeout(BANNER_SECONDS)
        if not player.recv(1):
            failures.append("a player was not served while headers waited")
    for client in waiting:
        client.settimeout(max(started + PROXY_PATIENCE_SECONDS + KILL_SLACK_SECONDS
                              - time.monotonic(), 0.01))
        try:
            if client.recv(1):
                failures.append("a late header's connection got a byte")
        except socket.timeout:
            failures.append("a late header's connection was left open")
        except ConnectionResetError:
            pass
    late = time.monotonic() - started
    print(f"{PROXY_HEADERS_AT_ONCE} late headers closed {late:.2f} s after they connected")
    if not PROXY_PATIENCE_SECONDS <= late <= PROXY_PATIENCE_SECONDS + KILL_SLACK_SECONDS:
        failures.append(f"late headers closed after {late:.2f} s")
    for client in waiting:
        client.close()
    log = server.server_log()
    for said in ("bad PROXY header", "closed before its PROXY header",
                 f"{PROXY_HEADERS_AT_ONCE} PROXY headers on their way",
                 f"no whole PROXY header within {PROXY_PATIENCE_SECONDS} s"):
        if f"refused {DOOR}: {said}" not in log:
            failures.append(f"no refusal says {said!r}")
    if server.peers() != {"127.0.0.1"}:
        failures.append(f"games for {sorted(server.peers())}, expected the plain player's only")
    return failures

# The bounds on a block's games, and on new games a minute, that the cases
# for them run the server with; an IPv6 network for its addresses.
GAMES_PER_BLOCK = 4
BLOCK_BOUNDS = ["--games-per-address", str(GAMES_PER_ADDRESS),
                "--games-per-block", str(GAMES_PER_BLOCK)]
STARTS_PER_ADDRESS = 3
STARTS_PER_BLOCK = 5
RATE_BOUNDS = ["--starts-per-address", str(STARTS_PER_ADDRESS),
               "--starts-per-block", str(STARTS_PER_BLOCK)]
IPV6_SOURCES = [f"2001:db8:0:1::{1 + number}" for number in range(GAMES_PER_BLOCK)]
IPV6_BEYOND = "2001:db8:0:1:ffff:ffff:ffff:ffff"
IPV6_ELSEWHERE = "2001:db8:0:2::1"


# Each case, whether it plays the real game (the others play the game with the
# fake clock), whether it listens on IPv6, and the server options it adds.
BOUNDS = ["--games", str(GAMES), "--games-per-address", str(GAMES_PER_ADDRESS)]
CASES = {
    "many-clients": (many_clients, False, False, []),
    "closed-at-prompt": (closed_at_prompt, False, False, []),
    "hang-up": (hang_up, True, False, []),
    "games-bound": (games_bound, False, False, BOUNDS),
    "per-address-bound": (per_address_bound, False, False, BOUNDS),
    "per-address-bound-ipv6": (per_address_bound, False, "mapped", BOUNDS),
    "block-bound": (ipv4_block_bound, False, False, BLOCK_BOUNDS),
    "block-bound-ipv6": (ipv6_block_bound, False, "native", BLOCK_BOUNDS),
    "start-rate": (start_rate, False, False, RATE_BOUNDS),
    "time-bound": (time_bound, False, False, ["--seconds", str(GAME_SECONDS)]),
    "sigterm": (terminated, False, False, BOUNDS),
    "game-processes": (game_processes, False, False, BOUNDS),
    "server-killed": (server_killed, False, False, BOUNDS),
    "start-failure": (start_failure, False, False, []),
    "allowed-sources": (allowed_sources, False, False, ALLOWED),
    "log-full": (log_full, False, False, []),
    "ends-summed": (ends_summed, False, False, ["--games-per-address", str(SHORT_GAMES),
                                                "--games-per-block", str(SHORT_GAMES),
                                                "--starts-per-address", "0",
                                                "--starts-per-block", "0"]),
    "word-flood": (word_flood_ended, False, False, []),
    "proxy-headers": (proxy_headers, False, False,
                      ["--proxy-from", DOOR, "--games-per-address", "2",
                       "--starts-per-address", str(PROXY_STARTS_PER_ADDRESS)]),
    "proxy-refusals": (proxy_refusals, False, False, ["--proxy-from", "127.0.0.2/32"]),
    # Played by options_table, with servers of its own.
    "options": (None, False, False, []),
    # Whole games, with the server and the games' programs in a folder of mode
    # 0700 that only the test's own user may enter.
    "private-folder": (many_clients, False, False, []),
    # The real game, whose pauses are real sleeps, as a player meets it.
    "whole-games-under-load": (whole_games_under_load, True, False, []),
}


def own_ipv6_network():
    """Moves this process into a network namespace of its own, whose loopback
    has the IPv6 cases' addresses."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare of the network namespace")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for address in IPV6_SOURCES + [IPV6_BEYOND, IPV6_ELSEWHERE]:
        subprocess.run(["ip", "-6", "addr", "add", f"{address}/128", "dev", "lo", "nodad"],
                       check=True)


# Command lines the server refuses, each with the one line that says why.
REFUSED_OPTIONS = [
    (["--same-user", "--first-id", "0x70000000"],
     "--same-user gives no game an id of its own: it takes no --first-id"),
    (["--games-per-address", "40"],
     "--games-per-address is more than --games-per-block lets one address have"),
    (["--starts-per-address", "200"],
     "--starts-per-address is more than --starts-per-block lets one address have"),
    (["--memory", "1"],
     "--memory leaves a game too little to run: 16 MiB at least, or 0 for no bound"),
    (["--first-id", "1000"], "--first-id and --games give games ids that systemd keeps for "
                             "regular users"),
    (["--first-id", "0x10000000"], "--first-id and --games give games ids that systemd keeps "
                                   "for containers' users"),
    (["--first-id", "0x7FFE0000"], "--first-id and --games give games ids that systemd keeps "
                                   "for the foreign range"),
    (["--first-id", "0x7FFFFF00", "--games", "0x200"],
     "--first-id and --games give games ids that systemd keeps for ids at or above 2^31"),
    (["--games", "0x"], "bad option or value: --games"),
    (["--games", "3", "--seconds"], "bad option or value: --seconds"),
]
# Numbers in hexadecimal, and the first line that shows them taken.
HEX_OPTIONS = ["--games", "0x3", "--games-per-address", "0x2", "--games-per-block", "0X5",
               "--ipv4-block", "0x14", "--starts-per-address", "0xa", "--starts-per-block", "0x10",
               "--seconds", "0x3c"]
HEX_SERVING = ("at most 3 games at once, 2 from one address, 5 from one block (IPv4 /20, IPv6 /64); "
               "new games a minute: 10 from one address, 16 from one block (0: no bound); 60 s each")


def options_table(socket_activate, server_program, game, options):
    """Each refused command line ends the server at once with its reason in
    one line, then the usage; numbers in hexadecimal are taken."""
    failures = []
    for refused_options, reason in REFUSED_OPTIONS:
        run = subprocess.run([server_program, *refused_options, game], capture_output=True,
                             text=True, timeout=SOCKET_SECONDS, check=False)
        lines = (run.stdout + run.stderr).splitlines()
        if run.returncode != 1 or not lines or lines[0] != f"hex-duel-revenge-server: {reason}" \
                or not lines[1].startswith("usage: "):
            failures.append(f"{refused_options}: status {run.returncode}, said {lines[:2]}")
    with tempfile.TemporaryDirectory() as directory:
        server = Server(socket_activate, server_program, game, directory, options + HEX_OPTIONS)
        serving = f"serving {server.game}: {HEX_SERVING}"
        try:
            # The server is started by the first connection, as from its socket.
            with server.connect() as client:
                if not waiting_at_name(client):
                    failures.append("the server with numbers in hexadecimal served no game")
            if not wait_for(lambda: serving in server.server_log().splitlines(), SOCKET_SECONDS):
                failures.append(f"no line says {serving!r}:\n{server.server_log()}")
        except OSError as error:
            failures.append(f"{type(error).__name__}: {error}")
        finally:
            failures += server.terminate()
    return report(f"options: {len(REFUSED_OPTIONS)} command lines refused", failures)


def sanitizer_reports():
    """In a sanitized build, a folder that every game's user may write its
    sanitizer's reports into, since a game's standard error goes nowhere;
    None otherwise."""
    names = [name for name in SANITIZER_OPTIONS if name in os.environ]
    if not names:
        return None
    reports = tempfile.mkdtemp(prefix="hex-served-reports-")
    os.chmod(reports, 0o1733)
    for name in names:
        os.environ[name] += f":log_path={reports}/report"
    return reports


def sanitizer_failures(reports):
    """The sanitizers' reports in REPORTS, each a failure; removes them."""
    if reports is None:
        return []
    failures = []
    for name in sorted(os.listdir(reports)):
        with open(os.path.join(reports, name), encoding="utf-8", errors="replace") as report:
            failures.append(f"sanitizer report {name}:\n{report.read()[:4000]}")
    shutil.rmtree(reports)
    return failures


def first_id(case):
    return FIRST_GAME_ID + IDS_A_CASE * list(CASES).index(case)


def main():
    socket_activate, server_program, game, real_game, case, *options = sys.argv[1:]
    if os.geteuid() == 0:
        options += ["--first-id", hex(first_id(case))]
    else:
        options.append("--same-user")
    with tempfile.TemporaryDirectory() as directory:
        if case == "private-folder":
            # The programs as a clone in a folder of mode 0700 holds them.
            private = os.path.join(directory, "private")
            os.mkdir(private, 0o700)
            server_program, game, real_game = (shutil.copy2(path, private)
                                               for path in (server_program, game, real_game))
        with folder_for_games() as games_folder:
            if case == "options":
                return options_table(socket_activate, server_program,
                                     readable_copy(game, games_folder), options)
            served = readable_copy(real_game if CASES[case][1] else game, games_folder)
            return serve(socket_activate, server_program, served, directory, case, options)


def serve(socket_activate, server_program, game, directory, case, options):
    """Plays CASE against the server serving GAME; gives the exit status."""
    play, _, ipv6, case_options = CASES[case]
    if ipv6 == "native" and os.geteuid() == 0:
        own_ipv6_network()
    if play is start_failure:
        # Where the games' users cannot reach it.
        game = shutil.copy(game, os.path.join(directory, "game"))
    reports = sanitizer_reports()
    server = Server(socket_activate, server_program, game, directory, options + case_options,
                    ipv6, careless_parent=play is game_processes and os.geteuid() == 0,
                    log_pipe=play is log_full)
    failures = []
    try:
        failures += play(server, options + case_options) if play is game_processes \
            else play(server)
    except OSError as error:
        failures.append(f"{type(error).__name__}: {error}")
    finally:
        failures += server.terminate()
    statuses = server.statuses()
    unknown = sorted(set(statuses.values()) - {0, 1, 2})
    if unknown:
        failures.append(f"games ended with statuses {unknown}")
    ended = server.ended()
    unlogged = server.seen - set(ended) - set(server.not_started())
    # A server killed without warning logs no more.
    if unlogged and server.process.returncode != -signal.SIGKILL:
        failures.append(f"games whose end is not logged: {sorted(unlogged)}")
    # Each game has one line, at its end, that says all of it.
    unclear = [line for line in ended.values() if not GAME_END.match(line)]
    if unclear:
        failures.append(f"game lines that do not say how and when the game ended: {unclear}")
    failures += sanitizer_failures(reports)
    if failures:
        print(server.server_log())
    return report(f"{case}: {len(ended)} games served on port {server.port}", failures)


if __name__ == "__main__":
    sys.exit(main())
