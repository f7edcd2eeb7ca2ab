#!/usr/bin/env python3
"""Keep-alive requests that carry a small body, against the same requests
without one: tallowbin pinned to core 0, wrk (4 threads, 64 connections) on
cores 2-5, interleaved rounds, medians: requests/s, server CPU per request
(utime+stime of /proc/PID/stat over the run), and mmap(2) calls per request,
counted by perf stat's trace points on the same runs.

    bench/bodies.py                                  # build/release's binary
    bench/bodies.py --bin before=/tmp/old/tallowbin --bin after=build/release/local/tallowbin/tallowbin

Each --bin is NAME=PATH; the body sizes are --sizes (0 for no body).
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the tree from importing run.py
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402  (the servers' start-up and wrk are shared with run.py)

ROOT = bench.ROOT
LUA = """wrk.method = "GET"
wrk.body = string.rep("x", %d)
wrk.headers["Content-Length"] = tostring(#wrk.body)
"""


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_run(binary, root, tmp, size, duration):
    port = bench.free_port()
    srv = subprocess.Popen(["taskset", "-c", "0", binary, "-p", str(port), "-d", root],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not bench.wait_port(port):
            raise SystemExit("server did not start on port %d" % port)
        script = None
        if size > 0:
            script = os.path.join(tmp, "body%d.lua" % size)
            with open(script, "w") as f:
                f.write(LUA % size)
        stat = subprocess.Popen(["perf", "stat", "-x,", "-e", "syscalls:sys_enter_mmap",
                                 "-p", str(srv.pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        cpu = cpu_seconds(srv.pid)
        out = bench.run_wrk("http://127.0.0.1:%d/small.bin" % port, 4, 64, duration, cores="2-5",
                            script=script, check=True)
        cpu = cpu_seconds(srv.pid) - cpu
        stat.send_signal(2)
        err = stat.communicate()[1]
        reqs = int(re.search(r"(\d+) requests in", out).group(1))
        rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        m = re.search(r"^(\d+),", err, re.M)
        mmaps = int(m.group(1)) / reqs if m else float("nan")
        return rate, cpu * 1e6 / reqs, mmaps
    finally:
        srv.kill()
        srv.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", action="append", default=[])
    ap.add_argument("--sizes", default="0,100,4096,70000")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=3)
    args = ap.parse_args()
    bins = [b.split("=", 1) for b in args.bin] or [
        ["tallowbin", os.path.join(ROOT, "build/release/local/tallowbin/tallowbin")]]
    for tool in ("wrk", "perf", "taskset"):
        if shutil.which(tool) is None:
            raise SystemExit("needs " + tool)
    sizes = [int(s) for s in args.sizes.split(",")]
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.mkdir(root)
        with open(os.path.join(root, "small.bin"), "wb") as f:
            f.write(bytes(i % 251 for i in range(1024)))
        got = {(n, s): [] for n, _ in bins for s in sizes}
        for _ in range(args.rounds):
            for s in sizes:
                for name, path in bins:
                    got[(name, s)].append(one_run(path, root, tmp, s, args.duration))
    print("| request body | " + " | ".join(
        "%s req/s | %s CPU/req (us) | %s mmap/req" % (n, n, n) for n, _ in bins) + " |")
    print("|---|" + "---|---|---|" * len(bins))
    for s in sizes:
        cells = []
        for name, _ in bins:
            runs = got[(name, s)]
            cells.append("%.0f" % statistics.median(r[0] for r in runs))
            cells.append("%.2f" % statistics.median(r[1] for r in runs))
            cells.append("%.2f" % statistics.median(r[2] for r in runs))
        print("| %s | %s |" % ("none" if s == 0 else "%d bytes" % s, " | ".join(cells)))


if __name__ == "__main__":
    main()
