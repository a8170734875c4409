// VM request server: the workbench's debugging requests (connect, read
// objects, execute, subscribe, unsubscribe, poll) against the running
// application's database, and the default handlers that serve VM and Modbus
// requests of the communication server. A missing database (no application)
// is always accepted and answered as described at each request.
#pragma once

#include <cstdint>

#include "iec/t5_code.h"

struct T5CommServer;

// Sub-request codes.
enum : uint8_t {
  T5VMREQ_CONNECT = 1, T5VMREQ_READ = 2, T5VMREQ_EXECUTE = 3, T5VMREQ_SUBSCRIBE = 4, T5VMREQ_UNSUBSCRIBE = 5,
  T5VMREQ_SUBSCRIBEL = 6, T5VMREQ_UNSUBSCRIBEL = 7, T5VMREQ_POLL = 8,
};
constexpr uint16_t T5VM_READROOM = 1022;  // answer data of a read-objects request
constexpr uint8_t T5VMST_OK = 0, T5VMST_FAILED = 255;

// Serves one request of `length` bytes (tag, code, data length, data) into
// `answer` (tag, status, data length, data; room for 1,026 bytes): the
// answer's length. A data length past the bytes present is refused (255).
uint16_t T5VM_ServeEx(const T5CodeImage& code, uint8_t* db, const uint8_t* request, uint16_t length,
                      uint8_t* answer, uint16_t eventPort);
uint16_t T5VM_Serve(const T5CodeImage& code, uint8_t* db, const uint8_t* request, uint16_t length,
                    uint8_t* answer);

// Appends instruction words (sent big-endian) and a return to the
// execution buffer: 0, or 5 when it would overflow (nothing written).
int T5VM_Execute(uint8_t* db, const uint8_t* code, uint16_t length);
// Answer data length of each request (0 when refused / without database).
uint16_t T5VM_ReadObjects(const T5CodeImage& code, uint8_t* db, const uint8_t* data, uint16_t length,
                          uint8_t* out);
uint16_t T5VM_SrvSubscribe(uint8_t* db, const uint8_t* data, uint16_t length, uint8_t* out);
uint16_t T5VM_SrvSubscribeL(uint8_t* db, const uint8_t* data, uint16_t length, uint8_t* out);
uint16_t T5VM_SrvUnsubscribe(uint8_t* db, const uint8_t* data, uint16_t length);
uint16_t T5VM_SrvUnsubscribeL(uint8_t* db, const uint8_t* data, uint16_t length);
uint16_t T5VM_SrvPollTable(const T5CodeImage& code, uint8_t* db, const uint8_t* data, uint16_t length,
                           uint8_t* out);

// Modbus request of kind 16 (serial) or 17 (TCP) through the application's
// Modbus server: the answer's length (0: no answer).
uint16_t T5VM_ServeModbus(uint8_t* db, uint16_t kind, const uint8_t* request, uint16_t length, uint8_t* answer);

// Default handlers of the communication server's requests.
void T5Def_ServeVMRequest(T5CommServer* cs, const T5CodeImage& code, uint8_t* db, uint16_t slot);
void T5Def_ServeVMRequestEx(T5CommServer* cs, const T5CodeImage& code, uint8_t* db, uint16_t slot,
                            uint16_t eventPort);
void T5Def_ServeModbusRequest(T5CommServer* cs, uint8_t* db, uint16_t kind, uint16_t slot);
// Three 32-bit values of a kind-24 request, big-endian in the frame: 0, or 1.
int T5Def_ServeSyncRequest(T5CommServer* cs, uint32_t* record, uint16_t slot);

// Module reset: the block-name enumeration of runtime item 5/6 restarts.
void T5VMSrv_ResetState();
