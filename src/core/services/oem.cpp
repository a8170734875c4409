// Product identity tables.
#include "core/services/oem.h"

#include <cstdio>
#include <cstring>

#include "core/tables/reg_image.h"

namespace {

// Turns the OEM code in crc_header, a model number and a base-module identity into display text.
// Both public functions go through oemLookup, which picks a group by code, a list by model and a
// row by module, and returns a pointer into constant data that nobody has to free. One function
// copies the whole name, the other cuts the model part out of it by the row's index and length.
struct OemRow {
  uint16_t module;   // identity of the base I/O module in slot 0
  char name[21];     // 20-character sign-on name
  uint8_t modelIndex;
  uint8_t modelLength;
};

struct OemList {
  uint16_t model;
  OemRow rows[11];
};

struct OemGroup {
  OemList lists[2];
};

// Sign-on names per OEM group (code 0-5, code 128 = group 5), model number and
// base module. Rows without a name are unused.
const OemGroup OemInfo[6] = {
    {{{581, {{0, "Operator Panel OP7-A", 15, 5}, {1, "Operator Panel OP7-B", 15, 5},
             {2, "Operator Panel OP7-C", 15, 5}, {3, "Operator Panel OP7-D", 15, 5},
             {4, "Operator Panel OP7-E", 15, 5}, {21, "Operator Panel OP7-X", 15, 5}}},
      {582, {{0, "Operator Panel OP10A", 15, 5}, {1, "Operator Panel OP10B", 15, 5},
             {21, "Operator Panel OP10X", 15, 5}}}}},
    {{{581, {{0, "Control Station CS7A", 16, 4}, {1, "Control Station CS7B", 16, 4},
             {21, "Control Station CS7X", 16, 4}}},
      {582, {{0, "Control Station CS10", 16, 4}}}}},
    {{{581, {{0, "Machine HMI MH-7A", 12, 5}, {1, "Machine HMI MH-7B", 12, 5}}},
      {582, {{0, "Machine HMI MH-10A", 12, 6}}}}},
    {{{581, {{0, "Process Panel PP7A", 14, 4}, {1, "Process Panel PP7B", 14, 4}}},
      {582, {{0, "Process Panel PP10A", 14, 5}}}}},
    {{{581, {{0, "Field Terminal FT7A", 15, 4}, {1, "Field Terminal FT7B", 15, 4}}},
      {582, {{0, "Field Terminal FT10A", 15, 5}}}}},
    {{{581, {{0, "Smart Panel SP7-A", 12, 5}, {1, "Smart Panel SP7-B", 12, 5},
             {21, "Smart Panel SP7-X", 12, 5}}},
      {582, {{0, "Smart Panel SP10-A", 12, 6}}}}},
};

struct OemFound {
  const char* name;
  uint8_t index;
  uint8_t length;
};

OemFound oemLookup(uint16_t model, uint16_t module) {
  OemFound f = {"*Unknown*", 0, 9};
  uint8_t code = crc_header[3];
  // Code 128 maps to group 5, 0 to 5 map to themselves, and others such as 6 give -1 and the
  // unknown entry.
  int group = code == 128 ? 5 : code <= 5 ? code : -1;
  if (group < 0) return f;
  for (const OemList& list : OemInfo[group].lists) {
    if (list.model != model) continue;
    for (const OemRow& row : list.rows) {
      if (row.name[0] == '\0' || row.module != module) continue;
      return {row.name, row.modelIndex, row.modelLength};
    }
  }
  return f;
}

}  // namespace

int Oem_GetSignon(char* destination, uint16_t model, uint16_t module) {
  OemFound f = oemLookup(model, module);
  // The limit of 21 covers 20 characters and the NUL.
  std::snprintf(destination, 21, "%s", f.name);
  return static_cast<int>(std::strlen(destination));
}

int Oem_GetModel(char* destination, uint16_t model, uint16_t module) {
  OemFound f = oemLookup(model, module);
  size_t avail = std::strlen(f.name);
  // Clamping start to the name's length keeps avail - start from wrapping below zero.
  size_t start = f.index < avail ? f.index : avail;
  size_t n = f.length < 10 ? f.length : 10;
  if (n > avail - start) n = avail - start;
  std::memcpy(destination, f.name + start, n);
  // Five characters put the NUL at destination[5]; ten fill the field and leave no room for one.
  if (n < 10) destination[n] = '\0';
  return f.length;
}
