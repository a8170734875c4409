// SP5 frame layer, data link and transport, slave and master sides.
#include "iec/comm/t5_sp5.h"

#include <cstring>

#include "core/tables/crc.h"
#include "iec/target/t5_bytes.h"

namespace {

constexpr uint8_t kSync[3] = {'S', 'P', '5'};
constexpr uint8_t kEnd = ']';
constexpr uint32_t kDay = 86400000u;
constexpr uint32_t kRecoverAfter = 14;

// Milliseconds between two readings of a clock that restarts at 86400000 each day. With then =
// 86399900 and now = 100 the unsigned sum wraps back to 200, so a wait that crosses midnight is
// measured correctly.
uint32_t elapsed(uint32_t now, uint32_t then) { return (now - then + kDay) % kDay; }

// The frame types a slave acts on. T5SP5Dls_Listen skips other types without a reply, even when
// the address matches.
bool isRequest(uint8_t type) { return type == T5SP5_S || type == T5SP5_Q || type == T5SP5_N; }

// Reads up to n bytes; 0 when nothing is waiting.
uint16_t readPort(T5Sp5Frm* f, uint8_t* buf, uint16_t n) {
  if (n == 0) return 0;
  return T5Serial_Receive(&f->port, n, buf);
}

// Recovery after a lost frame start: a whole frame with a good CRC after an
// "SP5" embedded in the data received so far.
bool recover(T5Sp5Frm* f, T5Sp5Header* h, uint8_t* data) {
  uint16_t n = f->count;
  for (uint16_t i = 0; i + 3 <= n; ++i) {
    if (std::memcmp(data + i, kSync, 3) != 0) continue;
    // The candidate must end exactly where the received bytes end. With "SP5" at i = 5 and a data
    // length of 10, rest must be 8 + 10 + 3 = 21, so n has to be 29; otherwise the search goes on
    // with the next position.
    uint32_t rest = n - (i + 3u);
    if (rest < T5SP5_HEADER + 3) continue;
    T5Sp5Header e;
    T5SP5_GetHeader(data + i + 3, &e);
    if (e.length > T5SP5_MAXDATA || T5SP5_HEADER + e.length + 3u != rest) continue;
    const uint8_t* body = data + i + 3 + T5SP5_HEADER;
    uint16_t crc = T5SP5_FrameCrc(&e, body);
    if (T5_GetBE16(body + e.length) != crc || body[e.length + 2] != kEnd) continue;
    // The found data lies further on in the same buffer, so source and target may overlap; memcpy
    // would not do here.
    std::memmove(data, body, e.length);
    *h = e;
    // The frame is used up. The hunt for a start begins afresh, and crc is stored so that
    // T5SP5Frm_CheckCRC passes for a recovered frame as for a normal one.
    f->state = 1;
    f->count = 0;
    f->crc = crc;
    return true;
  }
  return false;
}

}  // namespace

// ---- frame layer ----

void T5SP5_PutHeader(uint8_t* out, const T5Sp5Header* h) {
  // The header takes 8 bytes on the wire. Address and length go high byte first, so a length of
  // 300 becomes 01 2C. T5SP5_GetHeader must keep the same offsets.
  T5_PutBE16(out, h->address);
  out[2] = h->type;
  out[3] = h->seq;
  out[4] = h->service;
  out[5] = h->fragment;
  T5_PutBE16(out + 6, h->length);
}

void T5SP5_GetHeader(const uint8_t* in, T5Sp5Header* h) {
  h->address = T5_GetBE16(in);
  h->type = in[2];
  h->seq = in[3];
  h->service = in[4];
  h->fragment = in[5];
  h->length = T5_GetBE16(in + 6);
}

// The CRC covers header and data, but neither the "SP5" start nor the closing byte. The header is
// put back into wire form first, so sender and receiver compute over the same bytes whatever the
// struct layout. Without data the result is the header's CRC alone.
uint16_t T5SP5_FrameCrc(const T5Sp5Header* h, const uint8_t* data) {
  uint8_t hdr[T5SP5_HEADER];
  T5SP5_PutHeader(hdr, h);
  uint16_t crc = crc16(hdr, sizeof hdr);
  uint16_t n = h->length > T5SP5_MAXDATA ? T5SP5_MAXDATA : h->length;
  return n && data ? crc16_next(data, n, crc) : crc;
}

int T5SP5Frm_Open(T5Sp5Frm* f, const char* settings) {
  std::memset(f, 0, sizeof *f);
  f->state = 1;
  T5Serial_Initialize(&f->port);
  T5Serial_Open(&f->port, settings);
  return T5Serial_IsValid(&f->port);
}

void T5SP5Frm_Close(T5Sp5Frm* f) {
  T5Serial_Close(&f->port);
  f->state = 1;
  f->count = 0;
  f->wireLen = f->wirePos = 0;
}

// Non-blocking send: restart builds the whole frame in f->wire, and later calls with restart 0
// only push out what the port has not yet taken, ignoring h and data. Returns 1 once the last byte
// is handed to the port.
int T5SP5Frm_Send(T5Sp5Frm* f, const T5Sp5Header* h, const uint8_t* data, int restart) {
  if (restart) {
    T5Sp5Header c = *h;
    // The header copy is shortened along with the data, so the length on the wire and the CRC
    // match the bytes that really follow.
    if (c.length > T5SP5_MAXDATA) c.length = T5SP5_MAXDATA;
    uint8_t* w = f->wire;
    std::memcpy(w, kSync, 3);
    T5SP5_PutHeader(w + 3, &c);
    if (c.length) std::memcpy(w + 3 + T5SP5_HEADER, data, c.length);
    uint32_t at = 3 + T5SP5_HEADER + c.length;
    T5_PutBE16(w + at, T5SP5_FrameCrc(&c, data));
    w[at + 2] = kEnd;
    f->wireLen = static_cast<uint16_t>(at + 3);
    f->wirePos = 0;
  }
  if (f->wirePos < f->wireLen)
    f->wirePos = static_cast<uint16_t>(f->wirePos + T5Serial_Send(&f->port, f->wireLen - f->wirePos, f->wire + f->wirePos));
  return f->wirePos >= f->wireLen ? 1 : 0;
}

// Resumable parser: state and count live in f, so a call that runs out of bytes returns 0 and the
// next one goes on from there. States are 1 start, 2 header, 3 data, 4 CRC, 5 closing byte. A
// return of 1 says only that the framing was right; unless the frame came through recover, the CRC
// is still to be checked with T5SP5Frm_CheckCRC.
int T5SP5Frm_Receive(T5Sp5Frm* f, T5Sp5Header* h, uint8_t* data, int restart) {
  if (restart) {
    f->state = 1;
    f->count = 0;
  }
  for (;;) {
    switch (f->state) {
      case 1: {
        uint8_t b;
        if (!readPort(f, &b, 1)) return 0;
        if (b == kSync[f->count]) {
          if (++f->count == 3) {
            f->state = 2;
            f->count = 0;
          }
        } else {
          // The byte that breaks a match may itself open a frame: in "SSP5" the second S counts as
          // the first sync byte, so the frame is still found.
          f->count = b == kSync[0] ? 1 : 0;
        }
        break;
      }
      case 2: {
        uint16_t n = readPort(f, f->hdr + f->count, static_cast<uint16_t>(T5SP5_HEADER - f->count));
        if (!n) return 0;
        f->count = static_cast<uint16_t>(f->count + n);
        if (f->count < T5SP5_HEADER) break;
        T5SP5_GetHeader(f->hdr, h);
        f->count = 0;
        // A length above the limit cannot belong to a frame and would overrun data, so the hunt
        // starts again. A length of 0 goes straight to the CRC, because state 3 would ask for zero
        // bytes and never move on.
        if (h->length > T5SP5_MAXDATA) f->state = 1;
        else f->state = h->length ? 3 : 4;
        break;
      }
      case 3: {
        // The header is decoded again from f->hdr, so a call resumed in the middle of the data
        // does not depend on what h holds.
        T5SP5_GetHeader(f->hdr, h);
        uint16_t n = readPort(f, data + f->count, static_cast<uint16_t>(h->length - f->count));
        if (!n) return 0;
        f->count = static_cast<uint16_t>(f->count + n);
        // If bytes were lost, this frame's data may have swallowed the following frame whole. Each
        // time the data so far ends in the closing byte, recover looks for such a frame, rather
        // than waiting for a length that may not be reached.
        if (f->count > kRecoverAfter && data[f->count - 1] == kEnd && recover(f, h, data)) return 1;
        if (f->count >= h->length) {
          f->state = 4;
          f->count = 0;
        }
        break;
      }
      case 4: {
        uint16_t n = readPort(f, f->crcBytes + f->count, static_cast<uint16_t>(2 - f->count));
        if (!n) return 0;
        f->count = static_cast<uint16_t>(f->count + n);
        if (f->count == 2) {
          f->crc = T5_GetBE16(f->crcBytes);
          f->state = 5;
          f->count = 0;
        }
        break;
      }
      default: {
        uint8_t b;
        if (!readPort(f, &b, 1)) return 0;
        f->state = 1;
        f->count = 0;
        if (b == kEnd) {
          T5SP5_GetHeader(f->hdr, h);
          return 1;
        }
        break;
      }
    }
  }
}

int T5SP5Frm_CheckCRC(const T5Sp5Frm* f, const T5Sp5Header* h, const uint8_t* data) {
  return T5SP5_FrameCrc(h, data) == f->crc ? 1 : 0;
}

// ---- data link ----

namespace {

void dlStartSend(T5Sp5Dl* l, const T5Sp5Header& h, const uint8_t* data) {
  // Header and data pointer are kept, not the data itself. The master's repeats rebuild the frame
  // from them, so the caller's buffer must stay unchanged until the request is finished.
  l->out = h;
  l->outData = data;
  l->sending = !T5SP5Frm_Send(&l->frm, &l->out, data, 1);
}

// Continues a frame being written: true once it is out.
bool dlFlush(T5Sp5Dl* l) {
  if (l->sending) l->sending = !T5SP5Frm_Send(&l->frm, &l->out, l->outData, 0);
  return !l->sending;
}

int dlOpen(T5Sp5Dl* l, uint16_t options, uint16_t address, const char* settings, uint8_t* sendBuf,
           uint8_t* rcvBuf) {
  std::memset(l, 0, sizeof *l);
  l->mode = options;
  l->address = address;
  l->sendBuf = sendBuf;
  l->rcvBuf = rcvBuf;
  return T5SP5Frm_Open(&l->frm, settings);
}

}  // namespace

int T5SP5Dls_Open(T5Sp5Dl* l, uint16_t options, uint16_t address, const char* settings, uint8_t* sendBuf,
                  uint8_t* rcvBuf) {
  // The role is fixed here: a master bit in the caller's options is cleared and the slave bit set.
  return dlOpen(l, static_cast<uint16_t>((options & ~T5SP5_MASTER) | T5SP5_SLAVE), address, settings, sendBuf,
                rcvBuf);
}

// Returns 1 with a new request, which the caller must close with T5SP5Dls_Send or
// T5SP5Dls_DontSend; until then state stays 1 and nothing more is read. Damaged and repeated
// requests are answered here and do not reach the caller.
int T5SP5Dls_Listen(T5Sp5Dl* l, T5Sp5Header* h) {
  if (!dlFlush(l)) return 0;
  if (l->state != 0) return 0;
  while (T5SP5Frm_Receive(&l->frm, &l->in, l->rcvBuf, 0)) {
    const T5Sp5Header& in = l->in;
    // Unless the link accepts any address, address 0 and those with the top bit set never match,
    // even if the slave was opened with such an address.
    bool mine = (l->mode & T5SP5_ANYADDR) || (in.address == l->address && in.address != 0 && !(in.address & 0x8000));
    if (!mine || !isRequest(in.type)) continue;
    // Checked before the sequence number is used. The error reply leaves lastSeq and state alone,
    // so the master's repeat is then taken as a new request.
    if (!T5SP5Frm_CheckCRC(&l->frm, &in, l->rcvBuf)) {
      ++l->crcErrors;
      T5Sp5Header nak = in;
      nak.type = T5SP5_CRCERR;
      nak.fragment = 0;
      nak.length = 0;
      dlStartSend(l, nak, nullptr);
      return 0;
    }
    // The same sequence number means that the master missed the answer. The kept answer goes out
    // again and the request is not run twice. A zero type in lastAnswer means that none is kept.
    if (in.seq == l->lastSeq && l->lastAnswer.type) {
      ++l->repeats;
      dlStartSend(l, l->lastAnswer, l->lastData);
      return 0;
    }
    l->lastSeq = in.seq;
    l->state = 1;
    *h = in;
    return 1;
  }
  return 0;
}

int T5SP5Dls_Send(T5Sp5Dl* l, const T5Sp5Header* h, const uint8_t* data) {
  if (l->state != 1) return 0;
  T5Sp5Header a = *h;
  // Sequence and address always come from the held request, because the master drops answers in
  // which either differs. Callers may leave both unset.
  a.seq = l->in.seq;
  a.address = l->in.address;
  l->lastAnswer = a;
  // Only the pointer is kept for repeats, so the answer's bytes must not change until the next new
  // request has arrived.
  l->lastData = data;
  l->state = 0;
  dlStartSend(l, a, data);
  return 1;
}

void T5SP5Dls_DontSend(T5Sp5Dl* l) {
  l->state = 0;
  // With no answer kept, a repeat carrying the same sequence number is delivered to the caller
  // again instead of being answered from memory.
  l->lastAnswer = {};
  l->lastData = nullptr;
}

void T5SP5Dls_Close(T5Sp5Dl* l) {
  T5SP5Frm_Close(&l->frm);
  l->state = 0;
  l->sending = false;
}

int T5SP5Dlm_Open(T5Sp5Dl* l, uint16_t options, const char* settings, uint32_t timeoutMs, uint32_t repeats,
                  uint8_t* sendBuf, uint8_t* rcvBuf) {
  int r = dlOpen(l, static_cast<uint16_t>((options & ~T5SP5_SLAVE) | T5SP5_MASTER), 0, settings, sendBuf, rcvBuf);
  // Set after dlOpen, which zeroes the whole link.
  l->timeout = timeoutMs;
  l->repLimit = repeats;
  return r;
}

int T5SP5Dlm_Send(T5Sp5Dl* l, const T5Sp5Header* h, const uint8_t* data, uint32_t now) {
  if (l->state != 0) return 0;
  T5Sp5Header r = *h;
  // Sequence numbers skip 0 when the counter wraps.
  if (++l->lastSeq == 0) l->lastSeq = 1;
  r.seq = l->lastSeq;
  l->repeats = 0;
  l->state = 1;
  l->sentAt = now;
  // Restarts the parser and discards a frame that may already be waiting, so old input is not
  // taken for the new answer.
  T5SP5Frm_Receive(&l->frm, &l->in, l->rcvBuf, 1);
  dlStartSend(l, r, data);
  return 1;
}

// To be called again as long as busy comes back 1. A return of 0 with busy 0 means that no request
// is open or that its repeats are used up.
int T5SP5Dlm_GetAnswer(T5Sp5Dl* l, T5Sp5Header* h, uint32_t now, uint8_t* busy) {
  *busy = 0;
  if (l->state != 1) return 0;
  *busy = 1;
  if (!dlFlush(l)) {
    // The timeout runs from the end of sending, so a long frame on a slow line does not use up the
    // slave's time to answer.
    l->sentAt = now;
    return 0;
  }
  bool repeat = false;
  while (T5SP5Frm_Receive(&l->frm, &l->in, l->rcvBuf, 0)) {
    // A late answer to an earlier request carries an older sequence number and is passed over.
    if (l->in.address != l->out.address || l->in.seq != l->out.seq) continue;
    if (l->in.type == T5SP5_CRCERR || !T5SP5Frm_CheckCRC(&l->frm, &l->in, l->rcvBuf)) {
      ++l->crcErrors;
      repeat = true;
      break;
    }
    l->state = 0;
    *busy = 0;
    *h = l->in;
    return 1;
  }
  // A damaged answer or a CRC report from the slave leads to a repeat at once; silence does so
  // only after the timeout. With repLimit 2 a request goes out at most three times. Repeats keep
  // the sequence number, by which the slave recognises them.
  if (!repeat && elapsed(now, l->sentAt) < l->timeout) return 0;
  if (l->repeats >= l->repLimit) {
    l->state = 0;
    *busy = 0;
    return 0;
  }
  ++l->repeats;
  l->sentAt = now;
  dlStartSend(l, l->out, l->outData);
  return 0;
}

void T5SP5Dlm_AbortRequest(T5Sp5Dl* l) {
  l->state = 0;
  l->sending = false;
}

void T5SP5Dlm_Close(T5Sp5Dl* l) { T5SP5Dls_Close(l); }

// ---- transport, slave ----

namespace {

// The fragment counter serves both for collecting a request and for handing out an answer, so a
// reset ends either sequence.
void tlReset(T5Sp5Tl* t) {
  t->fragment = 0;
  t->assembled = 0;
}

void tlSendSimple(T5Sp5Tl* t, uint8_t type, uint8_t fragment, const uint8_t* data, uint16_t len) {
  T5Sp5Header h{};
  h.type = type;
  h.service = t->service;
  h.fragment = fragment;
  h.length = len;
  T5SP5Dls_Send(&t->dl, &h, data);
}

// Answer fragment f (from 1) of the held answer.
void tlSendFragment(T5Sp5Tl* t, uint8_t f) {
  // For an answer of 500 bytes, fragments 1 and 2 carry 240 bytes each and fragment 3 starts at
  // 480 with the last 20, marked T5SP5_LAST.
  uint32_t from = (f - 1u) * T5SP5_FRAGMENT;
  uint32_t n = from < t->answerLen ? t->answerLen - from : 0;
  if (n > T5SP5_FRAGMENT) n = T5SP5_FRAGMENT;
  bool last = from + n >= t->answerLen;
  tlSendSimple(t, T5SP5_A, static_cast<uint8_t>(last ? f | T5SP5_LAST : f), t->answer + from,
               static_cast<uint16_t>(n));
  t->fragment = f;
  if (last) {
    t->fragment = 0;
    t->fragmentable = false;
  }
}

uint16_t deliver(T5Sp5Tl* t, const uint8_t* msg, uint16_t len, uint8_t type, uint16_t max, uint8_t* buffer,
                 uint8_t* service) {
  t->pending = len != 0;
  t->fragmentable = type == T5SP5_S;
  // An empty message is acknowledged here, because the caller sees a return of 0 as "no message"
  // and would not answer, leaving the data link blocked in state 1.
  if (!t->pending) tlSendSimple(t, T5SP5_A, 0, nullptr, 0);
  // A message longer than max is cut to fit without notice; the return value is the number of
  // bytes copied.
  uint16_t n = len < max ? len : max;
  std::memmove(buffer, msg, n);
  if (service) *service = t->service;
  return n;
}

}  // namespace

int T5SP5Tls_Open(T5Sp5Tl* t, uint16_t options, uint16_t address, const char* settings) {
  std::memset(t, 0, sizeof *t);
  return T5SP5Dls_Open(&t->dl, options, address, settings, t->answer, t->data);
}

// Returns the length of a whole message, or 0. Fragments, requests for further answer pieces and
// rejections are each answered here, which also frees the data link for the next frame.
uint16_t T5SP5Tls_Listen(T5Sp5Tl* t, uint16_t max, uint8_t* buffer, uint8_t* service) {
  T5Sp5Header h;
  if (!T5SP5Dls_Listen(&t->dl, &h)) return 0;
  uint16_t len = h.length > T5SP5_MAXDATA ? T5SP5_MAXDATA : h.length;
  uint8_t f = h.fragment & 0x7F;
  if (h.type == T5SP5_N) {
    // The next answer piece is sent only in order and for the service number of the held answer:
    // after fragment 2, only 3 is accepted.
    if (f > 0 && h.service == t->service && f == t->fragment + 1 && t->answerLen) {
      tlSendFragment(t, f);
    } else {
      tlSendSimple(t, T5SP5_REJECT, 0, nullptr, 0);
      tlReset(t);
    }
    return 0;
  }
  t->service = h.service;
  t->answerLen = 0;
  if (h.fragment == 0) {
    tlReset(t);
    return deliver(t, t->data, len, h.type, max, buffer, service);
  }
  // Request fragments must arrive in sequence and fit the assembly buffer together; otherwise the
  // message is refused and collecting starts over.
  if (f != t->fragment + 1 || t->assembled + len > T5SP5_MAXDATA) {
    tlSendSimple(t, T5SP5_REJECT, 0, nullptr, 0);
    tlReset(t);
    return 0;
  }
  std::memcpy(t->assembly + t->assembled, t->data, len);
  t->assembled = static_cast<uint16_t>(t->assembled + len);
  t->fragment = f;
  if (!(h.fragment & T5SP5_LAST)) {
    // The empty acknowledgement of a middle fragment is what makes the master send the next one.
    tlSendSimple(t, T5SP5_A, h.fragment, nullptr, 0);
    return 0;
  }
  uint16_t total = t->assembled;
  tlReset(t);
  return deliver(t, t->assembly, total, h.type, max, buffer, service);
}

int T5SP5Tls_Send(T5Sp5Tl* t, uint16_t length, const uint8_t* data) {
  // A message that is too long is refused with pending still set, so the caller can still send a
  // shorter one or call T5SP5Tls_DontSend.
  if (!t->pending || t->dl.state != 1 || length > T5SP5_MAXDATA) return 0;
  t->pending = false;
  std::memcpy(t->answer, data, length);
  t->answerLen = length;
  // Only S requests get fragmented answers, and only from 240 bytes up: 239 go out as one plain
  // frame, 240 as fragment 1 marked last. Clearing answerLen makes a later request for a further
  // piece fail.
  if (!t->fragmentable || length < T5SP5_FRAGMENT) {
    t->answerLen = 0;
    tlSendSimple(t, T5SP5_A, 0, t->answer, length);
    return 1;
  }
  t->fragment = 0;
  tlSendFragment(t, 1);
  return 1;
}

void T5SP5Tls_DontSend(T5Sp5Tl* t) {
  t->pending = false;
  T5SP5Dls_DontSend(&t->dl);
}

void T5SP5Tls_Close(T5Sp5Tl* t) {
  T5SP5Dls_Close(&t->dl);
  t->pending = false;
  tlReset(t);
}

// ---- transport, master ----

namespace {

// T5SP5Tlm_GetAnswer has nothing to do in kIdle, kDone and kFailed; the other steps mean that a
// request is under way.
enum MasterStep : uint8_t { kIdle = 0, kSending = 1, kWaiting = 2, kCollecting = 3, kDone = 4, kFailed = 5 };

bool tlmRequest(T5Sp5Tl* t, uint8_t type, uint8_t fragment, const uint8_t* data, uint16_t len, uint32_t now) {
  T5Sp5Header h{};
  h.address = t->dl.address;
  h.type = type;
  h.service = t->service;
  h.fragment = fragment;
  h.length = len;
  return T5SP5Dlm_Send(&t->dl, &h, data, now) == 1;
}

// Next fragment of the message being sent (fragments of 240 bytes).
bool tlmSendPiece(T5Sp5Tl* t, uint32_t now) {
  uint8_t type = (t->dl.mode & T5SP5_SFRAMES) ? T5SP5_S : T5SP5_Q;
  if (t->msgLen <= T5SP5_FRAGMENT) {
    t->msgPos = t->msgLen;
    return tlmRequest(t, type, 0, t->assembly, t->msgLen, now);
  }
  // A message of 600 bytes goes out as 240, 240 and 120 bytes, numbered 1, 2 and 3 with the last
  // mark. msgPos moves on at once, since a lost piece is repeated by the data link from its place
  // in t->assembly.
  uint16_t n = static_cast<uint16_t>(t->msgLen - t->msgPos > T5SP5_FRAGMENT ? T5SP5_FRAGMENT : t->msgLen - t->msgPos);
  uint8_t f = static_cast<uint8_t>(t->msgPos / T5SP5_FRAGMENT + 1);
  bool last = t->msgPos + n >= t->msgLen;
  const uint8_t* at = t->assembly + t->msgPos;
  t->msgPos = static_cast<uint16_t>(t->msgPos + n);
  return tlmRequest(t, type, static_cast<uint8_t>(last ? f | T5SP5_LAST : f), at, n, now);
}

}  // namespace

int T5SP5Tlm_Open(T5Sp5Tl* t, uint16_t options, uint16_t address, const char* settings, uint32_t timeoutMs,
                  uint32_t repeats) {
  std::memset(t, 0, sizeof *t);
  int r = T5SP5Dlm_Open(&t->dl, options, settings, timeoutMs, repeats, t->answer, t->data);
  // Has to follow the open call, which clears the link and sets its address to 0.
  t->dl.address = address;
  return r;
}

int T5SP5Tlm_Send(T5Sp5Tl* t, uint16_t length, const uint8_t* data, uint32_t now) {
  if (length == 0 || length > T5SP5_MAXDATA || t->dl.state != 0) return 0;
  // Each message gets a new nonzero service number; its fragments and the requests for answer
  // pieces share it, and the slave compares it.
  if (++t->service == 0) t->service = 1;
  std::memcpy(t->assembly, data, length);
  t->msgLen = length;
  t->msgPos = 0;
  t->assembled = 0;
  t->fragment = 0;
  if (!tlmSendPiece(t, now)) return 0;
  t->step = kSending;
  return 1;
}

// Returns the answer's length, with the bytes in t->assembly. While busy is 1 the call must be
// repeated. An empty answer also returns 0 with busy 0; only step, kDone or kFailed, tells it from
// a failure.
uint16_t T5SP5Tlm_GetAnswer(T5Sp5Tl* t, uint32_t now, uint8_t* busy) {
  *busy = 0;
  if (t->step == kIdle || t->step == kDone || t->step == kFailed) return 0;
  *busy = 1;
  T5Sp5Header h;
  uint8_t waiting = 0;
  if (!T5SP5Dlm_GetAnswer(&t->dl, &h, now, &waiting)) {
    if (!waiting) {
      t->step = kFailed;
      *busy = 0;
    }
    return 0;
  }
  uint16_t len = h.length > T5SP5_MAXDATA ? T5SP5_MAXDATA : h.length;
  if (h.type == T5SP5_REJECT || h.type != T5SP5_A) {
    t->step = kFailed;
    *busy = 0;
    return 0;
  }
  // Once the last piece is out, msgPos equals msgLen and the reply is handled below as the answer
  // itself.
  if (t->step == kSending && t->msgPos < t->msgLen) {
    // An intermediate fragment was acknowledged: the next one goes out.
    if (!tlmSendPiece(t, now)) {
      t->step = kFailed;
      *busy = 0;
    }
    return 0;
  }
  uint8_t f = h.fragment & 0x7F;
  if (h.fragment == 0) {
    std::memcpy(t->assembly, t->data, len);
    t->step = kDone;
    *busy = 0;
    return len;
  }
  // A gap in the numbering or a total beyond the buffer ends the request as failed; pieces already
  // collected are not returned.
  if (f != t->fragment + 1 || t->assembled + len > T5SP5_MAXDATA) {
    t->step = kFailed;
    *busy = 0;
    return 0;
  }
  // Collected in the answer buffer, then handed over whole.
  std::memcpy(t->answer + t->assembled, t->data, len);
  t->assembled = static_cast<uint16_t>(t->assembled + len);
  t->fragment = f;
  if (h.fragment & T5SP5_LAST) {
    // Moved so that the caller finds the answer in t->assembly whether it came in one frame or in
    // several.
    std::memcpy(t->assembly, t->answer, t->assembled);
    t->step = kDone;
    *busy = 0;
    return t->assembled;
  }
  t->step = kCollecting;
  // Asks for the next piece by its number: after fragment 1 arrives, an empty N frame with
  // fragment 2 is sent.
  if (!tlmRequest(t, T5SP5_N, static_cast<uint8_t>(f + 1), nullptr, 0, now)) {
    t->step = kFailed;
    *busy = 0;
  }
  return 0;
}

void T5SP5Tlm_AbortRequest(T5Sp5Tl* t) {
  // Frees the link at once. An answer that still arrives is passed over later, as the next request
  // has another sequence number.
  T5SP5Dlm_AbortRequest(&t->dl);
  t->step = kIdle;
}

void T5SP5Tlm_Close(T5Sp5Tl* t) {
  T5SP5Dlm_Close(&t->dl);
  t->step = kIdle;
}
