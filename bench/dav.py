#!/usr/bin/env python3
"""WebDAV: tallowbin -dav against Apache's mod_dav and lighttpd's mod_webdav
on loopback, in one run.

Each server serves its own copy of one data set (a collection of 1000 small
files and one file to replace); wrk drives PROPFIND and PUT in interleaved
rounds. The servers run on the first half of the cores and wrk on the
others (taskset). Prints medians and the ratio of tallowbin to the best peer.
Only the ratios mean anything: the machine is shared and noisy.

    bench/dav.py                       # every row, 3 rounds of 5 s
    bench/dav.py --rounds 1 --duration 3

PUT rows differ in what they promise: tallowbin makes each file durable
(fsync) before it answers; the peers write into the page cache.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the tree from importing run.py
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402  (the servers' start-up and wrk are shared with run.py)

ROOT, BIN = bench.ROOT, bench.BIN
NPROC = os.cpu_count() or 2
SERVER_CPUS = f"0-{max(0, NPROC // 2 - 1)}"
CLIENT_CPUS = f"{NPROC // 2}-{NPROC - 1}" if NPROC > 1 else "0"

PROPS = ('<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:prop>'
         "<D:resourcetype/><D:getcontentlength/><D:getetag/><D:getlastmodified/>"
         "</D:prop></D:propfind>")

# name: (help, path, method, depth, body size, connections)
ROWS = {
    "propfind1000": ("PROPFIND depth 1 of 1000 files, 8 conns (req/s)", "/dir/", "PROPFIND",
                     "1", 0, 8),
    "propfind0": ("PROPFIND depth 0 of a file, 64 conns (req/s)", "/dir/f0000.txt", "PROPFIND",
                  "0", 0, 64),
    "put64k": ("PUT replacing a 64 KiB file, 8 conns (req/s)", "/put.bin", "PUT", None,
               64 * 1024, 8),
}


def make_data(dir):
    os.makedirs(os.path.join(dir, "dir"))
    for i in range(1000):
        with open(os.path.join(dir, "dir", f"f{i:04d}.txt"), "wb") as f:
            f.write(b"x" * 1024)
    with open(os.path.join(dir, "put.bin"), "wb") as f:
        f.write(b"y" * 64 * 1024)
    # Apache's and lighttpd's workers are not root.
    for top, dirs, files in os.walk(dir):
        os.chmod(top, 0o777)
        for name in files:
            os.chmod(os.path.join(top, name), 0o666)


def wait_port(port, proc, what):
    if bench.wait_port(port, proc):
        return
    sys.exit(f"{what} ended at start" if proc.poll() is not None else f"{what} does not listen")


def start_tallowbin(work, data, port):
    return subprocess.Popen(["taskset", "-c", SERVER_CPUS, BIN, "-p", str(port), "-d", data,
                             "-dav"], stderr=open(os.path.join(work, "tallowbin.log"), "w"))


def start_apache(work, data, port):
    mods = "/usr/lib/apache2/modules"
    conf = os.path.join(work, "apache.conf")
    with open(conf, "w") as f:
        f.write(f"""ServerRoot {work}
ServerName localhost
Listen 127.0.0.1:{port}
PidFile {work}/apache.pid
ErrorLog {work}/apache-error.log
User www-data
Group www-data
LoadModule mpm_event_module {mods}/mod_mpm_event.so
LoadModule authz_core_module {mods}/mod_authz_core.so
LoadModule dav_module {mods}/mod_dav.so
LoadModule dav_fs_module {mods}/mod_dav_fs.so
DavLockDB {work}/davlock/lockdb
ThreadsPerChild 64
MaxRequestWorkers 256
DocumentRoot {data}
<Directory {data}>
  Dav On
  Require all granted
</Directory>
""")
    os.makedirs(os.path.join(work, "davlock"))
    os.chmod(os.path.join(work, "davlock"), 0o777)
    return subprocess.Popen(["taskset", "-c", SERVER_CPUS, "/usr/sbin/apache2", "-f", conf,
                             "-D", "FOREGROUND"])


def start_lighttpd(work, data, port):
    conf = os.path.join(work, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write(f"""server.document-root = "{data}"
server.bind = "127.0.0.1"
server.port = {port}
server.modules = ("mod_webdav")
webdav.activate = "enable"
webdav.is-readonly = "disable"
server.username = "www-data"
server.groupname = "www-data"
server.errorlog = "{work}/lighttpd-error.log"
""")
    return subprocess.Popen(["taskset", "-c", SERVER_CPUS, "/usr/sbin/lighttpd", "-D", "-f", conf])


SERVERS = {"tallowbin": start_tallowbin, "apache": start_apache, "lighttpd": start_lighttpd}


def lua(work, row):
    _, _, method, depth, size, _ = ROWS[row]
    path = os.path.join(work, f"{row}.lua")
    with open(path, "w") as f:
        f.write(f'wrk.method = "{method}"\n')
        if depth is not None:
            f.write(f'wrk.headers["Depth"] = "{depth}"\n')
            f.write('wrk.headers["Content-Type"] = "application/xml"\n')
            f.write(f"wrk.body = [[{PROPS}]]\n")
        else:
            f.write(f'wrk.body = string.rep("z", {size})\n')
        # A wrong answer must not pass for a fast one.
        f.write("done = function(summary, latency, requests)\n"
                "  io.write(string.format('errors %d\\n', summary.errors.status))\nend\n")
    return path


def drive(work, port, row, duration):
    _, url, _, _, _, conns = ROWS[row]
    out = bench.run_wrk(f"http://127.0.0.1:{port}{url}", min(conns, 4), conns, duration,
                        cores=CLIENT_CPUS, script=lua(work, row), check=True)
    rate = float(next(l for l in out.splitlines() if l.startswith("Requests/sec:")).split()[1])
    errors = int(next(l for l in out.splitlines() if l.startswith("errors")).split()[1])
    if errors:
        sys.exit(f"{row}: {errors} answers with an error status:\n{out}")
    return rate


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--rows", default=",".join(ROWS), help="comma-separated: " + ", ".join(ROWS))
    args = ap.parse_args()
    rows = args.rows.split(",")
    subprocess.run(f"cd {ROOT} && cmake --preset release >/dev/null && "
                   "cmake --build --preset release --target tallowbin >/dev/null",
                   shell=True, check=True)
    work = tempfile.mkdtemp(prefix="tallowbin-dav-bench-")
    os.chmod(work, 0o755)
    procs, ports = {}, {}
    try:
        for name, start in SERVERS.items():
            data = os.path.join(work, name, "data")
            make_data(data)
            os.chmod(os.path.join(work, name), 0o777)  # its logs, written as www-data
            ports[name] = bench.free_port()
            procs[name] = start(os.path.join(work, name), data, ports[name])
            wait_port(ports[name], procs[name], name)
        results = {(row, name): [] for row in rows for name in SERVERS}
        for _ in range(args.rounds):
            for row in rows:
                for name in SERVERS:
                    results[(row, name)].append(drive(work, ports[name], row, args.duration))
        print("| row | " + " | ".join(SERVERS) + " | tallowbin / best peer |")
        print("|---|" + "---|" * (len(SERVERS) + 1))
        for row in rows:
            text = ROWS[row][0]
            med = {n: statistics.median(results[(row, n)]) for n in SERVERS}
            best = max(v for n, v in med.items() if n != "tallowbin")
            cells = " | ".join(f"{med[n]:.0f}" for n in SERVERS)
            print(f"| {text} | {cells} | {med['tallowbin'] / best:.2f}x |")
    finally:
        for p in procs.values():
            p.send_signal(signal.SIGTERM)
        for p in procs.values():
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
