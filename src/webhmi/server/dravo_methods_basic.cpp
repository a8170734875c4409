// Basic methods: read, write, process image and info.
#include <cstring>
#include <vector>

#include "webhmi/server/dravo_auth.h"
#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_callbacks.h"
#include "webhmi/server/dravo_json.h"
#include "webhmi/server/dravo_methods.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_rsa.h"
#include "webhmi/server/dravo_session.h"
#include "webhmi/server/dravo_sys.h"

namespace {

// Answers read, write, process image and info requests by filling a JSON content buffer and
// handing it over as the request's answer. The read and write handlers first refuse a request that
// lacks a callback or names a deferred address, then wrap the content in a DravoResultContext and
// pass it to the process function. That function writes the header, feeds the addresses to the
// installed callbacks in batches and writes the footer. The global options and the global callback
// table decide what is offered and under which user a callback runs. The content belongs to the
// handler until the response is built, and goes back to the pool if that fails.
constexpr int kBatch = 32;
constexpr const char* kAddressKey = "address[]";
// The terminating zero is not counted, so the comparison is a prefix match: "address[]" matches,
// and so does a longer key that begins with it.
constexpr int kAddressKeyLength = 9;
constexpr const char* kValueKey = "value[]";
constexpr int kValueKeyLength = 7;

// Holds the pointer the request dictionary gave out, not a copy of the text, so the request must
// outlive the list.
struct Argument {
  const char* value;
  uint32_t length;
};

// The values of the entries whose key begins with key, in request order.
std::vector<Argument> arguments(const DravoBuffer* request, const char* key, int n) {
  // The loop ends at the first index for which the dictionary returns non-zero; a request without
  // a matching key gives an empty vector.
  std::vector<Argument> out;
  const char* name;
  const char* value;
  uint32_t vl;
  for (int i = 0; dravo_buffer_get_dict_entry(request, i, &name, &value, &vl) == 0; ++i)
    if (std::strncmp(name, key, static_cast<size_t>(n)) == 0) out.push_back({value, vl});
  return out;
}

// The session's user for the callbacks when the server kind asks for sessions.
const DravoAuthRecord* requestUser(DravoPostRequest* r, DravoAuthRecord* record) {
  // A null user tells the callback that there is no identity, and record stays unfilled then. The
  // caller provides record because the returned pointer refers to it.
  if (dravo_global_options.featureClass == DRAVO_CLASS_BASIC) return nullptr;
  return dravo_engine_session_user(r->session, record);
}

void answerContent(DravoPostRequest* r, DravoBuffer* content) {
  // On success the content has passed to the answer and must not be touched here; only a failure
  // leaves it with this function to return.
  if (dravo_engine_construct_json_response(r->keepAlive, r->answer, content) != 0) dravo_buffer_return(content);
}

// Read and list differ only in callback and context kind. A missing callback is no error here: the
// client gets a header and footer with nothing between them.
void processImage(DravoPostRequest* r, DravoProcessImageCb cb, int kind) {
  DravoBuffer* content = dravo_engine_json_content();
  if (!content) return;
  DravoAuthRecord record;
  DravoResultContext ctx{kind, content, 0, nullptr, nullptr, 0};
  if (dravo_engine_construct_json_result_header(content, 1) == 0) {
    if (cb) cb(&ctx, requestUser(r, &record), 0);
    dravo_engine_construct_json_result_footer(content, 1);
  }
  answerContent(r, content);
}

// Values outside the four known classes fall to "unknown", so the info answer still carries a
// string.
const char* levelName(int kind) {
  switch (kind) {
    case DRAVO_CLASS_BASIC: return "basic";
    case DRAVO_CLASS_ADVANCED: return "advanced";
    case DRAVO_CLASS_SCADA: return "scada";
    case DRAVO_CLASS_MULTIPOINT: return "multipoint";
    default: return "unknown";
  }
}

const char* loginName() {
  const DravoOptions& o = dravo_global_options;
  // The feature class is checked first: a basic server reports "none" even if a login method is
  // configured.
  if (o.featureClass == DRAVO_CLASS_BASIC) return "none";
  switch (o.loginMethod) {
    case DRAVO_LOGIN_HTTP:
    case DRAVO_LOGIN_DIGEST: return "http";
    case DRAVO_LOGIN_FORM: return "form";
    default: return "none";
  }
}

}  // namespace

// Only the two pointers are copied into record. The strings stay with the auth entry, so whoever
// needs them later has to duplicate them.
const DravoAuthRecord* dravo_engine_session_user(DravoSession* s, DravoAuthRecord* record) {
  DravoAuthEntry* e = dravo_engine_session_get_user_data(s);
  if (!e) return nullptr;
  record->realm = e->realm;
  record->user = e->user;
  return record;
}

int dravo_engine_contains_deferred_addresses(const DravoBuffer* request) {
  // Without the callback no address counts as deferred, and the request is not walked at all.
  if (!dravo_callbacks.deferredAddress) return 0;
  for (const Argument& a : arguments(request, kAddressKey, kAddressKeyLength))
    if (dravo_callbacks.deferredAddress(a.value)) return 1;
  return 0;
}

// This controller defers no address: no worker is started.
void dravo_engine_start_deferred_rdwr_threads() {}

int dravo_engine_process_read_request(const DravoBuffer* request, DravoResultContext* ctx,
                                      const DravoAuthRecord* user) {
  // A return of 1 means that not even the header could be written and no callback ran; otherwise
  // the footer's result is returned.
  if (dravo_engine_construct_json_result_header(ctx->response, 1)) return 1;
  std::vector<Argument> addresses = arguments(request, kAddressKey, kAddressKeyLength);
  const char* batch[kBatch + 1];
  // With 70 addresses, at runs through 0, 32 and 64, and n is 32, 32 and 6. Without addresses the
  // loop is skipped and the result is empty.
  for (size_t at = 0; at < addresses.size(); at += kBatch) {
    size_t n = addresses.size() - at < static_cast<size_t>(kBatch) ? addresses.size() - at : kBatch;
    // Sets the count to the request index of the batch's first address, whatever the callbacks
    // left in it.
    ctx->count = static_cast<int32_t>(at);
    for (size_t i = 0; i < n; ++i) batch[i] = addresses[at + i].value;
    // The multi callback gets no length, so the null entry marks the end. It is why the array has
    // kBatch + 1 slots: a full batch puts it at index 32.
    batch[n] = nullptr;
    if (dravo_callbacks.readMulti) {
      dravo_callbacks.readMulti(ctx, user, batch);
    } else {
      // The overflow test comes before each call, so the address that did not fit is the last one
      // read in this batch; the check after the batch then ends the outer loop.
      for (size_t i = 0; i < n && ctx->result != DRAVO_ERR_OVERFLOW; ++i)
        dravo_callbacks.readSimple(ctx, user, batch[i]);
    }
    // Items stand for the addresses by their place: once one did not fit,
    // none after it is written (a smaller one would take its place).
    if (ctx->result == DRAVO_ERR_OVERFLOW) break;
  }
  return dravo_engine_construct_json_result_footer(ctx->response, 1);
}

int dravo_engine_process_write_request(const DravoBuffer* request, DravoResultContext* ctx,
                                       const DravoAuthRecord* user) {
  if (dravo_engine_construct_json_result_header(ctx->response, 1)) return 1;
  std::vector<Argument> addresses = arguments(request, kAddressKey, kAddressKeyLength);
  std::vector<Argument> values = arguments(request, kValueKey, kValueKeyLength);
  // Addresses and values are paired by position, and the shorter list sets the number. Three
  // addresses with two values give two writes; the third address is neither written nor reported.
  size_t pairs = addresses.size() < values.size() ? addresses.size() : values.size();
  const char* a[kBatch + 1];
  const char* v[kBatch + 1];
  uint32_t l[kBatch + 1];
  for (size_t at = 0; at < pairs; at += kBatch) {
    size_t n = pairs - at < static_cast<size_t>(kBatch) ? pairs - at : kBatch;
    ctx->count = static_cast<int32_t>(at);
    for (size_t i = 0; i < n; ++i) {
      a[i] = addresses[at + i].value;
      v[i] = values[at + i].value;
      l[i] = values[at + i].length;
    }
    a[n] = v[n] = nullptr;
    // The lengths end with a zero entry beside the two null pointers, but a zero length can also
    // belong to an empty value, so the end is told by the null address.
    l[n] = 0;
    if (dravo_callbacks.writeMulti) {
      dravo_callbacks.writeMulti(ctx, user, a, v, l);
    } else {
      // Unlike the read loop this one does not look at ctx->result, so later pairs are still
      // written to the controller when the response has no room for their results.
      for (size_t i = 0; i < n; ++i) dravo_callbacks.writeSimple(ctx, user, a[i], v[i], l[i]);
    }
  }
  return dravo_engine_construct_json_result_footer(ctx->response, 1);
}

void dravo_engine_handle_read_request(DravoPostRequest* r) {
  // One of the two callbacks is enough, since processing prefers the multi form and falls back to
  // the simple one. This check keeps that fallback from calling a null pointer.
  if (!dravo_callbacks.readMulti && !dravo_callbacks.readSimple) {
    dravo_engine_construct_json_error_response(r->answer, r->keepAlive, DRAVO_ERR_NO_READ);
    return;
  }
  // A single deferred address refuses the whole request, before any content is allocated or any
  // callback runs.
  if (dravo_engine_contains_deferred_addresses(r->request)) {
    dravo_engine_construct_json_error_response(r->answer, r->keepAlive, DRAVO_ERR_DEFERRED);
    return;
  }
  DravoBuffer* content = dravo_engine_json_content();
  // Without a buffer the handler leaves r->answer as it was.
  if (!content) return;
  DravoAuthRecord record;
  DravoResultContext ctx{DRAVO_CTX_READ, content, 0, nullptr, nullptr, 0};
  dravo_engine_process_read_request(r->request, &ctx, requestUser(r, &record));
  answerContent(r, content);
}

void dravo_engine_handle_write_request(DravoPostRequest* r) {
  if (!dravo_callbacks.writeMulti && !dravo_callbacks.writeSimple) {
    dravo_engine_construct_json_error_response(r->answer, r->keepAlive, DRAVO_ERR_NO_WRITE);
    return;
  }
  // Checked before processing, so a refused request has written none of its pairs.
  if (dravo_engine_contains_deferred_addresses(r->request)) {
    dravo_engine_construct_json_error_response(r->answer, r->keepAlive, DRAVO_ERR_DEFERRED);
    return;
  }
  DravoBuffer* content = dravo_engine_json_content();
  if (!content) return;
  DravoAuthRecord record;
  DravoResultContext ctx{DRAVO_CTX_WRITE, content, 0, nullptr, nullptr, 0};
  dravo_engine_process_write_request(r->request, &ctx, requestUser(r, &record));
  answerContent(r, content);
}

void dravo_engine_handle_readprocessimage_request(DravoPostRequest* r) {
  processImage(r, dravo_callbacks.readProcessImage, DRAVO_CTX_READ_IMAGE);
}

void dravo_engine_handle_listprocessimage_request(DravoPostRequest* r) {
  processImage(r, dravo_callbacks.listProcessImage, DRAVO_CTX_LIST_IMAGE);
}

int dravo_engine_write_handle_info_request(char* out, int room) {
  const DravoOptions& o = dravo_global_options;
  const DravoServerCallbacks& cb = dravo_callbacks;
  // The writer keeps its running length in n. Calls that bypass its own methods, such as the hex
  // and boolean puts below, must add their length to n, or the next output would land on top of
  // theirs.
  DravoJsonWriter w{out, room};
  w.open();
  w.key("loginmethod");
  w.str(loginName());
  w.key("encryptionmodulus");
  if (o.publicModulus) w.n += dravo_json_put_hex_data(w.at(), w.left(), o.publicModulus, o.publicModulusLength, 0);
  else w.str("");
  w.key("encryptionexponent");
  if (o.publicExponent) w.n += dravo_json_put_hex_data(w.at(), w.left(), o.publicExponent, o.publicExponentLength, 0);
  else w.str("");
  w.key("certificationlevel");
  w.str(levelName(o.featureClass));
  w.key("features");
  w.delim(DRAVO_JSON_ARR_OPEN);
  // Counts only the names written, so the comma depends on the output and not on the place in the
  // list. A basic server with a list callback writes "read", "write" and "processimage", with a
  // comma before the last two.
  int features = 0;
  auto feature = [&](bool on, const char* name) {
    if (!on) return;
    if (features++) w.delim(DRAVO_JSON_COMMA);
    w.str(name);
  };
  int kind = o.featureClass;
  feature(kind == DRAVO_CLASS_MULTIPOINT, "multipoint");
  // Multipoint includes what scada offers, and each of these features also needs its callback
  // installed.
  bool scada = kind == DRAVO_CLASS_SCADA || kind == DRAVO_CLASS_MULTIPOINT;
  feature(scada && cb.queryFilter, "queryfilter");
  feature(scada && cb.subscribeFilter, "subscribefilter");
  feature(scada && cb.acceptAlarm, "acceptalarm");
  feature(scada && cb.readHistory, "readhistory");
  // The range test relies on the class constants being ordered from advanced up to multipoint; a
  // new class placed between them would gain these features too.
  bool advanced = kind >= DRAVO_CLASS_ADVANCED && kind <= DRAVO_CLASS_MULTIPOINT;
  feature(advanced, "session");
  feature(advanced && cb.subscribeAlarm, "subscribealarm");
  feature(advanced && cb.subscribeData, "subscribedata");
  feature(advanced && cb.digest, "login");
  feature(advanced && cb.changePassword, "changepassword");
  // These two carry no condition, so the array is never empty.
  feature(true, "read");
  feature(true, "write");
  feature(cb.listProcessImage != nullptr, "processimage");
  w.delim(DRAVO_JSON_ARR_CLOSE);
  w.key("longpollsupport");
  w.n += dravo_json_put_boolean(w.at(), w.left(), o.longPollSupport);
  w.key("securitysupport");
  w.n += dravo_json_put_boolean(w.at(), w.left(), 1);
  w.key("maxtimeout");
  w.integer(o.sessionTimeoutLimit, 1);
  w.key("servername");
  w.str(o.serverName ? o.serverName : "");
  w.close();
  return w.n;
}

void dravo_engine_handle_info_request(DravoPostRequest* r) {
  DravoBuffer* content = dravo_engine_json_content();
  if (!content) return;
  // The lambda captures nothing because put_written takes a plain function and a context pointer;
  // the pointer is null since the info text depends only on global state.
  if (dravo_engine_put_written(content, [](char* out, int room, const void*) {
        return dravo_engine_write_handle_info_request(out, room);
      }, nullptr) != 0) {
    dravo_buffer_return(content);
    return;
  }
  answerContent(r, content);
}
