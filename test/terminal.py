#!/usr/bin/env python3
"""Plays the game on a pseudo-terminal, typing key by key as a player does.

Usage: terminal.py GAME

GAME is the real game linked with the fake clock, so nothing sleeps. A
terminal differs from a pipe where it matters here: it answers a read after
Ctrl-D with end of file only once, echoes what is typed, and turns each
newline the game writes into a carriage return and a newline.
"""
import fcntl
import os
import resource
import select
import subprocess
import sys
import termios
import time

from e2e import ASK_NAME, BANNER, DAY, ENDING, PROMPT, STORY, confirmation, wait_or_kill

CTRL_D = "\x04"
ENTER = "\r"


OPENING = BANNER + STORY + ASK_NAME


def out(text):
    """What the game writes, as the terminal shows it."""
    return ("out", text.replace("\n", "\r\n"))


def key(keys):
    """Keys typed one at a time, once all the output before them has come."""
    return ("keys", keys)


def wait(seconds):
    """Nothing typed for a while, once all the output before it has come."""
    return ("wait", seconds)


def echo(keys):
    """What the terminal echoes of typed keys: controls in caret notation,
    Enter as a new line, and nothing for Ctrl-D, which only ends the input."""
    shown = ""
    for typed in keys:
        if typed == ENTER:
            shown += "\r\n"
        elif typed == CTRL_D:
            pass
        elif ord(typed) < 0x20:
            shown += "^" + chr(ord(typed) + 0x40)
        else:
            shown += typed
    return shown


def named(typed, shown):
    """The opening and a name typed and confirmed, up to the day's prompt."""
    return [out(OPENING), key(typed + ENTER), out(confirmation(shown)), key("y" + ENTER), out(DAY)]


MERLIN = named("Merlin", "Merlin")

# case: (what happens in order, exit status). Every case ends the run; a
# single Ctrl-D, wherever it is pressed, ends it at once with status 1.
CASES = {
    "whole-game": (MERLIN + [key("0" + ENTER), out(ENDING)], 0),
    "ctrl-d-during-story": ([key(CTRL_D), out(OPENING)], 1),
    "ctrl-d-at-name": ([out(OPENING), key(CTRL_D)], 1),
    "ctrl-d-at-confirmation": ([out(OPENING), key("Merlin" + ENTER), out(confirmation("Merlin")),
                                key(CTRL_D)], 1),
    "ctrl-d-after-refused-name": ([out(OPENING), key("Merlin" + ENTER), out(confirmation("Merlin")),
                                   key("n" + ENTER), out(ASK_NAME), key(CTRL_D)], 1),
    "ctrl-d-at-day-prompt": (MERLIN + [key(CTRL_D)], 1),
    "ctrl-d-after-wrong-number": (MERLIN + [key("5" + ENTER), out(PROMPT), key(CTRL_D)], 1),
    # The first Ctrl-D hands the unfinished word over; the second ends the
    # input, and no question follows for a name nobody can confirm.
    "ctrl-d-ends-name-word": ([out(OPENING), key("Mer" + CTRL_D + CTRL_D)], 1),
    # The same when the word ends in the first byte of a letter: the game
    # looks for the rest of the letter and finds the end of input, which it
    # does not wait past.
    "ctrl-d-ends-broken-letter": ([out(OPENING), key(b"Mer\xd0\x04\x04")], 1),
    # A blank right after the first byte of a broken letter ends the word at
    # once: a reader that took the bytes after a first byte into its letter
    # regardless would take the blank and the line's end, and wait for more.
    "blank-after-broken-letter": ([out(OPENING), key(b"Mer\xf0 \r"), out(confirmation("Mer")),
                                   key(CTRL_D)], 1),
    # The record's 15 bytes end before a letter that would not fit whole.
    "cyrillic-name": (named("Владимирович", "Владими") + [key("0" + ENTER), out(ENDING)], 0),
    "japanese-name": (named("Aやまだたろう", "Aやまだた") + [key(CTRL_D)], 1),
    # Clear screen, colour and window title: the terminal echoes the typed
    # keys harmlessly, and the game shows the name without its controls.
    "escape-sequences": (named("\x1b[2J\x1b[31mRed\x1b]0;title\x07", "[2J[31mRed]0;ti")
                         + [key(CTRL_D)], 1),
    # The answer is the first whole letter, "н", which asks again; the rest
    # of the word is the next name, whole letters and nothing broken.
    "multi-byte-answer": ([out(OPENING), key("Merlin" + ENTER), out(confirmation("Merlin")),
                           key("нет" + ENTER), out(ASK_NAME + confirmation("ет")),
                           key("y" + ENTER), out(DAY), key("0" + ENTER), out(ENDING)], 0),
    # A decomposed letter is kept whole or left out whole.
    "clusters-at-the-cut": (named("abcdefghijkle\u0301x", "abcdefghijkle\u0301")
                            + [key(CTRL_D)], 1),
}

# A terminal that another program left non-blocking: the game waits for the
# player without burning processor time, and leaves the flag as it found it.
NONBLOCKING_CASES = {
    "nonblocking-terminal": (MERLIN[:1] + [wait(1.0)] + MERLIN[1:]
                             + [key("0" + ENTER), out(ENDING)], 0),
}
WAITING_CPU_SECONDS = 0.25

SECONDS = 5.0


def take_as_controlling():
    """Makes standard input, a terminal, the controlling terminal of the new
    session the process leads."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Terminal:
    """The game, or a client that plays it, on the far side of a
    pseudo-terminal."""

    def __init__(self, command, nonblocking=False, env=None, errors_shown=False,
                 controlling=False):
        """With `controlling`, the terminal is the program's controlling
        terminal, as a player's is, so that Ctrl-C sends it SIGINT instead
        of only dropping the line typed so far."""
        self.master, self.slave = os.openpty()
        if nonblocking:
            os.set_blocking(self.slave, False)
        self.game = subprocess.Popen(command, stdin=self.slave, stdout=self.slave,
                                     stderr=self.slave if errors_shown else subprocess.PIPE,
                                     start_new_session=True, env=env,
                                     preexec_fn=take_as_controlling if controlling else None)
        self.shown = b""

    def read_until(self, size, seconds=SECONDS):
        """Reads until `size` bytes have been shown or the game has gone."""
        deadline = time.monotonic() + seconds
        while len(self.shown) < size and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                # The test holds the terminal open too, so its end is no
                # sign that the game has gone: the game's exit is.
                if self.game.poll() is not None:
                    return
                continue
            try:
                data = os.read(self.master, 65536)
            except OSError:  # the game has closed its side
                return
            if not data:
                return
            self.shown += data

    def type(self, keys):
        """Types text, or bytes as they come from a terminal set for
        another encoding."""
        for typed in keys if isinstance(keys, bytes) else keys.encode():
            os.write(self.master, bytes([typed]))

    def close(self):
        wait_or_kill(self.game, SECONDS)
        status = self.game.returncode
        errors = b""
        if self.game.stderr is not None:
            errors = self.game.stderr.read()
            self.game.stderr.close()
        blocking = os.get_blocking(self.slave)
        os.close(self.slave)
        os.close(self.master)
        return status, errors, blocking


def follow(terminal, steps):
    """Goes through STEPS on TERMINAL (whatever has `shown`, `read_until(size)`
    and `type(keys)`), typing keys and waiting only once all the output
    before them has come, and stopping where the output differs; gives what
    the terminal was to show."""
    expected = b""
    for kind, text in steps:
        if kind == "out":
            expected += text.encode()
            continue
        terminal.read_until(len(expected))
        if terminal.shown != expected:
            break
        if kind == "wait":
            time.sleep(text)
            continue
        terminal.type(text)
        if isinstance(text, bytes):
            expected += echo(text.decode("latin-1")).encode("latin-1")
        else:
            expected += echo(text).encode()
    return expected


def shown_differs(shown, expected):
    """The failure, if any, of a terminal that showed SHOWN, not EXPECTED."""
    if shown == expected:
        return []
    same = os.path.commonprefix([shown, expected])
    start = max(len(same) - 60, 0)
    return [f"shown differs after byte {len(same)}:\n--- expected\n{expected[start:]!r}"
            f"\n--- got\n{shown[start:]!r}"]


def play(command, steps, status, nonblocking=False, env=None, errors_shown=False,
         controlling=False):
    """Plays one case, COMMAND on the terminal; gives what went wrong. With
    `errors_shown`, what COMMAND writes to standard error is shown on the
    terminal too, as a player sees it; otherwise it must write nothing
    there."""
    used_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    terminal = Terminal(command, nonblocking, env, errors_shown, controlling)
    expected = b""
    failures = []
    try:
        expected = follow(terminal, steps)
        # Whatever comes after the last step must be nothing at all.
        terminal.read_until(len(expected) + 1)
    finally:
        returned, errors, blocking = terminal.close()
    if nonblocking:
        used_after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (used_after.ru_utime - used_before.ru_utime
               + used_after.ru_stime - used_before.ru_stime)
        if cpu > WAITING_CPU_SECONDS:
            failures.append(f"used {cpu:.3f} s of processor time")
        if blocking:
            failures.append("the game changed the terminal's flags")
    failures += shown_differs(terminal.shown, expected)
    if returned != status:
        failures.append(f"exit status {returned}, expected {status}")
    if errors:
        failures.append(f"standard error not empty: {errors!r}")
    return failures


def main():
    game = sys.argv[1]
    failed = 0
    cases = [(case, steps, status, False) for case, (steps, status) in CASES.items()]
    cases += [(case, steps, status, True) for case, (steps, status) in NONBLOCKING_CASES.items()]
    for case, steps, status, nonblocking in cases:
        failures = play([game], steps, status, nonblocking)
        print(f"{case}: {'FAIL' if failures else 'ok'}")
        for failure in failures:
            print("  ", failure)
        failed += bool(failures)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
