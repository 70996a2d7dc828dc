#!/usr/bin/env python3
"""Plays the game in a real browser through the door: headless Chromium, run
by an unprivileged user so that its sandbox stays on, loads the door's page
and types into the terminal it shows, while the door bridges it to the game
server, both started as their units start them (systemd-socket-activate).

Usage: web.py SOCKET_ACTIVATE SERVER GAME REAL_GAME DOOR PAGE CASE [SERVER_OPTION...]

GAME is the game with the fake clock, whose games are over at once; REAL_GAME
serves the cases that need the story to take its time. SERVER_OPTIONs (such
as --memory 0 for a sanitized build) go to the server. Everything runs in a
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
import types

from e2e import (ASK_NAME, BANNER, DAY, ENDING, STORY, STORY_SECONDS, confirmation, report,
                 wait_or_kill)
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

# What the page shows of the game, as plain text.
READ_SCREEN = "return document.getElementById('screen').textContent;"
STATUS = "return document.getElementById('status').textContent;"
ENDED = "The game has ended."


def shown(text):
    """TEXT as the page shows it, but for empty lines at the end."""
    return text.rstrip("\n")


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

    def __init__(self, socket_activate, program, page, server, directory, options=(),
                 credentials=None, port=DOOR_PORT, address="127.0.0.1", environment=()):
        listener = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((address, port))
        listener.listen(socket.SOMAXCONN)
        host = f"[{address}]" if ":" in address else address
        self.url = f"{'https' if credentials else 'http'}://{host}:{port}/"
        self.log = open(os.path.join(directory, f"door-{port}.log"), "w+b")
        # Where systemd puts what LoadCredential= names.
        setenv = [f"--setenv=CREDENTIALS_DIRECTORY={credentials}"] if credentials else []
        setenv += [f"--setenv={variable}" for variable in environment]
        self.process = activated(
            socket_activate, listener,
            [*setenv, program, "--game-port", str(server.port), *options, page], self.log)
        # socket-activate starts the door at the first connection; its memory
        # is measured from the moment it serves.
        socket.create_connection((address, port), timeout=DOOR_SECONDS).close()
        wait_for(lambda: "serving the page" in self.door_log(), DOOR_SECONDS)

    def door_log(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def pss_kib(self, field="Pss_Anon"):
        """The door's proportional set size, by default only its anonymous
        memory, which is what players cost: the part of its libraries' pages
        counted to it changes with every other process mapping them."""
        with open(f"/proc/{self.process.pid}/smaps_rollup", encoding="ascii") as rollup:
            return int(re.search(rf"^{field}:\s+(\d+) kB", rollup.read(), re.M).group(1))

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

    def __init__(self, directory, trusted_key=None):
        from selenium import webdriver  # pylint: disable=import-outside-toplevel
        self.webdriver = webdriver
        user = pwd.getpwnam(BROWSER_USER)
        self.home = tempfile.mkdtemp(prefix="hex-web-browser-")
        os.chown(self.home, user.pw_uid, user.pw_gid)
        self.log = open(os.path.join(directory, "chromedriver.log"), "w+b")
        self.driver = subprocess.Popen(
            ["runuser", "-u", BROWSER_USER, "--", "env", f"HOME={self.home}",
             shutil.which("chromedriver"), f"--port={DRIVER_PORT}"],
            stdout=self.log, stderr=subprocess.STDOUT, cwd=self.home)
        self.opened = []
        self.profiles = 0
        # The one certificate's key the browsers take without a chain.
        self.flags = BROWSER_FLAGS + (
            [f"--ignore-certificate-errors-spki-list={trusted_key}"] if trusted_key else [])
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
        for flag in self.flags:
            options.add_argument(flag)
        with self.lock:
            self.profiles += 1
            profile = os.path.join(self.home, f"profile-{self.profiles}")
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
    """Whether the page shows EXPECTED within
    SECONDS; gives what it shows."""
    expected = shown(expected)
    text = wait_for(lambda: screen(browser) == expected and expected, seconds, 0.05)
    return text == expected, screen(browser)


def type_keys(browser, *keys):
    """Types into the page's answer field as a player does, key by key."""
    from selenium.webdriver.common.by import By  # pylint: disable=import-outside-toplevel
    browser.find_element(By.ID, "field").send_keys(*keys)


def devtools(browser, command, params=None):
    """Runs COMMAND of the DevTools protocol in BROWSER, through chromedriver's
    own command for it, which a remote session does not know by name."""
    browser.command_executor._commands["cdp"] = ("POST", "/session/$sessionId/goog/cdp/execute")
    return browser.execute("cdp", {"cmd": command, "params": params or {}})["value"]


def open_sized(site, width, height, mobile, script=None):
    """A browser showing the page in a viewport of WIDTH x HEIGHT CSS px, as
    a phone shows it (its own viewport, touch, three device pixels to one)
    when MOBILE; SCRIPT runs in the page before the page's own."""
    browser = site.browsers.open("about:blank")
    resize(browser, width, height, mobile)
    if mobile:
        devtools(browser, "Emulation.setTouchEmulationEnabled", {"enabled": True,
                                                                 "maxTouchPoints": 5})
    if script:
        devtools(browser, "Page.addScriptToEvaluateOnNewDocument", {"source": script})
    browser.get(site.door.url)
    return browser


def resize(browser, width, height, mobile):
    devtools(browser, "Emulation.setDeviceMetricsOverride",
             {"width": width, "height": height, "deviceScaleFactor": 3 if mobile else 1,
              "mobile": mobile})


def keys():
    from selenium.webdriver.common.keys import Keys  # pylint: disable=import-outside-toplevel
    return Keys


def control(browser, letter):
    from selenium.webdriver.common.action_chains import ActionChains  # pylint: disable=import-outside-toplevel
    ActionChains(browser).key_down(keys().CONTROL).send_keys(letter).key_up(keys().CONTROL).perform()


def play_through(browser, steps, failures, label="", seconds=PAGE_SECONDS):
    """Types each step's keys once the page shows its text so far, each
    within SECONDS."""
    for typed, expected in steps:
        ok, text = wait_for_screen(browser, expected, seconds)
        if not ok:
            failures.append(f"{label}the page shows:\n{text}\n--- expected:\n{shown(expected)}")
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


def two_names(first, second):
    """What the page shows as a player names the mage FIRST, says it is not
    so, then names it SECOND: at the name, at FIRST's confirmation, at the
    name again, and at SECOND's confirmation."""
    start = BANNER + STORY + ASK_NAME
    named = start + first + "\n" + confirmation(first)
    again = named + "n\n" + ASK_NAME
    return start, named, again, again + second + "\n" + confirmation(second)


def names(site):
    """Names in other alphabets, typed and edited as on a terminal: Ctrl-U
    clears the line, Backspace takes back a whole letter, an accent written
    as a letter and a combining mark included, and the game gets the line."""
    failures = []
    browser = site.browsers.open(site.door.url)
    start, cyrillic, again, accented = two_names("Мерлин", "Rene\u0301")
    day = accented + "y\n" + DAY
    erase = keys().BACKSPACE
    play_through(browser, [
        (lambda b: (type_keys(b, "Junk"), control(b, "u"), type_keys(b, "Мерлинж", erase, "\n")),
         start),
        (lambda b: type_keys(b, "n\n"), cyrillic),
        (lambda b: type_keys(b, "Rene\u0301e\u0301", erase, "\n"), again),
        (lambda b: type_keys(b, "y\n"), accented),
        (lambda b: type_keys(b, "0\n"), day),
        (None, day + "0\n" + ENDING),
    ], failures)
    statuses = site.server.wait_for_statuses(1)
    if list(statuses.values()) != [0]:
        failures.append(f"exit statuses {list(statuses.values())}, expected [0]")
    return failures


def close_tab(browser):
    """Closes the game's tab, leaving the browser open on another."""
    game_tab = browser.current_window_handle
    browser.switch_to.new_window("tab")
    browser.switch_to.window(game_tab)
    browser.close()


def leaving(site, reached, expected_status):
    """A player who ends input with Ctrl-D, one who presses the page's Leave
    button, and one who closes the tab, once the page shows REACHED: each
    game ends with EXPECTED_STATUS."""
    failures = []
    browsers = [site.browsers.open(site.door.url) for _ in range(3)]
    for browser in browsers:
        ok, text = wait_for_screen(browser, reached, PAGE_SECONDS) if reached.endswith(">") \
            else (wait_for(lambda b=browser: screen(b).startswith(shown(reached)), PAGE_SECONDS),
                  screen(browser))
        if not ok:
            failures.append(f"the page shows:\n{text}")
    from selenium.webdriver.common.by import By  # pylint: disable=import-outside-toplevel
    control(browsers[0], "d")
    browsers[1].find_element(By.ID, "leave").click()
    for browser, how in ((browsers[0], "Ctrl-D"), (browsers[1], "the Leave button")):
        if not wait_for(lambda b=browser: b.execute_script(STATUS) == ENDED, PAGE_SECONDS):
            failures.append(f"after {how} the page says {browser.execute_script(STATUS)!r}")
    close_tab(browsers[2])
    statuses = site.server.wait_for_statuses(3)
    if sorted(statuses.values()) != [expected_status] * 3:
        failures.append(f"exit statuses {sorted(statuses.values())}, expected "
                        f"{expected_status} for Ctrl-D, the Leave button and the closed tab")
    return failures


def leave_at_prompt(site):
    """Leaving where the game waits for the name ends it as an abandoned run."""
    return leaving(site, BANNER + STORY + ASK_NAME, 1)


def leave_in_story(site):
    """Leaving while the story is typed out ends the game as a reader gone."""
    return leaving(site, BANNER + STORY[:20], 2)


# Viewports the page must fit: phones (emulated), a tablet, desktops, and a
# desktop zoomed to 200 %, which leaves it half as many CSS px.
VIEWPORTS = [
    ("phone 320", 320, 640, True),
    ("phone 390", 390, 844, True),
    ("tablet 768", 768, 1024, False),
    ("desktop 1280", 1280, 800, False),
    ("desktop 1280 at 200 %", 640, 400, False),
    ("desktop 1920", 1920, 1080, False),
]
# How far the page spills sideways, sampled while the story is typed out.
SPILL_SAMPLER = """
window.widestSpill = 0;
setInterval(function () {
    const page = document.documentElement;
    if (page) {
        window.widestSpill = Math.max(window.widestSpill, page.scrollWidth - page.clientWidth);
    }
}, 100);
"""
# How the page is laid out now: sideways spill of the page and of its text,
# the smallest text size, and whether the field and the latest line are in
# the visual viewport, which an on-screen keyboard shrinks.
LAYOUT = """
const page = document.documentElement;
const screen = document.getElementById("screen");
const form = document.getElementById("answer");
const view = window.visualViewport;
const sizes = ["screen", "field", "status"].map(function (id) {
    return parseFloat(getComputedStyle(document.getElementById(id)).fontSize);
});
const field = form.getBoundingClientRect();
const text = screen.getBoundingClientRect();
return {
    spill: page.scrollWidth - page.clientWidth,
    textSpill: screen.scrollWidth - screen.clientWidth,
    sampledSpill: window.widestSpill,
    smallestText: Math.min.apply(null, sizes),
    fieldInView: field.top >= view.offsetTop && field.bottom <= view.offsetTop + view.height + 1
        && field.right <= view.width + 1,
    latestLineInView: text.bottom > view.offsetTop && text.bottom <= field.top + 1,
};
"""
# The on-screen keyboard of a phone takes this much of its height.
KEYBOARD_HEIGHT = 300


def layout_faults(browser, where, width, smaller_viewport=None):
    """What is wrong with the page's layout now."""
    layout = browser.execute_script(LAYOUT)
    faults = []
    if max(layout["spill"], layout["textSpill"], layout["sampledSpill"]) > 0:
        faults.append(f"{where}: the page scrolls sideways: {layout}")
    if layout["smallestText"] < 16:
        faults.append(f"{where}: text of {layout['smallestText']} px")
    if not (layout["fieldInView"] and layout["latestLineInView"]):
        faults.append(f"{where}: the field or the latest line is out of view"
                      f"{' above the keyboard' if smaller_viewport else ''}: {layout}")
    return faults


def one_viewport(site, viewport, failures):
    """A whole game at VIEWPORT, its layout checked at each step."""
    label, width, height, mobile = viewport
    browser = open_sized(site, width, height, mobile, SPILL_SAMPLER)
    start = BANNER + STORY + ASK_NAME
    if not wait_for(lambda: STORY[:200] in screen(browser), PAGE_SECONDS):
        failures.append(f"{label}: no story on the page: {screen(browser)!r}")
        return
    failures += layout_faults(browser, f"{label}, in the story", width)
    ok, text = wait_for_screen(browser, start, STORY_SECONDS + PAGE_SECONDS)
    if not ok:
        failures.append(f"{label}: the page shows:\n{text}")
        return
    failures += layout_faults(browser, f"{label}, at the name", width)
    if mobile:
        # The keyboard shows as the player starts to type.
        resize(browser, width, height - KEYBOARD_HEIGHT, mobile)
        time.sleep(0.3)
        failures += layout_faults(browser, f"{label}, at the name", width, True)
        resize(browser, width, height, mobile)
    steps = whole_game_steps()[1:]
    type_keys(browser, "Merlin\n")
    play_through(browser, steps, failures, f"{label}: ")
    failures += layout_faults(browser, f"{label}, at the end", width)


def viewports(site):
    """A whole game on every screen from a small phone to a wide desktop:
    the text wraps to the screen, never scrolls sideways, is large enough
    to read, and the field and the latest line stay in view."""
    failures = []
    threads = [threading.Thread(target=one_viewport, args=(site, viewport, failures))
               for viewport in VIEWPORTS]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    statuses = site.server.wait_for_statuses(len(VIEWPORTS))
    if sorted(statuses.values()) != [0] * len(VIEWPORTS):
        failures.append(f"exit statuses {sorted(statuses.values())}")
    return failures


# Records each line the log gets, with how much of the game the page showed
# by then.
LOG_RECORDER = """
window.announced = [];
document.addEventListener("DOMContentLoaded", function () {
    const screen = document.getElementById("screen");
    new MutationObserver(function (changes) {
        for (const change of changes) {
            for (const node of change.addedNodes) {
                window.announced.push({ text: node.textContent,
                                        shown: screen.textContent.length });
            }
            if (change.type !== "childList") {
                window.announced.push({ text: "changed: " + change.target.textContent,
                                        shown: screen.textContent.length });
            }
        }
    }).observe(document.getElementById("log"),
               { childList: true, subtree: true, characterData: true });
});
"""


def game_lines(pieces):
    """The lines a screen reader hears of a game that shows PIECES, each
    (text, whether the game wrote it rather than the player): each line the
    game ends, and each prompt, with the length of what the page shows at
    its end, and once the game has written all it writes before the
    player's next answer."""
    lines, shown_so_far = [], 0
    for text, from_game in pieces:
        if from_game:
            start = 0
            for end in [i + 1 for i, c in enumerate(text) if c == "\n"] + [len(text)]:
                line = text[start:end].rstrip("\n")
                if line.strip():
                    lines.append((line, shown_so_far + end, shown_so_far + len(text)))
                start = end
        shown_so_far += len(text)
    return lines


WHOLE_GAME_PIECES = [(BANNER + STORY + ASK_NAME, True), ("Merlin\n", False),
                     (confirmation("Merlin"), True), ("y\n", False), (DAY, True), ("0\n", False),
                     (ENDING, True)]


def announcements(site):
    """A screen reader hears each of the game's lines once, whole, as soon
    as the page shows its end and before the next one, and each prompt as
    it appears; the accessibility tree holds each line once and the end."""
    failures = []
    browser = open_sized(site, 390, 844, True, LOG_RECORDER)
    expected = game_lines(WHOLE_GAME_PIECES)

    def answer_once_heard(step):
        """The step's answer, typed once the player has heard the prompt."""
        typed, shown_text = step
        lines = sum(end <= len(shown_text) for _, end, _ in expected)

        def answer(b):
            wait_for(lambda: len(b.execute_script("return window.announced;")) >= lines,
                     PAGE_SECONDS)
            typed(b)
        return (answer if typed else None), shown_text

    play_through(browser, [answer_once_heard(step) for step in whole_game_steps()], failures,
                 seconds=STORY_SECONDS + PAGE_SECONDS)
    wait_for(lambda: browser.execute_script(STATUS) == ENDED, PAGE_SECONDS)
    heard = browser.execute_script("return window.announced;")
    if [entry["text"] for entry in heard] != [line for line, _, _ in expected]:
        failures.append("the log got:\n" + "\n".join(repr(entry["text"]) for entry in heard))
    else:
        # Each line once the page shows its end, and before the player
        # answers what follows it.
        for entry, (line, end, before_answer) in zip(heard, expected):
            if not end <= entry["shown"] <= before_answer:
                failures.append(f"{line!r} was heard with {entry['shown']} characters shown; "
                                f"its end is at {end}, the next answer at {before_answer}")
    tree = [node for node in devtools(browser, "Accessibility.getFullAXTree")["nodes"]
            if not node.get("ignored")]
    texts = [node.get("name", {}).get("value", "") for node in tree
             if node.get("role", {}).get("value") == "StaticText"]
    for line, _, _ in expected:
        if len(line) > 1 and sum(line in text for text in texts) != \
                sum(line == other for other, _, _ in expected):
            failures.append(f"the accessibility tree holds {line!r} "
                            f"{sum(line in text for text in texts)} times")
    if not any(node.get("role", {}).get("value") == "log" for node in tree):
        failures.append("the accessibility tree holds no log")
    if ENDED not in texts:
        failures.append(f"the accessibility tree does not say {ENDED!r}")
    return failures


AXE_ENV = "HEX_AXE_CORE"
# Every rule of WCAG 2.2 at levels A and AA that axe-core knows.
AXE_RUN = """
const done = arguments[arguments.length - 1];
axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa",
                                                     "wcag22a", "wcag22aa"] } })
    .then(function (result) {
        done(result.violations.map(function (violation) {
            return violation.id + ": " + violation.nodes.map(function (node) {
                return node.html + " " + node.failureSummary;
            }).join("; ");
        }));
    }, function (error) { done(["axe-core failed: " + error]); });
"""


def field_faults(browser):
    """What the accessibility tree and the field's own attributes lack for a
    player with a screen reader or a phone's keyboard."""
    faults = []
    fields = [node for node in devtools(browser, "Accessibility.getFullAXTree")["nodes"]
              if node.get("role", {}).get("value") == "textbox" and not node.get("ignored")]
    if [node.get("name", {}).get("value") for node in fields] != ["Your answer"]:
        faults.append(f"the accessibility tree's text fields: {fields}")
    attributes = browser.execute_script(
        "const field = document.getElementById('field'); return ['autocomplete', "
        "'autocapitalize', 'autocorrect', 'spellcheck'].map(function (name) {"
        " return field.getAttribute(name); });")
    if attributes != ["off", "off", "off", "false"]:
        faults.append(f"the field's autocomplete, autocapitalize, autocorrect and spellcheck: "
                      f"{attributes}")
    return faults


def accessibility(site):
    """No rule of WCAG 2.2 at levels A and AA fails, per axe-core, in the
    story, at the name, at the day's choice and at the end; the field has
    its name and takes a name as typed."""
    failures = []
    axe_path = os.environ.get(AXE_ENV, "")
    axe = None
    if os.path.isfile(axe_path):
        with open(axe_path, encoding="utf-8") as source:
            axe = source.read()
    browser = open_sized(site, 390, 844, True)

    def check(where):
        if axe is None:
            return
        # Injected through the DevTools protocol: the door never serves it.
        if not browser.execute_script("return typeof axe !== 'undefined';"):
            browser.execute_script(axe)
        violations = browser.execute_async_script(AXE_RUN)
        if violations:
            failures.append(f"{where}: " + "\n".join(violations))

    if not wait_for(lambda: STORY[:100] in screen(browser), PAGE_SECONDS):
        failures.append(f"no story on the page: {screen(browser)!r}")
        return failures
    check("in the story")
    failures += field_faults(browser)
    start = BANNER + STORY + ASK_NAME
    named = start + "Merlin\n" + confirmation("Merlin")
    day = named + "y\n" + DAY
    play_through(browser, [
        (lambda b: (check("at the name"), type_keys(b, "Merlin\n")),
         BANNER + STORY + ASK_NAME),
        (lambda b: type_keys(b, "y\n"), named),
        (lambda b: (check("at the day"), type_keys(b, "0\n")), day),
        (None, WHOLE_GAME),
    ], failures, seconds=STORY_SECONDS + PAGE_SECONDS)
    if not wait_for(lambda: browser.execute_script(STATUS) == ENDED, PAGE_SECONDS):
        failures.append(f"the page says {browser.execute_script(STATUS)!r} after the game")
    check("at the end")
    if axe is None and not failures:
        print(f"axe-core's checks left out: {AXE_ENV} names no axe.min.js ({axe_path!r}); "
              "install it with npm install --no-save --prefix build-tools axe-core@4")
        if os.environ.get("CI", "") not in ("", "false"):
            return ["CI checks the page with axe-core"]
        raise Skipped()
    return failures


class Skipped(Exception):
    """What the case needs is missing here, and it is not CI."""


def input_methods(site):
    """A name composed in an input method, as a phone's Japanese keyboard
    composes it, and one a swipe keyboard inserts as a whole word, each
    reach the game whole; nothing is sent while a name is composed."""
    failures = []
    browser = site.browsers.open(site.door.url)
    start, composed, again, swiped = two_names("まーりん", "Merlin")

    def compose(b):
        devtools(b, "Input.imeSetComposition", {"text": "まーりん", "selectionStart": 4,
                                                "selectionEnd": 4})
        time.sleep(0.2)
        if screen(b) != shown(start):
            failures.append(f"the page sent a name being composed: {screen(b)!r}")
        devtools(b, "Input.insertText", {"text": "まーりん"})
        type_keys(b, "\n")

    play_through(browser, [
        (compose, start),
        (lambda b: type_keys(b, "n\n"), composed),
        (lambda b: (devtools(b, "Input.insertText", {"text": "Merlin"}), type_keys(b, "\n")),
         again),
        (lambda b: type_keys(b, "y\n"), swiped),
        (lambda b: type_keys(b, "0\n"), swiped + "y\n" + DAY),
        (None, swiped + "y\n" + DAY + "0\n" + ENDING),
    ], failures)
    statuses = site.server.wait_for_statuses(1)
    if list(statuses.values()) != [0]:
        failures.append(f"exit statuses {list(statuses.values())}, expected [0]")
    return failures


FOREIGN_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><script src="foreign.js"></script></head><body></body></html>
"""
# Another site's page that opens the door's WebSocket, as any page may.
FOREIGN_SCRIPT = """window.result = "waiting";
const socket = new WebSocket("ws://127.0.0.1:%d/");
socket.onopen = function () { window.result = "open"; };
socket.onclose = function () { if (window.result === "waiting") window.result = "refused"; };
""" % DOOR_PORT


@contextlib.contextmanager
def foreign_site(directory):
    """Another site, on another port, serving FOREIGN_PAGE."""
    import http.server  # pylint: disable=import-outside-toplevel
    import functools  # pylint: disable=import-outside-toplevel
    folder = os.path.join(directory, "foreign")
    os.mkdir(folder)
    for name, text in (("index.html", FOREIGN_PAGE), ("foreign.js", FOREIGN_SCRIPT)):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as file:
            file.write(text)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *_):
            pass

    handler = functools.partial(Quiet, directory=folder)
    site = http.server.ThreadingHTTPServer(("127.0.0.1", FOREIGN_PORT), handler)
    thread = threading.Thread(target=site.serve_forever)
    thread.start()
    try:
        yield f"http://127.0.0.1:{FOREIGN_PORT}/"
    finally:
        site.shutdown()
        thread.join()
        site.server_close()


def handshake(origin, host=f"127.0.0.1:{DOOR_PORT}", source="127.0.0.1", port=DOOR_PORT,
              target="/", destination="127.0.0.1", headers="", wrap=None):
    """A WebSocket handshake with ORIGIN (None: none) and other HEADERS
    (lines, each ended with CRLF), over what WRAP makes of the connection
    (TLS, say); gives the socket and the door's status line."""
    client = socket.create_connection((destination, port), timeout=DOOR_SECONDS,
                                      source_address=(source, 0))
    if wrap:
        client = wrap(client)
    request = (f"GET {target} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               f"Sec-WebSocket-Version: 13\r\n{headers}")
    if origin is not None:
        request += f"Origin: {origin}\r\n"
    client.sendall((request + "\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        try:
            chunk = client.recv(1)
        except ConnectionResetError:
            # Closed without an answer before the request was read: the
            # kernel then resets the connection rather than ending it.
            break
        if not chunk:
            break
        head += chunk
    return client, head.split(b"\r\n")[0].decode(errors="replace")


def foreign_origin(site):
    """Only the page's own site may open the game: a page of another site,
    a handshake without an Origin, with a null one, or naming another host,
    is refused before any game starts."""
    failures = []
    with foreign_site(site.directory) as url:
        browser = site.browsers.open(url)
        result = wait_for(lambda: browser.execute_script("return window.result") != "waiting"
                          and browser.execute_script("return window.result"), PAGE_SECONDS)
        if result != "refused":
            failures.append(f"the other site's WebSocket: {result}")
    own = f"http://127.0.0.1:{DOOR_PORT}"
    for origin, host in ((None, None), ("null", None), ("http://127.0.0.1:8081", None),
                         ("https://127.0.0.1:8080", None), (own, "127.0.0.1:8081"),
                         ("http://game.example", "127.0.0.1:8080")):
        client, status = handshake(origin, host or f"127.0.0.1:{DOOR_PORT}")
        client.close()
        if status != "HTTP/1.1 403 Forbidden":
            failures.append(f"Origin {origin} for Host {host}: {status!r}")
    if site.server.games() or site.server.ended():
        failures.append(f"games started for refused handshakes:\n{site.server.server_log()}")
    client, status = handshake(own)
    client.close()
    if status != "HTTP/1.1 101 Switching Protocols":
        failures.append(f"the page's own Origin: {status!r}")
    return failures


def page_requests(site):
    """Everything the page loads comes from the door, and nothing it does
    is refused by its own Content-Security-Policy or fails in its script."""
    failures = []
    browser = site.browsers.open(site.door.url)
    play_through(browser, whole_game_steps(), failures)
    names = browser.execute_script(
        "return performance.getEntriesByType('navigation').concat("
        "performance.getEntriesByType('resource')).map(function (e) { return e.name; });")
    outside = [name for name in names if not name.startswith(site.door.url)]
    files = {site.door.url + ("" if name == "index.html" else name)
             for name in os.listdir(site.page)}
    if outside or not files <= set(names):
        failures.append(f"the page's requests {names}, of which outside the door {outside}, "
                        f"expected each of {sorted(files)}")
    errors = [entry["message"] for entry in browser.get_log("browser")
              if entry["level"] in ("SEVERE", "WARNING")]
    if errors:
        failures.append(f"the browser's console: {errors}")
    print(f"{len(names)} requests, all to {site.door.url}")
    return failures


def many_browsers(site):
    """Twenty browsers at once, each playing a whole game through the door,
    which costs little for each."""
    failures = []
    baseline = site.door.pss_kib()
    browsers = [None] * BROWSERS_AT_ONCE
    def start(number):
        browsers[number] = site.browsers.open(site.door.url)
    threads = [threading.Thread(target=start, args=(number,)) for number in range(BROWSERS_AT_ONCE)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    start_text = BANNER + STORY + ASK_NAME
    for number, browser in enumerate(browsers):
        if browser is None or not wait_for_screen(browser, start_text)[0]:
            failures.append(f"browser {number} got no game")
            return failures
    per_player = (site.door.pss_kib() - baseline) / BROWSERS_AT_ONCE
    print(f"door PSS (anonymous) {baseline} KiB idle, {per_player:.0f} KiB more for each of "
          f"{BROWSERS_AT_ONCE} players")
    if per_player > DOOR_PSS_PER_PLAYER_KIB:
        failures.append(f"the door takes {per_player:.0f} KiB for each player")
    steps = whole_game_steps()
    def play(number):
        play_through(browsers[number], steps, failures, f"browser {number}: ")
    threads = [threading.Thread(target=play, args=(number,)) for number in range(BROWSERS_AT_ONCE)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    statuses = site.server.wait_for_statuses(BROWSERS_AT_ONCE)
    if sorted(statuses.values()) != [0] * BROWSERS_AT_ONCE:
        failures.append(f"exit statuses {sorted(statuses.values())}")
    return failures


def request(text, source="127.0.0.1"):
    """Sends TEXT to the door as it is; gives all it answers before it
    closes the connection or falls silent."""
    with socket.create_connection(("127.0.0.1", DOOR_PORT), timeout=DOOR_SECONDS,
                                  source_address=(source, 0)) as client:
        client.sendall(text.encode())
        answer = b""
        with contextlib.suppress(socket.timeout, ConnectionResetError):
            while chunk := client.recv(65536):
                answer += chunk
        return answer


def closed_within(client, seconds):
    """Whether the door closes CLIENT within SECONDS, whatever it sends first."""
    deadline = time.monotonic() + seconds
    try:
        while True:
            client.settimeout(max(deadline - time.monotonic(), 0.001))
            if client.recv(65536) == b"":
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def masked_frame(payload):
    """A binary WebSocket frame from a browser, masked as browsers must."""
    mask = b"\x01\x02\x03\x04"
    head = b"\x82" + (bytes([0x80 | len(payload)]) if len(payload) < 126
                      else b"\xfe" + len(payload).to_bytes(2, "big"))
    return head + mask + bytes(byte ^ mask[index % 4] for index, byte in enumerate(payload))


def game_text(client, size, seconds):
    """The game's text from the door's frames on CLIENT, after a handshake:
    up to SIZE bytes, until the door closes or SECONDS pass."""
    data, text = b"", b""
    deadline = time.monotonic() + seconds
    with contextlib.suppress(socket.timeout, ConnectionResetError):
        while len(text) < size and time.monotonic() < deadline:
            client.settimeout(max(deadline - time.monotonic(), 0.01))
            chunk = client.recv(65536)
            if not chunk:
                break
            data += chunk
            # Whole frames from the front: a short length in the second byte
            # or a 16-bit one after it; the door sends no longer frames.
            while len(data) >= 2:
                length, start = data[1] & 0x7F, 2
                if length == 126:
                    length, start = int.from_bytes(data[2:4], "big"), 4
                if len(data) < start + length:
                    break
                opcode, payload, data = data[0] & 0x0F, data[start:start + length], \
                    data[start + length:]
                if opcode == 0x8:
                    return text
                text += payload
    return text


REQUEST_SECONDS = 1
TURNED_AWAY_SECONDS = 1.5
CONNECTIONS_PER_ADDRESS = 4
CONNECTIONS = 6
BOUNDS_DOOR = ["--request-seconds", str(REQUEST_SECONDS), "--connections", str(CONNECTIONS),
               "--connections-per-address", str(CONNECTIONS_PER_ADDRESS)]


def http_answers(site):
    """The page's files and nothing else, to GET and HEAD only, each with the
    page's security policy."""
    failures = []
    index = request("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    with open(os.path.join(site.page, "index.html"), "rb") as page:
        if not index.startswith(b"HTTP/1.1 200 OK\r\n") or not index.endswith(page.read()):
            failures.append(f"GET / answered {index[:200]!r}")
    for header in (b"Content-Security-Policy: default-src 'self'\r\n",
                   b"Content-Type: text/html; charset=utf-8\r\n"):
        if header not in index:
            failures.append(f"GET / lacks {header!r}")
    head = request("HEAD /page.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200 OK\r\n") or not head.endswith(b"\r\n\r\n"):
        failures.append(f"HEAD /page.js answered {head!r}")
    for line, status in (("GET /../page.js", 404), ("GET /%2e%2e/etc/passwd", 404),
                         ("GET /nothing.js", 404), ("GET /./index.html", 404),
                         ("GET //etc/passwd", 404), ("POST /", 405), ("PUT /page.js", 405),
                         ("DELETE /", 405), ("OPTIONS *", 405)):
        answer = request(f"{line} HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
        if not answer.startswith(f"HTTP/1.1 {status} ".encode()):
            failures.append(f"{line} answered {answer[:60]!r}, expected {status}")
    return failures


def door_bounds(site):
    """The door's cost stays bounded whatever a client does: a header too
    large, a request never finished or trickled in, a message too large, and
    more connections than one address or all may hold."""
    failures = http_answers(site)
    huge = request("GET / HTTP/1.1\r\nHost: x\r\nX-Junk: " + "a" * 16384 + "\r\n\r\n")
    if b"200 OK" in huge:
        failures.append("a 16 KiB header was answered")
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", DOOR_PORT)) as idle, \
            socket.create_connection(("127.0.0.1", DOOR_PORT)) as trickling:
        trickling.sendall(b"GET / HTTP/1.1\r\n")
        for _ in range(4 * REQUEST_SECONDS * 3):
            with contextlib.suppress(OSError):
                trickling.sendall(b"X")
            time.sleep(0.25)
            if closed_within(idle, 0.01):
                break
        for name, client in (("an idle connection", idle), ("a trickled request", trickling)):
            if not closed_within(client, REQUEST_SECONDS + 1):
                failures.append(f"{name} is still open after "
                                f"{time.monotonic() - started:.1f} s")
    own = f"http://127.0.0.1:{DOOR_PORT}"
    for target in ("/index.html", "/game"):
        client, status = handshake(own, target=target)
        client.close()
        if status != "HTTP/1.1 404 Not Found":
            failures.append(f"a WebSocket at {target} got {status!r}")
    client, status = handshake(own)
    with client:
        client.sendall(masked_frame(b"x" * 5000))
        if not closed_within(client, DOOR_SECONDS) and status.endswith("101 Switching Protocols"):
            failures.append("a 5000-byte message left the WebSocket open")
    held = [socket.create_connection(("127.0.0.1", DOOR_PORT))
            for _ in range(CONNECTIONS_PER_ADDRESS)]
    # A connection turned away has a second to say what it asks for, and is
    # then answered 503 (web_door.py's) and closed.
    with socket.create_connection(("127.0.0.1", DOOR_PORT)) as extra:
        if not closed_within(extra, TURNED_AWAY_SECONDS):
            failures.append(f"connection {CONNECTIONS_PER_ADDRESS + 1} from one address was kept")
    held += [socket.create_connection(("127.0.0.1", DOOR_PORT), source_address=(f"127.0.0.{n}", 0))
             for n in range(2, 2 + CONNECTIONS - CONNECTIONS_PER_ADDRESS)]
    with socket.create_connection(("127.0.0.1", DOOR_PORT),
                                  source_address=("127.0.0.100", 0)) as extra:
        if not closed_within(extra, TURNED_AWAY_SECONDS):
            failures.append(f"connection {CONNECTIONS + 1} in all was kept")
    for client in held:
        client.close()
    time.sleep(0.2)
    if not request("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").startswith(
            b"HTTP/1.1 200 OK"):
        failures.append("no page once the held connections closed")
    return failures


GAMES_PER_ADDRESS = 2


def per_address(site):
    """The server counts each browser by its own address, which the door
    passes on: an address with its games at the bound gets no more, its page
    says the game has ended, and another address still gets a game."""
    failures = []
    start = BANNER + STORY + ASK_NAME
    browsers = [site.browsers.open(site.door.url) for _ in range(GAMES_PER_ADDRESS)]
    for number, browser in enumerate(browsers):
        if not wait_for_screen(browser, start)[0]:
            failures.append(f"browser {number} got no game: {screen(browser)!r}")
    extra = site.browsers.open(site.door.url)
    # The server may say why it refuses, but starts no game.
    if not wait_for(lambda: extra.execute_script(STATUS) == ENDED, PAGE_SECONDS) or \
            BANNER.split("\n", 1)[0] in screen(extra):
        failures.append(f"browser {GAMES_PER_ADDRESS + 1} from one address shows "
                        f"{screen(extra)!r} and says {extra.execute_script(STATUS)!r}")
    client, status = handshake(f"http://127.0.0.1:{DOOR_PORT}", source="127.0.0.3")
    with client:
        client.settimeout(DOOR_SECONDS)
        banner = client.recv(len(BANNER) + 2)
        if not status.endswith("101 Switching Protocols") or BANNER[:20].encode() not in banner:
            failures.append(f"another address got {status!r} and {banner!r}")
    for browser in browsers:
        control(browser, "d")
    wait_for(lambda: len(site.server.ended()) >= GAMES_PER_ADDRESS + 1, PAGE_SECONDS)
    if site.server.peers() != {"127.0.0.1", "127.0.0.3"}:
        failures.append(f"games logged for {sorted(site.server.peers())}, "
                        "expected the players' own addresses")
    return failures


def certificate(directory):
    """A certificate and key for 127.0.0.1, as LoadCredential= hands them
    over, and the base64 SHA-256 of its public key, which Chromium is told
    to take."""
    credentials = os.path.join(directory, "credentials")
    os.mkdir(credentials)
    key, cert = os.path.join(credentials, "key"), os.path.join(credentials, "certificate")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    public = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"], check=True,
                            capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=public,
                         check=True, capture_output=True).stdout
    import base64  # pylint: disable=import-outside-toplevel
    import hashlib  # pylint: disable=import-outside-toplevel
    return credentials, base64.b64encode(hashlib.sha256(der).digest()).decode()


def tls(site):
    """With a certificate, the whole game is played over HTTPS and WSS, and
    the door no longer takes a plain page's Origin (what it answers plain
    HTTP is web_door.py's)."""
    failures = []
    browser = site.browsers.open(site.door.url)
    play_through(browser, whole_game_steps(), failures)
    names = browser.execute_script(
        "return performance.getEntriesByType('resource').map(function (e) { return e.name; });")
    if not names or not all(name.startswith(site.door.url) for name in names):
        failures.append(f"the page's requests: {names}")
    import ssl  # pylint: disable=import-outside-toplevel
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    for origin, expected in ((f"http://127.0.0.1:{DOOR_PORT}", "403 Forbidden"),
                             (f"https://127.0.0.1:{DOOR_PORT}", "101 Switching Protocols")):
        with socket.create_connection(("127.0.0.1", DOOR_PORT), timeout=DOOR_SECONDS) as raw, \
                context.wrap_socket(raw) as client:
            client.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{DOOR_PORT}\r\n"
                            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            f"Sec-WebSocket-Version: 13\r\nOrigin: {origin}\r\n\r\n").encode())
            status = client.recv(64).split(b"\r\n")[0].decode(errors="replace")
        if not status.endswith(expected):
            failures.append(f"over TLS, Origin {origin}: {status!r}")
    return failures


SPLIT_TEXT = "Мерлин, 魔法, e\u0301\n"
SPLIT_DOOR_PORT = 8082


def split_letters(site):
    """Letters that reach the page a byte at a time, each byte in a message
    of its own, as a slow network may cut them, still show whole."""
    failures = []
    # The site's own server plays no part here, but must start to stop well.
    site.server.connect().close()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)

    class Trickling:
        port = listener.getsockname()[1]

    def trickle():
        connection, _ = listener.accept()
        with connection:
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for byte in SPLIT_TEXT.encode():
                connection.sendall(bytes([byte]))
                time.sleep(0.02)
            connection.recv(1)
    thread = threading.Thread(target=trickle)
    thread.start()
    door = Door(site.socket_activate, site.door_program, site.page, Trickling, site.directory,
                port=SPLIT_DOOR_PORT)
    try:
        browser = site.browsers.open(door.url)
        ok, text = wait_for_screen(browser, SPLIT_TEXT)
        if not ok:
            failures.append(f"the page shows {text!r}, expected {shown(SPLIT_TEXT)!r}")
        browser.quit()
    finally:
        failures += door.stop()
        thread.join(PAGE_SECONDS)
        listener.close()
    return failures


# Command lines the door refuses, each with the option it names.
REFUSED_DOOR_OPTIONS = [
    (["--game-port", "0"], "--game-port"),
    (["--game-port", "0x10000"], "--game-port"),
    (["--connections", "65537"], "--connections"),
    (["--connections-per-address", "0x"], "--connections-per-address"),
    (["--request-seconds", "-1"], "--request-seconds"),
    (["--request-seconds", "10s"], "--request-seconds"),
    (["--game-address", "127.0.0.256"], "--game-address"),
    (["--source-address", "0x7F000002"], "--source-address"),
    (["--players", "8"], "--players"),
]
# Numbers in hexadecimal, which the door reads as the server does.
HEX_DOOR = ["--connections", "0x400", "--connections-per-address", "0X40",
            "--request-seconds", "0xa"]
HEX_DOOR_PORT = 8083


def door_options(site):
    """Each refused command line ends the door at once, naming the option,
    then the usage; a door given every number in hexadecimal, the game
    server's port too, bridges a whole game."""
    failures = []
    for refused, option in REFUSED_DOOR_OPTIONS:
        run = subprocess.run([site.door_program, *refused, site.page], capture_output=True,
                             text=True, timeout=DOOR_SECONDS, check=False)
        lines = (run.stdout + run.stderr).splitlines() + ["", ""]
        if run.returncode != 1 or lines[0] != f"hex-duel-revenge-web: bad option or value: {option}" \
                or not lines[1].startswith("usage: hex-duel-revenge-web "):
            failures.append(f"{refused}: status {run.returncode}, said {lines[:2]}")
    server_in_hexadecimal = types.SimpleNamespace(port=hex(site.server.port))
    door = Door(site.socket_activate, site.door_program, site.page, server_in_hexadecimal,
                site.directory, HEX_DOOR, port=HEX_DOOR_PORT)
    try:
        serving = f"for the game at 127.0.0.1 port {site.server.port}"
        if serving not in door.door_log():
            failures.append(f"no line says {serving!r}:\n{door.door_log()}")
        else:
            browser = site.browsers.open(door.url)
            play_through(browser, whole_game_steps(), failures)
            statuses = site.server.wait_for_statuses(1)
            if list(statuses.values()) != [0]:
                failures.append(f"exit statuses {list(statuses.values())}, expected [0]")
            browser.quit()
    finally:
        failures += door.stop()
    return failures


STOPPED_DOOR_PORT = 8084


def stop_with_players(site):
    """A door stopped while players are on it, as systemd stops it for an
    upgrade, exits cleanly: one browser in a game, and a connection that
    asked for the page and keeps its connection for the next request."""
    failures = []
    door = Door(site.socket_activate, site.door_program, site.page, site.server, site.directory,
                port=STOPPED_DOOR_PORT)
    with contextlib.ExitStack() as still_open:
        try:
            browser = site.browsers.open(door.url)
            ok, text = wait_for_screen(browser, BANNER + STORY + ASK_NAME)
            if not ok:
                failures.append(f"the page shows:\n{text}")
            visitor = still_open.enter_context(
                socket.create_connection(("127.0.0.1", STOPPED_DOOR_PORT), timeout=DOOR_SECONDS))
            visitor.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{STOPPED_DOOR_PORT}\r\n\r\n"
                            .encode())
            if not visitor.recv(1):
                failures.append("the door answered no request for its page")
        finally:
            failures += door.stop()
    return failures


# The many browsers all come from one address, as players behind one router do.
MANY = ["--games-per-address", str(BROWSERS_AT_ONCE)]
MANY_DOOR = ["--connections-per-address", str(8 * BROWSERS_AT_ONCE),
             "--connections-per-block", str(8 * BROWSERS_AT_ONCE)]

# case: (play, whether it needs the real game, server options, door options)
CASES = {
    "whole-game": (whole_game, False, [], []),
    "names": (names, False, [], []),
    "leave-at-prompt": (leave_at_prompt, False, [], []),
    "leave-in-story": (leave_in_story, True, [], []),
    "foreign-origin": (foreign_origin, False, [], []),
    "page-requests": (page_requests, False, [], []),
    "many-browsers": (many_browsers, False, MANY, MANY_DOOR),
    "door-bounds": (door_bounds, False, [], BOUNDS_DOOR),
    "per-address": (per_address, False, ["--games-per-address", str(GAMES_PER_ADDRESS)], []),
    "tls": (tls, False, [], []),
    "split-letters": (split_letters, False, [], []),
    "options": (door_options, False, [], []),
    "stop-with-players": (stop_with_players, False, [], []),
    "viewports": (viewports, True, ["--games-per-address", str(len(VIEWPORTS))], []),
    "announcements": (announcements, True, [], []),
    "accessibility": (accessibility, True, [], []),
    "input-methods": (input_methods, False, [], []),
}


class Site:
    """What a case plays with, and what it needs to start a door of its own."""

    def __init__(self, server, door, browsers, directory, page, socket_activate, door_program):
        self.server, self.door, self.browsers = server, door, browsers
        self.directory, self.page = directory, page
        self.socket_activate, self.door_program = socket_activate, door_program


def missing_tools():
    missing = [tool for tool in ("chromium", "chromedriver", "unshare", "ip", "runuser",
                                 "openssl")
               if shutil.which(tool) is None]
    try:
        import selenium  # pylint: disable=import-outside-toplevel,unused-import
    except ImportError:
        missing.append("python3-selenium")
    if os.geteuid() != 0:
        missing.append("root (for a network namespace and an unprivileged browser)")
    return missing


def own_namespace(more_tools=()):
    """None once this process runs in a network namespace of its own, with
    only loopback, up, and ports that are this run's alone; until then, the
    status of this script run again in one, or of its skip for want of
    MORE_TOOLS or missing_tools()."""
    if os.environ.get(NETNS_MARK) != "1":
        missing = missing_tools() + [tool for tool in more_tools if shutil.which(tool) is None]
        if missing:
            print(f"needs {', '.join(missing)}")
            return 1 if os.environ.get("CI", "") not in ("", "false") else SKIP
        return subprocess.run(["unshare", "--net", "--", sys.executable, *sys.argv],
                              env={**os.environ, NETNS_MARK: "1"}, check=False).returncode
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    return None


def played(server, door, directory, trusted_key, play, browsers_wanted=True):
    """What fails when PLAY is given the browsers (None unless wanted) and
    SERVER and DOOR are stopped after it; their logs are printed if anything
    did. A PLAY that left its check out (Skipped) raises it again once all is
    stopped."""
    browsers = None
    failures = []
    skipped = None
    try:
        if browsers_wanted:
            browsers = Browsers(directory, trusted_key)
        failures += play(browsers)
    except Skipped as skip:
        skipped = skip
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
    elif skipped:
        # A check left out for want of its tool, once all was stopped cleanly.
        raise skipped
    return failures


def main():
    socket_activate, server_program, game, real_game, door_program, page, case, *options = \
        sys.argv[1:]
    status = own_namespace()
    if status is not None:
        return status
    play, real, server_options, door_options = CASES[case]
    with tempfile.TemporaryDirectory() as directory:
        server = Server(socket_activate, server_program, real_game if real else game, directory,
                        ["--same-user", "--proxy-from", "127.0.0.2", *options, *server_options])
        credentials, trusted_key = certificate(directory) if play is tls else (None, None)
        door = Door(socket_activate, door_program, page, server, directory, door_options,
                    credentials)
        try:
            failures = played(server, door, directory, trusted_key, lambda browsers: play(
                Site(server, door, browsers, directory, page, socket_activate, door_program)))
        except Skipped:
            return SKIP
        return report(f"{case}: {len(server.ended())} games served", failures)


if __name__ == "__main__":
    sys.exit(main())
