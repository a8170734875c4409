// fbshot: writes the picture the simulated display shows as a PNG file.
//   fbshot [-r ROOT] OUT.png      (ROOT defaults to PANEL_ROOT)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/fb_snapshot.h"

int main(int argc, char** argv) {
  const char* out = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-r") && i + 1 < argc) setenv("PANEL_ROOT", argv[++i], 1);
    else out = argv[i];
  }
  const char* root = std::getenv("PANEL_ROOT");
  if (out == nullptr || root == nullptr || !*root || !std::strcmp(root, "/")) {
    std::fprintf(stderr, "usage: fbshot [-r ROOT] OUT.png  (ROOT: a simulated device root)\n");
    return 2;
  }
  PLAT_Init();
  std::vector<uint8_t> rgb;
  int w, h;
  if (!FB_Snapshot(&rgb, &w, &h)) {
    std::fprintf(stderr, "fbshot: no frame buffer under %s\n", root);
    return 1;
  }
  if (!PNG_WriteRGB(out, w, h, rgb.data())) {
    std::fprintf(stderr, "fbshot: cannot write %s\n", out);
    return 1;
  }
  return 0;
}
