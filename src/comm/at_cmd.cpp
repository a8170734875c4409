// AT command engine: the answer reader and the table-driven interpreter.
#include "comm/at_cmd.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comm/at_cmd_int.h"
#include "core/services/rtc.h"
#include "core/services/timer.h"
#include "data/scan_services.h"
#include "devices/vcomm.h"

// Runs one AT dialogue at a time as a walk over table rows, a small step per call and without
// waiting. AT_StartScript loads the shared state, then repeated AT_Cmd_Handler calls send a
// command line (phase 0) and collect its answer through AT_ReadResponse (phase 1). Operator rows
// are evaluated within the call that sees the answer end (phase 2), and phase 3 marks the command
// as finished. The handler's return value is then the row offset to go on from, and phase must be
// 0 again before another command is sent. Everything works on at_status and at_stack_data, so
// starting a second script replaces the running one.
AtEngineState at_status;
// Slots for "%1" to "%6", index 0 to 5. They hold pointers only, so the blocks must stay valid
// while a script can send from them or store fields into them.
AtArg* at_stack_data[6];
AtParamEntry ConfigDataInStr[AT_PARAMS];

namespace {

constexpr uint8_t CNTZ = 26;  // Ctrl-Z: ends an SMS text
constexpr int EVAL_STEPS = 64;  // operator rows walked at most in one evaluation

char g_scratch[128];  // "#" rows of another kind copy their field here
AtArg g_scratchArg = {0, sizeof g_scratch - 1, g_scratch, nullptr};

bool inTable(const AtScriptRow* r) {
  return (r >= at_cmd && r < at_cmd + AT_ROWS) || (r >= at_cmd_ext && r < at_cmd_ext + AT_EXT_ROWS);
}

// Expects a row that passed inTable: whatever does not lie in at_cmd is taken to lie in
// at_cmd_ext.
const AtScriptRow* tableEnd(const AtScriptRow* r) {
  return (r >= at_cmd && r < at_cmd + AT_ROWS) ? at_cmd + AT_ROWS : at_cmd_ext + AT_EXT_ROWS;
}

// Row `r` moved by `n`, held inside its table (the last row is a marker).
const AtScriptRow* moveRow(const AtScriptRow* r, int n) {
  const AtScriptRow* base = (r >= at_cmd && r < at_cmd + AT_ROWS) ? at_cmd : at_cmd_ext;
  const AtScriptRow* end = tableEnd(r);
  long i = (r - base) + n;
  if (i < 0) i = 0;
  // A jump past the end stops on the last row: in the 119-row table, row 117 moved by 5 gives 122
  // and is held at 118. Loops that step over rows with cmdLen 0 rely on that marker to end.
  if (i >= end - base) i = (end - base) - 1;
  return base + i;
}

// The data a parameter row sends: a configured entry, or an argument block.
bool getData(const AtScriptRow* r, const uint8_t** data, uint16_t* length) {
  // A param of 1 to 8 wins over the row's text; only without it is the text read as "%1" to "%6",
  // with a "P" behind the digit choosing the pointer instead of the text.
  if (r->param >= 1 && r->param <= AT_PARAMS) {
    const AtParamEntry& e = at_status.params ? at_status.params[r->param - 1] : ConfigDataInStr[r->param - 1];
    *data = reinterpret_cast<const uint8_t*>(e.text);
    *length = e.length > sizeof e.text ? sizeof e.text : e.length;
    return true;
  }
  const char* t = r->text;
  if (t[0] != '%' || t[1] < '1' || t[1] > '6') return false;
  const AtArg* a = at_stack_data[t[1] - '1'];
  if (!a) return false;  // an empty slot leaves the request unchanged
  if (t[2] == 'P') {
    *data = a->ptr;
  } else {
    *data = reinterpret_cast<const uint8_t*>(a->text);
  }
  *length = *data ? a->length : 0;
  return true;
}

// Sends bytes in pieces of at most 255 and starts the transmission.
void sendBytes(const uint8_t* data, int length) {
  VcommDrv& d = Vcomm_Drv[at_status.atPort & 3];
  if (!d.PutnTx) return;
  while (length > 0) {
    // 600 bytes go out as 255, 255 and 90.
    int n = length > 255 ? 255 : length;
    d.PutnTx(at_status.atPort & 3, data, n);
    data += n;
    length -= n;
  }
  if (d.RtuTx) d.RtuTx(at_status.atPort & 3);
}

void flushRx() {
  VcommDrv& d = Vcomm_Drv[at_status.atPort & 3];
  if (d.FlushRx) d.FlushRx(at_status.atPort & 3);
}

// ---- Phase 0: send one command line -----------------------------------------------
void sendLine(const AtScriptRow* first) {
  // Sends row after row until one carries AT_F_ENDLINE or the marker comes, so a command can be
  // put together from fixed text, configured entries and arguments. A row whose data is missing or
  // empty sends no text but still sends its terminator.
  AtEngineState& s = at_status;
  const AtScriptRow* end = tableEnd(first);
  for (const AtScriptRow* r = first; r < end && r->cmdLen != 255; ++r) {
    const uint8_t* data = nullptr;
    uint16_t length = 0;
    if (r->cmdLen > 0) {
      data = reinterpret_cast<const uint8_t*>(r->text);
      length = r->cmdLen;
    } else {
      getData(r, &data, &length);
    }
    if (data && length) sendBytes(data, length);
    if (data && length) {
      char dbg[32];
      int n = length > 31 ? 31 : length;
      std::memcpy(dbg, data, static_cast<size_t>(n));
      dbg[n] = 0;
      DBG_WriteLog(1, dbg);
    }
    // Input is dropped and the counts are cleared after the text but before the terminator, so
    // echo and leftovers that have arrived by then do not count as part of the answer.
    flushRx();
    s.received = 0;
    s.stored = 0;
    if (r->term) {
      uint8_t t[3];
      int n = 0;
      // Values below 256 are one byte, larger ones two with the high byte first: 0x0D0A sends CR,
      // then LF. Ctrl-Z goes out twice.
      if (r->term < 256) {
        t[n++] = static_cast<uint8_t>(r->term);
      } else {
        t[n++] = static_cast<uint8_t>(r->term >> 8);
        t[n++] = static_cast<uint8_t>(r->term);
      }
      if (r->term == CNTZ) t[n++] = CNTZ;
      sendBytes(t, n);
    }
    // Only a row with a timeout starts the clock and moves to phase 1; after a line without one
    // the engine is still in phase 0.
    if (r->timeout) {
      ModemTimer(&s.cmdStamp, 0);
      s.cmdTimeout = r->timeout;
      s.phase = 1;
    }
    if (r->flags & AT_F_ENDLINE) break;
  }
}

// ---- Phase 2: evaluation ----------------------------------------------------------
const char* textEnd() { return reinterpret_cast<const char*>(at_status.response) + at_status.stored; }

// Copies the field at [from, to) into an argument; false when it does not fit.
bool copyField(AtArg* a, const char* from, const char* to) {
  size_t n = static_cast<size_t>(to - from);
  // The capacity leaves out the closing zero, so a field of exactly that length fits. On failure
  // the argument keeps its old content.
  if (!a || !a->text || n > a->capacity) return false;
  // The source can be the same block, when an earlier row made this argument the current text, so
  // the copy has to allow overlap.
  std::memmove(a->text, from, n);
  a->text[n] = 0;
  a->length = static_cast<uint16_t>(n);
  return true;
}

// The row text reads "#", field number, kind letter, slot digit. With separator ',' and current
// text "12,34,56", "#2S1" copies "34" into argument 1. Kinds other than P also make the copy the
// current text, so the rows that follow test the field and no longer the whole answer.
bool opField(const AtScriptRow* r) {
  AtEngineState& s = at_status;
  const char* t = r->text;
  if (!std::isdigit(static_cast<unsigned char>(t[1]))) return false;
  int f = t[1] - '0';
  char kind = t[2];
  int slot = (kind && std::isdigit(static_cast<unsigned char>(t[3]))) ? t[3] - '0' : 0;
  const char* cur = s.current;
  const char* text = reinterpret_cast<const char*>(s.response);
  const char* end = cur + s.evalLen;
  // The current text ends at its zero or at the end of the answer.
  const char* hard = (cur >= text && cur <= textEnd()) ? textEnd() : cur + std::strlen(cur);
  // evalLen can reach past the bytes held, so the field search is cut at the real end of the text.
  if (end > hard) end = hard;
  const char sep = static_cast<char>(r->sep);
  const char* start = cur;
  if (sep && f >= 2) {
    int seen = 0;
    const char* p = cur;
    for (; p < end && *p; ++p) {
      // Field f starts behind separator number f - 1; when the text has fewer, the row fails.
      if (*p == sep && ++seen == f - 1) break;
    }
    if (seen < f - 1) return false;
    start = p + 1;
  }
  const char* stop = start;
  while (stop < end && *stop && !(sep && *stop == sep)) ++stop;
  AtArg* a = (slot >= 1 && slot <= 6) ? at_stack_data[slot - 1] : nullptr;
  uint16_t left = static_cast<uint16_t>(end > start ? end - start : 0);
  switch (kind) {
    case 'P':
      if (!a) return false;
      // Points into the current text without copying, so it is good only until that buffer is
      // refilled. An empty field still succeeds as long as text follows its start.
      a->ptr = reinterpret_cast<const uint8_t*>(start);
      a->length = static_cast<uint16_t>(stop - start);
      return start <= end && s.evalLen != 0 && left != 0;
    case 'C': {
      if (!a || !a->text) return false;
      // The row's term serves here as a length limit, used when it is not 0 and is below the
      // argument's capacity.
      size_t max = r->term && r->term < a->capacity ? r->term : a->capacity;
      size_t n = 0;
      const char* p = start;
      for (; p < end && *p && !(sep && *p == sep) && n < max; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool printable = c >= 0x21 && c <= 0x7A;
        // Characters outside 0x21 to 0x7A are skipped before the field and end it afterwards: "
        // 23" followed by CR gives "23".
        if (printable) a->text[n++] = static_cast<char>(c);
        else if (n) break;
      }
      a->text[n] = 0;
      a->length = static_cast<uint16_t>(n);
      s.current = a->text;
      s.evalLen = static_cast<uint16_t>(n);
      // For slot 3 the number behind the next comma is also kept as the access technology; without
      // a comma it becomes 0.
      if (slot == 3) {
        const char* comma = p;
        while (comma < hard && *comma && *comma != ',') ++comma;
        s.accessTech = (comma < hard && *comma == ',') ? static_cast<uint8_t>(std::atoi(comma + 1)) : 0;
      }
      return n != 0;
    }
    case 'S':
    default: {
      // Without kind S the field lands in the scratch block, so the row changes the current text
      // but no argument.
      AtArg* dst = kind == 'S' ? a : &g_scratchArg;
      if (!copyField(dst, start, stop)) return false;
      s.current = dst->text;
      s.evalLen = dst->length;
      return dst->length != 0;
    }
  }
}

// "$N": the configured network's numeric code in the operator list.
bool opNetwork(const AtScriptRow* r) {
  AtEngineState& s = at_status;
  char* text = reinterpret_cast<char*>(s.response);
  // Both sides are put in upper case to make the name search ignore case; this changes the answer
  // buffer itself.
  for (uint16_t i = 0; i < s.stored; ++i) text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  const AtParamEntry& net = ConfigDataInStr[(r->param >= 1 && r->param <= AT_PARAMS ? r->param : 4) - 1];
  // Puts the engine's own block in slot 1, so a later "%1" row sends the code found here, or "0"
  // when the network is not listed.
  at_stack_data[0] = &s.netCode;
  s.netCode.text = s.netCodeText;
  s.netCode.capacity = sizeof s.netCodeText - 1;
  s.netCode.ptr = nullptr;
  const char* found = nullptr;
  if (net.length) {
    char want[64];
    size_t n = net.length < sizeof want - 1 ? net.length : sizeof want - 1;
    for (size_t i = 0; i < n; ++i) want[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(net.text[i])));
    want[n] = 0;
    found = std::strstr(text, want);
  }
  if (!found) {
    std::strcpy(s.netCodeText, "0");
    s.netCode.length = 1;
    s.engineFlags |= AT_ENG_NO_NETWORK;
    return false;
  }
  size_t n = 0;
  // Collects digits from the name onward and starts again at any other character except a quote.
  // In ABC","AB","12345",2) the letters and commas reset the count, and the 5 followed by a quote
  // ends it with 12345.
  for (const char* p = found; p < textEnd() && *p; ++p) {
    char c = *p;
    if (c == ')' || c == '\r' || c == '\n') break;
    if (std::isdigit(static_cast<unsigned char>(c))) {
      // A code longer than the block does not fit: the row fails.
      if (n >= sizeof s.netCodeText - 1) return false;
      s.netCodeText[n++] = c;
      if (p + 1 < textEnd() && p[1] == '"') break;
    } else if (c != '"') {
      n = 0;
    }
  }
  s.netCodeText[n] = 0;
  s.netCode.length = static_cast<uint16_t>(n);
  return true;
}

// The "=" and "!" rows search up to the zero of the current text and do not look at evalLen. A "!"
// row with one expected character compares only the first character.
bool applyOperator(const AtScriptRow* r) {
  AtEngineState& s = at_status;
  switch (r->text[0]) {
    case '=':
      return std::strstr(s.current, r->expected) != nullptr;
    case '!':
      if (r->expLen == 1) return s.current[0] != r->expected[0];
      return std::strstr(s.current, r->expected) == nullptr;
    case '#':
      return opField(r);
    case '$':
      return r->text[1] == 'N' && opNetwork(r);
    case '%': {
      if (r->text[1] != 'F') return false;
      // Writes the flag over the current text for the "=" rows that follow.
      char* cur = const_cast<char*>(s.current);
      bool configured = r->param >= 1 && r->param <= AT_PARAMS && ConfigDataInStr[r->param - 1].length != 0;
      cur[0] = configured ? '1' : '0';
      cur[1] = 0;
      return configured;
    }
    default:
      return false;
  }
}

// Walks the operator rows from `r`; returns the row that ends the evaluation.
const AtScriptRow* evaluate(const AtScriptRow* r) {
  AtEngineState& s = at_status;
  // A row that succeeds jumps by its own offset, one that fails falls to the next row, so
  // consecutive rows act as alternatives. The walk ends at the first command row or marker, and
  // the result is that of the last operator applied.
  for (int steps = 0; steps < EVAL_STEPS && r->cmdLen == 0; ++steps) {
    if (applyOperator(r)) {
      s.result = AT_R_OK;
      r = moveRow(r, r->jump);
    } else {
      s.result = AT_R_FAIL;
      r = moveRow(r, 1);
    }
  }
  if (r->cmdLen == 0) {
    // A walk that goes round in circles ends as a failure at the next command.
    s.result = AT_R_FAIL;
    while (r->cmdLen == 0) r = moveRow(r, 1);
  }
  return r;
}

// A socket receive whose answer does not yet hold all the bytes its
// "#SRECV: id,count" line announced: an "OK" or "ERROR" seen so far lies in
// the received data, not at the answer's end.
bool receiveIncomplete() {
  // With "#SRECV: 1,10", CR LF and "ab OK" held, only 5 of 10 bytes are there, so the "OK" is data
  // and reading goes on. A header line that is itself cut short also counts as incomplete.
  AtEngineState& s = at_status;
  if (s.state != AT_ST_RECEIVE) return false;
  const char* text = reinterpret_cast<const char*>(s.response);
  const char* end = text + s.stored;
  const char* h = static_cast<const char*>(::memmem(text, s.stored, "#SRECV:", 7));
  if (!h) return false;  // an answer without data ("ERROR")
  const char* p = h + 7;
  while (p < end && *p != ',' && *p != '\n') ++p;
  if (p >= end || *p != ',') return true;
  uint32_t count = 0;
  for (++p; p < end && *p >= '0' && *p <= '9'; ++p) count = count * 10 + static_cast<uint32_t>(*p - '0');
  while (p < end && *p != '\n') ++p;
  if (p >= end) return true;
  return static_cast<uint32_t>(end - (p + 1)) < count;
}

// ---- Phase 3: completion ----------------------------------------------------------
void applyClass(const AtScriptRow* first) {
  AtEngineState& s = at_status;
  // The error class lies in flag bits 5 to 12: flags 0x41 give class 2.
  int cls = (first->flags >> 5) & 0xFF;
  ModemSocket* served = (s.servedId >= 1 && s.servedId <= MODEM_SOCKETS) ? &socket_info_st[s.servedId - 1] : nullptr;
  int inc = 0;
  switch (cls) {
    case 1: inc = 2; break;
    case 2: s.errorFlags |= 0x02; inc = 3; break;
    case 3: s.errorFlags |= 0x04; inc = 4; break;
    case 4: s.errorFlags |= 0x10; inc = 5; break;
    case 5: inc = 8; break;
    case 6: s.errorFlags |= 0x20; break;
    case 7: s.errorFlags |= 0x40; break;
    case 8: s.errorFlags |= 0x80; break;
    case 9: if (served) served->flags |= SOCK_F_LISTEN_FAIL; inc = 6; break;
    case 10:
    case 11: if (served) served->flags |= SOCK_F_DIAL_FAIL; inc = 7; break;
    case 12: if (served) served->flags |= SOCK_F_SEND_FAIL; break;
    case 13: if (served) served->flags |= SOCK_F_RECV_FAIL; break;
    default: break;
  }
  // The number is only written to the log; the error count goes up by one whatever the class.
  // Classes 6, 7, 8, 12 and 13 set a flag without counting towards the modem reset.
  if (inc) {
    ++s.errorCount;
    AT_Log("Cirtc Er inc%d %d", inc, s.errorCount);
  }
}

// Common end of a command: books errors, steps over operator rows to the next command row or
// marker and returns its distance from first, held to 0 to 255.
uint8_t complete(const AtScriptRow* first, const AtScriptRow* next) {
  AtEngineState& s = at_status;
  s.phase = 3;
  // The unsolicited state is left out because silence there is not counted as an error.
  if (s.result == AT_R_TIMEOUT && s.state != AT_ST_UNSOLICITED) {
    ++s.errorCount;
    s.errorFlags |= 0x01;
    AT_Log("Cirtc Er inc1 %d", s.errorCount);
  } else {
    s.errorFlags &= static_cast<uint8_t>(~0x01);
  }
  if (s.result == AT_R_FAIL) applyClass(first);
  // The count carries over between scripts, and the tenth error resets the modem.
  if (s.errorCount > 9) {
    RtcRecord t = {};
    RtcGet(&t);
    AT_Log("Cirtc Err cnt %d %d:%d:%d", s.errorCount, t.hour, t.minute, t.second);
    s.errorCount = 0;
    ModemReset();
  }
  while (next->cmdLen == 0) next = moveRow(next, 1);
  long d = next - first;
  return static_cast<uint8_t>(d < 0 ? 0 : d > 255 ? 255 : d);
}

}  // namespace

void AT_Log(const char* format, ...) {
  char line[160];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  DBG_WriteLog(1, line);
}

void AT_SetParam(int n, const char* text, uint32_t length) {
  if (n < 1 || n > AT_PARAMS) return;
  AtParamEntry& e = ConfigDataInStr[n - 1];
  // Longer text is cut to 1023 bytes to leave room for the zero. With length 0 the entry is
  // emptied and text is not read.
  if (length > sizeof e.text - 1) length = sizeof e.text - 1;
  if (length) std::memcpy(e.text, text, length);
  e.text[length] = 0;
  e.length = static_cast<uint16_t>(length);
}

// With ticks 0 it restarts the stamp and returns 1. The unsigned difference holds across a counter
// wrap: stamp 0xFFFFFFF0 and now 0x10 give 32 ticks.
int ModemTimer(uint32_t* stamp, uint32_t ticks) {
  uint32_t now = FPGA_GetFrt();
  if (ticks == 0) *stamp = now;
  return now - *stamp >= ticks ? 1 : 0;
}

void Send_AT_Command(int length, const uint8_t* data) { sendBytes(data, length); }

// Takes the bytes waiting now, up to limit, and reports the last final line recognised among them.
// The matcher starts afresh on each call, while stored, received and heldO carry over.
uint32_t AT_ReadResponse(uint8_t* buffer, uint16_t limit) {
  AtEngineState& s = at_status;
  const int port = s.atPort & 3;
  VcommDrv& d = Vcomm_Drv[port];
  uint32_t result = AT_R_NONE;
  int state = 0;
  char dbg[33];
  int dbgLen = 0;
  const uint16_t callStart = s.stored;
  // Bytes are kept in arrival order: the count cut at an "OK" never lets later
  // bytes overwrite earlier ones (socket data may hold "OK").
  while (s.stored < limit && d.CheckRx && d.GetRx && d.CheckRx(port) == 1) {
    uint8_t b = d.GetRx(port);
    buffer[s.stored++] = b;
    ++s.received;
    dbg[dbgLen++] = static_cast<char>(b);
    if (dbgLen == 32) {
      dbg[dbgLen] = 0;
      DBG_WriteLog(1, dbg);
      dbgLen = 0;
    }
    if (b == 'K' && (s.heldO || state == 3)) {
      result = AT_R_OK;
      // Takes CR LF "OK" off the evaluated length: "abc" CR LF "OK" goes from 7 to 3 at the K. The
      // bytes themselves stay in the buffer and in stored.
      s.received = s.received >= 4 ? static_cast<uint16_t>(s.received - 4) : 0;
      s.heldO = 0;
      state = 7;
      continue;
    }
    // Lets an "O" that ends one call still match a "K" that opens the next.
    s.heldO = (b == 'O' && state <= 2) ? 1 : 0;
    // States 3 to 6 count the letters matched, shared by several words. After CR LF, "ERROR" runs
    // 3, 4, 5, 6 and fails the command at its last R; "SRING" takes the same path and asks for a
    // socket poll at its G.
    switch (state) {
      case 0: state = (b == 'O' || b == '+') ? 3 : b == '\r' ? 1 : 0; break;
      case 1: state = b == 'O' ? 3 : b == '\n' ? 2 : b == '\r' ? 1 : 0; break;
      case 2: state = (b == 'O' || b == 'E' || b == 'S' || b == '+') ? 3 : b == '\r' ? 1 : 0; break;
      case 3: state = (b == 'R' || b == 'C') ? 4 : b == '\r' ? 1 : 0; break;
      case 4: state = (b == 'R' || b == 'I' || b == 'M') ? 5 : b == '\r' ? 1 : 0; break;
      case 5: state = (b == 'E' || b == 'N' || b == 'O' || b == 'S') ? 6 : b == '\r' ? 1 : 0; break;
      case 6:
        if (b == 'R') {
          result = AT_R_FAIL;
          state = 0;
        } else if (b == ' ') {
          // The blank in "+CME ERROR" or "+CMS ERROR" returns to the line-start state, so the
          // "ERROR" behind it is matched as usual.
          state = 2;
        } else if (b == 'G') {
          s.pollFlags |= AT_POLL_SOCKETS;
          state = 7;
        } else {
          state = b == '\r' ? 1 : 0;
        }
        break;
      default: state = 0; break;
    }
  }
  if (dbgLen) {
    dbg[dbgLen] = 0;
    DBG_WriteLog(1, dbg);
  }
  if (s.stored < limit + 1u) buffer[s.stored] = 0;
  // The send prompt: the last four bytes held are CR LF '>' blank. An
  // unsolicited line the modem sends right behind it does not hide it: while
  // no final line has come, the prompt is looked for in all the bytes held.
  if (s.stored >= 4 && (s.xferFlags & (AT_XFER_SENDING | AT_XFER_PROMPT)) == AT_XFER_SENDING) {
    const bool last = std::memcmp(buffer + s.stored - 4, "\r\n> ", 4) == 0;
    if (last || (result == AT_R_NONE && ::memmem(buffer, s.stored, "\r\n> ", 4) != nullptr)) {
      result = AT_R_PROMPT;
      // Keeps the same prompt from being reported again on later calls.
      s.xferFlags |= AT_XFER_PROMPT;
    }
  }
  // Searches only from this call's first byte, so an older "NO CARRIER" still in the buffer does
  // not set the flag again.
  if (s.stored > callStart && std::strstr(reinterpret_cast<const char*>(buffer) + callStart, "NO CARRIER"))
    s.xferFlags |= AT_XFER_NO_CARRIER;
  if (result != s.lastReader) {
    AT_Log("RET %d", static_cast<int>(result));
    s.lastReader = static_cast<uint8_t>(result);
  }
  return result;
}

// Returns 0 while the answer is still coming, and can also return 0 at the end, so callers tell
// the two apart by phase.
uint8_t AT_Cmd_Handler(const AtScriptRow* first) {
  AtEngineState& s = at_status;
  if (!first || !inTable(first) || !s.response) return 0;
  s.row = first;
  if (s.phase == 0) {
    sendLine(first);
    return 0;
  }
  if (s.phase != 1) return 0;
  uint32_t r = AT_ReadResponse(s.response, s.limit);
  // Turns the final line back into "nothing yet", which leaves the command's timeout running while
  // the rest of the data arrives. A full buffer skips this check.
  if ((r == AT_R_OK || r == AT_R_FAIL) && s.stored < s.limit && receiveIncomplete()) r = AT_R_NONE;
  const AtScriptRow* next = moveRow(first, first->jump);
  if (r == AT_R_NONE) {
    if (s.stored < s.limit) {
      if (!ModemTimer(&s.cmdStamp, s.cmdTimeout)) return 0;
      s.result = AT_R_TIMEOUT;
    } else {
      s.result = AT_R_FAIL;  // the buffer filled without a final line
    }
    return complete(first, next);
  }
  if (r == AT_R_FAIL) {
    s.result = AT_R_FAIL;
    return complete(first, next);
  }
  s.result = r;
  const char* text = reinterpret_cast<const char*>(s.response);
  if (first->expLen) {
    const char* found = std::strstr(text, first->expected);
    if (!found) {
      s.result = AT_R_FAIL;
      return complete(first, next);
    }
    s.result = AT_R_FOUND;
    if (first->flags & AT_F_EVAL) {
      // For CR LF "+CSQ: 17,0" CR LF CR LF "OK", received is 14 at the K. Taking off the 6 of
      // "+CSQ: " leaves 8, which covers "17,0" and the two line ends.
      s.evalLen = s.received > first->expLen ? static_cast<uint16_t>(s.received - first->expLen) : 0;
      s.current = found + std::strlen(first->expected);
      s.evalPos = static_cast<uint16_t>(s.current - text);
      s.phase = 2;
      return complete(first, evaluate(next));
    }
    // The dialogue goes on with another line, for instance after a prompt, so phase returns to 0
    // directly and the error bookkeeping in complete is passed over.
    if (first->flags & AT_F_CONTINUE) {
      s.phase = 0;
      return static_cast<uint8_t>(first->jump > 0 ? first->jump : 0);
    }
    s.result = AT_R_OK;
    return complete(first, next);
  }
  if (first->flags & AT_F_EVAL) {
    s.evalPos = 0;
    s.evalLen = s.received;
    s.current = text;
    s.phase = 2;
    return complete(first, evaluate(next));
  }
  return complete(first, next);
}

// Sends nothing itself; the first handler call does. The buffer is borrowed and must outlive the
// script. Error count, transfer flags and a held "O" are left as they were.
void AT_StartScript(uint32_t state, const AtScriptRow* first, int rows, uint8_t* buffer, uint16_t limit) {
  AtEngineState& s = at_status;
  s.state = state;
  s.row = first;
  s.rowsLeft = static_cast<uint8_t>(rows);
  s.response = buffer;
  s.limit = limit;
  s.received = 0;
  s.stored = 0;
  s.phase = 0;
  s.result = AT_R_NONE;
  s.params = ConfigDataInStr;
}
