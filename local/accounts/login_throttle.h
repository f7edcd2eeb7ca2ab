#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace accounts {

// LoginThrottle slows down guessing: after kFailures failed checks from one
// address within kWindow, that address is refused for kBlock, and no hash is
// computed for it meanwhile. The caller answers a refusal with 429 and
// Retry-After. Time is passed in, so that tests need no sleeps. The table is
// capped at kAddresses; when it is full, the address that failed longest ago
// goes. Safe from several threads at once.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFailures = 10;
  static constexpr Clock::duration kWindow = std::chrono::minutes(1);
  static constexpr Clock::duration kBlock = std::chrono::minutes(1);
  static constexpr std::size_t kAddresses = 8192;

  struct Decision {
    bool refused = false;
    std::chrono::seconds retryAfter{0};  // when refused: whole seconds, at least 1
    bool log = false;                    // the first refusal of this block: log it, once
  };

  LoginThrottle() = default;
  explicit LoginThrottle(std::size_t capacity) : capacity_(capacity) {}

  // Check tells whether a request with credentials from address must be
  // refused at now, before any hash is computed.
  Decision Check(std::string_view address, Clock::time_point now);

  // Failed notes a failed check from address at now.
  void Failed(std::string_view address, Clock::time_point now);

  std::size_t Size();

 private:
  struct Entry {
    std::string address;
    std::vector<Clock::time_point> failures;  // the last kFailures at most, oldest first
    Clock::time_point blockedUntil{};
    bool logged = false;
  };
  using Order = std::list<Entry>;

  bool stale(const Entry& e, Clock::time_point now) const;

  const std::size_t capacity_ = kAddresses;
  std::mutex mu_;
  Order byLastFailure_;  // least recent first
  std::unordered_map<std::string_view, Order::iterator>
      byAddress_;  // views of the entries' addresses
};

}  // namespace accounts
