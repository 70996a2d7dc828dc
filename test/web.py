#!/usr/bin/env python3
"""Plays the game in a real browser through the door: headless Chromium, run
by an unprivileged user so that its sandbox stays on, loads the door's page
and types into the terminal it shows, while the door bridges it to the game
server, both started as their units start them (systemd-socket-activate).

Usage: web.py SOCKET_ACTIVATE SERVER GAME REAL_GAME DOOR PAGE CASE

GAME is the game with the fake clock, whose games are over at once; REAL_GAME
serves the cases that need the story to take its time. Everything runs in a
network namespace of its own that holds only loopback, so that no request
can leave the machine and the ports are the test's alone. Without root,
Chromium or Selenium the test is skipped, but not in CI.
"""
import contextlib
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from e2e import ASK_NAME, BANNER, DAY, ENDING, STORY, confirmation, report, wait_or_kill
from served_game import Server, wait_for

SKIP = 77
NETNS_MARK = "HEX_WEB_IN_NAMESPACE"
DOOR_PORT = 8080
FOREIGN_PORT = 8081
DRIVER_PORT = 9515
BROWSER_USER = "nobody"
BROWSER_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1200,900"]
PAGE_SECONDS = 20
DOOR_SECONDS = 5
BROWSERS_AT_ONCE = 20
# The door's own cost for each browser playing, beyond the game.
DOOR_PSS_PER_PLAYER_KIB = 1024

# What the page shows of a whole game: the game's text, with each answer
# echoed after its prompt.
WHOLE_GAME = (BANNER + STORY + ASK_NAME + "Merlin\n" + confirmation("Merlin") + "y\n" + DAY
              + "0\n" + ENDING)

# The page's terminal, line by line, each without its trailing blanks.
READ_SCREEN = """
const buffer = window.term._core.buffer;
const lines = [];
for (let row = 0; row < buffer.lines.length; row++) {
    lines.push(buffer.translateBufferLineToString(row, true));
}
return lines.join("\\n");
"""
STATUS = "return document.getElementById('status').textContent;"
ENDED = "The game has ended."


def shown(text):
    """TEXT as the terminal shows it: line by line, without trailing blanks or
    empty lines at the end."""
    return "\n".join(line.rstrip() for line in text.split("\n")).rstrip("\n")


def activated(socket_activate, listener, command, log):
    """COMMAND started as systemd starts a socket-activated service, handed
    LISTENER, which is already listening, as descriptor 3."""
    process = subprocess.Popen(
        ["/bin/sh", "-c", 'exec 3<&0 0</dev/null; LISTEN_FDS=1 LISTEN_PID=$$ exec "$@"', "sh",
         socket_activate, *command],
        stdin=listener, stdout=log, stderr=subprocess.STDOUT)
    listener.close()
    return process


class Door:
    """The door on 127.0.0.1:DOOR_PORT, bridging to SERVER."""

    def __init__(self, socket_activate, program, page, server, directory, options=()):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", DOOR_PORT))
        listener.listen(64)
        self.url = f"http://127.0.0.1:{DOOR_PORT}/"
        self.log = open(os.path.join(directory, "door.log"), "w+b")
        self.process = activated(
            socket_activate, listener,
            [program, "--game-port", str(server.port), *options, page], self.log)

    def door_log(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def pss_kib(self):
        with open(f"/proc/{self.process.pid}/smaps_rollup", encoding="ascii") as rollup:
            return int(re.search(r"^Pss:\s+(\d+) kB", rollup.read(), re.M).group(1))

    def stop(self):
        failures = []
        self.process.terminate()
        if wait_or_kill(self.process, DOOR_SECONDS):
            failures.append(f"the door did not stop within {DOOR_SECONDS} s of SIGTERM")
        elif self.process.returncode != 0:
            failures.append(f"the door exited with {self.process.returncode}")
        return failures


class Browsers:
    """Chromium through chromedriver, both run as BROWSER_USER with a home of
    their own, so that Chromium's sandbox stays on."""

    def __init__(self, directory):
        from selenium import webdriver  # pylint: disable=import-outside-toplevel
        self.webdriver = webdriver
        user = pwd.getpwnam(BROWSER_USER)
        self.home = tempfile.mkdtemp(prefix="hex-web-browser-")
        os.chown(self.home, user.pw_uid, user.pw_gid)
        self.log = open(os.path.join(directory, "chromedriver.log"), "w+b")
        self.driver = subprocess.Popen(
            ["runuser", "-u", BROWSER_USER, "--", "env", f"HOME={self.home}",
             shutil.which("chromedriver"), f"--port={DRIVER_PORT}"],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.opened = []
        self.lock = threading.Lock()
        if not wait_for(self.driver_up, PAGE_SECONDS):
            raise OSError("chromedriver did not start")

    @staticmethod
    def driver_up():
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", DRIVER_PORT)):
            return True
        return False

    def open(self, url):
        """A new browser of its own showing URL."""
        options = self.webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in BROWSER_FLAGS:
            options.add_argument(flag)
        with self.lock:
            profile = os.path.join(self.home, f"profile-{len(self.opened)}")
        options.add_argument(f"--user-data-dir={profile}")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        browser = self.webdriver.Remote(command_executor=f"http://127.0.0.1:{DRIVER_PORT}",
                                        options=options)
        with self.lock:
            self.opened.append(browser)
        browser.set_script_timeout(PAGE_SECONDS)
        browser.get(url)
        return browser

    def close(self):
        for browser in self.opened:
            with contextlib.suppress(Exception):
                browser.quit()
        self.driver.terminate()
        wait_or_kill(self.driver, DOOR_SECONDS)
        shutil.rmtree(self.home, ignore_errors=True)


def screen(browser):
    return browser.execute_script(READ_SCREEN).rstrip("\n")


def wait_for_screen(browser, expected, seconds=PAGE_SECONDS):
    """Whether the page shows EXPECTED (as the terminal shows it) within
    SECONDS; gives what it shows."""
    expected = shown(expected)
    text = wait_for(lambda: screen(browser) == expected and expected, seconds, 0.05)
    return text == expected, screen(browser)


def type_keys(browser, *keys):
    """Types into the terminal as a player does, key by key."""
    from selenium.webdriver.common.by import By  # pylint: disable=import-outside-toplevel
    browser.find_element(By.CSS_SELECTOR, "textarea.xterm-helper-textarea").send_keys(*keys)


def control(browser, letter):
    from selenium.webdriver.common.action_chains import ActionChains  # pylint: disable=import-outside-toplevel
    from selenium.webdriver.common.keys import Keys  # pylint: disable=import-outside-toplevel
    ActionChains(browser).key_down(Keys.CONTROL).send_keys(letter).key_up(Keys.CONTROL).perform()


def play_through(browser, steps, failures, label=""):
    """Types each step's keys once the page shows its text so far."""
    for typed, expected in steps:
        ok, text = wait_for_screen(browser, expected)
        if not ok:
            failures.append(f"{label}before {typed!r} the page shows:\n{text}\n--- expected:\n"
                            f"{shown(expected)}")
            return
        if typed:
            typed(browser)


def whole_game_steps():
    start = BANNER + STORY + ASK_NAME
    named = start + "Merlin\n" + confirmation("Merlin")
    day = named + "y\n" + DAY
    return [
        (lambda b: type_keys(b, "Merlin\n"), start),
        (lambda b: type_keys(b, "y\n"), named),
        (lambda b: type_keys(b, "0\n"), day),
        (None, WHOLE_GAME),
    ]


def whole_game(site):
    """A whole game as the page shows it equals the game's own text, and the
    page says when it has ended."""
    failures = []
    browser = site.browsers.open(site.door.url)
    play_through(browser, whole_game_steps(), failures)
    if not wait_for(lambda: browser.execute_script(STATUS) == ENDED, PAGE_SECONDS):
        failures.append(f"the page says {browser.execute_script(STATUS)!r} after the game")
    statuses = site.server.wait_for_statuses(1)
    if list(statuses.values()) != [0]:
        failures.append(f"exit statuses {list(statuses.values())}, expected [0]")
    return failures


CASES = {
    "whole-game": (whole_game, False, []),
}


class Site:
    def __init__(self, server, door, browsers):
        self.server, self.door, self.browsers = server, door, browsers


def missing_tools():
    missing = [tool for tool in ("chromium", "chromedriver", "unshare", "ip", "runuser")
               if shutil.which(tool) is None]
    try:
        import selenium  # pylint: disable=import-outside-toplevel,unused-import
    except ImportError:
        missing.append("python3-selenium")
    if os.geteuid() != 0:
        missing.append("root (for a network namespace and an unprivileged browser)")
    return missing


def main():
    socket_activate, server_program, game, real_game, door_program, page, case = sys.argv[1:]
    if os.environ.get(NETNS_MARK) != "1":
        missing = missing_tools()
        if missing:
            print(f"needs {', '.join(missing)}")
            return 1 if os.environ.get("CI", "") not in ("", "false") else SKIP
        # Only loopback, and ports that are this run's alone.
        return subprocess.run(["unshare", "--net", "--", sys.executable, *sys.argv],
                              env={**os.environ, NETNS_MARK: "1"}, check=False).returncode
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    play, real, door_options = CASES[case]
    with tempfile.TemporaryDirectory() as directory:
        server = Server(socket_activate, server_program, real_game if real else game, directory,
                        ["--same-user"])
        door = Door(socket_activate, door_program, page, server, directory, door_options)
        browsers = None
        failures = []
        try:
            browsers = Browsers(directory)
            failures += play(Site(server, door, browsers))
        except Exception as error:  # pylint: disable=broad-except
            failures.append(f"{type(error).__name__}: {error}")
        finally:
            if browsers:
                browsers.close()
            failures += door.stop()
            failures += server.terminate()
        if failures:
            print(server.server_log())
            print(door.door_log())
        return report(f"{case}: {len(server.started())} games served", failures)


if __name__ == "__main__":
    sys.exit(main())
