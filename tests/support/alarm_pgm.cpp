/*
 * Builds an alarm section and its string table as little-endian bytes. BuildAlarms takes the text
 * offsets from AlarmStrings, then lays out a 176-byte header, one 32-bit offset per alarm and the
 * extra bytes. Give both calls the same alarms and width, or the offsets may not fit the table.
 */
#include "support/alarm_pgm.h"

namespace screens {
namespace {

constexpr size_t kFixed = 176;

void put16(Body& b, size_t at, uint16_t v) {
  // Writing past the end grows the body, zero-filling any gap.
  if (b.size() < at + 2) b.resize(at + 2, 0);
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Body& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v));
  put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

}  // namespace

uint32_t AlarmExtraOffset(const AlarmSection& s) { return static_cast<uint32_t>(kFixed + 4 * s.alarms.size()); }

StringTable AlarmStrings(const AlarmSection& s, bool wide, const std::vector<std::string>& otherTexts) {
  std::vector<std::string> texts;
  for (const AlarmDef& a : s.alarms) texts.push_back(a.text);
  texts.insert(texts.end(), otherTexts.begin(), otherTexts.end());
  StringTable t = Strings({texts}, wide);
  // The character in front of an alarm text is its group, not a line count.
  for (size_t i = 0; i < s.alarms.size(); ++i) {
    // Offsets count from byte 8 of the body: offset 20 puts the group at byte 27, or 26 when wide.
    size_t at = 8 + t.offsets[i] - (wide ? 2 : 1);
    if (wide) put16(t.body, at, s.alarms[i].group);
    else t.body[at] = s.alarms[i].group;
  }
  return t;
}

Body BuildAlarms(const AlarmSection& s, bool wide, const std::vector<std::string>& otherTexts) {
  StringTable t = AlarmStrings(s, wide, otherTexts);
  Body b(kFixed, 0);
  const size_t n = s.alarms.size();
  put16(b, 0, static_cast<uint16_t>(kFixed));
  put16(b, 2, s.trigger);
  // With 300 alarms and no overrides, this byte is 255 and the word at 24 holds 300.
  b[4] = static_cast<uint8_t>(s.countByte >= 0 ? s.countByte : n >= 255 ? 255 : n);
  b[5] = s.options;
  for (int k = 0; k < 9; ++k) put16(b, 6 + 2 * k, s.colours[k]);
  put16(b, 24, s.wideCount ? s.wideCount : static_cast<uint16_t>(n));
  put16(b, 26, s.optionWord);
  b[28] = s.fileEnable;
  b[30] = s.dateCode;
  b[31] = s.timeCode;
  put32(b, 32, s.fileStatus);
  // Clipped to 132 bytes, so a full-length path has no terminating zero.
  for (size_t k = 0; k < s.basePath.size() && 36 + k < 168; ++k) b[36 + k] = static_cast<uint8_t>(s.basePath[k]);
  put32(b, 168, s.remoteAck);
  put32(b, 172, s.remoteClr);
  // These writes extend the body, so extra must be appended afterwards to land at
  // AlarmExtraOffset.
  for (size_t i = 0; i < n; ++i) put32(b, kFixed + 4 * i, t.offsets[i]);
  b.insert(b.end(), s.extra.begin(), s.extra.end());
  return b;
}

}  // namespace screens
