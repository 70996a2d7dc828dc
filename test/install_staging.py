#!/usr/bin/env python3
"""Installs the build tree under a staging prefix and checks that the game,
its manual page, its README and the systemd units land there, and nothing
else does; and that the service starts the game where the install put it,
also when the install goes through DESTDIR, as a package build does.

Usage: install_staging.py CMAKE BUILD_DIR STAGING_DIR GAMESDIR
"""
import os
import shutil
import subprocess
import sys

GAME = "bin/hex-duel-revenge"
SERVICE = "lib/systemd/system/hex-duel-revenge@.service"
EXPECTED = {
    GAME,
    "share/man/man6/hex-duel-revenge.6",
    "share/doc/hex-duel-revenge/README.md",
    "lib/systemd/system/hex-duel-revenge.socket",
    SERVICE,
}
# The prefix of the package's install, put under DESTDIR.
PACKAGE_PREFIX = "/usr"


def install(cmake, build_dir, prefix, destdir=None):
    """Installs under `prefix` and gives the installed files below it."""
    environment = dict(os.environ)
    environment.pop("DESTDIR", None)
    if destdir is not None:
        environment["DESTDIR"] = destdir
    subprocess.run([cmake, "--install", build_dir, "--prefix", prefix],
                   check=True, stdout=subprocess.DEVNULL, env=environment)
    root = prefix if destdir is None else destdir + prefix
    return root, {
        os.path.relpath(os.path.join(directory, name), root)
        for directory, _, names in os.walk(root) for name in names
    }


def check_installed(root, installed, prefix, gamesdir):
    failures = []
    if installed != EXPECTED:
        failures.append(f"under {root}: missing {sorted(EXPECTED - installed)}, "
                        f"unexpected {sorted(installed - EXPECTED)}")
    if not os.access(os.path.join(root, GAME), os.X_OK):
        failures.append(f"{GAME} is not executable")
    start = f"ExecStart={os.path.join(prefix, gamesdir, 'hex-duel-revenge')}\n"
    if os.path.exists(os.path.join(root, SERVICE)):
        with open(os.path.join(root, SERVICE), encoding="utf-8") as service:
            if start not in service.readlines():
                failures.append(f"{SERVICE} under {root} has no line {start!r}")
    return failures


def main():
    cmake, build_dir, staging, gamesdir = sys.argv[1:]
    shutil.rmtree(staging, ignore_errors=True)
    root, installed = install(cmake, build_dir, staging)
    failures = check_installed(root, installed, staging, gamesdir)
    destdir = staging + "-destdir"
    shutil.rmtree(destdir, ignore_errors=True)
    root, installed = install(cmake, build_dir, PACKAGE_PREFIX, destdir)
    failures += check_installed(root, installed, PACKAGE_PREFIX, gamesdir)
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
