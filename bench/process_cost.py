"""What processes cost: their memory from /proc/PID/smaps_rollup and their
CPU time from /proc/PID/stat, for the doors' benchmarks."""
import glob
import os
import re

TICKS = os.sysconf("SC_CLK_TCK")


def pss_kib(pids, field="Pss"):
    """The processes' proportional set size, or FIELD of it (Pss_Anon: their
    anonymous memory alone, which shared libraries do not blur)."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup", encoding="ascii") as rollup:
                total += int(re.search(rf"^{field}:\s+(\d+) kB", rollup.read(), re.M).group(1))
        except (OSError, AttributeError):
            pass
    return total


def cpu_ms(pids):
    """The processes' user and system time so far, with that of the children
    each has reaped, in ms; one gone counts for nothing."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
                # The fields after the command name, which may hold spaces.
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += sum(int(field) for field in fields[11:15])
    return total * 1000 / TICKS


def descendants(pid):
    """PID and every process below it."""
    found = [pid]
    for child_file in glob.glob(f"/proc/{pid}/task/*/children"):
        try:
            with open(child_file, encoding="ascii") as children:
                listed = children.read().split()
        except OSError:
            continue
        for child in listed:
            found += descendants(int(child))
    return found
