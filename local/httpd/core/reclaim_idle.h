#pragma once

#include <cstddef>

namespace httpd {

// ReclaimIdleConnections is for a request whose open(2) failed with err
// (EMFILE or ENFILE): it closes a batch of the longest idle connections of the
// calling thread's serving loop and gives how many, so that an open tried
// again right after finds a descriptor free when it is more than 0. When this
// loop has none, it asks another loop to close some (they come free a moment
// later) and gives 0. Outside a serving loop's thread it does nothing. The
// serving loops implement it (IdleReclaimer); handlers call it through this
// header alone.
std::size_t ReclaimIdleConnections(int err);

// IdleReclaimer is what a serving loop does for ReclaimIdleConnections on its
// thread.
class IdleReclaimer {
 public:
  virtual std::size_t ReclaimIdle(int err) = 0;

 protected:
  ~IdleReclaimer() = default;
};

// BindIdleReclaimer makes r the calling thread's reclaimer (null: none) for
// as long as the thread runs or until it binds another; r must outlive that.
void BindIdleReclaimer(IdleReclaimer* r);

}  // namespace httpd
