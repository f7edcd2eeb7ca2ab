#!/usr/bin/env bash
# Two tallowbin instances serving one tree from a GlusterFS volume, as two
# machines would, with nginx balancing between them round-robin; then the
# checks of scripts/scale_out_checks.py through the balancer and against each
# instance: under the volume's defaults, with every cache that delays a change
# off, and with the brick stopped for a moment. Everything runs on loopback:
# glusterd on 127.0.0.2 (the gluster CLI refuses bricks on 127.0.0.1 and
# localhost), with its own working directory, sockets and pid file, so a
# system glusterd's state is untouched.
#
#   scripts/test-scale-out.sh [path/to/tallowbin]     (default build/release)
#   SCALE_OUT_BENCH=5 scripts/test-scale-out.sh        figures in place of checks
#
# With SCALE_OUT_BENCH (seconds per figure) it prints, instead of checking,
# lines "scale-out-bench ROW INSTANCES VALUE" for a 1 KiB file (req/s, wrk,
# 64 connections) and a 1 GiB download (MB/s) through the balancer with two
# and with one instance behind it; bench/run.py --scale-out reads them.
#
# Skips, with one line saying why, where it cannot run: not root, no
# /dev/fuse, or the glusterd port already taken.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/release/local/tallowbin/tallowbin}")

skip() {
  echo "test-scale-out: skipped: $*" >&2
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "needs root to run glusterd and mount FUSE"
[ -c /dev/fuse ] || skip "no /dev/fuse"
WITH_SCALE_OUT=1 ./scripts/install-test-deps.sh
[ -x "$bin" ] || { echo "test-scale-out: no binary at $bin" >&2; exit 1; }

host=127.0.0.2
# glusterd's brick processes find it on the fixed port 24007 only.
if python3 -c "import socket,sys; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('$host', 24007))" 2>/dev/null; then :; else
  skip "port 24007 on $host is in use (a glusterd runs already)"
fi

work=$(mktemp -d /tmp/tallowbin-scale-out-XXXXXX)
gd="$work/glusterd"
gcli=(gluster "--glusterd-sock=$gd/cli.sock" --mode=script "--log-file=$work/log/cli.log")
pids=()
cleanup() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null
  for m in "$work/m1" "$work/m2"; do mountpoint -q "$m" && umount "$m"; done
  if [ -f "$gd/glusterd.pid" ]; then
    "${gcli[@]}" volume stop tbvol force >/dev/null 2>&1
    "${gcli[@]}" volume delete tbvol >/dev/null 2>&1
    kill "$(cat "$gd/glusterd.pid")" 2>/dev/null
  fi
  # A brick the volume stop did not end.
  for f in "$gd"/run/vols/tbvol/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  sleep 0.5
  for m in "$work/m1" "$work/m2"; do mountpoint -q "$m" && umount -l "$m"; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$gd/wd" "$gd/run" "$work/brick" "$work/m1" "$work/m2" "$work/log" "$work/nginx"
# glusterd expects the package's hook scripts and option groups in its state.
cp -r /var/lib/glusterd/groups /var/lib/glusterd/hooks "$gd/wd/" 2>/dev/null || true
cat >"$gd/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $gd/wd
    option run-directory $gd/run
    option glusterd-sockfile $gd/cli.sock
    option transport-type socket
    option transport.socket.bind-address $host
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
glusterd -f "$gd/glusterd.vol" -p "$gd/glusterd.pid" -l "$work/log/glusterd.log"
for _ in $(seq 50); do [ -S "$gd/cli.sock" ] && break; sleep 0.1; done
"${gcli[@]}" volume create tbvol "$host:$work/brick" force >/dev/null
"${gcli[@]}" volume start tbvol >/dev/null
mount -t glusterfs "$host:/tbvol" "$work/m1"
mount -t glusterfs "$host:/tbvol" "$work/m2"
mkdir "$work/m1/pub"

free_port() { python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"; }
port_a=$(free_port)
port_b=$(free_port)
port_lb=$(free_port)
start_instance() {  # mount port logfile
  "$bin" -p "$2" -d "$1/pub" >>"$3" 2>&1 &
  echo $!
}
pid_a=$(start_instance "$work/m1" "$port_a" "$work/log/a.log")
pid_b=$(start_instance "$work/m2" "$port_b" "$work/log/b.log")
pids+=("$pid_a" "$pid_b")

cat >"$work/nginx.conf" <<EOF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/log/nginx.err warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    upstream tallowbin { server 127.0.0.1:$port_a; server 127.0.0.1:$port_b; }
    server {
        listen 127.0.0.1:$port_lb;
        client_max_body_size 0;
        location / {
            proxy_pass http://tallowbin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_request_buffering off;
            proxy_buffering off;
        }
    }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" -e "$work/log/nginx.err"

for p in "$port_a" "$port_b" "$port_lb"; do
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$p/" && break; sleep 0.1; done
done

upstreams() {  # the instances' ports, written into the balancer's config
  local servers=""
  for p in "$@"; do servers+="server 127.0.0.1:$p; "; done
  sed -i "s/upstream tallowbin {.*/upstream tallowbin { $servers/" "$work/nginx.conf"
}
if [ -n "${SCALE_OUT_BENCH:-}" ]; then
  head -c 1024 /dev/urandom >"$work/m1/pub/small.bin"
  head -c $((1 << 30)) /dev/urandom >"$work/m1/pub/big.bin"
  for n in 2 1; do
    if [ "$n" = 1 ]; then
      upstreams "$port_a"
      nginx -c "$work/nginx.conf" -p "$work" -e "$work/log/nginx.err" -s reload
      sleep 1
    fi
    rps=$(wrk -t4 -c64 -d"${SCALE_OUT_BENCH}s" "http://127.0.0.1:$port_lb/small.bin" |
      awk '/Requests\/sec/ {print $2}')
    echo "scale-out-bench small64 $n $rps"
    secs=$(curl -sS -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port_lb/big.bin")
    echo "scale-out-bench big1 $n $(python3 -c "print(round((1 << 30) / $secs / 1e6, 1))")"
  done
  exit 0
fi

caches_off() {
  # On the volume: md-cache (stat-prefetch) answers stats from the last
  # second, and open-behind answers the open of a file read just before from
  # its cache, so a file another mount deleted is still served.
  for option in performance.stat-prefetch performance.open-behind; do
    "${gcli[@]}" volume set tbvol "$option" off >/dev/null
  done
  # On each mount: the kernel keeps a name it looked up for a second
  # (entry-timeout), so an upload of a name that this mount read just before
  # another one deleted it is refused with "already exists". Mounting anew
  # takes stopping the instances, which hold their root open.
  kill "$pid_a" "$pid_b"
  for p in "$pid_a" "$pid_b"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
  done
  for m in "$work/m1" "$work/m2"; do
    umount "$m"
    mount -t glusterfs -o entry-timeout=0 "$host:/tbvol" "$m"
  done
  pid_a=$(start_instance "$work/m1" "$port_a" "$work/log/a.log")
  pid_b=$(start_instance "$work/m2" "$port_b" "$work/log/b.log")
  pids+=("$pid_a" "$pid_b")
  for p in "$port_a" "$port_b"; do
    for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$p/" && break; sleep 0.1; done
  done
}
checks() {
  python3 scripts/scale_out_checks.py --a "127.0.0.1:$port_a" --b "127.0.0.1:$port_b" \
    --lb "127.0.0.1:$port_lb" --root-a "$work/m1/pub" --root-b "$work/m2/pub" \
    --pid-a "$pid_a" --pid-b "$pid_b" "$@"
}
echo "== scale-out: gluster defaults (metadata cached for a second)" >&2
checks --phase cached
echo "== scale-out: metadata cache and open-behind off, mounted with entry-timeout=0" >&2
caches_off
checks --phase uncached
echo "== scale-out: the brick stopped for a moment" >&2
checks --phase hung --brick-pid "$(cat "$gd"/run/vols/tbvol/*.pid)"
