// Bytes on a serial Modbus line: the first input byte picks the role and
// framing (RTU or ASCII slave, two-byte-address slave, RTU master waiting for
// its answer; the same with Modbus/TCP framing; an IEC slave map and an IEC
// master); the rest arrives byte by byte, with 0xFD followed by 0x00
// standing for the silence that ends an RTU frame. Answers are discarded.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "comm/modapi.h"
#include "core/regs/plc_reg.h"
#include "devices/vcomm.h"

namespace {

uint8_t g_settings[6] = {5, 0, 3, 0, 0, 3};
size_t g_sent;

uint8_t putTx(int, uint8_t b) {
  ++g_sent;
  return b;
}
int rtuTx(int) { return 0; }
void flush(int) {}

// IEC tables of exact size, so that a step past them is caught.
uint8_t g_inputs[16], g_coils[24];
uint32_t g_inputRegs[4], g_holding[6], g_elements[8];

void setUpPort(uint8_t protocol) {
  VcommDrv& d = Vcomm_Drv[0];
  d = VcommDrv{};
  g_settings[5] = protocol;
  d.settings = g_settings;
  d.PutTx = putTx;
  d.RtuTx = rtuTx;
  d.FlushTx = flush;
  d.FlushRx = flush;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0] % 8;
  const uint8_t role = pick % 4;
  const bool tcp = pick == 4 || pick == 7;
  const bool iec = pick == 5 || pick == 6;
  ModbusReset();
  setUpPort(role == 1 ? 4 : 3);
  if (tcp) MOD_TCPInit(1, 0);
  ModbusRequest r = {};
  r.station = role == 2 ? 0x0311 : (role == 3 ? 0 : 17);
  if (pick == 6) r.station = 0;
  r.control = &plc_reg[200];
  r.data = PlcRegBytes() + 200;
  r.status = &plc_reg[210];
  T5ModSlaveMap map = {g_inputs, g_coils, reinterpret_cast<uint8_t*>(g_inputRegs), reinterpret_cast<uint8_t*>(g_holding),
                       sizeof g_inputs, sizeof g_coils, 4, 6, T5MOD_KIND_32};
  T5ModCommand cmd = {17, static_cast<uint16_t>(size > 1 ? data[1] % 17 : 3), 0, 3,
                      reinterpret_cast<uint8_t*>(g_elements), 2, static_cast<uint16_t>(size > 2 ? data[2] % 3 : 2)};
  if (iec) {
    r.iec = 1;
    r.data = pick == 5 ? reinterpret_cast<uint8_t*>(&map) : reinterpret_cast<uint8_t*>(&cmd);
  }
  plc_reg[100] = 17;  // master: read 4 holding registers into general registers
  plc_reg[101] = static_cast<uint16_t>(size > 1 ? data[1] % 17 : 3);
  plc_reg[102] = 0;
  plc_reg[103] = 4;
  plc_reg[104] = 8;
  plc_reg[105] = 50000;
  ModbusInit(0, &r);
  if (pick == 6) {
    T5_MOD_ReqBuild(&pcb[0], &cmd);
  } else if (role == 3) {
    plc_reg[200] = 1;
    ModbusPortCtl* c = &pcb[0];
    uint16_t command[6];
    std::memcpy(command, &plc_reg[100], sizeof command);
    MOD_ReqBuild(c, command);
  }
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0xFD && i + 1 < size && data[i + 1] == 0x00) {
      MOD_RxMachine(&pcb[0], MOD_END_OF_FRAME);
      ++i;
    } else {
      MOD_RxMachine(&pcb[0], data[i]);
    }
  }
  MOD_RxMachine(&pcb[0], MOD_END_OF_FRAME);
  ModbusReset();
  return 0;
}
