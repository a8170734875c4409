// Programming protocol command server: host links, packet framing, host
// arbitration, routing and relaying over the controller network, time-outs.
#include "core/protocol/cmd.h"

#include <cstring>
#include <initializer_list>

#include "comm/canopen.h"
#include "comm/ocb.h"
#include "core/protocol/cmd_download.h"
#include "core/protocol/fxp.h"
#include "core/regs/plc_reg.h"
#include "core/services/sys_services.h"
#include "core/services/timer.h"
#include "devices/can.h"
#include "devices/usb_serial.h"
#include "devices/vcomm.h"
#include "net/enet.h"

CmdBufRec CmdBuf;

uint8_t CmdMode;
uint8_t CmdGlobal;
uint8_t CmdHost;
uint8_t ChkHost;
uint8_t CmdHostToPlc;
uint16_t CmdDataMax = 64;
uint8_t NegotiationFlag;
uint8_t CmdBaudTimer = 255;
uint16_t CmdOldIdle;

const CmdInfoEntry CmdInfo[CMD_LAST + 1] = {
    {do_default, CMD_RELAY_BYTE, 0, 0},                                 // 0
    {get_mode, CMD_RELAY_PACKET, 0, 0},                                 // 1
    {set_mode, CMD_RELAY_BYTE, 0, 1},                                   // 2
    {verify_memory, CMD_RELAY_TO_TARGET, 0, 0},                         // 3
    {download_memory, CMD_RELAY_TO_TARGET, 0, 0},                       // 4
    {upload_memory, CMD_RELAY_FROM_TARGET, 0, 0},                       // 5
    {do_default, CMD_RELAY_PACKET, 0, 0},                               // 6
    {do_default, CMD_RELAY_PACKET, 0, 0},                               // 7
    {get_version, CMD_RELAY_PACKET, 0, 0},                              // 8
    {get_local_id, CMD_RELAY_PACKET, 1, 0},                             // 9
    {set_local_id, CMD_RELAY_BYTE, 1, 0},                               // 10
    {get_global_data, CMD_RELAY_FROM_TARGET, 1, 0},                     // 11
    {set_global_data, CMD_RELAY_BYTE, 1, 0},                            // 12
    {do_default, CMD_RELAY_PACKET, 0, 0},                               // 13
    {do_default, CMD_RELAY_BYTE, 0, 0},                                 // 14
    {do_default, CMD_RELAY_PACKET, 0, 0},                               // 15
    {do_default, CMD_RELAY_PACKET, 0, 0},                               // 16
    {do_default, CMD_RELAY_PACKET, 0, 0},                               // 17
    {do_default, CMD_RELAY_PACKET, 0, 0},                               // 18
    {protect_nvram, CMD_RELAY_BYTE, 0, 1},                              // 19
    {reset_plc, CMD_RELAY_BYTE, 0, 0},                                  // 20
    {press_key, CMD_RELAY_BYTE, 0, 0},                                  // 21
    {get_plc_reg, CMD_RELAY_PACKET, 0, 0},                              // 22
    {cal_module, CMD_RELAY_PACKET, 0, 0},                               // 23
    {set_plc_reg, CMD_RELAY_BYTE, 0, 1},                                // 24
    {set_comm_lock, CMD_RELAY_BYTE, 0, 0},                              // 25
    {get_baud_rate, CMD_RELAY_PACKET, 0, 0},                            // 26
    {set_baud_rate, CMD_RELAY_BYTE, 0, 0},                              // 27
    {parse_fxp_cmd, CMD_RELAY_PACKET, 0, 0},                            // 28
    {write_fxp_data, CMD_RELAY_BYTE, 0, 0},                             // 29
    {read_fxp_data, CMD_RELAY_PACKET, 0, 0},                            // 30
    {cmd_datagram_delete, CMD_RELAY_BYTE, 0, 0},                        // 31
    {cmd_datagram_create, CMD_RELAY_PACKET, 0, 0},                      // 32
    {cmd_datagram_write, CMD_RELAY_BYTE, 0, 0},                         // 33
    {cmd_datagram_read, CMD_RELAY_PACKET, 0, 0},                        // 34
    {cmd_negotiation, CMD_RELAY_BYTE, 0, 0},                            // 35
    {dorix_can_talkthrough_rx_can_packet_cmd, CMD_RELAY_PACKET, 0, 0},  // 36
    {dorix_can_talkthrough_cmd, CMD_RELAY_BYTE, 0, 0},                  // 37
    {t5_debug_switch, CMD_RELAY_BYTE, 0, 0},                            // 38
};

namespace {

// Data bytes a command needs before its handler may read its fixed fields
// (the target byte included). Shorter packets are refused with 9. Handlers
// whose fields depend on the request check the rest themselves.
constexpr uint8_t kMinLength[CMD_LAST + 1] = {
    0, 1, 2, 1, 1, 1, 0, 0, 1, 0,  // 0-9
    1, 4, 0, 0, 0, 0, 0, 0, 0, 1,  // 10-19
    1, 0, 4, 2, 4, 2, 1, 2, 1, 1,  // 20-29
    1, 4, 0, 4, 4, 3, 2, 2, 1,     // 30-38 (32 answers its own refusal)
};

uint8_t seed() { return crc_header[3] & 0x7Fu; }
uint8_t ownId() { return static_cast<uint8_t>(SysReg(SR_NET_ID)); }

void resetNegotiation() {
  CmdDataMax = 64;
  NegotiationFlag = 0;
}

// The programming port carries the protocol only while its owner nibble is 1.
VcommDrv* serialLink() {
  if (AT_PortInUse(ProgrammingPort)) return nullptr;  // the cellular module's command channel
  VcommDrv* d = Cmd_ProgPort();
  if (!d || (d->settings[5] & 0x0Fu) != 1) return nullptr;
  return d;
}

bool modemActive() { return IsModemSocketActive(ProgrammingPort, 1) == 0; }

bool toNetwork() { return Vcomm_Mode == 2 || (Vcomm_Mode == 1 && CmdHostToPlc); }
bool fromNetwork() { return Vcomm_Mode == 2 || (Vcomm_Mode == 1 && !CmdHostToPlc); }

// Received bytes wait on a host link (the USB port is left alone while the IEC
// workbench has the link; the serial port while a program or option board
// holds it).
bool hostHasBytes(uint8_t host) {
  switch (host) {
    case CMD_HOST_ETHERNET:
      return Etn_CheckRx() != 0;
    case CMD_HOST_USB:
      return !is_t5protocol && SCI4_CheckRx(3) == 1;
    default: {
      if (modemActive()) return ModemCheckRecv(1) == 1;
      if (Cmd_Override) return false;
      VcommDrv* d = serialLink();
      return d && d->CheckRx && d->CheckRx(ProgrammingPort) == 1;
    }
  }
}

// Sends a block to the host link in one driver call.
void hostSend(const uint8_t* data, int length) {
  switch (CmdHost) {
    case CMD_HOST_ETHERNET:
      Etn_PutnTx(data, length);
      return;
    case CMD_HOST_USB:
      SCI4_PutnTx(3, data, length);
      return;
    default:
      if (modemActive()) {
        ModemDataSend(1, data, length, 1);
        return;
      }
      if (Cmd_Override) return;
      if (VcommDrv* d = serialLink(); d && d->PutnTx) d->PutnTx(ProgrammingPort, data, length);
      return;
  }
}

// Answers of the receiver go back the way the packet came.
void replySender(uint8_t byte) {
  if (fromNetwork()) CANOpen_PutByte(&byte, 1, Vcomm_Mode);
  else cmdlink::putchar(byte);
}

bool holds(uint8_t host, uint8_t mode) {
  return Vcomm_Lock != 0 && Vcomm_Host == host && Vcomm_Mode == mode;
}

void startTimerMs(uint32_t ms) {
  CmdBuf.timeout = ms;
  Cmd_StartPacketTimer();
}

// ---- Relaying to another node of the controller network -------------------

uint8_t g_relayEmpty;  // the packet just passed on was empty

void forward() {
  CmdHostToPlc = 1;
  Net_FlushRx(0);
  put_packet(CmdBuf.cmd, CmdBuf.length, CmdBuf.data);
}

void endCommand() {
  CmdRun = CMD_IDLE;
  CmdBuf.relayReply = 0;
}

// One answer byte of the target, passed to the host; -1 when none yet.
int relayAnswer() {
  if (!Net_CheckRx()) return -1;
  return cmdlink::putchar(static_cast<uint8_t>(Net_GetRx()));
}

void relayStep() {
  const bool download = CmdRun == 4;
  switch (CmdInfo[CmdRun].relay) {
    case CMD_RELAY_BYTE:
      if (CmdMode == CMD_RELAY_FORWARD) {
        forward();
        if (CmdGlobal) {
          endCommand();
          return;
        }
        CmdMode = CMD_RELAY_ANSWER;
        Cmd_StartPacketTimer();
      } else if (int b = relayAnswer(); b >= 0) {
        if (b == CMD_ACK && CmdRun == 25) do_comm_lock();
        endCommand();
      }
      return;
    case CMD_RELAY_PACKET:
      if (CmdMode == CMD_RELAY_FORWARD) {
        forward();
        Cmd_StartPacketTimer();
        CmdBuf.relayReply = 1;
        CmdHostToPlc = 0;
        CmdMode = CMD_RELAY_ANSWER;
      } else {
        CmdHostToPlc = 0;
        int r = get_packet();
        if (r == 0) return;
        if (r > 0) {
          if (CmdBuf.cmd == CMD_DATA) put_packet(CMD_DATA, CmdBuf.length, CmdBuf.data);
          else cmdlink::putchar(CmdBuf.cmd);
        }
        endCommand();
      }
      return;
    case CMD_RELAY_TO_TARGET:
      switch (CmdMode) {
        case CMD_RELAY_FORWARD:
          forward();
          CmdMode = CMD_RELAY_ANSWER;
          startTimerMs(download ? Cmd_TimeoutMs(136, 9000) : CmdBuf.timeout);
          return;
        case CMD_RELAY_ANSWER:
        case CMD_RELAY_DATA_ANSWER: {
          int b = relayAnswer();
          if (b < 0) return;
          CmdBuf.timeout = Cmd_TimeoutMs(137, 500);
          bool end = CmdMode == CMD_RELAY_ANSWER ? (b == CMD_BUSY || b == CMD_REFUSED)
                                  : (b == CMD_REFUSED || g_relayEmpty);
          if (end) {
            endCommand();
            return;
          }
          CmdMode = CMD_RELAY_DATA;
          Cmd_StartPacketTimer();
          return;
        }
        default: {  // CMD_RELAY_DATA
          CmdHostToPlc = 1;
          int r = get_data_packet();
          if (r < 0) endCommand();
          if (r <= 0) return;
          forward();
          g_relayEmpty = CmdBuf.length == 0;
          if (download && g_relayEmpty) CmdBuf.timeout = Cmd_TimeoutMs(136, 9000);
          CmdMode = CMD_RELAY_DATA_ANSWER;
          Cmd_StartPacketTimer();
          return;
        }
      }
      return;
    default:  // CMD_RELAY_FROM_TARGET
      switch (CmdMode) {
        case CMD_RELAY_FORWARD:
          forward();
          CmdMode = CMD_RELAY_ANSWER;
          Cmd_StartPacketTimer();
          return;
        case CMD_RELAY_ANSWER: {
          int b = relayAnswer();
          if (b < 0) return;
          CmdHostToPlc = 0;
          if (b == CMD_BUSY || b == CMD_REFUSED) {
            endCommand();
            return;
          }
          CmdMode = CMD_RELAY_DATA;
          Cmd_StartPacketTimer();
          return;
        }
        case CMD_RELAY_DATA: {
          CmdHostToPlc = 0;
          int r = get_data_packet();
          if (r < 0) endCommand();
          if (r <= 0) return;
          put_packet(CMD_DATA, CmdBuf.length, CmdBuf.data);
          g_relayEmpty = CmdBuf.length == 0;
          CmdMode = CMD_RELAY_DATA_ANSWER;
          Cmd_StartPacketTimer();
          return;
        }
        default: {  // CMD_RELAY_DATA_ANSWER
          if (!cmdlink::chkchar()) return;
          uint8_t b = cmdlink::getchar();
          CANOpen_PutByte(&b, 1, Vcomm_Mode);
          if (b == CMD_REFUSED || g_relayEmpty) {
            endCommand();
            return;
          }
          CmdMode = CMD_RELAY_DATA;
          Cmd_StartPacketTimer();
          return;
        }
      }
  }
}

// ---- Server steps -----------------------------------------------------------

void pollHosts() {
  int host = -1;
  for (uint8_t h : {CMD_HOST_ETHERNET, CMD_HOST_USB, CMD_HOST_SERIAL}) {
    if (hostHasBytes(h)) {
      host = h;
      break;
    }
  }
  if (host < 0) return;
  uint8_t h = static_cast<uint8_t>(host);
  ChkHost = h;
  if (Vcomm_Lock != 0 && Vcomm_Host == h && Vcomm_Mode != 2) return;
  Vcomm_ModeSet(0, h, 0, ownId());
  if (holds(h, 0)) {
    CmdHost = h;
    CmdBuf.state = 0;
    CmdRun = CMD_IDLE;
    return;
  }
  // Busy: the other host's bytes are discarded and it is told so.
  uint8_t save = CmdHost;
  CmdHost = h;
  cmdlink::flushchar();
  cmdlink::putchar(CMD_BUSY);
  CmdHost = save;
}

// Passes that found the packet timer run out without acting on it; cleared
// whenever the timer starts again.
uint8_t g_expiryPasses;

// The host went quiet: a running download is aborted and the link released.
void releaseLink() {
  Cmd_DownloadDropped();
  if (Cmd_Downloading) Cmd_AbortDownload();
  Vcomm_LockSet(0);
  CmdBuf.state = 0;
  CmdBuf.relayReply = 0;
  CmdRun = CMD_IDLE;
}

// A host whose connection closed sends nothing more: the command or packet
// it left half-way ends now, as on a time-out, once its last bytes are read.
void hostGoneStep() {
  if (!Cmd_HostGone) return;
  if ((Cmd_HostGone & (1u << CmdHost)) && Vcomm_Mode != 2 && (CmdRun != CMD_IDLE || (Vcomm_Lock & 1))) {
    if (hostHasBytes(CmdHost)) return;
    g_expiryPasses = 0;
    Timer_Stop(CmdBuf.timer);
    releaseLink();
  }
  Cmd_HostGone = 0;
}

void packetTimerStep() {
  int st = Timer_Status(CmdBuf.timer);
  if (st == 4 || (st == 2 && g_expiryPasses != 0)) {
    // Bytes the host sent in time can still wait unread when this controller
    // was slow to look (a long pass, a busy machine): the time-out counts once
    // a pass and a wait have gone by with nothing from the link's holder, or
    // after a few passes that left waiting bytes unread.
    if (g_expiryPasses == 0 || (g_expiryPasses < 3 && Vcomm_Lock != 0 && cmdlink::chkbyte())) {
      ++g_expiryPasses;
      return;
    }
    g_expiryPasses = 0;
    releaseLink();
  } else if (st == 2 && Vcomm_Lock != 0) {
    // Also while a command runs: a host that stalls between the packets of a
    // command never holds the link for ever.
    Cmd_StartPacketTimer();
  }
}

// Routing of a complete command packet; false when it is dropped.
bool route(const CmdInfoEntry& row, uint8_t index) {
  // A request served for the controller network runs here whatever its target.
  if (row.local || Vcomm_Mode != 2) {
    const bool here = row.local || CmdBuf.data[0] == ownId();
    const uint8_t mode = here ? 0 : 1;
    Vcomm_ModeSet(1, CmdHost, mode, here ? ownId() : CmdBuf.data[0]);
    if (!holds(CmdHost, mode)) return false;
  }
  if (CmdBuf.length >= 1 && CmdBuf.data[0] == 255 && index != 9) {
    if (!row.broadcast) return false;
    CmdGlobal = 1;
  }
  return true;
}

}  // namespace

VcommDrv* Cmd_ProgPort() {
  if (ProgrammingPort < 0 || ProgrammingPort >= VCOMM_PORTS) return nullptr;
  VcommDrv* d = &Vcomm_Drv[ProgrammingPort];
  return d->settings ? d : nullptr;
}

// ---- Link arbitration -------------------------------------------------------

void Vcomm_Init() {}
void* Vcomm_GetEvtPtr(void* pointer) { return pointer; }

// ---- Link primitives ----------------------------------------------------------

int cmdlink::chkchar() { return hostHasBytes(CmdHost); }

uint8_t cmdlink::getchar() {
  switch (CmdHost) {
    case CMD_HOST_ETHERNET:
      return static_cast<uint8_t>(Etn_GetRx());
    case CMD_HOST_USB:
      return SCI4_GetRx(3);
    default: {
      if (modemActive()) return static_cast<uint8_t>(ModemDataRecv(1));
      VcommDrv* d = serialLink();
      return d && d->GetRx ? d->GetRx(ProgrammingPort) : 0;
    }
  }
}

void cmdlink::flushchar() {
  switch (CmdHost) {
    case CMD_HOST_ETHERNET:
      Etn_FlushRx();
      return;
    case CMD_HOST_USB:
      SCI4_FlushRx(3);
      return;
    default: {
      if (modemActive()) {
        for (int i = 0; i < 1500 && ModemCheckRecv(1) == 1; ++i) ModemDataRecv(1);
        return;
      }
      if (Cmd_Override) return;
      VcommDrv* d = serialLink();
      if (d && d->FlushRx) d->FlushRx(ProgrammingPort);
      return;
    }
  }
}

uint8_t cmdlink::putchar(uint8_t byte) {
  switch (CmdHost) {
    case CMD_HOST_ETHERNET:
      Etn_PutTx(byte);
      break;
    case CMD_HOST_USB:
      SCI4_PutTx(3, byte);
      break;
    default: {
      if (modemActive()) {
        ModemDataSend(1, &byte, 1, 1);
        break;
      }
      if (Cmd_Override) break;
      VcommDrv* d = serialLink();
      if (d && d->PutTx) d->PutTx(ProgrammingPort, byte);
      break;
    }
  }
  return byte;
}

int cmdlink::chkbyte() { return fromNetwork() ? (Net_CheckRx() ? 1 : 0) : chkchar(); }

uint8_t cmdlink::getbyte() {
  return fromNetwork() ? static_cast<uint8_t>(Net_GetRx()) : getchar();
}

void cmdlink::flushbyte() {
  if (fromNetwork()) Net_FlushRx(0);
  else flushchar();
}

void cmdlink::putbyte(uint8_t byte) {
  if (toNetwork()) CANOpen_PutByte(&byte, 1, Vcomm_Mode);
  else putchar(byte);
}

// ---- Packets ------------------------------------------------------------------

int get_packet() {
  CmdBufRec& b = CmdBuf;
  while (cmdlink::chkbyte()) {
    uint8_t c = cmdlink::getbyte();
    Cmd_StartPacketTimer();
    switch (b.state) {
      case 0:
        b.sum = static_cast<uint8_t>(c + seed());
        b.cmd = c;
        if (b.relayReply && c != CMD_DATA) {
          Timer_Stop(b.timer);
          resetNegotiation();
          b.length = 0;
          return 1;
        }
        b.state = 1;
        b.lenState = 0;
        Vcomm_LockSet(1);
        break;
      case 1:
        b.sum = static_cast<uint8_t>(b.sum + c);
        if (b.lenState == 0) {
          if (c == 255) {
            b.lenState = 1;
          } else if (c == 0) {
            b.length = 0;
            b.state = 3;
            resetNegotiation();
          } else {
            b.length = c;
            b.count = 0;
            b.state = 2;
          }
        } else if (b.lenState == 1) {
          b.length = c;
          b.lenState = 2;
        } else {
          b.length = static_cast<uint16_t>(b.length | c << 8);
          b.lenState = 0;
          if (b.length == 0) {
            b.state = 3;
            resetNegotiation();
          } else {
            b.count = 0;
            b.state = 2;
          }
        }
        break;
      case 2:
        b.sum = static_cast<uint8_t>(b.sum + c);
        if (b.count < CMD_DATA_SIZE) b.data[b.count] = c;
        ++b.count;
        if (b.count == b.length) b.state = 3;
        break;
      default:
        b.sum = static_cast<uint8_t>(b.sum + c);
        b.state = 0;
        if (b.sum != 0) {
          replySender(CMD_CHECK_ERROR);
          break;
        }
        Cmd_RestartBaudTimer(0);
        Timer_Stop(b.timer);
        if (b.length > CMD_DATA_SIZE) {
          // More data than the controller keeps: refused, whatever it was.
          bool broadcast = b.cmd != CMD_DATA && b.data[0] == 255;
          if (!broadcast) replySender(CMD_REFUSED);
          return -1;
        }
        return 1;
    }
  }
  return 0;
}

int get_data_packet() {
  int r = get_packet();
  return r > 0 && CmdBuf.cmd != CMD_DATA ? 0 : r;
}

void put_packet(uint8_t command, uint16_t length, const uint8_t* data) {
  // Long form once a size was negotiated (the Ethernet and USB hosts always
  // work in the short form), and for anything the short form cannot carry.
  const bool fixedHost =
      !toNetwork() && (CmdHost == CMD_HOST_ETHERNET || CmdHost == CMD_HOST_USB);
  const bool longForm = (NegotiationFlag && !fixedHost) || length > 254;
  static uint8_t buf[CMD_DATA_SIZE + 5];
  if (length > CMD_DATA_SIZE) length = CMD_DATA_SIZE;
  int n = 0;
  buf[n++] = command;
  if (longForm) {
    buf[n++] = 255;
    buf[n++] = static_cast<uint8_t>(length);
    buf[n++] = static_cast<uint8_t>(length >> 8);
  } else {
    buf[n++] = static_cast<uint8_t>(length);
  }
  if (length) std::memcpy(buf + n, data, length);
  n += length;
  uint8_t sum = seed();
  for (int i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + buf[i]);
  buf[n++] = static_cast<uint8_t>(-sum);

  if (toNetwork()) {
    CANOpen_PutByte(buf, n, Vcomm_Mode);
  } else if (!longForm) {
    hostSend(buf, n);
  } else {
    // In pieces a driver call always carries whole.
    for (int off = 0; off < n; off += 255) hostSend(buf + off, n - off < 255 ? n - off : 255);
  }
  if (longForm && length == 0) resetNegotiation();
}

void Cmd_Reply(uint8_t byte) {
  if (!CmdGlobal) cmdlink::putbyte(byte);
}

void do_default() {
  Cmd_Reply(CMD_REFUSED);
  CmdRun = CMD_IDLE;
}

void Cmd_StartPacketTimer() {
  g_expiryPasses = 0;
  Timer_Start(CmdBuf.timer, CmdBuf.timeout);
}

void Cmd_RestartBaudTimer(uint32_t ms) {
  if (Vcomm_Mode != 2 && CmdBaudTimer < TIMER_SLOTS && Timer[CmdBaudTimer].running)
    Timer_Start(CmdBaudTimer, ms);
}

uint32_t Cmd_TimeoutMs(int reg, uint32_t floorMs) {
  uint32_t v = SysReg(reg);
  return v > floorMs ? v : floorMs;
}

// ---- Server -------------------------------------------------------------------

void Cmd_PortInit(uint8_t v) {
  if (v == 0) {
    SYS_WarmReset();
  } else if (v == 1) {
    VcommDrv* d = Cmd_ProgPort();
    if (d && d->Open) d->Open(ProgrammingPort, dorix_mode);
  }
}

void Cmd_Init() {
  CmdBaudTimer = Timer_Allocate(1);
  CmdBuf = CmdBufRec{};
  CmdBuf.timer = Timer_Allocate(1);
  CmdBuf.timeout = Cmd_TimeoutMs(137, 500);
  CmdRun = CMD_IDLE;
  CmdMode = 0;
  CmdGlobal = 0;
  CmdHost = 0;
  ChkHost = 0;
  CmdHostToPlc = 0;
  CmdOldIdle = Vcomm_Idle;
  resetNegotiation();
  Cmd_PortInit(1);
  Fxp_Initialise();
}

int Cmd_Request(uint8_t networkId) {
  if (Vcomm_Lock != 0) return 0;
  Vcomm_ModeSet(0, 0, networkId == ownId() ? 0 : 1, networkId);
  CmdRun = CMD_IDLE;
  CmdBuf.state = 0;
  return 1;
}

void Cmd_Check() {
  // A released link is announced to the Ethernet side.
  if (Vcomm_Idle != CmdOldIdle) {
    CmdOldIdle = Vcomm_Idle;
    Etn_PutTx(112);
  }
  // Rate fall-back of the programming port.
  if (Timer_Status(CmdBaudTimer) == 4 && SysReg(SR_PORT_SETUP) == 1) Cmd_PortInit(1);
  // Host poll and link claim.
  pollHosts();
  if ((_Can_Status(0) & 0x80) && Vcomm_Mode != 0) {
    Vcomm_LockSet(0);
    CmdBuf.state = 0;
    CmdRun = CMD_IDLE;
  }
  // Packet timer.
  packetTimerStep();
  hostGoneStep();

  bool ran = false;
  // A new command.
  if (CmdRun == CMD_IDLE) {
    CmdBuf.timeout = Cmd_TimeoutMs(137, 500);
    CmdHostToPlc = 1;
    CmdBuf.relayReply = 0;
    CmdGlobal = 0;
    int r = get_packet();
    if (r < 0) {
      ran = true;
    } else if (r > 0) {
      uint8_t index = CmdBuf.cmd > CMD_LAST ? 0 : CmdBuf.cmd;
      if (CmdBuf.cmd > CMD_LAST) CmdBuf.cmd = 0;
      const CmdInfoEntry& row = CmdInfo[index];
      CmdMode = 0;
      if (!row.local && CmdBuf.length == 0) {
        // No target byte: nothing to route by.
        cmdlink::putbyte(CMD_REFUSED);
        ran = true;
      } else if (route(row, index)) {
        CmdRun = index;
      }
    }
  }
  // 6, 7. Dispatch or relay.
  if (CmdRun != CMD_IDLE) {
    ran = true;
    if (Vcomm_Mode == 1 && (SysReg(SR_STATUS) & PLC_ST_DUP_NET_ID)) {
      // A duplicate network ID: nothing goes onto the network. The command
      // (a broadcast too) waits, holding the link, until the fault clears; the
      // stall time-out does not drop it meanwhile.
      Cmd_StartPacketTimer();
    } else if (CmdGlobal || Vcomm_Mode != 1) {
      uint8_t index = CmdRun;
      if (CmdMode == 0 && CmdBuf.length < kMinLength[index]) {
        do_default();
      } else {
        CmdInfo[index].handler();
      }
      if (CmdGlobal && Vcomm_Mode == 1) {
        // A broadcast runs here and is then passed on once.
        CmdRun = index;
        CmdMode = CMD_RELAY_FORWARD;
        relayStep();
        CmdRun = CMD_IDLE;
      }
    } else {
      relayStep();
    }
  }
  // End of a command: the packet-in-progress mark goes; a comm lock stays
  // until the host releases it or the quiet time runs out.
  if (ran && CmdRun == CMD_IDLE) {
    Vcomm_LockSet(2);
    startTimerMs(Cmd_TimeoutMs(136, 5000));
  }
}

void Cmd_ResetState() {
  CmdState_ResetState();
  is_t5protocol = 0;
  CmdMode = 0;
  CmdHostToPlc = 0;
  g_relayEmpty = 0;
  g_expiryPasses = 0;
}
