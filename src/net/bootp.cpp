// BOOTP server for the I/O heads of the Ethernet I/O scanner.
#include "net/bootp.h"

#include <cstring>

// Answers BOOTP requests from a table of MAC and IP address pairs kept per interface. BootPInit
// opens and binds the socket, BootPConfig fills the table node by node, and each BootPScan call
// takes at most one request and answers it if the sender's MAC is in the table. While the table is
// empty or the socket unbound, requests are left unread.
BootpTable BootPConn[NX_INTERFACES];

namespace {

constexpr uint32_t kOp = 0, kHwAddress = 28, kYourAddress = 16, kServerAddress = 20, kServerName = 44,
                   kOptions = 240;
constexpr uint8_t kOptionMask = 1, kOptionEnd = 255;
// One buffer serves all interfaces, so two scans must not run at the same time.
uint8_t g_request[BOOTP_ANSWER];

void putBe32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

}  // namespace

unsigned BootPInit(NxIpInstance* ip, NxPacketPool* pool) {
  int i = static_cast<int>(ip->interfaceIndex & 3);
  BootpTable& t = BootPConn[i];
  t.ip = ip;
  t.pool = pool;
  if (t.socket.name && t.socket.descriptor >= 0) return NX_ALREADY_BOUND;
  unsigned r = _nx_udp_socket_create(ip, &t.socket, "BOOTP Socket", 0, 0x4000, 128, 5);
  if (r != NX_SUCCESS) return r;
  return _nx_udp_socket_bind(&t.socket, BOOTP_SERVER_PORT, 0);
}

// Nodes must come without gaps: with 3 stored, node 4 is taken and node 5 returns 0. Storing a
// lower node sets the count back to it, so the entries behind it are no longer searched.
int BootPConfig(const uint8_t mac[6], uint32_t address, int node, int interface) {
  BootpTable& t = BootPConn[interface & 3];
  if (node < 1 || node > BOOTP_ENTRIES || node > t.count + 1) return 0;
  std::memcpy(t.entry[node - 1].mac, mac, 6);
  t.entry[node - 1].address = address;
  t.count = static_cast<uint8_t>(node);
  return 1;
}

void BootPClear(int interface) {
  BootpTable& t = BootPConn[interface & 3];
  t.count = 0;
  std::memset(t.entry, 0, sizeof t.entry);
}

void BootPScan(int i) {
  BootpTable& t = BootPConn[i & 3];
  if (t.count == 0 || !t.socket.bound) return;
  NxPacket* p;
  if (_nx_udp_socket_receive(&t.socket, &p, 0) != NX_SUCCESS) return;
  // The length is needed after the packet has gone back to its pool.
  uint32_t n = p->length;
  // The answer is built on a zero-padded copy of the request.
  std::memset(g_request, 0, sizeof g_request);
  std::memcpy(g_request, p->prepend, n < BOOTP_ANSWER ? n : BOOTP_ANSWER);
  _nx_packet_release(p);
  if (n < BOOTP_MIN_REQUEST || g_request[kOp] != BOOTP_REQUEST) return;
  const BootpEntry* e = nullptr;
  // A head configured without a MAC takes no address from here: a request
  // of no hardware address would set its ARP entry to nobody.
  static const uint8_t kNoMac[6] = {};
  for (int k = 0; k < t.count; ++k)
    if (std::memcmp(t.entry[k].mac, kNoMac, 6) != 0 && std::memcmp(t.entry[k].mac, g_request + kHwAddress, 6) == 0) {
      e = &t.entry[k];
      break;
    }
  if (!e) return;
  NxPacket* a;
  if (_nx_packet_allocate(t.pool, &a, 0, 0) != NX_SUCCESS) return;
  const uint8_t* m = e->mac;
  // The head does not know its address yet and could not answer an ARP query, so the entry is set
  // before the unicast reply. MAC bytes 1 to 6 go in as 0x0102 and 0x03040506.
  _nx_arp_dynamic_entry_set(t.ip, e->address, static_cast<uint32_t>(m[0] << 8 | m[1]),
                            static_cast<uint32_t>(m[2]) << 24 | m[3] << 16 | m[4] << 8 | m[5]);
  g_request[kOp] = BOOTP_REPLY;
  putBe32(g_request + kYourAddress, e->address);
  putBe32(g_request + kServerAddress, t.ip->ipAddress);
  std::memcpy(g_request + kServerName, "VKT", 3);
  g_request[kOptions] = kOptionMask;
  g_request[kOptions + 1] = 4;
  putBe32(g_request + kOptions + 2, t.ip->subnetMask);
  // Ends the options here, as bytes of the request's own options may still follow in the copy.
  g_request[kOptions + 6] = kOptionEnd;
  if (_nx_packet_data_append(a, g_request, BOOTP_ANSWER, t.pool, 0) != NX_SUCCESS) {
    _nx_packet_release(a);
    return;
  }
  _nx_udp_socket_send(&t.socket, a, e->address, BOOTP_CLIENT_PORT);
}

void BootP_Reset() {
  for (auto& t : BootPConn) {
    if (t.socket.name && t.socket.descriptor >= 0) _nx_udp_socket_delete(&t.socket);
    std::memset(&t, 0, sizeof t);
    // Descriptor 0 would pass the >= 0 tests for an open socket, so a closed one holds -1.
    t.socket.descriptor = -1;
  }
}
