#!/bin/sh
# Builds the server and its tests with ThreadSanitizer (build/tsan) and runs
# the concurrency tests against that binary. Any report fails the run: the
# server stops at its first one (halt_on_error), and the tests look for
# "WARNING: ThreadSanitizer" in its standard error and in their own output.
#
#   scripts/tsan.sh [extra ctest arguments]
set -eu
cd "$(dirname "$0")/.."

# Connection coroutines switch stacks. With Boost.Context's default fcontext
# back end ThreadSanitizer is not told, keeps one shadow stack per thread while
# the thread switches between fibers, and crashes or misreports. The ucontext back end
# announces every fiber and switch (BOOST_USE_TSAN); the one function it needs
# from a ucontext build of libboost_context, which the system lacks, is
# linked into every program from scripts/tsan_boost_context.cpp.
fiber_defs="-DBOOST_USE_UCONTEXT -DBOOST_USE_TSAN"
mkdir -p build/tsan
fiber_obj="$PWD/build/tsan/tsan_boost_context.o"
"${CXX:-c++}" -std=c++20 -O1 -g -fsanitize=thread $fiber_defs -Wall -Wextra \
  -c scripts/tsan_boost_context.cpp -o "$fiber_obj"
cmake --preset tsan -DCMAKE_CXX_FLAGS="$fiber_defs" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread $fiber_obj"
cmake --build --preset tsan

log=build/tsan/concurrency-tests.log
export TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}"
status=0
ctest --preset tsan -R Concurrency "$@" >"$log" 2>&1 || status=$?
cat "$log"
if grep -q "WARNING: ThreadSanitizer" "$log"; then
  echo "tsan.sh: ThreadSanitizer reported a problem; see $log" >&2
  exit 1
fi
exit "$status"
