// Serial Modbus engine: RTU framing with CRC-16 and ASCII framing with LRC,
// byte-by-byte receive and transmit machines, master request build and
// response take-over, slave request processing with diagnostics. One
// `ModbusPortCtl` per logical serial port; the application layer (modapi)
// owns the request/response cycle and the register maps.
#pragma once

#include <cstdint>

constexpr int MOD_PORTS = 4;
constexpr int MOD_FRAME_BYTES = 268;  // frame buffer, address first
constexpr int MOD_MAX_FRAME = 259;    // bytes a received frame may hold, check bytes included
constexpr uint16_t MOD_END_OF_FRAME = 0x8000;  // MOD_RxMachine: the line went silent

// Mode flags of the engine context.
constexpr uint8_t MOD_MODE_ASCII = 0x01;
constexpr uint8_t MOD_MODE_MASTER = 0x02;
constexpr uint8_t MOD_MODE_LISTEN = 0x04;

// Frame results: 1 done; 16 << (e - 1) a move failed with code e; 4096 << (x - 1)
// exception x received.
constexpr uint16_t MOD_RESULT_DONE = 1;
constexpr uint16_t MOD_RESULT_FRAME = 1024;
constexpr uint16_t MOD_RESULT_LENGTH = 2048;

// Line states: RTU 0 idle, 1 function byte, 2 receiving, 3 and 4 check bytes
// out; ASCII 5 wait for ':', 6 and 7 digits, 8 to 11 LRC and CR LF (11 also
// CR received); 12 an overrun frame is dropped until the line goes silent.
constexpr uint8_t MOD_LINE_RTU_IDLE = 0;
constexpr uint8_t MOD_LINE_ASCII_IDLE = 5;
constexpr uint8_t MOD_LINE_DROP = 12;

// Diagnostic counters, each stopping at 65,535.
enum ModCounter { MOD_CNT_BUS, MOD_CNT_SLAVE, MOD_CNT_COMM_ERR, MOD_CNT_EXC_ERR, MOD_CNT_NO_RESP, MOD_COUNTERS };

// Errors of a master request build (also the master status word codes, | 2).
constexpr int MOD_ERR_STATION = 4;
constexpr int MOD_ERR_COUNT = 8;
constexpr int MOD_ERR_FUNCTION = 16;
constexpr int MOD_ERR_AREA = 32;

// What a serial Modbus instruction asks of its port.
struct ModbusRequest {
  uint16_t station;       // 0 master; 1..246 one-byte slave address; 247.. two-byte address
  uint16_t timeout;       // 100-ms units, 0 none
  uint16_t* control;      // control word
  uint8_t* data;          // master: command block (6 words); slave: raw-send area
  uint16_t* status;       // status word
  uint32_t trigger;       // low byte: trigger-bit number of a master (0..15)
  uint16_t extCount;      // fields of the instruction's extension
  uint16_t fwdLength;     // entries of the forwarding table
  uint16_t* fwdTable;     // forwarding table, null for none
  uint32_t inhibitAddr;   // register bit address of the write-inhibit bit, 0 none
  uint32_t unused;
};

struct ModbusPortCtl {
  ModbusRequest request;
  // Engine context.
  uint8_t ident;          // answered to function 65; 0 keeps the slave silent
  uint8_t mode;           // MOD_MODE_*
  uint16_t result;        // frame result
  uint8_t* dest;          // destination of a master read (register-file bytes)
  uint8_t destBit;        // bit offset of a bit destination
  uint16_t counters[MOD_COUNTERS];
  uint16_t port;
  uint8_t line;           // line state
  uint8_t asciiChar;
  uint8_t lrc;
  uint16_t crc;
  uint16_t one;
  uint16_t length;        // frame length without check bytes
  uint16_t index;         // byte index
  int16_t reqEnd, rspEnd; // expected last index of a request and a response
  uint8_t reqComplete, rspComplete;
  uint8_t frame[MOD_FRAME_BYTES];
  uint16_t station;       // own station, 0 master
  uint16_t command[6];    // the master's copy of its command block
  // Cycle of the application layer.
  uint32_t elapsed;       // 100-ms steps since the stamp
  uint16_t stamp;         // FPGA_GetFrt low 16 bits
  uint16_t trigMask;
  uint8_t rawLatch;
  uint8_t cycle;          // 0 slave, 1..4 master
  uint16_t lineError;
  uint16_t transmitting;  // 1 queueing, 255 until the port has sent it, 0 idle
  uint8_t forward;
};

extern ModbusPortCtl pcb[MOD_PORTS];

int MOD_Init(ModbusPortCtl* ctx, int port, int station, int dataBits, int baud);
void MOD_RxMachine(ModbusPortCtl* ctx, uint16_t c);
void MOD_TxMachine(ModbusPortCtl* ctx);
int MOD_ReqBuild(ModbusPortCtl* ctx, const uint16_t* command);
void MOD_RspProcess(ModbusPortCtl* ctx);
void MOD_ReqProcess(ModbusPortCtl* ctx);
// Sends length bytes of frame (null: the buffer's current frame) with the
// port's framing.
void MOD_SendException(ModbusPortCtl* ctx, const uint8_t* frame, int length);
// Index of the last check byte of a request and a response to the function;
// -k: the byte count stands at index 1 + k.
void ExpectedSize(int function, int16_t* requestEnd, int16_t* responseEnd);

// Modbus/TCP framing of a port's byte stream (a modem connection): on = 1
// switches it on for the port, 0 off. 1 when it was already on.
int MOD_TCPInit(int on, int port);
