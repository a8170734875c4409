// Communication server of the IEC runtime: up to eight clients (TCP, the
// serial programming line or an SP5 link in slot 1), request reassembly, one
// held question per slot, answers queued until sent, the file-transfer (19)
// and check (21) requests served here, and UDP discovery on port 11173.
// Slot numbers are 1..8; a call on another number, or on a slot that is not
// open, does nothing and returns its failure value.
#pragma once

#include <cstdint>

#include "iec/comm/t5_sp5.h"
#include "iec/target/t5_file.h"
#include "iec/target/t5_serial.h"
#include "iec/target/t5_socket.h"

constexpr int T5CS_SLOTS = 8;
constexpr uint32_t T5CS_BUFFER = 1036;
constexpr uint16_t T5CS_MAXFRAME = 1024;  // payload of a "T5" frame
constexpr uint16_t T5CS_DISCOVERY_PORT = 11173;
constexpr uint16_t T5CS_WORKBENCH_PORT = 1100;
// Silence (ms) after which a TCP client counts as gone.
constexpr uint32_t T5CS_SILENCE_MS = 10000;

// Slot flags.
constexpr uint16_t T5CSF_OPEN = 0x001, T5CSF_QUESTION = 0x002, T5CSF_ANSWER = 0x004, T5CSF_CRC = 0x008,
                   T5CSF_RECEIVING = 0x010, T5CSF_SENDING = 0x020, T5CSF_TCP = 0x100, T5CSF_SERIAL = 0x200,
                   T5CSF_SP5 = 0x400;
constexpr uint32_t T5CSOPT_M5 = 0x800;  // discovery answers ",M5"

// Request kinds (payload byte 0).
enum : uint16_t {
  T5CSRQ_VMREQ = 1, T5CSRQ_BEGINLOAD = 2, T5CSRQ_LOAD = 3, T5CSRQ_ENDLOAD = 4, T5CSRQ_STOP = 5,
  T5CSRQ_START = 6, T5CSRQ_HOTSTART = 7, T5CSRQ_CHANGE = 8, T5CSRQ_MODBUS = 0x10, T5CSRQ_MODBUSTCP = 0x11,
  T5CSRQ_EVENT = 18, T5CSRQ_FILETRANSFER = 19, T5CSRQ_CHECK = 21,
};

struct T5CsSlot {
  uint16_t number;
  uint16_t flags;
  uint16_t received;
  uint16_t expected;
  uint16_t toSend;
  uint16_t answerLen;
  uint8_t request[T5CS_BUFFER];
  uint8_t answer[T5CS_BUFFER];
  uint32_t lastActivity;
  T5Socket sock;
  T5SerialPort port;
};

using T5CsCallback = void (*)(void* cs, uint16_t slot, uint16_t event);

struct T5CommServer {
  T5FileHandle ftFile;
  uint32_t ftCrc;
  void* ftDir;
  uint32_t options;
  uint32_t now;
  T5CsCallback callback;
  T5CsSlot slots[T5CS_SLOTS];
  T5Socket listener;
  T5Socket udp;
  T5Sp5Tl sp5;
  T5Sp5Ft sp5ft;
  uint16_t port;
  // The workbench's own server watches frame starts for the link magic.
  uint8_t linkWatch;
  // The client writing the file being transferred: its slot (0: none) and
  // socket. Another client's writes find no file; the file is dropped when
  // that client leaves its slot.
  uint16_t ftSlot;
  T5Socket ftSock;
  // Slots whose question was handed out (bit slot - 1) since every
  // question waiting then was served: they take no new request while
  // another slot's question still waits for its turn.
  uint8_t served;
  // A frame start shorter than the 4 bytes its serial read waits for: how
  // many bytes were waiting when last looked at (0 none), and since when
  // (the slot's last-activity stamp).
  uint16_t serStub;
};

struct T5CsSettings {
  uint16_t port;         // TCP listener, 0 none
  uint16_t sp5Address;   // SP5 link in slot 1, 0 none
  const char* serial;    // serial line settings text, null none
};

struct T5LoadInfo {
  uint8_t target;       // 1 application code, 3 on-line change
  uint32_t length;
  const char* name;
  const uint8_t* data;
};

struct T5StartInfo;

void T5CS_DefaultCallback(void* cs, uint16_t slot, uint16_t event);
void T5CS_Open(T5CommServer* cs, const T5CsSettings& settings, void* unused = nullptr);
void T5CS_Close(T5CommServer* cs);
void T5CS_Activate(T5CommServer* cs);
void T5CS_ActivateStamp(T5CommServer* cs, uint32_t nowMs);
// Kind of the first held question (its slot in *slot, 0 when none). A "T5"
// frame may carry kind 0: callers test the slot, not the kind. File
// transfers and checks are served here and never returned.
uint16_t T5CS_GetQuestion(T5CommServer* cs, uint16_t* slot);
void T5CS_ReleaseQuestion(T5CommServer* cs, uint16_t slot);
// Bytes of the held question (its frame from byte 0), 0 when none.
uint16_t T5CS_GetRequestLength(T5CommServer* cs, uint16_t slot);
uint8_t* T5CS_GetRequestFrame(T5CommServer* cs, uint16_t slot);
// Payload byte 1 of a held VM request (kind 1); *length (optional) gets the
// bytes from there to the end of the payload.
uint8_t* T5CS_GetVMRequest(T5CommServer* cs, uint16_t slot, uint16_t* length = nullptr);
// A held load request (kinds 2-4) whose name ends and whose data lie inside
// the payload: 1, else 0.
int T5CS_GetLoadInfo(T5CommServer* cs, uint16_t slot, T5LoadInfo* out);
int T5CS_GetStartInfo(T5CommServer* cs, uint16_t slot, T5StartInfo* out);
uint8_t* T5CS_GetAnswerFrameBuffer(T5CommServer* cs, uint16_t slot);
uint8_t* T5CS_GetVMAnswerBuffer(T5CommServer* cs, uint16_t slot);
void T5CS_SendAnswerFrame(T5CommServer* cs, uint16_t slot, uint16_t n);
void T5CS_SendVMAnswer(T5CommServer* cs, uint16_t slot, uint16_t n);
void T5CS_SendRC(T5CommServer* cs, uint16_t slot, uint16_t code);
void T5CS_CheckSilentSockets(T5CommServer* cs, uint32_t nowMs, uint32_t limitMs = T5CS_SILENCE_MS);
void T5CS_SetSP5Password(T5CommServer* cs, const char* text);
int T5CS_GetNbHostTCP(T5CommServer* cs);
int T5CS_GetTaskNo();
// The workbench's server: link watch on frame starts (see T5CSSock_ActivateAllSockets).
void T5CS_SetLinkWatch(T5CommServer* cs, uint8_t on);

// Transports.
void T5CSSock_Accept(T5CommServer* cs);
void T5CSSock_ActivateAllSockets(T5CommServer* cs);
void T5CSSock_CloseAllSockets(T5CommServer* cs);
// Sends what a TCP slot's answer still holds (a failed socket frees the slot).
void T5CSSock_Send(T5CsSlot* s);
void T5CSSock_CheckSilentSocketsEx(T5CommServer* cs, uint32_t nowMs, uint32_t limitMs);
void T5CSSock_CheckSilentSockets(T5CommServer* cs, uint32_t nowMs);
int T5CSSer_Open(T5CommServer* cs, const char* settings);
void T5CSSer_Close(T5CommServer* cs);
void T5CSSer_Activate(T5CommServer* cs);

// Slot of a number (1..8) that is open, null otherwise (transports and tests).
T5CsSlot* T5CS_Slot(T5CommServer* cs, uint16_t slot);
