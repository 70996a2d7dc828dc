#!/usr/bin/env python3
"""The door for players who come in over SSH, as a host sets it up: the
package installed in a container booted with systemd as PID 1 (manager.py),
the account `play` made and sshd given the shipped settings as the
documentation says, the shipped service taking the door's PROXY headers,
and players using OpenSSH's own client from the container's network, on a
pseudo-terminal where they play.

Usage: ssh_door.py PACKAGE_DIR CASE

CASE is one of CASES. Needs what manager.py needs, and OpenSSH's client here.
"""
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import container
from e2e import ASK_NAME, DAY, ENDING, report
from manager import FIRST_ID, ID_BLOCK, SERVICE, SOCKET_UNIT, START, Host, receive
from package import package_file
import run_tag
from terminal import CTRL_D, ENTER, OPENING, follow, key, named, out, shown_differs

CONNECTOR = "/usr/libexec/hex-duel-revenge/hex-duel-revenge-connect"
EXAMPLE = "/usr/share/doc/hex-duel-revenge/examples/sshd-play.conf"
SSHD_DROP_IN = "/etc/ssh/sshd_config.d/hex-duel-revenge.conf"
# Where the door connects from, which the shipped service takes PROXY headers from.
DOOR_ADDRESS = "127.0.0.2"
SSH_PORT = 22
# How long a client may take for what a case asks; far more than any needs.
CLIENT_SECONDS = 60
# The player's ssh is to end this soon after the game has.
END_SECONDS = 1.0
# How the server logs a game, and how it ended.
GAME = re.compile(r"game \d+ for (\S+) ")
GAME_ENDED = re.compile(r"game \d+ for (\S+) ended with status (\d+)")


class Door:
    """The host's SSH door set up as the README says, and OpenSSH's client
    for it, which trusts the container's host key and nothing of this
    machine's own configuration."""

    def __init__(self, host):
        self.host = host
        box = host.box
        box.run("useradd", "--system", "--home-dir", "/", "--shell", "/bin/sh", "play")
        box.run("passwd", "-d", "play")
        box.run("cp", EXAMPLE, SSHD_DROP_IN)
        box.run("sshd", "-t")
        box.run("systemctl", "reload", "ssh")
        self.work = tempfile.mkdtemp(prefix="hex-ssh-")
        with open(box.path("/etc/ssh/ssh_host_ed25519_key.pub"), encoding="ascii") as public:
            host_key = " ".join(public.read().split()[:2])
        self.known_hosts = os.path.join(self.work, "known_hosts")
        with open(self.known_hosts, "w", encoding="ascii") as known:
            known.write(f"127.0.0.1 {host_key}\n")
        self._wait_for_sshd()

    def _wait_for_sshd(self):
        """sshd re-executes itself on reload, and listens again a moment later."""
        deadline = time.monotonic() + CLIENT_SECONDS
        while True:
            try:
                with socket.create_connection(("127.0.0.1", SSH_PORT), timeout=5) as probe:
                    if probe.recv(4) == b"SSH-":
                        return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("sshd does not answer after its reload")
            time.sleep(0.1)

    def command(self, source, *options, program="ssh"):
        """PROGRAM (ssh, sftp or scp) run by a player from SOURCE with OPTIONS."""
        return [program, "-F", "/dev/null", "-o", "BatchMode=yes",
                "-o", f"UserKnownHostsFile={self.known_hosts}",
                "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes",
                "-o", "IdentitiesOnly=yes", "-o", "IdentityFile=none",
                "-o", "ControlPath=none", "-o", f"BindAddress={source}", *options]

    def remove(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def log(self):
        return self.host.box.journal("-u", SERVICE)

    def ends_of(self, address, count=1, seconds=10):
        """How the games from ADDRESS ended, once COUNT have: their statuses
        and the times (time.time()) the server logged them."""
        deadline = time.monotonic() + seconds
        while True:
            ends = []
            for line in self.host.box.journal("-u", SERVICE, "-o", "json").splitlines():
                entry = json.loads(line)
                found = GAME_ENDED.search(str(entry.get("MESSAGE")))
                if found and found.group(1) == address:
                    ends.append((int(found.group(2)),
                                 int(entry["__REALTIME_TIMESTAMP"]) / 1e6))
            if len(ends) >= count or time.monotonic() > deadline:
                return ends
            time.sleep(0.2)


class Player:
    """OpenSSH's client on a pseudo-terminal of its own, as a player runs it:
    what the terminal shows, and the client's own words on standard error."""

    def __init__(self, arguments, environment=None):
        master, slave = os.openpty()
        self.master = master
        self.client = subprocess.Popen(arguments, stdin=slave, stdout=slave,
                                       stderr=subprocess.PIPE, start_new_session=True,
                                       env=environment)
        os.close(slave)
        self.shown = b""
        self.ended_at = None

    def read_until(self, size, seconds=CLIENT_SECONDS):
        """Reads what the terminal shows until SIZE bytes, SECONDS passing or
        the client's end; gives whether the client has ended."""
        deadline = time.monotonic() + seconds
        while len(self.shown) < size:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                return False
            try:
                data = os.read(self.master, 65536)
            except OSError:  # every end of the terminal is closed: the client has gone
                data = b""
            if not data:
                return True
            self.shown += data
        return False

    def type(self, keys):
        """Types text, a key at a time."""
        for typed in keys.encode():
            os.write(self.master, bytes([typed]))

    def play(self, steps):
        """Goes through STEPS (terminal.py's); gives what the terminal was to
        show. A client whose terminal shows something else is ended."""
        expected = follow(self, steps)
        self.read_until(len(expected))
        if self.shown != expected:
            self.client.kill()
        return expected

    def finish(self):
        """Reads to the client's end; gives its exit status, its standard
        error, and the time (time.time()) of its end."""
        deadline = time.monotonic() + CLIENT_SECONDS
        while not self.read_until(len(self.shown) + 1, deadline - time.monotonic()) \
                and time.monotonic() < deadline:
            pass
        ended = time.time()
        try:
            status = self.client.wait(CLIENT_SECONDS)
        except subprocess.TimeoutExpired:
            self.client.kill()
            status = self.client.wait()
        errors = self.client.stderr.read().decode(errors="replace")
        self.client.stderr.close()
        os.close(self.master)
        return status, errors, ended


AT = "play@127.0.0.1"
CLOSED = "Connection to 127.0.0.1 closed.\r\n"
# (player's address, steps, exit status of the game, name)
PLAYS = [
    ("127.0.0.7", named("Мерлин", "Мерлин") + [key("0" + ENTER), out(ENDING)], 0,
     "a whole game, named in Cyrillic"),
    ("127.0.0.8", [out(OPENING), key(CTRL_D)], 1, "Ctrl-D at the name prompt"),
    ("127.0.0.9", named("Merlin", "Merlin") + [key(CTRL_D)], 1, "Ctrl-D at the day prompt"),
]


def play(door):
    """Whole games and games left with Ctrl-D, side by side, played with
    `ssh -tt play@HOST` on a pseudo-terminal: the terminal shows the game's
    exact bytes as a terminal shows them, the client ends within a second of
    the game, and the server logs each game under its player's own address,
    with its status. Then the game server is stopped."""
    failures = []
    results = {}

    def one(source, steps, name):
        player = Player(door.command(source, "-tt", AT))
        expected = player.play(steps)
        status, errors, ended = player.finish()
        results[name] = (player.shown, expected, status, errors, ended)

    players = [threading.Thread(target=one, args=(source, steps, name))
               for source, steps, _, name in PLAYS]
    for thread in players:
        thread.start()
    for thread in players:
        thread.join()
    for source, _, game_status, name in PLAYS:
        shown, expected, status, errors, ended = results[name]
        failures += [f"{name}: {failure}" for failure in shown_differs(shown, expected)]
        if status != 0 or errors != CLOSED:
            failures.append(f"{name}: ssh exited {status} and said {errors!r}")
        ends = door.ends_of(source)
        if [game for game, _ in ends] != [game_status]:
            failures.append(f"{name}: the games from {source} ended {ends}, "
                            f"not with [{game_status}]:\n{door.log()}")
            continue
        lag = ended - ends[0][1]
        print(f"{name}: ssh ended {lag:.3f} s after the server logged the game's end")
        if lag > END_SECONDS:
            failures.append(f"{name}: ssh ended {lag:.2f} s after the game")
    if DOOR_ADDRESS in GAME.findall(door.log()):
        failures.append(f"games logged under the door's own address:\n{door.log()}")
    return failures + door.host.service_failures() + unavailable(door)


UNAVAILABLE = "The game is not available just now. Please try again later.\r\n"
PER_ADDRESS = 8
# What the server tells a player it refuses for that bound.
TOO_MANY = "Sorry, too many games from your address. Try again when one of them ends.\r\n"


def per_address(door):
    """The server's bound on games from one address holds for players over
    SSH, each counted under their own address: eight play from one, a ninth
    from it is told why it is refused, and a player from another address is
    served meanwhile. sshd's own bound on connections that have
    not logged in holds too."""
    failures = []
    held = [Player(door.command("127.0.0.20", "-tt", AT)) for _ in range(PER_ADDRESS)]
    try:
        for player in held:
            player.read_until(1)
        served = sum(player.shown[:1] == OPENING[:1].encode() for player in held)
        if served != PER_ADDRESS:
            failures.append(f"{served} of {PER_ADDRESS} players from one address were served")
        over = Player(door.command("127.0.0.20", "-tt", AT))
        status, errors, _ = over.finish()
        failures += [f"the ninth player: {failure}"
                     for failure in shown_differs(over.shown, TOO_MANY.encode())]
        if status != 0 or errors != CLOSED:
            failures.append(f"the ninth player: ssh exited {status} and said {errors!r}")
        other = Player(door.command("127.0.0.21", "-tt", AT))
        other.read_until(1)
        if other.shown[:1] != OPENING[:1].encode():
            failures.append(f"a player from another address got {other.shown!r}")
        held.append(other)
    finally:
        for player in held:
            player.client.terminate()
            player.finish()
    return failures + unauthenticated_per_address() + door.host.service_failures()


def ssh_banner(source):
    """A connection to sshd from SOURCE that never logs in, once sshd has
    greeted it; None when sshd closes it instead."""
    client = socket.socket()
    client.settimeout(5)
    client.bind((source, 0))
    client.connect(("127.0.0.1", SSH_PORT))
    received, _ = receive(client, 4, 5)
    if received == b"SSH-":
        return client
    client.close()
    return None


def unauthenticated_per_address():
    """sshd holds at most eight connections at once from one address that
    have not logged in, and still greets other addresses."""
    failures = []
    held = []
    try:
        for _ in range(PER_ADDRESS):
            held.append(ssh_banner("127.0.0.30"))
        if not all(held):
            failures.append(f"sshd greeted {sum(map(bool, held))} of {PER_ADDRESS} connections "
                            "from one address")
        over = ssh_banner("127.0.0.30")
        if over:
            failures.append("sshd greeted a ninth connection from one address that did not log in")
            held.append(over)
        other = ssh_banner("127.0.0.31")
        if not other:
            failures.append("sshd did not greet another address")
        held.append(other)
    finally:
        for client in held:
            if client:
                client.close()
    return failures


def unavailable(door):
    """With the game server stopped, a player is told so in a line, and ssh
    ends with the door's failure."""
    door.host.box.run("systemctl", "stop", SOCKET_UNIT, SERVICE)
    player = Player(door.command("127.0.0.10", "-tt", AT))
    status, errors, _ = player.finish()
    failures = [f"the game stopped: {failure}"
                for failure in shown_differs(player.shown, UNAVAILABLE.encode())]
    if status != 1 or errors != CLOSED:
        failures.append(f"the game stopped: ssh exited {status} and said {errors!r}")
    return failures


def absent(door, path):
    return [] if not os.path.lexists(door.host.box.path(path)) else [f"{path} was made"]


def no_banner(address, port=None, path=None):
    """Failures if a connection to ADDRESS:PORT, or the Unix socket PATH,
    gets the game's banner; a refused forward closes it with nothing."""
    try:
        if path:
            client = socket.socket(socket.AF_UNIX)
            client.connect(path)
        else:
            client = socket.create_connection((address, port), timeout=5)
    except OSError:
        return []
    with client:
        received, _ = receive(client, 1, 5)
    return [f"a forwarded connection got {received!r}"] if received else []


def forwarding_listener(arguments, address, port):
    """Runs ARGUMENTS, an ssh client that forwards ADDRESS:PORT here, until it
    listens (or has gone); gives it."""
    client = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    deadline = time.monotonic() + CLIENT_SECONDS
    while client.poll() is None and time.monotonic() < deadline:
        try:
            socket.create_connection((address, port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    return client


def run(door, source, *arguments, program="ssh", stdin=b""):
    """PROGRAM (door.command()) run to its end, without a terminal."""
    return subprocess.run(door.command(source, *arguments, program=program), input=stdin,
                          capture_output=True, timeout=CLIENT_SECONDS, check=False)


# The game asking for its name, then the end of input: what a client that
# types nothing gets without a terminal.
ASKED = (START + ASK_NAME).encode()


def no_shell(door):
    """A shell, without a terminal: what it is sent is typed into the game."""
    shell = run(door, "127.0.1.1", "-T", AT, stdin=b"echo SHELL-$((6*7)); id\n")
    if not shell.stdout.startswith(ASKED) or b"SHELL-42" in shell.stdout \
            or b"uid=" in shell.stdout:
        return [f"a shell: {shell.stdout!r} {shell.stderr!r}"]
    return []


def no_command(door):
    """Another command gets the game, which reads the end of input."""
    command = run(door, "127.0.1.2", AT, "id")
    if command.stdout != ASKED:
        return [f"ssh {AT} id: {command.stdout!r} {command.stderr!r}"]
    return []


UNIX_TARGET = "/run/hex-ssh-target.sock"


def no_forwarding(door):
    """Every kind of forwarding, each to what would answer: the game's port,
    or a Unix socket that the test listens on. Nothing is carried."""
    failures = []
    target = door.host.box.path(UNIX_TARGET)
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(target)
    os.chmod(target, 0o666)
    listener.listen()
    # From here to the host.
    for source, forward, port in (("127.0.1.3", "127.0.0.1:7101:127.0.0.1:6490", 7101),
                                  ("127.0.1.4", f"127.0.0.1:7102:{UNIX_TARGET}", 7102)):
        client = forwarding_listener(door.command(source, "-N", "-L", forward, AT),
                                     "127.0.0.1", port)
        if client.poll() is not None:
            failures.append(f"-L {forward}: the client ended: {client.stderr.read()!r}")
        failures += [f"-L {forward}: {failure}" for failure in no_banner("127.0.0.1", port)]
        client.kill()
        client.wait()
    client = forwarding_listener(door.command("127.0.1.5", "-N", "-D", "127.0.0.1:7103", AT),
                                 "127.0.0.1", 7103)
    try:
        with socket.create_connection(("127.0.0.1", 7103), timeout=5) as socks:
            # SOCKS4: connect to 127.0.0.1:6490.
            socks.sendall(bytes([4, 1]) + (6490).to_bytes(2, "big")
                          + socket.inet_aton("127.0.0.1") + b"\0")
            reply, _ = receive(socks, 16, 5)
        if reply[1:2] == b"\x5a" or len(reply) > 8:
            failures.append(f"-D: the SOCKS connection was made: {reply!r}")
    except OSError as error:
        failures.append(f"-D: no SOCKS listener: {error}")
    client.kill()
    client.wait()
    # From the host to here, and to the game over the connection itself.
    # The client says that the host refused, rather than only ending, which a
    # connection with no session also does after a while.
    for source, arguments, made in (
            ("127.0.1.6", ["-R", "127.0.0.1:7104:127.0.0.1:6490"], None),
            ("127.0.1.7", ["-R", "/tmp/hex-ssh-remote.sock:127.0.0.1:6490"],
             "/tmp/hex-ssh-remote.sock"),
            ("127.0.1.8", ["-W", "127.0.0.1:6490"], None)):
        forward = run(door, source, "-N", "-o", "ExitOnForwardFailure=yes", *arguments, AT)
        if forward.returncode != 255 or forward.stdout or b"forwarding failed" not in forward.stderr:
            failures.append(f"{' '.join(arguments)}: exited {forward.returncode}, "
                            f"{forward.stdout!r} {forward.stderr!r}")
        if made:
            failures += absent(door, made)
    listener.setblocking(False)
    try:
        listener.accept()
        failures.append("a forward reached the Unix socket")
    except BlockingIOError:
        pass
    listener.close()
    return failures


def no_agent_or_display(door):
    """The agent's and X11's forwarding asked for: the door gets neither."""
    failures = []
    agent_socket = os.path.join(door.work, "agent")
    agent = subprocess.Popen(["ssh-agent", "-D", "-a", agent_socket],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(agent_socket) and time.monotonic() < deadline:
            time.sleep(0.05)
        environment = dict(os.environ, SSH_AUTH_SOCK=agent_socket, DISPLAY="127.0.0.1:99")
        player = Player(door.command("127.0.1.9", "-tt", "-A", "-Y", AT), environment)
        player.read_until(len(OPENING.replace("\n", "\r\n").encode()))
        failures += door_environment(door, "127.0.1.9")
        player.type(CTRL_D)
        player.finish()
    finally:
        agent.kill()
        agent.wait()
    return failures


def no_copies(door):
    """sftp, and scp with either protocol: nothing is copied."""
    failures = []
    local_file = os.path.join(door.work, "upload")
    with open(local_file, "w", encoding="ascii") as upload:
        upload.write("not for the game host\n")
    for source, program, options, remote in (
            ("127.0.1.10", "sftp", ["-b", "-"], "/tmp/hex-sftp"),
            ("127.0.1.11", "scp", [], "/tmp/hex-scp"),
            ("127.0.1.12", "scp", ["-O"], "/tmp/hex-scp-legacy")):
        if program == "sftp":
            copy = run(door, source, *options, AT, program=program,
                       stdin=f"put {local_file} {remote}\n".encode())
        else:
            copy = run(door, source, *options, local_file, f"{AT}:{remote}", program=program)
        if copy.returncode == 0:
            failures.append(f"{program} {' '.join(options)}: exited 0: {copy.stderr!r}")
        failures += absent(door, remote)
    return failures


def refused(door):
    """What the account must not do, each tried with OpenSSH's own clients,
    side by side, since what gets the game waits for its story: a shell,
    another command, every kind of forwarding, agent and X11 forwarding,
    sftp and scp."""
    results = {}
    checks = [no_shell, no_command, no_forwarding, no_agent_or_display, no_copies]

    def one(check):
        try:
            results[check.__name__] = check(door)
        except (OSError, subprocess.SubprocessError) as error:
            results[check.__name__] = [f"{check.__name__}: {type(error).__name__}: {error}"]

    threads = [threading.Thread(target=one, args=(check,)) for check in checks]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    failures = [failure for check in checks for failure in results[check.__name__]]
    return failures + door.host.service_failures()


def door_environment(door, source):
    """Failures if the door that sshd runs for the player from SOURCE was
    handed an agent or a display."""
    environments = []
    for pid in door.host.box.pids_of(CONNECTOR):
        try:
            with open(f"/proc/{pid}/environ", "rb") as environ:
                entries = environ.read().split(b"\0")
        except OSError:  # a door that has just ended
            continue
        variables = dict(entry.decode().split("=", 1) for entry in entries if b"=" in entry)
        if variables.get("SSH_CONNECTION", "").startswith(f"{source} "):
            environments.append(variables)
    if len(environments) != 1:
        return [f"{len(environments)} doors run for {source}"]
    print(f"the door's environment: {sorted(environments[0])}")
    return [f"the door was given {name}" for name in ("SSH_AUTH_SOCK", "DISPLAY")
            if name in environments[0]]


CASES = {
    "play": play,
    "refused": refused,
    "per-address": per_address,
}


def main():
    package_dir, case = sys.argv[1:]
    unable = container.unable()
    if unable is not None:
        return unable
    if not shutil.which("ssh"):
        print("the SSH door's tests need OpenSSH's client: apt-get install -y openssh-client")
        return 1 if os.environ.get("CI", "") not in ("", "false") else container.SKIPPED
    deb = package_file(package_dir)
    started = time.monotonic()
    failures = []
    try:
        # A block of game users apart from those of the manager's cases.
        first_id = FIRST_ID - (64 + list(CASES).index(case)) * ID_BLOCK
        with Host(deb, None, f"{run_tag.NAME}ssh-{case}", first_id) as host:
            door = Door(host)
            try:
                print(f"booted and set up in {time.monotonic() - started:.1f} s")
                failures += CASES[case](door)
            finally:
                door.remove()
    except (OSError, RuntimeError, subprocess.SubprocessError) as error:
        failures.append(f"{type(error).__name__}: {error}")
    return report(f"ssh {case}: {time.monotonic() - started:.1f} s", failures)


if __name__ == "__main__":
    sys.exit(main())
