// Hooks of the drivers (devices), filled at start-up: what a driver needs of
// the screens, the media side and the protocols above it.
#include "core/run/seams.h"

#include "comm/ocb.h"
#include "core/protocol/cmd.h"
#include "core/run/main_loop.h"
#include "data/cfm.h"
#include "devices/io_api.h"
#include "devices/key_queue.h"
#include "devices/sci.h"
#include "devices/stills.h"
#include "devices/touch.h"
#include "devices/vdr.h"
#include "devices/video_player.h"
#include "hmi/objm.h"
#include "hmi/pgm.h"
#include "net/enet.h"

namespace {

// The edge strip opens the key panel unless the boot installer runs or the
// panel is already sliding.
int edgeKeyAllowed() { return !BootMode && Key_sld == 0; }

void edgeKey() {
  if (RecoverScreen) RecoverMode = 1;
  OBJM_SlideKey();
}

int inSlice() { return Sliced != 0; }

void ethernetConfig(const uint8_t* record) { EtnConfp = record; }

int autoLoading() { return Sys_AutoLoad != 0; }

int programmingPort() { return ProgrammingPort; }

int boardReconfiguring() { return (PortIP_ads[PORTIP_ADS_FLAGS] & PORTIP_RUNNING) != 0; }

const uint8_t* programmingMode() { return dorix_mode; }

int downloading() { return Cmd_Downloading != 0; }

const uint8_t* captureSection(uint32_t* size) {
  *size = PGM_ScapSize;
  return pPGM_Scap;
}

void shownPage(uint16_t* number, uint16_t* mode) {
  *number = PAGE_current;
  *mode = PAGE_mode;
}

int mediaReady() { return removeSafe == 0 && CFM_IsBlkReady(pVidCFCB); }

void saveCapture(uintptr_t name, CaptBmpInfo* capture) {
  CFM_LoadReq(pVidCFCB, 0, VIDM_REQ_SAVE_PICTURE, name, reinterpret_cast<uintptr_t>(capture));
}

int captureSaved() {
  int32_t result = 0;
  return CFM_PollReq(pVidCFCB, &result) != CFM_PENDING;
}

}  // namespace

void Seams_InstallDevices() {
  // A driver that waits inside a pass runs the loop's nested pass.
  RunState_SetSubLoop(MainLoop_NestedPass);
  TCH_SetHooks({edgeKeyAllowed, edgeKey, inSlice});
  KEY_SetHooks({autoLoading});
  IoApi_SetHooks({ethernetConfig});
  SCI_SetHooks({programmingPort, boardReconfiguring, programmingMode});
  // The bitmap pool shares the download image buffer.
  VDR_SetBmpPool(dnld_image, DNLD_IMAGE_SIZE);
  VIDPS_SetHooks({downloading});
  VIDM_SetHooks({captureSection, PGM_Text, shownPage, mediaReady, saveCapture, captureSaved});
}
