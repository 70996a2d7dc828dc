#!/usr/bin/env python3
"""Installs the build tree under a staging prefix and checks that the game,
its manual page and its README land there, and nothing else does.

Usage: install_staging.py CMAKE BUILD_DIR STAGING_DIR
"""
import os
import shutil
import subprocess
import sys

GAME = "bin/hex-duel-revenge"
EXPECTED = {
    GAME,
    "share/man/man6/hex-duel-revenge.6",
    "share/doc/hex-duel-revenge/README.md",
}


def main():
    cmake, build_dir, staging = sys.argv[1:]
    shutil.rmtree(staging, ignore_errors=True)
    subprocess.run([cmake, "--install", build_dir, "--prefix", staging],
                   check=True, stdout=subprocess.DEVNULL)
    installed = {
        os.path.relpath(os.path.join(directory, name), staging)
        for directory, _, names in os.walk(staging) for name in names
    }
    failures = []
    if installed != EXPECTED:
        failures.append(f"missing {sorted(EXPECTED - installed)}, "
                        f"unexpected {sorted(installed - EXPECTED)}")
    if not os.access(os.path.join(staging, GAME), os.X_OK):
        failures.append(f"{GAME} is not executable")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
