// Modem instruction: one state machine for Hayes modems (numeric results),
// GSM/GPRS modems behind the GSM driver and the modem arbiter, and the
// cellular option board's socket 0.
#include "comm/modem.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "comm/gsmgprs.h"
#include "comm/modbus.h"
#include "comm/talk.h"
#include "core/regs/plc_reg.h"
#include "core/regs/reg_operand.h"
#include "core/services/timer.h"
#include "devices/io_api.h"
#include "devices/vcomm.h"

// Runs three modem functions per port: 0 sends an AT command, 1 dials and 2 waits for calls.
// Modem_Instruction turns changes of the enable input into ModemStart and ModemStop, and while
// enabled it advances the function by one non-blocking step per call through execute, gsmPrepare
// for a GSM modem, and step. The steps learn what the modem said from GetResult, which gathers
// received bytes into a line and has ResultToBin turn it into a code. The functions of a port
// share one timer, one reply buffer and one connection flag, so busy admits one function at a
// time. The caller's status word is both the report and the sign that a function runs: when it
// reads idle, nothing is stepped or stopped.
ModemChannel modem[MODEM_PORTS];
uint8_t GsmModem;
uint32_t GPRSTimeout, GPRSTimer;

namespace {

// Timer ticks of 0.1 ms: 2,500 make 0.25 s. NEVER is below 1, which ModemTimer treats as a time
// that does not run out.
constexpr int32_t T_0_25S = 2500, T_1_1S = 11000, T_1_5S = 15000, T_10S = 100000, T_30S = 300000,
                  T_120S = 1200000, T_360S = 3600000, NEVER = -1;
constexpr uint32_t T_15MIN = 9000000;
constexpr uint16_t R_OK = 0, R_CONNECT = 1, R_RING = 2, R_NO_CARRIER = 3, R_ERROR = 4, R_LISTEN = 6;
constexpr uint16_t LISTEN_PORT = 1001;

ModemConnRequest g_sockReq[2];  // socket 0: ladder and IEC forms

// The mask keeps the index within 0 to 3 for whatever port number comes in.
VcommDrv& drv(int port) { return Vcomm_Drv[port & 3]; }
// A driver without a carrier callback counts as having no carrier.
bool carrier(int port) { return drv(port).GetDCD && drv(port).GetDCD(port) != 0; }
void enable(int port, int on) {
  if (drv(port).Enable) drv(port).Enable(port, on);
}
// The reply text gathered so far stays; code that starts a new command clears it separately.
void flushRx(int port) {
  if (drv(port).FlushRx) drv(port).FlushRx(port);
  if (port >= 0 && port < MODEM_PORTS) modem[port].replyOverlong = 0;  // the line's rest went with the ring
}
void sendText(int port, const char* text) {
  VcommDrv& d = drv(port);
  if (d.PutnTx) d.PutnTx(port, reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text)));
  if (d.RtuTx) d.RtuTx(port);
}

// While this holds, gsmPath is false even with a GSM configuration loaded, so the two paths
// exclude each other.
bool cellularBoard() { return GSM_AtBoard(IoIdList[1]); }
// A GSM/GPRS modem configuration drives this modem.
bool gsmPath() { return (GSMGPRSInfo_St.linkFlags & GSM_LINK_LOADED) && !cellularBoard(); }
// True for a GPRS destination without a port: gsmPrepare sets the IP mark at a dot and takes it
// back at a slash.
bool gsmPacketIp() {
  return (GSMGPRSInfo_St.modeFlags & GSM_MODE_GPRS) && (GSMGPRSInfo_St.linkFlags & GSM_LINK_IPDEST);
}

// A slot without a status word gives a shared dummy, so callers can write without a null test.
uint16_t& statusOf(ModemChannel& ch, int f) {
  static uint16_t dummy;
  return ch.slot[f].status ? *ch.slot[f].status : dummy;
}

// The number text of a dial request: inline, in a register, an IEC string or
// the "IPBN" byte form. `stopAtDot`: a register text ends at '.' too (a phone
// number). At most `max` characters.
size_t numberText(const ModemRequest& r, char* out, size_t max, bool stopAtDot) {
  // The buffer must hold max + 1 characters. It is emptied first, so the early returns leave an
  // empty text.
  out[0] = 0;
  if (!r.data || r.dataLength < 4) return 0;
  // One field with two meanings: below 0x400 the length of the text that follows, otherwise the
  // low half of a register address. The exception is an IEC request with value 10, whose text runs
  // to a zero.
  const uint16_t value = static_cast<uint16_t>(r.data[2] | r.data[3] << 8);
  const uint8_t* text = r.data + 4;
  size_t avail = r.dataLength - 4, n = 0;
  if (r.iec && value == 10) {
    while (n < avail && text[n]) ++n;
  } else if (value < 0x400) {
    n = value < avail ? value : avail;
  } else {
    // The next two bytes, if present, are the high half: value 0x8400 followed by 01 00 gives
    // address 0x18400.
    uint32_t address = value;
    if (avail >= 2) address |= static_cast<uint32_t>(text[0] | text[1] << 8) << 16;
    // The address as the program gave it (a window address included); at
    // most 36 characters, fewer where the addressable registers end first.
    size_t room = 36;
    while (room > 0 && !(text = PlcReg_Ptr(address, static_cast<uint32_t>(8 * room)))) --room;
    if (!text) return 0;
    // The byte form holds the address and port as bytes, zeros among them:
    // its ten bytes are taken whole, not up to a zero, blank or dot.
    if (room >= 10 && strncasecmp(reinterpret_cast<const char*>(text), "IPBN", 4) == 0) n = 10;
    else while (n < room && text[n] && text[n] != ' ' && !(stopAtDot && text[n] == '.')) ++n;
    // From here the register text bounds the reads, so the byte form is decoded only when all its
    // ten bytes were there.
    avail = n;
  }
  if (n >= 4 && strncasecmp(reinterpret_cast<const char*>(text), "IPBN", 4) == 0 && avail >= 10) {
    // Address and port are stored low byte first, so byte 7 leads the dotted text and port bytes
    // F6 01 give "/502". Port 0 adds no suffix.
    uint16_t port = static_cast<uint16_t>(text[8] | text[9] << 8);
    char t[32];
    int k = std::snprintf(t, sizeof t, "%u.%u.%u.%u", text[7], text[6], text[5], text[4]);
    if (port) std::snprintf(t + k, sizeof t - static_cast<size_t>(k), "/%u", port);
    std::snprintf(out, max + 1, "%s", t);
    return std::strlen(out);
  }
  if (n > max) n = max;
  std::memcpy(out, text, n);
  out[n] = 0;
  return n;
}

// Cellular board: the destination as a socket-0 request.
void prepareSocket(int port, int f, bool iec) {
  ModemChannel& ch = modem[port];
  char t[24];
  // Dots belong to an address here, so the text is not cut at the first one.
  numberText(ch.slot[f], t, 22, false);
  uint32_t octets[4] = {};
  int o = 0;
  bool outgoing = false;
  uint32_t dport = 0;
  // Only a dial reads the text; function 2 sees an empty string and so ends up listening.
  for (const char* p = f == 1 ? t : ""; *p; ++p) {
    if (outgoing) {
      if (*p >= '0' && *p <= '9') dport = dport * 10 + static_cast<uint32_t>(*p - '0');
    } else if (*p >= '0' && *p <= '9') {
      octets[o] = octets[o] * 10 + static_cast<uint32_t>(*p - '0');
    } else if (*p == '.') {
      if (o < 3) ++o;
    } else if (*p == '/') {
      // A slash after a nonzero address makes the request outgoing, and the digits behind it are
      // the port. Without a slash, or with address zero, the request listens on LISTEN_PORT.
      uint32_t a = octets[0] << 24 | (octets[1] & 0xFF) << 16 | (octets[2] & 0xFF) << 8 | (octets[3] & 0xFF);
      if (a) outgoing = true;
    }
  }
  // The request outlives this call because socketStep passes it again on every step. It is wiped
  // first so that no flag of an earlier call remains.
  ModemConnRequest& r = g_sockReq[iec ? 1 : 0];
  r = ModemConnRequest{};
  r.socket = 0;
  r.address = octets[0] << 24 | (octets[1] & 0xFF) << 16 | (octets[2] & 0xFF) << 8 | (octets[3] & 0xFF);
  uint8_t options = ch.slot[f].data && ch.slot[f].dataLength ? ch.slot[f].data[0] : 0;
  if (f == 1 && (options & 1)) r.flags |= SOCK_F_UDP;
  if (outgoing) {
    r.flags |= SOCK_F_DIAL;
    r.port = static_cast<uint16_t>(dport);
  } else {
    r.port = LISTEN_PORT;
  }
  MOD_TCPInit(1, port);
}

int socketStep(int port, int f, bool iec) {
  ModemChannel& ch = modem[port];
  uint16_t& st = statusOf(ch, f);
  // Asked again on each step; 0 is taken as connected.
  if (ModemDataConnRequest(&g_sockReq[iec ? 1 : 0]) == 0) {
    st = GSM_ST_CONNECT;
    ch.dataConn = 1;
    return 1;
  }
  // A listening socket sets dataConn although the result is 0, so that ModemStop goes through the
  // disconnect for it too.
  if (Globalsocket_st[0].state == SOCK_LISTENING) {
    st = GSM_ST_LISTEN;
    ch.dataConn = 1;
    return 0;
  }
  st = MODEM_ST_BUSY;
  ch.dataConn = 0;
  return 0;
}

// The GSM driver's share of each call; false when the step ends here.
bool gsmPrepare(int port, int f) {
  GsmGprsInfo& g = GSMGPRSInfo_St;
  ModemChannel& ch = modem[port];
  uint16_t& st = statusOf(ch, f);
  g.ctlFlags |= GSM_CTL_MODEM_ASKS;
  // Without ownership the modem puts in its reservation and shows the other user's state until a
  // later call finds the driver granted.
  if (GSMGPRSRsrcMngr(GSM_USER_MODEM, GSM_REQ_OWNER) == 0) {
    GSMGPRSRsrcMngr(GSM_USER_MODEM, GSM_REQ_RESERVE);
    uint32_t other = GSMGPRSRsrcMngr(GSM_USER_LINK, GSM_REQ_STATE);
    st = other == 2 ? MODEM_ST_BUSY : static_cast<uint16_t>(other);
    return false;
  }
  switch (GSMGPRSRsrcMngr(GSM_USER_MODEM, GSM_REQ_ACQUIRE)) {
    case 1:
      // A circuit-switched link that is already up is taken over with its status. Otherwise the
      // sequence restarts from state 0, which makes the code below run the set-up again.
      if ((g.linkFlags & GSM_LINK_UP) && !(g.modeFlags & GSM_MODE_GPRS)) {
        st = static_cast<uint16_t>(g.status);
      } else {
        g.linkFlags &= static_cast<uint8_t>(~GSM_LINK_SEQDONE);
        g.initState = 0;
      }
      g.ctlFlags |= GSM_CTL_KEEP;
      break;
    case 0:
      return false;
    default:
      if (st != MODEM_ST_BUSY) g.ctlFlags &= static_cast<uint8_t>(~GSM_CTL_KEEP);
      // While the driver still reports work for the modem user, its status is shown and the step
      // ends.
      if (GSMGPRSRsrcMngr(GSM_USER_MODEM, GSM_REQ_IDLE) != 0) {
        st = static_cast<uint16_t>(g.status);
        return false;
      }
      break;
  }
  GsmModem = (g.modeFlags & (GSM_MODE_CSD | GSM_MODE_GPRS)) ? 1 : 0;
  // Once the set-up is complete, later calls pass straight through to step.
  if (!GsmModem || (g.linkFlags & GSM_LINK_SEQDONE)) return true;
  // Parameters are set once per start; ModemStop clears this flag so the next start sets them
  // afresh. GSM_CTL_MODEM_B is armed with it and lets MF_ERROR count a failure once.
  if (!(g.ctlFlags & GSM_CTL_MODEM_A)) {
    g.portNibbles = static_cast<uint8_t>((g.portNibbles & 0xF0) | (port & 0x0F));
    g.ctlFlags |= GSM_CTL_MODEM_A | GSM_CTL_MODEM_B;
    GSMGPRSParmInit();
    if (f == 1) {
      // A call is taken as circuit-switched until the text shows a dot.
      g.linkFlags &= static_cast<uint8_t>(~GSM_LINK_IPDEST);
      g.modeFlags = static_cast<uint8_t>((g.modeFlags | GSM_MODE_CSD) & ~GSM_MODE_GPRS);
      char t[24];
      numberText(ch.slot[f], t, 22, false);
      size_t n = 0;
      for (const char* p = t; *p && n < 22; ++p) {
        char c = *p;
        // Plain digits stay circuit-switched. A dot switches to GPRS with an IP destination, and a
        // slash then drops the IP mark but leaves GPRS on. Any other character ends the text.
        if (!((c >= '0' && c <= '9') || c == '.' || c == '/' || c == '+')) break;
        if (c == '.') {
          g.linkFlags |= GSM_LINK_IPDEST;
          g.modeFlags = static_cast<uint8_t>((g.modeFlags | GSM_MODE_GPRS) & ~GSM_MODE_CSD);
        } else if (c == '/') {
          g.linkFlags &= static_cast<uint8_t>(~GSM_LINK_IPDEST);
        }
        g.destText[n++] = c;
      }
      g.destText[n] = 0;
      const uint8_t options = ch.slot[f].dataLength ? ch.slot[f].data[0] : 0;
      if (options & 1) g.linkFlags &= static_cast<uint8_t>(~GSM_LINK_TONE);
      else g.linkFlags |= GSM_LINK_TONE;
    } else if (f == 2) {
      g.linkFlags &= static_cast<uint8_t>(~GSM_LINK_IPDEST);
      g.modeFlags = static_cast<uint8_t>((g.modeFlags | GSM_MODE_CSD) & ~GSM_MODE_GPRS);
    }
  }
  ch.dataConn = 0;
  GSMModemInit(port);
  // True lets step run MF_ERROR in this same call, where the failure is counted.
  if (g.status == GSM_ST_ERROR || g.status == GSM_ST_TIMEOUT) {
    st = static_cast<uint16_t>(g.status);
    ch.state[f] = MF_ERROR;
    return true;
  }
  g.status = GSM_ST_BUSY;
  st = MODEM_ST_BUSY;
  if (!(g.linkFlags & GSM_LINK_SEQDONE)) return false;
  // The driver has done the initialising, so the escape and reset states of a plain modem are
  // skipped. The idle time-out is off until something arms it.
  ch.state[f] = MF_READY;
  GPRSTimeout = 0;
  if (g.modeFlags & GSM_MODE_GPRS) MOD_TCPInit(1, port);
  return true;
}

void buildCommand(int port, int f, bool gsm) {
  ModemChannel& ch = modem[port];
  const ModemRequest& r = ch.slot[f];
  if (f == 0) {
    char t[76];
    size_t n = 0;
    if (r.data && r.dataLength >= 2) {
      // The text has a length word in front, bounded by the data present and by 75 characters:
      // length 100 with 40 bytes of data gives 38 characters.
      uint16_t len = static_cast<uint16_t>(r.data[0] | r.data[1] << 8);
      size_t avail = r.dataLength - 2;
      n = len < avail ? len : avail;
      if (n > 75) n = 75;
      std::memcpy(t, r.data + 2, n);
    }
    t[n] = 0;
    std::snprintf(ch.cmd, sizeof ch.cmd, "AT%s", t);
  } else if (f == 2) {
    // The first data byte becomes the ring count for automatic answering: 2 gives "ATS0=002".
    std::snprintf(ch.cmd, sizeof ch.cmd, "ATS0=%s", BinToDec(r.data && r.dataLength ? r.data[0] : 0));
  } else {
    const uint8_t options = r.data && r.dataLength ? r.data[0] : 0;
    const uint16_t value = r.data && r.dataLength >= 4 ? static_cast<uint16_t>(r.data[2] | r.data[3] << 8) : 0;
    char number[80];
    // The text that gsmPrepare kept is used for a GPRS destination in a register, since numberText
    // would cut it at the first dot.
    if (gsm && value >= 0x400 && !(r.iec && value == 10) && (GSMGPRSInfo_St.modeFlags & GSM_MODE_GPRS)) {
      std::snprintf(number, 23, "%.22s", GSMGPRSInfo_St.destText);
    } else {
      numberText(r, number, gsm ? 22 : 75, true);
    }
    std::snprintf(ch.cmd, sizeof ch.cmd, "ATD%c%.75s", (options & 1) ? 'P' : 'T', number);
  }
}

// One state step; the result of ModemExecute.
int step(int port, int f, bool iec) {
  ModemChannel& ch = modem[port];
  uint16_t& st = statusOf(ch, f);
  const bool gsm = gsmPath();
  uint8_t& s = ch.state[f];
  switch (s) {
    case MF_STARTED:
      // Dialling and listening on the board need no modem dialogue, so the request is prepared and
      // the state goes straight to done. An AT command still takes the ordinary path.
      if (cellularBoard() && f != 0) {
        prepareSocket(port, f, iec);
        s = MF_DONE;
        return 0;
      }
      // Hayes modems accept the escape only with silence around it: ModemStart armed 1.1 s before
      // it, and 1.5 s follow. No carriage return may be added.
      if (!ModemTimer(&ch, 0)) return 0;
      enable(port, 1);
      sendText(port, "+++");
      ModemTimer(&ch, T_1_5S);
      s = MF_ESCAPE;
      return 0;
    case MF_ESCAPE:
      if (!ModemTimer(&ch, 0)) return 0;
      // What the modem sent after the escape must not be read as the answer to the next command.
      flushRx(port);
      // E0 stops the echo, V0 asks for the numeric results that ResultToBin reads, and &C1 makes
      // the carrier signal follow the real carrier. The text is kept in cmd because the echo may
      // still be on for this command and has to be recognised.
      std::snprintf(ch.cmd, sizeof ch.cmd, "ATE0S0=0Q0V0X0&C1&D2");
      sendText(port, "ATE0S0=0Q0V0X0&C1&D2\r");
      ch.replyLength = 0;
      ch.reply[0] = 0;
      ModemTimer(&ch, T_10S);
      s = MF_INIT_SENT;
      return 0;
    case MF_INIT_SENT: {
      uint16_t r = GetResult(port);
      // MODEM_ST_BUSY from GetResult means no complete result yet, so the state waits for the next
      // call.
      if (r == MODEM_ST_BUSY) return 0;
      if (r == R_OK) {
        s = MF_READY;
        return 0;
      }
      st = r;
      s = MF_ERROR;
      return 0;
    }
    case MF_READY: {
      buildCommand(port, f, gsm);
      ch.replyLength = 0;
      ch.reply[0] = 0;
      // For a packet destination without a port nothing is sent; the step only waits, up to 360 s,
      // for a result to arrive.
      if (gsm && gsmPacketIp() && f == 1) {
        ModemTimer(&ch, T_360S);
        s = MF_SENT;
        return 0;
      }
      // Leftovers of the line go before the command is sent, so the next result belongs to this
      // command.
      flushRx(port);
      char line[84];
      std::snprintf(line, sizeof line, "%s\r", ch.cmd);
      sendText(port, line);
      ModemTimer(&ch, T_120S);
      s = MF_SENT;
      return 0;
    }
    case MF_SENT: {
      uint16_t r = GetResult(port);
      if (r == MODEM_ST_BUSY) return 0;
      if (r == MODEM_ST_TIMEOUT) {
        st = MODEM_ST_TIMEOUT;
        s = MF_ERROR;
        return 0;
      }
      st = r;
      if (f == 0) {
        if (r != R_OK) {
          s = MF_ERROR;
        } else {
          s = MF_DONE;
          if (gsm) {
            // The reply follows the status word, as far as the register file goes.
            uint8_t* after = reinterpret_cast<uint8_t*>(ch.slot[f].status + 1);
            uint8_t* end = PlcRegBytes() + PLC_REG_BYTES;
            // A status word at the very end of the register file leaves no room, and nothing is
            // copied. Otherwise the text is cut at the end of the file and has no terminating
            // zero.
            if (after >= PlcRegBytes() && after < end) {
              size_t n = std::strlen(ch.reply);
              if (n > static_cast<size_t>(end - after)) n = static_cast<size_t>(end - after);
              std::memcpy(after, ch.reply, n);
            }
          }
        }
      } else if (f == 2) {
        if (r != R_OK) {
          s = MF_ERROR;
        } else {
          ch.replyLength = 0;
          ch.reply[0] = 0;
          // Waiting for a call has no time limit.
          ModemTimer(&ch, NEVER);
          s = MF_DONE;
        }
      } else if (!gsm) {
        if (r == R_CONNECT) {
          ch.dataConn = 1;
          s = MF_DONE;
        } else {
          s = MF_ERROR;
        }
      } else if (r == R_CONNECT) {
        ch.dataConn = 1;
        st = GSM_ST_CONNECT;
        s = MF_DONE;
      } else if (r == R_NO_CARRIER && !(GSMGPRSInfo_St.linkFlags & GSM_LINK_IPDEST)) {
        // The function stays in the done state without a connection, where a later CONNECT is
        // still accepted.
        ch.dataConn = 0;
        st = GSM_ST_NO_CARRIER;
        s = MF_DONE;
      } else if (r == R_LISTEN && gsmPacketIp()) {
        ch.dataConn = 0;
        st = GSM_ST_LISTEN;
        ModemTimer(&ch, NEVER);
        s = MF_DONE;
      } else if (r == R_ERROR) {
        // A GSM dial that gets some other result, such as OK, stays in MF_SENT and keeps waiting
        // on the running timer.
        flushRx(port);
        s = MF_ERROR;
      }
      return carrier(port) && ch.dataConn ? 1 : 0;
    }
    case MF_ERROR:
      if (gsm) {
        // The flag is cleared with the first count, so repeated calls in this state add one
        // failure per start.
        if (GSMGPRSInfo_St.ctlFlags & GSM_CTL_MODEM_B) {
          GSMGPRSInfo_St.ctlFlags &= static_cast<uint8_t>(~GSM_CTL_MODEM_B);
          ++GSMGPRSInfo_St.failCount;
        }
        flushRx(port);
      }
      // NO CARRIER and the time-out keep their codes, anything else is shown as ERROR. The state
      // lasts until the function is stopped.
      if (st != R_NO_CARRIER && st != MODEM_ST_TIMEOUT) st = R_ERROR;
      return 0;
    case MF_DONE:
      break;
    default:
      return 0;
  }
  // Done: an AT command, a connection, or waiting for calls.
  if (f == 0) return 1;
  if (cellularBoard()) return socketStep(port, f, iec);
  const bool csd = (GSMGPRSInfo_St.modeFlags & GSM_MODE_CSD) != 0;
  VcommDrv& d = drv(port);
  if (f == 1) {
    if (!ch.dataConn) {
      uint16_t r = GetResult(port);
      if (!gsm) {
        // The call is gone: its status is the modem's answer (NO CARRIER
        // or a time-out stays as it is, anything else becomes ERROR), not
        // ERROR over the CONNECT that the lost call still showed.
        if (r != MODEM_ST_BUSY) {
          st = r == R_NO_CARRIER || r == MODEM_ST_TIMEOUT ? r : R_ERROR;
          flushRx(port);
          s = MF_ERROR;
        }
      } else if (r == R_CONNECT && carrier(port)) {
        // A GSM connection counts only once the carrier is there too, and it starts the 15-minute
        // idle time.
        st = GSM_ST_CONNECT;
        ch.dataConn = 1;
        GPRSIdleTimer(T_15MIN);
      } else if (r == R_LISTEN) {
        st = GSM_ST_LISTEN;
        ModemTimer(&ch, NEVER);
      } else if (r == R_NO_CARRIER) {
        st = GSM_ST_NO_CARRIER;
      } else if (r == R_ERROR || r == MODEM_ST_TIMEOUT) {
        st = r == R_ERROR ? GSM_ST_ERROR : MODEM_ST_TIMEOUT;
        flushRx(port);
        s = MF_ERROR;
      }
      enable(port, 1);
    } else {
      if (!carrier(port)) {
        // A short carrier loss is bridged: dataConn climbs from 1 to 5 over four calls that still
        // return 1, and the fifth call drops the connection. A returning carrier sets it back to
        // 1.
        if (csd && ch.dataConn < 5) {
          ++ch.dataConn;
          return 1;
        }
        enable(port, 0);
        ch.dataConn = 0;
        if (gsmPacketIp()) st = GSM_ST_LISTEN;
        // A result may still follow the loss. If none ends the wait within 10 s, GetResult reports
        // a time-out and the dial ends in MF_ERROR.
        ModemTimer(&ch, T_10S);
      } else {
        ch.dataConn = 1;
        int c = d.CheckRx ? d.CheckRx(port) : 0;
        // A received byte found waiting restarts the 15 minutes; once armed, a line without one
        // for that long ends in MF_ERROR.
        if (c == 1) GPRSIdleTimer(T_15MIN);
        else if (c == 255 && d.InitWait) d.InitWait(port, 100, 1);
        if (GPRSIdleTimer(0)) {
          s = MF_ERROR;
          ch.dataConn = 0;
        }
      }
    }
  } else {
    if (!ch.dataConn) {
      uint16_t r = GetResult(port);
      if (r == R_RING) {
        st = GSM_ST_RING;
        // The connection must follow within 30 s of the last ring. Otherwise the time-out lands in
        // the branch below, which shows NO CARRIER and waits for the next call without limit.
        ModemTimer(&ch, T_30S);
      } else if (r == R_CONNECT) {
        st = GSM_ST_CONNECT;
        ch.dataConn = 1;
      } else if (r != MODEM_ST_BUSY) {
        st = GSM_ST_NO_CARRIER;
        ModemTimer(&ch, NEVER);
        flushRx(port);
      }
      // Repeated on each step without a connection, because a lost carrier switched the line off.
      enable(port, 1);
    } else if (!carrier(port)) {
      if (csd && ch.dataConn < 5) {
        ++ch.dataConn;
        return 1;
      }
      enable(port, 0);
      ch.dataConn = 0;
      st = GSM_ST_NO_CARRIER;
      ModemTimer(&ch, T_10S);
    } else {
      ch.dataConn = 1;
    }
  }
  return carrier(port) && ch.dataConn ? 1 : 0;
}

// A return of 1 means the command is done or the line is ready for data; 0 covers waiting, failure
// and a function that does not run.
int execute(int port, int f, bool iec) {
  if (port < 0 || port >= MODEM_PORTS || f < 0 || f > 2) return 0;
  ModemChannel& ch = modem[port];
  if (!ch.slot[f].status || *ch.slot[f].status == MODEM_ST_IDLE) return 0;
  // A function still hanging up does nothing until the hang-up has ended: the
  // GSM driver's set-up is not stepped over its hang-up.
  if (ch.state[f] == MF_HANGUP) return 0;
  if (gsmPath() && !gsmPrepare(port, f)) return 0;
  return step(port, f, iec);
}

// Clearing busy lets the port accept another function, and the idle status makes execute and
// ModemStop ignore this one. The line must already be settled by the caller.
void endFunction(ModemChannel& ch, int f) {
  ch.state[f] = MF_IDLE;
  ch.busy = 0;
  statusOf(ch, f) = MODEM_ST_IDLE;
}

}  // namespace

// Drops the running states without touching any status word; slots and timer keep their contents.
void ModemInit(int port) {
  if (port < 0 || port >= MODEM_PORTS) return;
  enable(port, 0);
  ModemChannel& ch = modem[port];
  ch.busy = 0;
  std::memset(ch.state, 0, sizeof ch.state);
  ch.dataConn = 0;
}

int ModemStart(int port, const ModemRequest* request) {
  if (port < 0 || port >= MODEM_PORTS || !request || request->function > 2) return 0;
  ModemChannel& ch = modem[port];
  // Refused while another function runs; Modem_Instruction then leaves its active flag alone and
  // tries again on the next call.
  if (ch.busy) return 0;
  ch.busy = 1;
  const int f = request->function;
  // The structure is copied, but status and data still point into the caller's memory and must
  // stay valid while the function runs.
  ch.slot[f] = *request;
  // Has to leave idle here, or execute would skip the function.
  statusOf(ch, f) = MODEM_ST_BUSY;
  ModemTimer(&ch, T_1_1S);
  ch.state[f] = MF_STARTED;
  return 1;
}

int ModemExecute(int port, int function) { return execute(port, function, false); }
int T5ModemExecute(int port, int function) { return execute(port, function, true); }

// Returns 1 once the function has ended. A hang-up takes several calls, so 0 means to call again,
// or that there was nothing to stop.
int ModemStop(int port, int f) {
  if (port < 0 || port >= MODEM_PORTS || f < 0 || f > 2) return 0;
  ModemChannel& ch = modem[port];
  if (!ch.slot[f].status || *ch.slot[f].status == MODEM_ST_IDLE) return 0;
  GsmGprsInfo& g = GSMGPRSInfo_St;
  if (gsmPath()) {
    if (GSMGPRSRsrcMngr(GSM_USER_MODEM, GSM_REQ_OWNER)) {
      g.linkFlags &= static_cast<uint8_t>(~GSM_LINK_SEQDONE);
      if (GSMGPRSRsrcMngr(GSM_USER_MODEM, GSM_REQ_ACQUIRE) == 0) return 0;
      if (GSMGPRSRsrcMngr(GSM_USER_MODEM, GSM_REQ_RELEASE) != 1) {
        // The driver still hangs up: an enable that comes back meanwhile
        // lets it finish (Modem_Instruction) before the function starts again.
        statusOf(ch, f) = static_cast<uint16_t>(g.status);
        ch.state[f] = MF_HANGUP;
        return 0;
      }
    } else if ((g.modeFlags & GSM_MODE_CSD) && carrier(port)) {
      // The link is in use without the modem owning it, so a reservation is placed and the stop is
      // tried again later.
      GSMGPRSRsrcMngr(GSM_USER_MODEM, GSM_REQ_RESERVE);
      return 0;
    }
    // Lets the next start set its parameters again and withdraws the modem's wish for the driver.
    g.ctlFlags &= static_cast<uint8_t>(~(GSM_CTL_MODEM_A | GSM_CTL_MODEM_ASKS));
    if (g.reservedBy == GSM_USER_MODEM) g.reservedBy = 0;
    endFunction(ch, f);
    MOD_TCPInit(0, port);
    return 1;
  }
  if (f == 0) {
    endFunction(ch, f);
    return 1;
  }
  if (cellularBoard()) {
    // The hang-up state keeps later calls in this branch, which repeat the disconnect until the
    // socket is free.
    if (ch.dataConn || ch.state[f] == MF_HANGUP) {
      ch.state[f] = MF_HANGUP;
      ModemDataDisConnRequest(0);
      if (socket_info_st[0].state != SOCK_FREE) return 0;
      ch.dataConn = 0;
    }
    endFunction(ch, f);
    return 1;
  }
  // The first call switches the line off and arms 0.25 s; calls within that time return 0, and the
  // first one after it switches the line on again and finishes.
  if (ch.state[f] != MF_HANGUP) {
    enable(port, 0);
    ch.state[f] = MF_HANGUP;
    ModemTimer(&ch, T_0_25S);
    return 0;
  }
  if (!ModemTimer(&ch, 0)) return 0;
  enable(port, 1);
  ch.dataConn = 0;
  flushRx(port);
  endFunction(ch, f);
  return 1;
}

uint16_t GetResult(int port) {
  if (port < 0 || port >= MODEM_PORTS) return MODEM_ST_BUSY;
  ModemChannel& ch = modem[port];
  VcommDrv& d = drv(port);
  const bool gsm = gsmPath();
  // Stops at the first line that gives a result; the bytes behind it wait in the driver unless a
  // flush drops them.
  while (d.CheckRx && d.GetRx && d.CheckRx(port) == 1) {
    uint8_t b = d.GetRx(port);
    if (gsm && (b == 0 || b == '\n' || b == '+')) continue;
    // A line feed empties the line, and a "+" that would start one (the echo
    // of the escape) is dropped; a "+" inside a line (the echo of "AT+CSQ",
    // of a number "+1...") belongs to it.
    if (!gsm && (b == '\n' || (b == '+' && ch.replyLength == 0))) {
      ch.replyLength = 0;
      ch.reply[0] = 0;
      continue;
    }
    if (ch.replyOverlong) {
      // The rest of a line longer than the reply buffer goes with it: its
      // tail is never read as a result of its own.
      if (b == '\r') ch.replyOverlong = 0;
      continue;
    }
    if (b != '\r') {
      if (ch.replyLength >= sizeof ch.reply - 1) {
        // A line longer than the reply buffer is dropped whole.
        ch.replyLength = 0;
        ch.reply[0] = 0;
        ch.replyOverlong = 1;
        continue;
      }
      ch.reply[ch.replyLength++] = static_cast<char>(b);
      ch.reply[ch.replyLength] = 0;
      continue;
    }
    uint16_t r = ResultToBin(&ch);
    if (!gsm) {
      ch.replyLength = 0;
      ch.reply[0] = 0;
      // The echo of the command is no result, so reading goes on.
      if (r == MODEM_ST_BUSY) continue;
      return r;
    }
    // A GSM line without a known word is kept and the next one is appended, so "CSQ: 15,99"
    // followed by "OK" ends as one text with both.
    if (r == MODEM_ST_BUSY) continue;
    // Only the length is reset. The text stays for step, which copies it behind the status word
    // after an AT command.
    ch.replyLength = 0;
    if (r == R_CONNECT && carrier(port)) flushRx(port);
    return r;
  }
  // The timer is looked at only when no result was found, so an answer that arrives just at the
  // limit wins over the time-out.
  return ModemTimer(&ch, 0) ? MODEM_ST_TIMEOUT : MODEM_ST_BUSY;
}

uint16_t ResultToBin(ModemChannel* ch) {
  const char* line = ch->reply;
  if (gsmPath()) {
    static const struct {
      const char* word;
      uint16_t code;
    } kWords[] = {{"OK", 0}, {"ERROR", 4}, {"CONNECT", 1}, {"NO CARRIER", 3}, {"RING", 2}, {"LISTEN", 6}, {"AT-Command", 4}};
    // The first word in table order wins, wherever it stands in the text: a reply containing "OK"
    // gives 0 even if a later table word is in it too.
    for (const auto& w : kWords)
      if (std::strstr(line, w.word)) return w.code;
    return MODEM_ST_BUSY;
  }
  if (std::strcmp(line, ch->cmd) == 0) return MODEM_ST_BUSY;  // the echo of the command
  if (std::strcmp(line, "OK") == 0) return R_OK;
  char* end = nullptr;
  long v = std::strtol(line, &end, 10);
  // The whole line must be a number; trailing characters make it an ERROR.
  if (end == line || *end) return R_ERROR;
  if (v >= 1 && v <= 4) return static_cast<uint16_t>(v);
  // Numeric results above 4 are treated as a plain CONNECT, so 5 becomes 1; 0 falls through to OK.
  if (v > 4) return R_CONNECT;
  return R_OK;
}

// Gives three digits, 7 as "007", in a static buffer that the next call overwrites.
const char* BinToDec(uint8_t value) {
  static char text[4];
  std::snprintf(text, sizeof text, "%03u", value);
  return text;
}

// Nonzero ticks arm the timer, 0 only asks. An elapsed timer keeps answering 1 until it is armed
// again.
int ModemTimer(ModemChannel* ch, int32_t ticks) {
  if (ticks != 0) {
    ch->stamp = FPGA_GetFrt();
    ch->length = ticks;
  }
  return ch->length >= 1 && FPGA_GetFrt() - ch->stamp >= static_cast<uint32_t>(ch->length) ? 1 : 0;
}

// One timer serves all ports. Nonzero ticks restart it, 0 asks, and a zero time-out means it is
// off.
int GPRSIdleTimer(uint32_t ticks) {
  if (ticks) {
    GPRSTimeout = ticks;
    GPRSTimer = FPGA_GetFrt();
  } else if (GPRSTimeout == 0) {
    return 0;
  }
  return FPGA_GetFrt() - GPRSTimer >= GPRSTimeout ? 1 : 0;
}

uint8_t Modem_Instruction(int port, int f, uint16_t* status, const uint8_t* data, uint32_t dataLength, int enable,
                          int iec) {
  if (port < 0 || port >= MODEM_PORTS || f < 0 || f > 2 || !status) return 0;
  constexpr int FIRST_SCAN_BIT = 1;
  if (SysBit(FIRST_SCAN_BIT)) {
    // On the first scan a status word left from an earlier run would look like a running function,
    // so it is reset to idle. The protect flag prevents that and is cleared on later scans.
    if (!TalkModemProtect) *status = MODEM_ST_IDLE;
  } else {
    TalkModemProtect = 0;
  }
  // The port takes a program's transfer: not reserved and opened for it.
  const VcommDrv& d = Vcomm_Drv[port];
  const uint8_t protocol = d.settings ? (d.settings[5] & 0x0F) : 0;
  // The low four bits of the settings byte must be at least 2, or 1 while the port's talk channel
  // is open.
  if (TalkOverride[port] || !d.settings || protocol < (Talk[port].open ? 1 : 2)) return 0;
  TalkChannel& ch = Talk[port];
  // Reduced to 0 or 1 because it is compared with modemActive.
  const uint8_t on = enable ? 1 : 0;
  // Enabled again while the last stop still hangs up: the hang-up goes on to
  // its end (the line back on), then the enable starts the function afresh.
  if (on && ch.modemActive[f] && modem[port].state[f] == MF_HANGUP && ModemStop(port, f)) ch.modemActive[f] = 0;
  // The active flag follows the input only after a start or stop has succeeded, so a refused start
  // or an unfinished hang-up is tried again on each call.
  if (on != ch.modemActive[f]) {
    int ok;
    if (on) {
      if (!ch.modemInit) {
        ModemInit(port);
        ch.modemInit = 1;
      }
      ModemRequest r = {};
      r.function = static_cast<uint16_t>(f);
      r.status = status;
      r.data = data;
      r.dataLength = dataLength;
      r.iec = iec ? 1 : 0;
      ok = ModemStart(port, &r);
    } else {
      // A function that is no longer running counts as stopped.
      ok = ModemStop(port, f) || *status == MODEM_ST_IDLE;
    }
    if (ok) ch.modemActive[f] = on;
  }
  if (!on) return 0;
  return static_cast<uint8_t>(iec ? T5ModemExecute(port, f) : ModemExecute(port, f));
}

void Modem_ResetState() {
  // This also clears the status pointers in the slots, so execute and ModemStop do nothing until a
  // new ModemStart.
  std::memset(modem, 0, sizeof modem);
  GsmModem = 0;
  GPRSTimeout = GPRSTimer = 0;
  std::memset(g_sockReq, 0, sizeof g_sockReq);
}
