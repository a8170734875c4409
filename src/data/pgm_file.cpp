// Application image files. Tables that live only behind the command server
// travel through the programming-command client, as the PC tool moves them;
// the screen program, texts, strings, bitmaps and fonts are read from memory,
// and a load places bitmaps and fonts straight into their stores.
#include "data/pgm_file.h"

#include <algorithm>
#include <cstring>

#include "core/base/bytes.h"
#include "core/files/cf_api.h"
#include "core/regs/plc_reg.h"
#include "core/regs/sys_reg.h"
#include "core/services/sys_services.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"
#include "core/tables/program_image.h"
#include "core/tables/reg_backup.h"
#include "core/tables/reg_image.h"
#include "data/cfm.h"
#include "data/mcmd.h"
#include "data/reg_data.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "graphics/gdi_dc.h"

// LoadPgm clears this together with CLONE_LOAD_REQUEST, after a good load and a failed one alike.
uint8_t Clon_McLinited;
// Chooses the ending of LoadPgm: when set, a good load goes on to the register data, saves
// everything and restarts the unit.
uint8_t Clon_LoadClone;

namespace {

PgmFileHooks g_hooks;

constexpr uint8_t CMD_SET_MODE = 2;
constexpr uint8_t CMD_DOWNLOAD = 4;
constexpr uint8_t CMD_UPLOAD = 5;
constexpr uint8_t CMD_VERSION = 8;
constexpr uint8_t CMD_SET_REG = 24;
constexpr uint8_t CMD_LOCK = 25;
constexpr uint8_t LOCK_ON[3] = {1, 232, 253};
// Longest single CF_Read or CF_Write; longer bodies are moved in a loop of such pieces.
constexpr uint32_t PIECE = 63488;
// SavePgm empties the staging buffer between two bitmaps once more than this many bytes wait in
// it.
constexpr uint32_t FLUSH_AT = 4194304;
constexpr uint32_t SECTION_LIMIT = 2097152;
constexpr uint32_t LARGE_LIMIT = 4194304;  // fonts and protocol drivers
constexpr uint8_t DOWNLOAD_PACKET = 64;
// One preset is 4 bytes of register address, 4 bytes of value and 1 byte with the bit count.
constexpr uint32_t PRESET_RECORD = 9;
constexpr uint16_t REG_LOW_SPECIAL_A = 0x6F0, REG_LOW_SPECIAL_B = 0x6F1;
constexpr uint8_t PACKET_ROOM = 255;
constexpr uint8_t TYPE_SECURITY = 4;
constexpr uint8_t TYPE_FONTS = 11;
constexpr uint8_t TYPE_DRIVERS = 20;
constexpr int FONT_CRC_REG = 129, FONT_LENGTH_REG = 121;
constexpr uint32_t MAP_ENTRY = 8;

// Save order of the tables.
constexpr uint8_t LoadTables[] = {4, 0, 5, 6, 7, 10, 8, 9, 11, 20, 21, 22, 23, 24, 25, 29, 33};

// A table present only when its feature bit is set; 0 for always.
uint32_t featureOf(uint8_t type) {
  switch (type) {
    case 20: return NV_FEAT_PROTOCOLS;
    case 21: return NV_FEAT_SMS;
    case 22: return NV_FEAT_DATALOG;
    case 23: return NV_FEAT_CANOPEN;
    case 25: return NV_FEAT_RECIPES;
    default: return 0;
  }
}

// Types 7 to 11 include the bitmaps (9), but SavePgm handles those slot by slot before it asks
// here.
bool fromMemory(uint8_t type) { return type >= 7 && type <= 11; }

// Goes in front of each command. Only SavePgm and PGM_ReadHeader set it, so ValidatePgm and
// LoadPgm work on the connection PGM_ReadHeader opened.
uint8_t target;
CfFile g_file;
bool g_fileOpen;

// Sections of the validated file.
struct Section {
  uint16_t type;
  uint32_t offset;
  uint32_t size;
  uint32_t staged;  // where its body lies in dnld_image
};
// Filled by validateFile and walked by loadSections; the entries below g_sectionCount are valid.
Section g_sections[PGM_MAX_SECTIONS];
int g_sectionCount;
// Bit n stands for slot n, so 64 slots fit, the same as the 8 mask bytes of the request in
// loadSections.
uint64_t g_slotsRead;  // bitmap slots the file filled
// True only between a successful ValidatePgm and the next load, release, header read or reset.
bool g_validated;

uint8_t g_packet[PACKET_ROOM + 1];

// May be called again on a closed file: the flag makes the second call do nothing.
void closeFile() {
  if (g_fileOpen) CF_Close(&g_file);
  g_fileOpen = false;
}

// Keeps the failed step in MCMD_Errno while the caller gets one common code, so the step must be
// read from there.
int failStep(int step) {
  MCMD_Errno = step;
  return CFM_INTERNAL_ERROR;
}

// Command with the target in front of the data.
int command(uint8_t cmd, const uint8_t* data, uint8_t length, uint8_t* reply = nullptr, uint8_t room = 0,
            uint8_t* got = nullptr) {
  // The same frame carries the request out and the reply back. One byte is taken by the target, so
  // data may be 254 bytes at most.
  uint8_t frame[PACKET_ROOM];
  frame[0] = target;
  if (length) std::memcpy(frame + 1, data, length);
  const int r = MCMD_SendCmd(cmd, static_cast<uint8_t>(length + 1), frame, reply ? PACKET_ROOM : 0, got);
  if (reply) std::memcpy(reply, frame, room);
  return r;
}

// The packets of an upload, each acknowledged, to sink until the empty one.
// False when a packet is missing or passes what the caller takes.
template <typename Sink>
bool receiveUpload(Sink sink) {
  // A packet is acknowledged before the sink sees it. A sink that returns false leaves the rest of
  // the transfer unread, so it suits only cases where the caller gives up.
  for (;;) {
    uint8_t n = 0;
    if (MCMD_GetData(&n, g_packet, PACKET_ROOM) != MCMD_DATA) return false;
    MCMD_SendCntl(MCMD_ACK);
    if (n == 0) return true;
    if (!sink(g_packet, n)) return false;
  }
}

// Model code of a get-version reply.
uint16_t modelOf(const uint8_t* reply) {
  // A first byte of 0xFF means the code is wider than a byte and stands in bytes 3 and 4, low byte
  // first: FF, x, x, 34, 12 (hex) gives 0x1234.
  return reply[0] == 0xFF ? static_cast<uint16_t>(reply[3] | reply[4] << 8) : reply[0];
}

// ---- Writer of the image file ---------------------------------------------------

struct Writer {
  uint32_t staged = 0;
  // The first error sticks: from then on put() and flush() write nothing more to the file, so a
  // caller may test it after a run of calls.
  int error = CF_OK;
  void flush() {
    // 100000 staged bytes go out as 63488 and then 36512.
    for (uint32_t at = 0; at < staged && error == CF_OK; at += PIECE) {
      const uint32_t n = std::min(PIECE, staged - at);
      uint32_t written = 0;
      error = CF_Write(&g_file, dnld_image + at, n, &written);
      // A short write without an error code, as on a full medium, must count as a failure or the
      // file would have a hole.
      if (error == CF_OK && written != n) error = CF_WRITE_FAILED;
    }
    staged = 0;
  }
  void put(const void* data, uint32_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n && error == CF_OK) {
      // The buffer is emptied only when full, so a body larger than the room left, or than the
      // whole buffer, is split across flushes.
      if (staged == DNLD_IMAGE_SIZE) flush();
      const uint32_t k = std::min<uint32_t>(n, DNLD_IMAGE_SIZE - staged);
      std::memcpy(dnld_image + staged, p, k);
      staged += k;
      p += k;
      n -= k;
    }
  }
  void record(uint16_t type, uint32_t offset, uint32_t size) {
    // Bytes 2 and 3 of the record are not set below and go out as 0.
    uint8_t r[PGM_RECORD] = {};
    UTIL_PutWord(r, type);
    UTIL_PutDword(r + 4, offset);
    UTIL_PutDword(r + 8, size);
    put(r, sizeof r);
  }
  void crc(uint16_t c) {
    uint8_t b[2];
    UTIL_PutWord(b, c);
    put(b, 2);
  }
};

// One table's record: from memory, or uploaded. 0, 73 (length differs from
// its header) or 2006.
int SaveTblToImage(Writer& w, uint8_t type, uint32_t offset, uint32_t size, const uint8_t* body) {
  // The record goes out before the body is known to be complete. A later failure therefore leaves
  // a broken file, and SavePgm has to drop it.
  w.record(type, offset, size);
  if (body) {
    w.put(body, size);
    w.crc(crc16(body, size));
    return w.error;
  }
  const uint8_t request[1] = {type};
  if (command(CMD_UPLOAD, request, 1) != MCMD_ACK) return failStep(MCMD_ERR_UPLOAD_START);
  uint32_t got = 0;
  // The running CRC has to come out equal to crc16 over the whole body, which is what validateFile
  // compares it with.
  uint16_t c = 0xFFFF;
  const bool ok = receiveUpload([&](const uint8_t* p, uint8_t n) {
    // Excess packets are counted but not stored, so the transfer still runs to its end. With a
    // size of 100 and two packets of 64, the second is skipped, got becomes 128 and the length
    // test fails.
    if (got + n > size) {
      got += n;
      return true;  // counted: the length check answers it
    }
    w.put(p, n);
    c = crc16_next(p, n, c);
    got += n;
    return true;
  });
  // The sink above never refuses, so false can only mean a missing packet.
  if (!ok) return failStep(MCMD_ERR_UPLOAD_DATA);
  if (got != size) return CF_BAD_FILE;
  w.crc(c);
  return w.error;
}

bool savedSlot(const uint8_t* map, int slot) {
  // A map entry is the CRC and then the length, 4 bytes each. Lengths up to 8 count as empty,
  // except a 4-byte body in slot 0.
  const uint32_t length = UTIL_GetDword(map + MAP_ENTRY * slot + 4);
  return length >= 9 || (slot == 0 && length == 4);
}

// ---- Reading the image file ----------------------------------------------------

int readExact(void* buffer, uint32_t n) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  while (n) {
    const uint32_t k = std::min(n, PIECE);
    uint32_t got = 0;
    const int r = CF_Read(&g_file, p, k, &got);
    // Reading past the end is let through here because the byte count below decides: anything
    // short is a bad file.
    if (r != CF_OK && r != CF_READ_PAST) return r;
    if (got != k) return CF_BAD_FILE;
    p += k;
    n -= k;
  }
  return CF_OK;
}

int readCrc(uint16_t* c) {
  uint8_t b[2];
  const int r = readExact(b, 2);
  *c = UTIL_GetWord(b);
  return r;
}

int validateFile(const char* path, uint8_t* header) {
  int r = CF_Open(&g_file, path, 0);
  if (r != CF_OK) return r;
  g_fileOpen = true;
  uint8_t h[PGM_FILE_HEADER];
  // The section count is checked before use because g_sections has room for just PGM_MAX_SECTIONS.
  // The model and version words of the header are compared only at the end.
  if (readExact(h, sizeof h) != CF_OK || UTIL_GetWord(h + 6) != PGM_FILE_MAGIC ||
      UTIL_GetWord(h + 4) > PGM_MAX_SECTIONS)
    return CF_BAD_FILE;
  const int count = UTIL_GetWord(h + 4);
  uint32_t stagedEnd = 0;
  int bitmaps = 0;
  CFM_SetDmemCorrupt(1);  // the staging buffer is about to change
  for (int i = 0; i < count; ++i) {
    uint8_t rec[PGM_RECORD];
    if (readExact(rec, sizeof rec) != CF_OK) return CF_BAD_FILE;
    Section& s = g_sections[i];
    s.type = UTIL_GetWord(rec);
    s.offset = UTIL_GetDword(rec + 4);
    s.size = UTIL_GetDword(rec + 8);
    s.staged = 0;
    uint16_t fileCrc = 0;
    // The slot map has no body, only a fixed CRC field of 0xFFFF. Its size field is replaced by
    // the number of bitmaps read so far, so the map has to follow the bitmaps in the file.
    if (s.type == PGM_TYPE_BITMAP && s.offset == PGM_SLOT_MAP) {
      s.size = static_cast<uint32_t>(bitmaps);
      if (readCrc(&fileCrc) != CF_OK || fileCrc != 0xFFFF) return CF_BAD_FILE;
      if (bitmaps == 0) {
        // An image of a unit without bitmaps of its own carries no slot (its
        // slot 0 held the 8-byte empty default, which is not saved). A set
        // loaded without any slot would total 0 bytes, which the start-up
        // check refuses by resetting every screen table: slot 0 gets the
        // empty default back, as on the unit the image came from.
        std::memcpy(bmp_table, graph_default, sizeof graph_default);
        UTIL_PutDword(ram_map_tbl, crc16(graph_default, sizeof graph_default));
        UTIL_PutDword(ram_map_tbl + 4, sizeof graph_default);
        g_slotsRead |= 1u;
      }
    } else if (s.type == PGM_TYPE_BITMAP) {
      // The offset must be an exact multiple of the slot size, since the slot number also picks
      // the map entry and the mask bit. The bitmap count rises only for records that passed the
      // other tests.
      const uint32_t slot = s.offset / NV_BMP_SLOT_SIZE;
      if (s.offset % NV_BMP_SLOT_SIZE || slot >= NV_BMP_SLOTS || s.size > NV_BMP_SLOT_SIZE ||
          ++bitmaps > static_cast<int>(NV_BMP_SLOTS))
        return CF_BAD_FILE;
      // The body lands in the live table before its CRC can be checked, so a mismatch has already
      // destroyed the old bitmap and ValidatePgm must reload the application.
      uint8_t* body = bmp_table + s.offset;
      if (readExact(body, s.size) != CF_OK || readCrc(&fileCrc) != CF_OK) return CF_BAD_FILE;
      const uint16_t c = crc16(body, s.size);
      if (c != fileCrc) return CF_BAD_FILE;
      UTIL_PutDword(ram_map_tbl + MAP_ENTRY * slot, c);
      UTIL_PutDword(ram_map_tbl + MAP_ENTRY * slot + 4, s.size);
      g_slotsRead |= 1ull << slot;
    } else if (s.type == TYPE_FONTS) {
      if (s.size > LARGE_LIMIT || s.size > NV_FONT_SIZE - NV_HDR) return CF_BAD_FILE;
      uint8_t* body = font_table_bl + NV_HDR;
      if (readExact(body, s.size) != CF_OK || readCrc(&fileCrc) != CF_OK) return CF_BAD_FILE;
      const uint16_t c = crc16(body, s.size);
      if (c != fileCrc) return CF_BAD_FILE;
      // The header is set only once the CRC matches, then mirrored to its registers so that both
      // agree with the new fonts.
      NvHdr_Set(font_table_bl, c, s.size);
      NvHdr_Mirror(font_table_bl, FONT_CRC_REG, FONT_LENGTH_REG);
    } else {
      const uint32_t limit = s.type == TYPE_DRIVERS ? LARGE_LIMIT : SECTION_LIMIT;
      if (s.size > limit) return CF_BAD_FILE;
      // An end of 101 becomes 102 before the next body is placed.
      stagedEnd += stagedEnd & 1u;  // bodies start on even addresses
      if (s.size > DNLD_IMAGE_SIZE - stagedEnd) return CFM_STAGING_FULL;
      s.staged = stagedEnd;
      uint8_t* body = dnld_image + stagedEnd;
      if (readExact(body, s.size) != CF_OK || readCrc(&fileCrc) != CF_OK) return CF_BAD_FILE;
      if (crc16(body, s.size) != fileCrc) return CF_BAD_FILE;
      if (s.type == PGM_TYPE_PRESETS) {
        // loadSections derives the number of value bytes from the bit count without testing it.
        // The limit of 32 keeps that at 4 bytes and the whole request at 11 of its 16.
        if (s.size % PRESET_RECORD) return CF_BAD_FILE;
        for (uint32_t at = 0; at < s.size; at += PRESET_RECORD) {
          const uint8_t bits = body[at + 8];
          if (bits < 1 || bits > 32) return CF_BAD_FILE;
        }
      }
      // Callers without interest in the header pass null. A section shorter than the copy leaves
      // zeros behind it.
      if (s.type == TYPE_SECURITY && header) {
        std::memset(header, 0, PGM_HEADER_COPY);
        std::memcpy(header, body, std::min(s.size, PGM_HEADER_COPY));
      }
      stagedEnd += s.size;
    }
    // Raised section by section, so it covers only sections that were read whole.
    g_sectionCount = i + 1;
  }
  // Nothing more is read from the file; the rest compares the header, still in h, with the
  // controller's answer.
  closeFile();
  uint8_t reply[8] = {};
  if (command(CMD_VERSION, nullptr, 0, reply, sizeof reply) != MCMD_DATA)
    return failStep(MCMD_ERR_VERSION_CHECK);
  if (modelOf(reply) != UTIL_GetWord(h)) return CFM_WRONG_MODEL;
  // Both sides are built so that versions compare as plain numbers: a firmware register of 1234 is
  // saved as bytes 34 and 12, the word 3106, and a reply with 12 and 34 gives 3106 too. An equal
  // or newer controller passes.
  const uint16_t mine = static_cast<uint16_t>(reply[1] << 8 | reply[2]);
  if (mine < UTIL_GetWord(h + 2)) return CFM_OLD_FIRMWARE;
  return CF_OK;
}

int downloadBody(uint8_t type, const uint8_t* body, uint32_t size) {
  const uint8_t request[1] = {type};
  if (command(CMD_DOWNLOAD, request, 1) != MCMD_ACK) return failStep(MCMD_ERR_DOWNLOAD_START);
  // A body of 150 bytes goes as 64, 64 and 22, then the empty packet that ends it. A table of size
  // 0 sends the empty packet alone.
  for (uint32_t at = 0; at < size; at += DOWNLOAD_PACKET) {
    const uint8_t n = static_cast<uint8_t>(std::min<uint32_t>(DOWNLOAD_PACKET, size - at));
    if (MCMD_SendData(n, body + at) != MCMD_ACK) return failStep(MCMD_ERR_DOWNLOAD_DATA);
  }
  if (MCMD_SendData(0, nullptr) != MCMD_ACK) return failStep(MCMD_ERR_DOWNLOAD_DATA);
  return CF_OK;
}

int loadSections() {
  // The mode command comes before any table is touched; if it is refused, nothing has been
  // downloaded yet.
  const uint8_t idle[1] = {0};
  if (command(CMD_SET_MODE, idle, 1) != MCMD_ACK) return failStep(MCMD_ERR_SET_MODE);
  for (int i = 0; i < g_sectionCount; ++i) {
    const Section& s = g_sections[i];
    if (s.type == PGM_TYPE_BITMAP && s.offset == PGM_SLOT_MAP) {
      // The mask marks the slots this file filled.
      uint8_t request[1 + 4 + 8] = {PGM_TYPE_BITMAP, 0xFF, 0xFF, 0xFF, 0xFF};
      int bytes = 0;
      for (int slot = 0; slot < static_cast<int>(NV_BMP_SLOTS); ++slot)
        if (g_slotsRead >> slot & 1u) {
          // Only the mask bytes up to the highest filled slot are sent: slots 0 and 9 give the
          // bytes 01 and 02 and a request of 5 + 2 bytes.
          request[5 + slot / 8] = static_cast<uint8_t>(request[5 + slot / 8] | 1u << (slot % 8));
          bytes = slot / 8 + 1;
        }
      if (command(CMD_DOWNLOAD, request, static_cast<uint8_t>(5 + bytes)) != MCMD_ACK)
        return failStep(MCMD_ERR_DOWNLOAD_START);
      // The bitmaps already lie in bmp_table, so the download consists of its end packet only.
      if (MCMD_SendData(0, nullptr) != MCMD_ACK) return failStep(MCMD_ERR_DOWNLOAD_DATA);
    } else if (s.type == PGM_TYPE_BITMAP || s.type == TYPE_FONTS) {
      // already in place
    } else if (s.type == PGM_TYPE_PRESETS) {
      for (uint32_t at = 0; at < s.size; at += PRESET_RECORD) {
        const uint8_t* p = dnld_image + s.staged + at;
        const uint8_t bits = p[8];
        // A 1-bit preset still needs one value byte; 16 bits take 2 and 32 bits take 4.
        const uint8_t valueBytes = static_cast<uint8_t>(std::max(1, bits / 8));
        uint8_t request[16];
        uint8_t n = 0;
        request[n++] = bits;
        const uint16_t low = UTIL_GetWord(p);
        // These two low words send the address as its 4 stored bytes. Others take a 6-byte form
        // with two zeros in front and the top bit cleared: 0x80001234 goes as 00 00 34 12 00 00.
        if (low == REG_LOW_SPECIAL_A || low == REG_LOW_SPECIAL_B) {
          for (int k = 0; k < 4; ++k) request[n++] = p[k];
        } else {
          request[n++] = 0;
          request[n++] = 0;
          request[n++] = p[0];
          request[n++] = p[1];
          request[n++] = p[2];
          request[n++] = static_cast<uint8_t>(p[3] & 0x7F);
        }
        for (int k = 0; k < valueBytes; ++k) request[n++] = p[4 + k];
        if (command(CMD_SET_REG, request, n) != MCMD_ACK) return failStep(MCMD_ERR_PRESET);
      }
    } else if (s.type <= 0xFF) {
      // The request has a single byte for the type, so a wider type is refused below, not cut to
      // another table's number.
      const int r = downloadBody(static_cast<uint8_t>(s.type), dnld_image + s.staged, s.size);
      if (r != CF_OK) return r;
    } else {
      return failStep(MCMD_ERR_DOWNLOAD_START);
    }
  }
  return CF_OK;
}

}  // namespace

void PgmFile_SetHooks(const PgmFileHooks& hooks) { g_hooks = hooks; }

void PGM_FileReset() {
  // The file is closed before its handle is overwritten below.
  closeFile();
  if (MCMD_IsOpen()) MCMD_Close();
  target = 0;
  g_file = CfFile{};
  std::memset(g_sections, 0, sizeof g_sections);
  g_sectionCount = 0;
  g_slotsRead = 0;
  g_validated = false;
  std::memset(g_packet, 0, sizeof g_packet);
  Clon_McLinited = Clon_LoadClone = 0;
}

// Connects, locks, reads version and slot map, then writes header and records through Writer. Each
// way out after the connection is made releases it again.
int SavePgm(const char* path) {
  target = static_cast<uint8_t>(SysReg(SR_NET_ID));
  int r = MCMD_Init(target);
  if (r != 0) return r;
  if (command(CMD_LOCK, LOCK_ON, sizeof LOCK_ON) != MCMD_ACK) {
    r = failStep(MCMD_ERR_LOCK_SAVE);
    ReleaseCnxn(target);
    return r;
  }
  // Written beside the old file, which it replaces only once it is whole.
  r = CF_OpenReplacement(&g_file, path);
  if (r != CF_OK) {
    CF_DropReplacement(&g_file, path);
    ReleaseCnxn(target);
    return r;
  }
  g_fileOpen = true;
  Writer w;
  uint8_t reply[8] = {};
  // Zeroed, so slots that a short map does not mention have length 0 and are not saved.
  uint8_t map[NV_MAP_TOTAL] = {};
  // A loop that runs once: break leads to the shared ending, which commits or drops the
  // replacement file.
  do {
    if (command(CMD_VERSION, nullptr, 0, reply, sizeof reply) != MCMD_DATA) {
      r = failStep(MCMD_ERR_VERSION_SAVE);
      break;
    }
    const uint8_t mapRequest[9] = {PGM_TYPE_BITMAP, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    if (command(CMD_UPLOAD, mapRequest, sizeof mapRequest) != MCMD_ACK) {
      r = failStep(MCMD_ERR_MAP_START);
      break;
    }
    uint32_t got = 0;
    if (!receiveUpload([&](const uint8_t* p, uint8_t n) {
          if (got + n > sizeof map) return false;
          std::memcpy(map + got, p, n);
          got += n;
          return true;
        })) {
      r = failStep(MCMD_ERR_MAP_DATA);
      break;
    }
    // The header counts exactly the records that follow.
    int records = 0;
    // This pass must apply the same feature and slot tests as the writing pass below, or
    // validateFile would look for too many or too few records.
    for (uint8_t type : LoadTables) {
      if (featureOf(type) && !(NV_EditorFeatures & featureOf(type))) continue;
      if (type != PGM_TYPE_BITMAP) {
        ++records;
        continue;
      }
      for (int s = 0; s < static_cast<int>(NV_BMP_SLOTS); ++s) records += savedSlot(map, s) ? 1 : 0;
      ++records;  // the slot map
    }
    uint8_t h[PGM_FILE_HEADER] = {};
    UTIL_PutWord(h, modelOf(reply));
    h[2] = static_cast<uint8_t>(SysReg(SR_FIRMWARE) % 100);
    h[3] = static_cast<uint8_t>(SysReg(SR_FIRMWARE) / 100);
    UTIL_PutWord(h + 4, static_cast<uint16_t>(records));
    UTIL_PutWord(h + 6, PGM_FILE_MAGIC);
    w.put(h, sizeof h);
    r = CF_OK;
    for (uint8_t type : LoadTables) {
      if (r != CF_OK) break;
      if (featureOf(type) && !(NV_EditorFeatures & featureOf(type))) continue;
      if (type == PGM_TYPE_BITMAP) {
        uint32_t mask = 0;
        for (int s = 0; s < static_cast<int>(NV_BMP_SLOTS) && r == CF_OK; ++s) {
          if (!savedSlot(map, s)) continue;
          const uint32_t size = std::min(UTIL_GetDword(map + MAP_ENTRY * s + 4), NV_BMP_SLOT_SIZE);
          r = SaveTblToImage(w, type, s * NV_BMP_SLOT_SIZE, size, bmp_table + s * NV_BMP_SLOT_SIZE);
          // The mask covers the first 32 slots; validateFile does not use it and puts its own
          // bitmap count in that field.
          if (s < 32) mask |= 1u << s;
          if (w.staged > FLUSH_AT) w.flush();
        }
        w.record(PGM_TYPE_BITMAP, PGM_SLOT_MAP, mask);
        w.crc(0xFFFF);
        continue;
      }
      uint8_t* body = nullptr;
      uint32_t length = 0, capacity = 0;
      if (!g_hooks.tableBody || !g_hooks.tableBody(type, &body, &length, &capacity)) {
        r = failStep(MCMD_ERR_UPLOAD_START);
        break;
      }
      // The length comes from the table's own header, so it is held to the area's size before it
      // is used to read memory.
      if (length > capacity) length = capacity;
      r = SaveTblToImage(w, type, 0, length, fromMemory(type) ? body : nullptr);
    }
    if (r == CF_OK) {
      // Earlier results cover only what had been flushed; the last bytes reach the medium here, so
      // the error is read once more.
      w.flush();
      r = w.error;
    }
  } while (false);
  if (r == CF_OK) r = CF_CommitReplacement(&g_file, path);
  else CF_DropReplacement(&g_file, path);
  g_fileOpen = false;
  ReleaseCnxn(target);
  return r;
}

int PGM_ReadHeader(uint8_t* header) {
  target = static_cast<uint8_t>(SysReg(SR_NET_ID));
  // The upload below goes into dnld_image, over any tables staged there, so an earlier validation
  // no longer holds.
  g_validated = false;
  int r = MCMD_Init(target);
  if (r != 0) return r;
  if (command(CMD_LOCK, LOCK_ON, sizeof LOCK_ON) != MCMD_ACK) {
    r = failStep(MCMD_ERR_LOCK_HEADER);
    ReleaseCnxn(target);
    return r;
  }
  const uint8_t request[1] = {TYPE_SECURITY};
  uint32_t got = 0;
  if (command(CMD_UPLOAD, request, 1) != MCMD_ACK || !receiveUpload([&](const uint8_t* p, uint8_t n) {
        if (got + n > DNLD_IMAGE_SIZE) return false;
        std::memcpy(dnld_image + got, p, n);
        got += n;
        return true;
      })) {
    r = failStep(MCMD_ERR_HEADER);
    ReleaseCnxn(target);
    return r;
  }
  if (header) {
    std::memset(header, 0, PGM_HEADER_COPY);
    std::memcpy(header, dnld_image, std::min(got, PGM_HEADER_COPY));
  }
  // The connection is left open on purpose: ValidatePgm asks for the version over it and LoadPgm
  // downloads through it.
  return CF_OK;
}

int ValidatePgm(const char* path, uint8_t* header) {
  g_validated = false;
  g_sectionCount = 0;
  g_slotsRead = 0;
  const int r = validateFile(path, header);
  closeFile();
  if (r != CF_OK) {
    // Bitmaps and fonts may have been overwritten: back to the saved application.
    if (MCMD_IsOpen()) ReleaseCnxn(target);
    LoadProgram();
    g_sectionCount = 0;
    return r;
  }
  g_validated = true;
  return CF_OK;
}

int LoadPgm() {
  // A validation serves one load: the flag is cleared next, and a second call fails until the file
  // is validated again.
  int r = g_validated && MCMD_IsOpen() ? loadSections() : failStep(MCMD_ERR_SET_MODE);
  g_validated = false;
  // Taken now because both flags are cleared further down.
  const bool autoLoad = Sys_AutoLoad == 1 && Sys_ManualLoadKey == 0;
  if (r == CF_OK) {
    if (autoLoad && (SysReg(SR_OPTIONS) & SR164_SAVE_RUN)) {
      SaveProgram();
      if (g_hooks.setMode) g_hooks.setMode(PLC_MODE_RUN);
    } else if (!Clon_LoadClone) {
      if (g_hooks.setPopupState) g_hooks.setPopupState(3);
    }
  } else {
    // Back to the application on flash, on the screen as it runs: the
    // display stays open (no restart follows a failed load, and a display
    // closed here left a plain page until the next one).
    LoadProgram();
    // Whatever the cause, the caller sees this one code; MCMD_Errno tells the step.
    r = CFM_INTERNAL_ERROR;
  }
  if (MCMD_IsOpen()) ReleaseCnxn(target);
  if (Sys_AutoLoad) {
    if (PlcReg_IecRuntime()) RestoreBBRAM(0);
    Sys_AutoLoad = 0;
    Sys_ManualLoadKey = 0;
    Sys_AppLoad = 0;
  }
  // A clone whose program did not load is over: the unit keeps its own
  // application and registers, and no restart. The failure goes to the
  // request bits here, since reloading the application restarted the screens
  // and with them the clone screen that asked.
  if (Clon_LoadClone && r != CF_OK) {
    Clon_LoadClone = 0;
    const uint8_t one = 1, zero = 0;
    PlcReg_Set(CLONE_LOAD_FAILED, &one, 1);
    PlcReg_Set(CLONE_LOAD_REQUEST, &zero, 1);
    if (Clon_McLinited) {
      Clon_McLinited = 0;
      SYS_WriteSys(SR_SYSTEM_SCREEN, 0);
    }
  }
  // Only reached with a good load, since a failed one cleared the flag just above.
  if (Clon_LoadClone) {
    Clon_LoadClone = 0;
    // A failure here is only reported in the request bits: the new program is kept, saved and
    // started all the same.
    if (LoadDat("A:\\clone.dat") != CF_OK) {
      const uint8_t one = 1;
      PlcReg_Set(CLONE_LOAD_FAILED, &one, 1);
    }
    if (Clon_McLinited) {
      Clon_McLinited = 0;
      const uint8_t zero = 0;
      PlcReg_Set(CLONE_LOAD_REQUEST, &zero, 1);
    }
    VDR_Close(&displayDC);
    beep_override = 0;
    // Program and registers must both be stored before the reset, which would otherwise start the
    // unit from the old ones.
    SaveProgram();
    AutoSaveRegisters();
    SYS_WarmReset();
  }
  return r;
}

int PGM_Release() {
  if (MCMD_IsOpen()) ReleaseCnxn(target);
  // Without a connection the staged tables cannot be loaded, so a new validation is required.
  g_validated = false;
  return CF_OK;
}
