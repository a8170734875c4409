// Field module: value formatters and editors of a field descriptor.
#include "data/fld.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/bytes.h"
#include "core/regs/reg_link.h"
#include "core/services/rtc.h"
#include "data/pgm_sections.h"



namespace {

// Element 0: digits the radix holds in 32 bits; element i: radix^(i-1).
constexpr uint32_t kPow2[33] = {32,        1,         2,         4,          8,          16,        32,
                                64,        128,       256,       512,        1024,       2048,      4096,
                                8192,      16384,     32768,     65536,      131072,     262144,    524288,
                                1048576,   2097152,   4194304,   8388608,    16777216,   33554432,  67108864,
                                134217728, 268435456, 536870912, 1073741824, 2147483648u};
// Ten entries of weight are enough because the largest 32-bit value, 4294967295, has ten digits.
// kPow10[4] is 1000, the weight of the fourth place from the right and also the first value that
// needs more than three digits; the code uses both readings.
constexpr uint32_t kPow10[11] = {10, 1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
constexpr uint32_t kPow16[9] = {8, 1, 16, 256, 4096, 65536, 1048576, 16777216, 268435456};

// These latches belong to the module, not to a field, so a shift left on in one field would act in
// the next; KeyFilter therefore clears both shift states on Enter and Escape. g_noBeep makes
// FLD_LitEdit report a full text once and then stay quiet until a key succeeds.
uint8_t g_shift, g_caps, g_noBeep;
// State of the one time edit that can run at a time. g_tzPending is the zone sign on screen,
// g_tzChanged says that it was toggled, and g_negative records which words modTimeField made
// positive: 1 for the hours word, 2 for the minutes word.
uint8_t g_tzPending, g_tzChanged, g_negative;

// Each type that is neither binary nor hex gets the decimal table, passwords included. Callers
// read entry 0 as the number of places and entry 2 as the radix.
const uint32_t* powers(uint8_t type) {
  if (type == FLD_BINARY) return kPow2;
  if (type == FLD_HEX) return kPow16;
  return kPow10;
}

// Room for characters in the text buffer (one byte kept for the terminator).
int room(const FldDesc* d) { return d->text && d->textSize ? d->textSize - 1 : 0; }

// n is cut to the buffer and raised to 0 when negative, so callers may pass a computed width.
// textLen is a byte and stops at 255 even when more characters are written.
void fill(FldDesc* d, char c, int n) {
  int r = room(d);
  if (!d->text || !d->textSize) return;
  if (n > r) n = r;
  if (n < 0) n = 0;
  std::memset(d->text, c, static_cast<size_t>(n));
  d->text[n] = 0;
  d->textLen = static_cast<uint8_t>(n > 255 ? 255 : n);
}

// Only the upper end of n is limited here, so it must not be negative. The source needs no
// terminator, because exactly n characters are copied and one is added; it must not overlap the
// field's own text.
void copyText(FldDesc* d, const char* s, int n) {
  if (!d->text || !d->textSize) return;
  int r = room(d);
  if (n > r) n = r;
  std::memcpy(d->text, s, static_cast<size_t>(n));
  d->text[n] = 0;
  d->textLen = static_cast<uint8_t>(n > 255 ? 255 : n);
}

bool showNoData(const FldDesc* d) { return (d->noData & FLDN_NO_DATA) && PGM_bShowAsterixForNodata; }

// With keyLast at 0 the first key of an edit counts as a new key, so a tap sequence left over from
// an earlier field cannot continue in this one.
void clearFilter(FldDesc* d) {
  d->keyLast = 0;
  d->keyTap = 0;
}

float asFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint32_t floatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Writes n as decimal into p (no terminator); returns characters written.
int putDecimal(char* p, unsigned n) {
  // The digits come out units first and are reversed on the way to p. The loop body runs before
  // its test, so 0 still gives one digit.
  char t[12];
  int k = 0;
  do {
    t[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  for (int i = 0; i < k; ++i) p[i] = t[k - 1 - i];
  return k;
}

// Steps 3-6 of the real formatters: width, NaN, conversion, fills.
void realToText(FldDesc* d, double v, bool nan, int leadingZeros, char letter, bool exponent) {
  // Width the text may take without a sign: digits, decimals, the point and four characters for an
  // exponent such as E+05. With len 3 and 2 decimals it is 6, as in 123.45.
  int w = d->len + d->decimals + (d->decimals > 0 ? 1 : 0) + (exponent ? 4 : 0);
  if (nan) return fill(d, 'e', w);
  char fmt[16];
  int k = 0;
  fmt[k++] = '%';
  if (leadingZeros) {
    fmt[k++] = '0';
    k += putDecimal(fmt + k, static_cast<unsigned>(w));
  }
  fmt[k++] = '.';
  k += putDecimal(fmt + k, d->decimals);
  fmt[k++] = letter;
  fmt[k] = 0;
  // The sign gets a column of its own only after the width went into the format, so zero padding
  // counts the sign inside the old width while a full number such as -123.45 still fits.
  if (std::signbit(v)) ++w;  // the sign printed, negative zero's too
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, fmt, v);
  // snprintf returns the length it would have needed, so a result cut by the buffer shows up here
  // and becomes a row of '+' rather than a wrong number.
  if (n >= static_cast<int>(sizeof buf)) return fill(d, '+', w);  // more than the buffer holds
  if (n > w) {
    // A field with no integer places has no room for the zero that printf puts before the point.
    // With len 0 and 2 decimals the width is 3, so 0.50 is one too long and is shown as .50; the
    // memmove takes the terminator along and keeps a minus sign in front.
    bool zero = buf[0] == '0' || (buf[0] == '-' && buf[1] == '0');
    if (d->len == 0 && n == w + 1 && zero && n < static_cast<int>(sizeof buf)) {
      char* z = buf[0] == '-' ? buf + 1 : buf;
      std::memmove(z, z + 1, static_cast<size_t>(n - (z - buf)));
      return copyText(d, buf, n - 1);
    }
    return fill(d, '+', w);
  }
  copyText(d, buf, n);
}

// Only upper-case hex letters count, which matches what IntToStr prints. digitValue relies on this
// test having passed first.
bool digitChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
int digitValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

// Key filter rows: which keys pass unchanged (bit k of the mask for key k < 64).
constexpr uint64_t range(int a, int b) {
  uint64_t m = 0;
  for (int k = a; k <= b; ++k) m |= uint64_t{1} << k;
  return m;
}

// The rows are masks with one bit per key, so the caller must bound the key before shifting by it.
uint64_t filterRow(int type) {
  switch (type) {
    case FLD_BINARY: return range(1, 13) | range(16, 17) | range(26, 31);
    case FLD_UNSIGNED: case FLD_SECTIMER: return range(1, 13) | range(16, 31);
    case FLD_SIGNED: return range(1, 14) | range(16, 31);
    case FLD_HEX: return range(1, 14) | range(16, 17) | range(20, 32) | range(18, 19);
    case FLD_REAL: case FLD_REAL_EXP: case FLD_LREAL: case FLD_IP: return range(1, 32);
    case FLD_PASSWORD: return range(1, 13) | range(16, 27);
    case FLD_TIME: return range(1, 13) | range(16, 32);
    default: return range(1, 32);
  }
}

// Codes that repeated taps of one key step through: the key itself, then its three letters, then
// the key again. KeyFilter uses keyTap as the index into the row.
constexpr uint8_t kTapTwo[4] = {18, 'A', 'B', 'C'};
constexpr uint8_t kTapThree[4] = {19, 'D', 'E', 'F'};

// The two strings run in parallel: the character at a place in the first becomes the one at the
// same place in the second, so 1 gives ! and = gives +. They must stay equally long, as only the
// first one's end stops the loop. Other keys come back unchanged.
uint8_t shifted(uint8_t k) {
  static constexpr char from[] = "'0123456789,-./;=[]\\";
  static constexpr char to[] = "\")!@#$%^&*(<_>?:+{}|";
  for (int i = 0; from[i]; ++i)
    if (static_cast<uint8_t>(from[i]) == k) return static_cast<uint8_t>(to[i]);
  return k;
}

// ---- time and date ----

const char* timePattern(uint8_t selector) {
  static const char* const times[] = {"A:M", "A:M:S", "H:M X", "H:M:S X", "sA:M"};
  static const char* const dates[] = {"m/d/y", "m/d/k", "d-o-y", "d-o-k", "d-m-y", "d-m-k", "y-m-d", "k-m-d"};
  // A high nibble from 1 to 8 selects a date and the low nibble is then ignored; with a high
  // nibble of 0 the low one selects a time. So 0x03 gives "H:M X" and 0x70 gives "y-m-d". Any
  // other selector gives an empty pattern, which leaves the editor no item to work on.
  int hi = selector >> 4, lo = selector & 0x0F;
  if (hi >= 1 && hi <= 8) return dates[hi - 1];
  if (hi == 0 && lo >= 1 && lo <= 5) return times[lo - 1];
  return "";
}

// A width of 0 marks a separator, which the editor's cursor steps over. X counts as 1 here
// although timeItem prints two characters for it, so position sums must treat it apart.
int itemWidth(char c) {
  switch (c) {
    case 'A': case 'H': case 'M': case 'S': case 'd': case 'm': case 'y': return 2;
    case 'X': case 's': return 1;
    case 'o': return 3;
    case 'k': return 4;
    default: return 0;
  }
}

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int16_t sword(uint16_t w) { return static_cast<int16_t>(w); }
// Hours and minutes of a time zone may be negative words; the sign is shown by its own pattern
// item, so the digits need the absolute value. The word 65533 is -3 and gives 3.
unsigned magnitude(uint16_t w) { return static_cast<unsigned>(std::abs(static_cast<int>(sword(w)))); }

// Appends the text of one time item at p (bounded by end); returns characters.
int timeItem(char c, const uint16_t* w, bool noData, char* p) {
  auto two = [&](unsigned v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
    return 2;
  };
  auto same = [&](char ch, int n) {
    std::memset(p, ch, static_cast<size_t>(n));
    return n;
  };
  // The words hold seconds, minutes, hours for a time and day, month, year for a date. A value out
  // of range fills its own item with '<' or '>' and leaves the others readable.
  switch (c) {
    case 'A': {
      unsigned h = magnitude(w[2]);
      if (noData) return same('*', 2);
      return h > 23 ? same('>', 2) : two(h);
    }
    case 'H': {
      unsigned h = magnitude(w[2]);
      if (noData) return same('*', 2);
      if (h > 23) return same('>', 2);
      // On the 12-hour clock hour 0 is shown as 12 and hours from 13 lose 12, so 13 becomes 01.
      return two(h == 0 ? 12 : h > 12 ? h - 12 : h);
    }
    case 'M': {
      unsigned m = magnitude(w[1]);
      if (noData) return same('*', 2);
      return m > 59 ? same('>', 2) : two(m);
    }
    case 'S':
      if (noData) return same('*', 2);
      return w[0] > 59 ? same('>', 2) : two(w[0]);
    case 'X':
      p[0] = w[2] < 12 ? (noData ? '*' : 'A') : 'P';
      p[1] = 'M';
      return 2;
    case 's':
      // The sign comes from the global setting and not from the words, which is why FLD_TimeEdit
      // must swap that global while it redraws an uncommitted sign.
      p[0] = timezoneAdvance ? '+' : '-';
      return 1;
    case 'd':
      if (noData) return same('*', 2);
      return w[0] == 0 ? same('<', 2) : w[0] > 31 ? same('>', 2) : two(w[0]);
    case 'm':
      if (noData) return same('*', 2);
      return w[1] == 0 ? same('<', 2) : w[1] > 12 ? same('>', 2) : two(w[1]);
    case 'o':
      if (noData) return same('*', 3);
      if (w[1] == 0) return same('<', 3);
      if (w[1] > 12) return same('>', 3);
      std::memcpy(p, kMonths[w[1] - 1], 3);
      return 3;
    case 'y':
      if (noData) return same('*', 2);
      // The range covers exactly one hundred years, so each pair of digits names a single year: 96
      // is 1996 and 95 is 2095.
      return w[2] < 1996 ? same('<', 2) : w[2] > 2095 ? same('>', 2) : two(w[2] % 100);
    case 'k':
      if (noData) return same('*', 4);
      if (w[2] < 1996) return same('<', 4);
      if (w[2] > 2195) return same('>', 4);
      two(w[2] / 100);
      p += 2;
      two(w[2] % 100);
      return 4;
    default:
      p[0] = c;
      return 1;
  }
}

void writeTime(FldDesc* d, const uint16_t* w) {
  // The pattern is taken from the table pointer, so FLD_TimeUpdate must have set it before this
  // runs.
  const char* pat = static_cast<const char*>(d->table);
  char buf[40];
  int n = 0;
  bool nd = showNoData(d);
  // An item adds at most four characters and none starts at 32 or beyond, so the 40-byte buffer
  // cannot overflow.
  for (const char* c = pat; *c && n < 32; ++c) n += timeItem(*c, w, nd, buf + n);
  // copyText sets textLen to the number of characters written; the earlier value is put back, so
  // textLen must not be taken as the length of a time text.
  uint8_t keep = d->textLen;
  copyText(d, buf, n);
  d->textLen = keep;
}

// ---- seconds timer ----

const char* secPattern(uint8_t selector) {
  // The low nibble picks the items shown and the high nibble, 0 to 3, the unit the value is stored
  // in. Selector 0x15 shows H:M:S.s from a value counted in tenths. The gaps in the table give an
  // empty pattern.
  static const char* const p[10] = {"M:S", "H:M:S", "", "H:M", "M:S.s", "H:M:S.s", "", "", "M:S.u", "H:M:S.u"};
  int n = selector & 0x0F;
  if (n > 9 || (selector >> 4) > 3) return "";
  return p[n];
}

// Indexed by resolution: the value counts whole seconds, tenths, hundredths or milliseconds.
constexpr uint32_t kPerHour[4] = {3600, 36000, 360000, 3600000};
constexpr uint32_t kPerMinute[4] = {60, 600, 6000, 60000};

int decimalDigits(uint32_t v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

bool hasHours(const char* p) { return std::strchr(p, 'H') != nullptr; }

}  // namespace

// The pending sign starts from the setting in force, so the two agree until an edit toggles it.
void FLD_Init() {
  g_shift = g_caps = g_noBeep = 0;
  g_tzPending = timezoneAdvance;
  g_tzChanged = g_negative = 0;
}

void FLD_ClearShift() { g_shift = g_caps = 0; }

int FLD_ShiftLatched() { return g_shift; }
int FLD_CapsLock() { return g_caps; }

// ---- number ----

void IntToStr(FldDesc* d, uint32_t value, int leadingZeros) {
  // Works from the highest place down: t[i] is the weight of place i, and dividing by it gives
  // that place's digit. The value must have no more than len digits, or the first division gives a
  // digit beyond the radix; FLD_NumUpdate and FLD_NumEdit both ensure this before they call.
  const uint32_t* t = powers(d->type);
  uint32_t count = t[0];
  // Room for every digit of the widest field, its sign and its point: a
  // field wider than the value's digits still ends with its units.
  char buf[260];
  int n = 0;
  if (d->type == FLD_SIGNED && static_cast<int32_t>(value) < 0) {
    buf[n++] = '-';
    // Negating as unsigned also works for the most negative value, whose magnitude 2147483648 has
    // no signed 32-bit form.
    value = 0u - value;
  }
  // The units place is always printed, even as 0, so a small value keeps a digit before its point.
  // With len 4 and 2 decimals the value 5 becomes 0.05.
  int units = d->decimals > 0 ? d->decimals + 1 : 1;
  bool started = false;
  for (int i = d->len; i >= 1; --i) {
    if (d->decimals > 0 && i == d->decimals) {
      buf[n++] = '.';
      started = true;
    }
    uint32_t digit = 0;
    // Places above the largest 32-bit number have no weight in the table and count as digit 0.
    if (static_cast<uint32_t>(i) <= count) {
      digit = value / t[i];
      value -= digit * t[i];
    }
    if (digit || leadingZeros || started || i == units) {
      buf[n++] = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
      started = true;
    }
  }
  copyText(d, buf, n);
}

void FLD_NumUpdate(FldDesc* d, uint32_t value, int startEdit) {
  const uint32_t* t = powers(d->type);
  d->table = t;
  if (startEdit) {
    d->editValue = d->savedValue = value;
    d->state = FLDS_SELECTED;
    d->cursor = 0;
    clearFilter(d);
  } else {
    d->state = FLDS_DISPLAY;
  }
  // An edit always shows leading zeros, so each place has a character the cursor can stand on and
  // overwrite.
  bool editing = d->state != FLDS_DISPLAY;
  int lz = editing ? 1 : (d->flags & FLDF_LEADING_ZEROS) != 0;
  if (showNoData(d)) return fill(d, '*', d->len);
  bool sgn = d->type == FLD_SIGNED;
  uint32_t mag = sgn && static_cast<int32_t>(value) < 0 ? 0u - value : value;
  // Values with too many digits are caught before any formatting. With len 3, t[4] is 1000, so
  // 1000 shows +++. A field as wide as the table has no next entry and cannot be exceeded.
  if (d->len < t[0] && mag >= t[d->len + 1]) return fill(d, '+', d->len);
  // The limits only mark a value on display. An edit may start on a value outside them and must
  // show its digits so that it can be corrected.
  if (!editing) {
    bool below = sgn ? static_cast<int32_t>(value) < static_cast<int32_t>(d->min) : value < d->min;
    bool above = sgn ? static_cast<int32_t>(value) > static_cast<int32_t>(d->max) : value > d->max;
    if (below) return fill(d, '<', d->len);
    if (above) return fill(d, '>', d->len);
  }
  // The mask comes after the range checks, so a password out of range still shows '<' or '>'.
  if (d->type == FLD_PASSWORD) return fill(d, '*', d->len);
  IntToStr(d, value, lz);
}

// ---- reals ----

void FLD_FloatUpdate(FldDesc* d, uint32_t bits, int startEdit) {
  if (startEdit) {
    d->editValue = d->savedValue = bits;
    d->state = FLDS_SELECTED;
    d->cursor = 0;
    clearFilter(d);
  } else {
    d->state = FLDS_DISPLAY;
  }
  int w = d->len + d->decimals;
  if (showNoData(d)) return fill(d, '*', w);
  float f = asFloat(bits);
  // An exponent of all ones means infinity as well as NaN, so both skip the limits and are shown
  // as a row of 'e'.
  bool nan = (bits & 0x7F800000u) == 0x7F800000u;
  if (d->state == FLDS_DISPLAY && !nan) {
    if (f < asFloat(d->min)) return fill(d, '<', w);
    if (f > asFloat(d->max)) return fill(d, '>', w);
  }
  realToText(d, f, nan, d->flags & FLDF_LEADING_ZEROS, d->type == FLD_REAL_EXP ? 'E' : 'f',
             d->type == FLD_REAL_EXP);
}

void LrealToStr(FldDesc* d, double value, int leadingZeros) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  bool nan = (bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull;
  realToText(d, value, nan, leadingZeros, d->type == FLD_LREAL ? 'f' : 'E', d->type == FLD_REAL_EXP);
}

void FLD_LrealUpdate(FldDesc* d, double value, int startEdit) {
  if (startEdit) {
    d->leditValue = d->lsavedValue = value;
    d->state = FLDS_SELECTED;
    d->cursor = 0;
    clearFilter(d);
  } else {
    d->state = FLDS_DISPLAY;
  }
  int w = d->len + d->decimals;
  if (showNoData(d)) return fill(d, '*', w);
  // Unlike the 32-bit form, only a true NaN skips the limits here. An infinity beyond a finite
  // limit shows '<' or '>' on display and reaches the row of 'e' only while editing.
  if (d->state == FLDS_DISPLAY && !std::isnan(value)) {
    if (value < d->lmin) return fill(d, '<', w);
    if (value > d->lmax) return fill(d, '>', w);
  }
  LrealToStr(d, value, d->flags & FLDF_LEADING_ZEROS);
}

// ---- time and date ----

void FLD_TimeUpdate(FldDesc* d, const uint16_t* words, int startEdit) {
  const char* pat = timePattern(d->decimals);
  d->table = pat;
  // The editor changes timeWords alone, so the caller's words stay untouched until Enter copies
  // them back.
  for (int i = 0; i < 3; ++i) d->timeWords[i] = d->savedWords[i] = words[i];
  if (startEdit) {
    d->state = FLDS_CURSOR;
    d->cursor = 1;
    d->itemIndex = 0;
    int w = itemWidth(pat[0]);
    // 0xFF stands for no item at the start, as with an empty pattern.
    d->itemWidth = static_cast<uint8_t>(w ? w : 0xFF);
    // Every edit starts from the sign in force with no marks set; a mark left from an earlier edit
    // would make Enter negate a word of this one.
    g_tzPending = timezoneAdvance;
    g_tzChanged = 0;
    g_negative = 0;
  } else {
    d->state = FLDS_DISPLAY;
  }
  writeTime(d, words);
}

// ---- seconds timer ----

int GetSecTimerFieldSize(char item, const FldDesc* d) {
  const char* pat = secPattern(d->decimals);
  int res = (d->decimals >> 4) & 3;
  switch (item) {
    // The largest permitted value decides how many digits the leading item has. A maximum of
    // 359999 seconds holds 99 hours, so hours take two digits. Minutes behind hours need two at
    // most, while minutes in front are sized from the maximum too.
    case 'H': return decimalDigits(d->max / kPerHour[res]);
    case 'M': return hasHours(pat) ? 2 : decimalDigits(d->max / kPerMinute[res]);
    case 'S': return 2;
    case 's': return 1;
    case 'u': return 3;
    default: return 0;
  }
}

void FLD_SecTimeUpdate(FldDesc* d, uint32_t v, int startEdit) {
  const char* pat = secPattern(d->decimals);
  int res = (d->decimals >> 4) & 3;
  d->table = kPow10;
  if (startEdit) {
    d->editValue = d->savedValue = v;
    d->state = FLDS_ITEM;
    d->cursor = 1;
    clearFilter(d);
  } else {
    d->state = FLDS_DISPLAY;
  }
  bool editing = d->state != FLDS_DISPLAY;
  uint32_t h = 0, rest = v;
  // Without an hours item nothing is split off and the minutes take everything: 3725 seconds reads
  // 1:02:05 with hours and 62:05 without.
  if (hasHours(pat)) {
    h = v / kPerHour[res];
    rest = v % kPerHour[res];
  }
  uint32_t m = rest / kPerMinute[res], r = rest % kPerMinute[res];
  uint32_t s = 0, tenth = 0, milli = 0;
  // The remainder below a minute is split by resolution into seconds, tenths and milliseconds, so
  // either fraction item can be shown from any unit. At hundredths, 1234 gives 12 seconds, 3
  // tenths and 340 milliseconds.
  switch (res) {
    case 0: s = r; break;
    case 1: s = r / 10; tenth = r % 10; milli = tenth * 100; break;
    case 2: s = r / 100; tenth = r % 100 / 10; milli = r % 100 * 10; break;
    default: s = r / 1000; milli = r % 1000; tenth = milli / 100; break;
  }
  bool nd = showNoData(d);
  bool lz = editing;
  // A leading item with more digits than the maximum gives it lies above
  // the maximum: shown, as a number above its maximum is, by '>' for every
  // digit, rather than by its last digits alone.
  const char lead = hasHours(pat) ? 'H' : 'M';
  const int leadDigits = GetSecTimerFieldSize(lead, d);
  const bool over = !editing && leadDigits < 10 && (lead == 'H' ? h : m) >= kPow10[leadDigits + 1];
  char buf[48];
  int n = 0, full = 0;
  // Prints digits places of a value from the highest down. Zeros are left out until a digit has
  // been printed; lz is shared by all items, so once one item has shown a digit other than 0 the
  // later ones keep their zeros.
  auto item = [&](uint32_t value, int digits, bool suppress) {
    uint32_t p = 1;
    for (int i = 1; i < digits && i < 10; ++i) p *= 10;
    for (int i = digits; i >= 1 && n < 40; --i) {
      uint32_t dg = value / p % 10;
      if (over) {
        buf[n++] = '>';
      } else if (dg || !suppress || lz || i == 1) {
        buf[n++] = nd ? '*' : static_cast<char>('0' + dg);
        if (dg) lz = true;
      }
      p /= 10;
    }
  };
  for (const char* c = pat; *c; ++c) {
    int size = GetSecTimerFieldSize(*c, d);
    // While editing, a leading item above the digits the maximum gives shows
    // all of its digits, as a number above its maximum does: its last digits
    // alone would be a smaller value that an unchanged Enter stores.
    if (editing && *c == lead) size = std::max(size, decimalDigits(lead == 'H' ? h : m));
    full += size ? size : 1;
    switch (*c) {
      case 'H': item(h, size, true); break;
      case 'M':
        // Minutes that follow an hours item keep both digits even when the hours are 0.
        if (hasHours(pat)) lz = true;
        item(m, size, true);
        break;
      case 'S':
        // From the seconds on, zeros are significant: 5 milliseconds must read .005.
        lz = true;
        item(s, 2, false);
        break;
      case 's': item(tenth, 1, true); break;
      case 'u': item(milli, 3, true); break;
      default:
        if (n < 40) buf[n++] = *c;
    }
  }
  copyText(d, buf, n);
  if (editing) d->textLen = static_cast<uint8_t>(full);
}

// ---- enumeration ----

uint32_t FLD_EnumCount(const FldDesc* d) {
  // A table starts with a 16-bit kind and a 16-bit count, then has 8 bytes per entry: the 32-bit
  // value and the 32-bit offset of its text. A field without a table counts as having no entries.
  if (!d->table) return 0;
  return UTIL_GetWord(static_cast<const uint8_t*>(d->table) + 2);
}

void EnumToStr(FldDesc* d, const uint8_t* table, uint32_t index) {
  // Two bytes are the least that hold the terminator of a 16-bit text.
  if (!d->text || d->textSize < 2) return;
  uint32_t count = table ? UTIL_GetWord(table + 2) : 0;
  int unit = d->wide ? 2 : 1;
  int cap = d->textSize / unit - 1;
  int n = d->len < cap ? d->len : cap;
  const uint8_t* src = nullptr;
  bool builtin = table && static_cast<int16_t>(UTIL_GetWord(table)) == FLD_ENUM_BUILTIN;
  if (builtin) {
    // Built-in tables hold 8-bit texts.
    d->wide = 0;
    cap = d->textSize - 1;
    n = d->len < cap ? d->len : cap;
  }
  // An index outside the table leaves no source, and the result is an empty text, or asterisks
  // when there is no data. FLD_EnumUpdate relies on this for an empty table.
  if (index < count) {
    uint32_t offset = UTIL_GetDword(table + 4 + 8 * index + 4);
    // Built-in tables name their texts by offset from the table's start;
    // downloaded ones by offset into the string segment.
    if (builtin) src = table + offset;
    else src = static_cast<const uint8_t*>(PGM_Text(offset));
  }
  bool nd = showNoData(d);
  int k = 0;
  for (; k < n; ++k) {
    uint16_t c;
    if (nd) c = '*';
    else if (!src) break;
    else c = d->wide ? UTIL_GetWord(src + 2 * k) : src[k];
    if (!c) break;
    if (d->wide) UTIL_PutWord(d->text + 2 * k, c);
    else d->text[k] = static_cast<char>(c);
  }
  if (d->wide) UTIL_PutWord(d->text + 2 * k, 0);
  else d->text[k] = 0;
  // Counts characters, not bytes, also for 16-bit text.
  d->textLen = static_cast<uint8_t>(k);
}

void FLD_EnumUpdate(FldDesc* d, uint32_t value, int startEdit) {
  const uint8_t* t = static_cast<const uint8_t*>(d->table);
  uint32_t count = FLD_EnumCount(d);
  uint32_t index = 0;
  if (count) {
    // Takes the first entry whose value is at least the given one, or the last entry when there is
    // none, so the values must ascend. With 10, 20 and 30, a value of 15 selects the second entry
    // and 99 the third.
    index = count - 1;
    for (uint32_t i = 0; i < count; ++i)
      if (UTIL_GetDword(t + 4 + 8 * i) >= value) {
        index = i;
        break;
      }
  }
  if (startEdit) {
    d->state = FLDS_SELECTED;
    // While an enumeration is edited, editValue holds the entry's index and not its value;
    // FLD_EnumEdit turns it back into the value on Enter.
    d->editValue = index;
  } else {
    d->state = FLDS_DISPLAY;
  }
  EnumToStr(d, t, count ? index : 0xFFFFFFFFu);
}

uint32_t FLD_BuiltinEnumTable(uint8_t* out, uint32_t size, const uint32_t* values, const char* const* texts,
                              uint16_t count) {
  // The size is summed in 64 bits and checked before anything is written, so a buffer that is too
  // small stays untouched and the answer is 0. The texts "No" and "Yes" need 4 + 16 + 3 + 4 = 27
  // bytes, with the texts at offsets 20 and 23.
  uint64_t need = 4 + 8ull * count;
  for (uint16_t i = 0; i < count; ++i) need += std::strlen(texts[i]) + 1;
  if (!out || need > size) return 0;
  UTIL_PutWord(out, static_cast<uint16_t>(FLD_ENUM_BUILTIN));
  UTIL_PutWord(out + 2, count);
  uint32_t at = 4 + 8u * count;
  for (uint16_t i = 0; i < count; ++i) {
    UTIL_PutDword(out + 4 + 8 * i, values[i]);
    UTIL_PutDword(out + 8 + 8 * i, at);
    size_t len = std::strlen(texts[i]) + 1;
    std::memcpy(out + at, texts[i], len);
    at += static_cast<uint32_t>(len);
  }
  return at;
}

const uint8_t* FLD_EnumTable(uint32_t offset) {
  uint32_t room = PGM_TextTblsRoom(offset);
  // Two steps are needed: the count may be read only once the 4-byte header is known to fit, and
  // only the count tells how much room the entries take.
  if (room < 4) return nullptr;
  uint32_t count = UTIL_GetWord(pPGM_TextTbls + offset + 2);
  return room >= 4 + 8 * count ? pPGM_TextTbls + offset : nullptr;
}

int FLD_EnumSearch(FldDesc* d, const char* text) {
  // For this search weight holds the offset of the table in the text tables, not a place weight.
  d->table = FLD_EnumTable(d->weight);
  uint32_t count = FLD_EnumCount(d);
  for (uint32_t i = 0; i < count; ++i) {
    // Each candidate is rendered into the field's own text, so the comparison sees it cut to the
    // field's length, and the text is overwritten whatever the result. The last entry tried stays
    // in it.
    EnumToStr(d, static_cast<const uint8_t*>(d->table), i);
    if (!d->wide && std::strcmp(d->text, text) == 0) return static_cast<int>(i);
  }
  return -1;
}

// ---- IP ----

void IPToStr(FldDesc* d, uint32_t address, int leadingZeros) {
  char buf[16];
  int n = 0;
  bool nd = showNoData(d);
  // Goes from the high octet to the low one. Each octet prints its last digit even when it is 0,
  // so 7 reads 7, or 007 with leading zeros. Four octets and three points fill at most 15
  // characters.
  for (int o = 3; o >= 0; --o) {
    unsigned v = address >> (8 * o) & 0xFF;
    unsigned p = 100;
    bool started = false;
    for (int i = 0; i < 3; ++i, p /= 10) {
      unsigned dg = v / p % 10;
      if (dg || leadingZeros || started || i == 2) {
        buf[n++] = nd ? '*' : static_cast<char>('0' + dg);
        started = true;
      }
    }
    if (o) buf[n++] = '.';
  }
  copyText(d, buf, n);
}

void FLD_IPUpdate(FldDesc* d, uint32_t address, int startEdit) {
  d->table = kPow10;
  if (startEdit) {
    d->editValue = d->savedValue = address;
    d->state = FLDS_ITEM;
    // For an address itemWidth is the index of the octet being edited, with 3 as the leftmost.
    d->itemWidth = 3;
    d->cursor = 1;
    d->weight = 1;
    clearFilter(d);
  } else {
    d->state = FLDS_DISPLAY;
  }
  // An edit always uses three digits per octet, which gives each octet a fixed start; FLD_IPEdit
  // computes its cursor from this.
  IPToStr(d, address, d->state != FLDS_DISPLAY || (d->flags & FLDF_LEADING_ZEROS));
}

// ---- bar ----

namespace {
void barCells(FldDesc* d, uint32_t steps) {
  char buf[256];
  int n = 0;
  for (int i = 0; i < d->len; ++i) {
    // A character cell shows five steps: code 14 is a full cell and 10 to 13 are cells with one to
    // four steps. Twelve steps in four cells give two full ones, code 11 and a blank.
    if (steps >= 5) {
      buf[n++] = 14;
      steps -= 5;
    } else if (steps) {
      buf[n++] = static_cast<char>(9 + steps);
      steps = 0;
    } else {
      buf[n++] = ' ';
    }
  }
  copyText(d, buf, n);
}
}  // namespace

void FLD_BarUpdate(FldDesc* d, uint32_t value, int startEdit) {
  if (startEdit) d->savedValue = value;
  d->state = FLDS_DISPLAY;
  uint32_t span = d->max - d->min;
  uint32_t cells = d->len * 5u;
  uint32_t steps = 0;
  // Also keeps the division below from meeting a span of 0. The half span added there rounds to
  // the nearest step: with limits 0 and 100 and 4 cells, 33 gives (660 + 50) / 100 = 7 steps.
  if (d->max > d->min) {
    if (value <= d->min) steps = 0;
    else if (value >= d->max) steps = cells;
    else steps = static_cast<uint32_t>((uint64_t{cells} * (value - d->min) + span / 2) / span);
  }
  // Only the low half of editValue holds the step count; the high half is kept as it was.
  d->editValue = (d->editValue & 0xFFFF0000u) | (steps & 0xFFFF);
  barCells(d, steps);
}

void FLD_LitUpdate(FldDesc* d, int startEdit) {
  if (startEdit) {
    d->state = FLDS_SELECTED;
    clearFilter(d);
  } else {
    d->state = FLDS_DISPLAY;
  }
}

// ======== editors ========

int KeyFilter(FldDesc* d, uint8_t* key, int type) {
  bool fresh = false;
  // An editor sets this mark to have the next key treated as a repeat rather than a new key, so
  // the answer is 0 for it.
  if (d->keyTap == FLD_TAP_FRESH) {
    d->keyTap = 0;
    d->keyLast = *key;
    fresh = true;
  }
  bool newKey = false;
  if (*key != d->keyLast) {
    d->keyLast = *key;
    d->keyTap = 0;
    newKey = true;
  }
  if (type != FLD_TEXT && type != FLD_USER && type != FLD_USER_PASSWORD) {
    // A key set to 0 tells the calling editor to ignore it. Otherwise the answer is 1 for a key
    // that adds something and 0 for one that revises the last entry.
    uint8_t k = *key;
    if (k >= FLD_FILTER_KEYS || !(filterRow(type) >> k & 1)) {
      *key = 0;
      return 0;
    }
    // Tapping the same key again steps through its row and answers 0, so FLD_NumEdit replaces the
    // digit just typed instead of appending one. A different key in between starts the row again.
    if (type == FLD_HEX && (k == 18 || k == 19)) {
      const uint8_t* row = k == 18 ? kTapTwo : kTapThree;
      if (d->keyTap >= 4) d->keyTap = 0;
      *key = row[d->keyTap];
      d->keyTap = static_cast<uint8_t>((d->keyTap + 1) % 4);
      return newKey ? 1 : 0;
    }
    return fresh ? 0 : 1;
  }
  uint8_t k = *key;
  if (k == FLDK_SHIFT || k == FLDK_CAPS) {
    // Keys marked as coming from a keyboard do not toggle the latches.
    if (d->keyTap != FLD_TAP_KEYBOARD) {
      if (k == FLDK_SHIFT) g_shift ^= 1;
      else g_caps ^= 1;
    }
    return 0;
  }
  if (k == FLDK_SHIFT_END || k == FLDK_BACKSPACE) {
    g_shift = 0;
    return 0;
  }
  if (k >= 250 && k <= 252) return 0;
  if (k == FLDK_ENTER || k == FLDK_ESCAPE) {
    g_shift = g_caps = 0;
  } else if (k >= 'A' && k <= 'Z') {
    // Shift and caps lock cancel each other: with both on, a letter is small. Letters arrive as
    // capitals, so only the small form needs a change. The shift latch outlasts the character.
    bool capital = g_shift ? !g_caps : g_caps;
    if (!capital) *key = static_cast<uint8_t>(k + 32);
  } else if (g_shift) {
    *key = shifted(k);
  }
  return fresh ? 0 : 1;
}

namespace {

bool inRangeNum(const FldDesc* d, uint32_t v) {
  if (d->type == FLD_SIGNED)
    return static_cast<int32_t>(v) >= static_cast<int32_t>(d->min) &&
           static_cast<int32_t>(v) <= static_cast<int32_t>(d->max);
  return v >= d->min && v <= d->max;
}

void numRedisplay(FldDesc* d) {
  if (d->type == FLD_PASSWORD) {
    uint8_t keep = d->textLen;
    // The cursor of a password starts at the full length and falls by one per digit, so the
    // difference is the number of digits typed. fill would shorten textLen, which is needed for
    // the next count, hence the restore.
    fill(d, '*', d->textLen - d->cursor);
    d->textLen = keep;
  } else {
    IntToStr(d, d->editValue, 1);
  }
}

uint32_t numPlaceWeight(FldDesc* d) {
  const uint32_t* t = powers(d->type);
  // Counts the place from the right, and the point, when it lies to the right of the cursor, is
  // not a place. In 12.34 with 2 decimals the cursor on the 1 gives 5 - 1 = 4, a weight of 1000. A
  // position beyond the table gives 0.
  int p = d->textLen - d->cursor + 1;
  if (d->decimals > 0 && d->decimals < p) --p;
  return p >= 1 && static_cast<uint32_t>(p) <= t[0] ? t[p] : 0;
}

}  // namespace

int FLD_NumEdit(FldDesc* d, uint32_t* value, uint8_t key) {
  const uint32_t* t = powers(d->type);
  d->table = t;
  const int64_t R = t[2];
  const uint32_t count = t[0];
  const bool sgn = d->type == FLD_SIGNED;
  int result = KeyFilter(d, &key, d->type);
  if (!key) return FLDR_IGNORED;
  // All arithmetic runs in 64 bits, so a result that would not fit is seen by fits and refused
  // before it reaches editValue.
  int64_t v = sgn ? int64_t{static_cast<int32_t>(d->editValue)} : int64_t{d->editValue};
  // The smallest magnitude with one digit too many for the field: 1000 for len 3.
  const int64_t limit = d->len < count ? int64_t{t[d->len + 1]} : INT64_MAX;
  auto mag = [](int64_t x) { return x < 0 ? -x : x; };
  auto fits = [&](int64_t x) {
    if (sgn ? (x < INT32_MIN || x > INT32_MAX) : (x < 0 || x > UINT32_MAX)) return false;
    return mag(x) < limit;
  };
  int64_t nv = v;
  switch (key) {
    case FLDK_ENTER:
      // Enter ends the edit even for a value outside the limits. The caller must look at stored,
      // since FLDR_COMMITTED alone does not mean that *value was written.
      d->stored = 0;
      if (inRangeNum(d, d->editValue)) {
        *value = d->editValue;
        d->stored = 1;
      }
      d->state = FLDS_DISPLAY;
      return FLDR_COMMITTED;
    case FLDK_ESCAPE:
      d->state = FLDS_DISPLAY;
      return FLDR_CANCELLED;
    case FLDK_SIGN:
      if (!sgn || mag(v) >= limit || v == INT32_MIN) return FLDR_IGNORED;
      nv = -v;
      if (d->state == FLDS_CURSOR) {
        // A minus sign appearing or vanishing moves the text by one character; the cursor moves
        // along so that it stays on the same digit.
        if (nv < 0 && v > 0) ++d->cursor;
        else if (v < 0 && nv > 0) --d->cursor;
      }
      break;
    case FLDK_LEFT:
    case FLDK_RIGHT: {
      // The first arrow key only puts the cursor on the units digit; the left key then goes one
      // further, the right key stays there.
      if (d->state != FLDS_CURSOR) {
        if (!d->textLen || !digitChar(d->text[d->textLen - 1])) return FLDR_IGNORED;
        d->state = FLDS_CURSOR;
        d->cursor = d->textLen;
        if (key == FLDK_RIGHT) {
          d->weight = numPlaceWeight(d);
          return FLDR_CHANGED;
        }
      }
      int dir = key == FLDK_RIGHT ? 1 : -1;
      // Wraps at both ends and skips the sign and the point. The bound ends the search when no
      // digit is found.
      for (int i = 0; i < d->textLen; ++i) {
        int c = d->cursor + dir;
        if (c < 1) c = d->textLen;
        if (c > d->textLen) c = 1;
        d->cursor = static_cast<uint8_t>(c);
        if (digitChar(d->text[c - 1])) break;
      }
      d->weight = numPlaceWeight(d);
      return FLDR_CHANGED;
    }
    case FLDK_UP:
    case FLDK_DOWN: {
      if (d->state != FLDS_CURSOR) {
        d->state = FLDS_CURSOR;
        d->cursor = d->textLen;
        d->weight = 1;
      }
      int64_t lo = sgn ? int64_t{static_cast<int32_t>(d->min)} : int64_t{d->min};
      int64_t hi = sgn ? int64_t{static_cast<int32_t>(d->max)} : int64_t{d->max};
      if (key == FLDK_UP) {
        // A value that lies outside the limits jumps to the nearer one. Inside them, a step that
        // would pass a limit is refused and not cut short.
        if (v < lo) nv = lo;
        else {
          nv = v + d->weight;
          if (nv > hi || !fits(nv)) return FLDR_IGNORED;
        }
      } else {
        if (v > hi) nv = hi;
        else {
          nv = v - d->weight;
          if (nv < lo || !fits(nv)) return FLDR_IGNORED;
        }
      }
      if (d->state == FLDS_CURSOR) {
        if (nv < 0 && v >= 0) ++d->cursor;
        else if (v < 0 && nv >= 0) --d->cursor;
      }
      break;
    }
    default: {
      int dg;
      if (key >= FLDK_DIGIT0 && key <= FLDK_DIGIT0 + 9) dg = key - FLDK_DIGIT0;
      else if (key >= 'A' && key <= 'F') dg = key - 'A' + 10;
      else return FLDR_IGNORED;
      bool append = false;
      if (d->state == FLDS_SELECTED) {
        v = 0;
        d->state = FLDS_TYPING;
        d->cursor = d->textLen;
        d->weight = 1;
        append = true;
      } else if (d->state == FLDS_TYPING && result == 1) {
        append = true;
      }
      if (append) {
        if (sgn) {
          // Checks that one more digit still fits 32 bits: 214748364 may take a final 7 but not 8,
          // while the negative side may take 8.
          if (v >= 0 && (v > 214748364 || (v == 214748364 && dg > 7))) return FLDR_IGNORED;
          if (v < 0 && (v < -214748364 || (v == -214748364 && dg > 8))) return FLDR_IGNORED;
          nv = v < 0 ? v * 10 - dg : v * 10 + dg;
        } else {
          // A number that already uses the highest place has no room for another digit.
          if (v >= int64_t{t[count]}) return FLDR_IGNORED;
          if ((d->type == FLD_UNSIGNED || d->type == FLD_PASSWORD) &&
              (v > 429496729 || (v == 429496729 && dg > 5)))
            return FLDR_IGNORED;
          nv = v * R + dg;
        }
        if (d->type == FLD_PASSWORD) {
          // A cursor of 0 means that as many digits were typed as the field has places.
          if (d->cursor == 0) return FLDR_IGNORED;
          if (!fits(nv)) return FLDR_IGNORED;
          --d->cursor;
        }
      } else {
        if (d->cursor < 1 || d->cursor > d->textLen || !digitChar(d->text[d->cursor - 1])) return FLDR_IGNORED;
        if (d->weight == 1000000000u && ((sgn && dg > 2) || (d->type == FLD_UNSIGNED && dg > 4)))
          return FLDR_IGNORED;
        // Only the digit under the cursor changes, by its difference times the place weight. In
        // 0125 with the cursor on the 2, a 7 adds 5 * 10 and gives 175; for a negative value the
        // difference is subtracted so that its magnitude changes in the same way.
        int64_t delta = int64_t{dg - digitValue(d->text[d->cursor - 1])} * d->weight;
        nv = sgn && v < 0 ? v - delta : v + delta;
        if (sgn && ((v < 0) != (nv < 0)) && nv != 0) return FLDR_IGNORED;
      }
    }
  }
  if (!fits(nv)) return FLDR_IGNORED;
  d->editValue = static_cast<uint32_t>(nv);
  numRedisplay(d);
  return FLDR_CHANGED;
}

namespace {

// Shared body of the 32- and 64-bit real editors; the value is kept in
// leditValue while typing and rounded for the 32-bit types.
int realEdit(FldDesc* d, uint8_t key, bool lreal, double* out) {
  int type = lreal ? FLD_LREAL : d->type;
  KeyFilter(d, &key, type);
  if (!key) return FLDR_IGNORED;
  // The first key other than Enter replaces the old number. The fields get other meanings here:
  // itemWidth counts integer digits, itemIndex is one more than the decimals typed, and weight is
  // 0 before an exponent, then 1 plus its digits.
  if (d->state == FLDS_SELECTED && key != FLDK_ENTER) {
    d->state = FLDS_TYPING;
    d->leditValue = 0;
    d->weight = 0;
    d->point = 0;
    d->itemWidth = 0;
    d->itemIndex = 0;
    d->textLen = 0;
    if (d->text && d->textSize) d->text[0] = 0;
  }
  const int cap = room(d);
  char* s = d->text;
  int n = d->textLen;
  auto startExponent = [&]() {
    if (d->type != FLD_REAL_EXP || d->weight || (n == 1 && s[0] == '.') || n + 2 > cap) return false;
    s[n++] = 'E';
    s[n++] = '+';
    d->weight = 1;
    return true;
  };
  if (key == FLDK_ENTER) {
    d->stored = 0;
    // Enter without typing commits the value the edit began with, since the reset above did not
    // run. A NaN fails both comparisons and is not stored.
    double v = lreal ? d->leditValue : static_cast<double>(asFloat(d->editValue));
    double lo = lreal ? d->lmin : asFloat(d->min), hi = lreal ? d->lmax : asFloat(d->max);
    if (v >= lo && v <= hi) {
      *out = v;
      d->stored = 1;
    }
    d->state = FLDS_DISPLAY;
    return FLDR_COMMITTED;
  }
  if (key == FLDK_ESCAPE) {
    d->state = FLDS_DISPLAY;
    return FLDR_CANCELLED;
  }
  if (!s) return FLDR_IGNORED;
  // A second point, or a point in a field without decimals, begins the exponent; types without an
  // exponent refuse it.
  if (key == FLDK_BLANK || (key == FLDK_POINT && (d->point || d->decimals == 0))) {
    if (!startExponent()) return FLDR_IGNORED;
  } else if (key == FLDK_SIGN) {
    // Once an exponent has begun the sign key flips the exponent's sign and no longer the
    // number's.
    if (d->weight) {
      char* e = std::strchr(s, 'E');
      if (!e) return FLDR_IGNORED;
      e[1] = e[1] == '+' ? '-' : '+';
    } else if (n && s[0] == '-') {
      // The count of n takes the terminator along with the remaining characters.
      std::memmove(s, s + 1, static_cast<size_t>(n));
      --n;
    } else {
      if (d->itemWidth > d->len || n + 1 > cap) return FLDR_IGNORED;
      std::memmove(s + 1, s, static_cast<size_t>(n) + 1);
      s[0] = '-';
      ++n;
    }
  } else if (key == FLDK_POINT) {
    if (n + 1 > cap) return FLDR_IGNORED;
    s[n++] = '.';
    d->point = 1;
    d->itemIndex = 1;
  } else if (key >= FLDK_DIGIT0 && key <= FLDK_DIGIT0 + 9) {
    if (n + 1 > cap) return FLDR_IGNORED;
    if (d->weight) {
      // Allows two exponent digits: weight goes from 1 to 3 and the next digit is refused.
      if (d->weight > 2) return FLDR_IGNORED;
      ++d->weight;
    } else if (d->point) {
      if (d->itemIndex >= d->decimals + 1) return FLDR_IGNORED;
      ++d->itemIndex;
    } else {
      if (d->itemWidth >= d->len) return FLDR_IGNORED;
      ++d->itemWidth;
    }
    s[n++] = static_cast<char>('0' + key - FLDK_DIGIT0);
  } else {
    return FLDR_IGNORED;
  }
  s[n] = 0;
  d->textLen = static_cast<uint8_t>(n);
  // The whole text is read again after each key, so the value always matches what is shown. An
  // unfinished text counts as far as it makes sense: 1E+ is 1 and a lone sign is 0.
  double v = std::strtod(s, nullptr);
  if (lreal) d->leditValue = v;
  else d->editValue = floatBits(static_cast<float>(v));
  return FLDR_CHANGED;
}

}  // namespace

int FLD_FloatEdit(FldDesc* d, uint32_t* bits, uint8_t key) {
  double v = 0;
  int r = realEdit(d, key, false, &v);
  if (r == FLDR_COMMITTED && d->stored) *bits = floatBits(static_cast<float>(v));
  return r;
}

int FLD_LrealEdit(FldDesc* d, double* value, uint8_t key) {
  double v = 0;
  int r = realEdit(d, key, true, &v);
  if (r == FLDR_COMMITTED && d->stored) *value = v;
  return r;
}

int FLD_IPEdit(FldDesc* d, uint32_t* value, uint8_t key) {
  int result = KeyFilter(d, &key, FLD_IP);
  if (!key) return FLDR_IGNORED;
  uint32_t v = d->editValue;
  int o = d->itemWidth & 3;
  int shift = 8 * o;
  unsigned octet = v >> shift & 0xFF;
  auto setOctet = [&](unsigned x) { v = (v & ~(0xFFu << shift)) | (x << shift); };
  auto moveTo = [&](int octetIndex) {
    d->itemWidth = static_cast<uint8_t>(octetIndex);
    d->cursor = static_cast<uint8_t>((3 - octetIndex) * 4 + 1);
    d->state = FLDS_ITEM;
  };
  switch (key) {
    case FLDK_ENTER:
      *value = v;
      d->stored = 1;
      d->state = FLDS_DISPLAY;
      return FLDR_COMMITTED;
    case FLDK_ESCAPE:
      d->state = FLDS_DISPLAY;
      return FLDR_CANCELLED;
    case FLDK_POINT:
      // The point closes an octet only after a digit was typed in it; pressed on an octet just
      // entered it does nothing.
      if (d->state != FLDS_TYPING) return FLDR_IGNORED;
      [[fallthrough]];
    case FLDK_RIGHT:
      moveTo(o == 0 ? 3 : o - 1);
      break;
    case FLDK_LEFT:
      moveTo(o == 3 ? 0 : o + 1);
      break;
    case FLDK_UP:
      setOctet((octet + 1) & 0xFF);
      break;
    case FLDK_DOWN:
      // Adding 255 and masking is a step down that wraps from 0 to 255 without going negative.
      setOctet((octet + 255) & 0xFF);
      break;
    default: {
      if (key < FLDK_DIGIT0 || key > FLDK_DIGIT0 + 9) return FLDR_IGNORED;
      unsigned dg = key - FLDK_DIGIT0;
      int start = (3 - o) * 4 + 1;
      if (result == 1 && (d->state == FLDS_ITEM || d->state == FLDS_TYPING)) {
        // The first digit in an octet discards its old value. itemIndex then counts the digits
        // still open, and when it reaches 0 the edit moves on to the next octet.
        if (d->state == FLDS_ITEM) {
          d->state = FLDS_TYPING;
          octet = 0;
          d->weight = 1;
          d->itemIndex = 3;
        }
        octet = octet * 10 + dg;
        --d->itemIndex;
        // Too large an octet becomes 255 and stays selected, so typing 2, 9, 9 leaves 255 and the
        // next digit begins that octet again.
        if (octet > 255) {
          setOctet(255);
          moveTo(o);
        } else {
          setOctet(octet);
          if (d->itemIndex == 0) moveTo(o == 0 ? 3 : o - 1);
          else d->cursor = static_cast<uint8_t>(start + 3 - d->itemIndex);
        }
      } else {
        int pos = d->cursor - start;
        if (pos < 0 || pos > 2 || d->cursor > d->textLen || d->text[d->cursor - 1] < '0' ||
            d->text[d->cursor - 1] > '9')
          return FLDR_IGNORED;
        static constexpr unsigned w[3] = {100, 10, 1};
        unsigned old = octet / w[pos] % 10;
        // Swaps one decimal digit of the octet: in 192 a 0 on the middle place gives 192 - 90 =
        // 102. A result above 255 is refused.
        unsigned nv = octet - old * w[pos] + dg * w[pos];
        if (nv > 255) return FLDR_IGNORED;
        setOctet(nv);
      }
    }
  }
  d->editValue = v;
  IPToStr(d, v, 1);
  return FLDR_CHANGED;
}

int FLD_EnumEdit(FldDesc* d, uint32_t* value, uint8_t key) {
  uint32_t count = FLD_EnumCount(d);
  const uint8_t* t = static_cast<const uint8_t*>(d->table);
  switch (key) {
    case FLDK_ENTER:
      d->stored = 0;
      if (d->editValue < count) {
        *value = UTIL_GetDword(t + 4 + 8 * d->editValue);
        d->stored = 1;
      }
      d->state = FLDS_DISPLAY;
      return FLDR_COMMITTED;
    case FLDK_ESCAPE:
      d->state = FLDS_DISPLAY;
      return FLDR_CANCELLED;
    case FLDK_UP:
    case FLDK_DOWN:
      if (!count) return FLDR_IGNORED;
      // The choice goes round at both ends. An index beyond the table returns to the first entry
      // going up and to the last going down.
      if (key == FLDK_UP) d->editValue = d->editValue + 1 >= count ? 0 : d->editValue + 1;
      else d->editValue = d->editValue == 0 || d->editValue > count ? count - 1 : d->editValue - 1;
      EnumToStr(d, t, d->editValue);
      return FLDR_CHANGED;
    default:
      return FLDR_IGNORED;
  }
}

int FLD_LitEdit(FldDesc* d, uint8_t key) {
  KeyFilter(d, &key, d->type);
  char* s = d->text;
  if (!s || !d->textSize) return FLDR_IGNORED;
  // One place fewer than len may be filled, and never more than the buffer holds beside its
  // terminator.
  int cap = d->len - 1;
  if (cap > room(d)) cap = room(d);
  int n = static_cast<int>(strnlen(s, static_cast<size_t>(room(d))));
  bool keyboard = d->keyTap == FLD_TAP_KEYBOARD;
  // A full field is reported once per run of refused keyboard keys; later ones are ignored until
  // g_noBeep is cleared.
  auto refuse = [&]() {
    if (g_noBeep) return FLDR_IGNORED;
    if (keyboard) g_noBeep = 1;
    return FLDR_FULL;
  };
  if (key >= 32 && key <= 128) {
    // The first character typed replaces the whole selected text.
    if (d->state == FLDS_SELECTED) {
      s[0] = static_cast<char>(key);
      s[1] = 0;
      d->cursor = 1;
      d->state = FLDS_TYPING;
      g_noBeep = 0;
      d->textLen = 1;
      return FLDR_CHANGED;
    }
    if (n >= cap) {
      g_noBeep = 0;
      return FLDR_FULL;
    }
    int at;  // 0-based insertion index
    // While typing, the cursor is on the character just entered and the next goes after it;
    // otherwise the new one goes before the cursor. In ABC with the cursor at 2, X gives AXBC with
    // the cursor still at 2, now on X, so the next key follows it.
    if (d->state == FLDS_TYPING) {
      if (d->cursor >= cap) return refuse();
      at = d->cursor;
      ++d->cursor;
    } else {
      if (d->cursor > cap) return refuse();
      at = d->cursor - 1;
      if (at < 0) at = 0;
    }
    if (at > n) at = n;
    std::memmove(s + at + 1, s + at, static_cast<size_t>(n - at));
    s[at] = static_cast<char>(key);
    s[n + 1] = 0;
    d->state = FLDS_TYPING;
    d->textLen = static_cast<uint8_t>(n + 1);
    g_noBeep = 0;
    return FLDR_CHANGED;
  }
  switch (key) {
    case FLDK_BACKSPACE:
      if (d->state == FLDS_SELECTED) {
        s[0] = 0;
        d->cursor = 1;
        d->state = FLDS_CURSOR;
      } else if (d->state == FLDS_TYPING) {
        // While typing, the character under the cursor is the last one entered and is the one
        // removed. In the cursor state the one before the cursor goes, and at position 1 there is
        // none.
        int at = d->cursor - 1;
        if (at >= 0 && at < n) std::memmove(s + at, s + at + 1, static_cast<size_t>(n - at));
        if (d->cursor <= 1) d->state = FLDS_CURSOR;
        else --d->cursor;
      } else {
        if (d->cursor <= 1) return refuse();
        int at = d->cursor - 2;
        if (at < n) std::memmove(s + at, s + at + 1, static_cast<size_t>(n - at));
        --d->cursor;
      }
      d->textLen = static_cast<uint8_t>(strnlen(s, static_cast<size_t>(room(d))));
      g_noBeep = 0;
      return FLDR_CHANGED;
    case FLDK_ENTER:
      g_noBeep = 0;
      // The text was edited in place, so Enter has nothing to copy, and Escape leaves the changed
      // text in the field.
      d->stored = 1;
      d->state = FLDS_DISPLAY;
      return FLDR_COMMITTED;
    case FLDK_ESCAPE:
      g_noBeep = 0;
      d->state = FLDS_DISPLAY;
      return FLDR_CANCELLED;
    case FLDK_LEFT:
      // After typing, the first left key only leaves the typing state, as the cursor is already on
      // the last character entered.
      if (d->state == FLDS_SELECTED) d->cursor = static_cast<uint8_t>(n ? n : 1);
      else if (d->state == FLDS_CURSOR && d->cursor > 1) --d->cursor;
      d->state = FLDS_CURSOR;
      d->keyTap = FLD_TAP_FRESH;
      return FLDR_CHANGED;
    case FLDK_RIGHT:
      if (d->state == FLDS_SELECTED) {
        d->cursor = static_cast<uint8_t>(n + 1);
        d->state = FLDS_CURSOR;
      } else if (d->cursor < n + 1) {
        ++d->cursor;
      }
      d->keyTap = FLD_TAP_FRESH;
      return FLDR_CHANGED;
    default:
      return FLDR_IGNORED;
  }
}

// ---- time and date editor ----

namespace {

uint16_t wrap(int v, int lo, int hi) {
  if (v > hi) return static_cast<uint16_t>(lo);
  if (v < lo) return static_cast<uint16_t>(hi);
  return static_cast<uint16_t>(v);
}

void modTimeField(char item, FldDesc* d, bool up) {
  uint16_t* w = d->timeWords;
  int step = up ? 1 : -1;
  auto positive = [&](int i, uint8_t mark) {
    // Stepping works on magnitudes, so a negative word is turned positive and marked; Enter gives
    // it its sign back.
    if (sword(w[i]) < 0) {
      w[i] = static_cast<uint16_t>(-sword(w[i]));
      g_negative |= mark;
    }
  };
  switch (item) {
    case 'A': positive(2, 1); w[2] = wrap(sword(w[2]) + step, 0, 23); break;
    case 'H': {
      positive(2, 1);
      // The hour turns within its own half of the day. 23 is 11 in the second half; a step up
      // gives 12, stored as 12 + 0 = 12. Only the X item changes the half.
      int h = w[2] % 24, half = h >= 12 ? 12 : 0, h12 = h % 12 == 0 ? 12 : h % 12;
      h12 = h12 + step > 12 ? 1 : h12 + step < 1 ? 12 : h12 + step;
      w[2] = static_cast<uint16_t>(half + h12 % 12);
      break;
    }
    case 'M': positive(1, 2); w[1] = wrap(sword(w[1]) + step, 0, 59); break;
    case 'S': w[0] = wrap(w[0] + step, 0, 59); break;
    case 'X': w[2] = static_cast<uint16_t>(w[2] >= 12 ? w[2] - 12 : w[2] + 12); break;
    // Only the pending sign is toggled; the setting itself changes on Enter.
    case 's': g_tzPending ^= 1; g_tzChanged = 1; break;
    case 'd': w[0] = wrap(w[0] + step, 1, 31); break;
    case 'm': case 'o': w[1] = wrap(w[1] + step, 1, 12); break;
    case 'y': {
      // The two-digit year stops at 2000 and 2095, while the other numeric items wrap round.
      int y = w[2] < 2000 ? 2000 : w[2] > 2095 ? 2095 : w[2];
      y += step;
      w[2] = static_cast<uint16_t>(y < 2000 ? 2000 : y > 2095 ? 2095 : y);
      break;
    }
    case 'k': w[2] = wrap(w[2] + step, 1996, 2095); break;
    default: break;
  }
}

}  // namespace

int FLD_TimeEdit(FldDesc* d, uint16_t* words, uint8_t key) {
  KeyFilter(d, &key, FLD_TIME);
  if (!key) return FLDR_IGNORED;
  const char* pat = static_cast<const char*>(d->table);
  if (!pat) pat = timePattern(d->decimals);
  int plen = static_cast<int>(std::strlen(pat));
  if (key == FLDK_ENTER) {
    uint16_t* w = d->timeWords;
    if (std::strchr(pat, 's')) {
      // A time zone is stored as shown: the sign, then hours and minutes.
      // A part of 0 carries no sign of its own, so both parts take the
      // shown one (minutes added to -03:00 make -03:30, not -02:30).
      const bool minus = g_tzPending == 0;
      for (int i = 1; i <= 2; ++i) {
        const int m = static_cast<int>(magnitude(w[i]));
        w[i] = static_cast<uint16_t>(minus ? -m : m);
      }
      timezoneAdvance = g_tzPending;
    } else {
      if (g_tzChanged && g_tzPending != timezoneAdvance) {
        w[1] = static_cast<uint16_t>(-sword(w[1]));
        w[2] = static_cast<uint16_t>(-sword(w[2]));
        timezoneAdvance = g_tzPending;
      }
      // Undoes what modTimeField did for stepping, so a word that was negative before the edit is
      // negative again when stored.
      if (g_negative & 1) w[2] = static_cast<uint16_t>(-sword(w[2]));
      if (g_negative & 2) w[1] = static_cast<uint16_t>(-sword(w[1]));
    }
    g_tzChanged = 0;
    g_negative = 0;
    for (int i = 0; i < 3; ++i) words[i] = w[i];
    d->stored = 1;
    d->state = FLDS_DISPLAY;
    return FLDR_COMMITTED;
  }
  if (key == FLDK_ESCAPE) {
    // Drops a sign that was toggled but not committed.
    g_tzPending = timezoneAdvance;
    d->state = FLDS_DISPLAY;
    return FLDR_CANCELLED;
  }
  if (!plen) return FLDR_IGNORED;
  // Text position of pattern index i.
  auto posOf = [&](int i) {
    int p = 1;
    // Adds up the printed widths of the items before i. X counts as two here because AM or PM
    // takes two characters.
    for (int k = 0; k < i; ++k) p += itemWidth(pat[k]) ? (pat[k] == 'X' ? 2 : itemWidth(pat[k])) : 1;
    return p;
  };
  int i = d->itemIndex < plen ? d->itemIndex : 0;
  if (key == FLDK_RIGHT || key == FLDK_LEFT) {
    int dir = key == FLDK_RIGHT ? 1 : -1;
    for (int k = 0; k < plen; ++k) {
      i = (i + dir + plen) % plen;
      if (itemWidth(pat[i])) break;
    }
    d->itemIndex = static_cast<uint8_t>(i);
    d->cursor = static_cast<uint8_t>(posOf(i));
    d->itemWidth = static_cast<uint8_t>(itemWidth(pat[i]));
    return FLDR_CHANGED;
  }
  if (key == FLDK_UP || key == FLDK_DOWN) {
    if (!itemWidth(pat[i])) return FLDR_IGNORED;
    modTimeField(pat[i], d, key == FLDK_UP);
    uint8_t tz = timezoneAdvance;
    // writeTime shows the sign from the global setting, so the pending sign is lent to it for the
    // redraw and taken back at once. Without the restore, an edit later cancelled would have
    // changed the setting.
    timezoneAdvance = g_tzPending;
    uint16_t shown[3] = {d->timeWords[0], d->timeWords[1], d->timeWords[2]};
    writeTime(d, shown);
    timezoneAdvance = tz;
    return FLDR_CHANGED;
  }
  return FLDR_IGNORED;
}

// ---- seconds-timer editor ----

int FLD_TimeConvert(FldDesc* d) {
  const char* pat = secPattern(d->decimals);
  int res = (d->decimals >> 4) & 3;
  uint64_t h = 0, m = 0, s = 0, tenth = 0, milli = 0;
  const char* p = pat;
  const char* t = d->text ? d->text : "";
  // Pairs the runs of digits in the text with the pattern's items in order; the separators
  // themselves are not compared. The text 1:02:03 under H:M:S gives 3600 + 120 + 3 = 3723 in
  // seconds.
  while (*t) {
    if (*t < '0' || *t > '9') {
      ++t;
      continue;
    }
    uint64_t n = 0;
    while (*t >= '0' && *t <= '9') {
      // Further digits of a very long number are dropped. The number stays below 10^12, so even
      // multiplied by 3600000 it fits 64 bits and the range check below can refuse it.
      if (n < 100000000000ull) n = n * 10 + static_cast<unsigned>(*t - '0');
      ++t;
    }
    while (*p && !itemWidth(*p) && *p != 'u') ++p;
    if (!*p) break;
    switch (*p++) {
      case 'H': h = n; break;
      case 'M': m = n; break;
      case 'S': s = n; break;
      case 's': tenth = n; break;
      case 'u': milli = n; break;
      default: break;
    }
  }
  static constexpr uint64_t kSec[4] = {1, 10, 100, 1000};
  uint64_t v = h * kPerHour[res] + m * kPerMinute[res] + s * kSec[res];
  switch (res) {
    // Digits finer than the resolution are cut off, not rounded: 340 milliseconds count as 3
    // tenths.
    case 1: v += tenth + milli / 100; break;
    case 2: v += tenth * 10 + milli / 10; break;
    case 3: v += tenth * 100 + milli; break;
    default: break;
  }
  if (v > 0xFFFFFFFFull || v < d->min || v > d->max) {
    // A refused entry puts the value from the start of the edit back, so editValue never holds one
    // outside the limits.
    d->editValue = d->savedValue;
    return 0;
  }
  d->editValue = static_cast<uint32_t>(v);
  return 1;
}

int FLD_SecTimeEdit(FldDesc* d, uint32_t* value, uint8_t key) {
  int result = KeyFilter(d, &key, FLD_SECTIMER);
  if (!key) return FLDR_IGNORED;
  char* s = d->text;
  int n = s ? static_cast<int>(strnlen(s, static_cast<size_t>(room(d)))) : 0;
  auto sep = [&](int c) { return s[c - 1] == ':' || s[c - 1] == '.'; };
  // Moves to the next digit and wraps at both ends; separators are skipped, and the loop bound
  // ends it in a text without digits.
  auto move = [&](int dir) {
    if (!n) return;
    int c = d->cursor;
    for (int k = 0; k < n; ++k) {
      c += dir;
      if (c > n) c = 1;
      if (c < 1) c = n;
      if (!sep(c)) break;
    }
    d->cursor = static_cast<uint8_t>(c);
  };
  switch (key) {
    case FLDK_ENTER:
      d->stored = 0;
      if (FLD_TimeConvert(d)) {
        *value = d->editValue;
        d->stored = 1;
      }
      d->state = FLDS_DISPLAY;
      return FLDR_COMMITTED;
    case FLDK_ESCAPE:
      d->state = FLDS_DISPLAY;
      return FLDR_CANCELLED;
    case FLDK_RIGHT: move(1); return FLDR_CHANGED;
    case FLDK_LEFT: move(-1); return FLDR_CHANGED;
    case FLDK_UP:
    case FLDK_DOWN: {
      if (d->cursor < 1 || d->cursor > n || s[d->cursor - 1] < '0' || s[d->cursor - 1] > '9') return FLDR_IGNORED;
      char& c = s[d->cursor - 1];
      // One character rolls over by itself, with no carry to its neighbour. An item may thus
      // exceed its usual range until Enter: 1:75 under M:S converts to 135 seconds.
      c = key == FLDK_UP ? (c == '9' ? '0' : static_cast<char>(c + 1)) : (c == '0' ? '9' : static_cast<char>(c - 1));
      return FLDR_CHANGED;
    }
    default:
      // Digits overwrite the text in place and never lengthen it, so its layout still matches the
      // pattern when FLD_TimeConvert reads it.
      if (key < FLDK_DIGIT0 || key > FLDK_DIGIT0 + 9 || d->state != FLDS_ITEM || result != 1) return FLDR_IGNORED;
      if (d->cursor < 1 || d->cursor > n || sep(d->cursor)) return FLDR_IGNORED;
      s[d->cursor - 1] = static_cast<char>('0' + key - FLDK_DIGIT0);
      move(1);
      return FLDR_CHANGED;
  }
}

int FLD_BarEdit(FldDesc* d, uint32_t* value, uint8_t key) {
  uint32_t steps = d->editValue & 0xFFFF, cells = d->len * 5u;
  switch (key) {
    case FLDK_ENTER: return FLDR_COMMITTED;
    // The other keys write *value at each step, so Enter has nothing left to store and Escape must
    // put the starting value back.
    case FLDK_ESCAPE: *value = d->savedValue; return FLDR_CANCELLED;
    case FLDK_LEFT: case FLDK_DOWN:
      if (steps) --steps;
      break;
    case FLDK_RIGHT: case FLDK_UP:
      if (steps < cells) ++steps;
      break;
    default: return FLDR_IGNORED;
  }
  d->editValue = (d->editValue & 0xFFFF0000u) | steps;
  barCells(d, steps);
  // The product is formed in 64 bits because a wide range times the steps can exceed 32. With
  // limits 0 and 100 and 20 steps in all, step 7 gives 35.
  if (cells) *value = d->min + static_cast<uint32_t>(uint64_t{d->max - d->min} * steps / cells);
  return FLDR_CHANGED;
}

bool FLD_RegisterHolds(const RCB* link, uint8_t type, uint32_t value) {
  switch (type) {
    case FLD_BINARY: case FLD_UNSIGNED: case FLD_SIGNED: case FLD_HEX: case FLD_PASSWORD: case FLD_SECTIMER:
      // The signed flag is set for FLD_SIGNED alone, the one type here whose value can be
      // negative; types outside this list are not checked and answer true.
      return SYS_RegHolds(link, value, type == FLD_SIGNED);
    default: return true;
  }
}
