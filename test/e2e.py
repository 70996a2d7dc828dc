#!/usr/bin/env python3
"""Plays the built game for real, in real time, and checks what a player sees.

Usage: e2e.py GAME CASE
"""
import os
import select
import subprocess
import sys
import tempfile
import time

BANNER = (
    "+++++++++++++++++++++++++++++++++++\n"
    "+ Welcome to Hex-Duel-Revenge !!! +\n"
    "+++++++++++++++++++++++++++++++++++\n"
)
STORY = (
    "You are just a young mage in a mage school,\n"
    "When you witnessed your arch-mage got killed by your senior...\n"
    "The killer was mumbling about some flag inside a scroll,\n"
    "he constantly mentioned something about a competition called CTF...\n"
    "You thought to yourself: \"What the f*ck is a CTF?\"\n"
    "Nevertheless, you want that scroll, you want that flag!\n"
    "Defeat the new arch-mage that was once your senior to get a glimpse of that scroll!\n"
    "Note: You need to do this in 10 year of in-game, otherwise you would graduate first...\n"
)
DAY = (
    "Morndas, 1st of Morning Star, Year 90\n"
    "Available action:\n"
    "[1] Take a rest\n"
    "[2] Practice magic\n"
    "[3] Spar against classmate\n"
    "[4] Challenge the new Arch-Mage\n"
    "[5] Gather info about the new Arch-Mage\n"
    "[6] Meditate to your inner-self\n"
    "[0] Commit sudoku\n"
    "What are you gonna do today?\n>"
)
ENDING = (
    "You commit sudoku...\n"
    "Was it supposed to be seppuku?\n"
    "Nevermind, you killed yourself.\n"
)


ASK_NAME = "Who should we call you?\n>"
PROMPT = "What are you gonna do today?\n>"


def confirmation(name):
    return f"So you are a young mage named \"{name}\" correct? (y/N)\n>"


def naming(name):
    return ASK_NAME + confirmation(name)


STORY_SECONDS = 510 * 0.050
ENDING_SECONDS = 3 * 1.000

# case: (typed input, expected output, exit status, least and most seconds)
CASES = {
    "whole-game": (
        "Merlin\ny\n0\n",
        BANNER + STORY + naming("Merlin") + DAY + ENDING,
        0,
        STORY_SECONDS + ENDING_SECONDS,
    ),
    # The run ends at once when input ends, and says so in its status.
    "end-of-input": (
        "Merlin\n",
        BANNER + STORY + naming("Merlin"),
        1,
        STORY_SECONDS,
    ),
    # A long name is cut to what the record keeps; "yes" confirms and leaves
    # "es", which the day prompt reads as 0.
    "long-name": (
        "N" * 200 + "\nyes\n",
        BANNER + STORY + naming("N" * 15) + DAY + ENDING,
        0,
        STORY_SECONDS + ENDING_SECONDS,
    ),
}

# Room for a loaded machine: the pacing itself is checked by the unit tests.
SLACK_SECONDS = 3.0
# Each closing line stays on screen, with nothing after it, for this long at
# least; a little less than the game's second, for the reader's own latency.
CLOSING_LINE_SECONDS = 0.9
RUN_SECONDS = 120


def report(summary, failures):
    """Prints the run's summary and what failed; gives the exit status."""
    print(summary)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


def wait_or_kill(process, seconds):
    """Waits up to `seconds` for `process` to end, then kills it; says
    whether it had to be killed. Its status is in `process.returncode`."""
    try:
        process.wait(timeout=seconds)
        return False
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return True


def reader_hangs_up(game):
    """A reader that goes away mid-story, as `| head -c 200` or a network
    client that disconnects: the next character cannot be written."""
    shown = 200
    with subprocess.Popen([game], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as run:
        seen = run.stdout.read(shown)
        hung_up = time.monotonic()
        run.stdout.close()
        wait_or_kill(run, 5)
        status = run.returncode
        elapsed = time.monotonic() - hung_up
        errors = run.stderr.read()
        run.stdin.close()
    failures = []
    if seen != (BANNER + STORY).encode()[:shown]:
        failures.append(f"output differs: {seen!r}")
    if status != 2:
        failures.append(f"exit status {status}, expected 2")
    if errors:
        failures.append(f"standard error not empty: {errors!r}")
    # The next character is due within 50 ms of any moment of the story.
    if elapsed > 1.0:
        failures.append(f"ended {elapsed:.3f} s after the reader hung up")
    return report(f"reader-hangs-up: exit status {status} {elapsed:.3f} s after", failures)


def play(game, typed):
    """Runs the game on `typed`. Gives its output, the time (from the start)
    at which each byte of it arrived, its standard error, its exit status and
    the time it took."""
    start = time.monotonic()
    with tempfile.TemporaryFile() as errors:
        with subprocess.Popen([game, "ignored", "arguments"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=errors) as run:
            run.stdin.write(typed.encode())
            run.stdin.close()
            output, arrivals = b"", []
            while True:
                left = start + RUN_SECONDS - time.monotonic()
                if left <= 0 or not select.select([run.stdout], [], [], left)[0]:
                    run.kill()
                    break
                chunk = os.read(run.stdout.fileno(), 1 << 16)
                if not chunk:
                    break
                output += chunk
                arrivals += [time.monotonic() - start] * len(chunk)
            status = run.wait()
        elapsed = time.monotonic() - start
        errors.seek(0)
        return output, arrivals, errors.read(), status, elapsed


def closing_line_pauses(output, arrivals, elapsed):
    """For each closing line at the end of `output`: how long it stayed the
    last thing written before more came or the game ended."""
    pauses = []
    end = len(output) - len(ENDING.encode())
    for line in ENDING.splitlines(keepends=True):
        end += len(line)
        following = arrivals[end] if end < len(output) else elapsed
        pauses.append(following - arrivals[end - 1])
    return pauses


def main():
    game, case = sys.argv[1], sys.argv[2]
    if case == "reader-hangs-up":
        return reader_hangs_up(game)
    typed, expected, status, seconds = CASES[case]
    output, arrivals, errors, exit_status, elapsed = play(game, typed)
    failures = []
    summary = f"{case}: {elapsed:.3f} s, exit status {exit_status}"
    if output != expected.encode():
        failures.append(f"output differs:\n--- expected\n{expected!r}\n--- got\n{output!r}")
    elif expected.endswith(ENDING):
        pauses = closing_line_pauses(output, arrivals, elapsed)
        held = ", ".join(f"{pause:.3f}" for pause in pauses)
        summary += f", closing lines held {held} s"
        if min(pauses) < CLOSING_LINE_SECONDS:
            failures.append(f"closing lines held {held} s, each less than {CLOSING_LINE_SECONDS} s")
    if errors:
        failures.append(f"standard error not empty: {errors!r}")
    if exit_status != status:
        failures.append(f"exit status {exit_status}, expected {status}")
    if not seconds <= elapsed <= seconds + SLACK_SECONDS:
        failures.append(f"took {elapsed:.3f} s, expected {seconds:.1f} s")
    return report(summary, failures)


if __name__ == "__main__":
    sys.exit(main())
