// Communication server of the IEC runtime: slots, questions and answers,
// discovery, and the file-transfer and check requests it serves itself.
#include "iec/comm/t5_cs.h"

#include <cstdio>
#include <cstring>

#include "iec/corvane.h"
#include "iec/target/t5_bytes.h"

namespace {

constexpr uint32_t kDiscoveryMax = 256;
constexpr char kDiscovery[] = "disc";
constexpr uint16_t kRcLength = 3;
constexpr uint16_t kFtRead = 800;
constexpr uint32_t kNameMax = 255;

enum FtSub : uint8_t {
  kOpenWrite = 1, kWrite = 2, kClose = 3, kOpenRead = 4, kRead = 5, kClose2 = 6, kOpenDir = 7, kDirEntry = 8,
  kCloseDir = 9, kDelete = 10,
};
enum FtStatus : uint8_t {
  kOk = 0, kBadSub = 1, kCannotCreate = 2, kWriteNoFile = 3, kCloseNoFile = 4, kCannotOpen = 5, kReadNoFile = 6,
  kCannotDelete = 7, kCannotList = 8, kCloseNoList = 9, kNoList = 10,
};

bool isT5(const uint8_t* f) { return f[0] == 'T' && f[1] == '5' && (f[2] | f[3]) != 0; }

void freshSlot(T5CsSlot* s) {
  std::memset(s, 0, sizeof *s);
  s->sock = T5_INVSOCKET;
  s->port = -1;
}

// Payload bytes of the held request: its length field, held to the bytes
// really received.
uint16_t payloadLength(const T5CsSlot* s) {
  if (s->received < 4) return 0;
  uint16_t declared = T5_GetBE16(s->request + 2);
  uint16_t present = static_cast<uint16_t>(s->received - 4);
  return declared < present ? declared : present;
}

T5CsSlot* question(T5CommServer* cs, uint16_t slot) {
  T5CsSlot* s = T5CS_Slot(cs, slot);
  return s && (s->flags & T5CSF_QUESTION) ? s : nullptr;
}

bool canAnswer(const T5CsSlot* s) { return !(s->flags & (T5CSF_ANSWER | T5CSF_SENDING)); }

void discovery(T5CommServer* cs) {
  if (cs->udp == T5_INVSOCKET) return;
  uint8_t buf[kDiscoveryMax];
  uint8_t from[T5_ADDR_SIZE];
  uint16_t n = T5Socket_UdpRecvFrom(cs->udp, buf, sizeof buf, from);
  if (n != sizeof kDiscovery - 1 || std::memcmp(buf, kDiscovery, n) != 0) return;
  char answer[64];
  int len = std::snprintf(answer, sizeof answer, "disc:%ld,%u,%s", static_cast<long>(cs->port),
                          static_cast<unsigned>(T5EVSPORT()), (cs->options & T5CSOPT_M5) ? "M5" : "T5");
  T5Socket_UdpSendTo(cs->udp, from, answer, static_cast<uint16_t>(len));
}

void sp5Pass(T5CommServer* cs) {
  T5CsSlot* s = &cs->slots[0];
  if (!(s->flags & T5CSF_SP5) || !(s->flags & T5CSF_OPEN)) return;
  if ((s->flags & T5CSF_ANSWER) && T5SP5Ftls_Send(&cs->sp5, &cs->sp5ft, s->answerLen, s->answer)) {
    s->flags = static_cast<uint16_t>(s->flags & ~(T5CSF_ANSWER | T5CSF_SENDING));
    s->answerLen = 0;
    s->toSend = 0;
  }
  if (s->flags & T5CSF_QUESTION) return;
  uint8_t service = 0;
  uint16_t n = T5SP5Ftls_Listen(&cs->sp5, &cs->sp5ft, T5CS_MAXFRAME, s->request, &service);
  if (n) {
    s->received = n;
    s->flags = static_cast<uint16_t>((s->flags & ~T5CSF_RECEIVING) | T5CSF_QUESTION);
  }
}

// Name from `at` to its NUL, or to the end of the payload (at most 255).
void nameAt(const uint8_t* payload, uint16_t len, uint16_t at, char* out) {
  uint32_t n = 0;
  while (at + n < len && n < kNameMax && payload[at + n]) ++n;
  std::memcpy(out, payload + at, n);
  out[n] = 0;
}

// Closes the transferred file. A file being written takes its name when
// `keep` (its own client closes it, or opens or deletes the next file);
// otherwise (its client left, another client's request) it is dropped.
void closeFile(T5CommServer* cs, bool keep = false) {
  if (cs->ftFile) {
    if (cs->ftSlot && !keep) T5FT_Abort(cs->ftFile);
    else T5FT_Close(cs->ftFile);
  }
  cs->ftFile = nullptr;
  cs->ftSlot = 0;
}

bool writer(const T5CommServer* cs, const T5CsSlot* s) {
  return cs->ftSlot && cs->ftSlot == s->number && cs->ftSock == s->sock;
}

// The client writing a file has left its slot (hung up, closed, the link
// given back): its half file is dropped.
void checkWriter(T5CommServer* cs) {
  if (!cs->ftSlot) return;
  const T5CsSlot* s = &cs->slots[cs->ftSlot - 1];
  if (!(s->flags & T5CSF_OPEN) || s->number != cs->ftSlot || s->sock != cs->ftSock) closeFile(cs);
}

// Serves a file-transfer request into the slot's answer (when it may be
// written); returns the answer's payload length.
void fileTransfer(T5CommServer* cs, T5CsSlot* s) {
  const uint8_t* p = s->request + 4;
  uint16_t len = payloadLength(s);
  uint8_t sub = len > 1 ? p[1] : 0;
  bool answer = canAnswer(s);
  uint8_t scratch[T5CS_BUFFER];
  uint8_t* a = answer ? s->answer : scratch;
  uint8_t* data = a + 8;
  uint8_t status = kOk;
  uint16_t extra = 0;
  char name[kNameMax + 1];
  switch (sub) {
    case kOpenWrite:
      closeFile(cs, writer(cs, s));
      cs->ftCrc = 0xFFFFFFFFu;
      nameAt(p, len, 6, name);
      cs->ftFile = T5FT_OpenWrite(len >= 6 ? T5_GetBE32(p + 2) : 0, name);
      if (!cs->ftFile) {
        status = kCannotCreate;
      } else {
        cs->ftSlot = s->number;
        cs->ftSock = s->sock;
      }
      break;
    case kWrite: {
      uint16_t n = len >= 4 ? T5_GetBE16(p + 2) : 0;
      // A count past the bytes present writes nothing.
      if (!cs->ftFile || (cs->ftSlot && !writer(cs, s)) || len < 4 || n > len - 4) {
        status = kWriteNoFile;
      } else if (!T5FT_Write(cs->ftFile, n, p + 4)) {
        status = kWriteNoFile;
      } else if (n) {
        cs->ftCrc = T5SP5Ftls_Crc(n, p + 4, cs->ftCrc);
      }
      break;
    }
    case kClose:
    case kClose2:
      if (!cs->ftFile || (cs->ftSlot && !writer(cs, s))) {
        status = kCloseNoFile;
        break;
      }
      closeFile(cs, true);
      T5_PutBE32(data, cs->ftCrc);
      extra = 4;
      break;
    case kOpenRead: {
      closeFile(cs, writer(cs, s));
      cs->ftCrc = 0xFFFFFFFFu;
      nameAt(p, len, 2, name);
      uint32_t size = 0;
      cs->ftFile = T5FT_OpenRead(name, &size);
      if (!cs->ftFile) {
        status = kCannotOpen;
        break;
      }
      T5_PutBE32(data, size);
      extra = 4;
      break;
    }
    case kRead: {
      if (!cs->ftFile) {
        status = kReadNoFile;
        break;
      }
      uint16_t n = static_cast<uint16_t>(T5FT_Read(cs->ftFile, kFtRead, data + 2));
      if (n) cs->ftCrc = T5SP5Ftls_Crc(n, data + 2, cs->ftCrc);
      T5_PutBE16(data, n);
      extra = static_cast<uint16_t>(n + 2);
      break;
    }
    case kOpenDir:
      if (cs->ftDir) T5FT_CloseDir(cs->ftDir);
      cs->ftDir = T5FT_OpenDir();
      if (!cs->ftDir) status = kCannotList;
      break;
    case kDirEntry: {
      if (!cs->ftDir) {
        status = kNoList;
        break;
      }
      char* entry = reinterpret_cast<char*>(data);
      if (!T5FT_GetDirEntry(cs->ftDir, entry)) entry[0] = 0;
      extra = static_cast<uint16_t>(strnlen(entry, kNameMax) + 1);
      entry[extra - 1] = 0;
      break;
    }
    case kCloseDir:
      if (!cs->ftDir) {
        status = kCloseNoList;
        break;
      }
      T5FT_CloseDir(cs->ftDir);
      cs->ftDir = nullptr;
      break;
    case kDelete:
      closeFile(cs, writer(cs, s));
      nameAt(p, len, 2, name);
      if (!T5FT_Delete(name)) status = kCannotDelete;
      break;
    default:
      status = kBadSub;
      break;
  }
  if (status != kOk) extra = 0;
  uint16_t L = static_cast<uint16_t>(4 + extra);
  a[0] = s->request[0];
  a[1] = s->request[1];
  T5_PutBE16(a + 2, L);
  a[4] = T5CSRQ_FILETRANSFER;
  a[5] = 0;
  a[6] = status;
  a[7] = sub;
  if (answer) T5CS_SendAnswerFrame(cs, s->number, static_cast<uint16_t>(L + 4));
}

void rcFrame(uint8_t* a, const uint8_t* request, uint8_t kind, uint16_t code) {
  a[0] = request[0];
  a[1] = request[1];
  T5_PutBE16(a + 2, kRcLength);
  a[4] = kind;
  T5_PutBE16(a + 5, code);
}

}  // namespace

T5CsSlot* T5CS_Slot(T5CommServer* cs, uint16_t slot) {
  if (!cs || slot < 1 || slot > T5CS_SLOTS) return nullptr;
  T5CsSlot* s = &cs->slots[slot - 1];
  return (s->flags & T5CSF_OPEN) ? s : nullptr;
}

void T5CS_DefaultCallback(void*, uint16_t, uint16_t) {}

void T5CS_Open(T5CommServer* cs, const T5CsSettings& settings, void*) {
  std::memset(cs, 0, sizeof *cs);
  cs->callback = T5CS_DefaultCallback;
  for (T5CsSlot& s : cs->slots) freshSlot(&s);
  cs->listener = cs->udp = T5_INVSOCKET;
  if (settings.sp5Address && settings.serial) {
    if (T5SP5Ftls_Open(&cs->sp5, &cs->sp5ft, "", 0, settings.sp5Address, settings.serial)) {
      cs->slots[0].number = 1;
      cs->slots[0].flags = T5CSF_SP5 | T5CSF_OPEN;
    }
  } else if (settings.serial) {
    T5CSSer_Open(cs, settings.serial);
  }
  T5Socket_Initialize(nullptr);
  if (settings.port)
    T5Socket_CreateListeningSocket(settings.port, settings.serial ? 7 : 8, &cs->listener, nullptr);
  cs->port = settings.port;
  if (T5Socket_UdpCreate(T5CS_DISCOVERY_PORT, &cs->udp) == 0) T5Socket_AcceptBroadcast(cs->udp);
}

void T5CS_Close(T5CommServer* cs) {
  T5CSSock_CloseAllSockets(cs);
  T5Socket_Terminate();
  if (cs->udp != T5_INVSOCKET) T5Socket_CloseSocket(cs->udp);
  cs->udp = T5_INVSOCKET;
  if (cs->slots[0].flags & T5CSF_SP5) T5SP5Ftls_Close(&cs->sp5, &cs->sp5ft);
  if (cs->slots[0].flags & T5CSF_SERIAL) T5CSSer_Close(cs);
  closeFile(cs);
  if (cs->ftDir) T5FT_CloseDir(cs->ftDir);
  uint8_t watch = cs->linkWatch;
  std::memset(cs, 0, sizeof *cs);
  for (T5CsSlot& s : cs->slots) freshSlot(&s);
  cs->listener = cs->udp = T5_INVSOCKET;
  cs->linkWatch = watch;
}

void T5CS_Activate(T5CommServer* cs) {
  discovery(cs);
  T5CSSock_Accept(cs);
  T5CSSock_ActivateAllSockets(cs);
  sp5Pass(cs);
  if (cs->slots[0].flags & T5CSF_SERIAL) T5CSSer_Activate(cs);
  checkWriter(cs);
}

void T5CS_ActivateStamp(T5CommServer* cs, uint32_t nowMs) {
  cs->now = nowMs;
  T5CS_Activate(cs);
}

uint16_t T5CS_GetQuestion(T5CommServer* cs, uint16_t* slot) {
  for (int i = 0; i < T5CS_SLOTS;) {
    T5CsSlot* s = &cs->slots[i];
    if ((s->flags & (T5CSF_OPEN | T5CSF_QUESTION)) != (T5CSF_OPEN | T5CSF_QUESTION)) {
      ++i;
      continue;
    }
    *slot = s->number;
    uint16_t kind;
    if (s->received >= 5 && isT5(s->request)) kind = s->request[4];
    else kind = (s->flags & T5CSF_TCP) ? T5CSRQ_MODBUSTCP : T5CSRQ_MODBUS;
    if (kind == T5CSRQ_FILETRANSFER) {
      fileTransfer(cs, s);
    } else if (kind == T5CSRQ_CHECK) {
      uint16_t len = payloadLength(s);
      uint16_t code = len >= 3 ? T5_GetBE16(s->request + 5) : 0;
      T5CS_SendRC(cs, s->number, code == 1 ? 0 : 1);
    } else {
      cs->served = static_cast<uint8_t>(cs->served | (1u << i));
      return kind;
    }
    T5CS_ReleaseQuestion(cs, s->number);
    i = 0;
  }
  *slot = 0;
  return 0;
}

void T5CS_ReleaseQuestion(T5CommServer* cs, uint16_t slot) {
  T5CsSlot* s = T5CS_Slot(cs, slot);
  if (!s) return;
  s->received = s->expected = 0;
  s->flags = static_cast<uint16_t>(s->flags & ~T5CSF_QUESTION);
}

uint16_t T5CS_GetRequestLength(T5CommServer* cs, uint16_t slot) {
  T5CsSlot* s = question(cs, slot);
  return s ? s->received : 0;
}

uint8_t* T5CS_GetRequestFrame(T5CommServer* cs, uint16_t slot) {
  T5CsSlot* s = question(cs, slot);
  return s ? s->request : nullptr;
}

uint8_t* T5CS_GetVMRequest(T5CommServer* cs, uint16_t slot, uint16_t* length) {
  T5CsSlot* s = question(cs, slot);
  if (!s || s->received < 5 || !isT5(s->request) || s->request[4] != T5CSRQ_VMREQ) return nullptr;
  if (length) *length = static_cast<uint16_t>(payloadLength(s) - 1);
  return s->request + 5;
}

int T5CS_GetLoadInfo(T5CommServer* cs, uint16_t slot, T5LoadInfo* out) {
  T5CsSlot* s = question(cs, slot);
  if (!s || s->received < 5 || !isT5(s->request)) return 0;
  uint8_t kind = s->request[4];
  if (kind < T5CSRQ_BEGINLOAD || kind > T5CSRQ_ENDLOAD) return 0;
  const uint8_t* p = s->request + 4;
  uint16_t len = payloadLength(s);
  if (len < 7) return 0;
  uint32_t n = 0;
  while (6 + n < len && n <= kNameMax && p[6 + n]) ++n;
  // The name must end inside the payload, and the data must be there.
  if (6 + n >= len || n > kNameMax) return 0;
  uint32_t dataAt = 6 + n + 1;
  uint32_t length = T5_GetBE32(p + 2);
  if (length > len - dataAt) return 0;
  out->target = p[1];
  out->length = length;
  out->name = reinterpret_cast<const char*>(p + 6);
  out->data = p + dataAt;
  return 1;
}

int T5CS_GetStartInfo(T5CommServer* cs, uint16_t slot, T5StartInfo* out) {
  T5CsSlot* s = question(cs, slot);
  if (!s || s->received < 5 || !isT5(s->request)) return 0;
  uint8_t kind = s->request[4];
  if (kind < T5CSRQ_STOP || kind > T5CSRQ_CHANGE) return 0;
  const uint8_t* p = s->request + 4;
  uint16_t len = payloadLength(s);
  out->warm = len > 1 && p[1] ? 1 : 0;
  out->pause = len > 2 && p[2] ? 1 : 0;
  if (len <= 3) {
    out->name = "";
    return 1;
  }
  uint32_t n = 0;
  while (3 + n < len && p[3 + n]) ++n;
  if (3 + n >= len) return 0;  // the name does not end inside the payload
  out->name = reinterpret_cast<const char*>(p + 3);
  return 1;
}

uint8_t* T5CS_GetAnswerFrameBuffer(T5CommServer* cs, uint16_t slot) {
  T5CsSlot* s = T5CS_Slot(cs, slot);
  return s && canAnswer(s) ? s->answer : nullptr;
}

uint8_t* T5CS_GetVMAnswerBuffer(T5CommServer* cs, uint16_t slot) {
  uint8_t* a = T5CS_GetAnswerFrameBuffer(cs, slot);
  return a ? a + 5 : nullptr;
}

void T5CS_SendAnswerFrame(T5CommServer* cs, uint16_t slot, uint16_t n) {
  T5CsSlot* s = T5CS_Slot(cs, slot);
  // Room stays for the serial line's two CRC bytes.
  if (!s || n == 0 || n > T5CS_BUFFER - 2 || !canAnswer(s)) return;
  s->answerLen = s->toSend = n;
  s->flags = static_cast<uint16_t>((s->flags & ~T5CSF_CRC) | T5CSF_ANSWER);
  // A TCP answer leaves at once; what the socket does not take goes on the
  // next passes.
  if (s->flags & T5CSF_TCP) T5CSSock_Send(s);
}

void T5CS_SendVMAnswer(T5CommServer* cs, uint16_t slot, uint16_t n) {
  T5CsSlot* s = T5CS_Slot(cs, slot);
  if (!s || !canAnswer(s) || n + 5u > T5CS_BUFFER - 2) return;
  s->answer[0] = s->request[0];
  s->answer[1] = s->request[1];
  T5_PutBE16(s->answer + 2, static_cast<uint16_t>(n + 1));
  s->answer[4] = T5CSRQ_VMREQ;
  T5CS_SendAnswerFrame(cs, slot, static_cast<uint16_t>(n + 5));
}

void T5CS_SendRC(T5CommServer* cs, uint16_t slot, uint16_t code) {
  T5CsSlot* s = T5CS_Slot(cs, slot);
  // A Modbus request gets none, also one whose first bytes read "T5" (a
  // Modbus TCP transaction identifier: its length field then reads 0).
  if (!s || !canAnswer(s) || s->received < 5 || !isT5(s->request)) return;
  rcFrame(s->answer, s->request, s->request[4], code);
  T5CS_SendAnswerFrame(cs, slot, 7);
}

void T5CS_CheckSilentSockets(T5CommServer* cs, uint32_t nowMs, uint32_t limitMs) {
  T5CSSock_CheckSilentSocketsEx(cs, nowMs, limitMs);
}

void T5CS_SetSP5Password(T5CommServer* cs, const char* text) { T5SP5Ftls_SetPassword(&cs->sp5ft, text); }

int T5CS_GetNbHostTCP(T5CommServer* cs) {
  int n = 0;
  for (const T5CsSlot& s : cs->slots)
    if ((s.flags & T5CSF_TCP) && s.sock != T5_INVSOCKET) ++n;
  return n;
}

int T5CS_GetTaskNo() { return 1; }

void T5CS_SetLinkWatch(T5CommServer* cs, uint8_t on) { cs->linkWatch = on; }
