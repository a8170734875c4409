// Messaging table and the SMS service's send side: table decode and check,
// the scanner pass, trigger edges, contact groups, value fields.
#include "comm/sms.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comm/gsmgprs.h"
#include "comm/ocb.h"
#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/services/timer.h"
#include "core/tables/nvram.h"

// Turns a stored messaging table into text messages that go out when a trigger bit in the PLC
// registers rises. SMS_Start decodes and checks the table, and a table that fails leaves MagicID
// at SMS_MAGIC_NONE, which keeps SMS_Scanner idle. On later passes the scanner alternates two
// phases through RecvState and SendState: receiving first, then PrepareSMS, which walks the send
// records one step per pass. A risen trigger fixes the text and its register values once in g_tx,
// and the contacts of the record's group then receive that same text one after another.
SmsTableMap CfgSetUp;
// Doubles as the on/off switch: SMS_Scanner works only while this is SMS_MAGIC_V1, so refusing a
// table means setting it to SMS_MAGIC_NONE.
uint32_t MagicID = SMS_MAGIC_NONE;
uint8_t RvPresent;
uint8_t SendState;
// Nonzero gives the next scanner pass to the receiver. PrepareSMS sets it again once the walk over
// the send records wraps, or when there are none.
uint8_t RecvState;
uint8_t SMSTableCheckFG;
uint8_t ModemStartDelay;
uint16_t Status[6];
uint16_t SmsContactCount, SmsRxCount, SmsTxCount;
uint32_t ReceiveSMSDuration;
uint32_t StatusRegister;
uint32_t StorageRegister;

namespace {

// Header fields.
constexpr uint32_t H_SIZE = 0, H_MAGIC = 4, H_BASE = 8, H_CONTACTS = 12, H_RX_OFF = 16, H_RX_LEN = 20, H_TX_OFF = 24,
                   H_TX_LEN = 28, H_FIELD_OFF = 32, H_FIELD_LEN = 36, H_POOL_OFF = 40, H_POOL_LEN = 44,
                   H_CENTRE_OFF = 48, H_CENTRE_LEN = 52, H_INTERVAL = 57, H_STATUS_REG = 60, H_STORAGE_REG = 64,
                   H_HAS_CENTRE = 68, H_HAS_PIN = 69, H_START_MODE = 70, H_PIN_OFF = 72, H_PIN_LEN = 76,
                   H_EXT_PORT = 92, H_EXT_MODE = 93, H_EXT_HIGH = 99;
// Byte sizes of the table's entries. Contact: text offset or register at 0, length at 4, group at
// 16. Record: text offset at 0, length at 4, group at 8, trigger bit address at 12. Field:
// register at 0, then bits, type, width, flags and point position in bytes 4 to 8. Descriptor:
// offset at 0, length at 4.
constexpr uint32_t CONTACT = 20, RECORD = 16, FIELD = 12, DESC = 8;

// Edge memory per send record: 1 once a rise has been taken, back to 0 when the trigger reads off
// or a send ends.
uint8_t bLastTrigger[SMS_MAX_RECORDS];
// State of the message in progress, kept across passes. Step 0 looks for work and step 1 drives
// the modem command. The two AtArg members point into number and text, so those buffers must stay
// unchanged until the command ends.
struct SendSide {
  int index;
  int step;
  uint8_t group[SMS_GROUP_MAX];
  int groupCount;
  bool groupPending;
  char number[22];
  char text[SMS_TEXT_MAX + 1];
  AtArg numberArg, textArg;
  uint32_t cycles;
  uint32_t releaseStamp;
  uint16_t lastCrc;
  uint32_t lastSize;
  bool started;
} g_tx;

// Header offsets count from the value at H_BASE, while the map counts from the start of the table.
// With a base of 1000, a stored 1200 becomes SMS_HEADER + 200. An offset below the base wraps or
// lands inside the header, so the result needs inside() before use.
uint32_t sectionStart(UTIL_Record h, uint32_t offsetField) {
  return SMS_HEADER + h.dword(offsetField) - h.dword(H_BASE);
}

// A section [start, start + length) lies in the messaging part.
bool inside(uint32_t size, uint32_t start, uint32_t length) {
  // Testing start against size first keeps the subtraction from wrapping, and start + length is
  // never formed, so a huge length cannot overflow past the check.
  return start >= SMS_HEADER && start <= size && length <= size - start;
}

// Pool text (offset, length) held in bounds; false when it is not.
bool poolText(const SmsTableMap* m, uint32_t off, uint32_t len, const uint8_t** text) {
  // Bounds the text against the pool only; that the pool itself lies in the table must already
  // have been established with inside().
  if (off > m->poolLength || len > m->poolLength - off) return false;
  *text = m->table + m->pool + off;
  return true;
}

// On a failed read the caller's bit is left as it was, so the return value has to be tested first.
bool readBit(uint32_t address, uint8_t* bit) {
  uint8_t b = 0;
  if (!SMSPlcReg_Get(&b, address, 1)) return false;
  *bit = b & 1;
  return true;
}

void writeBit(uint32_t address, uint8_t v) { SMSPlcReg_Set(address, &v, 1); }

void writeStatus() {
  // 96 bits are the six Status words; a zero register address means the table asks for no status.
  if (StatusRegister) SMSPlcReg_Set(StatusRegister, Status, 96);
}

// The phone number of contact c: digits and a leading '+'.
size_t contactNumber(const SmsTableMap* m, int c, char* out) {
  // A length of 0 means the first word is a register address holding up to 21 characters, ended
  // early by a zero byte; otherwise it is a pool offset. Other characters are dropped, so "+1
  // (23)" becomes "+123". The out buffer needs 22 bytes.
  UTIL_Record r = SMS_Rec(m, m->contacts + static_cast<uint32_t>(c) * CONTACT, CONTACT);
  uint32_t off = r.dword(0), len = r.byte(4);
  char raw[32] = {};
  size_t rawLen = 0;
  if (len == 0) {
    uint8_t b[21] = {};
    if (SMSPlcReg_Get(b, off, 168)) {
      for (rawLen = 0; rawLen < 21 && b[rawLen]; ++rawLen) raw[rawLen] = static_cast<char>(b[rawLen]);
    }
  } else {
    const uint8_t* t;
    if (poolText(m, off, len, &t)) {
      rawLen = len < sizeof raw ? len : sizeof raw - 1;
      std::memcpy(raw, t, rawLen);
    }
  }
  size_t n = 0;
  for (size_t i = 0; i < rawLen && n < 21; ++i) {
    char c = raw[i];
    if ((c >= '0' && c <= '9') || (c == '+' && n == 0)) out[n++] = c;
  }
  out[n] = 0;
  return n;
}

// Takes contacts from the end of the group, so they are served in reverse table order.
// groupPending drops as the last one is taken, which is how PrepareSMS knows during a send that no
// recipient follows.
void takeContact(const SmsTableMap* m) {
  SendSide& t = g_tx;
  t.number[0] = 0;
  if (t.groupCount <= 0) {
    t.groupPending = false;
    return;
  }
  int c = t.group[--t.groupCount];
  if (t.groupCount == 0) t.groupPending = false;
  size_t n = contactNumber(m, c, t.number);
  t.numberArg = AtArg{static_cast<uint16_t>(n), 21, t.number, nullptr};
}

void advanceRecord() {
  // Wrapping to record 0 ends a full walk and hands the next pass to the receiver.
  if (++g_tx.index >= SmsTxCount) {
    g_tx.index = 0;
    RecvState = 1;
  }
}

void buildMessage(SmsTableMap* m, int i) {
  SendSide& t = g_tx;
  UTIL_Record rec = SMS_Rec(m, m->txRecords + static_cast<uint32_t>(i) * RECORD, RECORD);
  const uint8_t group = rec.byte(8);
  t.groupCount = 0;
  // Contacts are remembered by their place in the table, not by number; those beyond SMS_GROUP_MAX
  // are left out.
  for (int c = 0; c < SmsContactCount && t.groupCount < SMS_GROUP_MAX; ++c)
    if (SMS_Rec(m, m->contacts + static_cast<uint32_t>(c) * CONTACT, CONTACT).byte(16) == group)
      t.group[t.groupCount++] = static_cast<uint8_t>(c);
  t.groupPending = SmsContactCount > 0 && t.groupCount > 0;
  const uint8_t* text;
  uint32_t len = rec.dword(4);
  if (!poolText(m, rec.dword(0), len, &text)) len = 0;
  if (len > SMS_TEXT_MAX) len = SMS_TEXT_MAX;
  if (len) std::memcpy(t.text, text, len);
  t.text[len] = 0;
  // Only this table version carries value descriptors. They run parallel to the send records, so
  // record i uses descriptor i.
  if (MagicID == SMS_MAGIC_V1) {
    UTIL_Record d = SMS_Rec(m, m->txDesc + static_cast<uint32_t>(i) * DESC, DESC);
    const uint8_t* desc;
    uint32_t dlen = d.dword(4);
    if (poolText(m, d.dword(0), dlen, &desc)) {
      char dt[SMS_DESC_MAX + 1];
      uint32_t n = dlen < SMS_DESC_MAX ? dlen : SMS_DESC_MAX;
      std::memcpy(dt, desc, n);
      dt[n] = 0;
      uint32_t pos = 0, place, field;
      // Each pair gives a place in the text and a field index: "5:0:" writes the value of field 0
      // over the text from character 5. Places past the end of the text are skipped.
      while (pos < n && FieldExtractor(dt, &pos, n, &place, &field)) {
        char value[48];
        if (place < len && GetDataFromReg(static_cast<int>(field), value, m))
          DataFormat(t.text + place, len - place, value, static_cast<int>(field), m);
      }
    }
  }
  t.textArg = AtArg{static_cast<uint16_t>(len), SMS_TEXT_MAX, t.text, nullptr};
  // Set before the contact count is looked at, so a trigger that stays on for an empty group is
  // not taken again on the next walk.
  bLastTrigger[i] = 1;
  RecvState = 0;
  if (t.groupCount == 0) {
    // A group without contacts: nothing to send; the edge is taken.
    advanceRecord();
    return;
  }
  takeContact(m);
  t.step = 1;
}

}  // namespace

// Bounds-checked view into the table: anything reaching past the map's size yields an empty record
// instead of a pointer outside it.
UTIL_Record SMS_Rec(const SmsTableMap* map, uint32_t offset, uint32_t length) {
  if (!map || !map->table || offset > map->size || length > map->size - offset) return UTIL_Record{};
  return UTIL_Record{map->table + offset, length};
}

bool SMS_NumberValid(const char* text, uint32_t n) {
  if (!text || n == 0 || n > 21) return false;
  bool digit = false;
  for (uint32_t i = 0; i < n; ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') digit = true;
    else if (!(c == '+' && i == 0)) return false;
  }
  // A lone "+" passes the loop but holds no digit, so it is refused here.
  return digit;
}

void SMS_Store(const char* text) {
  if (!StorageRegister) return;
  static const uint16_t kZero[SMS_STORAGE_WORDS] = {};
  // The whole area is zeroed first so that a shorter text leaves no tail of the previous one; an
  // empty string therefore just clears it.
  SMSPlcReg_Set(StorageRegister, kZero, SMS_STORAGE_WORDS * 16);
  size_t n = std::strlen(text);
  if (n > 160) n = 160;
  if (n) SMSPlcReg_Set(StorageRegister, text, static_cast<uint32_t>(n * 8));
}

void SMS_Start() {
  const uint8_t* table = sms_table_bl + NV_HDR;
  uint32_t length = NvHdr_Length(sms_table_bl);
  // With the length forced to 0, the size test below must fail whatever the header says: the size
  // is either under SMS_HEADER or above 0.
  if (length > NV_SMS_BOUND) length = 0;
  UTIL_Record h{table, length};
  const uint32_t size = h.dword(H_SIZE);
  if (!(NV_EditorFeatures & NV_FEAT_SMS) || size < SMS_HEADER || size > length ||
      h.dword(H_MAGIC) == SMS_MAGIC_NONE) {
    MagicID = SMS_MAGIC_NONE;
    return;
  }
  const uint16_t crc = NvHdr_Crc(sms_table_bl);
  // The same table is not decoded again, and a send in progress keeps its state. Clearing the edge
  // memory makes a trigger that is still on count as a new rise.
  if (MagicID != SMS_MAGIC_NONE && g_tx.started && crc == g_tx.lastCrc && size == g_tx.lastSize) {
    std::memset(bLastTrigger, 0, sizeof bLastTrigger);
    SMS_Store("");
    return;
  }
  std::memset(Status, 0, sizeof Status);
  // A message still going out belongs to the table it came from: the places
  // of its group's contacts name other people in a new one.
  AT_EndSmsCommand(true);
  g_tx.step = 0;
  g_tx.index = 0;
  g_tx.groupCount = 0;
  g_tx.groupPending = false;
  SmsStructInit(table, &CfgSetUp);
  SMSRx_NewTable();
  g_tx.lastCrc = crc;
  g_tx.lastSize = size;
  g_tx.started = true;
  SendState = 0;
  RecvState = 1;
  // SmsStructInit may have refused the table and reset MagicID, so this is tested again after the
  // decode.
  if (MagicID != SMS_MAGIC_NONE) {
    std::memset(bLastTrigger, 0, sizeof bLastTrigger);
    SMS_Store("");
  }
}

// Nothing steps the modem's SMS commands while the controller is idle: the
// one running is ended, and starts again from its beginning on the next run.
void SMS_Stop() { AT_EndSmsCommand(false); }

// Trusts the size in the header, so the caller must already have checked it against the stored
// length, as SMS_Start does. The map keeps a pointer into the table rather than a copy.
void SmsStructInit(const uint8_t* table, SmsTableMap* map) {
  UTIL_Record h{table, UTIL_Record{table, SMS_HEADER}.dword(H_SIZE)};
  *map = SmsTableMap{};
  map->table = table;
  map->size = h.len;
  MagicID = h.dword(H_MAGIC);
  SMSTableCheckFG = 0;
  // Counts are capped before narrowing to 16 bits: 65537 entries become 65535 instead of wrapping
  // to 1 and looking like a small table to SMSTableCheck.
  SmsContactCount = static_cast<uint16_t>(h.dword(H_CONTACTS) / CONTACT > 0xFFFF ? 0xFFFF : h.dword(H_CONTACTS) / CONTACT);
  SmsRxCount = static_cast<uint16_t>(h.dword(H_RX_LEN) / RECORD > 0xFFFF ? 0xFFFF : h.dword(H_RX_LEN) / RECORD);
  SmsTxCount = static_cast<uint16_t>(h.dword(H_TX_LEN) / RECORD > 0xFFFF ? 0xFFFF : h.dword(H_TX_LEN) / RECORD);
  const uint8_t interval = h.byte(H_INTERVAL);
  // An interval of 0 counts as 1, giving 10000; an interval of 3 gives 30000.
  ReceiveSMSDuration = (interval ? interval : 1u) * 10000u;
  StatusRegister = h.dword(H_STATUS_REG);
  StorageRegister = h.dword(H_STORAGE_REG);
  if (MagicID == SMS_MAGIC_V1) {
    map->fields = sectionStart(h, H_FIELD_OFF);
    map->fieldBytes = h.dword(H_FIELD_LEN);
    // The descriptors have no header offset of their own: they follow the fields directly, receive
    // before send. Fields at 200 with 24 bytes and 3 receive records put rxDesc at 224 and txDesc
    // at 248.
    map->rxDesc = map->fields + map->fieldBytes;
    map->txDesc = map->rxDesc + DESC * SmsRxCount;
    for (int k = 0; k < 5; ++k) ComportCfg[k] = h.byte(H_EXT_MODE + static_cast<uint32_t>(k));
    // The low four bits move to the high nibble and the lowest bit is set: 0x03 becomes 0x31.
    ComportCfg[5] = static_cast<uint8_t>((h.byte(H_EXT_HIGH) & 0x0F) << 4 | 1);
    // Ports are stored from 1. A stored 0 becomes 255, which the range test on the next line
    // rejects.
    ATPort = static_cast<uint8_t>(h.byte(H_EXT_PORT) - 1);
    if (ATPort < 4 && ATPort == ProgrammingPort) Cmd_Override = 1;
    if (h.byte(H_START_MODE) == 1) {
      // Starts the delay that SMS_Scanner polls with GSMTimer(0) before it marks the modem as
      // powered.
      GSMTimer(150000);
      ModemStartDelay = 1;
    }
  }
  map->contacts = SMS_HEADER;
  map->rxRecords = sectionStart(h, H_RX_OFF);
  map->txRecords = sectionStart(h, H_TX_OFF);
  map->pool = sectionStart(h, H_POOL_OFF);
  map->poolLength = h.dword(H_POOL_LEN);
  // Emptied first, so a table without this text does not inherit the one from the table before it.
  AT_SetParam(3, "", 0);
  const uint8_t* t;
  uint32_t len = h.dword(H_CENTRE_LEN);
  // SMSTableCheck has not run yet, so the pool's own bounds are tested here before its text is
  // read.
  if (h.byte(H_HAS_CENTRE) == 1 && len <= 16 && inside(map->size, map->pool, map->poolLength) &&
      poolText(map, h.dword(H_CENTRE_OFF), len, &t))
    AT_SetParam(3, reinterpret_cast<const char*>(t), len);
  AT_SetParam(1, "", 0);
  len = h.dword(H_PIN_LEN);
  if (h.byte(H_HAS_PIN) == 1 && len <= 4 && inside(map->size, map->pool, map->poolLength) &&
      poolText(map, h.dword(H_PIN_OFF), len, &t))
    AT_SetParam(1, reinterpret_cast<const char*>(t), len);
  if (SMSTableCheck(map)) {
    SMSTableCheckFG = 1;
    GSMGPRSInfo_St.portNibbles |= 0xF0;
    GSMGPRSParmInit();
    // A sound table is still switched off when the link is loaded but its mode lacks SMS;
    // SMSTableCheckFG stays 1 in that case.
    if ((GSMGPRSInfo_St.linkFlags & GSM_LINK_LOADED) && !(GSMGPRSInfo_St.modeFlags & GSM_MODE_SMS))
      MagicID = SMS_MAGIC_NONE;
  } else {
    MagicID = SMS_MAGIC_NONE;
  }
}

int SMSTableCheck(const SmsTableMap* m) {
  const uint32_t L = m->poolLength;
  // Checked first because the counts index bLastTrigger and are multiplied by the entry sizes
  // below.
  if (SmsContactCount > SMS_MAX_RECORDS || SmsRxCount > SMS_MAX_RECORDS || SmsTxCount > SMS_MAX_RECORDS) return 0;
  // Every section lies in the messaging part.
  if (!inside(m->size, m->contacts, SmsContactCount * CONTACT) || !inside(m->size, m->rxRecords, SmsRxCount * RECORD) ||
      !inside(m->size, m->txRecords, SmsTxCount * RECORD) || !inside(m->size, m->pool, L))
    return 0;
  for (int c = 0; c < SmsContactCount; ++c) {
    UTIL_Record r = SMS_Rec(m, m->contacts + static_cast<uint32_t>(c) * CONTACT, CONTACT);
    uint32_t off = r.dword(0), len = r.byte(4);
    // A contact of length 0 holds a register address in place of an offset, so only nonzero
    // lengths are held to the pool.
    if (len > L || (len != 0 && (off > L || len > L - off))) return 0;
  }
  auto records = [&](uint32_t start, int count, uint32_t size) {
    for (int k = 0; k < count; ++k) {
      // Records and descriptors both begin with offset and length, so reading 8 bytes serves
      // either; the size argument only sets the stride.
      UTIL_Record r = SMS_Rec(m, start + static_cast<uint32_t>(k) * size, 8);
      uint32_t off = r.dword(0), len = r.dword(4);
      if (off > L || len > L - off) return false;
    }
    return true;
  };
  if (!records(m->rxRecords, SmsRxCount, RECORD) || !records(m->txRecords, SmsTxCount, RECORD)) return 0;
  if (MagicID == SMS_MAGIC_V1) {
    if (!inside(m->size, m->fields, m->fieldBytes) ||
        !inside(m->size, m->rxDesc, DESC * (static_cast<uint32_t>(SmsRxCount) + SmsTxCount)))
      return 0;
    if (!records(m->rxDesc, SmsRxCount + SmsTxCount, DESC)) return 0;
  }
  return 1;
}

// One pass of the service. The order matters: status is written even when there is nothing to
// send, and the modem is offered back only at the end of a complete send walk, so not in the
// middle of a message.
void SMS_Scanner() {
  if (MagicID != SMS_MAGIC_V1) return;
  GsmGprsInfo& g = GSMGPRSInfo_St;
  if (CheckInit() != 1) {
    if (ModemStartDelay) {
      // The wait ends either when the powered flag is already set elsewhere or when the timer runs
      // out, and the flag is then set here.
      if (g.modeFlags & GSM_MODE_POWERED) {
        ModemStartDelay = 0;
      } else if (GSMTimer(0)) {
        ModemStartDelay = 0;
        g.modeFlags |= GSM_MODE_POWERED;
      }
    }
    return;
  }
  if (RecvState) {
    // Cleared before the receiver runs, so a nonzero value afterwards means the receive phase has
    // finished; cycles counts those rounds.
    SendState = 0;
    ReceiveSMSTelit();
    if (SendState) ++g_tx.cycles;
  }
  Status[SMS_ST_SIGNAL] = CheckSigSt();
  writeStatus();
  if (!SendState) return;
  // PrepareSMS raises this again only when its walk is complete, which the test after the call
  // relies on.
  RecvState = 0;
  PrepareSMS(&CfgSetUp);
  if (g_tx.cycles < 2 || !RecvState) return;
  uint8_t bit = 0;
  // With no release register, a failed read or a bit that is off, the modem is given up at once.
  // With the bit on, it is held for the configured time first.
  if (!g.releaseReg || !readBit(g.releaseReg, &bit) || !bit) {
    g_tx.cycles = 0;
    g_tx.releaseStamp = 0;
    GSMGPRSRsrcMngr(GSM_USER_SMS, GSM_REQ_IDLE);
    return;
  }
  if (!g_tx.releaseStamp) {
    uint32_t now = FPGA_GetFrt();
    // A stamp of 0 means the hold has not begun, so a clock reading of 0 is stored as 1.
    g_tx.releaseStamp = now ? now : 1;
    return;
  }
  uint16_t hold = 0;
  if (g.holdTimeReg) SMSPlcReg_Get(&hold, g.holdTimeReg, 16);
  // The unsigned difference stays right when the counter wraps. A hold value of 5 needs a
  // difference of at least 50000.
  if ((FPGA_GetFrt() - g_tx.releaseStamp) / 10000u >= hold) {
    writeBit(g.releaseReg, 0);
    g_tx.cycles = 0;
    g_tx.releaseStamp = 0;
    GSMGPRSRsrcMngr(GSM_USER_SMS, GSM_REQ_IDLE);
  }
}

void PrepareSMS(SmsTableMap* m) {
  SendSide& t = g_tx;
  if (SmsTxCount == 0) {
    RecvState = 1;
    SendState = 0;
    return;
  }
  if (t.index >= SmsTxCount) t.index = 0;
  if (t.step == 0) {
    // Remaining contacts come before any trigger is read, so switching the trigger off midway does
    // not cut the group short. A contact without a number uses up one pass and is skipped.
    if (t.groupPending) {
      takeContact(m);
      if (t.number[0]) {
        t.step = 1;
      } else if (!t.groupPending) {
        // The group ended on a contact without a number: the message is done
        // for this rise, as after a send to the last contact. A trigger left
        // on would rise again for the cleared edge memory and send it again.
        writeBit(SMS_Rec(m, m->txRecords + static_cast<uint32_t>(t.index) * RECORD, RECORD).dword(12), 0);
      }
      RecvState = 0;
      return;
    }
    const int i = t.index;
    UTIL_Record rec = SMS_Rec(m, m->txRecords + static_cast<uint32_t>(i) * RECORD, RECORD);
    uint8_t bit = 0;
    // A trigger that cannot be read counts as off and rearms the edge.
    if (!readBit(rec.dword(12), &bit) || !bit) {
      bLastTrigger[i] = 0;
    } else if (!bLastTrigger[i]) {
      buildMessage(m, i);
      return;
    }
    advanceRecord();
    return;
  }
  const int i = t.index;
  const uint32_t trigger = SMS_Rec(m, m->txRecords + static_cast<uint32_t>(i) * RECORD, RECORD).dword(12);
  // 0 means still running, so the same command is stepped again on the next pass; 1 is sent, 2 a
  // timeout, and other values a failure.
  int r = SendSMSTelit(&t.numberArg, &t.textArg);
  if (r == 0) return;
  bLastTrigger[i] = 0;
  // The trigger is switched off only after the last contact, whether or not that send succeeded.
  // With the edge memory just cleared, a bit left on would start the message again.
  if (!t.groupPending) writeBit(trigger, 0);
  t.step = 0;
  if (r == 1) {
    Status[SMS_ST_FLAGS] &= static_cast<uint16_t>(~(SMS_ST_SEND_FAILED | SMS_ST_SEND_TIMEOUT));
    SMS_Store(t.text);
    // The index stays put after a success: the next pass either takes the next contact or finds
    // the trigger off and moves on.
    RecvState = 0;
    ++Status[SMS_ST_SENT];
    return;
  }
  Status[SMS_ST_FLAGS] |= SMS_ST_SEND_FAILED;
  if (r == 2) Status[SMS_ST_FLAGS] |= SMS_ST_SEND_TIMEOUT;
  else Status[SMS_ST_FLAGS] &= static_cast<uint16_t>(~SMS_ST_SEND_TIMEOUT);
  writeStatus();
  if (!t.groupPending) advanceRecord();
}

// Reads one field's register and renders it as plain text by type, without padding, which
// DataFormat adds. Returns 0 with empty text for an unknown type or a failed read. The buffer must
// hold at least 40 characters.
int GetDataFromReg(int field, char* text, const SmsTableMap* m) {
  text[0] = 0;
  if (field < 0 || static_cast<uint32_t>(field + 1) * FIELD > m->fieldBytes) return 0;
  UTIL_Record f = SMS_Rec(m, m->fields + static_cast<uint32_t>(field) * FIELD, FIELD);
  const uint32_t reg = f.dword(0);
  const uint8_t bits = f.byte(4), type = f.byte(5), width = f.byte(6);
  uint8_t raw[40] = {};
  int ok = 0;
  switch (type) {
    case 0:
      ok = SMSPlcReg_Get(raw, reg, 1);
      if (ok) std::strcpy(text, (raw[0] & 1) ? " ON" : "OFF");
      break;
    case 1:
    case 2: {
      if (bits == 0 || bits > 32) return 0;
      ok = SMSPlcReg_Get(raw, reg, (bits + 7u) / 8u * 8u);  // whole bytes, then the field's bits
      uint32_t v = UTIL_GetDword(raw);
      // A 12-bit field reads 16 bits and keeps the low 12 with mask 0xFFF. 32 is excluded because
      // shifting a 32-bit value by 32 is undefined.
      if (bits < 32) v &= (1u << bits) - 1u;
      if (!ok) break;
      if (type == 2) {
        std::snprintf(text, 40, "%x", v);
      } else {
        int n = 0;
        // Leading zeros are skipped until the first 1 has made n nonzero: 5 gives "101", and 0
        // falls through to a single "0".
        for (int b = 31; b >= 0; --b)
          if ((v >> b) & 1u || n) text[n++] = ((v >> b) & 1u) ? '1' : '0';
        if (!n) text[n++] = '0';
        text[n] = 0;
      }
      break;
    }
    case 3:
      ok = SMSPlcReg_Get(raw, reg, bits == 8 ? 8 : 16);
      if (ok) std::snprintf(text, 40, "%d", bits == 8 ? static_cast<int>(static_cast<int8_t>(raw[0]))
                                                      : static_cast<int>(static_cast<int16_t>(UTIL_GetWord(raw))));
      break;
    case 4:
      ok = SMSPlcReg_Get(raw, reg, 16);
      if (ok) std::snprintf(text, 40, "%u", static_cast<unsigned>(UTIL_GetWord(raw)));
      break;
    case 5:
      ok = SMSPlcReg_Get(raw, reg, 32);
      if (ok) std::snprintf(text, 40, "%ld", static_cast<long>(static_cast<int32_t>(UTIL_GetDword(raw))));
      break;
    case 6:
      ok = SMSPlcReg_Get(raw, reg, 32);
      if (ok) std::snprintf(text, 40, "%lu", static_cast<unsigned long>(UTIL_GetDword(raw)));
      break;
    case 7: {
      ok = SMSPlcReg_Get(raw, reg, 32);
      float v;
      uint32_t w = UTIL_GetDword(raw);
      std::memcpy(&v, &w, 4);
      // The size of 10 keeps nine characters, so 1234.5 is cut to "1234.5000".
      if (ok) std::snprintf(text, 10, "%f", static_cast<double>(v));
      break;
    }
    case 8:
      // The limit keeps the read within raw's 40 bytes; the text itself is cut to 31 characters.
      if (width > 36) return 0;
      ok = SMSPlcReg_Get(raw, reg, static_cast<uint32_t>(width) * 8u);
      if (ok) {
        size_t n = width < 31 ? width : 31;
        std::memcpy(text, raw, n);
        text[n] = 0;
      }
      break;
    case 9: {
      ok = SMSPlcReg_Get(raw, reg, 32);
      uint32_t a = UTIL_GetDword(raw);
      if (ok) std::snprintf(text, 40, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
      break;
    }
    case 10: {
      ok = SMSPlcReg_Get(raw, reg, 64);
      if (ok) std::snprintf(text, 20, "%f", UTIL_GetDouble(raw));
      break;
    }
    default:
      return 0;
  }
  if (!ok) text[0] = 0;
  return ok;
}

// Fits a value into its field in the message: sets the decimal point, checks the width, pads, and
// overwrites the placeholder in place. The text around it does not move, and no terminator is
// written.
int DataFormat(char* place, uint32_t room, const char* value, int field, const SmsTableMap* m) {
  UTIL_Record f = SMS_Rec(m, m->fields + static_cast<uint32_t>(field) * FIELD, FIELD);
  const uint8_t type = f.byte(5), flags = f.byte(7);
  int W = f.byte(6);
  const int D = f.byte(8);
  char v[64];
  std::snprintf(v, sizeof v, "%s", value);
  int n = static_cast<int>(std::strlen(v));
  if (type == 7 || type == 10) {
    if (D == 1 && v[0] == '0') {
      // Moving n bytes from the second character carries the terminator along: "0.500000" becomes
      // ".500000".
      std::memmove(v, v + 1, static_cast<size_t>(n));
      --n;
    }
    if (char* point = std::strchr(v, '.')) {
      // Decimals are cut, not rounded: width 5 with D 2 keeps three, so "3.141593" becomes
      // "3.141". D 0 removes the point as well.
      int keep = D == 0 ? 0 : W - D;
      if (keep < 0) keep = 0;
      if (D == 0) *point = 0;
      else if (static_cast<int>(std::strlen(point + 1)) > keep) point[1 + keep] = 0;
      n = static_cast<int>(std::strlen(v));
    }
  } else if (D > 0 && n < W) {
    const bool minus = v[0] == '-';
    const char* digits = v + (minus ? 1 : 0);
    const int nd = static_cast<int>(std::strlen(digits));
    // Integers get an implied point. With W 6 and D 2 there are four decimals, so "12345" becomes
    // "1.2345".
    const int frac = W - D;
    char out[80];
    int o = 0;
    if (minus) out[o++] = '-';
    if (frac >= 0 && nd > frac) {
      std::memcpy(out + o, digits, static_cast<size_t>(nd - frac));
      o += nd - frac;
      out[o++] = '.';
      std::memcpy(out + o, digits + nd - frac, static_cast<size_t>(frac));
      o += frac;
    } else if (frac >= 0) {
      const int width = W - (minus ? 1 : 0);
      const int pointAt = D == 1 ? 0 : 1;
      char field2[64];
      int len = width < 63 ? width : 63;
      for (int k = 0; k < len; ++k) field2[k] = '0';
      // Digits are laid in from the right over zeros, then the point replaces one zero: with W 6
      // and D 2, "5" goes through "000005" to "0.0005".
      for (int k = 0; k < nd && k < len; ++k) field2[len - 1 - k] = digits[nd - 1 - k];
      if (pointAt < len) field2[pointAt] = '.';
      std::memcpy(out + o, field2, static_cast<size_t>(len));
      o += len;
    }
    out[o] = 0;
    std::snprintf(v, sizeof v, "%.63s", out);
    n = static_cast<int>(std::strlen(v));
  } else if (D > 0) {
    --W;  // a value as wide as its field leaves no room for the point
  }
  // On/off values ignore the configured width, since both of their texts are three characters
  // long.
  const int limit = type == 0 ? 3 : W;
  if (n > limit) {
    // A value that is too wide is not cut, which would show a wrong number; its placeholder is
    // marked instead, "xxx.x" becoming ">>>>>". The run stops at the first other character.
    for (uint32_t k = 0; k < room && (place[k] == 'x' || place[k] == 'X' || place[k] == '.'); ++k) place[k] = '>';
    return n;
  }
  char out[320];  // the widest field (255) and the longest value
  int o = 0;
  const bool left = flags & 0x01;
  // Zero fill applies to right-aligned values only: "42" in width 5 becomes "00042", while left
  // alignment pads with blanks after it.
  const char fill = (flags & 0x02) ? '0' : ' ';
  if (!left)
    for (int k = n; k < limit; ++k) out[o++] = fill;
  std::memcpy(out + o, v, static_cast<size_t>(n));
  o += n;
  if (left)
    for (int k = n; k < limit; ++k) out[o++] = ' ';
  // Never past the end of the message text.
  uint32_t w = static_cast<uint32_t>(o) < room ? static_cast<uint32_t>(o) : room;
  std::memcpy(place, out, w);
  return n;
}

// Reads the next two numbers, each closed by a colon, and leaves pos behind the second: "12:3:"
// gives 12 and 3. A colon at the very start is skipped, and other characters are ignored. A pair
// without its closing colon returns false, which ends the caller's loop.
bool FieldExtractor(const char* text, uint32_t* pos, uint32_t length, uint32_t* position, uint32_t* field) {
  uint32_t values[2];
  uint32_t end = length < SMS_DESC_MAX ? length : SMS_DESC_MAX;
  for (int k = 0; k < 2; ++k) {
    uint32_t v = 0;
    bool digits = false;
    for (;;) {
      if (*pos >= end) return false;
      char c = text[*pos];
      ++*pos;
      if (c >= '0' && c <= '9') {
        v = v * 10 + static_cast<uint32_t>(c - '0');
        digits = true;
      } else if (c == ':' && (digits || *pos > 1)) {
        break;
      }
    }
    values[k] = v;
  }
  *position = values[0];
  *field = values[1];
  return true;
}

void SMS_ResetState() {
  CfgSetUp = SmsTableMap{};
  MagicID = SMS_MAGIC_NONE;
  RvPresent = SendState = RecvState = SMSTableCheckFG = ModemStartDelay = 0;
  std::memset(Status, 0, sizeof Status);
  SmsContactCount = SmsRxCount = SmsTxCount = 0;
  ReceiveSMSDuration = 0;
  StatusRegister = StorageRegister = 0;
  std::memset(bLastTrigger, 0, sizeof bLastTrigger);
  // Also clears started, so the next SMS_Start decodes the table in full even if its checksum and
  // size are unchanged.
  g_tx = SendSide{};
  SMSRx_ResetState();
}
