#!/usr/bin/env python3
"""The SSH door's command line, as sshd, su, login and an operator give it:
the shell's -c form taking the door alone, its options, --help and
--version. Each case runs the built door with no game server to reach.

Usage: connect_command_line.py DOOR VERSION
"""
import os
import subprocess
import sys

from e2e import report

NAME = "hex-duel-revenge-connect"
NOT_SSH = f"{NAME}: SSH_CONNECTION does not say where the player is\n"
NO_COMMAND = f"{NAME}: this account only plays the game; it runs no other command\n"
# Outside the door's own sshd, as here, the door refuses to play.
NOT_DOORS_SSHD = (f"{NAME}: plays only for the SSH door's own sshd "
                  "(hex-duel-revenge-ssh.service)\n")
USAGE = f"usage: {NAME} [--port PORT]\n"
# Where sshd says a player is.
SSH_CONNECTION = "198.18.4.7 50000 127.0.0.1 2222"
CLOSED_PORT = "1"
OPTIONS = ["--port", "--help", "--version"]

# (name, argv[0], arguments, SSH_CONNECTION, status, what standard error begins with)
CASES = [
    ("sshd's forced command through the shell", NAME,
     ["-c", f"/usr/libexec/hex-duel-revenge/{NAME} --port {CLOSED_PORT}"], SSH_CONNECTION,
     1, NOT_DOORS_SSHD),
    ("the door by its name alone", NAME, ["-c", NAME], None, 1, NOT_SSH),
    ("another command", NAME, ["-c", "id"], SSH_CONNECTION, 1, NO_COMMAND),
    ("a command named like the door", NAME, ["-c", f"/tmp/{NAME}-not"], SSH_CONNECTION,
     1, NO_COMMAND),
    ("the door with a command after it", NAME, ["-c", f"{NAME}; id"], SSH_CONNECTION,
     1, NO_COMMAND),
    ("an empty command", NAME, ["-c", ""], SSH_CONNECTION, 1, NO_COMMAND),
    ("a bad option after -c", NAME, ["-c", f"{NAME} --games 3"], SSH_CONNECTION, 1, USAGE),
    ("a login shell", f"-{NAME}", [], None, 1, NOT_SSH),
    ("a port", NAME, ["--port", CLOSED_PORT], SSH_CONNECTION, 1, NOT_DOORS_SSHD),
    ("port 0", NAME, ["--port", "0"], SSH_CONNECTION, 1, USAGE),
    ("a port not a number", NAME, ["--port", "22x"], SSH_CONNECTION, 1, USAGE),
    ("--port without its value", NAME, ["--port"], SSH_CONNECTION, 1, USAGE),
    ("-c without its command", NAME, ["-c"], SSH_CONNECTION, 1, USAGE),
]


def run(door, argv0, arguments, connection):
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    if connection:
        environment["SSH_CONNECTION"] = connection
    return subprocess.run([argv0, *arguments], executable=door, env=environment,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=30, check=False)


def main():
    door, version = sys.argv[1:]
    failures = []
    for name, argv0, arguments, connection, status, error in CASES:
        ran = run(door, argv0, arguments, connection)
        if ran.returncode != status or not ran.stderr.startswith(error) or ran.stdout:
            failures.append(f"{name} ({arguments}): exited {ran.returncode}, "
                            f"said {ran.stdout!r} and {ran.stderr!r}")
    shown = run(door, NAME, ["--help"], None)
    lines = shown.stdout.splitlines()
    if shown.returncode != 0 or shown.stderr or not shown.stdout.startswith(USAGE):
        failures.append(f"--help: exited {shown.returncode}, said {shown.stdout!r} {shown.stderr!r}")
    failures += [f"--help has no line for {option}" for option in OPTIONS
                 if not any(line.startswith(option + " ") for line in lines)]
    shown = run(door, NAME, ["--version"], None)
    if shown.returncode != 0 or shown.stdout != f"{NAME} {version}\n" or shown.stderr:
        failures.append(f"--version: exited {shown.returncode}, said {shown.stdout!r} "
                        f"{shown.stderr!r}")
    return report(f"{len(CASES) + 2} command lines", failures)


if __name__ == "__main__":
    sys.exit(main())
