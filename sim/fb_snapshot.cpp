// Frame-buffer snapshots and PNG files.
#include "sim/fb_snapshot.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>

#include "platform/fb_sim.h"
#include "platform/platform.h"

namespace {

// Converts display memory into three-byte RGB pictures and moves such pictures to and from PNG
// files. The writer chooses a palette or plain RGB, puts a filter byte before each row, compresses
// the whole and wraps it in chunks with big-endian lengths and checksums. The reader walks those
// chunks back and rebuilds the same pixel layout. A snapshot uses that layout too, so its result
// can go straight to the writer. The only state kept between calls is the checksum table, filled
// at first use.
uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  static uint32_t table[256];
  if (table[1] == 0) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  }
  // The inversions here and at the return cancel across calls, so passing an earlier result as crc
  // continues that checksum.
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void putBe32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

uint32_t getBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// The length counts the data alone, while the checksum covers type and data but not the length,
// hence the joined body. An empty IEND chunk therefore has length 0 and takes 12 bytes.
void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  putBe32(out, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  putBe32(out, crc32(body.data(), body.size()));
}

const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

}  // namespace

bool PNG_WriteRGB(const std::string& path, int width, int height, const uint8_t* rgb) {
  if (width <= 0 || height <= 0) return false;
  size_t pixels = static_cast<size_t>(width) * height;
  // Pictures of up to 256 colours are stored with a palette.
  std::map<uint32_t, uint8_t> colours;
  // Stops as soon as a 257th colour is in the map, which is enough to rule the palette out.
  for (size_t i = 0; i < pixels && colours.size() <= 256; ++i) {
    uint32_t c = static_cast<uint32_t>(rgb[i * 3] << 16 | rgb[i * 3 + 1] << 8 | rgb[i * 3 + 2]);
    colours.emplace(c, 0);
  }
  bool palette = colours.size() <= 256;
  std::vector<uint8_t> plte;
  if (palette) {
    // The map is sorted by colour value, so indices and palette entries come out in the same
    // order: black and white alone get 0 and 1. With 256 colours the counter wraps only after the
    // last index is given out.
    uint8_t index = 0;
    for (auto& [c, idx] : colours) {
      idx = index++;
      plte.insert(plte.end(), {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)});
    }
  }
  std::vector<uint8_t> raw;
  size_t stride = static_cast<size_t>(width) * 3;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    const uint8_t* row = rgb + y * stride;
    if (!palette) {
      raw.insert(raw.end(), row, row + stride);
      continue;
    }
    for (int x = 0; x < width; ++x)
      raw.push_back(colours[static_cast<uint32_t>(row[x * 3] << 16 | row[x * 3 + 1] << 8 | row[x * 3 + 2])]);
  }
  // The zlib stream, compressed as far as zlib goes (a screen of flat colours
  // shrinks to a few kilobytes).
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> z(zlen);
  if (compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK) return false;
  // zlen went in as the buffer's capacity and came back as the length really used.
  z.resize(zlen);
  std::vector<uint8_t> out(kSignature, kSignature + 8), ihdr;
  putBe32(ihdr, static_cast<uint32_t>(width));
  putBe32(ihdr, static_cast<uint32_t>(height));
  // Eight bits per sample, colour type 3 (palette) or 2 (RGB), then compression, filter and
  // interlace methods, all 0.
  ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(palette ? 3 : 2), 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  if (palette) chunk(out, "PLTE", plte);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  // The close comes first in the expression so that the file is closed even after a short write,
  // and a failed final flush also yields false.
  return std::fclose(f) == 0 && ok;
}

bool PNG_ReadRGB(const std::string& path, int* width, int* height, std::vector<uint8_t>* rgb) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::vector<uint8_t> file;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) file.insert(file.end(), buf, buf + n);
  std::fclose(f);
  if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) return false;
  std::vector<uint8_t> z, plte;
  uint32_t w = 0, h = 0;
  uint8_t type = 0;
  // Twelve bytes are the smallest chunk: length, type and checksum. A shorter tail ends the walk.
  for (size_t pos = 8; pos + 12 <= file.size();) {
    uint32_t len = getBe32(&file[pos]);
    if (pos + 12 + len > file.size()) return false;
    const uint8_t* kind = &file[pos + 4];
    const uint8_t* data = &file[pos + 8];
    if (!std::memcmp(kind, "IHDR", 4)) {
      if (len < 13 || data[8] != 8 || (data[9] != 2 && data[9] != 3) || data[12] != 0) return false;
      w = getBe32(data);
      h = getBe32(data + 4);
      type = data[9];
    } else if (!std::memcmp(kind, "PLTE", 4)) {
      plte.assign(data, data + len);
    } else if (!std::memcmp(kind, "IDAT", 4)) {
      // A zlib stream may be split over several IDAT chunks, so the pieces are joined before
      // inflating.
      z.insert(z.end(), data, data + len);
    }
    pos += 12 + len;
  }
  // Width and height stay 0 when no IHDR was met. The upper limits bound the buffer allocated
  // below.
  if (w == 0 || h == 0 || w > 16384 || h > 16384 || z.size() < 2) return false;
  size_t stride = static_cast<size_t>(w) * (type == 3 ? 1 : 3);
  // Each row has one filter byte ahead of its pixels: 4 RGB pixels take 13 bytes.
  std::vector<uint8_t> raw(h * (stride + 1));
  uLongf rawLen = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &rawLen, z.data(), static_cast<uLong>(z.size())) != Z_OK || rawLen != raw.size())
    return false;
  if (raw.size() != h * (stride + 1)) return false;
  rgb->clear();
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = &raw[y * (stride + 1)];
    if (row[0] != 0) return false;
    if (type == 2) {
      rgb->insert(rgb->end(), row + 1, row + 1 + stride);
      continue;
    }
    for (uint32_t x = 0; x < w; ++x) {
      size_t i = static_cast<size_t>(row[1 + x]) * 3;
      // A palette index without a full entry fails the read. By then rgb may hold earlier pixels,
      // while width and height are still untouched.
      if (i + 3 > plte.size()) return false;
      rgb->insert(rgb->end(), plte.begin() + static_cast<long>(i), plte.begin() + static_cast<long>(i + 3));
    }
  }
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

bool FB_Snapshot(std::vector<uint8_t>* rgb, int* width, int* height) {
  // Read-only: a snapshot never creates or resizes the display memory that a
  // running controller has mapped.
  int fd = PLAT_Open("/dev/fb", O_RDONLY);
  if (fd < 0) return false;
  PlatFbInfo info;
  if (PLAT_FbGetInfo(fd, &info) != 0 || info.xres == 0 || info.yres == 0) {
    PLAT_FbClose(fd);
    return false;
  }
  size_t pixels = static_cast<size_t>(info.xres) * info.yres;
  size_t bytes = pixels * (info.bitsPerPixel / 8);
  std::vector<uint8_t> screen(bytes);
  bool ok = bytes > 0 && ::pread(fd, screen.data(), bytes, 0) == static_cast<ssize_t>(bytes);
  PLAT_FbClose(fd);
  if (!ok) return false;
  rgb->assign(pixels * 3, 0);
  for (size_t i = 0; i < pixels; ++i) {
    uint8_t* o = &(*rgb)[i * 3];
    if (info.bitsPerPixel == 32) {
      // Pixels lie in memory as blue, green, red and a fourth byte that is ignored.
      o[0] = screen[i * 4 + 2];
      o[1] = screen[i * 4 + 1];
      o[2] = screen[i * 4];
    } else if (info.bitsPerPixel == 16) {
      FB_Rgb565To888(static_cast<uint16_t>(screen[i * 2] | screen[i * 2 + 1] << 8), o);
    } else {
      uint8_t p = screen[i];
      // The top bits are repeated downwards so that full scale becomes 255: 0xE0 gives 0xE0 | 0x1C
      // | 0x03 = 0xFF. Green does the same from bits 2 to 4, and blue's two bits step by 0x55.
      o[0] = static_cast<uint8_t>((p & 0xE0) | (p & 0xE0) >> 3 | (p & 0xE0) >> 6);
      o[1] = static_cast<uint8_t>((p & 0x1C) << 3 | (p & 0x1C) | (p & 0x1C) >> 3);
      o[2] = static_cast<uint8_t>((p & 3) * 0x55);
    }
  }
  *width = static_cast<int>(info.xres);
  *height = static_cast<int>(info.yres);
  return true;
}

long FB_ShownAt(int x, int y) {
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  // The snapshot runs first because it supplies the w and h that the range checks compare with.
  // Each call reads the whole screen again.
  if (!FB_Snapshot(&rgb, &w, &h) || x < 0 || y < 0 || x >= w || y >= h) return -1;
  const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
  return p[0] << 16 | p[1] << 8 | p[2];
}
