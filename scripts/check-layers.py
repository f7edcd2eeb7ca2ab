#!/usr/bin/env python3
"""Fails when an include in local/ runs from a lower floor to a higher one.

The floors, lowest first (a file may include its own room and the floors
below it, never a room beside it on its floor, never one above):

    0  base                      local/base (but for the three below)
    1  args, log, work_pool,     local/args, local/base/log*, local/base/work_pool*,
       accounts, tls, zip        local/accounts, local/tls, local/zip
    2  httpd/core                the handler interface, response plumbing, OffLoop
    3  httpd/http                HTTP semantics
    4  httpd/form, httpd/static, the multipart reader; the static file server;
       dav                       WebDAV's parsers, properties and locks
    5  gziphttp                  the compressing writer
    6  tallowbin                 the request layers (all of local/tallowbin but main.cpp)
    7  httpd/server              the server and its connections
    8  httpd/testing             what the tests share, over the server
    9  tallowbin/main.cpp        where the layers meet the server

Tests (*_test.cpp, *_test_util.h) may include httpd/testing from any floor;
nothing else may. Nothing below the server includes
Boost.Asio: work for the pool goes through the OffLoop interface.

    scripts/check-layers.py [ROOT]   ROOT: the source tree, by default this one
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)

# (prefix under local/, room, floor): the first prefix that matches wins.
ROOMS = [
    ("base/log", "log", 1),
    ("base/work_pool", "work_pool", 1),
    ("base/", "base", 0),
    ("args/", "args", 1),
    ("accounts/", "accounts", 1),
    ("tls/", "tls", 1),
    ("dav/", "dav", 4),
    ("zip/", "zip", 1),
    ("httpd/core/", "httpd/core", 2),
    ("httpd/http/", "httpd/http", 3),
    ("httpd/form/", "httpd/form", 4),
    ("httpd/static/", "httpd/static", 4),
    ("gziphttp/", "gziphttp", 5),
    ("tallowbin/main.cpp", "tallowbin/main.cpp", 9),
    ("tallowbin/", "tallowbin", 6),
    ("httpd/server/", "httpd/server", 7),
    ("httpd/testing/", "httpd/testing", 8),
]
SERVER_FLOOR = 7


def room_of(rel):
    for prefix, room, floor in ROOMS:
        if rel.startswith(prefix):
            return room, floor
    return None, None


def is_test(rel):
    name = os.path.basename(rel)
    return (name.endswith("_test.cpp") or name.endswith("_test_util.h")
            or rel.startswith("httpd/testing/"))


def check(root):
    local = os.path.join(root, "local")
    faults = []
    for dirpath, _, names in os.walk(local):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, local)
            room, floor = room_of(rel)
            if room is None:
                faults.append(f"local/{rel}: in no room (scripts/check-layers.py lists them)")
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                kind, target = m.group(1), m.group(2)
                line = text.count("\n", 0, m.start()) + 1
                where = f"local/{rel}:{line}"
                if kind == "<":
                    if (target.startswith("boost/asio") and floor < SERVER_FLOOR
                            and not is_test(rel)):
                        faults.append(f"{where}: {room} includes <{target}>: Boost.Asio "
                                      "belongs to httpd/server (use OffLoop)")
                    continue
                if not os.path.isfile(os.path.join(local, target)):
                    faults.append(f'{where}: "{target}" is not a file under local/')
                    continue
                to_room, to_floor = room_of(target)
                if to_room is None:
                    faults.append(f'{where}: "{target}" is in no room')
                elif to_room == "httpd/testing":
                    if not is_test(rel):
                        faults.append(f'{where}: "{target}" is for tests only')
                elif to_floor > floor:
                    faults.append(f'{where}: {room} (floor {floor}) includes "{target}" '
                                  f"of {to_room} (floor {to_floor}), above it")
                elif to_floor == floor and to_room != room:
                    faults.append(f'{where}: {room} includes "{target}" of {to_room}, '
                                  "a room beside it on its floor")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    faults = check(os.path.abspath(root))
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"check-layers: {len(faults)} include(s) against the floors", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
