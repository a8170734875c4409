// fbshot: writes the picture the simulated display shows as a PNG file, or,
// for an output name ending in ".jpg", as a JPEG file made the way a screen
// capture makes it (5-5-5 pixels, rows top-down, the controller's encoder).
//   fbshot [-r ROOT] OUT.png|OUT.jpg      (ROOT defaults to PANEL_ROOT)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/jpeg_enc.h"
#include "platform/platform.h"
#include "sim/fb_snapshot.h"

namespace {

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool writeJpeg(const char* path, int w, int h, const std::vector<uint8_t>& rgb) {
  std::vector<uint16_t> pixels(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < pixels.size(); ++i) {
    // The displayed picture as RGB565, then green's low bit dropped (5-5-5).
    uint16_t p = static_cast<uint16_t>((rgb[3 * i] >> 3) << 11 | (rgb[3 * i + 1] >> 2) << 5 | rgb[3 * i + 2] >> 3);
    pixels[i] = static_cast<uint16_t>((p & 0x1F) | ((p >> 6) << 5));
  }
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4 + 4096);
  uint32_t n = JpegCompress(out.data(), static_cast<uint32_t>(out.size()), pixels.data(), w, h, JPEG_FMT_X555);
  if (n == 0) {
    std::fprintf(stderr, "fbshot: a %d x %d picture cannot be coded (sides must be multiples of 8)\n", w, h);
    return false;
  }
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(out.data(), 1, n, f) == n;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const char* out = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-r") && i + 1 < argc) setenv("PANEL_ROOT", argv[++i], 1);
    else out = argv[i];
  }
  const char* root = std::getenv("PANEL_ROOT");
  if (out == nullptr || root == nullptr || !*root || !std::strcmp(root, "/")) {
    std::fprintf(stderr, "usage: fbshot [-r ROOT] OUT.png|OUT.jpg  (ROOT: a simulated device root)\n");
    return 2;
  }
  PLAT_Init();
  std::vector<uint8_t> rgb;
  int w, h;
  if (!FB_Snapshot(&rgb, &w, &h)) {
    std::fprintf(stderr, "fbshot: no frame buffer under %s\n", root);
    return 1;
  }
  bool ok = endsWith(out, ".jpg") ? writeJpeg(out, w, h, rgb) : PNG_WriteRGB(out, w, h, rgb.data());
  if (!ok) {
    std::fprintf(stderr, "fbshot: cannot write %s\n", out);
    return 1;
  }
  return 0;
}
