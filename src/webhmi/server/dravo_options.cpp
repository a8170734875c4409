// Settings of the web server, its MIME table and its RSA key.
#include "webhmi/server/dravo_options.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/cmd_state.h"
#include "platform/platform.h"
#include "webhmi/server/dravo_rsa.h"
#include "webhmi/server/dravo_sys.h"
#include "platform/plat_log.h"

// Keeps the server settings in one record that owns heap copies of its texts, its loaded MIME rows
// and its RSA key. Initialising fills in defaults, the setters swap single values, and freeing
// releases what the record owns. Key material comes from a generated key or from DER input; with
// DER the public half must be stored first, because the private setter builds the working key from
// both halves. The code here takes no lock, so callers must keep changes and readers apart.
DravoOptions dravo_global_options;

namespace {

constexpr uint8_t OEM_SECOND_BRAND = 128;
constexpr int DER_MAX_FILE = 4096;

// Rows must stay sorted by extension with case ignored, because lookups use a binary search. They
// are literals, so they may only be installed with mimeOwned false.
const DravoMimeRow kBuiltinMime[] = {
    {const_cast<char*>("css"), const_cast<char*>("text/css")},
    {const_cast<char*>("gif"), const_cast<char*>("image/gif")},
    {const_cast<char*>("htm"), const_cast<char*>("text/html")},
    {const_cast<char*>("html"), const_cast<char*>("text/html")},
    {const_cast<char*>("jpg"), const_cast<char*>("image/jpeg")},
    {const_cast<char*>("js"), const_cast<char*>("text/javascript")},
    {const_cast<char*>("pdf"), const_cast<char*>("application/pdf")},
    {const_cast<char*>("png"), const_cast<char*>("image/png")},
    {const_cast<char*>("svg"), const_cast<char*>("image/svg+xml")},
    {const_cast<char*>("xml"), const_cast<char*>("text/xml")},
};

// Every line of the web server goes through the rate-limited log: a client
// that makes it fail again and again cannot flood it.
void stderrLog(const char* text) { PLAT_LogLimited("webhmi", "%s", text); }

// The old string is freed before the copy is made, so text must not point into the string the slot
// holds. The slot ends up null for a null text.
void replace(char** slot, const char* text) {
  std::free(*slot);
  *slot = text ? dravo_strdup(text) : nullptr;
}

void freeMime() {
  DravoOptions& o = dravo_global_options;
  // Only a table loaded from a file lives on the heap; freeing the built-in rows would free
  // literals.
  if (o.mimeOwned) {
    for (int i = 0; i < o.mimeRows; ++i) {
      std::free(o.mime[i].extension);
      std::free(o.mime[i].type);
    }
    std::free(o.mime);
  }
  o.mime = const_cast<DravoMimeRow*>(kBuiltinMime);
  o.mimeRows = static_cast<int>(sizeof kBuiltinMime / sizeof kBuiltinMime[0]);
  o.mimeCapacity = 0;
  o.mimeOwned = false;
}

// Clears the byte copies and the working key together, so they never describe different keys. The
// null publicModulus also makes the private setter refuse until a new public half is stored.
void dropKeys() {
  DravoOptions& o = dravo_global_options;
  std::free(o.publicModulus);
  std::free(o.publicExponent);
  std::free(o.privateBlock);
  o.publicModulus = o.publicExponent = o.privateBlock = nullptr;
  o.publicModulusLength = o.publicExponentLength = 0;
  std::memset(o.privateLengths, 0, sizeof o.privateLengths);
  dravo_rsa_free(o.rsa);
  o.rsa = nullptr;
}

uint8_t* copyBytes(const uint8_t* p, int n) {
  // Asking for at least one byte means that a null result stands for lack of memory, not for an
  // empty input.
  auto* c = static_cast<uint8_t*>(std::malloc(n > 0 ? static_cast<size_t>(n) : 1));
  if (c && n > 0) std::memcpy(c, p, static_cast<size_t>(n));
  return c;
}

// Sorting and searching share this comparison; a different order in either one would make lookups
// miss existing rows.
int compareRows(const void* a, const void* b) {
  return strcasecmp(static_cast<const DravoMimeRow*>(a)->extension, static_cast<const DravoMimeRow*>(b)->extension);
}

}  // namespace

int dravo_options_initialize() {
  DravoOptions& o = dravo_global_options;
  // Overwrites the pointers without freeing them, so a record that holds data has to go through
  // dravo_options_free first.
  o = DravoOptions{};
  o.dravoPrefix = dravo_strdup("/Dravo/");
  // Must equal the length of the text above: the POST front end compares that many characters and
  // expects '?' right after them.
  o.dravoPrefixLength = 7;
  o.httpPort = 80;
  o.httpsPort = 443;
  o.webRoot = dravo_strdup("WEBROOT_NOT_SET");
  o.indexFiles = dravo_strdup("index.htm");
  // mimeOwned was just reset to false, so this call frees nothing and only installs the built-in
  // table.
  freeMime();
  o.featureClass = DRAVO_CLASS_MULTIPOINT;
  o.loginMethod = DRAVO_LOGIN_FORM;
  o.realm = dravo_strdup(crc_header[3] == OEM_SECOND_BRAND ? "k7TPQ" : "Dravo");
  o.tcpNoDelay = 1;
  o.sessionTimeoutLimit = 60;
  o.requestMaximum = 0x20000;
  o.responseMaximum = 0x800000;
  o.errorLogCb = stderrLog;
  o.serverHeader = "Dravo SDK/0.9.0";
  o.longPollSupport = 1;
  o.maxSessions = 4;
  o.maxSubscriptionsPerSession = 16;
  o.maxSubscriptionItems = 8192;
  o.maxCredentials = 4;
  o.maxQueuedNotifications = 4608;
  return (o.dravoPrefix && o.webRoot && o.indexFiles && o.realm) ? 0 : -1;
}

void dravo_options_free() {
  DravoOptions& o = dravo_global_options;
  char** texts[] = {&o.serverName, &o.dravoPrefix, &o.httpAddress, &o.httpsAddress, &o.certificateFile,
                    &o.keyFile, &o.passPhrase, &o.webRoot, &o.indexFiles, &o.realm};
  // Replacing with null both frees and clears each text. A new owned string field has to be added
  // to the list above or it leaks.
  for (char** t : texts) replace(t, nullptr);
  freeMime();
  dropKeys();
  o.serverNameLength = o.dravoPrefixLength = 0;
}

void dravo_options_set_server_name(const char* name) {
  DravoOptions& o = dravo_global_options;
  // A null name keeps the current one; only the length is worked out again.
  if (name) replace(&o.serverName, name);
  o.serverNameLength = o.serverName ? std::strlen(o.serverName) : 0;
}

int dravo_options_set_dravo_prefix(const char* prefix) {
  DravoOptions& o = dravo_global_options;
  // A null prefix removes the prefix, after which the POST front end answers 404 to requests that
  // pass its access check.
  replace(&o.dravoPrefix, prefix);
  o.dravoPrefixLength = o.dravoPrefix ? std::strlen(o.dravoPrefix) : 0;
  return static_cast<int>(o.dravoPrefixLength);
}

void dravo_options_set_http_options(const char* address, int port) {
  replace(&dravo_global_options.httpAddress, address);
  dravo_global_options.httpPort = port;
}

void dravo_options_set_https_options(const char* address, int port, const char* certificate, const char* key) {
  DravoOptions& o = dravo_global_options;
  replace(&o.httpsAddress, address);
  o.httpsPort = port;
  // Null clears the stored file name instead of keeping it, so each call has to pass the complete
  // HTTPS setup.
  replace(&o.certificateFile, certificate);
  replace(&o.keyFile, key);
}

void dravo_options_set_web_root(const char* root, const char* indexList) {
  replace(&dravo_global_options.webRoot, root);
  replace(&dravo_global_options.indexFiles, indexList);
}

void dravo_options_set_auth_options(int method, const char* realm) {
  DravoOptions& o = dravo_global_options;
  o.loginMethod = method;
  // Without a realm, methods 1 and 2 fall back to "Dravo" and other methods are left with none.
  if (realm) replace(&o.realm, realm);
  else replace(&o.realm, (method == 1 || method == 2) ? "Dravo" : nullptr);
}

// Each line holds a type followed by its extensions, so "text/html htm html" gives two rows. The
// rows are collected aside and installed only at the end, so a failure returns -1 with the current
// table still in use.
int dravo_options_set_mimetypes_from_file(const char* path) {
  FILE* f = PLAT_Fopen(path, "r");
  if (!f) return -1;
  DravoMimeRow* rows = nullptr;
  int count = 0, capacity = 0;
  bool failed = false;
  char line[256];
  while (!failed && std::fgets(line, sizeof line, f)) {
    char* hash = std::strchr(line, '#');
    if (hash) *hash = 0;
    char* save = nullptr;
    char* type = strtok_r(line, " \t\r\n", &save);
    // Blank lines and lines holding only a comment have no first word.
    if (!type) continue;
    for (char* ext = strtok_r(nullptr, " \t\r\n", &save); ext; ext = strtok_r(nullptr, " \t\r\n", &save)) {
      if (count == capacity) {
        int nc = capacity ? capacity * 2 : 16;
        // The result goes into its own pointer, because a failed realloc leaves the old rows
        // allocated and the cleanup below still has to free them.
        auto* r = static_cast<DravoMimeRow*>(std::realloc(rows, sizeof(DravoMimeRow) * static_cast<size_t>(nc)));
        if (!r) {
          failed = true;
          break;
        }
        rows = r;
        capacity = nc;
      }
      rows[count].extension = dravo_strdup(ext);
      rows[count].type = dravo_strdup(type);
      // The unfinished row is not yet counted, so the cleanup loop would miss it; whichever half
      // was copied is freed here.
      if (!rows[count].extension || !rows[count].type) {
        std::free(rows[count].extension);
        std::free(rows[count].type);
        failed = true;
        break;
      }
      ++count;
    }
  }
  std::fclose(f);
  if (failed) {
    for (int i = 0; i < count; ++i) {
      std::free(rows[i].extension);
      std::free(rows[i].type);
    }
    std::free(rows);
    return -1;
  }
  // Which row is found for an extension listed twice is unspecified, since neither qsort nor
  // bsearch settles the order of equal rows.
  std::qsort(rows, static_cast<size_t>(count), sizeof(DravoMimeRow), compareRows);
  // Has to run before the new rows are assigned, as it frees the table the record currently points
  // to.
  freeMime();
  DravoOptions& o = dravo_global_options;
  o.mime = rows;
  o.mimeRows = count;
  o.mimeCapacity = capacity;
  o.mimeOwned = true;
  return 0;
}

// Expects the extension without its dot; "HTM" finds "htm". The returned text belongs to the table
// and is valid only until that table is replaced or freed.
const char* dravo_engine_find_mimetype(const char* extension) {
  if (!extension || !*extension) return nullptr;
  const DravoOptions& o = dravo_global_options;
  DravoMimeRow key{const_cast<char*>(extension), nullptr};
  const void* r = std::bsearch(&key, o.mime, static_cast<size_t>(o.mimeRows), sizeof(DravoMimeRow), compareRows);
  return r ? static_cast<const DravoMimeRow*>(r)->type : nullptr;
}

int dravo_options_generate_temporary_rsa(int bits, long exponent) {
  // The old key goes first, so after a failure the record holds no key at all.
  dropKeys();
  DravoRsaKey* k = dravo_rsa_alloc();
  if (!k) return -1;
  if (dravo_rsa_make_key(k, bits, exponent) != 0) {
    dravo_rsa_free(k);
    return -1;
  }
  DravoOptions& o = dravo_global_options;
  o.publicModulusLength = static_cast<int>(dravo_rsa_bn_size(k->N));
  o.publicExponentLength = static_cast<int>(dravo_rsa_bn_size(k->e));
  o.publicModulus = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(o.publicModulusLength)));
  o.publicExponent = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(o.publicExponentLength)));
  if (!o.publicModulus || !o.publicExponent || dravo_rsa_bn_write(k->N, o.publicModulus) != 0 ||
      dravo_rsa_bn_write(k->e, o.publicExponent) != 0) {
    // The record does not own k yet, so dropKeys would not release it.
    dravo_rsa_free(k);
    dropKeys();
    return -1;
  }
  o.rsa = k;
  return 0;
}

void dravo_options_set_public_encryption_options(const uint8_t* modulus, int modulusLength, const uint8_t* exponent,
                                                 int exponentLength) {
  // Unusable arguments leave the stored half unchanged. The working key is not rebuilt here; that
  // happens in the private setter.
  if (!modulus || !exponent || modulusLength <= 0 || exponentLength <= 0) return;
  DravoOptions& o = dravo_global_options;
  std::free(o.publicModulus);
  std::free(o.publicExponent);
  o.publicModulus = copyBytes(modulus, modulusLength);
  o.publicExponent = copyBytes(exponent, exponentLength);
  o.publicModulusLength = o.publicModulus ? modulusLength : 0;
  o.publicExponentLength = o.publicExponent ? exponentLength : 0;
}

void dravo_options_set_private_encryption_options(const uint8_t* d, int dLen, const uint8_t* p, int pLen,
                                                  const uint8_t* q, int qLen, const uint8_t* dP, int dPLen,
                                                  const uint8_t* dQ, int dQLen, const uint8_t* qInv, int qInvLen) {
  const uint8_t* parts[6] = {d, p, q, dP, dQ, qInv};
  int lens[6] = {dLen, pLen, qLen, dPLen, dQLen, qInvLen};
  int total = 0;
  for (int i = 0; i < 6; ++i) {
    if (!parts[i] || lens[i] <= 0) return;
    total += lens[i];
  }
  DravoOptions& o = dravo_global_options;
  // The working key needs modulus and exponent too, so without a stored public half the call does
  // nothing.
  if (!o.publicModulus || !o.publicExponent) return;
  auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)));
  if (!block) return;
  int at = 0;
  for (int i = 0; i < 6; ++i) {
    std::memcpy(block + at, parts[i], static_cast<size_t>(lens[i]));
    at += lens[i];
  }
  DravoRsaKey* k = dravo_rsa_alloc();
  if (!k) {
    std::free(block);
    return;
  }
  // The order must match parts above, since the loop pairs the two arrays by index.
  mp_int* dest[6] = {k->d, k->p, k->q, k->dP, k->dQ, k->qP};
  bool ok = dravo_rsa_bn_read(k->N, o.publicModulus, static_cast<size_t>(o.publicModulusLength)) == 0 &&
            dravo_rsa_bn_read(k->e, o.publicExponent, static_cast<size_t>(o.publicExponentLength)) == 0;
  at = 0;
  for (int i = 0; ok && i < 6; ++i) {
    ok = dravo_rsa_bn_read(dest[i], block + at, static_cast<size_t>(lens[i])) == 0;
    at += lens[i];
  }
  if (!ok) {
    dravo_rsa_free(k);
    std::free(block);
    return;
  }
  // Everything that can fail is done by now, so an earlier return leaves the previous private
  // block and working key in place.
  std::free(o.privateBlock);
  o.privateBlock = block;
  std::memcpy(o.privateLengths, lens, sizeof lens);
  dravo_rsa_free(o.rsa);
  o.rsa = k;
}

namespace {

// Reads a tag and its length at der[*at]; the length or -1.
int derHeader(const uint8_t* der, int size, int* at, uint8_t tag) {
  if (*at + 2 > size || der[*at] != tag) return -1;
  int len = der[*at + 1];
  *at += 2;
  // Long form: the low seven bits count the length bytes that follow. 82 04 A4 gives k = 2 and 4 *
  // 256 + 164 = 1188. Counts other than 1 and 2 are refused.
  if (len & 0x80) {
    int k = len & 0x7F;
    if (k < 1 || k > 2 || *at + k > size) return -1;
    len = 0;
    for (int i = 0; i < k; ++i) len = len << 8 | der[(*at)++];
  }
  // Ensures that the content ends within the input, so callers can add the length to *at without
  // another check.
  if (len > size - *at) return -1;
  return len;
}

}  // namespace

int dravo_options_der_decode_integer(const uint8_t* der, int size, uint8_t* out, int room, int* length) {
  int at = 0;
  int len = derHeader(der, size, &at, 0x02);
  if (len < 0 || len > room) return -1;
  std::memcpy(out, der + at, static_cast<size_t>(len));
  if (length) *length = len;
  // Counts header and content, so the caller can step to the next element: 02 03 01 00 01 returns
  // 5 and sets *length to 3.
  return at + len;
}

int dravo_options_set_rsa_from_buffer(const uint8_t* der, int size) {
  if (!der || size <= 0) return -1;
  int at = 0;
  int seqLen = derHeader(der, size, &at, 0x30);
  if (seqLen < 0) return -1;
  int end = at + seqLen;
  static const uint8_t kVersion0[] = {0x02, 0x01, 0x00};
  static const uint8_t kRsaAlgorithm[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
  if (end - at < 3 || std::memcmp(der + at, kVersion0, 3) != 0) return 0;
  at += 3;
  // A sequence in this place means that the key is wrapped: algorithm, then an octet string
  // holding the inner key sequence. Otherwise the integers follow the version directly.
  if (at < end && der[at] == 0x30) {
    int alg = derHeader(der, end, &at, 0x30);
    if (alg != 13 || std::memcmp(der + at, kRsaAlgorithm, 13) != 0) return 0;
    at += 13;
    int oct = derHeader(der, end, &at, 0x04);
    if (oct < 0) return 0;
    // Narrowing end to each inner element keeps the integer reads below from running into bytes
    // behind the key.
    end = at + oct;
    int inner = derHeader(der, end, &at, 0x30);
    if (inner < 0) return 0;
    end = at + inner;
    if (end - at < 3 || std::memcmp(der + at, kVersion0, 3) != 0) return 0;
    at += 3;
  }
  uint8_t* values[8];
  int lens[8];
  int count = 0;
  bool ok = true;
  for (; count < 8; ++count) {
    // Sized to all remaining input, so an integer that passes the length check fits.
    auto* v = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(end - at > 0 ? end - at : 1)));
    if (!v) {
      ok = false;
      break;
    }
    values[count] = v;
    int used = dravo_options_der_decode_integer(der + at, end - at, v, end - at, &lens[count]);
    if (used < 0 || lens[count] == 0) {
      ok = false;
      // This buffer was allocated, so it is counted for the freeing loop at the end.
      ++count;
      break;
    }
    at += used;
  }
  if (ok) {
    // The old key is dropped only once all eight integers were read. The public call must precede
    // the private one, which refuses without it.
    dropKeys();
    dravo_options_set_public_encryption_options(values[0], lens[0], values[1], lens[1]);
    dravo_options_set_private_encryption_options(values[2], lens[2], values[3], lens[3], values[4], lens[4],
                                                 values[5], lens[5], values[6], lens[6], values[7], lens[7]);
  }
  for (int i = 0; i < count; ++i) std::free(values[i]);
  return 0;
}

int dravo_options_set_rsa_from_file(const char* path) {
  // The extra byte exposes oversized files: 4096 bytes are accepted, while a read of 4097 is
  // refused below.
  uint8_t buf[DER_MAX_FILE + 1];
  ssize_t n = PLAT_ReadFile(path, buf, sizeof buf);
  if (n <= 0 || n > DER_MAX_FILE) return -1;
  return dravo_options_set_rsa_from_buffer(buf, static_cast<int>(n));
}
