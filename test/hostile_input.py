#!/usr/bin/env python3
"""Feeds the game hostile input and checks it ends cleanly in bounded memory.

Usage: hostile_input.py LAUNCH GAME CASE PEAK_RSS_KIB

GAME is the real game linked with the fake clock, so its pauses take no time
(for the calendar-over case, the variant whose calendar is over at start).
It is started through LAUNCH (launch.cpp), a small process, so that its peak
RSS is its own and not inherited from this interpreter across fork and exec.
"""
import os
import subprocess
import sys
import tempfile

from e2e import ASK_NAME, BANNER, DAY, ENDING, PROMPT, STORY, naming, report

MIB = 1 << 20


def huge(prefix, fill, suffix=b""):
    """64 MiB of `fill` between `prefix` and `suffix`, as chunks to write."""
    return [prefix] + [fill * MIB] * 64 + [suffix]


START = BANNER + STORY
PLAYED = DAY + ENDING

# case: (input chunks, stdout ("file", "/dev/full" or "closed"), exit status,
#        expected output or None to leave it unchecked)
CASES = {
    # Input ends inside the name word, so no question follows.
    "name-word": (huge(b"", b"N"), "file", 1, START + ASK_NAME),
    # A word at the day prompt reads as 0 without being read at all.
    "day-word": (huge(b"Merlin y ", b"x"), "file", 0, START + naming("Merlin") + PLAYED),
    # Too large for a number: the prompt asks again, and input ends there.
    "day-digits": (huge(b"Merlin y ", b"1", b"\n"), "file", 1,
                   START + naming("Merlin") + DAY + PROMPT),
    "blank-lines": (huge(b"", b"\n"), "file", 1, START + ASK_NAME),
    # The day prompt takes 0 alone: the menu's other actions and a negative
    # number only bring the prompt again, within the same day.
    "day-other-numbers": ([b"Merlin y 6 -1 0\n"], "file", 0,
                          START + naming("Merlin") + DAY + PROMPT * 2 + ENDING),
    # A NUL byte is a control character and left out of the name; 0xFF is
    # kept as typed, and neither is a blank.
    "nul-byte": ([b"Mer\x00lin y 0\n"], "file", 0, START + naming("Merlin") + PLAYED),
    "ff-bytes": ([b"\xff\xfe\xff y 0\n"], "file", 0, START + naming("\xff\xfe\xff") + PLAYED),
    "bytes-at-day-prompt": ([b"Merlin y \x00\xff\n"], "file", 0,
                            START + naming("Merlin") + PLAYED),
    # The escape and bell characters are left out, so what is left of the
    # sequences is shown as plain text; the game goes on as usual.
    "escape-sequences": ([b"\x1b[2J\x1b[31mRed\x1b[0m\x07 y 0\n"], "file", 0,
                         START + naming("[2J[31mRed[0m") + PLAYED),
    # Output that cannot be written ends the run with status 2 and no word
    # on standard error.
    "stdout-full": ([b"Merlin y 0\n"], "/dev/full", 2, None),
    "stdout-closed": ([b"Merlin y 0\n"], "closed", 2, None),
    # Run against the game whose calendar is over before the first day: the
    # day loop ends at once, with no menu, prompt or closing line.
    "calendar-over": ([b"Merlin y 0\n"], "file", 0, START + naming("Merlin")),
}

# Far more than any run writes, yet far less than the huge inputs: output
# must not grow with the input.
MAX_OUTPUT = 64 * 1024


def main():
    launch, game, case, peak_limit_kib = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    chunks, stdout, status, expected = CASES[case]
    failures = []
    with tempfile.TemporaryDirectory() as directory:
        input_path = os.path.join(directory, "input")
        output_path = os.path.join(directory, "output")
        report_path = os.path.join(directory, "report")
        with open(input_path, "wb") as typed:
            for chunk in chunks:
                typed.write(chunk)
        with open(input_path, "rb") as typed, \
                open("/dev/full" if stdout == "/dev/full" else output_path, "wb") as output:
            command = [game]
            if stdout == "closed":
                # Closed in the game's own process, so that the launcher's
                # report cannot take the free descriptor 1.
                command = ["/bin/sh", "-c", 'exec "$0" >&-', game]
            run = subprocess.run(
                [launch, report_path] + command,
                stdin=typed, stdout=output, stderr=subprocess.PIPE, timeout=60, check=False)
        if not os.path.exists(output_path):
            open(output_path, "wb").close()
        with open(output_path, "rb") as output:
            written = output.read(MAX_OUTPUT + 1)
        with open(report_path, encoding="ascii") as launched:
            # wall_ns user_us system_us child_maxrss_kib launcher_maxrss_kib status
            peak_kib = int(launched.read().split()[3])

    if run.returncode != status:
        failures.append(f"exit status {run.returncode}, expected {status}")
    if run.stderr:
        failures.append(f"standard error not empty: {run.stderr[:2000]!r}")
    if len(written) > MAX_OUTPUT:
        failures.append(f"wrote more than {MAX_OUTPUT} bytes")
    elif expected is not None and written != expected.encode("latin-1"):
        failures.append(f"output differs:\n--- expected\n{expected!r}\n--- got\n{written!r}")
    if peak_kib > peak_limit_kib:
        failures.append(f"peak RSS {peak_kib} KiB, more than {peak_limit_kib} KiB")
    return report(f"{case}: exit status {run.returncode}, peak RSS {peak_kib} KiB", failures)


if __name__ == "__main__":
    sys.exit(main())
