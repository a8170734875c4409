// SMS reception: list the modem's messages, take the first, match its sender
// with the contacts and its text with the receive templates, write the values
// it carries, answer "ACK" when asked, and delete it.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "comm/at_cmd.h"
#include "comm/gsmgprs.h"
#include "comm/sms.h"
#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"

namespace {

constexpr uint32_t CONTACT = 20, RECORD = 16, FIELD = 12, DESC = 8;
constexpr int LIST_MAX = 1024;
constexpr int SENDER_MAX = 15;  // digits; a leading '+' comes on top
constexpr int HANDLED_KEPT = 4;
constexpr int TEMPLATE_FIELDS = 33;
constexpr int WRITTEN_FIELDS = 21;

struct Receive {
  int step;
  uint8_t listing[2 + LIST_MAX + 2];
  char work[LIST_MAX + 1];
  char index[8];
  AtArg indexArg;
  char sender[SENDER_MAX + 2];
  bool senderValid;
  char message[LIST_MAX + 1];
  uint8_t groups[SMS_GROUP_MAX];
  int groupCount;
  char ackText[4];
  AtArg ackNumber, ackText_;
  bool listing_started;
  // The message taken (index, its header from the sender on, text) and the
  // last ones handled, kept until a listing shows none: a message whose
  // delete failed may be listed first again after a newer one was handled.
  char key[2 * LIST_MAX + 16];
  char handled[HANDLED_KEPT][2 * LIST_MAX + 16];
  int handledNext;
} g_rx;

// Digits of a number text without leading zeros; false when it has none.
bool digitsOf(const char* text, size_t n, char* out, size_t* outLen) {
  size_t k = 0;
  for (size_t i = 0; i < n && text[i]; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') continue;
    if (k == 0 && c == '0') continue;
    if (k < 31) out[k++] = c;
  }
  out[k] = 0;
  *outLen = k;
  return k != 0;
}

// The sender and a contact number are the same phone when their digits are
// equal, or when the shorter (6 digits or more) ends the longer.
bool sameNumber(const char* sender, const char* contact, size_t contactLen) {
  char a[32], b[32];
  size_t na, nb;
  if (!digitsOf(sender, std::strlen(sender), a, &na) || !digitsOf(contact, contactLen, b, &nb)) return false;
  if (na == nb) return std::strcmp(a, b) == 0;
  const char* longer = na > nb ? a : b;
  const char* shorter = na > nb ? b : a;
  size_t nl = na > nb ? na : nb, ns = na > nb ? nb : na;
  return ns >= 6 && std::strcmp(longer + nl - ns, shorter) == 0;
}

void contactText(const SmsTableMap* m, int c, char* out, size_t* len) {
  UTIL_Record r = SMS_Rec(m, m->contacts + static_cast<uint32_t>(c) * CONTACT, CONTACT);
  uint32_t off = r.dword(0), n = r.byte(4);
  *len = 0;
  out[0] = 0;
  if (n == 0) {
    uint8_t b[22] = {};
    if (SMSPlcReg_Get(b, off, 168)) {
      size_t k = 0;
      while (k < 21 && b[k]) {
        out[k] = static_cast<char>(b[k]);
        ++k;
      }
      out[k] = 0;
      *len = k;
    }
    return;
  }
  if (off <= m->poolLength && n <= m->poolLength - off && n < 64) {
    std::memcpy(out, m->table + m->pool + off, n);
    out[n] = 0;
    *len = n;
  }
}

// Groups of the contacts that match the sender.
void senderGroups(const SmsTableMap* m) {
  Receive& r = g_rx;
  r.groupCount = 0;
  for (int c = 0; c < SmsContactCount && r.senderValid; ++c) {
    char number[64];
    size_t n;
    contactText(m, c, number, &n);
    if (!sameNumber(r.sender, number, n)) continue;
    if (r.groupCount < SMS_GROUP_MAX)
      r.groups[r.groupCount++] = SMS_Rec(m, m->contacts + static_cast<uint32_t>(c) * CONTACT, CONTACT).byte(16);
  }
}

void endCycle() {
  g_rx.step = 0;
  SendState = 1;
}

// Parses the first message of the listing; false when there is none.
bool takeFirstMessage(const SmsTableMap* m) {
  Receive& r = g_rx;
  const char* list = reinterpret_cast<const char*>(r.listing + 2);
  size_t len = std::strlen(list);
  if (len > 511 + 16) len = 511 + 16;
  const char* start = std::strstr(list, "+CMGL: ");
  const char* ok = nullptr;
  if (start) {
    const char* crlf = std::strstr(list + 1, "\r\n");
    const char* from = crlf ? crlf : list;
    for (const char* p = from; p + 4 <= list + len && p < list + 511; ++p)
      if (std::memcmp(p, "OK\r\n", 4) == 0) {
        ok = p;
        break;
      }
  }
  if (!start) {
    std::memset(r.listing, 0, sizeof r.listing);
    return false;
  }
  // Index: the digits after the entry's "+CMGL: " (an unsolicited line in
  // front of the listing may hold a blank and digits of its own).
  size_t ni = 0;
  for (const char* p = start + 7; *p >= '0' && *p <= '9' && ni < sizeof r.index - 1; ++p) r.index[ni++] = *p;
  r.index[ni] = 0;
  r.indexArg = AtArg{static_cast<uint16_t>(ni), static_cast<uint16_t>(sizeof r.index - 1), r.index, nullptr};
  // The listing from its third character up to the closing "OK".
  const char* workFrom = len > 2 ? list + 2 : list + len;
  const char* workTo = ok && ok >= workFrom ? ok : list + len;
  size_t wn = static_cast<size_t>(workTo - workFrom);
  if (wn > LIST_MAX) wn = LIST_MAX;
  std::memcpy(r.work, workFrom, wn);
  r.work[wn] = 0;
  std::memset(r.listing, 0, sizeof r.listing);
  const char* entry = std::strstr(r.work, "+CMGL: ");
  if (!entry) return false;
  // Sender: after the index, the field that follows the second comma.
  const char* p = entry + 7;
  int commas = 0;
  while (*p && *p != '\r' && commas < 2)
    if (*p++ == ',') ++commas;
  r.sender[0] = 0;
  r.senderValid = false;
  if (commas == 2 && *p == '"') {
    const char* q = p + 1;
    const char* e = q;
    while (*e && *e != '"' && *e != '\r') ++e;
    size_t sn = static_cast<size_t>(e - q);
    // Up to 15 digits, and a '+' in front of a full international number.
    if (sn <= SENDER_MAX || (sn == SENDER_MAX + 1 && *q == '+')) {
      std::memcpy(r.sender, q, sn);
      r.sender[sn] = 0;
      r.senderValid = sn > 0;
    }
  }
  // Text: the next line.
  const char* line = std::strstr(p, "\r\n");
  size_t tn = 0;
  if (line) {
    line += 2;
    while (line[tn] && line[tn] != '\r' && tn < LIST_MAX) ++tn;
    std::memcpy(r.message, line, tn);
  }
  r.message[tn] = 0;
  const int hn = line ? static_cast<int>(line - 2 - p) : 0;
  std::snprintf(r.key, sizeof r.key, "%s\n%.*s\n%s", r.index, hn, p, r.message);
  senderGroups(m);
  return true;
}

// Tries the receive templates of the sender's groups; the step that follows.
int matchTemplates(const SmsTableMap* m) {
  Receive& r = g_rx;
  for (int gi = 0; gi < r.groupCount; ++gi) {
    for (int k = 0; k < SmsRxCount; ++k) {
      UTIL_Record rec = SMS_Rec(m, m->rxRecords + static_cast<uint32_t>(k) * RECORD, RECORD);
      if (rec.byte(9) != r.groups[gi]) continue;
      uint32_t off = rec.dword(0), len = rec.dword(4);
      if (off > m->poolLength || len > m->poolLength - off) continue;
      char templ[LIST_MAX + 1];
      if (len > LIST_MAX) len = LIST_MAX;
      std::memcpy(templ, m->table + m->pool + off, len);
      templ[len] = 0;
      if (!ParseSMS(templ, k, r.message, m)) continue;
      char stored[170];
      std::snprintf(stored, sizeof stored, "R-%.160s", r.message);
      SMS_Store(stored);
      uint8_t one = 1;
      SMSPlcReg_Set(rec.dword(12), &one, 1);
      return (RvPresent || rec.byte(8)) ? 5 : 3;
    }
  }
  return 3;
}

}  // namespace

void ReceiveSMSTelit() {
  Receive& r = g_rx;
  const SmsTableMap* m = &CfgSetUp;
  if (SmsRxCount == 0) {
    RecvState = 0;
    SendState = 1;
    return;
  }
  switch (r.step) {
    case 0:
      GSMTimer(static_cast<int32_t>(ReceiveSMSDuration));
      r.step = 1;
      r.listing_started = false;
      return;
    case 1: {
      if (!r.listing_started) {
        if (!GSMTimer(0)) return;
        std::memset(r.listing, 0, sizeof r.listing);
        r.listing_started = true;
      }
      uint8_t offset = 0;
      if (ReceiveSMS(r.listing, &offset) != 0) return;
      r.listing_started = false;
      r.listing[sizeof r.listing - 1] = 0;
      // A listing that stopped before its final line may end inside a
      // message's text: nothing of it is taken, and the messages stay in the
      // modem for the next cycle's listing.
      if (at_status.result == AT_R_TIMEOUT) {
        std::memset(r.listing, 0, sizeof r.listing);
        endCycle();
        return;
      }
      if (std::strlen(reinterpret_cast<const char*>(r.listing + 2)) > 6) {
        r.step = 2;
        SendState = 0;
      } else {
        std::memset(r.handled, 0, sizeof r.handled);
        endCycle();
      }
      return;
    }
    case 2:
      if (!takeFirstMessage(m)) {
        endCycle();
        return;
      }
      // Handled already, but its delete failed: it is deleted again, not
      // handled (written, counted, acknowledged) a second time.
      for (const char* h : r.handled)
        if (std::strcmp(r.key, h) == 0) {
          r.step = 3;
          return;
        }
      std::memcpy(r.handled[r.handledNext], r.key, sizeof r.key);
      r.handledNext = (r.handledNext + 1) % HANDLED_KEPT;
      ++Status[SMS_ST_RECEIVED];
      if (r.groupCount == 0) {
        ++Status[SMS_ST_UNKNOWN_SENDER];
        r.step = 3;
      } else {
        SendState = 0;
        r.step = 4;
      }
      return;
    case 3:
      if (r.index[0] == 0) {
        endCycle();
        return;
      }
      if (DeleteSMS(&r.indexArg) != 0) return;
      endCycle();
      return;
    case 4:
      r.step = matchTemplates(m);
      return;
    case 5: {
      std::memcpy(r.ackText, "ACK", 4);
      r.ackNumber = AtArg{static_cast<uint16_t>(std::strlen(r.sender)), SENDER_MAX + 1, r.sender, nullptr};
      r.ackText_ = AtArg{3, 3, r.ackText, nullptr};
      int s = SendSMSTelit(&r.ackNumber, &r.ackText_);
      if (s == 0) return;
      ++Status[SMS_ST_SENT];
      r.step = 3;
      return;
    }
    default:
      r.step = 0;
      return;
  }
}

namespace {

bool suits(uint8_t type, char c) {
  switch (type) {
    case 1: return c == '0' || c == '1';
    case 2: return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    case 3:
    case 5: return std::isdigit(static_cast<unsigned char>(c)) || c == '-';
    case 4:
    case 6: return std::isdigit(static_cast<unsigned char>(c)) != 0;
    case 7:
    case 10: return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    case 8: return c != 0;
    case 9: return std::isdigit(static_cast<unsigned char>(c)) || c == '.';
    default: return false;
  }
}

// Number conversions as on the device, whose long is 32 bits: a value past
// that range gives its limit, the same on every build (a 64-bit long would
// keep the low bits of the value instead).
int32_t toLong(const char* v) {
  long long x = std::strtoll(v, nullptr, 10);
  return x > INT32_MAX ? INT32_MAX : x < INT32_MIN ? INT32_MIN : static_cast<int32_t>(x);
}
uint32_t toUnsignedLong(const char* v, int base) {
  unsigned long long x = std::strtoull(v, nullptr, base);
  return x > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(x);
}

bool writeValue(const SmsTableMap* m, uint32_t field, const char* v) {
  UTIL_Record f = SMS_Rec(m, m->fields + field * FIELD, FIELD);
  const uint32_t reg = f.dword(0);
  const uint8_t bits = f.byte(4), type = f.byte(5), width = f.byte(6);
  uint8_t raw[40] = {};
  uint32_t n = 0;
  switch (type) {
    case 0:
      raw[0] = toLong(v) != 0 ? 1 : 0;
      n = 1;
      break;
    case 1:
    case 2: {
      if (bits == 0 || bits > 32) return false;
      uint32_t x = 0;
      for (const char* p = v; *p; ++p) {
        if (type == 1) {
          if (*p != '0' && *p != '1') {
            x = 0;
            break;
          }
          x = x << 1 | static_cast<uint32_t>(*p - '0');
        }
      }
      if (type == 2) x = toUnsignedLong(v, 16);
      UTIL_PutDword(raw, x);
      n = bits;
      break;
    }
    case 3: {
      const int32_t x = toLong(v);
      if (bits == 8) {
        raw[0] = static_cast<uint8_t>(static_cast<int8_t>(x));
        n = 8;
      } else {
        UTIL_PutWord(raw, static_cast<uint16_t>(static_cast<int16_t>(x)));
        n = 16;
      }
      break;
    }
    case 4:
      UTIL_PutWord(raw, static_cast<uint16_t>(toUnsignedLong(v, 10)));
      n = 16;
      break;
    case 5:
      UTIL_PutDword(raw, static_cast<uint32_t>(toLong(v)));
      n = 32;
      break;
    case 6:
      UTIL_PutDword(raw, toUnsignedLong(v, 0));
      n = 32;
      break;
    case 7: {
      float x = std::strtof(v, nullptr);
      uint32_t w;
      std::memcpy(&w, &x, 4);
      UTIL_PutDword(raw, w);
      n = 32;
      break;
    }
    case 8:
      if (width > 36) return false;
      std::strncpy(reinterpret_cast<char*>(raw), v, sizeof raw - 1);
      n = static_cast<uint32_t>(width) * 8u;
      break;
    case 9: {
      uint32_t a = 0, part = 0;
      for (const char* p = v;; ++p) {
        if (*p >= '0' && *p <= '9') {
          part = part * 10 + static_cast<uint32_t>(*p - '0');
        } else {
          a = a << 8 | (part & 0xFF);
          part = 0;
          if (*p != '.') break;
        }
      }
      UTIL_PutDword(raw, a);
      n = 32;
      break;
    }
    case 10:
      UTIL_PutDouble(raw, std::strtod(v, nullptr));
      n = 64;
      break;
    default:
      return false;
  }
  return SMSPlcReg_Set(reg, raw, n) != 0;
}

}  // namespace

int ParseSMS(char* templ, int record, char* message, const SmsTableMap* m) {
  if (MagicID != SMS_MAGIC_V1) return 0;
  RvPresent = 0;
  UTIL_Record d = SMS_Rec(m, m->rxDesc + static_cast<uint32_t>(record) * DESC, DESC);
  char desc[SMS_DESC_MAX + 1] = {};
  uint32_t dlen = d.dword(4), doff = d.dword(0);
  if (doff > m->poolLength || dlen > m->poolLength - doff) dlen = 0;
  if (dlen > SMS_DESC_MAX) dlen = SMS_DESC_MAX;
  if (dlen) std::memcpy(desc, m->table + m->pool + doff, dlen);
  uint32_t dpos = 0, place = 0, field = 0;
  bool pair = dlen && FieldExtractor(desc, &dpos, dlen, &place, &field);
  const uint32_t fieldCount = m->fieldBytes / FIELD;

  struct Value {
    uint32_t field;
    char text[40];
  } values[TEMPLATE_FIELDS];
  int nvalues = 0;
  size_t ti = 0, mi = 0;
  bool literal = false, difference = false;
  const size_t tlen = std::strlen(templ);
  while (ti < tlen && ti <= 160) {
    if (pair && ti == place) {
      if (field >= fieldCount) return 0;
      UTIL_Record f = SMS_Rec(m, m->fields + field * FIELD, FIELD);
      const uint8_t type = f.byte(5);
      const size_t width = f.byte(6) < 36 ? f.byte(6) : 36;
      Value scratch;
      Value& v = nvalues < TEMPLATE_FIELDS ? values[nvalues] : scratch;
      v.field = field;
      size_t vn = 0;
      while (message[mi] == ' ') ++mi;
      if (type == 0) {
        if (strncasecmp(message + mi, "ON", 2) == 0) {
          v.text[vn++] = '1';
          mi += 2;
        } else if (strncasecmp(message + mi, "OFF", 3) == 0) {
          v.text[vn++] = '0';
          mi += 3;
        }
        ti += 3;
        if (!vn)
          while (templ[ti] == ' ') ++ti;
      } else {
        const size_t valueStart = mi;
        for (;;) {
          if (vn >= width) {
            ti += width;
            break;
          }
          char c = message[mi];
          if ((type >= 3 && type <= 6) && c == '.') {
            ++mi;
            continue;
          }
          if (c && suits(type, c)) {
            v.text[vn++] = c;
            ++mi;
            continue;
          }
          const bool likeValue = std::isdigit(static_cast<unsigned char>(c)) || c == '.' ||
                                 (std::toupper(static_cast<unsigned char>(c)) >= 'A' &&
                                  std::toupper(static_cast<unsigned char>(c)) <= 'F');
          if (!likeValue && vn) {
            ti += width;
          } else {
            ti += width;
            while (templ[ti] == ' ') ++ti;
            mi = valueStart;
          }
          break;
        }
      }
      v.text[vn] = 0;
      ++nvalues;
      pair = FieldExtractor(desc, &dpos, dlen, &place, &field);
      continue;
    }
    const char tc = templ[ti], mc = message[mi];
    if (mc && std::tolower(static_cast<unsigned char>(tc)) == std::tolower(static_cast<unsigned char>(mc))) {
      ++ti;
      ++mi;
      literal = true;
    } else if (mc == ' ') {
      ++mi;
    } else {
      difference = true;
      break;
    }
  }
  if (difference) return 0;
  if (!literal && (!message[0] || nvalues == 0 || !values[0].text[0])) return 0;
  bool rv = false;
  for (const char* p = message + mi; *p;) {
    if (*p == ' ') {
      ++p;
    } else if (strncasecmp(p, "RV", 2) == 0) {
      rv = true;
      p += 2;
    } else {
      return 0;
    }
  }
  for (int k = 0; k < nvalues && k < WRITTEN_FIELDS && k < TEMPLATE_FIELDS; ++k)
    if (values[k].text[0] && !writeValue(m, values[k].field, values[k].text)) return 0;
  if (rv) {
    uint32_t pos = 0, at, fld;
    while (pos < dlen && FieldExtractor(desc, &pos, dlen, &at, &fld)) {
      char value[48];
      if (at < tlen && GetDataFromReg(static_cast<int>(fld), value, m))
        DataFormat(templ + at, static_cast<uint32_t>(tlen - at), value, static_cast<int>(fld), m);
    }
    std::snprintf(message, LIST_MAX + 1, "%s", templ);
    RvPresent = 1;
  }
  return 1;
}

void SMSRx_NewTable() {
  Receive& r = g_rx;
  if (r.step != 4) return;
  // A message whose templates are still to be tried: its sender's groups are
  // those of the new table's contacts.
  senderGroups(&CfgSetUp);
  if (r.groupCount == 0) {
    ++Status[SMS_ST_UNKNOWN_SENDER];
    r.step = 3;
  }
}

void SMSRx_ResetState() { g_rx = Receive{}; }
