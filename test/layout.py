"""What an install puts under its prefix, shared by the install and package
tests: the exact list of files, and the paths that installed files name."""
import gzip
import os
import re

GAME = "games/hex-duel-revenge"
SERVER = "libexec/hex-duel-revenge/hex-duel-revenge-server"
CONNECTOR = "libexec/hex-duel-revenge/hex-duel-revenge-connect"
GAMES_COMMAND = "sbin/hex-duel-revenge-games"
DOOR = "libexec/hex-duel-revenge/hex-duel-revenge-web"
WEBDIR = "share/hex-duel-revenge/web"
DOCDIR = "share/doc/hex-duel-revenge"
UNITDIR = "lib/systemd/system"
SSHD_CONFIG = "share/hex-duel-revenge/sshd_config"
SYSUSERS = "lib/sysusers.d/hex-duel-revenge.conf"
EXAMPLES = f"{DOCDIR}/examples"
# Every page of the source tree's doc/, installed beside the README.
DOC_PAGES = {
    f"{DOCDIR}/{name}"
    for name in os.listdir(os.path.join(os.path.dirname(__file__), "..", "doc"))
    if name.endswith(".md")
}
FILES = {
    GAME,
    SERVER,
    CONNECTOR,
    GAMES_COMMAND,
    f"{UNITDIR}/hex-duel-revenge.socket",
    f"{UNITDIR}/hex-duel-revenge.service",
    f"{UNITDIR}/hex-duel-revenge-ssh.service",
    SSHD_CONFIG,
    SYSUSERS,
    "share/man/man6/hex-duel-revenge.6.gz",
    "share/man/man8/hex-duel-revenge-server.8.gz",
    "share/man/man8/hex-duel-revenge-games.8.gz",
    "share/man/man8/hex-duel-revenge-connect.8.gz",
    "share/man/man8/hex-duel-revenge-web.8.gz",
    f"{DOCDIR}/README.md",
    f"{DOCDIR}/copyright",
    f"{DOCDIR}/changelog.gz",
    "share/lintian/overrides/hex-duel-revenge",
    f"{EXAMPLES}/haproxy.cfg",
    f"{EXAMPLES}/keepalived.conf",
    f"{EXAMPLES}/behind-front.conf",
    f"{EXAMPLES}/many-games.conf",
    DOOR,
    f"{UNITDIR}/hex-duel-revenge-web.socket",
    f"{UNITDIR}/hex-duel-revenge-web.service",
    *(f"{WEBDIR}/{name}" for name in ("index.html", "page.js", "page.css", "favicon.svg")),
} | DOC_PAGES
PROGRAMS = (GAME, SERVER, CONNECTOR, GAMES_COMMAND, DOOR)
# Installed files that name another installed file by its absolute path,
# which only the install itself knows: file -> the files it names.
NAMED_PATHS = {
    "share/man/man6/hex-duel-revenge.6.gz": [f"{DOCDIR}/README.md", SERVER],
    "share/man/man8/hex-duel-revenge-server.8.gz": [SERVER, GAME, f"{DOCDIR}/serving.md",
                                                   f"{UNITDIR}/hex-duel-revenge.service"],
    f"{UNITDIR}/hex-duel-revenge.service": [SERVER, GAME],
    f"{EXAMPLES}/behind-front.conf": [SERVER, GAME],
    f"{EXAMPLES}/many-games.conf": [SERVER, GAME],
    SSHD_CONFIG: [CONNECTOR],
    SYSUSERS: [CONNECTOR],
    f"{UNITDIR}/hex-duel-revenge-ssh.service": [SSHD_CONFIG],
    f"{UNITDIR}/hex-duel-revenge-web.service": [DOOR, WEBDIR],
}
NAMED_PATHS["share/man/man8/hex-duel-revenge-web.8.gz"] = [WEBDIR, DOOR, f"{DOCDIR}/serving.md"]


def files_under(root):
    """Every file below ROOT, as paths relative to it."""
    return {
        os.path.relpath(os.path.join(directory, name), root)
        for directory, _, names in os.walk(root) for name in names
    }


def read_installed(path, failures):
    """The text of an installed file, uncompressed if it is gzipped; a gzip
    that records a name or a time stamp differs from build to build."""
    with open(path, "rb") as file:
        data = file.read()
    if not path.endswith(".gz"):
        return data.decode()
    name_flag, mtime = data[3] & 0x08, data[4:8]
    if name_flag or mtime != bytes(4):
        failures.append(f"{path} records a file name or a time stamp")
    return gzip.decompress(data).decode()


def check_tree(root, prefix):
    """Failures of the install in ROOT, which stands for PREFIX."""
    failures = []
    installed = files_under(root)
    if installed != FILES:
        failures.append(f"missing {sorted(FILES - installed)}, "
                        f"unexpected {sorted(installed - FILES)}")
        return failures
    for program in PROGRAMS:
        if not os.access(os.path.join(root, program), os.X_OK):
            failures.append(f"{program} is not executable")
    for name in FILES:
        if name.endswith(".gz"):
            read_installed(os.path.join(root, name), failures)
    for name, named_files in NAMED_PATHS.items():
        text = read_installed(os.path.join(root, name), [])
        for named in named_files:
            paths = set(re.findall(r"[\w./-]*" + re.escape(named) + r"\b", text))
            if paths != {f"{prefix}/{named}"}:
                failures.append(f"{name} names {sorted(paths)}, not {prefix}/{named}")
    return failures
