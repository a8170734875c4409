// Hooks of this group of lower modules, filled at start-up.
#include "comm/gsmgprs.h"
#include "comm/ocb.h"
#include "core/run/main_loop.h"
#include "core/run/seams.h"
#include "core/services/sys_services.h"
#include "sysscreens/menu_pages.h"

namespace {

// The option board's start-up notice on the main screen, once it exists.
void boardMessage(const char* line1, const char* line2) {
  if (pDC) SystemMsg(pDC, line1, line2);
}

// The system menu's programming-port choices for the modem or option board
// in use (the Ethernet board also has its own page 9).
void portChoices(uint8_t list) {
  const uint8_t* choices = nullptr;
  switch (list) {
    case PORTLIST_MODEM_BOARD: choices = system_enum15A; break;
    case PORTLIST_ETHERNET_BOARD:
      choices = system_enum15B;
      pSystemMenu[9] = &system9A;
      break;
    case PORTLIST_GSM: choices = system_enum15D; break;
    case PORTLIST_GPRS: choices = system_enum15E; break;
    default: return;  // the basic list stays
  }
  pSystemEnum[15] = choices;
}

}  // namespace

void Seams_InstallComm() {
  OCB_SetHooks({boardMessage});
  GSM_SetHooks({portChoices});
}
