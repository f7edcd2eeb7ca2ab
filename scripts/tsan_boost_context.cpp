// Linked into the ThreadSanitizer build only (scripts/tsan.sh).
//
// There, Boost.Context runs fibers on its ucontext back end, which tells
// ThreadSanitizer of every fiber and every switch (BOOST_USE_TSAN). The
// system's libboost_context is built for the fcontext back end alone and lacks
// the one function that the ucontext back end keeps out of line: the per-thread
// pointer to the running fiber's record, which starts at the thread's own
// context.
#include <boost/context/fiber.hpp>

#if !defined(BOOST_USE_UCONTEXT) || !defined(BOOST_USE_TSAN)
#error "build this file only with BOOST_USE_UCONTEXT and BOOST_USE_TSAN"
#endif

namespace boost::context::detail {

fiber_activation_record*& fiber_activation_record::current() noexcept {
  thread_local fiber_activation_record thread_context;
  thread_local fiber_activation_record* running = &thread_context;
  return running;
}

fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept = default;
fiber_activation_record_initializer::~fiber_activation_record_initializer() = default;

}  // namespace boost::context::detail
