#!/usr/bin/env python3
"""System calls per request of tallowbin, nginx and lighttpd for a 1 KiB file.

Starts the three servers as bench/run.py does, on the same file, and for each
load (keep-alive, and a new connection per request) counts the system calls
of every thread and worker of a server while wrk drives it. Prints, for each
load, a table of system calls per request by name with their totals, and the
requests/s and server CPU per request of an uncounted run of the same load.

    bench/syscalls.py                      # both loads, 5 s each
    bench/syscalls.py --loads keepalive --duration 3
    bench/syscalls.py --tracer strace      # strace -c -f: also counts errors
    bench/syscalls.py --perf               # also: tallowbin's top symbols
                                           # under the keep-alive load

The default tracer counts the kernel's system-call trace points (perf stat),
which barely slows a server. strace stops a thread at every call and slows
the servers many times over; that changes what they do: a server that tries
to read again before it waits (lighttpd) then almost always finds the next
request already there and seems to need no epoll_wait at all.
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

# name: (description, wrk threads, connections, extra headers); the same
# shapes as run.py's small64 and close rows.
LOADS = {
    "keepalive": ("1 KiB file, keep-alive, 64 conns", 4, 64, ()),
    "close": ("1 KiB file, new connection per request, 32 conns", 4, 32, ("Connection: close",)),
}


def make_small():
    # Only the file these loads need: run.py's make_data also writes 1 GiB.
    os.makedirs(bench.DATA, exist_ok=True)
    small = os.path.join(bench.DATA, "small.bin")
    if not os.path.exists(small):
        with open(small, "wb") as f:
            f.write(os.urandom(1024))


def traced_ids(srv):
    """The ids strace must attach to: every thread of every process of the
    server (a master that only supervises its workers makes no calls)."""
    ids = []
    for pid in srv.pids():
        try:
            ids += sorted(int(t) for t in os.listdir(f"/proc/{pid}/task"))
        except FileNotFoundError:
            pass
    return ids


def wrk_requests(url, threads, conns, duration, headers):
    out = bench.run_wrk(url, threads, conns, duration, headers)
    m = re.search(r"(\d+) requests in", out)
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return (int(m.group(1)) if m else 0), (float(rps.group(1)) if rps else 0.0)


def parse_strace_summary(path):
    """{syscall: (calls, errors)} from strace -c output."""
    counts = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            # % time, seconds, usecs/call, calls, [errors], syscall
            if len(parts) < 5 or not re.match(r"^[\d.]+$", parts[0]) or parts[-1] == "total":
                continue
            calls = int(parts[3])
            errors = int(parts[4]) if len(parts) == 6 else 0
            counts[parts[-1]] = (calls, errors)
    return counts


def parse_perf_stat(path):
    """{syscall: (calls, 0)} from perf stat -x, output of sys_enter_* events."""
    counts = {}
    with open(path) as f:
        for line in f:
            parts = line.split(",")
            if len(parts) < 3 or not parts[2].startswith("syscalls:sys_enter_"):
                continue
            try:
                n = int(parts[0])
            except ValueError:
                continue  # "<not counted>"
            if n:
                counts[parts[2][len("syscalls:sys_enter_"):]] = (n, 0)
    return counts


def traced_run(srv, load, duration, run_dir, tracer_name):
    _, t, c, hdrs = LOADS[load]
    out = os.path.join(run_dir, f"{tracer_name}-{srv.name}-{load}.txt")
    if tracer_name == "strace":
        cmd = ["strace", "-c", "-f", "-o", out]
        for i in traced_ids(srv):
            cmd += ["-p", str(i)]
    else:
        # -p takes processes and counts all their threads.
        pids = ",".join(str(p) for p in srv.pids())
        cmd = ["perf", "stat", "-x,", "-e", "syscalls:sys_enter_*", "-o", out, "-p", pids]
    tracer = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # strace attaches thread by thread; perf opens an event per call
    n, _ = wrk_requests(srv.url("/small.bin"), t, c, duration, hdrs)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    return n, (parse_strace_summary(out) if tracer_name == "strace" else parse_perf_stat(out))


def plain_run(srv, load, duration):
    _, t, c, hdrs = LOADS[load]
    cpu0 = srv.cpu_seconds()
    n, rps = wrk_requests(srv.url("/small.bin"), t, c, duration, hdrs)
    cpu1 = srv.cpu_seconds()
    return rps, ((cpu1 - cpu0) / n * 1e6 if n else 0.0)


def perf_profile(srv, duration, run_dir, top):
    """tallowbin's samples under the keep-alive load, by symbol."""
    _, t, c, hdrs = LOADS["keepalive"]
    data = os.path.join(run_dir, "perf.data")
    rec = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "2000", "-g",
                            "-o", data, "-p", str(srv.proc.pid)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    wrk_requests(srv.url("/small.bin"), t, c, duration, hdrs)
    rec.send_signal(signal.SIGINT)
    rec.wait()
    out = subprocess.run(["perf", "report", "-i", data, "--no-children", "--stdio", "-g", "none",
                          "--percent-limit", "0.1", "--sort", "dso,symbol"],
                         capture_output=True, text=True).stdout
    rows = []
    for l in out.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+\[(.)\]\s+(.*?)(\s+-)*\s*$", l)
        if m:
            rows.append((float(m.group(1)), m.group(2), m.group(3), m.group(4)))
    kernel = sum(r[0] for r in rows if r[2] == "k")
    print("\n## tallowbin under the keep-alive load: where the samples go (cpu-clock)\n")
    print(f"kernel: {kernel:.1f}% of samples (summed over symbols above 0.1%); user space by symbol:\n")
    print("```")
    for pct, dso, _, sym in [r for r in rows if r[2] != "k"][:top]:
        print(f"{pct:6.2f}%  {dso:<20} {sym}")
    print("```")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--loads", default=",".join(LOADS))
    ap.add_argument("--servers", default="tallowbin,nginx,lighttpd")
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--bin", default=bench.BIN, help="the tallowbin binary to run")
    ap.add_argument("--tracer", choices=("perf", "strace"), default="perf",
                    help="count with the kernel's trace points, or with strace -c -f")
    ap.add_argument("--perf", action="store_true", help="also profile tallowbin with perf record")
    ap.add_argument("--top", type=int, default=40, help="symbols shown with --perf")
    a = ap.parse_args()

    bench.BIN = a.bin
    if not os.path.exists(bench.BIN):
        raise SystemExit(f"no release binary at {bench.BIN}; build the release preset first")
    make_small()
    run_dir = tempfile.mkdtemp(prefix="tallowbin-syscalls-")
    for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
        os.makedirs(os.path.join(run_dir, sub))
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    names = a.servers.split(",")
    bench.PORTS.update(bench.free_ports(names))
    servers = {n: bench.Server(n, run_dir) for n in names}
    traced, plain = {}, {}
    try:
        for s in servers.values():
            s.start()
            time.sleep(0.3)
            if s.proc.poll() is not None:
                raise SystemExit(f"{s.name} exited; see {run_dir}/{s.name}.log")
        for load in a.loads.split(","):
            for name, srv in servers.items():
                # A short warm-up: caches filled, workers and threads all started.
                wrk_requests(srv.url("/small.bin"), 2, 8, 1, LOADS[load][3])
                plain[(load, name)] = plain_run(srv, load, a.duration)
                traced[(load, name)] = traced_run(srv, load, a.duration, run_dir, a.tracer)
        if a.perf and "tallowbin" in servers:
            perf_profile(servers["tallowbin"], a.duration, run_dir, a.top)
    finally:
        for s in servers.values():
            s.stop()

    for load in a.loads.split(","):
        per = {}
        for name in names:
            n, counts = traced[(load, name)]
            per[name] = {k: (v[0] / n, v[1] / n) for k, v in counts.items()} if n else {}
        calls = sorted({k for p in per.values() for k in p},
                       key=lambda k: -max(p.get(k, (0, 0))[0] for p in per.values()))
        print(f"\n## {LOADS[load][0]}: system calls per request"
              + (" (errors in brackets)" if a.tracer == "strace" else "") + f", {a.tracer}\n")
        print(f"| system call | {' | '.join(names)} |")
        print(f"|---|{'---|' * len(names)}")

        def cell(p, k):
            c, e = p.get(k, (0, 0))
            if c < 0.005:
                return "-"
            return f"{c:.2f}" + (f" ({e:.2f})" if e >= 0.005 else "")

        for k in calls:
            if max(p.get(k, (0, 0))[0] for p in per.values()) < 0.005:
                continue
            print(f"| {k} | {' | '.join(cell(per[n], k) for n in names)} |")
        totals = [sum(c for c, _ in per[n].values()) for n in names]
        print(f"| **total** | {' | '.join(f'**{t:.2f}**' for t in totals)} |")
        traced_n = [str(traced[(load, n)][0]) for n in names]
        print(f"| requests counted | {' | '.join(traced_n)} |")
        print(f"| req/s, uncounted | {' | '.join(f'{plain[(load, n)][0]:.0f}' for n in names)} |")
        print(f"| server CPU per request (us), uncounted | "
              f"{' | '.join(f'{plain[(load, n)][1]:.1f}' for n in names)} |")
    print(f"\n{a.duration} s per run; {bench.NPROC} cores; one uncounted run per server and load.")


if __name__ == "__main__":
    main()
