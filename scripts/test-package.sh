#!/usr/bin/env bash
# Builds the release Debian package and tries it the way a user would: installs
# it with apt-get (which must print no warning), checks the system user, the
# man page, the environment file and the unit template (systemd-analyze verify
# accepts it, and its exposure score from systemd-analyze security is at most
# 2.0), runs the unit's command as the tallowbin user on a free port under
# strace, fetches a file and a directory page, uploads a file and deletes a
# file and a directory over loopback, checks that every system call it made
# passes the unit's SystemCallFilter, then removes the package (and the user, if this script created
# it). Exits non-zero on any failure. Needs root or sudo.
#
#   scripts/test-package.sh            # builds in build/release (the preset)
#   BUILD_DIR=/some/dir scripts/test-package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${BUILD_DIR:-build/release}

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

fail() {
  echo "test-package: FAIL: $*" >&2
  exit 1
}
step() { echo "== $*" >&2; }

if dpkg-query -W -f='${Status}' tallowbin 2>/dev/null | grep -q "install ok installed"; then
  fail "the package tallowbin is installed already; this test installs and removes it, so remove it first"
fi

work=$(mktemp -d /tmp/tallowbin-package.XXXXXX)
installed=0
user_existed=0
if getent passwd tallowbin >/dev/null; then user_existed=1; fi
server=""
pid=""

cleanup() {
  local rc=$?
  set +e
  if [ -n "$pid" ]; then $sudo kill "$pid" 2>/dev/null; fi
  if [ -n "$server" ]; then
    $sudo kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  if [ "$installed" = 1 ]; then
    $sudo apt-get purge -y -qq tallowbin >"$work/purge.log" 2>&1 || {
      cat "$work/purge.log" >&2
      echo "test-package: could not remove the package tallowbin" >&2
      rc=1
    }
  fi
  if [ "$user_existed" = 0 ] && getent passwd tallowbin >/dev/null; then
    $sudo userdel tallowbin
  fi
  if [ "$user_existed" = 0 ] && getent group tallowbin >/dev/null; then
    $sudo groupdel tallowbin
  fi
  $sudo rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

for tool in cmake cpack ninja dpkg-shlibdeps apt-get curl python3 setpriv pgrep systemd-analyze strace; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-test-deps.sh"
done

step "build and package ($build)"
if [ ! -f "$build/CMakeCache.txt" ]; then
  if [ "$build" = build/release ]; then
    cmake --preset release >/dev/null
  else
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
fi
cmake --build "$build" --target tallowbin tallowbin_man_page
rm -f "$build"/tallowbin_*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log" >&2
  fail "cpack"
}
debs=("$build"/tallowbin_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no tallowbin_*.deb"
deb=$(realpath "${debs[0]}")

step "install $(basename "$deb")"
installed=1
if ! $sudo apt-get install -y -qq "$deb" >"$work/install.log" 2>&1; then
  # Without package lists apt cannot resolve a dependency that is missing.
  $sudo apt-get update -qq >/dev/null
  $sudo apt-get install -y -qq "$deb" >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    fail "apt-get install $deb"
  }
fi

step "check the installed files"
if grep -i 'warning' "$work/install.log" >&2; then fail "installing printed a warning"; fi
getent passwd tallowbin >/dev/null || fail "no user tallowbin"
getent group tallowbin >/dev/null || fail "no group tallowbin"
uid=$(id -u tallowbin)
[ "$uid" -lt 1000 ] || fail "tallowbin is not a system user (uid $uid)"
[ -x /usr/bin/tallowbin ] || fail "no /usr/bin/tallowbin"
[ -f /usr/share/doc/tallowbin/copyright ] || fail "no copyright file"
man_page=/usr/share/man/man1/tallowbin.1.gz
[ -f "$man_page" ] || fail "no $man_page"
if command -v man >/dev/null; then
  [ "$(man -w tallowbin)" = "$man_page" ] || fail "man -w tallowbin does not find $man_page"
fi
unit=""
for dir in /usr/lib/systemd/system /lib/systemd/system; do
  if [ -f "$dir/tallowbin@.service" ]; then unit="$dir/tallowbin@.service"; fi
done
[ -n "$unit" ] || fail "no unit tallowbin@.service"
grep -qF "EnvironmentFile=-/etc/default/tallowbin" "$unit" || fail "$unit does not read /etc/default/tallowbin"
[ -f /etc/default/tallowbin ] || fail "no /etc/default/tallowbin"
dpkg-query -W -f='${Conffiles}' tallowbin | grep -qF /etc/default/tallowbin ||
  fail "/etc/default/tallowbin is not a conffile"
[ "$(env -i sh -c '. /etc/default/tallowbin && echo "$P"')" = 8100 ] ||
  fail "/etc/default/tallowbin does not set P=8100"

step "check the unit with systemd-analyze"
# verify fails only on some faults; it reports unknown settings and refused
# values as warnings, and the unit must have none.
instance="$(dirname "$unit")/tallowbin@srv-share.service"
verify=$(systemd-analyze verify "$instance" 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify warns: $verify"
exposure=$(systemd-analyze security --offline=yes "$instance" 2>&1 |
  sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
[ -n "$exposure" ] || fail "no exposure level from systemd-analyze security"
echo "exposure level of the unit: $exposure" >&2
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "the unit's exposure level is $exposure, above 2.0"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
unit_user=$(sed -n 's/^User=//p' "$unit")
unit_group=$(sed -n 's/^Group=//p' "$unit")
[ -n "$exec_start" ] || fail "$unit has no ExecStart"
if [ "$unit_user" != tallowbin ] || [ "$unit_group" != tallowbin ]; then
  fail "$unit runs as $unit_user:$unit_group, not tallowbin:tallowbin"
fi

step "run the unit's command as $unit_user"
root="$work/share"
mkdir -p "$root/sub"
printf 'hello from the package\n' >"$root/hello.txt"
printf 'a note\n' >"$root/sub/note.txt"
mkdir -p "$root/old/deeper"
printf 'old\n' >"$root/old/deeper/old.txt"
printf 'uploaded bytes\n' >"$work/up.txt"
chmod 755 "$work" "$root" "$root/sub" "$root/old" "$root/old/deeper"
$sudo chown -R "$unit_user:$unit_group" "$root"
# The unit serves %f, the instance's directory; the words hold no blanks.
read -ra command <<<"${exec_start//%f/$root}"
[ "${command[0]}" = /usr/bin/tallowbin ] || fail "ExecStart runs ${command[0]}, not /usr/bin/tallowbin"

# shellcheck source=scripts/serve_helpers.sh
. scripts/serve_helpers.sh

# A free port can be taken between the probe and the listen: try a few.
port=""
for _ in 1 2 3; do
  port=$(free_port)
  $sudo install -o "$unit_user" -m 644 /dev/null "$work/trace"
  $sudo env P="$port" setpriv --reuid="$unit_user" --regid="$unit_group" --init-groups \
    strace -f -qq -o "$work/trace" "${command[@]}" >"$work/server.log" 2>&1 &
  server=$!
  wait_until_serving "$port" "$server" && break
  $sudo kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=""
  cat "$work/server.log" >&2
done
[ -n "$server" ] || fail "the server did not come up"

grep -qF "Serving $root on HTTP port: $port" "$work/server.log" ||
  fail "no start-up line in the log: $(cat "$work/server.log")"
if grep -F warning "$work/server.log" >&2; then fail "the server warns at start-up"; fi
# With sudo, $server is sudo's pid and the server is its child.
pid=$(pgrep -n -f "^${command[0]} -d $root\$" || true)
[ -n "$pid" ] || fail "no server process"
owner=$(ps -o user= -p "$pid" | tr -d ' ')
[ "$owner" = "$unit_user" ] || fail "the server runs as $owner, not $unit_user"

step "serve over loopback on port $port"
base="http://127.0.0.1:$port"
body=$(curl -fsS "$base/hello.txt") || fail "GET /hello.txt"
[ "$body" = "hello from the package" ] || fail "GET /hello.txt gave: $body"
page=$(curl -fsS "$base/sub/") || fail "GET /sub/"
grep -qF 'action="./__upload__"' <<<"$page" || fail "the directory page has no upload form: $page"
grep -qF 'href="note.txt"' <<<"$page" || fail "the directory page does not list note.txt: $page"
grep -qF 'href="note.txt/__delete__"' <<<"$page" || fail "note.txt has no delete button: $page"
status=$(curl -sS -o /dev/null -w '%{http_code}' -F "file=@$work/up.txt" "$base/sub/__upload__") ||
  fail "POST /sub/__upload__"
[ "$status" = 303 ] || fail "upload answered $status, not 303"
[ "$(cat "$root/sub/up.txt" 2>/dev/null)" = "uploaded bytes" ] || fail "the upload did not arrive"
[ "$(stat -c %U "$root/sub/up.txt")" = "$unit_user" ] || fail "the upload is not owned by $unit_user"
status=$(curl -sS -o /dev/null -w '%{http_code}' "$base/sub/note.txt/__delete__") ||
  fail "delete /sub/note.txt"
[ "$status" = 303 ] || fail "deleting a file answered $status, not 303"
[ ! -e "$root/sub/note.txt" ] || fail "the delete left /sub/note.txt"
status=$(curl -sS -o /dev/null -w '%{http_code}' "$base/old/__delete__") || fail "delete /old"
[ "$status" = 303 ] || fail "deleting a directory answered $status, not 303"
[ ! -e "$root/old" ] || fail "the delete left /old"
[ -e "$root/sub/up.txt" ] || fail "deleting /old took /sub/up.txt along"

step "stop and check its system calls against the unit's filter"
$sudo kill "$pid"
pid=""
wait "$server" 2>/dev/null || true
server=""

# The system calls in the given groups of systemd-analyze syscall-filter, with
# the groups inside them expanded.
syscalls_of() {
  local groups=("$@") seen=" " out g
  while [ ${#groups[@]} -gt 0 ]; do
    out=$(systemd-analyze syscall-filter "${groups[@]}" | sed -n 's/^    \([@a-z0-9_-]*\)$/\1/p')
    for g in "${groups[@]}"; do seen+="$g "; done
    groups=()
    for g in $(grep '^@' <<<"$out" | sort -u); do
      [[ "$seen" == *" $g "* ]] || groups+=("$g")
    done
    grep -v '^@' <<<"$out" || true
  done | sort -u
}
read -ra allow <<<"$(sed -n 's/^SystemCallFilter=\([^~]\)/\1/p' "$unit" | tr '\n' ' ')"
read -ra deny <<<"$(sed -n 's/^SystemCallFilter=~//p' "$unit" | tr '\n' ' ')"
[ ${#allow[@]} -gt 0 ] || fail "$unit has no SystemCallFilter"
syscalls_of "${allow[@]}" >"$work/allowed"
if [ ${#deny[@]} -gt 0 ]; then syscalls_of "${deny[@]}" >"$work/denied"; else : >"$work/denied"; fi
# From the server's own start on: strace's child runs a few calls before it.
# strace pads the pid column to its width, so one or more blanks follow it.
sed -n "\|execve(\"${command[0]}\"|,\$p" "$work/trace" |
  sed -n 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' | sort -u >"$work/used"
[ -s "$work/used" ] || fail "strace recorded no system call of the server"
outside=$( (comm -23 "$work/used" "$work/allowed"; comm -12 "$work/used" "$work/denied") | sort -u | tr '\n' ' ')
[ -z "$outside" ] || fail "the server calls what the unit's SystemCallFilter refuses: $outside"
echo "system calls made: $(wc -l <"$work/used"), all allowed by the unit" >&2
echo "test-package: ok ($(basename "$deb"))" >&2
