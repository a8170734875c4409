// Hooks of this group of lower modules, filled at start-up.
#include "core/run/seams.h"

#include "data/alarm.h"
#include "core/protocol/cmd.h"
#include "core/protocol/cmd_download.h"
#include "core/run/plc_scan.h"
#include "data/cfm.h"
#include "data/mcmd.h"
#include "data/pgm_file.h"
#include "data/recipe.h"
#include "data/reg_data.h"
#include "hmi/objects/kpad.h"
#include "hmi/pgm.h"
#include "iec/corvane.h"
#include "webhmi/binding/dravo_alarm_history.h"
#include "webhmi/dravo.h"

namespace {

// A deleted log entry reaches the web HMI's history subscribers while the
// server runs.
void alarmLogEntryDeleted(const AlarmAcb* entry) {
  if (DravoServerState == DRAVO_STATE_RUNNING) dravo_delete_alarm_history_func(entry);
}

uint16_t currentPage() { return PAGE_current; }

// The web HMI's project lives on the card: a failed card stops it.
void webCardLost() {
  DravoFtping = 0;
  dravo_request_stop();
}

// A good card lets a stopped web HMI start again (unless a transfer runs).
void webCardReady() {
  if (DravoServerState == DRAVO_STATE_STOPPED && !DravoFtping && DravoHttp)
    DravoServerState = DRAVO_STATE_START_REQUESTED;
}

// A register data file carries the IEC application's retained variables.
int iecCloneSave() { return Corvane_RuntimeOn() ? t5MakeDat() : 1; }
void iecCloneLoad() {
  if (Corvane_RuntimeOn()) t5LoadDat();
}

}  // namespace

void Seams_InstallData() {
  ALRM_SetHooks({.logEntryDeleted = alarmLogEntryDeleted});
  CFM_SetHooks({.currentPage = currentPage, .cardLost = webCardLost, .cardReady = webCardReady});
  PgmFile_SetHooks({.setPopupState = PGM_SetPopupState, .tableBody = Cmd_TableBody, .setMode = SetPlcMode});
  MCMD_SetHooks({.serverPass = Cmd_Check, .programmingPort = Cmd_ProgPort});
  RegData_SetHooks({.iecSave = iecCloneSave, .iecLoad = iecCloneLoad});
  Recipe_SetHooks({.shiftHeld = ASCKPD_SftDetect});
}
