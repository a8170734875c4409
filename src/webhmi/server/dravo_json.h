// JSON writer (count with a null output, then write) and tokenizer of the
// web server. Nothing here allocates.
#pragma once

#include <cstdint>
#include <cstring>

// Declares the codes, value types and functions for writing and reading JSON, and a small writer
// that strings the put functions together. DravoJsonWriter keeps a position n, hands each put
// function the place and room left, and adds the returned length. Running the same calls first
// with a null out and then with a buffer of at least n characters gives the size and then the
// text.
enum : int {
  DRAVO_JSON_OBJ_OPEN = 0, DRAVO_JSON_COLON = 1, DRAVO_JSON_COMMA = 2, DRAVO_JSON_OBJ_CLOSE = 3,
  DRAVO_JSON_ARR_OPEN = 4, DRAVO_JSON_ARR_CLOSE = 5
};
// Token codes.
enum : int {
  // Codes 0 to 5 name the same characters as the DRAVO_JSON_ codes.
  DRAVO_TOK_OBJ_OPEN = 0, DRAVO_TOK_COLON = 1, DRAVO_TOK_COMMA = 2, DRAVO_TOK_OBJ_CLOSE = 3, DRAVO_TOK_ARR_OPEN = 4,
  DRAVO_TOK_ARR_CLOSE = 5, DRAVO_TOK_STRING = 6, DRAVO_TOK_NUMBER = 7, DRAVO_TOK_TRUE = 8, DRAVO_TOK_FALSE = 9,
  DRAVO_TOK_NULL = 10, DRAVO_TOK_END = 11, DRAVO_TOK_OTHER = 12
};
// Data value types.
enum : int32_t {
  DRAVO_DV_BOOL = 1, DRAVO_DV_INT32 = 2, DRAVO_DV_INT64 = 3, DRAVO_DV_UINT32 = 4, DRAVO_DV_UINT64 = 5,
  DRAVO_DV_FLOAT = 6, DRAVO_DV_DOUBLE = 7, DRAVO_DV_STRING = 8
};

// type decides which union member is read, so the two must be set together. A null s is written as
// null.
struct DravoDataValue {
  int32_t type;
  union {
    uint8_t b;
    int32_t i32;
    int64_t i64;
    uint32_t u32;
    uint64_t u64;
    float f;
    double d;
    const char* s;
  } v;
};

struct DravoJsonTime {
  uint32_t seconds, nanoseconds;
};

// Used as an array that ends at an entry with a null or empty language, or with a null text.
struct DravoLocalizedText {
  const char* language;
  const char* text;
};

int dravo_json_check_bound(int room, int needed);
int dravo_json_put_delimiter(char* out, int room, int kind);
int dravo_json_put_string(char* out, int room, const char* text, int length);
int dravo_json_put_hex_data(char* out, int room, const uint8_t* bytes, int length, int upper);
int dravo_json_put_integer(char* out, int room, int64_t value, int isUnsigned);
int dravo_json_put_real(char* out, int room, double value);
int dravo_json_put_boolean(char* out, int room, int flag);
int dravo_json_put_null(char* out, int room);
int dravo_json_put_timestamp(char* out, int room, DravoJsonTime time);
int dravo_json_put_data_value(char* out, int room, const DravoDataValue* value);
int dravo_json_put_value(char* out, int room, const DravoDataValue* value);
int dravo_json_put_localized_strings(char* out, int room, const DravoLocalizedText* pairs);
int dravo_json_serialize_localized_strings(char* out, int room, const char* packed);

int dravo_util_json_decode_next_token(const char* text, int* token);
int dravo_util_json_decode_number(const char* text, uint32_t* value, double* real, int* isReal);
int dravo_util_json_decode_string(const char* text, char* buffer, int size, int* length);
int dravo_util_json_eat_object(const char* text);

// Writes (or, with a null output, measures) one JSON object member by member:
// key() puts the comma before every member but the first.
struct DravoJsonWriter {
  char* out;
  int room;
  // Grows by the needed length even when a piece did not fit, so n above room after the last call
  // tells that the text is incomplete.
  int n = 0;
  // Null must stay null here, because an offset added to it would turn measuring into writing.
  char* at() { return out ? out + n : nullptr; }
  // Goes negative while measuring, where it is not used, and after an overflow, where it makes
  // later pieces fail.
  int left() { return room - n; }
  void delim(int kind) { n += dravo_json_put_delimiter(at(), left(), kind); }
  void str(const char* t, int length = -1) { n += dravo_json_put_string(at(), left(), t, length); }
  void key(const char* k) {
    if (members++) delim(DRAVO_JSON_COMMA);
    str(k);
    delim(DRAVO_JSON_COLON);
  }
  void open() {
    delim(DRAVO_JSON_OBJ_OPEN);
    // There is one counter and no stack: a nested open() restarts the count of the outer object
    // too.
    members = 0;
  }
  void close() { delim(DRAVO_JSON_OBJ_CLOSE); }
  void integer(int64_t v, int isUnsigned) { n += dravo_json_put_integer(at(), left(), v, isUnsigned); }
  void value(const DravoDataValue* v) { n += dravo_json_put_data_value(at(), left(), v); }
  void time(DravoJsonTime t) { n += dravo_json_put_timestamp(at(), left(), t); }
  void localized(const char* packed) { n += dravo_json_serialize_localized_strings(at(), left(), packed); }
  void localized(const DravoLocalizedText* pairs) { n += dravo_json_put_localized_strings(at(), left(), pairs); }
  // An array of the texts of a list of texts, each ended by a zero, the list
  // by an empty text.
  void textList(const char* list) {
    delim(DRAVO_JSON_ARR_OPEN);
    // An empty text ends the list, so it cannot be an element; a list that starts with one gives
    // [].
    for (const char* p = list; *p; p += std::strlen(p) + 1) {
      if (p != list) delim(DRAVO_JSON_COMMA);
      str(p);
    }
    delim(DRAVO_JSON_ARR_CLOSE);
  }
  int members = 0;
};
