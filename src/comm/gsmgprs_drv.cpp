// GSM/GPRS modem driver: result lines, the set-up state machine (one state per
// call), dialling and waiting for calls, suspend and hang-up, and the
// programming link's socket on boards that the AT engine serves.
#include <cstdio>
#include <cstring>

#include "comm/gsmgprs.h"
#include "comm/ocb.h"
#include "core/regs/plc_reg.h"
#include "devices/io_api.h"
#include "devices/vcomm.h"

// Drives a modem by AT commands without blocking: GSMModemInit reloads the configuration and runs
// one state of step() per call, so it has to be called repeatedly. A state sends its line through
// sendCommand, which notes the following state in g_next and enters state 25; there awaitResult
// takes the answer from GSMGetResult and moves on, or returns to state 0 after a failure. States
// up to 24 and 35 set the modem up, 27 to 32 dial, wait for calls and watch the carrier, and 33
// and 34 belong to GSMSMSDisconnect. They share CmdBuf, GSMindex and the one time-out of GSMTimer.
char NWOprtrName[22];
char LastNWOprtrName[22];
uint8_t NumericOprtCode;

namespace {

constexpr int CMDBUF = 352;
constexpr int32_t T_0_25S = 2500, T_1_1S = 11000, T_1_5S = 15000, T_4_5S = 45000, T_5S = 50000, T_10S = 100000,
                  T_15S = 150000, T_120S = 1200000, T_6MIN = 3600000;
constexpr uint32_t OFF_SIGNAL = 44;

char CmdBuf[CMDBUF];
uint16_t GSMindex;
uint8_t SgStCmdSent, NETIPCmdSent, AllocatedIP;
uint8_t g_next;          // state after the result of the command sent
uint8_t g_waiting;       // a wait of the current state runs
uint8_t g_opRetry;       // failed operator list queries
uint8_t g_addrQueries;
bool g_netmonSent;       // the last command was the newer model's "AT$NETMON"
bool g_overlong;         // the line being received outgrew CmdBuf: skip to its CR
uint8_t g_discStep;      // suspend / hang-up steps before state 33
uint8_t g_discEscape;

GsmGprsInfo& G() { return GSMGPRSInfo_St; }

VcommDrv& drv(int port) { return Vcomm_Drv[port & 3]; }
bool carrier(int port) { return drv(port).GetDCD && drv(port).GetDCD(port & 3) != 0; }
void dtr(int port, int on) {
  if (drv(port).Enable) drv(port).Enable(port & 3, on);
}
void flushRx(int port) {
  if (drv(port).FlushRx) drv(port).FlushRx(port & 3);
}
void putText(int port, const char* text) {
  VcommDrv& d = drv(port);
  if (d.PutsTx) d.PutsTx(port & 3, text);
  else if (d.PutTx)
    for (const char* p = text; *p; ++p) d.PutTx(port & 3, static_cast<uint8_t>(*p));
}
void startTx(int port) {
  if (drv(port).RtuTx) drv(port).RtuTx(port & 3);
}

// Sends a command line; the result is awaited in state 25 (or by the caller).
void sendCommand(int port, const char* text, uint8_t next, int32_t timer = T_10S, bool await = true) {
  // Flushing first keeps leftovers of an earlier exchange from being read as the answer to this
  // command.
  flushRx(port);
  putText(port, text);
  putText(port, "\r");
  startTx(port);
  GSMTimer(timer);
  GSMindex = 0;
  CmdBuf[0] = 0;
  g_netmonSent = false;
  g_overlong = false;
  // A reply belongs to its own command: what an earlier one, left without an
  // answer, expected does not take over this one's lines.
  SgStCmdSent = NETIPCmdSent = 0;
  // Since the flags are cleared here, a state that expects a special answer has to set its flag
  // after this call; set before, it would be lost.
  G().modeFlags &= static_cast<uint8_t>(~GSM_MODE_COPS_QUERY);
  if (await) {
    g_next = next;
    G().initState = 25;
  } else {
    G().initState = next;
  }
}

bool operatorConfigured() { return (G().modeFlags & GSM_MODE_OPERATOR) != 0; }

bool emailOwns() { return GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_STATE) == 7; }

// Turns the signal answer into one word with the first number in the high byte. "CSQ: 17,99" gives
// 17 and 99, so 0x1163; a line without a comma gives 0xFFFE or 0xFFFF.
void signalLine() {
  uint32_t first = 0, value = 0;
  bool comma = false;
  for (uint16_t i = 0; i < GSMindex; ++i) {
    char c = CmdBuf[i];
    if (c >= '0' && c <= '9') value = (value * 10 + static_cast<uint32_t>(c - '0')) & 0xFF;
    else if (c == ',' && !comma) {
      first = value;
      value = 0;
      comma = true;
    }
  }
  uint16_t word = comma ? static_cast<uint16_t>(first << 8 | value) : static_cast<uint16_t>(0xFFFE | value);
  uint32_t reg = GSME_Field32(OFF_SIGNAL);
  if (reg) GSMPlcReg_Set(reg, &word, 16);
}

// Result of the operator list query: 0 with the code in operatorCode, 4 on ERROR or when the name
// is absent, and GSM_RESULT_NONE while the final OK has not arrived.
uint16_t operatorList() {
  GsmGprsInfo& g = G();
  uint16_t cls = GSMResultCode();
  if (cls == 4) {
    g.modeFlags &= static_cast<uint8_t>(~GSM_MODE_COPS_QUERY);
    return 4;
  }
  if (cls != 0 || GSMindex < 7) return GSM_RESULT_NONE;
  for (uint16_t i = 0; i < GSMindex; ++i)
    if (CmdBuf[i] >= 'a' && CmdBuf[i] <= 'z') CmdBuf[i] = static_cast<char>(CmdBuf[i] - 32);
  g.modeFlags &= static_cast<uint8_t>(~GSM_MODE_COPS_QUERY);
  const char* found = NWOprtrName[0] ? std::strstr(CmdBuf, NWOprtrName) : nullptr;
  if (!found) return 4;
  size_t n = 0;
  // Digits are gathered from the name up to the closing bracket, and any other character except a
  // quote starts them afresh, so the last number stays. ABC","AB","12345") leaves 12345; the quote
  // added behind it closes the one opened in state 9.
  for (const char* p = found; *p && *p != ')'; ++p) {
    if (*p >= '0' && *p <= '9') {
      if (n < sizeof g.operatorCode - 2) g.operatorCode[n++] = *p;
    } else if (*p != '"') {
      n = 0;
    }
  }
  g.operatorCode[n++] = '"';
  g.operatorCode[n] = 0;
  return 0;
}

// Reads the address answer behind the word NETIP. Before the first comma a digit from 1 to 8 shows
// that an address is allocated, while a dot ahead of such a digit ends the reading. Behind the
// comma digits and dots go to netipText, and the next comma closes it with "/53" if there is room.
void netipLine(const char* at) {
  GsmGprsInfo& g = G();
  bool afterComma = false;
  size_t n = 0;
  for (const char* p = at; *p; ++p) {
    char c = *p;
    if (!afterComma) {
      if (c >= '1' && c <= '8') AllocatedIP = 1;
      else if (c == '.' && !AllocatedIP) break;
      else if (c == ',') {
        afterComma = true;
        n = 0;
        g.netipText[0] = 0;
      }
      continue;
    }
    if (c == ',') {
      if (n + 3 < sizeof g.netipText) {
        std::memcpy(g.netipText + n, "/53", 3);
        n += 3;
      }
      break;
    }
    if (((c >= '0' && c <= '9') || c == '.') && n + 1 < sizeof g.netipText) g.netipText[n++] = c;
  }
  if (afterComma) g.netipText[n] = 0;
}

}  // namespace

// Searches the line for a known word; table order decides when several occur, so OK wins over
// ERROR. The codes are the GSM_ST values, which lets callers store a result as status.
uint16_t GSMResultCode() {
  static const struct {
    const char* word;
    uint16_t code;
  } kWords[] = {{"OK", 0}, {"ERROR", 4}, {"CONNECT", 1}, {"NO CARRIER", 3}, {"RING", 2}, {"LISTEN", 6}, {"AT-Command", 4}};
  for (const auto& w : kWords)
    if (std::strstr(CmdBuf, w.word)) return w.code;
  if (std::strstr(CmdBuf, "Enabler-II")) {
    if (std::strlen(CmdBuf) > 10 && CmdBuf[10] == 'I') G().ctlFlags |= GSM_CTL_NEWER;
    return 0;
  }
  return GSM_RESULT_NONE;
}

// Reads what has arrived, without waiting, and returns the code of the first complete line that
// means something, GSM_RESULT_NONE, or the time-out code once GSMTimer has run out. A returned
// result is consumed, and failures are counted on the way out.
uint16_t GSMGetResult(int port) {
  GsmGprsInfo& g = G();
  VcommDrv& d = drv(port);
  uint16_t result = GSM_RESULT_NONE;
  while (result == GSM_RESULT_NONE && d.CheckRx && d.GetRx && d.CheckRx(port & 3) == 1) {
    char c = static_cast<char>(d.GetRx(port & 3));
    if (c == '\n' || c == '+') continue;
    if (g_overlong) {
      // The rest of a line longer than the buffer is dropped with it, so its
      // tail is never read as a line of its own.
      if (c == '\r') g_overlong = false;
      continue;
    }
    if (c != '\r') {
      if (GSMindex + 1 >= CMDBUF) {
        GSMindex = 0;  // a line longer than the buffer is dropped
        CmdBuf[0] = 0;
        // An operator list is searched in what is left of it; any other
        // line goes whole.
        g_overlong = !(g.modeFlags & GSM_MODE_COPS_QUERY);
        break;
      }
      CmdBuf[GSMindex++] = c;
      CmdBuf[GSMindex] = 0;
      continue;
    }
    if (GSMindex == 0) continue;
    CmdBuf[GSMindex] = 0;
    if (SgStCmdSent) {
      // The line is left in the buffer, as GSMindex is not reset. The OK that follows is appended
      // to it and still found, because GSMResultCode searches the whole buffer.
      signalLine();
      SgStCmdSent = 0;
      continue;
    }
    if (g.modeFlags & GSM_MODE_COPS_QUERY) {
      result = operatorList();
      // The list stays in the buffer here too, so that name and final OK are seen together.
      if (result == GSM_RESULT_NONE) continue;
      GSMindex = 0;
      break;
    }
    if (NETIPCmdSent) {
      if (const char* at = std::strstr(CmdBuf, "NETIP")) {
        netipLine(at + 5);
        NETIPCmdSent = 0;
        GSMindex = 0;
        result = 0;
        break;
      }
    }
    GSMindex = 0;
    result = GSMResultCode();
  }
  if (result == GSM_RESULT_NONE && GSMTimer(0)) {
    result = GSM_RESULT_TIMEOUT;
    g.modeFlags &= static_cast<uint8_t>(~GSM_MODE_COPS_QUERY);
  }
  if (result == GSM_RESULT_NONE) return result;
  // Failures are counted across commands, and a success does not reset the count. The first one is
  // just counted; the second marks the modem for a restart and the full set-up. Once the count is
  // 2, good results are counted too, until state 0 carries out the restart and clears it.
  if (result != GSM_RESULT_TIMEOUT && result != 4 && g.failCount < 2) return result;
  uint8_t before = g.failCount++;
  if (before != 0 && before != 255) {
    g.linkFlags &= static_cast<uint8_t>(~GSM_LINK_BASIC);
    g.ctlFlags |= GSM_CTL_RESTART;
    LastNWOprtrName[0] = 0;
  }
  return result;
}

namespace {

// Result handling of state 25.
void awaitResult(int port) {
  GsmGprsInfo& g = G();
  uint16_t r = GSMGetResult(port);
  if (r == 3 && g_next == 24) r = 0;
  // Call events may arrive between a command and its answer. They are skipped with the time-out
  // still running, so the state remains 25.
  if (r == GSM_RESULT_NONE || r == 1 || r == 2 || r == 3 || r == 6) {
    if (r != GSM_RESULT_NONE) GSMindex = 0;
    return;
  }
  if (r == 4 && g_netmonSent) {
    g.initState = 3;
    return;
  }
  // A step that leads to 24 ends the sequence: its next state becomes 26, and a failure counts as
  // success while no address is allocated.
  if (g_next == 24) {
    NETIPCmdSent = 0;
    g_next = 26;
    if (!AllocatedIP || r == 0) r = 0;
  }
  if (r == 0) {
    if (g_next != 26) {
      g.initState = g_next;
      return;
    }
    // State 26 stands for the end of the sequence and is not entered. Circuit mode, or packet mode
    // with an IP destination, waits for a call in state 29; other packet mode dials in state 28.
    const bool wait = (g.modeFlags & GSM_MODE_CSD) ||
                      ((g.modeFlags & GSM_MODE_GPRS) && (g.linkFlags & GSM_LINK_IPDEST));
    g.linkFlags &= static_cast<uint8_t>(~(GSM_LINK_ROLE_DIAL | GSM_LINK_ROLE_WAIT));
    if (wait) g.linkFlags |= GSM_LINK_ROLE_WAIT;
    else if (g.modeFlags & GSM_MODE_GPRS) g.linkFlags |= GSM_LINK_ROLE_DIAL;
    if (g.linkFlags & GSM_LINK_ROLE_DIAL) {
      g.initState = 28;
    } else {
      g.initState = 29;
      if (g.modeFlags & GSM_MODE_GPRS) GSMTimer(T_6MIN);
    }
    g.linkFlags |= GSM_LINK_BASIC | GSM_LINK_SEQDONE;
    g_opRetry = 0;
    return;
  }
  // A failure: ERROR or time-out.
  const int16_t status = r == GSM_RESULT_TIMEOUT ? GSM_ST_TIMEOUT : static_cast<int16_t>(r);
  // Operator steps are treated more patiently in a full set-up: the list query is repeated until
  // its third failure, and a failed selection is first noted in OPSEL_FAIL without being reported.
  // Other failures are reported at once through SEQDONE and status. State 0 follows in each case.
  const bool operatorStep = g_next == 9 || g_next == 8;
  if ((g.linkFlags & GSM_LINK_BASIC) || !operatorStep || (g.modeFlags & GSM_MODE_OPSEL_FAIL)) {
    g.linkFlags |= GSM_LINK_SEQDONE;
    g.status = status;
  } else if (g_next == 9) {
    if (++g_opRetry >= 3) {
      g.modeFlags |= GSM_MODE_OPSEL_FAIL;
      g.linkFlags |= GSM_LINK_SEQDONE;
      g.status = status;
      g_opRetry = 0;
    }
  } else {
    g.modeFlags |= GSM_MODE_OPSEL_FAIL;
  }
  g.initState = 0;
  g_waiting = 0;
}

void endFailed(int16_t status) {
  GsmGprsInfo& g = G();
  g.linkFlags &= static_cast<uint8_t>(~(GSM_LINK_SEQDONE | GSM_LINK_UP));
  g.initState = 0;
  g.status = status;
  g_waiting = 0;
}

void step(int port) {
  GsmGprsInfo& g = G();
  char line[160];
  switch (g.initState) {
    case 0:
      // State 0 takes several visits: the first drops DTR and starts the wait, later ones let it
      // run out before DTR is raised. The first wait after power-up is 15 s, the following ones
      // 1.1 s.
      g.linkFlags &= static_cast<uint8_t>(~GSM_LINK_UP);
      g.status = GSM_ST_BUSY;
      dtr(port, 0);
      if (!g_waiting) {
        if (g.modeFlags & GSM_MODE_POWERED) {
          GSMTimer(T_1_1S);
        } else {
          GSMTimer(T_15S);
          g.modeFlags |= GSM_MODE_POWERED;
        }
        // The newer model is restarted through its reset and power lines, which stay in this
        // position for the whole wait; other models get AT$RESET afterwards.
        if ((g.ctlFlags & (GSM_CTL_RESTART | GSM_CTL_NEWER)) == (GSM_CTL_RESTART | GSM_CTL_NEWER)) {
          IoCommReset(port, 1);
          IoCommPwr(port, 0);
        }
        g_waiting = 1;
        return;
      }
      if (!GSMTimer(0)) return;
      g_waiting = 0;
      dtr(port, 1);
      if (g.ctlFlags & GSM_CTL_RESTART) {
        if (g.ctlFlags & GSM_CTL_NEWER) {
          IoCommReset(port, 0);
          IoCommPwr(port, 1);
        } else {
          putText(port, "AT$RESET\r");
        }
        g.ctlFlags &= static_cast<uint8_t>(~GSM_CTL_RESTART);
        g.failCount = 0;
        GSMTimer(T_15S);
      } else {
        putText(port, "+++");
        GSMTimer(T_4_5S);
      }
      startTx(port);
      g.initState = (g.linkFlags & GSM_LINK_BASIC) ? 2 : 1;
      return;
    case 1:
      if (GSMTimer(0)) sendCommand(port, "AT+IPR=115200", 2);
      return;
    case 2:
      if ((g.linkFlags & GSM_LINK_SEQDONE) && !GSMTimer(0)) return;
      NETIPCmdSent = 0;
      if (operatorConfigured()) {
        GSMGPRSOprtor();
        // A changed operator name calls for the full set-up, so the short path to state 6 is given
        // up.
        if (std::strcmp(NWOprtrName, LastNWOprtrName) != 0) g.linkFlags &= static_cast<uint8_t>(~GSM_LINK_BASIC);
      }
      sendCommand(port, "ATE0HS0=0Q0V1&C1&D1", (g.linkFlags & GSM_LINK_BASIC) ? 6 : 4);
      return;
    case 3:
      if (g.ctlFlags & GSM_CTL_NEWER) {
        g.initState = 5;
        return;
      }
      sendCommand(port, "AT+CFUN=1", 5);
      return;
    case 4:
      // Cleared before the model is asked for, as GSMResultCode sets it again from the answer,
      // which states 35 and 3 then test.
      g.ctlFlags &= static_cast<uint8_t>(~GSM_CTL_NEWER);
      sendCommand(port, "AT+GMM", 35);
      return;
    case 5:
      sendCommand(port, "AT+FCLASS=0", 6);
      return;
    case 6:
      sendCommand(port, "AT$AREG=0",
                  (g.linkFlags & GSM_LINK_BASIC) ? 8 : operatorConfigured() ? 7 : 9);
      return;
    case 7:
      if (NumericOprtCode) {
        std::snprintf(g.operatorCode, sizeof g.operatorCode, "%.*s", static_cast<int>(sizeof g.operatorCode - 1), NWOprtrName);
        g.initState = 9;
        return;
      }
      if (!GSMTimer(0)) return;
      sendCommand(port, "AT+COPS=?", 9, T_120S);
      g.modeFlags = static_cast<uint8_t>((g.modeFlags & ~GSM_MODE_OPSEL_FAIL) | GSM_MODE_COPS_QUERY);
      return;
    case 8:
      // In a full set-up this state follows a selection that succeeded, so the name is remembered
      // for the comparison in state 2.
      if (operatorConfigured()) std::memcpy(LastNWOprtrName, NWOprtrName, sizeof LastNWOprtrName);
      sendCommand(port, "AT+CSQ",
                  !(g.linkFlags & GSM_LINK_BASIC) ? 10 : (g.modeFlags & GSM_MODE_CSD) ? 26 : 22);
      SgStCmdSent = 1;
      return;
    case 9:
      if (operatorConfigured()) std::snprintf(line, sizeof line, "AT+COPS=1,2,\"%s", g.operatorCode);
      else std::snprintf(line, sizeof line, "AT+COPS=0");
      sendCommand(port, line, 8, T_120S);
      return;
    case 10:
      sendCommand(port, "AT+CBST=7,0,1", (g.modeFlags & GSM_MODE_CSD) ? 26 : 11);
      return;
    case 11: {
      char apn[110];
      GSMGPRSParm(apn, nullptr, 4);
      std::snprintf(line, sizeof line, "AT+CGDCONT=1,\"IP\",%s", apn);
      sendCommand(port, line, 12);
      return;
    }
    case 12: {
      char user[80];
      GSMGPRSParm(user, nullptr, 5);
      std::snprintf(line, sizeof line, "AT%%CGPCO=1,%s", user);
      sendCommand(port, line, 22);
      return;
    }
    case 13:
    case 14: {
      char v[32];
      GSMGPRSParm(v, nullptr, g.initState == 13 ? 2 : 3);
      // E-mail uses fixed settings in place of the configured ones; snprintf ignores the surplus
      // argument.
      if (g.initState == 13) std::snprintf(line, sizeof line, emailOwns() ? "AT$PADBLK=512" : "AT$PADBLK=%s", v);
      else std::snprintf(line, sizeof line, emailOwns() ? "AT$PADTO=1" : "AT$PADTO=%s", v);
      sendCommand(port, line, static_cast<uint8_t>(g.initState + 1));
      return;
    }
    case 15: {
      char fwd[32];
      uint16_t cmdMode = 0;
      GSMGPRSParm(fwd, nullptr, 1);
      // Kind 0 is asked for its flag; line merely serves as the required destination, as a null
      // one would leave the flag 0.
      GSMGPRSParm(line, &cmdMode, 0);
      const char* c = (!fwd[0] || emailOwns()) ? "AT$PADCMD=00" : cmdMode ? "AT$PADCMD=03" : "AT$PADCMD=01";
      sendCommand(port, c, 16);
      return;
    }
    case 16: {
      char fwd[32];
      GSMGPRSParm(fwd, nullptr, 1);
      if (!fwd[0]) {
        g.initState = 17;
        return;
      }
      std::snprintf(line, sizeof line, "AT$PADFWD=%s", fwd);
      sendCommand(port, line, 17);
      return;
    }
    case 17:
      sendCommand(port, "AT$UDPAPI=,1", 18);
      return;
    case 18: {
      char p[32];
      GSMGPRSParm(p, nullptr, 6);
      std::snprintf(line, sizeof line, "AT$PADSRC=%s", p);
      sendCommand(port, line, 19);
      return;
    }
    case 19:
      if (!(g.linkFlags & GSM_LINK_IPDEST) && !(g.destFlags & 0x01)) {
        sendCommand(port, "AT$PADDST=\"0.0.0.0\"", 20);
        return;
      }
      if (GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_STATE) == 2) GSMGPRSParm(g.destText, nullptr, 7);
      std::snprintf(line, sizeof line, "AT$PADDST=\"%.*s\",0", static_cast<int>(sizeof g.destText - 1), g.destText);
      sendCommand(port, line, 20);
      return;
    case 20:
      sendCommand(port,
                  ((g.linkFlags & GSM_LINK_TONE) && !(g.linkFlags & GSM_LINK_IPDEST)) ? "AT$ACTIVE=1" : "AT$ACTIVE=0",
                  21);
      return;
    case 21:
      if (g.linkFlags & GSM_LINK_IPDEST) {
        sendCommand(port, "AT$AREG=2", 26);
      } else if (g.linkFlags & GSM_LINK_TONE) {
        AllocatedIP = 0;
        g_addrQueries = 0;
        sendCommand(port, "AT$AREG=2", 24);
      } else {
        sendCommand(port, "AT$AREG=2", 23);
      }
      return;
    case 22:
      sendCommand(port, (g.linkFlags & GSM_LINK_TONE) ? "AT$HOSTIF=2" : "AT$HOSTIF=1", 13);
      return;
    case 23:
      if (!g_waiting) {
        if (g.modeFlags & GSM_MODE_POWERED) {
          GSMTimer(T_1_1S);
        } else {
          GSMTimer(T_15S);
          g.modeFlags |= GSM_MODE_POWERED;
        }
        g_waiting = 1;
        return;
      }
      if (!GSMTimer(0)) return;
      g_waiting = 0;
      putText(port, "+++");
      startTx(port);
      GSMTimer(T_1_5S);
      AllocatedIP = 0;
      g_addrQueries = 0;
      g.initState = 24;
      return;
    case 24:
      if (!GSMTimer(0)) return;
      ++g_addrQueries;
      sendCommand(port, "AT$NETIP?", 24, T_5S);
      NETIPCmdSent = 1;
      return;
    case 25:
      awaitResult(port);
      return;
    case 27:
      sendCommand(port, g.destText, 30, T_10S, false);
      return;
    case 28:
      if (carrier(port)) {
        g.linkFlags &= static_cast<uint8_t>(~GSM_LINK_SEQDONE);
        g.initState = 0;
        return;
      }
      // Both texts are held whole in their records, so the line fits them.
      if (g.linkFlags & GSM_LINK_TONE)
        std::snprintf(line, sizeof line, "ATDT%.*s", static_cast<int>(sizeof g.destText - 1), g.destText);
      else std::snprintf(line, sizeof line, "ATDP%.*s", static_cast<int>(sizeof g.netipText - 1), g.netipText);
      sendCommand(port, line, 31, T_120S, false);
      return;
    case 29:
      if (!((g.modeFlags & GSM_MODE_GPRS) && (g.linkFlags & GSM_LINK_IPDEST))) {
        sendCommand(port, "ATS0=1", 30, T_10S, false);
        return;
      } else {
        uint16_t r = GSMGetResult(port);
        if (r == 6) {
          g.status = GSM_ST_LISTEN;
          g.initState = 31;
          // Waiting for a call has no limit: -1 stops the time-out.
          GSMTimer(-1);
          g.linkFlags |= GSM_LINK_UP;
        } else if (r == GSM_RESULT_TIMEOUT) {
          endFailed(GSM_ST_ERROR);
        }
      }
      return;
    case 30: {
      uint16_t r = GSMGetResult(port);
      if (r == GSM_RESULT_NONE) return;
      if (r == 0) {
        g.status = GSM_ST_OK;
        if (g.linkFlags & GSM_LINK_ROLE_WAIT) {
          g.initState = 31;
          GSMTimer(-1);
          g.linkFlags |= GSM_LINK_UP;
        }
      } else if (r == GSM_RESULT_TIMEOUT || r == 4) {
        endFailed(r == 4 ? GSM_ST_ERROR : GSM_ST_TIMEOUT);
      }
      return;
    }
    case 31: {
      uint16_t r = GSMGetResult(port);
      // CONNECT and carrier may come in different calls. A CONNECT without carrier is stored in
      // status below, and this test completes the connection on a later call when the carrier
      // appears.
      if ((r == 1 || g.status == GSM_ST_CONNECT) && carrier(port)) {
        g.initState = 32;
        g.linkFlags |= GSM_LINK_UP;
        g.status = GSM_ST_CONNECT;
        flushRx(port);
        return;
      }
      if (r == GSM_RESULT_NONE) return;
      if (r == GSM_RESULT_TIMEOUT || r == 4) {
        endFailed(GSM_ST_ERROR);
        return;
      }
      g.status = static_cast<int16_t>(r);
      if (r == 6 && (g.linkFlags & GSM_LINK_ROLE_WAIT)) GSMTimer(-1);
      return;
    }
    case 32:
      // After a suspend the state can still be 32 with UP cleared; nothing is judged here until
      // the resume sets it again.
      if (!(g.linkFlags & GSM_LINK_UP)) return;
      if (carrier(port)) {
        g.status = GSM_ST_CONNECT;
        return;
      }
      g.status = GSM_ST_NO_CARRIER;
      if (g.linkFlags & GSM_LINK_ROLE_WAIT) {
        g.initState = 31;
        // A new call is awaited for 120 s; if neither a connection nor LISTEN comes in that time,
        // state 31 fails and the set-up starts over.
        GSMTimer(T_120S);
      } else if (g.linkFlags & GSM_LINK_ROLE_DIAL) {
        g.initState = 28;
      } else {
        g.initState = 27;
      }
      return;
    case 35:
      if (g.ctlFlags & GSM_CTL_NEWER) {
        sendCommand(port, "AT$NETMON=5,2,2,3", 3);
        g_netmonSent = true;
      } else {
        g.initState = 3;
      }
      return;
    default:
      // States 33 and 34 end up here too, so GSMModemInit called during a hang-up abandons it.
      g.initState = 0;
      return;
  }
}

}  // namespace

void GSMModemInit(int port) {
  GSMGPRSParmInit();
  step(port);
}

// Suspends or hangs up in steps; returns 0 until done and 1 then, so the caller repeats it with
// the same arguments. g_discStep keeps the place up to state 33.
int GSMSMSDisconnect(int port, int hangUp) {
  GsmGprsInfo& g = G();
  if ((port & 3) == ProgrammingPort) Cmd_Override = 1;
  VcommDrv& d = drv(port);
  // Packet mode is hung up whatever the caller asks; in circuit mode a suspend needs a carrier.
  const bool suspend = !hangUp && !(g.modeFlags & GSM_MODE_GPRS) && (carrier(port) || !(g.modeFlags & GSM_MODE_CSD));
  bool done = false;
  if (g.initState != 33 && g.initState != 34) {
    if (suspend) {
      switch (g_discStep) {
        case 0:
          if (d.FlushTx) d.FlushTx(port & 3);
          g.ctlFlags |= GSM_CTL_SUSPENDED;
          dtr(port, 0);
          GSMTimer(T_1_1S);
          g_discStep = 1;
          return 0;
        case 1:
          // Silence must surround "+++" for the modem to take it as an escape. As long as output
          // is pending it is discarded and the wait starts again.
          if (d.EmptyTx && !d.EmptyTx(port & 3)) {
            if (d.FlushTx) d.FlushTx(port & 3);
            GSMTimer(T_1_5S);
            return 0;
          }
          if (!GSMTimer(0)) return 0;
          dtr(port, 1);
          putText(port, "+++");
          startTx(port);
          GSMTimer(T_1_5S);
          g_discStep = 2;
          return 0;
        default:
          if (!GSMTimer(0)) return 0;
          g_discStep = 0;
          done = true;
          break;
      }
    } else {
      switch (g_discStep) {
        case 0:
          if (carrier(port)) {
            // With carrier, DTR is lowered for 1.1 s and "+++" sent before the hang-up command;
            // without it a wait of 0.25 s comes first.
            dtr(port, 0);
            GSMTimer(T_1_1S);
            g_discStep = 1;
            return 0;
          }
          GSMTimer(T_0_25S);
          g.initState = 33;
          return 0;
        default:
          if (!GSMTimer(0)) return 0;
          dtr(port, 1);
          putText(port, "+++");
          startTx(port);
          GSMTimer(T_1_5S);
          g_discStep = 0;
          g.initState = 33;
          return 0;
      }
    }
  } else if (g.initState == 33) {
    if (!GSMTimer(0)) return 0;
    sendCommand(port, (g.modeFlags & GSM_MODE_CSD) ? "ATHS0=0" : "AT$AREG=0", 34, T_10S, false);
    return 0;
  } else {
    uint16_t r = GSMGetResult(port);
    if (r == GSM_RESULT_NONE) return 0;
    // A carrier that is still present after the answer starts the whole hang-up again from step 0.
    if (carrier(port)) {
      g.initState = 0;
      g_discStep = 0;
      return 0;
    }
    g.linkFlags &= static_cast<uint8_t>(~GSM_LINK_SEQDONE);
    if (r != 0) g.status = r == GSM_RESULT_TIMEOUT ? GSM_ST_TIMEOUT : static_cast<int16_t>(r);
    g.initState = 0;
    done = true;
  }
  if (!done) return 0;
  flushRx(port);
  g.linkFlags &= static_cast<uint8_t>(~GSM_LINK_UP);
  return 1;
}

// Returns 0 once the data connection is up and 1 otherwise. On boards served by the AT engine a
// call in state 0 just enters state 31, and the request is made by the next one; a request that
// does not succeed goes back to state 0.
int ConnZentioTelit() {
  GsmGprsInfo& g = G();
  if (GSM_AtBoard(IoIdList[1]) && g.initState == 0) {
    g.initState = 31;
    return 1;
  }
  if (ModemDataConnRequest(&zentio_sock_conn_info) != 0) {
    g.linkFlags &= static_cast<uint8_t>(~(GSM_LINK_SEQDONE | GSM_LINK_UP));
    g.initState = 0;
    g.status = GSM_ST_ERROR;
    return 1;
  }
  g.status = GSM_ST_CONNECT;
  g.initState = 32;
  g.linkFlags |= GSM_LINK_UP;
  return 0;
}

void GSMDriver_ResetState() {
  std::memset(CmdBuf, 0, sizeof CmdBuf);
  GSMindex = 0;
  SgStCmdSent = NETIPCmdSent = AllocatedIP = 0;
  g_next = g_waiting = g_opRetry = g_addrQueries = 0;
  g_netmonSent = g_overlong = false;
  g_discStep = g_discEscape = 0;
}
