#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <utility>

namespace httpd {

// HeadBudget bounds the memory that unfinished request heads hold across all
// connections of a server, whichever thread serves them. A head that arrives
// whole with its first read never meets it: a connection tells the budget
// what its buffer holds only from its second read of a head on, and again
// each time that buffer grows. When the heads together hold more than the
// limit, the one holding most is evicted: its connection is to answer 431 and
// close. An evicted head stops growing at once but counts until its
// connection has let go of it, which takes until its own thread next runs:
// so the bound holds however busy the threads are.
//
// Hold and Release take one lock; they run only on that slow path.
class HeadBudget {
 public:
  static constexpr std::size_t kDefaultLimit = std::size_t{64} << 20;

  // Holder is a connection as the budget sees it.
  class Holder {
   public:
    // Evict asks the connection, from any thread and with the budget's lock
    // held, to give up its head: it may only hand the work to its own thread.
    virtual void Evict() = 0;

   protected:
    ~Holder() = default;

   private:
    friend class HeadBudget;
    std::size_t held_ = 0;  // counted in the total
    bool listed_ = false;   // may still be evicted
    std::atomic<bool> evicted_{false};
  };

  explicit HeadBudget(std::size_t limit = kDefaultLimit) : limit_(limit) {}
  HeadBudget(const HeadBudget&) = delete;
  HeadBudget& operator=(const HeadBudget&) = delete;

  // Hold records that h's unfinished head holds bytes. It returns false when
  // h is evicted, now or before.
  bool Hold(Holder& h, std::size_t bytes);
  // Evicted tells whether h has been evicted since it last released its head.
  // It takes no lock: h's own thread asks it on every read of a long head.
  static bool Evicted(const Holder& h) { return h.evicted_.load(std::memory_order_relaxed); }
  // Release records that h's head is finished or abandoned.
  void Release(Holder& h);
  // Held is what unfinished heads hold together.
  std::size_t Held();

 private:
  std::mutex mu_;
  const std::size_t limit_;
  std::size_t total_ = 0;
  std::size_t leaving_ = 0;                           // of the total, what evicted heads hold
  std::set<std::pair<std::size_t, Holder*>> listed_;  // the largest last
};

}  // namespace httpd
