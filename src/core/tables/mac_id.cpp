// Identity record and MAC addresses.
#include "core/tables/mac_id.h"

#include <cstring>
#include <fcntl.h>

#include "core/regs/plc_reg.h"
#include "core/services/sys_services.h"
#include "platform/platform.h"

// The identity record, held here in memory and in a file on the internal flash, carries the MAC
// address of port 0 at bytes 8 to 13 and of port 1 at 14 to 19. SaveMACID gives a port the next
// address of a list on the USB drive, moves the list on and stores the caller's record.
// SaveAndSetMACID stores tinyImage and then puts its addresses into use through the hook that
// MacId_OnSet installs.
uint8_t tinyImage[TINY_IMAGE_SIZE];

namespace {

constexpr char kTinyImage[] = "/mnt/cfg/TINYIMGE.BIN";
constexpr char kMacList[] = "/mnt/USB/MACIDS.TXT";
constexpr mode_t kFileMode = 0600;

// The maker's organisationally unique identifier (first three bytes of every
// MAC address the maker assigns).
constexpr uint8_t kMakerOui[3] = {0x02, 0x50, 0x4E};
constexpr uint8_t kBoardTwoPorts = 187;

bool carriesOui(const uint8_t* mac) { return std::memcmp(mac, kMakerOui, 3) == 0; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Six two-digit hexadecimal groups separated by one character each.
bool parseMac(const char* text, uint8_t* mac) {
  // Group i starts at character 3 * i. The separators are not checked, so colons and dashes both
  // pass; on failure mac may be partly written.
  for (int i = 0; i < 6; ++i) {
    int hi = hexDigit(text[3 * i]), lo = hexDigit(text[3 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    mac[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

MacIdSetHook g_setMac;

}  // namespace

int SaveAndSetMACID() {
  if (!carriesOui(tinyImage + 8)) return 1;
  // An identity that cannot be stored is not taken into use either.
  if (!PLAT_WriteFileAtomic(kTinyImage, tinyImage, TINY_IMAGE_SIZE, kFileMode)) return 2;
  MacId_Set(tinyImage + 8, 0);
  // The serial number is the last four bytes of port 0's address, highest first: an address ending
  // 4E:00:12:34 gives 0x4E001234.
  SysRegSetDword(SR_SERIAL_NUMBER, static_cast<uint32_t>(tinyImage[10]) << 24 |
                         static_cast<uint32_t>(tinyImage[11]) << 16 |
                         static_cast<uint32_t>(tinyImage[12]) << 8 | tinyImage[13]);
  if (BoardID == kBoardTwoPorts) MacId_Set(tinyImage + 14, 1);
  return 0;
}

int SaveMACID(uint8_t* record, int port) {
  if (port < 0 || port > 1) return 2;
  char list[129] = {};
  ssize_t n = PLAT_ReadFile(kMacList, list, 128);
  if (n < 0) return 3;
  // The next address at offset 0 and the last at offset 19, 17 characters each.
  uint8_t next[6], last[6];
  // 36 is where the last address ends: 19 + 17.
  if (n < 36 || !parseMac(list, next) || !parseMac(list + 19, last)) return 2;
  if (!carriesOui(next) || !carriesOui(last)) return 2;

  uint8_t work[TINY_IMAGE_SIZE];
  // The new address goes into a copy, so the caller's record stays as it was if the list or the
  // file cannot be written.
  std::memcpy(work, record, TINY_IMAGE_SIZE);
  uint8_t* place = work + 8 + 6 * port;
  bool hadOui = carriesOui(record + 8 + 6 * port);
  // Stays 4 when the list is used up or the port already has a maker's address.
  int result = 4;
  // Byte order equals numeric order here, and next equal to last still leaves one address to give.
  if (std::memcmp(next, last, 6) <= 0 && !hadOui) {
    std::memcpy(place, next, 6);
    // Only the lower three bytes count up: an address ending 00:00:FF is followed by 00:01:00,
    // written over the digits at offsets 9, 12 and 15. The list keeps its length n.
    uint32_t low = (static_cast<uint32_t>(next[3]) << 16 | next[4] << 8 | next[5]) + 1u;
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 0; i < 3; ++i) {
      uint8_t b = static_cast<uint8_t>(low >> (16 - 8 * i));
      list[9 + 3 * i] = hex[b >> 4];
      list[10 + 3 * i] = hex[b & 15];
    }
    PLAT_System("rm /mnt/USB/MACIDS.TXT");
    int fd = PLAT_Open(kMacList, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool written = false;
    if (fd >= 0) {
      written = PLAT_WriteAll(fd, list, static_cast<size_t>(n)) && PLAT_Fsync(fd);
      PLAT_Close(fd);
    }
    char back[129] = {};
    // The list must read back as advanced before the address is stored in the record. A failure
    // after this point skips an address instead of giving it to two units.
    result = written && PLAT_ReadFile(kMacList, back, 128) == n && std::memcmp(back, list, static_cast<size_t>(n)) == 0
                 ? 0
                 : 5;
  }
  bool zeroPrefix = place[0] == 0 && place[1] == 0 && place[2] == 0;
  if (!carriesOui(place) && !zeroPrefix) return result;
  // A port that already had a maker's address keeps it: the record is stored unchanged and the
  // list is not touched.
  if (hadOui) return PLAT_WriteFileAtomic(kTinyImage, record, TINY_IMAGE_SIZE, kFileMode) ? 0 : 1;
  if (result != 0) return result;
  if (!PLAT_WriteFileAtomic(kTinyImage, work, TINY_IMAGE_SIZE, kFileMode)) return 1;
  // The caller sees the new address only once the file holds it.
  std::memcpy(record, work, TINY_IMAGE_SIZE);
  return 0;
}

// A zeroed record lacks the maker's prefix, so SaveAndSetMACID returns 1 until a record is loaded.
void MacId_ResetState() { std::memset(tinyImage, 0, sizeof tinyImage); }

void MacId_OnSet(MacIdSetHook hook) { g_setMac = hook; }

void MacId_Set(const uint8_t* mac, int port) {
  // Without a hook the address is dropped, not kept for later, so the hook has to be installed
  // first.
  if (g_setMac) g_setMac(mac, port);
}
