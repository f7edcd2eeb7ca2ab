#pragma once

#include <cstdint>
#include <string>

namespace zip {

// Every number in a zip archive is little-endian.
inline void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

inline void Put32(std::string& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v & 0xffff));
  Put16(out, static_cast<std::uint16_t>(v >> 16));
}

inline void Put64(std::string& out, std::uint64_t v) {
  Put32(out, static_cast<std::uint32_t>(v & 0xffffffff));
  Put32(out, static_cast<std::uint32_t>(v >> 32));
}

// Saturate32 is v, or 0xffffffff (which points to the Zip64 extra) when v
// does not fit below it.
inline std::uint32_t Saturate32(std::uint64_t v) {
  return v >= 0xffffffff ? 0xffffffff : static_cast<std::uint32_t>(v);
}

inline constexpr std::uint16_t kVersionMadeBy = (3 << 8) | 63;  // Unix, APPNOTE 6.3
inline constexpr std::uint16_t kVersionDeflate = 20;
inline constexpr std::uint16_t kVersionZip64 = 45;
inline constexpr std::uint16_t kFlagDescriptor = 1 << 3;
inline constexpr std::uint16_t kFlagUtf8 = 1 << 11;
inline constexpr std::uint16_t kExtraZip64 = 0x0001;
inline constexpr std::uint16_t kExtraTimestamp = 0x5455;

}  // namespace zip
