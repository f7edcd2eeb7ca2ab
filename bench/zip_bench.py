#!/usr/bin/env python3
"""A folder as a zip through tallowbin, against Info-ZIP's `zip -0 -r -`.

usage: bench/zip_bench.py [--dir DIR] [--gib 10] [--rounds 2] [--server-cpus 0-7]
                          [--client-cpu 8] [--keep]

Makes a tree of about --gib GiB in a temporary directory under DIR (default
/work; removed afterwards unless --keep): nine tenths incompressible
media-like files (64 to 512 MiB, half named .mp4, half .bin, so that both the
name and the sample decide), one tenth text (128 MiB files and 4000 small
ones). From a warm page cache, in interleaved rounds, it times
`curl http://127.0.0.1:PORT/tree/?download=zip -o /dev/null` against the
release build of tallowbin (pinned with taskset to --server-cpus, curl to
--client-cpu) and `zip -q -0 -r - tree > /dev/null` (pinned to --client-cpu),
and prints medians of seconds and MB/s of the tree, the ratio, and
tallowbin's peak resident size over its idle size in each round (VmHWM after
resetting it through /proc/PID/clear_refs).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the tree from importing run.py
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402  (the servers' start-up and wrk are shared with run.py)

ROOT = bench.ROOT
MIB = 1 << 20


def make_tree(tree, gib):
    total = gib << 30
    media_total = total * 9 // 10
    noise = os.urandom(64 * MIB)
    os.makedirs(os.path.join(tree, "media"))
    sizes = [64, 128, 256, 512]
    made, i = 0, 0
    while made < media_total:
        mib = min(sizes[i % len(sizes)], max(1, (media_total - made) // MIB))
        name = f"media/clip{i:03d}." + ("mp4" if i % 2 == 0 else "bin")
        with open(os.path.join(tree, name), "wb") as f:
            # A header of its own, so that no two files are the same bytes.
            f.write(i.to_bytes(8, "little"))
            left = mib * MIB - 8
            while left > 0:
                n = min(left, len(noise))
                f.write(noise[:n])
                left -= n
        made += mib * MIB
        i += 1
    words = [w.encode() for w in ("the file server streams a folder as one archive to a phone "
                                  "or a laptop while other clients read pages and upload "
                                  "photos of the summer of twenty twenty six").split()]
    line_no = 0
    chunk = bytearray()
    while len(chunk) < 4 * MIB:
        line_no += 1
        chunk += b" ".join(words[(line_no * 7 + k) % len(words)] for k in range(12))
        chunk += b" %d\n" % line_no
    chunk = bytes(chunk)
    text_total = total - made
    os.makedirs(os.path.join(tree, "docs/small"))
    small = 0
    for k in range(4000):
        n = 200 + (k * 7919) % 16000
        with open(os.path.join(tree, f"docs/small/note{k:04d}.txt"), "wb") as f:
            f.write(chunk[k * 97:k * 97 + n])
        small += n
    k = 0
    left = text_total - small
    while left > 0:
        n = min(left, 128 * MIB)
        with open(os.path.join(tree, f"docs/book{k:02d}.txt"), "wb") as f:
            w = n
            while w > 0:
                f.write(chunk[:min(w, len(chunk))])
                w -= len(chunk)
        left -= n
        k += 1


def tree_bytes(tree):
    return sum(os.path.getsize(os.path.join(p, n)) for p, _, ns in os.walk(tree) for n in ns)


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def timed(cmd, **kw):
    t = time.monotonic()
    subprocess.run(cmd, check=True, **kw)
    return time.monotonic() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", default="/work")
    ap.add_argument("--gib", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--server-cpus", default="0-7")
    ap.add_argument("--client-cpu", default="8")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release", "--target", "tallowbin"], cwd=ROOT,
                   check=True, stdout=subprocess.DEVNULL)
    binary = os.path.join(ROOT, "build/release/local/tallowbin/tallowbin")
    top = tempfile.mkdtemp(prefix="tallowbin-zip-bench.", dir=a.dir)
    server = None
    try:
        tree = os.path.join(top, "tree")
        t = time.monotonic()
        make_tree(tree, a.gib)
        size = tree_bytes(tree)
        print(f"tree: {size / 2**30:.2f} GiB made in {time.monotonic() - t:.0f} s", file=sys.stderr)
        port = bench.free_port()
        server = subprocess.Popen(["taskset", "-c", a.server_cpus, binary, "-p", str(port), "-d", top],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        if not bench.wait_port(port, server):
            raise SystemExit("the server did not start")
        url = f"http://127.0.0.1:{port}/tree/?download=zip"
        curl = ["taskset", "-c", a.client_cpu, "curl", "-sS", "--fail", "-o", "/dev/null", url]
        zipcmd = ["taskset", "-c", a.client_cpu, "zip", "-q", "-0", "-r", "-", "tree"]
        # Warms the page cache, and the server's pool and arenas.
        timed(curl)
        ours, theirs, peaks = [], [], []
        for _ in range(a.rounds):
            idle = status_kib(server.pid, "VmRSS")
            with open(f"/proc/{server.pid}/clear_refs", "w") as f:
                f.write("5")  # resets the peak, VmHWM
            ours.append(timed(curl))
            peaks.append(status_kib(server.pid, "VmHWM") - idle)
            with open(os.devnull, "wb") as null:
                theirs.append(timed(zipcmd, cwd=top, stdout=null))
        s_ours, s_theirs = statistics.median(ours), statistics.median(theirs)
        print(f"tree: {size / 2**30:.2f} GiB ({size} bytes), {a.rounds} rounds, medians; "
              f"server on CPUs {a.server_cpus}, client and zip on CPU {a.client_cpu}")
        print("| command | s | MB/s | peak RSS over idle (MiB) |\n|---|---|---|---|")
        print(f"| tallowbin `?download=zip` to curl | {s_ours:.2f} | {size / s_ours / 1e6:.0f} | "
              f"{max(peaks) / 1024:.1f} |")
        print(f"| `zip -0 -r -` | {s_theirs:.2f} | {size / s_theirs / 1e6:.0f} | |")
        print(f"\nratio of rates, tallowbin / zip -0: {s_theirs / s_ours:.2f}x "
              f"(each round: {', '.join(f'{z / o:.2f}' for o, z in zip(ours, theirs))})")
    finally:
        if server is not None:
            server.kill()
            server.wait()
        if a.keep:
            print(f"kept {top}", file=sys.stderr)
        else:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
