#!/usr/bin/env bash
# Builds the portable binary (preset "portable"), checks that it needs no shared
# library but the C library's own, and runs it where nothing else is: copied
# into an empty directory with just those libraries, under chroot. There it
# serves a file, a byte range, an upload and a delete over loopback. Without
# /proc in the chroot, an upload cannot link its unnamed file into place and
# takes the hidden-name way, which this checks too. Needs root for chroot;
# skips without it. Exits non-zero on any failure.
#
#   scripts/test-portable.sh
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "test-portable: FAIL: $*" >&2
  exit 1
}
step() { echo "== $*" >&2; }

if [ "$(id -u)" -ne 0 ]; then
  echo "test-portable: skipped: chroot needs root (run as root to try the copied binary)" >&2
  exit 0
fi
for tool in cmake ninja ldd chroot curl python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-test-deps.sh"
done

step "build the preset portable"
cmake --preset portable >/dev/null
cmake --build --preset portable
bin=build/portable/local/tallowbin/tallowbin

step "check the shared libraries it needs"
ldd "$bin" >&2
# The C library's own parts, and the kernel's vDSO, which has no file.
libs=()
while read -r name _ path _; do
  case "$name" in
    linux-vdso.so.*) continue ;;
    libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.*) libs+=("$path") ;;
    /*ld-linux*) libs+=("$name") ;;
    *) fail "the portable binary needs $name" ;;
  esac
done < <(ldd "$bin")

work=$(mktemp -d /tmp/tallowbin-portable.XXXXXX)
server=""
cleanup() {
  local rc=$?
  set +e
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

step "copy it into an empty directory"
jail="$work/jail"
mkdir -p "$jail/share/sub"
cp "$bin" "$jail/tallowbin"
for lib in "${libs[@]}"; do
  mkdir -p "$jail$(dirname "$lib")"
  cp -L "$lib" "$jail$lib"
done
printf 'hello from the copy\n' >"$jail/share/hello.txt"
printf '0123456789' >"$jail/share/digits.txt"
printf 'a note\n' >"$jail/share/sub/note.txt"
printf 'uploaded bytes\n' >"$work/up.txt"
(cd "$jail" && find . -type f | sort) >&2

# shellcheck source=scripts/serve_helpers.sh
. scripts/serve_helpers.sh

step "run it under chroot"
# A free port can be taken between the probe and the listen: try a few.
for _ in 1 2 3; do
  port=$(free_port)
  chroot "$jail" /tallowbin -p "$port" -d /share >"$work/server.log" 2>&1 &
  server=$!
  wait_until_serving "$port" "$server" && break
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
  cat "$work/server.log" >&2
done
[ -n "$server" ] || fail "the server did not come up in the chroot"
grep -qF "Serving /share on HTTP port: $port" "$work/server.log" ||
  fail "no start-up line in the log: $(cat "$work/server.log")"

step "serve over loopback on port $port"
base="http://127.0.0.1:$port"
body=$(curl -fsS "$base/hello.txt") || fail "GET /hello.txt"
[ "$body" = "hello from the copy" ] || fail "GET /hello.txt gave: $body"
range=$(curl -fsS -r 2-5 "$base/digits.txt") || fail "GET /digits.txt, bytes 2-5"
[ "$range" = 2345 ] || fail "GET /digits.txt, bytes 2-5 gave: $range"
status=$(curl -sS -o /dev/null -w '%{http_code}' -r 2-5 "$base/digits.txt")
[ "$status" = 206 ] || fail "the range answered $status, not 206"
page=$(curl -fsS --compressed "$base/sub/") || fail "GET /sub/"
grep -qF 'href="note.txt/__delete__"' <<<"$page" || fail "the directory page lacks its delete button: $page"

status=$(curl -sS -o /dev/null -w '%{http_code}' -F "file=@$work/up.txt" "$base/sub/__upload__") ||
  fail "POST /sub/__upload__"
[ "$status" = 303 ] || fail "upload answered $status, not 303: $(curl -sS -F "file=@$work/up.txt;filename=again.txt" "$base/sub/__upload__")"
[ "$(cat "$jail/share/sub/up.txt" 2>/dev/null)" = "uploaded bytes" ] || fail "the upload did not arrive"
[ "$(curl -fsS "$base/sub/up.txt")" = "uploaded bytes" ] || fail "GET /sub/up.txt after the upload"
leftover=$(find "$jail/share" -name '.tallowbin-upload-*')
[ -z "$leftover" ] || fail "the upload left its hidden name: $leftover"

status=$(curl -sS -o /dev/null -w '%{http_code}' "$base/sub/__delete__") || fail "delete /sub"
[ "$status" = 303 ] || fail "delete answered $status, not 303"
[ ! -e "$jail/share/sub" ] || fail "the delete left /share/sub"

step "stop"
kill "$server"
wait "$server" 2>/dev/null || true
server=""
echo "test-portable: ok" >&2
