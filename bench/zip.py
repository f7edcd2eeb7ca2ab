#!/usr/bin/env python3
"""The zip writer against Info-ZIP's zip, a tree to /dev/null.

usage: bench/zip.py [--dir DIR] [--gib 2] [--rounds 2]

Makes (once, in DIR, default /tmp/tallowbin-zip-bench) a tree of about --gib
GiB: half incompressible files of 64 MiB, half text of 128 MiB, and 10000
small text files; then, in interleaved rounds from a warm page cache, times
build/release/local/zip/zip_tree (stores what deflate cannot shrink, deflates
the rest), `zip -0 -r -` (stores all) and `zip -r -` (deflates all), and prints
medians of time, MB/s of the tree and peak RSS.
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_tree(d, gib):
    if os.path.exists(os.path.join(d, "done")):
        return
    rng = random.Random(1)
    half = gib * (1 << 30) // 2
    os.makedirs(os.path.join(d, "tree/media"), exist_ok=True)
    os.makedirs(os.path.join(d, "tree/docs"), exist_ok=True)
    for i in range(max(1, half // (64 << 20))):
        with open(os.path.join(d, f"tree/media/v{i}.bin"), "wb") as f:
            for _ in range(64):
                f.write(os.urandom(1 << 20))
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(5000)]
    chunk = "\n".join(" ".join(rng.choice(words) for _ in range(12))
                      for _ in range(200000)).encode()
    for i in range(max(1, half // (128 << 20))):
        with open(os.path.join(d, f"tree/docs/t{i}.txt"), "wb") as f:
            n = 0
            while n < (128 << 20):
                f.write(chunk)
                n += len(chunk)
    for i in range(10000):
        sub = os.path.join(d, f"tree/small/{i // 1000}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"f{i}.txt"), "wb") as f:
            f.write(chunk[i * 37:i * 37 + rng.randint(100, 8000)])
    open(os.path.join(d, "done"), "w").close()


def tree_bytes(tree):
    return sum(os.path.getsize(os.path.join(p, n)) for p, _, ns in os.walk(tree) for n in ns)


def timed(cmd, cwd):
    """Runs cmd with its output to /dev/null; returns seconds and peak RSS (KiB).

    GNU time measures the RSS: a child of this script would count the memory
    of the Python it was forked from."""
    out = os.path.join(cwd, "..", "rss")
    t = time.monotonic()
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out] + cmd, cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL)
    s = time.monotonic() - t
    with open(out) as f:
        return s, int(f.read().split()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default="/tmp/tallowbin-zip-bench")
    ap.add_argument("--gib", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=2)
    a = ap.parse_args()
    subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release", "--target", "zip_tree"], cwd=ROOT,
                   check=True, stdout=subprocess.DEVNULL)
    make_tree(a.dir, a.gib)
    tree = os.path.join(a.dir, "tree")
    size = tree_bytes(tree)
    ours = os.path.join(ROOT, "build/release/local/zip/zip_tree")
    rows = {"zip_tree": [ours, tree], "zip -0 -r -": ["zip", "-q", "-0", "-r", "-", "."],
            "zip -r -": ["zip", "-q", "-r", "-", "."]}
    times = {k: [] for k in rows}
    rss = {k: 0 for k in rows}
    timed(rows["zip_tree"], tree)  # warms the page cache
    for _ in range(a.rounds):
        for k, cmd in rows.items():
            s, m = timed(cmd, tree)
            times[k].append(s)
            rss[k] = max(rss[k], m)
    print(f"tree: {size / 2**30:.2f} GiB, {a.rounds} rounds, medians")
    print("| command | s | MB/s | peak RSS (MiB) |\n|---|---|---|---|")
    for k in rows:
        s = statistics.median(times[k])
        print(f"| `{k}` | {s:.2f} | {size / s / 1e6:.0f} | {rss[k] / 1024:.1f} |")


if __name__ == "__main__":
    main()
