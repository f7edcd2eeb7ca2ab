// WebDAV through the whole chain, in-process with a recorder: what it
// refuses, and the requests of the clients that mount a share.
#include "tallowbin/dav_layer.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dav/xml_tree.h"
#include "httpd/http/response_recorder.h"
#include "httpd/testing/piece_body_reader.h"
#include "tallowbin/handler.h"
#include "tallowbin/served_root_test_util.h"

namespace tallowbin {
namespace {

constexpr std::string_view kHost = "127.0.0.1:8100";

// Copied out of the recorder, which dies with Send, so a test can hold several answers side by
// side and compare them later.
struct Answer {
  int status = 0;
  httpd::HeaderMap header;
  std::string body;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// Dav drives one chain with dav on, as one server would be.
class Dav {
 public:
  // With dav false the same chain is built without WebDAV, for the test that nothing of it shows
  // then. A lock and the requests that depend on it must go through one Dav, since locks are held
  // in memory.
  explicit Dav(const std::string& root, bool dav = true) {
    PageCookie::Key key{};
    chain_ = handler(root, key, {}, nullptr, dav);
  }

  // Runs one request to its end before returning. The request points at a body reader on this
  // stack frame, so the handler may use it only during the call. A non-empty bodyErr makes the
  // body break off with that error instead of ending normally.
  Answer Send(std::string method, std::string path, Fields fields = {}, std::string body = {},
              base::Error bodyErr = {}) {
    httpd::Request r;
    r.method = std::move(method);
    // methodOf has no entry for HEAD, so it has to arrive as a GET with the head flag set. Left as
    // "HEAD" it would go straight to the file server and skip the entity tag handling in
    // serveFile.
    if (r.method == "HEAD") {
      r.method = "GET";
      r.head = true;
    }
    // The path is taken as already decoded: a percent escape in it would stay as written. That is
    // why the escaped dots and the NUL are tested through Destination, which the server decodes
    // itself.
    r.path = path;
    r.target = path;
    r.host = std::string(kHost);
    r.remoteAddr = "127.0.0.1:5000";
    r.header.Add("Host", kHost);
    for (const auto& [name, value] : fields) r.header.Add(name, value);
    httpd::PieceBodyReader reader(std::move(body), 1000, std::move(bodyErr));
    r.body = &reader;
    httpd::ResponseRecorder w;
    chain_(w, r);
    return {w.Status(), w.SentHeader(), w.Body()};
  }

 private:
  httpd::Handler chain_;
};

// Asks for an exclusive write lock. The tests reuse it for existing files and for new names; how
// long and how deep the lock goes comes from the Timeout and Depth headers.
constexpr char kLockBody[] =
    "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></"
    "D:lockscope><D:locktype><D:write/></D:locktype><D:owner><D:href>me</D:href></D:owner></"
    "D:lockinfo>";

// props goes in as it is, so it must be well-formed XML. The D prefix is bound here; an element of
// another namespace has to bring its own xmlns, as the c:colour queries do.
std::string propfindOf(std::string_view props) {
  return "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>" + std::string(props) +
         "</D:prop></D:propfind>";
}

// between is the text between the first open and the next close, "" when absent.
std::string between(const std::string& s, const std::string& open, const std::string& close) {
  // The search for close starts behind open, so an earlier close does not count. Absent and empty
  // text both give "", so a caller has to know that the value it expects is not empty.
  std::size_t at = s.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  std::size_t end = s.find(close, at);
  return end == std::string::npos ? "" : s.substr(at, end - at);
}

class DavLayer : public ::testing::Test {
 protected:
  // Each test starts from this tree anew. The directory outside lies beside root, so a write that
  // escapes shows in a snapshot of both. The key file really exists, so a 404 for it means that it
  // is hidden, not that it is missing.
  void SetUp() override {
    served_.Write("root/a.txt", "alpha");
    served_.Mkdir("root/dir");
    served_.Write("root/dir/b.txt", "beta");
    served_.Mkdir("outside");
    served_.Write("outside/secret.txt", "secret");
    // The link text is read from the directory that holds the link: from root, "../outside" is the
    // sibling directory, which makes /out a way out of the share.
    std::filesystem::create_directory_symlink("../outside", served_.Path("root/out"));
    served_.Write("root/.tallowbin-key", "key");
  }

  testing::ServedRoot served_;
};

// Each of these is refused, and none changes anything inside the root or beside it.
TEST_F(DavLayer, RefusalsChangeNothing) {
  // A link that stays inside the root where it is, and would leave it nearer the root.
  served_.Mkdir("root/dir/sub");
  // From root/dir/sub the text leads up two levels to root/a.txt. Moved to /up, it would climb two
  // levels above the root; moved along with its directory to /sub, it would still end one level
  // above. Both moves are among the cases and must give 403.
  std::filesystem::create_symlink("../../a.txt", served_.Path("root/dir/sub/up"));
  // Taken after the last link is made and before the chain is built, so that whatever the server
  // itself leaves behind counts as a change too. The empty path takes in outside as well as root.
  const std::vector<std::string> before = served_.Snapshot("");
  Dav dav(served_.Root());
  // Not XML either: if the body were parsed, the answer would be the 400 of the malformed case. A
  // 413 shows that the size was refused first.
  const std::string big(1100000, 'x');
  // One request and the status it must get. The text in what is printed on failure, as the loop
  // has no other name for a case.
  struct Case {
    const char* what;
    std::string method, path;
    Fields fields;
    std::string body;
    int status;
  };
  // The cases share one server and one tree, so each relies on those before it having changed
  // nothing. Some statuses tell similar refusals apart. "/../outside/x.txt" stops at the root and
  // becomes /outside/x.txt inside it, whose parent does not exist: 409, where the link /out gives
  // 403. The server's own names are 404 when a request reads, locks, moves or deletes them, but
  // 403 when it would create or overwrite them.
  const Case cases[] = {
      {"destination on another host",
       "MOVE",
       "/a.txt",
       {{"Destination", "http://elsewhere.example/b.txt"}},
       "",
       502},
      {"destination on another port",
       "COPY",
       "/a.txt",
       {{"Destination", "http://127.0.0.1:8101/b.txt"}},
       "",
       502},
      {"destination through a link out of the root",
       "COPY",
       "/a.txt",
       {{"Destination", "/out/x.txt"}},
       "",
       403},
      {"destination climbing out stays beneath the root",
       "MOVE",
       "/a.txt",
       {{"Destination", "http://127.0.0.1:8100/../outside/x.txt"}},
       "",
       409},
      {"escaped dots climb no further",
       "COPY",
       "/a.txt",
       {{"Destination", "/%2e%2e/%2e%2e/outside/x.txt"}},
       "",
       409},
      {"destination with a NUL", "COPY", "/a.txt", {{"Destination", "/x%00.txt"}}, "", 400},
      {"no destination", "MOVE", "/a.txt", {}, "", 400},
      {"PUT through a link out of the root", "PUT", "/out/new.txt", {}, "x", 403},
      {"MKCOL through a link out of the root", "MKCOL", "/out/new", {}, "", 403},
      {"DELETE through a link out of the root", "DELETE", "/out/secret.txt", {}, "", 403},
      {"PROPPATCH through a link out of the root",
       "PROPPATCH",
       "/out/secret.txt",
       {},
       "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><x xmlns=\"urn:x\">1</x></D:prop>"
       "</D:set></D:propertyupdate>",
       403},
      {"DELETE of the root", "DELETE", "/", {}, "", 403},
      {"MOVE of the root", "MOVE", "/", {{"Destination", "/moved"}}, "", 403},
      {"COPY onto the root", "COPY", "/dir", {{"Destination", "/"}}, "", 403},
      {"MOVE onto the root", "MOVE", "/dir", {{"Destination", "/"}}, "", 403},
      {"PUT on the root", "PUT", "/", {}, "x", 405},
      {"COPY into itself", "COPY", "/dir", {{"Destination", "/dir/inner"}}, "", 403},
      {"MOVE onto itself", "MOVE", "/dir", {{"Destination", "/dir/"}}, "", 403},
      {"PUT of the page key", "PUT", "/.tallowbin-key", {}, "x", 403},
      {"DELETE of the page key", "DELETE", "/.tallowbin-key", {}, "", 404},
      {"PROPFIND of the page key", "PROPFIND", "/.tallowbin-key", {{"Depth", "0"}}, "", 404},
      {"COPY onto the page key", "COPY", "/a.txt", {{"Destination", "/.tallowbin-key"}}, "", 403},
      {"MOVE of the page key", "MOVE", "/.tallowbin-key", {{"Destination", "/k"}}, "", 404},
      {"PUT of an upload's temporary name",
       "PUT",
       "/dir/.tallowbin-upload-abcdefghijkl",
       {},
       "x",
       403},
      {"LOCK of an upload's temporary name",
       "LOCK",
       "/.tallowbin-upload-abcdefghijkl",
       {},
       kLockBody,
       404},
      {"MKCOL of a marker", "MKCOL", "/dir/__upload__", {}, "", 403},
      {"MOVE onto a marker", "MOVE", "/a.txt", {{"Destination", "/__delete__"}}, "", 403},
      {"PUT from another site's page",
       "PUT",
       "/a.txt",
       {{"Origin", "http://evil.example"}},
       "x",
       403},
      {"DELETE from another site", "DELETE", "/a.txt", {{"Sec-Fetch-Site", "cross-site"}}, "", 403},
      {"MKCOL with Origin null", "MKCOL", "/new", {{"Origin", "null"}}, "", 403},
      {"PROPFIND of infinite depth", "PROPFIND", "/", {{"Depth", "infinity"}}, "", 403},
      {"PROPFIND without Depth is infinite", "PROPFIND", "/", {}, "", 403},
      {"PROPFIND with a document type",
       "PROPFIND",
       "/",
       {{"Depth", "0"}},
       "<?xml version=\"1.0\"?><!DOCTYPE D:propfind [<!ENTITY x \"y\">]>"
       "<D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>",
       400},
      {"PROPPATCH not well-formed", "PROPPATCH", "/a.txt", {}, "<D:propertyupdate", 400},
      {"PROPPATCH too large", "PROPPATCH", "/a.txt", {}, big, 413},
      {"MKCOL with a body", "MKCOL", "/new", {}, "<x/>", 415},
      {"MKCOL of an existing name", "MKCOL", "/dir", {}, "", 405},
      {"MKCOL without its parent", "MKCOL", "/no/such", {}, "", 409},
      {"PUT without its parent", "PUT", "/no/such.txt", {}, "x", 409},
      {"PUT onto a collection", "PUT", "/dir", {}, "x", 405},
      {"partial PUT", "PUT", "/a.txt", {{"Content-Range", "bytes 0-0/5"}}, "x", 400},
      {"COPY without Overwrite onto a file",
       "COPY",
       "/a.txt",
       {{"Destination", "/dir/b.txt"}, {"Overwrite", "F"}},
       "",
       412},
      {"MOVE of a collection with Depth 0",
       "MOVE",
       "/dir",
       {{"Destination", "/dir2"}, {"Depth", "0"}},
       "",
       400},
      {"PUT whose If header fails", "PUT", "/a.txt", {{"If", "([\"no-such-tag\"])"}}, "x", 412},
      {"PUT with an unreadable If header", "PUT", "/a.txt", {{"If", "(<urn:x"}}, "x", 400},
      {"MOVE of a relative link nearer the root",
       "MOVE",
       "/dir/sub/up",
       {{"Destination", "/up"}},
       "",
       403},
      {"MOVE of a tree holding one nearer the root",
       "MOVE",
       "/dir/sub",
       {{"Destination", "/sub"}},
       "",
       403},
      {"UNLOCK of no lock", "UNLOCK", "/a.txt", {{"Lock-Token", "<urn:uuid:nothing>"}}, "", 409},
  };
  // A wrong status does not end the loop, so one run reports all the cases that fail.
  for (const Case& c : cases) {
    Answer a = dav.Send(c.method, c.path, c.fields, c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
  }
  // Compared once, after all the cases: a difference here means that some request wrote although
  // it may have been answered with the right status.
  EXPECT_EQ(served_.Snapshot(""), before);
}

TEST_F(DavLayer, WithoutTheSettingNothingIsWebDav) {
  Dav plain(served_.Root(), false);
  Answer options = plain.Send("OPTIONS", "/");
  EXPECT_FALSE(options.header.Has("DAV"));
  // The file server answers any method as a GET: PROPFIND reads the file.
  Answer propfind = plain.Send("PROPFIND", "/a.txt", {{"Depth", "0"}});
  EXPECT_EQ(propfind.status, 200);
  EXPECT_EQ(propfind.body, "alpha");
  Answer get = plain.Send("GET", "/a.txt");
  EXPECT_FALSE(get.header.Has("ETag"));
  // Handled as a GET too, and of a name that does not exist, hence 404 and not a refusal of the
  // method.
  EXPECT_EQ(plain.Send("PUT", "/new.txt", {}, "x").status, 404);
  EXPECT_FALSE(served_.Has("root/new.txt"));
}

// GET sends the validator that PROPFIND names, and it changes with the file.
TEST_F(DavLayer, EntityTagsAgree) {
  Dav dav(served_.Root());
  Answer get = dav.Send("GET", "/a.txt");
  const std::string etag(get.header.Get("ETag"));
  // between gives "" for a missing property, so two empty tags would compare equal below without
  // this check.
  ASSERT_FALSE(etag.empty());
  Answer found = dav.Send("PROPFIND", "/a.txt", {{"Depth", "0"}}, propfindOf("<D:getetag/>"));
  EXPECT_EQ(found.status, 207);
  // The tag stands in the answer as XML text, so the header's value is escaped before the two are
  // compared.
  EXPECT_EQ(between(found.body, "<D:getetag>", "</D:getetag>"), dav::EscapeXmlText(etag));
  EXPECT_EQ(dav.Send("GET", "/a.txt", {{"If-None-Match", etag}}).status, 304);
  // The quotes belong to the tag. serveFile answers 412 itself, before the file server is asked;
  // in the HEAD below the condition holds, is taken off the request, and the file server answers.
  EXPECT_EQ(dav.Send("GET", "/a.txt", {{"If-Match", "\"other\""}}).status, 412);
  EXPECT_EQ(dav.Send("HEAD", "/a.txt", {{"If-Match", etag}}).status, 200);

  // In an If header an entity tag stands in square brackets inside the list's parentheses, while a
  // lock token stands there in angle brackets. The 204 means that an existing file was replaced; a
  // new one gives 201.
  EXPECT_EQ(dav.Send("PUT", "/a.txt", {{"If", "([" + etag + "])"}}, "changed").status, 204);
  EXPECT_EQ(served_.Read("root/a.txt"), "changed");
  // The tag is made from the file's stat. "changed" has 7 bytes where "alpha" had 5, so the two
  // differ in size even if both writes carry the same time.
  EXPECT_NE(dav.Send("GET", "/a.txt").header.Get("ETag"), etag);
  // The old tag no longer holds.
  EXPECT_EQ(dav.Send("PUT", "/a.txt", {{"If", "([" + etag + "])"}}, "again").status, 412);
}

// PUT replaces in one rename and leaves nothing of its own behind; a body cut
// off replaces nothing.
TEST_F(DavLayer, PutReplacesWholeOrNotAtAll) {
  Dav dav(served_.Root());
  // 3145735 bytes: the odd 7 keep the length from being a multiple of a round buffer size, so the
  // last piece is a short one that must not be lost.
  const std::string large(3 * 1024 * 1024 + 7, 'z');
  EXPECT_EQ(dav.Send("PUT", "/dir/b.txt", {}, large).status, 204);
  EXPECT_EQ(served_.Read("root/dir/b.txt"), large);
  // The reader delivers "partial" and then fails. The client gets 400, and the read that follows
  // must still find the large body of the first PUT.
  EXPECT_EQ(dav.Send("PUT", "/dir/b.txt", {}, "partial", base::Error("unexpected EOF")).status,
            400);
  EXPECT_EQ(served_.Read("root/dir/b.txt"), large);
  EXPECT_EQ(dav.Send("PUT", "/dir/new.txt", {}, "").status, 201);
  EXPECT_EQ(served_.Read("root/dir/new.txt"), "");
  // The broken PUT counts here as well: its temporary file has to be gone, not just the ones that
  // were renamed into place.
  for (const std::string& e : served_.Entries())
    EXPECT_EQ(e.find(".tallowbin-upload-"), std::string::npos) << e;
}

// Dead properties live in the file's attributes, so they go with its copy and its move.
TEST_F(DavLayer, DeadPropertiesTravelWithTheFile) {
  Dav dav(served_.Root());
  Answer set = dav.Send("PROPPATCH", "/dir/b.txt", {},
                        "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><c:colour "
                        "xmlns:c=\"urn:c\">red</c:colour></D:prop></D:set></D:propertyupdate>");
  ASSERT_EQ(set.status, 207);
  // The 207 covers the request as a whole and comes even when the property was not stored, so the
  // status inside the body decides whether the rest can be tested.
  if (set.body.find("HTTP/1.1 200") == std::string::npos)
    GTEST_SKIP() << "this file system keeps no user attributes: " << set.body;
  // The property passes through a copy of the whole tree first and then through a move of the
  // single file out of that copy.
  EXPECT_EQ(dav.Send("COPY", "/dir", {{"Destination", "/copy"}}).status, 201);
  EXPECT_EQ(dav.Send("MOVE", "/copy/b.txt", {{"Destination", "/moved.txt"}}).status, 201);
  Answer got = dav.Send("PROPFIND", "/moved.txt", {{"Depth", "0"}},
                        propfindOf("<c:colour xmlns:c=\"urn:c\"/>"));
  EXPECT_NE(got.body.find(">red</c:colour>"), std::string::npos) << got.body;
  // Saving the file anew keeps them.
  EXPECT_EQ(dav.Send("PUT", "/moved.txt", {}, "saved again").status, 204);
  got = dav.Send("PROPFIND", "/moved.txt", {{"Depth", "0"}},
                 propfindOf("<c:colour xmlns:c=\"urn:c\"/>"));
  EXPECT_NE(got.body.find(">red</c:colour>"), std::string::npos) << got.body;
  // A live property is not the client's to set, and nothing of the request is done.
  Answer live = dav.Send("PROPPATCH", "/moved.txt", {},
                         "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><D:getetag>x</"
                         "D:getetag><c:size xmlns:c=\"urn:c\">1</c:size></D:prop></D:set></"
                         "D:propertyupdate>");
  // The protected getetag gets the 403, and c:size, harmless by itself, gets 424 because it failed
  // along with it. The PROPFIND after this confirms that c:size was not stored.
  EXPECT_NE(live.body.find("HTTP/1.1 403"), std::string::npos) << live.body;
  EXPECT_NE(live.body.find("HTTP/1.1 424"), std::string::npos) << live.body;
  EXPECT_NE(live.body.find("cannot-modify-protected-property"), std::string::npos);
  Answer none = dav.Send("PROPFIND", "/moved.txt", {{"Depth", "0"}},
                         propfindOf("<c:size xmlns:c=\"urn:c\"/>"));
  EXPECT_NE(none.body.find("HTTP/1.1 404"), std::string::npos) << none.body;
}

// The Windows mini-redirector: it reads OPTIONS for MS-Author-Via, locks
// before it writes, and asks for sources with "translate: f".
TEST_F(DavLayer, WindowsMiniRedirector) {
  Dav dav(served_.Root());
  Answer options = dav.Send("OPTIONS", "/", {{"User-Agent", "Microsoft-WebDAV-MiniRedir/10.0"}});
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.header.Get("DAV"), "1, 2");
  EXPECT_EQ(options.header.Get("MS-Author-Via"), "DAV");
  EXPECT_NE(options.header.Get("Allow").find("PROPFIND"), std::string_view::npos);
  served_.Write("root/page.html", "<p>source</p>");
  Answer source = dav.Send("GET", "/page.html", {{"translate", "f"}});
  EXPECT_EQ(source.status, 200);
  EXPECT_EQ(source.body, "<p>source</p>");
  Answer lock =
      dav.Send("LOCK", "/page.html", {{"Timeout", "Second-3600"}, {"Depth", "0"}}, kLockBody);
  // 200 because the file exists; a LOCK that has to create its file answers 201, as in the Finder
  // test.
  EXPECT_EQ(lock.status, 200);
  EXPECT_NE(lock.body.find("Second-3600"), std::string::npos);
  // The header's value includes the angle brackets, so it fits unchanged into an If list and into
  // the Lock-Token of UNLOCK.
  const std::string token(lock.header.Get("Lock-Token"));
  // The lock belongs to whoever shows its token, not to a connection or an address: the same
  // client is refused when it leaves the token out.
  EXPECT_EQ(dav.Send("PUT", "/page.html", {}, "x").status, 423);
  EXPECT_EQ(dav.Send("PUT", "/page.html", {{"If", "(" + token + ")"}}, "<p>new</p>").status, 204);
  EXPECT_EQ(dav.Send("UNLOCK", "/page.html", {{"Lock-Token", token}}).status, 204);
}

// macOS Finder locks a new name before it writes it, and stores its "._"
// resource forks and .DS_Store beside the files; they are ordinary files here.
TEST_F(DavLayer, MacFinder) {
  Dav dav(served_.Root());
  Answer lock = dav.Send("LOCK", "/dir/photo.jpg", {{"Timeout", "Second-600"}}, kLockBody);
  ASSERT_EQ(lock.status, 201);
  // Locking an unused name creates an empty file at once, so the PUT with the token below replaces
  // a file and answers 204, not 201.
  EXPECT_EQ(served_.Read("root/dir/photo.jpg"), "");
  const std::string token(lock.header.Get("Lock-Token"));
  EXPECT_EQ(dav.Send("PUT", "/dir/photo.jpg", {}, "jpeg").status, 423);
  // Finder names the resource in its If header.
  EXPECT_EQ(dav.Send("PUT", "/dir/photo.jpg",
                     {{"If", "<http://127.0.0.1:8100/dir/photo.jpg> (" + token + ")"}}, "jpeg")
                .status,
            204);
  // No token is needed: the lock covers photo.jpg alone, not the other names in its directory.
  EXPECT_EQ(dav.Send("PUT", "/dir/._photo.jpg", {}, "fork").status, 201);
  EXPECT_EQ(dav.Send("PUT", "/dir/.DS_Store", {}, "store").status, 201);
  EXPECT_EQ(dav.Send("UNLOCK", "/dir/photo.jpg", {{"Lock-Token", token}}).status, 204);
  Answer list = dav.Send("PROPFIND", "/dir/", {{"Depth", "1"}});
  EXPECT_EQ(list.status, 207);
  for (const char* href : {"<D:href>/dir/</D:href>", "<D:href>/dir/._photo.jpg</D:href>",
                           "<D:href>/dir/.DS_Store</D:href>", "<D:href>/dir/photo.jpg</D:href>"})
    EXPECT_NE(list.body.find(href), std::string::npos) << href;
  EXPECT_EQ(served_.Read("root/dir/photo.jpg"), "jpeg");
}

// gvfs (GNOME Files) and KDE ask a collection without its trailing slash for
// named properties and the free space, which Finder and Windows show too.
TEST_F(DavLayer, FileManagersListingAndFreeSpace) {
  Dav dav(served_.Root());
  Answer list =
      dav.Send("PROPFIND", "/dir", {{"Depth", "1"}, {"User-Agent", "gvfs/1.50.3"}},
               propfindOf("<D:creationdate/><D:displayname/><D:getcontentlength/>"
                          "<D:getcontenttype/><D:getetag/><D:getlastmodified/><D:resourcetype/>"
                          "<D:quota-available-bytes/><D:quota-used-bytes/>"));
  EXPECT_EQ(list.status, 207);
  // Asked for as /dir, the collection is still listed with its trailing slash, the form that marks
  // it as a directory.
  EXPECT_NE(list.body.find("<D:href>/dir/</D:href>"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("<D:resourcetype><D:collection/></D:resourcetype>"), std::string::npos);
  EXPECT_NE(list.body.find("<D:getcontentlength>4</D:getcontentlength>"), std::string::npos);
  EXPECT_NE(list.body.find("<D:displayname>b.txt</D:displayname>"), std::string::npos);
  EXPECT_NE(list.body.find("<D:quota-available-bytes>"), std::string::npos);
  // A collection has no length: that one property is missing, not the answer.
  EXPECT_NE(list.body.find("HTTP/1.1 404"), std::string::npos);
  // The server's own names are not members.
  Answer root = dav.Send("PROPFIND", "/", {{"Depth", "1"}});
  EXPECT_EQ(root.body.find(".tallowbin-key"), std::string::npos);
  EXPECT_NE(root.body.find("<D:href>/a.txt</D:href>"), std::string::npos);
}

// A collection is answered a batch of members at a time: every member once,
// in order, across the batches' seams, and one document.
TEST_F(DavLayer, LargeCollectionListsEveryMemberOnce) {
  served_.Mkdir("root/many");
  constexpr int kFiles = 1100;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    // Four padded digits make the order of the names the order of the numbers: f0999 comes before
    // f1000, where unpadded f1000 would come before f999.
    std::snprintf(name, sizeof name, "root/many/f%04d", i);
    served_.Write(name, "");
  }
  Dav dav(served_.Root());
  Answer list = dav.Send("PROPFIND", "/many/", {{"Depth", "1"}});
  EXPECT_EQ(list.status, 207);
  EXPECT_TRUE(list.body.starts_with("<?xml"));
  EXPECT_TRUE(list.body.ends_with("</D:response></D:multistatus>\n"));
  std::size_t at = list.body.find("<D:href>/many/</D:href>");
  ASSERT_NE(at, std::string::npos);
  for (int i = 0; i < kFiles; ++i) {
    char href[48];
    std::snprintf(href, sizeof href, "<D:href>/many/f%04d</D:href>", i);
    // Searching on from the previous match is what checks the order: a member listed too early is
    // not found any more. A member listed twice would pass here and is caught by the count below.
    const std::size_t next = list.body.find(href, at);
    ASSERT_NE(next, std::string::npos) << href;
    at = next;
  }
  std::size_t responses = 0;
  // The step past each match keeps find from returning the same place again. The total must be
  // 1101: 1100 files and the collection itself.
  for (std::size_t p = 0; (p = list.body.find("<D:response>", p)) != std::string::npos; ++p)
    ++responses;
  EXPECT_EQ(responses, static_cast<std::size_t>(kFiles + 1));
}

// A collection copied into itself by way of a link inside the root is copied
// as it was, once, not into its own copy.
TEST_F(DavLayer, CopyThroughALinkIntoTheSourceStops) {
  // The link is read from root, so /alias is /dir under another name and /alias/copy is really
  // /dir/copy. Comparing the paths as text would not show that the destination lies inside the
  // source.
  std::filesystem::create_directory_symlink("dir", served_.Path("root/alias"));
  Dav dav(served_.Root());
  EXPECT_EQ(dav.Send("MOVE", "/dir", {{"Destination", "/alias/moved"}}).status, 403);
  EXPECT_EQ(dav.Send("COPY", "/dir", {{"Destination", "/alias/copy"}}).status, 201);
  // There is no copy/copy: the new directory must not be picked up as one more member while its
  // parent is being copied.
  EXPECT_EQ(served_.Snapshot("root/dir"),
            (std::vector<std::string>{"b.txt beta", "copy/ dir", "copy/b.txt beta"}));
}

// No rename crosses into another file system mounted inside the share: the
// tree is copied there, with its properties, and the source removed.
TEST_F(DavLayer, MoveOntoAnotherFileSystemCopiesAndRemoves) {
  // CI is tested for null first, since building a std::string from a null pointer is undefined. In
  // CI a mount that fails is a failed test, elsewhere a skipped one.
  const bool ci = std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true";
  served_.Mkdir("root/mnt");
  if (::geteuid() != 0 ||
      ::mount("tmpfs", served_.Path("root/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
    if (ci) FAIL() << "mounting a tmpfs needs root, and CI runs every test";
    GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  // Unmounts on every way out of the test, before the fixture takes its tree down. It is declared
  // after the mount succeeded, and before dav, so the server is destroyed first; MNT_DETACH lets
  // the unmount go through even if something there is still open.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{served_.Path("root/mnt")};
  Dav dav(served_.Root());
  EXPECT_EQ(dav.Send("MOVE", "/dir", {{"Destination", "/mnt/dir"}}).status, 201);
  EXPECT_FALSE(served_.Has("root/dir"));
  EXPECT_EQ(served_.Read("root/mnt/dir/b.txt"), "beta");
  // The same in the other direction, and for a single file instead of a tree.
  EXPECT_EQ(dav.Send("MOVE", "/mnt/dir/b.txt", {{"Destination", "/b.txt"}}).status, 201);
  EXPECT_EQ(served_.Read("root/b.txt"), "beta");
  EXPECT_FALSE(served_.Has("root/mnt/dir/b.txt"));
}

// DELETE removes a tree and frees its locks; a locked member keeps its
// collection from being removed by another client.
TEST_F(DavLayer, DeleteHonoursLocksInside) {
  Dav dav(served_.Root());
  Answer lock = dav.Send("LOCK", "/dir/b.txt", {{"Depth", "0"}}, kLockBody);
  ASSERT_EQ(lock.status, 200);
  const std::string token(lock.header.Get("Lock-Token"));
  Answer refused = dav.Send("DELETE", "/dir");
  EXPECT_EQ(refused.status, 423);
  // The answer names the member that is in the way, not just the collection that was asked for.
  EXPECT_NE(refused.body.find("<D:href>/dir/b.txt</D:href>"), std::string::npos);
  EXPECT_TRUE(served_.Has("root/dir/b.txt"));
  // The token is tied to /dir/b.txt by the path before the list. Without it the list would be
  // about the request's own URL, /dir, which holds no lock.
  EXPECT_EQ(dav.Send("DELETE", "/dir", {{"If", "</dir/b.txt> (" + token + ")"}}).status, 204);
  EXPECT_FALSE(served_.Has("root/dir"));
  EXPECT_EQ(dav.Send("PUT", "/dir2", {}, "x").status, 201);
  EXPECT_EQ(dav.Send("MKCOL", "/dir").status, 201);
  // The path that was locked is made again and written without a token. A lock that had outlived
  // the DELETE would give 423 here.
  EXPECT_EQ(dav.Send("PUT", "/dir/b.txt", {}, "new").status, 201);
}

}  // namespace
}  // namespace tallowbin
