// Frames of the industrial Ethernet services, the first byte choosing the
// parser: EPATH, encapsulation messages with their item lists, unconnected
// CIP requests (Forward Open among them), item lists alone, I/O head answers
// (straight into the parsers), and SRTP packets, EGD PDUs and BOOTP requests
// (through the real sockets and passes). Nothing may be read past the bytes
// received or written past a buffer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "net/eip.h"
#include "net/egd.h"
#include "net/enet.h"
#include "net/etnio.h"
#include "net/srtp.h"
#include "platform/net_sim.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/netconfig.h"

namespace {

enum Target : uint8_t { kEpath, kEncap, kUcmm, kCpf, kHeadAnswer, kSrtp, kEgd, kBootp, kTargets };

int g_srtp = -1, g_udp = -1;
uint8_t g_reply[EIP_BUFF_SIZE];

uint32_t reg(uint32_t word) { return 0x8000 + 16 * word; }

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void setUp() {
  static DevRoot root;
  ::setenv("PANEL_PORT_BASE", "47100", 1);
  PLAT_NetInit();
  PLAT_ClockUseManual(1000000000ull);
  Timer_Init(&fpga_port, 100);
  netconfig::Records r;
  netconfig::Options(r, 0);
  r.rec({0x10000002u, 0, 0, 0, 0, reg(200), 8});
  r.rec({0x10000000u, 0, 0, 0, 0, reg(300), 6});
  // An EGD consumer of exchange 9 from 127.0.0.1 with every item kind.
  r.b.u32(0x80000001u).u32(9).u32(0x7F000001u).u32(0).u32(500);
  r.b.u32(reg(600)).u32(8).u32(reg(610)).u32(0x2000 | 14).u32(reg(630)).u32(0x4000 | 8);
  r.b.u32(reg(640)).u32(0xC000 | 2).u32(reg(650)).u32(0x8000 | 2).u32(0).u32(0);
  std::vector<uint8_t> block = netconfig::Block(r, 0x7F000001u);
  // A scanner record with one head of a digital input and output module.
  std::vector<uint8_t> scanner(ETNIO_RECORD_SIZE, 0);
  scanner[0] = 0x55;
  scanner[1] = 0xAA;
  scanner[4] = 1;
  const uint8_t head[] = {5, 0, 0, 127};
  std::memcpy(&scanner[16], head, 4);
  const uint8_t mac[] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(&scanner[24], mac, 6);
  scanner[16 + 52] = 2;
  scanner[16 + 68] = 10;
  scanner[16 + 84] = 14;
  Bytes io;
  io.u16(0x5A5A).u16(static_cast<uint16_t>(block.size())).raw(block);
  io.u16(ETNIO_RECORD_ID).u16(ETNIO_RECORD_SIZE).raw(scanner).u16(0xFFFF).u16(0xFFFF);
  std::memcpy(io_config_bl + NV_HDR, io.data(), io.size());
  NvHdr_Set(io_config_bl, crc16(io.data(), io.size()), static_cast<uint32_t>(io.size()));
  EtnConfp = io_config_bl + NV_HDR + 4;
  SysReg(5) = 2;
  for (int i = 0; i < 4; ++i) EnetMain(0);
  PLAT_ClockAdvanceNs(3000000000ull);
  for (int i = 0; i < 4; ++i) EnetMain(0);
  g_srtp = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(SRTP_PORT);
  if (::connect(g_srtp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  g_udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  for (int i = 0; i < 3; ++i) EnetMain(0);
  // The services must be up, or the target would test nothing.
  if (Srtp_Conn_Cnt(0) != 1 || !EipConnEth[0].identity || EtnIOConnState[0].nodeCount != 1) std::abort();
}

void drain() {
  uint8_t b[8192];
  while (::recv(g_srtp, b, sizeof b, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    setUp();
    ready = true;
  }
  if (size < 1 || size > 1600) return 0;
  uint8_t target = data[0] % kTargets;
  ++data;
  --size;
  // Each parser gets a copy of exactly the bytes received.
  std::vector<uint8_t> frame(data, data + size);
  switch (target) {
    case kEpath: {
      EpathInfo info;
      Epath_Parse(frame.data(), &info, static_cast<uint32_t>(frame.size()));
      break;
    }
    case kEncap: {
      // As a session hands it over: a whole message of at most 1,500 bytes.
      if (size < EIP_ENCAP_HEADER || size > EIP_BUFF_SIZE) break;
      std::memcpy(EipRxBuff, frame.data(), size);
      uint32_t length = static_cast<uint32_t>(size - EIP_ENCAP_HEADER);
      EipRxBuff[2] = static_cast<uint8_t>(length);
      EipRxBuff[3] = static_cast<uint8_t>(length >> 8);
      EncapMsg(EipConnEth[0]);
      break;
    }
    case kUcmm:
      Ucmm_Msg(frame.data(), g_reply, static_cast<uint32_t>(frame.size()));
      break;
    case kCpf:
      EipCpfParse(frame.data(), static_cast<uint32_t>(frame.size()));
      break;
    case kHeadAnswer:
      EtnIOConnState[0].cfg[0].tidIn = static_cast<uint16_t>(size > 1 ? frame[0] << 8 | frame[1] : 0);
      EtnIOConnState[0].cfg[0].sub = ETNIO_SUB_IN_SENT;
      EtnIo_TakeAnswer(EtnIOConnState[0], 0, frame.data(), static_cast<uint32_t>(frame.size()));
      break;
    case kSrtp:
      ::send(g_srtp, frame.data(), frame.size(), MSG_NOSIGNAL);
      for (int i = 0; i < 3; ++i) EnetMain(0);
      drain();
      break;
    case kEgd:
    case kBootp: {
      sockaddr_in a = loopback(target == kEgd ? EGD_PORT : PLAT_NetPort(67));
      ::sendto(g_udp, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      for (int i = 0; i < 2; ++i) EnetMain(0);
      break;
    }
    default:
      break;
  }
  return 0;
}
