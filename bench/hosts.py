#!/usr/bin/env python3
"""Games through the front to three hosts against games from one host
directly, with the same players: the first byte's delay, the whole game's
overshoot, and how many new games a second each sustains.

Usage: bench/hosts.py [--players N] [--rate R] [--burst N] [--burst-rate R] PACKAGE_DIR

PACKAGE_DIR holds the built package (build/test/package after
`ctest -R package.build`, or wherever `cpack -G DEB` put it). The containers,
their bridge and the players are the `hosts` tests' (test/hosts.py): three
hosts behind a front set up from the package's examples, and a fourth host
set up as a single host is (its own per-address bound, only a block of game
ids apart from the others'), which the players reach directly. Needs root,
systemd-nspawn and debootstrap, as the tests do.
"""
import argparse
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test"))
import hosts  # noqa: E402  (the tests' site and players)
from container import Bridge, Container  # noqa: E402
from package import package_file  # noqa: E402
from percentile import nearest_rank  # noqa: E402

SINGLE_HOST = "198.18.0.21"
BANNER = hosts.BANNER.encode()


def whole_games(address, players, rate):
    """PLAYERS whole games, RATE a second: first byte and overshoot, in ms."""
    played = asyncio.run(hosts.players_at(address, players, 1 / rate))
    firsts = [(p.first - p.started) * 1000 for p in played if p.first]
    # From the first byte, so that the first byte's delay is not counted twice.
    overshoots = [(p.ended - p.first - hosts.GAME_SECONDS) * 1000 for p in played if p.whole]
    return {"whole": sum(p.whole for p in played), "players": len(played),
            "first median": nearest_rank(firsts, 0.5), "first p99": nearest_rank(firsts, 0.99),
            "overshoot p99": nearest_rank(overshoots, 0.99)}


async def banner_only(player, address):
    """Connects, reads the banner and hangs up: the game ends with status 2."""
    player.started = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(address, hosts.PORT, local_addr=(player.source, 0)), 10)
        player.received = await asyncio.wait_for(reader.readexactly(len(BANNER)), 10)
        player.first = time.monotonic()
        writer.close()
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as error:
        player.error = repr(error)


async def burst(address, count, rate):
    tasks = []
    started = time.monotonic()
    for n in range(count):
        await asyncio.sleep(max(0.0, started + n / rate - time.monotonic()))
        player = hosts.Player(hosts.PLAYER_ADDRESSES[n % len(hosts.PLAYER_ADDRESSES)])
        tasks.append(asyncio.ensure_future(banner_only(player, address)))
        tasks[-1].player = player
    await asyncio.gather(*tasks)
    return [task.player for task in tasks]


def games_a_second(address, count, rate):
    """New games a second: banners received over the time they took to come."""
    played = asyncio.run(burst(address, count, rate))
    got = [p for p in played if p.received == BANNER]
    span = max(p.first for p in got) - min(p.started for p in played)
    delays = [(p.first - p.started) * 1000 for p in got]
    return {"banners": len(got), "offered": count, "per second": len(got) / span,
            "banner p99": nearest_rank(delays, 0.99)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--players", type=int, default=200)
    parser.add_argument("--rate", type=float, default=20)
    parser.add_argument("--burst", type=int, default=1500)
    parser.add_argument("--burst-rate", type=float, default=500)
    parser.add_argument("package_dir")
    args = parser.parse_args()
    deb = package_file(args.package_dir)
    with hosts.Site(deb) as site:
        single = Container(f"{site.tag}s", Bridge(site.network, f"{SINGLE_HOST}/{hosts.PREFIX}"))
        site.extra.append(single)
        single.start()
        single.install(deb)
        server = single.run("systemctl", "show", "-P", "ExecStart", "hex-duel-revenge.service")
        path = server.stdout.split("path=")[1].split(" ")[0]
        single.write("/etc/systemd/system/hex-duel-revenge.service.d/ids.conf",
                     f"[Service]\nExecStart=\nExecStart={path} --first-id "
                     f"{hosts.first_id(len(hosts.HOSTS))} {hosts.GAME}\n")
        single.run("systemctl", "daemon-reload")
        single.run("systemctl", "enable", "--now", "hex-duel-revenge.socket")
        # The socket starts the server at the first connection, which then
        # waits for it; the hosts behind the front have had their checks.
        asyncio.run(banner_only(hosts.Player(hosts.PLAYER_ADDRESSES[0]), SINGLE_HOST))
        if not hosts.wait_for(lambda: site.all_up(site.fronts[0]), 10):
            sys.exit(f"the hosts are not all up: {site.server_states(site.fronts[0])}")
        # The front to one host, the others set aside, against that host's
        # twin reached directly: what the front itself adds.
        runs = {"front, 3 hosts": (hosts.FRONTS[0], []),
                "front, 1 host": (hosts.FRONTS[0], ["host2", "host3"]),
                "1 host directly": (SINGLE_HOST, [])}
        rows = []
        for name, (address, disabled) in runs.items():
            for server in ("host2", "host3"):
                state = "disable" if server in disabled else "enable"
                site.admin(site.fronts[0], f"{state} server hosts/{server}")
            games = whole_games(address, args.players, args.rate)
            time.sleep(2)
            rate = games_a_second(address, args.burst, args.burst_rate)
            rows.append((name, games, rate))
            time.sleep(2)
    print(f"{args.players} whole games at {args.rate:g} a second; "
          f"{args.burst} banners at {args.burst_rate:g} a second\n")
    print("| path | whole games | first byte median ms | first byte p99 ms "
          "| overshoot p99 ms | new games/s | banner p99 ms in the burst |")
    print("|---|---|---|---|---|---|---|")
    for name, games, rate in rows:
        print(f"| {name} | {games['whole']}/{games['players']} | {games['first median']:.2f} "
              f"| {games['first p99']:.2f} | {games['overshoot p99']:.1f} "
              f"| {rate['per second']:.0f} ({rate['banners']}/{rate['offered']}) "
              f"| {rate['banner p99']:.1f} |")


if __name__ == "__main__":
    main()
