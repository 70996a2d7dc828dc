#!/usr/bin/env python3
"""Several game hosts behind a front, set up as doc/hosts.md says, each a
container booted with systemd as PID 1, and played through the front by many
players at once.

Usage: hosts.py PACKAGE_DIR CASE

The containers and the players meet on a bridge in a network namespace of
the test's own, on addresses from 198.18.0.0/15: nothing leaves that bridge.
The front's configuration and the hosts' drop-in are the examples that the
package DEB installs, used as they are but for what doc/hosts.md says to fill
in; for browsers, the front's lines and the door's drop-in are doc/hosts.md's
own, as the page writes them. Every container, and the namespace, is gone
when the test ends.
Needs root and systemd-nspawn; without them the case is skipped (exit status
77), except in CI, where that is a failure.
"""
import asyncio
import concurrent.futures
import functools
import os
import re
import socket
import sys
import tempfile
import textwrap
import time

from container import Bridge, Container, Network, unable
from e2e import BANNER, DAY, ENDING, STORY, naming, report
from package import package_file
import run_tag
import served_game
from web import certificate, game_text, handshake, masked_frame
from web_door import tls_wrap

PORT = 6490
PREFIX = 16
# Where the players are: the bridge's own side, with an address per player
# group so that the front sees many player addresses, four to a /24, as the
# hosts, which see them too, bound the games of a block.
PLAYERS_ADDRESS = "198.18.0.1"
PLAYER_ADDRESSES = [f"198.18.{1 + n // 4}.{1 + n % 4}" for n in range(100)]
# As the shipped examples name them.
FRONTS = ["198.18.0.2", "198.18.0.3"]
SHARED_ADDRESS = "198.18.0.10"
HOSTS = ["198.18.0.11", "198.18.0.12", "198.18.0.13"]
EXAMPLES = "/usr/share/doc/hex-duel-revenge/examples"
GAME = "/usr/games/hex-duel-revenge"
ADMIN_SOCKET = "/run/haproxy/admin.sock"
DROP_IN = "/etc/systemd/system/hex-duel-revenge.service.d/behind-front.conf"
# Each game slot runs as a user of its own, and a user may have one process:
# hosts that share a kernel, as these containers do, would share those users
# and refuse each other's games, so each gets a block of ids of its own, apart
# from those of other tests running at the same time (and room for a fourth
# host, the benchmark's), in the build folder's slot (run_tag.py).
def first_id(host):
    return run_tag.HOSTS_IDS + ((os.getpid() % 1024) * (len(HOSTS) + 1) + host) * 256

TYPED = b"Merlin\ny\n0\n"
WHOLE_GAME = (BANNER + STORY + naming("Merlin") + DAY + ENDING).encode()
GAME_SECONDS = 28.5
# A game's bytes may come this much later than the game's own pauses; far
# more means a player waited on something.
PLAYER_SECONDS = GAME_SECONDS + 30
CONNECT_SECONDS = 10
REFUSED_SECONDS = 2
# The front is to take a host that stops answering out of the rotation
# within this time, and the other front to take the shared address over.
FAILOVER_SECONDS = 3
# Games at once that the front sends to one host (its "maxconn").
HOST_GAMES = 254
# A host's own bound on games at once (the server's --games).
HOST_BOUND = 256
POLL_SECONDS = 0.05


def now():
    return time.monotonic()


class Player:
    """One player's game: when it connected, when its first byte and its end
    came, and everything it received."""

    def __init__(self, source):
        self.source = source
        self.started = self.first = self.ended = None
        self.received = b""
        # What has come so far, while the game goes on.
        self.partial = bytearray()
        self.error = None
        self.writer = None

    @property
    def whole(self):
        return self.error is None and self.received == WHOLE_GAME

    def describe(self):
        said = self.error or f"{len(self.received)} bytes"
        return f"player from {self.source} (at {self.started:.2f}): {said}"


async def play(player, address, typed=TYPED, seconds=PLAYER_SECONDS):
    """Connects from the player's address, types TYPED at once and reads until
    the other side closes."""
    player.started = now()
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(address, PORT, local_addr=(player.source, 0)),
            CONNECT_SECONDS)
    except ConnectionResetError:
        # Closed as soon as it was accepted, before the connection was ready.
        player.ended = now()
        return player
    except (OSError, asyncio.TimeoutError) as error:
        player.error = f"could not connect: {error!r}"
        player.ended = now()
        return player
    received = player.partial
    player.writer = writer
    try:
        writer.write(typed)
        deadline = player.started + seconds
        while True:
            chunk = await asyncio.wait_for(reader.read(65536), max(0.0, deadline - now()))
            if not chunk:
                break
            if not received:
                player.first = now()
            received += chunk
    except asyncio.TimeoutError:
        player.error = f"nothing ended the game within {seconds} s"
    except OSError as error:
        # A reset is the front closing the game, as a close is.
        if not isinstance(error, ConnectionResetError):
            player.error = f"failed: {error!r}"
    finally:
        player.ended = now()
        player.received = bytes(received)
        writer.close()
    return player


async def players_at(address, count, gap, sources=PLAYER_ADDRESSES, seconds=PLAYER_SECONDS):
    """COUNT players, GAP seconds apart, each from the next of SOURCES, each
    waiting at most SECONDS for the game to end."""
    tasks = []
    started = now()
    for n in range(count):
        await asyncio.sleep(max(0.0, started + n * gap - now()))
        player = Player(sources[n % len(sources)])
        tasks.append(asyncio.ensure_future(play(player, address, seconds=seconds)))
    return await asyncio.gather(*tasks)


def wait_for(condition, seconds):
    # Most conditions here ask a container through a process of its own, so
    # they are asked less often than the served-game tests ask theirs.
    return served_game.wait_for(condition, seconds, POLL_SECONDS)


class Site:
    """The players' network with the fronts and hosts on it. Leaving stops
    every container and removes the network."""

    def __init__(self, deb, fronts=1):
        self.deb = deb
        self.tag = f"h{os.getpid()}"
        self.network = Network(f"hex-hosts-{os.getpid()}",
                               address=f"{PLAYERS_ADDRESS}/{PREFIX}")
        self.fronts = []
        self.hosts = []
        # Containers that a user of the site adds, stopped with the others.
        self.extra = []
        try:
            for address in PLAYER_ADDRESSES:
                self.network.ip("addr", "add", f"{address}/{PREFIX}", "dev", self.network.bridge)
            # The players' side of the test runs in the bridge's namespace.
            self.network.enter()
            self.fronts = [self.container(f"f{n + 1}", address)
                           for n, address in enumerate(FRONTS[:fronts])]
            self.hosts = [self.container(f"h{n + 1}", address)
                          for n, address in enumerate(HOSTS)]
            with concurrent.futures.ThreadPoolExecutor(len(self.all)) as pool:
                list(pool.map(self.boot_front, self.fronts))
                list(pool.map(self.boot_host, self.hosts))
        except BaseException:
            self.stop()
            raise

    @property
    def all(self):
        return self.fronts + self.hosts + self.extra

    def container(self, role, address):
        return Container(f"{self.tag}{role}", Bridge(self.network, f"{address}/{PREFIX}"))

    def boot_host(self, host):
        """A game host as doc/hosts.md sets one up behind a front."""
        host.start()
        host.install(self.deb)
        with open(host.path(f"{EXAMPLES}/behind-front.conf"), encoding="utf-8") as example:
            drop_in = example.read().replace(
                "-server ", f"-server --first-id {first_id(self.hosts.index(host))} ")
        host.write(DROP_IN, drop_in)
        host.run("systemctl", "daemon-reload")
        host.run("systemctl", "enable", "--now", "hex-duel-revenge.socket")

    def boot_front(self, front):
        """A front as doc/hosts.md sets one up, with the examples taken out of
        the package, which a front runs no game from and does not install;
        with two, both share the players' address by VRRP, the second at the
        lower priority."""
        front.start()
        deb = f"/tmp/{os.path.basename(self.deb)}"
        front.copy_in(self.deb, deb)

        def example(name):
            return front.run("sh", "-c", f"dpkg-deb --fsys-tarfile {deb} | "
                                         f"tar -xO .{EXAMPLES}/{name}").stdout

        front.write("/etc/haproxy/haproxy.cfg", example("haproxy.cfg"))
        front.run("haproxy", "-c", "-q", "-f", "/etc/haproxy/haproxy.cfg")
        front.run("systemctl", "restart", "haproxy")
        if len(self.fronts) < 2:
            return
        config = example("keepalived.conf").replace("interface eth0", "interface host0")
        if front is not self.fronts[0]:
            config = config.replace("priority 100", "priority 90")
        front.write("/etc/keepalived/keepalived.conf", config)
        front.run("systemctl", "restart", "keepalived")

    def holds_shared(self, front):
        return f" {SHARED_ADDRESS}/" in front.run("ip", "-o", "addr", "show", check=False).stdout

    def power_off(self, container):
        """Pulls a container's plug: its network goes first, so that nothing
        it had open is closed in good order, as when its power goes."""
        self.network.ip("link", "delete", f"vb-{container.name}")
        container.power_off()

    def power_on(self, host):
        """Boots a host that was powered off on its own disk, as it was."""
        host.start()

    def admin(self, front, command):
        """FRONT's HAProxy's answer to COMMAND on its admin socket."""
        with socket.socket(socket.AF_UNIX) as admin:
            admin.settimeout(2)
            admin.connect(front.path(ADMIN_SOCKET))
            admin.sendall(command.encode() + b"\n")
            answer = b""
            while chunk := admin.recv(65536):
                answer += chunk
        return answer.decode()

    def server_states(self, front, backend="hosts"):
        """Each host's state in BACKEND as FRONT's HAProxy sees it: name ->
        UP, DOWN..."""
        try:
            lines = self.admin(front, "show stat").splitlines()
        except OSError:
            return {}
        if not lines or not lines[0].startswith("# "):
            return {}
        columns = lines[0][2:].split(",")
        states = {}
        for line in lines[1:]:
            row = dict(zip(columns, line.split(",")))
            if row.get("pxname") == backend and row.get("svname") not in ("BACKEND", None):
                states[row["svname"]] = row["status"].split()[0]
        return states

    def all_up(self, front, backend="hosts"):
        states = self.server_states(front, backend)
        return len(states) == len(HOSTS) and all(s == "UP" for s in states.values())

    def games_on(self, host):
        return len(host.pids_of(GAME))

    def stop(self):
        for container in self.all:
            container.stop()
        self.network.remove()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


async def blocking(function, *arguments):
    """FUNCTION's result, run in a thread so that the players go on."""
    return await asyncio.get_running_loop().run_in_executor(None, function, *arguments)


def not_whole(players):
    return [player.describe() for player in players if not player.whole]


def balance(site):
    """600 players, 3 ms apart, through the front: every game whole, and the
    hosts evenly loaded while they all play."""
    failures = []

    async def run():
        players = asyncio.ensure_future(players_at(FRONTS[0], 600, 0.003))
        # Every game has started once the last player's banner has come; none
        # has ended yet.
        await asyncio.sleep(600 * 0.003 + 2)
        loads = [await blocking(site.games_on, host) for host in site.hosts]
        return await players, loads

    players, loads = asyncio.run(run())
    failures += not_whole(players)[:20]
    if min(loads) == 0 or max(loads) > 1.2 * min(loads):
        failures.append(f"games per host {loads}: the most loaded holds more than "
                        "1.2 times the least loaded")
    firsts = sorted(player.first - player.started for player in players if player.first)
    print(f"{len(players)} players, {sum(p.whole for p in players)} whole games; "
          f"games per host while all played: {loads}; first byte median "
          f"{firsts[len(firsts) // 2] * 1000:.1f} ms, max {firsts[-1] * 1000:.1f} ms")
    return failures


def refused(player):
    """Whether the player's connection was closed at once with nothing sent."""
    return (player.error is None and player.received == b""
            and player.ended - player.started < REFUSED_SECONDS)


def per_address(site):
    """A ninth game from one player address is refused at the front, while the
    eight play on; a player from another address still gets in."""
    failures = []
    source = PLAYER_ADDRESSES[0]

    async def run():
        eight = [asyncio.ensure_future(play(Player(source), FRONTS[0], typed=b""))
                 for _ in range(8)]
        await asyncio.sleep(2)
        ninth = await play(Player(source), FRONTS[0], typed=b"", seconds=5)
        other = await play(Player(PLAYER_ADDRESSES[1]), FRONTS[0], typed=b"", seconds=1)
        for task in eight:
            task.cancel()
        return ninth, other, [task.done() for task in eight]

    ninth, other, ended = asyncio.run(run())
    if not refused(ninth):
        failures.append(f"the ninth game from one address was let in: {ninth.describe()}")
    if any(ended):
        failures.append(f"of the eight games from one address, {sum(ended)} ended early")
    if not other.received.startswith(BANNER.encode()):
        failures.append(f"a player from another address got no banner: {other.describe()}")
    print(f"ninth from {source}: {ninth.describe()}; other address: {other.describe()}")
    return failures


# The bound on games at once from one address on each host, as shipped.
HOST_GAMES_PER_ADDRESS = 8
SERVICE = "hex-duel-revenge.service"


def host_bound(site):
    """With the front's own bound per address lifted, each host still holds
    one player address to its bound: the front's PROXY header names the
    player, so the host counts the player's games, not the front's, refuses
    one too many with a line that says why, and logs them by that address."""
    front = site.fronts[0]
    front.run("sed", "-i", "s/sc0_conn_cur gt 8/sc0_conn_cur gt 1000/", "/etc/haproxy/haproxy.cfg")
    front.run("systemctl", "restart", "haproxy")
    failures = []
    if not wait_for(lambda: site.all_up(front), 10):
        failures.append(f"the front's checks do not pass: {site.server_states(front)}")
    source = PLAYER_ADDRESSES[2]
    count = HOST_GAMES_PER_ADDRESS * len(HOSTS) + 1
    told = served_game.ADDRESS_FULL

    async def run():
        players = [Player(source) for _ in range(count)]
        holding = [asyncio.ensure_future(play(player, FRONTS[0], typed=b"", seconds=8))
                   for player in players]
        await asyncio.sleep(4)
        loads = [await blocking(site.games_on, host) for host in site.hosts]
        await asyncio.gather(*holding)
        return players, loads

    players, loads = asyncio.run(run())
    turned_away = [player for player in players if re.fullmatch(told, player.received)]
    served = [player for player in players if player.received.startswith(BANNER.encode())]
    print(f"{count} games from {source} through a front without its bound: games per host "
          f"{loads}, {len(turned_away)} turned away by a host, {len(served)} served")
    # The front's checks may hold a game of their own for a moment.
    if max(loads) > HOST_GAMES_PER_ADDRESS + 1 or not turned_away or \
            len(turned_away) + len(served) != count:
        failures.append(f"games per host {loads}, {len(turned_away)} refused, "
                        f"{len(served)} served of {count}")
    def journals():
        return "".join(host.journal("-u", SERVICE) for host in site.hosts)
    # A game's line comes at its end, once its player has gone.
    wait_for(lambda: f"for {source} " in journals(), 10)
    refusal = f"refused {source}: {HOST_GAMES_PER_ADDRESS} games from this address"
    if refusal not in journals():
        failures.append(f"no host logged {refusal!r}")
    if f"for {source} " not in journals():
        failures.append(f"no host logged a game for {source}")
    return failures


def sources(site):
    """A host lets in the front and nobody else: a player who goes around the
    front is closed at once, while the same host serves through the front."""
    failures = []
    async def around_the_front():
        return await asyncio.gather(*(
            play(Player(source), host, typed=b"", seconds=5)
            for source in (PLAYERS_ADDRESS, PLAYER_ADDRESSES[0]) for host in HOSTS))

    direct = asyncio.run(around_the_front())
    for player in direct:
        if not refused(player):
            failures.append(f"a host let in a {player.describe()}")
    # The front's checks, which connect from the front's own address, pass.
    front = site.fronts[0]
    if not wait_for(lambda: site.all_up(front), 10):
        failures.append(f"the front's checks do not pass: {site.server_states(front)}")
    print(f"{len(direct)} connections around the front: "
          f"{sum(refused(p) for p in direct)} closed at once; front: {site.server_states(front)}")
    return failures


def host_failure(site):
    """A host powered off in the middle of a game: out of the rotation within
    3 s, its players' games closed, everyone else's whole; then back."""
    front = site.fronts[0]
    failing = site.hosts[1]
    failures = []
    gap = 0.06

    def taken_out():
        return site.server_states(front).get("host2") not in (None, "UP")

    async def run():
        before = asyncio.ensure_future(players_at(FRONTS[0], 100, gap))
        await asyncio.sleep(100 * gap + 1)
        cut_games = await blocking(site.games_on, failing)
        powered_off = now()
        await blocking(site.power_off, failing)
        # Players keep coming while the front finds out.
        during = asyncio.ensure_future(players_at(FRONTS[0], 100, gap))
        await blocking(wait_for, taken_out, 10)
        out_after = now() - powered_off
        await asyncio.sleep(max(0.0, powered_off + FAILOVER_SECONDS - now()))
        after = asyncio.ensure_future(players_at(FRONTS[0], 50, gap))
        await asyncio.sleep(50 * gap)
        # Back on: booted on its own disk, it passes the check and gets players.
        await blocking(site.power_on, failing)
        back_on = now()
        await blocking(wait_for, lambda: site.all_up(front), 20)
        up_after = now() - back_on
        again = asyncio.ensure_future(players_at(FRONTS[0], 30, gap))
        await asyncio.sleep(30 * gap + 1)
        games_back = await blocking(site.games_on, failing)
        players = await asyncio.gather(before, during, after, again)
        return (*players, cut_games, powered_off, out_after, up_after, games_back)

    (before, during, after, again, cut_games, powered_off, out_after, up_after,
     games_back) = asyncio.run(run())

    if out_after > FAILOVER_SECONDS:
        failures.append(f"the front took the powered-off host out after {out_after:.2f} s")
    cut = [player for player in before if not player.whole]
    for player in cut:
        if player.error or not WHOLE_GAME.startswith(player.received):
            failures.append(f"a game on the failed host did not just end: {player.describe()}")
        elif player.ended - powered_off > FAILOVER_SECONDS + 1:
            failures.append(f"a player on the failed host waited "
                            f"{player.ended - powered_off:.2f} s to see the end")
    # The health check's own game may be among the host's games.
    if not cut_games - 1 <= len(cut) <= cut_games:
        failures.append(f"{len(cut)} games cut, while the failed host held {cut_games}")
    failures += not_whole(after)
    failures += not_whole(again)
    if up_after > 20:
        failures.append("the host that came back was not taken in within 20 s")
    # The fewest games are on the host that came back: the next players go
    # there, but for the odd one that the checks' short games send elsewhere.
    if games_back < 0.8 * len(again):
        failures.append(f"the host that came back, the least loaded, got {games_back} "
                        f"of the next {len(again)} players")
    print(f"host2 held {cut_games} of the games when powered off; out of the rotation "
          f"after {out_after:.2f} s; {len(cut)} players cut, the last "
          f"{max((p.ended - powered_off for p in cut), default=0):.2f} s after; "
          f"{sum(p.whole for p in during)}/{len(during)} whole while it was found out, "
          f"{sum(p.whole for p in after)}/{len(after)} after; back in after "
          f"{up_after:.2f} s with {games_back} games")
    return failures


def front_bounds(site):
    """The front holds as many games as its hosts take from it, 254 each, and
    no more: the next player waits, and gets a game once one ends."""
    failures = []
    full = HOST_GAMES * len(HOSTS)

    async def run():
        # Players who hold their games at the name prompt until let go.
        players = [Player(PLAYER_ADDRESSES[n % len(PLAYER_ADDRESSES)]) for n in range(full)]
        holders = [asyncio.ensure_future(play(player, FRONTS[0], typed=b"", seconds=60))
                   for player in players]
        await asyncio.sleep(5)
        loads = [await blocking(site.games_on, host) for host in site.hosts]
        next_player = Player(PLAYER_ADDRESSES[-1])
        waiting = asyncio.ensure_future(play(next_player, FRONTS[0]))
        await asyncio.sleep(3)
        waited = len(next_player.partial)
        # The first holder hangs up (a cancelled read can be lost in a race
        # with its data, so the connection itself is dropped).
        players[0].writer.transport.abort()
        freed = now()
        while not next_player.partial and now() - freed < 10:
            await asyncio.sleep(POLL_SECONDS)
        served = len(next_player.partial)
        print(f"the next player's first byte came {now() - freed:.2f} s after a game ended")
        for player in players + [next_player]:
            player.writer.transport.abort()
        await asyncio.gather(*holders, waiting)
        return loads, waited, served

    loads, waited, served = asyncio.run(run())
    # The front's checks may hold a game of their own for a moment.
    if not all(HOST_GAMES <= load <= HOST_GAMES + 1 for load in loads):
        failures.append(f"games per host {loads} with the front full, not {HOST_GAMES} each")
    if waited:
        failures.append(f"a player beyond the front's {full} games got {waited} bytes at once")
    if not served:
        failures.append("the waiting player got no game once one had ended")
    print(f"{full} games held: {loads} per host; the next player got {waited} bytes while "
          f"the front was full, {served} once a game had ended")
    return failures


def host_full(site):
    """One host filled through the front up to the front's bound for it
    still passes the front's checks, which need a game of their own there:
    the host stays in the rotation, its games go on, and the players beyond
    the bound wait at the front instead of being sent to it."""
    front = site.fronts[0]
    filled = site.hosts[0]
    failures = []
    # Only one host takes games, so that the front fills it.
    for name in ("host2", "host3"):
        site.admin(front, f"disable server hosts/{name}")
    # As many players as the host takes games, more than the front may send it.
    count = HOST_BOUND

    async def run():
        players = [Player(PLAYER_ADDRESSES[n % len(PLAYER_ADDRESSES)]) for n in range(count)]
        holders = [asyncio.ensure_future(play(player, FRONTS[0], typed=b"", seconds=60))
                   for player in players]
        # Long enough for several checks, two of which failing take it out;
        # it may come back after two good ones, so every state seen counts.
        states = set()
        watched = now()
        while now() - watched < 5:
            states.add((await blocking(site.server_states, front)).get("host1"))
            await asyncio.sleep(0.25)
        load = await blocking(site.games_on, filled)
        served = sum(1 for player in players if player.partial)
        for player in players:
            if player.writer is not None:
                player.writer.transport.abort()
        await asyncio.gather(*holders)
        return states, load, served

    states, load, served = asyncio.run(run())
    if states != {"UP"}:
        failures.append(f"the full host was {sorted(map(str, states))} at the front, not UP")
    if served != HOST_GAMES:
        failures.append(f"{served} players got a game from the full host, not {HOST_GAMES}")
    # The front's checks may hold a game of their own for a moment.
    if not HOST_GAMES <= load <= HOST_GAMES + 1:
        failures.append(f"the full host runs {load} games, not {HOST_GAMES}")
    print(f"{count} players for one host: {served} got a game, the host runs {load} and was "
          f"{sorted(map(str, states))} at the front")
    return failures


def game_does_not_start(site):
    """A host that accepts connections but starts no game is taken out of the
    rotation, the players get whole games from the others, and the host comes
    back once its games start again."""
    front = site.fronts[0]
    broken = site.hosts[2]
    failures = []
    broken.run("chmod", "0", GAME)
    broke = now()
    wait_for(lambda: site.server_states(front).get("host3") not in (None, "UP"), 10)
    out_after = now() - broke
    players = asyncio.run(players_at(FRONTS[0], 30, 0.01))
    broken.run("chmod", "0755", GAME)
    back = wait_for(lambda: site.all_up(front), 10)
    if out_after > FAILOVER_SECONDS:
        failures.append(f"a host whose games do not start was taken out after {out_after:.2f} s")
    failures += not_whole(players)
    if not back:
        failures.append("the host was not taken back once its games started")
    print(f"taken out {out_after:.2f} s after its games stopped starting; "
          f"{sum(p.whole for p in players)}/{len(players)} whole games meanwhile")
    return failures


def front_failure(site):
    """Two fronts sharing the players' address: the one that holds it is
    powered off, the other takes the address within 3 s, and new players get
    whole games through it."""
    first, second = site.fronts
    failures = []
    if not wait_for(lambda: site.holds_shared(first) and not site.holds_shared(second), 15):
        return [f"the first front does not hold {SHARED_ADDRESS} alone"]

    async def run():
        # Nothing tells these players that their front is gone: they see no
        # more of their games, and no end either until their patience ends.
        cut = asyncio.ensure_future(players_at(SHARED_ADDRESS, 10, 0.05, seconds=10))
        await asyncio.sleep(2)
        powered_off = now()
        await blocking(site.power_off, first)
        await blocking(wait_for, lambda: site.holds_shared(second), 10)
        taken_over = now() - powered_off
        players = await players_at(SHARED_ADDRESS, 20, 0.05)
        return players, await cut, taken_over

    players, cut, taken_over = asyncio.run(run())
    if taken_over > FAILOVER_SECONDS:
        failures.append(f"the second front took {SHARED_ADDRESS} after {taken_over:.2f} s")
    failures += not_whole(players)
    print(f"{SHARED_ADDRESS} taken over after {taken_over:.2f} s; "
          f"{sum(p.whole for p in players)}/{len(players)} whole games after; the first "
          f"front's players got {sorted({len(p.received) for p in cut})} bytes and then: "
          f"{sorted({p.error or 'a close' for p in cut})}")
    return failures


# The browsers' part of doc/hosts.md, which the browsers' case sets up as the
# page writes it.
HOSTS_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "doc", "hosts.md")
BROWSERS_SECTION = "## Browser players through the fronts"
BROWSER_PORT = 443
BROWSER_SECONDS = 5
BROWSER_PLAYERS = 12


class Way:
    """One of the two ways doc/hosts.md gives for the front to pass browsers
    on: its "mode" line, and what a browser at the front then says it is at
    and how it talks to it."""

    def __init__(self, mode, origin, host, wrap=None):
        self.mode, self.origin, self.host, self.wrap = mode, origin, host, wrap


# The PROXY protocol passes plain HTTP on as it is, on port 443; terminating
# TLS at the front, a browser on HTTPS's own port names no port.
WAYS = {
    "tcp": Way("mode tcp", f"http://{FRONTS[0]}:{BROWSER_PORT}", f"{FRONTS[0]}:{BROWSER_PORT}"),
    "http": Way("mode http", f"https://{FRONTS[0]}", FRONTS[0], tls_wrap()),
}


def fenced_blocks(text):
    """Each fenced block of TEXT, as (its language, its text unindented)."""
    return [(language, textwrap.dedent(body)) for language, body in
            re.findall(r"^ *```(\w*)\n(.*?)^ *```$", text, re.MULTILINE | re.DOTALL)]


def browsers_setup(way):
    """From doc/hosts.md's part on browsers: the door's drop-in, as (where it
    goes, what it says), and the front's lines for browsers passed on in
    WAY."""
    with open(HOSTS_PAGE, encoding="utf-8") as page:
        text = page.read()
    section = text.split(BROWSERS_SECTION, 1)[1].split("\n## ", 1)[0]
    blocks = fenced_blocks(section)
    drop_in = next(body for language, body in blocks if language == "ini")
    front = next(body for language, body in blocks if language == "" and way.mode in body)
    path = re.match(r"# (/\S+)\n", drop_in).group(1)
    return path, drop_in, front


def browser(way, source, typed=b"", size=1 << 16, seconds=BROWSER_SECONDS):
    """A browser's WebSocket from SOURCE through the front in WAY, which
    types TYPED and reads up to SIZE bytes of the game, or until SECONDS pass:
    gives the socket, still open, the door's status line and the game's
    text."""
    client, status = handshake(way.origin, way.host, source, BROWSER_PORT,
                               destination=FRONTS[0], wrap=way.wrap)
    if not status.endswith("101 Switching Protocols"):
        return client, status, b""
    if typed:
        client.sendall(masked_frame(typed))
    return client, status, game_text(client, size, seconds)


def browser_game(way, source):
    """A browser player's whole game from SOURCE through the front in WAY:
    the door's status line and the game's text."""
    try:
        client, status, text = browser(way, source, TYPED, seconds=PLAYER_SECONDS)
    except OSError as error:
        return f"{type(error).__name__}: {error}", b""
    client.close()
    return status, text


def browsers(site, way):
    """Browsers from many addresses play through the front in WAY to the
    doors of every host, as doc/hosts.md sets them up: every game whole,
    spread over the hosts, each logged by the host's game server for the
    browser's own address, and a host bounds the games of one browser address
    as it bounds any player's, serving other addresses meanwhile."""
    front = site.fronts[0]
    way = WAYS[way]
    path, drop_in, front_lines = browsers_setup(way)
    for host in site.hosts:
        host.write(path, drop_in)
        host.run("systemctl", "daemon-reload")
        host.run("systemctl", "enable", "--now", "hex-duel-revenge-web.socket")
    # The front's certificate, where its lines look for it.
    pem = re.search(r" crt (\S+)", front_lines)
    if pem:
        with tempfile.TemporaryDirectory() as directory:
            credentials, _ = certificate(directory)
            with open(os.path.join(credentials, "certificate"), encoding="utf-8") as cert, \
                    open(os.path.join(credentials, "key"), encoding="utf-8") as key:
                front.write(pem.group(1), cert.read() + key.read(), 0o600)
    config = "/etc/haproxy/haproxy.cfg"
    with open(front.path(config), "a", encoding="utf-8") as cfg:
        cfg.write("\n" + front_lines)
    front.run("haproxy", "-c", "-q", "-f", config)
    front.run("systemctl", "restart", "haproxy")
    if not wait_for(lambda: site.all_up(front, "doors"), 10):
        return [f"the doors are not all up at the front: {site.server_states(front, 'doors')}"]
    failures = []

    # One host alone takes the browsers, so that one address's games meet
    # its bound there.
    for name in ("host2", "host3"):
        site.admin(front, f"disable server doors/{name}")
    source = PLAYER_ADDRESSES[0]
    held = [browser(way, source, size=len(BANNER)) for _ in range(HOST_GAMES_PER_ADDRESS)]
    ninth = browser(way, source)
    other = browser(way, PLAYER_ADDRESSES[1], size=len(BANNER))
    for client, _, _ in held + [ninth, other]:
        client.close()
    for name in ("host2", "host3"):
        site.admin(front, f"enable server doors/{name}")
    opened = sum(text.startswith(BANNER.encode()) for _, _, text in held)
    print(f"{len(held)} browsers from {source} on one host: {opened} got the banner; the next "
          f"got {ninth[1]!r} and {ninth[2]!r}; another address got {other[2][:30]!r}")
    if opened != len(held):
        failures.append(f"of {len(held)} browsers from one address, {opened} got a game: "
                        f"{[(status, text[:30]) for _, status, text in held]}")
    if not re.fullmatch(served_game.ADDRESS_FULL, ninth[2]):
        failures.append(f"the browser beyond one address's bound got {ninth[1:]!r}")
    if not other[2].startswith(BANNER.encode()):
        failures.append(f"a browser from another address got {other[1:]!r}")
    if not wait_for(lambda: site.all_up(front, "doors"), 10):
        failures.append(f"the doors are not all up again: {site.server_states(front, 'doors')}")

    # Many players, a moment apart, each from an address of its own.
    sources = PLAYER_ADDRESSES[4:4 + BROWSER_PLAYERS]
    started = now()
    with concurrent.futures.ThreadPoolExecutor(len(sources)) as pool:
        def later(number, address):
            time.sleep(number * 0.1)
            return browser_game(way, address)
        games = list(pool.map(later, range(len(sources)), sources))
    took = now() - started
    for address, (status, text) in zip(sources, games):
        if text != WHOLE_GAME:
            failures.append(f"a browser from {address} got {status!r} and {len(text)} bytes, "
                            f"ending {text[-60:]!r}")

    def logged(host):
        journal = host.journal("-u", SERVICE)
        return {address for address in sources if f" for {address} " in journal}

    # A game's line comes at its end, once its player has gone.
    wait_for(lambda: set().union(*map(logged, site.hosts)) == set(sources), 10)
    per_host = [logged(host) for host in site.hosts]
    if set().union(*per_host) != set(sources):
        tail = site.hosts[0].journal("-u", SERVICE).splitlines()[-3:]
        failures.append(f"the hosts logged games for {sorted(set().union(*per_host))}, "
                        f"not the browsers' own {sources}; host1 last logged {tail}")
    if not all(per_host):
        failures.append(f"browser games per host {[len(games) for games in per_host]}: "
                        "some host served none")
    print(f"{len(sources)} browsers from {len(sources)} addresses: "
          f"{sum(text == WHOLE_GAME for _, text in games)} whole games in {took:.1f} s, "
          f"logged per host by the players' addresses: {[len(g) for g in per_host]}")
    return failures


CASES = {
    "balance": (balance, 1),
    "per-address": (per_address, 1),
    "host-bound": (host_bound, 1),
    "sources": (sources, 1),
    "host-failure": (host_failure, 1),
    "game-does-not-start": (game_does_not_start, 1),
    "front-bounds": (front_bounds, 1),
    "host-full": (host_full, 1),
    "front-failure": (front_failure, 2),
    "browsers-tcp": (functools.partial(browsers, way="tcp"), 1),
    "browsers-http": (functools.partial(browsers, way="http"), 1),
}


def main():
    package_dir, case = sys.argv[1:]
    check, fronts = CASES[case]
    status = unable()
    if status is not None:
        return status
    started = now()
    with Site(package_file(package_dir), fronts) as site:
        print(f"{len(site.all)} containers up in {now() - started:.1f} s")
        # Every case starts with each host up at each front.
        failures = [f"the hosts are not all up at a front: {site.server_states(front)}"
                    for front in site.fronts
                    if not wait_for(lambda front=front: site.all_up(front), 10)]
        failures = failures or check(site)
    return report(f"{case}: done in {now() - started:.1f} s", failures)


if __name__ == "__main__":
    sys.exit(main())
