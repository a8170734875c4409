// Screen-object type DIALOG: the system dialog pop-up. Until the dialogs are
// built a shown dialog answers Cancel (0) at its first update and closes, so
// nothing ever waits for it.
#include "hmi/objects/types.h"
#include "hmi/objm.h"

const uint32_t DIALOG_RecSize = sizeof(ObjPopupData);

uint32_t DIALOG_Create(uint8_t*, ObjData*) { return sizeof(ObjPopupData); }
void DIALOG_Paint(uint8_t*, ObjData*, int) {}

uint16_t DIALOG_Signal(uint8_t*, ObjData* rec, int code, uint32_t) {
  if (code != OBJ_SIG_UPDATE) return 0;
  // Only the shown pop-up carries an answer callback in its record.
  if (!OBJM_PopupShown() || num_dobjs == 0 || doTbl[num_dobjs - 1].record != rec) return 0;
  ObjPopupData* p = reinterpret_cast<ObjPopupData*>(rec);
  if (p->callback) p->callback(0);
  OBJM_DestroyPopup(rec->dc);
  return 0;
}

void DIALOG_Destroy(uint8_t*, ObjData*) {}
