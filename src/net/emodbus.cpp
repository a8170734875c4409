// Modbus TCP and UDP server.
#include "net/emodbus.h"

#include "core/base/modbus_fn.h"
#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "net/dpr.h"
#include "platform/platform.h"

#include <cstring>

ModbusEthServer ModbusConnEth[NX_INTERFACES];
uint8_t ModbusTxMsg[MODBUS_TX_SIZE];
uint8_t ModbusRxBuff[MODBUS_RX_SIZE];
NxPacketPool* ModbusPacketPoolPtr;

namespace {

constexpr uint8_t EX_FUNCTION = 1, EX_ADDRESS = 2, EX_VALUE = 3;
constexpr uint32_t kMaxRegisters = 128;  // answers that fit the answer buffer
constexpr uint32_t kMaxBits = 2056;
constexpr uint32_t kTcpChunk = 1024, kUdpChunk = 512;

struct Active {
  bool iec;
  uint16_t option, port;
  uint32_t inhibit;
  const uint32_t* map;
};


Active active(int i) {
  const DprConfiguration& c = Dpr_Configuration[i];
  if (PlcReg_IecBound()) return {true, c.modbusIecOption, c.modbusIecPort, c.modbusIecInhibitBit, c.modbusIecMap};
  return {false, c.modbusOption, c.modbusPort, c.modbusInhibitBit, nullptr};
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

int interfaceOf(const NxTcpSocket* s, int* slot) {
  for (int i = 0; i < NX_INTERFACES; ++i)
    for (int k = 0; k < MODBUS_CONNECTIONS; ++k)
      if (&ModbusConnEth[i].conn[k].socket == s) {
        if (slot) *slot = k;
        return i;
      }
  return -1;
}

void closeSlot(ModbusEthConn& c) {
  _nx_tcp_socket_disconnect(&c.socket, 0);
  _nx_tcp_server_socket_unaccept(&c.socket);
  c.pending = 0;
  c.cut = NxStreamFrame{};
  c.clock = NxFrameClock{};
  c.socket.ownerHeld = 0;
}

void ModbusDisconnect(NxTcpSocket* s) {
  int k = 0;
  int i = interfaceOf(s, &k);
  if (i >= 0) {
    closeSlot(ModbusConnEth[i].conn[k]);
    return;
  }
  _nx_tcp_socket_disconnect(s, 0);
  _nx_tcp_server_socket_unaccept(s);
}

void ModbusConnect(NxTcpSocket* s, uint32_t) {
  if (_nx_tcp_server_socket_accept(s, NX_NO_WAIT) != NX_IN_PROGRESS) {
    _nx_tcp_server_socket_unaccept(s);
    return;
  }
  int k = 0;
  int i = interfaceOf(s, &k);
  if (i >= 0) {
    ModbusConnEth[i].conn[k].lastActivity = _tx_time_get();
    ModbusConnEth[i].conn[k].pending = 0;
    ModbusConnEth[i].conn[k].cut = NxStreamFrame{};
    ModbusConnEth[i].conn[k].clock = NxFrameClock{};
    ModbusConnEth[i].conn[k].socket.ownerHeld = 0;
  }
}

int ModbusSocketListen(ModbusEthServer& sv, uint16_t port) {
  // One free slot listens at a time; the others wait closed.
  for (auto& c : sv.conn)
    if (c.socket.state == NX_TCP_LISTEN_STATE) return 0;
  for (auto& c : sv.conn) {
    if (c.socket.state != NX_TCP_CLOSED) continue;
    if (!sv.open) {
      if (_nx_tcp_server_socket_listen(sv.ip, port, &c.socket, 5, ModbusConnect) == NX_SUCCESS) {
        sv.open = 1;
        sv.port = port;
        return 0;
      }
      continue;
    }
    unsigned r = _nx_tcp_server_socket_relisten(sv.ip, sv.port, &c.socket);
    if (r == NX_SUCCESS) return 0;
    if (r == NX_ALREADY_BOUND) _nx_tcp_server_socket_unaccept(&c.socket);
  }
  return 1;
}

// Sends the first n bytes of ModbusTxMsg to slot k (or the UDP peer).
int ModbusSendResponse(ModbusEthServer& sv, int k, uint32_t n, bool udp, uint32_t peer, uint32_t peerPort) {
  uint32_t chunk = udp ? kUdpChunk : kTcpChunk;
  for (uint32_t off = 0; off < n; off += chunk) {
    uint32_t len = n - off < chunk ? n - off : chunk;
    NxPacket* p;
    if (_nx_packet_allocate(ModbusPacketPoolPtr, &p, 0, 0) != NX_SUCCESS) return 1;
    if (_nx_packet_data_append(p, ModbusTxMsg + off, len, ModbusPacketPoolPtr, 0) != NX_SUCCESS) {
      _nx_packet_release(p);
      return 1;
    }
    unsigned r = udp ? _nx_udp_socket_send(&sv.udp, p, peer, peerPort) : _nx_tcp_socket_send(&sv.conn[k].socket, p, 0);
    if (r != NX_SUCCESS) return 1;
  }
  return 0;
}

int ModbusException(ModbusEthServer& sv, int k, uint8_t code, bool udp) {
  std::memset(ModbusTxMsg, 0, sizeof ModbusTxMsg);
  std::memcpy(ModbusTxMsg, ModbusRxBuff, 2);
  putBe16(ModbusTxMsg + 4, 3);
  ModbusTxMsg[6] = ModbusRxBuff[6];
  ModbusTxMsg[7] = static_cast<uint8_t>(ModbusRxBuff[7] | 0x80);
  ModbusTxMsg[8] = code;
  return ModbusSendResponse(sv, k, 9, udp, sv.peerAddress, sv.peerPort);
}

// IEC window map: 0 refused.
// The window of each object kind: holding registers, input registers, coils,
// discrete inputs.
int windowOf(MbObjects objects) {
  switch (objects) {
    case MB_HOLDING_REGISTERS: return 0;
    case MB_INPUT_REGISTERS: return 1;
    case MB_COILS: return 2;
    case MB_DISCRETE_INPUTS: case MB_NO_OBJECTS: return 3;
  }
  return 3;
}

uint32_t T5_ModbusMap(const uint32_t* map, MbFn fn, uint32_t start, uint32_t quantity) {
  const MbFnInfo& f = MbFn_Info(fn);
  int w = windowOf(f.objects);
  uint32_t base = map[w], size = map[4 + w];
  if (start >= size) return 0;
  if (!f.single && quantity > size - start) return 0;
  if (w >= 2) return base + start;
  base |= 0xC0000000u;
  uint32_t area = (base >> 26) & 7;
  if (area == 1 || area == 2 || (base & 0x20000000u)) return base + start;
  return 0;
}

}  // namespace

uint32_t ModbusMapToken(int function, uint32_t a, uint32_t quantity) {
  MbFn fn;
  if (!MbFn_Of(function, &fn)) return 0;
  switch (MbFn_Info(fn).objects) {
    case MB_COILS:
      if (a < 3000) return 10240 + a < T_token ? 10240 + a : 0;
      if (a < 6000) return M_token + (a - 3000);
      if (a < 9000) return T_token + (a - 6000) < M_token ? T_token + (a - 6000) : 0;
      if (a < 9256) return a - 7720;
      return 0;
    case MB_DISCRETE_INPUTS:
      if (a < 2048) return 8192 + a;
      if (a >= 3000 && a < 3256) return a - 1976;
      if (a >= 3999 && a < 4256) return a - 2464;
      if (a >= 5000 && a < 5256) return a - 3208;
      return 0;
    case MB_HOLDING_REGISTERS:
      if (a < 512) return 0x6000 + 16 * a;
      if (a < 3000) return a + quantity <= 3000 ? 0x6000 + 16 * a : 0;
      if (a < 6000) return 16 * a - 15232;
      if (a < 6032) return 16 * a - 93440;
      if (a >= 10000 && a < 20240) return 16 * a - 127232;
      return 0;
    case MB_INPUT_REGISTERS:
      if (a < 512) return 0x4000 + 16 * a;
      if (a >= 3000 && a < 3032) return 16 * a - 45952;
      if (a >= 4000 && a < 4192) return 16 * a - 60928;
      return 0;
    case MB_NO_OBJECTS:
      return 0;
  }
  return 0;
}

unsigned Modbus_Init(NxIpInstance* ip, NxPacketPool* pool) {
  ModbusPacketPoolPtr = pool;
  int i = static_cast<int>(ip->interfaceIndex & 3);
  ModbusEthServer& sv = ModbusConnEth[i];
  for (auto& c : sv.conn)
    if (c.socket.name) _nx_tcp_socket_delete(&c.socket);
  if (sv.udp.name) _nx_udp_socket_delete(&sv.udp);
  std::memset(&sv, 0, sizeof sv);
  sv.ip = ip;
  sv.udp.descriptor = -1;
  for (auto& c : sv.conn) {
    c.socket.descriptor = -1;
    _nx_tcp_socket_create(ip, &c.socket, "modbus server", 0, 0, 128, 1024, nullptr, ModbusDisconnect);
  }
  Active a = active(i);
  if (a.option == 0) return ModbusSocketListen(sv, a.port) == 0 ? 0u : 1u;
  return 0;
}

void Modbus_DeInit(NxIpInstance* ip) {
  int i = static_cast<int>(ip->interfaceIndex & 3);
  if (i == 0) return;
  ModbusEthServer& sv = ModbusConnEth[i];
  for (auto& c : sv.conn)
    if (c.socket.name) ModbusDisconnect(&c.socket);
  // The port goes with them, also when a client was there to the end.
  if (sv.open) _nx_tcp_server_socket_unlisten(ip, sv.port);
}

void Modbus_Stop(int i) {
  ModbusEthServer& sv = ModbusConnEth[i & 3];
  // What is open is stopped, whichever transport the configuration names
  // now: a change from TCP to UDP lets the TCP clients go and gives up the
  // listening port, one from UDP to TCP gives up the UDP port.
  const bool udpOpen = sv.udp.name && sv.udp.descriptor >= 0;
  NxPacket* p;
  for (auto& c : sv.conn) {
    if (c.socket.state == NX_TCP_ESTABLISHED)
      while (_nx_tcp_socket_receive(&c.socket, &p, 0) == NX_SUCCESS) _nx_packet_release(p);
    closeSlot(c);
  }
  if (sv.udp.bound) {
    while (_nx_udp_socket_receive(&sv.udp, &p, 0) == NX_SUCCESS) _nx_packet_release(p);
  }
  if (udpOpen) {
    _nx_udp_socket_unbind(&sv.udp);
    _nx_udp_socket_delete(&sv.udp);
  }
  if (sv.open && !udpOpen) _nx_tcp_server_socket_unlisten(sv.ip, sv.port);
  sv.open = 0;
}

int Modbus_Conn_Cnt(int i) {
  if (active(i & 3).option != 0) return 1;
  int n = 0;
  for (auto& c : ModbusConnEth[i & 3].conn)
    if (c.socket.state == NX_TCP_ESTABLISHED) ++n;
  return n;
}

namespace {

// Answers a pending read of slot k from the registers as they are now.
bool answerRead(ModbusEthServer& sv, int k, bool udp) {
  ModbusEthConn& c = sv.conn[k];
  std::memset(ModbusTxMsg, 0, sizeof ModbusTxMsg);
  putBe16(ModbusTxMsg, c.transaction);
  ModbusTxMsg[6] = c.unit;
  ModbusTxMsg[7] = c.function;
  uint32_t bytes;
  uint8_t* data = ModbusTxMsg + 9;
  MbFn fn = MbFn::READ_HOLDING_REGISTERS;
  MbFn_Of(c.function, &fn);
  if (MbFn_Bits(fn)) {
    bytes = (c.bits + 7) / 8;
    Dpr_Data_Block(c.address, c.bits, data, 0, 1);
  } else {
    bytes = c.bits / 8;
    Dpr_Data_Block(c.address, c.bits, data, 0, 1);
    for (uint32_t w = 0; w + 1 < bytes; w += 2) {
      uint8_t t = data[w];
      data[w] = data[w + 1];
      data[w + 1] = t;
    }
  }
  ModbusTxMsg[8] = static_cast<uint8_t>(bytes);
  putBe16(ModbusTxMsg + 4, static_cast<uint16_t>(bytes + 3));
  return ModbusSendResponse(sv, k, bytes + 9, udp, c.peerAddress, c.peerPort) == 0;
}

// Carries out the request in ModbusRxBuff for slot k; true when it was a
// read and is answered.
// The functions this server carries out.
bool served(MbFn fn) {
  using enum MbFn;
  switch (fn) {
    case READ_COILS: case READ_DISCRETE_INPUTS: case READ_HOLDING_REGISTERS: case READ_INPUT_REGISTERS:
    case WRITE_SINGLE_COIL: case WRITE_SINGLE_REGISTER: case READ_EXCEPTION_STATUS: case WRITE_MULTIPLE_COILS:
    case WRITE_MULTIPLE_REGISTERS:
      return true;
    case DIAGNOSTICS: case REPORT_SERVER_ID: case MASK_WRITE_REGISTER: case READ_WRITE_MULTIPLE_REGISTERS:
    case ENCAPSULATED_INTERFACE: case IDENTIFICATION_BYTE: case SIXTEEN_SIX_BYTE_VALUES:
      return false;
  }
  return false;
}

bool execute(int i, ModbusEthServer& sv, int k, uint32_t received, bool udp) {
  using enum MbFn;
  ModbusEthConn& c = sv.conn[k];
  Active a = active(i);
  MbFn fn;
  // Bytes of the request after the function code, within the MBAP length.
  uint32_t body = received - 8;
  const uint8_t* q = ModbusRxBuff + 8;
  if (!MbFn_Of(ModbusRxBuff[7], &fn) || !served(fn)) {
    ModbusException(sv, k, EX_FUNCTION, udp);
    return false;
  }
  const MbFnInfo& f = MbFn_Info(fn);
  if (fn == READ_EXCEPTION_STATUS) {
    std::memset(ModbusTxMsg, 0, sizeof ModbusTxMsg);
    std::memcpy(ModbusTxMsg, ModbusRxBuff, 2);
    putBe16(ModbusTxMsg + 4, 3);
    ModbusTxMsg[6] = ModbusRxBuff[6];
    ModbusTxMsg[7] = 7;
    ModbusSendResponse(sv, k, 9, udp, sv.peerAddress, sv.peerPort);
    return false;
  }
  if (body < 4) {
    ModbusException(sv, k, EX_VALUE, udp);
    return false;
  }
  uint32_t start = be16(q), quantity = be16(q + 2);
  bool isRead = f.access == MB_READ;
  if (!isRead) {
    uint8_t inhibit = 0;
    uint32_t bit = a.inhibit;
    if (a.iec && (bit >> 30) != 3) bit = Dpr_Configuration[i].modbusInhibitBit;
    if (bit && PlcReg_Get(&inhibit, bit, 1) && (inhibit & 1)) {
      ModbusException(sv, k, EX_FUNCTION, udp);
      return false;
    }
  }
  if (f.single) quantity = 1;
  uint32_t bits = MbFn_Bits(fn) ? quantity : 16 * quantity;
  // Quantities the answer buffer or the received data cannot carry.
  if (quantity == 0 || (isRead && quantity > (MbFn_Bits(fn) ? kMaxBits : kMaxRegisters))) {
    ModbusException(sv, k, EX_VALUE, udp);
    return false;
  }
  if (!isRead && !f.single) {
    uint32_t need = MbFn_Bits(fn) ? (quantity + 7) / 8 : 2 * quantity;
    if (body < 5 || need > body - 5) {
      ModbusException(sv, k, EX_VALUE, udp);
      return false;
    }
  }
  uint32_t address = a.iec ? T5_ModbusMap(a.map, fn, start, quantity) : ModbusMapToken(static_cast<int>(MbFn_Code(fn)), start, quantity);
  uint32_t req[2] = {address, bits};
  if (address == 0 || EtnValidateReq(req) != 0 || (a.iec && !PlcReg_Ptr(address, bits))) {
    ModbusException(sv, k, EX_ADDRESS, udp);
    return false;
  }
  if (isRead) {
    c.address = address;
    c.bits = bits;
    c.transaction = be16(ModbusRxBuff);
    c.function = static_cast<uint8_t>(MbFn_Code(fn));
    c.unit = ModbusRxBuff[6];
    c.pending = 1;
    c.queueMask = static_cast<uint8_t>(Dpr_Add_Req(0));
    c.peerAddress = sv.peerAddress;
    c.peerPort = sv.peerPort;
    // With the register queue clear the read is answered at once, from the
    // registers as this pass left them; otherwise (or when the send fails)
    // the answer phase of the next pass answers it, with no wait before it.
    if (!(Dpr_Chk_Rd_Pending() & 1) && answerRead(sv, k, udp)) {
      c.pending = 0;
      return true;
    }
    PLAT_LoopDeadlineUs(0);
    return false;
  }
  int refused = 0;
  uint8_t value[2];
  switch (fn) {
    case WRITE_SINGLE_COIL:
      value[0] = static_cast<uint8_t>(q[2] & 1);
      refused = Dpr_Data_Block(address, 1, value, 1, 1);
      break;
    case WRITE_SINGLE_REGISTER:
      value[0] = q[3];
      value[1] = q[2];
      refused = Dpr_Data_Block(address, 16, value, 1, 1);
      break;
    case WRITE_MULTIPLE_COILS:
      refused = Dpr_Data_Block(address, bits, const_cast<uint8_t*>(q + 5), 1, 1);
      break;
    case READ_COILS: case READ_DISCRETE_INPUTS: case READ_HOLDING_REGISTERS: case READ_INPUT_REGISTERS:
    case READ_EXCEPTION_STATUS: case DIAGNOSTICS: case REPORT_SERVER_ID: case MASK_WRITE_REGISTER:
    case READ_WRITE_MULTIPLE_REGISTERS: case ENCAPSULATED_INTERFACE: case IDENTIFICATION_BYTE:
    case SIXTEEN_SIX_BYTE_VALUES: case WRITE_MULTIPLE_REGISTERS: {
      uint8_t* w = const_cast<uint8_t*>(q + 5);
      for (uint32_t n = 0; n < quantity; ++n) {
        uint8_t t = w[2 * n];
        w[2 * n] = w[2 * n + 1];
        w[2 * n + 1] = t;
      }
      refused = Dpr_Data_Block(address, bits, w, 1, 1);
      break;
    }
  }
  if (refused) {
    ModbusException(sv, k, EX_ADDRESS, udp);
    return false;
  }
  Dpr_Add_Req(0);
  std::memset(ModbusTxMsg, 0, sizeof ModbusTxMsg);
  std::memcpy(ModbusTxMsg, ModbusRxBuff, 2);
  putBe16(ModbusTxMsg + 4, 6);
  ModbusTxMsg[6] = ModbusRxBuff[6];
  ModbusTxMsg[7] = static_cast<uint8_t>(MbFn_Code(fn));
  std::memcpy(ModbusTxMsg + 8, q, 2);
  if (fn == WRITE_SINGLE_COIL) {
    ModbusTxMsg[10] = q[2];
    ModbusTxMsg[11] = 0;
  } else {
    std::memcpy(ModbusTxMsg + 10, q + 2, 2);
  }
  ModbusSendResponse(sv, k, 12, udp, sv.peerAddress, sv.peerPort);
  return false;
}

uint32_t frameLength(const uint8_t* header) { return 6u + be16(header + 4); }

// Whether the connection takes an answer whole now: nothing of an earlier
// one waits and the last look found room. Until then requests wait in the
// slot's buffer and the stream, so a client that reads its answers late
// loses none (a write's answer is never sent again).
bool outputReady(const ModbusEthConn& c) { return !c.socket.tail && c.socket.writable; }

// Whether slot c holds a whole request not taken yet.
bool requestHeld(const ModbusEthConn& c) {
  return !c.cut.skip && c.cut.have >= 6 && c.cut.have >= frameLength(c.frame);
}

// Reads what slot c's stream holds, as far as its buffer has room, in one
// receive; the part of an oversized request still coming is passed over.
// False when nothing came.
bool receiveInto(ModbusEthConn& c, uint32_t now) {
  NxPacket* p;
  if (NX_TcpReceive(&c.socket, &p, sizeof c.frame - c.cut.have) != NX_SUCCESS) return false;
  const uint32_t n = p->length, passed = n < c.cut.skip ? n : c.cut.skip;
  c.cut.skip -= passed;
  std::memcpy(c.frame + c.cut.have, p->prepend + passed, n - passed);
  c.cut.have += n - passed;
  c.cut.received += n;
  c.lastActivity = now;
  _nx_packet_release(p);
  return true;
}

// TCP: the next request of slot c's stream in ModbusRxBuff; its bytes, or 0
// while it is not in yet or when it is dropped (shorter than a function
// code, or longer than the request buffer). With `receive` the connection is
// read once first, unless a whole request is held already; requests that
// came with it stay in the slot's buffer for the next takes.
uint32_t takeStreamRequest(ModbusEthConn& c, uint32_t now, bool receive) {
  NxStreamFrame& f = c.cut;
  if (receive && !requestHeld(c)) receiveInto(c, now);
  if (f.skip || f.have < 6) return 0;
  uint32_t n = frameLength(c.frame);
  if (n > sizeof c.frame) {
    // Longer than any request: what is in is part of it, the rest is passed
    // over as it comes, unanswered.
    f.skip = n - f.have;
    f.have = 0;
    return 0;
  }
  if (f.have < n) return 0;
  bool usable = n >= 8;
  if (usable) std::memcpy(ModbusRxBuff, c.frame, n);
  f.have -= n;
  std::memmove(c.frame, c.frame + n, f.have);
  // A whole request left in the buffer: no bytes in the socket wake the
  // loop for it, so the next pass comes without a wait.
  if (requestHeld(c)) PLAT_LoopDeadlineUs(0);
  return usable ? n : 0;
}

// Frees the slots that the checks every TCP server keeps close: requests
// begun and not finished in time, hang-ups, and (a client waiting) one
// connection that gives way.
void ModbusKeepSlots(ModbusEthServer& sv, uint32_t now) {
  if (!sv.open || !NX_TcpSlotsMayClose(sv.conn, &ModbusEthConn::socket, &ModbusEthConn::clock)) return;
  NxSlotUse use[MODBUS_CONNECTIONS];
  for (int k = 0; k < MODBUS_CONNECTIONS; ++k) {
    const ModbusEthConn& c = sv.conn[k];
    use[k] = {const_cast<NxTcpSocket*>(&c.socket), c.lastActivity, c.clock, c.pending || requestHeld(c)};
  }
  int close[MODBUS_CONNECTIONS];
  int n = NX_TcpSlotsToClose(sv.ip, sv.port, use, MODBUS_CONNECTIONS, now, close);
  for (int j = 0; j < n; ++j) closeSlot(sv.conn[close[j]]);
}

// UDP: takes one received datagram into ModbusRxBuff; the request's bytes
// within the MBAP length, or 0 when it is dropped.
uint32_t takeRequest(NxPacket* p) {
  uint32_t n = p->length < MODBUS_RX_SIZE ? p->length : MODBUS_RX_SIZE;
  std::memcpy(ModbusRxBuff, p->prepend, n);
  _nx_packet_release(p);
  if (n <= 5) return 0;
  uint32_t length = be16(ModbusRxBuff + 4);
  if (n - 6 < length || length < 2) return 0;
  return 6 + length;
}

}  // namespace

void Modbus_Scan(int i) {
  i &= 3;
  ModbusEthServer& sv = ModbusConnEth[i];
  if (!sv.ip) return;
  Active a = active(i);
  bool udp = a.option != 0;
  if (Dpr_Word(DPR_RUN_CONFIGURED) == 0) {
    if (sv.open) {
      if (!udp) {
        Modbus_Stop(i);
      } else {
        sv.open = 0;
        if (sv.udp.name && sv.udp.descriptor >= 0) {
          _nx_udp_socket_unbind(&sv.udp);
          _nx_udp_socket_delete(&sv.udp);
        }
      }
    }
    return;
  }
  if (udp && !sv.open) {
    if (_nx_udp_socket_create(sv.ip, &sv.udp, "modbus udp server", 0, 0, 128, 5) == NX_SUCCESS &&
        _nx_udp_socket_bind(&sv.udp, a.port, 0) == NX_SUCCESS) {
      sv.port = a.port;
      sv.open = 1;
    } else {
      _nx_udp_socket_delete(&sv.udp);
    }
  }
  NxPacket* p;
  if (!udp && !(Dpr_Configuration[i].protocolEnables & PE_MODBUS)) {
    for (auto& c : sv.conn)
      if (c.socket.state == NX_TCP_ESTABLISHED) {
        while (_nx_tcp_socket_receive(&c.socket, &p, 0) == NX_SUCCESS) _nx_packet_release(p);
        c.cut = NxStreamFrame{};  // a request cut by the drain is not taken up again
        c.socket.ownerHeld = 0;
      }
    return;
  }
  // One clock reading serves the pass's slot keeping and requests.
  const uint32_t now = _tx_time_get();
  if (!udp) {
    ModbusKeepSlots(sv, now);
    ModbusSocketListen(sv, a.port);
  }
  int slots = udp ? 1 : MODBUS_CONNECTIONS;
  for (int k = 0; k < slots; ++k) {
    ModbusEthConn& c = sv.conn[k];
    if (!c.pending || (Dpr_Chk_Rd_Pending() & 1)) continue;
    if (!udp && c.socket.state != NX_TCP_ESTABLISHED) continue;
    if (udp && !sv.open) continue;
    if (answerRead(sv, k, udp)) {
      c.pending = 0;
      c.lastActivity = _tx_time_get();
    }
  }
  for (int k = 0; k < slots; ++k) {
    ModbusEthConn& c = sv.conn[k];
    if (udp) {
      if (!sv.open) break;
      if (_nx_udp_socket_receive_port_detail(&sv.udp, &p, &sv.peerAddress, &sv.peerPort) != NX_SUCCESS) continue;
      c.lastActivity = now;
      uint32_t n = takeRequest(p);
      if (n >= 8) execute(i, sv, k, n, udp);
      continue;
    }
    if (c.socket.state != NX_TCP_ESTABLISHED) continue;
    // A read not answered yet, or an answer the connection has not taken
    // yet, holds the requests behind it in the stream, so every request is
    // answered, in order.
    uint32_t n = !c.pending && outputReady(c) ? takeStreamRequest(c, now, true) : 0;
    if (n) {
      // The request behind a read answered at once is taken in the same
      // pass when it came with it, as it would be behind a read answered by
      // the answer phase.
      if (execute(i, sv, k, n, udp) && c.socket.state == NX_TCP_ESTABLISHED && outputReady(c) &&
          (n = takeStreamRequest(c, now, false)))
        execute(i, sv, k, n, udp);
    }
    NX_FrameClockNote(&c.clock, c.cut.skip || (c.cut.have && !requestHeld(c)), now);
    if (!n && now - c.lastActivity > MODBUS_IDLE_MS) closeSlot(c);
    // Whole requests held in the buffer are carried out before a hang-up
    // behind them counts.
    c.socket.ownerHeld = requestHeld(c) ? 1 : 0;
  }
}

void Modbus_Reset() {
  for (ModbusEthServer& sv : ModbusConnEth) {
    for (auto& c : sv.conn)
      if (c.socket.name) _nx_tcp_socket_delete(&c.socket);
    if (sv.udp.name) _nx_udp_socket_delete(&sv.udp);
    std::memset(&sv, 0, sizeof sv);
    sv.udp.descriptor = -1;
  }
  ModbusPacketPoolPtr = nullptr;
}
