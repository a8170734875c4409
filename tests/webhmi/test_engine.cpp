// Request framing, request line, error pages and static files, driven
// through the engine's entry with a connection record of our own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/webhmi/web_fixture.h"
#include "webhmi/server/dravo_auth.h"
#include "platform/platform.h"
#include "webhmi/server/dravo_sys.h"
#include "platform/plat_log.h"

namespace {

// A test feeds raw request bytes and compares the answer text. One connection record lasts for the
// whole test, so an unfinished request in conn_->pending, or a set closeRequested flag, carries
// over from one feed to the next.
class WebEngine : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    conn_ = dravo_connection_info_get();
    ASSERT_NE(conn_, nullptr);
    // feed() copies its bytes into this buffer, so it has to exist before the first request.
    conn_->receive = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, DRAVO_RECEIVE_SIZE, DRAVO_RECEIVE_SIZE, 0);
    // Both index names exist in the root, so the answer to "/" shows which one is preferred.
    Put(root_, "/mnt/USB0/Dravo/wwwroot/index.htm", "<p>htm</p>");
    Put(root_, "/mnt/USB0/Dravo/wwwroot/index.html", "<p>html</p>");
    Put(root_, "/mnt/USB0/Dravo/wwwroot/page.htm", "page");
    // The placeholder makes sub/dir a real directory without an index file; PathRules expects 404
    // for it, not a listing.
    Put(root_, "/mnt/USB0/Dravo/wwwroot/sub/dir/.keep", "");
    // This lies one level above the web root, as the target the ".." cases try to reach.
    Put(root_, "/mnt/USB0/Dravo/secret.txt", "secret");
    // The same bytes are stored under two extensions, so a difference between the two answers
    // comes from the file name and not from the content.
    gzip_ = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3, 'z'};
    Put(root_, "/mnt/USB0/Dravo/wwwroot/app.js", gzip_);
    Put(root_, "/mnt/USB0/Dravo/wwwroot/data.bin", gzip_);
  }
  void TearDown() override {
    dravo_connection_info_return(conn_);
    WebTest::TearDown();
  }
  // Feeds bytes as one receive; the answer as text ("" when none), the
  // engine's result in *rc.
  std::string feed(const std::string& bytes, int* rc = nullptr) {
    // Each call overwrites the receive buffer from its start; what earlier calls left unfinished
    // is kept in conn_->pending. The copy has no length check, so one feed must fit in
    // DRAVO_RECEIVE_SIZE.
    DravoBuffer* r = conn_->receive;
    r->readPos = 0;
    r->length = static_cast<uint32_t>(bytes.size());
    std::memcpy(r->data, bytes.data(), bytes.size());
    DravoBuffer* answer = nullptr;
    int result = dravo_engine_handle_data(conn_, &conn_->pending, r, &answer);
    if (rc) *rc = result;
    std::string text;  // every answer, in order
    // One receive can yield several answers, linked by next. Their text is copied out before the
    // whole chain is given back.
    for (DravoBuffer* a = answer; a; a = a->next) text += Drain(a);
    dravo_engine_return_answers(answer);
    return text;
  }
  std::string get(const std::string& target, const std::string& headers = "") {
    return feed("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
  }
  // With no line end in the answer, find gives npos and the whole text is returned, so no answer
  // at all yields "".
  static std::string status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
  // An answer without a blank line also gives "", so an empty result alone doesn't prove that an
  // answer came; the tests check the status too.
  static std::string body(const std::string& answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
  }
  DravoConnection* conn_ = nullptr;
  std::vector<uint8_t> gzip_;
};

}  // namespace

TEST_F(WebEngine, StatusLineAndHeadersOfAFile) {
  std::string a = get("/page.htm");
  EXPECT_EQ(a.rfind("HTTP/1.0 200 OK\r\nServer: Dravo_server\r\n", 0), 0u) << a;
  EXPECT_NE(a.find("\r\nDate: "), std::string::npos);
  EXPECT_NE(a.find(" GMT\r\n"), std::string::npos);
  EXPECT_NE(a.find("Content-Length: 4\r\nContent-Type: text/html\r\n\r\npage"), std::string::npos);
  // HTTP/1.1 keeps the connection unless told to close; HTTP/1.0 never does.
  EXPECT_NE(a.find(" GMT\r\nConnection: Keep-Alive\r\nContent-Length: 4\r\n"), std::string::npos) << a;
  EXPECT_EQ(conn_->keepAlive, 1);
  // Each request here goes against its version's default: 1.1 asks to close, 1.0 asks to keep.
  // Both must clear the keepAlive flag that the request before them set.
  for (const std::string& req : {std::string("GET /page.htm HTTP/1.1\r\nConnection: Close\r\n\r\n"),
                                 std::string("GET /page.htm HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")}) {
    EXPECT_EQ(feed(req).find("Keep-Alive"), std::string::npos) << req;
    EXPECT_EQ(conn_->keepAlive, 0) << req;
  }
  // HEAD still announces the 4 bytes of "page" but sends none of them.
  std::string h = feed("HEAD /page.htm HTTP/1.0\r\n\r\n");
  EXPECT_EQ(status(h), "HTTP/1.0 200 OK");
  EXPECT_NE(h.find("Content-Length: 4\r\n"), std::string::npos);
  EXPECT_EQ(body(h), "");
}

TEST_F(WebEngine, PathRules) {
  // The cases pin the order of the steps: the query and fragment are cut off and escapes are
  // decoded before the ".." check, so "/%2e%2e/" and "/..?x" are refused just like "/../". A
  // backslash separates path parts as a slash does, but can't stand in for the leading one. An
  // empty body means that the body is not compared.
  struct Case {
    std::string target, status, body;
  } cases[] = {
      {"/", "HTTP/1.0 200 OK", "<p>htm</p>"},
      {"/page.htm?x=1#y", "HTTP/1.0 200 OK", "page"},
      {"/page%2ehtm", "HTTP/1.0 200 OK", "page"},
      {"/sub/dir/", "HTTP/1.0 404 Not Found", ""},
      {"/missing.htm", "HTTP/1.0 404 Not Found", ""},
      {"/../secret.txt", "HTTP/1.0 403 Forbidden - no .. allowed", ""},
      {"/a%2F..%2F..%2Fsecret.txt", "HTTP/1.0 403 Forbidden - no .. allowed", ""},
      {"/%2e%2e/secret.txt", "HTTP/1.0 403 Forbidden - no .. allowed", ""},
      {"/..\\secret.txt", "HTTP/1.0 403 Forbidden - no .. allowed", ""},
      {"/%2e%2e%5csecret.txt", "HTTP/1.0 403 Forbidden - no .. allowed", ""},
      {"/sub\\..\\..\\secret.txt", "HTTP/1.0 403 Forbidden - no .. allowed", ""},
      {"/..?x", "HTTP/1.0 403 Forbidden - no .. allowed", ""},
      {"/..#", "HTTP/1.0 403 Forbidden - no .. allowed", ""},
      {"page.htm", "HTTP/1.0 403 Forbidden - is not an absolute path", ""},
      {"\\..\\secret.txt", "HTTP/1.0 403 Forbidden - is not an absolute path", ""},
      {"/" + std::string(300, 'a'), "HTTP/1.0 414 Request-URL Too Long", ""},
  };
  for (const Case& c : cases) {
    std::string a = get(c.target);
    EXPECT_EQ(status(a), c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(body(a), c.body) << c.target;
    }
    EXPECT_EQ(a.find("secret\n"), std::string::npos);
    // An error page may repeat the requested path, as the 404 page does, so the word "secret"
    // counts as a leak only where a 200 is expected.
    EXPECT_EQ(body(a).find("secret") != std::string::npos && c.status.find("200") != std::string::npos, false);
  }
}

TEST_F(WebEngine, IndexListOrderAndGzipFiles) {
  EXPECT_EQ(body(get("/")), "<p>htm</p>");
  // This directory has no index.htm, so the lookup must go on to the next name in the list.
  // Without its trailing slash the directory is served directly, not redirected.
  Put(root_, "/mnt/USB0/Dravo/wwwroot/only/index.html", "second");
  EXPECT_EQ(body(get("/only")), "second");
  EXPECT_EQ(body(get("/only/")), "second");

  std::string a = get("/app.js", "Accept-Encoding: gzip, deflate\r\n");
  EXPECT_EQ(status(a), "HTTP/1.0 200 OK");
  EXPECT_NE(a.find("Content-Type: text/javascript\r\nContent-Encoding: gzip\r\n"), std::string::npos);
  EXPECT_EQ(body(a), std::string(gzip_.begin(), gzip_.end()));
  // A gzip file is not unpacked for a client that doesn't accept gzip: a missing Accept-Encoding
  // and one that lists only identity are both refused.
  EXPECT_EQ(status(get("/app.js")), "HTTP/1.0 406 Not acceptable (gzip)");
  EXPECT_EQ(status(get("/app.js", "Accept-Encoding: identity\r\n")), "HTTP/1.0 406 Not acceptable (gzip)");
  // Under .bin the same bytes are plain data: no Accept-Encoding is needed and no Content-Encoding
  // is sent.
  std::string bin = get("/data.bin");
  EXPECT_NE(bin.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  EXPECT_EQ(bin.find("Content-Encoding"), std::string::npos);
  // The date is later than the file's own, yet the full file comes back instead of a 304.
  std::string ims = get("/page.htm", "If-Modified-Since: Sun, 06 Nov 2094 08:49:37 GMT\r\n");
  EXPECT_EQ(status(ims), "HTTP/1.0 200 OK");
  EXPECT_EQ(body(ims), "page");
}

TEST_F(WebEngine, RequestLinesAndMethods) {
  EXPECT_EQ(body(feed("GET /\r\n")), "<p>htm</p>");  // without a version
  std::string xy = feed("XY / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(status(xy), "HTTP/1.0 500 No recognizable method found in request");
  std::string put = feed("PUT /x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(status(put), "HTTP/1.0 500 Invalid method");
  EXPECT_NE(put.find("<p>Requested Entity: PUT</p>"), std::string::npos);
  EXPECT_NE(put.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  // The path decodes to "/<a&b>" and must be escaped again in the page, or the request could put
  // markup into it.
  std::string nf = get("/%3Ca%26b%3E");
  EXPECT_NE(nf.find("Requested Entity: /&lt;a&amp;b&gt;</p>"), std::string::npos);
  EXPECT_EQ(status(feed("GET /noend")), "");  // no line end yet: waits
  // These two bytes complete the "GET /noend" held from the previous feed. Without a version, one
  // line end finishes the request, so the answer is the 404 for /noend.
  EXPECT_EQ(feed("\r\n").substr(0, 22), "HTTP/1.0 404 Not Found");
  std::string head404 = feed("HEAD /missing HTTP/1.0\r\n\r\n");
  EXPECT_EQ(status(head404), "HTTP/1.0 404 Not Found");
  EXPECT_EQ(body(head404), "");
  // A failed call is still a 200 at HTTP level; the error is carried in the JSON body.
  std::string post = feed("POST /Dravo/?Read HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(status(post), "HTTP/1.0 200 OK");
  EXPECT_EQ(body(post), "{\"error\":300,\"errorstring\":\"Unknown method\"}");
}

TEST_F(WebEngine, FramingAcrossReceivesAndLimits) {
  // The cuts fall inside the version and before the closing blank line. The pending buffer must
  // exist between the pieces and be gone once the request is answered.
  EXPECT_EQ(feed("GET /page.htm HT"), "");
  EXPECT_NE(conn_->pending, nullptr);
  EXPECT_EQ(feed("TP/1.0\r\nA: b\r\n"), "");
  EXPECT_EQ(body(feed("\r\n")), "page");
  EXPECT_EQ(conn_->pending, nullptr);

  // A POST waits for its declared body; without Content-Length the body that came.
  EXPECT_EQ(feed("POST /Dravo/?x HTTP/1.0\r\nContent-Length: 5\r\n\r\nab"), "");
  // "ab" and "cde" together make the 5 declared bytes, so only this feed brings the answer.
  EXPECT_EQ(status(feed("cde")), "HTTP/1.0 200 OK");
  EXPECT_EQ(status(feed("POST /Dravo/?x HTTP/1.0\r\n\r\nab")), "HTTP/1.0 200 OK");

  int rc = 0;
  // The length is refused as soon as the header is complete, without waiting for a body.
  EXPECT_EQ(feed("POST /x HTTP/1.0\r\nContent-Length: 200000\r\n\r\n", &rc), "");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(conn_->closeRequested, 1);
  EXPECT_TRUE(Logged("Content-Length negative or too large"));
  // Nothing here closes the connection on request, so the flag is reset by hand to let the next
  // check see it set anew.
  conn_->closeRequested = 0;
  // The lower-case name shows that header names match regardless of case.
  EXPECT_EQ(feed("POST /x HTTP/1.0\r\ncontent-length: -1\r\n\r\n", &rc), "");
  EXPECT_EQ(rc, -1);
  conn_->closeRequested = 0;

  // A header that never ends is cut at the request maximum.
  feed("GET /page.htm HTTP/1.0\r\n");
  std::string filler = "X-Fill: " + std::string(4000, 'x') + "\r\n";
  rc = 0;
  // Each line is 4010 bytes, so 40 rounds would bring 160400. The loop ends at the first nonzero
  // result, which leaves the refusal's code in rc.
  for (int i = 0; i < 40 && rc == 0; ++i) feed(filler, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(conn_->closeRequested, 1);
}

TEST_F(WebEngine, AuthenticationChallenges) {
  ASSERT_EQ(dravo_auth_initialize(), 0);
  // A missing response becomes "", so the comparison fails instead of the test crashing.
  auto challenge = [] {
    DravoBuffer* b = dravo_auth_generate_401_response(0, "");
    std::string t = b ? Drain(b) : "";
    dravo_buffer_return(b);
    return t;
  };
  dravo_options_set_auth_options(1, "Dravo");
  std::string basic = challenge();
  EXPECT_EQ(status(basic), "HTTP/1.0 401 Authorization Required");
  EXPECT_NE(basic.find("WWW-Authenticate: Basic realm=\"Dravo\"\r\nContent-Length: 126\r\n"), std::string::npos);
  EXPECT_EQ(body(basic).size(), 126u);
  dravo_options_set_auth_options(2, "Dravo");
  // The nonce is the 32 characters after the 7 of nonce=". The extra argument must appear
  // unchanged at the end of the challenge line.
  auto nonce = [&] {
    DravoBuffer* b = dravo_auth_generate_401_response(0, ", stale=\"true\"");
    std::string t = Drain(b);
    dravo_buffer_return(b);
    size_t at = t.find("nonce=\"");
    EXPECT_NE(t.find("algorithm=MD5, qop=\"auth\", stale=\"true\"\r\n"), std::string::npos);
    return t.substr(at + 7, 32);
  };
  std::string n1 = nonce(), n2 = nonce();
  // Two nonces made back to back share characters 0 to 7 but differ both in 8 to 11 and in the
  // remaining 20.
  EXPECT_EQ(n1.substr(0, 8), n2.substr(0, 8));
  EXPECT_NE(n1.substr(8, 4), n2.substr(8, 4));
  EXPECT_NE(n1.substr(12), n2.substr(12));
  // A mode other than the two tried above gives a 500 page rather than a challenge, here with no
  // realm set.
  dravo_options_set_auth_options(7, nullptr);
  EXPECT_EQ(status(challenge()),
            "HTTP/1.0 500 Internal error - HTTP auth needed and not supported");
}

namespace {

// The engine embedded without the dispatcher: bytes in, the answer's head
// and content out.
class RawEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    Put(root_, "/mnt/USB0/Dravo/wwwroot/page.htm", "page");
    ASSERT_EQ(dravo_engine_raw_handler_init(), 0);
    dravo_options_set_web_root("/mnt/USB0/Dravo/wwwroot", "index.htm");
    c_ = dravo_connection_info_get();
    ASSERT_NE(c_, nullptr);
  }
  void TearDown() override {
    dravo_engine_raw_handler_free_dispatcher(c_);
    dravo_engine_raw_handler_shutdown();
  }
  // One call with these bytes: its result, the answer's two pieces in *answer.
  int call(const std::string& bytes, std::string* answer = nullptr) {
    // Adding 100 keeps a refusal at input apart from the result of the call itself: 102 means the
    // first step returned 2, while 4 comes from the second. *answer is left untouched on this
    // path.
    if (int r = dravo_engine_raw_handler_init_dispatcher(c_, bytes.data(), static_cast<uint32_t>(bytes.size())))
      return 100 + r;
    // These start unset, so the call has to fill all four even when it has no answer; two zero
    // lengths then show up as "|".
    const uint8_t *head, *content;
    uint32_t headLength, contentLength;
    int r = dravo_engine_raw_handler_call_dispatcher(c_, &head, &headLength, &content, &contentLength);
    if (answer)
      *answer = std::string(reinterpret_cast<const char*>(head), headLength) + "|" +
                std::string(reinterpret_cast<const char*>(content), contentLength);
    return r;
  }
  DevRoot root_;
  DravoConnection* c_ = nullptr;
};

TEST_F(RawEngine, ARequestInPiecesGetsItsHeadAndContent) {
  std::string a;
  // Result 3 means that the request is still incomplete; the record keeps the piece for the next
  // call.
  EXPECT_EQ(call("GET /page.htm HTTP/1.0\r\nHo", &a), 3);
  EXPECT_EQ(a, "|");
  ASSERT_EQ(call("st: x\r\n\r\n", &a), 0);
  EXPECT_EQ(a.substr(0, a.find("\r\n")), "HTTP/1.0 200 OK");
  EXPECT_NE(a.find("Content-Length: 4\r\n"), std::string::npos) << a;
  // The last 9 characters are the blank line (4), the separator (1) and "page" (4), so the head
  // ends exactly where the content begins.
  EXPECT_EQ(a.substr(a.size() - 9), "\r\n\r\n|page") << "the file's bytes are the content";
  // The next request on the record starts afresh; an error page is a head and its page.
  ASSERT_EQ(call("XY / HTTP/1.0\r\n\r\n", &a), 0);
  EXPECT_EQ(a.substr(0, a.find("\r\n")), "HTTP/1.0 500 No recognizable method found in request");
  EXPECT_NE(a.find("|<!DOCTYPE html>"), std::string::npos) << a;
}

TEST_F(RawEngine, RefusedInputGivesItsCode) {
  // More than one request may hold.
  EXPECT_EQ(call(std::string(131073, 'x')), 102);
  // A refused Content-Length produces no answer.
  EXPECT_EQ(call("POST /Dravo/?info HTTP/1.0\r\nContent-Length: 200000\r\n\r\n"), 4);
  // Called directly, because call() would pass the fixture's valid record.
  EXPECT_EQ(dravo_engine_raw_handler_init_dispatcher(nullptr, "x", 1), 1);
}

// This doesn't use the RawEngine fixture, whose SetUp demands that the same initialization
// succeeds.
TEST(RawEngineInit, AFailingPartStopsItWithItsMessage) {
  DevRoot root;
  PLAT_FaultSet(PLAT_FAULT_RANDOM, 1);  // no nonce secret: the credentials cannot be prepared
  PLAT_LogResetState();
  testing::internal::CaptureStderr();
  const int r = dravo_engine_raw_handler_init();
  const std::string err = testing::internal::GetCapturedStderr();
  // The fault is cleared before the checks, so that it can't reach later tests in this process.
  // Shutdown is called even though initialization failed.
  PLAT_FaultClear();
  dravo_engine_raw_handler_shutdown();
  EXPECT_EQ(r, 1);
  EXPECT_NE(err.find("Error: Failed to initialize authentication context!\n"), std::string::npos) << err;
}

}  // namespace
