// Input: a Content-Type line, one byte that seeds the piece sizes, then the
// body. In the body "\xfe\xfe" K C stands for (K+1)*512 bytes C, so that short
// inputs reach parts and header blocks larger than the reader's buffer.
//
// The body is read twice: handed over in one piece and read with one large
// buffer, then handed over and read in random pieces. Both readings see the
// same parts, bytes and errors, and a part ends without error only where a
// delimiter follows its content in the body.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "httpd/form/multipart_reader.h"
#include "httpd/testing/piece_body_reader.h"

namespace {

constexpr std::size_t kMaxBody = 1 << 20;

std::string Expand(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size() && out.size() < kMaxBody; ++i) {
    if (s.substr(i, 2) == "\xfe\xfe" && i + 3 < s.size()) {
      out.append((static_cast<unsigned char>(s[i + 2]) + 1) * std::size_t{512}, s[i + 3]);
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Sizes gives piece sizes: mostly a few bytes, sometimes thousands or more.
struct Sizes {
  std::uint32_t state;
  std::size_t operator()() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    switch (state % 4) {
      case 0:
        return 1 + (state >> 8) % 8;
      case 1:
        return 1 + (state >> 8) % 200;
      case 2:
        return 1 + (state >> 8) % 5000;
      default:
        return 1 + (state >> 8) % 200000;
    }
  }
};

class RandomPieceReader : public httpd::BodyReader {
 public:
  RandomPieceReader(std::string_view data, Sizes sizes, base::Error endErr)
      : data_(data), sizes_(sizes), endErr_(std::move(endErr)) {}
  httpd::ReadResult Read(std::span<char> buf) override {
    std::size_t n = std::min({buf.size(), data_.size(), sizes_()});
    if (n == 0) return {0, endErr_};
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return {n, {}};
  }

 private:
  std::string_view data_;
  Sizes sizes_;
  base::Error endErr_;
};

// Delimited tells whether content, at or after from, is followed in body by a
// delimiter (a line end, "--" boundary and "--", a blank or a line end), and
// moves from past the first one. Only the content's last bytes are compared,
// which keeps the search linear.
bool Delimited(std::string_view body, std::size_t& from, std::string_view content,
               const std::string& boundary) {
  const std::string_view tail =
      content.substr(content.size() - std::min<std::size_t>(content.size(), 32));
  const std::size_t start = from;
  std::size_t first = std::string_view::npos;
  for (const std::string_view end : {"\n--", "\r\n--", "--"}) {
    if (end == "--" && !content.empty()) continue;
    const std::string needle = std::string(tail) + std::string(end) + boundary;
    for (std::size_t at = body.find(needle, start); at < first; at = body.find(needle, at + 1)) {
      std::string_view after = body.substr(at + needle.size(), 2);
      if (after == "--" || (!after.empty() &&
                            std::string_view(" \t\r\n").find(after[0]) != std::string_view::npos)) {
        first = at;
        from = at + needle.size();
        break;
      }
    }
  }
  return first != std::string_view::npos;
}

// Walk reads every part of body, asking for readSize() bytes a Read, and
// returns what it saw; with check, it tests where each part ended.
std::string Walk(httpd::BodyReader& body, const std::string& boundary,
                 const std::function<std::size_t()>& readSize, std::string_view whole, bool check) {
  httpd::MultipartReader reader(body, boundary);
  std::string seen;
  std::vector<char> buf;
  std::size_t delimSearch = 0;
  while (true) {
    httpd::MultipartPart* part = nullptr;
    if (base::Error err = reader.NextPart(part)) {
      httpd::MultipartPart* again = nullptr;
      FUZZ_CHECK(reader.NextPart(again).Text() == err.Text() && again == nullptr);
      return seen + "error " + err.Text();
    }
    if (part == nullptr) return seen + "closed";
    for (const auto& [name, value] : part->Header().Fields()) seen += name + ": " + value + "\n";
    seen += "name " + part->FormName() + "\nfile " + std::to_string(part->HasFileName()) + " " +
            part->FileName() + "\n";
    std::string content;
    while (true) {
      buf.resize(readSize());
      httpd::ReadResult r = part->Read(buf);
      FUZZ_CHECK(r.n <= buf.size());
      content.append(buf.data(), r.n);
      if (r.err) {
        seen += content + "\nread error " + r.err.Text() + "\n";
        break;
      }
      if (r.n == 0) {
        if (check) FUZZ_CHECK(Delimited(whole, delimSearch, content, boundary));
        seen += content + "\nend\n";
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos || nl + 1 >= in.size()) return 0;
  std::string boundary;
  if (httpd::MultipartBoundary(in.substr(0, nl), boundary)) return 0;
  const unsigned char seed = static_cast<unsigned char>(in[nl + 1]);
  const std::string body = Expand(in.substr(nl + 2));
  // A seed with the high bit set ends the body with a broken connection.
  const base::Error endErr = seed & 0x80 ? base::Error("connection reset") : base::Error();

  httpd::PieceBodyReader whole(body, body.size(), endErr);
  std::string once = Walk(
      whole, boundary, [&] { return body.size() + 1; }, body, true);

  RandomPieceReader pieces(body, Sizes{seed * 2654435761u + 1}, endErr);
  Sizes readSizes{seed * 40503u + 7};
  std::string piecewise = Walk(pieces, boundary, readSizes, body, false);
  FUZZ_CHECK(once == piecewise);
  return 0;
}
