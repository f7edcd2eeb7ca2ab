#!/bin/sh
# Builds the server and its tests with ThreadSanitizer (build/tsan) and runs
# the concurrency tests against that binary. Any report fails the run: the
# server stops at its first one (halt_on_error), and the tests look for
# "WARNING: ThreadSanitizer" in its standard error and in their own output.
#
#   scripts/tsan.sh [extra ctest arguments]
set -eu
cd "$(dirname "$0")/.."

# Connection coroutines switch stacks with Boost.Context's fcontext, which
# ThreadSanitizer is not told about. The annotated back end (BOOST_USE_UCONTEXT
# with BOOST_USE_TSAN) needs a libboost_context built for ucontext, which the
# system's is not, so it cannot link. The switches are still ordered by the
# io_context's own locking, and no report has come from them so far; should
# one ever appear with jump_fcontext/ontop_fcontext on its stack, suppress that
# frame narrowly (a suppressions= file here), not the server's own code.
cmake --preset tsan
cmake --build --preset tsan

log=build/tsan/concurrency-tests.log
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
status=0
ctest --preset tsan -R Concurrency "$@" 2>&1 | tee "$log" || status=$?
if grep -q "WARNING: ThreadSanitizer" "$log"; then
  echo "tsan.sh: ThreadSanitizer reported a problem; see $log" >&2
  exit 1
fi
exit "$status"
