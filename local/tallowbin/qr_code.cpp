/*
 * Turns text into a grid of modules with libqrencode and draws that grid as terminal half blocks
 * or as an SVG path. Both drawings start from qrModules, so text it refuses gives an empty string
 * from either. QR_ENCODE and QR_FREE hide whether the library was linked or looked up at run time;
 * a null encoder means it is not there.
 */
#include "tallowbin/qr_code.h"

#include <string>

#ifdef TALLOWBIN_QR_DLOPEN
#include <dlfcn.h>
#endif

#include <qrencode.h>

namespace tallowbin {
namespace {

#ifdef TALLOWBIN_QR_DLOPEN
// The portable binary links no library but the C library's own, and Debian
// ships libqrencode shared only: it is taken from the machine at run time,
// where it is there.
struct Qrencode {
  decltype(&QRcode_encodeString8bit) encode = nullptr;
  decltype(&QRcode_free) release = nullptr;
  Qrencode() {
    // The handle is not closed, because the two pointers must stay valid for the life of the
    // process.
    void* lib = ::dlopen("libqrencode.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    encode = reinterpret_cast<decltype(encode)>(::dlsym(lib, "QRcode_encodeString8bit"));
    release = reinterpret_cast<decltype(release)>(::dlsym(lib, "QRcode_free"));
    // Without the release function no code could be freed, so one missing symbol disables both and
    // callers need to test encode alone.
    if (encode == nullptr || release == nullptr) encode = nullptr;
  }
};
const Qrencode& qrencode() {
  // Looked up once, on first use; a failed lookup is remembered too, until the process restarts.
  static const Qrencode lib;
  return lib;
}
#define QR_ENCODE qrencode().encode
#define QR_FREE qrencode().release
#else
#define QR_ENCODE &QRcode_encodeString8bit
#define QR_FREE &QRcode_free
#endif

constexpr int kTerminalQuiet = 2;
constexpr int kSvgQuiet = 4;

}  // namespace

std::optional<QrModules> qrModules(std::string_view text) {
  auto encode = QR_ENCODE;
  if (encode == nullptr) return std::nullopt;
  const std::string s(text);
  // The library's text is NUL-terminated: a NUL would cut it short.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  // Version 0 lets the library pick the smallest code that fits the text.
  QRcode* qr = encode(s.c_str(), 0, QR_ECLEVEL_M);
  if (qr == nullptr) return std::nullopt;
  QrModules rows(static_cast<std::size_t>(qr->width),
                 std::vector<bool>(static_cast<std::size_t>(qr->width)));
  for (int y = 0; y < qr->width; ++y) {
    for (int x = 0; x < qr->width; ++x) {
      // The data is one byte a module, row by row, and only the lowest bit tells dark from light.
      rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] =
          (qr->data[y * qr->width + x] & 1) != 0;
    }
  }
  (QR_FREE)(qr);
  return rows;
}

std::string qrTerminal(std::string_view text) {
  std::optional<QrModules> m = qrModules(text);
  if (!m) return "";
  const int n = static_cast<int>(m->size());
  auto light = [&](int x, int y) {
    // Anything outside the grid counts as light, which draws the quiet zone.
    if (x < 0 || y < 0 || x >= n || y >= n) return true;
    return !(*m)[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
  };
  std::string out;
  for (int y = -kTerminalQuiet; y < n + kTerminalQuiet; y += 2) {
    out += "\x1b[97;40m";  // bright white on black
    for (int x = -kTerminalQuiet; x < n + kTerminalQuiet; ++x) {
      const bool top = light(x, y);
      // With 21 modules the rows run from -2 to 22, which is 25, so the last of 13 lines has no
      // lower row and leaves that half to the background.
      const bool bottom = y + 1 < n + kTerminalQuiet && light(x, y + 1);
      out += top ? (bottom ? "\u2588" : "\u2580") : (bottom ? "\u2584" : " ");
    }
    out += "\x1b[0m\n";
  }
  return out;
}

std::string qrSvg(std::string_view text) {
  std::optional<QrModules> m = qrModules(text);
  if (!m) return "";
  const int n = static_cast<int>(m->size());
  const std::string side = std::to_string(n + 2 * kSvgQuiet);
  std::string path;
  // One rectangle a run of dark modules in a row.
  for (int y = 0; y < n; ++y) {
    const auto& row = (*m)[static_cast<std::size_t>(y)];
    for (int x = 0; x < n;) {
      if (!row[static_cast<std::size_t>(x)]) {
        ++x;
        continue;
      }
      int run = 0;
      while (x + run < n && row[static_cast<std::size_t>(x + run)]) ++run;
      // A run of 7 at the top left corner gives "M4 4h7v1h-7z", shifted by the quiet zone.
      path += "M" + std::to_string(x + kSvgQuiet) + " " + std::to_string(y + kSvgQuiet) + "h" +
              std::to_string(run) + "v1h-" + std::to_string(run) + "z";
      x += run;
    }
  }
  // The white rectangle covers the quiet zone as well, so the code does not depend on the page's
  // background.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " + side +
         "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR code\">"
         "<rect width=\"" +
         side + "\" height=\"" + side + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path +
         "\"/></svg>";
}

}  // namespace tallowbin
