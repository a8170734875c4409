// Register references and controller time of the web side.
#include "webhmi/binding/dravo_regs.h"

#include <cstring>

// Turns references of register type, number and bit into flat bit addresses with one table row per
// type, and tells where the area behind such a reference ends. Separately from that table, the
// clock registers are packed into a six-byte stamp and converted to seconds since 1970, and two
// helpers work on the characters of a text. Nothing here keeps state between calls.
const char* const RegTypeNames[DRAVO_REF_TYPES] = {"IG", "QG", "S",  "K",  "AIG", "AQG", "SR", "F",  "I",
                                                   "Q",  "T",  "M",  "AI", "AQ",  "R",   "ET", "EM", "ESR"};

namespace {

constexpr PlcRegAddr kEsrBase = 0x10030000u;
constexpr uint32_t kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
// SR numbers 1 to 192 lie in the SR row's own area. From 193 on they share the ESR area, so SR 193
// and ESR 1 have the same address; the SR limit of 448 is 192 plus the 256 ESR numbers.
constexpr int kSrFirstExtended = 193;

// Per type: bit (1) or word (16) addressing, highest number, base address
// (of number 1, bit 1).
struct RefRow {
  uint32_t step;
  int last;
  PlcRegAddr base;
};
constexpr RefRow kRefs[DRAVO_REF_TYPES] = {
    {1, 256, 1024},         {1, 256, 1280},         {1, 256, 1536},   {1, 256, 1792},
    {16, 32, 2048},         {16, 32, 2560},         {16, 448, 3072},  {16, 128, 6144},
    {1, 2048, 8192},        {1, 2048, 10240},       {1, 2048, 12288}, {1, 2048, 14336},
    {16, 512, 0x4000},      {16, 512, 0x6000},      {16, 50240, 0x8000},
    {1, 16384, 0x10008000u}, {1, 16384, 0x1001C000u}, {16, 256, kEsrBase},
};

}  // namespace

int EtnRdsPlcReg_Adr(PlcRegAddr* address, int type, int number, int bit) {
  if (type < 0 || type >= DRAVO_REF_TYPES || bit < 1 || bit > 16) return 0;
  const RefRow& r = kRefs[type];
  if (number < 1 || number > r.last) return 0;
  // Both counts start at 1, the address offsets at 0: R 100 bit 3 gives 0x8000 + 16 * 99 + 2 =
  // 34354.
  uint32_t n = static_cast<uint32_t>(number - 1), b = static_cast<uint32_t>(bit - 1);
  if (type == DRAVO_REF_SR && number >= kSrFirstExtended)
    *address = kEsrBase + 16u * static_cast<uint32_t>(number - kSrFirstExtended) + b;
  else
    *address = r.base + r.step * n + b;
  return 1;
}

uint64_t dravo_reg_area_end(int type, int number) {
  if (type < 0 || type >= DRAVO_REF_TYPES) return 0;
  if (type == DRAVO_REF_SR) {
    if (number >= kSrFirstExtended) return dravo_reg_area_end(DRAVO_REF_ESR, 1);
    return kRefs[type].base + 16u * static_cast<uint32_t>(kSrFirstExtended - 1);
  }
  const RefRow& r = kRefs[type];
  return static_cast<uint64_t>(r.base) + static_cast<uint64_t>(r.step) * static_cast<uint32_t>(r.last);
}

uint32_t dravo_Conversion_to_UTC_Time_func(const uint8_t stamp[6]) {
  uint32_t sec = stamp[0], min = stamp[1], hour = stamp[2], day = stamp[3], month = stamp[4], year = stamp[5];
  if (month < 1 || month > 12) month = 1;
  if (day < 1) day = 1;
  // The term (year + 31) / 4 counts the leap days of earlier years: 7 for year 0 (1972 to 1996), 8
  // for year 4, which adds 2000. The current year's own leap day is added below, from March on.
  uint32_t t = 31536000u * (year + 30) + 86400u * ((year + 31) / 4) + 86400u * kDaysBefore[month - 1] +
               86400u * (day - 1) + 3600u * hour + 60u * min + sec;
  if (year % 4 == 0 && month > 2) t += 86400u;
  return t;
}

uint32_t dravo_controller_now() {
  uint8_t stamp[6];
  for (int i = 0; i < 5; ++i) stamp[i] = static_cast<uint8_t>(SysReg(SR_CLOCK + i));
  stamp[5] = static_cast<uint8_t>(SysReg(SR_CLOCK + 5) % 100);
  return dravo_Conversion_to_UTC_Time_func(stamp);
}

int ConvertToAscii(char* text) {
  int n = 0;
  for (; text[n]; ++n) {
    unsigned char c = static_cast<unsigned char>(text[n]);
    if (c < 32 || c > 126) text[n] = static_cast<char>(0x80);
  }
  return n;
}

int isAscii(const char* text) {
  if (!text || !text[0]) return 0;
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 32 || c >= 0x80) return 0;
  }
  return 1;
}
