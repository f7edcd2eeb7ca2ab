#!/usr/bin/env python3
"""Benchmarks tallowbin against nginx and lighttpd on loopback, in one run.

Builds a release binary, makes a fixed data set, starts the three servers on
the same data, drives them with wrk in interleaved rounds and prints one table
of medians with the ratio of tallowbin to the best peer of each row. Only the
ratios mean anything: the machine is shared and noisy.

    bench/run.py                 # every row
    bench/run.py --rows small64,dir1000 --rounds 5 --duration 5
    bench/run.py --scale-out     # also: through nginx to one and to two
                                 # instances on a GlusterFS volume (root)
    bench/run.py --rows percore  # only each server on one core (per_core.py)
"""

import argparse
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "bench", "out")
DATA = os.path.join(OUT, "data")
BIN = os.path.join(ROOT, "build", "release", "local", "tallowbin", "tallowbin")
NPROC = os.cpu_count() or 2
GiB = 1 << 30

# Filled with free ports at start (free_ports).
PORTS = {}


def free_ports(names):
    """Ports nobody listens on, in place of the fixed ones: another benchmark
    on this machine may hold those, and a server that cannot bind would leave
    the other one's answers to be counted."""
    socks = [socket.socket() for _ in names]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = {n: s.getsockname()[1] for n, s in zip(names, socks)}
    for s in socks:
        s.close()
    return ports


def free_port():
    """One port nobody listens on (free_ports for a single server)."""
    return free_ports(["port"])["port"]


def wait_port(port, proc=None, seconds=10):
    """Whether 127.0.0.1:port takes a connection within seconds; False at once
    when proc, where given, has ended: that server could not start."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def sh(cmd, **kw):
    return subprocess.run(cmd, shell=True, check=True, **kw)


def build():
    sh(f"cd {ROOT} && WITH_BENCH=1 ./scripts/install-test-deps.sh")
    sh(f"cd {ROOT} && cmake --preset release >/dev/null && cmake --build --preset release --target tallowbin")


def make_data():
    os.makedirs(DATA, exist_ok=True)
    small = os.path.join(DATA, "small.bin")
    if not os.path.exists(small):
        with open(small, "wb") as f:
            f.write(os.urandom(1024))
    big = os.path.join(DATA, "big.bin")
    if not os.path.exists(big) or os.path.getsize(big) != GiB:
        sh(f"head -c {GiB} /dev/urandom > {big}")
    text = os.path.join(DATA, "text1m.txt")
    if not os.path.exists(text):
        # Compressible like real text: words and numbers, not one repeated line.
        words = ("the quick brown fox jumps over a lazy dog while servers "
                 "send files to phones and laptops on the local network").split()
        out, i = [], 0
        size = 0
        while size < (1 << 20):
            line = f"{i:08d} " + " ".join(words[(i * 7 + k) % len(words)] for k in range(12)) + "\n"
            out.append(line)
            size += len(line)
            i += 1
        with open(text, "w") as f:
            f.write("".join(out)[: 1 << 20])
    d = os.path.join(DATA, "dir1000")
    if not os.path.isdir(d):
        os.makedirs(d)
        for i in range(1000):
            name = f"entry {i:04d} file.txt" if i % 3 else f"entry-{i:04d}"
            p = os.path.join(d, name)
            if i % 10 == 0:
                os.makedirs(p, exist_ok=True)
            else:
                with open(p, "w") as f:
                    f.write(str(i))
    text64 = os.path.join(DATA, "text64m.txt")
    if not os.path.exists(text64):
        # Words of a large vocabulary in a skewed mix, so that it compresses
        # about as well as prose does (about 3:1 at level 6), not as one
        # pattern repeated.
        import random
        rnd = random.Random(64)
        letters = "etaoinshrdlucmfwypvbgkjqxz"
        vocab = ["".join(rnd.choices(letters, weights=range(26, 0, -1), k=rnd.randint(2, 10)))
                 for _ in range(20000)]
        weights = [1 / (i + 1) for i in range(len(vocab))]
        parts, size = [], 0
        while size < (64 << 20):
            words = rnd.choices(vocab, weights=weights, k=100000)
            chunk = " ".join(words) + ".\n"
            parts.append(chunk)
            size += len(chunk)
        with open(text64, "w") as f:
            f.write("".join(parts)[: 64 << 20])
    os.makedirs(os.path.join(DATA, "dav"), exist_ok=True)
    os.makedirs(os.path.join(DATA, "up"), exist_ok=True)


NGINX_CONF = """
{user}
worker_processes {nproc};
worker_rlimit_nofile 16384;
pid {run}/nginx.pid;
error_log {run}/nginx.err warn;
daemon off;
events {{ worker_connections 8000; multi_accept on; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  types {{ text/plain txt; application/octet-stream bin; }}
  client_body_temp_path {body};
  proxy_temp_path {run}/proxy;
  fastcgi_temp_path {run}/fastcgi;
  uwsgi_temp_path {run}/uwsgi;
  scgi_temp_path {run}/scgi;
  gzip on;
  gzip_comp_level 6;
  gzip_types *;
  server {{
    listen 127.0.0.1:{port} reuseport backlog=4096;
    root {data};
    autoindex on;
    location /dav/ {{
      dav_methods PUT DELETE;
      client_max_body_size 0;
      client_body_buffer_size 1m;
    }}
  }}
}}
"""

LIGHTTPD_CONF = """
server.document-root = "{data}"
server.bind = "127.0.0.1"
server.port = {port}
server.pid-file = "{run}/lighttpd.pid"
server.errorlog = "{run}/lighttpd.err"
server.max-fds = 16384
server.max-connections = 8000
server.max-keep-alive-requests = 100000000
server.max-keep-alive-idle = 600
server.max-worker = {nproc}
server.network-backend = "sendfile"
server.modules += ( "mod_dirlisting", "mod_deflate" )
dir-listing.activate = "enable"
deflate.allowed-encodings = ( "gzip" )
deflate.mimetypes = ( "text/plain", "application/octet-stream" )
deflate.compression-level = 6
deflate.max-compress-size = 2097152
mimetype.assign = ( ".txt" => "text/plain", ".bin" => "application/octet-stream" )
{webdav}
"""

# Only where lighttpd-mod-webdav is installed: PUT and DELETE under /dav/.
LIGHTTPD_WEBDAV = """
server.modules += ( "mod_webdav" )
$HTTP["url"] =~ "^/dav($|/)" {{ webdav.activate = "enable" }}
"""


def lighttpd_has_webdav():
    return os.path.exists("/usr/lib/lighttpd/mod_webdav.so")


class Server:
    def __init__(self, name, run):
        self.name, self.run, self.port = name, run, PORTS[name]
        self.proc = None

    def start(self):
        self.launch(self.command())

    def launch(self, cmd):
        """Starts cmd in a session of its own, its output in NAME.log, and
        waits until the server's port takes connections."""
        log = open(os.path.join(self.run, f"{self.name}.log"), "w")
        self.proc = subprocess.Popen(cmd, stdout=log, stderr=log, start_new_session=True)
        if not wait_port(self.port):
            raise SystemExit(f"{self.name} did not start; see {self.run}/{self.name}.log")

    def command(self):
        if self.name == "tallowbin":
            cmd = [BIN, "-p", str(self.port), "-d", DATA]
        elif self.name == "nginx":
            conf = os.path.join(self.run, "nginx.conf")
            with open(conf, "w") as f:
                # Run as root, nginx's workers would be nobody and could not
                # write the uploads; their bodies are spooled on the file
                # system of the data, as tallowbin's are, so that storing one is
                # a rename and not a copy.
                body = os.path.join(OUT, "nginx-body")
                os.makedirs(body, exist_ok=True)
                user = "user root;" if os.geteuid() == 0 else ""
                f.write(NGINX_CONF.format(user=user, nproc=NPROC, run=self.run, port=self.port,
                                          data=DATA, body=body))
            cmd = ["nginx", "-c", conf, "-p", self.run]
        else:
            conf = os.path.join(self.run, "lighttpd.conf")
            with open(conf, "w") as f:
                webdav = LIGHTTPD_WEBDAV.format() if lighttpd_has_webdav() else ""
                f.write(LIGHTTPD_CONF.format(nproc=NPROC, run=self.run, port=self.port, data=DATA,
                                             webdav=webdav))
            cmd = ["lighttpd", "-D", "-f", conf]
        return cmd

    def stop(self):
        if self.proc:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
            self.proc = None

    def pids(self):
        # The server's own process and every worker it forked.
        out = subprocess.run(["pgrep", "-s", str(self.proc.pid)], capture_output=True, text=True)
        return [int(p) for p in out.stdout.split()]

    def rss_kib(self):
        # Proportional set size, so pages that forked workers share count once.
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/smaps_rollup") as f:
                    for line in f:
                        if line.startswith("Pss:"):
                            total += int(line.split()[1])
            except (FileNotFoundError, ProcessLookupError):
                pass
        return total

    def cpu_seconds(self):
        """User and system time of the server's processes so far."""
        total = 0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
            except (FileNotFoundError, ProcessLookupError):
                pass
        return total / os.sysconf("SC_CLK_TCK")

    def hwm_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


def parse_size(s):
    m = re.match(r"([\d.]+)([KMGT]?)B", s)
    mult = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}[m.group(2)]
    return float(m.group(1)) * mult


def run_wrk(url, threads, conns, duration, headers=(), cores=None, script=None, timeout=None,
            check=False):
    """What wrk prints for a run against url: with cores, wrk pinned to them
    (taskset -c); with script, that Lua script makes the requests."""
    cmd = ["taskset", "-c", cores] if cores else []
    cmd += ["wrk", f"-t{threads}", f"-c{conns}", f"-d{duration}s"]
    for h in headers:
        cmd += ["-H", h]
    if script:
        cmd += ["-s", script]
    cmd.append(url)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, check=check).stdout


def wrk(url, threads, conns, duration, headers=()):
    out = run_wrk(url, threads, conns, duration, headers)
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    tps = re.search(r"Transfer/sec:\s+([\d.]+[KMGT]?B)", out)
    errs = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sock = re.search(r"Socket errors: (.*)", out)
    if errs or not rps:
        print(f"  warning: {url}: {errs.group(0) if errs else 'no result'}", file=sys.stderr)
    return {
        "rps": float(rps.group(1)) if rps else 0.0,
        "mbps": parse_size(tps.group(1)) / 1e6 if tps else 0.0,
        "sockerr": sock.group(1) if sock else "",
    }


RANGE = "Range: bytes=1048576-1114111"
GZ = "Accept-Encoding: gzip"

# name: (description, path, threads, connections, extra headers, metric)
ROWS = {
    "small64": ("1 KiB file, keep-alive, 64 conns (req/s)", "/small.bin", 4, 64, (), "rps"),
    "small512": ("1 KiB file, keep-alive, 512 conns (req/s)", "/small.bin", 8, 512, (), "rps"),
    "close": ("1 KiB file, new connection per request (req/s)", "/small.bin", 4, 32,
              ("Connection: close",), "rps"),
    "big1": ("1 GiB download, 1 client (MB/s)", "/big.bin", 1, 1, (), "mbps"),
    "big8": ("1 GiB download, 8 clients (MB/s)", "/big.bin", 8, 8, (), "mbps"),
    "range64k": ("64 KiB range of the 1 GiB file (req/s)", "/big.bin", 4, 64, (RANGE,), "rps"),
    "dir1000": ("directory of 1000 entries (req/s)", "/dir1000/", 4, 64, (), "rps"),
    "gzip1m": ("1 MiB text, gzip (req/s)", "/text1m.txt", 4, 32, (GZ,), "rps"),
    "gzip1m_mb": ("1 MiB text, gzip (compressed MB/s)", "/text1m.txt", 4, 32, (GZ,), "mbps"),
}


# Rows whose server CPU time per request is reported as well.
CPU_ROWS = {"small64", "small512", "close", "range64k"}


def idle_memory(server, count):
    """Resident memory per idle keep-alive connection, in KiB."""
    before = server.rss_kib()
    socks = []
    req = f"GET /small.bin HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", server.port))
        s.sendall(req)
        socks.append(s)
    for s in socks:
        got = b""
        while b"\r\n\r\n" not in got:
            got += s.recv(65536)
    time.sleep(1.0)
    after = server.rss_kib()
    for s in socks:
        s.close()
    return (after - before) / count


def upload_dir(name):
    """The directory that server name's uploads land in."""
    return os.path.join(DATA, "up" if name == "tallowbin" else "dav")


def upload_command(name, srv, big):
    """Empties the upload directory and returns the curl command that uploads
    big to srv: tallowbin's form, the peers' WebDAV PUT."""
    target_dir = upload_dir(name)
    shutil.rmtree(target_dir, ignore_errors=True)
    os.makedirs(target_dir)
    if name == "tallowbin":
        return ["curl", "-sS", "-o", "/dev/null", "-F", f"file=@{big}", srv.url("/up/__upload__")]
    return ["curl", "-sS", "-o", "/dev/null", "-T", big, srv.url("/dav/big.bin")]


def upload_row(servers, results):
    """1 GiB upload: tallowbin multipart upload vs nginx WebDAV PUT."""
    big = os.path.join(DATA, "big.bin")
    for name, srv in servers.items():
        if name == "lighttpd":
            continue
        cmd = upload_command(name, srv, big)
        idle = srv.rss_kib()
        peak = [idle]
        t0 = time.time()
        p = subprocess.Popen(cmd)
        while p.poll() is None:
            peak.append(srv.rss_kib())
            time.sleep(0.05)
        dt = time.time() - t0
        stored = os.path.join(upload_dir(name), "big.bin")
        ok = os.path.exists(stored) and os.path.getsize(stored) == GiB
        results.setdefault("upload", {}).setdefault(name, []).append(GiB / dt / 1e6 if ok else 0.0)
        results.setdefault("upload_mem", {}).setdefault(name, []).append((max(peak) - idle) / 1024)


def timed_get(srv, path, headers=()):
    """One GET with curl: seconds and bytes received, and the server's memory peak above idle."""
    cmd = ["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total} %{size_download}"]
    for h in headers:
        cmd += ["-H", h]
    cmd.append(srv.url(path))
    idle = srv.rss_kib()
    peak = [idle]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    while p.poll() is None:
        peak.append(srv.rss_kib())
        time.sleep(0.02)
    secs, size = p.stdout.read().split()
    return float(secs), int(size), (max(peak) - idle) / 1024


def settle_rss(srv, secs=1.0):
    """The server's memory a while after its last answer."""
    time.sleep(secs)
    return srv.rss_kib()


def watch_peak(srv, busy, every=0.02):
    """The server's highest memory while busy() holds."""
    peak = srv.rss_kib()
    while busy():
        peak = max(peak, srv.rss_kib())
        time.sleep(every)
    return max(peak, srv.rss_kib())


def big_dir_rows(servers, results):
    """A directory of 100000 entries still answers: the page's time, and the
    memory it takes and what stays taken a second after the last answer, for
    one request, 8 in parallel and 20 readers that stall."""
    d = os.path.join(DATA, "dir100k")
    if not os.path.isdir(d):
        os.makedirs(d)
        for i in range(100000):
            open(os.path.join(d, f"file {i:06d}.txt"), "w").close()
    for name, srv in servers.items():
        def add(row, v):
            results.setdefault(row, {}).setdefault(name, []).append(v)
        idle = srv.rss_kib()
        secs, size, mib = timed_get(srv, "/dir100k/")
        add("dir100k_s", secs)
        add("dir100k_mem", mib)
        add("dir100k_after", (settle_rss(srv) - idle) / 1024)

        idle = srv.rss_kib()
        cmd = ["curl", "-sS", "-o", "/dev/null", srv.url("/dir100k/")]
        procs = [subprocess.Popen(cmd) for _ in range(8)]
        peak = watch_peak(srv, lambda: any(p.poll() is None for p in procs))
        add("dir100k_par8_mem", (peak - idle) / 1024)
        add("dir100k_par8_after", (settle_rss(srv) - idle) / 1024)

        # Readers that ask and then read nothing: what the server holds for them.
        idle = srv.rss_kib()
        req = b"GET /dir100k/ HTTP/1.1\r\nHost: x\r\n\r\n"
        socks = []
        for _ in range(20):
            sk = socket.socket()
            sk.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before the window is set
            sk.connect(("127.0.0.1", srv.port))
            sk.sendall(req)
            socks.append(sk)
        deadline = time.time() + 2.0
        peak = watch_peak(srv, lambda: time.time() < deadline)
        add("dir100k_stall20_mem", (peak - idle) / 1024)
        for sk in socks:
            sk.close()
        add("dir100k_stall20_after", (settle_rss(srv) - idle) / 1024)


def probe_latency(srv, busy, every=0.004, path="/small.bin"):
    """Milliseconds that small requests take while busy() holds. Each goes on
    a connection of its own and they are sent at a fixed pace, whether or not
    earlier ones were answered, so a server thread that stops serving shows
    as the slow answers of the requests that it was given."""
    import concurrent.futures
    req = f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()

    def one(due):
        try:
            sk = socket.create_connection(("127.0.0.1", srv.port), timeout=60)
            sk.sendall(req)
            while sk.recv(65536):
                pass
            sk.close()
        except OSError:
            return None
        return (time.monotonic() - due) * 1000

    futs = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=128) as ex:
        due = time.monotonic()
        while busy():
            futs.append(ex.submit(one, due))
            due += every
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(pause)
    return [f.result() for f in futs if f.result() is not None]


def p99(xs):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * 0.99))] if xs else 0.0


def busy_for(secs):
    end = time.time() + secs
    return lambda: time.time() < end


def make_tree(path, files=100000, per_dir=1000):
    """A tree of files in directories of per_dir entries each."""
    os.makedirs(path)
    for i in range(files):
        sub = os.path.join(path, f"d{i // per_dir:03d}")
        if i % per_dir == 0:
            os.mkdir(sub)
        open(os.path.join(sub, f"f{i:06d}"), "w").close()


def blocking_work_rows(servers, results):
    """p99 latency of small requests while a server stores a 1 GiB upload
    (tallowbin flushes it to disk before answering) and while it deletes a
    tree of 100000 files, against the same server idle. nginx and lighttpd
    take the upload as a WebDAV PUT and the delete as a WebDAV DELETE
    (lighttpd only with lighttpd-mod-webdav); neither flushes an upload to
    disk. Also: dd conv=fsync of the same file, the upload's ceiling."""
    big = os.path.join(DATA, "big.bin")
    up = os.path.join(DATA, "up")
    dd = os.path.join(up, "dd.bin")
    sh("sync")
    t0 = time.time()
    sh(f"dd if={big} of={dd} bs=1M conv=fsync status=none")
    results.setdefault("dd_fsync", {}).setdefault("tallowbin", []).append(GiB / (time.time() - t0) / 1e6)
    os.remove(dd)
    for name, srv in servers.items():
        def add(row, v):
            results.setdefault(row, {}).setdefault(name, []).append(v)
        if name == "lighttpd" and not lighttpd_has_webdav():
            continue
        add("idle_p99", p99(probe_latency(srv, busy_for(3))))

        cmd = upload_command(name, srv, big)
        target_dir = upload_dir(name)
        sh("sync")
        t0 = time.time()
        p = subprocess.Popen(cmd)
        lat = probe_latency(srv, lambda: p.poll() is None)
        dt = time.time() - t0
        stored = os.path.join(target_dir, "big.bin")
        ok = os.path.exists(stored) and os.path.getsize(stored) == GiB
        add("upload_p99", p99(lat))
        if name == "tallowbin":
            add("upload_vs_dd", (GiB / dt / 1e6 if ok else 0.0) / results["dd_fsync"]["tallowbin"][-1])

        tree = os.path.join(target_dir, "tree")
        make_tree(tree)
        sh("sync")
        if name == "tallowbin":
            cmd = ["curl", "-sS", "-o", "/dev/null", srv.url("/up/tree/__delete__")]
        else:
            cmd = ["curl", "-sS", "-o", "/dev/null", "-X", "DELETE", "-H", "Depth: infinity",
                   srv.url("/dav/tree/")]
        p = subprocess.Popen(cmd)
        lat = probe_latency(srv, lambda: p.poll() is None)
        add("delete_p99", p99(lat) if not os.path.exists(tree) else 0.0)
        shutil.rmtree(target_dir, ignore_errors=True)
        os.makedirs(target_dir)


def gzip6_size(path):
    """The size of gzip -6 of a file, worked out once and kept beside it."""
    kept = path + ".gzip6-size"
    if os.path.exists(kept) and os.path.getmtime(kept) >= os.path.getmtime(path):
        with open(kept) as f:
            return int(f.read())
    out = subprocess.run(f"gzip -6 -c '{path}' | wc -c", shell=True, check=True,
                         capture_output=True, text=True).stdout
    with open(kept, "w") as f:
        f.write(out.strip())
    return int(out)


def gzip_big_rows(servers, results, rows):
    """Large bodies fetched with gzip: MB/s of uncompressed content, the
    compressed size against one gzip -6 stream of the file, peak memory."""
    for row, file in (("gzip1g", "big.bin"), ("gzip64m", "text64m.txt")):
        if row not in rows:
            continue
        path = os.path.join(DATA, file)
        plain, ref = os.path.getsize(path), gzip6_size(path)
        for name, srv in servers.items():
            secs, size, mib = timed_get(srv, "/" + file, (GZ,))
            results.setdefault(row, {}).setdefault(name, []).append(plain / secs / 1e6)
            results.setdefault(row + "_size", {}).setdefault(name, []).append(size / ref)
            results.setdefault(row + "_mem", {}).setdefault(name, []).append(mib)


def scale_out_rows(a, results):
    """The small-file and 1 GiB download rows through nginx to two, then one,
    instances on one GlusterFS volume (scripts/test-scale-out.sh sets it up
    and takes it down). On one machine the instances share its cores, so the
    figures are a sanity check, not a measure of scaling."""
    for rnd in range(a.rounds):
        out = subprocess.run([os.path.join(ROOT, "scripts", "test-scale-out.sh"), BIN],
                             env=dict(os.environ, SCALE_OUT_BENCH=str(a.duration)),
                             capture_output=True, text=True)
        lines = [l.split() for l in out.stdout.splitlines() if l.startswith("scale-out-bench ")]
        if not lines:
            print(f"  scale-out: no figures: {out.stderr.strip()[-300:]}", file=sys.stderr)
            return
        for _, row, n, value in lines:
            results.setdefault(f"so_{row}_{n}", {}).setdefault("tallowbin", []).append(float(value))


def fmt(v):
    return f"{v:.2f}" if v < 100 else f"{v:.0f}"


def median(xs):
    return statistics.median(xs) if xs else 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", default=",".join(list(ROWS) + ["upload", "dir100k", "blocking", "gzip1g",
                                                           "gzip64m", "percore", "idle"]))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--idle", type=int, default=5000)
    ap.add_argument("--servers", default="tallowbin,nginx,lighttpd")
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--scale-out", action="store_true",
                    help="add rows through a balancer to one and two instances on GlusterFS")
    a = ap.parse_args()
    rows = a.rows.split(",")

    if not a.no_build:
        build()
    make_data()
    run = tempfile.mkdtemp(prefix="tallowbin-bench-")
    for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
        os.makedirs(os.path.join(run, sub))
    PORTS.update(free_ports(a.servers.split(",")))
    servers = {n: Server(n, run) for n in a.servers.split(",")}
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    results = {}
    per_core_desc = {}
    try:
        for s in servers.values():
            s.start()
        for rnd in range(a.rounds):
            print(f"round {rnd + 1}/{a.rounds}", file=sys.stderr)
            for row in rows:
                if row not in ROWS:
                    continue
                _, path, t, c, hdrs, metric = ROWS[row]
                # The servers take turns going first, so that a drift of the
                # machine within a row does not always favour the same one.
                order = list(servers.items())
                order = order[rnd % len(order):] + order[:rnd % len(order)]
                for name, srv in order:
                    cpu0 = srv.cpu_seconds()
                    r = wrk(srv.url(path), t, c, a.duration, hdrs)
                    cpu1 = srv.cpu_seconds()
                    results.setdefault(row, {}).setdefault(name, []).append(r[metric])
                    if row in CPU_ROWS and r["rps"] > 0:
                        # What a request costs the server, whatever share of
                        # the machine it got: steadier than requests/s here.
                        per = (cpu1 - cpu0) / (r["rps"] * a.duration) * 1e6
                        results.setdefault(row + "_cpu", {}).setdefault(name, []).append(per)
            if "upload" in rows:
                upload_row(servers, results)
            if "dir100k" in rows:
                big_dir_rows(servers, results)
            if "blocking" in rows:
                blocking_work_rows(servers, results)
            gzip_big_rows(servers, results, rows)
        if a.scale_out:
            scale_out_rows(a, results)
        if "percore" in rows:
            # Each server again on one core, the load on the others
            # (bench/per_core.py); these ones wait meanwhile.
            sys.dont_write_bytecode = True  # no __pycache__ in the tree
            import per_core
            core, _ = per_core.run_rows(list(per_core.ROWS), a.rounds, a.duration,
                                        a.servers.split(","))
            results.update(core)
            per_core_desc.update((row, per_core.describe(row)) for row in core)
        if "idle" in rows:
            for name, srv in servers.items():
                # Each server fresh, so earlier rows' buffers do not blur the figure.
                srv.stop()
                srv.start()
                results.setdefault("idle", {})[name] = [idle_memory(srv, a.idle)]
    finally:
        for s in servers.values():
            s.stop()

    names = list(servers)
    desc = dict((k, v[0]) for k, v in ROWS.items())
    desc["upload"] = "1 GiB upload (MB/s; nginx: WebDAV PUT)"
    desc["upload_mem"] = "upload peak RSS above idle (MiB)"
    desc["dir100k_s"] = "directory of 100000 entries, one page (s)"
    desc["dir100k_mem"] = "directory of 100000 entries, peak RSS above idle (MiB)"
    desc["dir100k_after"] = "directory of 100000 entries, RSS above idle 1 s after (MiB)"
    desc["dir100k_par8_mem"] = "directory of 100000 entries, 8 in parallel: peak RSS above idle (MiB)"
    desc["dir100k_par8_after"] = "directory of 100000 entries, 8 in parallel: RSS above idle 1 s after (MiB)"
    desc["dir100k_stall20_mem"] = "directory of 100000 entries, 20 stalled readers: peak RSS above idle (MiB)"
    desc["dir100k_stall20_after"] = ("directory of 100000 entries, 20 stalled readers: RSS above idle "
                                     "1 s after they close (MiB)")
    desc["dd_fsync"] = "dd conv=fsync of the 1 GiB file (MB/s; the upload's ceiling)"
    desc["upload_vs_dd"] = "1 GiB upload, stored and flushed: MB/s / dd conv=fsync"
    desc["idle_p99"] = "1 KiB request, one connection each, idle server: p99 (ms)"
    desc["upload_p99"] = "1 KiB requests during a 1 GiB upload (WebDAV PUT for peers): p99 (ms)"
    desc["delete_p99"] = "1 KiB requests during the delete of 100000 files (WebDAV DELETE): p99 (ms)"
    desc["gzip1g"] = "1 GiB incompressible file with gzip (MB/s)"
    desc["gzip1g_size"] = "1 GiB incompressible with gzip: size / gzip -6"
    desc["gzip1g_mem"] = "1 GiB incompressible with gzip: peak RSS above idle (MiB)"
    desc["gzip64m"] = "64 MiB text with gzip (MB/s)"
    desc["gzip64m_size"] = "64 MiB text with gzip: size / gzip -6"
    desc["gzip64m_mem"] = "64 MiB text with gzip: peak RSS above idle (MiB)"
    desc["idle"] = f"RSS per idle keep-alive connection, {a.idle} open (KiB)"
    for n in (1, 2):
        desc[f"so_small64_{n}"] = f"1 KiB file via nginx to {n} instance(s) on GlusterFS (req/s)"
        desc[f"so_big1_{n}"] = f"1 GiB download via nginx to {n} instance(s) on GlusterFS (MB/s)"
    for row in CPU_ROWS:
        desc[row + "_cpu"] = desc[row].rsplit(" (", 1)[0] + ": server CPU per request (us)"
    lower_is_better = {"idle", "upload_mem", "dir100k_s", "dir100k_mem", "gzip1g_size", "gzip1g_mem",
                       "gzip64m_size", "gzip64m_mem", "dir100k_after", "dir100k_par8_mem",
                       "dir100k_par8_after", "dir100k_stall20_mem", "dir100k_stall20_after",
                       "idle_p99", "upload_p99", "delete_p99"}
    lower_is_better |= {row + "_cpu" for row in CPU_ROWS}
    desc.update(per_core_desc)
    lower_is_better |= {row for row in per_core_desc if row.endswith(("_cpu", "_sys"))}
    print()
    print(f"| row | {' | '.join(names)} | tallowbin / best peer |")
    print(f"|---|{'---|' * len(names)}---|")
    for row, per in results.items():
        med = {n: median(per.get(n, [])) for n in names}
        peers = [med[n] for n in names if n != "tallowbin" and per.get(n)]
        if peers and "tallowbin" in med:
            best = min(peers) if row in lower_is_better else max(peers)
            ratio = f"{med['tallowbin'] / best:.2f}x" if best > 0 else "-"
        else:
            ratio = "-"
        show = (lambda v: f"{v:.3f}") if row.endswith("_size") else fmt
        cells = " | ".join(show(med[n]) if per.get(n) else "-" for n in names)
        print(f"| {desc.get(row, row)} | {cells} | {ratio} |")
    print(f"\n{a.rounds} rounds of {a.duration} s each, interleaved; medians. {NPROC} cores.")


if __name__ == "__main__":
    main()
