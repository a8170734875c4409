// PLC scan and run modes.
#include "core/run/plc_scan.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "comm/canopen.h"
#include "comm/net_start.h"
#include "comm/ocb.h"
#include "comm/pmgr.h"
#include "comm/talk.h"
#include "core/base/bytes.h"
#include "core/protocol/cmd.h"
#include "core/protocol/cmd_download.h"
#include "core/regs/plc_reg.h"
#include "core/run/main_loop.h"
#include "core/services/rtc.h"
#include "core/services/timer.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "core/tables/program_image.h"
#include "core/tables/reg_image.h"
#include "data/cfm.h"
#include "data/scan_services.h"
#include "devices/can.h"
#include "devices/io_api.h"
#include "devices/io_driver.h"
#include "devices/io_link.h"
#include "devices/vcomm.h"
#include "iec/corvane.h"
#include "ladder/lad_decode.h"
#include "ladder/ladder.h"
#include "net/enet.h"
#include "platform/plat_log.h"
#include "platform/platform.h"

IoSlotCfg io_cfg[4];
uint8_t dup_id_test;
uint32_t scan_total;

namespace {

// Time-base toggles and scan timing.
bool g_primed = false;
uint16_t g_start5ms, g_start50ms, g_start500ms, g_prevT;
uint16_t g_statStart;
// Set from the second SetPlcMode call on (the first one restores the saved mode).
bool g_firstRun = false;
// The I/O modules are identified once.
bool g_ioIdentified = false;
int g_ioInitBits = 0;

// Register images of the local I/O (byte ranges in the register file).
constexpr uint32_t kDiFirst = 2 * REGW_DISCRETE_IN, kDiEnd = 2 * 576;
constexpr uint32_t kDqFirst = 2 * REGW_DISCRETE_OUT, kDqEnd = 2 * 704;
constexpr uint32_t kAiFirst = 2 * REGW_ANALOG_IN, kAiEnd = 2 * 1472;
constexpr uint32_t kAqFirst = 2 * REGW_ANALOG_OUT, kAqEnd = 2 * 1984;

constexpr uint16_t kFieldbusSlave = 0x9F0F;
constexpr uint16_t kEmptySlot = 0x00FF;
constexpr uint16_t kOlpControlReplaceDone = 0x100;


uint32_t roundUp8(uint32_t n) { return (n + 7u) & ~7u; }

void mirrorLadder() {
  SysRegSetDword(SR_LADDER_LEN, NvHdr_Length(ladder_bl));
  SysReg(SR_LADDER_CRC) = NvHdr_Crc(ladder_bl);
}

bool isCellular(uint16_t id) {
  switch (id) {
    case 0xDF0F: case 0xBF0F: case 0x6F0F: case 0xEF0F:
    case 0x6E0F: case 0xEE0F: case 0xAF0F: case 0xAE0F:
      return true;
    default:
      return false;
  }
}

// ---- time base ----

void toggleBit(int n) { SysBitSet(n, !SysBit(n)); }

void timeBase(uint16_t t) {
  if (!g_primed) {
    g_primed = true;
    SysBitSet(SB_TOGGLE_5MS, true);
    SysBitSet(SB_TOGGLE_50MS, true);
    SysBitSet(SB_TOGGLE_500MS, true);
    g_start5ms = g_start50ms = g_start500ms = t;
  } else {
    uint16_t s = static_cast<uint16_t>(t - g_prevT);
    if (static_cast<uint16_t>(t - g_start5ms) >= 50) {
      toggleBit(3);
      g_start5ms = s >= 50 ? t : static_cast<uint16_t>(g_start5ms + 50);
    }
    if (static_cast<uint16_t>(t - g_start50ms) >= 500) {
      toggleBit(4);
      g_start50ms = s >= 500 ? t : static_cast<uint16_t>(g_start50ms + 500);
    }
    if (static_cast<uint16_t>(t - g_start500ms) >= 5000) {
      toggleBit(5);
      g_start500ms = static_cast<uint16_t>(g_start500ms + 5000);
    }
  }
  g_prevT = t;
}

// ---- clock ----

bool g_hostClockPending = false;  // the host clock follows a user's clock set

// The clock registers 44-50 are the scan's clock record: read into them, and a
// local time recomputed after a time-zone change or a UTC set lands in them in
// the same scan. A clock that cannot be read leaves them as they are.
void clockScan() {
  RtcRecord local;
  std::memcpy(&local, &SysReg(SR_CLOCK), sizeof local);
  RtcGet(&local);
  UtcUpdate(nullptr);
  int16_t tz = static_cast<int16_t>(plc_reg[REGW_TIMEZONE]);
  int dst = (plc_reg[REGW_DST] & 0xFFu) != 0;
  if (tz != timezoneValue) {
    Rtc_SetTimezone(tz);
    // A local set of this scan is the time in the new zone: UTC follows
    // from it below, rather than the clock from the UTC before the set.
    if (!RtcUpdated) SyncRtcWithUtc(&local, Rtc_UtcWords(), tz, dst);
    UtcUpdated = 0;
  } else if (UtcUpdated) {
    UtcUpdated = 0;
    SyncRtcWithUtc(&local, Rtc_UtcWords(), tz, dst);
  }
  if (RtcUpdated) {
    RtcUpdated = 0;
    SyncUtcWithRtc(&local, Rtc_UtcWords(), tz, dst);
  }
  // A user's set moves the system time once no programming command runs: a
  // set made while one runs is held until it ends.
  if (NTP_UserModifiedTime && CmdRun == 255) {
    g_hostClockPending = true;
    NTP_UserModifiedTime = 0;
  }
  std::memcpy(&SysReg(SR_CLOCK), &local, sizeof local);
  // Setting the host clock is a host call: never inside the time slice.
  if (g_hostClockPending && !Sliced) {
    g_hostClockPending = false;
    uint32_t utc[2];
    if (UtcGet(Rtc_UtcWords(), utc)) {
      struct timeval tv = {static_cast<time_t>(utc[0]), 0};
      PLAT_SetTimeOfDay(&tv);
    }
  }
}

// ---- local I/O ----

// Station value of the fieldbus-slave module: a constant below 1025, else the
// 16-bit register the record names.
uint32_t stationValue(const UTIL_Record& rec, bool lowByteOnly) {
  uint32_t v = rec.dword(0);
  if (v < 1025) return v;
  uint16_t w = 0;
  if (!PlcReg_Get(&w, v, 16)) return 0;
  return lowByteOnly ? (w & 0xFFu) : w;
}

bool fieldbusSlot(int slot) { return IoIdList[slot] == kFieldbusSlave && io_cfg[slot].cfg; }

// The slot's downloaded record, read through its bounds.
UTIL_Record slotRecord(const IoSlotCfg& c) { return UTIL_Record{c.cfg, c.cfgLen}; }

// Offset of the fieldbus-slave module's analogue block behind its discrete bits.
int fieldbusAnalogOffset(uint32_t discreteBits) {
  return static_cast<int>((((discreteBits / 8 + 1) / 2 + 8) * 2) & 0xFFu);
}

// Moves the slot images of all three slots in one direction. Each normal slot
// continues directly after the previous one; the images never leave their area.
void exchange(bool inputs) {
  uint32_t d = inputs ? kDiFirst : kDqFirst, dEnd = inputs ? kDiEnd : kDqEnd;
  uint32_t a = inputs ? kAiFirst : kAqFirst, aEnd = inputs ? kAiEnd : kAqEnd;
  uint8_t* regs = PlcRegBytes();
  for (int slot = 0; slot < IO_SLOTS; ++slot) {
    const IoSlotCfg& c = io_cfg[slot];
    if (fieldbusSlot(slot)) {
      const UTIL_Record rec = slotRecord(c);
      uint32_t v = stationValue(rec, false);
      if (v < 1 || v > 125) continue;
      uint32_t bits = roundUp8(rec.dword(inputs ? 8 : 16));
      uint32_t words = rec.dword(inputs ? 24 : 32);
      // The images are register links: only a run that holds them whole is
      // used. Discrete images in IEC BOOL variables go through packed bytes.
      uint32_t dl = rec.dword(inputs ? 4 : 12);
      uint8_t packed[256];
      uint8_t* bools = bits && bits <= 8 * sizeof packed ? io_link_bools(dl, bits) : nullptr;
      uint8_t* dp = bools ? packed : (bits && !io_link_is_bools(dl) ? io_link_ptr(dl, bits / 8) : nullptr);
      if (bools) Corvane_Byte_To_Bit(bools, packed, static_cast<int>(bits));
      uint8_t* ap = words ? io_link_ptr(rec.dword(inputs ? 20 : 28), words * 2) : nullptr;
      if (dp) {
        if (inputs) IoGetIs(dp, slot, 128, static_cast<int>(bits));
        else IoPutQs(dp, slot, 128, static_cast<int>(bits));
        if (bools && inputs) Corvane_Bit_To_Byte(packed, bools, static_cast<int>(bits));
      }
      if (ap) {
        int off = fieldbusAnalogOffset(bits);
        if (inputs) IoGetAIs(ap, slot, off, static_cast<int>(words));
        else IoPutAQs(ap, slot, off, static_cast<int>(words));
      }
      continue;
    }
    uint32_t bits = roundUp8(inputs ? c.di : c.dq);
    uint32_t words = inputs ? c.ai : c.aq;
    if (bits && d + bits / 8 <= dEnd) {
      if (inputs) IoGetIs(regs + d, slot, 0, static_cast<int>(bits));
      else IoPutQs(regs + d, slot, 0, static_cast<int>(bits));
      d += bits / 8;
    }
    if (words && a + 2 * words <= aEnd) {
      if (inputs) IoGetAIs(regs + a, slot, 0, static_cast<int>(words));
      else IoPutAQs(regs + a, slot, 0, static_cast<int>(words));
      a += 2 * words;
    }
  }
}

// Force entries: counts, then 6-byte {word, AND mask, OR mask}, inputs first.
constexpr uint32_t kForceMax = (NV_FORCE_SIZE - 4) / 6;

void applyForces(bool inputs) {
  uint32_t nIn = UTIL_GetWord(io_force), nOut = UTIL_GetWord(io_force + 2);
  if (nIn > kForceMax) nIn = kForceMax;
  if (nOut > kForceMax - nIn) nOut = kForceMax - nIn;
  uint32_t first = inputs ? 0 : nIn, count = inputs ? nIn : nOut;
  for (uint32_t i = first; i < first + count; ++i) {
    const uint8_t* e = io_force + 4 + 6 * i;
    uint16_t word = UTIL_GetWord(e);
    if (word >= PLC_REG_WORDS) continue;
    plc_reg[word] = static_cast<uint16_t>((plc_reg[word] & UTIL_GetWord(e + 2)) | UTIL_GetWord(e + 4));
  }
}

// ---- on-line programming ----

uint16_t& olpControl() { return plc_reg[REGW_OLP_CONTROL]; }

bool isCorvaneAppBlock(const uint8_t* body) {
  return UTIL_GetWord(body) == 0x4A && std::memcmp(body + 4, "XTI", 4) == 0;
}

// Reads a whole file of the device into *out (*present false and nothing read
// when there is none); false when it cannot be read or holds more than limit bytes.
bool readWhole(const char* path, uint64_t limit, std::vector<uint8_t>* out, bool* present) {
  *present = false;
  int fd = PLAT_Open(path, O_RDONLY);
  if (fd < 0) return true;
  *present = true;
  struct stat st;
  bool ok = PLAT_Fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) <= limit;
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    ok = PLAT_ReadAll(fd, out->data(), out->size()) == static_cast<ssize_t>(out->size());
  }
  PLAT_Close(fd);
  return ok;
}

// IEC on-line change: the update file's code, then the on-line body without its
// four bytes at the split, replace the ladder body behind its 16-byte block
// head. A change that does not fit, or whose files cannot be written, is
// refused and leaves the tables and files as they were.
bool installIecOnline() {
  uint32_t olpLen = NvHdr_Length(ladder_olp);
  const uint8_t* olpBody = ladder_olp + NV_HDR;
  if (olpLen < OLP_IEC_SPLIT + 4 || olpLen > NV_OLP_SIZE - NV_HDR) return false;
  // Ladder body: 16-byte block head, the code, the on-line body less 4 bytes,
  // no longer than the start-up check keeps (a longer one would be reset,
  // with the whole application, at the next start).
  if (uint64_t{olpLen} + 12 > NV_LADDER_BOUND) return false;
  std::vector<uint8_t> code;
  bool present = false;
  if (!readWhole("/mnt/cfg/t5.upd", NV_LADDER_BOUND - 12 - olpLen, &code, &present)) return false;
  uint32_t l = static_cast<uint32_t>(code.size());
  uint32_t newLen = olpLen + 12 + l;
  // t5.cod follows the code block: the update's code, or emptied without one.
  if (!PLAT_WriteFileAtomic("/mnt/cfg/t5.cod", code.data(), code.size(), 0600)) {
    PLAT_LogLimited("ladder", "On-line change refused: t5.cod cannot be written");
    return false;
  }
  uint8_t olpHead[NV_HDR], olpSplit[4];
  std::memcpy(olpHead, ladder_olp, NV_HDR);
  std::memcpy(olpSplit, ladder_olp + NV_HDR + OLP_IEC_SPLIT, 4);

  uint8_t* codeArea = ladder + 16;
  if (l) std::memcpy(codeArea, code.data(), l);  // no update file: no code
  std::memcpy(codeArea + l, olpBody, OLP_IEC_SPLIT);
  std::memcpy(codeArea + l + OLP_IEC_SPLIT, olpBody + OLP_IEC_SPLIT + 4, olpLen - OLP_IEC_SPLIT - 4);
  UTIL_PutWord(ladder_olp + NV_HDR + OLP_IEC_SPLIT, 1);
  NvHdr_Set(ladder_olp, crc16(olpBody, olpLen), olpLen);

  CorvaneI0_VarLoc = codeArea + l;
  UTIL_PutDword(ladder + 8, l);
  NvHdr_Set(ladder_bl, crc16(ladder, newLen), newLen);
  LadDecode_Install();
  if (!T5SaveLadderPgm()) {
    // The flash still holds the old program whole: take it back, with its
    // code file, and the on-line table as it was.
    PLAT_LogLimited("ladder", "On-line change refused: the ladder program cannot be saved");
    std::memcpy(ladder_olp, olpHead, NV_HDR);
    std::memcpy(ladder_olp + NV_HDR + OLP_IEC_SPLIT, olpSplit, 4);
    LoadLadder();
    mirrorLadder();
    return false;
  }
  mirrorLadder();
  OLPMode = 0;
  olpControl() &= 0xFF00;
  return true;
}

// The on-line table whole (header and body) over the ladder table.
bool installLadderOnline() {
  uint64_t size = uint64_t{NvHdr_Length(ladder_olp)} + NV_HDR;
  if (size > NV_HDR + NV_LADDER_BOUND || size > NV_OLP_SIZE) return false;
  std::memcpy(ladder_bl, ladder_olp, static_cast<size_t>(size));
  nv_get_features();  // its feature word, operand mode and decoded form
  Talk_ProgramChanged();
  mirrorLadder();
  return true;
}

bool g_reloadPending = false;  // a ladder error asked for the flash copy back
bool g_modeSavePending = false;  // a mode change inside the slice awaits its save

// File work the time slice left for the next scan outside it.
void pendingFileWork() {
  if (g_reloadPending) {
    g_reloadPending = false;
    LoadLadder();
    mirrorLadder();
  }
  if (g_modeSavePending) {
    g_modeSavePending = false;
    AutoSaveRegisters();
  }
}

// On-line changes read, write and load files: their steps wait for a scan
// outside the time slice.
void onlineProgramming() {
  if (Sliced) return;
  uint16_t& cw = olpControl();
  if (OLPMode == 0) {
    if ((cw & 0x01) && (cw & 0x04)) {
      SaveLadder();
      cw &= 0xFF00;
    }
    return;
  }
  if (OLPMode != 1 || !(cw & 0x01)) return;
  if (cw & 0x02) {
    if (cw & 0x10) {
      cw &= static_cast<uint16_t>(~0x12u);
    } else if (cw & 0x08) {
      cw = static_cast<uint16_t>((cw & ~0x08u) | 0x14u);
      bool ok = true;
      if (!Corvane_RuntimeOn()) ok = installLadderOnline();
      else if (isCorvaneAppBlock(ladder)) ok = installIecOnline();
      if (!ok) cw = kOlpControlReplaceDone;
    } else {
      cw |= 0x08;
    }
  } else if (cw & 0x20) {
    if (cw & 0x10) {
      cw = 0;
    } else if (cw & 0x08) {
      cw = static_cast<uint16_t>((cw & ~0x0Cu) | 0x10u);
      LoadLadder();
      mirrorLadder();
    } else {
      cw |= 0x08;
    }
  }
}

// Says why the status bits keep the controller in mode 0.
void logModeRefused(uint8_t mode) {
  const uint16_t st = SysReg(SR_STATUS);
  char why[160] = "";
  if (st & PLC_ST_LADDER_ERROR)
    std::snprintf(why + std::strlen(why), sizeof why - std::strlen(why), ", ladder error at program position %u",
                  static_cast<unsigned>(SysRegDword(SR_FAULT_TOKEN)));
  if (st & PLC_ST_USER_PROGRAM)
    std::snprintf(why + std::strlen(why), sizeof why - std::strlen(why), ", no valid application");
  if (st & (PLC_ST_BOOT_FLASH | PLC_ST_ENGINE_FLASH | PLC_ST_STATIC_RAM | PLC_ST_RESERVED_800))
    std::snprintf(why + std::strlen(why), sizeof why - std::strlen(why), ", memory self-test failed");
  PLAT_LogLimited("ladder", "mode %u refused, the mode stays 0: status %04X%s (a new download clears it)", mode, st,
                  why);
}

void ladderError(int position) {
  if (OLPMode == 0) {
    PLAT_Log("ladder", "ladder error at program position %d (system registers 53-54): the scan stops, mode %u to 0",
             position, SysReg(SR_MODE));
    SysRegSetDword(SR_FAULT_TOKEN, static_cast<uint32_t>(position));
    SysReg(SR_STATUS) |= PLC_ST_LADDER_ERROR;
    SetPlcMode(0);
    return;
  }
  if (olpControl() & 0x04) {
    if (Sliced) g_reloadPending = true;
    else LoadLadder();
  }
  olpControl() = kOlpControlReplaceDone;
  mirrorLadder();
}

void startModules() {
  IoMessage m = {};
  for (uint8_t slot = 0; slot < 2; ++slot) {
    std::memset(&m, 0, sizeof m);
    m.type = 14;
    m.slot = slot;
    io_driver(&m);
  }
}

// Entering idle cancels the media copy and delete workers: only their own child
// processes are signalled.
void cancelMediaWorkers() {
  if (RmCopyOpsThreadId) {
    PLAT_SignalChildren(PLAT_CHILD_MEDIA_COPY, SIGTERM);
    CopyRet = -4;
    RmCopyOpsThreadId = 0;
    std::memset(RmBlockDataCopy, 0, sizeof RmBlockDataCopy);
  }
  if (RmDeleteOpsThreadId || RmDelFromObjOpsThreadId || RmDelAllOpsThreadId) {
    PLAT_SignalChildren(PLAT_CHILD_MEDIA_DELETE, SIGTERM);
    DeleteRet = -4;
    if (RmDeleteOpsThreadId) std::memset(RmBlockDataDelete, 0, sizeof RmBlockDataDelete);
    RmDeleteOpsThreadId = 0;
    RmDelFromObjOpsThreadId = 0;
    RmDelAllOpsThreadId = 0;
  }
}

}  // namespace

void PlcScan() {
  // A scan is never interrupted by the slice's own scan (the ladder
  // interpreter is not re-entrant): a slice that arrives meanwhile waits.
  PLAT_NoSlice noSlice;
  if (!Sliced) pendingFileWork();
  uint16_t t = static_cast<uint16_t>(FPGA_GetFrt());
  if (SysBit(SB_SUSPENDED_SCAN)) CorvaneS9 = 1;
  timeBase(t);
  clockScan();
  if (!dup_id_test) CANOpenRxMsg();
  if (isCellular(IoIdList[1])) EtnEmailScan(0);
  if (PlcReg_IecBound()) {
    CorvaneUpdateWordSRRegs();
    CorvaneUpdateBitSysRegs();
  }

  // An IEC on-line change taken while the controller is idle is stored as in
  // run mode: leaving mode 0 starts the application again from the stored
  // code, which would otherwise still be the code from before the change.
  if (SysReg(SR_MODE) == PLC_MODE_IDLE && OLPMode == 1 && (olpControl() & 0x03) == 0x03 && Corvane_RuntimeOn())
    onlineProgramming();

  if (SysReg(SR_MODE) != PLC_MODE_IDLE) {
    if (SysBit(SB_IO_CONFIG_OK)) exchange(true);
    if (SysBit(SB_FORCING_ENABLED)) applyForces(true);
    if (PlcReg_IecBound()) {
      CorvaneUpdateBitInputRegs();
      CorvaneUpdateWordInputRegs();
    }
    uint16_t mode = SysReg(SR_MODE);
    if (mode == PLC_MODE_RUN || mode == PLC_MODE_RUN_ANY) {
      if (!SysBit(SB_FIRST_SCAN) && !SysBit(SB_RESUMED_SCAN)) {
        uint16_t e = static_cast<uint16_t>(t - g_statStart);
        if (scan_total == 0) {
          scan_total = 16u * e;
          SysReg(SR_SCAN_AVG) = e;
        } else {
          scan_total = scan_total - SysReg(SR_SCAN_AVG) + e;
          SysReg(SR_SCAN_AVG) = static_cast<uint16_t>(scan_total / 16);
        }
        if (e < SysReg(SR_SCAN_MIN)) SysReg(SR_SCAN_MIN) = e;
        if (e > SysReg(SR_SCAN_MAX)) SysReg(SR_SCAN_MAX) = e;
      }
      g_statStart = t;
      onlineProgramming();
      // A ladder table half-way through its download is neither the old
      // program nor the new one. Its download stops the controller, but a
      // run mode set meanwhile (a write of system register 5 from another
      // link) must not run it either: the logic waits until the table is
      // whole or the download is abandoned.
      if (!Cmd_LadderRewriting()) {
        int r = LogicUpdate(ladder);
        if (r != -1) ladderError(r);
      }
    }
    if (SysReg(SR_MODE) != PLC_MODE_IDLE) {
      if (SysBit(SB_FORCING_ENABLED)) applyForces(false);
      if (SysBit(SB_IO_CONFIG_OK)) {
        exchange(false);
        for (int slot = 0; slot < IO_SLOTS; ++slot)
          if (IoIdList[slot] != kEmptySlot) IoService(slot);
      }
      if (PlcReg_IecBound()) {
        CorvaneUpdateBitOutputRegs();
        CorvaneUpdateWordOutputRegs();
      }
      PMGR_Scan();
      SMS_Scanner();
      LOG_Update();
      REPORT_Scanner();
      AlarmLogToCF_Scanner();
      DLOG_Update();
    }
  }
  CANOpenTxMsg();
  Etn_UpdateStatus();
}

void SetPlcMode(uint8_t mode) {
  if ((SysReg(SR_STATUS) & PLC_ST_MODE_BLOCK) && mode != PLC_MODE_RUN_ANY) {
    if (mode != PLC_MODE_IDLE) logModeRefused(mode);
    mode = PLC_MODE_IDLE;
  }
  if (mode > 4) {
    g_firstRun = true;
    return;
  }
  uint16_t old = SysReg(SR_MODE);
  if (mode == old) {
    g_firstRun = true;
    return;
  }
  // Leaving mode 0 starts the IEC application again, before anything else
  // starts: one the runtime refuses reports the user-program fault, and the
  // controller stays in mode 0.
  if (old == 0 && Corvane_RuntimeOn()) {
    CorvaneStop();
    CorvaneFirstRun = 0;
    CorvaneStart();
    if ((SysReg(SR_STATUS) & PLC_ST_MODE_BLOCK) && mode != PLC_MODE_RUN_ANY) {
      logModeRefused(mode);
      g_firstRun = true;
      return;
    }
  }
  if (mode != 2) OLPMode = 0;
  if (old == 0) {
    PMGR_Start();
    SMS_Start();
    LOG_Start();
    REPORT_Start();
    AlarmLogToCF_Start();
  }
  // The image is saved after the services started: the data logger keeps
  // the checksum of the table it set up in the system registers, and a stop
  // without a save must not find the table "changed" and make its files anew.
  if (g_firstRun) {
    if (Sliced) {
      // No file work inside the time slice: the next scan outside it saves
      // the registers, with the new mode by then in register 5.
      g_modeSavePending = true;
    } else {
      SysReg(SR_MODE) = mode;
      AutoSaveRegisters();
      SysReg(SR_MODE) = old;
    }
  }
  if (mode == 0) {
    IoStop();
    PMGR_Stop();
    SMS_Stop();
    LOG_Stop();
    REPORT_Stop();
    AlarmLogToCF_Stop();
    if (PlcReg_IecBound()) iVmAlive = 3;
    cancelMediaWorkers();
  }
  if (mode == 2 || mode == 3) {
    if (old == 4) {
      SysBitSet(SB_RESUMED_SCAN, true);
      SysReg(SR_SCAN_MIN) = 0xFFFF;
      SysReg(SR_SCAN_MAX) = 0;
      SysReg(SR_SCAN_AVG) = 0;
      scan_total = 0;
    } else {
      IoStart();
    }
  }
  if ((old == 4 && mode <= 1) || ((old == 2 || old == 3) && mode <= 3)) {
    SysReg(SR_SCAN_AVG) = 0;
    scan_total = 0;
    for (int port = 0; port < VCOMM_PORTS; ++port) {
      if (TalkOpened(port) && Vcomm_Drv[port].Open) Vcomm_Drv[port].Open(port, dorix_mode);
      TalkClosed(port);
    }
    Cmd_Override = 0;
  }
  SysReg(SR_MODE) = mode;
  g_firstRun = true;
}

void IoStart() {
  PlcTmpClear();
  PlcOldInit();
  scan_total = 0;
  SysReg(SR_SCAN_MIN) = 0xFFFF;
  SysBitSet(SB_FIRST_SCAN, true);
  SysReg(SR_SCAN_MAX) = 0;
  SysReg(SR_SCAN_AVG) = 0;
  startModules();
}

int IoConfig() {
  if (!g_ioIdentified) {
    g_ioIdentified = true;
    get_io_info(IoIdList);
    g_ioInitBits = IoInit(IoIdList, 3);
  }
  // Compatibility of the family members: rows present variant, columns expected.
  static const uint8_t kCompat[4][4] = {{1, 0, 1, 1}, {0, 1, 0, 0}, {0, 0, 1, 1}, {0, 0, 1, 1}};
  auto family = [](uint16_t id) { return (id & 0xF9FFu) == 0xF800u; };
  auto variant = [](uint16_t id) { return (id >> 9) & 3u; };

  int mismatch = 0;
  uint8_t status[IO_SLOTS];
  uint32_t len = NvHdr_Length(io_config_bl);
  if (len > NV_IOCONFIG_SIZE - NV_HDR) len = 0;
  const uint8_t* body = io_config_bl + NV_HDR;
  uint32_t pos = 0;
  for (int slot = 0; slot < IO_SLOTS; ++slot) {
    io_cfg[slot].cfg = nullptr;
    io_cfg[slot].cfgLen = 0;
    // A list that ends early (or is cut short) leaves the rest expected empty.
    uint16_t entry = 0xFFFF, n = 0;
    if (pos + 4 <= len) {
      entry = UTIL_GetWord(body + pos);
      n = UTIL_GetWord(body + pos + 2);
    }
    uint16_t expected = entry == 0xFFFF ? kEmptySlot : entry;
    uint16_t present = IoIdList[slot];
    bool match = expected == present ||
                 (family(expected) && family(present) && kCompat[variant(present)][variant(expected)]);
    if (match) {
      status[slot] = expected == kEmptySlot ? 1 : 2;
      if (status[slot] == 2 && n > 0 && pos + 4 + n <= len) {
        io_cfg[slot].cfg = body + pos + 4;
        io_cfg[slot].cfgLen = n;
      }
    } else {
      status[slot] = present == kEmptySlot ? 3 : expected == kEmptySlot ? 5 : 4;
      mismatch = 1;
    }
    if (entry != 0xFFFF) pos += 4 + ((n + 3u) & ~3u);
  }
  for (int slot = 0; slot < IO_SLOTS; ++slot) {
    if (g_ioInitBits & (1 << slot)) {
      status[slot] = 6;
      mismatch = 1;
    }
  }

  // A slot that is not configured shows a fixed character and name, no counts.
  auto fixedSlot = [](IoSlotCfg& c, char ch, const char* name, uint8_t present) {
    c.status = static_cast<uint8_t>(ch);
    std::memset(c.name, ' ', sizeof c.name);
    for (size_t i = 0; i < sizeof c.name && name[i]; ++i) c.name[i] = name[i];
    c.di = c.dq = c.ai = c.aq = 0;
    c.present = present;
  };
  for (int slot = 0; slot < IO_SLOTS; ++slot) {
    IoSlotCfg& c = io_cfg[slot];
    c.clock = &SysReg(SR_CLOCK);
    switch (status[slot]) {
      case 1:
        fixedSlot(c, ' ', "I/O: Empty ", 1);
        break;
      case 2:
        IoCfg(&c, slot);
        if (c.status != 0) {
          c.status = 'f';
          mismatch = 1;
        } else if (c.present == 0) {
          c.status = 'c';
          mismatch = 1;
        } else {
          c.status = ' ';
        }
        std::memcpy(c.name, "I/O: ", 5);
        if (IoIdList[slot] == kFieldbusSlave && c.cfg) {
          uint32_t v = stationValue(slotRecord(c), true);
          if (v >= 1 && v <= 125) {
            uint8_t b = static_cast<uint8_t>(v);
            write_io_eeprom(slot, 0xFC, &b, 1);
          } else {
            uint32_t statusReg = slotRecord(c).dword(36);
            if (statusReg != 0) {
              uint16_t fefe = 0xFEFE;
              PlcReg_Set(statusReg, &fefe, 16);
            }
          }
        }
        break;
      case 3:
        fixedSlot(c, '-', "I/O Missing", 0);
        break;
      case 4:
      case 5:
        // The module's own name behind the prefix.
        IoCfg(&c, slot);
        std::memcpy(c.name, "I/O: ", 5);
        c.status = status[slot] == 4 ? '?' : '+';
        c.di = c.dq = c.ai = c.aq = 0;
        c.present = 0;
        break;
      default:
        fixedSlot(c, '*', "Unsupported", 0);
        break;
    }
  }

  if (!mismatch) {
    SysReg(SR_STATUS) &= static_cast<uint16_t>(~PLC_ST_IO_CONFIG);
  } else {
    SysBitSet(SB_IO_CONFIG_OK, false);
    SysReg(SR_STATUS) |= PLC_ST_IO_CONFIG;
    IoStop();
  }

  // Slot summary: identity word and 21 bytes of the slot record per slot.
  for (int slot = 0; slot < 4; ++slot) {
    uint8_t* e = Cmd_SS_Info + 2 + 24 * slot;
    const IoSlotCfg& c = io_cfg[slot];
    UTIL_PutWord(e, slot < IO_SLOTS ? IoIdList[slot] : 0);
    e[2] = c.status;
    std::memcpy(e + 3, c.name, 11);
    UTIL_PutWord(e + 14, c.di);
    UTIL_PutWord(e + 16, c.dq);
    UTIL_PutWord(e + 18, c.ai);
    UTIL_PutWord(e + 20, c.aq);
    e[22] = c.present;
  }
  std::memcpy(&SysReg(SR_IO_SUMMARY), Cmd_SS_Info, CMD_SS_INFO_SIZE);
  return mismatch;
}

void PlcScan_ResetState() {
  g_reloadPending = false;
  g_modeSavePending = false;
  g_hostClockPending = false;
  OLPMode = 0;
  dup_id_test = 0;
  g_primed = false;
  g_statStart = 0;
  g_firstRun = false;
  scan_total = 0;
}

void Plc_StopRxHandler() { dup_id_test = 1; }
void Plc_ResumeRxHandler() { dup_id_test = 0; }
