// The access layer in-process: who may do what where, with the inner chains
// replaced by ones that say which of them was reached.
#include "tallowbin/access.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/hash_maker_test_util.h"
#include "base/log.h"
#include "httpd/core/off_loop.h"
#include "httpd/http/response_recorder.h"
#include "httpd/testing/multipart_body.h"
#include "httpd/testing/piece_body_reader.h"
#include "httpd/testing/temp_dir.h"
#include "tallowbin/access_settings.h"
#include "tallowbin/accounts_reload.h"
#include "tallowbin/basic_auth_test_util.h"
#include "tallowbin/expected_page.h"
#include "tallowbin/handler.h"

namespace tallowbin {
namespace {

using accounts::Right;
using accounts::testing::MakeHash;
using testing::BasicAuth;

// CountingOffLoop runs each job at once and counts them: the hashes computed.
class CountingOffLoop final : public httpd::OffLoop {
 public:
  struct DoneJob final : Job {
    bool Done() const override { return true; }
  };
  JobPtr Start(std::function<void()> fn, httpd::Lane lane) override {
    ++started;
    lanes.push_back(lane);
    fn();
    return std::make_shared<DoneJob>();
  }
  base::Error Wait(Job&) override { return {}; }
  unsigned Threads(httpd::Lane) const override { return 1; }
  int started = 0;
  std::vector<httpd::Lane> lanes;
};

struct Outcome {
  int status = 0;
  int chain = -1;  // 0 read, 1 upload, 2 all; -1: refused before any
  std::string account;
  std::string body;
  httpd::HeaderMap header;
};

// The tree: /photos with a file, a link out of it and one within it, /secret,
// and /photos2 beside /photos.
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.Ok());
    for (const char* d : {"photos", "photos/sub", "secret", "photos2"})
      ASSERT_TRUE(root_.MakeDir(d));
    ASSERT_TRUE(root_.WriteFile("photos/a.txt", "a"));
    ASSERT_TRUE(root_.WriteFile("secret/s.txt", "s"));
    ASSERT_TRUE(root_.WriteFile("photos2/x", "x"));
    ASSERT_TRUE(root_.Symlink("../secret", "photos/out"));
    ASSERT_TRUE(root_.Symlink("sub", "photos/in"));
    ASSERT_TRUE(root_.Symlink("../photos", "photos/loop"));
    rootDir_ = std::make_shared<const RootDir>(root_.Path());
    WriteAccounts("reader:" + MakeHash("$5$", "pw") + ":read\n" +      //
                  "uploader:" + MakeHash("$5$", "pw") + ":upload\n" +  //
                  "admin:" + MakeHash("$5$", "pw") + "\n" +            //
                  "lim:" + MakeHash("$5$", "pw") + ":all@/photos\n");
  }

  void WriteAccounts(const std::string& text) { ASSERT_TRUE(files_.WriteFile("accounts", text)); }
  std::string AccountsPath() const { return files_.Abs("accounts"); }

  // Make sets up the layer as the settings would.
  void Make(const std::string& anonymous = "") {
    ASSERT_FALSE(makeAccess(AccountsPath(), anonymous, root_.Path(), state_).Text().size())
        << anonymous;
    ASSERT_NE(state_, nullptr);
    layer_ = MakeLayer(state_);
  }

  httpd::Handler MakeLayer(std::shared_ptr<Access> state) {
    AccessChains chains;
    for (int i = 0; i < 3; ++i)
      chains[i] = [this, i](httpd::ResponseWriter& w, httpd::Request& r) {
        reached_ = i;
        w.Write("inner " + r.account);
      };
    return access(chains, std::move(state), rootDir_);
  }

  Outcome Run(std::string method, std::string path, std::string user = "",
              std::string password = "pw", std::vector<httpd::HeaderMap::Field> fields = {}) {
    httpd::Request r;
    r.method = std::move(method);
    r.path = r.target = std::move(path);
    r.remoteAddr = "192.0.2.7:4000";
    r.offLoop = &offLoop_;
    if (!user.empty()) r.header.Set("Authorization", BasicAuth(user, password));
    for (const auto& [name, value] : fields) r.header.Add(name, value);
    httpd::ResponseRecorder w;
    reached_ = -1;
    layer_(w, r);
    return {w.Status(), reached_, r.account, w.Body(), w.SentHeader()};
  }

  httpd::testutil::TempDir root_;
  httpd::testutil::TempDir files_;
  std::shared_ptr<const RootDir> rootDir_;
  std::shared_ptr<Access> state_;
  httpd::Handler layer_;
  CountingOffLoop offLoop_;
  int reached_ = -1;
};

// Every right against every operation: the right each one needs, and what a
// visitor without it gets (401 anonymous, 403 with an account).
TEST_F(AccessTest, EveryRightAgainstEveryOperation) {
  Make();
  struct Op {
    const char* what;
    const char* method;
    const char* path;
    Right needs;
    std::vector<httpd::HeaderMap::Field> fields = {};
  } ops[] = {
      {"GET a file", "GET", "/photos/a.txt", Right::kRead},
      {"GET a page", "GET", "/photos/", Right::kRead},
      {"OPTIONS", "OPTIONS", "/photos/a.txt", Right::kRead},
      {"PROPFIND", "PROPFIND", "/photos/", Right::kRead},
      {"upload", "POST", "/photos/__upload__", Right::kUpload},
      {"upload by GET", "GET", "/photos/__upload__", Right::kUpload},
      {"POST elsewhere", "POST", "/photos/a.txt", Right::kUpload},
      {"PUT a new file", "PUT", "/photos/new.txt", Right::kUpload},
      {"PUT over a file", "PUT", "/photos/a.txt", Right::kAll},
      {"MKCOL", "MKCOL", "/photos/newdir", Right::kUpload},
      {"PROPPATCH", "PROPPATCH", "/photos/a.txt", Right::kUpload},
      {"LOCK", "LOCK", "/photos/a.txt", Right::kUpload},
      {"UNLOCK", "UNLOCK", "/photos/a.txt", Right::kUpload},
      {"COPY to a new name",
       "COPY",
       "/photos/a.txt",
       Right::kUpload,
       {{"Destination", "/photos/b.txt"}}},
      {"COPY over an entry",
       "COPY",
       "/photos/a.txt",
       Right::kAll,
       {{"Destination", "http://h/secret/s.txt"}}},
      {"delete", "GET", "/photos/a.txt/__delete__", Right::kAll},
      {"DELETE", "DELETE", "/photos/a.txt", Right::kAll},
      {"MOVE", "MOVE", "/photos/a.txt", Right::kAll, {{"Destination", "/photos/b.txt"}}},
      {"a method nobody knows", "BREW", "/photos/a.txt", Right::kAll},
  };
  struct Visitor {
    const char* user;
    std::optional<Right> has;  // nullopt: anonymous (none by default with accounts)
  } visitors[] = {{"", std::nullopt},
                  {"reader", Right::kRead},
                  {"uploader", Right::kUpload},
                  {"admin", Right::kAll}};
  for (const Op& op : ops) {
    for (const Visitor& v : visitors) {
      SCOPED_TRACE(std::string(op.what) + " by " + (v.has ? v.user : "anonymous"));
      const Outcome o = Run(op.method, op.path, v.user, "pw", op.fields);
      if (v.has && *v.has >= op.needs) {
        EXPECT_EQ(o.status, 200) << o.body;
        EXPECT_EQ(o.chain, static_cast<int>(*v.has) - 1);
        EXPECT_EQ(o.account, v.user);
      } else if (!v.has) {
        EXPECT_EQ(o.status, 401) << o.body;
        EXPECT_EQ(o.header.Get("WWW-Authenticate"), "Basic realm=\"tallowbin\", charset=\"UTF-8\"");
        EXPECT_EQ(o.chain, -1);
      } else {
        EXPECT_EQ(o.status, 403) << o.body;
        EXPECT_EQ(o.chain, -1);
        EXPECT_FALSE(o.header.Has("WWW-Authenticate"));
        const std::string right(accounts::RightName(op.needs));
        EXPECT_EQ(std::count(o.body.begin(), o.body.end(), '\n'), 1) << o.body;
        EXPECT_NE(o.body.find("needs the " + right + " right"), std::string::npos) << o.body;
        EXPECT_NE(o.body.find("\"" + std::string(v.user) + "\""), std::string::npos) << o.body;
      }
    }
  }
}

// What anonymous visitors get from each value of the setting, with and
// without an accounts file; no accounts and "all" (or nothing) is no layer.
TEST_F(AccessTest, AnonymousSetting) {
  struct Case {
    bool accounts;
    const char* anonymous;
    bool layer;
    int read, upload, del;  // statuses for an anonymous GET, upload, delete
  } cases[] = {
      {false, "", false, 0, 0, 0},           {false, "all", false, 0, 0, 0},
      {false, "read", true, 200, 401, 401},  {false, "upload", true, 200, 200, 401},
      {false, "none", true, 401, 401, 401},  {true, "", true, 401, 401, 401},
      {true, "none", true, 401, 401, 401},   {true, "read", true, 200, 401, 401},
      {true, "upload", true, 200, 200, 401}, {true, "all", true, 200, 200, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.accounts ? "accounts, " : "no accounts, ") + "anonymous \"" +
                 c.anonymous + "\"");
    std::shared_ptr<Access> state;
    ASSERT_FALSE(makeAccess(c.accounts ? AccountsPath() : "", c.anonymous, root_.Path(), state));
    ASSERT_EQ(state != nullptr, c.layer);
    if (!state) continue;
    layer_ = MakeLayer(state);
    EXPECT_EQ(Run("GET", "/photos/a.txt").status, c.read);
    EXPECT_EQ(Run("POST", "/photos/__upload__").status, c.upload);
    EXPECT_EQ(Run("GET", "/photos/a.txt/__delete__").status, c.del);
  }
}

TEST_F(AccessTest, StartUpRefusals) {
  struct Case {
    const char* what;
    std::string file;  // the accounts file's text; empty: no file at all
    const char* anonymous;
    std::string error;  // a piece of it
  } cases[] = {
      {"unknown anonymous", "x:" + MakeHash("$5$", "p") + "\n", "everyone",
       "invalid value \"everyone\" for anonymous"},
      {"anonymous in capitals", "x:" + MakeHash("$5$", "p") + "\n", "READ", "\"READ\""},
      {"a plain password", "# who\nx:secret\n", "", ":2: "},
      {"a weak hash", "x:$1$salt$abcdefghijklmnopqrstuv\n", "", ":1: "},
      {"bcrypt's $2a$", "x:$2a$04$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234\n", "",
       ":1: "},
      {"a malformed line", "x:" + MakeHash("$5$", "p") + ":write\n", "", ":1: "},
      {"no such file", "", "", "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = files_.Abs(c.file.empty() ? "missing" : "bad");
    if (!c.file.empty()) {
      ASSERT_TRUE(files_.WriteFile("bad", c.file));
    }
    std::shared_ptr<Access> state;
    const base::Error err = makeAccess(path, c.anonymous, root_.Path(), state);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    if (std::string(c.anonymous).empty() && !c.file.empty()) {
      EXPECT_TRUE(err.Text().starts_with(path + ":")) << err.Text();
    }
    EXPECT_EQ(err.Text().find("secret"), std::string::npos) << "a password shown";
  }
}

// An accounts file that the server itself would serve, directly or through
// a link, is refused: its hashes could be guessed at offline.
TEST_F(AccessTest, AccountsFileInsideTheRootIsRefused) {
  ASSERT_TRUE(root_.WriteFile("photos/accounts", "a:" + MakeHash("$5$", "p") + "\n"));
  ASSERT_TRUE(files_.Symlink(root_.Abs("photos/accounts"), "linked"));
  for (const std::string& file : {root_.Abs("photos/accounts"), files_.Abs("linked")}) {
    std::shared_ptr<Access> state;
    const base::Error err = makeAccess(file, "", root_.Path(), state);
    ASSERT_TRUE(err) << file;
    EXPECT_NE(err.Text().find("lies inside the served directory"), std::string::npos) << err.Text();
  }
}

// A limited account's right holds in its subtrees only, however the path is
// written and wherever its links lead. (An encoded slash is decoded before
// any layer runs, so "/photos/..%2Fsecret" is the dot-dot case here; the
// end-to-end test sends it.)
TEST_F(AccessTest, SubtreeLimits) {
  Make();
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    int status;
    std::vector<httpd::HeaderMap::Field> fields = {};
  } cases[] = {
      {"its subtree's page", "GET", "/photos/", 200},
      {"a file in it", "GET", "/photos/a.txt", 200},
      {"the tree's top", "GET", "/", 403},
      {"a name that begins the same", "GET", "/photos2/x", 403},
      {"dot-dot out", "GET", "/photos/../secret/s.txt", 403},
      {"a link out", "GET", "/photos/out/s.txt", 403},
      {"a link out, its page", "GET", "/photos/out/", 403},
      {"a link that stays in", "GET", "/photos/in/", 200},
      {"a link to itself", "GET", "/photos/loop/a.txt", 200},
      {"upload in it", "POST", "/photos/__upload__", 200},
      {"upload through a link out", "POST", "/photos/out/__upload__", 403},
      {"upload at the top", "POST", "/__upload__", 403},
      {"delete in it", "GET", "/photos/a.txt/__delete__", 200},
      {"delete of a link out removes the link", "GET", "/photos/out/__delete__", 200},
      {"delete through a link out", "GET", "/photos/out/s.txt/__delete__", 403},
      {"delete of the subtree itself", "GET", "/photos/__delete__", 403},
      {"COPY within", "COPY", "/photos/a.txt", 200, {{"Destination", "/photos/b.txt"}}},
      {"COPY out", "COPY", "/photos/a.txt", 403, {{"Destination", "http://h/secret/b.txt"}}},
      {"COPY out by dot-dot",
       "COPY",
       "/photos/a.txt",
       403,
       {{"Destination", "/photos/../secret/b.txt"}}},
      {"COPY out by an encoded dot-dot",
       "COPY",
       "/photos/a.txt",
       403,
       {{"Destination", "/photos/%2e%2e/secret/b.txt"}}},
      {"COPY through a link out",
       "COPY",
       "/photos/a.txt",
       403,
       {{"Destination", "/photos/out/b.txt"}}},
      {"COPY to a Destination that cannot be read",
       "COPY",
       "/photos/a.txt",
       403,
       {{"Destination", "photos/b.txt"}}},
      {"MOVE in", "MOVE", "/secret/s.txt", 403, {{"Destination", "/photos/s.txt"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = Run(c.method, c.path, "lim", "pw", c.fields);
    EXPECT_EQ(o.status, c.status) << o.body;
  }
}

// A limited account still has what anonymous visitors have everywhere.
TEST_F(AccessTest, AnonymousRightIsEverybodys) {
  Make("read");
  EXPECT_EQ(Run("GET", "/secret/s.txt", "lim").status, 200);
  EXPECT_EQ(Run("GET", "/secret/s.txt/__delete__", "lim").status, 403);
  EXPECT_EQ(Run("GET", "/photos/a.txt/__delete__", "lim").status, 200);
}

// Each hash kind the accounts file takes lets its account in, and only with
// its password.
TEST_F(AccessTest, EachHashKind) {
  for (const char* kind : {"$y$", "$2b$", "$2y$", "$6$", "$5$"}) {
    SCOPED_TRACE(kind);
    const std::string hash = MakeHash(kind, "right one");
    ASSERT_FALSE(hash.empty());
    WriteAccounts("u:" + hash + ":read\n");
    Make();
    const Outcome in = Run("GET", "/photos/a.txt", "u", "right one");
    EXPECT_EQ(in.status, 200);
    EXPECT_EQ(in.account, "u");
    EXPECT_EQ(Run("GET", "/photos/a.txt", "u", "right on").status, 401);
    EXPECT_EQ(Run("GET", "/photos/a.txt", "u", "").status, 401);
  }
}

// The hash is computed on the work pool's CPU lane, once for a keep-alive
// client, and again once the accounts change.
TEST_F(AccessTest, HashOncePerCredentials) {
  Make();
  EXPECT_EQ(Run("GET", "/photos/", "admin").status, 200);
  EXPECT_EQ(Run("GET", "/photos/a.txt", "admin").status, 200);
  EXPECT_EQ(Run("GET", "/photos/a.txt", "reader").status, 200);
  EXPECT_EQ(offLoop_.started, 2);
  for (httpd::Lane lane : offLoop_.lanes) EXPECT_EQ(lane, httpd::Lane::kCpu);
  // No credentials: nothing to compute.
  EXPECT_EQ(Run("GET", "/photos/a.txt").status, 401);
  EXPECT_EQ(offLoop_.started, 2);

  WriteAccounts("admin:" + MakeHash("$5$", "new") + "\n");
  ASSERT_FALSE(state_->accounts->Reload());
  EXPECT_EQ(Run("GET", "/photos/a.txt", "admin", "pw").status, 401) << "an old password";
  EXPECT_EQ(Run("GET", "/photos/a.txt", "admin", "new").status, 200);
  EXPECT_EQ(Run("GET", "/photos/a.txt", "admin", "new").status, 200);
  EXPECT_EQ(offLoop_.started, 4);
}

// ThreadOffLoop runs each job on a thread of its own, as the pool would, and
// counts them by lane.
class ThreadOffLoop final : public httpd::OffLoop {
 public:
  struct ThreadJob final : Job {
    std::thread thread;
    std::atomic<bool> done = false;
    bool Done() const override { return done; }
  };
  JobPtr Start(std::function<void()> fn, httpd::Lane lane) override {
    ++(lane == httpd::Lane::kCpu ? cpu : blocking);
    auto job = std::make_shared<ThreadJob>();
    job->thread = std::thread([job = job.get(), fn = std::move(fn)] {
      fn();
      job->done = true;
    });
    return job;
  }
  base::Error Wait(Job& job) override {
    static_cast<ThreadJob&>(job).thread.join();
    return {};
  }
  unsigned Threads(httpd::Lane) const override { return 1; }
  std::atomic<int> cpu = 0;
  std::atomic<int> blocking = 0;
};

// Requests with one name and password that arrive while its hash is being
// computed wait for that one: eight connections of a browser pay once.
TEST(CredentialChecksConcurrency, ChecksInFlightShareOneHash) {
  // A cost that takes long enough for the others to arrive meanwhile.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_NE(crypt_gensalt_rn("$5$", 500000, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  const std::string hash = crypt_rn("pw", salt, &data, sizeof data);
  std::vector<accounts::Account> list(1);
  list[0].name = "ann";
  list[0].hash = hash;
  auto snapshot = std::make_shared<const accounts::Accounts>(std::move(list), 1);
  CredentialChecks checks;
  ThreadOffLoop offLoop;
  std::atomic<int> passed = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&] {
      httpd::Request r;
      r.offLoop = &offLoop;
      if (checks.Passes(r, snapshot, {"ann", "pw"})) ++passed;
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(passed, 8);
  EXPECT_EQ(offLoop.cpu, 1);
  EXPECT_LE(offLoop.blocking, 7);
  // Remembered now: no job at all.
  httpd::Request r;
  r.offLoop = &offLoop;
  EXPECT_TRUE(checks.Passes(r, snapshot, {"ann", "pw"}));
  EXPECT_FALSE(checks.Passes(r, snapshot, {"ann", "wrong"}));
  EXPECT_EQ(offLoop.cpu, 2);
}

std::string logged(const std::function<void()>& f) {
  ::testing::internal::CaptureStderr();
  f();
  EXPECT_TRUE(base::FlushLog());
  static const std::regex stamp(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(::testing::internal::GetCapturedStderr(), stamp, "$1");
}

// Ten failures from one address within a minute: that address gets 429 with
// Retry-After and no hash is computed, even for the right password; the log
// says so once. Other addresses go on.
TEST_F(AccessTest, GuessingIsThrottled) {
  Make();
  std::string log = logged([&] {
    for (int i = 0; i < accounts::LoginThrottle::kFailures; ++i)
      EXPECT_EQ(Run("GET", "/photos/", "admin", "guess" + std::to_string(i)).status, 401);
  });
  EXPECT_EQ(log, "");
  const int hashes = offLoop_.started;
  log = logged([&] {
    for (int i = 0; i < 3; ++i) {
      const Outcome o = Run("GET", "/photos/", "admin", "pw");
      EXPECT_EQ(o.status, 429);
      const int retry = std::stoi(std::string(o.header.Get("Retry-After")));
      EXPECT_GE(retry, 1);
      EXPECT_LE(retry, 60);
    }
  });
  EXPECT_EQ(offLoop_.started, hashes);
  // Once, however many refusals follow; the block's time left, in seconds.
  EXPECT_TRUE(std::regex_match(
      log, std::regex("login: 10 failed attempts from 192\\.0\\.2\\.7 within a minute; "
                      "refused for (60|59)s\n")))
      << log;
  // Without credentials nothing is guessed: the usual 401.
  EXPECT_EQ(Run("GET", "/photos/").status, 401);
}

TEST(ThrottleKey, AddressWithoutPortAndV6Prefix) {
  struct Case {
    const char* remote;
    const char* key;
  } cases[] = {
      {"192.0.2.7:51234", "192.0.2.7"},
      {"[::1]:80", "::/64"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff::9]:443", "2001:db8:1:2::/64"},
      {"[::ffff:192.0.2.7]:80", "192.0.2.7"},
  };
  for (const Case& c : cases) EXPECT_EQ(throttleKey(c.remote), c.key) << c.remote;
}

// The log names the account of each refusal; a 401 to a read is not logged.
TEST_F(AccessTest, RefusalsAreLoggedWithTheAccount) {
  Make();
  struct Case {
    const char* method;
    const char* path;
    const char* user;
    const char* line;
  } cases[] = {
      {"POST", "/photos/__upload__", "reader",
       "upload \"photos/__upload__\" failed from 192.0.2.7:4000 by \"reader\": \"needs the upload "
       "right at \\\"/photos\\\"\"\n"},
      {"GET", "/photos/a.txt/__delete__", "uploader",
       "delete \"photos/a.txt/__delete__\" failed from 192.0.2.7:4000 by \"uploader\": \"needs the "
       "all right at \\\"/photos/a.txt\\\"\"\n"},
      {"GET", "/secret/s.txt", "lim",
       "GET \"secret/s.txt\" failed from 192.0.2.7:4000 by \"lim\": \"needs the read right at "
       "\\\"/secret/s.txt\\\"\"\n"},
      {"GET", "/photos/a.txt/__delete__", "",
       "delete \"photos/a.txt/__delete__\" failed from 192.0.2.7:4000: \"needs the all right at "
       "\\\"/photos/a.txt\\\"\"\n"},
      {"GET", "/photos/a.txt", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " by " + c.user);
    EXPECT_EQ(logged([&] { Run(c.method, c.path, c.user); }), c.line);
  }
  // A password is never logged, whatever it holds.
  const std::string log = logged([&] { Run("POST", "/photos/__upload__", "reader", "pw"); });
  EXPECT_EQ(log.find("pw"), std::string::npos);
}

// A change of the file, or a hangup, reads it again; a bad file keeps the
// accounts read before and says why.
TEST_F(AccessTest, Reload) {
  Make();
  AccountsFileWatch watch(state_->accounts);
  EXPECT_EQ(watch.Poll(), std::nullopt);
  WriteAccounts("reader:" + MakeHash("$5$", "pw") + ":read\nnew:" + MakeHash("$5$", "n") + "\n");
  EXPECT_EQ(watch.Poll(), "accounts: read 2 accounts from \"" + AccountsPath() + "\"");
  EXPECT_EQ(watch.Poll(), std::nullopt);
  EXPECT_EQ(Run("GET", "/photos/a.txt", "new", "n").status, 200);
  EXPECT_EQ(Run("GET", "/photos/a.txt", "admin").status, 401) << "a removed account";

  WriteAccounts("reader:" + MakeHash("$5$", "pw") + ":read\nnew:plaintext\n");
  const std::optional<std::string> bad = watch.Poll();
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->starts_with("accounts: " + AccountsPath() + ":2: ")) << *bad;
  EXPECT_TRUE(bad->ends_with("; the accounts read before stay")) << *bad;
  EXPECT_EQ(bad->find("plaintext"), std::string::npos) << *bad;
  EXPECT_EQ(Run("GET", "/photos/a.txt", "new", "n").status, 200);

  // A file renamed over the old one is a change too, whatever its time.
  ASSERT_TRUE(files_.WriteFile("next", "solo:" + MakeHash("$5$", "s") + "\n"));
  ASSERT_EQ(::rename(files_.Abs("next").c_str(), AccountsPath().c_str()), 0);
  EXPECT_EQ(watch.Poll(), "accounts: read 1 account from \"" + AccountsPath() + "\"");
  EXPECT_EQ(Run("GET", "/photos/a.txt", "solo", "s").status, 200);
  // A hangup reads it whether or not it changed, and the change it read is
  // not read again.
  WriteAccounts("solo:" + MakeHash("$5$", "t") + "\n");
  EXPECT_EQ(watch.Reload(), "accounts: read 1 account from \"" + AccountsPath() + "\"");
  EXPECT_EQ(watch.Poll(), std::nullopt);
  EXPECT_EQ(Run("GET", "/photos/a.txt", "solo", "t").status, 200);
}

// The whole chain with accounts: each visitor's page has the controls of
// their right there, the full page is the one without accounts byte for
// byte, and an upload's line names its account.
TEST_F(AccessTest, PagesFollowTheRight) {
  Make();
  PageCookie::Key key{};
  randomPageKey(key);
  const httpd::Handler plain = handler(root_.Path(), key);
  const httpd::Handler chain = handler(root_.Path(), key, {}, state_);
  auto get = [](const httpd::Handler& h, const std::string& user) {
    httpd::Request r;
    r.method = "GET";
    r.path = r.target = "/photos/";
    if (!user.empty()) r.header.Set("Authorization", BasicAuth(user, "pw"));
    httpd::ResponseRecorder w;
    h(w, r);
    return w.Body();
  };
  const std::string full = get(plain, "");
  ASSERT_TRUE(
      full.starts_with(std::string(testing::kHeadAndForm) + std::string(testing::kUpButton)))
      << full;
  ASSERT_NE(full.find(testing::entryLine("a.txt", "a.txt")), std::string::npos) << full;
  const std::string listing =
      "<pre>\n<a href=\"a.txt\">a.txt</a>\n<a href=\"in\">in</a>\n"
      "<a href=\"loop\">loop</a>\n<a href=\"out\">out</a>\n"
      "<a href=\"sub/\">sub/</a>\n</pre>\n\n";
  const std::string head(
      testing::kHeadAndForm.substr(0, testing::kHeadAndForm.find("\n      <form")));
  EXPECT_EQ(get(chain, "admin"), full);
  EXPECT_EQ(get(chain, "lim"), full);
  EXPECT_EQ(get(chain, "reader"), head + std::string(testing::kUpButton) + listing);
  EXPECT_EQ(get(chain, "uploader"),
            std::string(testing::kHeadAndForm) + std::string(testing::kUpButton) + listing);

  const std::string form = httpd::testutil::FormBody("B", "new.txt", "uploaded");
  httpd::PieceBodyReader body(form);
  httpd::Request up;
  up.method = "POST";
  up.path = up.target = "/photos/__upload__";
  up.remoteAddr = "192.0.2.7:4000";
  up.header.Set("Content-Type", httpd::testutil::FormContentType("B"));
  up.header.Set("Authorization", BasicAuth("uploader", "pw"));
  up.body = &body;
  httpd::ResponseRecorder w;
  EXPECT_EQ(logged([&] { chain(w, up); }),
            "upload \"photos/new.txt\": 8 bytes from 192.0.2.7:4000 by \"uploader\"\n");
  EXPECT_EQ(w.Status(), 303) << w.Body();
}

}  // namespace
}  // namespace tallowbin
