// Answers of a remote server to the web server's forwarded requests, in a
// network namespace of the target's own: a browser session asks this server
// to forward a request to remote server "b" (the target's own listener),
// which answers with the input's bytes. The first byte chooses the request
// (info, createsession, login, a read on a remote session the answer names);
// the rest is split into up to four answers (each led by a 16-bit length),
// given to the successive requests of that road, the last again when more
// come. Status lines, challenges and bodies that lie must never be read past
// the answer, and the browser always gets an answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/dravo_base64.h"
#include "core/base/dravo_md5.h"
#include "core/regs/plc_reg.h"
#include "fuzz_common.h"
#include "support/devroot.h"
#include "support/md5_hex.h"
#include "webhmi/dravo.h"
#include "webhmi/server/dravo_auth.h"
#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_comm.h"
#include "webhmi/server/dravo_conn.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_remote.h"
#include "webhmi/server/dravo_server.h"
#include "webhmi/server/dravo_sys.h"

namespace {

constexpr uint16_t kRemotePort = 8090;
int g_listener = -1;
std::string g_session, g_key = "k3y";
uint64_t g_cnonce = 1;
int g_ids = 0;

std::string sessionHeader(const std::string& extra) {
  const std::string c = std::to_string(g_cnonce++);
  return "X-Dravo: sessionid=\"" + g_session + "\", cnonce=\"" + c + "\", digest=\"" +
         md5Hex(g_session + ":" + g_key + ":" + c) + "\"" + extra + "\r\n";
}

std::string post(const std::string& method, const std::string& body, const std::string& headers) {
  // admin / secret
  return "POST /Dravo/?" + method + " HTTP/1.1\r\nHost: panel\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n" + headers +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

DravoConnection* open() {
  DravoConnection* c = dravo_connection_info_get();
  if (!c) return nullptr;
  c->id = ++g_ids;
  dravo_connection_info_activate(c, 1);
  dravo_connection_info_select(c, DRAVO_LIST_READ | DRAVO_LIST_EXCEPT, 1);
  c->receive = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, DRAVO_RECEIVE_SIZE, DRAVO_RECEIVE_SIZE, 0);
  return c;
}

void feed(DravoConnection* c, const std::string& bytes) {
  for (size_t at = 0; c->receive && at < bytes.size(); at += DRAVO_RECEIVE_SIZE) {
    const size_t n = bytes.size() - at < DRAVO_RECEIVE_SIZE ? bytes.size() - at : DRAVO_RECEIVE_SIZE;
    std::memcpy(c->receive->data, bytes.data() + at, n);
    c->receive->readPos = 0;
    c->receive->length = static_cast<uint32_t>(n);
    dravo_engine_receive_comm_data(c);
  }
}

std::string taken(DravoConnection* c) {
  std::string out;
  while (DravoBuffer* b = c->sendHead) {
    c->sendHead = b->next;
    b->next = nullptr;
    uint8_t scratch[DRAVO_SEND_SCRATCH];
    const uint8_t* chunk;
    int n;
    while ((n = dravo_buffer_get_data(b, &chunk, scratch, sizeof scratch, nullptr, 0)) > 0) {
      out.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
      dravo_buffer_get_advance(b, static_cast<uint32_t>(n));
    }
    dravo_buffer_return(b);
  }
  c->sendTail = nullptr;
  return out;
}

// The remote server: each connection gets the next answer once its request
// has come whole.
struct Remote {
  std::vector<std::string> answers;
  size_t next = 0;
  void serve() {
    for (int fd; (fd = ::accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      std::string in;
      char b[4096];
      for (int i = 0; i < 200 && in.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5) <= 0) continue;
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) break;
        in.append(b, static_cast<size_t>(n));
      }
      const std::string& a = answers.empty() ? std::string() : answers[next < answers.size() ? next : answers.size() - 1];
      ++next;
      if (!a.empty()) ::send(fd, a.data(), a.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }
};

void setUp() {
  static DevRoot root;
  FuzzOwnNetwork();
  FuzzKeepRunning();
  PLAT_ClockUseManual(1000000000ull);
  root.mkdirs("/mnt/USB0/Dravo/config");
  root.writeText("/mnt/USB0/Dravo/config/security.cfg",
                 "Dravo\r\nadmin;" + md5Hex("admin:Dravo:secret") + ";Level5;Level2\r\n");
  root.writeText("/mnt/USB0/Dravo/config/DravoGlobal.cfg", "Authentication:Basic\n");
  ConnectionTimeOut = 60;
  SessionTimeOut = 300;
  if (dravo_server_configure() != 0) std::abort();
  dravo_server_set_error_logging_cb([](const char*) {});
  dravo_timer_start_imp(dravo_server_timer());
  g_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(g_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(kRemotePort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(g_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(g_listener, 8) != 0) std::abort();
  // A browser session of our own.
  char cipher[600];
  if (dravo_auth_rsa_encrypt(g_key.c_str(), dravo_global_options.rsa, cipher, sizeof cipher) < 0) std::abort();
  DravoConnection* c = open();
  feed(c, post("createsession", "cipher=" + std::string(cipher), ""));
  const std::string answer = taken(c);
  dravo_comm_drop_connection(c);
  const size_t at = answer.find("\"sessionid\":\"");
  if (at == std::string::npos) std::abort();
  g_session = answer.substr(at + 13, answer.find('"', at + 13) - at - 13);
  if (dravo_server_remote_server_define("b", "127.0.0.1", kRemotePort, 0) != 0) std::abort();
  dravo_server_remote_server_enable("b", 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size < 1 || size > 65536) return 0;
  Remote remote;
  for (size_t i = 1; i + 2 <= size && remote.answers.size() < 4;) {
    size_t n = static_cast<size_t>(data[i] | data[i + 1] << 8);
    i += 2;
    if (n > size - i) n = size - i;
    remote.answers.emplace_back(reinterpret_cast<const char*>(data + i), n);
    i += n;
  }
  static const char* const kMethods[] = {"info", "createsession", "login", "readvariables"};
  const std::string method = kMethods[data[0] % 4];
  std::string body;
  if (method == "createsession") body = "cipher=00";
  if (method == "login") body = "user=admin&password=00";
  if (method == "readvariables") body = "names=R1";
  const std::string target =
      ", servername=\"b\"" + std::string(data[0] & 4 ? ", serversessionid=\"s1\"" : "");
  DravoConnection* c = open();
  if (!c) return 0;
  feed(c, post(method, body, sessionHeader(target)));
  for (int i = 0; i < 400 && dravo_comm_queued(c) == 0; ++i) {
    dravo_comm_mainloop_accept_conn();
    dravo_comm_wait(1);
    remote.serve();
  }
  taken(c);
  dravo_comm_drop_connection(c);
  // Remote sessions and connections the answers left expire before the next input.
  for (int i = 0; i < 5; ++i) {
    dravo_comm_mainloop_accept_conn();
    dravo_comm_wait(0);
    remote.serve();
  }
  return 0;
}
