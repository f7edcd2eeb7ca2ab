/*
 * Parses four small WebDAV header values, each trimmed of surrounding blanks first. An empty
 * base::Error means success, and the result goes to the out parameter. Depth, Overwrite and
 * Lock-Token leave that parameter untouched on failure, whereas ParseTimeout clears its list at
 * the start.
 */
#include "dav/dav_headers.h"

#include <charconv>
#include <limits>

#include "base/ascii.h"

namespace dav {

base::Error ParseDepth(std::string_view value, Depth& out) {
  value = base::TrimBlanks(value);
  if (value == "0") {
    out = Depth::kZero;
  } else if (value == "1") {
    out = Depth::kOne;
  } else if (base::EqualFold(value, "infinity")) {
    out = Depth::kInfinity;
  } else {
    return base::Error("Depth must be 0, 1 or infinity");
  }
  return {};
}

base::Error ParseOverwrite(std::string_view value, bool& out) {
  value = base::TrimBlanks(value);
  if (value == "T" || value == "t") {
    out = true;
  } else if (value == "F" || value == "f") {
    out = false;
  } else {
    return base::Error("Overwrite must be T or F");
  }
  return {};
}

base::Error ParseTimeout(std::string_view value, std::vector<TimeoutWish>& out) {
  out.clear();
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view item = base::TrimBlanks(value.substr(0, comma));
    // Consumes the item together with its comma, or all that remains when there is no comma, so
    // the loop ends.
    value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    if (base::EqualFold(item, "Infinite")) {
      out.push_back({true, 0});
    } else if (item.size() > 7 && base::EqualFold(item.substr(0, 7), "Second-")) {
      const std::string_view digits = item.substr(7);
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // Every character must be a digit: "1x" stops at the x, and "-1" does not parse as unsigned.
      // A number too big for 64 bits still passes, since from_chars consumes all its digits. It
      // leaves n at 0 then, so the code below must look at ec as well as n.
      if (end != digits.data() + digits.size() ||
          (ec != std::errc() && ec != std::errc::result_out_of_range))
        continue;
      // Larger than 2^32 - 1 seconds is as good as infinite (RFC 4918 10.7).
      if (ec == std::errc::result_out_of_range || n > std::numeric_limits<std::uint32_t>::max()) {
        out.push_back({true, 0});
      } else {
        out.push_back({false, static_cast<std::uint32_t>(n)});
      }
    }
  }
  if (out.empty()) return base::Error("Timeout names no Second-N or Infinite");
  return {};
}

base::Error ParseLockToken(std::string_view value, std::string& token) {
  value = base::TrimBlanks(value);
  // The size test comes first, so front and back are never called on an empty value; it also
  // refuses "<>". The search within the outer brackets refuses nested brackets, blanks and tabs.
  if (value.size() < 3 || value.front() != '<' || value.back() != '>' ||
      value.substr(1, value.size() - 2).find_first_of("<> \t") != std::string_view::npos) {
    return base::Error("Lock-Token must be <token>");
  }
  token = std::string(value.substr(1, value.size() - 2));
  return {};
}

}  // namespace dav
