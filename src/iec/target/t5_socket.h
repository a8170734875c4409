// Non-blocking BSD sockets of the IEC runtime: TCP listeners, clients and
// servers' connections, UDP datagrams. Results are 0 for success and 1 for
// failure unless said otherwise; a failure flag of 1 means the connection
// failed or the peer closed it.
#pragma once

#include <cstdint>

using T5Socket = int32_t;
constexpr T5Socket T5_INVSOCKET = -1;
constexpr uint32_t T5_ADDR_SIZE = 16;  // sockaddr_in form: family 2, port, address

int T5Socket_Initialize(void* unused);
void T5Socket_Terminate();
// TCP listener on any address (or the dotted address) and port.
int T5Socket_CreateListeningSocket(uint16_t port, int backlog, T5Socket* s, void* unused);
int T5Socket_CreateListeningSocketOn(uint16_t port, int backlog, const char* ip, T5Socket* s);
// One waiting client, non-blocking with keep-alive and no delay; -1 when none.
T5Socket T5Socket_Accept(T5Socket listener, void* unused);
// TCP client to a dotted address: 0 connected (*pending 0) or connecting
// (*pending 1); 1 failed (*s = -1).
int T5Socket_CreateConnectedSocket(const char* ip, uint16_t port, T5Socket* s, uint8_t* pending);
// 0 connected; 1 still pending (*failed 0) or failed (*failed 1).
int T5Socket_CheckPendingConnect(T5Socket s, uint8_t* failed);
// Bytes sent; 0 while the connection is still being made (nothing sent).
uint16_t T5Socket_Send(T5Socket s, uint16_t n, const void* data, uint8_t* failed);
// Bytes received without waiting; 0 when nothing is ready (*failed 0) or the
// peer closed or the socket failed (*failed 1).
uint16_t T5Socket_Receive(T5Socket s, uint16_t n, void* buf, uint8_t* failed);
// Abortive close (linger 0); descriptor 0 and -1 are never closed.
void T5Socket_CloseSocket(T5Socket s);
// 1 when the peer has closed the connection (or it failed) and nothing it
// sent before is left to read; 0 while it is open or data waits. Reads nothing.
int T5Socket_PeerGone(T5Socket s);

// UDP socket bound to the port (0: not bound).
int T5Socket_UdpCreate(uint16_t port, T5Socket* s);
int T5Socket_UdpCreateOn(uint16_t port, const char* ip, T5Socket* s);
int T5Socket_AcceptBroadcast(T5Socket s);
// 16-byte address from "a.b.c.d" or "a.b.c.d:port" (the text's port wins).
void T5Socket_UdpAddrMake(void* addr16, const char* text, uint16_t port);
// 0 when the whole datagram went out, else 1.
int T5Socket_UdpSendTo(T5Socket s, const void* addr16, const void* data, uint16_t n);
// One datagram without waiting (sender's address copied); its length or 0.
uint16_t T5Socket_UdpRecvFrom(T5Socket s, void* buf, uint16_t size, void* addr16);
