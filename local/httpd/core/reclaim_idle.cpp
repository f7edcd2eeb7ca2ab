#include "httpd/core/reclaim_idle.h"

namespace httpd {
namespace {

// The serving loop whose thread this is: a connection and the requests it
// serves never leave their loop's thread, so theirs is the loop to take from.
thread_local IdleReclaimer* boundReclaimer = nullptr;

}  // namespace

void BindIdleReclaimer(IdleReclaimer* r) { boundReclaimer = r; }

std::size_t ReclaimIdleConnections(int err) {
  return boundReclaimer != nullptr ? boundReclaimer->ReclaimIdle(err) : 0;
}

}  // namespace httpd
