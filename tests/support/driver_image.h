// The protocol drivers the build makes (drivers/drv_<name>.so in the build
// tree), as the bytes a download of the driver carries.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef PANEL_BINARY_DIR
#error "driver_image.h needs PANEL_BINARY_DIR, the build tree"
#endif

// The image of drv_<name>.so; empty when it was not built.
inline std::vector<uint8_t> DriverImage(const char* name) {
  std::ifstream f(std::string(PANEL_BINARY_DIR) + "/drivers/drv_" + name + ".so", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
