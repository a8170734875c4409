// Download, upload and verify of the retained application tables over the
// programming protocol. One transfer at a time; each call handles at most one
// packet and leaves CmdRun set until the command ends.
#include <algorithm>
#include <cstring>

#include "comm/canopen.h"
#include "comm/pmgr.h"
#include "core/base/bytes.h"
#include "core/protocol/cmd.h"
#include "core/protocol/cmd_download.h"
#include "core/regs/plc_reg.h"
#include "core/run/main_loop.h"
#include "core/run/plc_scan.h"
#include "core/services/sys_services.h"
#include "core/services/timer.h"
#include "core/tables/crc.h"
#include "core/tables/mac_id.h"
#include "core/tables/nvram.h"
#include "core/tables/program_image.h"
#include "core/tables/reg_image.h"
#include "devices/io_api.h"
#include "hmi/pgm.h"
#include "net/enet.h"

uint8_t Cmd_SS_Info[CMD_SS_INFO_SIZE];
uint8_t CmdGrfxType;
uint8_t CmdNetIoConfigUpdated;

namespace {

constexpr uint8_t kTypes = 34;
constexpr uint32_t kWholeSet = 0xFFFFFFFFu;
constexpr uint32_t kSlot = NV_BMP_SLOT_SIZE;
constexpr uint32_t kStore = NV_BMP_SLOTS * NV_BMP_SLOT_SIZE;
constexpr uint32_t kMapEntries = NV_MAP_TOTAL;  // 512 bytes of slot entries
constexpr uint32_t kMaskBytes = 36;

// One retained table as the commands see it.
struct CmdFileInfo {
  uint8_t* data;      // body; null: every command refuses the type
  uint8_t* crc;       // 16-bit CRC word, start of the header
  uint8_t* length;    // 32-bit body length
  uint8_t crcReg;     // system register mirroring the CRC, 0 none
  uint8_t lenReg;     // first of the pair mirroring the length, 0 none
  uint16_t eraseKB;   // erase length in KB
  uint8_t erase;      // erase before loading
  uint32_t capacity;  // body bytes the area holds
  uint32_t keep = capacity;  // body bytes a download may bring: what the start-up check keeps
};

uint8_t* regBytes(uint32_t word) { return reinterpret_cast<uint8_t*>(&plc_reg[word]); }
uint8_t* sysRegBytes(int n) { return regBytes(127u + static_cast<uint32_t>(n)); }

CmdFileInfo table(uint8_t* block, uint32_t area, uint8_t crcReg, uint8_t lenReg, uint16_t kb,
                  uint8_t erase) {
  return {block + NV_HDR, block, block + 4, crcReg, lenReg, kb, erase, area - NV_HDR};
}

// A table whose area holds more than the start-up check keeps: a longer
// download would be taken and then reset, with the whole application, at the
// next start.
CmdFileInfo checked(CmdFileInfo row, uint32_t bound) {
  row.keep = std::min(row.capacity, bound);
  return row;
}

const CmdFileInfo& fileInfo(uint8_t type) {
  static const CmdFileInfo rows[kTypes] = {
      checked(table(ladder_bl, NV_LADDER_SIZE, 23, 11, 256, 1), NV_LADDER_BOUND),  // 0
      {},                                                                        // 1
      {regBytes(320), sysRegBytes(25), sysRegBytes(15), 0, 0, 0, 0, NV_FORCE_SIZE},  // 2
      {},                                                                        // 3
      {regBytes(REGW_SECURITY), sysRegBytes(28), sysRegBytes(21), 0, 0, 0, 0, NV_SECURITY_SIZE},   // 4
      checked(table(io_config_bl, NV_IOCONFIG_SIZE, 26, 17, 128, 1), NV_IOCONFIG_BOUND),  // 5
      table(net_config_bl, NV_NETCONFIG_SIZE, 27, 19, 0, 0),                     // 6
      table(vkt_pgm_bl, 1u << 20, 125, 113, 256, 1),                             // 7
      table(string_table_bl, 520192, 126, 115, 128, 1),                          // 8
      {bmp_table, ram_map_tbl + kMapEntries, ram_map_tbl + kMapEntries + 4, 127, 117, 256, 1,
       kSlot},                                                                   // 9
      table(text_table_bl, 520192, 128, 119, 128, 1),                            // 10
      table(font_table_bl, 4u << 20, 129, 121, 256, 1),                          // 11
      {}, {}, {}, {}, {},                                                        // 12-16
      {Cmd_SS_Info, nullptr, nullptr, 0, 0, 0, 0, CMD_SS_INFO_SIZE},             // 17
      {},                                                                        // 18
      {tinyImage + NV_HDR, tinyImage, tinyImage + 4, 0, 0, 0, 0, TINY_IMAGE_SIZE - NV_HDR},  // 19
      table(promgr_table_bl, 4u << 20, 130, 123, 64, 1),                         // 20
      table(sms_table_bl, 128u << 10, 147, 143, 64, 1),                          // 21
      table(datalog_table, 128u << 10, 0, 0, 0, 0),                              // 22
      table(copendnet_tbl, 128u << 10, 0, 0, 64, 1),                             // 23
      table(report_table, 256u << 10, 0, 0, 64, 1),                              // 24
      table(recipe_tbl, 256u << 10, 0, 0, 64, 1),                                // 25
      table(ladder_olp, NV_OLP_SIZE, 0, 0, 64, 1),                               // 26
      {}, {},                                                                    // 27, 28
      table(login_tbl, 64u << 10, 0, 0, 64, 1),                                  // 29
      {}, {}, {},                                                                // 30-32
      table(mqtt_tbl, 8u << 20, 0, 0, 64, 1),                                    // 33
  };
  return rows[type];
}

// The transfer in progress.
struct Transfer {
  uint8_t type;
  uint8_t* base;       // where data goes, is compared or is sent from
  uint32_t capacity;   // bytes from base
  uint32_t count;      // bytes received, compared or sent
  uint32_t offset;     // bitmap offset, kWholeSet for the slot map
  uint8_t mask[kMaskBytes];
  uint32_t total;      // bytes to send
  uint16_t last;       // length of the packet just sent
  uint32_t ackTime;    // FrtTicks of the upload acknowledgement
  bool zeros;          // the bytes sent are zeros (global data)
  bool whole;          // a verify must cover the table to its length
  uint8_t header[NV_HDR];
};

Transfer g;
bool g_downloadSaved;  // the tables of this download are in internal flash
bool g_notStored;      // the last end of a download failed to save its tables
bool g_driversHeld;    // a driver-table download stopped the running drivers
const uint8_t kZeros[CMD_DATA_SIZE] = {};

// Upload steps in CmdMode.
enum : uint8_t { kUpStart = 0, kUpPause = 1, kUpSend = 2, kUpAnswer = 3 };

uint8_t requestType() { return CmdBuf.length < 2 ? 0 : CmdBuf.data[1]; }

void endCommand() { CmdRun = CMD_IDLE; }

void refuse() { do_default(); }

bool bitmapSlotOffset(uint32_t offset) {
  return offset % kSlot == 0 && offset / kSlot < NV_BMP_SLOTS;
}

bool maskBit(int slot) { return (g.mask[slot / 8] >> (slot % 8)) & 1u; }

void storeData(uint8_t* destination, const uint8_t* source, uint32_t n, uint32_t room) {
  // An odd length is completed with 0xFF only where the area has room for it.
  if ((n & 1u) && n < room) nv_write(destination, source, n);
  else std::memcpy(destination, source, n);
}

void putMapEntry(int slot, uint32_t crc, uint32_t length) {
  UTIL_PutDword(ram_map_tbl + 8 * slot, crc);
  UTIL_PutDword(ram_map_tbl + 8 * slot + 4, length);
}

// Per-type work once a table is complete; false when the table could not be
// stored (the host is answered with a refusal).
bool tableLoaded(uint8_t type) {
  switch (type) {
    case 0:
      SysReg(SR_STATUS) &= static_cast<uint16_t>(~(PLC_ST_USER_PROGRAM | PLC_ST_LADDER_ERROR));
      nv_get_features();
      break;
    case 2: {
      uint32_t n = g.count < NV_FORCE_SIZE ? g.count : NV_FORCE_SIZE;
      std::memcpy(io_force, regBytes(320), n);
      break;
    }
    case 4:
      Etn_UpdateSecurity();
      break;
    case 5:
      CmdNetIoConfigUpdated = 1;
      NvHdr_Set(net_config_bl, 0, 0);
      SysReg(SR_NET_CFG_CRC) = 0;
      SysRegSetDword(SR_NET_CFG_LEN, 0);
      break;
    case 6:
      CmdNetIoConfigUpdated = 1;
      NetIoConfig();
      break;
    case 19:
      // Bytes past the record are the previous record's: they read as 0, and
      // a record shorter than its MAC address carries none to store or use.
      std::memset(tinyImage + NV_HDR + g.count, 0, TINY_IMAGE_SIZE - NV_HDR - g.count);
      if (g.count >= 6 && SaveAndSetMACID() == 2) return false;
      break;
    case 23:
      CANOpen_dwnld = 0;
      break;
    default:
      break;
  }
  return true;
}

// A refused packet or table in the middle of a download: the table is abandoned as on
// a time-out.
void abandonDownload() {
  Cmd_DownloadDropped();
  endCommand();
  if (Cmd_Downloading) Cmd_AbortDownload();
}

void finishTable() {
  const uint8_t type = g.type;
  const CmdFileInfo& row = fileInfo(type);
  if (type == 9 && g.offset != kWholeSet) {
    // One slot: its entry in the slot map; the table header stays.
    putMapEntry(static_cast<int>(g.offset / kSlot), crc16(g.base, g.count), g.count);
  } else if (type == 9) {
    // The tool's entries for the marked slots are what the start-up check
    // holds the slots to: a length past the slot, or a CRC that is not the
    // slot's, is refused now instead of resetting the screens at the next
    // start (a total past the store also failed the save of everything).
    for (int s = 0; s < static_cast<int>(NV_BMP_SLOTS); ++s) {
      if (!maskBit(s)) continue;
      const uint32_t length = UTIL_GetDword(ram_map_tbl + 8 * s + 4);
      if (length > kSlot ||
          crc16(bmp_table + static_cast<uint32_t>(s) * kSlot, length) != UTIL_GetDword(ram_map_tbl + 8 * s)) {
        Cmd_Reply(CMD_REFUSED);
        abandonDownload();
        return;
      }
    }
    uint8_t empty[8] = {};
    uint16_t emptyCrc = crc16(empty, sizeof empty);
    uint32_t total = 0;
    for (int s = 0; s < static_cast<int>(NV_BMP_SLOTS); ++s) {
      if (maskBit(s)) {
        total += UTIL_GetDword(ram_map_tbl + 8 * s + 4);
      } else {
        std::memset(bmp_table + static_cast<uint32_t>(s) * kSlot, 0, sizeof empty);
        putMapEntry(s, emptyCrc, sizeof empty);
      }
    }
    // A set without any bitmap still holds slot 0's empty one, as a screen
    // reset leaves it: a total of 0 would make the next start-up's check
    // reset every screen table.
    if (total == 0) total = sizeof empty;
    // The header CRC covers the slot entries, which carry the slots' CRCs.
    uint16_t crc = crc16(ram_map_tbl, kMapEntries);
    UTIL_PutWord(row.crc, crc);
    UTIL_PutDword(row.length, total);
    SysReg(row.crcReg) = crc;
    SysRegSetDword(row.lenReg, total);
    std::memcpy(rom_map_tbl, ram_map_tbl, NV_MAP_SIZE);
  } else {
    uint16_t crc = crc16(g.base, g.count);
    UTIL_PutWord(row.crc, crc);
    UTIL_PutDword(row.length, g.count);
    if (row.crcReg) SysReg(row.crcReg) = crc;
    if (row.lenReg) SysRegSetDword(row.lenReg, g.count);
  }
  bool stored = tableLoaded(type);
  // Under the comm lock the series is saved when the lock is released. A
  // table the flash did not take is not answered as stored: a cut would
  // bring back the application before it.
  if (!(Vcomm_Lock & 2u)) {
    CmdPanel(1, type);
    if (g_notStored) stored = false;
  }
  Cmd_Reply(stored ? CMD_ACK : CMD_REFUSED);
  endCommand();
}

void startDownload() {
  uint8_t type = requestType();
  CmdGrfxType = type >= 7 && type <= 11;
  if (type == 0 && OLPMode) type = 26;
  if (type == 3 || type == 17 || type >= kTypes || !fileInfo(type).data) {
    refuse();
    return;
  }
  const CmdFileInfo& row = fileInfo(type);
  g = Transfer{};
  g.type = type;
  g_downloadSaved = false;  // a new table: what was saved is no longer all
  if (type == 9) {
    if (CmdBuf.length < 6) {
      refuse();
      return;
    }
    g.offset = UTIL_GetDword(CmdBuf.data + 2);
    if (g.offset != kWholeSet && !bitmapSlotOffset(g.offset)) {
      refuse();
      return;
    }
    if (g.offset == kWholeSet && CmdBuf.length > 6) {
      // The mask: at most 36 bytes kept; only the first 64 bits select slots.
      uint32_t n = CmdBuf.length - 6u;
      std::memcpy(g.mask, CmdBuf.data + 6, n < kMaskBytes ? n : kMaskBytes);
    }
  }
  if (type != 2 && !OLPMode &&
      (!PlcReg_IecRuntime() || (PlcReg_IecBound() && type != 26)))
    CmdPanel(0, type);
  if (type == 0 && (SysReg(SR_MODE) == PLC_MODE_RUN || SysReg(SR_MODE) == PLC_MODE_RUN_ANY)) {
    // The running program is about to be erased: the controller stops before
    // it (as the erased tokens' ladder fault used to stop it, but without
    // the fault), and the new program starts whole when the tool asks for
    // run mode.
    SetPlcMode(PLC_MODE_IDLE);
  }
  // A new program: no instruction of the old one holds the SDO client or the
  // EMCY capture any more.
  if (type == 0) CO_BlocksRelease();

  if (type == 20 && SysReg(SR_MODE) != PLC_MODE_IDLE && !g_driversHeld) {
    // The running drivers' scan entries and buffers were built from the
    // table about to be overwritten: they stop before it changes and start
    // again from the new table when the download ends.
    PMGR_Stop();
    g_driversHeld = true;
  }

  if (type == 9 && g.offset == kWholeSet) {
    // The data is the slot map itself; the per-slot entries stay until
    // overwritten, the table header is invalid until the end.
    g.base = ram_map_tbl;
    g.capacity = kMapEntries;
    SYS_BlockErase(ram_map_tbl + kMapEntries, NV_HDR);
  } else if (type == 9) {
    g.base = bmp_table + g.offset;
    g.capacity = kSlot;
    SYS_BlockErase(g.base, kSlot);
  } else {
    g.base = row.data;
    g.capacity = row.keep;
    if (row.erase) SYS_BlockErase(row.crc, static_cast<uint32_t>(row.eraseKB) * 1024u);
  }
  if (type == 23) CANOpen_dwnld = 1;
  CmdMode = 1;
  Cmd_Reply(CMD_ACK);
  Cmd_StartPacketTimer();
}

// Bitmap offset of an upload or verify request; false when refused.
bool bitmapArea(bool upload) {
  if (CmdBuf.length < 6) return false;
  g.offset = UTIL_GetDword(CmdBuf.data + 2);
  if (g.offset == kWholeSet) {
    g.base = upload ? rom_map_tbl : ram_map_tbl;
    g.capacity = kMapEntries;
    g.total = kMapEntries;
    return true;
  }
  if (upload) {
    if (CmdBuf.length < 10) return false;
    uint32_t count = UTIL_GetDword(CmdBuf.data + 6);
    if (g.offset > kStore || count > kStore - g.offset) return false;
    g.base = bmp_table + g.offset;
    g.capacity = count;
    g.total = count;
    return true;
  }
  if (!bitmapSlotOffset(g.offset)) return false;
  g.base = bmp_table + g.offset;
  g.capacity = kSlot;
  return true;
}

// ---- Upload sender (upload and global data) ----------------------------------

void sendPacket() {
  uint32_t left = g.total - g.count;
  uint16_t n = static_cast<uint16_t>(left < Cmd_PacketMax() ? left : Cmd_PacketMax());
  put_packet(CMD_DATA, n, g.zeros ? kZeros : g.base + g.count);
  g.last = n;
  CmdMode = kUpAnswer;
  Cmd_StartPacketTimer();
}

void awaitAnswer() {
  if (!cmdlink::chkbyte()) return;
  uint8_t b = cmdlink::getbyte();
  switch (b) {
    case CMD_CHECK_ERROR:
      sendPacket();
      return;
    case CMD_ACK:
      Cmd_RestartBaudTimer(0);
      if (g.last == 0) {
        endCommand();
        return;
      }
      g.count += g.last;
      sendPacket();
      return;
    case CMD_REFUSED:
      endCommand();
      return;
    default:
      cmdlink::flushbyte();
      endCommand();
      return;
  }
}

}  // namespace

// ---- Commands -------------------------------------------------------------------

void download_memory() {
  if (CmdMode == 0) {
    startDownload();
    return;
  }
  int r = get_data_packet();
  if (r < 0) abandonDownload();
  if (r <= 0) return;
  if (g.type != 2 && !OLPMode) VID_DnldUpdate();
  uint16_t n = CmdBuf.length;
  if (n == 0) {
    finishTable();
    return;
  }
  if (n > g.capacity - g.count) {
    // Beyond the table's area: refused, and the table is abandoned.
    Cmd_Reply(CMD_REFUSED);
    abandonDownload();
    return;
  }
  storeData(g.base + g.count, CmdBuf.data, n, g.capacity - g.count);
  g.count += n;
  Cmd_Reply(CMD_ACK);
  Cmd_StartPacketTimer();
}

void verify_memory() {
  if (CmdMode == 0) {
    uint8_t type = requestType();
    if (type == 0 && OLPMode) type = 26;
    if (type == 3 || type == 17 || type >= kTypes || !fileInfo(type).data) {
      refuse();
      return;
    }
    // A download left open under the comm lock ends first.
    CmdPanel(1, type);
    g = Transfer{};
    g.type = type;
    if (type == 9) {
      if (!bitmapArea(false)) {
        refuse();
        return;
      }
    } else {
      g.base = fileInfo(type).data;
      g.capacity = fileInfo(type).capacity;
    }
    // Equal means the table as stored: its length bounds the compare and the
    // host's data must reach it. The slot map is compared as far as the host
    // sends it (a whole-set download may send only some of its entries).
    if (type != 9 || g.offset != kWholeSet) {
      uint32_t stored = type == 9 ? UTIL_GetDword(ram_map_tbl + 8 * (g.offset / kSlot) + 4)
                                  : UTIL_GetDword(fileInfo(type).length);
      if (stored < g.capacity) g.capacity = stored;
      g.whole = true;
    }
    CmdMode = 1;
    Cmd_Reply(CMD_ACK);
    Cmd_StartPacketTimer();
    return;
  }
  int r = get_data_packet();
  if (r < 0) endCommand();
  if (r <= 0) return;
  uint16_t n = CmdBuf.length;
  if (n == 0) {
    Cmd_Reply(!g.whole || g.count == g.capacity ? CMD_ACK : CMD_REFUSED);
    endCommand();
    return;
  }
  if (n > g.capacity - g.count || std::memcmp(g.base + g.count, CmdBuf.data, n) != 0) {
    Cmd_Reply(CMD_REFUSED);
    endCommand();
    return;
  }
  g.count += n;
  Cmd_Reply(CMD_ACK);
  Cmd_StartPacketTimer();
}

void upload_memory() {
  switch (CmdMode) {
    case kUpStart: {
      uint8_t type = requestType();
      if (type >= kTypes || !fileInfo(type).data) {
        refuse();
        return;
      }
      const CmdFileInfo& row = fileInfo(type);
      g = Transfer{};
      g.type = type;
      const bool header = type != 9 && CmdBuf.length >= 3 && CmdBuf.data[2] != 0;
      if (type == 9) {
        if (!bitmapArea(true)) {
          refuse();
          return;
        }
      } else if (type == 17) {
        if (header) {
          UTIL_PutWord(g.header, crc16(Cmd_SS_Info, CMD_SS_INFO_SIZE));
          UTIL_PutWord(g.header + 2, 0xFFFF);
          UTIL_PutDword(g.header + 4, CMD_SS_INFO_SIZE);
          g.base = g.header;
          g.total = NV_HDR;
        } else {
          g.base = Cmd_SS_Info;
          g.total = CMD_SS_INFO_SIZE;
        }
      } else if (header) {
        // The 8-byte header; for the register-file tables it is composed from
        // the registers that hold its fields.
        if (row.length == row.crc + 4) {
          std::memcpy(g.header, row.crc, NV_HDR);
        } else {
          UTIL_PutWord(g.header, UTIL_GetWord(row.crc));
          UTIL_PutWord(g.header + 2, 0xFFFF);
          UTIL_PutDword(g.header + 4, UTIL_GetDword(row.length));
        }
        g.base = g.header;
        g.total = NV_HDR;
      } else {
        g.base = row.data;
        g.total = UTIL_GetDword(row.length);
        if (g.total > row.capacity) {
          refuse();
          return;
        }
      }
      g.ackTime = FPGA_GetFrt();
      CmdMode = kUpPause;
      Cmd_Reply(CMD_ACK);
      return;
    }
    case kUpPause:
      if (static_cast<uint16_t>(FPGA_GetFrt() - g.ackTime) < 2500) return;
      sendPacket();
      return;
    case kUpSend:
      sendPacket();
      return;
    default:
      awaitAnswer();
      return;
  }
}

void get_global_data() {
  if (CmdMode == kUpStart) {
    // Global data of this node: the accepted form is mode 1 with a block from
    // 2 on. This node keeps no global-data area, so its words read as zeros.
    if (CmdBuf.data[1] != 1 || CmdBuf.data[2] < 2) {
      refuse();
      return;
    }
    g = Transfer{};
    g.zeros = true;
    g.total = 2u * CmdBuf.data[3];
    CmdMode = kUpSend;
    Cmd_Reply(CMD_ACK);
    Cmd_StartPacketTimer();
    return;
  }
  upload_memory();
}

int Cmd_SaveDownload() {
  // Saved once per download, as the end of the download would have done; its
  // result is in the persistent status either way.
  const int r = SaveProgram();
  // A failed save is tried again when the download ends, which tells the tool.
  g_downloadSaved = ProgramImage_Stored();
  return r;
}

bool Cmd_DownloadNotStored() { return g_notStored; }

void CmdPanel(int action, int type) {
  if (action == 0) {
    if (!Cmd_Downloading) {
      Cmd_Downloading = 1;
      PGM_Destroy(0);
    }
    VID_DnldMsg(type);
  } else if (action == 1) {
    g_notStored = false;
    if (!Cmd_Downloading) return;
    Cmd_Downloading = 0;
    SysReg(SR_ALARM_SCREEN) = 0;
    SysReg(SR_SYSTEM_SCREEN) = 0;
    // A run-mode request during the download may have saved the tables
    // already; otherwise they are saved now, in every mode.
    if (!g_downloadSaved) {
      SaveProgram();
      g_notStored = !ProgramImage_Stored();
    }
    g_downloadSaved = false;
    PGM_Create(0);
    if (g_driversHeld) {
      g_driversHeld = false;
      // Unless a mode change has started them already.
      if (SysReg(SR_MODE) != PLC_MODE_IDLE && !PromgrDriversLoaded) PMGR_Start();
    }
  }
}

void NetIoConfig() {
  if (!CmdNetIoConfigUpdated) return;
  NetConfig();
  IoConfig();
  CmdNetIoConfigUpdated = 0;
}

void Cmd_AbortDownload() {
  IoStop();
  VID_DnldHalted();
  SYS_Wait(200);
  nvram_init(0, CmdGrfxType ? 0 : 1, CmdGrfxType);
  // The CANopen table has been validated again: the CANopen side may use it.
  CANOpen_dwnld = 0;
  CmdPanel(1, g.type);
}

void CmdDownload_ResetState() {
  g = Transfer{};
  g_downloadSaved = false;
  g_notStored = false;
  g_driversHeld = false;
  CmdNetIoConfigUpdated = 0;
  CmdGrfxType = 0;
}

bool Cmd_TableBody(uint8_t type, uint8_t** body, uint32_t* length, uint32_t* capacity) {
  if (type >= kTypes || !fileInfo(type).data) return false;
  const CmdFileInfo& row = fileInfo(type);
  if (body) *body = row.data;
  if (length) *length = row.length ? UTIL_GetDword(row.length) : row.capacity;
  if (capacity) *capacity = row.capacity;
  return true;
}

void Cmd_DownloadDropped() {
  // The force table is written in place into the register file under its
  // old header; the last whole one is still in io_force, until the end.
  if (CmdRun != 4 || CmdMode != 1 || g.type != 2 || Vcomm_Mode == 1) return;
  uint32_t n = SysRegDword(SR_FORCE_LEN);
  std::memcpy(regBytes(REGW_FORCE_TABLE), io_force, n < NV_FORCE_SIZE ? n : NV_FORCE_SIZE);
}

bool Cmd_LadderRewriting() {
  // Receiving the packets of a type 0 download served here (not relayed).
  return CmdRun == 4 && CmdMode == 1 && g.type == 0 && Vcomm_Mode != 1;
}

uint16_t Cmd_PacketMax() {
  // The Ethernet and USB hosts always work with 64 bytes.
  if (CmdHost == CMD_HOST_ETHERNET || CmdHost == CMD_HOST_USB) return 64;
  return CmdDataMax;
}
