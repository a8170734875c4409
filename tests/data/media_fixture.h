// Fixture of the media tests: the mailbox, the media manager and its queues,
// the card in, and one helper that runs the media side and the screen side's
// service pass as a main-loop pass does.
#pragma once

#include <sched.h>

#include "core/protocol/cmd.h"
#include "core/regs/reg_link.h"
#include "core/run/main_loop.h"
#include "core/services/tx_api.h"
#include "data/cfm.h"
#include "data/dpram.h"
#include "data/sys_update.h"
#include "devices/touch.h"
#include "files/files_fixture.h"
#include "hmi/objects/key.h"
#include "hmi/pgm.h"

class MediaTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    _txe_queue_create(&qcb_cfi, "CFI_REQUEST", 4, cfi_, sizeof cfi_);
    _txe_queue_create(&qcb_cfo, "CFI_RESPONSE", 2, cfo_, sizeof cfo_);
    Dpram_Init();
    SYS_ResetRCBs(2);
    CFM_Open();
    insertCard();
    BackTskSample();
    uint32_t total, free;
    CF_GetFreeSpace(FX_DRIVE_A, &total, &free);
    pass(3);  // the media state's first refresh
  }
  void pass(int n = 1) {
    for (int i = 0; i < n; ++i) {
      CFM_TheLoop();
      SYS_Update();
      CFM_Update();
    }
  }
  uint32_t cfi_[4], cfo_[2];
};
