// Alarm texts, state codes and priorities of the web side.
#include "webhmi/binding/dravo_alarm_texts.h"

#include <bit>
#include <cstring>

#include "core/base/bytes.h"
#include "data/alarm.h"
#include "hmi/pgm.h"
#include "webhmi/binding/dravo_regs.h"

namespace {

// Turns the application's alarm texts into UTF-8 and alarm manager values into the codes and
// priorities sent to pages. A 16-bit text is read up to its end mark, passed character by
// character through the font table's map and then converted; an 8-bit text is copied and converted
// only if it is not ASCII. DravoAlarmTexts does this for each language and owns the strings that
// its pointer array refers to.
constexpr int kTextChars = 255;   // characters of one text
constexpr int kTextBytes = 512;   // UTF-8 bytes of one text
constexpr uint32_t kFontMap = 48; // font table: offset of the character map
constexpr uint32_t kReplacement = 0xFFFD;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;

bool highSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool lowSurrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A character from 256 up through the font table's character map.
uint16_t mapped(uint16_t c) {
  if (c < 256 || AlmDwnldFlag != 1 || !pPGM_Fonts || PGM_FontsSize < kFontMap + 4) return c;
  // The map holds 16-bit entries starting at character 256, so character 300 lies 88 bytes into
  // it. The sum is 64 bits wide so that a large offset cannot wrap past the size check below.
  const uint64_t at = static_cast<uint64_t>(UTIL_GetDword(pPGM_Fonts + kFontMap)) + 2ull * (c - 256u);
  return at + 2 <= PGM_FontsSize ? UTIL_GetWord(pPGM_Fonts + at) : c;
}

}  // namespace

int ConvertUTF16toUTF8(const uint16_t** source, const uint16_t* sourceEnd, uint8_t** target, uint8_t* targetEnd,
                       int strict) {
  const uint16_t* s = *source;
  uint8_t* t = *target;
  int result = DRAVO_CONV_OK;
  while (s < sourceEnd) {
    const uint16_t* start = s;
    uint32_t c = *s++;
    if (highSurrogate(c)) {
      if (s >= sourceEnd) {
        s = start;
        result = DRAVO_CONV_SOURCE_EXHAUSTED;
        break;
      }
      if (lowSurrogate(*s)) {
        // Each half carries 10 bits: D83D and DE00 give 0xF400 + 0x200 + 0x10000 = 0x1F600.
        c = ((c - 0xD800) << 10) + (*s - 0xDC00u) + 0x10000;
        ++s;
      } else if (strict) {
        s = start;
        result = DRAVO_CONV_SOURCE_ILLEGAL;
        break;
      }
    } else if (strict && lowSurrogate(c)) {
      s = start;
      result = DRAVO_CONV_SOURCE_ILLEGAL;
      break;
    }
    if (c > kMaxCodePoint) c = kReplacement;
    const int n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    // Checked before a byte is written, so a full target ends after a whole character and the
    // source stays at the one that did not fit.
    if (targetEnd - t < n) {
      s = start;
      result = DRAVO_CONV_TARGET_EXHAUSTED;
      break;
    }
    switch (n) {
      case 1: t[0] = static_cast<uint8_t>(c); break;
      case 2:
        t[0] = static_cast<uint8_t>(0xC0 | c >> 6);
        t[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        break;
      case 3:
        t[0] = static_cast<uint8_t>(0xE0 | c >> 12);
        t[1] = static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F));
        t[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        break;
      default:
        t[0] = static_cast<uint8_t>(0xF0 | c >> 18);
        t[1] = static_cast<uint8_t>(0x80 | (c >> 12 & 0x3F));
        t[2] = static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F));
        t[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        break;
    }
    t += n;
  }
  *source = s;
  *target = t;
  return result;
}

void UnicodeTermination(uint16_t* text, int lengthBytes) {
  if (!text) return;
  if (lengthBytes <= 0) {
    text[0] = 0;
    return;
  }
  // A text without a character below 4 is left as it is; no end mark is added.
  for (int i = 0; i < lengthBytes / 2; ++i) {
    if (text[i] < 4) {
      text[i] = 0;
      return;
    }
  }
}

uint32_t dravo_alarm_state(uint32_t state) {
  // Indexed by the state word: 1 gives 5 and 5 gives 3. Words from 6 up get the code of state 0.
  static const uint32_t kCodes[] = {4, 5, 2, 1, 0, 3};
  return state < 6 ? kCodes[state] : kCodes[0];
}

uint32_t dravo_alarm_priority(uint16_t grpMask) {
  // 0x0005 has 13 leading zeros, which gives 3; 0x8000 gives 16.
  return grpMask ? static_cast<uint32_t>(16 - std::countl_zero(grpMask)) : 1;
}

std::string dravo_alarm_text(uint32_t lang, uint32_t textOff) {
  uint32_t room = 0;
  const uint8_t* p = PGM_LanguageText(lang, textOff, &room);
  if (!p) return {};
  if (PGM_UnicodePresent) {
    uint16_t chars[kTextChars];
    int n = 0;
    // room counts bytes, so both bytes of a character must lie inside it before they are read.
    for (; n < kTextChars && 2u * (n + 1) <= room; ++n) {
      const uint16_t c = UTIL_GetWord(p + 2 * n);
      if (c < 4) break;
      chars[n] = mapped(c);
    }
    uint8_t out[kTextBytes];
    const uint16_t* s = chars;
    uint8_t* t = out;
    // A fault cuts the text where the conversion stopped.
    ConvertUTF16toUTF8(&s, chars + n, &t, out + sizeof out - 1, 1);
    return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(t - out));
  }
  char text[kTextBytes];
  int n = 0;
  for (; n < kTextBytes - 1 && static_cast<uint32_t>(n) < room && p[n] >= 4; ++n) text[n] = static_cast<char>(p[n]);
  text[n] = 0;
  if (!isAscii(text)) ConvertToAscii(text);
  return text;
}

DravoAlarmTexts::DravoAlarmTexts(uint32_t textOff) {
  const uint32_t languages = PGM_MaxLanguage() + 1;
  keys_.reserve(languages);
  texts_.reserve(languages);
  for (uint32_t l = 0; l < languages; ++l) {
    keys_.push_back(std::to_string(l));
    texts_.push_back(dravo_alarm_text(l, textOff));
  }
  // Pointers are taken only once both vectors are complete, since a string that moves can take its
  // characters along. They hold only as long as this object lives.
  for (uint32_t l = 0; l < languages; ++l) pairs_.push_back({keys_[l].c_str(), texts_[l].c_str()});
  // The null pair marks the end of the array, as get() passes on no count.
  pairs_.push_back({nullptr, nullptr});
}
