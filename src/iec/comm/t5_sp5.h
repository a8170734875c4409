// SP5: an addressed, acknowledged serial protocol in four layers. Frame
// layer ("SP5", 8-byte header, data, CRC high byte first, "]"); data link
// (addresses, frame types, sequence numbers, repetition); transport (messages
// of up to 1,024 bytes in 240-byte fragments); file transfer (messages that
// begin with "F5"). Each layer has a slave side (Dls, Tls, Ftls) and a master
// side (Dlm, Tlm, Ftlm). Every call moves what the port allows and returns.
#pragma once

#include <cstdint>
#include <cstdio>

#include "iec/target/t5_serial.h"

constexpr uint16_t T5SP5_MAXDATA = 1024;
constexpr uint16_t T5SP5_FRAGMENT = 240;
constexpr uint32_t T5SP5_HEADER = 8;
constexpr uint32_t T5SP5_WIRE = 3 + T5SP5_HEADER + T5SP5_MAXDATA + 3;

// Frame types.
constexpr uint8_t T5SP5_S = 'S', T5SP5_Q = 'Q', T5SP5_N = 'N', T5SP5_A = 'A', T5SP5_REJECT = 'p',
                  T5SP5_CRCERR = '?';
constexpr uint8_t T5SP5_LAST = 0x80;  // fragment byte: last fragment
// Data-link options.
constexpr uint16_t T5SP5_MASTER = 0x01, T5SP5_SLAVE = 0x02, T5SP5_ANYADDR = 0x04,
                   T5SP5_SFRAMES = 0x100;  // master transport sends 'S' requests

struct T5Sp5Header {
  uint16_t address;
  uint8_t type;
  uint8_t seq;
  uint8_t service;
  uint8_t fragment;
  uint16_t length;
};

// ---- frame layer ----
struct T5Sp5Frm {
  uint8_t state;       // reception: 1 sync, 2 header, 3 data, 4 CRC, 5 end byte
  uint16_t count;      // bytes of the current part
  uint16_t crc;        // received CRC
  T5SerialPort port;
  uint8_t hdr[T5SP5_HEADER];
  uint8_t crcBytes[2];
  // Sending: the whole frame, written as the port takes it.
  uint8_t wire[T5SP5_WIRE];
  uint16_t wireLen, wirePos;
};

int T5SP5Frm_Open(T5Sp5Frm* f, const char* settings);
void T5SP5Frm_Close(T5Sp5Frm* f);
// restart 1 starts a new frame; 1 once every byte is out.
int T5SP5Frm_Send(T5Sp5Frm* f, const T5Sp5Header* h, const uint8_t* data, int restart);
// restart 1 hunts for a new frame; 1 once a whole frame is in (data holds
// up to 1,024 bytes).
int T5SP5Frm_Receive(T5Sp5Frm* f, T5Sp5Header* h, uint8_t* data, int restart);
int T5SP5Frm_CheckCRC(const T5Sp5Frm* f, const T5Sp5Header* h, const uint8_t* data);
// CRC-16 of a header and its data (the wire's CRC).
uint16_t T5SP5_FrameCrc(const T5Sp5Header* h, const uint8_t* data);
void T5SP5_PutHeader(uint8_t* out, const T5Sp5Header* h);
void T5SP5_GetHeader(const uint8_t* in, T5Sp5Header* h);

// ---- data link ----
struct T5Sp5Dl {
  uint16_t mode;
  uint16_t address;
  uint8_t state;        // slave: 0 receiving, 1 request handed up; master: 0 idle, 1 waiting
  uint8_t lastSeq;
  uint16_t crcErrors, repeats;
  uint32_t timeout, repLimit;  // master
  uint32_t sentAt;             // master: clock of the last send
  bool sending;                // a frame is being written
  T5Sp5Header lastAnswer;      // slave: repeated on a repeated request
  const uint8_t* lastData;
  T5Sp5Header out;             // header being sent
  const uint8_t* outData;
  T5Sp5Header in;              // header received
  uint8_t* sendBuf;
  uint8_t* rcvBuf;
  T5Sp5Frm frm;
};

int T5SP5Dls_Open(T5Sp5Dl* l, uint16_t options, uint16_t address, const char* settings, uint8_t* sendBuf,
                  uint8_t* rcvBuf);
// 1 when a new request arrived (*h its header, its data in the receive buffer).
int T5SP5Dls_Listen(T5Sp5Dl* l, T5Sp5Header* h);
// Answer of the request handed up (its sequence number), data from `data`.
int T5SP5Dls_Send(T5Sp5Dl* l, const T5Sp5Header* h, const uint8_t* data);
void T5SP5Dls_DontSend(T5Sp5Dl* l);
void T5SP5Dls_Close(T5Sp5Dl* l);

int T5SP5Dlm_Open(T5Sp5Dl* l, uint16_t options, const char* settings, uint32_t timeoutMs, uint32_t repeats,
                  uint8_t* sendBuf, uint8_t* rcvBuf);
// Sends a request (a new sequence number): 1 when accepted.
int T5SP5Dlm_Send(T5Sp5Dl* l, const T5Sp5Header* h, const uint8_t* data, uint32_t now);
// 1 when the answer arrived (*h, data in the receive buffer); 0 with *busy 1
// while waiting; 0 with *busy 0 when the request failed.
int T5SP5Dlm_GetAnswer(T5Sp5Dl* l, T5Sp5Header* h, uint32_t now, uint8_t* busy);
void T5SP5Dlm_AbortRequest(T5Sp5Dl* l);
void T5SP5Dlm_Close(T5Sp5Dl* l);

// ---- transport ----
struct T5Sp5Tl {
  bool pending;          // an answer is expected
  uint8_t service;
  bool fragmentable;
  uint8_t fragment;      // slave: last fragment sent or received; master: the same for its side
  uint16_t assembled;
  uint16_t answerLen;    // slave: the held answer
  uint8_t step;          // master state
  uint16_t msgLen, msgPos;
  uint8_t data[T5SP5_MAXDATA];      // the data link's receive buffer
  uint8_t assembly[T5SP5_MAXDATA];  // fragments in, or the held answer / message out
  uint8_t answer[T5SP5_MAXDATA];
  T5Sp5Dl dl;
};

int T5SP5Tls_Open(T5Sp5Tl* t, uint16_t options, uint16_t address, const char* settings);
// Length of a whole message delivered into buffer (at most `max` bytes), 0 when none.
uint16_t T5SP5Tls_Listen(T5Sp5Tl* t, uint16_t max, uint8_t* buffer, uint8_t* service);
// 1 when the answer is accepted (an answer is expected and the link is free).
int T5SP5Tls_Send(T5Sp5Tl* t, uint16_t length, const uint8_t* data);
void T5SP5Tls_DontSend(T5Sp5Tl* t);
void T5SP5Tls_Close(T5Sp5Tl* t);

// The master talks to the slave at `address`.
int T5SP5Tlm_Open(T5Sp5Tl* t, uint16_t options, uint16_t address, const char* settings, uint32_t timeoutMs,
                  uint32_t repeats);
// A message of 1 to 1,024 bytes: 1 when accepted.
int T5SP5Tlm_Send(T5Sp5Tl* t, uint16_t length, const uint8_t* data, uint32_t now);
// The whole answer's length (in t->assembly) once complete; 0 with *busy 1
// while the exchange goes on, 0 with *busy 0 when it failed.
uint16_t T5SP5Tlm_GetAnswer(T5Sp5Tl* t, uint32_t now, uint8_t* busy);
void T5SP5Tlm_AbortRequest(T5Sp5Tl* t);
void T5SP5Tlm_Close(T5Sp5Tl* t);

// ---- file transfer ----
enum : uint8_t {
  T5SP5FT_OPENREAD = 1, T5SP5FT_OPENWRITE = 2, T5SP5FT_CLOSEREAD = 3, T5SP5FT_CLOSEWRITE = 4,
  T5SP5FT_READ = 5, T5SP5FT_WRITE = 6,
};
enum : uint8_t { T5SP5FT_OK = 0, T5SP5FT_PASSWORD = 1, T5SP5FT_STATE = 2, T5SP5FT_OFFSET = 3, T5SP5FT_FILE = 4 };

struct T5Sp5Ft {
  char name[256];
  uint8_t password[8];
  uint8_t state;  // 0 none, 1 reading, 2 writing
  uint32_t size, crc;
  // Master side.
  uint8_t job;    // 0 none, 1 sending a file, 2 receiving one
  uint8_t step;
  uint8_t result; // 0 running, 1 done, 2 failed
  char local[256];
  uint32_t offset;
};

// The 32-bit transfer CRC (reflected 0xA000A001, no final inversion) over
// n more bytes; n 0 gives the start value 0xFFFFFFFF.
uint32_t T5SP5Ftls_Crc(uint32_t n, const uint8_t* bytes, uint32_t crc);
uint32_t T5SP5Ftls_FileCrcUpTo(const char* path, uint32_t n);
int T5SP5Ftls_SeekTo(FILE* f, uint32_t offset);

int T5SP5Ftls_Open(T5Sp5Tl* t, T5Sp5Ft* ft, const char* password, uint16_t options, uint16_t address,
                   const char* settings);
void T5SP5Ftls_SetPassword(T5Sp5Ft* ft, const char* text);
// A message for the owner (its length), or 0 when none came or this layer
// served it.
uint16_t T5SP5Ftls_Listen(T5Sp5Tl* t, T5Sp5Ft* ft, uint16_t max, uint8_t* buffer, uint8_t* service);
int T5SP5Ftls_Send(T5Sp5Tl* t, T5Sp5Ft* ft, uint16_t length, const uint8_t* data);
void T5SP5Ftls_DontSend(T5Sp5Tl* t, T5Sp5Ft* ft);
void T5SP5Ftls_Close(T5Sp5Tl* t, T5Sp5Ft* ft);
// Serves one "F5" request message into `answer`: the answer's length.
uint16_t T5SP5Ftls_Serve(T5Sp5Ft* ft, const uint8_t* msg, uint16_t len, uint8_t* answer);

int T5SP5Ftlm_Open(T5Sp5Tl* t, T5Sp5Ft* ft, const char* password, uint16_t options, uint16_t address,
                   const char* settings, uint32_t timeoutMs, uint32_t repeats);
// Starts sending the local file to the slave under `remote` (or receiving
// `remote` into the local file): 1 when started.
int T5SP5Ftlm_SendFile(T5Sp5Tl* t, T5Sp5Ft* ft, const char* local, const char* remote, uint32_t now);
int T5SP5Ftlm_RcvFile(T5Sp5Tl* t, T5Sp5Ft* ft, const char* remote, const char* local, uint32_t now);
// One step of the running transfer: 0 running, 1 done, 2 failed.
int T5SP5Ftlm_GetAnswer(T5Sp5Tl* t, T5Sp5Ft* ft, uint32_t now);
// A plain (non-file) message to the slave.
int T5SP5Ftlm_Send(T5Sp5Tl* t, T5Sp5Ft* ft, uint16_t length, const uint8_t* data, uint32_t now);
void T5SP5Ftlm_AbortRequest(T5Sp5Tl* t, T5Sp5Ft* ft);
void T5SP5Ftlm_Close(T5Sp5Tl* t, T5Sp5Ft* ft);
