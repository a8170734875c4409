// JSON framing of the protocol's answers and its error objects.
#include <cstdio>
#include <cstring>

#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_engine.h"
#include "webhmi/server/dravo_json.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_post.h"
#include "webhmi/server/dravo_sys.h"

namespace {

// Builds the protocol's JSON answers: a result frame of header, content and footer, error objects,
// and the HTTP head in front of them. Functions that take out and room follow the count-then-write
// rule of the JSON writer, and small adapters pass them to dravo_engine_put_written(), which
// sizes, grows and fills a DravoBuffer. The finished content is then chained behind a response
// head, whose Content-Length is taken from it, so nothing may be added to the content afterwards.
// The array flag must be the same for the header and footer of one result.
constexpr uint32_t kContentInitial = 512;

// Writes text (measured with a null output) into b; 1 when b cannot grow.
int putText(DravoBuffer* b, const char* text, int n) {
  return dravo_buffer_put_data(b, text, static_cast<uint32_t>(n)) ? 1 : 0;
}

// Fits the function to the callback form of dravo_engine_put_written(); arg points to the array
// flag.
int headerWriter(char* out, int room, const void* arg) {
  return dravo_engine_construct_json_result_header_buff(out, room, *static_cast<const int*>(arg));
}
int footerWriter(char* out, int room, const void* arg) {
  return dravo_engine_construct_json_result_footer_buff(out, room, *static_cast<const int*>(arg));
}
int moreWriter(char* out, int room, const void* arg) {
  return dravo_engine_construct_json_more_flag_footer_buff(out, room, *static_cast<const int*>(arg));
}
// Here the int behind arg is the error code, not an array flag.
int errorWriter(char* out, int room, const void* arg) {
  return dravo_engine_construct_json_error_object(out, room, *static_cast<const int*>(arg));
}

}  // namespace

DravoBuffer* dravo_engine_json_content() {
  return dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, kContentInitial, dravo_global_options.responseMaximum, 0);
}

// Calls writer twice, to measure and to write, so with the same arg it must give the same count
// both times. length moves on only after both counts agree; on failure the bytes already written
// stay outside the counted content.
int dravo_engine_put_written(DravoBuffer* b, int (*writer)(char* out, int room, const void* arg), const void* arg) {
  int n = writer(nullptr, 0, arg);
  // The growth is asked for as the new total, not as the addition. data and capacity are read
  // again afterwards, since growing may change them.
  if (n < 0 || dravo_buffer_grow(b, b->length + static_cast<uint32_t>(n)) != 0) return 1;
  int w = writer(reinterpret_cast<char*>(b->data + b->length), static_cast<int>(b->capacity - b->length), arg);
  if (w != n) return 1;
  b->length += static_cast<uint32_t>(n);
  return 0;
}

// Uses the head in *answer or makes a 200 one. *answer is set only on success; on failure a head
// made here is returned to the pool, while a head passed in and the content stay with the caller.
int dravo_engine_construct_json_response(int keepAlive, DravoBuffer** answer, DravoBuffer* content) {
  DravoBuffer* head = *answer;
  bool created = false;
  if (!head) {
    head = dravo_engine_initialize_response(200, "OK", keepAlive);
    if (!head) return -1;
    created = true;
  }
  char fields[128];
  // The empty line ends the HTTP head, so these fields must come last. With a ten-digit length the
  // text has 87 characters, which fits the 128.
  int n = std::snprintf(fields, sizeof fields,
                        "Cache-Control: no-cache\r\nContent-Length: %u\r\nContent-Type: application/json\r\n\r\n",
                        content->length);
  if (dravo_buffer_put_data(head, fields, static_cast<uint32_t>(n)) ||
      dravo_buffer_put_chained_content(head, content) != 0) {
    if (created) dravo_buffer_return(head);
    return -1;
  }
  *answer = head;
  return 0;
}

// Creates the content buffer when *content is null. After a failure *content may be set, and the
// caller has to return it.
int dravo_engine_construct_json_error_response_content(DravoBuffer** content, int code) {
  if (!*content) *content = dravo_engine_json_content();
  if (!*content) return -1;
  return dravo_engine_put_written(*content, errorWriter, &code) ? -1 : 0;
}

// Differs from the plain error content only for code 0, which gives {} instead of {"error":0}.
int dravo_engine_construct_json_on_error_response_content(DravoBuffer** content, int code) {
  if (code != 0) return dravo_engine_construct_json_error_response_content(content, code);
  if (!*content) *content = dravo_engine_json_content();
  if (!*content) return -1;
  return putText(*content, "{}", 2) ? -1 : 0;
}

namespace {
int answerWith(DravoBuffer** answer, int keepAlive, int code, bool emptyForZero) {
  DravoBuffer* content = nullptr;
  int r = emptyForZero ? dravo_engine_construct_json_on_error_response_content(&content, code)
                       : dravo_engine_construct_json_error_response_content(&content, code);
  // On success the content belongs to the answer it is chained to; in the other cases it is still
  // owned here and is returned below.
  if (r == 0 && dravo_engine_construct_json_response(keepAlive, answer, content) == 0) return 0;
  dravo_buffer_return(content);
  return -1;
}
}  // namespace

int dravo_engine_construct_json_error_response(DravoBuffer** answer, int keepAlive, int code) {
  return answerWith(answer, keepAlive, code, false);
}

int dravo_engine_construct_json_on_error_response(DravoBuffer** answer, int keepAlive, int code) {
  return answerWith(answer, keepAlive, code, true);
}

// Leaves the object open, and with array set the list too: {"result": has 10 characters, and the
// bracket makes 11. The footer functions close what was opened.
int dravo_engine_construct_json_result_header_buff(char* out, int room, int array) {
  int n = dravo_json_put_delimiter(out, room, DRAVO_JSON_OBJ_OPEN);
  // The offset is added only to a real buffer, so that a null out stays null and the whole chain
  // keeps measuring.
  n += dravo_json_put_string(out ? out + n : nullptr, room - n, "result", -1);
  n += dravo_json_put_delimiter(out ? out + n : nullptr, room - n, DRAVO_JSON_COLON);
  if (array) n += dravo_json_put_delimiter(out ? out + n : nullptr, room - n, DRAVO_JSON_ARR_OPEN);
  return n;
}

int dravo_engine_construct_json_result_footer_buff(char* out, int room, int array) {
  int n = 0;
  if (array) n += dravo_json_put_delimiter(out, room, DRAVO_JSON_ARR_CLOSE);
  n += dravo_json_put_delimiter(out ? out + n : nullptr, room - n, DRAVO_JSON_OBJ_CLOSE);
  return n;
}

// Takes the place of the plain footer when more results follow. The flag is a quoted text, not a
// JSON boolean: with array set the output is ],"more":"true"}.
int dravo_engine_construct_json_more_flag_footer_buff(char* out, int room, int array) {
  int n = 0;
  if (array) n += dravo_json_put_delimiter(out, room, DRAVO_JSON_ARR_CLOSE);
  n += dravo_json_put_delimiter(out ? out + n : nullptr, room - n, DRAVO_JSON_COMMA);
  n += dravo_json_put_string(out ? out + n : nullptr, room - n, "more", -1);
  n += dravo_json_put_delimiter(out ? out + n : nullptr, room - n, DRAVO_JSON_COLON);
  n += dravo_json_put_string(out ? out + n : nullptr, room - n, "true", -1);
  n += dravo_json_put_delimiter(out ? out + n : nullptr, room - n, DRAVO_JSON_OBJ_CLOSE);
  return n;
}

int dravo_engine_construct_json_result_header(DravoBuffer* b, int array) {
  return dravo_engine_put_written(b, headerWriter, &array);
}

int dravo_engine_construct_json_result_footer(DravoBuffer* b, int array) {
  return dravo_engine_put_written(b, footerWriter, &array);
}

int dravo_engine_construct_json_more_flag_footer(DravoBuffer* b, int array) {
  return dravo_engine_put_written(b, moreWriter, &array);
}

// Writes header, one string and footer, stopping at the first failure; parts already added stay in
// b. A negative length means a zero-ended text.
int dravo_engine_construct_json_result(DravoBuffer* b, const char* text, int length, int array) {
  struct Arg {
    const char* text;
    int length;
  } arg{text, length};
  if (dravo_engine_construct_json_result_header(b, array)) return 1;
  // The callback is a plain function pointer, so the lambda cannot capture; text and length reach
  // it through Arg.
  if (dravo_engine_put_written(b, [](char* out, int room, const void* a) {
        auto* p = static_cast<const Arg*>(a);
        return dravo_json_put_string(out, room, p->text, p->length);
      }, &arg))
    return 1;
  return dravo_engine_construct_json_result_footer(b, array);
}

int dravo_engine_construct_json_result_error(DravoBuffer* b, int code) {
  int array = 1;
  if (dravo_engine_put_written(b, headerWriter, &array) || dravo_engine_put_written(b, errorWriter, &code)) return 1;
  // Closes the list and object that the header opened with array = 1.
  return putText(b, "]}", 2);
}

int dravo_engine_construct_json_object_string(char* out, int room, const char* name, const char* value) {
  int n = dravo_json_put_delimiter(out, room, DRAVO_JSON_OBJ_OPEN);
  n += dravo_json_put_string(out ? out + n : nullptr, room - n, name, -1);
  n += dravo_json_put_delimiter(out ? out + n : nullptr, room - n, DRAVO_JSON_COLON);
  n += dravo_json_put_string(out ? out + n : nullptr, room - n, value, -1);
  n += dravo_json_put_delimiter(out ? out + n : nullptr, room - n, DRAVO_JSON_OBJ_CLOSE);
  return n;
}

// Writes the members without braces, so that they can also stand inside a larger object. Code 0
// gives just "error":0, with no error string.
int dravo_engine_construct_json_errstrings(char* out, int room, int code) {
  int n = dravo_json_put_string(out, room, "error", -1);
  n += dravo_json_put_delimiter(out ? out + n : nullptr, room - n, DRAVO_JSON_COLON);
  n += dravo_json_put_integer(out ? out + n : nullptr, room - n, code, 0);
  if (code != 0) {
    n += dravo_json_put_delimiter(out ? out + n : nullptr, room - n, DRAVO_JSON_COMMA);
    n += dravo_json_put_string(out ? out + n : nullptr, room - n, "errorstring", -1);
    n += dravo_json_put_delimiter(out ? out + n : nullptr, room - n, DRAVO_JSON_COLON);
    // Has to keep to the same count-then-write rule, because its result moves n like the others.
    n += dravo_util_write_errstrings(out ? out + n : nullptr, room - n, code);
  }
  return n;
}

int dravo_engine_construct_json_error_object(char* out, int room, int code) {
  int n = dravo_json_put_delimiter(out, room, DRAVO_JSON_OBJ_OPEN);
  n += dravo_engine_construct_json_errstrings(out ? out + n : nullptr, room - n, code);
  n += dravo_json_put_delimiter(out ? out + n : nullptr, room - n, DRAVO_JSON_OBJ_CLOSE);
  return n;
}
