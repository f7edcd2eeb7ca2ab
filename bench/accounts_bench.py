#!/usr/bin/env python3
"""Keep-alive 1 KiB requests with credentials against the same without
accounts, on the same build and the same load.

The server is pinned to one core (taskset), wrk to two others; the two
settings take turns for --rounds rounds and the table shows the medians and
their ratio. A yescrypt hash at mkpasswd's default cost takes tens of
milliseconds, so the row with credentials shows what the credential cache
saves: every request after the first finds its check remembered.

    bench/accounts_bench.py
    bench/accounts_bench.py --rounds 5 --duration 10 --conns 64
"""

import argparse
import base64
import os
import re
import statistics
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the tree from importing run.py
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402  (the servers' start-up and wrk are shared with run.py)

BIN = bench.BIN


def wait_listening(port, proc):
    if bench.wait_port(port, proc):
        return
    if proc.poll() is not None:
        sys.exit(f"server ended at start-up: {proc.stderr.read()}")
    sys.exit("server not listening")


def wrk(cores, port, threads, conns, duration, headers):
    out = bench.run_wrk(f"http://127.0.0.1:{port}/small.bin", threads, conns, duration, headers,
                        cores=cores, timeout=duration + 30)
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if bad or not rps:
        sys.exit(f"wrk: {bad.group(0) if bad else 'no result'}\n{out}")
    return float(rps.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--conns", type=int, default=64)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--server-core", default="0")
    ap.add_argument("--wrk-cores", default="1,2")
    a = ap.parse_args()
    if not os.path.exists(BIN):
        sys.exit(f"build first: cmake --build --preset release --target tallowbin ({BIN})")

    with tempfile.TemporaryDirectory(prefix="tallowbin-accounts-bench-") as tmp:
        root = os.path.join(tmp, "root")
        os.mkdir(root)
        with open(os.path.join(root, "small.bin"), "wb") as f:
            f.write(os.urandom(1024))
        password = "bench password"
        hashed = subprocess.run(["mkpasswd", "-m", "yescrypt", "-s"], input=password, capture_output=True,
                                text=True, check=True).stdout.strip()
        accounts = os.path.join(tmp, "accounts")
        with open(accounts, "w") as f:
            f.write(f"bench:{hashed}:read\n")
        auth = "Authorization: Basic " + base64.b64encode(f"bench:{password}".encode()).decode()

        settings = {
            "without accounts": ([], []),
            "accounts, credentials": (["-accounts", accounts], [auth]),
        }
        rates = {name: [] for name in settings}
        for rnd in range(a.rounds):
            for name, (args, headers) in settings.items():
                port = bench.free_port()
                proc = subprocess.Popen(["taskset", "-c", a.server_core, BIN, "-p", str(port), "-d", root] + args,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                try:
                    wait_listening(port, proc)
                    rps = wrk(a.wrk_cores, port, a.threads, a.conns, a.duration, headers)
                finally:
                    proc.terminate()
                    proc.wait(timeout=10)
                rates[name].append(rps)
                print(f"round {rnd + 1}: {name}: {rps:.0f} req/s", file=sys.stderr)

        base = statistics.median(rates["without accounts"])
        print(f"\nkeep-alive 1 KiB, {a.conns} connections, server on core {a.server_core}, "
              f"median of {a.rounds} rounds of {a.duration} s\n")
        print("| setting | req/s | ratio |")
        print("|---|---|---|")
        for name, values in rates.items():
            m = statistics.median(values)
            print(f"| {name} | {m:.0f} | {m / base:.2f}x |")


if __name__ == "__main__":
    main()
