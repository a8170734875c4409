// Screen application.
#include "hmi/pgm.h"

#include "core/regs/plc_reg.h"
#include "core/tables/reg_backup.h"

uint8_t PGM_state = 2;
uint8_t PGM_UnicodePresent;
uint8_t PGM_popupMode;
const uint8_t* pPGM_Fonts;
uint32_t PGM_FontsSize;
const uint8_t* pPGM_Scap;
const uint8_t* pPGM_Strings;
const uint8_t* pPGM_ExtRef;
uint16_t PAGE_current;
uint16_t PAGE_mode;
uint8_t openPageExec;
uint32_t ISRCountOnOpenPage;
uint8_t RecoverMode, ForceRecoveryDetectFlag, RecoverScreen;
uint8_t Key_sld;
uint8_t PressKeyON;

// Until the screen objects exist a pass only serves the register-backup requests.
void PGM_TheLoop() { BKP_ServeRequests(); }

void PGM_Create(int) { PGM_state = 3; }

void PGM_Destroy(int) {
  plc_reg[184] = 255;
  PGM_state = 2;
}

void PGM_InitRunCtrl() {}

void PGM_SetPopupMode(int mode) { PGM_popupMode = static_cast<uint8_t>(mode); }

int PGM_SetSlice(int ms) { return ms; }

void REC_ScreenInit() {}

void KEY_SlideInit() {}
