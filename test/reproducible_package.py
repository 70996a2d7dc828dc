#!/usr/bin/env python3
"""Builds the Debian package of one commit in two fresh clones, in folders of
different depths, with a plain `cpack -G DEB`, and checks that the two files
are byte for byte the same and carry the commit's time. A third build, from
an export of the commit without its history, must carry the date of the
changelog's latest entry instead.

Usage: reproducible_package.py [COMMIT]   (default: HEAD)
"""
import glob
import os
import subprocess
import sys
import tarfile
import tempfile

from e2e import report

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(*command, cwd=None):
    """The command's output; a failing command ends the check with its errors."""
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True,
                          timeout=600, check=False)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} exited {done.returncode}:\n{done.stdout}{done.stderr}")
    return done.stdout.strip()


def package(source):
    """Configures as the README does, builds what the package holds (the
    game, its server and its doors, without the tests and benchmarks) and
    packages it."""
    build = os.path.join(source, "build")
    run("cmake", "-S", source, "-B", build, "-G", "Ninja", "-DBUILD_TESTING=OFF",
        "-DHEX_BENCH=OFF")
    run("cmake", "--build", build)
    run("cpack", "-G", "DEB", cwd=build)
    (deb,) = glob.glob(os.path.join(build, "*.deb"))
    return deb


def time_stamps(deb):
    """Every time stamp inside the package's file system and control parts."""
    stamps = set()
    for archive in ("--fsys-tarfile", "--ctrl-tarfile"):
        with subprocess.Popen(["dpkg-deb", archive, deb], stdout=subprocess.PIPE) as tar:
            with tarfile.open(fileobj=tar.stdout, mode="r|") as members:
                stamps |= {member.mtime for member in members}
    return stamps


def main():
    commit = run("git", "-C", SOURCE_DIR, "rev-parse", sys.argv[1] if len(sys.argv) > 1 else "HEAD")
    commit_time = int(run("git", "-C", SOURCE_DIR, "log", "-1", "--format=%ct", commit))
    failures = []
    with tempfile.TemporaryDirectory() as work:
        debs = []
        for clone in (os.path.join(work, "one"), os.path.join(work, "a", "deeper", "two")):
            run("git", "clone", "--quiet", "--no-checkout", SOURCE_DIR, clone)
            run("git", "-C", clone, "checkout", "--quiet", commit)
            debs.append(package(clone))
        cmp = subprocess.run(["cmp", *debs], capture_output=True, text=True, check=False)
        if cmp.returncode != 0:
            failures.append(f"the two packages differ: {cmp.stdout}{cmp.stderr}")
        if time_stamps(debs[0]) != {commit_time}:
            failures.append(f"time stamps {sorted(time_stamps(debs[0]))}, "
                            f"not the commit's {commit_time}")

        export = os.path.join(work, "export")
        os.mkdir(export)
        with subprocess.Popen(["git", "-C", SOURCE_DIR, "archive", commit],
                              stdout=subprocess.PIPE) as archive:
            with tarfile.open(fileobj=archive.stdout, mode="r|") as members:
                members.extractall(export)
        changelog_time = int(run("dpkg-parsechangelog", "-l",
                                 os.path.join(export, "package", "changelog"), "-S", "Timestamp"))
        exported_stamps = time_stamps(package(export))
        if exported_stamps != {changelog_time}:
            failures.append(f"without history: time stamps {sorted(exported_stamps)}, "
                            f"not the changelog's {changelog_time}")
    return report(f"{commit}: cmp exit status {cmp.returncode}, time stamp {commit_time}",
                  failures)


if __name__ == "__main__":
    sys.exit(main())
