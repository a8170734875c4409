// Modem cycle: which modem is served, power-up wait, the initialisation
// script, the one-time and cyclic status, the packet-data context, the
// unsolicited check and the socket status poll; and the engine reset.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comm/at_cmd.h"
#include "comm/at_cmd_int.h"
#include "comm/gsmgprs.h"
#include "comm/ocb.h"
#include "comm/sms.h"
#include "core/base/cmd_state.h"
#include "core/regs/plc_reg.h"
#include "devices/io_api.h"
#include "devices/vcomm.h"

// Drives one modem as a state machine held in at_status: each ModemCycle call picks the port and
// then takes one step for the current state. Initialisation comes first, followed on the internal
// modem by the one-time status; after that the idle work shares the single AT engine among the
// sockets, the unsolicited check, the socket status poll and the signal query. A script is started
// by binding arguments in at_stack_data and calling AT_StartScript, and is then stepped with
// AT_Cmd_Handler until phase is 3. ModemReset throws all progress away and returns to
// initialisation.
uint8_t ExternalModem;
uint8_t TelitPowerON;
uint16_t SigStCSQ;
uint8_t ATPort;
uint8_t ComportCfg[6];
const char* const Modm_model[7] = {"UNKNOWN", "GE910-QUAD", "GE910-GNSS", "HE910-D", "GE865", "LE910-D", "LE920-D"};
// The index is the signal value and the entry its level in dBm, -113 + 2 * index: entry 19 is -75.
const int8_t sigst[32] = {-113, -111, -109, -107, -105, -103, -101, -99, -97, -95, -93, -91, -89, -87, -85, -83,
                          -81,  -79,  -77,  -75,  -73,  -71,  -69,  -67, -65, -63, -61, -59, -57, -55, -53, -51};

namespace {

constexpr uint32_t SECOND = 10000;
// These must match the tables: the SMS send scripts start right behind, at at_cmd[34] and
// at_cmd_ext[12].
constexpr int INIT_ROWS = 34, INIT_EXT_ROWS = 12;

struct InitStep {
  bool wait;          // Wait sub-step (else Run)
  bool pausePending;
  uint32_t stamp, length;
} g_init;

// Argument blocks of the cycle's own scripts.
AtArg g_statusArgs[5];
AtArg g_signalArg;
AtArg g_ipArg;
AtArg g_sockStatusArg;
char g_sockStatusText[1100];
AtArg g_srArgs[2];
char g_srText[2][8];
// Needed beside the state, because DataConnectionLoop sets AT_ST_CONTEXT before the script has
// been started.
bool g_contextRunning;
bool g_portChosen;  // the cycle has chosen the AT port since the last reset

// The capacity is one less than the buffer, which leaves room for a terminator: 8 bytes take 7
// characters.
AtArg textArg(char* text, size_t size) { return AtArg{0, static_cast<uint16_t>(size - 1), text, nullptr}; }

bool internalBoard() { return GSM_AtBoard(IoIdList[1]); }

void logStatus(uint8_t rows) {
  char line[40];
  std::snprintf(line, sizeof line, "Status:%d %d\n", static_cast<int>(at_status.result), rows);
  AT_Log("%s", line);
}

// Advances the running script past a completed command; false when none is left.
bool advance(uint8_t rows) {
  AtEngineState& s = at_status;
  s.row += rows;
  // Stepping past the end counts as finished; plain subtraction would wrap, 1 - 2 giving 255.
  s.rowsLeft = rows >= s.rowsLeft ? 0 : static_cast<uint8_t>(s.rowsLeft - rows);
  if (s.rowsLeft) s.phase = 0;
  return s.rowsLeft != 0;
}

// Which modem is served; false when the cycle has nothing to do.
bool chooseModem() {
  AtEngineState& s = at_status;
  if (MagicID != SMS_MAGIC_V1 && GSMGPRSInfo_St.sectionMagic != GSME_MAGIC) return false;
  // Claimed in advance and taken back below when no external modem may be served; ModemReset sends
  // its Ctrl-Z only while this is set.
  g_portChosen = true;
  if (internalBoard()) {
    s.atPort = 2;
    ExternalModem = 0;
    if (SysReg(SR_OCB_PORT) == 11 || SysReg(SR_OCB_PORT) == 13) Cmd_Override = 1;
    VcommDrv& d = Vcomm_Drv[2];
    // Opens the port only while it is not yet in this mode. Doing it every cycle would flush
    // answers that have just arrived.
    if (d.settings && d.settings[0] != 9 && d.Open) {
      static const uint8_t kMode[6] = {9, 0, 3, 0, 0, 1};
      d.Open(2, kMode);
      if (d.FlushRx) d.FlushRx(2);
    }
    return true;
  }
  // An external modem only on a configured serial port.
  if (MagicID != SMS_MAGIC_V1 || !(GSMGPRSInfo_St.modeFlags & GSM_MODE_SMS) || Cmd_Downloading || ATPort > 3) {
    g_portChosen = false;
    return false;
  }
  s.atPort = ATPort & 3;
  // ModemReset clears this flag and initialise does nothing without it, so for an external modem
  // each cycle sets it again.
  TelitPowerON = 1;
  ExternalModem = 1;
  VcommDrv& d = Vcomm_Drv[s.atPort];
  if (d.settings && d.settings[0] != ComportCfg[0] && d.Open) {
    d.Open(s.atPort, ComportCfg);
    if (s.atPort == ProgrammingPort) Cmd_Override = 1;
    if (d.FlushRx) d.FlushRx(s.atPort);
  }
  return true;
}

// One call finishes at most one row. It waits out the previous row's pause, starts the script when
// none is running, and judges errorFlags only after the last row.
void initialise() {
  AtEngineState& s = at_status;
  if (!TelitPowerON) return;
  if (g_init.wait) {
    if (g_init.pausePending) {
      if (!ModemTimer(&g_init.stamp, g_init.length)) return;
      g_init.pausePending = false;
    } else {
      ModemTimer(&g_init.stamp, 0);
    }
    g_init.wait = false;
  }
  const bool external = ExternalModem != 0;
  // No rows are left both after a reset and after a run that failed, so either way the script
  // begins again at its first row.
  if (s.rowsLeft == 0) {
    if (!external) GSMGPRSOprtor();
    AT_StartScript(AT_ST_INIT, external ? at_cmd_ext : at_cmd, external ? INIT_EXT_ROWS : INIT_ROWS, AT_WorkArea(),
                   MODEM_DATA_AREA - 1);
  }
  const uint16_t resets = s.resets;
  const AtScriptRow* row = s.row;
  uint8_t n = AT_Cmd_Handler(row);
  if (s.resets != resets) return;  // too many errors: the engine was reset
  if (s.phase != 3) return;
  logStatus(n);
  if (row->pause) {
    g_init.wait = true;
    g_init.pausePending = true;
    g_init.length = row->pause;
    ModemTimer(&g_init.stamp, 0);
  }
  bool more = advance(n);
  // With no service-centre number in parameter 2, this command and the row after it are skipped,
  // so no empty number goes to the modem.
  if (more && std::strcmp(s.row->text, "AT+CSCA=") == 0 && ConfigDataInStr[2].length == 0) more = advance(2);
  if (more) return;
  s.state = AT_ST_IDLE;
  // An external modem fails on bit 0 alone, the internal one on any of bits 0 to 2: flags of 0x04
  // restart only the internal modem.
  const uint8_t fatal = external ? 0x01 : 0x07;
  if (s.errorFlags & fatal) {
    if (!external) ModemReset();
    s.state = AT_ST_INIT;
    return;
  }
  ++s.inits;
  // Must be set before the one-time script ends, because AT_IdleState returns AT_ST_IDLE only with
  // AT_ENG_INIT set.
  s.engineFlags = static_cast<uint8_t>((s.engineFlags | AT_ENG_INIT) & ~AT_ENG_RESET);
  s.errorCount = 0;
  if (!external) ModemOnetimeStatus();
}

// A number of the answer text at p (spaces skipped).
long numberAt(const uint8_t* p) { return p ? std::strtol(reinterpret_cast<const char*>(p), nullptr, 10) : 0; }

// Takes the number behind "PWR" and one separator. A level in the table gives its index, -75
// giving 19; others fall into coarse steps, -80 giving 12 and -74 giving 25. Without "PWR" the
// result is 99, which AT_SignalUsable rejects.
uint8_t signalFromMoni(const char* answer) {
  const char* pwr = std::strstr(answer, "PWR");
  if (!pwr) return 99;
  const char* p = pwr;
  for (int i = 0; i < 4 && *p; ++i) ++p;
  int8_t v = static_cast<int8_t>(std::strtol(p, nullptr, 10));
  for (int i = 0; i < 32; ++i)
    if (sigst[i] == v) return static_cast<uint8_t>(i);
  if (v < -113) return 1;
  if (v <= -95) return 5;
  if (v <= -75) return 12;
  return 25;
}

void unsolicitedCheck() {
  AtEngineState& s = at_status;
  if (s.state == AT_ST_IDLE) {
    g_srArgs[0] = textArg(g_srText[0], sizeof g_srText[0]);
    g_srArgs[1] = textArg(g_srText[1], sizeof g_srText[1]);
    at_stack_data[0] = &g_srArgs[0];
    at_stack_data[1] = &g_srArgs[1];
    AT_StartScript(AT_ST_UNSOLICITED, &at_cmd[84], 0, s.defaultBuf, sizeof s.defaultBuf - 1);
    // Nothing is sent here: phase 1 skips the sending step, and the zero time-out keeps the check
    // from holding the engine.
    s.phase = 1;
    s.cmdTimeout = 0;
    ModemTimer(&s.cmdStamp, 0);
  }
  if (s.state != AT_ST_UNSOLICITED) return;
  AT_Cmd_Handler(&at_cmd[84]);
  if (s.phase == 3) s.state = AT_IdleState();
}

void socketStatusPoll() {
  AtEngineState& s = at_status;
  if (s.state == AT_ST_IDLE) {
    g_sockStatusArg = textArg(g_sockStatusText, sizeof g_sockStatusText);
    at_stack_data[0] = &g_sockStatusArg;
    AT_StartScript(AT_ST_SOCKSTAT, &at_cmd[96], 0, AT_WorkArea(), MODEM_DATA_AREA - 1);
  }
  if (s.state == AT_ST_SOCKSTAT) {
    AT_Cmd_Handler(&at_cmd[96]);
    if (s.phase == 3) {
      // The engine is released first, since applying the status may start a listen, accept or
      // receive command at once.
      s.state = AT_IdleState();
      g_sockStatusText[g_sockStatusArg.length < sizeof g_sockStatusText ? g_sockStatusArg.length : 0] = 0;
      // Cleared before the lines are applied, because AT_ApplySocketStatus sets it again when a
      // waiting block cannot be fetched yet.
      s.pollFlags &= static_cast<uint8_t>(~AT_POLL_SOCKETS);
      if (s.result == AT_R_OK) AT_ApplySocketStatus(g_sockStatusText, g_sockStatusArg.length);
    }
  }
}

void idleWork() {
  AtEngineState& s = at_status;
  if (ModemTimer(&s.pollStamp, SECOND)) {
    ModemTimer(&s.pollStamp, 0);
    if (++s.seconds > 9) {
      s.pollFlags |= AT_POLL_SIGNAL;
      s.seconds = 0;
    }
    if (AT_SignalUsable()) {
      if (s.engineFlags & AT_ENG_CONTEXT) s.pollFlags |= AT_POLL_CONTEXT_OK;
      s.pollFlags |= AT_POLL_SOCKETS;
    }
  }
  bool inUse = false;
  for (int k = 0; k < MODEM_SOCKETS; ++k) {
    if (socket_info_st[k].state == SOCK_FREE) continue;
    inUse = true;
    DataConnectionLoop(k);
  }
  if (!inUse) {
    // A flag left set would keep the signal query below from its turn.
    s.pollFlags &= static_cast<uint8_t>(~AT_POLL_SOCKETS);
  } else if (!(s.pollFlags & AT_POLL_SOCKETS) && (s.state == AT_ST_IDLE || s.state == AT_ST_UNSOLICITED)) {
    unsolicitedCheck();
  }
  if (s.pollFlags & AT_POLL_SOCKETS) {
    if (inUse) socketStatusPoll();
    AT_CopySockets();
  } else if (s.pollFlags & AT_POLL_SIGNAL) {
    ModemCyclicStatus();
  }
}

}  // namespace

// The port number alone is not enough: a reset leaves atPort at 0, which is also a valid port.
bool AT_PortInUse(int port) { return g_portChosen && at_status.atPort == port; }

void ModemCycle() {
  AtEngineState& s = at_status;
  if (!chooseModem()) return;
  switch (s.state) {
    case AT_ST_INIT:
      initialise();
      break;
    case AT_ST_CSQ:
    case AT_ST_MONI:
      ModemCyclicStatus();
      break;
    case AT_ST_ONETIME:
      ModemOnetimeStatus();
      if (s.state == AT_ST_IDLE) {
        s.pollFlags |= AT_POLL_ONETIME;
        ModemTimer(&s.pollStamp, 0);
      }
      break;
    default:
      idleWork();
      break;
  }
}

int ModemOnetimeStatus() {
  AtEngineState& s = at_status;
  if (s.rowsLeft == 0) {
    g_statusArgs[0] = textArg(s.imei, sizeof s.imei);
    g_statusArgs[1] = textArg(s.ownNumber, sizeof s.ownNumber);
    g_statusArgs[2] = textArg(s.netName, sizeof s.netName);
    g_statusArgs[3] = textArg(s.swVersion, sizeof s.swVersion);
    // Without text room of its own, this argument yields a pointer into the answer in the work
    // area.
    g_statusArgs[4] = AtArg{};
    for (int k = 0; k < 5; ++k) at_stack_data[k] = &g_statusArgs[k];
    AT_StartScript(AT_ST_ONETIME, &at_cmd[108], 10, AT_WorkArea(), MODEM_DATA_AREA - 1);
  }
  if (s.state != AT_ST_ONETIME) return 0;
  uint8_t n = AT_Cmd_Handler(s.row);
  if (s.phase != 3) return 1;
  logStatus(n);
  if (advance(n)) return 1;
  s.modelIndex = 0;
  if (const char* model = reinterpret_cast<const char*>(g_statusArgs[4].ptr)) {
    for (int k = 1; k <= 6 && !s.modelIndex; ++k)
      if (std::strstr(model, Modm_model[k])) s.modelIndex = static_cast<uint8_t>(k);
  }
  s.state = AT_IdleState();
  s.pollFlags |= AT_POLL_ONETIME;
  return 0;
}

int ModemCyclicStatus() {
  AtEngineState& s = at_status;
  if (s.state == AT_ST_IDLE) {
    g_signalArg = AtArg{};
    at_stack_data[0] = &g_signalArg;
    if (ExternalModem) AT_StartScript(AT_ST_CSQ, &at_cmd[104], 0, s.defaultBuf, sizeof s.defaultBuf - 1);
    else AT_StartScript(AT_ST_MONI, &at_cmd[106], 0, s.defaultBuf, sizeof s.defaultBuf - 1);
  }
  if (s.state != AT_ST_CSQ && s.state != AT_ST_MONI) return 0;
  AT_Cmd_Handler(s.row);
  if (s.phase != 3) return 1;
  // A failed query keeps the last value. The poll flag is cleared either way, so the next try
  // waits for the next ten-second mark.
  if (s.result == AT_R_OK) {
    if (s.state == AT_ST_CSQ) SigStCSQ = static_cast<uint16_t>(numberAt(g_signalArg.ptr));
    else s.signal = signalFromMoni(reinterpret_cast<const char*>(s.defaultBuf));
  }
  s.pollFlags &= static_cast<uint8_t>(~AT_POLL_SIGNAL);
  s.state = AT_IdleState();
  return 0;
}

// Returns 1 while the script is running. A 0 says only that it is not: ended, failed, reset or
// unable to start; AT_ENG_CONTEXT tells success.
int DataContextActivation() {
  AtEngineState& s = at_status;
  if (!g_contextRunning) {
    if (!AT_SignalUsable()) {
      // DataConnectionLoop may already have set this state; with no script to run, the engine
      // would stay taken until the signal returned.
      if (s.state == AT_ST_CONTEXT) s.state = AT_IdleState();
      return 0;
    }
    string_init();
    g_ipArg = textArg(s.ipText, sizeof s.ipText);
    at_stack_data[0] = &g_ipArg;
    AT_StartScript(AT_ST_CONTEXT, &at_cmd[42], 24, s.defaultBuf, sizeof s.defaultBuf - 1);
    g_contextRunning = true;
  }
  if (s.state != AT_ST_CONTEXT) return 0;
  const uint16_t resets = s.resets;
  uint8_t n = AT_Cmd_Handler(s.row);
  if (s.resets != resets) return 0;
  if (s.phase != 3) return 1;
  logStatus(n);
  if (advance(n)) return 1;
  g_contextRunning = false;
  if (s.result == AT_R_OK) {
    uint32_t a = 0, octet = 0;
    for (const char* p = s.ipText; *p; ++p) {
      if (*p >= '0' && *p <= '9') {
        octet = octet * 10 + static_cast<uint32_t>(*p - '0');
      } else if (*p == '.') {
        a = a << 8 | (octet & 0xFF);
        octet = 0;
      }
    }
    s.ipAddress = a << 8 | (octet & 0xFF);
    // The address text holds at most 16 characters (its argument's room).
    char line[48];
    std::snprintf(line, sizeof line, "IP:%.*s %u\n", static_cast<int>(sizeof s.ipText - 1), s.ipText,
                  static_cast<unsigned>(s.ipAddress));
    AT_Log("%s", line);
  }
  s.state = AT_IdleState();
  if (s.errorFlags & 0x80) {
    s.state = AT_ST_INIT;
    ModemReset();
    return 0;
  }
  // "AT#SGACT" found no answer: the context is not active, and the next
  // connection step tries again (each time-out counts toward the reset).
  if (s.errorFlags & 0x01) return 0;
  ++s.activations;
  s.errorCount = 0;
  s.engineFlags |= AT_ENG_CONTEXT;
  return 0;
}

void ModemReset() {
  AtEngineState& s = at_status;
  VcommDrv& d = Vcomm_Drv[s.atPort & 3];
  // Only a modem port the cycle chose gets the Ctrl-Z (never the programming port by default).
  if (g_portChosen && d.PutnTx) {
    // Sent before atPort is cleared below; Ctrl-Z ends a text or data prompt the modem may still
    // be sitting in.
    static const uint8_t kCtrlZ = 26;
    d.PutnTx(s.atPort & 3, &kCtrlZ, 1);
    if (d.RtuTx) d.RtuTx(s.atPort & 3);
  }
  AT_Log("Modem Reset\n");
  TelitPowerON = 0;
  SigStCSQ = 0;
  s.servedId = 0;
  s.errorCount = 0;
  s.modelIndex = 0;
  s.rowsLeft = 0;
  s.seconds = 0;
  s.atPort = 0;
  s.pollFlags = 0;
  s.errorFlags = 0;
  s.signal = 0;
  s.suspSent = s.suspRecv = 0;
  s.smsLists = 0;
  std::memset(s.imei, 0, sizeof s.imei);
  std::memset(s.ownNumber, 0, sizeof s.ownNumber);
  std::memset(s.netName, 0, sizeof s.netName);
  std::memset(s.swVersion, 0, sizeof s.swVersion);
  s.accessTech = 0;
  s.ipAddress = 0;
  for (ModemSocket& k : socket_info_st) {
    // Only the byte totals survive. The request itself is lost, so a connection has to be asked
    // for again.
    uint32_t sent = k.sent, recvd = k.recvd;
    std::memset(&k, 0, sizeof k);
    k.sent = sent;
    k.recvd = recvd;
  }
  // initialise and DataContextActivation compare this count around the handler call and give up
  // when it has moved.
  ++s.resets;
  s.phase = 0;
  s.engineFlags = static_cast<uint8_t>((s.engineFlags & ~(AT_ENG_INIT | AT_ENG_CONTEXT)) | AT_ENG_RESET);
  s.xferFlags &= static_cast<uint8_t>(~(AT_XFER_PROMPT | AT_XFER_NO_CARRIER));
  s.state = AT_ST_INIT;
  g_init = InitStep{};
  g_contextRunning = false;
  g_portChosen = false;
}

// Power-up state. Unlike ModemReset it sends nothing to the modem and clears the counters, the
// parameters and the serial port settings too.
void AT_ResetState() {
  at_status = AtEngineState{};
  std::memset(ConfigDataInStr, 0, sizeof ConfigDataInStr);
  AT_SetParam(6, "0.0.0.0", 7);
  std::memset(at_stack_data, 0, sizeof at_stack_data);
  std::memset(socket_info_st, 0, sizeof socket_info_st);
  std::memset(Globalsocket_st, 0, sizeof Globalsocket_st);
  ExternalModem = TelitPowerON = 0;
  SigStCSQ = 0;
  ATPort = 0;
  std::memset(ComportCfg, 0, sizeof ComportCfg);
  g_init = InitStep{};
  g_contextRunning = false;
  g_portChosen = false;
  AT_SocketResetState();
}
