"""The share of this machine's user ids and names that the tests of one build
folder use, so that the suites of two build folders run side by side.

The tests that run games as users of their own, or boot containers, need
ids and names that no other test running at the same time uses. Within one
suite each case takes a block of its own; across build folders, each folder
holds a slot of its own on the machine, claimed when it is configured
(`run_tag.py claim BUILD_DIR`, which prints it) and handed to its tests in
HEX_TEST_SLOT. A slot stays the folder's while the folder exists. Slot 0 is
for a test run by hand, outside CTest.

A slot's block of ids, from FIRST_ID on (the server refuses the ranges that
systemd keeps, all of them outside these):
  + 0x000000  the SSH door's cases and benchmark (below the manager's blocks)
  + 0x200000  the served games' cases (served_game.py, clients.py, telnet.py)
  + 0x300000  the hosts behind a front (hosts.py)
  + 0x400000  the many-players benchmark (bench/scale.py)
  + 0x500000  the cases under the real manager, 0x10000 each, 48 of them
The slots lie between the containers' range and 0x7E000000, below the
blocks that people serving games by hand on a test machine take, the
server's default block and the foreign range.
"""
import fcntl
import os
import sys

SLOTS = 27
SLOT_IDS = 0x800000
SLOTS_FIRST_ID = 0x70800000
SLOT = int(os.environ.get("HEX_TEST_SLOT", "0"))
FIRST_ID = SLOTS_FIRST_ID + SLOT * SLOT_IDS
SSH_IDS = FIRST_ID
SERVED_IDS = FIRST_ID + 0x200000
HOSTS_IDS = FIRST_ID + 0x300000
BENCH_IDS = FIRST_ID + 0x400000
MANAGER_IDS = FIRST_ID + 0x500000
# The start of the containers' names (nspawn's machine and host names).
NAME = "hex-" if SLOT == 0 else f"hex{SLOT}-"
# The slots held, a file each that names its build folder.
CLAIMS = "/var/tmp/hex-duel-revenge-test-slots"


def claim(build_dir):
    """The slot BUILD_DIR holds, claimed first if it holds none: one whose
    folder is gone is taken back. 0 where no slot can be had."""
    build_dir = os.path.realpath(build_dir)
    try:
        os.makedirs(CLAIMS, exist_ok=True)
        if os.stat(CLAIMS).st_uid == os.geteuid():
            os.chmod(CLAIMS, 0o1777)
        lock = os.open(os.path.join(CLAIMS, "lock"), os.O_RDONLY | os.O_CREAT, 0o644)
    except OSError as error:
        print(f"no slot for {build_dir}: {error}", file=sys.stderr)
        return 0
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        free = []
        for slot in range(1, SLOTS):
            path = os.path.join(CLAIMS, str(slot))
            try:
                with open(path, encoding="utf-8") as held:
                    holder = held.read()
            except FileNotFoundError:
                free.append(slot)
                continue
            if holder == build_dir:
                return slot
            if not os.path.isdir(holder):
                free.append(slot)
        for slot in free:
            try:
                with open(os.path.join(CLAIMS, str(slot)), "w", encoding="utf-8") as held:
                    held.write(build_dir)
                return slot
            except OSError:
                continue
        print(f"no slot for {build_dir}: all {SLOTS - 1} are held", file=sys.stderr)
        return 0
    finally:
        os.close(lock)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "claim":
        sys.exit("usage: run_tag.py claim BUILD_DIR")
    print(claim(sys.argv[2]))
