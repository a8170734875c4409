// Boolean sampling trace (configurations are refused so far; the replies
// read the record as it stands).
#include "iec/t5_bsmp.h"

#include <cstring>

#include "graphics/util.h"
#include "iec/t5_db.h"
#include "iec/target/t5_bytes.h"
#include "iec/target/t5_rtclk.h"

namespace {

// Record fields (table 27).
constexpr uint32_t kPeriod = 0, kCountHigh = 12, kCountLow = 16, kDate = 20, kTime = 24, kStartDelay = 28,
                   kStopDelay = 30, kVars = 32, kFlags = 48, kStartTrigger = 50, kStopTrigger = 52, kFill = 54,
                   kSamples = 58;
constexpr uint32_t kSampleCount = 900, kVarCount = 8;
constexpr uint16_t kSampling = 0x0100;
constexpr uint32_t kSettingsSize = 32, kDataSize = 922;

uint8_t* record(uint8_t* db) { return T5Db_Table(db, T5TB_BSAMPLING); }

}  // namespace

int T5VMBsmp_Set(uint8_t*, uint16_t, const uint16_t*, uint32_t) { return 0; }
void T5VMBsmp_Ctl(uint8_t*, uint16_t, uint16_t) {}
void T5VMBsmp_Activate(uint8_t*) {}

uint32_t T5VMBsmp_GetSettingsSize() { return kSettingsSize; }
uint32_t T5VMBsmp_GetDataSize() { return kDataSize; }

void T5VMBsmp_GetSettings(uint8_t* db, uint16_t, uint8_t* out) {
  const uint8_t* r = record(db);
  T5_PutBE16(out, kSettingsSize - 2);
  T5_PutBE16(out + 2, UTIL_GetWord(r + kFlags));
  T5_PutBE32(out + 4, UTIL_GetDword(r + kPeriod));
  T5_PutBE16(out + 8, UTIL_GetWord(r + kStartDelay));
  T5_PutBE16(out + 10, UTIL_GetWord(r + kStopDelay));
  T5_PutBE16(out + 12, UTIL_GetWord(r + kStartTrigger));
  T5_PutBE16(out + 14, UTIL_GetWord(r + kStopTrigger));
  for (uint32_t k = 0; k < kVarCount; ++k) T5_PutBE16(out + 16 + 2 * k, UTIL_GetWord(r + kVars + 2 * k));
}

void T5VMBsmp_GetData(uint8_t* db, uint16_t, uint8_t* out) {
  uint8_t* r = record(db);
  if (UTIL_GetWord(r + kFlags) & kSampling) {
    T5DateStamp d = 0;
    T5TimeStamp t = 0;
    T5RtClk_GetCurDateTimeStamp(1, &d, &t, nullptr);
    UTIL_PutDword(r + kDate, d);
    UTIL_PutDword(r + kTime, t);
  }
  T5_PutBE16(out, kDataSize - 2);
  T5_PutBE32(out + 2, UTIL_GetDword(r + kCountHigh));
  T5_PutBE32(out + 6, UTIL_GetDword(r + kCountLow));
  T5_PutBE16(out + 10, UTIL_GetWord(r + kFlags));
  T5_PutBE16(out + 12, UTIL_GetWord(r + kFill));
  T5_PutBE32(out + 14, UTIL_GetDword(r + kDate));
  T5_PutBE32(out + 18, UTIL_GetDword(r + kTime));
  std::memcpy(out + 22, r + kSamples, kSampleCount);
}
