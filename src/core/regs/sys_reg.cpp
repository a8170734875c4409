// System registers: the `sr_info` table, write validation and side effects.
#include "core/regs/sys_reg.h"

#include "core/services/rtc.h"
#include "core/services/sys_services.h"

// Decides whether a write to a system register is accepted and carries out what follows from it.
// The row ranges are expanded into sr_info, which SysReg_Write consults for width and limits
// before it stores the bits and calls the hook or service tied to the register. SYS_WriteSys
// reaches that path through PlcReg_Set, whereas SysReg_Apply runs a hook alone, with no check and
// no store. Hooks sit in g_onWrite, so they must be installed with SysReg_OnWrite before the
// writes that depend on them.
uint16_t SYS_lastLocalUser;

namespace {

// Minimum 1 with maximum 0 refuses every value: 0 fails the lower limit and anything from 1 up
// fails the upper one.
constexpr SrInfo RO16 = {16, 1, 0};
constexpr SrInfo RO32 = {32, 1, 0};
constexpr SrInfo RO96 = {96, 1, 0};
// Width 0 makes SysReg_Write refuse on size alone, so a wide register cannot be entered at its
// second word.
constexpr SrInfo RO0 = {0, 1, 0};
constexpr SrInfo W16(uint32_t lo, uint32_t hi) { return {16, lo, hi}; }
constexpr SrInfo ANY16 = {16, 0, 65535};
constexpr SrInfo ANY32 = {32, 0, 4294967295u};

// Both ends are inclusive and count registers from 1, so {1, 2} fills rows[0] and rows[1].
struct Range {
  int first, last;
  SrInfo row;
};

// Rows by register ranges; registers not listed are read-only 16-bit.
constexpr Range kRanges[] = {
    {1, 2, W16(0, 1023)},   {3, 3, W16(0, 28)},      {4, 4, RO16},          {5, 5, W16(0, 4)},
    {6, 8, RO16},           {9, 10, ANY16},          {11, 11, RO32},        {12, 12, RO0},
    {13, 13, RO32},         {14, 14, RO0},           {15, 15, RO32},        {16, 16, RO0},
    {17, 17, RO32},         {18, 18, RO0},           {19, 19, RO32},        {20, 20, RO0},
    {21, 21, RO32},         {22, 22, RO0},           {23, 28, RO16},        {29, 29, W16(1, 127)},
    {30, 30, W16(0, 4)},    {31, 31, RO16},          {32, 32, W16(1, 40)},  {33, 34, W16(0, 1)},
    {35, 35, RO32},         {36, 36, RO0},           {37, 43, RO16},        {44, 44, {96, 0, 59}},
    {45, 45, {0, 0, 59}},   {46, 46, {0, 0, 23}},    {47, 47, {48, 1, 31}}, {48, 48, {0, 1, 12}},
    {49, 49, {0, 1900, 1999}}, {50, 50, {0, 1, 7}},  {51, 52, RO16},        {53, 53, RO32},
    {54, 54, RO0},          {55, 56, RO16},          {57, 57, W16(0, 255)}, {58, 58, ANY16},
    {59, 60, RO16},         {61, 61, RO0},           {62, 62, ANY16},       {63, 63, W16(0, 0)},
    {64, 65, RO16},         {66, 66, RO96},          {67, 71, RO0},         {72, 77, RO16},
    {78, 78, RO96},         {79, 83, RO0},           {84, 89, RO16},        {90, 90, RO96},
    {91, 95, RO0},          {96, 101, RO16},         {102, 102, RO96},      {103, 107, RO0},
    {108, 112, RO16},       {113, 113, RO32},        {114, 114, RO0},       {115, 115, RO32},
    {116, 116, RO0},        {117, 117, RO32},        {118, 118, RO0},       {119, 119, RO32},
    {120, 120, RO0},        {121, 121, RO32},        {122, 122, RO0},       {123, 123, RO32},
    {124, 124, RO0},        {125, 130, RO16},        {131, 131, {80, 1, 0}}, {132, 135, RO0},
    {136, 138, RO16},       {139, 139, RO32},        {140, 140, RO0},       {141, 141, RO16},
    {142, 142, RO0},        {143, 143, RO32},        {144, 144, RO0},       {145, 145, RO32},
    {146, 146, RO0},        {147, 148, RO16},        {149, 149, RO32},      {150, 150, RO0},
    {151, 151, ANY16},      {152, 152, W16(0, 4)},   {153, 153, W16(0, 15)}, {154, 154, ANY16},
    {155, 155, W16(135, 1500)}, {156, 156, ANY16},   {157, 157, ANY32},     {158, 158, RO0},
    {159, 159, ANY32},      {160, 160, RO0},         {161, 161, ANY32},     {162, 162, RO0},
    {163, 166, ANY16},      {167, 167, W16(2, 50)},  {168, 170, ANY16},     {171, 171, W16(0, 480)},
    {172, 172, W16(0, 800)}, {173, 173, W16(0, 1)},  {174, 175, ANY16},     {176, 176, ANY32},
    {177, 177, RO0},        {178, 178, ANY32},       {179, 179, RO0},       {180, 180, W16(0, 2)},
    {181, 181, ANY32},      {182, 182, ANY16},       {183, 185, W16(0, 1)}, {186, 186, W16(5, 1200)},
    {187, 187, RO16},       {188, 189, W16(0, 1000)}, {190, 190, RO16},     {191, 192, W16(0, 1000)},
};

// Evaluated at compile time, so a range reaching past SR_COUNT stops the build instead of writing
// outside the table.
constexpr auto buildTable() {
  struct Table {
    SrInfo rows[SR_COUNT];
  } t{};
  for (auto& r : t.rows) r = RO16;
  // Ranges overwrite the read-only default in list order; if two overlapped, the later one would
  // win.
  for (const Range& r : kRanges)
    for (int n = r.first; n <= r.last; ++n) t.rows[n - 1] = r.row;
  return t;
}

constexpr auto kTable = buildTable();

// Index i counts 16-bit words, low byte first: bytes 0x34, 0x12 give 0x1234.
uint16_t word(const uint8_t* src, int i) {
  return static_cast<uint16_t>(src[2 * i] | src[2 * i + 1] << 8);
}

// Indexed directly by register number, hence the extra element; slot 0 stays unused. Each register
// holds one hook, and a null entry means none.
SysRegWriteHook g_onWrite[SR_COUNT + 1];

void written(int n, uint32_t value) {
  if (g_onWrite[n]) g_onWrite[n](value);
}

// Reads both registers as stored, so callers must store a new value first. On = 1 with delay 10
// gives 10; on = 0 gives 0.
uint32_t screenSaverDelay() {
  return SysReg(SR_SAVER_ON) != 0 && SysReg(SR_SAVER_DELAY) != 0 ? SysReg(SR_SAVER_DELAY) : 0;
}

// Registers whose side effect takes the whole register's value (164 keeps
// its two option bits' own addresses).
bool hasWholeWriteEffect(int n) {
  switch (n) {
    case SR_MODE: case SR_NET_ID: case SR_NET_RATE: case SR_PORT_SETUP: case SR_OCB_PORT:
    case SR_POPUP_MODE: case SR_BEEPER: case SR_SAVER_ON: case SR_SAVER_DELAY:
      return true;
    default:
      return false;
  }
}

// The value of register n (width bytes) after a write of bits at bit offset
// off within it, stored as PlcReg_SetRaw would; false when the write would
// run past the register into the next one.
bool mergePart(int n, uint32_t width, uint32_t off, const uint8_t* src, uint32_t bits, uint8_t* reg) {
  // Here width is in bytes: a 32-bit register takes its low half from n and its high half from n +
  // 1.
  for (uint32_t i = 0; i < width; i += 2) {
    uint16_t w = SysReg(n + static_cast<int>(i / 2));
    reg[i] = static_cast<uint8_t>(w);
    reg[i + 1] = static_cast<uint8_t>(w >> 8);
  }
  if (bits == 1) {
    const uint8_t m = static_cast<uint8_t>(1u << (off % 8));
    if (src[0]) reg[off / 8] |= m;
    else reg[off / 8] &= static_cast<uint8_t>(~m);
    return true;
  }
  const uint32_t first = off / 8, count = bits / 8;
  // In a 2-byte register, 8 bits at offset 8 fit (1 + 1 = 2), but 16 bits there are refused (1 + 2
  // = 3).
  if (first + count > width) return false;
  for (uint32_t i = 0; i < count; ++i) reg[first + i] = src[i];
  return true;
}

}  // namespace

// Three groups of 64 supply exactly 192 rows. If SR_COUNT grew without another group, the new rows
// would be zero, and their width of 0 would refuse writes.
const SrInfo sr_info[SR_COUNT] = {
#define R(i) kTable.rows[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128),
#undef R64
#undef R8
#undef R
};

const SrInfo* SysReg_Info(int n) {
  if (n < 1 || n > SR_COUNT) return nullptr;
  return &sr_info[n - 1];
}

int SysReg_Write(PlcRegAddr a, const uint8_t* src, uint32_t bits) {
  // Date and time: whole records only.
  if (a == SR_ADDR(SR_CLOCK)) {
    if (bits == 96) {
      RtcRecord r = {word(src, 0), word(src, 1), word(src, 2), word(src, 3),
                     word(src, 4), word(src, 5), 0};
      return RtcSet(&r);
    }
    if (bits == 48) return RtcTimeSet(word(src, 0), word(src, 1), word(src, 2));
    return 0;
  }
  if (a == SR_ADDR(SR_CLOCK_DAY)) {
    if (bits == 48) return RtcDateSet(word(src, 0), word(src, 1), word(src, 2));
    return 0;
  }

  // Addresses count bits, 16 to a register: an address 20 past the first register gives n = 2, and
  // off becomes 4. Nothing here checks the range, so the address must already lie within the
  // system registers.
  int n = static_cast<int>((a - SR_ADDR(SR_USER_SCREEN)) / 16) + 1;
  const SrInfo& row = sr_info[n - 1];
  const uint32_t width = row.width & 0xFFu;
  if (bits > width) return 0;
  uint32_t nbytes = (bits + 7) / 8;
  // The value holds 32 bits, so at most four bytes are gathered; a fifth would need a shift by 32,
  // which is undefined.
  if (nbytes > 4) nbytes = 4;
  uint32_t value = 0;
  for (uint32_t i = 0; i < nbytes; ++i) value |= static_cast<uint32_t>(src[i]) << (8 * i);
  const uint32_t off = a - SR_ADDR(n);
  if ((width == 16 || width == 32) && (off != 0 || bits < width)) {
    // A bit, a byte or a write that starts inside the register changes only
    // part of it: the register's new value must lie in the limits, and its
    // side effect sees that value, as a whole-register write would.
    uint8_t reg[4];
    if (!mergePart(n, width / 8, off, src, bits, reg)) return 0;
    uint32_t merged = 0;
    for (uint32_t i = 0; i < width / 8; ++i) merged |= static_cast<uint32_t>(reg[i]) << (8 * i);
    if (merged < row.min || merged > row.max) return 0;
    // Goes one level deep at most: the second call starts at offset 0 with the full width, so it
    // skips the merge and reaches the case for the register's own address.
    if (hasWholeWriteEffect(n)) return SysReg_Write(SR_ADDR(n), reg, width);
  } else if (value < row.min || value > row.max) {
    return 0;
  }

  // Selects on the exact bit address, not on n, so a write starting inside a register matches no
  // case except the second option bit.
  switch (a) {
    case SR_ADDR(SR_MODE):
      written(5, value);
      return 1;
    case SR_ADDR(SR_NET_ID):
      // The ID plus SR_NET_ID_COUNT may not exceed 128: with a count of 8, 120 passes and 121 is
      // refused. Checking before the store leaves the old ID and the status bit untouched on
      // refusal.
      if (value > 128u - SysReg(SR_NET_ID_COUNT)) return 0;
      PlcReg_SetRaw(a, src, bits);
      written(29, value);
      SysReg(SR_STATUS) &= static_cast<uint16_t>(~PLC_ST_NET_ID_RANGE);
      return 1;
    case SR_ADDR(SR_NET_RATE):
      PlcReg_SetRaw(a, src, bits);
      written(30, value);
      return 1;
    case SR_ADDR(SR_PORT_SETUP):
      written(34, value);
      return 1;
    case SR_ADDR(SR_OCB_PORT):
      SYS_MenuOption2(static_cast<int>(value));
      break;
    case SR_ADDR(SR_OPTIONS):
      // Bits 0 and 1 each drive their own output: a word (or byte) write sets
      // both from their bits, a bit write the first from the bit.
      if (bits == 1) {
        SYS_MenuOption(0, static_cast<int>(value));
      } else {
        SYS_MenuOption(0, static_cast<int>(value & 1u));
        SYS_MenuOption(1, static_cast<int>(value >> 1 & 1u));
      }
      break;
    case SR_ADDR(SR_OPTIONS) + 1:
      SYS_MenuOption(1, static_cast<int>(value));
      break;
    case SR_ADDR(SR_POPUP_MODE):
      PlcReg_SetRaw(a, src, bits);
      written(180, SysReg(SR_POPUP_MODE));
      return 1;
    case SR_ADDR(SR_BEEPER):
      PlcReg_SetRaw(a, src, bits);
      written(183, SysReg(SR_BEEPER));
      return 1;
    case SR_ADDR(SR_SAVER_ON):
      PlcReg_SetRaw(a, src, bits);
      // The store has to come first, because the delay is worked out from the registers; the hook
      // would otherwise get the previous setting.
      written(185, screenSaverDelay());
      return 1;
    case SR_ADDR(SR_SAVER_DELAY):
      PlcReg_SetRaw(a, src, bits);
      written(186, screenSaverDelay());
      return 1;
    default:
      break;
  }
  return PlcReg_SetRaw(a, src, bits);
}

// Outside 1..192 the result is 0, which a caller cannot tell from a register holding 0.
uint16_t SYS_ReadSys(int n) {
  if (n < 1 || n > SR_COUNT) return 0;
  return SysReg(n);
}

// Offers 16 bits only, so on a writable 32-bit register such as 157 it replaces the low half and
// keeps the high one, while 158, its second word, refuses.
int SYS_WriteSys(int n, uint16_t value) {
  uint8_t src[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  // A refused screen number was never chosen: the screen loop must not take
  // the screen on display for one changed from outside.
  if (!PlcReg_Set(SR_ADDR(n), src, 16)) return 0;
  if (n == 1) SYS_lastLocalUser = value;
  return 1;
}

void VmDbWordSR_MinMax(int16_t* min, int16_t* max, int n) {
  // Here n counts from 0. The limits are cut to signed 16 bits, so a maximum of 65535 comes out as
  // -1, and a read-only row gives 1 and 0.
  const SrInfo* row = SysReg_Info(n + 1);
  *min = row ? static_cast<int16_t>(row->min & 0xFFFFu) : 0;
  *max = row ? static_cast<int16_t>(row->max & 0xFFFFu) : 0;
}

// A later call replaces the earlier hook, a null hook removes it, and a number out of range is
// ignored.
void SysReg_OnWrite(int n, SysRegWriteHook hook) {
  if (n >= 1 && n <= SR_COUNT) g_onWrite[n] = hook;
}

void SysReg_Apply(int n) {
  if (n < 1 || n > SR_COUNT) return;
  written(n, n == 185 || n == 186 ? screenSaverDelay() : SysReg(n));
}

// Clears only the remembered screen; registers and installed hooks stay as they are.
void SysReg_ResetState() { SYS_lastLocalUser = 0; }
