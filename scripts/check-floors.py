#!/usr/bin/env python3
"""Checks the app's include rule: a folder of app/ includes only its own floor and those below,
and no program's folder includes another program's folder. Prints each offending include and
exits 1 when there is one."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# app/'s floors, bottom first; folders on one floor never include each other.
FLOORS = [["base"], ["state"], ["store"], ["api"], ["preview", "usb", "update"], ["documents"], ["bridge"], ["shell"]]
PROGRAMS = ["app", "native-host", "pin-prompt", "preview-host", "cng-host", "standin"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def floor_of(folder):
    for level, folders in enumerate(FLOORS):
        if folder in folders:
            return level
    return None


def sources(top):
    for root, _, files in os.walk(os.path.join(ROOT, top)):
        for name in files:
            if name.endswith((".cpp", ".h")):
                yield os.path.join(root, name)


def main():
    faults = []
    for path in sources("app"):
        relative = os.path.relpath(path, os.path.join(ROOT, "app"))
        folder = relative.split(os.sep)[0]
        own = floor_of(folder)
        if own is None:
            continue
        for target in INCLUDE.findall(open(path, encoding="utf-8").read()):
            parts = target.split("/")
            if len(parts) < 2 or ".." in parts:
                if ".." in parts:
                    faults.append(f"{relative}: relative include \"{target}\"")
                continue
            level = floor_of(parts[0])
            if level is not None and (level > own or (level == own and parts[0] != folder)):
                faults.append(f"app/{relative}: \"{target}\" is above or beside its floor")
    for program in PROGRAMS:
        for path in sources(program):
            for target in INCLUDE.findall(open(path, encoding="utf-8").read()):
                if any(target.startswith(f"{other}/") or f"../{other}/" in target for other in PROGRAMS if other != program):
                    faults.append(f"{os.path.relpath(path, ROOT)}: \"{target}\" reaches into another program")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
