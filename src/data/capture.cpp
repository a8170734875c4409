// Screen captures, picture reads and the media listing.
#include "data/capture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/base/bytes.h"
#include "core/files/cf_api.h"
#include "data/cfm.h"
#include "data/dpram.h"
#include "data/pgm_sections.h"
#include "devices/vdr.h"
#include "graphics/jpeg_dec.h"
#include "graphics/jpeg_enc.h"

// Saves a screen image as a 16-bit BMP or a JPEG, reads such pictures back into a caller's view,
// and lists a folder so that the listed entries can be deleted. Saving goes through openCapture,
// writeAll and finishCapture, so an existing file is replaced only when the new one was written
// without error. Both JPEG directions work in g_jpeg, so a save and a read must not overlap.
// GetDirectory leaves its entries, count and base path in file-level state, which CFM_DeleteListed
// then works from. The mail listing keeps tables of its own and leaves that state alone.
CfmDirEntry* pEntryTbl[CFM_DIR_ENTRIES];

namespace {

constexpr int BMP_FILE_HEADER = 14;
constexpr int BMP_INFO_HEADER = 40;
constexpr uint32_t BMP_HEADERS = BMP_FILE_HEADER + BMP_INFO_HEADER;
constexpr int BMP_BITS = 16;
constexpr uint32_t ROWS_PER_PIECE = 20;
constexpr uint32_t JPEG_PIECE = 32768;
constexpr uint32_t OPEN_READ = 0;
constexpr int PATH_MAX_CHARS = 511;
constexpr uint8_t ATTR_DIRECTORY = CFM_ENTRY_DIRECTORY;
constexpr uint8_t ATTR_VOLUME = 0x08;
constexpr int ALT_WIDTH = 640, ALT_HEIGHT = 480;

alignas(8) uint8_t g_jpeg[CAPT_BUFFER_BYTES];
CfmDirEntry g_entries[CFM_DIR_ENTRIES];
uint32_t g_listed;
char g_basePath[DPRAM_FILE_PATH_SIZE];
CfmDirEntry g_mailEntries[CFM_DIR_ENTRIES];
CfmDirEntry* g_mailTable[CFM_DIR_ENTRIES];
uint32_t g_mailListed;

// Largest divisor of n not above 20.
uint32_t rowsPerPiece(uint32_t n) {
  // Because the result divides n, loops stepping by it end exactly on the last row and need no
  // shorter final piece. 480 rows give 20, 272 rows give 17, and a prime above 20 gives 1. For n =
  // 0 the result is 1, so the step is never zero.
  for (uint32_t k = std::min(n, ROWS_PER_PIECE); k > 1; --k)
    if (n % k == 0) return k;
  return 1;
}

// Path of a capture: narrowed, meta fields expanded, default extension (in
// name, DPRAM_FILE_PATH_SIZE bytes); its new file opened beside it, to replace
// it once whole (its folder made on the way).
int openCapture(const char* path, const char* ext, CfFile* file, char* name) {
  // Both copies below stop at 511 characters and strncpy adds no terminator to a longer path, so
  // the terminator comes from this clearing.
  std::memset(name, 0, DPRAM_FILE_PATH_SIZE);
  if (PGM_UnicodePresent) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(path);
    // Keeps the low byte of each 16-bit character and stops at a pair of zero bytes: 41 00 42 00
    // 00 00 becomes "AB".
    for (int i = 0; i < PATH_MAX_CHARS && (p[2 * i] || p[2 * i + 1]); ++i) name[i] = static_cast<char>(p[2 * i]);
  } else {
    std::strncpy(name, path, PATH_MAX_CHARS);
  }
  // Expansion comes before the parse, so folder and extension are taken from the final text.
  ConvertMeta(name);
  char dir[CF_DIR_SIZE], base[CF_NAME_SIZE], extension[CF_EXT_SIZE];
  int r = CF_PathParse(dir, base, extension, name);
  if (r != CF_OK) return r;
  if (!extension[0]) {
    const size_t n = std::strlen(name);
    // The limit is checked on the combined length: 507 characters plus ".BMP" make 511 and pass,
    // 508 are refused.
    if (n + std::strlen(ext) > static_cast<size_t>(PATH_MAX_CHARS)) return CF_INVALID;
    std::strcat(name, ext);
  }
  r = CF_OpenReplacement(file, name);
  // The folder is made only after an open has failed for want of it, and the open is repeated
  // once. The result of CF_MakeDir is not needed, as the second open shows whether it helped.
  if (r == CF_NO_FILE && dir[0]) {
    CF_MakeDir(0, dir);
    r = CF_OpenReplacement(file, name);
  }
  // A failed open is dropped here, so callers return at once and call finishCapture only after
  // CF_OK.
  if (r != CF_OK) CF_DropReplacement(file, name);
  return r;
}

int writeAll(CfFile* file, const uint8_t* data, uint32_t length) {
  uint32_t written = 0;
  int r = CF_Write(file, data, length, &written);
  // A write that reports success but took fewer bytes than asked counts as a failure, which keeps
  // a truncated capture from being committed.
  if (r == CF_OK && written != length) r = CF_WRITE_FAILED;
  return r;
}

int closeWith(CfFile* file, int r) {
  int c = CF_Close(file);
  // The file is closed in either case; an earlier error takes precedence over the result of the
  // close.
  return r != CF_OK ? r : c;
}

// The capture whole in name's place, or the old file kept and the error.
int finishCapture(CfFile* file, const char* name, int r) {
  if (r == CF_OK) return CF_CommitReplacement(file, name);
  CF_DropReplacement(file, name);
  return r;
}

bool screenSize(uint32_t w, uint32_t h) {
  return (w == static_cast<uint32_t>(VDR_ScreenWidth()) && h == static_cast<uint32_t>(VDR_ScreenHeight())) ||
         (w == static_cast<uint32_t>(ALT_WIDTH) && h == static_cast<uint32_t>(ALT_HEIGHT));
}

}  // namespace

int SaveBitmap(const char* path, const CaptBmpReq* q) {
  if (!path || !q || !q->image) return CF_INVALID;
  // BMP rows are padded to a multiple of 4 bytes, so an odd width counts one pixel more: width 5
  // gives 6 x 2 = 12 bytes. The image in memory must have the same row spacing, since its rows are
  // written as they lie.
  const uint32_t rowBytes = (q->width + (q->width & 1u)) * 2u;
  const uint64_t pixelBytes = static_cast<uint64_t>(rowBytes) * q->height;
  if (pixelBytes > CAPT_BUFFER_BYTES) return CF_INVALID;
  CfFile file;
  char name[DPRAM_FILE_PATH_SIZE];
  int r = openCapture(path, ".BMP", &file, name);
  if (r != CF_OK) return r;
  // Header fields not set below stay zero, among them the compression field, which ReadBitmap
  // requires to be 0.
  uint8_t h[BMP_HEADERS] = {'B', 'M'};
  UTIL_PutDword(h + 2, static_cast<uint32_t>(BMP_HEADERS + pixelBytes));
  UTIL_PutDword(h + 10, BMP_HEADERS);
  UTIL_PutDword(h + 14, BMP_INFO_HEADER);
  UTIL_PutDword(h + 18, q->width);
  UTIL_PutDword(h + 22, q->height);
  UTIL_PutWord(h + 26, 1);
  UTIL_PutWord(h + 28, BMP_BITS);
  UTIL_PutDword(h + 34, static_cast<uint32_t>(pixelBytes));
  r = writeAll(&file, h, sizeof h);
  // A 640 x 480 image goes out as 24 pieces of 20 rows, 25600 bytes each. The first failed piece
  // ends the loop, and finishCapture then keeps the old file.
  const uint32_t k = rowsPerPiece(q->height);
  const uint8_t* pixels = reinterpret_cast<const uint8_t*>(q->image);
  for (uint32_t row = 0; r == CF_OK && row < q->height; row += k)
    r = writeAll(&file, pixels + static_cast<size_t>(row) * rowBytes, k * rowBytes);
  return finishCapture(&file, name, r);
}

int SaveJpeg(const char* path, const CaptBmpReq* q) {
  if (!path || !q || !q->image) return CF_INVALID;
  CfFile file;
  char name[DPRAM_FILE_PATH_SIZE];
  int r = openCapture(path, ".JPG", &file, name);
  if (r != CF_OK) return r;
  const uint32_t length = JpegCompress(g_jpeg, sizeof g_jpeg, q->image, static_cast<int>(q->width),
                                       static_cast<int>(q->height), JPEG_FMT_X555);
  // A length of 0 means that there is no picture to store; the error skips the write loop and
  // makes finishCapture drop the new file.
  if (length == 0) r = CF_INVALID;
  // Only the last piece may be shorter: 70000 bytes go out as 32768, 32768 and 4464.
  for (uint32_t at = 0; r == CF_OK && at < length; at += JPEG_PIECE)
    r = writeAll(&file, g_jpeg + at, std::min(JPEG_PIECE, length - at));
  return finishCapture(&file, name, r);
}

int ReadBitmap(const char* path, ImageView* view) {
  if (!path || !view || !view->pixels) return CF_INVALID;
  CfFile file;
  int r = CF_Open(&file, path, OPEN_READ);
  if (r != CF_OK) return r;
  uint8_t h[BMP_HEADERS];
  uint32_t got = 0;
  // The two headers are read separately so that the signature is judged first: a file of another
  // kind gives CFM_BAD_IMAGE even when it is too short for the second header.
  r = CF_Read(&file, h, BMP_FILE_HEADER, &got);
  if (r != CF_OK || got != BMP_FILE_HEADER) return closeWith(&file, CF_BAD_FILE);
  if (h[0] != 'B' || h[1] != 'M') return closeWith(&file, CFM_BAD_IMAGE);
  r = CF_Read(&file, h + BMP_FILE_HEADER, BMP_INFO_HEADER, &got);
  if (r != CF_OK || got != BMP_INFO_HEADER) return closeWith(&file, CF_BAD_FILE);
  const uint32_t offset = UTIL_GetDword(h + 10);
  const uint32_t width = UTIL_GetDword(h + 18), height = UTIL_GetDword(h + 22);
  // Only uncompressed 16-bit pictures of an accepted size pass. A negative height, which BMP uses
  // for top-down rows, reads as a huge unsigned number and fails screenSize. An offset below 54
  // would place the pixels inside the headers.
  if (UTIL_GetWord(h + 28) != BMP_BITS || UTIL_GetDword(h + 30) != 0 || !screenSize(width, height) ||
      offset < BMP_HEADERS)
    return closeWith(&file, CFM_BAD_IMAGE);
  const uint32_t rowBytes = width * 2u;
  if (static_cast<uint64_t>(rowBytes) * height > CAPT_BUFFER_BYTES) return closeWith(&file, CFM_BAD_IMAGE);
  // The pixels start where the header says.
  uint8_t skip[64];
  // The gap is read and discarded in pieces of up to 64 bytes: an offset of 138 leaves 84 bytes,
  // read as 64 and 20.
  for (uint32_t at = BMP_HEADERS; at < offset;) {
    const uint32_t n = std::min<uint32_t>(sizeof skip, offset - at);
    r = CF_Read(&file, skip, n, &got);
    if (r != CF_OK || got != n) return closeWith(&file, CF_BAD_FILE);
    at += n;
  }
  // The size is set before the pixels are read, so after a later read error the view has the new
  // size but only part of the new pixels.
  view->width = static_cast<int32_t>(width);
  view->height = static_cast<int32_t>(height);
  const uint32_t k = rowsPerPiece(height);
  uint8_t* out = reinterpret_cast<uint8_t*>(view->pixels);
  for (uint32_t row = 0; row < height; row += k) {
    r = CF_Read(&file, out + static_cast<size_t>(row) * rowBytes, k * rowBytes, &got);
    if (r != CF_OK || got != k * rowBytes) return closeWith(&file, CF_BAD_FILE);
  }
  return closeWith(&file, CF_OK);
}

int ReadJpeg(const char* path, ImageView* view) {
  if (!path || !view || !view->pixels) return CF_INVALID;
  CfFile file;
  int r = CF_Open(&file, path, OPEN_READ);
  if (r != CF_OK) return r;
  uint32_t size = 0;
  CF_Size(&file, &size);
  // A file larger than the buffer is refused here, so the decoder is not handed just its
  // beginning.
  if (size > sizeof g_jpeg) return closeWith(&file, CFM_BAD_IMAGE);
  uint32_t total = 0, got = 0;
  // Never more than the buffer holds, whatever the file grew to meanwhile.
  while (total < sizeof g_jpeg) {
    r = CF_Read(&file, g_jpeg + total, std::min<uint32_t>(JPEG_PIECE, sizeof g_jpeg - total), &got);
    if (r != CF_OK || got == 0) break;
    total += got;
  }
  CF_Close(&file);
  // The screen's size, in as many rows as the view's buffer holds.
  view->width = std::max(VDR_ScreenWidth(), 1);
  // At two bytes a pixel, the buffer size divided by 2 and by the width is the number of whole
  // rows that fit. The minimum width of 1 keeps the divisor from being zero.
  view->height = std::min<int32_t>(std::max(VDR_ScreenHeight(), 1), CAPT_BUFFER_BYTES / 2 / view->width);
  // A picture smaller than the screen leaves the rest black, not the
  // picture read before.
  std::fill(view->pixels, view->pixels + static_cast<size_t>(view->width) * static_cast<size_t>(view->height),
            uint16_t{0});
  // The decoder's failures in the media manager's terms: a picture this
  // screen cannot take is incompatible, anything else a bad file.
  switch (JpegDecompress(view->pixels, g_jpeg, total, &view->width, &view->height)) {
    case 0: return CF_OK;
    case JPEGD_ERR_SIZE:
    case JPEGD_ERR_KIND:
    case JPEGD_ERR_MEMORY: return CFM_BAD_IMAGE;
    default: return CF_BAD_FILE;
  }
}

// ---- Listing ------------------------------------------------------------------

namespace {

// Directories first, then name (8) and extension (3), bytes unsigned.
bool before(const CfmDirEntry* a, const CfmDirEntry* b) {
  const bool da = (a->attributes & ATTR_DIRECTORY) != 0, db = (b->attributes & ATTR_DIRECTORY) != 0;
  if (da != db) return da;
  // Names equal in their first 8 characters fall through to the extension; if that ties too, the
  // stable sort keeps them in the order they were found.
  const int n = std::strncmp(a->name, b->name, 8);  // strncmp compares as unsigned char
  if (n != 0) return n < 0;
  return std::strncmp(a->ext, b->ext, 3) < 0;
}

void basePath(const char* pattern) {
  // Takes the pattern up to its first '*' and strips trailing separators: "PICS\*.BMP" becomes
  // "\PICS". The leading backslash is never stripped, so "*.*" gives "\".
  g_basePath[0] = '\\';
  int n = 1;
  for (const char* p = pattern; *p && *p != '*' && n < PATH_MAX_CHARS; ++p) g_basePath[n++] = *p;
  while (n > 1 && (g_basePath[n - 1] == '\\' || g_basePath[n - 1] == '/')) --n;
  g_basePath[n] = '\0';
}

}  // namespace

// Common to both listings. The table and ptrs must each have room for CFM_DIR_ENTRIES elements.
// Entries stay where they were stored and only the pointers are sorted, so read them through ptrs;
// listed is nonzero only with CF_OK.
int CFM_ListInto(int slot, CfmDirReq* q, CfmDirEntry* table, CfmDirEntry** ptrs, uint32_t* listed) {
  *listed = 0;
  if (!q || !q->pattern) return CF_INVALID;
  q->count = 0;
  int r = CF_GetStatus(slot);
  if (r != CF_OK) return r;
  // Static, so all calls share this search state and one listing must end before another begins.
  static CfDstat entry;
  r = CF_GetFirst(slot, &entry, q->pattern);
  if (r == CF_EXISTS) return CFM_LIST_NO_MATCH;
  if (r != CF_OK) return r;
  int examined = 0;
  bool cut = false;
  uint32_t n = 0;
  while (r == CF_OK) {
    // The limit counts skipped entries as well, so n cannot outgrow the table. A folder with
    // exactly this many entries is not cut, because the search then ends before this test is
    // reached again.
    if (examined == CFM_DIR_ENTRIES) {
      cut = true;  // another entry is waiting
      break;
    }
    ++examined;
    const bool dir = (entry.attributes & ATTR_DIRECTORY) != 0;
    // An extension the entry cannot hold whole is not listed: the entry
    // would name another file. Nor is a name holding a backslash (a host
    // folder may have one): every path reads it as a separator, so the
    // entry would name a file inside a folder.
    const size_t nameLen = strnlen(entry.name, sizeof entry.name), extLen = strnlen(entry.ext, sizeof entry.ext);
    const bool skip = (entry.attributes & ATTR_VOLUME) || (dir && !std::strcmp(entry.name, ".")) ||
                      (dir && !std::strcmp(entry.name, "..") && !q->keepParent) || nameLen >= sizeof table[0].name ||
                      extLen >= sizeof table[0].ext || std::strchr(entry.fullName, '\\');
    if (!skip) {
      CfmDirEntry& e = table[n];
      // Clearing the entry first supplies the terminators, as the copies below take only the
      // characters.
      e = CfmDirEntry{};
      std::memcpy(e.name, entry.name, nameLen);
      std::memcpy(e.ext, entry.ext, extLen);
      e.attributes = entry.attributes;
      e.valid = 1;
      e.time = entry.time;
      e.date = entry.date;
      e.size = entry.size;
      ptrs[n++] = &e;
    }
    r = CF_GetNext(slot, &entry);
  }
  CF_GetDone(slot, &entry);
  // CF_EXISTS is how the search reports its normal end; any other code discards what was gathered,
  // with listed still 0.
  if (!cut && r != CF_EXISTS) return r;
  // Something matched but every entry was skipped, unlike CFM_LIST_NO_MATCH above. Returning here
  // also guarantees that ptrs[n - 1] exists below.
  if (n == 0) return CFM_LIST_EMPTY;
  uint32_t sorted = n;
  if (cut) {
    ptrs[n - 1]->attributes = CFM_ENTRY_CUT;
    --sorted;  // the cut entry stays last
  }
  std::stable_sort(ptrs, ptrs + sorted, before);
  *listed = n;
  q->count = n;
  return CF_OK;
}

int GetDirectory(int slot, CfmDirReq* q, uint32_t) {
  // Cleared first, so that after a failed listing CFM_DeleteListed has nothing to work on,
  // whatever base path is left over.
  g_listed = 0;
  const int r = CFM_ListInto(slot, q, g_entries, pEntryTbl, &g_listed);
  if (r == CF_OK) basePath(q->pattern);
  return r;
}

uint32_t CFM_ListedCount() { return g_listed; }

int CFM_MailDirectory(int slot, CfmDirReq* q) {
  g_mailListed = 0;
  return CFM_ListInto(slot, q, g_mailEntries, g_mailTable, &g_mailListed);
}

uint32_t CFM_MailListedCount() { return g_mailListed; }

const CfmDirEntry* CFM_MailEntry(uint32_t i) { return i < g_mailListed ? g_mailTable[i] : nullptr; }

int CFM_DeleteListed(int slot) {
  char path[DPRAM_FILE_PATH_SIZE];
  for (uint32_t i = 0; i < g_listed; ++i) {
    const CfmDirEntry* e = pEntryTbl[i];
    // A separator is added only when the base does not end in one: "\" and "A" give "\A", "\PICS"
    // and "A" give "\PICS\A". The test of the first character keeps an empty base from being
    // indexed before its start.
    int n = std::snprintf(path, sizeof path, "%s%s%s", g_basePath,
                          (g_basePath[0] && (std::strchr("\\/", g_basePath[std::strlen(g_basePath) - 1])))
                              ? ""
                              : "\\",
                          StripEndSpaces(e->name));
    if (n < 0 || n >= PATH_MAX_CHARS) return CF_OK;
    if (e->ext[0]) {
      const int m = std::snprintf(path + n, sizeof path - static_cast<size_t>(n), ".%s", e->ext);
      if (m < 0 || n + m >= PATH_MAX_CHARS) return CF_OK;
    }
    if (e->attributes & ATTR_DIRECTORY) {
      // The parent entry, listed when keepParent is set, is passed over, as it does not belong to
      // the folder's contents.
      if (std::strcmp(e->name, "..") != 0) CF_RemoveDir(slot, path);
    } else if (!(e->attributes & ATTR_VOLUME)) {
      // Skips the backslash that basePath put in front, so the file is named as the pattern named
      // its folder.
      CF_DeleteFile(slot, path + 1);
    }
  }
  return CF_OK;
}
