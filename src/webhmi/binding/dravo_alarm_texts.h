// Alarm texts for the web side (every language of the application, as
// UTF-8), the web alarm state codes and alarm priorities.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "webhmi/server/dravo_callbacks.h"

// UTF-16 to UTF-8 (results of ConvertUTF16toUTF8).
enum : int { DRAVO_CONV_OK = 0, DRAVO_CONV_SOURCE_EXHAUSTED = 1, DRAVO_CONV_TARGET_EXHAUSTED = 2,
             DRAVO_CONV_SOURCE_ILLEGAL = 3 };
// Converts [*source, sourceEnd) into [*target, targetEnd); both positions are
// left where the conversion stopped. strict: an unpaired surrogate is illegal.
int ConvertUTF16toUTF8(const uint16_t** source, const uint16_t* sourceEnd, uint8_t** target, uint8_t* targetEnd,
                       int strict);
// Ends a 16-bit text at its first character below 4; length 0 empties it.
void UnicodeTermination(uint16_t* text, int lengthBytes);

// The web state code of an alarm manager state word (0 to 5).
uint32_t dravo_alarm_state(uint32_t state);
// Priority of a group mask: the highest set bit counted from 1 (0 gives 1).
uint32_t dravo_alarm_priority(uint16_t grpMask);

// The texts of one alarm text offset, keyed "0", "1", ... by language.
class DravoAlarmTexts {
 public:
  explicit DravoAlarmTexts(uint32_t textOff);
  const DravoLocalizedText* get() const { return pairs_.data(); }

 private:
  std::vector<std::string> keys_, texts_;
  std::vector<DravoLocalizedText> pairs_;
};

// The text of one language at a text offset, as UTF-8 (empty outside).
std::string dravo_alarm_text(uint32_t lang, uint32_t textOff);
