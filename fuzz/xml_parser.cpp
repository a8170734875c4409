// XML parser of the IEC runtime: any input parses to a tree or to nothing;
// a tree written out parses again to the same text; freeing it gives back
// every node. Nothing may be read or written past the input or the heap.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "iec/corvane.h"
#include "iec/t5_db.h"
#include "iec/t5_heap.h"
#include "ieclib/stdlib/t5_txb.h"
#include "ieclib/stdlib/t5_xml.h"
#include "platform/platform.h"
#include "support/devroot.h"
#include "support/t5_image.h"

namespace {

void setUp() {
  static DevRoot root;
  PLAT_ClockUseManual(1000000000ull);
  t5img::App app;
  app.heap = 1 << 20;
  t5img::StartApp(t5img::Image(app));
}

std::string written(uint32_t node) {
  uint32_t txb = T5XS_Alloc(pDB, 32, nullptr);
  if (!txb || !T5XML_WriteToXS(pDB, node, txb)) abort();
  std::string s(T5XS_GetLength(pDB, txb) + 1, '\0');
  T5XS_Get(pDB, txb, s.data(), static_cast<uint32_t>(s.size()));
  s.pop_back();
  T5XS_Free(pDB, txb);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (setUp(), true);
  (void)once;
  if (size > 65536 || !pDB) return 0;
  // The text sits at the end of its own buffer so that a read past it is seen.
  std::vector<char> text(data, data + size);
  const uint32_t root = T5XML_ParseText(pDB, text.data(), static_cast<uint32_t>(text.size()));
  if (root) {
    const std::string once = written(root);
    const uint32_t again = T5XML_ParseText(pDB, once.data(), static_cast<uint32_t>(once.size()));
    const std::string twice = again ? written(again) : std::string("<no tree>");
    if (twice != once) {
      std::fprintf(stderr, "written: %s\nagain:   %s\n", once.c_str(), twice.c_str());
      abort();
    }
    T5XML_Free(pDB, again);
    T5XML_Free(pDB, root);
  }
  if (T5XML_NodeCount(pDB) != 0) abort();
  // Freed blocks are given back a few at a time: start each input afresh.
  T5Heap_FreeAll(T5Db_Heap(pDB));
  UTIL_PutDword(T5Db_Table(pDB, T5TB_STATUS) + T5ST_TXBCOUNT, 0);
  return 0;
}
