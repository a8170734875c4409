// IEC runtime entry points used by the controller core.
#include "iec/corvane.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

CorvaneDb* pDB;
uint8_t CorvaneRuntime;
uint8_t corvane_variables_enumerateded;
uint8_t iVmAlive, CorvaneS9, T5_init, CorvaneFirstRun;

namespace {

struct Located {
  uint8_t* p;
  uint32_t room;
};

Located locate(uint32_t a, uint8_t* fallback) {
  if (!pDB) return {nullptr, 0};
  uint32_t index = a & 0xFFFFFu;
  auto in = [&](uint8_t* base, uint32_t count, uint32_t width) -> Located {
    if (!base || index >= count) return {nullptr, 0};
    return {base + index * width, (count - index) * width};
  };
  if (a & (1u << 29)) return in(pDB->complex, pDB->complexSize, 1);
  switch ((a >> 26) & 7u) {
    case 1: return in(pDB->area16, pDB->count16, 2);
    case 2: return in(pDB->area32, pDB->count32, 4);
    case 3: return in(pDB->area64, pDB->count64, 8);
    case 4: {
      if (!pDB->strings || index >= pDB->countStrings || !pDB->strings[index]) return {nullptr, 0};
      uint8_t* entry = pDB->strings[index];
      return {entry + 2, entry[0]};
    }
    case 5: return in(pDB->areaTime, pDB->countTime, 4);
    case 7: return {fallback, 0};
    default: return in(pDB->area8, pDB->count8, 1);
  }
}

}  // namespace

// No application is loaded until the runtime is built.
void Corvane_Comm_service() {}
void Corvane_init() {}

void __Exit() {
  pDB = nullptr;
  CorvaneRuntime = 0;
}

int ClearCorvaneFlags(int x) {
  corvane_variables_enumerateded = 0;
  return x;
}

void _VMThread(void*) {}

int DelCorvaneRetentiveFile() { return PLAT_Unlink("/mnt/cfg/t5.ret") == 0 ? 1 : 0; }

bool DeleteCorvaneProgram() {
  PLAT_Unlink("/mnt/cfg/t5.cod");
  return PLAT_Access("/mnt/cfg/t5.cod", 0) != 0;
}

uint8_t* CorvaneCalculateVmDbAddress(const uint32_t* address, int, int, uint8_t* fallback) {
  if (!address) return nullptr;
  return locate(*address, fallback).p;
}

uint32_t CorvaneVmDbRoom(uint32_t address) { return locate(address, nullptr).room; }

void Corvane_Bit_To_Byte(const uint8_t* bits, uint8_t* destination, int n) {
  for (int i = 0; i < n; ++i) destination[i] = (bits[i >> 3] >> (i & 7)) & 1u;
}

void Corvane_Byte_To_Bit(const uint8_t* source, uint8_t* destination, int n) {
  for (int i = 0; i < n; ++i) {
    uint8_t m = static_cast<uint8_t>(1u << (i & 7));
    if (source[i]) destination[i >> 3] |= m;
    else destination[i >> 3] &= static_cast<uint8_t>(~m);
  }
}

void CorvaneUpdateWordSRRegs() {}
void CorvaneUpdateBitSysRegs() {}
void CorvaneUpdateBitInputRegs() {}
void CorvaneUpdateWordInputRegs() {}
void CorvaneUpdateBitOutputRegs() {}
void CorvaneUpdateWordOutputRegs() {}

void T5_Connect_Serial() {}
void T5_Connect_Ethernet() {}
int T5VMWarm_SaveToFile(CorvaneDb*, const char*) { return 0; }
int T5VMWarm_LoadFromFile(CorvaneDb*, const char*) { return 0; }

int T5_GetFullPath(const char* name, char* buffer) {
  if (!name || !*name || !buffer) return 0;
  size_t len = std::strlen(name);
  if (len > 254) return 0;
  std::memcpy(buffer, name, len + 1);
  return 1;
}
