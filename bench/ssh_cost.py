#!/usr/bin/env python3
"""Measures what a player through the SSH door costs beside the game: the
package installed in a container booted with systemd as PID 1, the door set
up as the README says (test/ssh_door.py), and COUNT players at once, each
with `ssh -tt play@HOST` on a pseudo-terminal of its own, from an address
and a /24 of its own in the container's network, started RATE a second.

Usage: ssh_cost.py DEB [--players N,...] [--rate R] [--first-id ID]

Once every player has its game's banner on its terminal, the door's
processes (the door's sshd and every process below it: the processes of
each player's session and hex-duel-revenge-connect) and the games are
sampled: their PSS (/proc/PID/smaps_rollup) beside the door's before any
player, and the games' mean PSS. Then every player hangs up, and once the
door's sshd has reaped them, its CPU time (/proc/PID/stat, with that of
the processes it reaped) over the players' whole lives, a player. The
door's own bounds (TasksMax=, MemoryMax=) are lifted for the run, so that
what is measured is what the players cost, not where the unit stops them.
Needs root and what test/ssh_door.py needs.
"""
import argparse
import contextlib
import os
import resource
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test"))
# After test/, whose web.py is not this folder's.
sys.path.append(os.path.dirname(os.path.abspath(__file__)))
from manager import GAME, SERVER, Host  # noqa: E402
from process_cost import cpu_ms, descendants, pss_kib  # noqa: E402
from ssh_door import SSH_UNIT, Door, Player  # noqa: E402

# A block of game ids apart from the tests' (test/manager.py's FIRST_ID on).
FIRST_ID = 0x7E0C0000
BANNER_SECONDS = 60
REAP_SECONDS = 60
DOOR_CONFIG = "/usr/share/hex-duel-revenge/sshd_config"


def door_sshd(host):
    """The machine's PID of the door's own sshd, the one listening on its port."""
    for pid in host.box.pids_of("/usr/sbin/sshd"):
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            # sshd retitles itself, its command line kept in the title.
            if DOOR_CONFIG.encode() in cmdline.read():
                with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
                if os.readlink(f"/proc/{parent}/exe") != "/usr/sbin/sshd":
                    return pid
    raise RuntimeError("the door's sshd does not run")


def source(number):
    """Player NUMBER's address: 127.5.0.1 on, a /24 each."""
    return f"127.{5 + number // 256}.{number % 256}.1"


def first_byte(player, deadline):
    """Reads what PLAYER's terminal shows first, by DEADLINE (poll, not
    select: a thousand players' terminals are past select's descriptors)."""
    waiting = select.poll()
    waiting.register(player.master, select.POLLIN)
    if waiting.poll(max(0, int((deadline - time.monotonic()) * 1000))):
        with contextlib.suppress(OSError):
            player.shown += os.read(player.master, 65536)


def hang_up(player):
    """Ends PLAYER's client, sent SIGTERM already, and closes its ends."""
    try:
        player.client.wait(REAP_SECONDS)
    except subprocess.TimeoutExpired:
        player.client.kill()
        player.client.wait()
    player.client.stderr.close()
    os.close(player.master)


def row(host, door, count, rate):
    listener = door_sshd(host)
    idle_pss = pss_kib(descendants(listener))
    cpu_before = cpu_ms([listener])
    players = []
    started = time.monotonic()
    try:
        for number in range(count):
            time.sleep(max(0.0, started + number / rate - time.monotonic()))
            players.append(Player(door.command(source(number), "-tt", "play@127.0.0.1")))
        deadline = time.monotonic() + BANNER_SECONDS
        for number, player in enumerate(players):
            first_byte(player, deadline)
            if not player.shown:
                raise RuntimeError(f"player {number} saw nothing")
        time.sleep(1)
        door_pids = descendants(listener)
        loaded_pss = pss_kib(door_pids)
        anonymous = pss_kib(door_pids, "Pss_Anon")
        (server,) = host.box.pids_of(SERVER)
        games = [pid for pid in descendants(server) if pid in host.box.pids_of(GAME)]
        game_pss = pss_kib(games) / max(1, len(games))
        connects = [pid for pid in door_pids
                    if os.readlink(f"/proc/{pid}/exe").endswith("/hex-duel-revenge-connect")]
        connect_pss = pss_kib(connects) / max(1, len(connects))
    finally:
        for player in players:
            player.client.send_signal(signal.SIGTERM)
        for player in players:
            hang_up(player)
    deadline = time.monotonic() + REAP_SECONDS
    while len(descendants(listener)) > 1 and time.monotonic() < deadline:
        time.sleep(0.2)
    spent = cpu_ms([listener]) - cpu_before
    print(f"{count} players through the SSH door ({len(door_pids) - 1} processes below its "
          f"sshd, {len(connects)} of them hex-duel-revenge-connect, {len(games)} games):\n"
          f"  door PSS {idle_pss} KiB before any, {loaded_pss} KiB with them: "
          f"{(loaded_pss - idle_pss) / count:.0f} KiB a player "
          f"(anonymous {anonymous / count:.0f} KiB), hex-duel-revenge-connect "
          f"{connect_pss:.0f} KiB of it\n"
          f"  door CPU {spent / count:.1f} ms a player, from its connection to its hang-up "
          f"at the banner\n"
          f"  a game's own PSS {game_pss:.0f} KiB", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("deb")
    parser.add_argument("--players", default="100")
    parser.add_argument("--rate", type=float, default=20)
    parser.add_argument("--first-id", type=lambda text: int(text, 0), default=FIRST_ID)
    arguments = parser.parse_args()
    counts = [int(count) for count in arguments.players.split(",")]
    if not all(1 <= count <= 20000 for count in counts):
        parser.error("--players takes counts from 1 to 20000")
    # A player's terminal and its client's standard error are three descriptors.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with Host(arguments.deb, None, "hex-ssh-cost", arguments.first_id) as host:
        host.use_example("many-games.conf")
        host.box.run("systemctl", "set-property", "--runtime", SSH_UNIT,
                     "TasksMax=infinity", "MemoryMax=infinity")
        door = Door(host)
        try:
            for count in counts:
                print(f"load {open('/proc/loadavg', encoding='ascii').read().split()[0]} "
                      "before", flush=True)
                row(host, door, count, arguments.rate)
                print(f"load {open('/proc/loadavg', encoding='ascii').read().split()[0]} "
                      "after", flush=True)
        finally:
            door.remove()
    return 0


if __name__ == "__main__":
    sys.exit(main())
