// IEC 61131-3 runtime hosted in the controller: what the controller core uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/regs/plc_reg.h"  // the bit packers of the IEC BOOL variables
#include "iec/t5_code.h"
#include "iec/t5_memory.h"

extern uint8_t* pDB;          // database block of the running application, null when none
extern T5CodeImage pCode;     // its code image (p null when none)
extern T5MemoryManager mmData;
extern char T5FILE_PATH[256];
extern uint8_t corvane_variables_enumerateded;
extern uint8_t iVmAlive, CorvaneS9, T5_init, CorvaneFirstRun;
extern uint8_t IsCommMode_Dorix;  // 1: the programming link belongs to the maker's protocol
extern uint8_t eth_conn;          // the workbench listener on TCP 1100 is open
extern uint8_t t5_rcv;            // the last frame start read was "T5"
extern uint32_t timer_T5;         // counter ticks of the last "T5" frame or hand-over
extern uint8_t bNewRegParams;     // "t5.reg" was transferred
extern uint8_t* pEvData;  // event server's memory, null when it is not open
constexpr size_t T5_APPNAME = 64;

struct T5CommServer;
extern T5CommServer csData;  // the workbench's communication server
// Link silence after which the workbench gives the link back (counter ticks).
constexpr uint32_t T5_LINK_SILENCE = 650000;

// Runtime states (iVmAlive).
constexpr uint8_t T5VM_DEAD = 0, T5VM_ALIVE = 1, T5VM_STOPPING = 2, T5VM_SUSPENDED = 3;

struct T5StartInfo {
  uint8_t warm;
  uint8_t pause;
  const char* name;
};

// The application holds an IEC program (set by the program-image loader,
// cleared by the reset); its readers ask here.
uint8_t Corvane_RuntimeOn();
void Corvane_SetRuntime(uint8_t on);
// The flag's address, for the dynamic libraries that read it live.
const uint8_t* Corvane_RuntimeFlag();

void Corvane_Comm_service();
int Corvane_init();
// The code the cold start of the last Corvane_init answered: 0 when the
// application started (or ran already), else the runtime refused it, and
// the reason went to the controller's log.
int Corvane_InitRefused();
void __Exit();
// Module reset: whatever runs is stopped and released, no application is loaded.
void Corvane_Reset();
int ClearCorvaneFlags(int x);
void _VMThread(void* unused);
int DelCorvaneRetentiveFile();
// The retained variables beside a register data file (clone.dat) on the card
// ("/mnt/USB0/EIECclone.dat", retain-file format): written from the running
// application; loaded into it, the file then copied over the runtime's retain
// file (whole). t5MakeDat: 1 when written (or nothing to write), 0 when the
// file could not be written (the old one stays whole).
int t5MakeDat();
void t5LoadDat();
bool DeleteCorvaneProgram();
// Cold start from "/mnt/cfg/t5.cod": 0, or the sizing or build code.
int _Start(const T5StartInfo& info);
// Stop: saves the database to "t5.hot", releases database and code.
int _Stop();
// Hot start from "t5.hot" with the code of "/mnt/cfg/t5.cod" (no database
// may exist); on-line change to "/mnt/cfg/t5.upd" (an application runs).
// 0, or the refusal or build code.
int _HotStart(const T5StartInfo& info);
int _Change(const T5StartInfo& info);

// The database is built and not being rebuilt, so threads of their own (the
// web server) may look variables up and use them; and the count of its
// publications and rebuilds, which differs once the database an address was
// looked up in is gone or changed. Read both with the storage lock held
// (PlcReg_IecStorageLock); the control thread needs none.
bool Corvane_DbWhole();
uint32_t Corvane_DbGeneration();

// Database address of a variable (address form 0xC0000000 and up); null when no
// whole database is published or the element lies outside its area; area 7 gives `fallback`.
uint8_t* CorvaneCalculateVmDbAddress(const uint32_t* address, int unused1, int unused2,
                                     uint8_t* fallback);
// Bytes from that element to the end of its area (0 when none).
uint32_t CorvaneVmDbRoom(uint32_t address);

void CorvaneUpdateWordSRRegs();
void CorvaneUpdateBitSysRegs();
void CorvaneUpdateBitInputRegs();
void CorvaneUpdateWordInputRegs();
void CorvaneUpdateBitOutputRegs();
void CorvaneUpdateWordOutputRegs();

// Hand the programming link to the workbench protocol (command 38).
void T5_Connect_Serial();
void T5_Connect_Ethernet();
// The file transfer wrote "t5.reg".
void T5_SignalRegChange();
// One request service: a communication-server pass, link supervision and
// the first held request served.
void _Serve();
// The runtime's trace (printf form): standard output, the runtime log file and,
// when open, the event server.
void T5EVSTRACE(const char* format, ...) __attribute__((format(printf, 1, 2)));
// TCP port of the event server.
uint16_t T5EVSPORT();

// The runtime's millisecond clock: monotonic, modulo one day.
uint32_t _GetTickCount();
// Folder prefix + name into buffer (255 characters); null when it does not fit.
char* T5_GetFullPath(const char* name, char* buffer);
