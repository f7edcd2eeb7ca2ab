/*
 * Guesses a media type from the first bytes of some content. HTML and XML are tried first, on the
 * text after leading whitespace; the signature table and the mp4 check then look at the data from
 * its very first byte. If nothing matches, a scan for control bytes decides between a generic
 * binary type and plain text.
 */
#include "httpd/http/sniff.h"

#include <cstddef>
#include <cstdint>

namespace httpd {
namespace {

constexpr std::size_t kSniffLen = 512;

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::string_view SkipWhitespace(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && IsWhitespace(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// substr shortens to what is there, so data shorter than sig compares unequal instead of being
// read past its end.
bool HasPrefix(std::string_view d, std::string_view sig) { return d.substr(0, sig.size()) == sig; }

// MatchesMasked compares sig with d at offset, where '?' in sig accepts any byte.
bool MatchesMasked(std::string_view d, std::size_t offset, std::string_view sig) {
  if (d.size() < offset + sig.size()) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    if (sig[i] != '?' && d[offset + i] != sig[i]) return false;
  }
  return true;
}

// An HTML signature matches case-insensitively after leading whitespace and must
// be followed by a tag-terminating byte, so "<Bob" is not "<B".
bool MatchesHtml(std::string_view d, std::string_view sig) {
  // The extra byte is the terminator read below, so a bare "<html" at the end of the data does not
  // match.
  if (d.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    char c = d[i];
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). This is done only where the signature
    // has a letter, so other characters must match exactly.
    if (sig[i] >= 'A' && sig[i] <= 'Z') c = static_cast<char>(c & 0xDF);
    if (c != sig[i]) return false;
  }
  char term = d[sig.size()];
  return term == ' ' || term == '>';
}

// An ISO base media file whose "ftyp" box names an mp4 brand.
bool IsMp4(std::string_view d) {
  if (d.size() < 12) return false;
  auto b = [&](std::size_t i) {
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended into the
    // upper bits.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i]));
  };
  std::uint32_t boxSize = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  // The whole box must be present. As the caller cuts the data to 512 bytes, a box that claims
  // more is rejected.
  if (boxSize < 12 || d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // With a box size of 24 the offsets 8, 16 and 20 are compared. Three letters are enough, so
  // "mp41" and "mp42" both match.
  for (std::size_t off = 8; off + 3 <= boxSize; off += 4) {
    if (off == 12) continue;  // the minor version, not a brand
    if (d.substr(off, 3) == "mp4") return true;
  }
  return false;
}

bool IsBinaryByte(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) are left out because they occur
  // in text. Bytes from 0x80 up are not binary either, so UTF-8 passes as text.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// The table uses sv literals because many signatures hold NUL bytes, at which a view built from a
// plain char pointer would end.
struct Signature {
  std::string_view bytes;  // '?' stands for any byte
  std::string_view type;
};

using namespace std::string_view_literals;

// Exact (masked) signatures at the start of the content, checked in this order.
constexpr Signature kSignatures[] = {
    {"%PDF-"sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, "application/postscript"sv},
    {"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
    // Images.
    {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    {"BM"sv, "image/bmp"sv},
    {"GIF87a"sv, "image/gif"sv},
    {"GIF89a"sv, "image/gif"sv},
    {"RIFF????WEBPVP"sv, "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, "image/jpeg"sv},
    // Audio and video.
    {"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
    {"FORM????AIFF"sv, "audio/aiff"sv},
    {"ID3"sv, "audio/mpeg"sv},
    {"OggS\x00"sv, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    {"RIFF????AVI "sv, "video/avi"sv},
    {"RIFF????WAVE"sv, "audio/wave"sv},
    // Fonts.
    {"\x00\x01\x00\x00"sv, "font/ttf"sv},
    {"OTTO"sv, "font/otf"sv},
    {"ttcf"sv, "font/collection"sv},
    {"wOFF"sv, "font/woff"sv},
    {"wOF2"sv, "font/woff2"sv},
    // Archives.
    {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    {"\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

// Short entries such as "<B" cannot shadow "<BODY", since the terminator must follow directly; all
// entries give the same type, so their order does not matter.
constexpr std::string_view kHtmlSignatures[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  std::string_view text = SkipWhitespace(data);
  for (std::string_view sig : kHtmlSignatures) {
    if (MatchesHtml(text, sig)) return "text/html; charset=utf-8";
  }
  if (HasPrefix(text, "<?xml")) return "text/xml; charset=utf-8";

  for (const Signature& s : kSignatures) {
    if (MatchesMasked(data, 0, s.bytes)) return s.type;
  }
  if (IsMp4(data)) return "video/mp4";

  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  // Empty data also ends here: no signature matches and the scan has nothing to look at.
  return "text/plain; charset=utf-8";
}

}  // namespace httpd
