#!/usr/bin/env bash
# Runs the tests that permission bits decide as an unprivileged user: as root
# they skip, since root reads and removes anything. Usage: test-unprivileged.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  exit 0  # the normal run already covered them
fi
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if ! (cd /tmp && "${as_nobody[@]}" test -x "$build/local/httpd/httpd_files_test"); then
  echo "skipping the unprivileged runs: user nobody cannot reach $build" >&2
  exit 0
fi
tests='*Unsearchable*:*Unreadable*:*Forbids*:*Unremovable*:*CannotRemove*'
status=0
for t in local/tallowbin/tallowbin_page_test local/tallowbin/tallowbin_del_test \
         local/tallowbin/tallowbin_log_lines_test local/tallowbin/tallowbin_upload_test \
         local/tallowbin/tallowbin_remove_tree_test local/tallowbin/tallowbin_open_beneath_test \
         local/args/args_config_file_test \
         local/httpd/httpd_files_test; do
  out=$(cd /tmp && "${as_nobody[@]}" "$build/$t" --gtest_filter="$tests" 2>&1) || {
    echo "$out"
    status=1
    continue
  }
  echo "as nobody: $t: $(grep -E '^\[  PASSED  \]' <<<"$out")"
done
exit $status
