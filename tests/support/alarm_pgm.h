// Alarm sections of screen programs for tests: alarms with group and text in,
// the section bytes and the string table (each text with its group character
// in front) out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/screen_pgm.h"

namespace screens {

struct AlarmDef {
  uint8_t group;  // 1-16 (other values as stored)
  std::string text;
};

struct AlarmSection {
  std::vector<AlarmDef> alarms;
  uint16_t trigger = 0;        // register link of the trigger block
  int countByte = -1;          // -1: the alarm count (255 with the word from 255 on)
  uint16_t wideCount = 0;      // word at 24 (taken with count byte 255); 0: the alarm count
  uint8_t options = 0;
  uint16_t colours[9] = {0xF800, 0x001F, 0x07E0, 0xF800, 0xFFE0, 0x07E0, 0x8410, 0x07FF, 0xC618};
  uint16_t optionWord = 0;     // bit 0 alarm file, bit 1 remote registers
  uint8_t fileEnable = 1, dateCode = 0, timeCode = 0;
  uint32_t fileStatus = 0;
  std::string basePath;
  uint32_t remoteAck = 0, remoteClr = 0;
  Body extra;                  // appended after the text table (gradient records)
};

// Offset, from the section start, of the bytes given in `extra`.
uint32_t AlarmExtraOffset(const AlarmSection& s);
// The section, with text offsets into the string table `AlarmStrings` makes.
Body BuildAlarms(const AlarmSection& s, bool wide = false, const std::vector<std::string>& otherTexts = {});
// String table: the alarm texts first (each preceded by its group character),
// then otherTexts as ordinary texts; offsets of those from the segment start.
StringTable AlarmStrings(const AlarmSection& s, bool wide = false, const std::vector<std::string>& otherTexts = {});

}  // namespace screens
