// Bytes on a serial Modbus line: the first input byte picks the role and
// framing (RTU or ASCII slave, two-byte-address slave, RTU master waiting for
// its answer); the rest arrives byte by byte, with 0xFD followed by 0x00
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
  const uint8_t role = data[0] % 4;
  ModbusReset();
  setUpPort(role == 1 ? 4 : 3);
  ModbusRequest r = {};
  r.station = role == 2 ? 0x0311 : (role == 3 ? 0 : 17);
  r.control = &plc_reg[200];
  r.data = PlcRegBytes() + 200;
  r.status = &plc_reg[210];
  plc_reg[100] = 17;  // master: read 4 holding registers into general registers
  plc_reg[101] = static_cast<uint16_t>(size > 1 ? data[1] % 17 : 3);
  plc_reg[102] = 0;
  plc_reg[103] = 4;
  plc_reg[104] = 8;
  plc_reg[105] = 50000;
  ModbusInit(0, &r);
  if (role == 3) {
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
