// POST protocol: no method is offered yet, so every call is answered with the
// protocol's "Unknown method" error.
#include "webhmi/server/dravo_post.h"

#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_engine.h"
#include "webhmi/server/dravo_json.h"
#include "webhmi/server/dravo_sys.h"

namespace {
constexpr int DRAVO_ERR_UNKNOWN_METHOD = 300;
}

DravoBuffer* dravo_engine_handle_post_request(DravoConnection*, const char*, DravoBuffer* request) {
  dravo_buffer_return(request);
  DravoBuffer* head = dravo_engine_initialize_response(200, "OK", 0);
  DravoBuffer* body = dravo_engine_get_content_buffer_mtsafe();
  if (!head || !body) {
    dravo_buffer_return(head);
    dravo_buffer_return(body);
    return nullptr;
  }
  char text[160];
  int n = 0;
  n += dravo_json_put_delimiter(text + n, static_cast<int>(sizeof text) - n, DRAVO_JSON_OBJ_OPEN);
  n += dravo_json_put_string(text + n, static_cast<int>(sizeof text) - n, "error", -1);
  n += dravo_json_put_delimiter(text + n, static_cast<int>(sizeof text) - n, DRAVO_JSON_COLON);
  n += dravo_json_put_integer(text + n, static_cast<int>(sizeof text) - n, DRAVO_ERR_UNKNOWN_METHOD, 0);
  n += dravo_json_put_delimiter(text + n, static_cast<int>(sizeof text) - n, DRAVO_JSON_COMMA);
  n += dravo_json_put_string(text + n, static_cast<int>(sizeof text) - n, "errorstring", -1);
  n += dravo_json_put_delimiter(text + n, static_cast<int>(sizeof text) - n, DRAVO_JSON_COLON);
  n += dravo_util_write_errstrings(text + n, static_cast<int>(sizeof text) - n, DRAVO_ERR_UNKNOWN_METHOD);
  n += dravo_json_put_delimiter(text + n, static_cast<int>(sizeof text) - n, DRAVO_JSON_OBJ_CLOSE);
  if (dravo_buffer_put_data(body, text, static_cast<uint32_t>(n)) ||
      dravo_engine_chain_content(head, body, "application/json")) {
    dravo_buffer_return(body);
    dravo_buffer_return(head);
    return nullptr;
  }
  return head;
}
