// The POST protocol in-process: access check (Basic, Digest, stateless
// nonces), request front end, sessions and the X-Dravo check, subscriptions,
// notification queues, publish and long polls, on the manual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/webhmi/proto_fixture.h"
#include "webhmi/binding/dravo_results.h"
#include "webhmi/binding/dravo_users.h"
#include "webhmi/binding/dravo_vars.h"
#include "webhmi/server/dravo_post.h"
#include "webhmi/server/dravo_subscription.h"

namespace {

// Cuts the nonce out of a 401 answer so that a later request can use it. The marker is 7
// characters long and the nonce itself 32: 12 leading digits and 20 digits of a hash. An answer
// without a nonce gives an empty string, which callers can catch by checking the size.
std::string Challenge(const std::string& answer) {
  size_t at = answer.find("nonce=\"");
  return at == std::string::npos ? "" : answer.substr(at + 7, 32);
}

// The client's side of a Digest login. The defaults fit a POST of the info method by admin; the
// caller has to fill in the nonce from a challenge. A test changes one field and calls header()
// again, so the response is computed over the changed value and the header agrees with itself.
struct Digest {
  std::string user = "admin", realm = "Dravo", password = "secret", uri = "/Dravo/?info", nonce;
  std::string nc = "00000001", cnonce = "0a4f113b", method = "POST";
  std::string header() const {
    // The qop=auth calculation: one hash over user, realm and password, one over method and URL,
    // and a third that joins both with the nonce, nc and cnonce. A change to any of these fields
    // therefore changes the response, even where the server compares nothing but the hash.
    std::string ha1 = md5Hex(user + ":" + realm + ":" + password);
    std::string ha2 = md5Hex(method + ":" + uri);
    std::string response = md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
           "\", uri=\"" + uri + "\", algorithm=MD5, qop=auth, nc=" + nc + ", cnonce=\"" + cnonce +
           "\", response=\"" + response + "\"\r\n";
  }
};

class DigestTest : public ProtoTest {
 protected:
  void SetUp() override {
    // The setting has to be in place before the base set-up runs; assigned afterwards it would
    // come too late for the server this test talks to.
    settings_ = "Authentication:Digest\n";
    ProtoTest::SetUp();
  }
  // Sends exactly the headers given and adds no login of its own, so a test decides what the
  // server sees. Empty headers bring the plain challenge. Note that postText takes the body before
  // the headers, the other way round from here.
  std::string postWith(const std::string& method, const std::string& headers, const std::string& body = "") {
    return request(postText(method, body, headers));
  }
};

// Builds the expected nonce independently from the server's secret, compares the whole 401 answer
// with it, and then logs in with the nonce that was really sent.
TEST_F(DigestTest, ChallengeIsAnsweredByteForByteForPostsAndFiles) {
  Put(root_, "/mnt/USB0/Dravo/wwwroot/index.htm", "page");
  std::string a = postWith("info", "");
  const uint8_t* secret = dravo_auth_nonce_secret();
  ASSERT_NE(secret, nullptr);
  DravoMd5State s;
  uint8_t d[16];
  char check[33];
  dravo_md5_init(&s);
  // The hash runs over the 12 leading digits first and the secret second; the other order would
  // give a different nonce.
  dravo_md5_process(&s, reinterpret_cast<const uint8_t*>("000000000001"), 12);
  dravo_md5_process(&s, secret, DRAVO_NONCE_SECRET);
  dravo_md5_done(&s, d);
  dravo_util_hex_encode(d, 16, check);
  // The nonce carries its 12 leading digits in clear, followed by the first 20 of the 32 hash
  // digits, 32 characters together. The server can recompute the hash from the clear part and its
  // secret, so it need not remember the nonces it gave out.
  std::string nonce = "000000000001" + std::string(check, 20);
  EXPECT_EQ(a,
            "HTTP/1.0 401 Authorization Required\r\nServer: Dravo_server\r\nDate: Fri, 17 May 2024 10:00:00 GMT\r\n"
            "WWW-Authenticate: Digest realm=\"Dravo\", domain=\"/\", nonce=\"" + nonce +
            "\", algorithm=MD5, qop=\"auth\"\r\nContent-Length: 126\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
            "<!DOCTYPE html><html><head><title>401 Authorization Required</title></head><body><h1>Authorization "
            "required</h1></body></html>");
  // Static files and HEAD requests are challenged too (HEAD without a body).
  EXPECT_EQ(request("GET /index.htm HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 401 Authorization Required\r\n", 0), 0u);
  std::string head = request("HEAD /index.htm HTTP/1.0\r\n\r\n");
  // The answer to HEAD has to stop at the blank line that ends the headers, so its last four
  // characters are the two line ends.
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  EXPECT_EQ(head.find("<!DOCTYPE"), std::string::npos);
  Digest g;
  g.nonce = Challenge(a);
  // Method and URL both enter the response hash, so they must match the request line sent below;
  // the defaults are those of the info POST and would be refused here.
  g.method = "GET";
  g.uri = "/index.htm";
  EXPECT_EQ(BodyOf(request("GET /index.htm HTTP/1.0\r\n" + g.header() + "\r\n")), "page");
}

// Sends one good login, then variants that differ from it in a single point, then the good one
// again as its nonce grows old. Wrong logins and an old nonce both get 401, but stale may appear
// only for the old nonce: it tells a browser to retry with the same password instead of asking the
// user.
TEST_F(DigestTest, EveryWrongAnswerGetsTheChallengeAndOnlyAnOldNonceIsStale) {
  Digest good;
  good.nonce = Challenge(postWith("info", ""));
  ASSERT_EQ(good.nonce.size(), 32u);
  EXPECT_EQ(Member(BodyOf(postWith("info", good.header())), "certificationlevel"), "\"scada\"");
  struct Case {
    const char* name;
    std::string header;
  };
  // The copies are made after the nonce has been filled in, so each variant carries a fresh, valid
  // nonce and fails for its own reason alone.
  Digest wrongPassword = good, unknownUser = good, otherUrl = good, otherQuery = good, altered = good,
         otherRealm = good;
  wrongPassword.password = "Secret";
  unknownUser.user = "nobody";
  // The response is right for the URL named in the header, but the request goes to the info URL.
  // It is refused because the two URLs differ, not because the hash is wrong.
  otherUrl.uri = "/Dravo/?read";
  otherQuery.uri = "/Dravo/?info&x";
  // The last digit lies in the hash part, so the 12 leading digits still give a fresh age.
  // header() then hashes over the altered nonce, which leaves the server's check of the nonce
  // itself as the reason to refuse.
  altered.nonce[31] = altered.nonce[31] == '0' ? '1' : '0';
  otherRealm.realm = "Other";
  const Case cases[] = {
      {"wrong password", wrongPassword.header()},
      {"unknown user", unknownUser.header()},
      {"response for another URL", otherUrl.header()},
      {"another query", otherQuery.header()},
      {"altered nonce", altered.header()},
      {"realm of another server", otherRealm.header()},
      {"Basic under Digest", "Authorization: Basic " + Base64("admin:secret") + "\r\n"},
      {"NTLM", "Authorization: NTLM TlRMTVNTUAABAAAAB4IIogAAAAAAAAAAAAAAAAAAAAAGAbEdAAAADw==\r\n"},
      {"Negotiate", "Authorization: Negotiate YIIB\r\n"},
      {"unclosed parameter", "Authorization: Digest username=\"admin, realm=\"Dravo\r\n"},
  };
  for (const Case& c : cases) {
    std::string a = postWith("info", c.header);
    EXPECT_EQ(a.rfind("HTTP/1.0 401 Authorization Required", 0), 0u) << c.name;
    EXPECT_NE(a.find("WWW-Authenticate: Digest realm=\"Dravo\""), std::string::npos) << c.name;
    EXPECT_EQ(a.find("stale"), std::string::npos) << c.name;
  }
  // The nonce is checked by its age alone: 60 units old still passes, 61 is stale.
  advanceUnits(60);
  // This is the same header as the first login, with the same nc and cnonce, and it is accepted
  // again: the server does not count the uses of a nonce.
  EXPECT_EQ(postWith("info", good.header()).rfind("HTTP/1.0 200 OK", 0), 0u);
  advanceUnits(1);
  std::string stale = postWith("info", good.header());
  EXPECT_EQ(stale.rfind("HTTP/1.0 401", 0), 0u);
  EXPECT_NE(stale.find("qop=\"auth\", stale=\"true\"\r\n"), std::string::npos);
  // The challenge's new nonce works at once.
  good.nonce = Challenge(stale);
  EXPECT_EQ(postWith("info", good.header()).rfind("HTTP/1.0 200 OK", 0), 0u);
}

// Three logins that must fail in the same way: a wrong password, an unknown user, and a text
// without the colon that separates user and password. A request without any Authorization header
// is refused too.
TEST_F(ProtoTest, BasicCredentialsOfTheSecurityFile) {
  EXPECT_EQ(BodyOf(request(postText("info", "", authorization()))).rfind("{\"loginmethod\":\"http\"", 0), 0u);
  for (const std::string& who : {std::string("admin:wrong"), std::string("ghost:secret"), std::string("admin")}) {
    std::string a = request(postText("info", "", "Authorization: Basic " + Base64(who) + "\r\n"));
    EXPECT_EQ(a.rfind("HTTP/1.0 401", 0), 0u) << who;
    EXPECT_NE(a.find("WWW-Authenticate: Basic realm=\"Dravo\"\r\n"), std::string::npos) << who;
  }
  EXPECT_EQ(request(postText("info", "", "")).rfind("HTTP/1.0 401", 0), 0u);
  // The requests that follow are made with the fixture's current user, so this switches to a
  // second entry of the security file and shows that more than the first one is read.
  user_ = "op";
  password_ = "pw";
  EXPECT_EQ(Member(post("info"), "maxtimeout"), "60");
}

// Compares the complete text, so the order of the members counts as well as their values.
TEST_F(ProtoTest, InfoMembersInOrder) {
  std::string info = post("info");
  const DravoOptions& o = dravo_global_options;
  // The loop below writes two digits per byte, so a modulus of 128 bytes appears as 256 hex
  // digits. Leading zeros of a byte must be kept, which is why the format is two digits wide.
  ASSERT_EQ(o.publicModulusLength, 128);
  std::string modulus;
  char hex[3];
  for (int i = 0; i < o.publicModulusLength; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", o.publicModulus[i]);
    modulus += hex;
  }
  EXPECT_EQ(info, "{\"loginmethod\":\"http\",\"encryptionmodulus\":\"" + modulus +
                      "\",\"encryptionexponent\":\"010001\",\"certificationlevel\":\"scada\",\"features\":[\"queryfilter\","
                      "\"acceptalarm\",\"session\",\"subscribealarm\",\"subscribedata\",\"login\",\"read\",\"write\"],"
                      "\"longpollsupport\":true,\"securitysupport\":true,\"maxtimeout\":60,\"servername\":\"Dravo_server\"}");
}

TEST_F(ProtoTest, FrontEndPathsMethodsAndSessionHeader) {
  // Every method but info and createsession needs a session.
  int needing = 0;
  // Walks the server's own method table, so a method added later is covered without a change here.
  // The count after the loop catches the opposite case, an entry that lost its needsSession flag
  // and would be skipped silently.
  for (const DravoPostMethod& m : dravo_post_methods) {
    if (!m.needsSession) continue;
    ++needing;
    EXPECT_EQ(post(m.name), "{\"error\":454,\"errorstring\":\"X-Dravo is missing\"}") << m.name;
  }
  EXPECT_EQ(needing, 20);
  // Method names are compared with their case and over their full length: neither a capital letter
  // nor an extra character at the end finds the read method.
  EXPECT_EQ(post("Read"), "{\"error\":300,\"errorstring\":\"Unknown method\"}");
  EXPECT_EQ(post("readx"), "{\"error\":300,\"errorstring\":\"Unknown method\"}");
  // The method belongs in the query part, as in /Dravo/?read. As a path it is an unknown page and
  // gets the HTTP 404, not a JSON error.
  std::string notFound = request("POST /Dravo/read HTTP/1.0\r\n" + authorization() + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(notFound.rfind("HTTP/1.0 404 Not found\r\n", 0), 0u);
  EXPECT_NE(notFound.find("Requested Entity: /Dravo/read</p>"), std::string::npos);

  Session s = createSession();
  ASSERT_EQ(s.id, "00000001");
  // Sends a read with a valid Basic login and an X-Dravo header written by hand, so the outcome
  // depends on that header alone.
  auto withHeader = [&](const std::string& header) {
    return BodyOf(request(postText("read", "", authorization() + "X-Dravo: " + header + "\r\n")));
  };
  // The digest of a request is the MD5 of session id, session key and cnonce joined by colons. The
  // cnonce is part of it, so a digest made for 3 does not serve for 4.
  std::string digest3 = md5Hex(s.id + ":" + s.key + ":3");
  EXPECT_EQ(withHeader("sessionid=\"00000001\", cnonce=\"3\", digest=\"" + digest3 + "\""), "{\"result\":[]}");
  // Headers that fail on their form: no digest, an unclosed quote, a cnonce that is not a number,
  // one that is 2 to the 64th and so one too large for 64 bits, and a header padded with 240
  // spaces. The last three carry a matching digest, so it cannot be the digest that gets them
  // refused.
  for (const std::string& bad :
       {std::string("sessionid=\"00000001\", cnonce=\"4\""), std::string("sessionid=\"00000001\", cnonce=\"4\", digest=\"ab"),
        std::string("sessionid=\"00000001\", cnonce=\"x4\", digest=\"" + md5Hex(s.id + ":" + s.key + ":x4") + "\""),
        std::string("sessionid=\"00000001\", cnonce=\"18446744073709551616\", digest=\"" +
                    md5Hex(s.id + ":" + s.key + ":18446744073709551616") + "\""),
        "sessionid=\"00000001\", cnonce=\"5\", digest=\"" + md5Hex(s.id + ":" + s.key + ":5") + "\"" +
            std::string(240, ' ')})
    EXPECT_EQ(Member(withHeader(bad), "error"), "453") << bad;
  // An unknown session is reported as 451 before the digest matters, since without the session
  // there is no key to check it with. The same wrong digest for a known session gives 403.
  EXPECT_EQ(Member(withHeader("sessionid=\"00000009\", cnonce=\"6\", digest=\"" + md5Hex("x") + "\""), "error"),
            "451");
  EXPECT_EQ(Member(withHeader("sessionid=\"00000001\", cnonce=\"6\", digest=\"" + md5Hex("x") + "\""), "error"),
            "403");
  EXPECT_EQ(withHeader("sessionid=\"00000001\", cnonce=\"7\", digest=\"" + md5Hex(s.id + ":" + s.key + ":7") +
                       "\", servername=\"plant2\""),
            "{\"error\":601,\"errorstring\":\"Remote server not accessible\"}");
  // Bodies that are not forms, and forms at the request limit, get JSON answers.
  s.cnonce = 100;
  // JSON text holds no address pair when read as a form, so the request counts as a read of
  // nothing and not as an error.
  EXPECT_EQ(post("read", "{\"address\":[\"R_1_0_INT16\"]}", &s), "{\"result\":[]}");
  std::string big = addresses({std::string(130000, 'R')});
  EXPECT_EQ(post("read", big, &s), "{\"result\":[{\"value\":null,\"error\":301,\"errorstring\":\"Address not found\"}]}");
  // The first entry takes 25 characters and each further one 26 with its separator, so the loop
  // stops at 5020 addresses and 130519 characters. None of them is subscribed, hence 301 for the
  // first item; the check of the last two characters shows that the answer is still closed
  // properly.
  std::string many;
  while (many.size() < 130500) many += (many.empty() ? "" : "&") + std::string("address%5B%5D=R_1_0_INT16");
  std::string answer = post("read", many, &s);
  EXPECT_EQ(answer.rfind("{\"result\":[{\"value\":null,\"error\":301", 0), 0u);
  EXPECT_EQ(answer.substr(answer.size() - 2), "]}");
}

TEST_F(ProtoTest, RequestDictionaryDecodesPairsInPlace) {
  DravoBuffer* b = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, 64, 1024, 0);
  std::string body = "HEADaddress=a%20b&address=c+d&&x=1";
  dravo_buffer_put_data(b, body.data(), static_cast<uint32_t>(body.size()));
  // Decoding starts behind the 4 characters of HEAD, so the length passed is that of the body less
  // 4. If the offset were ignored, the first name would come out as HEADaddress.
  ASSERT_EQ(dravo_engine_decode_request_dictionary(b, 4, static_cast<uint32_t>(body.size() - 4)), 0);
  const char* name;
  const char* value;
  uint32_t length;
  std::vector<std::string> got;
  // The value is taken by its length and the name up to its terminator. Both are copied into
  // strings while the buffer is still held, as it is handed back at the end of the test.
  for (int i = 0; dravo_buffer_get_dict_entry(b, i, &name, &value, &length) == 0; ++i)
    got.push_back(std::string(name) + "=" + std::string(value, length));
  EXPECT_EQ(got, (std::vector<std::string>{"address=a b", "address=c d"})) << "an empty pair ends the list";
  // The comparison covers just the 4 characters given, so addr counts both address entries.
  EXPECT_EQ(dravo_dict_count(b, "addr", 4), 2);
  dravo_buffer_return(b);
}

// Covers refused creations, the limits of the time-out, the maximum of four sessions and the
// numbering of ids. The two refused requests at the start use up no id: the first session created
// is still 00000001.
TEST_F(ProtoTest, SessionCreationLimitsIdsAndTimeouts) {
  EXPECT_EQ(post("createsession", ""), "{\"error\":457,\"errorstring\":\"Required arguments are missing\"}");
  EXPECT_EQ(Member(post("createsession", "cipher=plain-key"), "error"), "402");
  // The requested time-out is brought into the range 1 to 60: 300 becomes 60, while 0 and -5
  // become 1. A session that asks for nothing, like d, gets 60.
  Session a = createSession("a", "300"), b = createSession("b", "0"), c = createSession("c", "-5");
  Session d = createSession("d");
  EXPECT_EQ(a.id, "00000001");
  EXPECT_EQ(b.id, "00000002");
  EXPECT_EQ(d.id, "00000004");
  EXPECT_EQ(dravo_engine_session_at(0)->timeout, 60u);
  EXPECT_EQ(dravo_engine_session_at(1)->timeout, 1u);
  EXPECT_EQ(dravo_engine_session_at(2)->timeout, 1u);
  EXPECT_EQ(dravo_engine_session_at(3)->timeout, 60u);
  char cipher[600];
  // A cipher that would be accepted is needed here. With a bad one the request could fail with 402
  // and say nothing about the limit of four.
  ASSERT_GT(dravo_auth_rsa_encrypt("e", dravo_global_options.rsa, cipher, sizeof cipher), 0);
  EXPECT_EQ(post("createsession", std::string("cipher=") + cipher),
            "{\"error\":450,\"errorstring\":\"Too many active sessions\"}");
  EXPECT_EQ(post("deletesession", "", &b), "{}");
  EXPECT_EQ(post("deletesession", "", &b), "{\"error\":451,\"errorstring\":\"Requested session was not found\"}");
  // Deleting b made a place free, but its number is not used again: the new session gets 5.
  // Neither the refused fifth creation nor the second delete moved the counter.
  EXPECT_EQ(createSession("e").id, "00000005");
}

// Requests may arrive out of order, so a cnonce a little below the highest is accepted once. With
// 20 as the highest, 13 is 7 below and still taken. Upwards the step is limited to 65535: 65556 is
// refused and 65555 accepted.
TEST_F(ProtoTest, CnonceWindowRefusesEveryReplay) {
  Session s = createSession();
  auto code = [&](uint64_t cn) { return Member(BodyOf(request(postText("read", "", authorization() + s.header(cn)))), "error"); };
  EXPECT_EQ(code(10), "");
  EXPECT_EQ(code(10), "462");
  EXPECT_EQ(code(12), "");
  EXPECT_EQ(code(11), "");
  EXPECT_EQ(code(11), "462") << "an accepted cnonce below the highest is not taken twice";
  EXPECT_EQ(code(20), "");
  EXPECT_EQ(code(12), "462") << "8 below the highest";
  EXPECT_EQ(code(13), "");
  EXPECT_EQ(code(20 + 65536), "462");
  EXPECT_EQ(code(20 + 65535), "");
}

// Tests that start with one session, 00000001, and one subscription in it, 1. The rights
// notification of the new session is still queued, so tests that look at values call publish()
// once to take it out first.
class SessionFlow : public ProtoTest {
 protected:
  void SetUp() override {
    ProtoTest::SetUp();
    s_ = createSession();
    sub_ = createSubscription(s_);
  }
  // Uses the session and subscription from SetUp unless others are given. The two must belong
  // together, so a test that passes another session passes its subscription as well.
  std::string subscribe(const std::vector<std::string>& list, Session* s = nullptr, const std::string& sub = "") {
    return post("subscribedata", "subscriptionid=" + (sub.empty() ? sub_ : sub) + "&" + addresses(list), s ? s : &s_);
  }
  // By default the answer comes at once, even when nothing is queued. Without longpoll=false an
  // empty queue would park the request.
  std::string publish(Session* s = nullptr, const std::string& args = "longpoll=false") {
    return post("publish", args, s ? s : &s_);
  }
  // Register numbers start at 1, so the index is one less: the base is 31744 / 16 = 1984, and
  // word(1) is plc_reg[1984]. Being a reference, it can be read and set like the controller's own
  // register.
  static uint16_t& word(int r) { return plc_reg[(0x8000 - 1024) / 16 + r - 1]; }
  // One server pass of the change watch, then a server tick.
  static void pass() {
    // The watch must come first, because it is what queues the notifications that the tick then
    // hands to a parked publish. The other way round, a change would wait for the next tick.
    dravo_automatic_update_variables();
    dravo_server_session_tick(now());
  }
  Session s_;
  std::string sub_;
};

// Follows one address through two subscriptions of a session and a second session. There is one
// shared item and one claim in the binding throughout, and that claim ends when the last holder
// lets go.
TEST_F(SessionFlow, SharedItemsOnePendingNotificationAndTheLastValue) {
  publish();  // the rights after createsession
  word(1) = 5;
  EXPECT_EQ(subscribe({"R_1_0_INT16", "R_1_0_INT16"}),
            "{\"result\":[{\"error\":0},{\"error\":465,\"errorstring\":\"Subscribed data item already subscribed in "
            "this frame\"}]}");
  EXPECT_EQ(dravo_variable_count(), 1) << "the repeated copy left the first claim alone";
  EXPECT_EQ(publish(),
            "{\"result\":[{\"type\":1,\"subscriptionid\":[\"1\"],\"address\":\"R_1_0_INT16\",\"value\":5,\"timestamp\":"
            "1715940000000}],\"remaining\":0}");
  // A second subscription of the same session: one pending notification for both.
  std::string sub2 = createSubscription(s_);
  EXPECT_EQ(subscribe({"R_1_0_INT16"}, nullptr, sub2), "{\"result\":[{\"error\":0}]}");
  EXPECT_EQ(dravo_engine_subscription_item_count(), 1);
  EXPECT_EQ(dravo_variable_count(), 1) << "the binding subscribes an address once";
  // Ten changes without a publish in between, 101 to 110. They do not queue up: the pending
  // notification is updated, so the page gets 110 once, under both subscription ids.
  for (int v = 1; v <= 10; ++v) {
    word(1) = static_cast<uint16_t>(100 + v);
    pass();
  }
  std::string p = publish();
  EXPECT_EQ(Member(p, "subscriptionid"), "[\"1\",\"2\"]");
  EXPECT_EQ(Member(p, "value"), "110");
  EXPECT_EQ(Member(p, "remaining"), "0");
  // Searches again from just behind the first match; finding nothing proves that there is a single
  // data notification.
  EXPECT_EQ(p.find("\"type\":1", p.find("\"type\":1") + 1), std::string::npos) << "reported once";
  // Another session joining gets the current value at once; the binding is not asked again.
  Session t = createSession("t");
  publish(&t);
  std::string tsub = createSubscription(t);
  subscribe({"R_1_0_INT16"}, &t, tsub);
  EXPECT_EQ(Member(publish(&t), "value"), "110");
  EXPECT_EQ(dravo_variable_count(), 1);
  // Unsubscribing: 460 for what the subscription does not hold; the last one
  // releases the address in the binding.
  EXPECT_EQ(post("unsubscribedata", "subscriptionid=" + tsub + "&" + addresses({"R_2_0_INT16", "R_1_0_INT16"}), &t),
            "{\"result\":[{\"error\":460,\"errorstring\":\"Subscribed data item not found\"},{\"error\":0}]}");
  // Deleting a subscription gives up its addresses too, but the first subscription still holds
  // this one, so the binding's count stays at 1 until the next step.
  EXPECT_EQ(post("deletesubscription", "subscriptionid=" + sub2, &s_), "{}");
  EXPECT_EQ(dravo_variable_count(), 1);
  EXPECT_EQ(post("unsubscribedata", "subscriptionid=" + sub_ + "&" + addresses({"R_1_0_INT16"}), &s_),
            "{\"result\":[{\"error\":0}]}");
  EXPECT_EQ(dravo_variable_count(), 0);
  EXPECT_EQ(dravo_engine_subscription_item_count(), 0);
  EXPECT_EQ(post("deletesubscription", "subscriptionid=" + sub2, &s_),
            "{\"error\":459,\"errorstring\":\"Subscription id not found\"}");
  // An unknown subscription refuses the whole request with a single error, before an address is
  // claimed, so there is no list of results.
  EXPECT_EQ(subscribe({"R_1_0_INT16"}, nullptr, "99"), "{\"error\":459,\"errorstring\":\"Subscription id not found\"}");
  EXPECT_EQ(dravo_variable_count(), 0) << "nothing subscribed";
}

// A subscription that lets go of an item (deleted, or the address
// unsubscribed) while its session's pending notification of the item stays
// for the others is no longer named in it: the page is not sent a value for
// a subscription it has left.
TEST_F(SessionFlow, ASubscriptionThatLeavesIsNoLongerNamedInTheSharedPendingNotification) {
  publish();  // the rights after createsession
  const std::string sub2 = createSubscription(s_), sub3 = createSubscription(s_);
  for (const std::string& sub : {sub_, sub2, sub3}) subscribe({"R_1_0_INT16", "R_2_0_INT16"}, nullptr, sub);
  publish();  // the first values
  // Both changes are pending for all three subscriptions before one leaves. The deletion and the
  // unsubscribe therefore have to correct notifications that are already queued, not just future
  // ones.
  word(1) = 7;
  word(2) = 8;
  for (int i = 0; i < 2; ++i) pass();
  EXPECT_EQ(post("deletesubscription", "subscriptionid=" + sub2, &s_), "{}");
  EXPECT_EQ(post("unsubscribedata", "subscriptionid=" + sub_ + "&" + addresses({"R_2_0_INT16"}), &s_),
            "{\"result\":[{\"error\":0}]}");
  const std::string p = publish();
  EXPECT_NE(p.find("{\"type\":1,\"subscriptionid\":[\"" + sub_ + "\",\"" + sub3 + "\"],\"address\":\"R_1_0_INT16\",\"value\":7"),
            std::string::npos) << p;
  EXPECT_NE(p.find("{\"type\":1,\"subscriptionid\":[\"" + sub3 + "\"],\"address\":\"R_2_0_INT16\",\"value\":8"),
            std::string::npos) << p;
  EXPECT_EQ(Member(p, "remaining"), "0");
}

TEST_F(SessionFlow, PublishLimitsQueueOverflowAndFrameLimit) {
  publish();
  std::vector<std::string> list;
  for (int r = 1; r <= 5; ++r) list.push_back("R_" + std::to_string(r) + "_0_INT16");
  subscribe(list);
  // Of five queued values two are delivered and three remain. The next call, with maxresults=0,
  // delivers none and leaves the queue as it was; it only reports the number waiting.
  std::string p = publish(nullptr, "longpoll=FALSE&maxresults=2");
  EXPECT_EQ(Member(p, "remaining"), "3");
  EXPECT_EQ(Member(publish(nullptr, "longpoll=0&maxresults=0"), "remaining"), "3");
  std::string rest = publish(nullptr, "longpoll=FALSE");
  EXPECT_NE(rest.find("\"address\":\"R_5_0_INT16\""), std::string::npos);
  EXPECT_EQ(rest.substr(rest.size() - 15), ",\"remaining\":0}");
  EXPECT_EQ(publish(), "{\"result\":[],\"remaining\":0}") << "nothing queued: answered at once";
  // 16 subscriptions per session.
  for (int i = 1; i < 16; ++i) createSubscription(s_);
  EXPECT_EQ(post("createsubscription", "", &s_),
            "{\"error\":463,\"errorstring\":\"Too many subscription frames in a session\"}");
  // The 4,609th queued notification is refused; the session goes at the next expiry pass.
  DravoSession* session = dravo_engine_session_at(0);
  // The user-info callback queues one notification per call, without merging, which makes it a
  // quick way to fill the queue to an exact length.
  DravoUserInfoContext ctx{DRAVO_CTX_USER_INFO, session, "x"};
  for (int i = 0; i < 4608; ++i) dravo_authentication_user_info_cb(&ctx, nullptr);
  EXPECT_EQ(session->queueLength, 4608);
  EXPECT_FALSE(Logged("Publish queue overflow"));
  dravo_authentication_user_info_cb(&ctx, nullptr);
  EXPECT_EQ(session->queueLength, 4608);
  EXPECT_TRUE(Logged("Publish queue overflow on session 00000001 (4608 items)"));
  // The overflow by itself only refuses the notification and logs it. The tick afterwards removes
  // the session and its five addresses, so the session pointer must not be used from here on.
  advanceUnits(1);
  dravo_server_session_tick(now());
  EXPECT_TRUE(Logged("Tearing session 00000001 down"));
  EXPECT_EQ(dravo_engine_session_count(), 0);
  EXPECT_EQ(dravo_variable_count(), 0);
}

TEST_F(SessionFlow, LongPollAnswersAtTheFirstTickAfterAChangeElseAfterHalfTheTimeout) {
  // The rights and then the first value are taken out of the queue; with either still waiting, the
  // publish below would be answered at once and not parked.
  publish();
  subscribe({"R_1_0_INT16"});
  publish();
  DravoConnection* c = open();
  feed(c, postText("publish", "", authorization() + s_.next()));
  EXPECT_EQ(sent(c), "") << "parked";
  dravo_server_session_tick(now());
  EXPECT_EQ(sent(c), "") << "nothing changed";
  word(1) = 42;
  dravo_server_session_tick(now());
  EXPECT_EQ(sent(c), "") << "the change is not seen yet";
  dravo_automatic_update_variables();
  dravo_server_session_tick(now());
  EXPECT_EQ(Member(BodyOf(sent(c)), "value"), "42");
  close(c);
  // Without a change: half the session's time-out (60 s) in clock units.
  c = open();
  feed(c, postText("publish", "", authorization() + s_.next()));
  // At 29 units the request is still parked, and the 30th brings an empty result. That is a normal
  // answer, which lets the page poll again, not an error.
  advanceUnits(29);
  dravo_server_session_tick(now());
  EXPECT_EQ(sent(c), "");
  advanceUnits(1);
  dravo_server_session_tick(now());
  EXPECT_EQ(BodyOf(sent(c)), "{\"result\":[],\"remaining\":0}");
  close(c);
  // A new publish answers the parked one first; a dropped connection frees its answer.
  c = open();
  feed(c, postText("publish", "", authorization() + s_.next()));
  EXPECT_EQ(sent(c), "");
  // A session has room for one parked publish. The second connection takes the place and the first
  // gets an empty result, so it is not left waiting.
  DravoConnection* d = open();
  feed(d, postText("publish", "", authorization() + s_.next()));
  EXPECT_EQ(BodyOf(sent(c)), "{\"result\":[],\"remaining\":0}");
  close(d);
  EXPECT_EQ(dravo_engine_session_at(0)->parked, nullptr);
  close(c);
  // Deleting the session answers a parked publish with 466.
  c = open();
  feed(c, postText("publish", "", authorization() + s_.next()));
  EXPECT_EQ(post("deletesession", "", &s_), "{}");
  EXPECT_EQ(BodyOf(sent(c)),
            "{\"error\":466,\"errorstring\":\"Session was aborted while waiting for data (queue overflow, expiry, "
            "other reasons)\"}");
  // The connection outlives the session here, so its pointer must be cleared; otherwise closing it
  // later would reach into a session that is gone.
  EXPECT_EQ(c->session, nullptr);
}

TEST_F(SessionFlow, IdleAndInactiveSessionsExpireAndReleaseTheirAddresses) {
  // Two time-outs on two clocks: this one runs on clock units since the last request, the one
  // below on the controller's date and time since the last activity of the page. The test lets
  // them strike one after the other.
  ConnectionTimeOut = 10;  // 20 clock units
  SessionTimeOut = 60;
  publish();
  subscribe({"R_1_0_INT16"});
  Session poller = createSession("poller");
  std::string psub = createSubscription(poller);
  subscribe({"R_2_0_INT16"}, &poller, psub);
  EXPECT_EQ(dravo_variable_count(), 2);
  // The poller keeps the connection alive; the first session is idle.
  for (int step = 0; step < 5; ++step) {
    advanceUnits(5);
    publish(&poller);
    dravo_server_session_tick(now());
  }
  EXPECT_TRUE(Logged("Expiring session 00000001 due to connection timeout"));
  EXPECT_EQ(dravo_engine_session_count(), 1);
  EXPECT_EQ(dravo_variable_count(), 1) << "the idle session's address was released";
  EXPECT_EQ(Member(post("read", addresses({"R_1_0_INT16"}), &poller), "result"),
            "[{\"value\":null,\"error\":301,\"errorstring\":\"Address not found\"}]");
  // Polling (publish, read) is no page activity: the controller clock passes
  // SessionTimeOut and the poller goes too, its parked publish told 466.
  DravoConnection* c = open();
  feed(c, postText("publish", "", authorization() + poller.next()));
  // Exactly 60 seconds after the start at 10:00:00, which is not yet too long; the session goes at
  // 61 seconds. The parked publish keeps the connection busy but does not count as activity.
  setClock(2024, 5, 17, 10, 1, 0);
  advanceUnits(1);
  dravo_server_session_tick(now());
  EXPECT_EQ(dravo_engine_session_count(), 1) << "60 s are not past yet";
  setClock(2024, 5, 17, 10, 1, 1);
  advanceUnits(1);
  dravo_server_session_tick(now());
  EXPECT_TRUE(Logged("Expiring session 00000002 due to session (inactivity) timeout from webpage's"));
  EXPECT_EQ(dravo_engine_session_count(), 0);
  EXPECT_EQ(dravo_variable_count(), 0);
  EXPECT_EQ(Member(BodyOf(sent(c)), "error"), "466");
}

TEST_F(SessionFlow, WritesAndSubscribesAreActivity) {
  SessionTimeOut = 60;
  subscribe({"R_3_0_INT16"});
  setClock(2024, 5, 17, 10, 0, 50);
  EXPECT_EQ(post("write", addresses({"R_3_0_INT16"}) + "&" + array("value", {"9"}), &s_), "{\"result\":[{\"error\":0}]}");
  // 90 seconds after the start but 40 after the write at 10:00:50. The session survives because
  // the write began the 60 seconds anew.
  setClock(2024, 5, 17, 10, 1, 30);
  advanceUnits(1);
  dravo_server_session_tick(now());
  EXPECT_EQ(dravo_engine_session_count(), 1);
  EXPECT_EQ(word(3), 9);
}

TEST_F(SessionFlow, LoginAndLogoutUnderHttpAuthenticationChangeNothing) {
  // The rights of the logged-in user come as a notification of type 0 with an empty subscription
  // id, since they belong to the session and not to a subscription.
  std::string rights = publish();
  EXPECT_EQ(rights,
            "{\"result\":[{\"type\":0,\"subscriptionid\":[\"\"],\"right\":[\"Right0\",\"Right1\",\"Right2\"],"
            "\"username\":\"admin\"}],\"remaining\":0}");
  // Login succeeds for another user although the cipher is no real one, and the publish after it
  // is empty: the user comes from the HTTP login, so no new rights are announced.
  EXPECT_EQ(post("login", "username=op&passwordcipher=00&passworddigest=00", &s_), "{}");
  EXPECT_EQ(post("logout", "", &s_), "{}");
  EXPECT_EQ(publish(), "{\"result\":[],\"remaining\":0}");
  EXPECT_EQ(post("changepassword", "username=a&oldpasswordcipher=1&newpasswordcipher=2&passworddigest=3", &s_),
            "{\"error\":505,\"errorstring\":\"Password change callback not set\"}");
  // Missing arguments are reported before the missing callback: with all four present the answer
  // is 505, with the user name alone 455. The slash in the text is escaped, as JSON permits.
  EXPECT_EQ(post("changepassword", "username=a", &s_),
            "{\"error\":455,\"errorstring\":\"Auth type is form and no user\\/password were sent\"}");
  // SCADA methods and process images.
  EXPECT_EQ(post("readhistory", "", &s_), "{\"error\":510,\"errorstring\":\"Read history callback not set\"}");
  EXPECT_EQ(post("queryfilter", "type%5B%5D=v:1", &s_), "") << "queued for the worker";
  EXPECT_EQ(dravo_engine_query_filter_waiting(), 1);
  EXPECT_EQ(post("readprocessimage", "", &s_), "{\"result\":[]}");
  EXPECT_EQ(post("listprocessimage", "", &s_), "{\"result\":[]}");
  EXPECT_EQ(post("subscribealarm", "subscriptionid=" + sub_ + "&" + addresses({"0", "5"}), &s_),
            "{\"result\":[{\"error\":301,\"errorstring\":\"Address not found\"},{\"error\":0}]}");
}

TEST_F(SessionFlow, ReadsAndWritesGoInBatchesOf32AndPairInOrder) {
  std::vector<std::string> list;
  for (int r = 1; r <= 40; ++r) list.push_back("R_" + std::to_string(r) + "_0_UINT16");
  subscribe(list);
  // The registers are set after the subscribe and the test runs no pass in between, so the values
  // expected below are those at the time of the read, not the last ones notified.
  for (int r = 1; r <= 40; ++r) word(r) = static_cast<uint16_t>(1000 + r);
  std::string read = post("read", addresses(list), &s_);
  int items = 0;
  // Moves on by one character after a match so that the same item is not counted twice. The 40
  // items span two batches, 32 and 8, and must still form one list with no gap or missing comma.
  for (size_t at = 0; (at = read.find("\"error\":0", at)) != std::string::npos; ++at) ++items;
  EXPECT_EQ(items, 40);
  EXPECT_EQ(read.rfind("{\"result\":[{\"value\":1001,\"timestamp\":1715940000000,\"error\":0},{\"value\":1002,", 0), 0u);
  EXPECT_NE(read.find("{\"value\":1040,\"timestamp\":1715940000000,\"error\":0}]}"), std::string::npos);
  // Three addresses but two values: the pairs are formed in order, the third address gets neither
  // a write nor a result, and its register keeps 1003.
  EXPECT_EQ(post("write", addresses({list[0], list[1], list[2]}) + "&" + array("value", {"7", "8"}), &s_),
            "{\"result\":[{\"error\":0},{\"error\":0}]}");
  EXPECT_EQ(word(1), 7);
  EXPECT_EQ(word(2), 8);
  EXPECT_EQ(word(3), 1003);
  EXPECT_EQ(post("read", "", &s_), "{\"result\":[]}");
}

TEST_F(SessionFlow, AReadItemThatDoesNotFitEndsTheAnswerSoNoLaterItemTakesItsPlace) {
  subscribe({"R_1_0_INT16", "R_10_0_CHAR_32"});
  // The text fills registers 10 to 25 completely. Its terminator is not copied, so the reader has
  // to stop after 32 characters by itself.
  std::memcpy(&word(10), "abcdefghijklmnopqrstuvwxyz012345", 32);
  // Each item alone, to size the answer limit: room for every item but the
  // text, and for a later item smaller than the text.
  auto item = [&](const std::string& a) {
    std::string r = Member(post("read", addresses({a}), &s_), "result");
    return r.substr(1, r.size() - 2);
  };
  const std::string small = item("R_1_0_INT16"), text = item("R_10_0_CHAR_32"), missing = item("R_99_0_INT16");
  // The test depends on this: unless the later item is shorter than the text, there is no limit
  // that refuses the text and would still admit the item behind it.
  ASSERT_LT(missing.size(), text.size());
  const std::string head = "{\"result\":[", foot = "]}";
  // Within one batch, and at the end of the first batch of 32 with the
  // next address in the second (an answer's head takes 1 KB: a limit below
  // that gives no answer at all).
  struct Case {
    int before;  // items of R1 ahead of the text
  } cases[] = {{20}, {31}};
  // With 20 items ahead, the text is the 21st and everything is in one batch. With 31 it is the
  // 32nd, the last of the first batch, and the missing address opens the second.
  for (const Case& c : cases) {
    std::vector<std::string> list(static_cast<size_t>(c.before), "R_1_0_INT16");
    list.push_back("R_10_0_CHAR_32");
    list.push_back("R_99_0_INT16");
    std::string fitting;
    for (int i = 0; i < c.before; ++i) fitting += (i ? "," : "") + small;
    // Leaves room for the small items, a comma and the missing address's item, but not for the
    // longer text. If the server skipped the text and went on, that last item would fit and the
    // page, which matches results to addresses by position, would take it for the text's.
    dravo_global_options.responseMaximum =
        static_cast<uint32_t>(head.size() + fitting.size() + 1 + missing.size() + foot.size());
    EXPECT_EQ(post("read", addresses(list), &s_), head + fitting + foot) << c.before;
  }
}

}  // namespace

namespace {

TEST_F(SessionFlow, ResultWritersFrameItemsAndCopyTexts) {
  // Items: no comma before the first; a value of type 0 writes none of the
  // optional members; status 0 is never written, error 0 always.
  DravoBuffer* b = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, 64, 1 << 20, 0);
  DravoResultContext ctx{DRAVO_CTX_READ, b, 0, nullptr, nullptr, 0};
  DravoValue none{}, seven{};
  seven.type = DRAVO_DV_INT32;
  seven.v.i32 = 7;
  // Seconds and nanoseconds become milliseconds with six decimals: 1715940000 s and 5000000 ns are
  // written as 1715940000005.000000. With no nanoseconds the decimals are left off, as in the read
  // answers above.
  DravoTimestamp t{1715940000, 5000000};
  // The list of texts has no length; the entry with an empty language and no text ends it.
  DravoLocalizedText texts[] = {{"0", "Pump"}, {"1", "Pumpe"}, {"", nullptr}};
  EXPECT_EQ(dravo_data_read_return(&ctx, &none, &t, 3, texts, "u", 0), DRAVO_WR_OK);
  EXPECT_EQ(dravo_data_read_return(&ctx, &seven, &t, 0, texts, "u", 0), DRAVO_WR_OK);
  // A write result does not belong in a read's answer. It is refused and leaves nothing in the
  // buffer, as the comparison that follows shows.
  EXPECT_EQ(dravo_data_write_return(&ctx, 0), DRAVO_WR_OTHER_KIND);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b->data), b->length),
            "{\"value\":null,\"error\":0},{\"value\":7,\"timestamp\":1715940000005.000000,\"description\":{\"0\":"
            "\"Pump\",\"1\":\"Pumpe\"},\"username\":\"u\",\"error\":0}");
  // An item that would leave no room for the closing "]}" is not written.
  const std::string next = ",{\"value\":7,\"error\":0}";
  // One byte of room beyond the item is not enough, since the closing needs two. With the second
  // byte the same call succeeds, although the context still holds the earlier overflow, and the
  // count of 3 leaves out the refused item.
  b->maximum = b->length + static_cast<uint32_t>(next.size()) + 1;
  EXPECT_EQ(dravo_data_read_return(&ctx, &seven, nullptr, 0, nullptr, nullptr, 0), DRAVO_WR_NO_ROOM);
  EXPECT_EQ(ctx.result, DRAVO_ERR_OVERFLOW);
  b->maximum = b->length + static_cast<uint32_t>(next.size()) + 2;
  EXPECT_EQ(dravo_data_read_return(&ctx, &seven, nullptr, 0, nullptr, nullptr, 0), DRAVO_WR_OK);
  EXPECT_EQ(ctx.count, 3);
  dravo_buffer_return(b);
  // A text value is copied into the notification: the caller's buffer may change at once.
  post("publish", "longpoll=false", &s_);
  subscribe({"R_1_0_INT16"});
  post("publish", "longpoll=false", &s_);
  char text[] = "first";
  DravoValue v{};
  v.type = DRAVO_DV_STRING;
  v.v.s = text;
  // Notifies through the shared item directly, without the register watch, because the test needs
  // a text buffer of its own that it can overwrite afterwards.
  DravoSubscriptionItem* item = dravo_engine_subscription_item_get("R_1_0_INT16", 0);
  ASSERT_NE(item, nullptr);
  dravo_data_notify(item, &v, DravoTimestamp{}, 0, nullptr, "op");
  // The new text is as long as the old one, so it fits the array. If the notification had kept the
  // pointer, the publish below would deliver this text and not the first.
  std::strcpy(text, "gone!");
  EXPECT_EQ(post("publish", "longpoll=false", &s_),
            "{\"result\":[{\"type\":1,\"subscriptionid\":[\"1\"],\"address\":\"R_1_0_INT16\",\"value\":\"first\","
            "\"username\":\"op\"}],\"remaining\":0}");
}

}  // namespace
