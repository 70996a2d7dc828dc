#!/usr/bin/env python3
"""The package's whole life as an operator meets it, in a Debian root booted
with systemd as PID 1 (container.py): each unit's state after each step, and
what then answers on the sockets' ports; the players of a game running when
the package is removed; and piuparts over the same root.

Usage: lifecycle.py PACKAGE_DIR CASE

PACKAGE_DIR holds the package (package.py build), CASE one of CASES. Needs
root, systemd-nspawn and debootstrap (piuparts too, for its case); without
them the case is skipped (exit status 77), except in CI, where that is a
failure.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import container
import run_tag
from e2e import ASK_NAME, BANNER, report
from manager import (FIRST_ID, GAME, ID_BLOCK, SERVICE, START, connect, lower_version, receive,
                     served_at_once)
from package import package_file

PACKAGE = "hex-duel-revenge"
UNITDIR = "usr/lib/systemd/system"
ANSWER_SECONDS = 10
# What a player reads after the game's own text when the host goes away:
# one line, as a refusal is.
LINE_BYTES = 200

# What each step leaves each unit the package ships in, as `systemctl
# is-enabled` and `is-active` say: the administrator enables the sockets
# (enabling a service enables its socket, which starts it), and a service
# runs from the first connection its socket hands it. A unit of the package
# missing here fails the run, so that a new one says what its life is.
STEPS = ("install", "enable", "upgrade", "remove", "reinstall", "purge", "install-again")
LIVES = {
    "hex-duel-revenge.socket": [
        ("disabled", "inactive"), ("enabled", "active"), ("enabled", "active"),
        ("masked", "inactive"), ("enabled", "active"), ("", "inactive"),
        ("disabled", "inactive")],
    "hex-duel-revenge.service": [
        ("indirect", "inactive"), ("indirect", "inactive"), ("indirect", "active"),
        ("masked", "inactive"), ("indirect", "inactive"), ("", "inactive"),
        ("indirect", "inactive")],
}
LIVES["hex-duel-revenge-web.socket"] = LIVES["hex-duel-revenge.socket"]
LIVES["hex-duel-revenge-web.service"] = LIVES["hex-duel-revenge.service"]
# The SSH door's sshd, which this life never enables (its sshd is openssh-server's,
# which the container lacks): masked by a removal, forgotten by a purge.
LIVES["hex-duel-revenge-ssh.service"] = [
    ("disabled", "inactive"), ("disabled", "inactive"), ("disabled", "inactive"),
    ("masked", "inactive"), ("disabled", "inactive"), ("", "inactive"),
    ("disabled", "inactive")]
# The sockets the administrator enables, and how each shows it answers.
ENABLED_BY_ADMIN = ("hex-duel-revenge.socket", "hex-duel-revenge-web.socket")


def game_answers(port):
    with socket.create_connection(("127.0.0.1", port), timeout=ANSWER_SECONDS) as client:
        return served_at_once(client, ANSWER_SECONDS)


def page_answers(port):
    with socket.create_connection(("127.0.0.1", port), timeout=ANSWER_SECONDS) as client:
        client.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        return client.recv(16).startswith(b"HTTP/1.1 200")


ANSWERS = {"hex-duel-revenge.socket": game_answers, "hex-duel-revenge-web.socket": page_answers}

# What a purge may leave behind of what the package's life made: apt's and
# dpkg's own records, logs and caches, and the manager's state, but for
# anything that names the package there (deb-systemd-helper's records of its
# units are in /var/lib/systemd).
LEFT_BY_OTHERS = ("/var/lib/apt/", "/var/lib/dpkg/", "/var/cache/", "/var/log/",
                  "/var/lib/systemd/", "/etc/ld.so.cache")
DROP_IN_DIR = f"/etc/systemd/system/{SERVICE}.d"
DROP_IN = f"{DROP_IN_DIR}/first-id.conf"


class Life:
    """A booted container in whose network the calling thread is, and the
    package's files."""

    def __init__(self, box, deb, first_id):
        self.box = box
        self.deb = deb
        self.box.copy_in(deb, "/tmp/package.deb")
        with tempfile.TemporaryDirectory() as directory:
            self.box.copy_in(lower_version(deb, directory), "/tmp/lower.deb")
        listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True,
                                 check=True).stdout
        self.units = sorted(line.split()[-1].rsplit("/", 1)[1] for line in listing.splitlines()
                            if f"./{UNITDIR}/" in line and not line.startswith("d"))
        self.first_id = first_id
        box.enter_network()

    def apt(self, *arguments):
        return self.box.run("apt-get", "-y", *arguments)

    def set_first_id(self):
        """Has the shipped server give its games the case's block of users,
        in a drop-in of the administrator's (DROP_IN), which the package
        leaves alone."""
        shipped = self.box.run("systemctl", "show", "-P", "ExecStart", SERVICE).stdout
        command = shipped.split("argv[]=", 1)[1].split(" ;", 1)[0].split()
        command.insert(1, f"--first-id {self.first_id}")
        self.box.write(DROP_IN,
                       f"[Service]\nExecStart=\nExecStart={' '.join(command)}\n")
        self.box.run("systemctl", "daemon-reload")

    def state(self, unit):
        enabled = self.box.run("systemctl", "is-enabled", unit, check=False).stdout.strip()
        active = self.box.run("systemctl", "is-active", unit, check=False).stdout.strip()
        return enabled, active

    def port(self, unit):
        listen = self.box.run("systemctl", "show", "-P", "Listen", unit, check=False).stdout
        return int(listen.split()[0].rsplit(":", 1)[1]) if listen.strip() else None

    def answers(self, unit, port):
        try:
            return ANSWERS[unit](port)
        except OSError:
            return False

    def paths(self):
        """Every path of the container's own files and folders, with the
        accounts and groups."""
        found = self.box.run("find", "/etc", "/usr", "/var", "/opt", "/srv", "-xdev").stdout
        accounts = {f"{database} {line}" for database in ("passwd", "group")
                    for line in self.box.run("getent", database).stdout.splitlines()}
        return set(found.split("\n")) | accounts


def check_step(life, step, ports):
    """Failures of the units' states after STEP, and of their ports."""
    index = STEPS.index(step)
    failures = []
    for unit in life.units:
        if unit not in LIVES:
            failures.append(f"{unit} has no life in this test: say what each step leaves it in")
            continue
        expected = LIVES[unit][index]
        found = life.state(unit)
        print(f"after {step}: {unit} is {found[0] or 'not found'}, {found[1]}")
        if found != expected:
            failures.append(f"after {step}, {unit} is {found}, expected {expected}")
    for unit, port in ports.items():
        should = LIVES[unit][index][1] == "active"
        if life.answers(unit, port) != should:
            failures.append(f"after {step}, {unit}'s port {port} "
                            + ("does not answer" if should else "answers"))
    return failures


def whole_life(life):
    """Install (a lower version), enable the sockets, upgrade, remove,
    reinstall, purge and install again: each unit's state after each step,
    an enabled socket answering on its port and nothing answering on the port
    of one that is not; the purge leaves nothing behind that the life made."""
    before = life.paths()
    failures = []
    ports = {}
    actions = {
        "install": lambda: life.apt("install", "/tmp/lower.deb"),
        "enable": lambda: life.box.run("systemctl", "enable", "--now", *ENABLED_BY_ADMIN),
        "upgrade": lambda: life.apt("install", "/tmp/package.deb"),
        "remove": lambda: life.apt("remove", PACKAGE),
        "reinstall": lambda: life.apt("install", "/tmp/package.deb"),
        "purge": lambda: life.apt("purge", PACKAGE),
        "install-again": lambda: life.apt("install", "/tmp/package.deb"),
    }
    for step in STEPS:
        actions[step]()
        if step == "install":
            life.set_first_id()
            ports = {unit: life.port(unit) for unit in ENABLED_BY_ADMIN}
        failures += check_step(life, step, ports)
        if step == "purge":
            left = sorted(path for path in life.paths() - before
                          if path not in (DROP_IN_DIR, DROP_IN)
                          and (PACKAGE in path or not path.startswith(LEFT_BY_OTHERS)))
            if left:
                failures.append(f"the purge left {left}")
    return failures


def remove_with_game(life):
    """A game running when the package is removed: its player reads one line
    after the game's own text, the game ends, and nothing is left running."""
    failures = []
    life.apt("install", "/tmp/package.deb")
    life.set_first_id()
    life.box.run("systemctl", "enable", "--now", *ENABLED_BY_ADMIN)
    with connect("127.0.0.1", ANSWER_SECONDS) as player:
        if not served_at_once(player):
            return ["the game did not start"]
        time.sleep(1)
        life.apt("remove", PACKAGE)
        received, _ = receive(player, len(START) + len(ASK_NAME) + LINE_BYTES, ANSWER_SECONDS)
    # served_at_once() took the banner's first byte.
    text = BANNER[:1] + received.decode(errors="replace")
    shown = START + ASK_NAME
    own = 0
    while own < len(text) and own < len(shown) and text[own] == shown[own]:
        own += 1
    said = text[own:]
    print(f"the player read {said!r} after {own} bytes of the game")
    # The line begins on a line of its own: a newline first ends the line of
    # the story that it cuts short.
    line = said[1:] if said.startswith("\n") else said
    if line.count("\n") != 1 or not line.endswith("\n"):
        failures.append(f"the player read {said!r} after the game's own text, not one line")
    games = life.box.pids_of(GAME)
    if games:
        failures.append(f"{len(games)} games still run after the removal")
    for unit in life.units:
        if life.state(unit)[1] != "inactive":
            failures.append(f"{unit} is {life.state(unit)[1]} after the removal")
    return failures


CASES = {"whole-life": whole_life, "remove-with-game": remove_with_game}
PIUPARTS_SECONDS = 600


# Run by piuparts once the package is installed, as an administrator would:
# the purge that follows must remove the links that enabling made.
PIUPARTS_ENABLE = f"""#!/bin/sh
set -e
systemctl enable {' '.join(ENABLED_BY_ADMIN)}
"""


def piuparts(deb):
    """piuparts over the containers' root: installs the package with its
    dependencies, enables its sockets, purges it and fails on anything left
    behind."""
    if not shutil.which("piuparts"):
        print("piuparts is not installed")
        return ["no piuparts"] if os.environ.get("CI", "") not in ("", "false") else None
    root = container.ensure_root()
    with tempfile.TemporaryDirectory() as scripts:
        with open(os.path.join(scripts, "post_install_enable"), "w", encoding="ascii") as script:
            script.write(PIUPARTS_ENABLE)
        os.chmod(os.path.join(scripts, "post_install_enable"), 0o755)
        run = subprocess.run(["piuparts", "--existing-chroot", root, "--mirror", container.MIRROR,
                              "--distribution", container.SUITE, "--scriptsdir", scripts, deb],
                             capture_output=True, text=True, timeout=PIUPARTS_SECONDS,
                             check=False)
    print(run.stdout[-2000:])
    if run.returncode != 0:
        return [f"piuparts exited {run.returncode}:\n{run.stdout[-6000:]}{run.stderr[-2000:]}"]
    return []


def main():
    package_dir, case = sys.argv[1:]
    unable = container.unable()
    if unable is not None:
        return unable
    deb = package_file(package_dir)
    started = time.monotonic()
    failures = []
    try:
        if case == "piuparts":
            failures = piuparts(deb)
            if failures is None:
                return container.SKIPPED
        else:
            # Game users of a block of the case's own, apart from the other
            # container tests' blocks.
            first_id = FIRST_ID - (32 + list(CASES).index(case)) * ID_BLOCK
            with container.Container(f"{run_tag.NAME}life-{case}") as box:
                life = Life(box, deb, first_id)
                failures = CASES[case](life)
    except (OSError, RuntimeError, subprocess.SubprocessError) as error:
        failures.append(f"{type(error).__name__}: {error}")
    return report(f"{case}: {time.monotonic() - started:.1f} s", failures)


if __name__ == "__main__":
    sys.exit(main())
