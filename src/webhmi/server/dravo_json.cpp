// JSON writer and tokenizer of the web server.
#include "webhmi/server/dravo_json.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "webhmi/server/dravo_sys.h"

namespace {

// Turns values into JSON text in a caller's buffer and splits JSON text back into tokens, numbers
// and strings. A put function given a null output returns the length it would write; given a
// buffer, it writes when the text fits, and otherwise logs the shortage and still returns the
// length needed. A caller can so add up the results of several calls, first to size a buffer and
// then to fill it. When reading, the caller moves its pointer on by each returned count, and the
// string and number decoders start where the token function stopped.
enum { JSON_ERR_PARAM = 1, JSON_ERR_TOO_SMALL = 2 };

// function is the name of the public function; helpers such as putRaw() hand it on, so the log
// names the entry point and not the helper.
void report(int code, int needed, const char* function) {
  if (code == JSON_ERR_PARAM)
    dravo_log_error("Internal JSON builder error: Parameter of function are invalid! Please verify parameters for function: \"%s\"!", function);
  else if (code == JSON_ERR_TOO_SMALL)
    dravo_log_error("Internal JSON builder error: Buffer is too small! %i bytes needed! Please verify function: \"%s\"!", needed, function);
  else
    dravo_log_error("Internal JSON builder error: Unknown JSON error_code code! error_code Code: %i! Please verify function: \"%s\"!", code, function);
}

// Writes text of length n when it fits; the length either way.
int putRaw(char* out, int room, const char* text, int n, const char* function) {
  if (!out) return n;
  if (room < n) {
    // The length comes back although nothing was written. A caller that adds it to its position
    // gets past room, so its remaining room turns negative and later pieces are refused too.
    report(JSON_ERR_TOO_SMALL, n, function);
    return n;
  }
  std::memcpy(out, text, static_cast<size_t>(n));
  return n;
}

// Escape of one byte into e (up to 6 characters); its length.
int escapeByte(unsigned char c, char* e) {
  switch (c) {
    case 0x08: e[0] = '\\'; e[1] = 'b'; return 2;
    case 0x09: e[0] = '\\'; e[1] = 't'; return 2;
    case 0x0A: e[0] = '\\'; e[1] = 'n'; return 2;
    case 0x0D: e[0] = '\\'; e[1] = 'r'; return 2;
    case '"': e[0] = '\\'; e[1] = '"'; return 2;
    case '/': e[0] = '\\'; e[1] = '/'; return 2;
    case '\\': e[0] = '\\'; e[1] = '\\'; return 2;
    default:
      if (c < 0x20) {
        // snprintf also writes an ending zero, so e must hold 7 bytes although 6 count.
        std::snprintf(e, 7, "\\u%04x", c);
        return 6;
      }
      e[0] = static_cast<char>(c);
      return 1;
  }
}

// Length of the well-formed UTF-8 sequence at p (2 to 4 bytes, of at most
// left), or 0 when the bytes there are not one.
int utf8Sequence(const unsigned char* p, int left) {
  const unsigned char c = p[0];
  int n;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  // C0 and C1 could start only overlong forms, 80 to BF are continuation bytes, and F5 and up
  // would pass U+10FFFF, so none of them may lead a sequence.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;        // no overlong form
    else if (c == 0xED) high = 0x9F;  // no surrogate
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    else if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The length test comes first and keeps the reads within the text. E2 82 AC gives 3 when left is
  // 3, but 0 when left is 2.
  if (left < n || p[1] < low || p[1] > high) return 0;
  for (int i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

// Walks a string's escaped form: emit(bytes, n) for each piece. UTF-8
// passes through; a byte from 0x80 up that is not part of a well-formed
// sequence (a register text's 0x80 marker, a Latin-1 character) is written
// as \u00XX, so the answer stays valid UTF-8 and reads back as that byte.
template <typename Emit>
void escapeString(const char* text, int length, Emit emit) {
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
  char e[8];
  for (int i = 0; i < length;) {
    if (t[i] >= 0x80) {
      if (int n = utf8Sequence(t + i, length - i)) {
        emit(text + i, n);
        i += n;
        continue;
      }
      std::snprintf(e, sizeof e, "\\u%04x", t[i]);
      emit(e, 6);
      ++i;
      continue;
    }
    emit(e, escapeByte(t[i], e));
    ++i;
  }
}

}  // namespace

// An exact fit gives 0 just as a shortage does, and only the shortage is logged: room 10 and
// needed 4 give 6, room 4 and needed 4 give 0.
int dravo_json_check_bound(int room, int needed) {
  if (room < needed) {
    report(JSON_ERR_TOO_SMALL, needed, __func__);
    return 0;
  }
  return room - needed;
}

int dravo_json_put_delimiter(char* out, int room, int kind) {
  // Indexed by the DRAVO_JSON_ codes, so the order here must stay that of the enum.
  static const char kDelims[] = "{:,}[]";
  if (kind < 0 || kind > 5) {
    report(JSON_ERR_PARAM, 0, __func__);
    return 0;
  }
  return putRaw(out, room, &kDelims[kind], 1, __func__);
}

// Walks the text twice with the same escapeString(), once to count and once to write, so the
// length tested against room is exactly what gets written. The text a/b gains a backslash and two
// quotes and needs 6. No ending zero is added.
int dravo_json_put_string(char* out, int room, const char* text, int length) {
  if (!text) {
    report(JSON_ERR_PARAM, 0, __func__);
    return 0;
  }
  if (length < 0) length = static_cast<int>(std::strlen(text));
  int needed = 2;
  escapeString(text, length, [&](const char*, int n) { needed += n; });
  if (!out) return needed;
  if (room < needed) {
    report(JSON_ERR_TOO_SMALL, needed, __func__);
    return needed;
  }
  int o = 0;
  out[o++] = '"';
  escapeString(text, length, [&](const char* piece, int n) {
    std::memcpy(out + o, piece, static_cast<size_t>(n));
    o += n;
  });
  out[o++] = '"';
  return o;
}

// Writes two digits per byte between quotes, high half first: the bytes 1F A0 with upper set give
// "1FA0", 2 * 2 + 2 = 6 characters. Data that may hold a zero byte needs its length given, since a
// negative one is replaced by strlen().
int dravo_json_put_hex_data(char* out, int room, const uint8_t* bytes, int length, int upper) {
  if (!bytes) {
    report(JSON_ERR_PARAM, 0, __func__);
    return 0;
  }
  if (length < 0) length = static_cast<int>(std::strlen(reinterpret_cast<const char*>(bytes)));
  int needed = 2 * length + 2;
  if (!out) return needed;
  if (room < needed) {
    report(JSON_ERR_TOO_SMALL, needed, __func__);
    return needed;
  }
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out[0] = '"';
  for (int i = 0; i < length; ++i) {
    out[1 + 2 * i] = digits[bytes[i] >> 4];
    out[2 + 2 * i] = digits[bytes[i] & 15];
  }
  out[needed - 1] = '"';
  return needed;
}

// An unsigned value travels in the int64_t by its bit pattern: -1 with isUnsigned set prints
// 18446744073709551615.
int dravo_json_put_integer(char* out, int room, int64_t value, int isUnsigned) {
  char t[32];
  int n = isUnsigned ? std::snprintf(t, sizeof t, "%" PRIu64, static_cast<uint64_t>(value))
                     : std::snprintf(t, sizeof t, "%" PRId64, value);
  return putRaw(out, room, t, n, __func__);
}

int dravo_json_put_real(char* out, int room, double value) {
  // JSON has no form for NaN or infinity, so they become null.
  if (std::isnan(value) || std::fabs(value) > std::numeric_limits<double>::max()) return dravo_json_put_null(out, room);
  char t[40];
  int n = std::snprintf(t, sizeof t, "%.16g", value);
  // printf takes the decimal mark from the locale; a comma would break the JSON number in two.
  for (int i = 0; i < n; ++i)
    if (t[i] == ',') t[i] = '.';
  return putRaw(out, room, t, n, __func__);
}

int dravo_json_put_boolean(char* out, int room, int flag) {
  return flag ? putRaw(out, room, "true", 4, __func__) : putRaw(out, room, "false", 5, __func__);
}

int dravo_json_put_null(char* out, int room) { return putRaw(out, room, "null", 4, __func__); }

int dravo_json_put_timestamp(char* out, int room, DravoJsonTime time) {
  char t[48];
  int n;
  // The result is in milliseconds, with the remaining nanoseconds as six decimals: 5 s and 1234567
  // ns give 5001.234567. Milliseconds are padded to three digits only behind seconds, because a
  // JSON number may not start with extra zeros: 0 s and 5000000 ns give 5.000000. nanoseconds must
  // stay below 1000000000, or the padded part takes four digits and shifts the seconds.
  unsigned long s = time.seconds, ns = time.nanoseconds;
  if (ns == 0) n = std::snprintf(t, sizeof t, "%lu000", s);
  else if (s == 0) n = std::snprintf(t, sizeof t, "%lu.%06lu", ns / 1000000ul, ns % 1000000ul);
  else n = std::snprintf(t, sizeof t, "%lu%03lu.%06lu", s, ns / 1000000ul, ns % 1000000ul);
  return putRaw(out, room, t, n, __func__);
}

int dravo_json_put_data_value(char* out, int room, const DravoDataValue* value) {
  if (!value) {
    report(JSON_ERR_PARAM, 0, __func__);
    return 0;
  }
  switch (value->type) {
    case DRAVO_DV_BOOL: return dravo_json_put_boolean(out, room, value->v.b);
    case DRAVO_DV_INT32: return dravo_json_put_integer(out, room, value->v.i32, 0);
    case DRAVO_DV_UINT32: return dravo_json_put_integer(out, room, value->v.u32, 1);
    // 64-bit integers go through the real writer and carry at most 16 significant digits:
    // 10000000000000000 comes out as 1e+16.
    case DRAVO_DV_INT64: return dravo_json_put_real(out, room, static_cast<double>(value->v.i64));
    case DRAVO_DV_UINT64: return dravo_json_put_real(out, room, static_cast<double>(value->v.u64));
    case DRAVO_DV_FLOAT: return dravo_json_put_real(out, room, value->v.f);
    case DRAVO_DV_DOUBLE: return dravo_json_put_real(out, room, value->v.d);
    case DRAVO_DV_STRING: return value->v.s ? dravo_json_put_string(out, room, value->v.s, -1) : dravo_json_put_null(out, room);
    default: return dravo_json_put_null(out, room);
  }
}

int dravo_json_put_value(char* out, int room, const DravoDataValue* value) {
  // Measures the whole member first, so a short buffer gets nothing rather than a name without its
  // value.
  int need = dravo_json_put_string(nullptr, 0, "value", -1) + 1 + dravo_json_put_data_value(nullptr, 0, value);
  if (!out) return need;
  if (room < need) {
    report(JSON_ERR_TOO_SMALL, need, __func__);
    return need;
  }
  int n = dravo_json_put_string(out, room, "value", -1);
  n += dravo_json_put_delimiter(out + n, room - n, DRAVO_JSON_COLON);
  n += dravo_json_put_data_value(out + n, room - n, value);
  return n;
}

namespace {

// Writes (or counts) an object of language members from a pair source.
template <typename Next>
int putLanguageObject(char* out, int room, Next next, const char* function) {
  const char* lang;
  const char* text;
  // Starts with the two braces. The pairs en/A and de/B add 8 each and one comma, 19 in all.
  int need = 2, members = 0;
  // Each pass runs on its own copy of next, because every call moves the source on; otherwise the
  // writing pass would begin at the end of the list.
  for (Next it = next; it(&lang, &text);) {
    need += dravo_json_put_string(nullptr, 0, lang, -1) + 1 + dravo_json_put_string(nullptr, 0, text, -1);
    if (members++) ++need;
  }
  if (!out) return need;
  if (room < need) {
    report(JSON_ERR_TOO_SMALL, need, function);
    return need;
  }
  int n = 0, k = 0;
  out[n++] = '{';
  for (Next it = next; it(&lang, &text);) {
    if (k++) out[n++] = ',';
    n += dravo_json_put_string(out + n, room - n, lang, -1);
    out[n++] = ':';
    n += dravo_json_put_string(out + n, room - n, text, -1);
  }
  out[n++] = '}';
  return n;
}

}  // namespace

int dravo_json_put_localized_strings(char* out, int room, const DravoLocalizedText* pairs) {
  if (!pairs || !pairs[0].language) {
    report(JSON_ERR_PARAM, 0, __func__);
    return 0;
  }
  // A lone entry without text is written as a plain string taken from its language field. pairs[1]
  // is read here, so a list whose first text is empty needs a second entry, if only the ending
  // one.
  if (!pairs[0].text || !pairs[0].text[0]) {
    if (!pairs[1].language || !pairs[1].language[0]) return dravo_json_put_string(out, room, pairs[0].language, -1);
  }
  struct It {
    const DravoLocalizedText* p;
    bool operator()(const char** l, const char** t) {
      if (!p->language || !p->language[0] || !p->text) return false;
      *l = p->language;
      *t = p->text;
      ++p;
      return true;
    }
  };
  return putLanguageObject(out, room, It{pairs}, __func__);
}

int dravo_json_serialize_localized_strings(char* out, int room, const char* packed) {
  if (!packed) {
    report(JSON_ERR_PARAM, 0, __func__);
    return 0;
  }
  // A leading zero byte marks a single text without a language, which starts right behind it.
  // Otherwise languages and texts alternate, each ended by a zero, until an empty language ends
  // the list.
  if (packed[0] == 0) return dravo_json_put_string(out, room, packed + 1, -1);
  struct It {
    const char* p;
    bool operator()(const char** l, const char** t) {
      if (!*p) return false;
      *l = p;
      p += std::strlen(p) + 1;
      *t = p;
      p += std::strlen(p) + 1;
      return true;
    }
  };
  return putLanguageObject(out, room, It{packed}, __func__);
}

// ---- Tokenizer ----

int dravo_util_json_decode_next_token(const char* text, int* token) {
  int i = 0;
  while (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n') ++i;
  char c = text[i];
  switch (c) {
    // The ending zero is not consumed, so another call from there gives END again.
    case 0: *token = DRAVO_TOK_END; return i;
    case '{': *token = DRAVO_TOK_OBJ_OPEN; return i + 1;
    case ':': *token = DRAVO_TOK_COLON; return i + 1;
    case ',': *token = DRAVO_TOK_COMMA; return i + 1;
    case '}': *token = DRAVO_TOK_OBJ_CLOSE; return i + 1;
    case '[': *token = DRAVO_TOK_ARR_OPEN; return i + 1;
    case ']': *token = DRAVO_TOK_ARR_CLOSE; return i + 1;
    case '"': *token = DRAVO_TOK_STRING; return i + 1;
    default: break;
  }
  // A number is left unread: the offset points at its first character, where
  // dravo_util_json_decode_number() has to start.
  if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
    *token = DRAVO_TOK_NUMBER;
    return i;
  }
  if (strncasecmp(text + i, "true", 4) == 0) {
    *token = DRAVO_TOK_TRUE;
    return i + 4;
  }
  if (strncasecmp(text + i, "false", 5) == 0) {
    *token = DRAVO_TOK_FALSE;
    return i + 5;
  }
  if (strncasecmp(text + i, "null", 4) == 0) {
    *token = DRAVO_TOK_NULL;
    return i + 4;
  }
  *token = DRAVO_TOK_OTHER;
  return i + 1;
}

// Takes the longest run of digits, signs, points, exponent letters, spaces and tabs and returns
// its length, trailing blanks included, or -1 for an empty run. Each output may be null. A point
// or exponent alone makes the number real, so 1e3 counts as one.
int dravo_util_json_decode_number(const char* text, uint32_t* value, double* real, int* isReal) {
  int n = 0;
  bool r = false;
  char t[64];
  for (;; ++n) {
    char c = text[n];
    if (c == '.' || c == 'e' || c == 'E') r = true;
    else if (!(std::isdigit(static_cast<unsigned char>(c)) || c == ' ' || c == '+' || c == '-' || c == '\t')) break;
  }
  if (n == 0) return -1;
  // At most 63 characters are converted, but n still counts the whole run, so the caller gets past
  // a longer number.
  int copy = n < 63 ? n : 63;
  std::memcpy(t, text, static_cast<size_t>(copy));
  t[copy] = 0;
  double d = std::strtod(t, nullptr);
  if (real) *real = d;
  if (isReal) *isReal = r ? 1 : 0;
  if (value) {
    // The device's 32-bit conversions saturate: a number beyond 32 bits never
    // wraps into another one (nor depends on the width of long).
    if (t[0] == '-') {
      // Clamped before the cast, since converting a double outside the target range is undefined.
      // -5 is stored as 4294967291, its 32-bit pattern, and -3000000000 ends as INT32_MIN.
      double v = r ? std::trunc(d) : static_cast<double>(std::strtoll(t, nullptr, 10));
      if (std::isnan(v)) v = 0;
      v = std::clamp(v, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX));
      *value = static_cast<uint32_t>(static_cast<int32_t>(v));
    } else if (r) {
      double v = std::isnan(d) ? 0 : std::trunc(d);
      // A real is truncated as a signed number when it is below zero.
      if (v < 0) *value = static_cast<uint32_t>(static_cast<int32_t>(std::max(v, static_cast<double>(INT32_MIN))));
      else *value = static_cast<uint32_t>(std::min(v, static_cast<double>(UINT32_MAX)));
    } else {
      unsigned long long v = std::strtoull(t, nullptr, 10);
      *value = v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
    }
  }
  return n;
}

int dravo_util_json_decode_string(const char* text, char* buffer, int size, int* length) {
  int i = 0, o = 0;
  if (!buffer) {
    // Without a buffer the string is skipped, not decoded. A backslash ends the scan with -1, so
    // the reported length holds for the raw and the decoded text alike.
    while (text[i] && text[i] != '"') {
      if (text[i] == '\\') return -1;
      ++i;
    }
    if (text[i] != '"') return -1;
    if (length) *length = i;
    return i + 1;
  }
  while (text[i] && text[i] != '"') {
    if (o >= size) return -1;
    char c = text[i++];
    if (c == '\\') {
      // When the text ends right after the backslash, e is 0 and the default case fails before
      // anything further is read.
      char e = text[i++];
      switch (e) {
        case '"': c = '"'; break;
        case '\'': c = '\''; break;
        case '/': c = '/'; break;
        case '\\': c = '\\'; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'u': {
          int v = 0;
          for (int k = 0; k < 4; ++k) {
            char h = text[i + k];
            int d = std::isdigit(static_cast<unsigned char>(h)) ? h - '0'
                    : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                    : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
            // The ending zero is no hex digit, so a text cut off inside the escape stops here.
            if (d < 0) return -1;
            v = v << 4 | d;
          }
          i += 4;
          c = static_cast<char>(v & 0xFF);  // only the last two digits count
          break;
        }
        default: return -1;
      }
    }
    buffer[o++] = c;
  }
  if (text[i] != '"') return -1;
  // A string that fills the buffer exactly gets no ending zero: abcd with size 4 succeeds and is
  // stored bare, so go by length.
  if (o < size) buffer[o] = 0;
  if (length) *length = o;
  return i + 1;
}

// Skips the rest of an object whose opening brace was already read, hence depth 1, and returns the
// count through its closing brace. For "a":{"b":1}} the depth goes 2, 1, 0 and the result is 12.
// The order of commas, colons and brackets is not checked.
int dravo_util_json_eat_object(const char* text) {
  int i = 0, depth = 1;
  while (depth > 0) {
    int tok;
    i += dravo_util_json_decode_next_token(text + i, &tok);
    switch (tok) {
      case DRAVO_TOK_OBJ_OPEN: ++depth; break;
      case DRAVO_TOK_OBJ_CLOSE: --depth; break;
      case DRAVO_TOK_STRING: {
        // Strings are skipped whole so that a brace inside one leaves the depth alone.
        int n = dravo_util_json_decode_string(text + i, nullptr, 0, nullptr);
        if (n < 0) return -1;
        i += n;
        break;
      }
      case DRAVO_TOK_NUMBER: {
        int n = dravo_util_json_decode_number(text + i, nullptr, nullptr, nullptr);
        if (n < 0) return -1;
        i += n;
        break;
      }
      // END does not move i, so without this exit an object that is never closed would loop
      // forever.
      case DRAVO_TOK_END:
      case DRAVO_TOK_OTHER: return -1;
      default: break;
    }
  }
  return i;
}
