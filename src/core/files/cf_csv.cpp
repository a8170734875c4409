// Register blocks as CSV files on the file API.
#include "core/files/cf_csv.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/bytes.h"
#include "core/files/cf_api.h"

namespace {

constexpr uint32_t kPiece = 1024;  // read size: larger pieces than the device took, same results
constexpr int kFieldMax = 127;         // characters of a field that are used
constexpr uint32_t kTextMax = 127;     // plain text reads stay below this
constexpr uint32_t kTextColumnMax = 25;
constexpr int kNameMax = 255;

// Field terminators.
constexpr int kEndCr = '\r';
constexpr int kEndLf = '\n';
constexpr int kEndFile = -1;

// Buffered reader of one open file.
struct Reader {
  CfFile file;
  uint8_t buf[kPiece];
  uint32_t len = 0, pos = 0;
  bool eof = false;
  uint32_t line = 0;        // line feeds consumed
  uint32_t lastStatus = 0;  // FxResult of the last read
  bool started = false;     // the file's first piece was read

  int get() {
    while (pos == len) {
      if (eof) return -1;
      uint32_t n = 0;
      lastStatus = _fxe_file_read(&file, buf, kPiece, &n);
      if (lastStatus != FX_SUCCESS || n == 0) {
        eof = true;
        if (lastStatus == FX_END_OF_FILE) lastStatus = FX_SUCCESS;
        return -1;
      }
      len = n;
      pos = 0;
      // A file a PC saved as UTF-8 may start with a byte-order mark: it is
      // not part of the first field.
      if (!started && n >= 3 && buf[0] == 0xEF && buf[1] == 0xBB && buf[2] == 0xBF) pos = 3;
      started = true;
    }
    int c = buf[pos++];
    if (c == '\n') ++line;
    return c;
  }
  int peek() {
    int c = get();
    if (c >= 0) {
      --pos;
      if (c == '\n') --line;
    }
    return c;
  }
};

Reader g_reader;

bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decimal text as the controller's 32-bit strtol and strtoul read it, on
// every build: a number beyond 32 bits saturates (a 64-bit long would keep
// its low bits instead, so 3000000000 read as a negative value).
int32_t decimal32(const char* f) {
  const long long v = std::strtoll(f, nullptr, 10);
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}
uint32_t unsigned32(const char* f) {
  while (isBlank(*f) || *f == '\v' || *f == '\f') ++f;
  const bool negative = *f == '-';
  if (*f == '-' || *f == '+') ++f;
  if (*f < '0' || *f > '9') return 0;  // no digits: nothing read, also after a sign
  errno = 0;
  const unsigned long long m = std::strtoull(f, nullptr, 10);
  if (errno == ERANGE || m > UINT32_MAX) return UINT32_MAX;
  const uint32_t v = static_cast<uint32_t>(m);
  return negative ? 0u - v : v;
}

// One field into out (at most kFieldMax characters kept); returns the
// terminator (',', '\r', '\n') or kEndFile when the file ended first.
int readField(Reader& r, char* out, bool text) {
  int c;
  while ((c = r.peek()) >= 0 && isBlank(c)) r.get();
  int n = 0;
  bool quoted = false;
  for (;;) {
    c = r.get();
    if (c < 0) {
      out[n] = 0;
      return kEndFile;
    }
    if (text && c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (c == ',' || c == '\r' || c == '\n')) break;
    if (n < kFieldMax) out[n++] = static_cast<char>(c);
  }
  out[n] = 0;
  return c;
}

// A column read's line ends before its next field (an empty line, or a
// line of blanks): the field would be taken from the next line. Blanks
// other than line ends are passed over.
bool lineEnds(Reader& r) {
  int c;
  while ((c = r.peek()) == ' ' || c == '\t') r.get();
  return c == '\r' || c == '\n';
}

uint32_t areaSize(const DpramFileReq* q) { return q->dataSize ? q->dataSize : DPRAM_FILE_DATA_SIZE; }

void setDone(DpramFileReq* q, uint32_t v) {
  if (q->done) *q->done = v;
}

// Destination of read values, bounded by the register area.
struct Sink {
  uint8_t* data;
  uint32_t size;
  uint32_t pos = 0;      // byte offset
  uint32_t bit = 0;      // next bit of a bit run
  bool fits(uint32_t n) const { return data && pos + n <= size; }
};

// Stores one converted field; false when the area is full.
bool storeValue(Sink& s, uint32_t type, const char* f) {
  switch (type) {
    case CSV_BITS16: {
      if (!s.fits(2)) return false;
      uint16_t v = 0;
      for (const char* p = f; *p; ++p) v = static_cast<uint16_t>((v << 1) | (*p & 1));
      UTIL_PutWord(s.data + s.pos, v);
      s.pos += 2;
      return true;
    }
    case CSV_BIT: {
      if (s.bit == 0 && !s.fits(2)) return false;
      if (s.bit == 0) UTIL_PutWord(s.data + s.pos, 0);
      uint16_t w = UTIL_GetWord(s.data + s.pos);
      if (decimal32(f) != 0) w = static_cast<uint16_t>(w | (1u << s.bit));
      UTIL_PutWord(s.data + s.pos, w);
      if (++s.bit == 16) {
        s.bit = 0;
        s.pos += 2;
      }
      return true;
    }
    case CSV_INT32:
    case CSV_UINT32: {
      if (!s.fits(4)) return false;
      uint32_t v = type == CSV_INT32 ? static_cast<uint32_t>(decimal32(f)) : unsigned32(f);
      UTIL_PutDword(s.data + s.pos, v);
      s.pos += 4;
      return true;
    }
    case CSV_HEX16: {
      if (!s.fits(2)) return false;
      uint16_t v = 0;
      for (const char* p = f; *p; ++p) {
        int d = *p >= '0' && *p <= '9' ? *p - '0'
                : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
                : *p >= 'A' && *p <= 'F' ? *p - 'A' + 10
                : -1;
        if (d >= 0) v = static_cast<uint16_t>((v << 4) | d);
      }
      UTIL_PutWord(s.data + s.pos, v);
      s.pos += 2;
      return true;
    }
    case CSV_INT16:
    case CSV_UINT16: {
      if (!s.fits(2)) return false;
      const uint32_t v = type == CSV_INT16 ? static_cast<uint32_t>(decimal32(f)) : unsigned32(f);
      UTIL_PutWord(s.data + s.pos, static_cast<uint16_t>(v));
      s.pos += 2;
      return true;
    }
    case CSV_FLOAT: {
      if (!s.fits(4)) return false;
      float v = std::strtof(f, nullptr);
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      UTIL_PutDword(s.data + s.pos, bits);
      s.pos += 4;
      return true;
    }
    case CSV_DOUBLE: {
      if (!s.fits(8)) return false;
      double v = std::strtod(f, nullptr);
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      UTIL_PutDword(s.data + s.pos, static_cast<uint32_t>(bits));
      UTIL_PutDword(s.data + s.pos + 4, static_cast<uint32_t>(bits >> 32));
      s.pos += 8;
      return true;
    }
    case CSV_INT8: {
      if (!s.fits(1)) return false;
      s.data[s.pos++] = static_cast<uint8_t>(decimal32(f));
      return true;
    }
    default:
      return false;
  }
}

// Stores a text field with a terminating zero (at most max characters).
bool storeText(Sink& s, const char* f, uint32_t max, uint32_t* length) {
  uint32_t n = static_cast<uint32_t>(std::strlen(f));
  if (n > max) n = max;
  if (!s.fits(n + 1)) return false;
  std::memcpy(s.data + s.pos, f, n);
  s.data[s.pos + n] = 0;
  s.pos += n + 1;
  *length = n;
  return true;
}

int openForRead(DpramFileReq* q) {
  g_reader = Reader{};
  return CF_Open(&g_reader.file, q->path, 0);
}

int closeWith(int result) {
  _fxe_file_close(&g_reader.file);
  CfStatus = result;
  return result;
}

// ---- Writing ----------------------------------------------------------------------

// Formats one value of the source area; the characters written, 0 when the
// area ends.
int formatValue(char* out, size_t size, uint32_t type, const uint8_t* p) {
  switch (type) {
    case CSV_BITS16: {
      uint16_t v = UTIL_GetWord(p);
      for (int i = 0; i < 16; ++i) out[i] = (v & (0x8000u >> i)) ? '1' : '0';
      out[16] = 0;
      return 16;
    }
    case CSV_INT32:
      return std::snprintf(out, size, "%ld", static_cast<long>(static_cast<int32_t>(UTIL_GetDword(p))));
    case CSV_HEX16:
      return std::snprintf(out, size, "%hX", static_cast<unsigned short>(UTIL_GetWord(p)));
    case CSV_INT16:
      return std::snprintf(out, size, "%hd", static_cast<short>(UTIL_GetWord(p)));
    case CSV_FLOAT: {
      uint32_t bits = UTIL_GetDword(p);
      float v;
      std::memcpy(&v, &bits, 4);
      return std::snprintf(out, size, "%g", static_cast<double>(v));
    }
    case CSV_UINT32:
      return std::snprintf(out, size, "%lu", static_cast<unsigned long>(UTIL_GetDword(p)));
    case CSV_UINT16:
      return std::snprintf(out, size, "%hu", static_cast<unsigned short>(UTIL_GetWord(p)));
    case CSV_DOUBLE: {
      uint64_t bits = UTIL_GetDword(p) | static_cast<uint64_t>(UTIL_GetDword(p + 4)) << 32;
      double v;
      std::memcpy(&v, &bits, 8);
      return std::snprintf(out, size, "%g", v);
    }
    case CSV_INT8:
      return std::snprintf(out, size, "%d", static_cast<int>(static_cast<int8_t>(p[0])));
    default:
      return 0;
  }
}

struct Writer {
  CfFile* file;
  bool failed = false;
  void put(const void* data, uint32_t n) {
    if (!failed && n && CfWriteBuffered(file, data, n) < 0) failed = true;
  }
  void put(const char* s) { put(s, static_cast<uint32_t>(std::strlen(s))); }
};

// Separator after a value: the block's end, a full line or a comma.
struct Separator {
  uint32_t total, perLine, written = 0, inLine = 0;
  bool lineEnd;
  const char* next() {
    ++written;
    if (written == total) return lineEnd ? "\r\n" : ",";
    if (perLine && ++inLine == perLine) {
      inLine = 0;
      return "\r\n";
    }
    return ",";
  }
};

// Values of the column-list form in the source (a text column counts once).
uint32_t columnValues(const DpramFileReq* q, uint32_t columns) {
  uint32_t total = 0;
  for (uint32_t c = 0; c < columns; ++c) {
    const uint8_t* d = q->descriptors + 8 * c;
    uint32_t type = d[5], count = UTIL_GetWord(d + 6);
    if (count == 0) continue;
    total += type == CSV_TEXT ? 1 : count;
  }
  return total;
}

void writeHeader(Writer& w, const DpramFileReq* q) {
  std::string line;
  for (uint32_t c = 0; c < q->columns; ++c) {
    const uint8_t* d = q->descriptors + 8 * c;
    uint32_t offset = UTIL_GetDword(d);
    uint32_t length = d[4], type = d[5], count = UTIL_GetWord(d + 6);
    std::string name;
    if (q->nameBase && offset < q->nameSize) {
      uint32_t n = length;
      if (n > q->nameSize - offset) n = q->nameSize - offset;
      if (n > static_cast<uint32_t>(kNameMax)) n = kNameMax;
      name.assign(reinterpret_cast<const char*>(q->nameBase + offset), n);
    }
    if (type == CSV_TEXT || count == 1) {
      line += name;
      continue;
    }
    std::string base = name;
    if (!base.empty() && base.back() == ',') base.pop_back();
    for (uint32_t i = 0; i < count; ++i) line += base + "[" + std::to_string(i) + "],";
  }
  if (!line.empty() && line.back() == ',') line.pop_back();
  line += "\r\n";
  w.put(line.data(), static_cast<uint32_t>(line.size()));
}

}  // namespace

int CF_TypeWidth(uint32_t type) {
  static const int kWidth[] = {8, 16, 8, 32, 16, 16, 32, 32, 16, 64, 8};
  return type <= CSV_INT8 ? kWidth[type] : 0;
}

int CF_ReadFile(int, DpramFileReq* q) {
  if (!q) return CF_INVALID;
  if (q->row == -1) return CF_ReadFileRowCount(q);
  if (q->row < 0) return CF_ReadFileByColumn(q);
  return CF_ReadFileByRow(q);
}

int CF_ReadFileRowCount(DpramFileReq* q) {
  int r = openForRead(q);
  if (r != CF_OK) return r;
  while (g_reader.get() >= 0) {
  }
  if (q->data && areaSize(q) >= 4) UTIL_PutDword(q->data, g_reader.line);
  setDone(q, 1);
  return closeWith(CF_OK);
}

int CF_ReadFileByRow(DpramFileReq* q) {
  const bool columns = q->form == DPRAM_FORM_COLUMNS_READ;
  if (q->type > CSV_LAST_TYPE || (q->type == CSV_TEXT && !columns && q->count >= kTextMax)) {
    CfStatus = CF_INVALID;
    return CF_INVALID;
  }
  setDone(q, 0);
  int r = openForRead(q);
  if (r != CF_OK) return r;
  Reader& rd = g_reader;
  // Skip to just after the row-th separator.
  if (q->row > 0) {
    uint32_t seen = 0;
    bool quoted = false;
    while (seen < static_cast<uint32_t>(q->row)) {
      int c = rd.get();
      if (c < 0) return closeWith(CF_READ_PAST);
      if (q->type == CSV_TEXT && c == '"') quoted = !quoted;
      else if ((c == ',' && !quoted) || c == '\n') ++seen;
    }
  }
  Sink s{q->data, areaSize(q)};
  uint32_t done = 0;
  char field[kFieldMax + 1];
  if (!columns) {
    if (q->type == CSV_TEXT) {
      int end = readField(rd, field, true);
      if (end == kEndFile) return closeWith(CF_READ_PAST);
      uint32_t length = 0;
      if (!storeText(s, field, q->count, &length)) return closeWith(CF_INVALID);
      setDone(q, length);
      return closeWith(CF_OK);
    }
    for (uint32_t i = 0; i < q->count; ++i) {
      if (readField(rd, field, false) == kEndFile) return closeWith(CF_READ_PAST);
      if (!storeValue(s, q->type, field)) return closeWith(CF_INVALID);
      setDone(q, ++done);
    }
    return closeWith(CF_OK);
  }
  // Column-list form: 4-byte descriptors {unused, type, 16-bit count}.
  for (uint32_t c = 0; c < q->columns && q->descriptors; ++c) {
    const uint8_t* d = q->descriptors + 4 * c;
    uint32_t type = d[1], count = UTIL_GetWord(d + 2);
    if (count == 0) continue;
    if (type > CSV_INT8) return closeWith(CF_INVALID);
    if (type == CSV_TEXT) {
      if (readField(rd, field, true) == kEndFile) return closeWith(CF_READ_PAST);
      if (!s.fits(count)) return closeWith(CF_INVALID);
      uint32_t n = static_cast<uint32_t>(std::strlen(field));
      std::memset(s.data + s.pos, 0, count);
      std::memcpy(s.data + s.pos, field, n < count ? n : count);
      s.pos += count;
      s.pos += s.pos & 1;
      setDone(q, ++done);
      continue;
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (readField(rd, field, false) == kEndFile) return closeWith(CF_READ_PAST);
      if (!storeValue(s, type, field)) return closeWith(CF_INVALID);
      setDone(q, ++done);
    }
    if (type == CSV_INT8) s.pos += s.pos & 1;
    if (type == CSV_BIT && s.bit) {
      s.bit = 0;
      s.pos += 2;
    }
  }
  return closeWith(CF_OK);
}

int CF_ReadFileByColumn(DpramFileReq* q) {
  const uint32_t raw = static_cast<uint32_t>(q->row);
  const uint32_t first = raw & 0xFFFF, last = (raw >> 16) & 0x7FFF;
  const uint32_t column = q->count & 0xFFFF;
  uint32_t n = q->count >> 16;
  if (n == 0) n = CSV_COLUMN_MOST;
  if (q->type > CSV_LAST_TYPE || (q->type == CSV_TEXT && column >= kTextMax) || first > last) {
    CfStatus = CF_INVALID;
    return CF_INVALID;
  }
  const uint32_t range = last - first;
  setDone(q, 0);
  if (range < n) {
    // Cleared as far as the values asked for reach, within the area.
    uint32_t bytes = n * static_cast<uint32_t>(CF_TypeWidth(q->type) > 8 ? CF_TypeWidth(q->type) / 8 : 1);
    if (q->type == CSV_BIT) bytes = (n + 15) / 16 * 2;
    if (bytes > areaSize(q)) bytes = areaSize(q);
    if (q->data) std::memset(q->data, 0, bytes);
    // Fewer lines than values: one value from every line, the last
    // included (range values skipped a line before the last, and a single
    // line gave none).
    n = range + 1;
  }
  int r = openForRead(q);
  if (r != CF_OK) return r;
  Reader& rd = g_reader;
  Sink s{q->data, areaSize(q)};
  char field[kFieldMax + 1];
  uint32_t done = 0;
  for (uint32_t k = 0; k < n; ++k) {
    // One value reads the first line.
    uint32_t line = n == 1 ? first : first + static_cast<uint32_t>(static_cast<uint64_t>(k) * range / (n - 1));
    while (rd.line < line) {
      if (rd.get() < 0) return closeWith(CF_READ_PAST);
    }
    for (uint32_t i = 0; i < column; ++i) {
      if (lineEnds(rd)) return closeWith(CfResultDecode(rd.lastStatus));
      int end = readField(rd, field, q->type == CSV_TEXT);
      if (end == kEndFile) return closeWith(CF_READ_PAST);
      if (end == kEndCr || end == kEndLf) {
        // The line has fewer fields.
        return closeWith(CfResultDecode(rd.lastStatus));
      }
    }
    if (lineEnds(rd)) return closeWith(CfResultDecode(rd.lastStatus));
    int end = readField(rd, field, q->type == CSV_TEXT);
    if (end == kEndFile) return closeWith(CF_READ_PAST);
    if (q->type == CSV_TEXT) {
      uint32_t length = 0;
      if (!storeText(s, field, kTextMax - 1, &length)) return closeWith(CF_INVALID);
    } else if (!storeValue(s, q->type, field)) {
      return closeWith(CF_INVALID);
    }
    setDone(q, ++done);
  }
  return closeWith(CF_OK);
}

int CF_WriteFile(int, DpramFileReq* q) {
  if (!q) return CF_INVALID;
  char dir[CF_DIR_SIZE], name[CF_NAME_SIZE], ext[CF_EXT_SIZE];
  if (CF_PathParse(dir, name, ext, q->path) != CF_OK || !name[0] || q->kind > 1 ||
      q->type > CSV_LAST_TYPE || q->count == 0 || q->mode > 3) {
    CfStatus = CF_INVALID;
    return CF_INVALID;
  }
  const bool columns = q->form == DPRAM_FORM_COLUMNS_WRITE;
  if (columns && !q->descriptors) {
    CfStatus = CF_INVALID;
    return CF_INVALID;
  }
  setDone(q, 0);
  const int drive = CF_PathDrive(q->path);
  CfMedia* m = Fx_MediaOf(drive < 0 ? FX_DRIVE_A : drive);
  uint32_t attr = 0;
  FxEntry info{nullptr, &attr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  uint32_t st = _fxe_directory_information_get(m, q->path, info);
  if (st == FX_MEDIA_NOT_OPEN) return CfStatus = CF_NOT_PRESENT;
  const bool exists = st == FX_SUCCESS;
  if (exists && (attr & FX_DIRECTORY)) return CfStatus = CF_WRITE_FAILED;
  CfFile file;
  bool created = true;
  int r;
  if (exists) {
    if (q->mode == 0) return CfStatus = CF_EXISTS;
    created = q->mode == 3;
  } else {
    if (drive == FX_DRIVE_A) {
      r = CF_GetStatus(FX_DRIVE_A);
      if (r != CF_OK) return r;
    }
    if (q->mode == 1) return CfStatus = CF_NO_FILE;
  }
  if (created) {
    // A new or overwritten file is written beside its name and takes it only
    // once whole: a failed write leaves the old file (or none).
    r = CF_OpenReplacement(&file, q->path);
    if (r != CF_OK && !exists && CfResult == FX_INVALID_PATH && dir[0]) {
      // The folder is missing: made, then the file again.
      int d = CF_MakeDir(drive < 0 ? FX_DRIVE_A : drive, dir);
      if (d != CF_OK && d != CF_EXISTS) return d;
      r = CF_OpenReplacement(&file, q->path);
    }
    if (r != CF_OK) CF_DropReplacement(&file, q->path);
  } else {
    r = CF_Open(&file, q->path, CF_OPEN_APPEND);
  }
  if (r != CF_OK) return r;

  Writer w{&file};
  uint32_t done = 0;
  const uint8_t* src = q->data;
  const uint32_t size = areaSize(q);
  if (q->kind == 0) {
    uint32_t n = q->count < size ? q->count : size;
    if (src) w.put(src, n);
    done = n;
  } else if (!columns) {
    Separator sep{q->type == CSV_TEXT ? 1 : q->count, static_cast<uint32_t>(q->row < 0 ? 0 : q->row), 0, 0,
                  q->lineEnd != 0};
    char text[64];
    if (q->type == CSV_TEXT) {
      uint32_t n = 0;
      while (n < q->count && n < size && src && src[n]) ++n;
      bool quote = src && std::memchr(src, ',', n) != nullptr;
      if (quote) w.put("\"");
      if (n) w.put(src, n);
      if (quote) w.put("\"");
      w.put(sep.next());
      done = n;
    } else {
      uint32_t pos = 0, bit = 0;
      for (uint32_t i = 0; i < q->count && src; ++i) {
        if (q->type == CSV_BIT) {
          if (pos + 2 > size) break;
          w.put((UTIL_GetWord(src + pos) >> bit) & 1 ? "1" : "0");
          if (++bit == 16) {
            bit = 0;
            pos += 2;
          }
        } else {
          uint32_t width = static_cast<uint32_t>(CF_TypeWidth(q->type)) / 8;
          if (pos + width > size) break;
          formatValue(text, sizeof text, q->type, src + pos);
          w.put(text);
          pos += width;
        }
        w.put(sep.next());
        ++done;
      }
    }
  } else {
    if (q->header && created) writeHeader(w, q);
    Separator sep{columnValues(q, q->count), static_cast<uint32_t>(q->row < 0 ? 0 : q->row), 0, 0,
                  q->lineEnd != 0};
    uint32_t pos = 0;
    char text[64];
    for (uint32_t c = 0; c < q->count && src; ++c) {
      const uint8_t* d = q->descriptors + 8 * c;
      uint32_t type = d[5], count = UTIL_GetWord(d + 6);
      if (count == 0) continue;
      if (type > CSV_INT8) break;
      if (type == CSV_TEXT) {
        uint32_t len = count < kTextColumnMax ? count : kTextColumnMax;
        if (pos + len > size) break;
        uint32_t n = 0;
        while (n < len && src[pos + n]) ++n;
        // Quoted when it holds a comma, as a plain text is: the comma would
        // split the row's columns.
        const bool quote = std::memchr(src + pos, ',', n) != nullptr;
        if (quote) w.put("\"");
        w.put(src + pos, n);
        if (quote) w.put("\"");
        w.put(sep.next());
        ++done;
        pos += count;
        pos += pos & 1;
        continue;
      }
      uint32_t bit = 0;
      for (uint32_t i = 0; i < count; ++i) {
        if (type == CSV_BIT) {
          if (pos + 2 > size) break;
          w.put((UTIL_GetWord(src + pos) >> bit) & 1 ? "1" : "0");
          if (++bit == 16) {
            bit = 0;
            pos += 2;
          }
        } else {
          uint32_t width = static_cast<uint32_t>(CF_TypeWidth(type)) / 8;
          if (pos + width > size) break;
          formatValue(text, sizeof text, type, src + pos);
          w.put(text);
          pos += width;
        }
        w.put(sep.next());
        ++done;
      }
      if (type == CSV_BIT && bit) pos += 2;
      if (type == CSV_INT8) pos += pos & 1;
    }
  }
  if (!w.failed && CfWriteBuffered(&file, nullptr, 0) < 0) w.failed = true;
  if (!created) {
    // A failed append takes back what it wrote: the file ends as it did.
    if (w.failed) _fxe_file_truncate(&file, file.openSize);
    _fxe_file_close(&file);
  } else if (w.failed) {
    CF_DropReplacement(&file, q->path);
  } else if (CF_CommitReplacement(&file, q->path) != CF_OK) {
    setDone(q, 0);
    return CfStatus = CF_WRITE_FAILED;
  }
  _fxe_media_flush(m);
  if (w.failed) {
    // Nothing of a failed write stays in the file.
    setDone(q, 0);
    return CfStatus = CfResultDecode(CfResult);
  }
  setDone(q, done);
  return CfStatus = CF_OK;
}

void CF_CsvResetState() {
  _fxe_file_close(&g_reader.file);
  g_reader = Reader{};
}
