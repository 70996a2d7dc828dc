#!/usr/bin/env python3
"""Installs the build tree into a staging folder, as a packager does (DESTDIR
and a prefix), and checks that exactly the game and its documentation land
there and that the installed files name their paths under the prefix, not
under the staging folder.

Usage: install_staging.py CMAKE BUILD_DIR STAGING_DIR
"""
import os
import shutil
import subprocess
import sys

from e2e import report
from layout import check_tree

PREFIX = "/opt/hex-duel-revenge"


def main():
    cmake, build_dir, staging = sys.argv[1:]
    shutil.rmtree(staging, ignore_errors=True)
    subprocess.run([cmake, "--install", build_dir, "--prefix", PREFIX],
                   env={**os.environ, "DESTDIR": staging}, check=True,
                   stdout=subprocess.DEVNULL)
    return report(f"installed into {staging}{PREFIX}",
                  check_tree(staging + PREFIX, PREFIX))


if __name__ == "__main__":
    sys.exit(main())
