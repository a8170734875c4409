// IEC 61131-3 runtime: what the controller core uses of it.
#pragma once

#include <cstdint>

// Element tables of the running application's variable database, by area.
struct CorvaneDb {
  uint8_t* area8;      uint32_t count8;
  uint8_t* area16;     uint32_t count16;
  uint8_t* area32;     uint32_t count32;
  uint8_t* area64;     uint32_t count64;
  uint8_t** strings;   uint32_t countStrings;  // entries: capacity, length, text
  uint8_t* areaTime;   uint32_t countTime;
  uint8_t* complex;    uint32_t complexSize;
};

extern CorvaneDb* pDB;  // null when no application runs
extern uint8_t CorvaneRuntime;
extern uint8_t corvane_variables_enumerateded;
extern uint8_t iVmAlive, CorvaneS9, T5_init, CorvaneFirstRun;

void Corvane_Comm_service();
void Corvane_init();
void __Exit();
int ClearCorvaneFlags(int x);
void _VMThread(void* unused);
int DelCorvaneRetentiveFile();
bool DeleteCorvaneProgram();

// Database address of a variable (address form 0xC0000000 and up); null when no
// application runs or the element lies outside its area.
uint8_t* CorvaneCalculateVmDbAddress(const uint32_t* address, int unused1, int unused2,
                                     uint8_t* fallback);
// Bytes from that element to the end of its area (0 when none).
uint32_t CorvaneVmDbRoom(uint32_t address);
void Corvane_Bit_To_Byte(const uint8_t* bits, uint8_t* destination, int n);
void Corvane_Byte_To_Bit(const uint8_t* source, uint8_t* destination, int n);

void CorvaneUpdateWordSRRegs();
void CorvaneUpdateBitSysRegs();
void CorvaneUpdateBitInputRegs();
void CorvaneUpdateWordInputRegs();
void CorvaneUpdateBitOutputRegs();
void CorvaneUpdateWordOutputRegs();

void T5_Connect_Serial();
void T5_Connect_Ethernet();
int T5VMWarm_SaveToFile(CorvaneDb* db, const char* path);
int T5VMWarm_LoadFromFile(CorvaneDb* db, const char* path);
int T5_GetFullPath(const char* name, char* buffer);
