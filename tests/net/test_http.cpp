// The HTTP server engine on port 80 and its register pages, driven pass by
// pass through the supervisor, with raw sockets for byte-exact answers and
// curl and python3's hashlib as independent peers.
#include "http_fixture.h"

#include <array>
#include <vector>

#include <netinet/tcp.h>

#include "platform/plat_wait.h"
#include "support/run_cmd.h"

namespace {

void SetWord(uint32_t bitAddress, uint16_t v) { PlcReg_Set(bitAddress, &v, 16); }
uint16_t Word(uint32_t bitAddress) {
  uint16_t v = 0;
  PlcReg_Get(&v, bitAddress, 16);
  return v;
}
constexpr uint32_t kR1 = 0x8000;  // bit address of R1
uint32_t R(int n) { return kR1 + 16u * static_cast<uint32_t>(n - 1); }

std::string Head200(size_t length, const char* type) {
  return "HTTP/1.0 200 \r\nContent-Length: " + std::to_string(length) + "\r\nContent-Type: " + type + "\r\n\r\n";
}

std::string Fixed(const char* status, const std::string& text) {
  return std::string(status) + "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

// Several Digest responses of user admin, password secret, in one run of
// python3: each item is method, URI, nonce and count.
std::vector<std::string> PythonDigests(const std::vector<std::array<std::string, 4>>& items) {
  std::vector<std::string> argv = {"python3", "-c",
                                   "import hashlib,sys\n"
                                   "m=lambda s: hashlib.md5(s.encode()).hexdigest()\n"
                                   "a=sys.argv[1:]\n"
                                   "h=m('admin:Controller HTTP Server:secret')\n"
                                   "print(' '.join(m(h+':'+a[i+2]+':'+a[i+3]+':0a4f113b:auth:'+m(a[i]+':'+a[i+1]))"
                                   " for i in range(0,len(a),4)),end='')"};
  for (const auto& item : items) argv.insert(argv.end(), item.begin(), item.end());
  std::string out;
  RunCommand(argv, &out);
  std::vector<std::string> v;
  for (size_t at = 0; at < out.size(); at += 33) v.push_back(out.substr(at, 32));
  return v;
}

// A request whose Authorization header names `uri` (the request line names
// `target`, the same unless given).
std::string DigestRequest(const std::string& method, const std::string& uri, const std::string& nonce,
                          const std::string& nc, const std::string& responseField, const std::string& target = "") {
  return method + " " + (target.empty() ? uri : target) +
         " HTTP/1.0\r\nAuthorization: Digest username=\"admin\", realm=\"Controller HTTP Server\", nonce=\"" + nonce +
         "\", uri=\"" + uri + "\", qop=auth, nc=" + nc + ", cnonce=\"0a4f113b\", " + responseField + "\r\n\r\n";
}

// The nonce of a Digest challenge in the engine's exact form; "" when the
// answer is not one (or says stale="true" and `stale` is false, or the reverse).
std::string ChallengeNonce(const std::string& answer, bool stale = false) {
  const std::string head =
      "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"Controller HTTP Server\", algorithm=\"md5\", "
      "nonce=\"";
  const std::string tail = std::string("\", qop=\"auth\"") + (stale ? ", stale=\"true\"" : "") + "\r\n\r\n";
  if (answer.size() != head.size() + 32 + tail.size() || answer.rfind(head, 0) != 0 ||
      answer.compare(head.size() + 32, std::string::npos, tail) != 0)
    return "";
  std::string nonce = answer.substr(head.size(), 32);
  for (char c : nonce)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
  return nonce;
}

TEST_F(HttpTest, FilesAnswersAndFixedFailuresByteForByte) {
  root_.writeText("/mnt/USB0/a.htm", "<p>hello</p>");
  root_.writeText("/mnt/USB0/zero.txt", "");
  root_.writeText("/mnt/USB0/pic.GIF", "GIF89a");
  root_.writeText("/mnt/secret.txt", "outside the card");
  const std::string longName(39, 'x');  // with the slash: 40 characters
  struct Case {
    std::string request, answer;
  } cases[] = {
      {"GET /a.htm HTTP/1.0\r\n\r\n", Head200(12, "text/html") + "<p>hello</p>"},
      {"HEAD /a.htm HTTP/1.0\r\n\r\n", Head200(12, "text/html")},
      {"GET /zero.txt HTTP/1.0\r\n\r\n", Head200(0, "text/plain")},
      {"GET /pic.GIF HTTP/1.0\r\n\r\n", Head200(6, "image/gif") + "GIF89a"},
      {"GET /b.htm HTTP/1.0\r\n\r\n", Fixed("HTTP/1.0 404 ", "NetX HTTP Server unable to find file: /b.htm")},
      {"get /a.htm HTTP/1.0\r\n\r\n", Fixed("HTTP/1.0 501 ", "NetX HTTP Request Not Implemented")},
      {"TRACE /a.htm HTTP/1.0\r\n\r\n", Fixed("HTTP/1.0 501 ", "NetX HTTP Request Not Implemented")},
      {"GET /" + longName + " HTTP/1.0\r\n\r\n", Fixed("HTTP/1.0 400 ", "NetX HTTP URL Bad")},
      {"GET /" + longName.substr(1) + " HTTP/1.0\r\n\r\n",
       Fixed("HTTP/1.0 404 ", "NetX HTTP Server unable to find file: /" + longName.substr(1))},
      {"GET index HTTP/1.0\r\n\r\n", Fixed("HTTP/1.0 400 ", "NetX HTTP URL Bad")},
      // Nothing outside the card: no drive prefix, nothing above its root.
      {"GET /Z:ladder.pgm HTTP/1.0\r\n\r\n", Fixed("HTTP/1.0 400 ", "NetX HTTP URL Bad")},
      {"GET /../secret.txt HTTP/1.0\r\n\r\n",
       Fixed("HTTP/1.0 404 ", "NetX HTTP Server unable to find file: /../secret.txt")},
      {"PUT /n.txt HTTP/1.0\r\n\r\n", Fixed("HTTP/1.0 411 ", "NetX HTTP No Content Length")},
      {"PUT /n.txt HTTP/1.0\r\nContent-Length: 0\r\n\r\n", Fixed("HTTP/1.0 411 ", "NetX HTTP No Content Length")},
      {"PUT /n.txt HTTP/1.0\r\nContent-Length: 12a\r\n\r\nabc", Fixed("HTTP/1.0 411 ", "NetX HTTP No Content Length")},
      {"POST /a.htm HTTP/1.0\r\n\r\n", Fixed("HTTP/1.0 411 ", "NetX HTTP No Content Length")},
      {"DELETE /../secret.txt HTTP/1.0\r\n\r\n", Fixed("HTTP/1.0 500 ", "NetX HTTP File Delete Failed")},
      {"PUT /../n.txt HTTP/1.0\r\nContent-Length: 1\r\n\r\nx", Fixed("HTTP/1.0 500 ", "NetX HTTP File Create/Open Failed")},
  };
  for (const Case& c : cases) EXPECT_EQ(exchange(c.request), c.answer) << c.request;
  EXPECT_EQ(root_.readText("/mnt/secret.txt"), "outside the card");
  EXPECT_FALSE(root_.exists("/mnt/n.txt"));
  EXPECT_EQ(HttpServer[0].getRequests, 9u);
  EXPECT_EQ(HttpServer[0].unknownRequests, 2u);
}

TEST_F(HttpTest, PutWritesExactlyItsLengthAsItComesAndATimedOutPutLeavesTheOldFile) {
  EXPECT_EQ(exchange("PUT /n.txt HTTP/1.0\r\nContent-Length: 10\r\n\r\n0123456789"), "HTTP/1.0 200 \r\n");
  EXPECT_EQ(root_.readText("/mnt/USB0/n.txt"), "0123456789");
  // Bytes behind the announced length are not written.
  EXPECT_EQ(exchange("PUT /n.txt HTTP/1.0\r\nContent-Length: 3\r\n\r\nabcdef"), "HTTP/1.0 200 \r\n");
  EXPECT_EQ(root_.readText("/mnt/USB0/n.txt"), "abc");
  // A body that comes in parts over later passes is written whole; one
  // whose rest never comes is answered 500 once the request time-out has
  // passed since its last bytes, and the file it was to replace stays as it
  // was, with nothing beside it.
  int fd = ConnectLoopback(80);
  ASSERT_GE(fd, 0);
  SendAll(fd, "PUT /q.txt HTTP/1.0\r\nContent-Length: 10\r\n\r\n012");
  pass(40);
  SendAll(fd, "3456789");
  bool closed = false;
  std::string answer;
  for (int k = 0; k < 40 && !closed; ++k) {
    pass();
    answer += ReadAvailable(fd, &closed);
  }
  ::close(fd);
  EXPECT_EQ(answer, "HTTP/1.0 200 \r\n");
  EXPECT_EQ(root_.readText("/mnt/USB0/q.txt"), "0123456789");
  root_.writeText("/mnt/USB0/p.txt", "the old p");
  fd = ConnectLoopback(80);
  ASSERT_GE(fd, 0);
  SendAll(fd, "PUT /p.txt HTTP/1.0\r\nContent-Length: 10\r\n\r\nxyz");
  pass(40);
  PLAT_ClockAdvanceNs(uint64_t{NX_HTTP_REQUEST_TIMEOUT_MS - 100} * 1000000);
  pass(2);
  EXPECT_EQ(ReadAvailable(fd, &closed), "");
  EXPECT_FALSE(closed);
  PLAT_ClockAdvanceNs(uint64_t{200} * 1000000);
  pass(2);
  EXPECT_EQ(ReadAvailable(fd, &closed), Fixed("HTTP/1.0 500 ", "NetX HTTP Receive Timeout"));
  EXPECT_TRUE(closed);
  ::close(fd);
  EXPECT_EQ(root_.readText("/mnt/USB0/p.txt"), "the old p");
  EXPECT_FALSE(root_.exists("/mnt/USB0/p.txt~"));
  EXPECT_FALSE(HttpServer[0].file.open);
  EXPECT_EQ(HttpServer[0].totalBytesReceived, 26u);
  EXPECT_EQ(exchange("DELETE /n.txt HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 \r\n");
  EXPECT_FALSE(root_.exists("/mnt/USB0/n.txt"));
  EXPECT_EQ(exchange("DELETE /n.txt HTTP/1.0\r\n\r\n"), Fixed("HTTP/1.0 500 ", "NetX HTTP File Delete Failed"));
}

TEST_F(HttpTest, CurlGetsPutsAndDeletesCardFiles) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += static_cast<char>('a' + i % 26);
  root_.writeText("/mnt/USB0/big.txt", body);
  BackgroundCommand get({"curl", "-s", "-S", "-o", root_.host("/got.txt"), "http://127.0.0.1/big.txt"});
  ASSERT_EQ(runPeer(get), 0) << get.output();
  EXPECT_EQ(root_.readText("/got.txt"), body);
  BackgroundCommand head({"curl", "-s", "-S", "-I", "http://127.0.0.1/big.txt"});
  ASSERT_EQ(runPeer(head), 0) << head.output();
  EXPECT_NE(head.output().find("Content-Length: 3000"), std::string::npos) << head.output();
  // One write for header and body: the whole request is there when handled.
  BackgroundCommand put({"curl", "-s", "-S", "-X", "PUT", "-H", "Expect:", "--data-binary", "line1\nline2",
                         "http://127.0.0.1/up.txt"});
  ASSERT_EQ(runPeer(put), 0) << put.output();
  EXPECT_EQ(root_.readText("/mnt/USB0/up.txt"), "line1\nline2");
  BackgroundCommand del({"curl", "-s", "-S", "-X", "DELETE", "-w", "%{http_code}", "http://127.0.0.1/up.txt"});
  ASSERT_EQ(runPeer(del), 0) << del.output();
  EXPECT_EQ(del.output(), "200");
  EXPECT_FALSE(root_.exists("/mnt/USB0/up.txt"));
}

TEST_F(HttpTest, OptionsIsDroppedAndTheConnectionWaitsOutItsTimeOut) {
  root_.writeText("/mnt/USB0/a.htm", "x");
  int fd = ConnectLoopback(80);
  ASSERT_GE(fd, 0);
  SendAll(fd, "OPTIONS /a.htm HTTP/1.0\r\n\r\n");
  bool closed = false;
  // The time-out is 10 s of the clock, however many passes run in it.
  pass(2000);
  PLAT_ClockAdvanceNs(uint64_t{NX_HTTP_REQUEST_TIMEOUT_MS - 100} * 1000000);
  pass(2);
  EXPECT_EQ(ReadAvailable(fd, &closed), "");
  EXPECT_FALSE(closed);
  EXPECT_EQ(Http_ConnCnt(0), 1);
  PLAT_ClockAdvanceNs(uint64_t{200} * 1000000);
  pass(2);
  EXPECT_EQ(ReadAvailable(fd, &closed), "");
  EXPECT_TRUE(closed);
  ::close(fd);
  EXPECT_EQ(HttpServer[0].requestTimeouts, 1u);
  EXPECT_EQ(Http_ConnCnt(0), 0);
  EXPECT_EQ(exchange("GET /a.htm HTTP/1.0\r\n\r\n"), Head200(1, "text/html") + "x");
}

TEST_F(HttpTest, WaitingConnectionsAreAnsweredOneAfterTheOtherInThePassThatFindsThem) {
  root_.writeText("/mnt/USB0/a.htm", "x");
  const std::string answer = Head200(1, "text/html") + "x";
  // Three clients whose requests are in: one pass accepts, answers and
  // closes each in turn.
  int fds[3];
  for (int& fd : fds) {
    fd = ConnectLoopback(80);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /a.htm HTTP/1.0\r\n\r\n");
  }
  const uint32_t accepted = HttpServer[0].connectionsAccepted;
  pass();
  for (int fd : fds) {
    bool closed = false;
    EXPECT_EQ(ReadAvailable(fd, &closed), answer);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  EXPECT_EQ(HttpServer[0].connectionsAccepted, accepted + 3);
  // Still one connection at a time: one whose request has not come holds
  // the one behind it, which is taken in the pass that answers the first.
  int first = ConnectLoopback(80), second = ConnectLoopback(80);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  SendAll(second, "GET /a.htm HTTP/1.0\r\n\r\n");
  pass(3);
  bool closed = false;
  EXPECT_EQ(ReadAvailable(second, &closed), "");
  EXPECT_FALSE(closed);
  EXPECT_EQ(Http_ConnCnt(0), 1);
  SendAll(first, "GET /a.htm HTTP/1.0\r\n\r\n");
  pass();
  for (int fd : {first, second}) {
    EXPECT_EQ(ReadAvailable(fd, &closed), answer);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
}

TEST_F(HttpTest, LargeFileGoesInAsManyPacketsAPassAsTheSocketTakes) {
  std::string body(600000, 0);  // more than one pass's packets
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  root_.writeText("/mnt/USB0/big.bin", body);
  // A client asking for the file; a slow one has small segments and a small window.
  auto client = [](bool slow) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int mss = 1400, buf = 4096;
    if (slow) {
      ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    }
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    a.sin_addr.s_addr = htonl(0x7F000001u);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    SendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n");
    return fd;
  };
  // A reader that keeps up gets the whole file byte for byte, more than one
  // packet a pass.
  int fd = client(false);
  ASSERT_GE(fd, 0);
  NxHttpServer& s = HttpServer[0];
  std::string got;
  bool closed = false;
  uint32_t sending = 0, packets = 0;  // passes that sent file data; packets the file takes
  uint32_t capped = 0, capWaits = 0;     // passes stopped by the count; of them, those leaving a wait
  for (int k = 0; k < 20000 && !closed; ++k) {
    uint32_t before = s.totalBytesSent;
    pass();
    if (s.totalBytesSent != before) {
      ++sending;
      packets = static_cast<uint32_t>((body.size() + s.socket.maxSegment - 1) / s.socket.maxSegment);
    }
    // A pass that stopped with the file open while the socket still takes
    // packets leaves the loop's next wait nothing to wait for.
    if (s.file.open && s.socket.writable && !s.socket.tail && s.totalBytesSent != before) {
      ++capped;
      capWaits += PLAT_LoopPendingDeadlineUs() != 0;
    }
    got += ReadAvailable(fd, &closed);
  }
  EXPECT_GT(capped, 0u);
  EXPECT_EQ(capWaits, 0u);
  ::close(fd);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(got == Head200(body.size(), "text/plain") + body) << got.size();
  EXPECT_GT(packets, 1u);
  EXPECT_LT(sending, packets);
  EXPECT_EQ(length_info[0], 0u);

  fd = client(true);
  ASSERT_GE(fd, 0);
  std::vector<uint32_t> steps;
  uint32_t last = s.totalBytesSent;
  for (int k = 0; k < 400; ++k) {
    pass();
    steps.push_back(s.totalBytesSent - last);
    last = s.totalBytesSent;
  }
  // The client reads nothing: the transfer stalls once the socket is full;
  // until then a pass sends what the socket takes, more than one packet.
  uint32_t most = 0, idle = 0;
  for (uint32_t n : steps) {
    most = std::max(most, n);
    idle += n == 0;
  }
  EXPECT_GT(most, s.socket.maxSegment);
  EXPECT_GT(idle, 100u);
  EXPECT_TRUE(s.file.open);
  EXPECT_EQ(length_info[0], body.size() - (s.totalBytesSent - body.size()));
  // Reading lets it go on to the end, byte for byte.
  got.clear();
  closed = false;
  for (int k = 0; k < 20000 && !closed; ++k) {
    pass();
    got += ReadAvailable(fd, &closed);
  }
  ::close(fd);
  ASSERT_TRUE(closed);
  ASSERT_EQ(got.size(), Head200(body.size(), "text/plain").size() + body.size());
  EXPECT_TRUE(got == Head200(body.size(), "text/plain") + body);
  EXPECT_FALSE(s.file.open);
  EXPECT_EQ(length_info[0], 0u);

  // A peer that hangs up in the middle: the file is closed and the server
  // listens again.
  fd = client(true);
  pass(20);
  ASSERT_TRUE(s.file.open);
  ::close(fd);
  pass(5);
  EXPECT_FALSE(s.file.open);
  EXPECT_EQ(length_info[0], 0u);
  EXPECT_EQ(exchange("HEAD /big.bin HTTP/1.0\r\n\r\n"), Head200(body.size(), "text/plain"));
}

// A burst that gets fewer packets or fewer file bytes than it planned sends
// exactly what it has: with most of the pool held elsewhere the file still
// arrives whole (each short burst counted as an allocation error) and no
// packet is kept; a file cut short while it is sent ends its answer with the
// bytes it still has.
TEST_F(HttpTest, ABurstShortOfPacketsOrFileBytesSendsExactlyWhatItHas) {
  std::string body(600000, 0);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 11 + i / 263);
  root_.writeText("/mnt/USB0/big.bin", body);
  const std::string head = Head200(body.size(), "text/plain");
  NxHttpServer& s = HttpServer[0];

  std::vector<NxPacket*> held;
  for (NxPacket* p; held.size() < EnetPacketPoolCtrl.totalCount - 12;) {
    ASSERT_EQ(_nx_packet_allocate(&EnetPacketPoolCtrl, &p, 0, 0), NX_SUCCESS);
    held.push_back(p);
  }
  const uint32_t errors = s.allocationErrors;
  std::string got = exchange("GET /big.bin HTTP/1.0\r\n\r\n");
  EXPECT_EQ(got.size(), head.size() + body.size());
  EXPECT_TRUE(got == head + body);
  EXPECT_GT(s.allocationErrors, errors);
  for (NxPacket* p : held) _nx_packet_release(p);
  NxPacket* all[200];
  uint32_t whole = NX_PacketsAllocate(&EnetPacketPoolCtrl, all, 200);
  EXPECT_EQ(whole, EnetPacketPoolCtrl.totalCount);
  for (uint32_t i = 0; i < whole; ++i) _nx_packet_release(all[i]);

  // A reader with small segments and a small window: the transfer stalls
  // part way; the file is then cut short ahead of what has gone.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096, segment = 536;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(80);
  a.sin_addr.s_addr = htonl(0x7F000001u);
  ASSERT_EQ(::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
  SendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n");
  const uint32_t before = s.totalBytesSent;
  pass(50);
  ASSERT_TRUE(s.file.open) << s.totalBytesSent - before;
  const size_t cut = s.totalBytesSent - before + 100000;
  ASSERT_LT(cut, body.size());
  ASSERT_EQ(::truncate(root_.host("/mnt/USB0/big.bin").c_str(), static_cast<off_t>(cut)), 0);
  got.clear();
  bool closed = false;
  for (int k = 0; k < 20000 && !closed; ++k) {
    pass();
    got += ReadAvailable(fd, &closed);
  }
  ::close(fd);
  ASSERT_TRUE(closed);
  EXPECT_EQ(got.size(), head.size() + cut);
  EXPECT_TRUE(got == head + body.substr(0, cut));
  EXPECT_FALSE(s.file.open);
  EXPECT_EQ(length_info[0], 0u);
}

TEST_F(HttpTest, DigestChallengeCurlAndHashlibResponses) {
  configure("admin", "secret");
  root_.writeText("/mnt/USB0/a.htm", "data");
  root_.writeText("/mnt/USB0/b.htm", "other");
  root_.writeText("/mnt/USB0/gone.txt", "x");
  // Every challenge carries a nonce of its own.
  std::string nonce = ChallengeNonce(exchange("GET /a.htm HTTP/1.0\r\n\r\n"));
  ASSERT_EQ(nonce.size(), 32u);
  EXPECT_NE(ChallengeNonce(exchange("GET /a.htm HTTP/1.0\r\n\r\n")), nonce);

  BackgroundCommand good({"curl", "-s", "-S", "--digest", "-u", "admin:secret", "http://127.0.0.1/a.htm"});
  ASSERT_EQ(runPeer(good), 0);
  EXPECT_EQ(good.output(), "data");
  BackgroundCommand bad({"curl", "-s", "-S", "--digest", "-u", "admin:nope", "-w", "%{http_code}",
                         "-o", "/dev/null", "http://127.0.0.1/a.htm"});
  ASSERT_EQ(runPeer(bad), 0);
  EXPECT_EQ(bad.output(), "401");

  // The responses a client knowing the password would send, computed ahead.
  const std::string never = "0123456789abcdef0123456789abcdef";
  std::vector<std::array<std::string, 4>> wanted = {
      {"GET", "/a.htm", nonce, "00000001"},   {"GET", "/a.htm", nonce, "00000002"},
      {"GET", "/a.htm", nonce, "00000003"},   {"GET", "/a.htm", never, "00000001"},
      {"GET", "/a.htm", nonce, "00000006"},   {"GET", "/a.htm", nonce, "00000000"},
      {"GET", "/b.htm", nonce, "00000009"},   {"GET", "/b.htm", nonce, "00000007"},
      {"DELETE", "/gone.txt", nonce, "0000000a"}, {"GET", "/a.htm", nonce, "0000000b"}};
  std::vector<std::string> computed = PythonDigests(wanted);
  ASSERT_EQ(computed.size(), wanted.size());
  auto answer = [&](const std::string& method, const std::string& uri, const std::string& nc,
                    const std::string& n = "") {
    for (size_t k = 0; k < wanted.size(); ++k)
      if (wanted[k] == std::array<std::string, 4>{method, uri, n.empty() ? nonce : n, nc})
        return "response=\"" + computed[k] + "\"";
    return std::string("response=\"?\"");
  };
  std::string right = answer("GET", "/a.htm", "00000001");
  ASSERT_EQ(right.size(), 43u);
  const std::string captured = DigestRequest("GET", "/a.htm", nonce, "00000001", right);
  EXPECT_EQ(exchange(captured), Head200(4, "text/html") + "data");
  // A captured header read again, on another file, or for another method: refused.
  struct Refused {
    const char* what;
    std::string request;
  } refused[] = {
      {"the same count again", captured},
      {"another file", DigestRequest("GET", "/a.htm", nonce, "00000002", answer("GET", "/a.htm", "00000002"), "/b.htm")},
      {"another method", DigestRequest("DELETE", "/a.htm", nonce, "00000003", answer("GET", "/a.htm", "00000003"))},
      {"a nonce never issued", DigestRequest("GET", "/a.htm", never, "00000001", answer("GET", "/a.htm", "00000001", never))},
      {"31 characters", DigestRequest("GET", "/a.htm", nonce, "00000004", right.substr(0, 41) + "\"")},
      {"no quotes", DigestRequest("GET", "/a.htm", nonce, "00000005", right.substr(0, 9) + right.substr(10, 32))},
      {"upper case", DigestRequest("GET", "/a.htm", nonce, "00000006", [&] {
         std::string u = answer("GET", "/a.htm", "00000006");
         for (char& c : u) c = static_cast<char>(std::toupper(c));
         return "response=\"" + u.substr(10, 32) + "\"";
       }())},
      {"a count of 0", DigestRequest("GET", "/a.htm", nonce, "00000000", answer("GET", "/a.htm", "00000000"))},
  };
  for (const Refused& r : refused)
    EXPECT_EQ(ChallengeNonce(exchange(r.request), std::string(r.what) == "a nonce never issued").size(), 32u)
        << r.what;
  // Counts are taken once each, also out of order.
  for (const char* nc : {"00000009", "00000007"})
    EXPECT_EQ(exchange(DigestRequest("GET", "/b.htm", nonce, nc, answer("GET", "/b.htm", nc))),
              Head200(5, "text/html") + "other") << nc;
  EXPECT_FALSE(ChallengeNonce(exchange(DigestRequest("GET", "/b.htm", nonce, "00000007",
                                                     answer("GET", "/b.htm", "00000007")))).empty());
  // The whole method enters the second hash.
  EXPECT_EQ(exchange(DigestRequest("DELETE", "/gone.txt", nonce, "0000000a", answer("DELETE", "/gone.txt", "0000000a"))),
            "HTTP/1.0 200 \r\n");
  EXPECT_FALSE(root_.exists("/mnt/USB0/gone.txt"));
  // A nonce runs out: a right answer then gets a fresh nonce with stale="true".
  PLAT_ClockAdvanceNs(uint64_t{NX_HTTP_NONCE_MS + 1} * 1000000);
  std::string fresh = ChallengeNonce(
      exchange(DigestRequest("GET", "/a.htm", nonce, "0000000b", answer("GET", "/a.htm", "0000000b"))), true);
  ASSERT_EQ(fresh.size(), 32u);
  std::vector<std::string> again = PythonDigests({{"GET", "/a.htm", fresh, "00000001"}});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(exchange(DigestRequest("GET", "/a.htm", fresh, "00000001", "response=\"" + again[0] + "\"")),
            Head200(4, "text/html") + "data");

  // The two register resources need no credentials; every other use of
  // their names is an ordinary file request.
  SetWord(R(1), 7);
  EXPECT_EQ(exchange("GET /readreg.htm;reg-R1;fmt-UINT HTTP/1.0\r\n\r\n"),
            Head200(16, "text/html") + "<body>7</body>\r\n");
  EXPECT_EQ(exchange("POST /writereg.htm;reg-R1;fmt-UINT HTTP/1.0\r\nContent-Length: 7\r\n\r\nvalue=9"),
            "HTTP/1.0 204 \r\n\r\n");
  EXPECT_EQ(Word(R(1)), 9);
  EXPECT_FALSE(ChallengeNonce(exchange("GET /writereg.htm HTTP/1.0\r\n\r\n")).empty());
  EXPECT_FALSE(ChallengeNonce(exchange("HEAD /readreg.htm HTTP/1.0\r\n\r\n")).empty());
  EXPECT_FALSE(ChallengeNonce(exchange("POST /readreg.htm HTTP/1.0\r\nContent-Length: 1\r\n\r\nx")).empty());
}

TEST_F(HttpTest, Md5AgreesWithHashlib) {
  std::vector<std::string> inputs = {"", "abc", std::string(55, 'q'), std::string(56, 'q'), std::string(64, 'z'),
                                     std::string(1000, '\x7f')};
  for (const std::string& in : inputs) {
    NxMd5Context c;
    ASSERT_EQ(_nx_md5_initialize(&c), NX_SUCCESS);
    // In two pieces, the first of them empty-safe.
    _nx_md5_update(&c, reinterpret_cast<const uint8_t*>(in.data()), static_cast<uint32_t>(in.size() / 3));
    _nx_md5_update(&c, reinterpret_cast<const uint8_t*>(in.data()) + in.size() / 3,
                   static_cast<uint32_t>(in.size() - in.size() / 3));
    uint8_t d[16];
    _nx_md5_digest_calculate(&c, d);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    std::string py;
    RunCommand({"python3", "-c", "import hashlib,sys; print(hashlib.md5(sys.argv[1].encode('latin-1')).hexdigest(), end='')",
                in},
               &py);
    EXPECT_EQ(std::string(hex), py) << in.size();
  }
  EXPECT_EQ(_nx_md5_initialize(nullptr), NX_PTR_ERROR);
}

TEST_F(HttpTest, BasicCredentialsMatchOnlyExactly) {
  struct Case {
    const char* header;
    bool ok;
  } cases[] = {
      {"Authorization: Basic YWRtaW46c2VjcmV0\r\n", true},     // admin:secret
      {"authorization:  basic   YWRtaW46c2VjcmV0\r\n", true},  // either case, spaces skipped
      {"Authorization: Basic YWRtaW46c2VjcmV0IA==\r\n", false},  // admin:secret + space
      {"Authorization: Basic YWRtaW46c2VjcmU=\r\n", false},      // admin:secre
      {"Authorization: Digest YWRtaW46c2VjcmV0\r\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    NxPacket* p = packetOf(std::string("GET /a.htm HTTP/1.0\r\n") + c.header + "\r\n");
    EXPECT_EQ(_nx_http_server_basic_matches(p, "admin", "secret"), c.ok) << c.header;
    _nx_packet_release(p);
  }
  char out[128];
  EXPECT_EQ(_nx_http_base64_decode("YWJj=ZZZZ", out), 3u);  // stops at '='
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(_nx_http_base64_decode("Y*Jj", out), 3u);  // '*' stands for 0
  EXPECT_EQ(std::string(out, 3), std::string("`\x02\x63", 3));
}

// ---- Register pages ------------------------------------------------------------------

TEST_F(HttpTest, ReadPageFormatsAsTheTablesGive) {
  SetWord(R(1), 1234);
  SetWord(R(2), 0xFFFF);
  SetWord(R(3), 0x0004);  // bit 3 set
  SetWord(R(4), 0x6548);  // "He"
  SetWord(R(5), 0x6C6C);  // "ll"
  SetWord(R(6), 0x0001);
  SetWord(R(7), 0x0001);  // R7:R8 = 0x0A000001: 10.0.0.1 as IPADR
  SetWord(R(8), 0x0A00);
  float f = 1.5f;
  uint32_t fb;
  std::memcpy(&fb, &f, 4);
  SetWord(R(9), static_cast<uint16_t>(fb));
  SetWord(R(10), static_cast<uint16_t>(fb >> 16));
  SetWord(R(11), 0xFFFE);  // R11:R12 = -2 as DINT
  SetWord(R(12), 0xFFFF);
  SetWord(R(13), 0xFFFF);  // R13:R14 = the largest REAL
  SetWord(R(14), 0x7F7F);
  uint16_t inputs = 0xA5C3;  // I17..I32
  PlcReg_Set(0x2000 + 16, &inputs, 16);
  uint8_t in5 = 1;
  PlcReg_Set(0x2000 + 4, &in5, 1);
  struct Case {
    std::string items, body;  // body "" = refused
  } cases[] = {
      {";reg-R1;fmt-UINT", "<body>1234</body>\r\n"},
      {";fmt-UINT;reg-R1", "<body>1234</body>\r\n"},
      {";reg-R1;fmt-HEX", "<body>04D2</body>\r\n"},
      {";reg-R1;fmt-BIN", "<body>0000010011010010</body>\r\n"},
      {";reg-R2;fmt-INT", "<body>-1</body>\r\n"},
      {";reg-R2;fmt-UINT", "<body>65535</body>\r\n"},
      {";reg-R3.3;fmt-BOOL", "<body>TRUE</body>\r\n"},
      {";reg-R3.1;fmt-BOOL", "<body>FALSE</body>\r\n"},
      {";reg-R3.3;fmt-BOOL-ON-OFF", "<body>ON</body>\r\n"},
      {";reg-R3.2;fmt-BOOL-ON-OFF", "<body>OFF</body>\r\n"},
      {";reg-R3.17;fmt-BOOL", ""},
      {";reg-I1.2;fmt-BOOL", ""},
      {";reg-I17;fmt-HEX", "<body>A5C3</body>\r\n"},
      {";reg-I5;fmt-UINT", ""},
      {";reg-I5;fmt-BOOL", "<body>TRUE</body>\r\n"},
      {";reg-R0;fmt-UINT", ""},
      {";reg-R50000;fmt-UINT", ""},
      {";reg-R65537;fmt-UINT", ""},  // past the table, not R1 again
      {";reg-r1;fmt-UINT", ""},
      {";reg-X1;fmt-UINT", ""},
      {";reg-R1", ""},
      {";reg-R1;fmt-WORD", ""},
      {";reg-R1x;fmt-UINT", ""},
      {";reg-R1;fmt-UINT;junk", ""},
      {";reg-R4;fmt-ASCII-4", "<body>Hell</body>\r\n"},
      {";reg-R4;fmt-ASCII-3", "<body>Hel</body>\r\n"},
      {";reg-R4;fmt-ASCII-32", ""},
      {";reg-R4;fmt-ASCII-0", ""},
      {";reg-R6;fmt-ASCII-4", "<body></body>\r\n"},  // stops at the first control byte
      {";reg-R7;fmt-IPADR", "<body>10.0.0.1</body>\r\n"},
      {";reg-R7;fmt-UDINT", "<body>167772161</body>\r\n"},
      {";reg-R11;fmt-DINT", "<body>-2</body>\r\n"},
      {";reg-R9;fmt-REAL", "<body>1.500000</body>\r\n"},
      {";reg-R9;fmt-REAL-E", "<body>1.500000E+00</body>\r\n"},
      {";reg-R1;fmt-UINT;rfs-5", "<head><meta http-equiv=\"refresh\" content=\"5\"></head>\r\n\r\n<body>1234</body>\r\n"},
      {";reg-R1;fmt-UINT;fnt-4-Times%20New-red",
       "<body><font size=\"4\" face=\"Times New\" color=\"red\">1234</font></body>\r\n"},
      {";reg-R1;fmt-UINT;fnt--Arial", "<body><font face=\"Arial\">1234</font></body>\r\n"},
      {";reg-R3.3;fmt-BOOL-<i>\"", "<body>&lt;i&gt;&quot;</body>\r\n"},  // shown as text
      // Texts that would break out of their attribute are refused.
      {";reg-R1;fmt-UINT;fnt-4-x%22onload%3D", ""},
      {";reg-R1;fmt-UINT;fnt-4-a%3Cb", ""},
      {";reg-R1;fmt-UINT;rfs-5\"", ""},
      {";reg-R1;fmt-UINT;fnt-4-%26amp", ""},
      {";reg-R13;fmt-REAL;rfs-" + std::string(59, '9') + ";fnt-1-" + std::string(27, 'f') + "-" +
           std::string(27, 'c'),
       ""},  // a page of more than 255 characters
  };
  for (const Case& c : cases) {
    NxPacket* p = packetOf("GET /readreg.htm" + c.items + " HTTP/1.0\r\n\r\n");
    char page[HTTP_PAGE_MAX + 1];
    int n = Http_ReadPage(p, page);
    _nx_packet_release(p);
    if (c.body.empty()) EXPECT_LT(n, 0) << c.items;
    else EXPECT_EQ(n >= 0 ? std::string(page, static_cast<size_t>(n)) : "(refused)", c.body) << c.items;
  }
  // On the wire: the page behind its header; a refusal is the engine's 500.
  EXPECT_EQ(exchange("GET /readreg.htm;reg-R1;fmt-UINT HTTP/1.0\r\n\r\n"),
            Head200(19, "text/html") + "<body>1234</body>\r\n");
  EXPECT_EQ(exchange("GET /readreg.htm;reg-R0;fmt-UINT HTTP/1.0\r\n\r\n"),
            Fixed("HTTP/1.0 500 ", "NetX HTTP Request Aborted"));
}

TEST_F(HttpTest, WritePageConvertsAndRefuses) {
  struct Case {
    std::string items, body;
    bool ok;
    int reg;
    std::vector<uint16_t> words;
  } cases[] = {
      {";reg-R2;fmt-UINT", "value=123", true, 2, {123}},
      {";reg-R2;fmt-UINT", "value=70000", false, 2, {0}},
      {";reg-R2;fmt-UINT", "value=-1", false, 2, {0}},
      {";reg-R2;fmt-UINT", "value=12x", false, 2, {0}},
      {";reg-R2;fmt-INT", "value=70000", true, 2, {4464}},
      {";reg-R2;fmt-INT", "value=-2", true, 2, {0xFFFE}},
      {";reg-R2;fmt-HEX", "value=beef", true, 2, {0xBEEF}},
      {";reg-R2;fmt-BIN", "value=101", true, 2, {5}},
      {";reg-R2;fmt-BIN", "value=102", false, 2, {0}},
      {";reg-R2;fmt-DINT", "value=-65536", true, 2, {0, 0xFFFF}},
      {";reg-R2;fmt-UDINT", "value=4294967295", true, 2, {0xFFFF, 0xFFFF}},
      {";reg-R2;fmt-UDINT", "value=4294967296", false, 2, {0, 0}},
      {";reg-R2;fmt-REAL", "value=1.5", true, 2, {0x0000, 0x3FC0}},
      {";reg-R2;fmt-REAL", "value=-.5e1", true, 2, {0x0000, 0xC0A0}},
      {";reg-R2;fmt-REAL", "value=1e999", false, 2, {0, 0}},  // no REAL holds it
      {";reg-R2;fmt-REAL", "value=inf", false, 2, {0, 0}},
      {";reg-R2;fmt-REAL", "value=nan", false, 2, {0, 0}},
      {";reg-R2;fmt-REAL", "value=0x10", false, 2, {0, 0}},
      {";reg-R2;fmt-REAL", "value=1e", false, 2, {0, 0}},
      {";reg-R2;fmt-IPADR", "value=192.168.1.2", true, 2, {0x0102, 0xC0A8}},
      {";reg-R2;fmt-IPADR", "value=192.168.1", false, 2, {0, 0}},
      {";reg-R2;fmt-IPADR", "value=192.168.1.256", false, 2, {0, 0}},
      {";reg-R2;fmt-IPADR", "value=1.2.3.4.5", false, 2, {0, 0}},
      {";reg-R5;fmt-ASCII-4", "value=AB", true, 5, {0x4241, 0x2020}},
      {";reg-R5;fmt-ASCII-4", "reg=A%42+C&value=zz", true, 5, {0x4241, 0x4320}},
      {";reg-R2.4;fmt-BOOL", "value=TRUE", true, 2, {0x0008}},
      {";reg-R2.4;fmt-BOOL-ON-OFF", "value=TRUE", false, 2, {0}},
      {";reg-R2.4;fmt-BOOL-ON-OFF", "value=ON", true, 2, {0x0008}},
      {";reg-R2;fmt-UINT", "number=5", false, 2, {0}},
      {";reg-R0;fmt-UINT", "value=5", false, 2, {0}},
      {";reg-R2", "value=5", false, 2, {0}},
      {";reg-R2;fmt-UINT;x", "value=5", false, 2, {0}},
  };
  for (const Case& c : cases) {
    for (int k = 0; k < 4; ++k) SetWord(R(c.reg + k), 0);
    NxPacket* p = packetOf("POST /writereg.htm" + c.items + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(Http_WriteRegister(p, c.body.c_str()), c.ok) << c.items << " " << c.body;
    _nx_packet_release(p);
    for (size_t k = 0; k < c.words.size(); ++k)
      EXPECT_EQ(Word(R(c.reg + static_cast<int>(k))), c.words[k]) << c.items << " " << c.body << " word " << k;
  }
  // curl's form post; a body without reg= or value= is the engine's 500.
  BackgroundCommand post({"curl", "-s", "-S", "-w", "%{http_code}", "-d", "value=321",
                          "http://127.0.0.1/writereg.htm;reg-R3;fmt-UINT"});
  ASSERT_EQ(runPeer(post), 0);
  EXPECT_EQ(post.output(), "204");
  EXPECT_EQ(Word(R(3)), 321);
  EXPECT_EQ(exchange("POST /writereg.htm;reg-R3;fmt-UINT HTTP/1.0\r\nContent-Length: 5\r\n\r\nx=321"),
            Fixed("HTTP/1.0 500 ", "NetX HTTP Request Aborted"));
}

TEST_F(HttpTest, RegisterReferencesAndSixteenBitRebasing) {
  RegTokLen_16b = 0;  // a program with 32-bit operands
  pass();
  struct Case {
    const char *reg, *fmt, *arg;
    uint32_t address, bits;
  } cases[] = {
      {"R1", "", "", 0x8000, 16},           {"R49999", "UINT", "", 0x8000 + 16 * 49998, 16},
      {"R1.16", "BOOL", "", 0x800F, 1},     {"R1.0", "BOOL", "", 0, 0},
      {"AI512", "INT", "", 0x4000 + 16 * 511, 16}, {"AI513", "INT", "", 0, 0},
      {"AQ1", "DINT", "", 0x6000, 32},      {"S16", "BOOL", "", 0x0600 + 15, 1},
      {"S17", "BOOL", "", 0, 0},            {"T16384", "BOOL", "", 0x10008000u + 16383, 1},
      {"M1", "BOOL", "", 0x1001C000u, 1},   {"Q2049", "BOOL", "", 0, 0},
      {"R1", "ASCII", "", 0x8000, 248},     {"R1", "ASCII", "12", 0x8000, 96},
      {"R1", "ASCII", "x", 0x8000, 248},    {"R1", "ASCII", "40", 0, 0},
      {"RR1", "UINT", "", 0, 0},            {"R", "UINT", "", 0, 0},
      {"R12345678", "UINT", "", 0, 0},      {"", "UINT", "", 0, 0},
  };
  for (const Case& c : cases) {
    RegBlock b = MakeRegBlock(c.reg, c.fmt, c.arg);
    EXPECT_EQ(b.address, c.address) << c.reg << " " << c.fmt;
    EXPECT_EQ(b.bits, c.bits) << c.reg << " " << c.fmt;
  }
  // The T and M rows follow the ladder program's operand width, both ways.
  RegTokLen_16b = 1;
  pass();
  EXPECT_EQ(MakeRegBlock("T1", "BOOL", "").address, 0x3000u);
  EXPECT_EQ(MakeRegBlock("M2048", "BOOL", "").address, 0x3800u + 2047);
  EXPECT_EQ(MakeRegBlock("M2049", "BOOL", "").bits, 0u);
  RegTokLen_16b = 0;
  pass();
  EXPECT_EQ(MakeRegBlock("T1", "BOOL", "").address, 0x10008000u);
  EXPECT_EQ(MakeRegBlock("M16384", "BOOL", "").address, 0x1001C000u + 16383);
}

TEST_F(HttpTest, ItemsAndValueDecoding) {
  NxPacket* p = packetOf("GET /readreg.htm;reg-R1;fmt-BOOL-ON-OFF-X;plain;fnt-4-a%2Db HTTP/1.0\r\n\r\n");
  char n[64], a[64], b[64], c[64];
  ASSERT_EQ(UrlParamGet(p, 1, n, a, b, c), NX_SUCCESS);
  EXPECT_STREQ(n, "fmt");
  EXPECT_STREQ(a, "BOOL");
  EXPECT_STREQ(b, "ON");
  EXPECT_STREQ(c, "OFF-X");
  EXPECT_EQ(UrlParamGet(p, 2, n, a, b, c), NX_HTTP_FAILED);
  EXPECT_STREQ(n, "plain");
  EXPECT_EQ(UrlParamGet(p, 4, n, a, b, c), NX_HTTP_NOT_FOUND);
  _nx_packet_release(p);
  p = packetOf("GET /readreg.htm;reg-" + std::string(64, '1') + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(UrlParamGet(p, 0, n, a, b, c), NX_HTTP_FAILED);
  _nx_packet_release(p);

  struct Case {
    const char *in, *out;
    uint32_t used;
  } cases[] = {
      {"a+b%41%zz", "a bA%zz", 9}, {"x&y", "x", 1},        {"ab%00cd", "ab", 5},
      {"tab\there  ", "tab here", 10}, {"%7f%20", "", 6},  {"%", "%", 1},
  };
  for (const Case& k : cases) {
    char out[64];
    EXPECT_EQ(UrlValueDecode(out, k.in), k.used) << k.in;
    EXPECT_STREQ(out, k.out) << k.in;
  }
  char out[64];
  UrlValueDecode(out, std::string(100, 'v').c_str());
  EXPECT_EQ(std::strlen(out), 63u);
}

TEST_F(HttpTest, WebHmiHoldingPortEightyFreesIt) {
  ASSERT_EQ(HttpServer[0].id, NX_HTTP_ID);
  DravoHttp = 1;
  pass();
  EXPECT_EQ(HttpServer[0].id, 0u);
  // The port is free: another listener can have it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_port = htons(80);
  a.sin_addr.s_addr = htonl(0x7F000001u);
  EXPECT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd, 1), 0);
  ::close(fd);
  DravoHttp = 0;
  pass();
  EXPECT_EQ(HttpServer[0].id, NX_HTTP_ID);
  root_.writeText("/mnt/USB0/a.htm", "back");
  EXPECT_EQ(exchange("GET /a.htm HTTP/1.0\r\n\r\n"), Head200(4, "text/html") + "back");
}

TEST_F(HttpTest, ConfigurationWithHttpTakesPortEightyFromAStoppedWebServer) {
  // The web HMI server holds the port but is stopped when HTTP is configured.
  Enet_Reset();
  EtnConfp = nullptr;
  DravoHttp = 1;
  DravoServerState = DRAVO_STATE_STOPPED;
  configure();
  EXPECT_EQ(DravoHttp.load(), 0);
  EXPECT_EQ(HttpServer[0].id, NX_HTTP_ID);
  root_.writeText("/mnt/USB0/a.htm", "ok");
  EXPECT_EQ(exchange("GET /a.htm HTTP/1.0\r\n\r\n"), Head200(2, "text/html") + "ok");
}

}  // namespace
