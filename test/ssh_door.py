#!/usr/bin/env python3
"""The door for players who come in over SSH, as a host sets it up: the
package installed in a container booted with systemd as PID 1 (manager.py),
the door's own sshd enabled as the README says, the account `play` the
package made, the shipped service taking the door's PROXY headers, and
players using OpenSSH's own client from the container's network, or from a
bridge of the test's own for the floods, on a pseudo-terminal where they
play.

Usage: ssh_door.py PACKAGE_DIR CASE

CASE is one of CASES. Needs what manager.py needs, and OpenSSH's client here.
"""
import contextlib
import json
import os
import re
import resource
import select
import selectors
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
SSH_UNIT = "hex-duel-revenge-ssh.service"
DOOR_KEY = "/var/lib/hex-duel-revenge-ssh/etc/ssh/ssh_host_ed25519_key.pub"
# Where the door connects from, which the shipped service takes PROXY headers from.
DOOR_ADDRESS = "127.0.0.2"
# The door's own sshd, and the host's.
SSH_PORT = 2222
HOST_SSH_PORT = 22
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

    def __init__(self, host, address="127.0.0.1"):
        self.host = host
        self.address = address
        box = host.box
        self.host_sshd = box.run("systemctl", "show", "-P", "MainPID", "ssh.service").stdout
        box.run("systemctl", "enable", "--now", SSH_UNIT)
        self.work = tempfile.mkdtemp(prefix="hex-ssh-")
        self.known_hosts = os.path.join(self.work, "known_hosts")
        with open(self.known_hosts, "w", encoding="ascii") as known:
            # OpenSSH names a host on port 22 by its address alone.
            for name, port in ((f"[{address}]:{SSH_PORT}", SSH_PORT),
                               (address, HOST_SSH_PORT)):
                known.write(f"{name} {self.host_key(port)}\n")
        self.wait_for_sshd()

    def host_key(self, port):
        """The public key the sshd on PORT shows, as the container holds it."""
        path = DOOR_KEY if port == SSH_PORT else "/etc/ssh/ssh_host_ed25519_key.pub"
        with open(self.host.box.path(path), encoding="ascii") as public:
            return " ".join(public.read().split()[:2])

    def wait_for_sshd(self, port=SSH_PORT):
        """sshd answers a moment after its unit has started."""
        deadline = time.monotonic() + CLIENT_SECONDS
        while True:
            try:
                with socket.create_connection((self.address, port), timeout=5) as probe:
                    if probe.recv(4) == b"SSH-":
                        return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError(f"no sshd answers on port {port}")
            time.sleep(0.1)

    def command(self, source, *options, program="ssh", port=SSH_PORT):
        """PROGRAM (ssh, sftp or scp) run by a player from SOURCE with OPTIONS."""
        return [program, "-F", "/dev/null", "-o", "BatchMode=yes",
                "-o", f"UserKnownHostsFile={self.known_hosts}",
                "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes",
                "-o", "IdentitiesOnly=yes", "-o", "IdentityFile=none",
                "-o", "ControlPath=none", "-o", f"BindAddress={source}",
                "-o", f"Port={port}", *options]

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
    """sshd holds at most eight connections at once from one network (here
    one address of it) that have not logged in, and still greets other
    networks."""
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
        other = ssh_banner("127.0.1.31")
        if not other:
            failures.append("sshd did not greet another network")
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


def run(door, source, *arguments, program="ssh", stdin=b"", port=SSH_PORT):
    """PROGRAM (door.command()) run to its end, without a terminal."""
    return subprocess.run(door.command(source, *arguments, program=program, port=port),
                          input=stdin, capture_output=True, timeout=CLIENT_SECONDS, check=False)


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

# The account's own way in, as someone already on the host tries it: who runs
# what, on a terminal of its own, and the door's words that show the door,
# not a shell, was what started.
NOT_SSH = "hex-duel-revenge-connect: SSH_CONNECTION does not say where the player is"
NO_COMMAND = "hex-duel-revenge-connect: this account only plays the game; it runs no other command"
NOT_DOORS_SSHD = ("hex-duel-revenge-connect: plays only for the SSH door's own sshd "
                  "(hex-duel-revenge-ssh.service)")
LOCAL_USER = "visitor"
ACCOUNT_TRIES = [
    (LOCAL_USER, ["su", "play", "-c", "id"], NO_COMMAND),
    (LOCAL_USER, ["su", "-", "play"], NOT_SSH),
    (LOCAL_USER, ["su", "-s", "/bin/sh", "play", "-c", "id"], NO_COMMAND),
    # su keeps the environment, where the user may name any address.
    (LOCAL_USER, ["env", "SSH_CONNECTION=198.18.4.7 50000 127.0.0.1 2222", "su", "play"],
     NOT_DOORS_SSHD),
    # A console's getty runs login as root, which asks play's password.
    ("root", ["login", "play"], NOT_SSH),
]
# What su and login say when they refuse.
REFUSALS = (b"Authentication failure", b"Login incorrect")
# What a shell run as play would show.
SHELL_SHOWS = re.compile(r"uid=\d+\(play\)")


def on_terminal(host, user, command, seconds=20):
    """COMMAND run as USER inside the container on a pseudo-terminal of its
    own, as in a login session, the empty password typed if one is asked;
    gives what the terminal showed."""
    master, slave = os.openpty()
    inside = ["nsenter", "-t", str(host.box.leader), "-a", *container.INSIDE_ENV,
              "setpriv", "--reuid", user, "--regid", user, "--init-groups", "--",
              *command] if user != "root" else \
        ["nsenter", "-t", str(host.box.leader), "-a", *container.INSIDE_ENV, *command]
    process = subprocess.Popen(inside, stdin=slave, stdout=slave, stderr=slave,
                               start_new_session=True)
    os.close(slave)
    shown = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not select.select([master], [], [], deadline - time.monotonic())[0]:
            break
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        shown += data
        # Asked a password, the empty one is typed; a refusal is the end.
        if shown.endswith(b"Password: "):
            os.write(master, ENTER.encode())
        if any(refusal in shown for refusal in REFUSALS):
            break
    process.kill()
    process.wait()
    os.close(master)
    return shown.decode(errors="replace")


def account_tries(host, expect):
    """Failures of each way into the account: EXPECT(words, shown) says
    what is wrong with what one showed, or None."""
    failures = []
    for user, command, words in ACCOUNT_TRIES:
        shown = on_terminal(host, user, command)
        print(f"{user}$ {' '.join(command)}: {shown.strip()!r}")
        if SHELL_SHOWS.search(shown):
            failures.append(f"{user}$ {' '.join(command)} gave a shell: {shown!r}")
        wrong = expect(words, shown)
        if wrong:
            failures.append(f"{user}$ {' '.join(command)}: {wrong}")
    return failures


def account(door):
    """su, su -, su with a shell of one's own, su with an address of one's
    own and a console's login all reach the door, which refuses each outside
    the door's sshd: the game or nothing, never a shell."""
    host = door.host
    host.box.run("useradd", "--create-home", LOCAL_USER)
    return account_tries(host, lambda words, shown: None if words in shown
                         else f"the door did not answer: {shown!r}")


def shadow_entry(host):
    entry = host.box.run("getent", "shadow", "play", check=False).stdout.strip()
    return entry.split(":") if entry else None


def removed(door):
    """Once the package is removed, the account is locked, expired and
    without a shell, so nobody logs in as play anywhere: ssh to the door's
    port finds nothing listening, the host's own sshd lets play nowhere, and
    su and login fail. Installed again, the account is the door's again. A
    purge deletes the account and the door's keys."""
    host = door.host
    host.box.run("useradd", "--create-home", LOCAL_USER)
    host.box.run("apt-get", "remove", "-y", "hex-duel-revenge")
    failures = []
    entry = shadow_entry(host)
    shell = host.box.run("getent", "passwd", "play", check=False).stdout.strip().split(":")[-1]
    if entry is None or not entry[1].startswith("!") or entry[7] in ("", None):
        failures.append(f"after remove, play's shadow entry is {entry}")
    if shell != "/usr/sbin/nologin":
        failures.append(f"after remove, play's shell is {shell!r}")
    for port in (SSH_PORT, HOST_SSH_PORT):
        tried = run(door, "127.0.0.40", "-tt", AT, port=port)
        print(f"ssh -p {port} {AT} after remove: exit {tried.returncode}, "
              f"{tried.stderr.decode(errors='replace').strip()!r}")
        if tried.returncode != 255 or tried.stdout or (
                port == HOST_SSH_PORT and b"Permission denied" not in tried.stderr):
            failures.append(f"ssh -p {port} after remove: exit {tried.returncode}, "
                            f"{tried.stdout!r} {tried.stderr!r}")
    failures += account_tries(host, lambda words, shown: None if words not in shown
                              else f"the door still answers: {shown!r}")
    # Installed again, the account is the door's again: its shell, an empty
    # password, no expiry.
    host.box.install(host.deb)
    entry = shadow_entry(host)
    shell = host.box.run("getent", "passwd", "play", check=False).stdout.strip().split(":")[-1]
    if entry is None or entry[1] != "" or entry[7] != "" or shell != CONNECTOR:
        failures.append(f"installed again, play is {entry} with shell {shell!r}")
    host.box.run("apt-get", "remove", "-y", "hex-duel-revenge")
    host.box.run("apt-get", "purge", "-y", "hex-duel-revenge")
    if host.box.run("getent", "passwd", "play", check=False).returncode == 0:
        failures.append("after purge, the account play is still there")
    if os.path.lexists(host.box.path("/var/lib/hex-duel-revenge-ssh")):
        failures.append("after purge, the door's keys are still there")
    return failures


def sshd_state(host):
    """The host's own sshd as it stands: its main process and its files."""
    files = host.box.run("sh", "-c", "cd /etc/ssh && find . -type f | sort | xargs sha256sum")
    pid = host.box.run("systemctl", "show", "-P", "MainPID", "ssh.service").stdout
    return pid, files.stdout


def own_sshd(door):
    """The door's sshd runs apart from the host's: keys of its own, made on
    its first start; the host's sshd keeps its process, its files and its
    refusal of play; and players play on through the door while the host's
    sshd is stopped, and while the door's own restarts."""
    host = door.host
    failures = []
    before = sshd_state(host)
    if before[0] != door.host_sshd:
        failures.append(f"the host's sshd was {door.host_sshd}, is {before[0]}")
    if door.host_key(SSH_PORT) == door.host_key(HOST_SSH_PORT):
        failures.append("the door's sshd has the host's own key")
    listening = host.box.run("ss", "-Htlnp").stdout
    for port in (SSH_PORT, HOST_SSH_PORT):
        if f":{port} " not in listening:
            failures.append(f"nothing listens on {port}:\n{listening}")
    administrator = run(door, "127.0.0.41", AT, "id", port=HOST_SSH_PORT)
    if administrator.returncode != 255 or administrator.stdout \
            or b"Permission denied" not in administrator.stderr:
        failures.append(f"the host's own sshd let play in: {administrator.stdout!r} "
                        f"{administrator.stderr!r}")
    # A game in progress through the door while both sshd are stopped: the
    # host's takes /run/sshd away, the door's leaves the sessions be.
    player = Player(door.command("127.0.0.42", "-tt", AT))
    player.read_until(1)
    host.box.run("systemctl", "stop", "ssh.service")
    host.box.run("systemctl", "restart", SSH_UNIT)
    door.wait_for_sshd()
    other = Player(door.command("127.0.0.43", "-tt", AT))
    shown = other.play(MERLIN_TO_DAY)
    failures += [f"a player with the host's sshd stopped: {failure}"
                 for failure in shown_differs(other.shown, shown)]
    other.type(CTRL_D)
    other.finish()
    expected = player.play(MERLIN_TO_DAY)
    failures += [f"a game across the door's restart: {failure}"
                 for failure in shown_differs(player.shown, expected)]
    player.type(CTRL_D)
    player.finish()
    host.box.run("systemctl", "start", "ssh.service")
    after = sshd_state(host)
    if after[1] != before[1]:
        failures.append(f"the host's /etc/ssh changed:\n{before[1]}\n{after[1]}")
    return failures + host.service_failures()


MERLIN_TO_DAY = named("Merlin", "Merlin")


# The floods, on a bridge of the test's own: the host, the bridge's side
# where flooders and players are, and the networks they come from.
HOST_ADDRESS = "198.18.4.1"
HOST_ADDRESS6 = "2001:db8:4::1"
BRIDGE_ADDRESS = "198.18.4.254"
PREFIX, PREFIX6 = 15, 32
# Sources that hold every connection that sshd lets them hold before
# logging in, and open another as soon as one is closed: (sources, how many
# each holds), by case.
FLOODS = {
    "flood-ipv4-block": ([f"198.18.4.{10 + n}" for n in range(32)], 8),
    "flood-ipv6-block": ([f"2001:db8:4::{10 + n:x}" for n in range(32)], 8),
    # Two each are already twice sshd's bound in all.
    "flood-many-blocks": ([f"198.19.{n}.1" for n in range(256)], 2),
}
# A real player from elsewhere tries every 2 s for 40 s, a whole game each
# time, from an address of its own each time as players of one network do.
TRIES = 20
TRY_SPACING = 2.0
PLAYER_SOURCES = {
    "flood-ipv6-block": [f"2001:db8:5::{10 + n:x}" for n in range(TRIES)],
}
DEFAULT_PLAYER_SOURCES = [f"198.18.5.{10 + n}" for n in range(TRIES)]
# How soon a flooder opens again a connection that sshd closed.
REOPEN_SECONDS = 0.25
# sshd's bound on connections not yet logged in, in all.
MAX_STARTUPS = 128
SHARE_GOAL = 0.95
WHOLE_GAME = named("Merlin", "Merlin") + [key("0" + ENTER), out(ENDING)]


class Flood:
    """Connections from SOURCES, HELD from each, to the door's sshd, that
    never log in; each one closed is opened again after REOPEN_SECONDS. Runs
    in a thread of its own until stopped; counts how many sshd greeted at
    most at once."""

    def __init__(self, address, sources, held):
        self.address = address
        self.slots = [source for source in sources for _ in range(held)]
        self.stopping = threading.Event()
        self.greeted_at_most = 0
        self.opened = 0
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _open(self, selector, source):
        family = socket.AF_INET6 if ":" in source else socket.AF_INET
        client = socket.socket(family, socket.SOCK_STREAM)
        client.setblocking(False)
        client.bind((source, 0))
        client.connect_ex((self.address, SSH_PORT))
        selector.register(client, selectors.EVENT_READ, [source, False])
        self.opened += 1

    def _run(self):
        selector = selectors.DefaultSelector()
        reopen = [(0.0, source) for source in self.slots]
        greeted = 0
        while not self.stopping.is_set():
            now = time.monotonic()
            due = [source for at, source in reopen if at <= now]
            reopen = [(at, source) for at, source in reopen if at > now]
            for source in due:
                self._open(selector, source)
            for handle, _ in selector.select(0.05):
                client, state = handle.fileobj, handle.data
                try:
                    data = client.recv(256)
                except OSError:
                    data = b""
                # sshd tells a connection it drops so before closing it.
                if data.startswith(b"SSH-") and not state[1]:
                    state[1] = True
                    greeted += 1
                    self.greeted_at_most = max(self.greeted_at_most, greeted)
                if not data:
                    greeted -= state[1]
                    selector.unregister(client)
                    client.close()
                    reopen.append((time.monotonic() + REOPEN_SECONDS, state[0]))
        for handle in list(selector.get_map().values()):
            handle.fileobj.close()
        selector.close()

    def stop(self):
        self.stopping.set()
        self.thread.join()


def flooded(door, case):
    """While the flood of CASE holds sshd's connections, a real player from
    elsewhere tries every 2 s for 40 s: how many tries got a whole game, and
    the host's own sshd still greets its administrators."""
    sources, held = FLOODS[case]
    address = door.address
    at = f"play@{address}"
    players = PLAYER_SOURCES.get(case, DEFAULT_PLAYER_SOURCES)
    failures = []
    results = {}

    def one(number):
        player = Player(door.command(players[number], "-tt", at))
        expected = player.play(WHOLE_GAME)
        status, errors, _ = player.finish()
        results[number] = (player.shown == expected and status == 0, player.shown, errors)

    flood = Flood(address, sources, held)
    tries = []
    try:
        time.sleep(2)
        started = time.monotonic()
        for number in range(TRIES):
            time.sleep(max(0.0, started + number * TRY_SPACING - time.monotonic()))
            tries.append(threading.Thread(target=one, args=(number,)))
            tries[-1].start()
        administrators = ssh_greets(address, HOST_SSH_PORT, players[0])
        for thread in tries:
            thread.join()
    finally:
        flood.stop()
    played = sum(result[0] for result in results.values())
    print(f"{case}: {len(sources)} sources holding up to {held} each "
          f"({flood.opened} connections opened, at most {flood.greeted_at_most} greeted at once): "
          f"{played} of {TRIES} tries played")
    for number, (whole, shown, errors) in sorted(results.items()):
        if not whole:
            print(f"  try {number}: {shown[-120:]!r} {errors.strip()!r}")
    if not administrators:
        failures.append("the host's own sshd did not greet its administrators during the flood")
    if flood.greeted_at_most > MAX_STARTUPS:
        failures.append(f"sshd greeted {flood.greeted_at_most} flooders' connections at once, "
                        f"beyond {MAX_STARTUPS}")
    # Many networks together fill MaxStartups, which only bounds what they
    # hold; one network alone leaves room for the rest.
    if case == "flood-many-blocks":
        return failures
    if played < SHARE_GOAL * TRIES:
        failures.append(f"only {played} of {TRIES} tries played")
    return failures + door.host.service_failures()


def ssh_greets(address, port, source):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    try:
        with socket.socket(family) as client:
            client.settimeout(5)
            client.bind((source, 0))
            client.connect((address, port))
            received, _ = receive(client, 4, 5)
            return received == b"SSH-"
    except OSError:
        return False


def flood_network(case):
    """The bridge of the flood cases, with the flooders' and players'
    addresses on its side."""
    network = container.Network(f"hex-ssh-{os.getpid()}",
                                address=f"{BRIDGE_ADDRESS}/{PREFIX}")
    try:
        sources = FLOODS[case][0] + PLAYER_SOURCES.get(case, DEFAULT_PLAYER_SOURCES)
        commands = "".join(
            f"addr add {source}/{PREFIX6} dev {network.bridge} nodad\n" if ":" in source
            else f"addr add {source}/{PREFIX} dev {network.bridge}\n" for source in sources)
        subprocess.run(["ip", "-n", network.name, "-batch", "-"], input=commands.encode(),
                       check=True)
    except BaseException:
        network.remove()
        raise
    return network


CASES = {
    "play": play,
    "refused": refused,
    "per-address": per_address,
    "account": account,
    "removed": removed,
    "own-sshd": own_sshd,
    **{case: (lambda door, case=case: flooded(door, case)) for case in FLOODS},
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
    # The floods hold a socket for each of their connections.
    _, most = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (most, most))
    started = time.monotonic()
    failures = []
    try:
        # A block of game users apart from those of the manager's cases.
        first_id = FIRST_ID - (64 + list(CASES).index(case)) * ID_BLOCK
        with contextlib.ExitStack() as stack:
            bridge, address = None, "127.0.0.1"
            if case in FLOODS:
                network = stack.enter_context(flood_network(case))
                bridge = container.Bridge(network, f"{HOST_ADDRESS}/{PREFIX}")
            host = stack.enter_context(Host(deb, None, f"{run_tag.NAME}ssh-{case}", first_id, bridge))
            if case in FLOODS:
                host.box.run("ip", "addr", "add", f"{HOST_ADDRESS6}/{PREFIX6}", "dev", "host0",
                             "nodad")
                address = HOST_ADDRESS6 if ":" in FLOODS[case][0][0] else HOST_ADDRESS
            door = Door(host, address)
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
