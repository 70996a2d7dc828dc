#!/usr/bin/env python3
"""Measures the browsers' door: the weight of its page, how soon the first
character of the game shows in the browser on a desktop and on a phone, what each player costs the door in memory against a
bridge that forks a process per player (websockify), and how much later the
game's first byte arrives through the door than over plain TCP.

Usage: bench/web.py BUILD_DIR [--loads N] [--players N,...] [--connects N]

Runs as root in a network namespace of its own holding only loopback, with
the build's game server (the game with the fake clock, so that the banner
comes at once), the door and headless Chromium run as an unprivileged user,
as test/web.py does; websockify is left out where it is not installed.
"""
import argparse
import gzip
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "test"))
# pylint: disable=wrong-import-position
from e2e import BANNER, STORY, ASK_NAME, wait_or_kill
from served_game import Server, wait_for
from web import DOOR_PORT, NETNS_MARK, Browsers, Door, devtools, handshake

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from process_cost import cpu_ms, descendants, pss_kib  # noqa: E402

BRIDGE_PORT = 8090
SOCKET_SECONDS = 20
# Put before the page's own scripts: notes when the page first shows a
# character of the game, checked at every frame, in ms since navigation
# began.
FIRST_CHARACTER = """
window.firstCharacterMs = null;
(function poll() {
    const screen = document.getElementById("screen");
    if (screen && screen.textContent.length > 0) {
        window.firstCharacterMs = performance.now();
        return;
    }
    requestAnimationFrame(poll);
}());
"""
# A phone as the tests emulate one, and a desktop's window.
PHONE = {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True}
DESKTOP = None


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def summary(values):
    return (f"median {statistics.median(values):.1f} ms, p99 {percentile(values, 0.99):.1f} ms, "
            f"min {min(values):.1f}, max {max(values):.1f} ({len(values)} runs)")


def first_character(browsers, url, loads, metrics):
    """Loads the page LOADS times in one browser, each a new game, in a
    viewport of METRICS (None: the browser's window)."""
    browser = browsers.open("about:blank")
    if metrics:
        devtools(browser, "Emulation.setDeviceMetricsOverride", metrics)
        devtools(browser, "Emulation.setTouchEmulationEnabled", {"enabled": True})
    devtools(browser, "Page.addScriptToEvaluateOnNewDocument", {"source": FIRST_CHARACTER})
    times = []
    for _ in range(loads):
        browser.get(url)
        shown = wait_for(lambda: browser.execute_script("return window.firstCharacterMs"),
                         SOCKET_SECONDS, 0.01)
        if shown:
            times.append(float(shown))
    browser.quit()
    return times


def page_weight(folder):
    """The bytes of the page and its files, as served and compressed."""
    data = b""
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as file:
            data += file.read()
    return len(data), len(gzip.compress(data, 9))


def players_through(port, count, server):
    """COUNT WebSocket players on PORT, from addresses of their own, each
    with its game at the first prompt; gives their sockets."""
    expected = len(BANNER + STORY + ASK_NAME)
    clients = []
    for number in range(count):
        client, status = handshake(f"http://127.0.0.1:{port}", host=f"127.0.0.1:{port}",
                                   source=f"127.0.0.{10 + number % 200}", port=port)
        if not status.endswith("101 Switching Protocols"):
            raise OSError(f"player {number}: {status}")
        clients.append(client)
    for client in clients:
        received = 0
        client.settimeout(SOCKET_SECONDS)
        # Frames of the story, headers and all: at least the text's length.
        while received < expected:
            chunk = client.recv(65536)
            if not chunk:
                raise OSError("a game ended early")
            received += len(chunk)
    wait_for(lambda: len(server.games()) >= count, SOCKET_SECONDS)
    return clients


def memory_per_player(name, pids_of, port, counts, server):
    """The bridge's memory with each count of players at once, against its
    memory before its first player, and its CPU time a player, from before
    they connect until all have hung up (each played to the first prompt)."""
    baseline = pss_kib(pids_of())
    anonymous = pss_kib(pids_of(), "Pss_Anon")
    for count in counts:
        cpu_before = cpu_ms(pids_of())
        clients = players_through(port, count, server)
        time.sleep(0.5)
        loaded = pss_kib(pids_of())
        loaded_anonymous = pss_kib(pids_of(), "Pss_Anon")
        games = pss_kib(server.games()) / max(len(server.games()), 1)
        print(f"{name}: {count} players: PSS {baseline} KiB before any, {loaded} KiB with them, "
              f"{(loaded - baseline) / count:.0f} KiB per player; anonymous "
              f"{(loaded_anonymous - anonymous) / count:.0f} KiB per player "
              f"(a game itself {games:.0f} KiB)", flush=True)
        for client in clients:
            client.close()
        wait_for(lambda: not server.games(), SOCKET_SECONDS)
        print(f"{name}: {count} players: CPU {(cpu_ms(pids_of()) - cpu_before) / count:.2f} ms "
              "per player, from its connection to its hang-up at the first prompt", flush=True)


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port)).close()
        return True
    except OSError:
        return False


def first_byte(connect, runs):
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        client = connect()
        client.settimeout(SOCKET_SECONDS)
        if client.recv(1):
            times.append((time.perf_counter() - started) * 1000)
        client.close()
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--loads", type=int, default=50)
    parser.add_argument("--players", default="20,200")
    parser.add_argument("--connects", type=int, default=200)
    args = parser.parse_args()
    if os.environ.get(NETNS_MARK) != "1":
        return subprocess.run(["unshare", "--net", "--", sys.executable, *sys.argv],
                              env={**os.environ, NETNS_MARK: "1"}, check=False).returncode
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    build = os.path.abspath(args.build)
    socket_activate = shutil.which("systemd-socket-activate")
    counts = [int(count) for count in args.players.split(",")]
    with tempfile.TemporaryDirectory() as directory:
        server = Server(socket_activate, f"{build}/server/hex-duel-revenge-server",
                        f"{build}/test/hex-duel-revenge-no-pauses", directory,
                        ["--same-user", "--proxy-from", "127.0.0.2", "--games", "1024",
                         "--games-per-address", "1024", "--games-per-block", "1024",
                         "--starts-per-address", "60000", "--starts-per-block", "60000"])
        door = Door(socket_activate, f"{build}/door/hex-duel-revenge-web", f"{build}/web/page",
                    server, directory, ["--connections", "2048", "--connections-per-address", "1024",
                                              "--connections-per-block", "2048"])
        bridge = None
        browsers = None
        try:
            memory_per_player("door", lambda: [door.process.pid], DOOR_PORT, counts, server)
            if shutil.which("websockify"):
                log = open(os.path.join(directory, "bridge.log"), "w+b")
                bridge = subprocess.Popen(["websockify", f"127.0.0.1:{BRIDGE_PORT}",
                                           f"127.0.0.1:{server.port}"],
                                          stdout=log, stderr=subprocess.STDOUT)
                wait_for(lambda: listening(BRIDGE_PORT), SOCKET_SECONDS)
                memory_per_player("websockify", lambda: descendants(bridge.pid), BRIDGE_PORT,
                                  counts, server)
            plain = first_byte(lambda: server.connect(), args.connects)
            through = first_byte(lambda: handshake(f"http://127.0.0.1:{DOOR_PORT}")[0],
                                 args.connects)
            print("first byte over plain TCP: " + summary(plain))
            print("first byte through the door (connect, handshake, first frame): "
                  + summary(through))
            print(f"the door adds {statistics.median(through) - statistics.median(plain):.2f} ms "
                  "at the median")
            size, compressed = page_weight(f"{build}/web/page")
            print(f"the page and its files: {size} bytes ({size / 1024:.1f} KiB), "
                  f"{compressed} compressed", flush=True)
            browsers = Browsers(directory)
            for name, metrics in (("desktop", DESKTOP), ("phone, emulated", PHONE)):
                print(f"first character in the browser ({name}): "
                      + summary(first_character(browsers, door.url, args.loads, metrics)),
                      flush=True)
        except OSError:
            print(server.server_log()[-3000:])
            print(door.door_log()[-2000:])
            raise
        finally:
            if browsers:
                browsers.close()
            if bridge:
                bridge.terminate()
                wait_or_kill(bridge, 5)
            door.stop()
            server.terminate()
    return 0


if __name__ == "__main__":
    sys.exit(main())
