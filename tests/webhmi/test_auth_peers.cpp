// Authentication of the web HMI on the real controller, driven from outside
// in a network namespace of the test's own: Basic and Digest headers written
// byte for byte (and curl's), session keys sent as RSA ciphers that are
// damaged, cut or made for another key, web users logged in and out with
// their logins mirrored into registers, and the user-defined requests.
#include "tests/webhmi/auth_peers.h"

namespace {

// Basic credentials at every edge: only the right user and password pass,
// whatever came before; the text decodes by the base64 rules (characters
// outside the alphabet skipped, padding only at the end); names and
// passwords of 63 bytes pass, of 64 do not; UTF-8 names compare as bytes;
// a NUL byte never cuts a name or password short. No answer carries the
// password.
TEST_F(AuthPeers, BasicCredentialsPassOnlyWhenWholeAndRight) {
  makeCertificate();
  start("Authentication:Basic\n");
  for (int i = 0; i < 40; ++i) {
    const std::string a = get("/s.css", basic("admin:wrong" + std::to_string(i)));
    ASSERT_EQ(StatusLine(a), "HTTP/1.0 401 Authorization Required") << i;
  }
  struct Case {
    std::string header;
    bool passes;
  } cases[] = {
      {basic("admin:secret"), true},
      {"Authorization: basic " + Base64("admin:secret") + "\r\n", true},
      {basic("admin:secreT"), false},
      {basic("admin:secret "), false},
      {basic("admin:"), false},
      {basic(":secret"), false},
      {basic(":"), false},
      {basic("admin"), false},
      {"Authorization: Basic \r\n", false},
      {basic(kU63 + ":" + kP63), true},
      {basic(kU64 + ":pw64"), false},
      {basic("w:" + kP64), false},
      {basic(kJuergen + ":" + kUmlauts), true},
      {basic("j\xfcrgen:" + kUmlauts), false},  // the same name in Latin-1
      {basic("op:pw"), true},
      {basic(std::string("admin\0x:secret", 14)), false},
      {basic(std::string("admin:secret\0x", 14)), false},
      {basic(std::string("admin:secret\0", 13)), false},
      {"Authorization: Basic YWRt aW46\tc2Vj cmV0\r\n", true},
      {"Authorization: Basic YWRt*aW46!c2Vj~cmV0\r\n", true},
      {"Authorization: Basic YWRtaW46c2VjcmV0=\r\n", false},
      {"Authorization: Basic YWRtaW46c2VjcmV0====\r\n", false},
      {"Authorization: Basic YWRtaW46c2Vj=cmV0\r\n", false},
      {"Authorization: Basic YWRtaW46c2VjcmV\r\n", false},
      {"Authorization: Basic " + Base64("admin:secret:" + std::string(120, 'x')) + "\r\n", false},
      {"Authorization: NTLM TlRMTVNTUAABAAAAB4IIogAAAAAAAAAAAAAAAAAAAAAGAbEdAAAADw==\r\n", false},
      {"Authorization: Negotiate YIIBhwYGKwYBBQUCoIIBezCCAXegMDAuBgkqhkiC9xIBAgIGCSqGSIb3EgECAgYKKwYBBAGCNwICHgYKKwYBBAGCNwICCg==\r\n", false},
      {"Authorization: Bearer c2VjcmV0\r\n", false},
      {"Authorization: Basic " + std::string(66000, ' ') + Base64("admin:secret") + "\r\n", true},
      {"Authorization: Basic " + std::string(66600, ' ') + Base64("admin:secret") + "\r\n", false},
      {"Authorization: Basic " + Base64("admin:secret") + std::string(70000, '*') + "\r\n", false},
      {"Authorization: Digest username=\"" + std::string(100000, 'a') + "\"\r\n", false},
      {"Authorization: " + digest("admin", "secret", "GET", "/s.css", std::string(32, '0')), false},
  };
  for (const Case& c : cases) {
    const std::string a = get("/s.css", c.header);
    if (c.passes) {
      EXPECT_EQ(BodyOf(a), kCss) << c.header;
    } else {
      EXPECT_EQ(StatusLine(a), "HTTP/1.0 401 Authorization Required") << c.header;
      EXPECT_EQ(HeaderOf(a, "WWW-Authenticate"), "Basic realm=\"Dravo\"") << c.header;
    }
    EXPECT_EQ(a.find("secret"), std::string::npos) << c.header;
    EXPECT_EQ(a.find(kP63), std::string::npos) << c.header;
  }
  // The same over TLS; and for a HEAD, no body with the challenge.
  const std::string tls = overTls("GET /s.css HTTP/1.0\r\n" + basic("admin:Secret") + "\r\n");
  EXPECT_EQ(StatusLine(tls), "HTTP/1.0 401 Authorization Required") << tls;
  EXPECT_EQ(BodyOf(overTls("GET /s.css HTTP/1.0\r\n" + basic(kJuergen + ":" + kUmlauts) + "\r\n")), kCss);
  const std::string head = get("/s.css", basic("admin:nope"), "HEAD");
  EXPECT_EQ(StatusLine(head), "HTTP/1.0 401 Authorization Required");
  EXPECT_EQ(BodyOf(head), "");
  EXPECT_EQ(panel_->output().find("secret"), std::string::npos) << panel_->output();
}

// Digest: only a response over this server's fresh nonce, the request's own
// URI and the stored digest passes; a nonce past its 60 units (30 s of the
// manual clock) asks again with stale="true", a forged or foreign nonce and
// every malformed header with the plain challenge.
TEST_F(AuthPeers, DigestResponsesPassOnlyOverAFreshNonceOfThisServer) {
  start("", true);
  ASSERT_EQ(StatusLine(get("/s.css", "")), "HTTP/1.0 401 Authorization Required");
  const std::string nonce = challengeNonce();
  ASSERT_EQ(nonce.size(), 32u) << nonce;
  std::string forged = nonce;
  forged[31] = forged[31] == '0' ? '1' : '0';
  std::string early = nonce;
  early[7] = early[7] == '0' ? '1' : '0';  // another issue time, the check left as it was
  // The header with another user name in place of "admin" (the response left as it was).
  auto withName = [](std::string header, const std::string& name) {
    return header.replace(header.find("\"admin\"") + 1, 5, name);
  };
  struct Case {
    const char* what;
    std::string header;
    bool passes;
  } cases[] = {
      {"right", digest("admin", "secret", "GET", "/s.css", nonce), true},
      {"repeated within its time", digest("admin", "secret", "GET", "/s.css", nonce), true},
      {"63-byte name", digest(kU63, kP63, "GET", "/s.css", nonce), true},
      {"UTF-8 name", digest(kJuergen, kUmlauts, "GET", "/s.css", nonce), true},
      {"64-byte name", digest(kU64, "pw64", "GET", "/s.css", nonce), false},
      {"wrong password", digest("admin", "secreT", "GET", "/s.css", nonce), false},
      {"another URI", digest("admin", "secret", "GET", "/t.css", nonce), false},
      {"another method", digest("admin", "secret", "POST", "/s.css", nonce), false},
      {"another realm", digest("admin", "secret", "GET", "/s.css", nonce, "Other"), false},
      {"name cut by a NUL, with admin's digest", withName(digest("admin", "secret", "GET", "/s.css", nonce),
                                                          std::string("admin\0x", 7)), false},
      {"forged check", digest("admin", "secret", "GET", "/s.css", forged), false},
      {"forged time", digest("admin", "secret", "GET", "/s.css", early), false},
      {"nonce cut", digest("admin", "secret", "GET", "/s.css", nonce.substr(0, 31)), false},
      {"nonce of zeros", digest("admin", "secret", "GET", "/s.css", std::string(32, '0')), false},
      {"name not closed", "Authorization: Digest username=\"admin, realm=\"Dravo\"\r\n", false},
      {"no name", "Authorization: Digest realm=\"Dravo\", nonce=\"" + nonce + "\"\r\n", false},
      {"Basic", basic("admin:secret"), false},
      {"NTLM", "Authorization: NTLM TlRMTVNTUAABAAAA\r\n", false},
  };
  for (const Case& c : cases) {
    const std::string a = get("/s.css", c.header);
    if (c.passes) {
      EXPECT_EQ(BodyOf(a), kCss) << c.what;
      continue;
    }
    EXPECT_EQ(StatusLine(a), "HTTP/1.0 401 Authorization Required") << c.what;
    const std::string challenge = HeaderOf(a, "WWW-Authenticate");
    EXPECT_EQ(challenge.rfind("Digest realm=\"Dravo\", domain=\"/\", nonce=\"", 0), 0u) << c.what << ": " << challenge;
    EXPECT_EQ(challenge.find("stale"), std::string::npos) << c.what;
    EXPECT_EQ(a.find("secret"), std::string::npos) << c.what;
  }
  // 30 s of the server clock: the nonce is still fresh; one unit more and
  // the right answer over it is asked again as stale.
  panel_->advanceClock(30000000000ull);
  EXPECT_EQ(BodyOf(get("/s.css", digest("admin", "secret", "GET", "/s.css", nonce))), kCss);
  panel_->advanceClock(1000000000ull);
  const std::string stale = get("/s.css", digest("admin", "secret", "GET", "/s.css", nonce));
  EXPECT_EQ(StatusLine(stale), "HTTP/1.0 401 Authorization Required");
  EXPECT_NE(HeaderOf(stale, "WWW-Authenticate").find(", stale=\"true\""), std::string::npos) << stale;
  const std::string wrongStale = get("/s.css", digest("admin", "wrong", "GET", "/s.css", nonce));
  EXPECT_EQ(HeaderOf(wrongStale, "WWW-Authenticate").find("stale"), std::string::npos)
      << "a wrong answer over an old nonce is no stale one";
  // curl answers the challenge by itself.
  std::string out;
  RunCommand({"curl", "-s", "--max-time", "30", "--digest", "-u", kJuergen + ":" + kUmlauts, "http://127.0.0.1/s.css"},
             &out);
  EXPECT_EQ(out, kCss);
}

// The session key travels RSA-encrypted under the key "info" publishes:
// a cipher damaged, cut, of the wrong length, not hexadecimal, at or above
// the modulus, or made for another key is refused with 402 and opens no
// session; the right one opens one, and its key then signs the requests.
TEST_F(AuthPeers, SessionKeyCiphersThatAreNotWholeAndRightOpenNoSession) {
  start("Authentication:Basic\n");
  DravoRsaKey* rsa = infoKey();
  ASSERT_NE(rsa, nullptr);
  DravoRsaKey* other = dravo_rsa_alloc();
  ASSERT_EQ(dravo_rsa_make_key(other, 1024, 65537), 0);
  std::vector<uint8_t> n(dravo_rsa_bn_size(rsa->N));
  ASSERT_EQ(dravo_rsa_bn_write(rsa->N, n.data()), 0);
  ASSERT_EQ(n.size(), 128u);
  char hex[300];
  dravo_util_hex_encode(n.data(), static_cast<int>(n.size()), hex);
  const std::string modulus = hex;
  std::vector<uint8_t> above = n;
  for (size_t i = above.size(); i-- > 0 && ++above[i] == 0;) {}
  dravo_util_hex_encode(above.data(), static_cast<int>(above.size()), hex);
  const std::string aboveModulus = hex;
  const std::string good = encrypt("the-key", rsa);
  ASSERT_EQ(good.size(), 256u);
  std::string flipped = good;
  flipped[100] = flipped[100] == 'f' ? '0' : 'f';
  const std::string k402 = "{\"error\":402,\"errorstring\":\"RSA encrypted data not decryptable (corrupted data or "
                           "corrupted\\/missing private key)\"}";
  struct Case {
    const char* what;
    std::string body;
    std::string answer;
  } cases[] = {
      {"flipped digit", "cipher=" + flipped, k402},
      {"odd length", "cipher=" + good.substr(0, 255), k402},
      {"one byte short", "cipher=" + good.substr(0, 254), k402},
      {"one byte long", "cipher=" + good + "00", k402},
      {"twice", "cipher=" + good + good, k402},
      {"empty", "cipher=", k402},
      {"not hexadecimal", "cipher=" + std::string(256, 'g'), k402},
      {"a NUL inside", "cipher=" + good.substr(0, 10) + "%00" + good.substr(13), k402},
      {"zero", "cipher=" + std::string(256, '0'), k402},
      {"the modulus", "cipher=" + modulus, k402},
      {"above the modulus", "cipher=" + aboveModulus, k402},
      {"all ones", "cipher=" + std::string(256, 'f'), k402},
      {"another key's", "cipher=" + encrypt("the-key", other), k402},
      {"no cipher", "timeout=5",
       "{\"error\":457,\"errorstring\":\"Required arguments are missing\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(call("createsession", c.body), c.answer) << c.what;
  Session s;
  s.key = "the-key";
  s.id = Unquoted(Member(call("createsession", "cipher=" + good), "sessionid"));
  EXPECT_EQ(s.id, "00000001") << "no refused cipher took a session";
  EXPECT_EQ(call("createsubscription", "", &s), "{\"subscriptionid\":\"1\"}");
  // The key signs: a header made with another key is refused.
  Session wrong = s;
  wrong.key = "other-key";
  EXPECT_EQ(call("createsubscription", "", &wrong),
            "{\"error\":403,\"errorstring\":\"Digest check failed\"}");
  dravo_rsa_free(other);
  dravo_rsa_free(rsa);
}

// Web logins mirrored into registers by an application whose user table
// tracks them (base R100; the web server of such an application starts at
// all, the user manager's restart request notwithstanding): each user's first 16 name bytes, the status bit
// ESR17.4 while one is recorded; a session's second subscription records
// nothing more, a fifth session is refused (450) and changes nothing, a
// deleted session's entry goes and the later ones move down, and sessions
// that go quiet past the connection time-out (by the manual clock) take
// their entries with them. Each session's page learns its user's rights.
TEST_F(AuthPeers, WebLoginsAreTrackedInRegistersUntilTheirSessionsEnd) {
  seedTrackingApplication();
  start("Authentication:Basic\n", true);
  auto names = [&] { return loginNames(); };
  ASSERT_EQ(names(), (Names{"", "", "", "", "off"}));
  struct Login {
    std::string credentials, rights, user;
  } logins[] = {
      {basic("admin:secret"), "[\"Right0\",\"Right1\",\"Right2\",\"Right3\"]", "admin"},
      {basic("op:pw"), "[\"Right0\"]", "op"},
      {basic(kJuergen + ":" + kUmlauts), "[\"Right0\",\"Right1\",\"Right2\"]", kJuergen},
      {basic(kU63 + ":" + kP63),
       "[\"Right0\",\"Right1\",\"Right2\",\"Right3\",\"Right4\",\"Right5\",\"Right6\",\"Right7\"]", kU63},
  };
  std::vector<Session> sessions;
  for (const Login& l : logins) {
    sessions.push_back(session("key-" + l.user.substr(0, 8), l.credentials));
    Session& s = sessions.back();
    ASSERT_EQ(s.id.size(), 8u) << l.user << panel_->output();
    EXPECT_EQ(Member(call("publish", "longpoll=false", &s, l.credentials), "result"),
              "[{\"type\":0,\"subscriptionid\":[\"\"],\"right\":" + l.rights + ",\"username\":\"" + l.user + "\"}]")
        << l.user;
    for (int twice = 0; twice < 2; ++twice)
      EXPECT_EQ(Member(call("createsubscription", "", &s, l.credentials), "subscriptionid").size(), 3u);
  }
  const std::string u16 = kU63.substr(0, 16);
  EXPECT_EQ(names(), (Names{"admin", "op", kJuergen, u16, "on"}));
  EXPECT_EQ(call("createsession", "cipher=00", nullptr, basic("op:pw")),
            "{\"error\":450,\"errorstring\":\"Too many active sessions\"}");
  // The first one ends its session: the others move down.
  EXPECT_EQ(call("deletesession", "", &sessions[0], logins[0].credentials), "{}");
  EXPECT_EQ(names(), (Names{"op", kJuergen, u16, "", "on"}));
  // A new session of admin comes last.
  sessions[0] = session("key-again", logins[0].credentials);
  ASSERT_EQ(sessions[0].id, "00000005");
  EXPECT_EQ(Member(call("createsubscription", "", &sessions[0]), "subscriptionid").size(), 3u);
  EXPECT_EQ(names(), (Names{"op", kJuergen, u16, "admin", "on"}));
  // op's page stays, the others go quiet past the connection time-out.
  for (int step = 0; step < 7; ++step) {
    panel_->advanceClock(10000000000ull);
    EXPECT_EQ(Member(call("publish", "longpoll=false", &sessions[1], logins[1].credentials), "remaining"), "0");
  }
  ASSERT_TRUE(PanelProcess::waitFor([&] { return names() == Names{"op", "", "", "", "on"}; }))
      << ::testing::PrintToString(names());
  panel_->advanceClock(61000000000ull);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return names() == Names{"", "", "", "", "off"}; }))
      << ::testing::PrintToString(names());
}

// A page-inactivity time-out longer than the 16 bits of seconds hold
// (1093 minutes are 65,580 s) holds at the longest instead of wrapping to
// 44 s: a page that only polls for 60 s of the manual clock keeps its
// session, while a quiet one is expired by the connection time-out of 50 s
// (which shows the expiry pass ran after the time had passed).
TEST_F(AuthPeers, AnInactivityTimeOutBeyondSixteenBitsHoldsAtItsLongest) {
  start("Authentication:Basic\nKeepAlive:50\nInactivityTimeOut:1093\n", true);
  Session quiet = session("quiet-page");
  ASSERT_EQ(quiet.id, "00000001") << panel_->output();
  Session polling = session("polling-page");
  ASSERT_EQ(polling.id, "00000002") << panel_->output();
  // One second at a time, each taken by a pass (the controller's clock
  // registers count one second per pass).
  for (int second = 1; second <= 60; ++second) {
    panel_->advanceClock(1000000000ull);
    ASSERT_FALSE(panel_->registers().empty());
    if (second % 10 == 0) {
      ASSERT_EQ(Member(call("publish", "longpoll=false", &polling), "remaining"), "0") << "after " << second << " s";
    }
  }
  const std::string expired = "Expiring session 00000001 due to connection timeout";
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel_->output().find(expired) != std::string::npos; }))
      << panel_->output();
  EXPECT_EQ(Member(call("publish", "longpoll=false", &polling), "remaining"), "0") << panel_->output();
  EXPECT_EQ(panel_->output().find("Expiring session 00000002"), std::string::npos) << panel_->output();
}

// A new web project uploaded while users are logged in: the server that
// stops drops every web login from the registers, and the one that starts
// on the new project knows only its users: op, removed, is refused, the old
// sessions are gone, and admin's new login is recorded again.
TEST_F(AuthPeers, AProjectUploadedWhileUsersAreLoggedInDropsTheirLoginsAndBringsItsUsers) {
  seedTrackingApplication();
  start("Authentication:Basic\n", true);
  Session admin = session("key-admin", basic("admin:secret"));
  Session op = session("key-op", basic("op:pw"));
  ASSERT_EQ(op.id, "00000002") << panel_->output();
  EXPECT_EQ(Member(call("createsubscription", "", &admin, basic("admin:secret")), "subscriptionid").size(), 3u);
  EXPECT_EQ(Member(call("createsubscription", "", &op, basic("op:pw")), "subscriptionid").size(), 3u);
  ASSERT_EQ(loginNames(), (Names{"admin", "op", "", "", "on"}));

  const pid_t server = panel_->threadId("DravoServer");
  ASSERT_GT(server, 0);
  std::filesystem::remove_all(root_.host("/mnt/USB0/Dravo/wwwroot"));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !panel_->hasThread(server); })) << panel_->output();
  EXPECT_EQ(loginNames(), (Names{"", "", "", "", "off"}));

  Put(root_, "/mnt/USB0/Dravo/config/security.cfg",
      "Dravo\r\nadmin;" + Md5Of("admin:Dravo:secret") + ";Level0;Level1\r\n");
  Put(root_, "/mnt/USB0/Dravo/wwwroot/s.css", std::string(kCss));
  Put(root_, "/mnt/USB0/EndOfFTP.txt", std::string());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return BodyOf(get("/s.css", basic("admin:secret"))) == kCss; }))
      << panel_->output();
  EXPECT_EQ(StatusLine(get("/s.css", basic("op:pw"))), "HTTP/1.0 401 Authorization Required");
  const std::string k451 = "{\"error\":451,\"errorstring\":\"Requested session was not found\"}";
  EXPECT_EQ(call("createsubscription", "", &admin, basic("admin:secret")), k451);
  EXPECT_EQ(loginNames(), (Names{"", "", "", "", "off"}));
  Session again = session("key-again", basic("admin:secret"));
  ASSERT_EQ(again.id, "00000001") << panel_->output();
  EXPECT_EQ(Member(call("publish", "longpoll=false", &again), "result"),
            "[{\"type\":0,\"subscriptionid\":[\"\"],\"right\":[\"Right0\",\"Right1\"],\"username\":\"admin\"}]");
  EXPECT_EQ(Member(call("createsubscription", "", &again), "subscriptionid").size(), 3u);
  EXPECT_EQ(loginNames(), (Names{"admin", "", "", "", "on"}));
}

// The controller's clock set back an hour (by the programming tool) while
// two users are logged in: their login-time registers count no negative
// seconds (a wrapped 32-bit count would read as some 136 years), neither at
// the next refresh nor when the first one's entry goes and the second one
// moves down.
TEST_F(AuthPeers, LoginTimesCountNoNegativeSecondsWhenTheClockIsSetBack) {
  seedTrackingApplication();
  start("Authentication:Basic\n", true);
  auto seconds = [&](int i) {
    const std::vector<uint16_t> r = panel_->registers();
    const size_t w = Word(kR100 + 160 + 160 * i);
    return static_cast<uint32_t>(r[w]) | static_cast<uint32_t>(r[w + 1]) << 16;
  };
  ASSERT_NO_FATAL_FAILURE(setClock(12));
  Session admin = session("key-admin", basic("admin:secret"));
  Session op = session("key-op", basic("op:pw"));
  ASSERT_EQ(op.id, "00000002") << panel_->output();
  EXPECT_EQ(Member(call("createsubscription", "", &admin, basic("admin:secret")), "subscriptionid").size(), 3u);
  EXPECT_EQ(Member(call("createsubscription", "", &op, basic("op:pw")), "subscriptionid").size(), 3u);
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(tick());
  ASSERT_EQ(loginNames(), (Names{"admin", "op", "", "", "on"}));
  EXPECT_LE(seconds(0), 5u);
  EXPECT_LE(seconds(1), 5u);

  ASSERT_NO_FATAL_FAILURE(setClock(11));
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(tick());
  EXPECT_EQ(seconds(0), 0u);
  EXPECT_EQ(seconds(1), 0u);
  EXPECT_EQ(call("deletesession", "", &admin, basic("admin:secret")), "{}");
  EXPECT_EQ(loginNames(), (Names{"op", "", "", "", "on"}));
  EXPECT_EQ(seconds(0), 0u);
}

// The second branding (OEM code 128): the project under "k7TPQ" on the card
// (settings, users, web root), the realm "k7TPQ" in the challenge and in the
// users' digests, and "ZUL_server" as the server's name; the first
// branding's folder is not looked at.
TEST_F(AuthPeers, TheSecondBrandingServesItsOwnProjectUsersAndRealm) {
  Put(root_, "/mnt/cfg/oeminfo", std::vector<uint8_t>{128});
  Put(root_, "/mnt/USB0/k7TPQ/wwwroot/s.css", std::string("p{color:blue}"));
  Put(root_, "/mnt/USB0/k7TPQ/config/security.cfg",
      "k7TPQ\r\nzed;" + Md5Of("zed:k7TPQ:zz") + ";Level0;Level2\r\n");
  Put(root_, "/mnt/USB0/k7TPQ/config/DravoGlobal.cfg", std::string("Authentication:Basic\n"));
  UnplugCable(root_);
  panel_ = std::make_unique<PanelProcess>(root_);
  ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  ASSERT_TRUE(
      WebServerSettled(*panel_, root_, [&] { return BodyOf(get("/s.css", basic("zed:zz"))) == "p{color:blue}"; }))
      << panel_->output();
  const std::string refused = get("/s.css", basic("admin:secret"));
  EXPECT_EQ(StatusLine(refused), "HTTP/1.0 401 Authorization Required");
  EXPECT_EQ(HeaderOf(refused, "WWW-Authenticate"), "Basic realm=\"k7TPQ\"");
  EXPECT_EQ(StatusLine(get("/s.css", basic("zed:zz"))), "HTTP/1.0 200 OK");
  EXPECT_EQ(Unquoted(Member(call("info", "", nullptr, basic("zed:zz")), "servername")), "ZUL_server");
  Session s = session("zed-key", basic("zed:zz"), basic("zed:zz"));
  ASSERT_EQ(s.id, "00000001") << panel_->output();
  EXPECT_EQ(Member(call("publish", "longpoll=false", &s, basic("zed:zz")), "result"),
            "[{\"type\":0,\"subscriptionid\":[\"\"],\"right\":[\"Right0\",\"Right1\",\"Right2\"],"
            "\"username\":\"zed\"}]");
}

// The user-defined requests are answered only for a POST of their exact
// path by a user who passed the access check; other names, names too long
// and bodies beyond the request limit get the protocol's answers, and a
// bad session header is refused before any of them runs.
TEST_F(AuthPeers, UserDefinedRequestsAnswerOnlyTheirExactPathsForAuthenticatedUsers) {
  start("Authentication:Basic\n");
  const std::string ok = "{\"Result\":\"OK\"}", error = "{\"Result\":\"ERROR\"}";
  const std::string k300 = "{\"error\":300,\"errorstring\":\"Unknown method\"}";
  struct Case {
    const char* what;
    std::string method, body, answer;
  } cases[] = {
      {"ping", "Ping", "", ok},
      {"ping with a body", "Ping", "a=1&b=2", ok},
      {"lower case", "ping", "", k300},
      {"with arguments", "Ping&x=1", "", k300},
      {"unknown", "Pong", "", k300},
      {"long name", std::string(1000, 'P'), "", k300},
      {"screen", "AllowEscToReturn", "value=3", ok},
      {"screen of 259", "AllowEscToReturn", "value=259", ok},
      {"screen not a number", "AllowEscToReturn", "value=abc", ok},
      {"no value", "AllowEscToReturn", "value=", error},
      {"no argument", "AllowEscToReturn", "", error},
      {"the last one counts", "AllowEscToReturn", "value=3&value=", error},
      {"long value", "AllowEscToReturn", "value=" + std::string(5000, '9'), ok},
      {"back", "ReturnToPreviousEsc", "", ok},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.method, c.body), c.answer) << c.what;
  const std::string unauthenticated = exchange("POST /Dravo/?Ping HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(StatusLine(unauthenticated), "HTTP/1.0 401 Authorization Required");
  EXPECT_EQ(StatusLine(exchange("POST /Dravo/?Ping HTTP/1.0\r\n" + basic("op:nope") + "Content-Length: 0\r\n\r\n")),
            "HTTP/1.0 401 Authorization Required");
  EXPECT_EQ(StatusLine(get("/Dravo/?Ping", basic("admin:secret"))), "HTTP/1.0 404 Not Found");
  Session ghost;
  ghost.id = "0000abcd";
  ghost.key = "k";
  EXPECT_EQ(call("Ping", "", &ghost), "{\"error\":451,\"errorstring\":\"Requested session was not found\"}");
  // A body far beyond the request limit.
  const std::string big(2 << 20, 'x');
  const std::string a = exchange("POST /Dravo/?Ping HTTP/1.0\r\n" + basic("admin:secret") +
                                 "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  EXPECT_EQ(a, "") << "closed without an answer";
  EXPECT_EQ(call("Ping", ""), ok) << "the server goes on";
}

// The users, their rights, the RSA key and the nonce secret are the
// server's of this start: after a restart with op removed from the card's
// users and admin's level lowered, op is refused, admin's page learns its
// new rights, and a session key cipher or a Digest answer made for the
// previous start opens nothing.
TEST_F(AuthPeers, UsersKeysAndNoncesAreThoseOfTheServersStart) {
  start("");
  Session before = session("old-key");
  ASSERT_EQ(before.id, "00000001") << panel_->output();
  DravoRsaKey* old = infoKey();
  ASSERT_NE(old, nullptr);
  const std::string oldCipher = encrypt("replayed", old);
  dravo_rsa_free(old);
  const std::string nonce = challengeNonce();
  const std::string oldAnswer = digest("admin", "secret", "GET", "/s.css", nonce);
  ASSERT_EQ(BodyOf(get("/s.css", oldAnswer)), kCss);
  ASSERT_EQ(BodyOf(get("/s.css", digest("op", "pw", "GET", "/s.css", challengeNonce()))), kCss);

  panel_.reset();
  Put(root_, "/mnt/USB0/Dravo/config/security.cfg",
      "Dravo\r\nadmin;" + Md5Of("admin:Dravo:secret") + ";Level0;Level1\r\ntop;" + Md5Of("top:Dravo:t") +
          ";Level0;Level300\r\nneg;" + Md5Of("neg:Dravo:n") + ";Level0;Level-3\r\n");
  start("");
  EXPECT_EQ(StatusLine(get("/s.css", digest("op", "pw", "GET", "/s.css", challengeNonce()))),
            "HTTP/1.0 401 Authorization Required");
  const std::string replayed = get("/s.css", oldAnswer);
  EXPECT_EQ(StatusLine(replayed), "HTTP/1.0 401 Authorization Required");
  EXPECT_EQ(HeaderOf(replayed, "WWW-Authenticate").find("stale"), std::string::npos);
  EXPECT_EQ(call("createsession", "cipher=" + oldCipher),
            "{\"error\":402,\"errorstring\":\"RSA encrypted data not decryptable (corrupted data or "
            "corrupted\\/missing private key)\"}");
  EXPECT_EQ(call("createsubscription", "", &before),
            "{\"error\":451,\"errorstring\":\"Requested session was not found\"}");
  Session after = session("new-key");
  ASSERT_EQ(after.id, "00000001");
  EXPECT_EQ(Member(call("publish", "longpoll=false", &after), "result"),
            "[{\"type\":0,\"subscriptionid\":[\"\"],\"right\":[\"Right0\",\"Right1\"],\"username\":\"admin\"}]");
  // Levels beyond the eight rights hold them all; below zero, the first.
  const std::string topAuth = digest("top", "t", "POST", "/Dravo/?createsession", challengeNonce());
  Session top = session("top-key", topAuth);
  EXPECT_EQ(Member(call("publish", "longpoll=false", &top), "result"),
            "[{\"type\":0,\"subscriptionid\":[\"\"],\"right\":[\"Right0\",\"Right1\",\"Right2\",\"Right3\","
            "\"Right4\",\"Right5\",\"Right6\",\"Right7\"],\"username\":\"top\"}]");
  Session neg = session("neg-key", digest("neg", "n", "POST", "/Dravo/?createsession", challengeNonce()));
  EXPECT_EQ(Member(call("publish", "longpoll=false", &neg), "result"),
            "[{\"type\":0,\"subscriptionid\":[\"\"],\"right\":[\"Right0\"],\"username\":\"neg\"}]");
}

// A session header's parameters are its own line's: parameters on a later
// header line or in the body neither complete it nor send the request to a
// remote server.
TEST_F(AuthPeers, SessionHeaderParametersComeFromItsOwnLineOnly) {
  start("Authentication:Basic\n");
  Session s = session("line-key");
  ASSERT_EQ(s.id, "00000001") << panel_->output();
  auto post = [&](const std::string& method, const std::string& headers, const std::string& body) {
    return BodyOf(exchange("POST /Dravo/?" + method + " HTTP/1.0\r\n" + headers + basic("admin:secret") +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  };
  const std::string digest = Md5Of(s.id + ":" + s.key + ":7");
  EXPECT_EQ(post("createsubscription", "X-Dravo: sessionid=\"" + s.id + "\"\r\nX-Other: cnonce=\"7\", digest=\"" +
                                           digest + "\"\r\n", ""),
            "{\"error\":453,\"errorstring\":\"X-Dravo is malformed\"}");
  EXPECT_EQ(post("createsubscription", "X-Dravo: sessionid=\"" + s.id + "\"\r\n", "cnonce=\"7\", digest=\"" + digest + "\""),
            "{\"error\":453,\"errorstring\":\"X-Dravo is malformed\"}");
  s.cnonce = 8;
  EXPECT_EQ(post("createsubscription", s.next(), "servername=\"plc2\""), "{\"subscriptionid\":\"1\"}");
  EXPECT_EQ(post("createsubscription", s.next() + "X-Note: servername=\"plc2\"\r\n", ""), "{\"subscriptionid\":\"2\"}");
}

}  // namespace
