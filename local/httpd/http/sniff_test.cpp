/*
 * Runs DetectContentType over a table of inputs, each paired with the type it must return, so a
 * new signature or exception needs just one more row. Besides plain signatures, the rows pin the
 * edges: empty input, leading whitespace, letter case, a tag cut off by the end of input, and
 * bytes past the sniffing limit.
 */
#include "httpd/http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace httpd {
namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* desc;
  // Owned and counted, since many signatures hold NUL bytes. A literal needs the s suffix to keep
  // them: without it the string is built from a pointer and ends at the first NUL.
  std::string data;
  std::string_view want;
};

TEST(DetectContentType, Table) {
  // Some literals are split because a hex escape takes every hex digit after it: "\x18ftyp" would
  // read the f as part of the number. The number before ftyp is the box length: 0x18 is 24, made
  // of length, ftyp, brand, version and two more brands, 4 bytes each. The last row puts \x01 at
  // index 512, the first byte past the limit.
  const SniffCase cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"plain text", "404 page not found\n", "text/plain; charset=utf-8"},
      {"binary byte", "abc\x01", "application/octet-stream"},
      {"escape byte is text", "abc\x1B[0m", "text/plain; charset=utf-8"},
      {"html after whitespace", "\n      <head>\n<title>x</title>", "text/html; charset=utf-8"},
      {"doctype any case", "<!doctype html><p>", "text/html; charset=utf-8"},
      {"html upper", "<HTML>", "text/html; charset=utf-8"},
      {"tag followed by space", "<a href=\"x\">", "text/html; charset=utf-8"},
      {"tag not terminated", "<Bob>", "text/plain; charset=utf-8"},
      {"tag at end of input", "<p", "text/plain; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"pre is not a signature", "<pre>\n</pre>\n", "text/plain; charset=utf-8"},
      {"xml", " <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.4\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00", "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"gif", "GIF89a\x01\x00", "image/gif"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"bmp", "BM\x00\x00"s, "image/bmp"},
      {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"avi",
       "RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"mp3 id3", "ID3\x03\x00", "audio/mpeg"},
      {"webm", "\x1A\x45\xDF\xA3\x01", "video/webm"},
      {"mp4",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"mp4 compatible brand",
       "\x00\x00\x00\x18"
       "ftypisom\x00\x00\x02\x00iso2mp41"s,
       "video/mp4"},
      {"ftyp without mp4 brand",
       "\x00\x00\x00\x14"
       "ftypqt  \x00\x00\x00\x00qt  "s,
       "application/octet-stream"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"otf", "OTTO\x00\x10"s, "font/otf"},
      {"font collection", "ttcf\x00\x01"s, "font/collection"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
      {"binary past 512 bytes is ignored", std::string(512, 'a') + "\x01",
       "text/plain; charset=utf-8"},
  };
  for (const SniffCase& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and desc tells which row failed.
    EXPECT_EQ(DetectContentType(c.data), c.want) << c.desc;
  }
}

}  // namespace
}  // namespace httpd
