#!/usr/bin/env python3
"""Checks of two tallowbin instances (A and B) that serve one tree from a
shared file system, directly and through a round-robin balancer. Started by
scripts/test-scale-out.sh; standard library only; talks to loopback only.

    --phase cached     the file system's defaults: a change made through one
                       instance may take a moment to show on the other, but
                       never as a server error
    --phase uncached   the caches off (md-cache, open-behind, the kernel's
                       entry cache): every check, changes seen at once
    --phase hung       the volume's only brick stopped (--brick-pid): the
                       requests that touch the mount wait, the rest are
                       answered
"""

import argparse
import glob
import hashlib
import http.client
import os
import stat
import random
import signal
import threading
import time

BOUNDARY = "scaleoutboundary7d1f"
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)


def conn(addr, timeout=120):
    host, port = addr.rsplit(":", 1)
    return http.client.HTTPConnection(host, int(port), timeout=timeout)


def get(addr, path):
    c = conn(addr)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def multipart_head(name):
    return (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; "
            f"filename=\"{name}\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode()


TAIL = f"\r\n--{BOUNDARY}--\r\n".encode()


def upload(addr, directory, name, data):
    """Uploads data as name into directory ("/" or "/d/"); gives (status, body)."""
    c = conn(addr)
    try:
        body = multipart_head(name) + data + TAIL
        # No Referer and no Origin: a deliberate request, as curl sends it.
        c.request("POST", directory + "__upload__", body,
                  {"Content-Type": "multipart/form-data; boundary=" + BOUNDARY})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def delete(addr, path):
    return get(addr, path + "/__delete__")


def listing_names(addr, directory):
    status, body = get(addr, directory)
    return status, body.decode("utf-8", "replace")


def seeded_chunks(seed, size, chunk=1 << 20):
    rng = random.Random(seed)
    left = size
    while left > 0:
        n = min(chunk, left)
        yield rng.randbytes(n)
        left -= n


def seeded_hash(seed, size):
    h = hashlib.sha256()
    for c in seeded_chunks(seed, size):
        h.update(c)
    return h.hexdigest()


def stream_upload(addr, directory, name, seed, size, stop_after=None):
    """Uploads size seeded bytes; with stop_after, sends that many and returns
    the open connection instead of finishing."""
    head, tail = multipart_head(name), TAIL
    c = conn(addr, timeout=600)
    c.putrequest("POST", directory + "__upload__")
    c.putheader("Content-Type", "multipart/form-data; boundary=" + BOUNDARY)
    c.putheader("Content-Length", str(len(head) + size + len(tail)))
    c.endheaders()
    c.send(head)
    sent = 0
    for chunk in seeded_chunks(seed, size):
        c.send(chunk)
        sent += len(chunk)
        if stop_after is not None and sent >= stop_after:
            return c
    c.send(tail)
    r = c.getresponse()
    out = r.status, r.read()
    c.close()
    return out


def download_hash(addr, path, slow_after=None, on_slow=None):
    """GETs path and hashes the body as it comes; gives (status, length, hex).
    on_slow runs once when slow_after bytes have arrived."""
    c = conn(addr, timeout=600)
    try:
        c.request("GET", path)
        r = c.getresponse()
        h, got = hashlib.sha256(), 0
        while True:
            b = r.read(1 << 20)
            if not b:
                break
            h.update(b)
            got += len(b)
            if on_slow and slow_after is not None and got >= slow_after:
                on_slow()
                on_slow = None
        return r.status, got, h.hexdigest()
    except (http.client.HTTPException, OSError) as e:
        return "broken: " + repr(e), 0, ""
    finally:
        c.close()


class Cluster:
    def __init__(self, args):
        self.a, self.b, self.lb = args.a, args.b, args.lb
        self.root_a, self.root_b = args.root_a, args.root_b
        self.pid_a = args.pid_a
        # Each change goes through one and is looked at through the others.
        self.pairs = [(self.a, self.b, "A->B"), (self.b, self.a, "B->A"), (self.lb, self.lb, "LB->LB")]


def is_server_error(status):
    return not isinstance(status, int) or status >= 500


def settle(reader, path, want):
    """Polls path on reader for up to three seconds until it answers want (a
    (status, body) pair, or a status); gives the last answer and every status
    seen on the way."""
    seen = set()
    deadline = time.time() + 3
    while True:
        status, body = get(reader, path)
        seen.add(status)
        if (status, body) == want or status == want or time.time() > deadline:
            return (status, body), seen
        time.sleep(0.02)


def check_changes_while_cached(cl):
    """Defaults: the other instance may lag by the cache's second, but a file
    that appeared, was deleted or was replaced there is 404 or bytes, never a
    server error. Changes go through one instance, so that its own view is
    current."""
    for writer, reader, label in cl.pairs[:2]:
        name = f"cached-{label[0]}.txt"
        for round_ in range(3):
            first, second = f"first {round_}".encode(), f"second {round_}".encode()
            check(upload(writer, "/", name, first)[0] == 303, f"{label}: upload {name}")
            last, seen = settle(reader, "/" + name, (200, first))
            check(last == (200, first) and seen <= {200, 404}, f"{label}: an upload shows: {last} {seen}")
            for _ in range(5):  # the reader's mount now has the file in its caches
                get(reader, "/" + name)
            check(delete(writer, "/" + name)[0] == 303, f"{label}: delete {name}")
            last, seen = settle(reader, "/" + name, 404)
            check(last[0] == 404 and seen <= {200, 404}, f"{label}: a delete shows: {last} {seen}")
            # Replaced: served, deleted and uploaded anew with other bytes.
            check(upload(writer, "/", name, first)[0] == 303, f"{label}: upload again")
            settle(reader, "/" + name, (200, first))
            check(delete(writer, "/" + name)[0] == 303, f"{label}: delete again")
            check(upload(writer, "/", name, second)[0] == 303, f"{label}: upload the replacement")
            last, seen = settle(reader, "/" + name, (200, second))
            check(last == (200, second) and seen <= {200, 404}, f"{label}: a replacement shows: {last} {seen}")
            delete(writer, "/" + name)
            settle(reader, "/" + name, 404)


def check_concurrent_uploads(cl):
    """Fifty uploads of one name at once, spread over A, B and the balancer:
    exactly one wins, the others are told "already exists", the file is the
    winner's bytes."""
    name = "race.bin"
    results = [None] * 50
    datas = [os.urandom(1 << 16) + b"%d" % i for i in range(50)]
    targets = [cl.a, cl.b, cl.lb]

    def one(i):
        try:
            results[i] = upload(targets[i % 3], "/", name, datas[i])
        except (http.client.HTTPException, OSError) as e:
            results[i] = ("broken", repr(e))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    winners = [i for i, r in enumerate(results) if r[0] == 303]
    others = [r for r in results if r[0] != 303]
    check(len(winners) == 1, f"one upload wins, got {len(winners)}")
    check(all(r == (409, b"/" + name.encode() + b": already exists\n") for r in others),
          f"the others answer \"already exists\": {set(map(repr, others))}")
    if len(winners) == 1:
        want = datas[winners[0]]
        for addr in (cl.a, cl.b, cl.lb):
            check(get(addr, "/" + name) == (200, want), f"the stored file is the winner's bytes via {addr}")
        with open(os.path.join(cl.root_b, name), "rb") as f:
            check(f.read() == want, "the file on the other mount is the winner's bytes")
    delete(cl.lb, "/" + name)


def open_descriptors_for(pid, path):
    """Open descriptors of regular files under path; the served directory's
    own descriptor, which uploads and deletes keep, is no file."""
    n = 0
    for fd in glob.glob(f"/proc/{pid}/fd/*"):
        try:
            if os.readlink(fd).startswith(path) and stat.S_ISREG(os.stat(fd).st_mode):
                n += 1
        except OSError:
            pass
    return n


def settled_open_descriptors_for(pid, path, seconds=0.3):
    """The count once the server has had a moment to close what it just
    answered from: a client may read the last byte before the close. The
    moment is well short of the second a kept descriptor would stay."""
    deadline = time.monotonic() + seconds
    while True:
        n = open_descriptors_for(pid, path)
        if n == 0 or time.monotonic() >= deadline:
            return n
        time.sleep(0.05)


def mount_of(cl, addr):
    """The mount an instance serves from; None for the balancer, which has both."""
    return {cl.a: cl.root_a, cl.b: cl.root_b}.get(addr)


def read_on_mount(root, name):
    """The file's bytes as the mount shows them to any program (cat), or None
    when it is not there."""
    try:
        with open(os.path.join(root, name), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def read_twice(cl, reader, name, want, label):
    """Reads name on the reader, and on its mount, twice, as a client would
    just before another machine changes it: the mount's caches now hold it."""
    for _ in range(2):
        check(get(reader, "/" + name) == (200, want), f"{label}: {name} served before the change")
        root = mount_of(cl, reader)
        if root is not None:
            check(read_on_mount(root, name) == want, f"{label}: {name} on the reader's mount")


def check_seen_at_once(cl, pid_b):
    """Uncached: an upload through one is listed and served by the other at
    once; a delete makes it 404 at once; a replacement is served at once, also
    when the other read the file just before the change (GlusterFS's
    open-behind would answer that open from its cache)."""
    for writer, reader, label in cl.pairs:
        root = mount_of(cl, reader)
        for i in range(5):
            name = f"now-{label[0]}-{i}.txt"
            first, second = f"first {i}".encode(), f"second {i} longer".encode()
            check(upload(writer, "/", name, first)[0] == 303, f"{label}: upload {name}")
            status, page = listing_names(reader, "/")
            check(status == 200 and f'href="{name}"' in page, f"{label}: {name} listed at once")
            check(get(reader, "/" + name) == (200, first), f"{label}: {name} served at once")
            read_twice(cl, reader, name, first, label)
            check(delete(writer, "/" + name)[0] == 303, f"{label}: delete {name}")
            check(get(reader, "/" + name)[0] == 404, f"{label}: {name} 404 at once after the delete")
            if root is not None:
                check(read_on_mount(root, name) is None, f"{label}: {name} gone from the reader's mount")
            status, page = listing_names(reader, "/")
            check(f'href="{name}"' not in page, f"{label}: {name} gone from the listing at once")
            check(upload(writer, "/", name, first)[0] == 303, f"{label}: upload {name} again")
            check(get(reader, "/" + name) == (200, first), f"{label}: {name} served again")
            read_twice(cl, reader, name, first, label)
            delete(writer, "/" + name)
            check(upload(writer, "/", name, second)[0] == 303, f"{label}: upload a replacement")
            check(get(reader, "/" + name) == (200, second), f"{label}: the replacement served at once")
            if root is not None:
                check(read_on_mount(root, name) == second, f"{label}: the replacement on the reader's mount")
            delete(writer, "/" + name)
    # On a shared file system nothing is kept open past its request.
    name = "kept.txt"
    upload(cl.a, "/", name, b"kept")
    get(cl.b, "/" + name)
    check(settled_open_descriptors_for(pid_b, cl.root_b) == 0,
          "B keeps no descriptor of a served file open")
    delete(cl.a, "/" + name)


def check_downloads_during_changes(cl):
    """A download from B while A deletes that file, and while A uploads
    another: each download is whole and intact."""
    size = 64 << 20
    seed = 11
    want = seeded_hash(seed, size)
    check(stream_upload(cl.a, "/", "dl.bin", seed, size)[0] == 303, "upload dl.bin")
    got = download_hash(cl.b, "/dl.bin", slow_after=8 << 20,
                        on_slow=lambda: check(delete(cl.a, "/dl.bin")[0] == 303, "delete during download"))
    check(got == (200, size, want), f"a download from B survives A's delete of the file: {got[:2]}")
    # B had the file open when it went, and the mount's entry cache (a
    # second by default) may still reach it by name for that long.
    after, seen = settle(cl.b, "/dl.bin", 404)
    check(after[0] == 404 and seen <= {200, 404}, f"dl.bin is 404 afterwards: {after[0]} {seen}")

    check(stream_upload(cl.a, "/", "dl.bin", seed, size)[0] == 303, "upload dl.bin again")
    result = {}
    t = threading.Thread(target=lambda: result.update(up=stream_upload(cl.a, "/", "other.bin", 12, size)))
    t.start()
    got = download_hash(cl.b, "/dl.bin")
    t.join()
    check(got == (200, size, want), f"a download from B while A uploads another file: {got[:2]}")
    check(result.get("up", (0,))[0] == 303, "the upload alongside succeeds")
    check(download_hash(cl.b, "/other.bin")[2] == seeded_hash(12, size), "other.bin intact via B")
    delete(cl.a, "/dl.bin")
    delete(cl.a, "/other.bin")


def check_big_upload(cl):
    size = 1 << 30
    seed = 1234
    t0 = time.time()
    status = stream_upload(cl.lb, "/", "big.bin", seed, size)
    t1 = time.time()
    check(status[0] == 303, f"1 GiB upload through the balancer: {status}")
    want = seeded_hash(seed, size)
    for addr in (cl.lb, cl.a, cl.b):
        got = download_hash(addr, "/big.bin")
        check(got == (200, size, want), f"1 GiB download via {addr} intact: {got[:2]}")
    print(f"1 GiB upload through the balancer: {size / (t1 - t0) / 1e6:.0f} MB/s", flush=True)
    delete(cl.lb, "/big.bin")


def check_tree_delete_while_listing(cl):
    """A deletes a tree, directory by directory and then whole, while B lists
    it: B answers listings or 404, A's deletes succeed, nothing is left."""
    for writer, reader, label in ((cl.a, cl.b, "A->B"), (cl.lb, cl.lb, "LB->LB")):
        base = os.path.join(cl.root_a, "tree")
        for s in range(8):
            os.makedirs(os.path.join(base, f"s{s}", "deeper"))
            for f in range(20):
                with open(os.path.join(base, f"s{s}", f"f{f}.txt"), "w") as fh:
                    fh.write("x")
                with open(os.path.join(base, f"s{s}", "deeper", f"g{f}.txt"), "w") as fh:
                    fh.write("y")
        stop = threading.Event()
        bad = []

        def lister():
            while not stop.is_set():
                for path in ["/tree/"] + [f"/tree/s{s}/" for s in range(8)] + ["/tree/s3/deeper/"]:
                    status, body = get(reader, path)
                    # A directory page, or one whose listing part is the
                    # 404 of a directory gone meanwhile, or a 404.
                    page = status == 200 and (b"</pre>" in body or b"404 page not found" in body)
                    errors = b"Error reading directory" in body or b"500 Internal" in body
                    ok = (page or (status, body) == (404, b"404 page not found\n")) and not errors
                    if not ok:
                        bad.append((path, status, body[-300:]))

        listers = [threading.Thread(target=lister) for _ in range(3)]
        for t in listers:
            t.start()
        time.sleep(0.2)
        for s in range(0, 8, 2):
            status = delete(writer, f"/tree/s{s}")
            check(status[0] == 303, f"{label}: delete /tree/s{s}: {status}")
        status = delete(writer, "/tree")
        check(status[0] == 303, f"{label}: delete /tree: {status}")
        time.sleep(0.2)
        stop.set()
        for t in listers:
            t.join()
        check(not bad, f"{label}: listings during the delete: {bad[:3]}")
        for root in (cl.root_a, cl.root_b):
            check(not os.path.exists(os.path.join(root, "tree")), f"{label}: tree gone under {root}")


def check_killed_mid_upload(cl):
    """A killed mid-upload: nothing appears under the name, the temporary file
    is hidden from listings and not served, and a listing removes it once it
    is stale."""
    name = "killed.bin"
    c = stream_upload(cl.a, "/", name, 99, 32 << 20, stop_after=8 << 20)
    time.sleep(0.5)
    os.kill(cl.pid_a, signal.SIGKILL)
    c.close()
    time.sleep(0.5)
    temps = [n for n in os.listdir(cl.root_b) if n.startswith(".tallowbin-upload-")]
    check(len(temps) >= 1, f"the killed upload left its temporary file (so this check means something): {temps}")
    check(not os.path.exists(os.path.join(cl.root_b, name)), "nothing under the name on disk")
    check(get(cl.b, "/" + name)[0] == 404, "nothing under the name via B")
    for addr in (cl.b, cl.lb):
        status, page = listing_names(addr, "/")
        check(status == 200 and ".tallowbin-upload-" not in page and name not in page,
              f"the listing via {addr} shows neither the name nor the temporary file")
    for t in temps:
        check(get(cl.b, "/" + t)[0] == 404, f"the temporary file {t} is not served")
    # Fresh, a listing leaves it; stale, a listing removes it.
    listing_names(cl.b, "/")
    check(all(os.path.exists(os.path.join(cl.root_b, t)) for t in temps), "a fresh temporary file stays")
    old = time.time() - 2 * 3600
    for t in temps:
        os.utime(os.path.join(cl.root_b, t), (old, old))
    listing_names(cl.b, "/")
    left = [n for n in os.listdir(cl.root_a) if n.startswith(".tallowbin-upload-")]
    check(not left, f"a stale temporary file is removed by a listing: {left}")


def check_hung_mount_stalls_only_its_requests(cl, brick_pid):
    """With the brick stopped, requests for a file and for a directory page
    wait for the mount; they wait on blocking threads, not on serving loops,
    so requests that do not touch the mount (the redirect of an
    unclean path) are answered on every loop of the same instance meanwhile.
    Through B: the uncached phase ends A (check_killed_mid_upload)."""
    tag = f"{random.getrandbits(32):08x}"
    targets = [f"/hung-{tag}.txt", f"/hung-{tag}/"]
    answers = {}

    def fetch(target):
        try:
            answers[target] = get(cl.b, target)[0]
        except (http.client.HTTPException, OSError) as e:
            answers[target] = repr(e)

    os.kill(brick_pid, signal.SIGSTOP)
    try:
        waiting = [threading.Thread(target=fetch, args=(t,)) for t in targets]
        for t in waiting:
            t.start()
        time.sleep(0.5)
        # New connections are spread over all the loops of B; sixty of them
        # reach the loops of the waiting requests too, nearly for sure.
        unanswered = []
        for i in range(60):
            c = conn(cl.b, timeout=3)
            try:
                c.request("GET", f"/x{i}/../y")
                r = c.getresponse()
                r.read()
                if r.status != 301:
                    unanswered.append(r.status)
            except (http.client.HTTPException, OSError) as e:
                unanswered.append(repr(e))
            finally:
                c.close()
        check(all(t.is_alive() for t in waiting),
              f"the requests that touch the mount wait for the stopped brick: {answers}")
        check(not unanswered, f"requests that do not touch the mount are answered: {unanswered[:3]}")
    finally:
        os.kill(brick_pid, signal.SIGCONT)
    for t in waiting:
        t.join(60)
    check(answers == {t: 404 for t in targets},
          f"the waiting requests are answered once the brick is back: {answers}")


def main():
    ap = argparse.ArgumentParser()
    for k in ("a", "b", "lb", "root-a", "root-b"):
        ap.add_argument("--" + k, required=True)
    ap.add_argument("--pid-a", type=int, required=True)
    ap.add_argument("--pid-b", type=int, required=True)
    ap.add_argument("--brick-pid", type=int)
    ap.add_argument("--phase", choices=("cached", "uncached", "hung"), required=True)
    args = ap.parse_args()
    cl = Cluster(args)
    if args.phase == "cached":
        steps = [check_changes_while_cached, check_concurrent_uploads]
    elif args.phase == "hung":
        def check_hung_mount(c):
            check_hung_mount_stalls_only_its_requests(c, args.brick_pid)
        steps = [check_hung_mount]
    else:
        def check_seen_at_once_b(c):
            check_seen_at_once(c, args.pid_b)
        steps = [check_concurrent_uploads, check_seen_at_once_b,
                 check_downloads_during_changes, check_big_upload, check_tree_delete_while_listing,
                 check_killed_mid_upload]
    for step in steps:
        before = len(failures)
        t0 = time.time()
        step(cl)
        name = getattr(step, "__name__", "step")
        print(f"{'ok  ' if len(failures) == before else 'FAIL'} {name} ({time.time() - t0:.1f}s)", flush=True)
    print(f"scale-out {args.phase}: {len(failures)} failed check(s)")
    raise SystemExit(1 if failures else 0)


if __name__ == "__main__":
    main()
