/*
 * Checks both ends of a stack, the guard page beneath it and reuse after a free.
 */
#include "httpd/server/stack_pool.h"

#include <gtest/gtest.h>

namespace httpd {
namespace {

TEST(PooledStack, OverflowHitsTheGuardPage) {
  PooledStack pool;
  boost::context::stack_context sc = pool.allocate();
  ASSERT_EQ(sc.size, PooledStack::kSize);
  volatile char* lowest = static_cast<char*>(sc.sp) - sc.size;
  lowest[0] = 1;                      // the last usable byte
  static_cast<char*>(sc.sp)[-1] = 1;  // the first
  // The write happens in a child process, so this one survives to free the stack.
  EXPECT_DEATH(lowest[-1] = 1, "");
  pool.deallocate(sc);
}

TEST(PooledStack, FreedStacksAreReused) {
  PooledStack pool;
  boost::context::stack_context a = pool.allocate();
  void* sp = a.sp;
  pool.deallocate(a);
  boost::context::stack_context b = pool.allocate();
  // Holds because the cache gives back the stack freed last.
  EXPECT_EQ(b.sp, sp);
  pool.deallocate(b);
}

}  // namespace
}  // namespace httpd
