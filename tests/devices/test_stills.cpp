// Stills on page 2 and the screen capture driven by its trigger register.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/run/main_loop.h"
#include "core/services/tx_api.h"
#include "data/cfm.h"
#include "devices/pxp.h"
#include "devices/stills.h"
#include "devices/vdr.h"
#include "graphics/gdi_dc.h"
#include "hmi/pgm.h"
#include "support/gfx.h"

namespace {

constexpr uint32_t kTriggerWord = 5000;
constexpr PlcRegAddr kTriggerAddr = 1024 + 16 * kTriggerWord;

// Points the screen program's capture section and strings at a test's own
// bytes, and puts the previous values back afterwards.
class ScreenProgram {
 public:
  ScreenProgram(uint32_t trigger, uint8_t format)
      : prevScap_(pPGM_Scap), prevStrings_(pPGM_Strings), prevSize_(PGM_ScapSize) {
    bytes_ = {static_cast<uint8_t>(trigger), static_cast<uint8_t>(trigger >> 8), static_cast<uint8_t>(trigger >> 16),
              static_cast<uint8_t>(trigger >> 24), 0, format, 0, 0, 4, 0, 0, 0};
    strings_ = {'x', 'x', 'x', 'x', 'C', 'A', 'P', 0};
    pPGM_Scap = bytes_.data();
    PGM_ScapSize = static_cast<uint32_t>(bytes_.size());
    pPGM_Strings = strings_.data();
  }
  ~ScreenProgram() {
    pPGM_Scap = prevScap_;
    PGM_ScapSize = prevSize_;
    pPGM_Strings = prevStrings_;
  }

 private:
  const uint8_t* prevScap_;
  const uint8_t* prevStrings_;
  uint32_t prevSize_;
  std::vector<uint8_t> bytes_, strings_;
};

class StillsTest : public GfxTest {
 protected:
  int kernelBuild() const override { return 32; }
  void SetUp() override {
    GfxTest::SetUp();
    SYS_ResetRCBs(2);  // the fixed pool, as at start-up
    // The media manager with its two one-message queues, as main sets them up.
    static uint32_t cfi[4], cfo[2];
    _txe_queue_create(&qcb_cfi, "CFI_REQUEST", 4, cfi, sizeof cfi);
    _txe_queue_create(&qcb_cfo, "CFI_RESPONSE", 2, cfo, sizeof cfo);
    CFM_Open();
  }
  uint16_t page2(int x, int y) const { return GDI_CreateDC(0, 2)->pixels[y * VDR_ScreenWidth() + x]; }
  int runs2(int y, uint16_t colour) const {
    int n = 0;
    for (int x = 0; x < VDR_ScreenWidth(); ++x) n += page2(x, y) == colour;
    return n;
  }
};

TEST_F(StillsTest, BmpStillIsFlippedKeyedAndFramed) {
  VIDM_Init();
  ViewBMP.width = 20;
  ViewBMP.rows = 10;
  ViewBMP.kind = VIEW_BMP_555;
  // Stored rows bottom-up: stored row 8 is shown on page row 1.
  for (int i = 0; i < 200; ++i) ViewBuf[i] = static_cast<uint16_t>(i / 20 == 8 ? 0x7C00 : 0x001F);
  ViewBuf[8 * 20 + 5] = 0x0001;
  GDI_CreateDC(0, 2)->pixels[2 * VDR_ScreenWidth() + 25] = 0x1234;
  VIDM_Cmd(VIDM_OPEN_STILL);
  EXPECT_EQ(StillOpened, 1);
  EXPECT_EQ(page2(3, 0), 0x0000);          // the black frame ...
  EXPECT_EQ(page2(5, 0), GDI_WHITE);       // ... dashed with white
  EXPECT_EQ(page2(6, 1), 0xF800);          // red 31 (5-5-5 to RGB565)
  EXPECT_EQ(page2(5, 1), 0x0002);          // the key value 1 becomes 2
  EXPECT_EQ(page2(6, 2), 0x001F);
  EXPECT_EQ(page2(25, 2), 0x0000);         // beyond the image: black
  EXPECT_EQ(VDR_GetDrawPage(), GDI_CreateDC(0, 2)->pixels);
  VIDM_Cmd(VIDM_CLOSE_STILL);
  EXPECT_EQ(StillOpened, 0);
  EXPECT_EQ(VDR_GetDrawPage(), dc_->pixels);
}

TEST_F(StillsTest, WideStillIsClippedToThePage) {
  VIDM_Init();
  ViewBMP.width = 1000;
  ViewBMP.rows = 300;
  ViewBMP.kind = VIEW_RGB565;
  for (uint32_t i = 0; i < 1000 * 300; ++i) ViewBuf[i] = static_cast<uint16_t>(i % 1000 == 0 ? 0xF800 : 0x07E0);
  GDI_CreateDC(0, 2)->pixels[300 * VDR_ScreenWidth() + 100] = 0x1234;
  OpenStill();
  // Rows keep the page's pitch: the image's column 0 (red) never lands inside.
  EXPECT_EQ(runs2(150, 0xF800), 0);
  EXPECT_EQ(page2(1, 150), 0x07E0);
  EXPECT_EQ(page2(799, 150) == 0x0000 || page2(799, 150) == GDI_WHITE, true);
  EXPECT_EQ(page2(100, 299), 0x07E0);
  // Below the image the page is black, not what it held before.
  EXPECT_EQ(page2(100, 300), 0x0000);
  // A descriptor whose rows do not fit the buffer shows only what is there.
  ViewBMP.width = 800;
  ViewBMP.rows = 60000;
  ViewBMP.kind = VIEW_BMP_555;
  OpenStill();
  CloseStill();
}

TEST_F(StillsTest, CaptureRowOrderByFormat) {
  for (uint8_t format : {CAPT_FORMAT_BMP, uint8_t{1}}) {
    ScreenProgram program(0, format);
    VIDM_Init();
    clearPage(0x1234);
    for (int x = 0; x < VDR_ScreenWidth(); ++x) dc_->pixels[x] = 0xFFFF;  // the top row
    ScrnCapture();
    EXPECT_EQ(CaptBMP.width, 800u);
    EXPECT_EQ(CaptBMP.height, 480);
    uint16_t top555 = 0x7FFF, rest555 = static_cast<uint16_t>((0x1234 & 0x1F) | ((0x1234 >> 6) << 5));
    size_t last = static_cast<size_t>(479) * 800;
    EXPECT_EQ(CaptBuf[format == CAPT_FORMAT_BMP ? last : 0], top555) << int(format);
    EXPECT_EQ(CaptBuf[format == CAPT_FORMAT_BMP ? 0 : last], rest555) << int(format);
  }
}

TEST_F(StillsTest, TriggerEdgeCapturesOnceAndIsClearedOnCompletion) {
  ScreenProgram program(kTriggerAddr, 1);
  VIDM_Init();
  clearPage(0x0400);
  VIDM_Update();
  EXPECT_EQ(VIDM_SaveState(), CAPT_IDLE);
  plc_reg[kTriggerWord] = 1;
  uint32_t saveRemove = removeSafe;
  removeSafe = 1;  // safe removal in progress: the capture waits
  VIDM_Update();
  EXPECT_EQ(VIDM_SaveState(), CAPT_CAPTURED);
  EXPECT_EQ(CaptBuf[0], static_cast<uint16_t>(0x0400 >> 6 << 5));
  VIDM_Update();
  EXPECT_EQ(VIDM_SaveState(), CAPT_CAPTURED);
  removeSafe = saveRemove;
  PAGE_current = 7;
  PAGE_mode = 3;
  VIDM_Update();
  EXPECT_EQ(VIDM_SaveState(), CAPT_SENT);
  EXPECT_EQ(CaptBMP.page, 9007);
  EXPECT_EQ(CaptBMP.format, 1);
  // The media manager answers: the trigger goes back to 0.
  CFM_TheLoop();
  VIDM_Update();
  EXPECT_EQ(VIDM_SaveState(), CAPT_IDLE);
  EXPECT_EQ(plc_reg[kTriggerWord], 0);
  PAGE_current = 0;
  PAGE_mode = 0;
}

TEST_F(StillsTest, TriggerHeldHighCapturesOnce) {
  ScreenProgram program(kTriggerAddr, 0);
  VIDM_Init();
  plc_reg[kTriggerWord] = 1;
  VIDM_Update();  // captured, state 1
  CaptBuf[0] = 0xABCD;
  VIDM_Update();  // request sent
  plc_reg[kTriggerWord] = 5;  // set again while the request runs
  CFM_TheLoop();
  VIDM_Update();  // completion clears the register
  EXPECT_EQ(plc_reg[kTriggerWord], 0);
  plc_reg[kTriggerWord] = 5;
  VIDM_Update();
  EXPECT_EQ(VIDM_SaveState(), CAPT_IDLE);
  EXPECT_EQ(CaptBuf[0], 0xABCD);  // no new capture without a return to 0
  plc_reg[kTriggerWord] = 0;
  VIDM_Update();
  plc_reg[kTriggerWord] = 1;
  VIDM_Update();
  EXPECT_NE(CaptBuf[0], 0xABCD);
}

TEST_F(StillsTest, NoCaptureWithoutTrigger) {
  for (uint32_t trigger : {0u, 1u}) {
    std::unique_ptr<ScreenProgram> program;
    if (trigger) program = std::make_unique<ScreenProgram>(0, 0);
    VIDM_Init();
    CaptBuf[0] = 0xABCD;
    for (int i = 0; i < 3; ++i) VIDM_Update();
    EXPECT_EQ(VIDM_SaveState(), CAPT_IDLE);
    EXPECT_EQ(CaptBuf[0], 0xABCD);
  }
}

}  // namespace
