#!/usr/bin/env python3
"""The browser door as a public host meets it: floods from one network,
browsers turned away, the door behind nginx or another proxy, what it logs,
plain HTTP at its TLS, and how it explains itself. Played through the door's
own socket by WebSocket clients written here (web.py's), by Chromium where a
browser adds something, and by the real nginx.

Usage: web_door.py SOCKET_ACTIVATE SERVER GAME DOOR PAGE CASE [SERVER_OPTION...]

Everything runs in a network namespace of its own that holds only loopback,
as web.py's cases do. Without root, Chromium, Selenium or nginx the test is
skipped, but not in CI.
"""
import contextlib
import os
import re
import resource
import select
import selectors
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

from e2e import ASK_NAME, BANNER, ENDING, STORY, report
from served_game import Server, wait_for
from web import (DOOR_PORT, DOOR_SECONDS, Door, certificate, closed_within, game_text, handshake,
                 masked_frame, own_namespace, play_through, played, request, whole_game_steps)

OWN_ORIGIN = f"http://127.0.0.1:{DOOR_PORT}"
# What a player types for a whole game, all at once: the game reads it a line
# at a time.
ANSWERS = "Merlin\ny\n0\n"
GAME_SECONDS = 10


def tls_wrap():
    """Wraps a connection in TLS, taking the test's own certificate."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context.wrap_socket


def whole_game(port=DOOR_PORT, source="127.0.0.1", destination="127.0.0.1", scheme="http",
               wrap=None):
    """Whether a player from SOURCE plays a whole game through the WebSocket
    at DESTINATION:PORT; gives that and what went wrong."""
    host = f"[{destination}]:{port}" if ":" in destination else f"{destination}:{port}"
    origin = f"{scheme}://{host}"
    try:
        client, status = handshake(origin, host, source, port, destination=destination, wrap=wrap)
    except OSError as error:
        return False, f"{type(error).__name__}: {error}"
    with client:
        if not status.endswith("101 Switching Protocols"):
            return False, status
        with contextlib.suppress(OSError):
            client.sendall(masked_frame(ANSWERS.encode()))
        text = game_text(client, 1 << 16, GAME_SECONDS).decode(errors="replace")
    return text.startswith(BANNER) and text.endswith(ENDING), text[-80:]


def game_opened(source="127.0.0.1", port=DOOR_PORT, wrap=None, headers=""):
    """A WebSocket from SOURCE that stays open in the game; gives the socket
    and whether the game's banner came."""
    origin = f"{'https' if wrap else 'http'}://127.0.0.1:{port}"
    client, status = handshake(origin, f"127.0.0.1:{port}", source, port, wrap=wrap,
                               headers=headers)
    if not status.endswith("101 Switching Protocols"):
        return client, False
    return client, BANNER[:40].encode() in game_text(client, 40, GAME_SECONDS)


def proxy_v2(source, port, destination="127.0.0.1", destination_port=DOOR_PORT):
    """A PROXY protocol v2 header for a TCP connection over IPv4."""
    addresses = (socket.inet_aton(source) + socket.inet_aton(destination) +
                 port.to_bytes(2, "big") + destination_port.to_bytes(2, "big"))
    return (b"\r\n\r\n\x00\r\nQUIT\n\x21\x11" + len(addresses).to_bytes(2, "big") + addresses)


class Flood:
    """Sources that each hold as many connections at the door as it lets
    them, half slow requests, half idle WebSockets, and open another as soon
    as one is closed. One thread, a bounded number of connections."""

    def __init__(self, sources, destination, port, per_source):
        self.sources, self.destination, self.port = sources, destination, port
        self.per_source = per_source
        host = f"[{destination}]" if ":" in destination else destination
        self.requests = [
            f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\n".encode(),
            (f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             f"Sec-WebSocket-Version: 13\r\nOrigin: http://{host}:{port}\r\n\r\n").encode()]
        self.selector = selectors.DefaultSelector()
        self.open = {source: 0 for source in sources}
        self.opened = self.turned_away = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def held(self):
        return sum(self.open.values())

    def connect(self, source, kind):
        client = socket.socket(socket.AF_INET6 if ":" in source else socket.AF_INET)
        client.setblocking(False)
        client.bind((source, 0))
        client.connect_ex((self.destination, self.port))
        self.selector.register(client, selectors.EVENT_WRITE, (source, kind, b""))
        self.open[source] += 1
        self.opened += 1

    def drop(self, client, source):
        self.selector.unregister(client)
        client.close()
        self.open[source] -= 1

    def run(self):
        kinds = 0
        while not self.stopping.is_set():
            # At most a few hundred new connections a round, so that the
            # flood's own loop stays responsive.
            started = 0
            for source in self.sources:
                while self.open[source] < self.per_source and started < 256:
                    kinds += 1
                    self.connect(source, kinds % 2)
                    started += 1
            for key, events in self.selector.select(0.02):
                client, (source, kind, seen) = key.fileobj, key.data
                try:
                    if events & selectors.EVENT_WRITE:
                        client.send(self.requests[kind])
                        self.selector.modify(client, selectors.EVENT_READ, (source, kind, b""))
                        continue
                    chunk = client.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    self.turned_away += seen.startswith(b"HTTP/1.1 503")
                    self.drop(client, source)
                elif not seen:
                    self.selector.modify(client, selectors.EVENT_READ, (source, kind, chunk[:16]))
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stopping.set()
        self.thread.join()


TRIES = 20
TRY_SECONDS = 1
# A real player's share of whole games that the flood must leave.
LEAST_PLAYED = 0.95
FLOOD_SOURCES = 32
# As many as the door lets one address hold: its own default.
FLOOD_PER_SOURCE = 64
# The door's default share of one block.
BLOCK_SHARE = 128


def flood_from_one_block(sources, player, destination):
    """While SOURCES, one block's, hold all the door lets them, a player from
    elsewhere tries a whole game every TRY_SECONDS."""
    failures = []
    played = 0
    with Flood(sources, destination, DOOR_PORT, FLOOD_PER_SOURCE) as flood:
        # The flood has its share once it holds more than a block may and
        # some are being turned away.
        if not wait_for(lambda: flood.turned_away > 0 and flood.opened > 2 * BLOCK_SHARE,
                        DOOR_SECONDS):
            failures.append(f"the flood opened {flood.opened}, of which "
                            f"{flood.turned_away} turned away")
        for _ in range(TRIES):
            started = time.monotonic()
            ok, _ = whole_game(source=player, destination=destination)
            played += ok
            time.sleep(max(0.0, TRY_SECONDS - (time.monotonic() - started)))
        held, opened, turned_away = flood.held(), flood.opened, flood.turned_away
    print(f"{played} of {TRIES} tries played while {len(sources)} addresses of one block held "
          f"{held} connections ({opened} opened, {turned_away} answered 503)")
    if played < LEAST_PLAYED * TRIES:
        failures.append(f"only {played} of {TRIES} tries played")
    return failures


def flood_ipv4(site):
    return flood_from_one_block([f"127.0.3.{n}" for n in range(1, FLOOD_SOURCES + 1)],
                                "127.0.9.1", "127.0.0.1")


IPV6_FLOOD = [f"2001:db8:3:1::{n:x}" for n in range(1, FLOOD_SOURCES + 1)]
IPV6_PLAYER = "2001:db8:3:2::1"


def flood_ipv6(site):
    return flood_from_one_block(IPV6_FLOOD, IPV6_PLAYER, "::1")


def door_lines(door, pattern):
    return re.findall(pattern, door.door_log(), re.M)


# The door's bounds in the turned-away case, small enough to fill by hand.
SMALL = {"connections": 8, "per-address": 2, "per-block": 4}
SMALL_DOOR = ["--connections", str(SMALL["connections"]),
              "--connections-per-address", str(SMALL["per-address"]),
              "--connections-per-block", str(SMALL["per-block"]), "--request-seconds", "1"]
# Connections turned away that the door answers at once, at most.
REFUSALS_AT_ONCE = 64

# (what fills the bound: sources each holding the bound per address, who
# is turned away, what the browser is told, the reason logged)
TURNED_AWAY = [
    (["127.0.0.1"], "127.0.0.1", b"your address", "too many connections from its address"),
    (["127.0.0.1", "127.0.0.2"], "127.0.0.3", b"your network",
     "too many connections from its network"),
    (["127.0.0.1", "127.0.0.2", "127.0.1.1", "127.0.2.1"], "127.0.3.1", b"The game is full",
     "the door's connections are full"),
]


def turned_away(site):
    """Each bound turns a browser away with a 503 that says why and when
    to come back, and a line in the log; past a bounded number being
    answered, a connection turned away is closed at once."""
    failures = []
    for holders, source, told, why in TURNED_AWAY:
        held = [socket.create_connection(("127.0.0.1", DOOR_PORT), source_address=(holder, 0))
                for holder in holders for _ in range(SMALL["per-address"])]
        time.sleep(0.1)
        answer = request("GET / HTTP/1.1\r\nHost: x\r\n\r\n", source)
        if not answer.startswith(b"HTTP/1.1 503 ") or b"\r\nRetry-After: " not in answer \
                or told not in answer:
            failures.append(f"{source}, turned away for {why}: {answer[:300]!r}")
        line = f"refused {source}: GET /: {why}"
        if not wait_for(lambda l=line: door_lines(site.door, "^" + re.escape(l) + "$"),
                        DOOR_SECONDS):
            failures.append(f"no line {line!r}")
        if len(held) == SMALL["connections"]:
            # Connections turned away that ask nothing, more than are
            # answered at once: the rest are closed at once.
            waiting = [socket.create_connection(("127.0.0.1", DOOR_PORT),
                                                source_address=("127.0.4.1", 0))
                       for _ in range(REFUSALS_AT_ONCE)]
            time.sleep(0.1)
            ended, _, _ = select.select(waiting, [], [], 0)
            if ended:
                failures.append(f"{len(ended)} of the first {REFUSALS_AT_ONCE} turned away "
                                "were not waited for")
            with socket.create_connection(("127.0.0.1", DOOR_PORT),
                                          source_address=("127.0.4.2", 0)) as extra:
                if not closed_within(extra, 0.5):
                    failures.append(f"connection {REFUSALS_AT_ONCE + 1} turned away was kept")
            if not all(closed_within(client, 2) for client in waiting):
                failures.append("a connection turned away was kept past its second")
            for client in waiting:
                client.close()
        for client in held:
            client.close()
        time.sleep(0.2)
    return failures


SUMMED = 12
REFUSAL_LINES = 5


def refusal_lines(site):
    """Every refused request or WebSocket has one line: who, what was asked,
    why; past a few of a kind they are summed up in one line."""
    failures = []
    for sent, said in (
            ("GET /nothing.js HTTP/1.1\r\nHost: x\r\n\r\n", "GET /nothing.js: no such page"),
            ("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
             "POST /: only GET and HEAD"),
            ("GET / HTTP/1.1\r\nHost: x\r\nX-Junk: " + "a" * 9000 + "\r\n\r\n",
             "a request: bad request (header limit exceeded)")):
        request(sent, "127.0.0.7")
        line = f"refused 127.0.0.7: {said}"
        if not wait_for(lambda l=line: door_lines(site.door, "^" + re.escape(l) + "$"),
                        DOOR_SECONDS):
            failures.append(f"no line {line!r}")
    client, status = handshake("http://elsewhere.example", source="127.0.0.7")
    client.close()
    line = "refused 127.0.0.7: WebSocket /: Origin http://elsewhere.example is not the page's " \
        "own site"
    if not status.endswith("403 Forbidden") or not wait_for(
            lambda: door_lines(site.door, "^" + re.escape(line) + "$"), DOOR_SECONDS):
        failures.append(f"the foreign Origin got {status!r}, and no line {line!r}")
    with socket.create_connection(("127.0.0.1", DOOR_PORT),
                                  source_address=("127.0.0.7", 0)) as slow:
        slow.sendall(b"GET / HTTP/1.1\r\n")
        line = "refused 127.0.0.7: a request: no whole request within 1 s"
        if not wait_for(lambda: door_lines(site.door, "^" + re.escape(line) + "$"),
                        DOOR_SECONDS):
            failures.append(f"no line {line!r}")
    # A browser's connection that falls silent between requests is no refusal.
    with socket.create_connection(("127.0.0.1", DOOR_PORT),
                                  source_address=("127.0.0.8", 0)) as kept:
        kept.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        closed_within(kept, 3)
    for _ in range(SUMMED):
        request("GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.9")
    summary = r"^refused (\d+) more requests \(no such page\) in \d+ s, most from 127\.0\.0\.9 "
    if not wait_for(lambda: door_lines(site.door, summary), 15):
        failures.append("no summary of the refusals past the first few")
    else:
        own = len(door_lines(site.door, r"^refused 127\.0\.0\.9: GET /missing: no such page$"))
        summed = int(door_lines(site.door, summary)[0])
        if own + summed != SUMMED or own >= REFUSAL_LINES:
            failures.append(f"{own} lines of their own and {summed} summed up of {SUMMED}")
    if door_lines(site.door, r"^refused 127\.0\.0\.8"):
        failures.append("a connection kept between requests was logged as refused")
    return failures


def door_status(site):
    """systemd's status for the door says how many browsers play now."""
    failures = []
    client, opened = game_opened()
    with client:
        if not opened:
            failures.append("no game for the status")
        if not wait_for(lambda: "browser games at once: 1," in site.status(), 3):
            failures.append(f"with one game the status says {site.status()!r}")
    if not wait_for(lambda: "browser games at once: 0," in site.status(), 3):
        failures.append(f"with none the status says {site.status()!r}")
    return failures


def plain_at_tls(site):
    """Plain HTTP at the TLS door gets a short answer that sends it to
    https, and a line."""
    failures = []
    answer = request(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{DOOR_PORT}\r\n\r\n")
    location = f"Location: https://127.0.0.1:{DOOR_PORT}/\r\n".encode()
    if not answer.startswith(b"HTTP/1.1 301 ") or location not in answer \
            or not answer.endswith(f"HTTPS only: https://127.0.0.1:{DOOR_PORT}/\n".encode()):
        failures.append(f"plain HTTP answered {answer!r}")
    curl = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                           f"http://127.0.0.1:{DOOR_PORT}/"], capture_output=True, text=True,
                          timeout=DOOR_SECONDS, check=False)
    if curl.returncode != 0 or curl.stdout != "301":
        failures.append(f"curl: status {curl.returncode}, {curl.stdout!r} {curl.stderr!r}")
    if not door_lines(site.door, r"^refused 127\.0\.0\.1: GET /: plain HTTP at the TLS door$"):
        failures.append("no line for plain HTTP")
    ok, text = whole_game(wrap=tls_wrap(), scheme="https")
    if not ok:
        failures.append(f"over TLS: {text!r}")
    return failures


PROXY = "127.0.0.5"
PROXY_DOOR = ["--proxy-from", f"{PROXY}/32", "--connections-per-address", "2"]
HTTPS_ORIGIN = f"https://127.0.0.1:{DOOR_PORT}"

# (source, PROXY header or None, headers, Origin, expected status, the
# address the game server counts)
PROXIED = [
    ("127.0.0.1", None, "X-Forwarded-For: 198.18.3.6\r\n", OWN_ORIGIN, "101", "127.0.0.1"),
    (PROXY, None, "X-Forwarded-For: 198.18.3.1, 198.18.3.7\r\n", OWN_ORIGIN, "101",
     "198.18.3.7"),
    (PROXY, None, "X-Forwarded-For: 198.18.3.1\r\nX-Forwarded-For: 198.18.3.8\r\n", OWN_ORIGIN,
     "101", "198.18.3.8"),
    (PROXY, None, "X-Forwarded-For: 2001:db8:3::9\r\n", OWN_ORIGIN, "101", "2001:db8:3::9"),
    (PROXY, proxy_v2("198.18.3.9", 40000), "X-Forwarded-For: 198.18.3.1\r\n", OWN_ORIGIN,
     "101", "198.18.3.9"),
    ("127.0.0.1", proxy_v2("198.18.3.10", 40000), "", OWN_ORIGIN, "", None),
    (PROXY, None, "X-Forwarded-For: junk\r\n", OWN_ORIGIN, "400", None),
    (PROXY, None, "X-Forwarded-For: 198.18.3.11\r\nX-Forwarded-Proto: https\r\n",
     HTTPS_ORIGIN, "101", "198.18.3.11"),
    ("127.0.0.1", None, "X-Forwarded-Proto: https\r\n", HTTPS_ORIGIN, "403", None),
    (PROXY, None, "X-Forwarded-For: 198.18.3.12\r\n", HTTPS_ORIGIN, "403", None),
]


def behind_proxy(site):
    """Only a trusted proxy names the browser, by the PROXY header or the
    last X-Forwarded-For, and says it came over https; the door passes the
    browser's address on, and counts it against the bound per address."""
    failures = []
    expected_peers = set()
    for source, header, headers, origin, expected, peer in PROXIED:
        def sending_header(client, header=header):
            if header:
                client.sendall(header)
            return client
        client, status = handshake(origin, source=source, headers=headers, wrap=sending_header)
        client.close()
        if (f" {expected} " not in status + " ") if expected else status:
            failures.append(f"from {source} with {header!r} {headers!r} and Origin {origin}: "
                            f"{status!r}, expected {expected}")
        if peer:
            expected_peers.add(peer)
    wait_for(lambda: site.server.peers() >= expected_peers, DOOR_SECONDS)
    if site.server.peers() != expected_peers:
        failures.append(f"games for {sorted(site.server.peers())}, "
                        f"expected {sorted(expected_peers)}")
    named = "X-Forwarded-For: 198.18.3.20\r\n"
    held = [game_opened(PROXY, headers=named)[0] for _ in range(2)]
    answer = request(f"GET / HTTP/1.1\r\nHost: x\r\n{named}\r\n", PROXY)
    if not answer.startswith(b"HTTP/1.1 503 "):
        failures.append(f"a third connection for one browser: {answer[:40]!r}")
    if not door_lines(site.door, r"^refused 198\.18\.3\.20: GET /: too many connections from "
                      r"its address$"):
        failures.append("no line names the browser turned away")
    other = request("GET / HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.18.3.21\r\n\r\n", PROXY)
    if not other.startswith(b"HTTP/1.1 200 "):
        failures.append(f"another browser through the proxy: {other[:40]!r}")
    for client in held:
        client.close()
    return failures


NGINX_PORT = 8443
PLAYERS = 9


def nginx_config(directory, credentials):
    """doc/serving.md's nginx site as it is written, on the test's port and
    with the test's certificate, in an nginx of the test's own."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "doc",
                           "serving.md"), encoding="utf-8") as doc:
        site = re.search(r"```nginx\n(.*?)```", doc.read(), re.S).group(1)
    site = (site.replace("listen 443 ssl;", f"listen 127.0.0.1:{NGINX_PORT} ssl;")
            .replace("listen [::]:443 ssl;", "")
            .replace("/etc/ssl/certs/game.example.pem", os.path.join(credentials, "certificate"))
            .replace("/etc/ssl/private/game.example.key", os.path.join(credentials, "key")))
    temporary = os.path.join(directory, "nginx")
    os.mkdir(temporary)
    config = os.path.join(directory, "nginx.conf")
    with open(config, "w", encoding="utf-8") as file:
        file.write(f"""daemon off;
master_process off;
pid {directory}/nginx.pid;
error_log {directory}/nginx-error.log info;
events {{ worker_connections 256; }}
http {{
    access_log {directory}/nginx-access.log;
    client_body_temp_path {temporary}/body;
    proxy_temp_path {temporary}/proxy;
    fastcgi_temp_path {temporary}/fastcgi;
    uwsgi_temp_path {temporary}/uwsgi;
    scgi_temp_path {temporary}/scgi;
{site}
}}
""")
    return config


def behind_nginx(site):
    """Debian's nginx terminating TLS in front of the door as doc/serving.md
    writes it: a browser plays a whole game over https; nine players from
    one address, and the ninth is refused by the game server's bound per
    address; nine from nine addresses, and all play."""
    failures = []
    config = nginx_config(site.directory, site.credentials)
    log = open(os.path.join(site.directory, "nginx.out"), "w+b")
    nginx = subprocess.Popen(["nginx", "-c", config, "-p", site.directory], stdout=log,
                             stderr=subprocess.STDOUT)
    try:
        def listening():
            with contextlib.suppress(OSError), \
                    socket.create_connection(("127.0.0.1", NGINX_PORT), timeout=1):
                return True
            return False
        if not wait_for(listening, DOOR_SECONDS):
            log.seek(0)
            return [f"nginx did not start: {log.read()!r}"]
        url = f"https://127.0.0.1:{NGINX_PORT}/"
        wait_for(lambda: not site.server.games(), DOOR_SECONDS)
        browser = site.browsers.open(url)
        play_through(browser, whole_game_steps(), failures, "through nginx: ")
        browser.quit()
        for sources, least in ((["127.0.0.1"] * PLAYERS, PLAYERS - 1),
                               ([f"127.0.0.{10 + n}" for n in range(PLAYERS)], PLAYERS)):
            clients = [game_opened(source, NGINX_PORT, tls_wrap()) for source in sources]
            playing = sum(opened for _, opened in clients)
            for client, _ in clients:
                client.close()
            print(f"through nginx, {playing} of {PLAYERS} players from "
                  f"{len(set(sources))} addresses got a game")
            if playing != least:
                failures.append(f"{playing} of {PLAYERS} players from {len(set(sources))} "
                                f"addresses got a game, expected {least}")
            wait_for(lambda: not site.server.games(), DOOR_SECONDS)
    finally:
        nginx.terminate()
        nginx.wait(DOOR_SECONDS)
    return failures


def explains_itself(site):
    """--help on standard output, each option at the start of a line, and
    --version with the project's; a wrong option points at --help."""
    failures = []
    run = subprocess.run([site.door_program, "--help"], capture_output=True, text=True,
                         timeout=DOOR_SECONDS, check=False)
    options = re.findall(r"^(--[a-z0-9-]+)", run.stdout, re.M)
    if run.returncode != 0 or run.stderr or not run.stdout.startswith("usage: ") \
            or "--connections-per-block" not in options or "--proxy-from" not in options:
        failures.append(f"--help: status {run.returncode}, {run.stdout!r} {run.stderr!r}")
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "package",
                           "changelog"), encoding="utf-8") as changelog:
        version = re.match(r"hex-duel-revenge \(([0-9.]+)\)", changelog.readline()).group(1)
    run = subprocess.run([site.door_program, "--version"], capture_output=True, text=True,
                         timeout=DOOR_SECONDS, check=False)
    if run.returncode != 0 or run.stdout != f"hex-duel-revenge-web {version}\n":
        failures.append(f"--version: status {run.returncode}, {run.stdout!r}")
    run = subprocess.run([site.door_program, "--connections-per-block", "1", site.page],
                         capture_output=True, text=True, timeout=DOOR_SECONDS, check=False)
    if run.returncode != 1 or "--help" not in run.stderr:
        failures.append(f"a share of a block below an address's: {run.returncode}, "
                        f"{run.stderr!r}")
    return failures


# case: (play, door options, whether the door speaks TLS, needs a browser)
CASES = {
    "flood-ipv4": (flood_ipv4, [], False, False),
    "flood-ipv6": (flood_ipv6, [], False, False),
    "turned-away": (turned_away, SMALL_DOOR, False, False),
    "refusal-lines": (refusal_lines, ["--request-seconds", "1"], False, False),
    "status": (door_status, [], False, False),
    "plain-at-tls": (plain_at_tls, [], True, False),
    "behind-proxy": (behind_proxy, PROXY_DOOR, False, False),
    "behind-nginx": (behind_nginx, ["--proxy-from", "127.0.0.1"], False, True),
    "explains-itself": (explains_itself, [], False, False),
}


class Site:
    """What a case plays with."""

    def __init__(self, **parts):
        self.__dict__.update(parts)


def notifications(directory):
    """A socket that takes the door's sd_notify messages, as systemd's does,
    and the last STATUS= it said."""
    path = os.path.join(directory, "notify")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    listener.bind(path)
    listener.setblocking(False)
    said = {"status": ""}

    def status():
        with contextlib.suppress(BlockingIOError):
            while True:
                for line in listener.recv(4096).decode().split("\n"):
                    if line.startswith("STATUS="):
                        said["status"] = line[len("STATUS="):]
        return said["status"]
    return path, listener, status


def main():
    socket_activate, server_program, game, door_program, page, case, *options = sys.argv[1:]
    play, door_options, tls, browser = CASES[case]
    status = own_namespace(("nginx", "curl"))
    if status is not None:
        return status
    for address in IPV6_FLOOD + [IPV6_PLAYER]:
        subprocess.run(["ip", "-6", "addr", "add", f"{address}/128", "dev", "lo", "nodad"],
                       check=True)
    # The floods hold thousands of connections at once, and so does the door.
    _, most = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(most, 16384), most))
    with tempfile.TemporaryDirectory() as directory:
        server = Server(socket_activate, server_program, game, directory,
                        ["--same-user", "--proxy-from", "127.0.0.2", *options])
        # Started at once, so that it stops well in a case that plays no game.
        server.connect().close()
        credentials, trusted_key = certificate(directory)
        notify, listener, status = notifications(directory)
        door = Door(socket_activate, door_program, page, server, directory, door_options,
                    credentials if tls else None, address="::" if "ipv6" in case else "127.0.0.1",
                    environment=[f"NOTIFY_SOCKET={notify}"])
        with listener:
            failures = played(server, door, directory, trusted_key, lambda browsers: play(
                Site(server=server, door=door, browsers=browsers, directory=directory, page=page,
                     door_program=door_program, credentials=credentials, status=status)),
                browser)
        return report(f"{case}: {len(server.ended())} games served", failures)


if __name__ == "__main__":
    sys.exit(main())
