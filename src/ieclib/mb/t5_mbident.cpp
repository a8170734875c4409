// Device identification texts of the application's Modbus server.
#include "ieclib/mb/t5_mbident.h"

#include <cstring>

namespace {

// Keeps one process-wide set of texts and private words that a set call replaces as a whole;
// readers get pointers into it, so a text pointer held across a later set or reset shows the new
// content.
struct Ident {
  char text[3][T5MBID_TEXT + 1];
  uint16_t priv[T5MBID_PRIVATE];
};
Ident g_ident{};

// A null source is stored as an empty text.
void keep(char* dst, const char* src) {
  size_t n = src ? strnlen(src, T5MBID_TEXT) : 0;
  std::memcpy(dst, src ? src : "", n);
  dst[n] = 0;
}

}  // namespace

int T5MBSrv_SetDevIdent(const char* vendor, const char* product, const char* revision,
                        const uint16_t* objects, uint32_t count) {
  keep(g_ident.text[0], vendor);
  keep(g_ident.text[1], product);
  keep(g_ident.text[2], revision);
  // Cleared first, so passing three objects leaves objects 3 to 7 at 0.
  std::memset(g_ident.priv, 0, sizeof g_ident.priv);
  if (objects)
    for (uint32_t k = 0; k < count && k < T5MBID_PRIVATE; ++k) g_ident.priv[k] = objects[k];
  return 1;
}

const char* T5MBSrv_DevIdentText(uint32_t object) { return object < 3 ? g_ident.text[object] : ""; }

uint16_t T5MBSrv_DevIdentPrivate(uint32_t k) { return k < T5MBID_PRIVATE ? g_ident.priv[k] : 0; }

void T5MBSrv_ResetDevIdent() { g_ident = Ident{}; }
