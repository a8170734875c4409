// The controller with a web project of several users (admin, op, names and
// passwords at their limits), started for authentication and session tests
// in a network namespace of the test's own: requests written byte for byte,
// sessions made over the published key, the clock set over the programming port.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>
#include "core/base/bytes.h"
#include "support/devroot.h"
#include "support/flash_app.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/screen_pgm.h"
#include "support/sock_wait.h"
#include "support/tables.h"
#include "support/tool_host.h"
#include "tests/webhmi/proto_fixture.h"
#include "tests/webhmi/web_fixture.h"
#include "tests/webhmi/web_start.h"
#include "webhmi/server/dravo_auth.h"
#include "webhmi/server/dravo_rsa.h"
#include "webhmi/server/dravo_sys.h"

inline constexpr const char* kCss = "p{color:red}";
inline const std::string kU63(63, 'u'), kP63(63, 'p'), kU64(64, 'v'), kP64(64, 'q');
inline const std::string kJuergen = "j\xc3\xbcrgen", kUmlauts = "p\xc3\xa4sswort";

// Register word of a bit address in a register snapshot.
inline constexpr size_t Word(uint32_t bitAddress) { return (bitAddress - 1024) / 16; }
inline constexpr uint32_t kR100 = 0x8000 + 16 * 99;
inline constexpr size_t kEsr17 = 54288;  // word holding ESR17 (bit 4 is 0x8)

inline std::string Md5Of(const std::string& text) { return md5Hex(text); }

using Names = std::vector<std::string>;

inline std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A header's value in an answer ("" when absent).
inline std::string HeaderOf(const std::string& answer, const std::string& name) {
  size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > answer.find("\r\n\r\n")) return "";
  at += name.size() + 4;
  return answer.substr(at, answer.find("\r\n", at) - at);
}

// A parameter of a Digest challenge.
inline std::string ChallengeParam(const std::string& challenge, const std::string& name) {
  size_t at = challenge.find(name + "=\"");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return challenge.substr(at, challenge.find('"', at) - at);
}

class AuthPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    for (const char* d : {"/sys/block/mmcblk0", "/dev"}) std::filesystem::create_directories(root_.host(d));
    root_.writeText("/dev/mmcblk0p1", "");
    Put(root_, "/mnt/USB0/Dravo/wwwroot/s.css", std::string(kCss));
    std::string users = "Dravo\r\n";
    auto user = [&](const std::string& name, const std::string& password, int levelB) {
      users += name + ";" + Md5Of(name + ":Dravo:" + password) + ";Level0;Level" + std::to_string(levelB) + "\r\n";
    };
    user("admin", "secret", 3);
    user("op", "pw", 0);
    user(kU63, kP63, 7);
    user(kU64, "pw64", 1);
    user("w", kP64, 1);
    user(kJuergen, kUmlauts, 2);
    Put(root_, "/mnt/USB0/Dravo/config/security.cfg", users);
  }
  void TearDown() override {
    tool_.reset();
    link_.reset();
    panel_.reset();
  }

  // Certificate and key of the HTTPS listener.
  void makeCertificate() {
    ASSERT_EQ(MakeCertificate(root_), "");
  }
  // One request over TLS (python's ssl), all that comes back.
  static std::string overTls(const std::string& bytes) {
    const std::string script =
        "import socket,ssl,sys\n"
        "c=ssl.create_default_context();c.check_hostname=False;c.verify_mode=ssl.CERT_NONE\n"
        "t=c.wrap_socket(socket.create_connection(('127.0.0.1',443)))\n"
        "t.sendall(sys.argv[1].encode('latin-1'));t.settimeout(30)\n"
        "out=b''\n"
        "while True:\n"
        "  d=t.recv(4096)\n"
        "  if not d: break\n"
        "  out+=d\n"
        "sys.stdout.write(out.decode('latin-1'))\n";
    std::string out;
    RunCommand({"/usr/bin/python3", "-c", script, bytes}, &out);
    return out;
  }

  // The controller with the web project's settings; a manual clock moves
  // after start-up only when the test moves it.
  void start(const std::string& settings, bool manualClock = false) {
    if (!settings.empty()) Put(root_, "/mnt/USB0/Dravo/config/DravoGlobal.cfg", settings);
    basic_ = settings.find("Basic") != std::string::npos;
    UnplugCable(root_);
    PanelProcess::Options o;
    o.manualClock = manualClock;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    std::unique_ptr<PanelClockDriver> driver;
    if (manualClock) driver = std::make_unique<PanelClockDriver>(*panel_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_TRUE(WebServerSettled(*panel_, root_, [&] { return BodyOf(get("/s.css", admin())) == kCss; }))
        << panel_->output();
  }
  // Bytes written on a new connection in one segment, and all that comes back.
  std::string exchange(const std::string& bytes) {
    int fd = sockwait::ConnectLoopback(80);
    if (fd < 0) return "";
    bool closed;
    std::string a = SendAll(fd, bytes) ? ReadAll(fd, &closed) : "";
    ::close(fd);
    return a;
  }
  std::string get(const std::string& url, const std::string& headers, const char* method = "GET") {
    return exchange(std::string(method) + " " + url + " HTTP/1.0\r\n" + headers + "\r\n");
  }
  static std::string basic(const std::string& userColonPassword) {
    return "Authorization: Basic " + Base64(userColonPassword) + "\r\n";
  }
  // Credentials of admin in the configured method (Digest: a fresh challenge answered).
  std::string admin(const std::string& method = "GET", const std::string& uri = "/s.css") {
    if (basic_) return basic("admin:secret");
    return digest("admin", "secret", method, uri, challengeNonce());
  }
  // The nonce of a fresh Digest challenge.
  std::string challengeNonce() {
    return ChallengeParam(HeaderOf(get("/s.css", ""), "WWW-Authenticate"), "nonce");
  }
  static std::string digest(const std::string& user, const std::string& password, const std::string& method,
                            const std::string& uri, const std::string& nonce, const std::string& realm = "Dravo") {
    const std::string ha1 = Md5Of(user + ":" + realm + ":" + password), ha2 = Md5Of(method + ":" + uri);
    const std::string response = Md5Of(ha1 + ":" + nonce + ":00000001:c0ffee:auth:" + ha2);
    return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
           "\", uri=\"" + uri + "\", qop=auth, nc=00000001, cnonce=\"c0ffee\", response=\"" + response + "\"\r\n";
  }
  // The JSON answer of a protocol request with admin's credentials.
  std::string call(const std::string& method, const std::string& body, Session* s = nullptr,
                   const std::string& credentials = "") {
    const std::string url = "/Dravo/?" + method;
    const std::string auth = credentials.empty() ? admin("POST", url) : credentials;
    return BodyOf(exchange("POST " + url + " HTTP/1.1\r\nHost: panel\r\n" + auth + (s ? s->next() : "") +
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  // The public key "info" publishes.
  DravoRsaKey* infoKey(const std::string& credentials = "") {
    const std::string info = call("info", "", nullptr, credentials);
    DravoRsaKey* rsa = dravo_rsa_alloc();
    auto load = [](mp_int* n, const std::string& hex) {
      std::vector<uint8_t> bytes(hex.size() / 2 + 1);
      int count = 0;
      return dravo_util_hex_decode(hex.c_str(), static_cast<int>(hex.size()), bytes.data(),
                                   static_cast<int>(bytes.size()), &count) == 0 &&
             dravo_rsa_bn_read(n, bytes.data(), static_cast<size_t>(count)) == 0;
    };
    if (!load(rsa->N, Unquoted(Member(info, "encryptionmodulus"))) ||
        !load(rsa->e, Unquoted(Member(info, "encryptionexponent")))) {
      dravo_rsa_free(rsa);
      return nullptr;
    }
    return rsa;
  }
  static std::string encrypt(const std::string& text, const DravoRsaKey* key) {
    char cipher[1100];
    return dravo_auth_rsa_encrypt(text.c_str(), key, cipher, sizeof cipher) > 0 ? cipher : "";
  }
  // A session of the given key, made with credentials (admin's by default;
  // the key that "info" publishes asked with infoCredentials).
  Session session(const std::string& key, const std::string& credentials = "",
                  const std::string& infoCredentials = "") {
    Session s;
    s.key = key;
    DravoRsaKey* rsa = infoKey(infoCredentials);
    if (!rsa) return s;
    s.id = Unquoted(Member(call("createsession", "cipher=" + encrypt(key, rsa), nullptr, credentials), "sessionid"));
    dravo_rsa_free(rsa);
    return s;
  }

  // An application whose user table mirrors web logins into registers
  // from R100.
  void seedTrackingApplication() {
    screens::Program program;
    program.pages = {screens::Page{}};
    tables::App app;
    app.screen = screens::Build(program);
    app.logins = Bytes().u8(0).u8(0x10).u16(0).u32(kR100).u32(1).fill(28, 0).vec();
    SeedFlashApplication(root_, app);
  }
  // The names of the four login registers (first 16 bytes each) and the
  // login status ESR17.4 ("on" or "off").
  std::vector<std::string> loginNames() {
    const std::vector<uint16_t> regs = panel_->registers();
    std::vector<std::string> out;
    for (int i = 0; i < 4; ++i) {
      std::string n;
      for (size_t w = 0; w < 8; ++w) {
        const uint16_t v = regs[Word(kR100 + 192 + 160 * i) + w];
        n += static_cast<char>(v & 0xFF);
        n += static_cast<char>(v >> 8);
      }
      out.push_back(n.substr(0, n.find('\0')));
    }
    out.push_back((regs[kEsr17] & 0x8) ? "on" : "off");
    return out;
  }

  // Sets the controller's clock (system registers 44 to 49) over the
  // programming port to 1 June 2026 at hour:minute, and waits until the
  // registers show it.
  void setClock(uint16_t hour, uint16_t minute = 0) {
    if (!tool_) {
      ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &tool_), "");
    }
    const uint32_t clockAddress = 1024 + 16 * (127 + 44);
    // second, minute, hour, day, month, year
    const std::vector<uint8_t> record = Bytes().u16(0).u16(minute).u16(hour).u16(1).u16(6).u16(2026).vec();
    ASSERT_EQ(tool_->writeRegister(clockAddress, 96, record), pclient::ACK) << tool_->lastError();
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      const std::vector<uint16_t> r = panel_->registers();
      return r.size() > 177 && r[127 + 46] == hour && r[127 + 45] == minute;
    }));
  }
  // One second of the manual clock, taken by a pass.
  void tick() {
    panel_->advanceClock(1000000000ull);
    ASSERT_FALSE(panel_->registers().empty());
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  bool basic_ = false;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> tool_;
};
