// EtherNet/IP encapsulation, sessions and connections. A session's bytes
// are gathered into whole messages (24-byte header plus the length it
// announces), so split and joined messages are both served.
#include "net/eip.h"

#include "core/services/timer.h"
#include "core/tables/mac_id.h"
#include "net/dpr.h"

#include <cstring>

EipInterface EipConnEth[NX_INTERFACES];
uint8_t EipRxBuff[EIP_BUFF_SIZE];
uint8_t EipTxBuff[EIP_BUFF_SIZE];
uint8_t EipTxData[EIP_DATA_SIZE];
uint8_t EipRxData[EIP_DATA_SIZE];
uint32_t EipSession;
CpfItemInfo EipCommonPktInfo;
const uint8_t Eip_Production_Path[6] = {0x20, 0x04, 0x24, 0x65, 0x30, 0x03};
const uint8_t Eip_Consumption_Path[6] = {0x20, 0x04, 0x24, 0x64, 0x30, 0x03};
const char Eip_Product_Name[] = "KQM520";
CipRequest EipCipReq;
EpathInfo ConnPathInfo;

namespace {

NxPacketPool* g_pool;
const uint8_t kLinkPath[4] = {0x20, 0xF6, 0x24, 0x01};
constexpr uint32_t kMulticastBase = 0xEFC00100u;  // 239.192.1.0
constexpr uint32_t kClass3MinTimeoutMs = 10000;
constexpr uint8_t kTriggerConsumer = 0x80;
constexpr uint8_t kTransportClass = 0x0F;
constexpr uint32_t kIoHeader = 18;  // item count, sequenced address item, data item header, CIP count
constexpr uint32_t kRunIdle = 4;
constexpr uint16_t kAfInet = 2;
constexpr uint32_t kSockaddrItem = 20;
constexpr uint32_t kSpeed = 100, kLinkFlags = 3;

uint16_t g16(const uint8_t* p) { return Cip_Get16(p); }
uint32_t g32(const uint8_t* p) { return Cip_Get32(p); }
void p16(uint8_t* p, uint32_t v) { Cip_Put16(p, static_cast<uint16_t>(v)); }
void p32(uint8_t* p, uint32_t v) { Cip_Put32(p, v); }
void pBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void pBe32(uint8_t* p, uint32_t v) {
  pBe16(p, v >> 16);
  pBe16(p + 2, v);
}

int interfaceOf(const EipInterface& ifc) { return static_cast<int>(&ifc - EipConnEth); }

// Configured production and consumption lengths, or false when they do not
// fit the data images (EtherNet/IP is then off on the interface).
bool areaLengths(int i, uint32_t* production, uint32_t* consumption) {
  const DprConfiguration& c = Dpr_Configuration[i];
  *production = c.eipAreas[0][1];
  *consumption = c.eipAreas[1][1];
  return *production <= EIP_DATA_SIZE && *consumption <= EIP_DATA_SIZE;
}

bool findSession(const NxTcpSocket* s, EipInterface** ifc, EipSessionRec** rec) {
  for (auto& e : EipConnEth)
    for (auto& r : e.session)
      if (&r.socket == s) {
        *ifc = &e;
        *rec = &r;
        return true;
      }
  return false;
}

void EipTcpDisconnect(NxTcpSocket* s) {
  EipInterface* ifc;
  EipSessionRec* rec;
  // The listen-started flag stays: clearing it would make the next listen
  // a fresh one on a port the other session socket still holds, and no
  // client would be accepted again.
  if (findSession(s, &ifc, &rec)) {
    rec->held = 0;
    rec->clock = NxFrameClock{};
  }
  _nx_tcp_socket_disconnect(s, 0);
  _nx_tcp_server_socket_unaccept(s);
}

void EipTcpConnect(NxTcpSocket* s, uint32_t) {
  if (_nx_tcp_server_socket_accept(s, NX_NO_WAIT) != NX_IN_PROGRESS) {
    _nx_tcp_server_socket_unaccept(s);
    return;
  }
  EipInterface* ifc;
  EipSessionRec* rec;
  if (findSession(s, &ifc, &rec)) {
    rec->lastActivity = _tx_time_get();
    rec->held = 0;
    rec->clock = NxFrameClock{};
  }
}

int EipTcpSocketListen(EipInterface& ifc) {
  for (auto& r : ifc.session)
    if (r.socket.state == NX_TCP_LISTEN_STATE) return 0;
  for (auto& r : ifc.session) {
    if (!r.socket.name || r.socket.state != NX_TCP_CLOSED) continue;
    if (ifc.listening) {
      unsigned st = _nx_tcp_server_socket_relisten(ifc.ip, EIP_PORT, &r.socket);
      if (st == NX_SUCCESS) return 0;
      if (st == NX_ALREADY_BOUND) _nx_tcp_server_socket_unaccept(&r.socket);
      continue;
    }
    if (_nx_tcp_server_socket_listen(ifc.ip, EIP_PORT, &r.socket, 5, EipTcpConnect) == NX_SUCCESS) {
      ifc.listening = 1;
      return 0;
    }
  }
  return 1;
}

void dropSession(EipSessionRec& r) {
  _nx_tcp_socket_disconnect(&r.socket, 0);
  _nx_tcp_server_socket_unaccept(&r.socket);
  r.held = 0;
  r.clock = NxFrameClock{};
}

// Frees the sessions that the checks every TCP server keeps close: messages
// begun and not finished in time, hang-ups, and (a client waiting) one
// session that gives way.
void EipKeepSessions(EipInterface& ifc, uint32_t now) {
  if (!ifc.listening || !NX_TcpSlotsMayClose(ifc.session, &EipSessionRec::socket, &EipSessionRec::clock)) return;
  NxSlotUse use[EIP_SESSIONS];
  for (int k = 0; k < EIP_SESSIONS; ++k) {
    EipSessionRec& r = ifc.session[k];
    use[k] = {&r.socket, r.lastActivity, r.clock, false};
  }
  int close[EIP_SESSIONS];
  int n = NX_TcpSlotsToClose(ifc.ip, EIP_PORT, use, EIP_SESSIONS, now, close);
  for (int j = 0; j < n; ++j) dropSession(ifc.session[close[j]]);
}

void touchSessions(EipInterface& ifc, uint32_t now) {
  for (auto& r : ifc.session)
    if (r.socket.state == NX_TCP_ESTABLISHED) r.lastActivity = now;
}

int sendReply(EipSessionRec& r, const uint8_t* data, uint32_t n) {
  NxPacket* p;
  if (_nx_packet_allocate(g_pool, &p, 0, 0) != NX_SUCCESS) return 1;
  if (_nx_packet_data_append(p, data, n, g_pool, 0) != NX_SUCCESS) {
    _nx_packet_release(p);
    return 1;
  }
  return _nx_tcp_socket_send(&r.socket, p, 0) == NX_SUCCESS ? 0 : 1;
}

// Reply data header of SendRRData and SendUnitData: handle 0, time-out 0, item count.
uint8_t* dataHeader(uint8_t* tx, uint16_t items) {
  std::memset(tx + EIP_ENCAP_HEADER, 0, 6);
  p16(tx + EIP_ENCAP_HEADER + 6, items);
  return tx + EIP_ENCAP_HEADER + 8;
}

void sockaddrItem(uint8_t* p, uint16_t type, uint32_t address) {
  p16(p, type);
  p16(p + 2, 16);
  pBe16(p + 4, kAfInet);
  pBe16(p + 6, EIP_IO_PORT);
  pBe32(p + 8, address);
  std::memset(p + 12, 0, 8);
}

uint32_t sendRRData(EipInterface& ifc, uint32_t length) {
  uint8_t* rx = ifc.rx;
  uint8_t* tx = ifc.tx;
  std::memset(&EipCommonPktInfo, 0, sizeof EipCommonPktInfo);
  if (length < 6 || g32(rx + EIP_ENCAP_HEADER) != 0 || EipCpfParse(rx + EIP_ENCAP_HEADER + 6, length - 6) != 0 ||
      EipCommonPktInfo.addressType != CPF_NULL || EipCommonPktInfo.dataType != CPF_UNCONNECTED_DATA) {
    p32(tx + 8, ENCAP_BAD_DATA);
    return 0;
  }
  uint8_t* items = dataHeader(tx, 2);
  p16(items, CPF_NULL);
  p16(items + 2, 0);
  p16(items + 4, CPF_UNCONNECTED_DATA);
  uint8_t* msg = const_cast<uint8_t*>(EipCommonPktInfo.data);
  uint32_t msgLength = EipCommonPktInfo.dataLength;
  // Interface 1's objects carry instance 2: a request for instance 1 of an
  // 8-bit class and instance path is turned to them. Connection instances
  // are the controller's, numbered for both interfaces alike: instance 1 is
  // the same connection whichever interface asks.
  if (interfaceOf(ifc) == 1 && msgLength >= 6 && (msg[1] & 0x7F) >= 2 && msg[2] == 0x20 && msg[4] == 0x24 &&
      msg[5] == 0x01 && msg[3] != CIP_CLASS_CONNECTION)
    msg[5] = 2;
  uint8_t* reply = items + 8;
  int n = Ucmm_Msg(msg, reply, msgLength);
  p16(items + 6, static_cast<uint32_t>(n));
  uint32_t out = 16 + static_cast<uint32_t>(n);
  // Sockaddr items for I/O connections whose peer is not known yet.
  const NxIpInstance* ip = ifc.ip;
  uint32_t own = ip->ipAddress;
  uint32_t group = Eip_MulticastAddress(ip->ipAddress, ip->subnetMask);
  uint16_t count = 2;
  for (auto& s : ifc.slot) {
    if (!s.conn || s.conn->instanceType != CONN_IO || !s.port || s.peer) continue;
    if (s.consuming) {
      s.peer = own;
      if (EIP_ENCAP_HEADER + out + 2 * kSockaddrItem > EIP_BUFF_SIZE) continue;
      sockaddrItem(tx + EIP_ENCAP_HEADER + out, CPF_SOCKADDR_OT, own);
      sockaddrItem(tx + EIP_ENCAP_HEADER + out + kSockaddrItem, CPF_SOCKADDR_TO, group);
      out += 2 * kSockaddrItem;
      count = static_cast<uint16_t>(count + 2);
    } else {
      s.peer = (s.cfg->toParams & NCP_POINT_TO_POINT) ? ifc.peer : group;
    }
  }
  p16(tx + EIP_ENCAP_HEADER + 6, count);
  return out;
}

// Returns the reply length, or -1 when the message is dropped without reply.
int sendUnitData(EipInterface& ifc, uint32_t length) {
  uint8_t* rx = ifc.rx;
  uint8_t* tx = ifc.tx;
  std::memset(&EipCommonPktInfo, 0, sizeof EipCommonPktInfo);
  if (length < 6 || g32(rx + EIP_ENCAP_HEADER) != 0 || EipCpfParse(rx + EIP_ENCAP_HEADER + 6, length - 6) != 0 ||
      EipCommonPktInfo.addressType != CPF_CONNECTED_ADDRESS || EipCommonPktInfo.dataType != CPF_CONNECTED_DATA ||
      EipCommonPktInfo.dataLength < 2) {
    p32(tx + 8, ENCAP_BAD_DATA);
    return 0;
  }
  EipConnectionSlot* slot = nullptr;
  for (auto& s : ifc.slot)
    if (s.conn && s.conn->consumedConnId == EipCommonPktInfo.connectionId) {
      slot = &s;
      break;
    }
  if (!slot) {
    p32(tx + 8, ENCAP_BAD_DATA);
    return 0;
  }
  CipConnectionInst* c = slot->conn;
  uint16_t count = g16(EipCommonPktInfo.data);
  // Only a class 3 connection counts its messages and takes them as
  // traffic. An I/O connection named here gets the refusal below: its
  // sequence count is that of its datagrams, and a session's messages must
  // not keep a silent class 1 connection from its time-out.
  if (c->instanceType == CONN_EXPLICIT) {
    if (count != c->sequence) return -1;
    c->sequence = static_cast<uint16_t>(count + 1);
    slot->stamp = _tx_time_get();
  }
  uint8_t* items = dataHeader(tx, 2);
  p16(items, CPF_CONNECTED_ADDRESS);
  p16(items + 2, 4);
  p32(items + 4, c->producedConnId);
  p16(items + 8, CPF_CONNECTED_DATA);
  p16(items + 12, count);
  EipCipReq = CipRequest{};
  EipCipReq.data = EipCommonPktInfo.data + 2;
  EipCipReq.length = static_cast<uint16_t>(EipCommonPktInfo.dataLength - 2);
  int n = Conn_Put_Data(EipCipReq, items + 14, c);
  p16(items + 10, 2u + static_cast<uint32_t>(n));
  return 8 + 14 + n;
}

void setupProducer(EipConnectionSlot& s, const CipConnCfg* rec) {
  s.port = EIP_IO_PORT;
  s.interval = rec->toRpi / 1000;
  s.stamp = _tx_time_get();
}

// Takes a free slot and a Connection instance for the record; null when
// either is exhausted.
EipConnectionSlot* takeSlot(EipInterface& ifc, CipConnCfg* rec) {
  EipConnectionSlot* s = nullptr;
  for (auto& k : ifc.slot)
    if (!k.conn) {
      s = &k;
      break;
    }
  if (!s) return nullptr;
  CipConnectionInst* c = Connection_Inst_Allocate();
  if (!c) return nullptr;
  *s = EipConnectionSlot{};
  s->udp.descriptor = -1;
  s->cfg = rec;
  s->conn = c;
  return s;
}

void fail(CipConnCfg* rec, uint8_t general, uint16_t extended) {
  EipConnectionClose(rec);
  rec->generalStatus = general;
  rec->extendedStatus = extended;
}

const EpathEntry& pathEntry(const EpathInfo& p, bool consumer) {
  if (p.count <= 1) return p.entry[0];
  if (p.count == 2) return p.entry[consumer ? 1 : 0];
  return p.entry[consumer ? 2 : 1];
}

// Time-out of a connection: four O->T intervals times 2^multiplier, from
// the requested RPI itself (the Connection object's 16-bit rate would wrap
// an interval over 65.5 s into a time-out far too short, even none).
uint32_t timeoutOf(const CipConnCfg* rec) { return rec->otRpi / 1000 * (4u << (rec->timeoutMultiplier & 7)); }

bool namesAssembly(const EpathEntry& e, const uint8_t* path) {
  return e.classId == path[1] && (e.instance == path[3] || e.connPoint == path[3]);
}

}  // namespace

uint32_t Eip_MulticastAddress(uint32_t address, uint32_t mask) {
  uint32_t host = mask ? (address & ~mask) : (address & 0xFFu);
  return kMulticastBase + 32u * ((host - 1) & 0x3FFu);
}

int EipCpfParse(const uint8_t* list, uint32_t length) {
  CpfItemInfo& info = EipCommonPktInfo;
  if (length < 2) return 1;
  uint32_t count = g16(list);
  if (count < 2) return 1;
  uint32_t at = 2;
  for (uint32_t k = 0; k < count; ++k) {
    if (length - at < 4) return 1;
    uint16_t type = g16(list + at), len = g16(list + at + 2);
    const uint8_t* d = list + at + 4;
    if (length - at - 4 < len) return 1;
    switch (type) {
      case CPF_NULL:
        if (len != 0) return 1;
        info.addressType = type;
        break;
      case CPF_CONNECTED_ADDRESS:
        if (len != 4) return 1;
        info.addressType = type;
        info.connectionId = g32(d);
        break;
      case CPF_SEQUENCED_ADDRESS:
        if (len != 8) return 1;
        info.addressType = type;
        info.connectionId = g32(d);
        info.sequence = g32(d + 4);
        break;
      case CPF_CONNECTED_DATA:
      case CPF_UNCONNECTED_DATA:
        info.dataType = type;
        info.dataLength = len;
        info.data = d;
        break;
      case CPF_SOCKADDR_OT:
      case CPF_SOCKADDR_TO:
        if (len != 16) return 1;
        info.sockaddr = 1;
        info.family = static_cast<uint16_t>(d[0] << 8 | d[1]);
        info.port = static_cast<uint16_t>(d[2] << 8 | d[3]);
        info.address = static_cast<uint32_t>(d[4]) << 24 | d[5] << 16 | d[6] << 8 | d[7];
        break;
      default:
        return 1;
    }
    at += 4 + len;
  }
  return 0;
}

uint8_t EncapMsg(EipInterface& ifc) {
  uint8_t* rx = ifc.rx;
  uint8_t* tx = ifc.tx;
  uint16_t command = g16(rx);
  uint32_t length = g16(rx + 2);
  std::memset(tx, 0, EIP_ENCAP_HEADER);
  p16(tx, command);
  std::memcpy(tx + 4, rx + 4, 4);
  std::memcpy(tx + 12, rx + 12, 8);
  uint32_t out = 0;
  uint8_t flag = EIP_REPLY_SEND;
  switch (command) {
    case ENCAP_NOP:
      flag = 0;
      break;
    case ENCAP_LIST_SERVICES: {
      uint8_t* d = tx + EIP_ENCAP_HEADER;
      std::memset(d, 0, 26);
      p16(d, 1);
      p16(d + 2, 0x0100);
      p16(d + 4, 20);
      p16(d + 6, 1);
      p16(d + 8, 0x0020);
      std::memcpy(d + 10, "Communications", 14);
      out = 26;
      break;
    }
    case ENCAP_REGISTER_SESSION:
      p32(tx + 4, EipSession++);
      p16(tx + EIP_ENCAP_HEADER, 1);
      p16(tx + EIP_ENCAP_HEADER + 2, 0);
      out = 4;
      break;
    case ENCAP_UNREGISTER_SESSION:
      flag = EIP_REPLY_CLOSE;
      break;
    case ENCAP_SEND_RR_DATA:
      out = sendRRData(ifc, length);
      break;
    case ENCAP_SEND_UNIT_DATA: {
      int n = sendUnitData(ifc, length);
      if (n < 0) flag = 0;
      else out = static_cast<uint32_t>(n);
      break;
    }
    default:
      p32(tx + 8, ENCAP_UNSUPPORTED);
      break;
  }
  p16(tx + 2, out);
  ifc.replyFlag = flag;
  return flag;
}

void EipConnectionOpen(CipConnCfg* rec) {
  rec->generalStatus = CIP_OK;
  rec->extendedStatus = 0;
  int i = rec->owner - 1;
  if (i < 0 || i >= NX_INTERFACES) {
    rec->generalStatus = CIP_CONN_FAILURE;
    rec->extendedStatus = CM_BAD_SEGMENT;
    return;
  }
  EipInterface& ifc = EipConnEth[i];
  if (Epath_Parse(rec->path, &ConnPathInfo, 2u * rec->pathSize) != 0) {
    rec->generalStatus = CIP_CONN_FAILURE;
    rec->extendedStatus = CM_BAD_SEGMENT;
    return;
  }
  uint32_t production = 0, consumption = 0;
  areaLengths(i, &production, &consumption);
  uint32_t now = _tx_time_get();
  switch (rec->transport & kTransportClass) {
    case 3: {
      EipConnectionSlot* s = takeSlot(ifc, rec);
      if (!s) return fail(rec, CIP_CONN_FAILURE, CM_NO_RESOURCE);
      ++ifc.explicitCount;
      CipConnectionInst* c = s->conn;
      c->state = CONN_ESTABLISHED;
      c->instanceType = CONN_EXPLICIT;
      c->transport = rec->transport;
      c->producedSize = rec->toParams & NCP_SIZE;
      c->consumedSize = rec->otParams & NCP_SIZE;
      c->expectedRate = static_cast<uint16_t>(rec->otRpi / 1000);
      c->producedConnId = rec->toConnId;
      c->consumedConnId = rec->otConnId;
      c->watchdogAction = WD_AUTO_DELETE;
      c->sequence = 0;
      uint32_t t = timeoutOf(rec);
      s->timeout = t > kClass3MinTimeoutMs ? t : kClass3MinTimeoutMs;
      s->stamp = now;
      return;
    }
    case 1:
      break;
    default:
      rec->generalStatus = CIP_CONN_FAILURE;
      rec->extendedStatus = CM_BAD_TRANSPORT;
      return;
  }
  if (rec->toParams & NCP_TYPE) {
    EipConnectionSlot* s = takeSlot(ifc, rec);
    if (!s) return fail(rec, CIP_CONN_FAILURE, CM_NO_RESOURCE);
    ++ifc.ioCount;
    CipConnectionInst* c = s->conn;
    c->instanceType = CONN_IO;
    c->transport = rec->transport & static_cast<uint8_t>(~kTriggerConsumer);
    if ((rec->toParams & NCP_SIZE) != production + 2) return fail(rec, CIP_CONN_FAILURE, CM_BAD_SIZE);
    c->producedSize = rec->toParams & NCP_SIZE;
    c->consumedSize = 0;
    c->expectedRate = static_cast<uint16_t>(rec->toRpi / 1000);
    c->producedConnId = rec->toConnId;
    c->watchdogAction = WD_AUTO_DELETE;
    if (!namesAssembly(pathEntry(ConnPathInfo, false), Eip_Production_Path))
      return fail(rec, CIP_CONN_FAILURE, CM_BAD_SEGMENT);
    c->producedPathLength = sizeof Eip_Production_Path;
    std::memcpy(c->producedPath, Eip_Production_Path, sizeof Eip_Production_Path);
    c->sequence = 0;
    Connection_Inst_Ready(c);
    setupProducer(*s, rec);
    if (_nx_udp_socket_create(ifc.ip, &s->udp, "E/IP Transmit", 0, 0, 128, 5) != NX_SUCCESS ||
        _nx_udp_socket_bind(&s->udp, 0, 0) != NX_SUCCESS)
      return fail(rec, CIP_NO_RESOURCE, 0);
  }
  if (rec->otParams & NCP_TYPE) {
    EipConnectionSlot* s = takeSlot(ifc, rec);
    if (!s) return fail(rec, CIP_CONN_FAILURE, CM_NO_RESOURCE);
    ++ifc.ioCount;
    CipConnectionInst* c = s->conn;
    c->instanceType = CONN_IO;
    c->transport = rec->transport | kTriggerConsumer;
    s->consuming = 1;
    if ((rec->otParams & NCP_SIZE) != consumption + 2 + kRunIdle) return fail(rec, CIP_CONN_FAILURE, CM_BAD_SIZE);
    c->producedSize = 0;
    c->consumedSize = static_cast<uint16_t>(consumption + 2);
    c->expectedRate = static_cast<uint16_t>(rec->otRpi / 1000);
    c->consumedConnId = rec->otConnId;
    c->watchdogAction = WD_AUTO_DELETE;
    if (!namesAssembly(pathEntry(ConnPathInfo, true), Eip_Consumption_Path))
      return fail(rec, CIP_CONN_FAILURE, CM_BAD_SEGMENT);
    c->consumedPathLength = sizeof Eip_Consumption_Path;
    std::memcpy(c->consumedPath, Eip_Consumption_Path, sizeof Eip_Consumption_Path);
    c->sequence = 0;
    Connection_Inst_Ready(c);
    s->port = EIP_IO_PORT;
    if (_nx_udp_socket_create(ifc.ip, &s->udp, "E/IP Recieve", 0, 0, 128, 5) != NX_SUCCESS ||
        _nx_udp_socket_bind(&s->udp, EIP_IO_PORT, 0) != NX_SUCCESS)
      return fail(rec, CIP_NO_RESOURCE, 0);
    s->timeout = timeoutOf(rec);
    s->stamp = now;
  }
}

void EipConnectionClose(CipConnCfg* rec) {
  for (auto& ifc : EipConnEth)
    for (auto& s : ifc.slot) {
      if (s.cfg != rec || !s.conn) continue;
      if (s.udp.name && s.udp.descriptor >= 0) {
        _nx_udp_socket_unbind(&s.udp);
        _nx_udp_socket_delete(&s.udp);
      }
      if (s.conn->instanceType == CONN_IO) {
        if (ifc.ioCount) --ifc.ioCount;
      } else if (ifc.explicitCount) {
        --ifc.explicitCount;
      }
      Connection_Inst_Free(s.conn);
      s = EipConnectionSlot{};
      s.udp.descriptor = -1;
    }
  Conn_Manager_Remove(rec);
  Conn_Cfg_Inst_Free(rec);
}

namespace {

void watchdog(EipConnectionSlot& s, uint32_t now) {
  switch (s.conn->watchdogAction) {
    case WD_TIMEOUT: s.conn->state = CONN_TIMED_OUT; break;
    case WD_AUTO_RESET: s.stamp = now; break;
    default: EipConnectionClose(s.cfg); break;
  }
}

void produce(EipInterface& ifc, EipConnectionSlot& s, uint32_t production, uint32_t now) {
  if (!s.peer) return;  // the originator has not been told the way yet
  NxPacket* p;
  if (_nx_packet_allocate(g_pool, &p, 0, 0) != NX_SUCCESS) return;
  CipConnectionInst* c = s.conn;
  // The data item holds the produced size (the CIP count and the data), but
  // never more than the data image: a produced size that the Connection
  // object was set to cannot make a datagram announce bytes it lacks, or
  // carry what the shared reply buffer held before.
  uint32_t size = c->producedSize < 2 + EIP_DATA_SIZE ? c->producedSize : 2 + EIP_DATA_SIZE;
  uint32_t data = size > 2 ? size - 2 : 0;
  if (data > production) data = production;
  uint8_t* t = ifc.tx;
  p16(t, 2);
  p16(t + 2, CPF_SEQUENCED_ADDRESS);
  p16(t + 4, 8);
  p32(t + 6, c->producedConnId);
  p32(t + 10, s.sequence);
  p16(t + 14, CPF_CONNECTED_DATA);
  p16(t + 16, size);
  p16(t + 18, c->sequence);
  c->sequence = static_cast<uint16_t>(c->sequence + 1);
  std::memcpy(t + 20, EipTxData, data);
  // Past the configured data, zeros.
  std::memset(t + 20 + data, 0, EIP_DATA_SIZE - data);
  if (_nx_packet_data_append(p, t, size + kIoHeader, g_pool, 0) != NX_SUCCESS) {
    _nx_packet_release(p);
    return;
  }
  ++s.sequence;
  _nx_udp_socket_send(&s.udp, p, s.peer, s.port);
  s.stamp = now;
  touchSessions(ifc, now);
}

// An O->T datagram of `n` bytes in the receive buffer, for connection s.
void take(EipInterface& ifc, EipConnectionSlot& s, uint32_t n, uint32_t consumption, uint32_t now) {
  s.stamp = now;
  std::memset(&EipCommonPktInfo, 0, sizeof EipCommonPktInfo);
  if (n != s.conn->consumedSize + 22u || EipCpfParse(ifc.rx, n) != 0 ||
      EipCommonPktInfo.dataType != CPF_CONNECTED_DATA || EipCommonPktInfo.dataLength < 2 + kRunIdle)
    return;
  uint32_t seq = EipCommonPktInfo.sequence;
  // Older than the last one taken, counted round the 32-bit wrap: a count
  // that passes 0 with a datagram lost at the wrap is still newer, where a
  // plain comparison refused every later datagram for good.
  if (s.sequence != 0 && static_cast<int32_t>(seq - s.sequence) < 0) return;
  s.sequence = seq + 1;
  uint32_t len = EipCommonPktInfo.dataLength - 2 - kRunIdle;
  if (len > consumption) len = consumption;
  std::memcpy(EipRxData, EipCommonPktInfo.data + 2 + kRunIdle, len);
  touchSessions(ifc, now);
}

// The consuming I/O connection of the interface whose O->T id is `id`.
EipConnectionSlot* consumerOf(EipInterface& ifc, uint32_t id) {
  for (auto& t : ifc.slot)
    if (t.conn && t.conn->instanceType == CONN_IO && t.consuming && t.conn->consumedConnId == id)
      return &t;
  return nullptr;
}

void consume(EipInterface& ifc, EipConnectionSlot& s, uint32_t consumption, uint32_t now) {
  NxPacket* p;
  if (_nx_udp_socket_receive(&s.udp, &p, 0) != NX_SUCCESS) {
    if (now - s.stamp > s.timeout) watchdog(s, now);
    return;
  }
  uint32_t n = p->length < EIP_BUFF_SIZE ? p->length : EIP_BUFF_SIZE;
  std::memcpy(ifc.rx, p->prepend, n);
  _nx_packet_release(p);
  // Every consuming connection listens on 2222, so a datagram may reach the
  // socket of another one: it belongs to the connection its sequenced
  // address names. One that names none of them (a stray or stale sender) is
  // nobody's traffic: it neither writes the data, nor moves a sequence, nor
  // keeps a silent connection alive.
  EipConnectionSlot* owner = &s;
  if (n >= 10 && g16(ifc.rx + 2) == CPF_SEQUENCED_ADDRESS) owner = consumerOf(ifc, g32(ifc.rx + 6));
  if (owner) take(ifc, *owner, n, consumption, now);
  if (owner != &s && now - s.stamp > s.timeout) watchdog(s, now);
}

void exchangeRegisters(int i, uint32_t production, uint32_t consumption) {
  const DprConfiguration& c = Dpr_Configuration[i];
  if (Dpr_Word(DPR_RUN_CONFIGURED) == 0) {
    std::memset(EipTxData, 0, sizeof EipTxData);
    return;
  }
  EipInterface& ifc = EipConnEth[i];
  ifc.status = static_cast<uint16_t>(ifc.explicitCount * 256 + ifc.ioCount);
  if (c.eipAreas[0][0] && production) Dpr_Data_Block(c.eipAreas[0][0], production * 8, EipTxData, 0, 1);
  if (c.eipAreas[1][0] && consumption) Dpr_Data_Block(c.eipAreas[1][0], consumption * 8, EipRxData, 1, 1);
  if (c.eipAreas[2][0] && c.eipAreas[2][1]) {
    uint8_t w[2] = {static_cast<uint8_t>(ifc.status), static_cast<uint8_t>(ifc.status >> 8)};
    uint32_t bytes = c.eipAreas[2][1] < 2 ? c.eipAreas[2][1] : 2;
    Dpr_Data_Block(c.eipAreas[2][0], bytes * 8, w, 1, 1);
  }
}

void drainSessions(EipInterface& ifc) {
  NxPacket* p;
  for (auto& r : ifc.session)
    if (r.socket.state == NX_TCP_ESTABLISHED) {
      while (_nx_tcp_socket_receive(&r.socket, &p, 0) == NX_SUCCESS) _nx_packet_release(p);
      r.held = 0;
    }
}

// Whether a reply can be handed over whole now: nothing of an earlier one
// waits in the connection and the last look found room. Messages wait in
// the stream, and bytes in the connection, until then: a client that reads
// its replies late gets every one of them.
bool outputReady(const EipSessionRec& r) { return !r.socket.tail && r.socket.writable; }

// Whether a whole message waits at the front of the stream.
bool wholeHeld(const EipSessionRec& r) {
  return r.held >= EIP_ENCAP_HEADER && r.held >= EIP_ENCAP_HEADER + g16(r.stream + 2);
}

// Serves the whole messages gathered on a session, while their replies can go out.
void serveSession(EipInterface& ifc, EipSessionRec& r) {
  uint32_t at = 0;
  while (r.held - at >= EIP_ENCAP_HEADER && outputReady(r)) {
    uint32_t total = EIP_ENCAP_HEADER + g16(r.stream + at + 2);
    if (total > EIP_BUFF_SIZE) {
      dropSession(r);
      return;
    }
    if (r.held - at < total) break;
    std::memcpy(ifc.rx, r.stream + at, total);
    at += total;
    uint8_t flag = EncapMsg(ifc);
    if (flag & EIP_REPLY_CLOSE) {
      dropSession(r);
      return;
    }
    if (flag & EIP_REPLY_SEND) sendReply(r, ifc.tx, EIP_ENCAP_HEADER + g16(ifc.tx + 2));
  }
  std::memmove(r.stream, r.stream + at, r.held - at);
  r.held -= at;
}

}  // namespace

unsigned Eip_Init(NxIpInstance* ip, NxPacketPool* pool) {
  g_pool = pool;
  int n = static_cast<int>(ip->interfaceIndex & 3);
  EipInterface& ifc = EipConnEth[n];
  for (auto& r : ifc.session)
    if (r.socket.name) _nx_tcp_socket_delete(&r.socket);
  // Connections outlive a restart of the interface's services.
  EipConnectionSlot slots[EIP_SLOTS];
  std::memcpy(slots, ifc.slot, sizeof slots);
  uint8_t explicitCount = ifc.explicitCount, ioCount = ifc.ioCount;
  bool objects = ifc.identity != nullptr;
  EipInterface keep = ifc;
  std::memset(&ifc, 0, sizeof ifc);
  ifc.ip = ip;
  ifc.rx = EipRxBuff;
  ifc.tx = EipTxBuff;
  std::memcpy(ifc.slot, slots, sizeof slots);
  ifc.explicitCount = explicitCount;
  ifc.ioCount = ioCount;
  if (objects) {
    ifc.identity = keep.identity;
    ifc.router = keep.router;
    ifc.connManager = keep.connManager;
    ifc.production = keep.production;
    ifc.consumption = keep.consumption;
    ifc.tcpIp = keep.tcpIp;
    ifc.enetLink = keep.enetLink;
  } else {
    ifc.identity = Identity_Inst_Allocate();
    ifc.router = Message_Router_Inst_Allocate();
    ifc.connManager = Conn_Manager_Inst_Allocate();
    ifc.production = Assembly_Inst_Allocate();
    ifc.consumption = Assembly_Inst_Allocate();
    ifc.tcpIp = TcpIp_Inst_Allocate();
    ifc.enetLink = Enet_Lnk_Inst_Allocate();
    if (!ifc.identity || !ifc.router || !ifc.connManager || !ifc.production || !ifc.consumption || !ifc.tcpIp ||
        !ifc.enetLink)
      return 1;
    uint16_t number = static_cast<uint16_t>(n + 1);
    const uint8_t* mac = tinyImage + 8 + 6 * (n & 1);
    CipIdentityInst* id = ifc.identity;
    id->instance = number;
    id->vendorId = EIP_VENDOR_ID;
    id->deviceType = 0;
    id->productCode = EIP_PRODUCT_CODE;
    id->majorRevision = 1;
    id->minorRevision = 0;
    id->status = 0;
    id->serialNumber = static_cast<uint32_t>(mac[2]) << 24 | mac[3] << 16 | mac[4] << 8 | mac[5];
    id->productName = Eip_Product_Name;
    Identity_Inst_Ready(id);
    ifc.connManager->instance = number;
    ifc.connManager->open = EipConnectionOpen;
    ifc.connManager->close = EipConnectionClose;
    Conn_Manager_Inst_Ready(ifc.connManager);
    ifc.router->instance = number;
    Message_Router_Class_Install(ifc.router, CIP_CLASS_IDENTITY, Identity_Service);
    Message_Router_Class_Install(ifc.router, CIP_CLASS_CONN_MANAGER, Conn_Manager_Service);
    Message_Router_Class_Install(ifc.router, CIP_CLASS_CONNECTION, Connection_Service);
    Message_Router_Class_Install(ifc.router, CIP_CLASS_ASSEMBLY, Assembly_Service);
    Message_Router_Class_Install(ifc.router, CIP_CLASS_TCPIP, TcpIp_Service);
    Message_Router_Class_Install(ifc.router, CIP_CLASS_ENET_LINK, Enet_Lnk_Service);
    Message_Router_Inst_Ready(ifc.router);
    ifc.production->instance = Eip_Production_Path[3];
    ifc.production->data = EipTxData;
    ifc.consumption->instance = Eip_Consumption_Path[3];
    ifc.consumption->data = EipRxData;
    Assembly_Inst_Ready(ifc.production);
    Assembly_Inst_Ready(ifc.consumption);
    ifc.tcpIp->instance = number;
    ifc.tcpIp->status = 1;
    ifc.tcpIp->capability = 0;
    ifc.tcpIp->linkPathSize = 2;
    ifc.tcpIp->linkPath = kLinkPath;
    TcpIp_Inst_Ready(ifc.tcpIp);
    ifc.enetLink->instance = number;
    ifc.enetLink->speed = kSpeed;
    ifc.enetLink->flags = kLinkFlags;
    std::memcpy(ifc.enetLink->mac, mac, 6);
    Enet_Lnk_Inst_Ready(ifc.enetLink);
  }
  for (auto& r : ifc.session) {
    r.socket.descriptor = -1;
    if (_nx_tcp_socket_create(ip, &r.socket, "eip server", 0, 0, 128, EIP_BUFF_SIZE, nullptr, EipTcpDisconnect) !=
        NX_SUCCESS)
      return 1;
  }
  return EipTcpSocketListen(ifc) == 0 ? 0u : 1u;
}

void Eip_DeInit(NxIpInstance* ip) {
  EipInterface& ifc = EipConnEth[ip->interfaceIndex & 3];
  for (auto& r : ifc.session)
    if (r.socket.name) EipTcpDisconnect(&r.socket);
  // The port goes with them, also when a client was there to the end.
  _nx_tcp_server_socket_unlisten(ip, EIP_PORT);
}

void Eip_Scan(int i) {
  i &= 3;
  EipInterface& ifc = EipConnEth[i];
  uint32_t production, consumption;
  bool fits = areaLengths(i, &production, &consumption);
  bool enabled = (Dpr_Configuration[i].protocolEnables & PE_EIP) && fits;
  if (enabled) exchangeRegisters(i, production, consumption);
  if (!ifc.ip) return;
  if (ifc.production) ifc.production->memberBits[0] = static_cast<uint16_t>(fits ? production * 8 : 0);
  if (ifc.consumption) ifc.consumption->memberBits[0] = static_cast<uint16_t>(fits ? consumption * 8 : 0);
  if (!enabled) {
    drainSessions(ifc);
    // The port goes on listening: a slot whose client left is put back.
    EipTcpSocketListen(ifc);
    return;
  }
  uint32_t now = _tx_time_get();
  EipKeepSessions(ifc, now);
  EipTcpSocketListen(ifc);
  for (auto& r : ifc.session) {
    if (r.socket.state != NX_TCP_ESTABLISHED) continue;
    // Messages left whole while the connection took no reply come first;
    // nothing more is read while one is left.
    if (wholeHeld(r)) {
      ifc.peer = r.socket.peerAddress;
      serveSession(ifc, r);
    }
    NxPacket* p;
    if (r.socket.state != NX_TCP_ESTABLISHED || wholeHeld(r) || !outputReady(r) ||
        _nx_tcp_socket_receive(&r.socket, &p, 0) != NX_SUCCESS) {
      if (r.socket.state == NX_TCP_ESTABLISHED && now - r.lastActivity > EIP_IDLE_MS) dropSession(r);
      continue;
    }
    ifc.peer = r.socket.peerAddress;
    r.lastActivity = now;
    uint32_t n = p->length;
    if (n > sizeof r.stream - r.held) n = static_cast<uint32_t>(sizeof r.stream - r.held);
    std::memcpy(r.stream + r.held, p->prepend, n);
    r.held += n;
    _nx_packet_release(p);
    serveSession(ifc, r);
    NX_FrameClockNote(&r.clock, r.held > 0 && !wholeHeld(r), now);
  }
  // A Forward Open served above stamped its slots with the clock of that
  // moment: an older reading would make them look stamped in the future, a
  // time-out long gone, and close the connection as it opens.
  now = _tx_time_get();
  for (auto& s : ifc.slot) {
    if (!s.conn) continue;
    if (s.conn->instanceType == CONN_EXPLICIT) {
      if (now - s.stamp > s.timeout) watchdog(s, now);
    } else if (!s.consuming) {
      // The first pass at or after the interval sends: the RPI rounded up to a pass.
      if (now - s.stamp >= s.interval) produce(ifc, s, production, now);
    } else {
      consume(ifc, s, consumption, now);
    }
  }
  ifc.status = static_cast<uint16_t>(ifc.explicitCount * 256 + ifc.ioCount);
}

int Eip_Conn_Cnt(int i) {
  int n = 0;
  for (auto& r : EipConnEth[i & 3].session)
    if (r.socket.state == NX_TCP_ESTABLISHED) ++n;
  return n;
}

void Eip_Reset() {
  for (auto& ifc : EipConnEth) {
    for (auto& r : ifc.session)
      if (r.socket.name) _nx_tcp_socket_delete(&r.socket);
    for (auto& s : ifc.slot)
      if (s.udp.name && s.udp.descriptor >= 0) _nx_udp_socket_delete(&s.udp);
    std::memset(&ifc, 0, sizeof ifc);
    for (auto& s : ifc.slot) s.udp.descriptor = -1;
  }
  std::memset(EipTxData, 0, sizeof EipTxData);
  std::memset(EipRxData, 0, sizeof EipRxData);
  EipSession = 0;
  g_pool = nullptr;
  Cip_Reset();
}
