#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <utility>

namespace httpd {

// MemoryBudget bounds one kind of memory that connections hold while they
// wait for their clients (unfinished heads, upload buffers, compressed output
// not yet taken), across all connections of a server, whichever thread serves
// them. A holder tells the budget what it holds each time that changes. When
// the holders together hold more than the limit, the one holding most is
// evicted: its connection is to give up what it was doing and close. An
// evicted holder stops growing at once but counts until it has let go, which
// takes until its own thread next runs: so the bound holds however busy the
// threads are.
//
// Hold and Release take one lock; callers keep them off the paths that run
// for every few bytes. When the holders have held much and let go of all of
// it, a trim is requested (memory_trim.h).
class MemoryBudget {
 public:
  static constexpr std::size_t kDefaultLimit = std::size_t{64} << 20;

  // Holder is one connection's share as the budget sees it.
  class Holder {
   public:
    // Evict asks the connection, from any thread and with the budget's lock
    // held, to give up what it holds: it may only hand the work to its own thread.
    virtual void Evict() = 0;

   protected:
    ~Holder() = default;

   private:
    friend class MemoryBudget;
    std::size_t held_ = 0;  // counted in the total
    bool listed_ = false;   // may still be evicted
    std::atomic<bool> evicted_{false};
  };

  explicit MemoryBudget(std::size_t limit = kDefaultLimit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Hold records that h holds bytes. It returns false when h is evicted, now
  // or before.
  bool Hold(Holder& h, std::size_t bytes);
  // HoldIfRoom is Hold for memory that h can wait for: it is false, and
  // changes nothing, when the total would go over the limit (or h is evicted).
  bool HoldIfRoom(Holder& h, std::size_t bytes);
  // Evicted tells whether h has been evicted since it last released. It takes
  // no lock: h's own thread asks it before every wait.
  static bool Evicted(const Holder& h) { return h.evicted_.load(std::memory_order_relaxed); }
  // Release records that h holds nothing any more.
  void Release(Holder& h);
  // Held is what the holders hold together.
  std::size_t Held();

 private:
  bool holdLocked(Holder& h, std::size_t bytes);

  std::mutex mu_;
  const std::size_t limit_;
  std::size_t total_ = 0;
  std::size_t leaving_ = 0;                           // of the total, what evicted holders hold
  std::size_t peak_ = 0;                              // the most held since the total was last 0
  std::set<std::pair<std::size_t, Holder*>> listed_;  // the largest last
};

// ServerBudgets are the budgets that a server's connections share.
struct ServerBudgets {
  // Unfinished request heads, and the chunk-size lines and trailers of
  // chunked bodies, which are as much a client's text awaiting its end.
  MemoryBudget heads;
  // The buffers of uploads that wait for the client's next bytes.
  MemoryBudget uploads;
  // Compressed output that waits for the client to take it.
  MemoryBudget responses;
};

}  // namespace httpd
