#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "httpd/core/reclaim_idle.h"

namespace boost::asio {
class io_context;
}

namespace httpd {

// IdleRegistry keeps, for each serving loop, the connections that wait for
// their next request with nothing of it received, longest idle first. When the
// process runs out of descriptors (an accept4 or an open fails with EMFILE or
// ENFILE), the longest idle ones are closed to make room: a keep-alive client
// that sends nothing more must not lock out a new one, and an idle
// connection's client loses nothing it sent. A connection that has received
// part of a request is never listed, so never closed this way. Keep-alive
// stays unlimited in time: only descriptor pressure closes anyone.
//
// A connection stays on its loop's thread for its whole life, so each loop's
// list is touched only by that thread and needs no lock. Another loop that
// runs short asks for connections through a post to the loop that holds them.
class IdleRegistry {
 public:
  class Loop;

  // Entry is an idle connection as the registry sees it: a node of its loop's
  // list, which it leaves by itself when it goes.
  class Entry {
   public:
    // CloseIdle closes the connection at once, on its loop's thread. It is
    // false when input has arrived after all: that connection stays open.
    virtual bool CloseIdle() = 0;
    // LeaveIdle takes the entry off its list, if it is on one.
    void LeaveIdle();

   protected:
    Entry() = default;
    ~Entry() { LeaveIdle(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    friend class Loop;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    Loop* loop_ = nullptr;  // the list it is on; null when on none
  };

  // Loop is one serving loop's list. All of it runs on that loop's thread
  // except Size, which others read to pick whom to ask.
  class Loop final : public IdleReclaimer {
   public:
    Loop(IdleRegistry& registry, boost::asio::io_context& ioc);
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Add puts e at the end of the list, as the most recently idle.
    void Add(Entry& e);
    std::size_t Size() const { return size_.load(std::memory_order_relaxed); }
    // CloseOldest closes a batch of the longest idle connections (a sixteenth
    // of them, at least 8 and at most 256, so that one shortage does not cost
    // a failed call per descriptor), logs it on behalf of err, the errno that
    // ran short, and gives how many it closed. Descriptors are Short from
    // then on.
    std::size_t CloseOldest(int err);
    // AskAnother asks the loop with the most idle connections, other than
    // this one, to close a batch of them, and is false when no other loop has
    // any. The descriptors come free soon after, not at once.
    bool AskAnother(int err);
    // BindToThisThread makes this loop the one ReclaimIdleConnections uses on
    // the calling thread.
    void BindToThisThread();
    // ReclaimIdle closes a batch (CloseOldest), or when this loop has none
    // asks another (AskAnother), and gives how many it closed.
    std::size_t ReclaimIdle(int err) override;

   private:
    friend class Entry;
    void Remove(Entry& e);

    IdleRegistry& registry_;
    boost::asio::io_context& ioc_;
    Entry* oldest_ = nullptr;
    Entry* newest_ = nullptr;
    std::atomic<std::size_t> size_{0};
    std::atomic<bool> asked_{false};  // a request from another loop is on its way
  };

  // The registry has one Loop for each of loops, in that order; they must
  // outlive it, and it must outlive every connection listed in it.
  explicit IdleRegistry(const std::vector<boost::asio::io_context*>& loops);
  IdleRegistry(const IdleRegistry&) = delete;
  IdleRegistry& operator=(const IdleRegistry&) = delete;

  Loop& At(std::size_t i) { return *loops_[i]; }

  // Short tells whether descriptors ran out (any loop closed or asked for
  // idle connections) since a check last found plenty free. While they are
  // short, each accept checks that a few are left for its request.
  bool Short() const { return short_.load(std::memory_order_relaxed); }
  void SetShort(bool s) { short_.store(s, std::memory_order_relaxed); }

 private:
  // NoteClosed logs that n connections were closed for err, in one line a
  // second at most: a shortage that lasts closes connections by the thousand.
  void NoteClosed(std::size_t n, int err);

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<bool> short_{false};
  std::mutex logMu_;
  std::chrono::steady_clock::time_point lastLine_{};
  std::size_t unlogged_ = 0;  // closed since the last line
};

}  // namespace httpd
