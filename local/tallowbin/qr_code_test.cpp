// The QR codes are read back by a decoder people use (zbarimg), from a
// picture of the modules, of the terminal's half blocks and of the SVG's
// rectangles, so that each drawing is checked for what a camera would see.
#include "tallowbin/qr_code.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpd/testing/temp_dir.h"

namespace tallowbin {
namespace {

using Picture = std::vector<std::vector<bool>>;  // true: dark

bool inCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// decode writes pic as a PGM, four pixels a module, and gives what zbarimg reads.
std::string decode(const Picture& pic, const std::string& dir) {
  const std::string file = dir + "/qr.pgm";
  {
    constexpr int kScale = 4;
    std::ofstream out(file, std::ios::binary);
    out << "P5\n" << pic[0].size() * kScale << " " << pic.size() * kScale << "\n255\n";
    for (const auto& row : pic) {
      for (int k = 0; k < kScale; ++k) {
        for (bool dark : row) {
          for (int j = 0; j < kScale; ++j) out.put(dark ? '\0' : '\xff');
        }
      }
    }
  }
  std::string text;
  FILE* p = ::popen(("zbarimg --quiet --raw '" + file + "' 2>/dev/null").c_str(), "r");
  char buf[4096];
  for (std::size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
    text.append(buf, n);
  }
  if (p != nullptr) ::pclose(p);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// fromTerminal takes the picture back out of the half blocks: a light
// glyph half is a light module.
Picture fromTerminal(const std::string& drawing) {
  Picture pic;
  std::size_t pos = 0;
  while (pos < drawing.size()) {
    std::size_t nl = drawing.find('\n', pos);
    std::string line = drawing.substr(pos, nl - pos);
    pos = nl + 1;
    EXPECT_TRUE(line.starts_with("\x1b[97;40m")) << "colours set on every line";
    EXPECT_TRUE(line.ends_with("\x1b[0m")) << "and reset";
    line = line.substr(8, line.size() - 12);
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(true);
        bottom.push_back(true);
        ++i;
        continue;
      }
      const std::string g = line.substr(i, 3);
      top.push_back(!(g == "\u2588" || g == "\u2580"));
      bottom.push_back(!(g == "\u2588" || g == "\u2584"));
      i += 3;
    }
    pic.push_back(top);
    pic.push_back(bottom);
  }
  return pic;
}

// fromSvg paints the SVG's runs ("Mx yhNv1h-Nz") onto a light square.
Picture fromSvg(const std::string& svg) {
  const std::size_t vb = svg.find("viewBox=\"0 0 ");
  EXPECT_NE(vb, std::string::npos);
  const int side = std::stoi(svg.substr(vb + 13));
  Picture pic(static_cast<std::size_t>(side), std::vector<bool>(static_cast<std::size_t>(side)));
  const std::size_t d = svg.find(" d=\"");
  std::string path = svg.substr(d + 4, svg.find('"', d + 4) - d - 4);
  int x, y, run, back;
  const char* p = path.c_str();
  int used = 0;
  while (std::sscanf(p, "M%d %dh%dv1h-%dz%n", &x, &y, &run, &back, &used) == 4) {
    EXPECT_EQ(run, back);
    for (int i = 0; i < run; ++i)
      pic[static_cast<std::size_t>(y)][static_cast<std::size_t>(x + i)] = true;
    p += used;
  }
  EXPECT_EQ(*p, '\0') << "the whole path is runs";
  return pic;
}

TEST(QrCode, EveryDrawingScansAsItsText) {
  if (std::system("command -v zbarimg >/dev/null") != 0) {
    if (inCI()) FAIL() << "zbarimg is missing: run scripts/install-test-deps.sh";
    GTEST_SKIP() << "zbarimg is missing: run scripts/install-test-deps.sh";
  }
  httpd::testutil::TempDir t;
  for (const std::string& text : {std::string("http://192.168.1.20:8100/"),
                                  std::string("https://[fd00:1234:5678::abcd]:65535/"),
                                  "http://10.0.0.1:8100/" + std::string(300, 'x')}) {
    SCOPED_TRACE(text);
    std::optional<QrModules> m = qrModules(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size() % 4, 1u) << "21, 25, 29... modules a side";
    // A quiet zone of four around the modules.
    Picture framed(m->size() + 8, std::vector<bool>(m->size() + 8));
    for (std::size_t y = 0; y < m->size(); ++y) {
      for (std::size_t x = 0; x < m->size(); ++x) framed[y + 4][x + 4] = (*m)[y][x];
    }
    EXPECT_EQ(decode(framed, t.Path()), text) << "modules";
    EXPECT_EQ(decode(fromTerminal(qrTerminal(text)), t.Path()), text) << "terminal";
    const std::string svg = qrSvg(text);
    EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" ")) << svg.substr(0, 80);
    EXPECT_TRUE(svg.ends_with("</svg>"));
    EXPECT_EQ(decode(fromSvg(svg), t.Path()), text) << "svg";
  }
}

TEST(QrCode, TextThatCannotBeEncodedGivesNothing) {
  const std::string tooLong(4000, 'x');  // more than a version 40 code holds at level M
  EXPECT_FALSE(qrModules(tooLong));
  EXPECT_EQ(qrSvg(tooLong), "");
  EXPECT_EQ(qrTerminal(tooLong), "");
  EXPECT_FALSE(qrModules(std::string("a\0b", 3))) << "a NUL would cut the text short";
}

}  // namespace
}  // namespace tallowbin
