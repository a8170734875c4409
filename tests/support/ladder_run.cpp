// The assembled ladder program on the in-process controller, for tests.
#include <gtest/gtest.h>

#include <cstring>

#include "core/tables/nvram.h"
#include "ladder/lad_decode.h"
#include "ladder/ladder.h"
#include "support/ladder_asm.h"

LadderImage Ladder(const std::string& source, bool mode16) {
  LadderImage image;
  std::string error;
  if (!LadderAssemble(source, mode16, &image, &error)) ADD_FAILURE() << "ladder source: " << error;
  return image;
}

void LadderInstall(const LadderImage& image) {
  std::vector<uint8_t> t = image.table();
  if (t.size() > sizeof ladder_bl) {
    ADD_FAILURE() << "ladder program of " << t.size() << " bytes does not fit the ladder table";
    return;
  }
  std::memcpy(ladder_bl, t.data(), t.size());
  nv_get_features();
  RegTokLen_16b = image.mode16 ? 1 : 0;
}

int LadderScan() {
  // The decoded form finds the next instruction after each one from the
  // operand layouts of src/ladder/lad_layout.cpp; a layout that disagrees
  // with what an instruction's routine reads shows up here.
  uint32_t lost = LadDecode_Info().lost;
  int r = LogicUpdate(ladder);
  if (LadDecode_Info().lost != lost)
    ADD_FAILURE() << "the decoded ladder form lost an instruction boundary: an operand layout in "
                     "src/ladder/lad_layout.cpp disagrees with its instruction";
  return r;
}
