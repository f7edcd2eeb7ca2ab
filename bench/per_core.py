#!/usr/bin/env python3
"""What each server does with one core: tallowbin, nginx and lighttpd each
pinned to core 0 (taskset -c 0, one worker for the peers), wrk on the other
cores, interleaved rounds, medians.

For each row: requests/s, server CPU per request (utime+stime deltas of
/proc/PID/stat over the run), and for the 1 KiB rows system calls per request
(the kernel's system-call trace points counted by perf stat on a shorter run;
strace would slow the servers many times over and change what they do).

    bench/per_core.py                       # every row, 3 rounds of 5 s
    bench/per_core.py --rows core64 --rounds 1 --duration 3
    bench/per_core.py --bin /path/to/other/tallowbin --no-build

The floor under the 1 KiB rows, what the kernel alone costs on this core, is
/work/shared/floor's little loop; --floor BINARY adds it as a column.
--floor-uring BINARY adds bench/floor_uring.c, the same loop on io_uring (one
io_uring_enter a turn for every connection's receives and sends).
"""

import argparse
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the tree from importing run.py
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402  (the servers' set-up is shared with run.py)

SERVER_CORE = 0
FLOORS = ("floor", "floor_uring")

# name: (description, path, connections, extra headers, count system calls)
ROWS = {
    "core64": ("1 KiB file, keep-alive, 64 conns", "/small.bin", 64, (), True),
    "core512": ("1 KiB file, keep-alive, 512 conns", "/small.bin", 512, (), True),
    "coreclose": ("1 KiB file, new connection per request, 64 conns", "/small.bin", 64,
                  ("Connection: close",), True),
    "corerange": ("64 KiB range of the 1 GiB file, 64 conns", "/big.bin", 64, (bench.RANGE,), False),
    "coregzip1m": ("1 MiB text, gzip, 32 conns", "/text1m.txt", 32, (bench.GZ,), False),
}


def load_cores():
    cores = sorted(os.sched_getaffinity(0) - {SERVER_CORE})
    if not cores:
        raise SystemExit("one core only: nothing left for the load generator")
    return cores


def wrk(url, threads, conns, duration, headers):
    cmd = ["wrk", f"-t{threads}", f"-c{conns}", f"-d{duration}s"]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], capture_output=True, text=True).stdout
    n = re.search(r"(\d+) requests in", out)
    errs = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errs or not n:
        print(f"  warning: {url}: {errs.group(0) if errs else 'no result'}", file=sys.stderr)
    return int(n.group(1)) if n else 0


class Floor:
    """The kernel's floor (floor.c) as a server of one row: it answers every
    request with 1 KiB from memory, whatever the path."""

    def __init__(self, binary, name="floor"):
        self.name = name
        self.binary, self.port, self.proc = binary, bench.free_ports([name])[name], None

    def start(self):
        self.proc = subprocess.Popen([self.binary, str(self.port)], start_new_session=True)
        time.sleep(0.3)

    def stop(self):
        if self.proc:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def pids(self):
        return [self.proc.pid]

    def cpu_seconds(self):
        return bench.Server.cpu_seconds(self)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


def count_syscalls(srv, url, threads, conns, duration, headers, run_dir):
    """System calls per request by name, and their total."""
    out = os.path.join(run_dir, f"perf-{srv.name}-{conns}-{len(headers)}.txt")
    pids = ",".join(str(p) for p in srv.pids())
    tracer = subprocess.Popen(["perf", "stat", "-x,", "-e", "syscalls:sys_enter_*", "-o", out,
                               "-p", pids], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # perf opens one event per call and thread
    n = wrk(url, threads, conns, duration, headers)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    counts = {}
    with open(out) as f:
        for line in f:
            parts = line.split(",")
            if len(parts) < 3 or not parts[2].startswith("syscalls:sys_enter_"):
                continue
            try:
                c = int(parts[0])
            except ValueError:
                continue
            if c:
                counts[parts[2][len("syscalls:sys_enter_"):]] = c / n if n else 0.0
    return counts


def run_rows(rows, rounds, duration, names, floor_bin=None, run_dir=None, floor_uring_bin=None):
    """{row: {server: [values]}} with rows ROW (req/s), ROW_cpu (us per
    request) and ROW_sys (system calls per request), and the calls by name."""
    bench.make_data()
    run_dir = run_dir or tempfile.mkdtemp(prefix="tallowbin-per-core-")
    for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
        os.makedirs(os.path.join(run_dir, sub), exist_ok=True)
    bench.PORTS.update(bench.free_ports(names))
    cores = load_cores()
    threads = min(12, len(cores))
    mine = os.sched_getaffinity(0)
    # Started from core 0, each server inherits it: tallowbin sizes its loops
    # from it, and the peers are told to run one worker.
    nproc = bench.NPROC
    bench.NPROC = 1
    servers = {n: bench.Server(n, run_dir) for n in names}
    if floor_bin:
        servers["floor"] = Floor(floor_bin)
    if floor_uring_bin:
        servers["floor_uring"] = Floor(floor_uring_bin, "floor_uring")
    results, calls = {}, {}
    try:
        os.sched_setaffinity(0, {SERVER_CORE})
        for s in servers.values():
            s.start()
        os.sched_setaffinity(0, set(cores))  # wrk and this script off the server's core
        for s in servers.values():
            wrk(s.url("/small.bin"), 2, 8, 1, ())  # warm-up
        for rnd in range(rounds):
            print(f"per-core round {rnd + 1}/{rounds}", file=sys.stderr)
            for row in rows:
                _, path, conns, hdrs, _ = ROWS[row]
                order = list(servers.items())
                order = order[rnd % len(order):] + order[:rnd % len(order)]
                for name, srv in order:
                    if name in FLOORS and (path != "/small.bin" or hdrs):
                        continue
                    cpu0 = srv.cpu_seconds()
                    n = wrk(srv.url(path), threads, conns, duration, hdrs)
                    cpu1 = srv.cpu_seconds()
                    results.setdefault(row, {}).setdefault(name, []).append(n / duration)
                    if n:
                        results.setdefault(row + "_cpu", {}).setdefault(name, []).append(
                            (cpu1 - cpu0) / n * 1e6)
        for row in rows:
            _, path, conns, hdrs, sys_count = ROWS[row]
            if not sys_count:
                continue
            for name, srv in servers.items():
                if name in FLOORS and hdrs:
                    continue  # it keeps every connection open
                c = count_syscalls(srv, srv.url(path), threads, conns, max(2, duration // 2), hdrs,
                                   run_dir)
                calls[(row, name)] = c
                results.setdefault(row + "_sys", {})[name] = [sum(c.values())]
    finally:
        os.sched_setaffinity(0, mine)
        bench.NPROC = nproc
        for s in servers.values():
            s.stop()
    return results, calls


def describe(row):
    base, _, kind = row.partition("_")
    d = ROWS[base][0]
    return {"": f"one core: {d} (req/s)", "cpu": f"one core: {d}: server CPU per request (us)",
            "sys": f"one core: {d}: system calls per request"}[kind]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", default=",".join(ROWS))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--servers", default="tallowbin,nginx,lighttpd")
    ap.add_argument("--bin", default=bench.BIN, help="the tallowbin binary to run")
    ap.add_argument("--floor", help="a built floor.c, added as a column of the 1 KiB rows")
    ap.add_argument("--floor-uring", help="a built floor_uring.c, another column of the 1 KiB rows")
    ap.add_argument("--no-build", action="store_true")
    a = ap.parse_args()
    if not a.no_build:
        bench.build()
    bench.BIN = a.bin
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    names = a.servers.split(",")
    results, calls = run_rows(a.rows.split(","), a.rounds, a.duration, names, a.floor,
                              floor_uring_bin=a.floor_uring)
    cols = names + (["floor"] if a.floor else []) + (["floor_uring"] if a.floor_uring else [])
    lower = lambda row: row.endswith("_cpu") or row.endswith("_sys")  # noqa: E731
    print(f"\n| row | {' | '.join(cols)} | tallowbin / best peer |")
    print(f"|---|{'---|' * len(cols)}---|")
    for row, per in results.items():
        med = {n: bench.median(per.get(n, [])) for n in cols}
        peers = [med[n] for n in names if n != "tallowbin" and per.get(n)]
        ratio = "-"
        if peers and per.get("tallowbin"):
            best = min(peers) if lower(row) else max(peers)
            ratio = f"{med['tallowbin'] / best:.2f}x" if best > 0 else "-"
        cells = " | ".join(bench.fmt(med[n]) if per.get(n) else "-" for n in cols)
        print(f"| {describe(row)} | {cells} | {ratio} |")
    for (row, name), c in sorted(calls.items()):
        top = sorted(c.items(), key=lambda kv: -kv[1])
        print(f"{row} {name}: " + ", ".join(f"{k} {v:.2f}" for k, v in top if v >= 0.01))
    print(f"\n{a.rounds} rounds of {a.duration} s, interleaved; medians. Servers on core "
          f"{SERVER_CORE}, wrk with {min(12, len(load_cores()))} threads on the other "
          f"{len(load_cores())}.")


if __name__ == "__main__":
    main()
