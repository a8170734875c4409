// The real controller serving a web project in a network namespace of the
// test's own: curl, openssl s_client and plain sockets as the browsers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/sock_wait.h"
#include "support/run_cmd.h"
#include "tests/webhmi/web_fixture.h"
#include "tests/webhmi/web_start.h"

namespace {

constexpr const char* kRoot = "/mnt/USB0/Dravo/wwwroot";
// The project's one user (Basic authentication): admin, password "secret".
constexpr const char* kCredentials = "admin:secret";
constexpr const char* kBasicHeader = "Authorization: Basic YWRtaW46c2VjcmV0\r\n";
constexpr int kServerStatusWord = 54288;  // ESR17.3 in the register file
constexpr uint16_t kServerStatusBit = 0x4;

int Connect(int port) { return sockwait::ConnectLoopback(static_cast<uint16_t>(port)); }

// Connections to a local port that the server's side still holds: accepted
// or waiting to be, open or closed by the client only (the kernel's table of
// this namespace).
int ServerHeld(int port) {
  int n = 0;
  std::FILE* f = std::fopen("/proc/net/tcp", "r");
  if (!f) return -1;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    unsigned local = 0, state = 0;
    // "sl: local_addr:port rem_addr:port st ..."
    if (std::sscanf(line, " %*d: %*x:%x %*x:%*x %x", &local, &state) == 2 && local == static_cast<unsigned>(port) &&
        (state == 0x01 || state == 0x08))  // ESTABLISHED, CLOSE_WAIT
      ++n;
  }
  std::fclose(f);
  return n;
}

class WebE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    for (const char* d : {"/sys/block/mmcblk0", "/dev"}) std::filesystem::create_directories(root_.host(d));
    root_.writeText("/dev/mmcblk0p1", "");
    UnplugCable(root_);
    std::mt19937 rng(3);
    big_.resize(200000);
    for (char& c : big_) c = static_cast<char>(rng());
    Put(root_, std::string(kRoot) + "/index.htm", std::string("<html><link href=\"s.css\"></html>"));
    Put(root_, std::string(kRoot) + "/s.css", std::string("p{color:red}"));
    Put(root_, std::string(kRoot) + "/big.bin", big_);
    Put(root_, "/mnt/USB0/Dravo/secret.txt", std::string("secret"));
    Put(root_, "/mnt/USB0/Dravo/config/DravoGlobal.cfg", std::string("Authentication:Basic\n"));
    // MD5("admin:Dravo:secret")
    Put(root_, "/mnt/USB0/Dravo/config/security.cfg",
        std::string("Dravo\r\nadmin;fe20c56fc4c52dee902867909c156e87;Level1;Level1\r\n"));
  }
  void makeCertificate() {
    ASSERT_EQ(MakeCertificate(root_), "");
  }
  std::string curl(const std::vector<std::string>& args, int* rc = nullptr) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "30", "-u", kCredentials};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int r = RunCommand(argv, &out);
    if (rc) *rc = r;
    return out;
  }
  // Waits until the server answers.
  bool serving(const std::string& url = "http://127.0.0.1/s.css", const std::string& want = "p{color:red}") {
    return PanelProcess::waitFor([&] { return answers(url, want); }, 90);
  }
  // Waits until the server answers after its start-up restart.
  bool started(PanelProcess& panel) {
    return WebServerSettled(panel, root_, [&] { return answers("http://127.0.0.1/s.css", "p{color:red}"); });
  }
  bool answers(const std::string& url, const std::string& want) { return curl({url, "-k"}) == want; }
  DevRoot root_;
  std::string big_;
};

}  // namespace

TEST_F(WebE2E, ServesTheProjectOverHttpAndHttps) {
  makeCertificate();
  PanelProcess panel(root_);
  ASSERT_TRUE(started(panel)) << panel.output();

  // Bytes served equal the files, over HTTP and HTTPS; HEAD has no body.
  std::string file = root_.host("/got.bin");
  int rc;
  curl({"-o", file, "http://127.0.0.1/big.bin"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(root_.readText("/got.bin") == big_);
  curl({"-k", "-o", file, "https://127.0.0.1/big.bin"}, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(root_.readText("/got.bin") == big_);
  std::string head = curl({"-I", "http://127.0.0.1/big.bin"});
  EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\nServer: Dravo_server\r\nDate: ", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 200000\r\nContent-Type: application/octet-stream\r\n\r\n"), std::string::npos);

  // HTTP/1.0, and HTTP/1.1 clients that keep their connection.
  EXPECT_EQ(curl({"-0", "http://127.0.0.1/"}), "<html><link href=\"s.css\"></html>");
  EXPECT_EQ(curl({"--http1.1", "http://127.0.0.1/s.css", "http://127.0.0.1/s.css"}), "p{color:red}p{color:red}");
  std::string tls;
  RunCommand({"sh", "-c",
              "printf 'GET /s.css HTTP/1.0\\r\\nAuthorization: Basic YWRtaW46c2VjcmV0\\r\\n\\r\\n' | openssl s_client -connect 127.0.0.1:443 -quiet "
              "2>/dev/null"}, &tls);
  EXPECT_NE(tls.find("HTTP/1.0 200 OK\r\n"), std::string::npos) << tls;
  EXPECT_NE(tls.find("\r\n\r\np{color:red}"), std::string::npos) << tls;

  // Nothing outside the web root.
  for (const char* path : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%5csecret.txt", "/..\\secret.txt"}) {
    std::string a = curl({"--path-as-is", "-i", std::string("http://127.0.0.1") + path});
    EXPECT_EQ(a.rfind("HTTP/1.0 403 Forbidden - no .. allowed", 0), 0u) << path << a;
    EXPECT_EQ(a.find("secret\n"), std::string::npos);
  }
  EXPECT_TRUE(panel.sysReg(1) == panel.sysReg(1));  // process still answering snapshots
  std::vector<uint16_t> regs = panel.registers();
  ASSERT_GT(regs.size(), static_cast<size_t>(kServerStatusWord));
  EXPECT_EQ(regs[kServerStatusWord] & kServerStatusBit, kServerStatusBit);
}

// Reads until the text holds `count` whole answers (by their Content-Length),
// the peer closes, or 30 s pass.
std::string ReadAnswers(int fd, int count, bool* closed) {
  std::string out;
  char buf[4096];
  *closed = false;
  auto whole = [&] {
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
      size_t end = out.find("\r\n\r\n", at);
      size_t cl = out.find("Content-Length: ", at);
      if (end == std::string::npos || cl == std::string::npos || cl > end) return false;
      at = end + 4 + std::stoul(out.substr(cl + 16));
      if (at > out.size()) return false;
    }
    return true;
  };
  while (!whole()) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, kHungMs) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST_F(WebE2E, Http11ClientsKeepTheirConnection) {
  makeCertificate();
  PanelProcess panel(root_);
  ASSERT_TRUE(started(panel)) << panel.output();

  // curl reuses one connection for two URLs, over HTTP and HTTPS, and the
  // bytes are the files'.
  for (const char* base : {"http://127.0.0.1", "https://127.0.0.1"}) {
    std::string out;
    RunCommand({"sh", "-c", std::string("curl -sv -k --max-time 30 --http1.1 -u ") + kCredentials + " " + base +
                                "/s.css " + base + "/big.bin 2>&1 >" + root_.host("/got.bin")},
               &out);
    EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << base << out << panel.output();
    EXPECT_TRUE(root_.readText("/got.bin") == "p{color:red}" + big_) << base;
  }

  // Two requests in one segment get both answers, in order, on the open
  // connection; errors keep it too; a third request on it is answered, and its "Connection:
  // close" ends the connection after the answer.
  const std::string get = std::string("GET /s.css HTTP/1.1\r\nHost: x\r\n") + kBasicHeader + "\r\n";
  int fd = Connect(80);
  ASSERT_GE(fd, 0);
  std::string two = get + "GET /nothing.htm HTTP/1.1\r\nHost: x\r\n" + kBasicHeader + "\r\n";
  ::send(fd, two.data(), two.size(), MSG_NOSIGNAL);
  bool closed = false;
  std::string a = ReadAnswers(fd, 2, &closed);
  EXPECT_FALSE(closed);
  EXPECT_EQ(a.rfind("HTTP/1.0 200 OK\r\nServer: Dravo_server\r\nDate: ", 0), 0u) << a;
  size_t second = a.find("HTTP/1.0 404 Not Found\r\n");
  ASSERT_NE(second, std::string::npos) << a << "|" << closed;
  EXPECT_NE(a.find("GMT\r\nConnection: Keep-Alive\r\nContent-Length: 12\r\nContent-Type: text/css\r\n\r\n"
                   "p{color:red}HTTP/1.0 404"),
            std::string::npos)
      << a;
  EXPECT_NE(a.find("Connection: Keep-Alive\r\n", second), std::string::npos);
  std::string last = std::string("GET /s.css HTTP/1.1\r\nConnection: close\r\n") + kBasicHeader + "\r\n";
  ::send(fd, last.data(), last.size(), MSG_NOSIGNAL);
  a = ReadAll(fd, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(a.find("Keep-Alive"), std::string::npos) << a;
  EXPECT_EQ(a.substr(a.size() - 12), "p{color:red}");
  ::close(fd);

  // HTTP/1.0 (even asking for keep-alive) and POST answer as before and close.
  for (const std::string& req :
       {std::string("GET /s.css HTTP/1.0\r\nConnection: keep-alive\r\n") + kBasicHeader + "\r\n",
        std::string("POST /Dravo/?nothing HTTP/1.1\r\nContent-Length: 0\r\n") + kBasicHeader + "\r\n"}) {
    fd = Connect(80);
    ASSERT_GE(fd, 0);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    a = ReadAll(fd, &closed);
    EXPECT_TRUE(closed) << req;
    EXPECT_EQ(a.rfind("HTTP/1.0 ", 0), 0u) << a;
    EXPECT_EQ(a.find("Keep-Alive"), std::string::npos) << a;
    ::close(fd);
  }
}

TEST_F(WebE2E, PipelinedTlsRequestsToASlowReaderGetWholeAnswersInOrder) {
  makeCertificate();
  PanelProcess panel(root_);
  ASSERT_TRUE(started(panel)) << panel.output();
  ASSERT_TRUE(serving("https://127.0.0.1/s.css")) << panel.output();
  // Three requests in one record; the client's window is small and it reads
  // a little at a time, so the server's records often find the socket full
  // and must be written again. The stream holds the three answers whole and
  // in order, then the close the last one asked for.
  const std::string got = root_.host("/stream.bin");
  const std::string script =
      "import socket,ssl,sys\n"
      "s=socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET,socket.SO_RCVBUF,4096)\n"
      "s.connect(('127.0.0.1',443))\n"
      "c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
      "t=c.wrap_socket(s)\n"
      "a='Authorization: Basic YWRtaW46c2VjcmV0\\r\\n'\n"
      "t.sendall(('GET /big.bin HTTP/1.1\\r\\n'+a+'\\r\\nGET /s.css HTTP/1.1\\r\\n'+a+'\\r\\n'"
      "+'GET /big.bin HTTP/1.1\\r\\nConnection: close\\r\\n'+a+'\\r\\n').encode())\n"
      "t.settimeout(30)\n"
      "out=open(sys.argv[1],'wb')\n"
      "while True:\n"
      "  d=t.recv(700)\n"
      "  if not d: break\n"
      "  out.write(d)\n"
      "out.close()\n";
  std::string out;
  ASSERT_EQ(RunCommand({"python3", "-c", script, got}, &out), 0) << out;
  const std::string stream = root_.readText("/stream.bin");
  std::vector<std::string> bodies;
  size_t at = 0;
  while (at < stream.size()) {
    size_t end = stream.find("\r\n\r\n", at), cl = stream.find("Content-Length: ", at);
    ASSERT_TRUE(end != std::string::npos && cl != std::string::npos && cl < end) << stream.substr(at, 300);
    ASSERT_EQ(stream.compare(at, 16, "HTTP/1.0 200 OK\r"), 0) << stream.substr(at, 300);
    size_t length = std::stoul(stream.substr(cl + 16));
    ASSERT_LE(end + 4 + length, stream.size());
    bodies.push_back(stream.substr(end + 4, length));
    at = end + 4 + length;
  }
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_TRUE(bodies[0] == big_);
  EXPECT_EQ(bodies[1], "p{color:red}");
  EXPECT_TRUE(bodies[2] == big_);
}

TEST_F(WebE2E, TlsSessionsAreResumed) {
  makeCertificate();
  PanelProcess panel(root_);
  ASSERT_TRUE(started(panel)) << panel.output();
  ASSERT_TRUE(serving("https://127.0.0.1/s.css")) << panel.output();
  // A client that asked for a file over TLS comes back with the session it
  // was given: by ticket (TLS 1.3 and 1.2) and by the server's cache (TLS 1.2
  // without tickets). The second handshake is a resumption, and it answers.
  const std::string session = root_.host("/session.pem");
  const std::string request = "printf 'GET /s.css HTTP/1.0\\r\\nAuthorization: Basic YWRtaW46c2VjcmV0\\r\\n\\r\\n' | ";
  for (const char* flags : {"-tls1_3", "-tls1_2", "-tls1_2 -no_ticket"}) {
    std::string first, second;
    RunCommand({"sh", "-c", request + "openssl s_client -connect 127.0.0.1:443 -ign_eof " + flags + " -sess_out " +
                                session + " 2>&1"},
               &first);
    EXPECT_NE(first.find("\nNew, "), std::string::npos) << flags << first;
    EXPECT_NE(first.find("\r\n\r\np{color:red}"), std::string::npos) << flags << first;
    RunCommand({"sh", "-c", request + "openssl s_client -connect 127.0.0.1:443 -ign_eof " + flags + " -sess_in " +
                                session + " 2>&1"},
               &second);
    EXPECT_NE(second.find("\nReused, "), std::string::npos) << flags << second;
    EXPECT_NE(second.find("\r\n\r\np{color:red}"), std::string::npos) << flags << second;
  }
  // A client that only shakes hands and closes with its alert resumes too.
  std::string out;
  RunCommand({"sh", "-c", "openssl s_client -connect 127.0.0.1:443 -tls1_2 -no_ticket -reconnect </dev/null 2>&1"},
             &out);
  EXPECT_NE(out.find("\nReused, "), std::string::npos) << out;
}

TEST_F(WebE2E, BadClientsCloseOnlyTheirOwnConnection) {
  PanelProcess panel(root_);
  ASSERT_TRUE(started(panel)) << panel.output();
  // Dozens of stalled clients with half a request each.
  std::vector<int> stalled;
  for (int i = 0; i < 40; ++i) {
    int fd = Connect(80);
    ASSERT_GE(fd, 0) << i << " " << std::strerror(errno) << panel.output();
    std::string half = std::string("GET /s.css HTTP/1.0\r\n") + kBasicHeader + "Host";
    ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  EXPECT_EQ(curl({"http://127.0.0.1/s.css"}), "p{color:red}");
  // Beyond the connection records the connections idle the longest give
  // way: the first stalled clients, not the newest ones.
  std::vector<int> extra;
  for (int i = 0; i < 230; ++i) {
    int fd = Connect(80);
    ASSERT_GE(fd, 0);
    extra.push_back(fd);
  }
  auto closedCount = [&](const std::vector<int>& fds, size_t from, size_t to) {
    int n = 0;
    for (size_t k = from; k < to; ++k) {
      struct pollfd p = {fds[k], POLLIN, 0};
      n += ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP));
    }
    return n;
  };
  EXPECT_TRUE(PanelProcess::waitFor([&] { return closedCount(stalled, 0, 14) == 14; }))
      << closedCount(stalled, 0, 14);
  // Every record taken, a new client is still served: the next stalled one gives way.
  EXPECT_EQ(curl({"http://127.0.0.1/s.css"}), "p{color:red}");
  EXPECT_TRUE(PanelProcess::waitFor([&] { return closedCount(stalled, 14, 15) == 1; }));
  EXPECT_EQ(closedCount(stalled, 15, stalled.size()), 0) << panel.output();
  EXPECT_EQ(closedCount(extra, 0, extra.size()), 0);
  for (int fd : extra) ::close(fd);
  // The server has let go of every closed one before a new client comes:
  // with the records still full, the next stalled client would give way.
  const int kept = static_cast<int>(stalled.size()) - 15;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return ServerHeld(80) == kept; })) << ServerHeld(80) << " held";
  // An oversized header is cut: that connection closes, others go on.
  int big = Connect(80);
  ASSERT_GE(big, 0);
  std::string filler = "GET / HTTP/1.0\r\n" + std::string(140000, 'x');
  ::send(big, filler.data(), filler.size(), MSG_NOSIGNAL);
  bool closed = false;
  EXPECT_EQ(ReadAll(big, &closed), "");
  EXPECT_TRUE(closed);
  ::close(big);
  // A refused Content-Length closes without an answer.
  int post = Connect(80);
  std::string req = "POST /Dravo/?read HTTP/1.0\r\nContent-Length: 200000\r\n\r\n";
  ::send(post, req.data(), req.size(), MSG_NOSIGNAL);
  EXPECT_EQ(ReadAll(post, &closed), "");
  EXPECT_TRUE(closed);
  ::close(post);
  // A request in several segments is answered once, then the server half-closes.
  int seg = Connect(80);
  ::send(seg, "GET /s.c", 8, MSG_NOSIGNAL);
  std::string rest = std::string("ss HTTP/1.0\r\nHost: x\r\n") + kBasicHeader;
  ::send(seg, rest.data(), rest.size(), MSG_NOSIGNAL);
  ::send(seg, "\r\n", 2, MSG_NOSIGNAL);
  std::string a = ReadAll(seg, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(a.rfind("HTTP/1.0 200 OK", 0), 0u);
  EXPECT_EQ(a.substr(a.size() - 12), "p{color:red}");
  ::close(seg);
  // "GET /" without a version (it carries no credentials: the challenge), XY and PUT.
  int simple = Connect(80);
  ::send(simple, "GET /\r\n", 7, MSG_NOSIGNAL);
  EXPECT_EQ(ReadAll(simple).rfind("HTTP/1.0 401 Authorization Required\r\n", 0), 0u);
  ::close(simple);
  EXPECT_EQ(curl({"-i", "-X", "PUT", "http://127.0.0.1/s.css"}).rfind("HTTP/1.0 500 Invalid method", 0), 0u);
  int xy = Connect(80);
  ::send(xy, "XY / HTTP/1.0\r\n\r\n", 17, MSG_NOSIGNAL);
  EXPECT_EQ(ReadAll(xy).rfind("HTTP/1.0 500 No recognizable method found in request", 0), 0u);
  ::close(xy);
  // The stalled clients that kept their connection finish their requests.
  for (size_t k = 0; k < stalled.size(); ++k) {
    if (k >= 15) {
      ::send(stalled[k], ": x\r\n\r\n", 7, MSG_NOSIGNAL);
      EXPECT_NE(ReadAll(stalled[k]).find("p{color:red}"), std::string::npos) << k;
    }
    ::close(stalled[k]);
  }
}

TEST_F(WebE2E, WithoutLibsslHttpWorksAnd443StaysClosed) {
  makeCertificate();
  Put(root_, "/sim/nolib/libssl.so", std::string());
  Put(root_, "/sim/nolib/libssl.so.3", std::string());
  PanelProcess panel(root_);
  ASSERT_TRUE(started(panel)) << panel.output();
  int rc = 0;
  curl({"-k", "https://127.0.0.1/s.css"}, &rc);
  EXPECT_EQ(rc, 7);  // could not connect
  EXPECT_LT(Connect(443), 0);
  EXPECT_NE(panel.output().find("Cannot load SSL library"), std::string::npos);
}

TEST_F(WebE2E, DeletedWebRootStopsTheServerUntilTheUploadEnds) {
  PanelProcess panel(root_);
  ASSERT_TRUE(started(panel)) << panel.output();
  std::filesystem::remove_all(root_.host(kRoot));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return Connect(80) < 0; }, 30)) << panel.output();
  Put(root_, std::string(kRoot) + "/s.css", std::string("new"));
  // Still stopped while the upload has not ended.
  std::vector<uint16_t> regs = panel.registers();
  ASSERT_GT(regs.size(), static_cast<size_t>(kServerStatusWord));
  EXPECT_EQ(regs[kServerStatusWord] & kServerStatusBit, 0);
  EXPECT_LT(Connect(80), 0);
  root_.writeText("/mnt/USB0/EndOfFTP.txt", "");
  ASSERT_TRUE(serving("http://127.0.0.1/s.css", "new")) << panel.output();
  EXPECT_FALSE(root_.exists("/mnt/USB0/EndOfFTP.txt"));
}

TEST_F(WebE2E, WithoutCertificateTlsHandshakesFailAlone) {
  PanelProcess panel(root_);
  ASSERT_TRUE(started(panel)) << panel.output();
  int fd = Connect(443);
  ASSERT_GE(fd, 0) << std::strerror(errno) << panel.output();  // the listener is open
  ::close(fd);
  int rc = 0;
  curl({"-k", "https://127.0.0.1/s.css"}, &rc);
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return panel.output().find("SSL read problem") != std::string::npos; }))
      << panel.output();
  EXPECT_EQ(curl({"http://127.0.0.1/s.css"}), "p{color:red}");
  // Every client that tries again meets the same failure: the log keeps one
  // line of it, the others are counted for its next print.
  for (int k = 0; k < 10; ++k) curl({"-k", "https://127.0.0.1/s.css"}, &rc);
  EXPECT_EQ(curl({"http://127.0.0.1/s.css"}), "p{color:red}");
  const std::string out = panel.output();
  int lines = 0;
  for (size_t at = out.find("SSL read problem"); at != std::string::npos; at = out.find("SSL read problem", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1) << out;
}
