// Mailbox service pass: hands newly posted mailbox requests to the media
// manager and acknowledges them once answered; hands the sampled alarm
// registers over; applies the beeper-override, backlight and
// touch-sensitivity registers.
#include "data/sys_update.h"

#include <algorithm>
#include <cstring>

#include "core/regs/plc_reg.h"
#include "core/regs/reg_link.h"
#include "core/services/sys_services.h"
#include "data/cfm.h"
#include "data/dpram.h"
#include "devices/touch.h"
#include "platform/plat_wait.h"

// Ten mailbox areas each keep their own state word, so one area waiting for an answer does not
// change the progress of another. SYS_Update walks them all through serve, then compares the
// setting registers with the last values applied, so a device call is made on a change and not on
// each pass. SYS_UpdateReset drops the sensitivity link, so SYS_InitTchSen has to be called after
// it.
uint16_t cfi_state, cfdl_state, cfre_state, cfrs_state, cfal_state, cfem_state, cftd_state,
    cftdr_state, cfdravotdr_state, cfdbgl_state;
uint8_t alarmBuf[ALARM_BUF_SIZE];

namespace {

constexpr uint16_t BACKLIGHT_WAKE = 0x8000;
constexpr uint16_t BACKLIGHT_START = 100;

uint8_t g_beepApplied;
uint16_t g_backlight = BACKLIGHT_START;
uint32_t g_sensitivity;
RCB* g_tchSen;

// block points at the client pointer, not at the client, so serve reads its current value at each
// poll.
struct Area {
  DpramToggle* toggle;
  int32_t* result;
  int (*load)();
  CfmClient** block;
  uint16_t* state;
};

// Makes at most one transition per call: a request loaded in this pass is first polled in the
// next. A load that returns 0 leaves the area idle and the toggle unacknowledged, so it is tried
// again.
void serve(const Area& a) {
  if (*a.state == SYS_AREA_IDLE) {
    if (!Dpram_Idle(*a.toggle) && a.load()) *a.state = SYS_AREA_HANDED;
  } else if (*a.state == SYS_AREA_HANDED) {
    if (CFM_PollReq(*a.block, a.result) == CFM_COMPLETE) {
      Dpram_Ack(*a.toggle);
      *a.state = SYS_AREA_IDLE;
      PLAT_LoopAnswered();  // a poster on another thread waits for it
    }
  } else {
    *a.state = SYS_AREA_IDLE;
  }
}

}  // namespace

void SYS_Update() {
  // At most the 256 sampled bytes, whatever bit count was linked.
  const uint32_t bytes = std::min<uint32_t>(dpram.sampleBits / 8u, DPRAM_SAMPLE_BYTES);
  std::memcpy(alarmBuf, dpram.sampled, bytes);
  // Acknowledged only after the copy, so the sample is not released while it is still being read.
  Dpram_Ack(dpram.sample);

  const Area areas[] = {
      {&dpram.file.toggle, &dpram.file.result, CFM_LoadDpramReq, &pDpramCFCB, &cfi_state},
      {&dpram.logger.toggle, &dpram.logger.result, CFM_LoadLoggerReq, &pLoggerCFCB, &cfdl_state},
      {&dpram.report.toggle, &dpram.report.result, CFM_LoadReportReq, &pReportCFCB, &cfre_state},
      {&dpram.recipe.toggle, &dpram.recipe.result, CFM_LoadRecipeReq, &pRecipeCFCB, &cfrs_state},
      {&dpram.alarm.toggle, &dpram.alarm.result, CFM_LoadAlarmReq, &pAlarmCFCB, &cfal_state},
      {&dpram.email.toggle, &dpram.email.result, CFM_LoadEmailReq, &pEmailCFCB, &cfem_state},
      {&dpram.trend.toggle, &dpram.trend.result, CFM_LoadTrendReq, &pTrendCFCB, &cftd_state},
      {&dpram.trendRead.toggle, &dpram.trendRead.result, CFM_LoadTrendReadReq, &pTrendReadCFCB,
       &cftdr_state},
      {&dpram.dravoTrendRead.toggle, &dpram.dravoTrendRead.result, CFM_DravoLoadTrendReadReq,
       &pDravoTrendReadCFCB, &cfdravotdr_state},
      {&dpram.dbgLogger.toggle, &dpram.dbgLogger.result, CFM_LoadDBGLoggerReq, &pDBGLoggerCFCB,
       &cfdbgl_state},
  };
  for (const Area& a : areas) serve(a);

  const uint16_t beep = SysReg(SR_BEEPER_OVERRIDE);
  if (SYS_RunMode() == PLC_MODE_RUN) {
    // Only the low byte counts: 0x0102 compares and is stored as 2, but TCH_BeepOvrd receives 1.
    if ((beep & 0xFFu) != g_beepApplied) {
      TCH_BeepOvrd((beep & 0xFFu) ? 1 : 0);
      g_beepApplied = static_cast<uint8_t>(beep);
    }
  } else if (g_beepApplied) {
    TCH_BeepOvrd(0);
    // Forgetting the value makes a non-zero register apply again on return to run mode.
    g_beepApplied = 0;
  }

  if (SysReg(SR_BACKLIGHT) & BACKLIGHT_WAKE) {
    // Cleared before the level is compared: 0x8064 becomes 100, and the wake acts once.
    SysReg(SR_BACKLIGHT) &= static_cast<uint16_t>(~BACKLIGHT_WAKE);
    TCH_TickleSaver(0);
  }
  if (SysReg(SR_BACKLIGHT) != g_backlight) {
    g_backlight = SysReg(SR_BACKLIGHT);
    BKLT_Ctrl(0, g_backlight);
    if (g_backlight) TCH_SaverLit();
  }

  if (g_tchSen) {
    uint16_t v = 0;
    SYS_ReadReg(&v, g_tchSen, 2);
    if (v != g_sensitivity) {
      g_sensitivity = v;
      int32_t value = v;
      TCH_Ctrl(TCH_CTRL_SENSITIVITY, &value);
    }
  }
}

void SYS_InitTchSen(uint32_t link) { g_tchSen = link ? SYS_LinkReg(link, 0x40u | 16u) : nullptr; }

// Restores the remembered values without calling the devices; a backlight register holding 100
// then causes no BKLT_Ctrl call.
void SYS_UpdateReset() {
  cfi_state = cfdl_state = cfre_state = cfrs_state = cfal_state = cfem_state = cftd_state =
      cftdr_state = cfdravotdr_state = cfdbgl_state = SYS_AREA_IDLE;
  g_beepApplied = 0;
  g_backlight = BACKLIGHT_START;
  g_sensitivity = 0;
  g_tchSen = nullptr;
  std::memset(alarmBuf, 0, sizeof alarmBuf);
}
