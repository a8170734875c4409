// Single-packet commands of the programming protocol: registers, mode,
// version, network ID, reset, port rate, calibration, CAN talk-through, the
// hand-over to the IEC workbench, and the datagram store.
#include <cstring>

#include "comm/canopen.h"
#include "comm/ocb.h"
#include "comm/talkthru.h"
#include "core/base/bytes.h"
#include "core/protocol/cmd.h"
#include "core/protocol/cmd_download.h"
#include "core/protocol/cmd_register.h"
#include "core/regs/plc_reg.h"
#include "core/run/plc_scan.h"
#include "core/services/sys_services.h"
#include "core/services/timer.h"
#include "core/tables/program_image.h"
#include "core/tables/reg_backup.h"
#include "devices/io_api.h"
#include "devices/vcomm.h"
#include "iec/corvane.h"
#include "iec/t5_reg_backup.h"
#include "platform/platform.h"

DgDef DgDefTable[DG_ENTRIES];

namespace {

constexpr PlcRegAddr kIecBackup = 0xC0000000u;

void endCommand() { CmdRun = CMD_IDLE; }

void replyPacket(const uint8_t* data, uint16_t length) {
  if (!CmdGlobal) put_packet(CMD_DATA, length, data);
}

void replyByteValue(uint8_t value) { replyPacket(&value, 1); }

uint16_t word(int at) { return UTIL_GetWord(CmdBuf.data + at); }


bool iecForm(PlcRegAddr a) { return (a >> 30) == 3 && a != 0xFFFFFFFFu && PlcReg_IecBound(); }

// Register address of commands 22 and 24 and where the value bytes start;
// false when the packet is too short for its address form.
bool decodeAddress(PlcRegAddr* address, int* valueAt) {
  if (CmdBuf.length < 4) return false;
  uint16_t v = word(2);
  if (v == 1776 || v == 1777) {
    if (CmdBuf.length < 6) return false;
    *address = (v == 1776 ? 0x10000u : 0x20000u) + word(4);
    *valueAt = 6;
  } else if (v == 0) {
    if (CmdBuf.length < 8) return false;
    *address = UTIL_GetDword(CmdBuf.data + 4);
    *valueAt = 8;
  } else {
    *address = v;
    *valueAt = 4;
  }
  return true;
}

// Address of a register command. A packet too short for its address form is
// refused; the IEC retain-backup address, with an IEC application loaded, is
// acknowledged and served by `backup`. False when the command is answered.
bool registerRequest(PlcRegAddr* address, int* valueAt, void (*backup)()) {
  if (!decodeAddress(address, valueAt)) {
    do_default();
    return false;
  }
  if (*address == kIecBackup && PlcReg_IecBound()) {
    Cmd_Reply(CMD_ACK);
    endCommand();
    backup();
    return false;
  }
  return true;
}

// Datagram ageing clock.
bool g_dgStarted;
uint32_t g_dgTime;

bool registerAddress(uint32_t reg, PlcRegAddr* address) {
  if (reg > 0x0FFFFFFFu) return false;
  *address = reg * 16u;
  return true;
}

}  // namespace

// ---- Mode, identity and link commands ------------------------------------------

void get_mode() {
  replyByteValue(OLPMode ? 3 : static_cast<uint8_t>(SysReg(SR_MODE)));
  endCommand();
}

void set_mode() {
  uint8_t mode = CmdBuf.data[1];
  if (Cmd_Downloading && mode == PLC_MODE_RUN) Cmd_SaveDownload();
  OLPMode = 0;
  if (mode == 3) {
    plc_reg[REGW_OLP_CONTROL] = 0;
    OLPMode = 1;
  } else {
    SetPlcMode(mode);
  }
  Cmd_Reply(CMD_ACK);
  endCommand();
}

void get_version() {
  uint16_t model = SysReg(SR_MODEL);
  uint16_t version = SysReg(SR_FIRMWARE);
  uint8_t out[5] = {static_cast<uint8_t>(model), static_cast<uint8_t>(version / 100),
                    static_cast<uint8_t>(version % 100), static_cast<uint8_t>(model),
                    static_cast<uint8_t>(model >> 8)};
  if (model > 254) {
    out[0] = 255;
    replyPacket(out, 5);
  } else {
    replyPacket(out, 3);
  }
  endCommand();
}

void get_local_id() {
  replyByteValue(static_cast<uint8_t>(SysReg(SR_NET_ID)));
  endCommand();
}

void set_local_id() {
  int id = static_cast<int8_t>(CmdBuf.data[0]);
  if (id >= 1 && id <= 127 && id != SysReg(SR_NET_ID)) {
    if (Vcomm_Mode == 0) Vcomm_ModeSet(1, Vcomm_Host, Vcomm_Mode, static_cast<uint8_t>(id));
    uint8_t v[2] = {static_cast<uint8_t>(id), 0};
    PlcReg_Set(SR_ADDR(SR_NET_ID), v, 16);
  }
  Cmd_Reply(CMD_ACK);
  endCommand();
}

void set_global_data() { do_default(); }
void press_key() { do_default(); }

void protect_nvram() {
  Cmd_Reply(CMD_ACK);
  endCommand();
}

void reset_plc() {
  Cmd_Reply(CMD_ACK);
  endCommand();
  SYS_Wait(10);
  SYS_WarmReset();
}

void cal_module() {
  // The request goes to the I/O modules with its length in front; their
  // calibration buffer holds 64 request bytes after the target and slot.
  if (CmdBuf.length > 66) {
    do_default();
    return;
  }
  uint8_t buf[2 + 64 + 8] = {};
  buf[0] = static_cast<uint8_t>(CmdBuf.length);
  std::memcpy(buf + 1, CmdBuf.data, CmdBuf.length);
  IoCal(buf);
  uint16_t n = buf[0] < sizeof buf - 1 ? buf[0] : sizeof buf - 1;
  replyPacket(buf + 1, n);
  endCommand();
}

void get_baud_rate() {
  VcommDrv* d = Cmd_ProgPort();
  if (!d) {
    do_default();
    return;
  }
  replyByteValue(d->settings[0]);
  endCommand();
}

void set_baud_rate() {
  uint8_t rate = CmdBuf.data[1];
  if (rate > 9) {
    // Not a rate the ports know: refused before the port is touched.
    do_default();
    return;
  }
  Cmd_Reply(CMD_ACK);
  VcommDrv* d = Cmd_ProgPort();
  if (ChkHost != CMD_HOST_USB && d && d->Open) {
    // The answer leaves at the old rate (bounded wait: a port that never
    // drains does not stop the controller).
    uint32_t start = FPGA_GetFrt();
    while (d->EmptyTx && !d->EmptyTx(ProgrammingPort) && FPGA_GetFrt() - start < 10000)
      PLAT_SleepNs(100000);
    uint8_t mode[6];
    std::memcpy(mode, d->settings, sizeof mode);
    mode[0] = rate;
    d->Open(ProgrammingPort, mode);
  }
  if (!d || (d->settings[5] & 0x0Fu) != (dorix_mode[5] & 0x0Fu) || d->settings[0] == dorix_mode[0])
    Timer_Stop(CmdBaudTimer);
  else
    Timer_Start(CmdBaudTimer, Cmd_TimeoutMs(136, 9000));
  endCommand();
}

void cmd_negotiation() {
  uint16_t size = word(1);
  if (CmdHost == CMD_HOST_SERIAL && size >= 64 && size <= CMD_DATA_SIZE) {
    CmdDataMax = size;
    NegotiationFlag = size != 64;
    Cmd_Reply(CMD_ACK);
  } else {
    Cmd_Reply(CMD_REFUSED);
  }
  endCommand();
}

void do_comm_lock() {
  uint8_t flag = CmdBuf.data[1];
  if (flag == 0) Vcomm_LockSet(4);
  else if (flag == 1) Vcomm_LockSet(3);
  uint16_t n = CmdBuf.length;
  if (n >= 4 && word(2) >= 500) {
    SysReg(SR_LINK_QUIET_MS) = word(2);
    if (n == 4) SysReg(SR_PACKET_TIMEOUT_MS) = word(2);
  }
  if (n == 6 && word(4) >= 500) SysReg(SR_PACKET_TIMEOUT_MS) = word(4);
  Cmd_RestartBaudTimer(Cmd_TimeoutMs(136, 9000));
}

void set_comm_lock() {
  uint8_t flag = CmdBuf.data[1];
  if (flag == 0) NetIoConfig();
  do_comm_lock();
  // A release ends a series of tables sent under the lock: it is saved
  // before the tool hears back, so an answered series survives a cut, and
  // one the flash did not take is refused.
  if (flag == 0) CmdPanel(1, 0);
  Cmd_Reply(flag == 0 && Cmd_DownloadNotStored() ? CMD_REFUSED : CMD_ACK);
  endCommand();
}

void dorix_can_talkthrough_cmd() {
  uint32_t count = CmdBuf.length - 2u;  // the server checked 2 bytes at least
  // A host that reaches this controller over CAN talks through its CANopen
  // node: opening the talk-through would silence that node, this answer and
  // every later packet of the host with it.
  if (CmdBuf.data[1] == 1 && Vcomm_Mode == 2) {
    Cmd_Reply(CMD_CHECK_ERROR);
    endCommand();
    return;
  }
  Cmd_Reply(CAN_TalkthruCMD(CmdBuf.data[1], CmdBuf.data + 2, count) ? CMD_ACK : CMD_CHECK_ERROR);
  endCommand();
}

void dorix_can_talkthrough_rx_can_packet_cmd() {
  uint8_t out[1 + 14 * 4 + 8] = {};
  int n = CAN_TalkthruRX(CmdBuf.data[1], out);
  if (n == 0) return;  // still waiting: called again on the next pass
  if (n < 0 || n > 1 + 14 * 4) n = 1 + 14 * 4;
  replyPacket(out, static_cast<uint16_t>(n));
  endCommand();
}

void t5_debug_switch() {
  uint8_t host = Vcomm_Mode == 2 ? CMD_HOST_CAN : CmdHost;
  // Without an IEC application no workbench server runs: a serial or USB link
  // handed over would never come back.
  if ((host == CMD_HOST_SERIAL || host == CMD_HOST_USB) && !Corvane_RuntimeOn()) {
    Cmd_Reply(CMD_REFUSED);
    endCommand();
    return;
  }
  Cmd_Reply(CMD_ACK);
  if (host == CMD_HOST_SERIAL || host == CMD_HOST_USB) {
    Timer_Stop(CmdBaudTimer);
    if (host == CMD_HOST_SERIAL) {
      if (VcommDrv* d = Cmd_ProgPort())
        d->settings[5] = static_cast<uint8_t>((d->settings[5] & 0xF0u) | 6u);
    }
    is_t5protocol = 1;
    T5_Connect_Serial();
  } else if (host == CMD_HOST_ETHERNET) {
    T5_Connect_Ethernet();
  }
  endCommand();
}

// ---- Registers -------------------------------------------------------------------

void get_plc_reg() {
  PlcRegAddr a;
  int at;
  // Answered before the store runs: its result has no way back.
  if (!registerRequest(&a, &at, [] { t5_reg_store_backup(); })) return;
  uint32_t bits = CmdBuf.data[1];
  uint8_t* p = PlcReg_Ptr(a, bits);
  if (!p) {
    Cmd_Reply(CMD_CHECK_ERROR);
    endCommand();
    return;
  }
  uint8_t out[32] = {};
  uint16_t n;
  if (bits == 1) {
    PlcReg_Get(out, a, 1);
    n = 1;
  } else {
    n = static_cast<uint16_t>(bits / 8);
    if (iecForm(a)) {
      if (!PlcReg_Get(out, a, bits)) {
        Cmd_Reply(CMD_CHECK_ERROR);
        endCommand();
        return;
      }
    } else {
      std::memcpy(out, p, n);
    }
    if (a == SR_ADDR(SR_MODE) && OLPMode && n > 0) {
      out[0] = 3;
      if (n > 1) out[1] = 0;
    }
  }
  replyPacket(out, n);
  endCommand();
}

void set_plc_reg() {
  PlcRegAddr a;
  int at;
  if (!registerRequest(&a, &at, t5_reg_load_backup)) return;
  uint32_t bits = CmdBuf.data[1];
  uint32_t need = bits == 0 ? 0 : bits == 1 ? 1 : bits / 8;
  if (CmdBuf.length < at + need) {
    do_default();
    return;
  }
  endCommand();
  // A reset or a network restart follows these writes: answer first.
  const bool answerFirst = a == SR_ADDR(SR_PORT_SETUP) || a == SR_ADDR(SR_NET_RATE);
  if (answerFirst) Cmd_Reply(CMD_ACK);
  if (bits == 0) PlcRegClear();
  else PlcReg_Set(a, CmdBuf.data + at, bits);
  if (!answerFirst) Cmd_Reply(CMD_ACK);
}

// ---- Datagrams ---------------------------------------------------------------------

uint8_t Datagram_Create(uint8_t maxAge, uint16_t owner, const uint16_t* words, int count) {
  if (count < 1 || count > DG_REGISTERS) return 255;
  // The escape word needs the upper half after it.
  int escape = -1;
  for (int i = 0; i < count; ++i) {
    if (words[i] == 0) {
      escape = i;
      break;
    }
  }
  if (escape == count - 1) return 255;
  int registers = escape < 0 ? count : count - 2;
  if (registers < 1) return 255;
  int index = -1;
  for (int i = 0; i < DG_ENTRIES; ++i) {
    if (!DgDefTable[i].used) {
      index = i;
      break;
    }
  }
  if (index < 0) return 255;
  DgDef& e = DgDefTable[index];
  e = DgDef{};
  e.used = 1;
  e.maxAge = maxAge;
  e.owner = owner;
  e.count = static_cast<uint8_t>(registers);
  uint32_t upper = 0;
  int k = 0;
  for (int i = 0; i < count; ++i) {
    if (i == escape) {
      upper = static_cast<uint32_t>(words[i + 1]) << 16;
      ++i;
      continue;
    }
    e.registers[k++] = upper | words[i];
  }
  return static_cast<uint8_t>(index);
}

uint8_t Datagram_Delete(uint8_t index, uint16_t owner) {
  if (index == 255) {
    for (DgDef& e : DgDefTable) e.used = 0;
    return 0;
  }
  if (index >= DG_ENTRIES || DgDefTable[index].owner != owner) return 255;
  DgDefTable[index].used = 0;
  return index;
}

uint8_t Datagram_Read(uint8_t index, uint16_t owner, uint16_t* output) {
  if (index >= DG_ENTRIES) return 255;
  DgDef& e = DgDefTable[index];
  if (!e.used || e.owner != owner) return 255;
  for (int i = 0; i < e.count; ++i) {
    PlcRegAddr a;
    uint8_t v[2];
    if (!registerAddress(e.registers[i], &a) || !PlcReg_Get(v, a, 16)) return 255;
    output[i] = UTIL_GetWord(v);
  }
  e.age = 0;
  return e.count;
}

uint8_t Datagram_Write(uint8_t index, uint16_t owner, const uint16_t* values, int count) {
  if (index >= DG_ENTRIES) return 255;
  DgDef& e = DgDefTable[index];
  if (!e.used || e.owner != owner || count != e.count) return 255;
  for (int i = 0; i < count; ++i) {
    PlcRegAddr a;
    uint8_t v[2];
    UTIL_PutWord(v, values[i]);
    if (!registerAddress(e.registers[i], &a) || !PlcReg_Set(a, v, 16)) return 255;
  }
  e.age = 0;
  return index;
}

void Datagram_Check() {
  uint32_t now = FPGA_GetFrt();
  if (!g_dgStarted) {
    g_dgStarted = true;
    g_dgTime = now;
    return;
  }
  // Ages count 100-ms steps of the clock, however far apart the passes are.
  const uint32_t steps = (now - g_dgTime) / 1000u;
  if (steps == 0) return;
  g_dgTime += steps * 1000u;
  for (DgDef& e : DgDefTable) {
    if (!e.used || e.maxAge == 0) continue;
    // Freed when its age reaches the maximum (a used entry's age stays below it).
    if (e.age + steps >= e.maxAge) {
      e.age = e.maxAge;
      e.used = 0;
    } else {
      e.age = static_cast<uint8_t>(e.age + steps);
    }
  }
}

void cmd_datagram_delete() {
  Cmd_Reply(Datagram_Delete(CmdBuf.data[1], word(2)) == 255 ? CMD_REFUSED : CMD_ACK);
  endCommand();
}

void cmd_datagram_create() {
  uint8_t index = 255;
  if (CmdBuf.length >= 4) {
    uint16_t words[CMD_DATA_SIZE / 2];
    int n = (CmdBuf.length - 4) / 2;
    for (int i = 0; i < n; ++i) words[i] = word(4 + 2 * i);
    index = Datagram_Create(CmdBuf.data[1], word(2), words, n);
  }
  replyByteValue(index);
  endCommand();
}

void cmd_datagram_write() {
  uint16_t values[CMD_DATA_SIZE / 2];
  int n = (CmdBuf.length - 4) / 2;
  for (int i = 0; i < n; ++i) values[i] = word(4 + 2 * i);
  Cmd_Reply(Datagram_Write(CmdBuf.data[1], word(2), values, n) == 255 ? CMD_REFUSED : CMD_ACK);
  endCommand();
}

void cmd_datagram_read() {
  uint16_t values[DG_REGISTERS];
  uint8_t n = Datagram_Read(CmdBuf.data[1], word(2), values);
  if (n == 255) {
    Cmd_Reply(CMD_REFUSED);
  } else {
    uint8_t out[2 * DG_REGISTERS];
    for (int i = 0; i < n; ++i) UTIL_PutWord(out + 2 * i, values[i]);
    replyPacket(out, static_cast<uint16_t>(2 * n));
  }
  endCommand();
}

void CmdRegister_ResetState() {
  Datagram_Delete(255, 0);
  for (DgDef& e : DgDefTable) e = DgDef{};
  g_dgStarted = false;
  g_dgTime = 0;
}
