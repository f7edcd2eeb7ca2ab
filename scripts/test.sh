#!/usr/bin/env bash
# Installs what is missing, checks the sources' format, builds (warnings are
# errors), and runs every test: the release build
# (with the permission tests again as an unprivileged user), the ASan+UBSan
# build, the concurrency tests under ThreadSanitizer, every fuzz target for a
# bounded time, the Debian package installed and serving, and the portable
# binary serving from an otherwise empty directory under chroot.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
echo "== format" >&2
./scripts/check-format.sh
for preset in release asan; do
  echo "== $preset" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
./scripts/test-unprivileged.sh build/release
echo "== tsan" >&2
./scripts/tsan.sh
echo "== fuzz" >&2
./scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
echo "== package" >&2
./scripts/test-package.sh
echo "== scale-out" >&2
./scripts/test-scale-out.sh build/release/local/tallowbin/tallowbin
echo "== portable" >&2
./scripts/test-portable.sh
