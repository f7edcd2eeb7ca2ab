#include "base/quote.h"

// Placeholder until the settings library lands its implementation.
namespace base {
std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }
}  // namespace base
