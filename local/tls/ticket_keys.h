#pragma once

#include <array>
#include <ctime>
#include <mutex>
#include <optional>

namespace tls {

// TicketKeys are the keys that seal session tickets, made anew every
// lifetime. OpenSSL's own ticket keys never change while a context lives, so
// whoever learns them could open every TLS 1.2 session resumed since start-up;
// rotating bounds that to the last two lifetimes. A ticket sealed with the
// previous key still opens (and is sealed again with the current one), so a
// client that resumes within the lifetime always can. Safe from several
// threads at once.
class TicketKeys {
 public:
  struct Key {
    std::array<unsigned char, 16> name{};
    std::array<unsigned char, 32> aes{};   // AES-256-CBC, as OpenSSL's own tickets
    std::array<unsigned char, 32> hmac{};  // HMAC-SHA256
    std::time_t made = 0;
  };
  enum class Found { kNone, kCurrent, kPrevious };

  explicit TicketKeys(std::time_t lifetime) : lifetime_(lifetime) {}

  // ForSealing is the current key at now, made when there is none or it is
  // older than the lifetime. False when no random bytes could be had.
  bool ForSealing(std::time_t now, Key& out);

  // ForOpening finds the key called name among the current and the previous.
  Found ForOpening(const unsigned char* name, std::time_t now, Key& out);

 private:
  void rotate(std::time_t now);  // with mu_ held

  const std::time_t lifetime_;
  std::mutex mu_;
  std::optional<Key> current_;
  std::optional<Key> previous_;
};

}  // namespace tls
