// Hot restart and on-line change. This form continues a database only with
// the code it was built from (same build stamp and the same sizing): such a
// restart keeps every variable, instance and SFC state as they are.
#include "iec/t5_hot.h"

#include <cstring>

#include "graphics/util.h"
#include "iec/t5_db.h"
#include "iec/t5_tic.h"
#include "iec/t5_vm.h"
#include "iec/target/t5_asi.h"
#include "iec/target/t5_ddk.h"
#include "iec/target/t5_vmcan.h"

namespace {
constexpr uint32_t kDay = 86400000u;
}

int T5VM_CanHOTStart(const T5CodeImage& code, uint8_t* db) {
  if (!code.p || !db) return T5RET_ERROR;
  if (T5VMPrg_HasBreapointOrStep(db)) return T5RET_HOT_BREAKPOINTS;
  if (UTIL_GetDword(T5Db_Table(db, T5TB_CODE) + T5CD_STAMP) != T5VMCode_GetFullBuildStamp(code))
    return T5RET_ERROR;
  uint8_t header[T5_DBHEADER] = {};
  int r = T5VM_GetDBSize(code, header);
  if (r) return r;
  if (T5DDKC_CanBuildHot(db, code)) return T5RET_HOT_DRVKIT;
  if (T5VMAsi_CanHotStart(code, T5Db_Table(db, T5TB_ASI))) return T5RET_ASI;
  if (T5VMCan_CanBuildHot(code, db)) return T5RET_HOT_CAN;
  for (int t = 0; t < T5_NBTABLE; ++t)
    if (T5Db_TableSize(header, t) != T5Db_TableSize(db, t)) return T5RET_ERROR;
  return T5RET_OK;
}

int T5VM_BuildHOT(const T5CodeImage& code, uint8_t* db, uint32_t now) {
  int r = T5VM_CanHOTStart(code, db);
  if (r) return r;
  // A stored time of 0 would make the next cycle a first cycle ("@@B").
  now %= kDay;
  UTIL_PutDword(T5Db_Table(db, T5TB_STATUS) + T5ST_CURTIME, now ? now : 1);
  T5VMTmr_HotRestartTimers(db);
  if (T5VMAsi_HotStart(code, T5Db_Table(db, T5TB_ASI), db)) return T5RET_ASI;
  if (T5VMCan_BuildHot(code, db)) return T5RET_HOT_CAN;
  if (T5DDKC_BuildHot(db, code)) return T5RET_HOT_DRVKIT;
  return T5RET_OK;
}

int T5VM_UndoHOTChange(const T5CodeImage& code, uint8_t* db, uint32_t now) {
  return T5VM_BuildHOT(code, db, now);
}
