#!/usr/bin/env python3
"""Checks that the library code's includes point one way.

Every #include "..." of a library source (not tests, fuzz targets, benchmarks or test fixtures)
names a file of some room; the room of the including file may include only the rooms its entry
in ROOMS allows (and itself). An include that names no room of ours (a generated header, an
outside library) is not checked. Prints each offending include as file:line and exits 1.

Usage: check_layers.py [source root]   (default: the checkout this script sits in)
"""

import os
import re
import sys

PLATFORM = [
    "platform/foundation", "platform/security", "platform/uikit", "platform/utilities",
    "platform/adservices", "platform/storekit", "platform/core", "platform/capacitor",
    "platform/facebook",
]
MEASUREMENT_BELOW_ENGINE = [
    "measurement/base", "measurement/messages", "measurement/script", "measurement/config",
    "measurement/storage", "measurement/audiences", "measurement/reporters",
    "measurement/experiments", "measurement/odm",
]


def below(order, room):
    """The rooms listed before `room` in `order`."""
    return order[:order.index(room)]


# Each room and the rooms it may include, from the floor up.
ROOMS = {}
for room in PLATFORM:
    ROOMS[room] = below(PLATFORM, room)
ROOMS["base"] = []
ROOMS["security"] = ["base"]
ROOMS["privacy"] = ["base", "security"]
ROOMS["nano"] = ["platform/foundation"]
ROOMS["measurement/base"] = PLATFORM
ROOMS["measurement/messages"] = PLATFORM + ["nano", "measurement/base"]
ROOMS["measurement/script"] = PLATFORM + ["nano", "measurement/base", "measurement/messages"]
ROOMS["measurement/config"] = PLATFORM + ["nano", "measurement/base", "measurement/messages",
                                          "measurement/script"]
for room in MEASUREMENT_BELOW_ENGINE[4:]:
    ROOMS[room] = PLATFORM + ["nano"] + below(MEASUREMENT_BELOW_ENGINE, room)
ROOMS["measurement/engine"] = PLATFORM + ["nano"] + MEASUREMENT_BELOW_ENGINE
ROOMS["measurement/api"] = ROOMS["measurement/engine"] + ["measurement/engine"]
# The conversion library sees the measurement engine only through the interfaces its on-device
# measurement room declares, header-only.
ROOMS["conversion"] = PLATFORM + ["base", "security", "privacy", "nano", "measurement/odm"]
# The app makes the plugins by class name and hands them to the bridge.
ROOMS["app"] = PLATFORM + ["base", "measurement/api", "conversion", "plugins"]
ROOMS["plugins"] = PLATFORM + ["base", "measurement/api", "conversion"]

# Test code: exempt.
TEST_FILE = re.compile(r"(_test\.cc|_test\.h|_test_util\.h|_fuzz\.cc)$")
TEST_DIRS = ("tests/", "bench/", "measurement/testing/", "build")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def room_of(path):
    """The longest room that is a prefix of `path`, or None."""
    best = None
    for room in ROOMS:
        if path == room or path.startswith(room + "/"):
            if best is None or len(room) > len(best):
                best = room
    return best


def library_sources(root):
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        if rel_folder != "." and rel_folder.replace(os.sep, "/").startswith(TEST_DIRS):
            dirs[:] = []
            continue
        for name in sorted(files):
            if not name.endswith((".h", ".cc", ".c")) or TEST_FILE.search(name):
                continue
            rel = os.path.normpath(os.path.join(rel_folder, name)).replace(os.sep, "/")
            if room_of(rel):
                yield rel


def check(root):
    problems = []
    for rel in library_sources(root):
        room = room_of(rel)
        allowed = set(ROOMS[room]) | {room}
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = room_of(match.group(1))
                if target is not None and target not in allowed:
                    problems.append("%s:%d: %s includes %s (%s may not include %s)"
                                    % (rel, number, rel, match.group(1), room, target))
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print("layer check: %d include(s) point the wrong way" % len(problems))
        return 1
    print("layer check: clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
