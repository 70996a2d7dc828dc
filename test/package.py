#!/usr/bin/env python3
"""Builds the Debian package and checks it without installing it.

Usage: package.py build CPACK BUILD_DIR OUT_DIR
       package.py contents OUT_DIR
       package.py lintian LINTIAN OUT_DIR
       package.py copyright LICENSE OUT_DIR

`build` makes the package from the build tree into OUT_DIR, under a umask
that lets no one else read what it creates, as some packagers' is, and
unpacks it into OUT_DIR/root (the other steps, and the game played from it,
read that); `contents` checks its exact file list, their modes, its
maintainer scripts' modes and the units they handle, and its Depends; `lintian` runs Debian's checker,
which must find nothing at all to say; `copyright` reads the copyright file
with python3-debian's parser of the machine-readable format, strictly, and
compares its licence with LICENSE.
"""
import glob
import os
import re
import shutil
import subprocess
import sys

from e2e import report
from layout import PROGRAMS, check_tree

# The libraries the game and its server link, each of which Depends must name,
# with the version the binaries need where they need one; dpkg-shlibdeps works
# out the versions. The server takes only libsystemd's socket hand-over, which
# is as old as libsystemd0 itself, so any version of it serves.
LIBRARIES = {"libc6": True, "libgcc-s1": True, "libstdc++6": True, "libutf8proc2": True,
             "libsystemd0": False,
             # The maintainer scripts' deb-systemd-helper and deb-systemd-invoke;
             # an essential package, which Debian wants named with a version.
             "init-system-helpers": True,
             # The postinst's systemd-sysusers (or one of its stand-ins, the
             # first of the alternatives named) and passwd's usermod, which
             # make the SSH door's account.
             "systemd": False, "passwd": False,
             # The browsers' door speaks TLS through OpenSSL's libssl.
             "libssl3": True}
# Every tag of every severity fails the run; --allow-root only silences the
# warning lintian prints when it runs as root, as it does in CI.
LINTIAN_OPTIONS = ["--allow-root", "--pedantic", "-I",
                   "--fail-on", "error,warning,info,pedantic"]


# A packager's umask: nothing cpack creates is readable by others unless the
# install rules say so.
PACKAGER_UMASK = 0o077
EXECUTABLES = {f"./usr/{program}" for program in PROGRAMS}
COPYRIGHT = "usr/share/doc/hex-duel-revenge/copyright"
UNITDIR = "usr/lib/systemd/system"
# The control part: the maintainer scripts are programs, the rest data.
CONTROL_FILES = {"control": 0o644, "md5sums": 0o644,
                 "postinst": 0o755, "prerm": 0o755, "postrm": 0o755}


def package_file(out_dir):
    (deb,) = glob.glob(os.path.join(out_dir, "*.deb"))
    return deb


def build(cpack, build_dir, out_dir):
    shutil.rmtree(out_dir, ignore_errors=True)
    os.umask(PACKAGER_UMASK)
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


def mode_failures(deb):
    """Failures of the modes and owners in the package's data: folders 0755,
    files 0644, the programs 0755, all root's."""
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True,
                             check=True).stdout
    failures = []
    for line in listing.splitlines():
        mode, owner, path = line.split()[0], line.split()[1], line.split()[-1]
        if mode.startswith("d"):
            expected = "drwxr-xr-x"
        elif path in EXECUTABLES:
            expected = "-rwxr-xr-x"
        else:
            expected = "-rw-r--r--"
        if mode != expected or owner != "root/root":
            failures.append(f"{path} is {mode} {owner}, expected {expected} root/root")
    return failures


def control_failures(deb, out_dir):
    """Failures of the package's control part: its exact files and modes."""
    control = os.path.join(out_dir, "control")
    shutil.rmtree(control, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-e", deb, control], check=True)
    found = {name: os.stat(os.path.join(control, name)).st_mode & 0o7777
             for name in os.listdir(control)}
    if found != CONTROL_FILES:
        return [f"control files {sorted((name, oct(mode)) for name, mode in found.items())}, "
                f"expected {sorted((name, oct(mode)) for name, mode in CONTROL_FILES.items())}"]
    return unit_failures(control, os.path.join(out_dir, "root", UNITDIR))


def unit_failures(control, unitdir):
    """Failures of the maintainer scripts' list of units: each script names
    every unit the package ships, and no other."""
    shipped = set(os.listdir(unitdir))
    failures = []
    for script in ("postinst", "prerm", "postrm"):
        with open(os.path.join(control, script), encoding="utf-8") as text:
            found = re.search(r"^units='([^']*)'$", text.read(), re.M)
        listed = set(found.group(1).split()) if found else set()
        if listed != shipped:
            failures.append(f"{script} handles the units {sorted(listed)}, "
                            f"the package ships {sorted(shipped)}")
    return failures


def contents(out_dir):
    deb = package_file(out_dir)
    failures = check_tree(os.path.join(out_dir, "root", "usr"), "/usr")
    outside = set(os.listdir(os.path.join(out_dir, "root"))) - {"usr"}
    if outside:
        failures.append(f"the package installs outside /usr: {sorted(outside)}")
    depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True,
                             text=True, check=True).stdout.strip()
    failures += mode_failures(deb) + control_failures(deb, out_dir)
    return report(f"Depends: {depends}", failures + depends_failures(depends))


def lintian(program, out_dir):
    run = subprocess.run([program, *LINTIAN_OPTIONS, package_file(out_dir)],
                         capture_output=True, text=True, timeout=300, check=False)
    failures = []
    if run.returncode != 0 or run.stdout or run.stderr:
        failures.append(f"lintian exited {run.returncode} and said:\n{run.stdout}{run.stderr}")
    return report(f"lintian {' '.join(LINTIAN_OPTIONS)}: exit status {run.returncode}", failures)


def copyright_file(license_path, out_dir):
    # python3-debian is Debian's; only this step needs it.
    from debian.copyright import Copyright  # pylint: disable=import-outside-toplevel
    failures = []
    with open(os.path.join(out_dir, "root", COPYRIGHT), encoding="utf-8") as text:
        parsed = Copyright(text, strict=True)
    files = list(parsed.all_files_paragraphs())
    if [paragraph.files for paragraph in files] != [("*",)]:
        failures.append(f"Files paragraphs: {[paragraph.files for paragraph in files]}")
    synopses = [paragraph.license.synopsis for paragraph in files]
    licenses = list(parsed.all_license_paragraphs())
    if synopses != ["Expat"] or [paragraph.license.synopsis for paragraph in licenses] != ["Expat"]:
        failures.append(f"licences {synopses}, stand-alone {len(licenses)}, expected Expat once")
    else:
        with open(license_path, encoding="utf-8") as original:
            permission = re.split(r"\nCopyright \(c\) [^\n]+\n\n", original.read())[1]
        if licenses[0].license.text.strip() != permission.strip():
            failures.append(f"the licence text differs from LICENSE:\n{licenses[0].license.text}")
    copyright_line = files[0].copyright if files else None
    return report(f"{COPYRIGHT} parsed strictly; Copyright: {copyright_line}", failures)


STEPS = {"build": build, "contents": contents, "lintian": lintian, "copyright": copyright_file}

if __name__ == "__main__":
    sys.exit(STEPS[sys.argv[1]](*sys.argv[2:]))
