// Ethernet I/O scanner.
#include "net/etnio.h"

#include "core/base/bytes.h"
#include "core/base/modbus_fn.h"
#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "net/bootp.h"
#include "net/dpr.h"
#include "net/enet.h"

#include <cstdio>
#include <cstring>

// Polls Modbus TCP I/O heads for each interface, reading their discrete inputs into controller
// registers and writing output registers to their coils. EtnIo_Init must come first, because
// EtnIo_Scan does nothing but the BootP scan until the block has its IP instance. On each pass
// EtnIo_Scan reloads a changed configuration, picks the nodes to start, close or restart, then
// moves each configured node on through runNode. A node sends one request at a time and waits for
// its answer, which is matched by transaction number before its data reach the registers.
// Connection states, configuration and the transaction counter live in this array, one block per
// interface.
EtnIoBlock EtnIOConnState[NX_INTERFACES];
NxPacketPool* pEtnIoPacketPoolPtr;

namespace {

// findRecord stops after this many records even if more bytes follow.
constexpr int kRecordsWalked = 38;
constexpr uint32_t kRegLow = 0x400, kRegHigh = 0x10030FFFu;
constexpr uint32_t kNodeBase = 16, kNodeSize = 192, kModuleBase = 64, kModuleSize = 16;
constexpr uint16_t kListAddress = 256;
// Offsets of the first data byte, counted from the start of the frame. A read answer has 6 header
// bytes, unit, function and byte count before it, so 9; a coil write has 6 header bytes, unit,
// function, address, quantity and byte count, so 13.
constexpr uint32_t kInputOffset = 9, kOutputOffset = 13;
constexpr uint32_t kAnswerMax = 300;
constexpr uint32_t kSharedConfigLength = 76;
enum RegKind { kAi = 0, kAo = 1, kDi = 2, kDo = 3 };

// Only the bytes up to and including the length field. The unit byte after them is already counted
// by that length, so a length of 6 means a 12-byte frame.
constexpr uint32_t kMbapHeader = 6;

char g_names[NX_INTERFACES][ETNIO_NODES][24];
// Zero-padded copy of each interface's record; the block's record pointer points here, not into
// the configuration memory.
uint8_t g_record[NX_INTERFACES][ETNIO_RECORD_SIZE];

// Each node's answer as it gathers from the connection's byte stream: an
// answer split over segments is taken once whole, and answers that arrive
// together are taken one by one.
struct AnswerCut {
  NxStreamFrame cut;
  uint8_t frame[kAnswerMax];
};
AnswerCut g_cut[NX_INTERFACES][ETNIO_NODES];

// Whole length of a Modbus TCP frame from its header.
uint32_t mbapLength(const uint8_t* h) { return kMbapHeader + (static_cast<uint32_t>(h[4]) << 8 | h[5]); }

bool plainRegister(uint32_t a) { return a >= kRegLow && a <= kRegHigh; }

// An address a head can have: not 0, not broadcast, not multicast.
bool headAddress(uint32_t a) { return a != 0 && a != 0xFFFFFFFFu && (a >> 28) != 0xE; }

// The word of byte pair j of a module's registers.
uint32_t wordAddress(uint32_t base, uint32_t j) {
  // j counts bytes. With IEC binding and both top bits set, an address counts words, otherwise
  // eight addresses make a byte: j = 4 gives base + 2 in the first case and base + 32 in the
  // second.
  if (PlcReg_IecBound() && (base >> 30) == 3) return base + j / 2;
  return base + 8 * j;
}

// An IEC base variable of the 8-bit area: each word of the module's data is
// sixteen BOOLs, from variable base + 8 j for byte pair j.
bool boolBase(uint32_t base) {
  uint32_t area = (base >> 26) & 7;
  return PlcReg_IecBound() && (base >> 30) == 3 && !(base & (1u << 29)) && (area == 0 || area == 6);
}

// The sixteen BOOLs of byte pair j; null when the variable's area ends before them.
uint8_t* boolsAt(uint32_t base, uint32_t j) {
  // The low 20 bits number the variable. A sum beyond them would carry into the area bits and name
  // a variable of another area: 0xFFFF8 with j = 2 would become 0x100008, so it yields null.
  if ((base & 0xFFFFFu) + 8 * j > 0xFFFFFu) return nullptr;
  uint32_t a = base + 8 * j;
  uint8_t* p = PlcReg_IecAddress(a, nullptr);
  return p && PlcReg_IecRoom(a) >= 16 ? p : nullptr;
}

uint16_t getWord(uint32_t base, uint32_t j) {
  if (!boolBase(base)) return Dpr_Get_W_Data(wordAddress(base, j));
  // Stays zero when the BOOLs do not fit in their area, so such a word reads as 0; setWord drops
  // the write in the same case.
  uint8_t b[2] = {0, 0};
  if (const uint8_t* p = boolsAt(base, j)) Corvane_Byte_To_Bit(p, b, 16);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

void setWord(uint32_t base, uint32_t j, uint16_t w) {
  if (!boolBase(base)) {
    Dpr_Set_W_Data(wordAddress(base, j), w);
    return;
  }
  uint8_t b[2] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)};
  if (uint8_t* p = boolsAt(base, j)) Corvane_Bit_To_Byte(b, p, 16);
}

void setStatus(EtnIoBlock& b, int k, int16_t value) {
  uint32_t reg = b.cfg[k].statusReg;
  // Without IEC binding, a status register outside the plain range, 0 included, means that no
  // status is written. With binding the address goes on unchecked by this file.
  if (plainRegister(reg) || PlcReg_IecBound()) Dpr_Set_W_Data(reg, static_cast<uint16_t>(value));
}

// The scanner record of interface i, copied zero-padded; its byte count or -1.
int findRecord(int i) {
  const uint8_t* p = io_config_bl + NV_HDR;
  uint32_t len = NvHdr_Length(io_config_bl);
  if (len > NV_IOCONFIG_SIZE - NV_HDR) len = NV_IOCONFIG_SIZE - NV_HDR;
  const uint8_t* end = p + len;
  int want = i;
  // With this length in the second configuration, interface 0 has no scanner and the other
  // interfaces take the first scanner record. Otherwise interface 0 takes the first record,
  // interface 1 the second, and 2 and 3 have none.
  if (Dpr_Configuration[1].configLength == kSharedConfigLength) {
    if (i == 0) return -1;
    want = 0;
  }
  if (want > 1) return -1;
  int seen = 0;
  for (int n = 0; n < kRecordsWalked && end - p >= 4; ++n) {
    uint16_t id = UTIL_GetWord(p), size = UTIL_GetWord(p + 2);
    if (size == 0xFFFF) break;
    const uint8_t* data = p + 4;
    // The id is tested first, so seen counts scanner records only.
    if (id == ETNIO_RECORD_ID && seen++ == want) {
      uint32_t have = static_cast<uint32_t>(end - data);
      // A record that claims more bytes than remain is cut to what is there, then to the size of
      // the copy.
      uint32_t n2 = size < have ? size : have;
      if (n2 > ETNIO_RECORD_SIZE) n2 = ETNIO_RECORD_SIZE;
      std::memset(g_record[i], 0, ETNIO_RECORD_SIZE);
      std::memcpy(g_record[i], data, n2);
      return static_cast<int>(n2);
    }
    // Records start on 4-byte steps: a size of 5 takes 8 bytes. A damaged size may carry p past
    // the end; the signed difference in the loop condition is then negative and ends the walk.
    p = data + ((size + 3u) & ~3u);
  }
  return -1;
}

// Turns the copied record into node and module tables. False for a wrong magic, too many nodes or
// modules, or an unknown module type; the tables may then be partly filled, so the caller sets the
// node count to 0.
bool parseRecord(int i, EtnIoBlock& b) {
  const uint8_t* r = g_record[i];
  std::memset(b.cfg, 0, sizeof b.cfg);
  b.nodeCount = 0;
  BootPClear(i);
  if (UTIL_GetWord(r) != ETNIO_MAGIC) return false;
  uint16_t count = UTIL_GetWord(r + 4);
  if (count > ETNIO_NODES) return false;
  // Next free register of each kind, in RegKind order, carried from node to node. Without IEC
  // binding, a node whose base is not a plain register goes on where the node before it ended.
  uint32_t running[4] = {0, 0, 0, 0};
  for (uint16_t n = 0; n < count; ++n) {
    const uint8_t* nd = r + kNodeBase + kNodeSize * n;
    EtnIoNodeCfg& c = b.cfg[n];
    c.address = UTIL_GetDword(nd);
    c.statusReg = UTIL_GetDword(nd + 4);
    std::memcpy(c.mac, nd + 8, 6);
    uint32_t base[4];
    for (int k = 0; k < 4; ++k) {
      base[k] = UTIL_GetDword(nd + 32 + 4 * k);
      if (!PlcReg_IecBound() && !plainRegister(base[k])) base[k] = running[k];
    }
    c.modules = UTIL_GetWord(nd + 52);
    if (c.modules > ETNIO_MODULES) return false;
    uint16_t inOff = kInputOffset, outOff = kOutputOffset;
    for (uint16_t m = 0; m < c.modules; ++m) {
      const uint8_t* md = nd + kModuleBase + kModuleSize * m;
      EtnIoModule& mod = c.module[m];
      mod.ident = UTIL_GetDword(md);
      mod.type = UTIL_GetWord(md + 4);
      if (!EtnIo_ModuleBytes(mod.type, &mod.inBytes, &mod.outBytes)) return false;
      bool analogue = mod.type >= 11;
      int inKind = analogue ? kAi : kDi, outKind = analogue ? kAo : kDo;
      mod.inReg = base[inKind];
      mod.outReg = base[outKind];
      // Registers advance by whole words.
      if (mod.inBytes) base[inKind] += 8u * ((mod.inBytes + 1u) & ~1u);
      // An odd byte count is rounded up: one output byte moves the register base by 16. The
      // offsets below move by the true count, since the frame packs the modules' bytes without
      // gaps.
      if (mod.outBytes) base[outKind] += 8u * ((mod.outBytes + 1u) & ~1u);
      mod.inOffset = inOff;
      mod.outOffset = outOff;
      inOff = static_cast<uint16_t>(inOff + mod.inBytes);
      outOff = static_cast<uint16_t>(outOff + mod.outBytes);
      c.inBytes = static_cast<uint16_t>(c.inBytes + mod.inBytes);
      c.outBytes = static_cast<uint16_t>(c.outBytes + mod.outBytes);
    }
    for (int k = 0; k < 4; ++k) running[k] = base[k];
  }
  // A second loop, so that BootP learns the nodes only after the whole record has passed; a bad
  // record leaves its list empty instead of half filled.
  for (uint16_t n = 0; n < count; ++n) {
    BootPConfig(b.cfg[n].mac, b.cfg[n].address, n + 1, i);
    b.node[n].flags = ETNIO_CONFIGURED;
    b.node[n].port = ETNIO_MODBUS_PORT;
    b.node[n].address = b.cfg[n].address;
  }
  b.nodeCount = count;
  return true;
}

// Also the disconnect callback given to each socket in EtnIo_Init. It gets only the socket, so the
// node is found by comparing addresses. The state is left alone: the next EtnIo_Scan sees the
// cleared flag and starts the node over.
void EtnIoDisconnect(NxTcpSocket* s) {
  _nx_tcp_socket_disconnect(s, 0);
  for (auto& b : EtnIOConnState)
    for (auto& n : b.node)
      if (&n.socket == s) n.flags &= static_cast<uint8_t>(~ETNIO_CONNECTED);
}

void putBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Output bytes of the node, module by module, from its output registers.
void readOutputs(const EtnIoNodeCfg& c, uint8_t* out) {
  uint32_t at = 0;
  for (uint16_t m = 0; m < c.modules; ++m) {
    const EtnIoModule& mod = c.module[m];
    for (uint32_t j = 0; j < mod.outBytes; j += 2) {
      uint16_t w = getWord(mod.outReg, j);
      out[at + j] = static_cast<uint8_t>(w);
      // The last word of an odd module has no place for its high byte, which would land one past
      // the module's bytes.
      if (j + 1 < mod.outBytes) out[at + j + 1] = static_cast<uint8_t>(w >> 8);
    }
    at += mod.outBytes;
  }
}

// Builds the frame in the node's request buffer and sends it without waiting. Returns 1 once the
// socket has accepted it, otherwise a status code for the status register.
int EtnIoModTcpTxPacket(EtnIoBlock& b, int k, uint8_t function, bool configuration) {
  EtnIoNode& nd = b.node[k];
  EtnIoNodeCfg& c = b.cfg[k];
  uint8_t* q = nd.request;
  uint32_t n;
  putBe16(q, b.transaction);
  putBe16(q + 2, 0);
  q[6] = ETNIO_UNIT;
  q[7] = function;
  using enum MbFn;
  if (function == MbFn_Code(WRITE_MULTIPLE_REGISTERS) && configuration) {
    putBe16(q + 8, kListAddress);
    putBe16(q + 10, 2u * c.modules);
    q[12] = static_cast<uint8_t>(4u * c.modules);
    for (uint16_t m = 0; m < c.modules; ++m) {
      uint32_t v = c.module[m].ident;
      // Each identifier fills two registers, lowest byte first: 0x11223344 goes out as 44 33 22
      // 11. Hence twice as many registers, and four times as many bytes, as modules.
      for (int byte = 0; byte < 4; ++byte) q[13 + 4 * m + byte] = static_cast<uint8_t>(v >> (8 * byte));
    }
    n = 13u + 4u * c.modules;
  } else if (function == MbFn_Code(READ_DISCRETE_INPUTS)) {
    putBe16(q + 8, 0);
    putBe16(q + 10, 8u * c.inBytes);
    n = 12;
  } else if (function == MbFn_Code(WRITE_MULTIPLE_COILS)) {
    putBe16(q + 8, 0);
    putBe16(q + 10, 8u * c.outBytes);
    q[12] = static_cast<uint8_t>(c.outBytes);
    readOutputs(c, q + 13);
    n = 13u + c.outBytes;
  } else {
    return ETNIO_ST_FUNCTION;
  }
  // The length field counts from the unit byte on, so a 12-byte read request carries 6.
  putBe16(q + 4, n - 6);
  nd.requestLength = n;
  NxPacket* p;
  if (_nx_packet_allocate(pEtnIoPacketPoolPtr, &p, 0, 0) != NX_SUCCESS) return ETNIO_ST_SEND;
  if (_nx_packet_data_append(p, q, n, pEtnIoPacketPoolPtr, 0) != NX_SUCCESS) {
    _nx_packet_release(p);
    return ETNIO_ST_SEND;
  }
  if (_nx_tcp_socket_send(&nd.socket, p, 0) != NX_SUCCESS) return ETNIO_ST_SEND;
  // The number advances only after a successful send. It is kept by kind of request, so that
  // EtnIo_TakeAnswer can tell the awaited answer from a late one.
  uint16_t tid = b.transaction++;
  if (configuration) c.tidCfg = tid;
  else if (function == MbFn_Code(READ_DISCRETE_INPUTS)) c.tidIn = tid;
  else c.tidOut = tid;
  // Starts both the answer timeout and the rewrite interval of idle outputs.
  b.lastRequest[k] = _tx_time_get();
  return 1;
}

// Returns 0 while no matching answer has come, 1 when it has been taken, otherwise a status code.
// The timeout is tested before the stream is read.
int EtnIoModTcpRxPacket(EtnIoBlock& b, int k) {
  // The pointer difference gives the interface number, so b must be an element of EtnIOConnState.
  AnswerCut& a = g_cut[&b - EtnIOConnState][k];
  if (_tx_time_get() - b.lastRequest[k] > ETNIO_ANSWER_MS) {
    // Part of an answer and silence: where the next answer starts in the
    // stream is lost, so the connection starts over.
    if (a.cut.have || a.cut.skip) EtnIoDisconnect(&b.node[k].socket);
    return ETNIO_ST_TIMEOUT;
  }
  // Answers to earlier requests (late ones) are passed over; a few per pass.
  for (int n = 0; n < 4; ++n) {
    if (!NX_TcpFrameRead(&b.node[k].socket, &a.cut, a.frame, kAnswerMax, kMbapHeader, mbapLength)) return 0;
    uint32_t have = a.cut.have;
    NX_TcpFrameTaken(&a.cut, a.frame, kAnswerMax, kMbapHeader, mbapLength);
    int r = EtnIo_TakeAnswer(b, k, a.frame, have);
    if (r != 0) return r;
  }
  return 0;
}

// The output shadow holds nothing sent: the next running pass writes the
// outputs, whatever they are.
void clearShadow(EtnIoNodeCfg& c) {
  std::memset(c.shadow, 0, sizeof c.shadow);
  c.shadowSent = 0;
}

void toState(EtnIoBlock& b, int k, uint16_t s) { b.state[k] = s; }

// Moves one node on by a step and sends at most one request. The usual path is connect, write the
// module list, wait for its answer, then go round from ETNIO_RUNNING through a write or read and
// its answer. The field sub tells which request is in flight.
void runNode(EtnIoBlock& b, int k, bool run, bool link, uint32_t now) {
  EtnIoNode& nd = b.node[k];
  EtnIoNodeCfg& c = b.cfg[k];
  switch (b.state[k]) {
    case ETNIO_IDLE:
      // Idle in both fields means parked after closing; EtnIo_Scan sets ETNIO_SUB_CONNECT to start
      // the node.
      if (c.sub == ETNIO_SUB_IDLE) {
        setStatus(b, k, run ? ETNIO_ST_WAITING : ETNIO_ST_OK);
        return;
      }
      if (!link) {
        setStatus(b, k, ETNIO_ST_LINK);
        return;
      }
      nd.flags &= static_cast<uint8_t>(~ETNIO_FAILED);
      // EtnIo_Scan puts an unconnected node back to ETNIO_IDLE on each running pass, so without
      // the fall-through a pending attempt would never be looked at. ETNIO_STARTED keeps bind and
      // connect from being repeated, and stateTime keeps the start of the attempt.
      toState(b, k, ETNIO_CONNECTING);
      [[fallthrough]];
    case ETNIO_CONNECTING: {
      if (!(nd.flags & ETNIO_STARTED)) {
        unsigned r = _nx_tcp_client_socket_bind(&nd.socket, 0, 0);
        // A timed-out attempt disconnects without unbinding, so an existing binding is accepted
        // here. After another error the flag stays clear and the next pass tries again.
        if (r != NX_SUCCESS && r != NX_ALREADY_BOUND) return;
        nd.flags |= ETNIO_STARTED;
        b.stateTime[k] = now;
        // A head without an address (0, which the host's sockets take for
        // this controller itself) or with a broadcast or multicast one is
        // never reached: its attempt runs out.
        if (headAddress(nd.address)) _nx_tcp_client_socket_connect(&nd.socket, nd.address, nd.port, 0);
      }
      if (nd.socket.state == NX_TCP_ESTABLISHED) {
        // The connected flag is needed at once: EtnIo_Scan would send a node without it back to
        // ETNIO_IDLE.
        nd.flags = static_cast<uint8_t>((nd.flags | ETNIO_CONNECTED) & ~ETNIO_STARTED);
        g_cut[&b - EtnIOConnState][k] = AnswerCut{};  // a new byte stream
        setStatus(b, k, ETNIO_ST_OK);
        if (c.sub == ETNIO_SUB_CONNECT || c.sub == ETNIO_SUB_LIST) {
          toState(b, k, ETNIO_WRITE_LIST);
        } else {
          c.sub = ETNIO_SUB_RUN;
          toState(b, k, ETNIO_RUNNING);
        }
        return;
      }
      if (now - b.stateTime[k] > ETNIO_CONNECT_MS) {
        // A fresh socket for the next attempt.
        _nx_tcp_socket_disconnect(&nd.socket, 0);
        nd.flags = static_cast<uint8_t>((nd.flags | ETNIO_FAILED) & ~ETNIO_STARTED);
        setStatus(b, k, ETNIO_ST_NO_CONNECT);
        toState(b, k, ETNIO_IDLE);
      }
      return;
    }
    case ETNIO_WRITE_LIST:
      if (c.modules == 0) {
        setStatus(b, k, ETNIO_ST_NO_MODULES);
        return;
      }
      // A failed send leaves the state as it is, so the list is tried again on the next pass.
      if (EtnIoModTcpTxPacket(b, k, MbFn_Code(MbFn::WRITE_MULTIPLE_REGISTERS), true) == 1) toState(b, k, ETNIO_WAIT_LIST);
      else setStatus(b, k, ETNIO_ST_MODULE_LIST);
      return;
    case ETNIO_WAIT_LIST: {
      int r = EtnIoModTcpRxPacket(b, k);
      if (r < 0) {
        setStatus(b, k, ETNIO_ST_MODULE_LIST);
        toState(b, k, ETNIO_WRITE_LIST);
      } else if (r == 1) {
        setStatus(b, k, ETNIO_ST_OK);
        c.sub = ETNIO_SUB_RUN;
        toState(b, k, ETNIO_RUNNING);
      }
      return;
    }
    case ETNIO_RUNNING: {
      if (c.modules == 0) {
        setStatus(b, k, ETNIO_ST_NO_MODULES);
        return;
      }
      uint8_t out[ETNIO_SHADOW + 8] = {};
      readOutputs(c, out);
      uint32_t compared = c.outBytes < ETNIO_SHADOW ? c.outBytes : ETNIO_SHADOW;
      // All-zero outputs equal a cleared shadow, so the comparison alone would miss the first
      // write; shadowSent forces it.
      bool changed = (c.outBytes && !c.shadowSent) || std::memcmp(out, c.shadow, compared) != 0;
      // Taken before the write is sent or answered. If either fails, clearShadow forgets it and
      // the outputs are written again.
      std::memcpy(c.shadow, out, compared);
      c.shadowSent = 1;
      if (changed) toState(b, k, ETNIO_WRITE_OUT);
      else if (now - b.lastRequest[k] <= ETNIO_REWRITE_MS) {
        // With nothing changed, a node with inputs reads them now. One with outputs only stays
        // here until ETNIO_REWRITE_MS has passed since its last request, then repeats its outputs.
        if (c.inBytes) toState(b, k, ETNIO_READ_IN);
      } else {
        toState(b, k, c.inBytes ? ETNIO_READ_IN : ETNIO_WRITE_OUT);
      }
      c.sub = ETNIO_SUB_IDLE;
      return;
    }
    case ETNIO_WRITE_OUT:
    case ETNIO_READ_IN: {
      bool write = b.state[k] == ETNIO_WRITE_OUT;
      int r = EtnIoModTcpTxPacket(b, k, MbFn_Code(write ? MbFn::WRITE_MULTIPLE_COILS : MbFn::READ_DISCRETE_INPUTS), false);
      // Set before the answer is awaited, because EtnIo_TakeAnswer chooses the expected
      // transaction number and function by it.
      c.sub = write ? ETNIO_SUB_OUT_SENT : ETNIO_SUB_IN_SENT;
      if (r == 1) {
        toState(b, k, ETNIO_WAIT_ANSWER);
      } else {
        clearShadow(c);
        c.sub = ETNIO_SUB_RUN;
        setStatus(b, k, static_cast<int16_t>(r));
        toState(b, k, ETNIO_RUNNING);
      }
      return;
    }
    case ETNIO_WAIT_ANSWER: {
      int r = EtnIoModTcpRxPacket(b, k);
      if (r == 0) return;
      if (r == 1) {
        setStatus(b, k, ETNIO_ST_OK);
        // Inputs are read straight after a write. Going back to ETNIO_RUNNING first would let
        // outputs that change on every pass keep the inputs from being read.
        if (c.sub == ETNIO_SUB_OUT_SENT && c.inBytes) {
          c.sub = ETNIO_SUB_IN_SENT;
          toState(b, k, ETNIO_READ_IN);
        } else {
          c.sub = ETNIO_SUB_RUN;
          toState(b, k, ETNIO_RUNNING);
        }
        return;
      }
      clearShadow(c);
      c.sub = ETNIO_SUB_RUN;
      setStatus(b, k, static_cast<int16_t>(r));
      toState(b, k, ETNIO_RUNNING);
      return;
    }
    case ETNIO_DISCONNECT:
      b.stateTime[k] = now;
      if (_nx_tcp_socket_disconnect(&nd.socket, 0) == NX_SUCCESS) nd.flags &= static_cast<uint8_t>(~ETNIO_CONNECTED);
      nd.flags &= static_cast<uint8_t>(~ETNIO_STARTED);
      toState(b, k, ETNIO_CLOSING);
      return;
    case ETNIO_CLOSING:
      if (nd.socket.state == NX_TCP_ESTABLISHED) {
        // Still established after the limit: the disconnect is tried again.
        if (now - b.stateTime[k] > ETNIO_CONNECT_MS) toState(b, k, ETNIO_DISCONNECT);
        return;
      }
      // Releases the local port, so that the next attempt binds afresh.
      _nx_tcp_client_socket_unbind(&nd.socket);
      c.sub = ETNIO_SUB_IDLE;
      toState(b, k, ETNIO_IDLE);
      return;
    default:
      toState(b, k, ETNIO_IDLE);
      return;
  }
}

}  // namespace

bool EtnIo_ModuleBytes(uint16_t type, uint16_t* in, uint16_t* out) {
  static const uint8_t kBytes[17][2] = {{0, 0}, {1, 0}, {2, 0}, {4, 0}, {0, 4}, {0, 1}, {0, 2}, {0, 4}, {0, 1},
                                        {0, 2}, {1, 1}, {8, 0}, {8, 0}, {8, 0}, {4, 4}, {0, 8}, {0, 8}};
  // For an unknown type the two results are left untouched.
  if (type < 1 || type > 16) return false;
  *in = kBytes[type][0];
  *out = kBytes[type][1];
  return true;
}

// Checks one whole frame and stores its input data. Returns 0 for an answer to another request, 1
// when accepted, otherwise a status code.
int EtnIo_TakeAnswer(EtnIoBlock& b, int k, const uint8_t* a, uint32_t n) {
  if (n < 8) return ETNIO_ST_SEND;
  const EtnIoNodeCfg& c = b.cfg[k];
  // Only the answer to the request in flight counts: an answer to an earlier
  // request (one that came late) is not this one's.
  using enum MbFn;
  uint16_t want = c.tidCfg;
  uint8_t function = MbFn_Code(WRITE_MULTIPLE_REGISTERS);
  if (c.sub == ETNIO_SUB_IN_SENT) {
    want = c.tidIn;
    function = MbFn_Code(READ_DISCRETE_INPUTS);
  } else if (c.sub == ETNIO_SUB_OUT_SENT) {
    want = c.tidOut;
    function = MbFn_Code(WRITE_MULTIPLE_COILS);
  }
  uint16_t tid = static_cast<uint16_t>(a[0] << 8 | a[1]);
  if (tid != want) return 0;
  uint8_t fn = a[7];
  // The top bit of the function marks an exception answer: 0x82 refuses a function 2 request.
  if (fn & 0x80) return ETNIO_ST_EXCEPTION;
  if (fn != function) return ETNIO_ST_BAD_FUNCTION;
  // Answers to writes carry no input data, so there is nothing to store.
  if (fn != MbFn_Code(READ_DISCRETE_INPUTS)) return 1;
  // The byte count and every module's bytes must lie within what arrived.
  if (n < kInputOffset) return ETNIO_ST_SEND;
  uint32_t end = kInputOffset + a[8];
  if (end > n) return ETNIO_ST_SEND;
  // All modules are checked before any register is written, so a short answer changes no input.
  for (uint16_t m = 0; m < c.modules; ++m)
    if (c.module[m].inOffset + static_cast<uint32_t>(c.module[m].inBytes) > end) return ETNIO_ST_SEND;
  for (uint16_t m = 0; m < c.modules; ++m) {
    const EtnIoModule& mod = c.module[m];
    for (uint32_t j = 0; j < mod.inBytes; j += 2) {
      uint16_t w = a[mod.inOffset + j];
      // Low byte first: 34 12 gives 0x1234. The last byte of an odd module gives a word with a
      // zero high byte.
      if (j + 1 < mod.inBytes) w = static_cast<uint16_t>(w | a[mod.inOffset + j + 1] << 8);
      setWord(mod.inReg, j, w);
    }
  }
  return 1;
}

// Prepares the block of one interface. A failure does not stop the remaining set-up; the result is
// 1 if any socket or BootP failed, else 0.
unsigned EtnIo_Init(NxIpInstance* ip, NxPacketPool* pool) {
  int i = static_cast<int>(ip->interfaceIndex & 3);
  EtnIoBlock& b = EtnIOConnState[i];
  // A name marks a socket created earlier. It must be deleted before the block is zeroed, which
  // would lose its descriptor.
  for (auto& n : b.node)
    if (n.socket.name) _nx_tcp_socket_delete(&n.socket);
  std::memset(&b, 0, sizeof b);
  b.ip = ip;
  pEtnIoPacketPoolPtr = pool;
  unsigned failed = 0;
  for (int k = 0; k < ETNIO_NODES; ++k) {
    std::snprintf(g_names[i][k], sizeof g_names[i][k], "EtnIO Socket %ld-%d", static_cast<long>(i), k + 1);
    b.node[k].socket.descriptor = -1;
    if (_nx_tcp_socket_create(ip, &b.node[k].socket, g_names[i][k], 0, 0x4000, 128, 512, nullptr,
                              EtnIoDisconnect) != NX_SUCCESS)
      failed = 1;
  }
  unsigned r = BootPInit(ip, pool);
  if (r != NX_SUCCESS && r != NX_ALREADY_BOUND) failed = 1;
  // A register value above 29999 sets the next client port; otherwise the register receives the
  // port the IP instance has now.
  if (plc_reg[ETNIO_CLIENT_PORT_REG] > 29999) ip->nextClientPort = plc_reg[ETNIO_CLIENT_PORT_REG];
  else plc_reg[ETNIO_CLIENT_PORT_REG] = static_cast<uint16_t>(ip->nextClientPort);
  b.record = nullptr;
  return failed;
}

void EtnIo_DeInit(NxIpInstance* ip) {
  int i = static_cast<int>(ip->interfaceIndex & 3);
  if (i == 0) return;
  for (auto& n : EtnIOConnState[i].node)
    if (n.socket.name) EtnIoDisconnect(&n.socket);
}

void EtnIo_Scan(int i) {
  i &= 3;
  BootPScan(i);
  EtnIoBlock& b = EtnIOConnState[i];
  if (!b.ip) return;
  bool run = Dpr_Word(DPR_RUN_CONFIGURED) != 0;
  bool link = Enet_LinkUp[i] != 0;
  // The configuration is read only while running; when stopped, the last one parsed stays in
  // force.
  if (run) {
    int size = findRecord(i);
    // The checksum covers the whole padded copy, so its zeroed tail cannot differ between passes
    // over the same record.
    uint16_t crc = size >= 0 ? crc16(g_record[i], ETNIO_RECORD_SIZE) : 0;
    // Without a record, a change is seen only on the first pass or when a record was there before.
    // A rejected record is remembered with its checksum too, so it is not parsed again until its
    // contents change.
    bool changed = size < 0 ? (!b.parsed || b.record) : (!b.parsed || !b.record || crc != b.crc);
    if (changed) {
      b.valid = size >= 0 && parseRecord(i, b);
      if (!b.valid) {
        b.nodeCount = 0;
        // Needed for the case without a record, in which parseRecord is not called.
        BootPClear(i);
      }
      b.record = size >= 0 ? g_record[i] : nullptr;
      b.crc = crc;
      b.parsed = 1;
      b.restart = 1;
    }
  }
  int nodes = b.valid ? b.nodeCount : 0;
  uint32_t now = _tx_time_get();
  for (int k = 0; k < ETNIO_NODES; ++k) {
    EtnIoNode& nd = b.node[k];
    bool connected = (nd.flags & ETNIO_CONNECTED) != 0;
    if (k >= nodes) {
      // Nodes no longer configured are closed.
      if (connected || (nd.flags & ETNIO_STARTED)) {
        _nx_tcp_socket_disconnect(&nd.socket, 0);
        nd.flags = 0;
      }
      continue;
    }
    uint16_t s = b.state[k];
    if (!run) {
      // The first pass after a stop also takes in nodes that are not connected, so that attempts
      // still pending are closed.
      if (connected || b.prevRun) toState(b, k, ETNIO_DISCONNECT);
    } else if (b.restart && connected) {
      toState(b, k, ETNIO_DISCONNECT);
    } else if (connected && !link) {
      toState(b, k, ETNIO_DISCONNECT);  // the cable is out: start over once it is back
    } else if (b.restart || (!connected && s != ETNIO_DISCONNECT && s != ETNIO_CLOSING)) {
      // The status tells at once that the inputs are no longer fresh: a
      // node starting afresh waits, one whose connection ended says so; a
      // node between two attempts keeps what the last attempt showed.
      if (b.restart || (s == ETNIO_IDLE && b.cfg[k].sub == ETNIO_SUB_IDLE)) setStatus(b, k, ETNIO_ST_WAITING);
      else if (s >= ETNIO_WRITE_LIST && s <= ETNIO_WAIT_ANSWER) setStatus(b, k, ETNIO_ST_LINK);
      toState(b, k, ETNIO_IDLE);
      b.cfg[k].sub = ETNIO_SUB_CONNECT;
      clearShadow(b.cfg[k]);
    }
  }
  // Cleared only after the loop, so that every configured node has seen the restart.
  b.restart = 0;
  for (int k = 0; k < nodes; ++k) {
    b.current = static_cast<uint16_t>(k);
    // Runs after the loop above, so the states chosen there take effect in the same pass.
    runNode(b, k, run, link, now);
  }
  b.prevRun = run ? 1 : 0;
}

int EtnIo_Conn_Cnt(int i) {
  int n = 0;
  for (auto& nd : EtnIOConnState[i & 3].node)
    if (nd.flags & ETNIO_CONNECTED) ++n;
  return n;
}

void EtnIo_Reset() {
  for (auto& b : EtnIOConnState) {
    for (auto& n : b.node)
      if (n.socket.name) _nx_tcp_socket_delete(&n.socket);
    // Clears the socket names too, so a later EtnIo_Init does not delete these sockets again.
    std::memset(&b, 0, sizeof b);
    for (auto& n : b.node) n.socket.descriptor = -1;
  }
  pEtnIoPacketPoolPtr = nullptr;
  std::memset(g_cut, 0, sizeof g_cut);
  BootP_Reset();
}
