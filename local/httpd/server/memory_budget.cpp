#include "httpd/server/memory_budget.h"

#include <algorithm>
#include <iterator>

#include "httpd/server/memory_trim.h"

namespace httpd {

namespace {

// A total that rose past this before it fell to 0 is worth a trim.
constexpr std::size_t kTrimAfter = std::size_t{16} << 20;

}  // namespace

bool MemoryBudget::HoldIfRoom(Holder& h, std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (h.evicted_.load(std::memory_order_relaxed)) return false;
  if (bytes > h.held_ && total_ - h.held_ + bytes > limit_) return false;
  return holdLocked(h, bytes);
}

bool MemoryBudget::Hold(Holder& h, std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (h.evicted_.load(std::memory_order_relaxed)) return false;
  return holdLocked(h, bytes);
}

bool MemoryBudget::holdLocked(Holder& h, std::size_t bytes) {
  if (h.listed_) listed_.erase({h.held_, &h});
  total_ = total_ - h.held_ + bytes;
  peak_ = std::max(peak_, total_);
  h.held_ = bytes;
  h.listed_ = true;
  listed_.emplace(bytes, &h);
  if (total_ > limit_) {
    // Over the limit by the live holders: the largest goes. Over only by those
    // already on their way out: the one asking for more goes, rather than a
    // third party for memory that is about to be free.
    Holder& victim = total_ - leaving_ > limit_ ? *std::prev(listed_.end())->second : h;
    listed_.erase({victim.held_, &victim});
    victim.listed_ = false;
    leaving_ += victim.held_;
    victim.evicted_.store(true, std::memory_order_relaxed);
    if (&victim != &h) victim.Evict();
  }
  return !h.evicted_.load(std::memory_order_relaxed);
}

void MemoryBudget::Release(Holder& h) {
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    if (h.listed_) {
      listed_.erase({h.held_, &h});
    } else {
      leaving_ -= h.held_;
    }
    total_ -= h.held_;
    h.held_ = 0;
    h.listed_ = false;
    h.evicted_.store(false, std::memory_order_relaxed);
    if (total_ == 0) {
      trim = peak_ >= kTrimAfter;
      peak_ = 0;
    }
  }
  if (trim) RequestTrim();
}

std::size_t MemoryBudget::Held() {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace httpd
