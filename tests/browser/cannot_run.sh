#!/bin/sh
# Stands in for the browser test where it cannot run: skipped (exit status 77)
# with the reason, but failed in CI (CI=true), which must have everything.
if [ "${CI:-}" = true ]; then
  echo "browser test cannot run in CI: $*"
  exit 1
fi
echo "browser test skipped: $*"
exit 77
