// fbshot: writes the picture the simulated display shows as a PNG file, or,
// for an output name ending in ".jpg", as a JPEG file made the way a screen
// capture makes it (5-5-5 pixels, rows top-down, the controller's encoder).
//   fbshot [-r ROOT] OUT.png|OUT.jpg      (ROOT defaults to PANEL_ROOT)
// An argument that starts with "-" is an option, never a file name.
#include <cctype>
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

const char kUsage[] =
    "usage: fbshot [-r ROOT] OUT.png|OUT.jpg\n"
    "Writes the picture the simulated display of the controller on ROOT shows:\n"
    "a compressed PNG for a name ending in .png, a JPEG made as the controller's\n"
    "screen capture makes it for .jpg or .jpeg.\n"
    "  -r ROOT     the device root (default: $PANEL_ROOT; a simulated root)\n"
    "  -h, --help  this text\n";

int usageError(const char* why) {
  std::fprintf(stderr, "fbshot: %s\n%s", why, kUsage);
  return 2;
}

bool hasExtension(const std::string& name, const char* ext) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return endsWith(lower, ext);
}

}  // namespace

int main(int argc, char** argv) {
  const char* out = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!std::strcmp(argv[i], "--version")) {
      std::puts("fbshot (panel) " PANEL_VERSION);
      return 0;
    }
    if (!std::strcmp(argv[i], "-r")) {
      if (i + 1 >= argc) return usageError("-r needs a device root");
      setenv("PANEL_ROOT", argv[++i], 1);
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      // Never a file name: "fbshot --hlep" must not write a picture named so.
      return usageError((std::string("unknown option ") + argv[i]).c_str());
    } else if (out != nullptr) {
      return usageError("one output file only");
    } else {
      out = argv[i];
    }
  }
  if (out == nullptr) return usageError("no output file");
  const bool jpeg = hasExtension(out, ".jpg") || hasExtension(out, ".jpeg");
  if (!jpeg && !hasExtension(out, ".png"))
    return usageError((std::string("cannot tell the format of ") + out + ": name it .png, .jpg or .jpeg").c_str());
  const char* root = std::getenv("PANEL_ROOT");
  if (root == nullptr || !*root || !std::strcmp(root, "/"))
    return usageError("no simulated device root: give -r ROOT or set PANEL_ROOT");
  PLAT_Init();
  std::vector<uint8_t> rgb;
  int w, h;
  if (!FB_Snapshot(&rgb, &w, &h)) {
    std::fprintf(stderr, "fbshot: no frame buffer under %s (is the controller running on it?)\n", root);
    return 1;
  }
  bool ok = jpeg ? writeJpeg(out, w, h, rgb) : PNG_WriteRGB(out, w, h, rgb.data());
  if (!ok) {
    std::fprintf(stderr, "fbshot: cannot write %s\n", out);
    return 1;
  }
  return 0;
}
