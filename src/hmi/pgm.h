// Screen application: the pass of the main loop's screen side.
#pragma once

#include <cstdint>

extern uint8_t PGM_state;          // 1 faulted, 2 stopped, 3 check program, 4 init, 5 running, 6 reload
extern uint8_t PGM_UnicodePresent; // texts of the loaded screen program are 16-bit
extern uint8_t PGM_popupMode;      // controller-status pop-up mode 0..2
extern const uint8_t* pPGM_Fonts;
extern uint32_t PGM_FontsSize;     // bytes of the font table at pPGM_Fonts
extern const uint8_t* pPGM_Scap;
extern const uint8_t* pPGM_Strings;
extern const uint8_t* pPGM_ExtRef;
extern uint16_t PAGE_current;
extern uint16_t PAGE_mode;
extern uint8_t openPageExec;
extern uint32_t ISRCountOnOpenPage;
extern uint8_t RecoverMode, ForceRecoveryDetectFlag, RecoverScreen;
extern uint8_t Key_sld;
extern uint8_t PressKeyON;

void PGM_TheLoop();
void PGM_Create(int flag);
void PGM_Destroy(int argument);
void PGM_InitRunCtrl();
void PGM_SetPopupMode(int mode);
int PGM_SetSlice(int ms);
void REC_ScreenInit();
void KEY_SlideInit();
