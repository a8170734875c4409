// Bitmaps on the page of the real `panel` after an application image is
// made on the card (the clone request of system register 164): the image is
// staged in the buffer that also holds the page's unpacked bitmaps, and the
// page, opened again after the clone screen, unpacks them anew: they still
// show their own pictures. Frames are JPEG files ImageMagick wrote; the
// screen is read back from the frame buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/run_cmd.h"
#include "support/screen_panel.h"
#include "support/screen_pgm.h"

namespace {

using screens::Body;

constexpr uint16_t kWhite = 0xFFDF, kRed = 0xF800, kGreen = 0x07E0;
constexpr uint32_t kFrameWord = 3600;
constexpr uint32_t kSr164 = 3072 + 16 * 163;

// Channels of a shown pixel, each within 40 of the wanted one (JPEG rounds).
bool Near(long px, long want) {
  if (px < 0) return false;
  for (int s : {16, 8, 0}) {
    const int a = static_cast<int>(px >> s & 0xFF), b = static_cast<int>(want >> s & 0xFF);
    if (a - b >= 40 || b - a >= 40) return false;
  }
  return true;
}

class BitmapPoolE2E : public ScreenPanelE2E {
 protected:
  void SetUp() override {
    root_.insertCard();
    ScreenPanelE2E::SetUp();
  }
  Body jpeg(const char* colour) {
    const std::string out = root_.path() + "/frame.jpg";
    std::string text;
    EXPECT_EQ(RunCommand({"convert", "-size", "16x16", std::string("xc:") + colour, "-sampling-factor", "1x1", "-quality", "95", out}, &text), 0)
        << text;
    std::ifstream in(out, std::ios::binary);
    return screens::StoredBitmap(4, Body(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  bool shows(uint16_t colour) {
    for (int y : {101, 108, 114})
      for (int x : {101, 108, 114})
        if (!Near(FB_ShownAt(x, y), FB_Rgb(colour))) return false;
    return true;
  }
};

TEST_F(BitmapPoolE2E, FramesDrawnAfterAnImageIsMadeShowTheirPictures) {
  // Slot 0: a green and a red frame; a page with a bitmap of both, its frame
  // chosen by a register (two frames are unpacked when the object is made).
  Body slot(8, 0);
  std::vector<uint32_t> at;
  for (const char* c : {"#00FF00", "#FF0000"}) {
    const Body b = jpeg(c);
    at.push_back(static_cast<uint32_t>(slot.size() - 8 + 6));
    slot.insert(slot.end(), b.begin(), b.end());
  }
  ASSERT_EQ(host_->download(9, slot, {0, 0, 0, 0}), pclient::ACK) << host_->lastError();
  screens::Program program;
  screens::Page p;
  p.colour = kWhite;
  p.objects = {screens::Bitmap({100, 100, 116, 116}, at, static_cast<uint16_t>(1024 + 16 * kFrameWord), 16)};
  program.pages = {p};
  ASSERT_EQ(host_->download(7, screens::Build(program)), pclient::ACK) << host_->lastError();
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_NO_FATAL_FAILURE(setWord(kFrameWord, 1));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_TRUE(shows(kRed)) << "frame 1 before";
  ASSERT_NO_FATAL_FAILURE(setWord(kFrameWord, 0));
  ASSERT_NO_FATAL_FAILURE(settle());
  ASSERT_TRUE(shows(kGreen)) << "frame 0 before";

  ASSERT_EQ(host_->writeRegister(kSr164, 16, {0x00, 0x01}), pclient::ACK);
  for (int k = 0; k < 3000 && (panel_->sysReg(164) & 0x0100); ++k) ASSERT_NO_FATAL_FAILURE(step());
  ASSERT_EQ(panel_->sysReg(164) & 0x0500, 0) << "the image was made";
  ASSERT_TRUE(root_.exists("/mnt/USB0/AUTOLOAD.PGM"));

  ASSERT_NO_FATAL_FAILURE(setWord(kFrameWord, 1));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(shows(kRed)) << "frame 1 after the image was made";
  ASSERT_NO_FATAL_FAILURE(setWord(kFrameWord, 0));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(shows(kGreen)) << "frame 0 after the image was made";
}

}  // namespace
