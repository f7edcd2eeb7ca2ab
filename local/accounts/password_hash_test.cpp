/*
 * Checks the password hash functions against hashes made at run time by MakeHash, fixed strings
 * and the output of mkpasswd and htpasswd. Form and computation are tested apart, because
 * HashProblem reads the text alone while HashComputes and MatchesHash run crypt. Most malformed
 * cases are cut or joined from a good hash, so that one part is wrong and the reason can be pinned
 * to it. The last test needs the two command-line tools and is skipped or failed without them,
 * depending on the CI variable.
 */
#include "accounts/password_hash.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "accounts/hash_maker_test_util.h"

namespace accounts {
namespace {

using testing::MakeHash;

// The prefixes for which HashProblem can return the empty text. A kind added there needs its
// prefix here too, or the round-trip and UTF-8 tests pass it by.
constexpr const char* kAccepted[] = {"$y$", "$2b$", "$2y$", "$6$", "$5$"};

TEST(PasswordHash, EachAcceptedKindVerifiesItsPasswordOnly) {
  for (const char* prefix : kAccepted) {
    const std::string hash = MakeHash(prefix, "correct horse: battery");
    ASSERT_FALSE(hash.empty()) << prefix;
    EXPECT_EQ(HashProblem(hash), "") << hash;
    EXPECT_TRUE(HashComputes(hash)) << hash;
    EXPECT_TRUE(MatchesHash("correct horse: battery", hash)) << hash;
    // Near misses: nothing, one character short, one blank too many and another case of the first
    // letter. Cutting, trimming or case folding on the way to crypt would let one of them match.
    for (const char* wrong :
         {"", "correct horse: batter", "correct horse: battery ", "Correct horse: battery"}) {
      EXPECT_FALSE(MatchesHash(wrong, hash)) << hash << " with " << wrong;
    }
  }
}

TEST(PasswordHash, NulByteNeverMatchesThePartBeforeIt) {
  const std::string hash = MakeHash("$y$", "ab");
  EXPECT_TRUE(MatchesHash("ab", hash));
  // The length 5 is needed: built from the literal alone, the string would end at the NUL and hold
  // just "ab", which does match.
  EXPECT_FALSE(MatchesHash(std::string("ab\0cd", 5), hash));
}

TEST(PasswordHash, UTF8PasswordsVerify) {
  // Two-byte and four-byte sequences put bytes above 0x7F in the password, which must reach crypt
  // unchanged in both making and checking.
  const std::string password = "p\xC3\xA4ss w\xC3\xB6rd \xF0\x9F\x94\x91";
  for (const char* prefix : kAccepted) {
    const std::string hash = MakeHash(prefix, password);
    EXPECT_TRUE(MatchesHash(password, hash)) << prefix;
    EXPECT_FALSE(MatchesHash("pass word", hash)) << prefix;
  }
}

TEST(PasswordHash, RefusedHashesSayWhyWithoutRepeatingThem) {
  // Good hashes to damage below. Their salts differ from run to run if MakeHash draws them, so the
  // cases address parts by size or by '$', not by content.
  const std::string y = MakeHash("$y$", "x");
  const std::string b = MakeHash("$2b$", "x");
  const std::string s6 = MakeHash("$6$", "x");
  const std::string s5 = MakeHash("$5$", "x");
  struct Case {
    const char* what;
    std::string hash;
    const char* want;  // part of the reason
  };
  // The offsets follow the fixed layouts: "$2b$CC$" is 7 characters, so b.substr(7) is salt and
  // checksum together; the last 43 characters of a yescrypt hash and the last 86 of a SHA-512 one
  // are the checksum. The salt of 17 is one above the limit of 16, and costs 03 and 32 lie just
  // outside 04..31.
  const Case cases[] = {
      {"empty", "", "no password hash"},
      {"plain text", "hunter2", "plain-text password"},
      {"plain text of DES length", "abcdefghijklm", "DES hash"},
      {"DES", "abzlUXK5ed5rs", "DES hash"},
      {"BSDi DES", "_J9..VHupDZBispia1Ps", "BSDi DES"},
      {"MD5", "$1$ylN04Ev1$uhRKsemfDYCN9r.GPNILy.", "MD5"},
      {"NT", "$3$$8cc19b6a8cfeac299c2871c86b38de28", "NT hash"},
      {"old bcrypt", MakeHash("$2a$", "x"), "$2a$"},
      {"buggy bcrypt", "$2x$05$LYlr8JoTwN19l0Iy8r3JrOPVONTayhxAH079n5fZIlPRKFwiOXeQ2", "$2x$"},
      {"SunMD5", "$md5,rounds=904$abcdefgh$abcdefghijklmnopqrstuv", "SunMD5"},
      {"SHA-1 crypt", "$sha1$226461$udzGoAZfO/JLqJK0J8Dh$3JwkIrMrCnumkiMVctojv8ha1bUs", "SHA-1"},
      {"scrypt", "$7$CU..../....YWDzheGIlb/YWGwAx29H..$iMWCOwNfoy5XiW0DuoBPn3AaZBg4tktCwbm1XdmET8A",
       "does not accept"},
      {"gost-yescrypt",
       "$gy$j9T$U3DXl6hDYwkLgNuIKjKWf0$eSWEMFdfW4XulPYBePg0UU4SBlR.xhvKQU7uKot.R/0",
       "does not accept"},
      {"yescrypt cut short", y.substr(0, y.size() - 1), "malformed yescrypt"},
      {"yescrypt one too long", y + "a", "malformed yescrypt"},
      {"yescrypt without salt", "$y$j9T$$" + y.substr(y.size() - 43), "malformed yescrypt"},
      {"yescrypt without checksum", y.substr(0, y.rfind('$') + 1), "malformed yescrypt"},
      {"yescrypt with a blank", y.substr(0, y.size() - 1) + " ", "malformed yescrypt"},
      {"bcrypt cost 03", "$2b$03$" + b.substr(7), "malformed bcrypt"},
      {"bcrypt cost 32", "$2b$32$" + b.substr(7), "malformed bcrypt"},
      {"bcrypt cost of one digit", "$2b$5$" + b.substr(7), "malformed bcrypt"},
      {"bcrypt cut short", b.substr(0, b.size() - 1), "malformed bcrypt"},
      {"bcrypt with a foreign character", b.substr(0, b.size() - 1) + "!", "malformed bcrypt"},
      {"SHA-512 cut short", s6.substr(0, s6.size() - 1), "malformed SHA-512"},
      {"SHA-512 salt of 17", "$6$rounds=1000$abcdefghijklmnopq$" + s6.substr(s6.size() - 86),
       "malformed SHA-512"},
      {"SHA-512 rounds not a number", "$6$rounds=x$salt$" + s6.substr(s6.size() - 86),
       "malformed SHA-512"},
      {"SHA-256 with a SHA-512 checksum", "$5$salt$" + s6.substr(s6.size() - 86),
       "malformed SHA-256"},
      {"SHA-256 cut short", s5.substr(0, s5.size() - 1), "malformed SHA-256"},
  };
  for (const Case& c : cases) {
    const std::string why = HashProblem(c.hash);
    EXPECT_NE(why.find(c.want), std::string::npos) << c.what << ": " << why;
    // The empty hash has to be left out, since find locates an empty text at position 0 of any
    // reason.
    if (c.hash.size() > 3) {
      EXPECT_EQ(why.find(c.hash), std::string::npos) << c.what << ": " << why;
    }
  }
}

TEST(PasswordHash, ParametersCryptRefusesAreCaughtByComputing) {
  // Checksums of the right length in a character of crypt's alphabet get these hashes past the
  // form check, so that it is crypt itself that has to refuse the parameters.
  const std::string sum86(86, 'a');
  const std::string sum43(43, 'a');
  // Well-formed, but crypt takes no such parameters.
  for (const std::string& hash : {"$6$rounds=10$salt$" + sum86, "$y$zzzz$salt$" + sum43}) {
    EXPECT_EQ(HashProblem(hash), "") << hash;
    EXPECT_FALSE(HashComputes(hash)) << hash;
    EXPECT_FALSE(MatchesHash("", hash)) << hash;
  }
}

TEST(PasswordHash, CostClass) {
  struct Case {
    const char* hash;
    const char* want;
  };
  // CostClass counts '$' signs and does not check the form, so short made-up salts and checksums
  // will do. With "rounds=" the cut comes after the third '$', without it after the second.
  const Case cases[] = {
      {"$y$j9T$salt$sum", "$y$j9T$"},   {"$2b$12$saltandsum", "$2b$12$"},
      {"$2y$05$saltandsum", "$2y$05$"}, {"$6$rounds=5000$salt$sum", "$6$rounds=5000$"},
      {"$6$salt$sum", "$6$"},           {"$5$salt$sum", "$5$"},
  };
  for (const Case& c : cases) EXPECT_EQ(CostClass(c.hash), c.want) << c.hash;
}

// The hashes the README tells users to make: the tools' own output.
std::string run(const std::string& command) {
  // Gives the command's standard output without trailing newlines, which would otherwise count as
  // part of the hash and spoil its length. A failed popen gives the empty text; the exit status is
  // not reported, so callers judge by the text.
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 256> buf;
  while (fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool haveTool(const char* name) {
  // The shell's "command -v" prints something for a command it finds and nothing on standard
  // output for one it does not. The name goes into the command line unquoted, so it must be a
  // plain word.
  return run(std::string("command -v ") + name + " 2>/dev/null") != "";
}

TEST(PasswordHash, ToolOutputVerifies) {
  // The null test must come first, because a std::string may not be built from a null pointer.
  const bool ci = std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true";
  if (!haveTool("mkpasswd") || !haveTool("htpasswd")) {
    if (ci)
      FAIL() << "mkpasswd (whois) and htpasswd (apache2-utils) are missing: run "
                "scripts/install-deps.sh";
    GTEST_SKIP()
        << "mkpasswd (whois) or htpasswd (apache2-utils) missing: run scripts/install-deps.sh";
  }
  // The single quotes keep the shell from splitting the password at its blank.
  const std::string yescrypt = run("mkpasswd -m yescrypt 'open: sesame'");
  const std::string sha512 = run("mkpasswd -m sha512crypt 'open: sesame'");
  // -n prints the line instead of writing a file, -b takes the password from the command line, -B
  // picks bcrypt, and cost 4, the lowest accepted, keeps the test quick.
  const std::string bcryptLine = run("htpasswd -nbB -C 4 bob 'open: sesame'");
  // Stops here on any other output, since substr(4) below relies on the four characters of "bob:"
  // being there to drop.
  ASSERT_TRUE(bcryptLine.starts_with("bob:")) << bcryptLine;
  for (const std::string& hash : {yescrypt, sha512, bcryptLine.substr(4)}) {
    EXPECT_EQ(HashProblem(hash), "") << hash;
    EXPECT_TRUE(MatchesHash("open: sesame", hash)) << hash;
    EXPECT_FALSE(MatchesHash("open: sesame!", hash)) << hash;
  }
}

}  // namespace
}  // namespace accounts
