#!/usr/bin/env python3
"""Plays whole scripted runs of the game beside the plain fixed-sleep version
and compares how closely each keeps to the ideal pace.

Usage: pacing.py [--runs N] [BUILD_DIR]

BUILD_DIR is a configured and built tree (default: build-bench). The two
programs are run one after the other, alternating, N times each (default 3);
a run takes about half a minute. For every run the table shows:

  wall      time from the launcher's fork to its reaping the program, and its
            overshoot over the ideal 510 * 50 ms + 3 * 1 s = 28.5 s
  cpu       user + system time of the program
  rss       peak resident memory of the program
  late      lateness of the character pauses, seen from outside through the
            pipe: pause k (1..510) ends when byte k of the story arrives (byte
            510 being the first one after the story), and is late by that
            arrival minus (arrival of the first story byte + k * 50 ms). The
            mean and the worst over the 510 pauses are shown.

The exit status is 0 when every goal below is met, 1 when one is missed.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

SCRIPT = b"Merlin\ny\n0\n"
STORY_CHARS = 510
CHAR_PAUSE_NS = 50_000_000
CLOSING_LINES = 3
LINE_PAUSE_NS = 1_000_000_000
IDEAL_NS = STORY_CHARS * CHAR_PAUSE_NS + CLOSING_LINES * LINE_PAUSE_NS
BANNER_LINES = 3

# Goals for the game, each against the plain version of the same invocation.
MAX_OVERSHOOT_MS = 15.0
MIN_CLOSER = 10.0
MAX_CPU_RATIO = 1.5
MAX_EXTRA_RSS_KIB = 1024


def story_offset(output):
    """The story starts right after the banner."""
    offset = 0
    for _ in range(BANNER_LINES):
        offset = output.index(b"\n", offset) + 1
    return offset


def play(launch, program):
    """Runs the program once on the script and returns what it cost."""
    with tempfile.TemporaryDirectory() as scratch:
        report = os.path.join(scratch, "report")
        child = subprocess.Popen([launch, report, program], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, bufsize=0)
        # The whole script is typed ahead, as a player pasting it would.
        child.stdin.write(SCRIPT)
        child.stdin.close()
        output = bytearray()
        arrivals = []
        fd = child.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            now = time.monotonic_ns()
            if not chunk:
                break
            output += chunk
            arrivals += [now] * len(chunk)
        child.stdout.close()
        status = child.wait()
        with open(report) as lines:
            wall_ns, user_us, system_us, rss_kib, launcher_kib, program_status = (
                int(field) for field in lines.read().split())
    if status != 0 or program_status != 0:
        sys.exit(f"{program} ended with status {program_status} (launcher {status})")
    start = story_offset(output)
    if len(output) <= start + STORY_CHARS:
        sys.exit(f"{program} wrote only {len(output)} bytes")
    first = arrivals[start]
    lateness = [arrivals[start + k] - (first + k * CHAR_PAUSE_NS)
                for k in range(1, STORY_CHARS + 1)]
    return {
        "opening": bytes(output[:start + STORY_CHARS]),
        "wall_ms": wall_ns / 1e6,
        "over_ms": (wall_ns - IDEAL_NS) / 1e6,
        "cpu_ms": (user_us + system_us) / 1e3,
        "rss_kib": rss_kib,
        "launcher_kib": launcher_kib,
        "late_mean_ms": statistics.fmean(lateness) / 1e6,
        "late_max_ms": max(lateness) / 1e6,
    }


# (title, key in a result, format); every format is as wide as its title.
COLUMNS = [("version ", None, "{:<8}"), ("run", None, "{:>3}"),
           ("  wall ms", "wall_ms", "{:>9.1f}"), ("over ms", "over_ms", "{:>7.1f}"),
           ("cpu ms", "cpu_ms", "{:>6.1f}"), ("rss KiB", "rss_kib", "{:>7.0f}"),
           ("late mean ms", "late_mean_ms", "{:>12.2f}"),
           ("late max ms", "late_max_ms", "{:>11.2f}")]
KEYS = [key for _, key, _ in COLUMNS if key]


def built_programs(build_dir, *helpers):
    """The paths of the game and the plain version in a built tree, and of
    the named helper programs built with its tests; exits unless all are built."""
    programs = {
        "deadline": os.path.join(build_dir, "hex-duel-revenge"),
        "plain": os.path.join(build_dir, "bench", "hex-duel-revenge-plain"),
    }
    helper_paths = [os.path.join(build_dir, "test", helper) for helper in helpers]
    for path in [*helper_paths, *programs.values()]:
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is not built; build {build_dir} first")
    return programs, helper_paths


def row(version, run, result):
    cells = [version, run] + [result[key] for key in KEYS]
    return " ".join(form.format(cell) for (_, _, form), cell in zip(COLUMNS, cells))


def header():
    return " ".join(title for title, _, _ in COLUMNS)


def mean_of(results):
    return {key: statistics.fmean(r[key] for r in results) for key in KEYS}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir", nargs="?", default="build-bench")
    parser.add_argument("--runs", type=int, default=3, help="runs of each version (default 3)")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    programs, (launch,) = built_programs(args.build_dir, "hex-duel-revenge-launch")

    results = {version: [] for version in programs}
    print(header(), flush=True)
    for run in range(1, args.runs + 1):
        for version, program in programs.items():
            result = play(launch, program)
            results[version].append(result)
            print(row(version, run, result), flush=True)
    if results["deadline"][0]["opening"] != results["plain"][0]["opening"]:
        sys.exit("the two versions do not write the same banner and story")
    means = {version: mean_of(runs) for version, runs in results.items()}
    for version, mean in means.items():
        print(row(version, "avg", mean))
    print(f"launcher's own peak RSS (a floor for the programs'): "
          f"{max(r['launcher_kib'] for runs in results.values() for r in runs)} KiB")

    game, plain = results["deadline"], results["plain"]
    worst_over = max(r["over_ms"] for r in game)
    closer = means["plain"]["over_ms"] / max(means["deadline"]["over_ms"], 1e-3)
    cpu_ratio = means["deadline"]["cpu_ms"] / max(means["plain"]["cpu_ms"], 1e-3)
    extra_rss = max(r["rss_kib"] for r in game) - max(r["rss_kib"] for r in plain)
    goals = [
        (f"worst overshoot {worst_over:.1f} ms <= {MAX_OVERSHOOT_MS:.0f} ms",
         worst_over <= MAX_OVERSHOOT_MS),
        (f"mean overshoot {closer:.1f} times closer than plain >= {MIN_CLOSER:.0f}",
         closer >= MIN_CLOSER),
        (f"mean CPU {cpu_ratio:.2f} times plain <= {MAX_CPU_RATIO}", cpu_ratio <= MAX_CPU_RATIO),
        (f"peak RSS {extra_rss:+d} KiB over plain <= {MAX_EXTRA_RSS_KIB} KiB",
         extra_rss <= MAX_EXTRA_RSS_KIB),
    ]
    for text, met in goals:
        print(f"{'met   ' if met else 'MISSED'} {text}")
    return 0 if all(met for _, met in goals) else 1


if __name__ == "__main__":
    sys.exit(main())
