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
constexpr int MOD_MAX_TCP_FRAME = 264; // the same with Modbus/TCP framing (6-byte header, no CRC)
constexpr int MOD_TCP_HEADER = 6;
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

// IEC master command, filled by the IEC Modbus blocks: bits travel one byte
// per bit; 32-bit elements (kind 2) are two registers each, low half first.
struct T5ModCommand {
  uint16_t station, function, address, count;  // count in elements
  uint8_t* data;                               // element buffer
  uint16_t offset;                             // first element
  uint16_t kind;                               // 2: 32-bit elements, else 16-bit
};
constexpr uint16_t T5MOD_KIND_32 = 2;

// IEC slave map: the four tables and their element counts.
struct T5ModSlaveMap {
  uint8_t* inputs;       // discrete inputs, one byte per bit
  uint8_t* coils;        // coils, one byte per bit
  uint8_t* inputRegs;    // input registers (elements)
  uint8_t* holdingRegs;  // holding registers (elements)
  uint16_t inputCount, coilCount, inputRegCount, holdingRegCount;
  uint16_t kind;         // 2: 32-bit elements
};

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
  uint8_t iec;            // an IEC block: data is a T5ModCommand (master) or T5ModSlaveMap (slave)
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
  T5ModCommand iecCommand;  // an IEC master's copy of its command
  uint8_t requestOut;     // a master's request was sent and its answer not yet taken
  // Cycle of the application layer.
  uint32_t elapsed;       // 100-ms steps since the stamp
  uint32_t stamp;         // FPGA_GetFrt: whole, so a pass that comes late still counts all the time that went
  uint16_t trigMask;
  uint8_t rawLatch;
  uint8_t cycle;          // 0 slave, 1..4 master
  uint16_t lineError;
  uint16_t transmitting;  // 1 queueing, 255 until the port has sent it, 0 idle
  uint8_t forward;
};

extern ModbusPortCtl pcb[MOD_PORTS];

// Modbus/TCP framing of a byte stream (the option board's Ethernet module or
// a modem socket), one port at a time: the 6-byte header (transaction,
// protocol, length) in place of the address check bytes.
constexpr uint8_t MODTCP_ON = 0x01;
constexpr uint8_t MODTCP_WAITING = 0x02;  // a master waits for its transaction number
constexpr uint8_t MODTCP_SENDING = 0x04;  // a framed message is being sent
struct ModbusTcpState {
  uint8_t flags;          // MODTCP_* and the port in bits 3-4
  uint16_t transaction;
  uint16_t protocol;
};
extern ModbusTcpState ModbusTCP_St;

// on 0: framing off; on 1: on for port (transaction 1), unless already on.
// 1 when it was already on.
int MOD_TCPInit(int on, int port);

int MOD_Init(ModbusPortCtl* ctx, int port, int station, int dataBits, int baud);
void MOD_RxMachine(ModbusPortCtl* ctx, uint16_t c);
void MOD_TxMachine(ModbusPortCtl* ctx);
// A built request replaces the master's command and is out until its answer
// is taken; a command that does not build leaves no request out.
int MOD_ReqBuild(ModbusPortCtl* ctx, const uint16_t* command);
// Takes the answer to the request that is out; any other frame is noise.
void MOD_RspProcess(ModbusPortCtl* ctx);
void MOD_ReqProcess(ModbusPortCtl* ctx);
// Sends length bytes of frame (null: the buffer's current frame) with the
// port's framing.
void MOD_SendException(ModbusPortCtl* ctx, const uint8_t* frame, int length);
// IEC variants: the master command and slave map of the IEC blocks.
int T5_MOD_ReqBuild(ModbusPortCtl* ctx, const T5ModCommand* command);
void T5_MOD_RspProcess(ModbusPortCtl* ctx);
void T5_MOD_ReqProcess(ModbusPortCtl* ctx);
// The data functions of an IEC slave (1-6, 15, 16, 22, 23) on its map: true
// when handled, with the exception code or the answer's bytes after the
// function code.
bool T5_MOD_SlaveFunction(ModbusPortCtl* ctx, uint8_t function, uint8_t* body, int n, int* exception, int* answer);
// Queues the buffer's frame (length bytes, no check bytes) with the port's framing.
void MOD_SendFrame(ModbusPortCtl* ctx);
// True while an RTU frame is partly received: the frame buffer and the line
// state are the receiver's until the line's silence ends it (a frame sent now
// would cut it).
bool MOD_Receiving(const ModbusPortCtl* ctx);

// Index of the last check byte of a request and a response to the function;
// -k: the byte count stands at index 1 + k.
void ExpectedSize(int function, int16_t* requestEnd, int16_t* responseEnd);

// Every port's engine, the Modbus/TCP framing state and the slave's status
// and diagnostic words back to power-up.
void MOD_ResetState();
