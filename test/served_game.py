#!/usr/bin/env python3
"""Serves the game the way its socket unit does, one game per connection with
the connection as its standard input and output, and plays it over TCP.

Usage: served_game.py SOCKET_ACTIVATE LAUNCH GAME SERVICE CASE

The server is SOCKET_ACTIVATE (systemd-socket-activate), listening on a free
port of 127.0.0.1. Each game is started through LAUNCH (launch.cpp), which reports its exit
status in a file named after its process, so that every game's end is seen.
A player who leaves must end the game with a status that SERVICE, the
service unit, counts as a success.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

from e2e import ASK_NAME, BANNER, DAY, ENDING, STORY, naming, report, wait_or_kill

START = BANNER + STORY
WHOLE_GAME = START + naming("Merlin") + DAY + ENDING

CLIENTS = 50
# A client that closes at a prompt: what it types, and all it reads first.
PROMPTS = [
    ("", START + ASK_NAME),
    ("Merlin\n", START + naming("Merlin")),
    ("Merlin\ny\n", START + naming("Merlin") + DAY),
]
# Story characters a client reads before it hangs up: a few pauses' worth.
STORY_READ = 5
HANG_UP_SECONDS = 1.0

SOCKET_SECONDS = 20
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")
POLL_SECONDS = 0.01


def success_statuses(service):
    """The exit statuses the service unit takes for a success."""
    statuses = {0}
    with open(service, encoding="utf-8") as unit:
        for line in unit:
            if line.startswith("SuccessExitStatus="):
                statuses.update(int(word) for word in line.split("=", 1)[1].split())
    return statuses


def wait_for(condition, seconds):
    """Polls `condition` until it holds or `seconds` have passed."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(POLL_SECONDS)


class Server:
    """systemd-socket-activate serving GAME, handed a listening socket that is
    already bound, so that the port is free and clients can connect at once."""

    def __init__(self, socket_activate, launch, game, directory):
        self.game = os.path.realpath(game)
        self.reports = os.path.join(directory, "reports")
        os.mkdir(self.reports)
        # Every process of a served game carries this in its environment,
        # which finds them even once their parent is gone.
        self.marker = f"HEX_SERVED_GAME={self.reports}"
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(CLIENTS)
        self.port = listener.getsockname()[1]
        self.log = open(os.path.join(directory, "server.log"), "w+b")
        # The server hands its children none of its environment but what it
        # is told to, and a sanitized build needs its options.
        passed = [f"--setenv={name}" for name in SANITIZER_OPTIONS if name in os.environ]
        # The listening socket comes in as standard input; the shell moves it
        # to descriptor 3, where handed-over sockets start, and names itself in
        # LISTEN_PID, since exec makes its process the server's.
        self.process = subprocess.Popen(
            ["/bin/sh", "-c", 'exec 3<&0 0</dev/null; LISTEN_FDS=1 LISTEN_PID=$$ exec "$@"', "sh",
             socket_activate, "--inetd", "--accept", f"--setenv={self.marker}", *passed,
             "/bin/sh", "-c", 'exec "$0" "$1/$$" "$2"', launch, self.reports, self.game],
            stdin=listener, stdout=self.log, stderr=subprocess.STDOUT)
        listener.close()

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=SOCKET_SECONDS)

    def statuses(self):
        """The exit status of every game that has ended, by launcher process."""
        ended = {}
        for name in os.listdir(self.reports):
            with open(os.path.join(self.reports, name), encoding="ascii") as launched:
                line = launched.read()
            # wall_ns user_us system_us child_maxrss_kib launcher_maxrss_kib status
            if line.endswith("\n"):
                ended[name] = int(line.split()[5])
        return ended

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

    def games_running(self):
        return sum(1 for exe in self.processes().values() if exe == self.game)

    def stop(self):
        """Stops the server; gives what failed to stop with it."""
        failures = []
        self.process.terminate()
        if wait_or_kill(self.process, 5):
            failures.append("the server did not stop when asked")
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

    def server_log(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")


def receive(client, size):
    """Reads up to `size` bytes, or until the game closes the connection."""
    received = bytearray()
    while len(received) < size:
        chunk = client.recv(size - len(received))
        if not chunk:
            break
        received += chunk
    return bytes(received)


def many_clients(server):
    """Clients that all connect before any plays, so that their games run side
    by side, then each play a whole game."""
    failures = []
    clients = [server.connect() for _ in range(CLIENTS)]
    running = wait_for(lambda: server.games_running() >= CLIENTS, SOCKET_SECONDS)
    if not running:
        failures.append(f"{server.games_running()} games running at once, expected {CLIENTS}")
    for client in clients:
        client.sendall(b"Merlin\ny\n0\n")
    expected = WHOLE_GAME.encode()
    for number, client in enumerate(clients):
        with client:
            received = receive(client, len(expected) + 1)
        if received != expected:
            failures.append(f"client {number} got:\n{received!r}")
    statuses = wait_for(lambda: len(server.statuses()) >= CLIENTS and server.statuses(),
                        SOCKET_SECONDS) or server.statuses()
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
        statuses = wait_for(lambda: len(server.statuses()) > number and server.statuses(),
                            SOCKET_SECONDS) or server.statuses()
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
    statuses = wait_for(server.statuses, SOCKET_SECONDS) or {}
    ended = time.monotonic() - closed
    if list(statuses.values()) != [2]:
        failures.append(f"exit statuses {list(statuses.values())}, expected [2]")
    print(f"the game ended {ended * 1000:.0f} ms after the hang-up")
    if ended > HANG_UP_SECONDS:
        failures.append(f"the game ended {ended:.3f} s after the hang-up")
    left = server.left_behind(HANG_UP_SECONDS)
    if left:
        failures.append(f"processes left after the game ended: {left}")
    return failures


CASES = {"many-clients": many_clients, "closed-at-prompt": closed_at_prompt, "hang-up": hang_up}


def main():
    socket_activate, launch, game, service, case = sys.argv[1:]
    with tempfile.TemporaryDirectory() as directory:
        server = Server(socket_activate, launch, game, directory)
        failures = []
        try:
            failures += CASES[case](server)
        except OSError as error:
            failures.append(f"{type(error).__name__}: {error}")
        finally:
            failures += server.stop()
        failed = sorted(set(server.statuses().values()) - success_statuses(service))
        if failed:
            failures.append(f"the service takes exit statuses {failed} for failures")
        if failures:
            print(server.server_log())
        return report(f"{case}: {len(server.statuses())} games served on port {server.port}",
                      failures)


if __name__ == "__main__":
    sys.exit(main())
