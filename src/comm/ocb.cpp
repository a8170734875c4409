// Option communication board: bring-up, programming-port choice, the board's
// cycle and the serial-to-Ethernet module's set-up dialogue.
#include "comm/ocb.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "comm/gsmgprs.h"
#include "comm/modbus.h"
#include "comm/talk.h"
#include "core/regs/plc_reg.h"
#include "core/services/sys_services.h"
#include "core/services/timer.h"
#include "devices/io_api.h"
#include "devices/sci.h"
#include "devices/vcomm.h"
#include "platform/platform.h"

// Drives the option board on port 2 as a state machine. OCB_Open identifies the board by its ID,
// brings it up and chooses the programming port; after that each OCB_Update call takes one short
// step of OcbBoardState, so the scan is not held. The high nibble of dorix_mode[5] carries the
// port choice and selects the branch inside those steps. The Ethernet dialogue runs separately
// through XportSetup, polled by OCB_Open at start-up and by OCBReConfigENET later, and keeps its
// place in Xport_st, g_match and the octet and delay variables between calls.
int32_t ProgrammingPort;
uint8_t Cmd_Override;
// Settings the programming port is opened with. Byte 0 is the speed index (5 normally, 9 for the
// cellular link); byte 5 holds the protocol in its low nibble and the port choice in its high
// nibble, so writers must preserve the other half.
uint8_t dorix_mode[6] = {5, 0, 3, 0, 0, 1};
uint8_t PortIP_ads[12];
uint8_t OcbBoardState;
uint8_t PowerONState;
uint8_t SysMenuPage9Ethernet;
XportState Xport_st;
uint8_t XportTimerJustStarted;

namespace {

OcbHooks g_hooks;  // filled once at start-up

constexpr int BOARD_PORT = 2;
constexpr uint16_t MODEM_BOARD = 0x700F, ETHERNET_BOARD = 0x720F;
constexpr uint32_t OFF_SIGNAL = 44;
// The free-running counter advances 10 ticks per millisecond, so 1000 ticks are 0.1 s and 500
// ticks 50 ms.
constexpr uint32_t TICKS_5S = 50000;

// 255 means not allocated yet. The start-up waits, powerUp and the collect phase share this one
// timer, so starting it for one purpose replaces a wait still running for another.
uint8_t g_timer = 255;  // the board's software timer
uint8_t rx_buf[80];

struct Matcher {
  uint8_t state;      // 0 none, 1 partial, 3 complete
  uint8_t length;     // characters matched
  uint8_t nothing;    // nothing received since the timer started
} g_match;
uint8_t g_ipOctet = 3;
uint8_t g_xCount;      // "x" sent in step 0
uint8_t g_seenSetup;   // "Setup Mode" seen in step 0
uint8_t g_rstStep;
uint32_t g_rstStamp;
uint32_t g_ipStamp;
uint8_t g_delayed;     // an item's 0.1 s pause is over
// Prompts the module was asked to draw again in the current wait: a module
// that talks on without ever showing the prompt fails the wait after these,
// as a silent one does, instead of holding the set-up for ever.
uint8_t g_reprompts;
constexpr uint8_t kMaxReprompts = 3;

// Port choice: 0x00 and 0x10 are serial, 0x20 the modem board, 0x30 the Ethernet board and 0x70
// the cellular link.
uint8_t nibble() { return dorix_mode[5] & 0xF0; }
uint16_t board() { return IoIdList[1]; }
bool atBoard() { return GSM_AtBoard(board()); }

VcommDrv& port2() { return Vcomm_Drv[BOARD_PORT]; }

void flushRx(int p) {
  if (Vcomm_Drv[p].FlushRx) Vcomm_Drv[p].FlushRx(p);
}

void send(const char* text) {
  VcommDrv& d = port2();
  if (d.PutsTx) d.PutsTx(BOARD_PORT, text);
  if (d.RtuTx) d.RtuTx(BOARD_PORT);
}

void reopenProgrammingPort() {
  const int p = ProgrammingPort & 3;
  if (Vcomm_Drv[p].Open) Vcomm_Drv[p].Open(p, dorix_mode);
}

bool timerExpired() { return Timer_Status(g_timer) == 4; }
void startTimer(uint32_t ms) {
  if (g_timer == 255) g_timer = Timer_Allocate(1);
  Timer_Start(g_timer, ms);
}

// Blocking start-up wait on the software timer; the watchdog is kept alive.
void startupWait(uint32_t ms) {
  startTimer(ms);
  // The pass count bounds the wait if the timer never reports expiry: a wait of 2500 ms gives up
  // after 26000 passes of at least 1 ms each.
  for (uint32_t guard = 0; guard < 10u * ms + 1000u && !timerExpired(); ++guard) {
    TickleWatchdogReal();
    PLAT_SleepNs(1000000);
  }
}

void setupValue(uint16_t v) { SysReg(SR_OCB_PORT) = v; }
// Port choices that need no special board. OCB_Open resets other values to 0 unless the fitted
// board supports them.
bool serialValue(uint16_t v) { return v == 0 || v == 1 || v == 10; }

void writeStatus(int16_t v) {
  GsmGprsInfo& g = GSMGPRSInfo_St;
  if (g.statusReg) GSMPlcReg_Set(g.statusReg, &v, 16);
}

// The register address of word w of the status block.
uint32_t blockWord(uint32_t base, uint32_t w) {
  // With IEC variables bound, an address with both top bits set steps by 2 per word if bit 29 is
  // set, otherwise by 1. Other addresses step by 16 per word: word 3 of base 1000 is 1048, while
  // word 3 of 0xE0000100 is 0xE0000106.
  if (PlcReg_IecBound() && (base & 0xC0000000u) == 0xC0000000u)
    return base + ((base & 0x20000000u) ? 2 * w : w);
  return base + 16 * w;
}

void putWord(uint32_t base, uint32_t w, uint16_t v) { GSMPlcReg_Set(blockWord(base, w), &v, 16); }
// The low word goes first: 0x12345678 puts 0x5678 in word w and 0x1234 in the next.
void putDword(uint32_t base, uint32_t w, uint32_t v) {
  putWord(base, w, static_cast<uint16_t>(v));
  putWord(base, w + 1, static_cast<uint16_t>(v >> 16));
}
// Writes eight words whatever the text length, so a shorter text overwrites the rest of an older
// one with zeros. The first character of a pair is the low byte, "AB" giving 0x4241; a text of 16
// characters has no terminator in the block.
void putText16(uint32_t base, uint32_t w, const char* text, size_t size) {
  char t[16] = {};
  std::memcpy(t, text, size < 16 ? size : 16);
  for (uint32_t k = 0; k < 8; ++k)
    putWord(base, w + k, static_cast<uint16_t>(static_cast<uint8_t>(t[2 * k]) | static_cast<uint8_t>(t[2 * k + 1]) << 8));
}

// The signal word has its own register and is written even when no status block is configured.
// Within the block, words 3, 11 and 19 each begin an eight-word text field, so the offsets must
// stay in step with putText16.
void publishStatus() {
  GsmGprsInfo& g = GSMGPRSInfo_St;
  AtEngineState& s = at_status;
  if (atBoard()) {
    uint32_t sig = GSME_Field32(OFF_SIGNAL);
    if (sig) {
      uint16_t v = s.signal;
      GSMPlcReg_Set(sig, &v, 16);
    }
  }
  const uint32_t base = g.statusReg;
  if (!base) return;
  putWord(base, 0, static_cast<uint16_t>(s.engineFlags | s.errorFlags << 8));
  putDword(base, 1, s.ipAddress);
  s.imei[17] = 0;
  // Two leading zero bytes mean that the text starts at offset 2, where putText16 would show an
  // empty start. The copy ends at the first pair that begins with a zero; the terminator forced
  // above bounds it.
  if (s.imei[0] == 0 && s.imei[1] == 0 && s.imei[2] != 0) {
    uint32_t w = 3;
    for (size_t k = 2; k + 1 < sizeof s.imei && s.imei[k]; k += 2, ++w)
      putWord(base, w, static_cast<uint16_t>(static_cast<uint8_t>(s.imei[k]) | static_cast<uint8_t>(s.imei[k + 1]) << 8));
  } else {
    putText16(base, 3, s.imei, sizeof s.imei);
  }
  putText16(base, 11, s.ownNumber, sizeof s.ownNumber);
  putText16(base, 19, s.netName, sizeof s.netName);
  putWord(base, 27, s.resets);
  putWord(base, 28, s.inits);
  putWord(base, 29, s.activations);
  // Five words per socket: socket 1 has its flags and state in word 35, the sent count in 36 and
  // 37 and the received count in 38 and 39.
  for (uint32_t k = 0; k < MODEM_SOCKETS; ++k) {
    const GlobalSocket& gs = Globalsocket_st[k];
    putWord(base, 30 + 5 * k, static_cast<uint16_t>(gs.flags | gs.state << 8));
    putDword(base, 31 + 5 * k, gs.sent);
    putDword(base, 33 + 5 * k, gs.recvd);
  }
}

// One step of the cellular module's power-up (44 s in all).
void powerUp() {
  switch (PowerONState) {
    case 0:
      IoCommOnOf(BOARD_PORT, 1);
      IoCommShdn(BOARD_PORT, 1);
      IoCommPwr(BOARD_PORT, 0);
      startTimer(10000);
      PowerONState = 1;
      return;
    case 1:
      if (!timerExpired()) return;
      IoCommOnOf(BOARD_PORT, 0);
      IoCommShdn(BOARD_PORT, 0);
      IoCommPwr(BOARD_PORT, 1);
      startTimer(4000);
      PowerONState = 2;
      return;
    case 2:
      if (!timerExpired()) return;
      IoCommOnOf(BOARD_PORT, 1);
      startTimer(10000);
      PowerONState = 3;
      return;
    case 3:
      if (!timerExpired()) return;
      IoCommOnOf(BOARD_PORT, 0);
      startTimer(20000);
      PowerONState = 4;
      return;
    default:
      if (!timerExpired()) return;
      PowerONState = 0;
      TelitPowerON = 1;
      return;
  }
}

// Takes the port's override and gives it straight back, so this is a probe: the port is not
// reserved once it returns.
bool portFree() {
  if (!Talk_Override(ProgrammingPort & 3)) return false;
  Talk_Release(ProgrammingPort & 3);
  return true;
}

void baud(uint8_t index) { dorix_mode[0] = index; }

// Called repeatedly while the link is set up or in service; the check keeps it from reopening a
// port that already has the link's settings.
bool reopenAtFullSpeed() {
  VcommDrv& d = Vcomm_Drv[ProgrammingPort & 3];
  if (d.settings && (d.settings[5] & 0xF0) == 0x70 && d.settings[0] == 9) return false;
  baud(9);
  reopenProgrammingPort();
  return true;
}

int handOver() {
  GsmGprsInfo& g = GSMGPRSInfo_St;
  if (atBoard()) {
    // If neither test passes, the state stays at hand-over and the request is repeated in the next
    // cycle. The port returns to speed index 5 only once the socket is settled.
    if (IsModemSocketActive(BOARD_PORT, 1) != 0 || ModemDataDisConnRequest(1) == 0) {
      OcbBoardState = OCB_IDLE;
      baud(5);
      reopenProgrammingPort();
    }
    return 0;
  }
  if (nibble() == 0x70) {
    if (GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_OWNER) == 0) {
      OcbBoardState = OCB_IDLE;
      return 0;
    }
    uint32_t idle = GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_IDLE);
    if (idle == 1) {
      OcbBoardState = OCB_IDLE;
      return 0;
    }
    // Answer 2 leaves the state unchanged, so the arbiter is asked again next cycle while the
    // status stays visible to the program. Answer 1 gives up and goes back to idle.
    if (idle == 2) {
      writeStatus(g.status);
      return 0;
    }
    const uint16_t v = SysReg(SR_OCB_PORT);
    // Choices 11 and 13 run the link over GPRS, 13 with destination bit 0 set and 11 with it
    // cleared; the remaining choice, 7, uses a circuit-switched call. The two mode bits are
    // switched together so that they exclude each other.
    if (v == 11 || v == 13) {
      g.modeFlags = static_cast<uint8_t>((g.modeFlags | GSM_MODE_GPRS) & ~GSM_MODE_CSD);
      if (v == 13) g.destFlags |= 0x01;
      else g.destFlags &= static_cast<uint8_t>(~0x01);
      g.linkFlags |= GSM_LINK_TONE;
    } else {
      g.modeFlags = static_cast<uint8_t>((g.modeFlags | GSM_MODE_CSD) & ~GSM_MODE_GPRS);
    }
    g.status = GSM_ST_IDLE;
    g.initState = 0;
    g.linkFlags &= static_cast<uint8_t>(~GSM_LINK_SEQDONE);
    Cmd_Override = 1;
    baud(9);
  } else {
    baud(5);
    // The choice has moved away from the cellular link, but the link user may still hold the
    // modem. Until the arbiter accepts the release, the status shows busy and the hand-over is
    // retried, with Cmd_Override left as it is.
    if (GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_STATE) == 2) {
      if (GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_RELEASE) != 1) {
        writeStatus(GSM_ST_BUSY);
        return 0;
      }
      writeStatus(GSM_ST_IDLE);
      Cmd_Override = 0;
    }
  }
  reopenProgrammingPort();
  OcbBoardState = (nibble() == 0x20 || nibble() == 0x70) ? OCB_SETUP : OCB_IDLE;
  return 0;
}

int setUp() {
  GsmGprsInfo& g = GSMGPRSInfo_St;
  if (atBoard() && nibble() == 0x70) {
    // Port 2 is the module's AT command channel, not the link's data: it is
    // not flushed, the answer of the command running now stays to be read.
    if (ConnZentioTelit() == 0 && (g.linkFlags & GSM_LINK_UP)) OcbBoardState = OCB_SERVICE;
    return 0;
  }
  if (nibble() == 0x20) {
    flushRx(BOARD_PORT);
    if (port2().Enable) port2().Enable(BOARD_PORT, 1);
    // E0 and Q1 turn off echo and result codes and S0=1 answers on the first ring, so modem
    // chatter does not mix with a caller's data. Whatever still arrives in the next 2.5 s is
    // drained by the collect state.
    send("ATE0Q1&C1&D2&K0S0=1\r");
    startTimer(2500);
    OcbBoardState = OCB_COLLECT;
    return 0;
  }
  if (nibble() == 0x70) {
    reopenAtFullSpeed();
    if (GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_IDLE) != 0 || GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_OWNER) == 0) {
      OcbBoardState = OCB_IDLE;
      return 0;
    }
    GSMModemInit(BOARD_PORT);
    writeStatus(g.status);
    // GSMModemInit advances over many cycles and the state stays at set-up until the link is up.
    // The flush then drops leftover modem replies before the port carries link data.
    if (g.linkFlags & GSM_LINK_UP) {
      OcbBoardState = OCB_SERVICE;
      flushRx(BOARD_PORT);
    }
    return 0;
  }
  OcbBoardState = OCB_IDLE;
  return 0;
}

// Keeps running the driver after the connection is made, since a dropped link has to be noticed
// and rebuilt here. Losing ownership, or an idle answer of 1 from the arbiter, sends the board
// back to idle; answer 2 skips the driver for this cycle.
int inService() {
  GsmGprsInfo& g = GSMGPRSInfo_St;
  if (atBoard() && nibble() == 0x70) {
    ConnZentioTelit();
    g.ctlFlags &= static_cast<uint8_t>(~GSM_CTL_KEEP);
    if (g.status == GSM_ST_CONNECT) Cmd_Override = 0;
    return 1;
  }
  if (nibble() == 0x70) {
    if (GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_OWNER) == 0) {
      OcbBoardState = OCB_IDLE;
      return 1;
    }
    uint32_t idle = GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_IDLE);
    if (idle == 1) {
      OcbBoardState = OCB_IDLE;
      return 1;
    }
    if (idle == 0) {
      reopenAtFullSpeed();
      GSMModemInit(BOARD_PORT);
      writeStatus(g.status);
      // Cmd_Override is lifted only while the link reports a connection and is set again as soon
      // as the status changes.
      Cmd_Override = g.status == GSM_ST_CONNECT ? 0 : 1;
      g.ctlFlags &= static_cast<uint8_t>(~GSM_CTL_KEEP);
    }
  }
  return 1;
}

int idleState() {
  GsmGprsInfo& g = GSMGPRSInfo_St;
  if (nibble() == 0x70) {
    if (atBoard()) {
      if (portFree() && g.sectionMagic == GSME_MAGIC) {
        OcbBoardState = OCB_SETUP;
        g.portNibbles = static_cast<uint8_t>((g.portNibbles & 0xF0) | BOARD_PORT);
        g.ctlFlags |= GSM_CTL_KEEP;
      }
      return 1;
    }
    // The order matters: acquiring changes the arbiter's state, so it comes last and is reached
    // only when the port is free, the link user may own the modem and the modem is idle.
    if (portFree() && GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_OWNER) == 1 &&
        GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_IDLE) == 0 && GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_ACQUIRE) == 1) {
      g.portNibbles = static_cast<uint8_t>((g.portNibbles & 0xF0) | BOARD_PORT);
      g.ctlFlags |= GSM_CTL_KEEP;
      OcbBoardState = (g.linkFlags & GSM_LINK_UP) ? OCB_SERVICE : OCB_HANDOVER;
      return 1;
    }
    uint32_t state = GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_STATE);
    // The modem was not obtained. The arbiter's state is shown as the status, except that state 1
    // or a pending modem request is shown as idle.
    g.status = (state == 1 || (g.ctlFlags & GSM_CTL_MODEM_ASKS)) ? GSM_ST_IDLE : static_cast<int16_t>(state);
    writeStatus(g.status);
  }
  return 1;
}

// Case-insensitive prompt watcher of the module dialogue.
bool matchChar(const char* text, char c) {
  size_t n = std::strlen(text);
  auto eq = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); };
  if (g_match.length < n && eq(text[g_match.length], c)) {
    ++g_match.length;
  } else {
    g_match.length = eq(text[0], c) ? 1 : 0;
  }
  g_match.state = g_match.length == n ? 3 : g_match.length ? 1 : 0;
  return g_match.state == 3;
}

void restartWait() {
  XportTimer(1, TICKS_5S);
  g_match = Matcher{0, 0, 1};
  g_reprompts = 0;
}

// Sends text with the receive buffer flushed first; the wait for the next answer starts.
void sendStep(const char* text) {
  // The flush keeps the rest of the prompt just answered from being matched as part of the next
  // one.
  flushRx(BOARD_PORT);
  send(text);
  restartWait();
}

// One line of the channel dialogue: wait for the prompt, answer it, go on to `next`. Items 9 and
// 14 have no fixed reply because the port number is formatted and the address is typed octet by
// octet. The order comes from `next`, not from the position in the table, and item 20 ends the
// chain.
struct Item {
  uint8_t item;
  const char* prompt;
  const char* reply;  // null: typed specially
  bool pause;         // 0.1 s before the answer
  uint8_t next;
};
const Item kChannelItems[] = {
    {5, "Baudrate", "115200\r", true, 7},      {7, "I/F Mode", "4C\r", false, 8},
    {8, "Flow", "00\r", false, 9},             {9, "Port No", nullptr, true, 11},
    {11, "ConnectMode", "C0\r", false, 12},    {12, "Send '+++'", "N", false, 13},
    {13, "Auto increment", "N", false, 14},    {14, "Remote IP", nullptr, false, 15},
    {15, "Remote Port", "00000\r", false, 16}, {16, "DisConnMode", "00\r", false, 17},
    {17, "FlushMode", "81\r", false, 18},      {18, "DisConnTime", "00\r00\r", false, 19},
    {19, "SendChar 1", "00\r", false, 20},     {20, "SendChar 2", "00\r", false, 20},
};

int serverItem(const uint32_t* rec) {
  Xport_st.flags &= 1;
  // Bit 0 means that an address is being typed. XportSendIp clears it with the last octet, and
  // only then does the dialogue move on and a new prompt wait begin.
  if (Xport_st.flags & 1) {
    XportSendIp(Xport_st.item == 0 ? rec[0] : rec[2]);
    if (!(Xport_st.flags & 1)) {
      restartWait();
      ++Xport_st.item;
    }
    return 1;
  }
  static const char* const kPrompts[] = {"IP Address", "Set Gateway", "Gateway IP", "Netmask", "Change telnet"};
  int r = XportExpect(kPrompts[Xport_st.item]);
  if (r != 1) return r == 0 ? 0 : 1;
  switch (Xport_st.item) {
    case 0:
    case 2:
      Xport_st.flags |= 1;
      g_ipOctet = 3;
      // Backdating the stamp by 0.1 s lets the first octet go out at once instead of after the
      // pacing delay.
      g_ipStamp = FPGA_GetFrt() - 1000;
      XportSendIp(Xport_st.item == 0 ? rec[0] : rec[2]);
      return 1;
    case 1:
      sendStep("y");
      Xport_st.item = 2;
      return 1;
    case 3: {
      uint32_t mask = rec[1];
      int bits = 0;
      while (bits < 32 && !((mask >> bits) & 1u)) ++bits;
      char t[16];
      std::snprintf(t, sizeof t, "%d\r", bits);
      sendStep(t);
      Xport_st.item = 4;
      return 1;
    }
    default:
      sendStep("N");
      Xport_st.step = 2;
      Xport_st.item = 5;
      return 1;
  }
}

int channelItem() {
  const Item* it = nullptr;
  for (const Item& i : kChannelItems)
    if (i.item == Xport_st.item) it = &i;
  if (!it) return 0;
  if (Xport_st.flags & 1) {
    XportSendIp(0);
    if (!(Xport_st.flags & 1)) {
      restartWait();
      Xport_st.item = it->next;
    }
    return 1;
  }
  if (!g_delayed) {
    int r = XportExpect(it->prompt);
    if (r != 1) return r == 0 ? 0 : 1;
    // Some prompts need a pause before the answer. The prompt is already consumed, so g_delayed
    // makes later calls skip the matching and wait on the timer alone.
    if (it->pause) {
      g_delayed = 1;
      XportTimer(1, 1000);
      return 1;
    }
  } else if (!XportTimer(0, 1000)) {
    return 1;
  }
  g_delayed = 0;
  if (it->item == 14) {
    Xport_st.flags |= 1;
    g_ipOctet = 3;
    g_ipStamp = FPGA_GetFrt() - 1000;
    XportSendIp(0);
    return 1;
  }
  if (it->item == 9) {
    char t[12];
    if (PortIP_ads[PORTIP_ADS_FLAGS] & PORTIP_WRITE_PORT) {
      std::snprintf(t, sizeof t, "%u\r", static_cast<unsigned>(PortIP_ads[0] | PortIP_ads[1] << 8));
      PortIP_ads[PORTIP_ADS_FLAGS] &= static_cast<uint8_t>(~PORTIP_WRITE_PORT);
    } else {
      std::snprintf(t, sizeof t, "10001\r");
    }
    sendStep(t);
  } else {
    sendStep(it->reply);
  }
  if (it->item == 20) Xport_st.step = 2;
  Xport_st.item = it->next;
  return 1;
}

}  // namespace

// ---- Start-up ---------------------------------------------------------------------
void OCB_Open() {
  if (g_timer == 255) g_timer = Timer_Allocate(1);
  SysBitSet(SB_ENET_BOARD_READY, false);
  GsmGprsInfo& g = GSMGPRSInfo_St;
  uint16_t v = SysReg(SR_OCB_PORT);
  uint8_t nib = 0;
  switch (board()) {
    case 0x3F0F:
    case 0x7F0F:
      if (!serialValue(v)) setupValue(0);
      IoCommReset(BOARD_PORT, 0);
      break;
    case MODEM_BOARD:
      if (v == 2) nib = 0x20;
      else if (!serialValue(v)) setupValue(0);
      GSM_UsePortChoices(PORTLIST_MODEM_BOARD);
      IoCommReset(BOARD_PORT, 0);
      startupWait(2500);
      IoPutDTR(BOARD_PORT, 0);
      break;
    case ETHERNET_BOARD: {
      if (g_hooks.message) g_hooks.message("ENET (Comm Board)", "Initializing");
      // XportRst needs repeated calls: the 50 ms pulse takes roughly 50 of these passes, and the
      // limit of 100 ends the loop in any case.
      for (int guard = 0; guard < 100 && !XportRst(); ++guard) PLAT_SleepNs(1000000);
      if (port2().Open) port2().Open(BOARD_PORT, rism_mode);
      uint32_t rec[3] = {SysRegDword(SR_OCB_IP), SysRegDword(SR_OCB_NETMASK), SysRegDword(SR_OCB_GATEWAY)};
      // Result 1 means keep polling, 4 means that the settings are stored, and 0 is a failure,
      // after which the module is reset and the dialogue tried once more. If both attempts fail
      // the ready bit stays off, but the rest of the start-up still runs.
      for (int attempt = 0; attempt < 2; ++attempt) {
        Xport_st.step = 0;
        Xport_st.item = 0;
        int r = 1;
        for (uint32_t guard = 0; guard < 2000000u && r == 1; ++guard) {
          r = XportSetup(rec);
          if (r == 1) PLAT_SleepNs(1000000);
          TickleWatchdogReal();
        }
        if (r == 4) {
          SysBitSet(SB_ENET_BOARD_READY, true);
          break;
        }
        for (int guard = 0; guard < 100 && !XportRst(); ++guard) PLAT_SleepNs(1000000);
      }
      GSM_UsePortChoices(PORTLIST_ETHERNET_BOARD);
      SysMenuPage9Ethernet = 1;
      if (v == 3) nib = 0x30;
      break;
    }
    case 0x6E0F:
    case 0x6F0F:
    case 0xAE0F:
    case 0xAF0F:
    case 0xEE0F:
    case 0xEF0F:
      PowerONState = 0;
      IoPutDTR(BOARD_PORT, 1);
      GSMGPRSParmInit();
      // The cellular choice is taken only with the parameters loaded; 10 is excluded because it
      // stands for port 3.
      if ((g.linkFlags & GSM_LINK_LOADED) && v >= 7 && v != 10) {
        g.status = GSM_ST_IDLE;
        nib = 0x70;
      }
      break;
    case 0xBF0F:
    case 0xDF0F:
      IoCommPwr(BOARD_PORT, 0);
      IoCommReset(BOARD_PORT, 0);
      startupWait(60);
      IoCommPwr(BOARD_PORT, 1);
      IoPutDTR(BOARD_PORT, 1);
      GSMGPRSParmInit();
      if ((g.linkFlags & GSM_LINK_LOADED) && v >= 7 && v != 10) {
        nib = 0x70;
        g.status = GSM_ST_IDLE;
        writeStatus(g.status);
      }
      break;
    default:
      if (!serialValue(v)) setupValue(0);
      break;
  }
  dorix_mode[5] = static_cast<uint8_t>((dorix_mode[5] & 0x0F) | nib);
  ProgrammingPort = nib == 0 ? 0 : BOARD_PORT;
  if (port2().Open) port2().Open(BOARD_PORT, dorix_mode);
  OCB_DfltPortChange(SysReg(SR_OCB_PORT));
  // Must follow OCB_DfltPortChange, which can leave a hand-over pending; start-up begins from
  // idle.
  OcbBoardState = OCB_IDLE;
}

void OCB_Init() {
  if (nibble() != 0x20) {
    OcbBoardState = OCB_IDLE;
    return;
  }
  OcbBoardState = OCB_SETUP;
  // Ends at the first step that returns 0. On the modem board that is the set-up step that sends
  // the command string; collecting the replies is left to the normal cycle.
  for (int guard = 0; guard < 1000 && OCB_Update() != 0; ++guard) TickleWatchdogReal();
}

// A choice counts only with its board present: 2 on an Ethernet board falls through to nibble 0
// and port 0. Choice 1 gives 0x10 and port 2, while 10 starts as nibble 0 and is moved to port 3
// further down.
void OCB_DfltPortChange(int v) {
  if (OcbBoardState == OCB_SERVICE && port2().Enable) port2().Enable(BOARD_PORT, 0);
  uint8_t nib = 0;
  if (v == 2 && board() == MODEM_BOARD) nib = 0x20;
  else if (v == 3 && board() == ETHERNET_BOARD) nib = 0x30;
  else if (v == 7 || v == 11 || v == 13) nib = 0x70;
  else if (v == 0 || v == 1) nib = static_cast<uint8_t>(v << 4);
  dorix_mode[5] = static_cast<uint8_t>((dorix_mode[5] & 0x0F) | nib);
  ProgrammingPort = nib == 0 ? 0 : BOARD_PORT;
  if (GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_STATE) == 2 && v != 7) Cmd_Override = 0;
  VcommDrv& pp = Vcomm_Drv[ProgrammingPort & 3];
  // Protocols 0 and 1 allow a hand-over; a port already open with a higher one is left alone. A
  // port without settings counts as 0.
  const uint8_t proto = pp.settings ? (pp.settings[5] & 0x0F) : 0;
  OcbBoardState = (proto <= 1 && !Cmd_Override) ? OCB_HANDOVER : OCB_IDLE;
  if (v == 10) {
    ProgrammingPort = 3;
    VcommDrv& p3 = Vcomm_Drv[3];
    if (p3.settings && (p3.settings[5] & 0x0F) > 1) {
      OcbBoardState = OCB_IDLE;
    } else if (Talk_Override(3)) {
      Talk_Release(3);
      Cmd_Override = 0;
    } else {
      OcbBoardState = OCB_IDLE;
      Cmd_Override = 1;
    }
  }
  // The cellular link must first get the modem from the arbiter, which idleState does before it
  // requests a hand-over.
  if (nibble() == 0x70) OcbBoardState = OCB_IDLE;
}

// ---- The cycle ---------------------------------------------------------------------
int OCB_Update() {
  if (PortIP_ads[PORTIP_ADS_FLAGS] & PORTIP_PENDING) {
    PortIP_ads[PORTIP_ADS_FLAGS] &= static_cast<uint8_t>(~PORTIP_WRITE_PORT);
    Cmd_Override = 1;
    // One step of the reconfiguration runs per cycle, alongside the board's own state. It opens
    // the port with its own mode, so dorix_mode has to be restored by the reopen below when it
    // finishes.
    if (OCBReConfigENET() == 1) {
      MOD_TCPInit(0, BOARD_PORT);
      PortIP_ads[PORTIP_ADS_FLAGS] &= static_cast<uint8_t>(~(PORTIP_ACTIVE | PORTIP_PENDING));
      if (port2().Open) port2().Open(BOARD_PORT, dorix_mode);
      Cmd_Override = 0;
    }
  }
  GSMGPRSParmInit();
  if (GSMGPRSInfo_St.sectionMagic == GSME_MAGIC) publishStatus();
  if (atBoard() && !TelitPowerON) {
    OcbBoardState = OCB_IDLE;
    powerUp();
    return 1;
  }
  switch (OcbBoardState) {
    case OCB_IDLE: return idleState();
    case OCB_HANDOVER: return handOver();
    case OCB_SETUP: return setUp();
    case OCB_COLLECT: {
      VcommDrv& d = port2();
      // The port is emptied completely, though only the first 80 characters of each call are kept
      // and a later call overwrites them.
      for (size_t n = 0; d.CheckRx && d.GetRx && d.CheckRx(BOARD_PORT) == 1; ++n) {
        uint8_t b = d.GetRx(BOARD_PORT);
        if (n < sizeof rx_buf) rx_buf[n] = b;
      }
      if (timerExpired()) OcbBoardState = OCB_SERVICE;
      return 0;
    }
    case OCB_SERVICE: return inService();
    default:
      OcbBoardState = OCB_IDLE;
      return 1;
  }
}

// ---- Ethernet module ----------------------------------------------------------------
int XportTimer(int restart, uint32_t ticks) {
  XportTimerJustStarted = 0;
  if (restart) {
    Xport_st.stamp = FPGA_GetFrt();
    XportTimerJustStarted = 1;
  }
  return FPGA_GetFrt() - Xport_st.stamp >= ticks ? 1 : 0;
}

// Holds reset for 50 ms, releases it, lets at least one tick pass and returns 1 once. It is then
// ready for another pulse, so a caller must stop polling at the first 1.
int XportRst() {
  TickleWatchdogReal();
  switch (g_rstStep) {
    case 0:
      IoCommReset(BOARD_PORT, 1);
      g_rstStamp = FPGA_GetFrt();
      g_rstStep = 1;
      return 0;
    case 1:
      if (FPGA_GetFrt() - g_rstStamp < 500) return 0;
      IoCommReset(BOARD_PORT, 0);
      g_rstStamp = FPGA_GetFrt();
      g_rstStep = 2;
      return 0;
    default:
      if (FPGA_GetFrt() - g_rstStamp < 1) return 0;
      g_rstStep = 0;
      return 1;
  }
}

// Returns 1 when the text has arrived, 2 while waiting and 0 on failure. Silence fails after 5 s.
// A module that keeps sending other text gets a carriage return at each timeout and fails at the
// fourth, after about 20 s.
int XportExpect(const char* text) {
  VcommDrv& d = port2();
  while (d.CheckRx && d.GetRx && d.CheckRx(BOARD_PORT) == 1) {
    g_match.nothing = 0;
    if (matchChar(text, static_cast<char>(d.GetRx(BOARD_PORT)))) {
      g_match = Matcher{};
      return 1;
    }
  }
  if (!XportTimer(0, TICKS_5S)) return 2;
  if (g_match.nothing || g_reprompts >= kMaxReprompts) return 0;
  // restartWait zeroes the count, so the new value is kept aside and put back afterwards;
  // otherwise the limit would never be reached.
  const uint8_t reprompts = static_cast<uint8_t>(g_reprompts + 1);
  flushRx(BOARD_PORT);
  send("\r");
  restartWait();
  g_reprompts = reprompts;
  return 2;
}

// Sends at most one octet per 0.1 s, highest first: 0xC0A80105 goes out as "192.", "168.", "1."
// and "5\r" over four calls. Calls that come too early do nothing, so callers simply poll until
// flag bit 0 clears.
void XportSendIp(uint32_t address) {
  if (FPGA_GetFrt() - g_ipStamp < 1000) return;
  g_ipStamp = FPGA_GetFrt();
  char t[8];
  uint32_t octet = (address >> (8 * g_ipOctet)) & 0xFF;
  if (g_ipOctet > 0) {
    std::snprintf(t, sizeof t, "%u.", octet);
    --g_ipOctet;
  } else {
    std::snprintf(t, sizeof t, "%u\r", octet);
    g_ipOctet = 3;
    Xport_st.flags &= static_cast<uint8_t>(~1);
  }
  send(t);
}

// Steps: 0 wake the module, 1 confirm set-up mode, 2 main menu, 3 server items, 4 channel items, 5
// store. Returns 1 to be called again, 4 when stored and 0 on failure; a waiting answer of 2 from
// XportExpect becomes 1. Any other step, such as the 6 set after a final failure, returns 0.
int XportSetup(const uint32_t* rec) {
  switch (Xport_st.step) {
    case 0: {
      if (XportTimerJustStarted == 0 && g_xCount == 0) {
        restartWait();
        g_seenSetup = 0;
      }
      VcommDrv& d = port2();
      while (d.CheckRx && d.GetRx && d.CheckRx(BOARD_PORT) == 1)
        if (matchChar("Setup Mode", static_cast<char>(d.GetRx(BOARD_PORT)))) g_seenSetup = 1;
      if (!g_seenSetup && g_xCount < 91) {
        // An "x" goes out every 33 ms until the banner is seen, up to 91 of them or about 3 s, so
        // that one falls within the module's short window after reset.
        if (g_xCount == 0 || XportTimer(0, 333)) {
          send("x");
          XportTimer(1, 0);
          ++g_xCount;
        }
        return 1;
      }
      g_xCount = 0;
      Xport_st.step = 1;
      restartWait();
      return 1;
    }
    case 1:
      // A banner already seen in step 0 has been consumed, so waiting for it again would time out.
      if (!g_seenSetup) {
        int r = XportExpect("Setup Mode");
        if (r != 1) return r == 0 ? 0 : 1;
      }
      g_seenSetup = 0;
      sendStep("\r");
      Xport_st.step = 2;
      return 1;
    case 2: {
      int r = XportExpect("Your choice ?");
      if (r != 1) return r == 0 ? 0 : 1;
      // The item reached so far chooses the menu entry: a fresh start enters the server settings,
      // item 5 the channel settings, and item 20 stores and leaves.
      if (Xport_st.item == 5) {
        sendStep("1\r");
        Xport_st.step = 4;
      } else if (Xport_st.item == 20) {
        sendStep("9\r");
        Xport_st.step = 5;
      } else {
        sendStep("0\r");
        Xport_st.step = 3;
      }
      return 1;
    }
    case 3:
      return serverItem(rec);
    case 4:
      return channelItem();
    case 5: {
      int r = XportExpect("Parameters stored");
      if (r == 1) return 4;
      return r == 0 ? 0 : 1;
    }
    default:
      return 0;
  }
}

int OCBReConfigENET() {
  uint8_t& f = PortIP_ads[PORTIP_ADS_FLAGS];
  if (!(f & PORTIP_STARTED)) {
    if (!XportRst()) return 0;
    f |= PORTIP_RUNNING;
    static const uint8_t kMode[6] = {5, 0, 3, 0, 0, 0x31};
    if (port2().Open) port2().Open(BOARD_PORT, kMode);
    if (ProgrammingPort == BOARD_PORT) Cmd_Override = 1;
    Xport_st.step = 0;
    // Starting at item 5 makes the first menu choice "1", so the server items with the IP address,
    // gateway and netmask are skipped and only the channel is redone.
    Xport_st.item = 5;
    g_xCount = 0;
    XportTimerJustStarted = 0;
    f |= PORTIP_STARTED;
    return 0;
  }
  // Bits 5 and 6 count failed attempts: 0x20 after one, 0x40 after two. Success clears them
  // together with the started flag.
  const uint8_t failures = (f >> 5) & 3;
  if (failures >= 2) {
    SysBitSet(SB_ENET_BOARD_READY, false);
    Xport_st.step = 6;
    XportSetup(nullptr);
    return 0;
  }
  uint32_t rec[3] = {SysRegDword(SR_OCB_IP), SysRegDword(SR_OCB_NETMASK), SysRegDword(SR_OCB_GATEWAY)};
  int r = XportSetup(rec);
  if (r == 4) {
    f &= static_cast<uint8_t>(~(PORTIP_RUNNING | PORTIP_STARTED | 0x60));
    SysBitSet(SB_ENET_BOARD_READY, true);
    return 1;
  }
  if (r == 0) {
    // The next call starts again with the reset pulse; the second failure is final.
    f = static_cast<uint8_t>((f & ~(PORTIP_STARTED | 0x60)) | (failures + 1) << 5);
    if (failures + 1 >= 2) {
      SysBitSet(SB_ENET_BOARD_READY, false);
      Xport_st.step = 6;
    }
  }
  return 0;
}

void OCB_SetHooks(const OcbHooks& hooks) { g_hooks = hooks; }

// The hooks are kept, since they are filled once at start-up. The timer number is only forgotten
// here; the next startTimer or OCB_Open allocates one again.
void OCB_ResetState() {
  ProgrammingPort = 0;
  Cmd_Override = 0;
  static const uint8_t kDorix[6] = {5, 0, 3, 0, 0, 1};
  std::memcpy(dorix_mode, kDorix, sizeof dorix_mode);
  std::memset(PortIP_ads, 0, sizeof PortIP_ads);
  OcbBoardState = OCB_IDLE;
  PowerONState = 0;
  SysMenuPage9Ethernet = 0;
  Xport_st = XportState{};
  XportTimerJustStarted = 0;
  g_timer = 255;
  std::memset(rx_buf, 0, sizeof rx_buf);
  g_match = Matcher{};
  g_ipOctet = 3;
  g_xCount = g_seenSetup = g_rstStep = g_delayed = g_reprompts = 0;
  g_rstStamp = g_ipStamp = 0;
}
