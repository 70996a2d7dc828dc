#!/usr/bin/env python3
"""The README's way on the smallest Debian 12 there is: a debootstrap
--variant=minbase root with only the README's prerequisites, in which the
README's test line runs (with --suite), then doc/packaging.md's package tools,
with which the package is built as that page says and Debian's checker must
find nothing to say about it. Whatever the README's lines need and do not
install fails here.

Usage: minimal_root.py [--suite] [--jobs N] [--lock FILE] [--tests REGEX] [COMMIT]
       (default: HEAD)

--jobs N runs the build and the suite N jobs at a time, where the README's
lines leave ninja and ctest to their own (a shared machine's share); --lock
FILE holds FILE (flock) while the suite runs, since some of its tests use
users that are the machine's own, but not while the build does; --tests
REGEX runs only the tests it matches (ctest -R).

The root is made once and cached (CACHE/minimal-root, made again when the
README's prerequisites change); each run works chrooted on an overlay of it,
and leaves it as it was. Needs root and debootstrap.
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


def squeezed(text):
    """TEXT with each run of a line repeated given once, with its count: a
    hostile test's output repeats one line thousands of times."""
    lines, last, count = [], None, 0
    for line in text.splitlines() + [None]:
        if line == last:
            count += 1
            continue
        if last is not None:
            lines.append(last if count == 1 else f"{last}  (x{count})")
        last, count = line, 1
    return "\n".join(lines)


class Chroot:
    """ROOT overlaid with a layer in WORK, in which scripts run chrooted, as
    root, with the machine's /proc, /dev and /sys and WORK at /work. Use it
    as a context manager: leaving unmounts all and leaves ROOT as it was."""

    def __init__(self, root, work):
        self.root, self.work = root, work
        self.merged = os.path.join(work, "merged")
        self.mounted = []

    def mount(self, *arguments):
        subprocess.run(["mount", *arguments], check=True)
        self.mounted.append(arguments[-1])

    def __enter__(self):
        try:
            layers = [os.path.join(self.work, name) for name in ("upper", "layer-work")]
            for folder in layers + [self.merged]:
                os.mkdir(folder)
            self.mount("-t", "overlay", "overlay", "-o", f"lowerdir={self.root},"
                       f"upperdir={layers[0]},workdir={layers[1]}", self.merged)
            self.mount("-t", "proc", "proc", os.path.join(self.merged, "proc"))
            for shared in ("dev", "sys"):
                inside_path = os.path.join(self.merged, shared)
                self.mount("--rbind", f"/{shared}", inside_path)
                # What is unmounted inside is never unmounted outside.
                subprocess.run(["mount", "--make-rslave", inside_path], check=True)
            os.makedirs(os.path.join(self.merged, "work"), exist_ok=True)
            self.mount("--bind", os.path.join(self.work, "tree"),
                       os.path.join(self.merged, "work"))
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *_):
        for path in reversed(self.mounted):
            subprocess.run(["umount", "-R", path], check=False)
        self.mounted = []

    def run(self, script):
        """Runs SCRIPT (shell) in the source's folder; gives the finished
        process."""
        print(f"in the minimal root: {script}", flush=True)
        started = time.monotonic()
        run = subprocess.run(["chroot", self.merged, *container.INSIDE_ENV, "sh", "-ec",
                              f"cd /work/source && {script}"], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=STEP_SECONDS, check=False)
        print(f"exited {run.returncode} after {time.monotonic() - started:.0f} s", flush=True)
        return run


def main():
    arguments = sys.argv[1:]
    suite = "--suite" in arguments
    arguments = [argument for argument in arguments if argument != "--suite"]
    options = {}
    for option in ("--jobs", "--lock", "--tests"):
        if option in arguments:
            at = arguments.index(option)
            options[option] = arguments[at + 1]
            del arguments[at:at + 2]
    commit = arguments[0] if arguments else "HEAD"
    unable = container.unable()
    if unable is not None:
        return unable
    root = ensure_root(prerequisites())
    with tempfile.TemporaryDirectory(prefix="hex-minimal-") as directory:
        tree = os.path.join(directory, "tree")
        os.mkdir(tree)
        export(commit, tree)
        with Chroot(root, directory) as chroot:
            failures = (test_line(chroot, options) if suite else []) + package(chroot, options)
    return report(f"the README's way in a minimal Debian {container.SUITE} root"
                  + (", its test line too" if suite else ""), failures)


def readme_lines(options):
    """The README's build (its Play line up to the game) and its Test line,
    with --jobs and --tests applied."""
    start = "cmake -S . -B build -G Ninja && cmake --build build"
    (test,) = lines_of("README.md", start + " && ctest")
    (play,) = lines_of("README.md", start + " && ./build")
    build = play.split(" && ./build")[0]
    jobs = options.get("--jobs")
    if jobs:
        build = build.replace("cmake --build build", f"cmake --build build -j {jobs}")
        test = re.sub(r"ctest (.*)-j \d+", rf"ctest \1-j {jobs}",
                      test.replace("cmake --build build", f"cmake --build build -j {jobs}"))
    if "--tests" in options:
        test += f" -R '{options['--tests']}'"
    return build, test


def test_line(chroot, options):
    """Failures of the README's test line in CHROOT, built first outside the
    lock."""
    build, test = readme_lines(options)
    chroot.run(f"{{ {build}; }} >/dev/null")
    with open(options.get("--lock", os.devnull), "a", encoding="ascii") as lock:
        if "--lock" in options:
            fcntl.flock(lock, fcntl.LOCK_EX)
        run = chroot.run(test)
    print("\n".join(line for line in run.stdout.splitlines()
                    if "tests passed" in line or "***" in line))
    if run.returncode != 0:
        return [f"the README's test line failed:\n{squeezed(run.stdout)}{run.stderr[-2000:]}"]
    return []


def package(chroot, options):
    """Failures of the package built in CHROOT as doc/packaging.md says, with
    its tools, and of Debian's checker on it."""
    build, _ = readme_lines(options)
    run = chroot.run(f"apt-get install -y {' '.join(package_tools())} >/dev/null"
                     f" && {{ {build}; }} >/dev/null && cd build && cpack -G DEB >/dev/null"
                     f" && lintian {' '.join(LINTIAN_OPTIONS)} hex-duel-revenge_*.deb"
                     " && dpkg-deb -c hex-duel-revenge_*.deb")
    if run.returncode != 0:
        return [f"the package or its check failed:\n{squeezed(run.stdout)}{run.stderr[-2000:]}"]
    units = [line.split()[-1] for line in run.stdout.splitlines()
             if "/lib/systemd/system/" in line and not line.startswith("d")]
    print(f"the package's units: {units}")
    return []


if __name__ == "__main__":
    sys.exit(main())
