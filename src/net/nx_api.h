// Socket layer and IP interfaces with the published NetX-style names and
// status codes, over non-blocking BSD sockets. Nothing blocks: connection
// progress is found by the per-pass poll EnetThread, which calls the owners
// back through the hooks stored in the socket records.
#pragma once

#include <cstdint>

// Status codes.
constexpr unsigned NX_SUCCESS = 0x00;
constexpr unsigned NX_NO_PACKET = 0x01;
constexpr unsigned NX_PTR_ERROR = 0x07;
constexpr unsigned NX_WAIT_ERROR = 0x08;
constexpr unsigned NX_INVALID_PACKET = 0x12;
constexpr unsigned NX_ALREADY_BOUND = 0x22;
constexpr unsigned NX_NOT_BOUND = 0x24;
constexpr unsigned NX_NOT_CLOSED = 0x35;
constexpr unsigned NX_NOT_LISTEN_STATE = 0x36;
constexpr unsigned NX_IN_PROGRESS = 0x37;
constexpr unsigned NX_NOT_CONNECTED = 0x38;
constexpr unsigned NX_WINDOW_OVERFLOW = 0x39;
constexpr unsigned NX_NOT_SUCCESSFUL = 0x43;

// TCP states.
constexpr uint32_t NX_TCP_CLOSED = 1;
constexpr uint32_t NX_TCP_LISTEN_STATE = 2;
constexpr uint32_t NX_TCP_SYN_SENT = 3;
constexpr uint32_t NX_TCP_ESTABLISHED = 5;
constexpr uint32_t NX_TCP_CLOSE_WAIT = 6;

constexpr uint32_t NX_PACKET_FREE = 0xFFFFFFFFu;
constexpr uint32_t NX_PACKET_ALLOCATED = 0xAAAAAAAAu;
constexpr uint32_t NX_PAYLOAD = 1520;
constexpr uint32_t NX_RECEIVE_MAX = 1500;  // TCP: bytes taken by one receive
constexpr uint32_t NX_NO_WAIT = 0;
constexpr uint32_t NX_WAIT_FOREVER = 0xFFFFFFFFu;
constexpr int NX_CONNSOCK = 660;
constexpr int NX_INTERFACES = 4;
constexpr uint32_t NX_MULTICAST_MAX = 64;

struct NxPacket {
  NxPacket* link[2];
  uint32_t state;
  NxPacket* next;  // the following packet of the pool area
  NxPacket* link2[2];
  uint32_t length;
  uint8_t* dataStart;
  uint8_t* dataEnd;
  uint8_t* prepend;
  uint8_t* append;
  uint8_t payload[NX_PAYLOAD];
};

struct NxPacketPool {
  const char* name;
  uint32_t freeCount, totalCount;
  uint32_t emptyRequests, suspensions, invalidReleases;
  uint8_t* area;
  NxPacket* first;
  uint32_t areaSize, payloadSize, zero;
};

// The pool area as the device sizes it; the count is the area divided by
// payload plus the device's 44-byte packet header (200 packets). The host's
// packet records are larger, so the storage behind the area is sized for
// the count of host records.
constexpr uint32_t NX_POOL_AREA = 312800;
constexpr uint32_t NX_PACKET_HEADER = 44;
constexpr uint32_t NX_POOL_PACKETS = NX_POOL_AREA / (NX_PAYLOAD + NX_PACKET_HEADER);
extern NxPacketPool EnetPacketPoolCtrl;
extern NxPacket EnetPacketPool[NX_POOL_PACKETS];

struct NxIpInstance;
struct NxTcpSocket;

using NxTcpHook = void (*)(NxTcpSocket*);
using NxListenHook = void (*)(NxTcpSocket*, uint32_t port);

struct NxTcpSocket {
  int32_t descriptor;
  const char* name;
  uint32_t isClient;
  uint32_t localPort;
  uint32_t writable;
  uint32_t peerAddress;
  uint32_t peerPort;  // on a listening socket: a connection request waits
  uint32_t maxSegment;
  uint32_t state;
  uint32_t windowSize[3];
  NxIpInstance* ipInstance;
  uint32_t typeOfService, timeToLive, fragment;
  uint32_t dataPending;
  uint32_t windowStatus;
  uint32_t bound;
  uint32_t listenQueue;
  NxTcpHook urgentNotify, disconnectNotify, receiveNotify;
  void* ownerPointer;
  NxListenHook listenNotify;
  int32_t acceptedDescriptor;
  // Tail of a send the platform took only in part: sent first, before any
  // other data of the connection.
  NxPacket* tail;
  uint32_t tailOffset;
  // The owner reads nothing now (what arrives waits in the connection): the
  // main loop's wait leaves the connection's input out, so it cannot spin.
  uint32_t inputHeld;
  // The owner holds whole requests it read from the connection and has not
  // carried out yet: a hang-up counts once they are taken.
  uint32_t ownerHeld;
  // The connect under way was refused or failed: the socket stays connecting
  // until its owner gives up, but the main loop's wait leaves it out (it would
  // be ready at once for ever).
  uint32_t connectFailed;
};

struct NxUdpSocket {
  int32_t descriptor;
  const char* name;
  uint32_t localPort;
  NxIpInstance* ipInstance;
  uint32_t typeOfService, timeToLive, fragment, queueMaximum;
  uint32_t bound;
  uint32_t spare[4];
};

struct NxIpInstance {
  uint32_t interfaceIndex;
  char name[16];
  uint32_t ipAddress, subnetMask, network, gateway, dnsSent;
  uint8_t clearAddressPending, dhcpStarted, staticAddress, dhcpRunning;
  uint32_t txCount;
  uint32_t pingTarget;
  int32_t icmpDescriptor;
  uint32_t pingState, pingSentTime, pingElapsed;
  // Every group joined is recorded, so that every one can be left again (a
  // consumer of each of the 32 EGD groups on one socket, and a few more).
  uint32_t multicastCount;
  uint32_t multicastGroups[NX_MULTICAST_MAX];
  uint32_t created;
  NxPacketPool* packetPool;
  uint32_t linkUp;
  uint32_t linkMode;  // low byte speed code 0/1/2, 0x100 full duplex
  uint32_t rxCount;
  uint32_t nextClientPort;
};

extern NxIpInstance Enet_IpInstance[NX_INTERFACES];
extern NxTcpSocket* ConnSock[NX_CONNSOCK];

// Packets.
unsigned _nx_packet_pool_create(NxPacketPool* pool, const char* name, uint32_t payloadSize, void* area,
                                uint32_t areaSize);
unsigned _nx_packet_allocate(NxPacketPool* pool, NxPacket** packet, uint32_t type, uint32_t wait);
// Up to count packets taken at once, the ones (and the free count) that as
// many _nx_packet_allocate calls in a row would give; the count taken.
uint32_t NX_PacketsAllocate(NxPacketPool* pool, NxPacket** packets, uint32_t count);
unsigned _nx_packet_release(NxPacket* packet);
unsigned _nx_packet_data_append(NxPacket* packet, const void* data, uint32_t length, NxPacketPool* pool,
                                uint32_t wait);
unsigned _nx_packet_copy(NxPacket* packet, NxPacket** copy, NxPacketPool* pool, uint32_t wait);

// TCP.
unsigned _nx_tcp_socket_create(NxIpInstance* ip, NxTcpSocket* s, const char* name, uint32_t tos,
                               uint32_t fragment, uint32_t ttl, uint32_t window, NxTcpHook urgent,
                               NxTcpHook disconnect);
unsigned _nx_tcp_client_socket_bind(NxTcpSocket* s, uint32_t port, uint32_t wait);
unsigned _nx_tcp_client_socket_unbind(NxTcpSocket* s);
unsigned _nx_tcp_client_socket_connect(NxTcpSocket* s, uint32_t address, uint32_t port, uint32_t wait);
unsigned _nx_tcp_server_socket_listen(NxIpInstance* ip, uint32_t port, NxTcpSocket* s, uint32_t queue,
                                      NxListenHook hook);
unsigned _nx_tcp_server_socket_relisten(NxIpInstance* ip, uint32_t port, NxTcpSocket* s);
unsigned _nx_tcp_server_socket_accept(NxTcpSocket* s, uint32_t wait);
unsigned _nx_tcp_server_socket_unaccept(NxTcpSocket* s);
unsigned _nx_tcp_server_socket_unlisten(NxIpInstance* ip, uint32_t port);
unsigned _nx_tcp_socket_disconnect(NxTcpSocket* s, uint32_t wait);
unsigned _nx_tcp_socket_delete(NxTcpSocket* s);
unsigned _nx_tcp_socket_send(NxTcpSocket* s, NxPacket* packet, uint32_t wait);
unsigned _nx_tcp_socket_receive(NxTcpSocket* s, NxPacket** packet, uint32_t wait);
// Packets of one connection handed to the platform in one gathered send (at
// most NX_SEND_PACKETS_MAX), as _nx_tcp_socket_send does with one: a packet
// taken whole is released and counted; the first one taken in part (or the
// first packet when nothing was taken) is kept as the tail. *taken is the
// count of packets so dealt with, from the first on; the packets behind
// them were not sent and stay the caller's. On a failure every packet is
// released and *taken is 0.
constexpr uint32_t NX_SEND_PACKETS_MAX = NX_POOL_PACKETS;
unsigned NX_TcpSendPackets(NxTcpSocket* s, NxPacket* const* packets, uint32_t count, uint32_t* taken);
unsigned _nx_tcp_socket_receive_notify(NxTcpSocket* s, NxTcpHook hook);
// A receive of at most `max` bytes: a server that cuts frames out of the
// stream takes no more than the frame it is reading, and the rest waits in
// the connection for a later pass.
unsigned NX_TcpReceive(NxTcpSocket* s, NxPacket** packet, uint32_t max);
// A frame being cut out of a connection's byte stream by its header: the
// first `room` bytes of it are kept in the owner's buffer, the rest of a
// longer frame is passed over as it arrives. Further frames wait in the
// connection until this one is taken.
struct NxStreamFrame {
  uint32_t have;  // bytes of the frame in the buffer
  uint32_t skip;  // bytes of the previous frame still to be passed over
  uint32_t received;  // bytes read from the connection, a count that wraps
};
// The whole length of a frame from its first `header` bytes.
using NxFrameLength = uint32_t (*)(const uint8_t* header);
// Reads what the frame still lacks (its header, then the rest) and no more;
// true once it is in, as far as the buffer keeps it.
bool NX_TcpFrameRead(NxTcpSocket* s, NxStreamFrame* f, uint8_t* buffer, uint32_t room, uint32_t header,
                     NxFrameLength length);
// The frame in the buffer has been taken: the next one starts.
void NX_TcpFrameTaken(NxStreamFrame* f, const uint8_t* buffer, uint32_t room, uint32_t header, NxFrameLength length);
// Whether the peer of an established connection has closed its side (or the
// connection failed) by now, though the next pass has yet to take the
// hang-up: what is sent to it now would be lost.
bool NX_TcpPeerClosed(const NxTcpSocket* s);
// Bytes of an established connection that the kernel still holds to send
// (not yet sent, or not yet acknowledged by the peer); 0 when it cannot
// tell. It falls as the peer takes what was sent, while the socket is not
// writable yet.
uint32_t NX_TcpUnacknowledged(const NxTcpSocket* s);
// Whether a connection request waits at the listening socket of (ip, port),
// also while no record of the server listens (every slot is taken).
bool NX_TcpConnectionWaiting(NxIpInstance* ip, uint32_t port);
unsigned _nx_tcp_socket_transmit_configure(NxTcpSocket* s, uint32_t a, uint32_t b, uint32_t c, uint32_t d);

// UDP.
unsigned _nx_udp_socket_create(NxIpInstance* ip, NxUdpSocket* s, const char* name, uint32_t tos,
                               uint32_t fragment, uint32_t ttl, uint32_t queue);
unsigned _nx_udp_socket_bind(NxUdpSocket* s, uint32_t port, uint32_t wait);
unsigned _nx_udp_socket_unbind(NxUdpSocket* s);
unsigned _nx_udp_socket_delete(NxUdpSocket* s);
unsigned _nx_udp_socket_send(NxUdpSocket* s, NxPacket* packet, uint32_t address, uint32_t port);
unsigned _nx_udp_socket_receive(NxUdpSocket* s, NxPacket** packet, uint32_t wait);
unsigned _nx_udp_socket_receive_port_detail(NxUdpSocket* s, NxPacket** packet, uint32_t* address,
                                            uint32_t* port);

// The per-pass poll of every registered socket.
void EnetThread();
// Enters a socket in that poll's registry (a listen, or a connect still in
// progress, enters its socket by itself).
void NX_RegisterSocket(NxTcpSocket* s);

// IP interfaces.
unsigned _nx_system_initialize();
unsigned _nx_ip_create(NxIpInstance* ip, const char* name, uint32_t address, uint32_t mask,
                       NxPacketPool* pool);
// Whether the host takes address and mask on an interface: not a multicast
// address, and a mask of ones from the top.
bool NX_AddressSettable(uint32_t address, uint32_t mask);
unsigned _nx_ip_address_set(NxIpInstance* ip, uint32_t address, uint32_t mask);
unsigned _nx_ip_address_get(NxIpInstance* ip, uint32_t* address, uint32_t* mask);
unsigned _nx_ip_gateway_address_set(NxIpInstance* ip, uint32_t gateway);
void PortDisable(const char* name);
// Commands of the direct-command call.
constexpr uint32_t NX_LINK_GET_STATUS = 0;
constexpr uint32_t NX_LINK_GET_SPEED = 11;
constexpr uint32_t NX_LINK_GET_DUPLEX_TYPE = 12;
constexpr uint32_t NX_LINK_GET_ERROR_COUNT = 13;
constexpr uint32_t NX_LINK_GET_RX_COUNT = 14;
constexpr uint32_t NX_LINK_GET_TX_COUNT = 15;
constexpr uint32_t NX_LINK_GET_ALLOC_ERRORS = 16;
unsigned _nx_ip_driver_direct_command(NxIpInstance* ip, uint32_t command, uint32_t* result);
unsigned _nx_arp_enable(NxIpInstance* ip);
unsigned _nx_igmp_enable(NxIpInstance* ip);
unsigned _nx_udp_enable(NxIpInstance* ip);
unsigned _nx_tcp_enable(NxIpInstance* ip);
unsigned _nx_igmp_multicast_join(NxIpInstance* ip, uint32_t group, NxUdpSocket* s);
unsigned _nx_igmp_multicast_leave(NxIpInstance* ip, uint32_t group, NxUdpSocket* s);
unsigned _nx_icmp_enable(NxIpInstance* ip);
// The reply is not kept: *response is left empty, the result says whether it came.
unsigned _nx_icmp_ping(NxIpInstance* ip, uint32_t target, const void* data, uint32_t size,
                       NxPacket** response, uint32_t waitMs);
unsigned _nx_arp_dynamic_entry_set(NxIpInstance* ip, uint32_t address, uint32_t macHigh, uint32_t macLow);
void Etn_GetMacId();

// Resets the layer (pool, registry, instances; open descriptors closed).
void NX_Reset();
// Takes a descriptor other than 0 for a new socket (descriptor 0 is never used).
int NX_AvoidZero(int fd);
