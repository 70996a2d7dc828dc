#!/usr/bin/env python3
"""Builds the Debian package and checks it without installing it.

Usage: package.py build CPACK BUILD_DIR OUT_DIR
       package.py contents OUT_DIR
       package.py lintian LINTIAN OUT_DIR

`build` makes the package from the build tree into OUT_DIR and unpacks it
into OUT_DIR/root (the other steps, and the game played from it, read that);
`contents` checks its exact file list and its Depends; `lintian` runs
Debian's checker, which must find nothing at all to say.
"""
import glob
import os
import shutil
import subprocess
import sys

from e2e import report
from layout import check_tree

# The libraries the game and its server link, each of which Depends must name,
# with the version the binaries need where they need one; dpkg-shlibdeps works
# out the versions. The server takes only libsystemd's socket hand-over, which
# is as old as libsystemd0 itself, so any version of it serves.
LIBRARIES = {"libc6": True, "libgcc-s1": True, "libstdc++6": True, "libsystemd0": False}
# Every tag of every severity fails the run; --allow-root only silences the
# warning lintian prints when it runs as root, as it does in CI.
LINTIAN_OPTIONS = ["--allow-root", "--pedantic", "-I",
                   "--fail-on", "error,warning,info,pedantic"]


def package_file(out_dir):
    (deb,) = glob.glob(os.path.join(out_dir, "*.deb"))
    return deb


def build(cpack, build_dir, out_dir):
    shutil.rmtree(out_dir, ignore_errors=True)
    subprocess.run([cpack, "-G", "DEB", "--config", os.path.join(build_dir, "CPackConfig.cmake"),
                    "-B", out_dir], check=True, stdout=subprocess.DEVNULL)
    deb = package_file(out_dir)
    subprocess.run(["dpkg-deb", "-x", deb, os.path.join(out_dir, "root")], check=True)
    return report(f"built and unpacked {deb}", [])


def depends_failures(depends):
    """Failures of the Depends field: one versioned entry per library."""
    entries = [entry.strip() for entry in depends.split(",") if entry.strip()]
    names = {entry.split(" ")[0] for entry in entries}
    failures = []
    if names != set(LIBRARIES) or len(entries) != len(LIBRARIES):
        failures.append(f"Depends is {depends!r}, expected each of {sorted(LIBRARIES)} once")
        return failures
    failures += [f"Depends entry {entry!r} has no version" for entry in entries
                 if LIBRARIES[entry.split(" ")[0]] and "(>= " not in entry]
    return failures


def contents(out_dir):
    deb = package_file(out_dir)
    failures = check_tree(os.path.join(out_dir, "root", "usr"), "/usr")
    outside = set(os.listdir(os.path.join(out_dir, "root"))) - {"usr"}
    if outside:
        failures.append(f"the package installs outside /usr: {sorted(outside)}")
    depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True,
                             text=True, check=True).stdout.strip()
    return report(f"Depends: {depends}", failures + depends_failures(depends))


def lintian(program, out_dir):
    run = subprocess.run([program, *LINTIAN_OPTIONS, package_file(out_dir)],
                         capture_output=True, text=True, timeout=300, check=False)
    failures = []
    if run.returncode != 0 or run.stdout or run.stderr:
        failures.append(f"lintian exited {run.returncode} and said:\n{run.stdout}{run.stderr}")
    return report(f"lintian {' '.join(LINTIAN_OPTIONS)}: exit status {run.returncode}", failures)


STEPS = {"build": build, "contents": contents, "lintian": lintian}

if __name__ == "__main__":
    sys.exit(STEPS[sys.argv[1]](*sys.argv[2:]))
