// The web server configured as the controller starts it, in this process and
// without its thread or listeners: requests are fed to the request engine on
// connection records of their own, answers read from their send queues, and
// time moves only with the manual clock.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/dravo_base64.h"
#include "core/base/dravo_md5.h"
#include "core/regs/plc_reg.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "tests/webhmi/web_fixture.h"
#include "tests/webhmi/web_start.h"
#include "webhmi/dravo.h"
#include "webhmi/server/dravo_auth.h"
#include "webhmi/server/dravo_methods.h"
#include "webhmi/server/dravo_rsa.h"
#include "webhmi/server/dravo_server.h"
#include "webhmi/server/dravo_session.h"
#include "webhmi/server/dravo_sys.h"
#include "support/md5_hex.h"

// Debian's python3 (a wrapper found first on PATH may take seconds to start).
inline std::string Python3() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// What tests/webhmi/web_client.py prints for one request (method and
// arguments in args), logged in as admin with its session kept in the state
// file `state`; without the line end. patience: the client's time-out in
// seconds (0 keeps its own).
inline std::string WebClientPage(const std::string& state, const std::string& url,
                                 const std::vector<std::string>& args, int patience = 0) {
  std::vector<std::string> argv = {Python3(), std::string(PANEL_SOURCE_DIR) + "/tests/webhmi/web_client.py", state,
                                   url, "admin", "secret"};
  if (patience) argv.insert(argv.begin(), {"env", "WEB_CLIENT_TIMEOUT=" + std::to_string(patience)});
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  RunCommand(argv, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}


// The web project's card for a test of the running controller: a style
// sheet "s.css" holding css, the user "admin" (password "secret", realm
// "Dravo") and the card's device node.
inline void PrepareDigestCard(const DevRoot& root, const std::string& css) {
  for (const char* d : {"/sys/block/mmcblk0", "/dev"}) std::filesystem::create_directories(root.host(d));
  root.writeText("/dev/mmcblk0p1", "");
  Put(root, "/mnt/USB0/Dravo/wwwroot/s.css", css);
  Put(root, "/mnt/USB0/Dravo/config/security.cfg",
      "Dravo\r\nadmin;" + md5Hex("admin:Dravo:secret") + ";Level5;Level3\r\n");
}

// The running controller's web server settled on that card (started with
// the cable unplugged): the style sheet comes back over a digest login.
inline bool DigestCardServed(PanelProcess& panel, const DevRoot& root, const std::string& css) {
  return WebServerSettled(panel, root, [&] {
    std::string out;
    RunCommand({"curl", "-s", "--max-time", "30", "--digest", "-u", "admin:secret", "http://127.0.0.1/s.css"}, &out);
    return out == css;
  });
}

inline std::string Base64(const std::string& text) {
  char out[512];
  size_t size = sizeof out;
  dravo_base64_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out, &size);
  return std::string(out, size);
}

// The body of an HTTP answer (after the blank line).
inline std::string BodyOf(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// A JSON member's raw text ("name":VALUE up to the next , or }), or "".
inline std::string Member(const std::string& json, const std::string& name) {
  size_t at = json.find("\"" + name + "\":");
  if (at == std::string::npos) return "";
  at += name.size() + 3;
  size_t end = at;
  int depth = 0;
  bool quoted = false;
  for (; end < json.size(); ++end) {
    char c = json[end];
    if (quoted) {
      if (c == '\\') ++end;
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '[' || c == '{') ++depth;
    else if ((c == ']' || c == '}') && depth-- == 0) break;
    else if (c == ',' && depth == 0) break;
  }
  return json.substr(at, end - at);
}

// A browser page's session: key, id and the next cnonce.
struct Session {
  std::string key, id;
  uint64_t cnonce = 1;
  std::string header(uint64_t cn) const {
    std::string c = std::to_string(cn);
    return "X-Dravo: sessionid=\"" + id + "\", cnonce=\"" + c + "\", digest=\"" + md5Hex(id + ":" + key + ":" + c) +
           "\"\r\n";
  }
  std::string next() { return header(cnonce++); }
};

// A JSON string's text without its quotes ("" for anything shorter).
inline std::string Unquoted(const std::string& json) { return json.size() >= 2 ? json.substr(1, json.size() - 2) : ""; }

// A session made over HTTP with a running controller: its key travels
// encrypted under the key that "info" publishes. call(method, body) gives
// the JSON body of one request.
template <typename Call>
Session CreateRemoteSession(const std::string& key, Call call) {
  Session s;
  s.key = key;
  const std::string info = call("info", "");
  DravoRsaKey* rsa = dravo_rsa_alloc();
  auto load = [](mp_int* n, const std::string& hex) {
    std::vector<uint8_t> bytes(hex.size() / 2);
    int count = 0;
    return dravo_util_hex_decode(hex.c_str(), static_cast<int>(hex.size()), bytes.data(),
                                 static_cast<int>(bytes.size()), &count) == 0 &&
           dravo_rsa_bn_read(n, bytes.data(), static_cast<size_t>(count)) == 0;
  };
  char cipher[1100];
  if (rsa && load(rsa->N, Unquoted(Member(info, "encryptionmodulus"))) &&
      load(rsa->e, Unquoted(Member(info, "encryptionexponent"))) &&
      dravo_auth_rsa_encrypt(key.c_str(), rsa, cipher, sizeof cipher) > 0)
    s.id = Unquoted(Member(call("createsession", std::string("cipher=") + cipher), "sessionid"));
  dravo_rsa_free(rsa);
  return s;
}

// Base: PanelTest, or a fixture built on it that brings more of the
// controller (an application with alarms, the media side).
template <class Base>
class ProtoTestOn : public Base {
 protected:
  // The project's users: admin (level B 2, password "secret") and op
  // (level B 0, password "pw"), realm "Dravo".
  void SetUp() override {
    Base::SetUp();
    ErrorLog().clear();
    setClock(2024, 5, 17, 10, 0, 0);
    Put(this->root_, "/mnt/USB0/Dravo/config/security.cfg", securityFile());
    if (!settings_.empty()) Put(this->root_, "/mnt/USB0/Dravo/config/DravoGlobal.cfg", settings_);
    ConnectionTimeOut = 60;
    SessionTimeOut = 300;
    dravo_authentication_method = 2;
    beforeStart();
    ASSERT_EQ(dravo_server_configure(), 0);
    dravo_server_set_error_logging_cb(CollectError);
    dravo_timer_start_imp(dravo_server_timer());
  }
  void TearDown() override {
    dravo_engine_stop_deferred_query_filter_threads();
    for (DravoConnection* c : open_) dravo_comm_drop_connection(c);
    open_.clear();
    dravo_comm_mainloop_exit();
    dravo_server_clear();
    dravo_server_free();
    Base::TearDown();
  }

  // What a test sets up before the server starts (user table, application).
  virtual void beforeStart() {}

  static std::string securityFile() {
    return "Dravo\r\nadmin;" + md5Hex("admin:Dravo:secret") + ";Level5;Level2\r\nop;" + md5Hex("op:Dravo:pw") +
           ";Level1;Level0\r\n";
  }
  // The controller clock (clock registers) at a UTC date.
  static void setClock(int year, int month, int day, int hour, int minute, int second) {
    SysReg(44) = static_cast<uint16_t>(second);
    SysReg(45) = static_cast<uint16_t>(minute);
    SysReg(46) = static_cast<uint16_t>(hour);
    SysReg(47) = static_cast<uint16_t>(day);
    SysReg(48) = static_cast<uint16_t>(month);
    SysReg(49) = static_cast<uint16_t>(year);
  }
  // Moves the server clock by units (2 per second).
  static void advanceUnits(uint64_t units) { PLAT_ClockAdvanceNs(units * 500000000ull); }
  static uint64_t now() { return dravo_sys_get_current_monotonous_time(); }

  DravoConnection* open() {
    DravoConnection* c = dravo_connection_info_get();
    c->id = ++ids_;
    dravo_connection_info_activate(c, 1);
    dravo_connection_info_select(c, DRAVO_LIST_READ | DRAVO_LIST_EXCEPT, 1);
    c->receive = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, DRAVO_RECEIVE_SIZE, DRAVO_RECEIVE_SIZE, 0);
    open_.push_back(c);
    return c;
  }
  void close(DravoConnection* c) {
    for (size_t i = 0; i < open_.size(); ++i)
      if (open_[i] == c) open_.erase(open_.begin() + static_cast<long>(i));
    dravo_comm_drop_connection(c);
  }
  // Everything queued for sending on c, taken off the queue.
  static std::string sent(DravoConnection* c) {
    std::string out;
    while (DravoBuffer* b = c->sendHead) {
      c->sendHead = b->next;
      b->next = nullptr;
      out += Drain(b);
      dravo_buffer_return(b);
    }
    c->sendTail = nullptr;
    return out;
  }
  // Feeds raw bytes (in receive-sized pieces) to the engine on c.
  static void feed(DravoConnection* c, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += DRAVO_RECEIVE_SIZE) {
      size_t n = std::min<size_t>(DRAVO_RECEIVE_SIZE, bytes.size() - at);
      std::memcpy(c->receive->data, bytes.data() + at, n);
      c->receive->readPos = 0;
      c->receive->length = static_cast<uint32_t>(n);
      dravo_engine_receive_comm_data(c);
    }
  }
  // A whole request on a fresh connection: the answer sent at once.
  std::string request(const std::string& raw) {
    DravoConnection* c = open();
    feed(c, raw);
    std::string a = sent(c);
    close(c);
    return a;
  }
  std::string authorization() const { return "Authorization: Basic " + Base64(user_ + ":" + password_) + "\r\n"; }
  static std::string postText(const std::string& method, const std::string& body, const std::string& headers) {
    return "POST /Dravo/?" + method + " HTTP/1.1\r\nHost: panel\r\n" + headers +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  // The JSON body of a POST with credentials (and the session's header).
  std::string post(const std::string& method, const std::string& body = "", Session* s = nullptr) {
    return BodyOf(request(postText(method, body, authorization() + (s ? s->next() : ""))));
  }
  // A session: createsession with the key encrypted under the info key.
  Session createSession(const std::string& key = "k3y", const std::string& timeout = "") {
    Session s;
    s.key = key;
    char cipher[600];
    if (dravo_auth_rsa_encrypt(key.c_str(), dravo_global_options.rsa, cipher, sizeof cipher) < 0) return s;
    std::string body = "cipher=" + std::string(cipher) + (timeout.empty() ? "" : "&timeout=" + timeout);
    std::string a = post("createsession", body);
    std::string id = Member(a, "sessionid");
    if (id.size() >= 2) s.id = id.substr(1, id.size() - 2);
    return s;
  }
  // A subscription id of the session.
  std::string createSubscription(Session& s) {
    std::string id = Member(post("createsubscription", "", &s), "subscriptionid");
    return id.size() >= 2 ? id.substr(1, id.size() - 2) : "";
  }
  // Form arguments "key[]=value" joined by "&" (keys URL-encoded as browsers send them).
  static std::string array(const std::string& key, const std::vector<std::string>& list) {
    std::string body;
    for (const std::string& a : list) body += (body.empty() ? "" : "&") + key + "%5B%5D=" + a;
    return body;
  }
  static std::string addresses(const std::vector<std::string>& list) { return array("address", list); }

  std::string settings_ = "Authentication:Basic\n";
  std::string user_ = "admin", password_ = "secret";
  std::vector<DravoConnection*> open_;
  uint32_t ids_ = 0;
};

using ProtoTest = ProtoTestOn<PanelTest>;
