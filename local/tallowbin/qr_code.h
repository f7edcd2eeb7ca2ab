#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowbin {

// QrModules is a QR code (libqrencode, error correction level M, byte mode)
// as rows of modules, true for dark, without the quiet zone around it.
using QrModules = std::vector<std::vector<bool>>;

// qrModules encodes text; none when it cannot be encoded (too long, or, in
// the portable build, no libqrencode on the machine).
std::optional<QrModules> qrModules(std::string_view text);

// qrTerminal draws the QR code of text for a terminal, two rows of modules a
// line in Unicode half blocks, with a quiet zone of two modules. It sets its
// own colours (ANSI: light blocks on a dark ground), so that it scans the
// same on light and dark terminals; "" when text cannot be encoded.
std::string qrTerminal(std::string_view text);

// qrSvg is the QR code of text as an inline SVG element, one module a unit of
// its viewBox (quiet zone of four), dark on white, with crisp edges; "" when
// text cannot be encoded.
std::string qrSvg(std::string_view text);

}  // namespace tallowbin
