/*
 * Checks the operation log by what reaches standard error, not by the strings passed around
 * inside. A helper captures the output of one call, flushes the logger and strips the time stamp,
 * which differs from run to run. The tests then compare the rest with the exact line, final line
 * feed included.
 */
#include "tallowbin/operation_log.h"

#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"

namespace tallowbin {
namespace {

// logged runs f with standard error captured and gives what it wrote, with
// the logger's date prefix checked and taken off.
std::string logged(const std::function<void()>& f) {
  ::testing::internal::CaptureStderr();
  // The call and the flush both have to fall between the start and the end of the capture, or the
  // line would be missing from it.
  f();
  EXPECT_TRUE(base::FlushLog());  // the log's own thread writes the line
  std::string out = ::testing::internal::GetCapturedStderr();
  // Anchored at the start, so a date inside a client's file name is not taken for the logger's own
  // prefix and stays in the text compared.
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  EXPECT_TRUE(std::regex_search(out, stamp)) << out;
  return std::regex_replace(out, stamp, "", std::regex_constants::format_first_only);
}

// The rows cover zero, one and many, a size of 2147483648 that no longer fits a signed 32-bit
// integer, and lines with and without an account or a disk path.
TEST(OperationLog, OneLinePerOperation) {
  struct Case {
    const char* name;
    std::function<void()> log;
    std::string line;
  } cases[] = {
      {"upload", [] { logUpload("music/a.mp3", 2147483648u, "192.0.2.7:51234"); },
       "upload \"music/a.mp3\": 2147483648 bytes from 192.0.2.7:51234\n"},
      {"upload of one byte", [] { logUpload("a", 1, "[::1]:80"); },
       "upload \"a\": 1 byte from [::1]:80\n"},
      {"empty upload", [] { logUpload("e", 0, "127.0.0.1:1"); },
       "upload \"e\": 0 bytes from 127.0.0.1:1\n"},
      {"delete of a tree", [] { logDelete("music/old", 100001, "192.0.2.7:51234"); },
       "delete \"music/old\": 100001 entries from 192.0.2.7:51234\n"},
      {"delete of a file", [] { logDelete("a.txt", 1, "127.0.0.1:2"); },
       "delete \"a.txt\": 1 entry from 127.0.0.1:2\n"},
      {"refused", [] { logFailed("upload", "music/__upload__", "refused", "127.0.0.1:3"); },
       "upload \"music/__upload__\" failed from 127.0.0.1:3: \"refused\"\n"},
      {"failed, with where on disk",
       [] {
         logFailed("upload", "music/__upload__", "/music/a: already exists", "127.0.0.1:3",
                   "/srv/share/music");
       },
       "upload \"music/__upload__\" failed from 127.0.0.1:3: \"/music/a: already exists\" in "
       "\"/srv/share/music\"\n"},
      {"upload by an account", [] { logUpload("a", 2, "127.0.0.1:1", "ann"); },
       "upload \"a\": 2 bytes from 127.0.0.1:1 by \"ann\"\n"},
      {"delete by an account", [] { logDelete("a", 1, "127.0.0.1:1", "ann"); },
       "delete \"a\": 1 entry from 127.0.0.1:1 by \"ann\"\n"},
      {"a folder made by an account", [] { logMkdir("new", "127.0.0.1:1", "ann"); },
       "mkdir \"new\" from 127.0.0.1:1 by \"ann\"\n"},
      {"a move by an account", [] { logChange("move", "a", "b", "127.0.0.1:1", "ann"); },
       "move \"a\" to \"b\" from 127.0.0.1:1 by \"ann\"\n"},
      {"failed, by an account whose name could forge a line",
       [] { logFailed("delete", "a", "no", "127.0.0.1:1", "/srv/a", "x\n2026 delete"); },
       "delete \"a\" failed from 127.0.0.1:1 by \"x\\n2026 delete\": \"no\" in \"/srv/a\"\n"},
  };
  // The whole capture is compared, so a second line or a lost line feed fails the row too, and the
  // row's name tells which one it was.
  for (const Case& c : cases) EXPECT_EQ(logged(c.log), c.line) << c.name;
}

// The first path holds a line feed followed by what looks like a complete entry. Both the line
// feed and the inner quotes must come out escaped, which keeps the path one literal on one line.
TEST(OperationLog, ClientTextCannotForgeALine) {
  // File names and error texts (which hold paths) come from clients.
  EXPECT_EQ(logged([] { logUpload("a\n2026/12/21 09:30:00 delete \"b\"", 3, "127.0.0.1:4"); }),
            "upload \"a\\n2026/12/21 09:30:00 delete \\\"b\\\"\": 3 bytes from 127.0.0.1:4\n");
  // A carriage return in the path and a line feed in the error text are escaped as well.
  EXPECT_EQ(logged([] { logFailed("delete", "x\r", "unlinkat public/x\n: busy", "127.0.0.1:5"); }),
            "delete \"x\\r\" failed from 127.0.0.1:5: \"unlinkat public/x\\n: busy\"\n");
}

}  // namespace
}  // namespace tallowbin
