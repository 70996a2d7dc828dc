"""Debian roots booted under systemd as PID 1, in systemd-nspawn containers,
for the tests that run the units as a host runs them.

The root is made once with debootstrap and cached outside the source tree
(CACHE); it is made again when it is missing or when the packages it must
hold change. A container never writes to it: each boots on an overlay whose
upper layer is its own and goes away with it.

Systemd is not always PID 1 where the tests run, so there is no machined to
register with and no machinectl: commands reach a container through
nsenter, by its leader's PID. Where the memory and pids controllers are on
cgroup v1, nspawn mounts them read-only inside, and systemd there then
applies no MemoryMax= or TasksMax= at all; the container is therefore
started in cgroups of its own, which it is then let write, and its systemd
re-executed so that it takes them over.

nspawn's own system call filter keeps bpf(2) from the container, and
systemd there then applies no IPAddressDeny= or IPAddressAllow= either; the
container is allowed it.

A container has a network of its own: by default only a loopback
(--private-network); given a Bridge, a veth whose other end is on a bridge in
a network namespace that the test made (Network), so that several containers
talk to each other without touching the machine's own network.
"""
import ctypes
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CACHE = os.environ.get("HEX_CONTAINER_CACHE", "/var/cache/hex-duel-revenge")
MIRROR = os.environ.get("HEX_DEBIAN_MIRROR", "http://deb.debian.org/debian")
SUITE = "bookworm"
# systemd as PID 1 and what the package and the tests need inside; the
# container has no network to fetch anything else with, so every runtime
# library the game may link is here already.
PACKAGES = ["systemd", "systemd-sysv", "dbus", "iproute2",
            "libc6", "libgcc-s1", "libstdc++6", "libutf8proc2", "libsystemd0",
            # The fronts of several hosts (hosts.py).
            "haproxy", "keepalived",
            # The door for players over SSH (ssh_door.py); sshd forwards X11
            # only where xauth is, so its refusal is only tried with it there.
            "openssh-server", "xauth"]
ROOT = os.path.join(CACHE, "root")
STAMP = os.path.join(CACHE, "root.stamp")
DEBOOTSTRAP_SECONDS = 900

BOOT_SECONDS = 60
COMMAND_SECONDS = 120
STOP_SECONDS = 10
# A clean environment for commands inside: the host's says nothing there.
INSIDE_ENV = ["env", "-i", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
              "LANG=C.UTF-8", "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0", "DEBIAN_FRONTEND=noninteractive"]
# The cgroup v1 controllers whose settings the tests need applied inside.
LIMITED_CONTROLLERS = ("memory", "pids")
CGROUP_ROOT = "/sys/fs/cgroup"
CLONE_NEWNET = 0x40000000
# A lock file for each running container's name: two containers of one name,
# from two suites given the same ids and names, would share nspawn's files of
# that name and the game users of their tests.
NAME_LOCKS = "/run/lock/hex-duel-revenge-containers"


def stamp_text():
    return f"{SUITE} {MIRROR} {' '.join(sorted(PACKAGES))}\n"


def ensure_root():
    """The cached root, made first if it is missing or its packages changed.
    A lock lets tests that start together wait for the one that makes it."""
    os.makedirs(CACHE, exist_ok=True)
    with open(os.path.join(CACHE, "root.lock"), "w", encoding="ascii") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(STAMP, encoding="ascii") as stamp:
                if stamp.read() == stamp_text() and os.path.isdir(ROOT):
                    return ROOT
        except FileNotFoundError:
            pass
        make_root()
    return ROOT


def make_root():
    print(f"making {ROOT} with debootstrap ({SUITE}, {len(PACKAGES)} packages)", flush=True)
    started = time.monotonic()
    if os.path.exists(STAMP):
        os.remove(STAMP)
    new = ROOT + ".new"
    shutil.rmtree(new, ignore_errors=True)
    subprocess.run(["debootstrap", "--variant=minbase", f"--include={','.join(PACKAGES)}",
                    SUITE, new, MIRROR], check=True, stdout=subprocess.DEVNULL,
                   timeout=DEBOOTSTRAP_SECONDS)
    # Downloaded packages are of no use once installed; the tests install only
    # the package they are given.
    subprocess.run(["chroot", new, "apt-get", "clean"], check=True)
    # No login prompt on the console: nobody types there.
    for unit in ("console-getty.service", "getty@.service"):
        link = os.path.join(new, "etc/systemd/system", unit)
        if not os.path.lexists(link):
            os.symlink("/dev/null", link)
    shutil.rmtree(ROOT, ignore_errors=True)
    os.rename(new, ROOT)
    with open(STAMP, "w", encoding="ascii") as stamp:
        stamp.write(stamp_text())
    print(f"made {ROOT} in {time.monotonic() - started:.0f} s", flush=True)


def own_cgroups():
    """This process's cgroup in the hierarchies that a container is given
    cgroups of its own in (the limited controllers, systemd's and cgroup
    v2's): mount point -> path."""
    found = {}
    with open("/proc/self/cgroup", encoding="ascii") as cgroups:
        for line in cgroups:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if controllers == "":
                # cgroup v2: beside the v1 hierarchies, or alone.
                mount = os.path.join(CGROUP_ROOT, "unified")
                if not os.path.exists(os.path.join(mount, "cgroup.procs")):
                    mount = CGROUP_ROOT
            else:
                name = controllers.replace("name=", "")
                if name not in LIMITED_CONTROLLERS + ("systemd",):
                    continue
                mount = os.path.join(CGROUP_ROOT, name)
            if os.path.exists(os.path.join(mount, "cgroup.procs")):
                found[mount] = path
    return found


def remove_cgroup(path):
    """Removes a cgroup and those below it, deepest first, once empty."""
    if not os.path.isdir(path):
        return
    for directory, _, _ in sorted(os.walk(path), key=lambda entry: -entry[0].count("/")):
        try:
            os.rmdir(directory)
        except OSError:
            pass


def cgroup_pids(path):
    pids = set()
    for directory, _, files in os.walk(path):
        if "cgroup.procs" in files:
            try:
                with open(os.path.join(directory, "cgroup.procs"), encoding="ascii") as procs:
                    pids.update(int(line) for line in procs if line.strip())
            except OSError:
                pass
    return pids


def clear(cgroups, work=None, netns=None):
    """Kills every process in CGROUPS, then removes them, WORK (a folder) and
    NETNS (a network namespace's name), those given."""
    cgroups = list(cgroups)
    deadline = time.monotonic() + STOP_SECONDS
    while time.monotonic() < deadline:
        pids = set().union(*(cgroup_pids(cgroup) for cgroup in cgroups))
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
    for cgroup in cgroups:
        remove_cgroup(cgroup)
    if work:
        shutil.rmtree(work, ignore_errors=True)
    if netns:
        subprocess.run(["ip", "netns", "delete", netns], check=False, stderr=subprocess.DEVNULL)


def start_reaper(cgroups=(), work=None, netns=None):
    """A process apart that clears what is given (clear()) once the test's
    process is gone, even killed, unless told first that all is done. It
    leaves the test's process tree, so that whatever kills the test on a time
    out leaves it be."""
    arguments = [sys.executable, os.path.abspath(__file__), "reap", work or "", netns or ""]
    return subprocess.Popen(arguments + list(cgroups), stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


def reap(work, netns, *cgroups):
    if os.fork() != 0:
        return
    said = sys.stdin.read()
    if said != "done\n":
        clear(cgroups, work or None, netns or None)


def enter_netns(path):
    """Moves the calling thread into the network namespace at PATH (a file in
    /proc/PID/ns or /run/netns); the sockets it makes from then on are there."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {path}")
    finally:
        os.close(fd)


class Network:
    """A network namespace of the test's own holding one bridge, which the
    containers' veths join. Addresses should come from 198.18.0.0/15."""

    def __init__(self, name, bridge="br0", address=None):
        self.name = name
        self.bridge = bridge
        self.path = f"/run/netns/{name}"
        subprocess.run(["ip", "netns", "add", name], check=True)
        self.reaper = start_reaper(netns=name)
        try:
            # A bridge of its own address: one that takes its ports' lowest
            # address changes it when that port goes, and every neighbour that
            # knew the old one loses the players behind the bridge for seconds.
            self.ip("link", "add", bridge, "address", "02:00:c6:12:00:01", "type", "bridge")
            self.ip("link", "set", bridge, "up")
            self.ip("link", "set", "lo", "up")
            if address:
                self.ip("addr", "add", address, "dev", bridge)
        except BaseException:
            self.remove()
            raise

    def ip(self, *arguments):
        subprocess.run(["ip", "-n", self.name, *arguments], check=True)

    def enter(self):
        enter_netns(self.path)

    def remove(self):
        clear((), netns=self.name)
        if self.reaper is not None:
            self.reaper.stdin.write(b"done\n")
            self.reaper.stdin.close()
            self.reaper.wait()
            self.reaper = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.remove()


class Bridge:
    """A container's network: a veth named after it on NETWORK's bridge, with
    ADDRESS (CIDR) on the container's end, host0."""

    def __init__(self, network, address):
        self.network = network
        self.address = address


class Container:
    """A Debian root booted with systemd as PID 1, on an overlay of the cached
    root. Use it as a context manager: leaving stops the container and removes
    all that it left (overlay, cgroups), on failure and timeout too."""

    def __init__(self, name, network=None, log_dir=None, unified=False):
        self.name = name
        self.network = network
        self.unified = unified
        self.root = ensure_root()
        self.work = tempfile.mkdtemp(prefix=f"hex-{name}-", dir=log_dir)
        self.upper = os.path.join(self.work, "upper")
        os.mkdir(self.upper)
        self.log_path = os.path.join(self.work, "boot.log")
        self.cgroups = {}
        self.process = None
        self.leader = None
        self.reaper = None
        self.name_lock = None

    # Starting and stopping.

    def _hold_name(self):
        os.makedirs(NAME_LOCKS, exist_ok=True)
        self.name_lock = open(os.path.join(NAME_LOCKS, self.name), "w", encoding="ascii")
        try:
            fcntl.flock(self.name_lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            self.name_lock.close()
            self.name_lock = None
            raise RuntimeError(f"a container named {self.name} runs already, "
                               "from a test given the same names and ids") from None

    def _make_cgroups(self):
        unique = f"hex-{self.name}-{os.getpid()}"
        for mount, path in own_cgroups().items():
            cgroup = os.path.join(mount, path.lstrip("/"), unique)
            os.makedirs(cgroup, exist_ok=True)
            self.cgroups[mount] = cgroup

    def _join_cgroups(self):
        # In the child, before it becomes nspawn: the container's cgroups are
        # made below these, and nothing else is in them.
        for cgroup in self.cgroups.values():
            with open(os.path.join(cgroup, "cgroup.procs"), "w", encoding="ascii") as procs:
                procs.write(str(os.getpid()))

    def start(self):
        self._hold_name()
        self._make_cgroups()
        command = ["systemd-nspawn", "--quiet", "--boot", "--keep-unit", "--register=no",
                   f"--machine={self.name}", f"--directory={self.root}",
                   f"--overlay={self.root}:{self.upper}:/", "--console=read-only",
                   "--kill-signal=SIGKILL", "--system-call-filter=bpf"]
        if self.network is None:
            command.append("--private-network")
            prefix = []
        else:
            command += ["--network-veth", f"--network-bridge={self.network.network.bridge}"]
            # Only the network namespace is entered: nspawn needs the
            # machine's own mounts, cgroups included.
            prefix = ["nsenter", f"--net={self.network.network.path}"]
        self.reaper = start_reaper(self.cgroups.values(), self.work)
        self.log = open(self.log_path, "ab")
        environment = dict(os.environ)
        if self.unified:
            environment["SYSTEMD_NSPAWN_UNIFIED_HIERARCHY"] = "1"
        self.process = subprocess.Popen(prefix + command, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT,
                                        preexec_fn=self._join_cgroups, env=environment)
        self.leader = self._wait_for_leader()
        self.wait_until_up()
        self._apply_limits()
        if self.network is not None:
            self.run("ip", "addr", "add", self.network.address, "dev", "host0")
            self.run("ip", "link", "set", "host0", "up")
        return self

    def _wait_for_leader(self):
        """The container's PID 1, as the machine sees it: nspawn's child."""
        deadline = time.monotonic() + BOOT_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"systemd-nspawn exited {self.process.returncode}:\n"
                                   + self.boot_log())
            try:
                with open(f"/proc/{self.process.pid}/task/{self.process.pid}/children",
                          encoding="ascii") as children:
                    pids = children.read().split()
            except FileNotFoundError:
                pids = []
            for pid in pids:
                # nsenter, when there is one, is replaced by nspawn itself;
                # the leader is the process that runs systemd.
                try:
                    exe = os.readlink(f"/proc/{pid}/exe")
                except OSError:
                    continue
                if exe.endswith("/systemd"):
                    return int(pid)
            time.sleep(0.05)
        raise RuntimeError("the container's systemd did not start:\n" + self.boot_log())

    def wait_until_up(self, seconds=BOOT_SECONDS):
        """Waits for the container's systemd to finish starting up. Until it
        listens on its bus, systemctl cannot ask it and fails at once."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            run = self.run("systemctl", "is-system-running", "--wait", check=False,
                           timeout=max(left, 1))
            state = run.stdout.strip()
            if state in ("running", "degraded"):
                break
            if state not in ("", "offline") or time.monotonic() >= deadline:
                raise RuntimeError(f"the container's systemd is {state!r} ({run.stderr.strip()}):"
                                   f"\n{self.boot_log()}")
            time.sleep(0.1)
        if state == "degraded":
            print(self.run("systemctl", "--failed", "--no-legend", check=False).stdout)

    def _apply_limits(self):
        """Lets the container's systemd write the memory and pids cgroups it
        was started in, and has it take them over."""
        remounted = False
        for controller in LIMITED_CONTROLLERS:
            mount = f"{CGROUP_ROOT}/{controller}"
            if self.run("findmnt", "-n", mount, check=False).returncode == 0:
                self.run("mount", "-o", "remount,bind,rw", mount)
                remounted = True
        if remounted:
            self.run("systemctl", "daemon-reexec")
            self.wait_until_up()

    def stop(self):
        """Kills the container and removes all it left, its overlay too."""
        self._end(keep_overlay=False)

    def power_off(self):
        """Kills the container at once, as pulling its power would, and
        removes its cgroups; its overlay stays, so that start() boots it
        again with what was installed in it."""
        self._end(keep_overlay=True)

    def _end(self, keep_overlay):
        # Killing the leader, PID 1 of the container, kills all in it; nspawn
        # then unmounts the overlay and removes the veth as it exits.
        if self.leader is not None:
            try:
                os.kill(self.leader, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.process is not None:
            try:
                self.process.wait(timeout=STOP_SECONDS)
            except subprocess.TimeoutExpired:
                pass
        clear(self.cgroups.values(), None if keep_overlay else self.work)
        if self.reaper is not None:
            # The reaper has nothing left to do.
            self.reaper.stdin.write(b"done\n")
            self.reaper.stdin.close()
            self.reaper.wait()
            self.reaper = None
        self.cgroups = {}
        if getattr(self, "log", None):
            self.log.close()
            self.log = None
        if self.name_lock is not None:
            self.name_lock.close()
            self.name_lock = None
        self.leader = None
        self.process = None

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *_):
        self.stop()

    # Working inside.

    def run(self, *command, check=True, timeout=COMMAND_SECONDS, input=None):
        """Runs COMMAND inside the container; gives the finished process, its
        output as text."""
        run = subprocess.run(["nsenter", "-t", str(self.leader), "-a", *INSIDE_ENV, *command],
                             capture_output=True, text=True, timeout=timeout, input=input,
                             check=False)
        if check and run.returncode != 0:
            raise RuntimeError(f"{' '.join(command)} exited {run.returncode} in {self.name}:\n"
                               f"{run.stdout}{run.stderr}")
        return run

    def path(self, inside):
        """A path inside the container as the machine sees it."""
        return f"/proc/{self.leader}/root/{inside.lstrip('/')}"

    def copy_in(self, source, inside, mode=0o644):
        os.makedirs(os.path.dirname(self.path(inside)), exist_ok=True)
        shutil.copyfile(source, self.path(inside))
        os.chmod(self.path(inside), mode)

    def write(self, inside, text, mode=0o644):
        os.makedirs(os.path.dirname(self.path(inside)), exist_ok=True)
        with open(self.path(inside), "w", encoding="utf-8") as file:
            file.write(text)
        os.chmod(self.path(inside), mode)

    def install(self, deb):
        """Installs the package DEB with apt, as a host would."""
        inside = f"/tmp/{os.path.basename(deb)}"
        self.copy_in(deb, inside)
        self.run("apt-get", "install", "-y", inside)

    def netns(self):
        return f"/proc/{self.leader}/ns/net"

    def enter_network(self):
        """Moves the calling thread into the container's network, where
        127.0.0.1 is the container's own loopback."""
        enter_netns(self.netns())

    def pids_of(self, executable):
        """The machine's PIDs of the container's processes running EXECUTABLE
        (a path inside the container)."""
        own = os.stat(f"/proc/{self.leader}/ns/pid").st_ino
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.stat(f"/proc/{pid}/ns/pid").st_ino != own:
                    continue
                if os.readlink(f"/proc/{pid}/exe") == executable:
                    found.append(int(pid))
            except OSError:
                continue
        return found

    def journal(self, *arguments):
        return self.run("journalctl", "--no-pager", "-o", "cat", *arguments, check=False).stdout

    def boot_log(self):
        try:
            with open(self.log_path, "rb") as log:
                return log.read()[-4000:].decode(errors="replace")
        except OSError:
            return ""


# The exit status that CTest takes for a skipped test.
SKIPPED = 77


def unable():
    """None where containers can be booted here; else says what is missing
    and gives the exit status for it: a skip, or in CI a failure."""
    lacking = None
    if os.geteuid() != 0:
        lacking = "root"
    for tool in ("systemd-nspawn", "debootstrap", "nsenter", "ip"):
        if lacking is None and not shutil.which(tool):
            lacking = tool
    if lacking is None:
        return None
    print(f"booting a container needs {lacking}")
    return 1 if os.environ.get("CI", "") not in ("", "false") else SKIPPED


if __name__ == "__main__":
    # container.py reap ...: see start_reaper().
    if sys.argv[1:2] == ["reap"]:
        reap(*sys.argv[2:])
        sys.exit(0)
    # container.py root: makes the cached root, if it is missing or stale.
    if sys.argv[1:] != ["root"]:
        sys.exit("usage: container.py root")
    status = unable()
    if status is None:
        print(ensure_root())
    sys.exit(status or 0)
