#!/usr/bin/env python3
"""Holds the service to every protection that systemd's own analysis checks.

Usage: unit_checks.py SYSTEMD_ANALYZE SERVICE [web]

With `web`, SERVICE is the browsers' door, which needs other exceptions.

Many of the service's settings guard against what an unprivileged game
cannot do anyway (load a kernel module, set the clock, change kernel
tunables), so no game run can tell whether they are there. systemd reads
the unit as it would run it and names each protection it finds missing:
the service may miss only those that the server needs, each for the reason
below, and every other one the analysis knows must hold.
"""
import json
import subprocess
import sys

from e2e import report

NEEDED = {
    "SystemCallFilter=~@privileged": "the server changes users for its games",
    "CapabilityBoundingSet=~CAP_SET(UID|GID|PCAP)":
        "the server changes users for its games and empties their bounding set",
    "AmbientCapabilities=": "the server runs as a dynamic user with those capabilities",
    "CapabilityBoundingSet=~CAP_KILL": "the server ends games past their time",
    "PrivateUsers=": "the games' users must exist outside a namespace",
    "RootDirectory=/RootImage=": "the game runs from the system's /usr",
    "DeviceAllow=": "PrivateDevices= leaves no device worth listing",
}
DOOR_NEEDS = {
    "RestrictAddressFamilies=~AF_(INET|INET6)": "the door connects to the game server",
    "PrivateNetwork=": "the door reaches the game server on the host's loopback",
    "IPAddressDeny=": "the door may reach localhost, where the game server is",
    "RootDirectory=/RootImage=": "the door runs from the system's /usr",
    "DeviceAllow=": "PrivateDevices= leaves no device worth listing",
}


def main(analyze, service, kind="game"):
    needed = DOOR_NEEDS if kind == "web" else NEEDED
    run = subprocess.run([analyze, "security", "--offline=yes", "--json=short", service],
                         capture_output=True, text=True, check=False, timeout=60)
    if run.returncode != 0 and not run.stdout:
        return report(f"systemd-analyze failed: {run.stderr}", ["no analysis"])
    checks = json.loads(run.stdout)
    missing = sorted(check["name"] for check in checks if not check["set"])
    failures = [f"{name} is missing: {check_description(checks, name)}"
                for name in missing if name not in needed]
    return report(f"{len(checks)} checks, missing only {missing}", failures)


def check_description(checks, name):
    return next(check["description"] for check in checks if check["name"] == name)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
