/*
 * Writes small JSON and YAML files into a temporary directory, parses argument sets that read
 * them, and checks the values or the exact error texts. One table covers what each decoded kind
 * becomes for each argument type; the other tests cover the choice of reader, read failures and
 * precedence. The command line and environment are process-wide, so the fixture resets both before
 * and after every test. Each check builds a fresh set, since a set reads its files only once.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "args/argset.h"
#include "args/command_line.h"
#include "args/decoded_value_text_test_util.h"
#include "httpd/testing/temp_dir.h"

namespace args {
namespace {

// A resolved value as "kind content", the content in a form a table can state.
std::string settledText(const Value& v) {
  // These three kinds are written out here; everything else goes to DecodedText. Durations print
  // as raw nanoseconds, so 90s reads "duration 90000000000ns".
  if (auto* d = v.As<Duration>()) return "duration " + std::to_string(d->count()) + "ns";
  if (auto* f = v.As<float>()) {
    char buf[32];
    // Nine significant digits tell any two floats apart, which is why 0.1 appears as 0.100000001.
    std::snprintf(buf, sizeof buf, "%.9g", *f);
    return std::string("float32 ") + buf;
  }
  if (auto* t = v.As<Time>()) {
    // Whole seconds since 1970; a fraction would be dropped, and the table's dates have none.
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t->instant.time_since_epoch());
    return "time " + std::to_string(s.count()) + "s";
  }
  return DecodedText(v);
}

// Every test gets an empty directory, a command line without flags and an
// environment without the variables of the arguments it uses.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Ok());
    SetCommandLine(std::vector<std::string>{"config_file_test"});
    // These are the variable names of the arguments p, q, a and b. One inherited from the shell
    // would override the files under test.
    for (const char* name : {"P", "Q", "A", "B"}) unsetenv(name);
  }
  // Clears what a test set with setenv, so later tests in the same process do not see it.
  void TearDown() override {
    for (const char* name : {"P", "Q", "A", "B"}) unsetenv(name);
    SetCommandLine(std::vector<std::string>{"config_file_test"});
  }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the content is
    // on disk before the path is returned. An existing file of that name is replaced.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  httpd::testutil::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.Path();
};

// One row of the table: a file, the single argument p that reads it, and the expected outcome. The
// file name matters because its suffix picks the reader.
struct OneFileCase {
  const char* what;
  const char* fileName;
  const char* content;
  Type argType;
  Value def;
  const char* want;  // the resolved value, or "error TEXT"
};

// Files do not convert freely between kinds: a number is refused for text even though it could be
// printed, and quoting it in the file makes it acceptable. Flag names are lower case and compared
// exactly, so a key "P" is ignored and the default stays.
TEST_F(ConfigFileTest, WhatSetMakesOfDecodedValues) {
  // Two rows show rounding. JSON numbers arrive as doubles, so 9007199254740993, which is 2^53 +
  // 1, becomes 9007199254740992. The YAML integer 16777217 is 2^24 + 1, one more than a float can
  // hold exactly, and becomes 16777216. The YAML date is 18690 days after 1970-01-01, and 18690 *
  // 86400 is 1614816000 seconds.
  const std::vector<OneFileCase> cases = {
      {"JSON number for text", "a.json", R"({"p": 8100})", STRING, "x",
       "error incompatible set of type float64 for arg $P/-p type string"},
      {"JSON string for text", "a.json", R"({"p": "8100"})", STRING, "x", "string 8100"},
      {"JSON whole number for int", "a.json", R"({"p": 3})", INT, "0", "int64 3"},
      {"JSON fraction for int", "a.json", R"({"p": 2.5})", INT, "0",
       "error incompatible set of type float64 for arg $P/-p type int64"},
      {"JSON beyond 2^53 for int", "a.json", R"({"p": 9007199254740993})", INT, "0",
       "int64 9007199254740992"},
      {"JSON boolean", "a.json", R"({"p": true})", BOOL, "false", "bool true"},
      {"JSON number for float", "a.json", R"({"p": 0.1})", FLOAT, "0", "float32 0.100000001"},
      {"JSON duration text", "a.json", R"({"p": "90s"})", DURATION, "0s", "duration 90000000000ns"},
      {"JSON number for duration", "a.json", R"({"p": 90})", DURATION, "0s",
       "error incompatible set of type float64 for arg $P/-p type duration"},
      {"JSON null", "a.json", R"({"p": null})", STRING, "x",
       "error incompatible set of type <nil> for arg $P/-p type string"},
      {"JSON capitalised key", "a.json", R"({"P": "y"})", STRING, "x", "string x"},
      {"JSON object under the key", "a.json", R"({"p": {"a": "b"}})", STRING, "x",
       "error incompatible set of type map for arg $P/-p type string"},
      {"JSON array under the key", "a.json", R"({"p": ["b"]})", STRING, "x",
       "error incompatible set of type list for arg $P/-p type string"},
      {"JSON object under another key", "a.json", R"({"o": {"p": "b"}, "l": [1]})", STRING, "x",
       "string x"},
      {"JSON null document", "a.json", "null", STRING, "x", "string x"},
      {"JSON empty object", "a.json", "{}", STRING, "x", "string x"},

      {"YAML integer for text", "a.yaml", "p: 8100\n", STRING, "x",
       "error incompatible set of type int64 for arg $P/-p type string"},
      {"YAML quoted integer for text", "a.yaml", "p: \"8100\"\n", STRING, "x", "string 8100"},
      {"YAML on for text", "a.yaml", "p: on\n", STRING, "x",
       "error incompatible set of type bool for arg $P/-p type string"},
      {"YAML yes for text", "a.yaml", "p: yes\n", STRING, "x",
       "error incompatible set of type bool for arg $P/-p type string"},
      {"YAML y for text", "a.yaml", "p: y\n", STRING, "x",
       "error incompatible set of type bool for arg $P/-p type string"},
      {"YAML quoted on for text", "a.yaml", "p: 'on'\n", STRING, "x", "string on"},
      {"YAML off for bool", "a.yaml", "p: off\n", BOOL, "true", "bool false"},
      {"YAML hexadecimal for int", "a.yaml", "p: 0x1F\n", INT, "0", "int64 31"},
      {"YAML beyond int64 for int", "a.yaml", "p: 9223372036854775808\n", INT, "0",
       "error incompatible set of type uint64 for arg $P/-p type int64"},
      {"YAML integer for float", "a.yaml", "p: 16777217\n", FLOAT, "0", "float32 16777216"},
      {"YAML date for text", "a.yaml", "p: 2021-03-04\n", STRING, "x", "string 2021-03-04"},
      {"YAML date for time", "a.yaml", "p: 2021-03-04\n", TIME, "0s", "time 1614816000s"},
      {"YAML duration text", "a.yaml", "p: 90s\n", DURATION, "0s", "duration 90000000000ns"},
      {"YAML number for duration", "a.yaml", "p: 90\n", DURATION, "0s",
       "error incompatible set of type int64 for arg $P/-p type duration"},
      {"YAML tilde", "a.yaml", "p: ~\n", STRING, "x",
       "error incompatible set of type <nil> for arg $P/-p type string"},
      {"YAML empty value", "a.yaml", "p:\n", STRING, "x",
       "error incompatible set of type <nil> for arg $P/-p type string"},
      {"YAML capitalised key", "a.yaml", "P: y\n", STRING, "x", "string x"},
      {"YAML mapping under the key", "a.yaml", "p:\n  a: b\n", STRING, "x",
       "error incompatible set of type map for arg $P/-p type string"},
      {"YAML mapping under another key", "a.yaml", "o:\n  p: b\n", STRING, "x", "string x"},
      {"YAML empty file", "a.yaml", "", STRING, "x", "string x"},
      {"YAML null document", "a.yaml", "~\n", STRING, "x", "string x"},
  };
  for (const auto& c : cases) {
    // Rows share two file names, so each write replaces the content of an earlier row, which has
    // already been parsed.
    auto fs = NewArgSet(write(c.fileName, c.content));
    fs.Append(c.argType, "p", "help", c.def);
    auto err = fs.Parse();
    // Found even when Parse failed, because a failed set also counts as parsed.
    Arg* p = fs.Get("p");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(err ? "error " + err.Text() : settledText(p->Value), c.want) << c.what;
  }
}

TEST_F(ConfigFileTest, ReaderErrorsPassUnchanged) {
  auto fs = NewArgSet(write("a.json", ""));
  fs.Append(STRING, "p", "help", "x");
  auto err = fs.Parse();
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match only at the start, so this compares the prefix
  // and leaves the rest of the library's wording open.
  EXPECT_EQ(
      err.Text().rfind("[json.exception.parse_error.101] parse error at line 1, column 1:", 0), 0u)
      << err.Text();

  auto ys = NewArgSet(write("b.yaml", "p: [1\n"));
  ys.Append(STRING, "p", "help", "x");
  err = ys.Parse();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "yaml-cpp: error at line 2, column 1: end of sequence flow not found");

  // Valid YAML, but a list has no keys to match with flags, so the reader refuses it at the top
  // level.
  auto ts = NewArgSet(write("c.yaml", "- p\n"));
  ts.Append(STRING, "p", "help", "x");
  err = ts.Parse();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "yaml: top level must be a mapping, not a sequence");
}

TEST_F(ConfigFileTest, SuffixChoosesTheReader) {
  // JSON text in a .yaml file is read as YAML (where it is valid too, but its
  // numbers are integers), and YAML text in a .json file is a JSON error.
  auto fs = NewArgSet(write("j.yaml", R"({"p": 8100})"));
  fs.Append(INT, "p", "help", "0");
  ASSERT_FALSE(fs.Parse());

  // The content would be valid YAML, so the error shows that the suffix alone chose the JSON
  // reader.
  auto js = NewArgSet(write("y.json", "p: 1\n"));
  js.Append(INT, "p", "help", "0");
  auto err = js.Parse();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("[json.exception.parse_error.101]", 0), 0u) << err.Text();

  // The suffix is compared with its dot and its case, at the very end of the path. The content
  // "{}" suits both readers, so only the name can be the cause of the error.
  for (const char* name : {"a.yml", "a.JSON", "a.Yaml", "a.json.bak", "ajson", "json"}) {
    std::string path = write(name, "{}");
    auto bs = NewArgSet(path);
    bs.Append(STRING, "p", "help", "x");
    err = bs.Parse();
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err.Text(), "unknown config file suffix: " + path);
  }
}

// Paths as short as the suffix or shorter must not upset the suffix test. Such short paths have to
// be relative, so the test moves into the temporary directory.
TEST_F(ConfigFileTest, PathsOfFiveBytesAndFewer) {
  write(".json", R"({"p": "from json"})");
  write("a.y", "p: 1\n");
  // With a null buffer the C library allocates the result, which is why it is freed below.
  char* old = getcwd(nullptr, 0);
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);

  // Here the suffix is the entire path, and it still selects the JSON reader.
  auto fs = NewArgSet(".json");
  fs.Append(STRING, "p", "help", "x");
  auto err = fs.Parse();
  auto ss = NewArgSet("a.y");
  ss.Append(STRING, "p", "help", "x");
  auto shortErr = ss.Parse();

  // The old directory is restored before the fatal assertions, since one of those leaves the test
  // at once and the process would stay in the temporary directory.
  EXPECT_EQ(chdir(old), 0);
  free(old);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(fs.GetString("p"), "from json");
  ASSERT_TRUE(shortErr);
  EXPECT_EQ(shortErr.Text(), "unknown config file suffix: a.y");
}

TEST_F(ConfigFileTest, ReadFailureComesBeforeTheSuffix) {
  std::filesystem::create_directory(dir_ + "/sub.json");
  // A directory can be opened for reading but not read, so its error says "read" where the others
  // say "open". The lengths 8 and 31 are spelled out because a string built from a plain literal
  // would end at the embedded NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir_ + "/missing.txt", "open " + dir_ + "/missing.txt: no such file or directory"},
      {dir_ + "/missing.json", "open " + dir_ + "/missing.json: no such file or directory"},
      {dir_ + "/sub.json", "read " + dir_ + "/sub.json: is a directory"},
      {dir_ + "/sub.json/x.yaml", "open " + dir_ + "/sub.json/x.yaml: no such file or directory"},
      {std::string("a\0b.json", 8), std::string("open a\0b.json: invalid argument", 31)},
  };
  for (const auto& [path, want] : cases) {
    auto fs = NewArgSet(path);
    fs.Append(STRING, "p", "help", "x");
    auto err = fs.Parse();
    ASSERT_TRUE(err) << path;
    EXPECT_EQ(err.Text(), want);
  }
}

TEST_F(ConfigFileTest, UnreadableFile) {
  // Root bypasses the permission bits, so the open would succeed and the test would see the suffix
  // error instead.
  if (geteuid() == 0) GTEST_SKIP() << "root reads files without read permission";
  std::string path = write("secret.bin", "p: 1\n");
  // The suffix is also unknown, so the permission error proves that opening comes before the
  // suffix check.
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  auto fs = NewArgSet(path);
  fs.Append(STRING, "p", "help", "x");
  auto err = fs.Parse();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open " + path + ": permission denied");
}

TEST_F(ConfigFileTest, LaterFileWinsAndEnvironmentAndFlagsWinOverFiles) {
  std::string a = write("a.json", R"({"p": "a", "q": "a", "b": "from a"})");
  std::string b = write("b.yaml", "p: b\nq: b\n");
  // Each call gives an unparsed set over the same two files, so the second half can resolve again
  // after the environment and the command line have changed.
  auto make = [&] {
    auto fs = NewArgSet(a, b);
    fs.Append(STRING, "p", "help", "default");
    fs.Append(STRING, "q", "help", "default");
    fs.Append(STRING, "b", "help", "default");
    fs.Append(STRING, "a", "help", "default");
    return fs;
  };

  auto files = make();
  ASSERT_FALSE(files.Parse());
  EXPECT_EQ(files.GetString("p"), "b");
  EXPECT_EQ(files.GetString("q"), "b");
  // The second file has no key b, and a missing key leaves the earlier file's value in place.
  EXPECT_EQ(files.GetString("b"), "from a");
  EXPECT_EQ(files.GetString("a"), "default");

  // p and q are both in the environment and only q has a flag, so p ends as "env" and q as "flag".
  // Argument b has neither and keeps what the file gave it.
  setenv("P", "env", 1);
  setenv("Q", "env", 1);
  SetCommandLine(std::vector<std::string>{"config_file_test", "-q", "flag"});
  auto all = make();
  ASSERT_FALSE(all.Parse());
  EXPECT_EQ(all.GetString("p"), "env");
  EXPECT_EQ(all.GetString("q"), "flag");
  EXPECT_EQ(all.GetString("b"), "from a");
}

// The set holds a, p and b in that order. From bad.yaml a takes "ok", then the integer 4 is
// refused for p, and b is never tried, so its integer 2 causes no error.
TEST_F(ConfigFileTest, FirstRefusalEndsTheResolution) {
  // The file lists b first, but the set's order decides which refusal counts;
  // the file after the failing one is never read.
  std::string first = write("first.json", R"({"a": "first", "b": "first"})");
  // The key q belongs to no argument of this set, so its integer value is ignored.
  std::string bad = write("bad.yaml", "b: 2\nq: 3\na: ok\np: 4\n");
  auto fs = NewArgSet(first, bad, dir_ + "/missing.json");
  fs.Append(STRING, "a", "help", "default");
  fs.Append(STRING, "p", "help", "default");
  fs.Append(STRING, "b", "help", "default");
  auto err = fs.Parse();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "incompatible set of type int64 for arg $P/-p type string");
  EXPECT_EQ(fs.GetString("a"), "ok");       // before the failing argument: applied
  EXPECT_EQ(fs.GetString("p"), "default");  // refused: unchanged
  EXPECT_EQ(fs.GetString("b"), "first");    // after it: the earlier file's value
}

}  // namespace
}  // namespace args
