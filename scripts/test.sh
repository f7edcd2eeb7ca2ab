#!/usr/bin/env bash
# Installs what is missing, checks the sources' format and that every include
# runs down the floors (check-layers.py), builds (warnings are errors), and
# runs every test: the release build (with the permission tests
# again as an unprivileged user), the server's tests built without the reactor
# hints, the ASan+UBSan build, the concurrency tests under ThreadSanitizer,
# every fuzz target for a bounded time, testssl.sh rating the HTTPS port, the
# Debian package installed and
# serving, several instances on one GlusterFS volume, and the portable binary
# serving from an otherwise empty directory under chroot. .ci/run runs this.
#
#   scripts/test.sh           everything
#   scripts/test.sh --quick   for development: the format and the floors, the
#                             release and ASan suites, and the fuzz seeds
#                             replayed once
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

./scripts/install-test-deps.sh
echo "== format" >&2
./scripts/check-format.sh
echo "== layers" >&2
./scripts/check-layers.py
for preset in release asan; do
  echo "== $preset" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
if [ "$quick" = 1 ]; then
  echo "== fuzz seeds" >&2
  ./scripts/fuzz.sh --replay
  exit 0
fi
./scripts/test-unprivileged.sh build/release
# The other branch of httpd/server/reactor_hints.h: Asio's public API alone.
echo "== release-nohints" >&2
cmake --preset release-nohints >/dev/null
cmake --build --preset release-nohints
for t in httpd_server_test httpd_reactor_hints_test; do
  build/release-nohints/local/httpd/$t --gtest_brief=1
done
echo "== tsan" >&2
./scripts/tsan.sh
echo "== fuzz" >&2
./scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
echo "== testssl" >&2
./scripts/test-testssl.sh --no-nginx
echo "== package" >&2
./scripts/test-package.sh
echo "== scale-out" >&2
./scripts/test-scale-out.sh build/release/local/tallowbin/tallowbin
echo "== portable" >&2
./scripts/test-portable.sh
