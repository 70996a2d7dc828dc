#!/usr/bin/env python3
"""Measures what the SSH door adds to the time a player waits for the banner:
the package installed in a container booted with systemd as PID 1, the door
set up as the README says (test/ssh_door.py), and players connecting one at
a time, alternately over plain TCP to the game's port and with `ssh -tt
play@HOST` on a pseudo-terminal, from the container's network.

Usage: ssh_first_byte.py DEB [--players N]

TCP: from connecting to the banner's first byte. SSH: from starting the
client to the banner's first byte on its terminal (key exchange, login, the
session, the door and its connection to the server). Each player hangs up
once it has the byte; each comes from an address of its own. Needs root and
what test/ssh_door.py needs.
"""
import argparse
import os
import signal
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test"))
from e2e import BANNER  # noqa: E402
from manager import FIRST_ID, ID_BLOCK, PORT, Host  # noqa: E402
from ssh_door import Door, Player  # noqa: E402

PAUSE_SECONDS = 0.1


def tcp_first_byte(source):
    started = time.monotonic()
    with socket.socket() as client:
        client.settimeout(10)
        client.bind((source, 0))
        client.connect(("127.0.0.1", PORT))
        first = client.recv(1)
    if first != BANNER[:1].encode():
        raise RuntimeError(f"TCP player {source} got {first!r}")
    return time.monotonic() - started


def ssh_first_byte(door, source):
    started = time.monotonic()
    player = Player(door.command(source, "-tt", "play@127.0.0.1"))
    player.read_until(1, 10)
    elapsed = time.monotonic() - started
    player.client.send_signal(signal.SIGTERM)
    player.finish()
    if player.shown[:1] != BANNER[:1].encode():
        raise RuntimeError(f"SSH player {source} got {player.shown!r}")
    return elapsed


def summary(name, seconds):
    milliseconds = sorted(value * 1000 for value in seconds)
    p99 = statistics.quantiles(milliseconds, n=100, method="inclusive")[98]
    return (f"{name:>10}: median {statistics.median(milliseconds):7.1f} ms, "
            f"p99 {p99:7.1f} ms, min {milliseconds[0]:7.1f} ms, max {milliseconds[-1]:7.1f} ms"), \
        statistics.median(milliseconds), p99


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("deb")
    parser.add_argument("--players", type=int, default=50)
    arguments = parser.parse_args()
    with Host(arguments.deb, None, "hex-ssh-bench", FIRST_ID - 80 * ID_BLOCK) as host:
        door = Door(host)
        try:
            # The server starts with the first connection; that one is not counted.
            tcp_first_byte("127.0.3.250")
            tcp, ssh = [], []
            for number in range(arguments.players):
                tcp.append(tcp_first_byte(f"127.0.3.{number + 2}"))
                time.sleep(PAUSE_SECONDS)
                ssh.append(ssh_first_byte(door, f"127.0.4.{number + 2}"))
                time.sleep(PAUSE_SECONDS)
        finally:
            door.remove()
    tcp_line, tcp_median, tcp_p99 = summary("TCP", tcp)
    ssh_line, ssh_median, ssh_p99 = summary("SSH", ssh)
    print(f"{arguments.players} players each way, one at a time")
    print(tcp_line)
    print(ssh_line)
    print(f"SSH adds {ssh_median - tcp_median:.1f} ms to the median, "
          f"{ssh_p99 - tcp_p99:.1f} ms to the p99")
    return 0


if __name__ == "__main__":
    sys.exit(main())
