// DNS client: A queries to the first name server of /etc/resolv.conf.
#include "net/dnsClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/services/timer.h"
#include "platform/net_sim.h"
#include "platform/platform.h"

namespace {

constexpr int STEP_OPEN = 0, STEP_SEND = 1, STEP_WAIT = 2, STEP_EVALUATE = 3;
constexpr uint16_t DNS_PORT = 53;
constexpr int BUFFER = 1024;
constexpr int NAME_SERVERS = 2;
constexpr int DATAGRAMS_A_CALL = 16;

struct DnsFlowCtrl {
  int32_t step;
  char nameServers[NAME_SERVERS][DNS_TEXT_SIZE];
  int32_t count;
  int socket;
  uint8_t answer[BUFFER];
  uint8_t query[BUFFER];
  int32_t queryLength, answerLength, server;
};

DnsFlowCtrl dnsFlowCtrl{0, {}, 0, -1, {}, {}, 0, 0, 0};
uint16_t transId = 0;
uint16_t lastId = 0;
char asked[DNS_TEXT_SIZE] = {};  // the name of the query under way
uint32_t timerStart = 0, timerLength = 0;

int finish(int result) {
  if (dnsFlowCtrl.socket >= 0) ::close(dnsFlowCtrl.socket);
  dnsFlowCtrl.socket = -1;
  dnsFlowCtrl.step = STEP_OPEN;
  return result;
}

}  // namespace

size_t DNS_EncodeName(const char* name, uint8_t* out, size_t room) {
  size_t n = 0, lengthAt = 0;
  if (room < 2) return 0;
  out[n++] = 0;
  for (const char* p = name;; ++p) {
    if (*p == '.' || *p == 0) {
      size_t label = n - lengthAt - 1;
      if (label == 0 || label > 63) return 0;
      out[lengthAt] = static_cast<uint8_t>(label);
      if (*p == 0) break;
      if (n >= room) return 0;
      lengthAt = n;
      out[n++] = 0;
    } else {
      if (n >= room) return 0;
      out[n++] = static_cast<uint8_t>(*p);
    }
  }
  if (n >= room) return 0;
  out[n++] = 0;
  return n <= DNS_NAME_MAX ? n : 0;  // a longer name is no name a server answers
}

int DNS_ParseAnswer(const uint8_t* d, size_t length, uint16_t id, bool idLowFirst, uint32_t* address) {
  if (length < 12) return 0;
  uint16_t got = idLowFirst ? static_cast<uint16_t>(d[0] | d[1] << 8) : static_cast<uint16_t>(d[0] << 8 | d[1]);
  if (got != id || !(d[2] & 0x80)) return 0;
  unsigned questions = static_cast<unsigned>(d[4] << 8 | d[5]);
  unsigned answers = static_cast<unsigned>(d[6] << 8 | d[7]);
  size_t p = 12;
  // Skips a name: labels up to a zero byte, or a 2-byte pointer.
  auto skipName = [&](size_t at) -> size_t {
    while (at < length) {
      uint8_t c = d[at];
      if (c == 0) return at + 1;
      if ((c & 0xC0) == 0xC0) return at + 2;
      at += 1u + c;
    }
    return length + 1;
  };
  for (unsigned q = 0; q < questions; ++q) {
    p = skipName(p) + 4;
    if (p > length) return 0;
  }
  for (unsigned a = 0; a < answers; ++a) {
    p = skipName(p);
    if (p + 10 > length) return 0;
    unsigned type = static_cast<unsigned>(d[p] << 8 | d[p + 1]);
    unsigned klass = static_cast<unsigned>(d[p + 2] << 8 | d[p + 3]);
    unsigned rdLength = static_cast<unsigned>(d[p + 8] << 8 | d[p + 9]);
    p += 10;
    if (p + rdLength > length) return 0;
    if (type == 1 && klass == 1 && rdLength == 4) {
      *address = static_cast<uint32_t>(d[p]) << 24 | static_cast<uint32_t>(d[p + 1]) << 16 |
                 static_cast<uint32_t>(d[p + 2]) << 8 | d[p + 3];
      return 1;
    }
    p += rdLength;
  }
  return 0;
}

int dnsTimer(uint32_t ticks) {
  if (ticks != 0) {
    timerStart = FPGA_GetFrt();
    timerLength = ticks;
    return 0;
  }
  return FPGA_GetFrt() - timerStart >= timerLength ? 1 : 0;
}

int dnsReadNameservers() {
  FILE* f = PLAT_Fopen("/etc/resolv.conf", "r");
  if (!f) return 0;
  dnsFlowCtrl.count = 0;
  char line[DNS_TEXT_SIZE + 2];
  while (std::fgets(line, sizeof line, f)) {
    if (line[0] == '#' || std::strncmp(line, "nameserver", 10) != 0) continue;
    if (dnsFlowCtrl.count >= NAME_SERVERS) continue;
    const char* p = line + 10;
    while (*p == ' ' || *p == '\t') ++p;
    size_t n = std::strcspn(p, " \t\r\n");
    char* out = dnsFlowCtrl.nameServers[dnsFlowCtrl.count++];
    std::memcpy(out, p, n);
    out[n] = 0;
  }
  std::fclose(f);
  return 1;
}

int dnsResolve(const char* name, char* outText) {
  DnsFlowCtrl& c = dnsFlowCtrl;
  if (!name) name = "";
  // A caller that gave up its query (a broker connection ended while it
  // waited) leaves it under way: the answer belongs to that name, not to the
  // next caller's, which starts a query of its own.
  if (c.step >= STEP_WAIT && std::strncmp(name, asked, sizeof asked) != 0) finish(0);
  switch (c.step) {
    case STEP_OPEN: {
      if (!dnsReadNameservers()) return finish(DNS_NO_RESOLV_CONF);
      if (c.socket >= 0) ::close(c.socket);
      c.socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c.socket < 0) return finish(DNS_NO_SOCKET);
      c.step = STEP_SEND;
      return DNS_STEP_DONE;
    }
    case STEP_SEND: {
      uint8_t* q = c.query;
      std::memset(q, 0, 12);
      lastId = transId++;
      q[0] = static_cast<uint8_t>(lastId);
      q[1] = static_cast<uint8_t>(lastId >> 8);
      q[2] = 0x01;
      q[3] = 0x80;
      q[5] = 1;
      size_t n = DNS_EncodeName(name, q + 12, BUFFER - 16);
      if (n == 0 || c.count == 0) return finish(DNS_SEND_FAILED);
      n += 12;
      q[n++] = 0; q[n++] = 1;  // type A
      q[n++] = 0; q[n++] = 1;  // class IN
      c.queryLength = static_cast<int32_t>(n);
      struct sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(PLAT_NetPort(DNS_PORT));
      if (inet_pton(AF_INET, c.nameServers[c.server], &to.sin_addr) != 1) return finish(DNS_SEND_FAILED);
      // Connected to the name server: datagrams from any other address or
      // port never reach the answer buffer.
      if (::connect(c.socket, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
          ::send(c.socket, q, n, 0) != static_cast<ssize_t>(n))
        return finish(DNS_SEND_FAILED);
      dnsTimer(DNS_TIMEOUT_TICKS);
      std::snprintf(asked, sizeof asked, "%s", name);
      c.step = STEP_WAIT;
      return DNS_WAITING;
    }
    case STEP_WAIT: {
      // A datagram with another query's id (a late answer, a forged one) is
      // passed over and the wait goes on, a bounded number a call.
      for (int k = 0; k < DATAGRAMS_A_CALL; ++k) {
        ssize_t r = ::recv(c.socket, c.answer, BUFFER, MSG_DONTWAIT);
        if (r >= 12 && static_cast<uint16_t>(c.answer[0] | c.answer[1] << 8) == lastId) {
          c.answerLength = static_cast<int32_t>(r);
          c.step = STEP_EVALUATE;
          return DNS_STEP_DONE;
        }
        if (r >= 0) continue;
        // (a name server that is not there is waited for, as before the
        // socket was connected: its refusal is no answer)
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED)
          return finish(DNS_RECEIVE_ERROR);
        break;
      }
      if (dnsTimer(0)) return finish(DNS_TIMEOUT);
      return DNS_WAITING;
    }
    default: {
      uint32_t a = 0;
      if (!DNS_ParseAnswer(c.answer, static_cast<size_t>(c.answerLength), lastId, true, &a))
        return finish(DNS_NO_ADDRESS);
      std::snprintf(outText, 16, "%d.%d.%d.%d", static_cast<int>(a >> 24), static_cast<int>((a >> 16) & 0xFF),
                    static_cast<int>((a >> 8) & 0xFF), static_cast<int>(a & 0xFF));
      return finish(DNS_RESOLVED);
    }
  }
}

void dnsReset() {
  finish(0);
  dnsFlowCtrl.count = 0;
  transId = 0;
  lastId = 0;
  asked[0] = 0;
  timerStart = timerLength = 0;
}
