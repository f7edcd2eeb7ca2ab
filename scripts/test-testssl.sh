#!/usr/bin/env bash
# Rates the HTTPS port with testssl.sh (Debian's package, installed by
# install-test-deps.sh), and nginx's with the same certificate beside it.
# Fails when testssl finds tallowbin vulnerable or rates anything it offers
# (a protocol, a cipher, a key exchange) as weak: any finding of severity LOW
# or above, but for the few that a test certificate cannot avoid or that are
# not about TLS (listed below with why; marked "--" in the summary, "!!"
# marks a failure). Both runs talk to 127.0.0.1 only; they take
# about a minute each.
#
#   scripts/test-testssl.sh [--no-nginx] [summary-dir]
set -euo pipefail
cd "$(dirname "$0")/.."

with_nginx=1
if [ "${1:-}" = --no-nginx ]; then
  with_nginx=0
  shift
fi
out=${1:-}
bin=build/release/local/tallowbin/tallowbin
for tool in testssl openssl python3; do
  command -v "$tool" >/dev/null || { echo "test-testssl: $tool not found (scripts/install-test-deps.sh)" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "test-testssl: build $bin first (cmake --build --preset release --target tallowbin)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/tallowbin-testssl-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
[ -n "$out" ] || out=$tmp/summary
mkdir -p "$out" "$tmp/root" "$tmp/nginx"
echo hello > "$tmp/root/index.html"

# A CA and a P-256 leaf for localhost, as a real deployment's would be: the
# findings about the certificate's trust are the test CA's, not the server's.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/ca.key" \
  -out "$tmp/ca.pem" -days 30 -subj "/CN=tallowbin testssl CA" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/srv.key" \
  -out "$tmp/srv.csr" -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n' >"$tmp/ext.cnf"
openssl x509 -req -in "$tmp/srv.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -set_serial "0x$(openssl rand -hex 16)" \
  -days 200 -extfile "$tmp/ext.cnf" -out "$tmp/srv.pem" 2>/dev/null
cat "$tmp/ca.pem" >>"$tmp/srv.pem"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "test-testssl: nothing listens on $1" >&2
  exit 1
}

# rate NAME PORT: runs testssl and writes NAME.json and NAME.txt into $out.
rate() {
  local started=$SECONDS
  rm -f "$out/$1.json"
  testssl --quiet --color 0 --warnings off --nodns none --ip 127.0.0.1 \
    --openssl-timeout 10 --jsonfile "$out/$1.json" \
    "localhost:$2" >"$out/$1.log" 2>&1 || true
  python3 - "$out/$1.json" "$1" $((SECONDS - started)) >"$out/$1.txt" <<'EOF'
import json, sys
path, name, secs = sys.argv[1], sys.argv[2], sys.argv[3]
# Findings that say nothing about the server's TLS, with why:
# - a test CA's certificate on localhost: its trust, its revocation data;
# - HSTS: it holds for the host on every port, and would force https:// on
#   whatever else the machine serves over HTTP (a router's page, another
#   share); a port that only redirects plain HTTP cannot say it for itself;
# - security_headers: the HTTP answer's own headers, the same over HTTP;
# - BREACH: compressed bodies hold no secret (the page's cookie is only in
#   Set-Cookie, which is not compressed), so their length tells nothing.
EXPECTED = {"cert_chain_of_trust", "cert_caIssuers", "cert_crlDistributionPoints",
            "cert_ocspURL", "OCSP_stapling", "cert_certificateTransparency", "DNS_CAArecord",
            "cert_trust", "cert_ocspRevoked", "cert_crlRevoked", "cert_revocation",
            "HSTS", "security_headers", "BREACH"}
rank = {"OK": 0, "INFO": 0, "WARN": 0, "DEBUG": 0, "LOW": 1, "MEDIUM": 2, "HIGH": 3, "CRITICAL": 4}
findings = json.load(open(path))
bad = [f for f in findings
       if rank.get(f.get("severity"), 0) >= 1 and f["id"].split(" ")[0] not in EXPECTED]
expected = [f for f in findings
            if rank.get(f.get("severity"), 0) >= 1 and f["id"].split(" ")[0] in EXPECTED]
print(f"{name}: {len(findings)} findings in {secs} s")
keep = ("SSLv2", "SSLv3", "TLS1", "TLS1_1", "TLS1_2", "TLS1_3", "ALPN", "cipherlist_", "FS",
        "FS_ECDHE_curves", "cipher_order", "overall_grade", "final_score", "session_ticket",
        "sessionresumption_ticket", "sessionresumption_ID", "heartbleed", "CCS", "ticketbleed",
        "ROBOT", "secure_renego", "secure_client_renego", "CRIME_TLS", "BREACH", "POODLE_SSL",
        "fallback_SCSV", "SWEET32", "FREAK", "DROWN", "LOGJAM", "BEAST", "LUCKY13", "RC4",
        "HSTS", "cert_keySize")
for f in findings:
    if f["id"] in keep or f["id"].startswith("cipherlist_") or f in bad or f in expected:
        mark = "  !! " if f in bad else "  -- " if f in expected else "     "
        print(f"{mark}{f['id']:28} {f['severity']:8} {f['finding']}")
if bad:
    print(f"{name}: {len(bad)} finding(s) of a vulnerability or a weak offer")
    sys.exit(1)
EOF
}

port=$(free_port)
"$bin" -p "$port" -d "$tmp/root" -tlscert "$tmp/srv.pem" -tlskey "$tmp/srv.key" 2>"$tmp/tallowbin.log" &
pids+=($!)
wait_port "$port"
status=0
rate tallowbin "$port" || status=1
cat "$out/tallowbin.txt"

if [ "$with_nginx" = 1 ] && command -v nginx >/dev/null; then
  nport=$(free_port)
  user=""
  [ "$(id -u)" = 0 ] && user="user root;"
  cat >"$tmp/nginx/nginx.conf" <<EOF
$user
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
daemon off;
events { worker_connections 512; }
http {
  access_log off;
  # Debian's nginx 1.22 leaves TLS 1.3 out by default.
  ssl_protocols TLSv1.2 TLSv1.3;
  server {
    listen 127.0.0.1:$nport ssl;
    ssl_certificate $tmp/srv.pem;
    ssl_certificate_key $tmp/srv.key;
    root $tmp/root;
  }
}
EOF
  nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" &
  pids+=($!)
  wait_port "$nport"
  # nginx's defaults are its own business: its summary is for comparison.
  rate nginx "$nport" || true
  cat "$out/nginx.txt"
fi
exit $status
