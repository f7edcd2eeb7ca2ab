#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace accounts {

// SipHash-2-4 with its 128-bit output: a keyed hash, small enough to carry
// here, whose outputs cannot be predicted or collided on purpose without the
// key. The credential cache keys its entries with it.
using SipKey = std::array<std::uint8_t, 16>;
using SipTag = std::array<std::uint8_t, 16>;

SipTag SipHash128(const SipKey& key, std::string_view message);

}  // namespace accounts
