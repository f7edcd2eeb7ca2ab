#!/usr/bin/env python3
"""HTTPS: tallowbin against nginx, one core each, the same certificate.

Each server is pinned to one core (taskset), its clients to others. Rows:
a 1 GiB download (curl, checked intact by SHA-256), 1 KiB keep-alive
requests (wrk, 64 connections), and new TLS connections per second, full
handshakes and resumed ones (openssl s_time, several clients at once). The
servers take turns, round by round; the table gives medians and the ratio
tallowbin / nginx. Only the ratios mean anything: the machine is shared.

    bench/tls_bench.py [--rounds 3] [--duration 5] [--server-core 2]
"""

import argparse
import hashlib
import os
import re
import statistics
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the tree from importing run.py
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402  (the servers' start-up and wrk are shared with run.py)

DATA = os.path.join(bench.OUT, "tls-data")

NGINX_CONF = """
{user}
worker_processes 1;
worker_cpu_affinity auto;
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
  types {{ application/octet-stream bin; }}
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305;
  ssl_session_cache shared:tls:10m;
  ssl_session_tickets on;
  server {{
    listen 127.0.0.1:{port} ssl reuseport backlog=4096;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {data};
  }}
}}
"""


def make_pki(dir):
    """A CA and a P-256 server certificate for localhost, as both servers use."""
    bench.sh(f"openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
       f"-keyout {dir}/ca.key -out {dir}/ca.pem -days 30 -subj '/CN=bench CA' 2>/dev/null")
    bench.sh(f"openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {dir}/srv.key "
       f"-out {dir}/srv.csr -subj /CN=localhost 2>/dev/null")
    with open(f"{dir}/ext.cnf", "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    bench.sh(f"openssl x509 -req -in {dir}/srv.csr -CA {dir}/ca.pem -CAkey {dir}/ca.key "
       f"-set_serial 7 -days 10 -extfile {dir}/ext.cnf -out {dir}/srv.pem 2>/dev/null")
    return f"{dir}/ca.pem", f"{dir}/srv.pem", f"{dir}/srv.key"


def make_data():
    os.makedirs(DATA, exist_ok=True)
    small = os.path.join(DATA, "small.bin")
    if not os.path.exists(small):
        with open(small, "wb") as f:
            f.write(os.urandom(1024))
    big = os.path.join(DATA, "big.bin")
    if not os.path.exists(big) or os.path.getsize(big) != bench.GiB:
        bench.sh(f"head -c {bench.GiB} /dev/urandom > {big}")
    h = hashlib.sha256()
    with open(big, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


class Server(bench.Server):
    """run.py's server over HTTPS with this certificate, pinned to core."""

    def __init__(self, name, run, core, cert, key):
        self.name, self.run, self.core = name, run, core
        self.cert, self.key = cert, key
        self.port = bench.free_port()
        self.proc = None

    def command(self):
        if self.name == "tallowbin":
            cmd = [bench.BIN, "-p", str(self.port), "-d", DATA, "-tlscert", self.cert, "-tlskey", self.key]
        else:
            conf = os.path.join(self.run, "nginx.conf")
            user = "user root;" if os.geteuid() == 0 else ""
            with open(conf, "w") as f:
                f.write(NGINX_CONF.format(user=user, run=self.run, port=self.port, data=DATA,
                                          cert=self.cert, key=self.key))
            cmd = ["nginx", "-c", conf, "-p", self.run]
        return ["taskset", "-c", str(self.core)] + cmd

    def url(self, path):
        return f"https://localhost:{self.port}{path}"


def download(srv, ca, core, digest, check):
    """1 GiB over one connection: MB/s; with check, the bytes' SHA-256 is compared."""
    if check:
        p = subprocess.run(f"taskset -c {core} curl -sS --cacert {ca} {srv.url('/big.bin')} "
                           f"| sha256sum", shell=True, capture_output=True, text=True)
        if p.stdout.split()[0] != digest:
            raise SystemExit(f"{srv.name}: the 1 GiB download came back changed")
    out = subprocess.run(["taskset", "-c", str(core), "curl", "-sS", "--cacert", ca, "-o",
                          "/dev/null", "-w", "%{speed_download} %{size_download}",
                          srv.url("/big.bin")], capture_output=True, text=True).stdout.split()
    if int(out[1]) != bench.GiB:
        raise SystemExit(f"{srv.name}: the download was {out[1]} bytes")
    return float(out[0]) / 1e6


def keep_alive(srv, cores, duration):
    out = bench.run_wrk(f"https://127.0.0.1:{srv.port}/small.bin", 2, 64, duration, cores=cores)
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if re.search(r"Non-2xx|Socket errors", out) or not rps:
        print(f"  warning: {srv.name}: {out}", file=sys.stderr)
    return float(rps.group(1)) if rps else 0.0


def handshakes(srv, cores, duration, mode):
    """New connections per second from one s_time per client core: full
    handshakes (TLS 1.3, -new) or resumed ones (TLS 1.2 session tickets,
    -reuse: s_time resumes TLS 1.3 sessions only when it reads a response)."""
    extra = ["-new"] if mode == "full" else ["-reuse", "-tls1_2"]
    procs = [subprocess.Popen(["taskset", "-c", c, "openssl", "s_time", "-connect",
                               f"127.0.0.1:{srv.port}", "-time", str(duration)] + extra,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
             for c in cores.split(",")]
    total = 0.0
    for p in procs:
        out = p.communicate()[0]
        m = re.findall(r"(\d+) connections in (\d+) real seconds", out)
        if m:
            total += int(m[-1][0]) / int(m[-1][1])
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--server-core", type=int, default=2)
    ap.add_argument("--client-cores", default="4,5,6,7")
    args = ap.parse_args()
    subprocess.run(["cmake", "--build", "--preset", "release", "--target", "tallowbin"], cwd=bench.ROOT,
                   check=True, stdout=subprocess.DEVNULL)
    digest = make_data()
    run = tempfile.mkdtemp(prefix="tls-bench-")
    ca, cert, key = make_pki(run)
    servers = [Server(n, run, args.server_core, cert, key) for n in ("tallowbin", "nginx")]
    one = args.client_cores.split(",")[0]
    two = ",".join(args.client_cores.split(",")[:2])
    rows = {
        "big": ("1 GiB download, 1 connection (MB/s)", lambda s, r: download(s, ca, one, digest, r == 0)),
        "small": ("1 KiB file, keep-alive, 64 conns (req/s)", lambda s, r: keep_alive(s, two, args.duration)),
        "full": ("new connections, full handshake (conn/s)",
                 lambda s, r: handshakes(s, args.client_cores, args.duration, "full")),
        "resumed": ("new connections, resumed (conn/s)",
                    lambda s, r: handshakes(s, args.client_cores, args.duration, "resumed")),
    }
    results = {(row, s.name): [] for row in rows for s in servers}
    for r in range(args.rounds):
        for srv in servers if r % 2 == 0 else reversed(servers):
            srv.start()
            try:
                for row, (_, f) in rows.items():
                    results[(row, srv.name)].append(f(srv, r))
            finally:
                srv.stop()
    print(f"{'':44} {'tallowbin':>10} {'nginx':>10} {'ratio':>6}")
    for row, (desc, _) in rows.items():
        t = statistics.median(results[(row, "tallowbin")])
        n = statistics.median(results[(row, "nginx")])
        print(f"{desc:44} {t:10.0f} {n:10.0f} {t / n if n else 0:6.2f}")


if __name__ == "__main__":
    main()
