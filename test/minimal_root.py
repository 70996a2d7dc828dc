#!/usr/bin/env python3
"""The README's way on the smallest Debian 12 there is: a debootstrap
--variant=minbase root with only the README's prerequisites, in which the
README's test line runs (with --suite), then doc/packaging.md's package tools,
with which the package is built as that page says and Debian's checker must
find nothing to say about it. Whatever the README's lines need and do not
install fails here.

Usage: minimal_root.py [--suite] [--jobs N] [--lock FILE] [COMMIT]   (default: HEAD)

--jobs N runs the build and the suite N jobs at a time, where the README's
lines leave ninja and ctest to their own (a shared machine's share); --lock
FILE holds FILE (flock) while the suite runs, since some of its tests use
users that are the machine's own, but not while the build does.

The root is made once and cached (CACHE/minimal-root, made again when the
README's prerequisites change); each run works on an overlay of it, in a
container of systemd-nspawn with a loopback of its own, and leaves it as it
was. Needs root, debootstrap and systemd-nspawn.
"""
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

import container
from e2e import report
from package import LINTIAN_OPTIONS

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.join(container.CACHE, "minimal-root")
STAMP = ROOT + ".stamp"
# A build and the suite on a fresh root: well under this.
STEP_SECONDS = 3600


def lines_of(page, start):
    """The lines of PAGE (a path under the source tree) that start with START."""
    with open(os.path.join(SOURCE_DIR, page), encoding="utf-8") as text:
        return [line.strip() for line in text if line.startswith(start)]


def packages_of(line):
    """The packages an `apt-get install -y ...` line installs."""
    words = line.split("apt-get install -y", 1)[1].split()
    return [word for word in words if re.fullmatch(r"[a-z0-9][a-z0-9.+-]*", word)]


def prerequisites():
    (line,) = lines_of("README.md", "apt-get update && apt-get install -y")
    return packages_of(line)


def package_tools():
    (line,) = [line for line in lines_of("doc/packaging.md", "apt-get install -y")
               if "lintian" in line]
    return packages_of(line)


def ensure_root(packages):
    """The cached root with PACKAGES, made first if it is missing or they
    changed."""
    stamp_text = f"{container.SUITE} {container.MIRROR} {' '.join(sorted(packages))}\n"
    os.makedirs(container.CACHE, exist_ok=True)
    with open(ROOT + ".lock", "w", encoding="ascii") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(STAMP, encoding="ascii") as stamp:
                if stamp.read() == stamp_text and os.path.isdir(ROOT):
                    return ROOT
        except FileNotFoundError:
            pass
        started = time.monotonic()
        new = ROOT + ".new"
        shutil.rmtree(new, ignore_errors=True)
        subprocess.run(["debootstrap", "--variant=minbase", container.SUITE, new,
                        container.MIRROR], check=True, stdout=subprocess.DEVNULL,
                       timeout=container.DEBOOTSTRAP_SECONDS)
        # As the README says, on a machine that has the archive's lists.
        subprocess.run(["chroot", new, "sh", "-c", "apt-get update && apt-get install -y "
                        + " ".join(packages) + " && apt-get clean"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=container.DEBOOTSTRAP_SECONDS, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
                            "DEBIAN_FRONTEND": "noninteractive"})
        shutil.rmtree(ROOT, ignore_errors=True)
        os.rename(new, ROOT)
        with open(STAMP, "w", encoding="ascii") as stamp:
            stamp.write(stamp_text)
        print(f"made {ROOT} in {time.monotonic() - started:.0f} s", flush=True)
    return ROOT


def export(commit, directory):
    """The commit's tree, unpacked into DIRECTORY/source, as a clone has it."""
    archive = os.path.join(directory, "source.tar")
    subprocess.run(["git", "-C", SOURCE_DIR, "archive", "--format=tar", "-o", archive, commit],
                   check=True)
    source = os.path.join(directory, "source")
    with tarfile.open(archive) as tar:
        tar.extractall(source)
    os.remove(archive)
    return source


def inside(root, upper, work, script, network=False):
    """Runs SCRIPT (shell) as root in a container of ROOT overlaid with
    UPPER, with WORK at /work; gives the finished process. Without NETWORK
    the container has a loopback of its own, so that the suite's ports are
    its own too; with it, the machine's network, to reach Debian's archive."""
    command = ["systemd-nspawn", "--quiet", "--keep-unit", "--register=no", "--as-pid2",
               "--console=pipe",
               f"--directory={root}", f"--overlay={root}:{upper}:/", f"--bind={work}:/work",
               "--chdir=/work/source", *container.INSIDE_ENV, "sh", "-ec", script]
    if not network:
        command.insert(1, "--private-network")
    print(f"in the minimal root: {script}", flush=True)
    started = time.monotonic()
    run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=STEP_SECONDS, check=False)
    print(f"exited {run.returncode} after {time.monotonic() - started:.0f} s", flush=True)
    return run


def main():
    arguments = sys.argv[1:]
    suite = "--suite" in arguments
    arguments = [argument for argument in arguments if argument != "--suite"]
    options = {}
    for option in ("--jobs", "--lock"):
        if option in arguments:
            at = arguments.index(option)
            options[option] = arguments[at + 1]
            del arguments[at:at + 2]
    jobs = options.get("--jobs")
    commit = arguments[0] if arguments else "HEAD"
    unable = container.unable()
    if unable is not None:
        return unable
    root = ensure_root(prerequisites())
    failures = []
    with tempfile.TemporaryDirectory(prefix="hex-minimal-") as directory:
        upper = os.path.join(directory, "upper")
        os.mkdir(upper)
        export(commit, directory)
        (test_line,) = lines_of("README.md", "cmake -S . -B build -G Ninja && cmake --build build"
                                " && ctest")
        (play_line,) = lines_of("README.md", "cmake -S . -B build -G Ninja && cmake --build build"
                                " && ./build")
        build = play_line.split(" && ./build")[0]
        if jobs:
            build = build.replace("cmake --build build", f"cmake --build build -j {jobs}")
            test_line = re.sub(r"ctest (.*)-j \d+", rf"ctest \1-j {jobs}",
                               test_line.replace("cmake --build build",
                                                 f"cmake --build build -j {jobs}"))
        if suite:
            inside(root, upper, directory, f"{{ {build}; }} >/dev/null")
            with open(options.get("--lock", os.devnull), "a", encoding="ascii") as lock:
                if "--lock" in options:
                    fcntl.flock(lock, fcntl.LOCK_EX)
                run = inside(root, upper, directory, test_line)
            summary = [line for line in run.stdout.splitlines()
                       if "tests passed" in line or "***" in line or "Not Run" in line]
            print("\n".join(summary))
            if run.returncode != 0:
                failures.append(f"the README's test line failed:\n{run.stdout[-8000:]}"
                                f"{run.stderr[-2000:]}")
        tools = " ".join(package_tools())
        run = inside(root, upper, directory,
                     f"apt-get install -y {tools} >/dev/null && {{ {build}; }} >/dev/null"
                     " && cd build && cpack -G DEB >/dev/null"
                     f" && lintian {' '.join(LINTIAN_OPTIONS)} hex-duel-revenge_*.deb"
                     " && dpkg-deb -c hex-duel-revenge_*.deb", network=True)
        if run.returncode != 0:
            failures.append(f"the package or its check failed:\n{run.stdout[-8000:]}"
                            f"{run.stderr[-2000:]}")
        else:
            doors = [line.split()[-1] for line in run.stdout.splitlines()
                     if "/lib/systemd/system/" in line and not line.startswith("d")]
            print(f"the package's units: {doors}")
    return report(f"the README's way in a minimal Debian {container.SUITE} root"
                  + (", its test line too" if suite else ""), failures)


if __name__ == "__main__":
    sys.exit(main())
