// System menu pages: every page of the built-in menu with its items, fields
// and enumeration tables, laid out at compile time.
#include "sysscreens/menu_pages.h"

#include <array>
#include <cstddef>

#include "comm/pmgr.h"
#include "core/services/sys_services.h"
#include "data/fld.h"

// Driver names and versions of the four ports, filled at start-up.
extern PmgrDrvInfo SYS_DrvInfo[4];

namespace {

// ---- enumeration tables ----
// Layout: kind -1, count, then per entry its value and the offset of its text
// from the table's start; the texts follow the entries.

struct EnumEntry {
  uint32_t value;
  const char* text;
};

// Counted by hand in a constexpr loop because the result feeds a template argument and so must be
// known at compile time. The terminating zero is not included; callers add it.
constexpr size_t textLength(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Sums a 4-byte header, 8 bytes per entry and each text with its terminating zero. For kEnum7 ("
// No", "Yes") that is 4 + 16 + 4 + 4 = 28 bytes.
template <size_t N>
constexpr size_t enumBytes(const EnumEntry (&e)[N]) {
  size_t n = 4 + 8 * N;
  for (const EnumEntry& x : e) n += textLength(x.text) + 1;
  return n;
}

// Builds the table in one pass over the entries: at runs through the text area while the entry
// slots are addressed by index. Bytes must come from enumBytes for the same entries; a smaller
// size would index past the array, which constant evaluation rejects at compile time.
template <size_t Bytes, size_t N>
constexpr std::array<uint8_t, Bytes> enumTable(const EnumEntry (&e)[N]) {
  std::array<uint8_t, Bytes> t{};
  // Stores the low byte first, one byte at a time, since constant evaluation cannot write a wider
  // integer through a byte array.
  auto put16 = [&](size_t at, uint32_t v) {
    t[at] = static_cast<uint8_t>(v);
    t[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  // Low half first, so the whole value is little-endian: 4095 becomes FF 0F 00 00.
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  put16(0, static_cast<uint16_t>(FLD_ENUM_BUILTIN));
  put16(2, N);
  // The first text starts right after the last entry. With two entries that is 4 + 16 = 20.
  size_t at = 4 + 8 * N;
  for (size_t i = 0; i < N; ++i) {
    put32(4 + 8 * i, e[i].value);
    // The offset must be stored before the copy below moves at. In kEnum7 " No" gets offset 20,
    // its four bytes move at to 24, and "Yes" gets 24.
    put32(8 + 8 * i, static_cast<uint32_t>(at));
    for (const char* p = e[i].text; *p; ++p) t[at++] = static_cast<uint8_t>(*p);
    // The copy loop stops before the terminator, so it is written here; enumBytes has reserved the
    // byte for it.
    t[at++] = 0;
  }
  return t;
}

// The entries get a named array of their own because it is used twice, once to compute the size as
// a template argument and once as the data. The variadic parameter is needed since the commas
// inside the braces would otherwise split the list into separate macro arguments.
#define SYS_ENUM(name, ...)                       \
  constexpr EnumEntry name##_entries[] = {__VA_ARGS__}; \
  constexpr auto name = enumTable<enumBytes(name##_entries)>(name##_entries);

// Values need not be consecutive, as 0 and 4095 in kEnum2 show. Leading spaces bring shorter texts
// to the width of the longest, so "   Ok" has the five characters of "Fault", the same 5 that
// fields using this table give as their length. When a text changes, keep the padding and those
// field lengths in step.
SYS_ENUM(kEnum1, {0, "Idle"}, {1, "DoIO"}, {2, " Run"})
SYS_ENUM(kEnum2, {0, "   Ok"}, {4095, "Fault"})
SYS_ENUM(kEnum5, {0, "Momentary"}, {1, "   Toggle"})
SYS_ENUM(kEnum7, {0, " No"}, {1, "Yes"})
SYS_ENUM(kEnum8, {0, "  Ok"}, {4095, "Warn"})
SYS_ENUM(kEnum9, {0, "?????????"}, {1, "   Sunday"}, {2, "   Monday"}, {3, "  Tuesday"}, {4, "Wednesday"},
         {5, " Thursday"}, {6, "   Friday"}, {7, " Saturday"})
SYS_ENUM(kEnum13, {0, "    Off"}, {1, "Warning"}, {2, "     On"})
SYS_ENUM(kEnum14, {0, "Yes"}, {1, " No"})
SYS_ENUM(kEnum15, {0, "MJ1-232"}, {10, "MJ3-232"})
SYS_ENUM(kEnum15A, {0, "MJ1-232"}, {2, "  Modem"}, {10, "MJ3-232"})
SYS_ENUM(kEnum15B, {0, "MJ1-232"}, {3, "   Enet"}, {10, "MJ3-232"})
SYS_ENUM(kEnum15D, {0, "MJ1-232"}, {7, "    GSM"}, {10, "MJ3-232"})
SYS_ENUM(kEnum15E, {0, "MJ1-232"}, {7, "    GSM"}, {10, "MJ3-232"}, {11, " GPRS-S"}, {13, " GPRS-C"})
SYS_ENUM(kEnum16, {0, "            Battery Full"}, {1, "         Normal Charging"},
         {2, "           REDC HOTCHRG1"}, {3, "             BROKEN CHRG"}, {4, "Battery Temperature High"},
         {5, "           Cold Charging"}, {6, " Battery Temperature Low"}, {7, "     Battery Not Present"},
         {8, "    Battery Not Charging"}, {9, "                 CPU HOT"}, {10, "     Battery Voltage Low"},
         {11, "                 Waiting"}, {12, "     Battery Discharging"})
SYS_ENUM(kEnum17, {0, "No FPGA"}, {1, "2 counter"}, {2, "4 counter"})

#undef SYS_ENUM

const uint8_t* const kBasicEnums[SYS_ENUMS] = {
    nullptr,       kEnum1.data(),  kEnum2.data(),  nullptr,        nullptr,        kEnum5.data(),
    nullptr,       kEnum7.data(),  kEnum8.data(),  kEnum9.data(),  nullptr,        nullptr,
    nullptr,       kEnum13.data(), kEnum14.data(), kEnum15.data(), kEnum16.data(), kEnum17.data(),
};

// ---- fields ----

// System register n, or bit b of it, as a register bit address.
constexpr uint16_t SR(int n, int b = 0) { return static_cast<uint16_t>((n + 191) * 16 + b); }

// Width codes: 16 and 32 bits, one unsigned bit, 6 bytes (a time record).
constexpr uint8_t W16 = 16, W32 = 32, WBIT = 0x41, WIP = 0x60, WTIME = 0xC6;
// Alignment flags.
constexpr uint8_t RIGHT = 0, CENTRED = 2;
// Time and date format selectors.
constexpr uint8_t TIME_OF_DAY = 2, DATE = 0x40, TIME_ZONE = 5;
constexpr int32_t NO_MAX = -1;  // 0xFFFFFFFF: no upper limit

// Packs one field into its byte record. The record starts zeroed, so bytes not assigned here stay
// 0. reg is stored as given: SR(5) passes (5 + 191) * 16 = 3136, while a plain number such as 996
// goes in unchanged.
constexpr SysMenuField F(uint8_t type, uint8_t len, uint8_t dec, int32_t min, int32_t max, uint8_t width, uint16_t reg,
                         uint8_t flags = RIGHT, uint8_t column = 0) {
  SysMenuField f{};
  f.b[SMF_TYPE] = type;
  f.b[SMF_FLAGS] = flags;
  f.b[SMF_LENGTH] = len;
  f.b[SMF_DECIMALS] = dec;
  // Both limits are stored low byte first. The cast to unsigned comes before the shift so that
  // NO_MAX gives four FF bytes; 1200 gives B0 04 00 00.
  for (int i = 0; i < 4; ++i) {
    f.b[SMF_MIN + i] = static_cast<uint8_t>(static_cast<uint32_t>(min) >> (8 * i));
    f.b[SMF_MAX + i] = static_cast<uint8_t>(static_cast<uint32_t>(max) >> (8 * i));
  }
  f.b[SMF_COLUMN] = column;
  f.b[SMF_WIDTH] = width;
  // Low byte first again: SR(6) is 3152, or 0x0C50, and is stored as 50 0C.
  f.b[SMF_REGISTER] = static_cast<uint8_t>(reg);
  f.b[SMF_REGISTER + 1] = static_cast<uint8_t>(reg >> 8);
  return f;
}
constexpr SysMenuField Number(uint8_t len, uint8_t dec, int32_t min, int32_t max, uint8_t width, uint16_t reg) {
  return F(FLD_UNSIGNED, len, dec, min, max, width, reg);
}
// The record has no room of its own for a table reference, so the table number goes into both
// limits. It is the index into kBasicEnums, where several slots are null, so use only a number
// that has a table there.
constexpr SysMenuField Enum(int table, uint8_t len, uint8_t width, uint16_t reg) {
  return F(FLD_ENUM, len, 0, table, table, width, reg);
}
// Limits and width are 0 for texts; the length is what bounds them. Only this helper lets the
// caller choose alignment and column.
constexpr SysMenuField Text(uint8_t len, uint16_t reg, uint8_t flags = RIGHT, uint8_t column = 0) {
  return F(FLD_TEXT, len, 0, 0, 0, 0, reg, flags, column);
}
// The format selector travels in the decimals byte, so for a time field that byte is not a number
// of decimal places.
constexpr SysMenuField Time(uint8_t selector, uint8_t len, uint8_t width, uint16_t reg) {
  return F(FLD_TIME, len, selector, 0, 0, width, reg);
}
// Length 15 fits the longest dotted address, 255.255.255.255.
constexpr SysMenuField Ip(uint16_t reg) { return F(FLD_IP, 15, 0, 0, NO_MAX, WIP, reg); }

// Page 5: status.
constexpr SysMenuField f5Model = Text(10, SR(131));
constexpr SysMenuField f5Mode = Enum(1, 4, W16, SR(5));
// With one decimal place the upper limit 9999 stands for 999.9, which just fills the length of 5.
constexpr SysMenuField f5Scan = Number(5, 1, 0, 9999, W16, SR(6));
constexpr SysMenuField f5Ladder = Number(7, 0, 0, NO_MAX, W32, SR(11));
constexpr SysMenuField f5Config = Number(6, 0, 0, NO_MAX, W32, SR(17));
// The sizes from here to f5Protocol sit two registers apart (113, 115 and so on to 123), because a
// W32 value covers two 16-bit registers.
constexpr SysMenuField f5Graphics = Number(7, 0, 0, NO_MAX, W32, SR(113));
constexpr SysMenuField f5String = Number(6, 0, 0, NO_MAX, W32, SR(115));
constexpr SysMenuField f5Bitmap = Number(8, 0, 0, NO_MAX, W32, SR(117));
constexpr SysMenuField f5Text = Number(6, 0, 0, NO_MAX, W32, SR(119));
constexpr SysMenuField f5Font = Number(8, 0, 0, NO_MAX, W32, SR(121));
constexpr SysMenuField f5Protocol = Number(6, 0, 0, NO_MAX, W32, SR(123));
constexpr SysMenuField f5Sms = Number(6, 0, 0, NO_MAX, W32, SR(143));
constexpr SysMenuField f5Firmware = Number(5, 2, 0, NO_MAX, W16, SR(38));
constexpr SysMenuField f5Fpga = Number(5, 1, 0, 255, W16, SR(40));
// Given without SR, so the number is stored directly. SR never yields less than 191 * 16 = 3056
// for a non-negative register, so these low numbers cannot coincide with a system register
// address.
constexpr SysMenuField f5FpgaMode = Enum(17, 9, W16, 996);
constexpr SysMenuField f5InitRd = Number(5, 2, 0, 255, W16, 1023);
constexpr SysMenuField f5Os = Text(10, 1022);
// Takes all 16 bits of register 55, whose single bits the next page shows separately.
constexpr SysMenuField f5SelfTest = Enum(2, 5, W16, SR(55));

// Page 6: diagnostics, one bit of system register 55 each unless stated.
constexpr SysMenuField f6Logic = Enum(2, 5, WBIT, SR(55, 8));
// WBIT makes the bit part of the address matter: SR(55, 2) is 246 * 16 + 2 = 3938. With W16 the
// field would cover the whole register instead.
constexpr SysMenuField f6Program = Enum(2, 5, WBIT, SR(55, 2));
// Table 8 words the set state as "Warn" where table 2 says "Fault", hence length 4 here and 5
// above.
constexpr SysMenuField f6Graphics = Enum(8, 4, WBIT, SR(55, 14));
constexpr SysMenuField f6Watchdog = Number(5, 0, 0, 65535, W16, SR(52));
constexpr SysMenuField f6Clock = Enum(8, 4, WBIT, SR(55, 9));
constexpr SysMenuField f6Io = Enum(8, 4, WBIT, SR(55, 6));
constexpr SysMenuField f6Battery = Enum(8, 4, WBIT, SR(55, 12));

// Page 7: I/O slots.
constexpr SysMenuField f7Slot1 = Text(12, SR(66), CENTRED, 8);
// Column 8 puts the name directly after the label, since " Slot 2:" has eight characters. The
// three names start 12 registers apart, at 66, 78 and 90.
constexpr SysMenuField f7Slot2 = Text(12, SR(78), CENTRED, 8);
constexpr SysMenuField f7Slot3 = Text(12, SR(90), CENTRED, 8);

// Page 8: function keys.
constexpr SysMenuField f8Fkeys = Enum(5, 9, W16, SR(33));
// Table 14 is table 7 reversed: 0 reads "Yes" and 1 reads " No". A cleared register therefore
// shows as enabled, so do not swap in the ordinary yes/no table.
constexpr SysMenuField f8SysFn = Enum(14, 3, W16, SR(173));

// Page 9: serial ports.
constexpr SysMenuField f9Port = Enum(15, 7, W16, SR(163));
// Register 164 is shared: bits 0 and 1 are the bias settings here, bits 4 and 5 are AutoRun and
// AutoLoad on pages 18 and 19. The one-bit width keeps each field to its own setting.
constexpr SysMenuField f9Bias2 = Enum(7, 3, WBIT, SR(164, 0));
constexpr SysMenuField f9Bias3 = Enum(7, 3, WBIT, SR(164, 1));

// Page 10: time and date.
constexpr SysMenuField f10Time = Time(TIME_OF_DAY, 8, WTIME, SR(44));
// A time record is 6 bytes, or three registers, which is why time, date and day start at 44, 47
// and 50.
constexpr SysMenuField f10Date = Time(DATE, 11, WTIME, SR(47));
constexpr SysMenuField f10Day = Enum(9, 9, W16, SR(50));
constexpr SysMenuField f10UtcTime = Time(TIME_OF_DAY, 8, WTIME, 1007);
constexpr SysMenuField f10UtcDate = Time(DATE, 11, WTIME, 1008);
constexpr SysMenuField f10Zone = Time(TIME_ZONE, 6, WTIME, 1005);
constexpr SysMenuField f10Dst = Enum(7, 3, W16, 1006);

// Pages 11 and 12: beeper and screen.
constexpr SysMenuField f11Beeper = Enum(7, 3, W16, SR(183));
constexpr SysMenuField f12Saver = Enum(7, 3, W16, SR(185));
constexpr SysMenuField f12Timeout = Number(4, 0, 5, 1200, W16, SR(186));
constexpr SysMenuField f12Popup = Enum(13, 7, W16, SR(180));
constexpr SysMenuField f12Update = Number(2, 0, 2, 50, W16, SR(167));

// Page 15: option-board Ethernet.
constexpr SysMenuField f15Addr = Ip(SR(157));
// Four address bytes take two registers, so the three addresses start at 157, 159 and 161.
constexpr SysMenuField f15Mask = Ip(SR(159));
constexpr SysMenuField f15Gateway = Ip(SR(161));

// Pages 18 and 19: auto-run and auto-load.
constexpr SysMenuField f18AutoRun = Enum(7, 3, WBIT, SR(164, 4));
constexpr SysMenuField f19AutoLoad = Enum(7, 3, WBIT, SR(164, 5));

// Page 21: battery.
constexpr SysMenuField f21Temp = Number(3, 0, 0, 150, W16, 1010);
// Length 24 matches the padded texts of table 16; the page therefore gives this value a line
// without a label.
constexpr SysMenuField f21State = Enum(16, 24, W16, 1011);
constexpr SysMenuField f21Current = Number(4, 0, 0, 1200, W16, 1012);
constexpr SysMenuField f21Voltage = Number(5, 0, 0, 5000, W16, 1013);

// Page 26: CAN.
constexpr SysMenuField f26Id = Number(3, 0, 1, 127, W16, SR(29));

// Page 27: LAN.
constexpr SysMenuField f27Dhcp = Enum(7, 3, WBIT, 992);
// Seventeen characters hold six pairs of hex digits with five separators.
constexpr SysMenuField f27Mac = Text(17, 1014);
constexpr SysMenuField f27Ip = Ip(1015);
constexpr SysMenuField f27Mask = Ip(1016);
constexpr SysMenuField f27Gateway = Ip(1017);
constexpr SysMenuField f27Dns = Ip(994);

// ---- pages ----

constexpr uint16_t LIST = 0xFFFF;
constexpr SysMenuItem Line(const char* text) { return {0, 0, text, nullptr}; }
constexpr SysMenuItem Empty() { return {0, 0, nullptr, nullptr}; }
// page is an index into the page table, so renumbering a page means changing each Link that names
// it.
constexpr SysMenuItem Link(const char* text, uint16_t page) { return {SMI_LINK, page, text, nullptr}; }
// Keeps the address of the field, not a copy, so f must have static storage, as the
// namespace-scope constants above do. Without SMI_FIELD the item only displays its value.
constexpr SysMenuItem Show(const char* text, const SysMenuField& f) { return {0, 0, text, &f}; }
// Same as Show but for the SMI_FIELD flag, which marks the value as one the user can change.
// Moving an item between the two is all it takes to lock or unlock it.
constexpr SysMenuItem Edit(const char* text, const SysMenuField& f) { return {SMI_FIELD, 0, text, &f}; }
// There are no items; the count slot carries the hand-over type instead, so check the page kind
// before using count as a number of lines.
constexpr SysMenuPage Handover(uint16_t type) { return {SMP_HANDOVER, type, {}}; }

// The space after \x09 is needed: a hex escape takes in every hex digit that follows, so a letter
// from a to f placed there would become part of the character.
constexpr const char kHint[] = "( Use \x08\x09 to adjust )";

// No Link targets page 0; it holds only the message.
constexpr SysMenuPage system0 = {LIST, 1, {Line("Not a Valid Menu Screen")}};
// The count is written by hand and must equal the number of items listed, here 14 links, a blank
// and a text line. It may not exceed MENU_ITEMS (25), the size of the per-item arrays in MenuData.
constexpr SysMenuPage system1 = {
    LIST,
    16,
    {Link("Set Networks", 2), Link("View Status", 5), Link("View Diags", 6), Link("View Battery Status", 21),
     Link("View I/O Slots", 7), Link("View Protocols", 14), Link("Set Fkeys Mode", 8), Link("Set Serial Ports", 9),
     Link("Set Time/Date", 10), Link("Set Beeper", 11), Link("Set Screen", 12), Link("Removable Media", 13),
     Link("Fail-Safe System", 16), Link("Clone Unit", 20), Empty(), Line("( Press ESC to exit )")}};
constexpr SysMenuPage system2 = {
    LIST, 3, {Link("CAN  Settings", 26), Link("LAN  Settings", 27), Link("WiFi Settings", 25)}};
// A single blank item keeps this slot filled, so the number leads to an empty page and not to a
// null entry.
constexpr SysMenuPage system3 = {LIST, 1, {Empty()}};
constexpr SysMenuPage system4 = {LIST, 1, {Empty()}};
// Mode is the one item here that can be edited; the rest only report.
constexpr SysMenuPage system5 = {
    LIST,
    18,
    {Show("Model:", f5Model), Edit("Mode:", f5Mode), Show("Scan Rate(mS):", f5Scan),
     Show("Ladder Size:", f5Ladder), Show("Config Size:", f5Config), Show("Graphics Size:", f5Graphics),
     Show("String Size:", f5String), Show("Bitmap Size:", f5Bitmap), Show("Text Tbl Size:", f5Text),
     Show("Font Tbl Size:", f5Font), Show("Protocol Size:", f5Protocol), Show("SMS File Size:", f5Sms),
     Show("Firmware Rev:", f5Firmware), Show("FPGA Rev:", f5Fpga), Show("FPGA Mode:", f5FpgaMode),
     Show("InitRD Rev:", f5InitRd), Show("OS Ver:", f5Os), Show("Self-Test:", f5SelfTest)}};
constexpr SysMenuPage system6 = {
    LIST,
    7,
    {Show("Logic Error:", f6Logic), Show("User Program:", f6Program), Show("User Graphics:", f6Graphics),
     Show("W-Dog Trips:", f6Watchdog), Show("Clock Error:", f6Clock), Show("I/O System:", f6Io),
     Show("Battery:", f6Battery)}};
constexpr SysMenuPage system7 = {
    LIST, 3, {Show(" Slot 1:", f7Slot1), Show(" Slot 2:", f7Slot2), Show(" Slot 3:", f7Slot3)}};
constexpr SysMenuPage system8 = {
    LIST, 4, {Edit("Fkeys:", f8Fkeys), Edit("SYS-Fn enable:", f8SysFn), Empty(), Line(kHint)}};
constexpr SysMenuPage system9 = {LIST,
                                 5,
                                 {Edit("Dflt Pgm Port", f9Port), Edit("MJ2 RS485 Bias", f9Bias2),
                                  Edit("MJ3 RS485 Bias", f9Bias3), Empty(), Line(kHint)}};
// Local time and date can be edited, while the day of the week and the UTC values are display
// only.
constexpr SysMenuPage system10 = {
    LIST,
    15,
    {Line("Local Time"), Edit("Time:", f10Time), Edit("Date:", f10Date), Show("Day:", f10Day), Empty(),
     Line("UTC Time"), Show("Time:", f10UtcTime), Show("Date:", f10UtcDate), Empty(),
     Edit("Time Zone:", f10Zone), Edit("Daylight Saving:", f10Dst), Empty(), Line(kHint),
     Line("(    each field    )"), Empty()}};
constexpr SysMenuPage system11 = {LIST, 3, {Edit("Beeper enable:", f11Beeper), Empty(), Line(kHint)}};
constexpr SysMenuPage system12 = {
    LIST,
    9,
    {Edit("Saver enable:", f12Saver), Edit("Timeout(min):", f12Timeout), Edit("Popup Status:", f12Popup),
     Edit("Update Time(mS):", f12Update), Empty(), Line(" Update time sets  "), Line(" the maximum time  "),
     Line(" used by graphics  "), Line(" in the logic scan.")}};
// The 20 is a hand-over type, not a page number or an item count; the same holds for the other
// Handover pages.
constexpr SysMenuPage system13 = Handover(20);
// Each port takes four items (heading, name, version, blank), 16 in all. The headings follow the
// index order of SYS_DrvInfo, in which COM is entry 2 and MJ3 is entry 3, so keep heading and
// index paired when editing.
const SysMenuPage system14 = {
    LIST,
    16,
    {Line("MJ1:"), Line(SYS_DrvInfo[0].name), Line(SYS_DrvInfo[0].version), Empty(), Line("MJ2:"),
     Line(SYS_DrvInfo[1].name), Line(SYS_DrvInfo[1].version), Empty(), Line("COM:"), Line(SYS_DrvInfo[2].name),
     Line(SYS_DrvInfo[2].version), Empty(), Line("MJ3:"), Line(SYS_DrvInfo[3].name), Line(SYS_DrvInfo[3].version),
     Empty()}};
// The only Link to this page is in system9A, not in the standard page 9.
constexpr SysMenuPage system15 = {LIST,
                                  6,
                                  {Edit("Addr:", f15Addr), Edit("Mask:", f15Mask), Edit("Gtwy:", f15Gateway),
                                   Empty(), Line("( Reset required to )"), Line("(  enable changes   )")}};
constexpr SysMenuPage system16 = {LIST,
                                  5,
                                  {Link("Backup/Restore Data", 17), Link("Enable AutoRun", 18),
                                   Link("Enable AutoLoad", 19), Empty(), Line("(ESC to exit)")}};
constexpr SysMenuPage system17 = Handover(25);
constexpr SysMenuPage system18 = {LIST,
                                  6,
                                  {Edit("Enable AutoRun", f18AutoRun), Empty(), Line("(******CAUTION******)"),
                                   Line("( Auto Enters RUN   )"), Line("( after AutoLoad    )"),
                                   Line("( or Battery Fail   )")}};
constexpr SysMenuPage system19 = {LIST,
                                  6,
                                  {Edit("Enable AutoLoad", f19AutoLoad), Empty(), Line("( AutoLoad from     )"),
                                   Line("( Removable Media's )"), Line("( AUTOLOAD.PGM file )"),
                                   Line("( when triggered    )")}};
constexpr SysMenuPage system20 = Handover(26);
// The state text is 24 characters wide, so its heading is a separate line above and the value item
// has a null label.
constexpr SysMenuPage system21 = {LIST,
                                  5,
                                  {Show("CPU Temperature(C)", f21Temp), Line("Charging State"), Show(nullptr, f21State),
                                   Show("Charging Current(mA)", f21Current),
                                   Show("Battery Voltage(mV)", f21Voltage)}};
constexpr SysMenuPage system25 = Handover(35);
constexpr SysMenuPage system26 = {LIST, 1, {Edit("CAN ID:", f26Id)}};
// Nine items carry content and eight blanks fill the page up to its count of 17. The MAC address,
// like the charging state on page 21, stands below its heading.
constexpr SysMenuPage system27 = {
    LIST,
    17,
    {Line("LAN Settings"), Empty(), Edit("DHCP:", f27Dhcp), Line("MAC ID:"), Show(nullptr, f27Mac),
     Edit("IP:", f27Ip), Edit("NetM:", f27Mask), Edit("GatWy:", f27Gateway), Edit("DNS:", f27Dns), Empty(), Empty(),
     Empty(), Empty(), Empty(), Empty(), Empty(), Empty()}};

}  // namespace

// Alternative to system9 with one more item, the link to page 15, which raises the count to 6. It
// is not in pBasicMenu, so it appears only once its address is put into the run-time table. It
// stands outside the unnamed namespace so that other code can refer to it.
const SysMenuPage system9A = {LIST,
                              6,
                              {Edit("Dflt Pgm Port", f9Port), Edit("MJ2 RS485 Bias", f9Bias2),
                               Edit("MJ3 RS485 Bias", f9Bias3), Link("Set Ethernet (Enet)", 15), Empty(),
                               Line(kHint)}};

// The position is the page number that Link items use, so the order must not change. Slots 22 to
// 24 are null and must not be linked to; they keep system25 at index 25.
const SysMenuPage* const pBasicMenu[SYS_MENU_PAGES] = {
    &system0,  &system1,  &system2,  &system3,  &system4,  &system5,  &system6,  &system7,  &system8,  &system9,
    &system10, &system11, &system12, &system13, &system14, &system15, &system16, &system17, &system18, &system19,
    &system20, &system21, nullptr,   nullptr,   nullptr,   &system25, &system26, &system27};

// Run-time copy whose entries can be replaced one by one, while the tables they point to stay
// constant. All entries are null until SYSMENU_InitTables has run.
const uint8_t* pSystemEnum[SYS_ENUMS];
// This and the next three are variants of table 15 with extra port choices. They keep values 0 and
// 10 and the seven-character texts, so a field of length 7 made for table 15 fits them too. None
// is in kBasicEnums; the tables have static storage, so the pointers stay valid.
const uint8_t* const system_enum15A = kEnum15A.data();
const uint8_t* const system_enum15B = kEnum15B.data();
const uint8_t* const system_enum15D = kEnum15D.data();
const uint8_t* const system_enum15E = kEnum15E.data();

// Fills the run-time tables from the constant ones and must run before they are used. Calling it
// again undoes any replaced entry, such as a variant page or port table, so replacements have to
// be made afterwards.
void SYSMENU_InitTables() {
  for (int i = 0; i < SYS_MENU_PAGES; ++i) pSystemMenu[i] = pBasicMenu[i];
  // Counts slots, including the null ones, so a number below it does not prove that a page exists;
  // the entry itself must still be checked.
  nSystemMenus = SYS_MENU_PAGES;
  // Null slots are copied as well, so an unused table number stays null here.
  for (int i = 0; i < SYS_ENUMS; ++i) pSystemEnum[i] = kBasicEnums[i];
}
