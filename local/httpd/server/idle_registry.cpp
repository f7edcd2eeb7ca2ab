/*
 * Frees descriptors by closing idle connections. Each Loop links its entries in an intrusive list
 * from oldest_ to newest_, so adding, removing and finding the longest idle take the same few
 * steps at any length. ReclaimIdle tries CloseOldest on its own list, and only when that closes
 * nothing does AskAnother post a CloseOldest to another loop's io_context. Apart from that post,
 * loops share changing state only through atomics and the log counters under logMu_.
 */
#include "httpd/server/idle_registry.h"

#include <algorithm>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/errno_text.h"
#include "base/log.h"

namespace httpd {

void IdleRegistry::Entry::LeaveIdle() {
  if (loop_ != nullptr) loop_->Remove(*this);
}

IdleRegistry::Loop::Loop(IdleRegistry& registry, boost::asio::io_context& ioc)
    : registry_(registry), ioc_(ioc) {}

void IdleRegistry::Loop::Add(Entry& e) {
  // An entry already listed is unlinked first, or its old neighbours would keep pointing at it.
  if (e.loop_ != nullptr) e.LeaveIdle();
  e.loop_ = this;
  e.prev_ = newest_;
  e.next_ = nullptr;
  if (newest_ != nullptr) {
    newest_->next_ = &e;
  } else {
    oldest_ = &e;
  }
  newest_ = &e;
  // A plain load and store is enough: only the loop's own thread writes size_.
  size_.store(size_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// e must be on this list. At either end, where a neighbour is missing, oldest_ or newest_ is moved
// instead.
void IdleRegistry::Loop::Remove(Entry& e) {
  (e.prev_ != nullptr ? e.prev_->next_ : oldest_) = e.next_;
  (e.next_ != nullptr ? e.next_->prev_ : newest_) = e.prev_;
  e.prev_ = e.next_ = nullptr;
  e.loop_ = nullptr;
  size_.store(size_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

std::size_t IdleRegistry::Loop::CloseOldest(int err) {
  registry_.SetShort(true);
  // 1600 idle give 100; 100 give 6, raised to 8; 3 give just 3.
  const std::size_t batch = std::min(Size(), std::clamp<std::size_t>(Size() / 16, 8, 256));
  std::size_t closed = 0;
  for (std::size_t i = 0; i < batch && oldest_ != nullptr; ++i) {
    Entry& e = *oldest_;
    // An entry that then refuses to close stays unlisted and still uses up a turn of the batch.
    Remove(e);
    // It may go with this call: touch it no more.
    if (e.CloseIdle()) ++closed;
  }
  if (closed > 0) registry_.NoteClosed(closed, err);
  return closed;
}

bool IdleRegistry::Loop::AskAnother(int err) {
  Loop* most = nullptr;
  for (auto& l : registry_.loops_) {
    if (l.get() != this && l->Size() > 0 && (most == nullptr || l->Size() > most->Size())) {
      most = l.get();
    }
  }
  if (most == nullptr) return false;
  // One request on its way is enough; the asking loop tries again shortly.
  if (!most->asked_.exchange(true, std::memory_order_relaxed)) {
    boost::asio::post(most->ioc_, [most, err] {
      // Cleared before closing, so a request made meanwhile posts a new batch.
      most->asked_.store(false, std::memory_order_relaxed);
      most->CloseOldest(err);
    });
  }
  return true;
}

void IdleRegistry::Loop::BindToThisThread() { BindIdleReclaimer(this); }

IdleRegistry::IdleRegistry(const std::vector<boost::asio::io_context*>& loops) {
  for (auto* ioc : loops) loops_.push_back(std::make_unique<Loop>(*this, *ioc));
}

void IdleRegistry::NoteClosed(std::size_t n, int err) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::steady_clock::now();
  std::size_t total = 0;
  {
    std::lock_guard lock(logMu_);
    unlogged_ += n;
    // A count held back here stays in unlogged_ and joins the next line.
    if (lastLine_ != std::chrono::steady_clock::time_point{} && now - lastLine_ < 1s) return;
    lastLine_ = now;
    total = std::exchange(unlogged_, 0);
  }
  base::Log("http: " + base::ErrnoText(err) + ": closed " + std::to_string(total) +
            (total == 1 ? " idle connection" : " idle connections") + ", the longest idle first");
}

std::size_t IdleRegistry::Loop::ReclaimIdle(int err) {
  const std::size_t closed = CloseOldest(err);
  if (closed == 0) AskAnother(err);
  return closed;
}

}  // namespace httpd
