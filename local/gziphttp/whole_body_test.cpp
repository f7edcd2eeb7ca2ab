#include "gziphttp/whole_body.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <iterator>
#include <string>

#include "gziphttp/gunzip_test_util.h"
#include "gziphttp/sample_bodies_test_util.h"

namespace gziphttp {
namespace {

using testutil::Gunzip;
using testutil::RandomBytes;
using testutil::TextBytes;

// zlibLevel6Size is the size of the member gzip -6 makes of body.
std::size_t zlibLevel6Size(const std::string& body) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, body.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  std::size_t n = zs.total_out;
  deflateEnd(&zs);
  return n;
}

// Sizes on either side of what deflate and the stored blocks turn on: its
// window (32 KiB), a stored block's most (65535), the incompressibility
// probe's least (16 KiB), and the largest body compressed whole.
TEST(GzipWhole, DecodesToTheBodyAtEverySize) {
  for (std::size_t n : {0, 1, 2, 511, 4096, 16383, 16384, 32767, 32768, 32769, 65535, 65536, 65537,
                        200000, 1 << 20}) {
    for (bool noise : {false, true}) {
      const std::string body = noise ? RandomBytes(n, static_cast<unsigned>(n)) : TextBytes(n);
      std::string member;
      ASSERT_FALSE(GzipWhole(body, member)) << n;
      EXPECT_EQ(member.substr(0, sizeof kMemberHeader),
                std::string(kMemberHeader, sizeof kMemberHeader));
      std::string back;
      base::Error err = Gunzip(member, back);
      ASSERT_FALSE(err) << n << (noise ? " noise: " : " text: ") << err.Text();
      EXPECT_EQ(back, body) << n << (noise ? " noise" : " text");
      // Noise costs no more than its stored blocks' framing.
      if (noise) {
        EXPECT_LE(member.size(), n + 18 + 5 * (n / 65535 + 1)) << n;
      }
    }
  }
}

// wordCycle is text that repeats with a long period, as bench/run.py's
// text1m.txt does: where libdeflate's own level 6 falls 3 % behind zlib's.
std::string wordCycle(std::size_t n) {
  const char* words[] = {"the", "quick", "brown",   "fox",  "jumps", "over", "a",     "lazy",
                         "dog", "while", "servers", "send", "files", "to",   "phones"};
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) {
    s += std::to_string(10000000 + i);
    for (std::size_t k = 0; k < 12; ++k) (s += ' ') += words[(i * 7 + k) % std::size(words)];
    s += '\n';
  }
  s.resize(n);
  return s;
}

TEST(GzipWhole, SizeWithinOnePercentOfGzip6) {
  for (std::size_t n : {4096, 65536, 1 << 20}) {
    for (const std::string& body : {TextBytes(n), wordCycle(n)}) {
      std::string member;
      ASSERT_FALSE(GzipWhole(body, member));
      EXPECT_LE(static_cast<double>(member.size()),
                1.01 * static_cast<double>(zlibLevel6Size(body)))
          << n << ": " << body.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace gziphttp
