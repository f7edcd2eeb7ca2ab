// A body written to the compressing stream in pieces of any sizes inflates
// back to exactly that body, whatever the block size and the point where the
// single stream hands over to blocks.
//
// Input: three bytes of tuning (block size, single-stream limit, blocks in
// flight), then pieces. A piece is a byte whose low two bits say what it
// writes and a length byte: 0 that many bytes of the input, 1 that many times
// 64 pseudo-random bytes, 2 that many times 64 bytes copied from the body so
// far (long matches), 3 an empty write.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "gziphttp/gunzip_test_util.h"
#include "gziphttp/gzip_stream.h"
#include "httpd/http/response_recorder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static constexpr std::size_t kBlockSizes[] = {1,     2,     3,     100,   4096,
                                                40000, 65535, 65536, 70000, 140000};
  static constexpr std::size_t kLimits[] = {0, 1, 10, 1000, 100000};
  gziphttp::GzipTuning tuning;
  tuning.blockSize = kBlockSizes[data[0] % std::size(kBlockSizes)];
  tuning.smallLimit = kLimits[data[1] % std::size(kLimits)];
  tuning.inFlight = 1 + data[2] % 4;
  std::string_view in(reinterpret_cast<const char*>(data) + 3, size - 3);

  httpd::ResponseRecorder rec;
  gziphttp::GzipStream gz(rec, nullptr, tuning);
  std::string body;
  std::mt19937 gen(data[0]);
  std::string piece;
  // Tiny blocks cost a deflate call per byte or so: fewer of them.
  const std::size_t cap = tuning.blockSize < 1000 ? 16384 : (1u << 19);
  while (in.size() >= 2 && body.size() < cap) {
    unsigned kind = static_cast<unsigned char>(in[0]) & 3;
    std::size_t len = static_cast<unsigned char>(in[1]);
    in.remove_prefix(2);
    piece.clear();
    if (kind == 0) {
      piece = in.substr(0, len);
      in.remove_prefix(piece.size());
    } else if (kind == 1) {
      for (std::size_t i = 0; i < len * 64; ++i) piece += static_cast<char>(gen());
    } else if (kind == 2 && !body.empty()) {
      std::size_t from = gen() % body.size();
      for (std::size_t i = 0; i < len * 64; ++i) piece += body[(from + i) % body.size()];
    }
    httpd::WriteResult r = gz.Write(piece);
    FUZZ_CHECK(!r.err && r.n == piece.size());
    body += piece;
  }
  FUZZ_CHECK(!gz.Close());
  std::string out;
  FUZZ_CHECK(!gziphttp::testutil::Gunzip(rec.Body(), out));
  FUZZ_CHECK(out == body);
  return 0;
}
