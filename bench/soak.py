#!/usr/bin/env python3
"""Soak test: many clients against a release tallowbin for a bounded time.

The clients mix whole downloads, ranges, listings, uploads and deletes in one
tree, with and without gzip, over keep-alive connections. Every answer is
checked (status, bytes, gzip stream, page shape). At the end every upload that
was not deleted must be on disk byte for byte and nothing else may have
appeared. Prints requests/s, errors, and the server's descriptors and
resident memory at the start and the end; exits non-zero on any error.

    bench/soak.py                        # 60 s, 32 clients
    bench/soak.py --duration 10 --clients 8 --build
"""

import argparse
import gzip
import http.client
import multiprocessing
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.dont_write_bytecode = True  # no __pycache__ in the tree from importing run.py
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402  (the servers' start-up and wrk are shared with run.py)

ROOT, BIN = bench.ROOT, bench.BIN
BOUNDARY = "soakBoundary7f3a"


def content(name, size):
    """Bytes whose every stretch names its file and offset."""
    out, n = [], 0
    while n < size:
        piece = f"{name}@{n}\n".encode()
        out.append(piece)
        n += len(piece)
    return b"".join(out)[:size]


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def make_tree(root):
    files = {}
    os.makedirs(os.path.join(root, "files", "sub"))
    sizes = [0, 1, 100, 4096, 65536, 300_000, 1 << 20, 4 << 20]
    for i, size in enumerate(sizes):
        name = f"files/stable-{i}.bin"
        files[name] = content(name, size)
    words = b"the quick brown fox jumps over a lazy dog while servers send files\n"
    files["files/text.txt"] = (words * 20000)[:1 << 20]
    files["files/sub/page.html"] = b"<p>hello</p>\n"
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    return files


class Client:
    """One client process: a keep-alive connection and a random mix of requests."""

    def __init__(self, port, root, stable, ident, seed, keep):
        self.port, self.root, self.stable, self.ident = port, root, stable, ident
        # Uploads beyond this many are deleted first, so that the directory,
        # and the listings of it, stop growing and memory can settle.
        self.keep = keep
        self.rng = random.Random(seed)
        self.conn = None
        self.counts = {}
        self.errors = []
        self.mine = []  # this client's uploads that still exist
        self.serial = 0

    def request(self, method, target, body=None, headers=None):
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            try:
                self.conn.request(method, target, body=body, headers=headers or {})
                resp = self.conn.getresponse()
                data = resp.read()
                if resp.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                    self.conn = None
                return resp, data
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                # A keep-alive connection may be closed by the server between
                # requests; a fresh connection gets one more try.
                self.conn.close()
                self.conn = None
                if attempt == 1:
                    raise
        raise AssertionError("unreachable")

    def fail(self, what):
        if len(self.errors) < 20:
            self.errors.append(what)
        else:
            self.errors.append(None)

    def one(self):
        r = self.rng.random()
        gz = self.rng.random() < 0.5
        headers = {"Accept-Encoding": "gzip"} if gz else {}
        name = self.rng.choice(list(self.stable))
        want = self.stable[name]
        if r < 0.30:
            op = "download-gzip" if gz else "download"
            resp, data = self.request("GET", "/" + name, headers=headers)
            if resp.getheader("Content-Encoding") == "gzip":
                data = gzip.decompress(data)
            if resp.status != 200 or data != want:
                self.fail(f"{op} {name}: status {resp.status}, {len(data)} bytes")
        elif r < 0.45:
            op = "range"
            if not want:
                return self.one()
            a = self.rng.randrange(len(want))
            b = min(len(want) - 1, a + self.rng.randrange(200_000))
            headers["Range"] = f"bytes={a}-{b}"
            resp, data = self.request("GET", "/" + name, headers=headers)
            if resp.getheader("Content-Encoding") == "gzip":
                data = gzip.decompress(data)
            if resp.status != 206 or data != want[a:b + 1]:
                self.fail(f"range {a}-{b} of {name}: status {resp.status}, {len(data)} bytes")
        elif r < 0.65:
            op = "listing-gzip" if gz else "listing"
            resp, data = self.request("GET", "/files/", headers=headers)
            if resp.getheader("Content-Encoding") == "gzip":
                data = gzip.decompress(data)
            if resp.status != 200 or b"<pre>\n" not in data or not data.endswith(b"</pre>\n\n"):
                self.fail(f"listing: status {resp.status}, not a whole page")
            elif b">stable-0.bin</a>" not in data:
                self.fail("listing: a stable entry is missing")
        elif (r < 0.85 and len(self.mine) < self.keep) or not self.mine:
            op = "upload"
            fname = f"up-{self.ident}-{self.serial}.bin"
            self.serial += 1
            data = content(fname, self.rng.choice([0, 10, 5000, 100_000, 1 << 20]))
            body = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; "
                    f"filename=\"{fname}\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                    ).encode() + data + f"\r\n--{BOUNDARY}--\r\n".encode()
            headers["Content-Type"] = f"multipart/form-data; boundary={BOUNDARY}"
            resp, answer = self.request("POST", "/files/__upload__", body=body, headers=headers)
            if resp.status != 303:
                self.fail(f"upload {fname}: status {resp.status}: {answer[:200]!r}")
            else:
                self.mine.append((fname, len(data)))
        else:
            op = "delete"
            fname, _ = self.mine.pop(self.rng.randrange(len(self.mine)))
            resp, answer = self.request("GET", f"/files/{fname}/__delete__", headers=headers)
            if resp.status != 303:
                self.fail(f"delete {fname}: status {resp.status}: {answer[:200]!r}")
        self.counts[op] = self.counts.get(op, 0) + 1

    def run(self, until):
        while time.monotonic() < until:
            try:
                self.one()
            except Exception as e:  # a broken answer, a timeout, a bad gzip stream
                self.fail(f"{type(e).__name__}: {e}")
                if self.conn:
                    self.conn.close()
                self.conn = None
                self.counts["broken"] = self.counts.get("broken", 0) + 1
        return self.counts, self.errors, self.mine


def client_main(args):
    port, root, stable, ident, seed, until, keep = args
    return Client(port, root, stable, ident, seed, keep).run(until)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--duration", type=float, default=60, help="seconds of load (default 60)")
    ap.add_argument("--clients", type=int, default=32, help="client processes (default 32)")
    ap.add_argument("--binary", default=BIN, help="the server binary (default: release build)")
    ap.add_argument("--build", action="store_true", help="build the release binary first")
    ap.add_argument("--keep", type=int, default=20,
                    help="uploads each client keeps at most (default 20)")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    if args.build:
        subprocess.run("cmake --preset release >/dev/null && "
                       "cmake --build --preset release --target tallowbin",
                       shell=True, check=True, cwd=ROOT)
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"soak: no server binary at {args.binary}; build it or pass --build")

    work = tempfile.mkdtemp(prefix="tallowbin-soak-")
    root = os.path.join(work, "root")
    os.makedirs(root)
    stable = make_tree(root)
    port = bench.free_port()
    log = open(os.path.join(work, "server.log"), "w+b")
    server = subprocess.Popen([args.binary, "-p", str(port), "-d", root],
                              stdout=subprocess.DEVNULL, stderr=log)
    try:
        if not bench.wait_port(port, server):
            sys.exit("soak: the server ended at start-up" if server.poll() is not None
                     else "soak: the server does not listen")
        pid = server.pid
        fds_start, rss_start = descriptors(pid), resident_kib(pid)
        peak = {"fds": fds_start, "rss": rss_start}
        stop = threading.Event()

        def sample():
            while not stop.wait(0.5):
                try:
                    peak["fds"] = max(peak["fds"], descriptors(pid))
                    peak["rss"] = max(peak["rss"], resident_kib(pid))
                    # Growth after the first quarter, once the tree and the
                    # allocator have settled, is what would show a leak.
                    if "settled" not in peak and time.monotonic() > start + args.duration / 4:
                        peak["settled"] = resident_kib(pid)
                except OSError:
                    return
        start = time.monotonic()
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()

        until = start + args.duration
        jobs = [(port, root, stable, i, args.seed * 1000 + i, until, args.keep)
                for i in range(args.clients)]
        with multiprocessing.Pool(args.clients) as pool:
            results = pool.map(client_main, jobs)
        elapsed = time.monotonic() - start
        stop.set()
        sampler.join()

        counts, errors, kept = {}, [], {}
        for c, e, mine in results:
            for k, v in c.items():
                counts[k] = counts.get(k, 0) + v
            errors += e
            kept.update(dict(mine))

        # Connections close and linger for a moment before their descriptors
        # go, and each serving thread closes the files it kept open once they
        # have been unused for a second.
        time.sleep(2.5)
        fds_end, rss_end = descriptors(pid), resident_kib(pid)

        # Every kept upload is whole, on disk and over HTTP; nothing else appeared.
        expected = {os.path.basename(n) for n in stable if n.count("/") == 1} | {"sub"} | set(kept)
        on_disk = set(os.listdir(os.path.join(root, "files")))
        if on_disk != expected:
            errors.append(f"entries differ: extra {sorted(on_disk - expected)[:5]}, "
                          f"missing {sorted(expected - on_disk)[:5]}")
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        for fname, size in kept.items():
            want = content(fname, size)
            with open(os.path.join(root, "files", fname), "rb") as f:
                if f.read() != want:
                    errors.append(f"{fname} on disk is not what was uploaded")
            conn.request("GET", f"/files/{fname}")
            resp = conn.getresponse()
            if resp.read() != want or resp.status != 200:
                errors.append(f"{fname} over HTTP is not what was uploaded")
        conn.close()
        if server.poll() is not None:
            errors.append(f"the server ended with status {server.returncode}")
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
            server.wait(10)
        log.seek(0)
        server_log = log.read().decode(errors="replace")
        shutil.rmtree(work, ignore_errors=True)

    total = sum(counts.values())
    real_errors = [e for e in errors if e is not None]
    print(f"soak: {args.clients} clients for {elapsed:.1f} s against {args.binary}")
    print(f"  requests     {total} ({total / elapsed:.0f}/s)")
    for k in sorted(counts):
        print(f"    {k:14} {counts[k]}")
    print(f"  errors       {len(errors)}")
    for e in real_errors[:20]:
        print(f"    {e}")
    print(f"  uploads kept {len(kept)}, verified byte for byte")
    print(f"  descriptors  start {fds_start}, end {fds_end}, peak {peak['fds']}")
    print(f"  VmRSS KiB    start {rss_start}, after a quarter {peak.get('settled', -1)}, "
          f"end {rss_end}, peak {peak['rss']}")
    lines = [l for l in server_log.splitlines() if "Serving" not in l]
    if lines:
        print("  server log:")
        for l in lines[:20]:
            print(f"    {l}")
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
