// The operations of every screen-object type, one file per type under
// hmi/objects/. The contract they keep is written in objdef.h.
#pragma once

#include "hmi/objects/objdef.h"

// line, rectangle, ellipse, rounded rectangle
uint32_t SHAPE_Create(uint8_t* def, ObjData* rec);
void SHAPE_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t SHAPE_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void SHAPE_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t SHAPE_RecSize;

// text box
uint32_t TEXT_Create(uint8_t* def, ObjData* rec);
void TEXT_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t TEXT_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void TEXT_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t TEXT_RecSize;

// data-entry field
uint32_t EDIT_Create(uint8_t* def, ObjData* rec);
void EDIT_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t EDIT_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void EDIT_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t EDIT_RecSize;
// The caret of the value being edited forgotten.
void EDIT_ResetState();

// system and user menus
uint32_t MENU_Create(uint8_t* def, ObjData* rec);
void MENU_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t MENU_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void MENU_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t MENU_RecSize;

// bar graph
uint32_t BAR_Create(uint8_t* def, ObjData* rec);
void BAR_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t BAR_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void BAR_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t BAR_RecSize;

// page-switch button
uint32_t PAGE_Create(uint8_t* def, ObjData* rec);
void PAGE_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t PAGE_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void PAGE_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t PAGE_RecSize;

// push-button and toggle switch
uint32_t SWTCH_Create(uint8_t* def, ObjData* rec);
void SWTCH_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t SWTCH_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void SWTCH_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t SWTCH_RecSize;

// indicator light
uint32_t LITE_Create(uint8_t* def, ObjData* rec);
void LITE_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t LITE_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void LITE_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t LITE_RecSize;

// bitmap
uint32_t BMP_Create(uint8_t* def, ObjData* rec);
void BMP_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t BMP_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void BMP_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t BMP_RecSize;

// analogue meter
uint32_t METER_Create(uint8_t* def, ObjData* rec);
void METER_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t METER_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void METER_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t METER_RecSize;

// trend graph
uint32_t GRAPH_Create(uint8_t* def, ObjData* rec);
void GRAPH_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t GRAPH_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void GRAPH_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t GRAPH_RecSize;

// selector switch
uint32_t SELCT_Create(uint8_t* def, ObjData* rec);
void SELCT_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t SELCT_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void SELCT_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t SELCT_RecSize;

// display-error object
uint32_t FAULT_Create(uint8_t* def, ObjData* rec);
void FAULT_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t FAULT_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void FAULT_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t FAULT_RecSize;

// numeric keypad (morph)
uint32_t KPAD_Create(uint8_t* def, ObjData* rec);
void KPAD_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t KPAD_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void KPAD_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t KPAD_RecSize;
// The numeric keypad's shared state cleared.
void KPAD_ResetState();

// slider
uint32_t SLIDE_Create(uint8_t* def, ObjData* rec);
void SLIDE_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t SLIDE_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void SLIDE_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t SLIDE_RecSize;

// note pad
uint32_t NOTE_Create(uint8_t* def, ObjData* rec);
void NOTE_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t NOTE_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void NOTE_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t NOTE_RecSize;

// alarm viewer
uint32_t ALOG_Create(uint8_t* def, ObjData* rec);
void ALOG_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t ALOG_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void ALOG_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t ALOG_RecSize;
// The viewer's list, rows and keys cleared.
void ALOG_ResetState();

// alarm list
uint32_t ALM_Create(uint8_t* def, ObjData* rec);
void ALM_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t ALM_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void ALM_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t ALM_RecSize;
// The shared status gradient and lead lines cleared.
void ALM_ResetState();

// system dialog (pop-up)
uint32_t DIALOG_Create(uint8_t* def, ObjData* rec);
void DIALOG_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t DIALOG_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void DIALOG_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t DIALOG_RecSize;

// touch calibration
uint32_t CALTCH_Create(uint8_t* def, ObjData* rec);
void CALTCH_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t CALTCH_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void CALTCH_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t CALTCH_RecSize;
// The calibration's working, saved and default values and maxima cleared.
void CALTCH_ResetState();

// media browser (morph)
uint32_t CFD_Create(uint8_t* def, ObjData* rec);
void CFD_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t CFD_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void CFD_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t CFD_RecSize;
// The selected file name, the request path and the image view cleared.
void CFD_ResetState();

// media button
uint32_t CF_Create(uint8_t* def, ObjData* rec);
void CF_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t CF_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void CF_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t CF_RecSize;

// placeholder
uint32_t NULL_Create(uint8_t* def, ObjData* rec);
void NULL_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t NULL_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void NULL_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t NULL_RecSize;

// rotary needle gauge
uint32_t ROT_Create(uint8_t* def, ObjData* rec);
void ROT_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t ROT_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void ROT_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t ROT_RecSize;

// register backup and restore (morph)
uint32_t BkRstr_Create(uint8_t* def, ObjData* rec);
void BkRstr_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t BkRstr_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void BkRstr_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t BkRstr_RecSize;
// The screen's record cleared and its geometry back to the 800-pixel sizes.
void BkRstr_ResetState();

// clone screen (morph)
uint32_t Clone_Create(uint8_t* def, ObjData* rec);
void Clone_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t Clone_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
// Largest record Create uses.
extern const uint32_t Clone_RecSize;
// No make-clone request pending.
void Clone_ResetState();

// recipe pop-up (morph)
uint32_t RSPop_Create(uint8_t* def, ObjData* rec);
void RSPop_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t RSPop_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
// Largest record Create uses.
extern const uint32_t RSPop_RecSize;
// The recipe pop-up's state and its recipe requests cleared.
void RSPop_ResetState();

// ASCII keypad (morph)
uint32_t ASCKPD_Create(uint8_t* def, ObjData* rec);
void ASCKPD_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t ASCKPD_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void ASCKPD_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t ASCKPD_RecSize;
// The text keypad's shared state cleared.
void ASCKPD_ResetState();

// boot installer
uint32_t BOOT_Create(uint8_t* def, ObjData* rec);
void BOOT_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t BOOT_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void BOOT_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t BOOT_RecSize;
// The installer's log closed, its texts, record and choices cleared.
void BOOT_ResetState();

// slide-in key panel
uint32_t KEY_Create(uint8_t* def, ObjData* rec);
void KEY_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t KEY_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void KEY_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t KEY_RecSize;

// historic-trend date and time pop-up (morph)
uint32_t TRDPop_Create(uint8_t* def, ObjData* rec);
void TRDPop_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t TRDPop_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void TRDPop_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t TRDPop_RecSize;
// The trend date/time pop-up's state back to its start values.
void TRDPop_ResetState();

// recovery screen
uint32_t RECOVER_Create(uint8_t* def, ObjData* rec);
void RECOVER_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t RECOVER_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void RECOVER_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t RECOVER_RecSize;

// video stream window
uint32_t VIDPS_Create(uint8_t* def, ObjData* rec);
void VIDPS_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t VIDPS_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void VIDPS_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t VIDPS_RecSize;

// login
uint32_t LOGIN_Create(uint8_t* def, ObjData* rec);
void LOGIN_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t LOGIN_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void LOGIN_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t LOGIN_RecSize;

// Wi-Fi settings page (morph)
uint32_t WIFI_Create(uint8_t* def, ObjData* rec);
void WIFI_Paint(uint8_t* def, ObjData* rec, int parts);
uint16_t WIFI_Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
void WIFI_Destroy(uint8_t* def, ObjData* rec);
// Largest record Create uses.
extern const uint32_t WIFI_RecSize;
// The page's record cleared.
void WIFI_ResetState();
