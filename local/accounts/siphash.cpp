/*
 * Computes a 16-byte keyed tag: the key sets up four state words, the message is mixed in as
 * 64-bit little-endian words, and two finalisations each give half the tag.
 */
#include "accounts/siphash.h"

#include <cstddef>

namespace accounts {
namespace {

// Starts at the highest byte, so the result is little-endian on any machine and p needs no
// alignment.
std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void store64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// b must be 1 to 63; at 0 the right shift would be by 64, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    rounds(2);
    v0 ^= m;
  }

  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }

  std::uint64_t sum() const { return v0 ^ v1 ^ v2 ^ v3; }
};

}  // namespace

SipTag SipHash128(const SipKey& key, std::string_view message) {
  const std::uint64_t k0 = load64(key.data());
  const std::uint64_t k1 = load64(key.data() + 8);
  // The 128-bit variant differs from the 64-bit one in v1's start and in the
  // two finalisation marks (0xee, then 0xdd).
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL ^ 0xee, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const std::uint8_t*>(message.data());
  const std::size_t n = message.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load64(p + i));
  // For 10 bytes, whole is 8: bytes 8 and 9 fill the low 16 bits and the length 10 the top byte.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = whole; i < n; ++i)
    last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
  s.compress(last);

  SipTag out;
  s.v2 ^= 0xee;
  s.rounds(4);
  store64(out.data(), s.sum());
  // The second half continues from the state the first left, so the order matters.
  s.v1 ^= 0xdd;
  s.rounds(4);
  store64(out.data() + 8, s.sum());
  return out;
}

}  // namespace accounts
