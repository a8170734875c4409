// Static files of the web project: path rules, index files, MIME types and
// pre-compressed files.
#include "webhmi/server/dravo_static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "webhmi/server/dravo_auth.h"
#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_callbacks.h"
#include "webhmi/server/dravo_conn.h"
#include "webhmi/server/dravo_engine.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_sys.h"

namespace {

// Answers a GET or HEAD by mapping the decoded URL to a file below the web root. The header lines
// give the gzip permission and the credentials; then the access check and the optional request
// hook run, before any path rule is applied. What passes them is cut at the query, checked, opened
// (or replaced by an index file), checked again as an opened file, and sent with its MIME type.
// The request buffer is released once on each way out, unless the hook asks to keep it.
constexpr uint8_t kGzipMagic[3] = {0x1F, 0x8B, 0x08};
constexpr const char* kOctetStream = "application/octet-stream";

// The line is measured by n and not taken as zero-terminated, so a line shorter than the prefix
// fails before any compare.
bool startsWithNoCase(const char* line, int n, const char* prefix) {
  int k = static_cast<int>(std::strlen(prefix));
  return n >= k && strncasecmp(line, prefix, static_cast<size_t>(k)) == 0;
}

// The extension of the last path component, or null.
const char* extensionOf(const char* path) {
  // Searching from the last slash keeps a dot in a directory name out: "/v1.2/readme" has no
  // extension, "/a/b.tar.gz" has "gz".
  const char* slash = std::strrchr(path, '/');
  const char* dot = std::strrchr(slash ? slash : path, '.');
  return dot ? dot + 1 : nullptr;
}

// Matches whole components: "/a/../b" and "/a/.." are found, "/a..b" is not. A leading "../" is
// not seen, so the caller must also insist on a first slash.
bool hasDotDot(const char* path) {
  if (std::strstr(path, "/../")) return true;
  size_t n = std::strlen(path);
  return n >= 3 && std::strcmp(path + n - 3, "/..") == 0;
}

}  // namespace

// The answer stays null when the web root is too long, a buffer is missing or the header fields do
// not fit, so the caller must cope with no answer.
void dravo_engine_handle_head_get_request(const char* url, int urlLength, int head, const char* webRoot,
                                          DravoConnection* c, DravoBuffer* request, DravoBuffer** answer) {
  *answer = nullptr;
  bool gzipAccepted = false;
  const char* authorization = nullptr;  // inside the request buffer
  int authLength = 0;
  const char* line;
  int n;
  while ((n = dravo_engine_next_header_line(request, &line)) >= 0) {
    if (startsWithNoCase(line, n, "Accept-Encoding: ")) {
      if (dravo_util_strcasenstr(line + 17, n - 17, "gzip", 4) >= 0) gzipAccepted = true;
    } else if (startsWithNoCase(line, n, "Authorization: ")) {
      authorization = line + 15;
      authLength = n - 15;
    } else if (startsWithNoCase(line, n, "If-Modified-Since: ")) {
      char date[64];
      // The prefix match guarantees n is at least 19, so the length cannot be negative; 63 leaves
      // a byte for the zero.
      int v = n - 19 < 63 ? n - 19 : 63;
      std::memcpy(date, line + 19, static_cast<size_t>(v));
      date[v] = 0;
      (void)dravo_util_parse_http_time(date);  // a GET always answers with the whole file
    }
  }

  // The path as it will be opened: web root, then the decoded URL.
  char path[DRAVO_PATH_ROOM];
  int rootLength = static_cast<int>(std::strlen(webRoot));
  if (rootLength >= DRAVO_PATH_ROOM - 1) {
    dravo_buffer_return(request);
    return;
  }
  std::memcpy(path, webRoot, static_cast<size_t>(rootLength));
  char decoded[DRAVO_PATH_ROOM];
  int room = DRAVO_PATH_ROOM - rootLength;
  int dl = dravo_util_url_decode(url, urlLength, decoded, DRAVO_PATH_ROOM, 0, 1);
  // With a root of 20 characters the room is 236, so 235 decoded characters and the zero just fit.
  // The 414 waits until access check and hook are done.
  bool tooLong = dl >= room;
  const char* method = head ? "HEAD" : "GET";
  char realm[DRAVO_AUTH_TEXT], user[DRAVO_AUTH_TEXT], password[DRAVO_AUTH_TEXT];
  // The URL as sent: a Digest answer names it so (compared decoded on both sides).
  if (!dravo_auth_verify_access(c, authorization, authLength, method, url, c ? c->tls : 0, head, realm, user,
                                password, answer)) {
    dravo_buffer_return(request);
    return;
  }
  // A nonzero result means the hook has dealt with the request; keep then leaves the request
  // buffer with it.
  if (dravo_callbacks.requestHook) {
    int keep = 0;
    if (dravo_callbacks.requestHook(method, decoded, c, request, answer, &keep, user[0] ? user : nullptr)) {
      if (!keep) dravo_buffer_return(request);
      return;
    }
  }
  // The authorization pointer leads into this buffer, so the release must come after the access
  // check.
  dravo_buffer_return(request);
  const int keepAlive = c ? c->keepAlive : 0;
  if (tooLong) {
    *answer = dravo_engine_not_available_err(decoded, 414, "Request-URL Too Long", keepAlive, head);
    return;
  }
  std::memcpy(path + rootLength, decoded, static_cast<size_t>(dl) + 1);
  // Backslashes are separators too; the query and fragment are not part of it.
  char* rel = path + rootLength;
  // Runs before the ".." check so that "/a\..\b" is caught as "/a/../b". Only path changes;
  // decoded stays as it was for the error answers.
  for (char* p = rel; *p; ++p) {
    if (*p == '\\') *p = '/';
    if (*p == '?' || *p == '#') {
      *p = 0;
      break;
    }
  }
  if (decoded[0] != '/') {
    *answer = dravo_engine_not_available_err(decoded, 403, "Forbidden - is not an absolute path", keepAlive, head);
    return;
  }
  if (hasDotDot(rel)) {
    *answer = dravo_engine_not_available_err(decoded, 403, "Forbidden - no .. allowed", keepAlive, head);
    return;
  }
  DravoBuffer* file = dravo_buffer_get(DRAVO_BUF_KIND_FILE, 0, 0, 0);
  if (!file) {
    dravo_log_error("Can't initialize response!");
    return;
  }
  if (dravo_buffer_put_file(file, path) != 0) {  // not a regular file
    size_t len = std::strlen(path);
    // A trailing slash is dropped before the directory test, except when the slash is the whole
    // relative path.
    if (len > static_cast<size_t>(rootLength) + 1 && path[len - 1] == '/') path[--len] = 0;
    bool found = false;
    const char* list = dravo_global_options.indexFiles;
    if (dravo_sys_is_directory(path) && list && *list) {
      path[len] = '/';
      path[len + 1] = 0;
      size_t base = len + 1;
      // Tries the names between semicolons in order; the first that is a file wins, and empty
      // names are passed over.
      for (const char* p = list; *p && !found;) {
        const char* end = std::strchr(p, ';');
        size_t nl = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (base + nl < DRAVO_PATH_ROOM - 1) {
          std::memcpy(path + base, p, nl);
          path[base + nl] = 0;
          found = nl > 0 && dravo_sys_is_file(path);
        }
        p = end ? end + 1 : p + nl;
      }
    }
    if (!found || dravo_buffer_put_file(file, path) != 0) {
      dravo_buffer_return(file);
      *answer = dravo_engine_not_available_err(decoded, 404, "Not Found", keepAlive, head);
      return;
    }
  }
  // Nothing outside the web root is served, whatever link on the card leads there.
  struct stat opened;
  // Judges the file that is actually open, not just its name. The refusal is the same 404 as for a
  // missing file.
  if (PLAT_Fstat(file->file, &opened) != 0 || !PLAT_OpenedInside(path, webRoot, opened)) {
    dravo_buffer_return(file);
    *answer = dravo_engine_not_available_err(decoded, 404, "Not Found", keepAlive, head);
    return;
  }
  const char* ext = extensionOf(path);
  const char* type = ext ? dravo_engine_find_mimetype(ext) : nullptr;
  bool gzip = false;
  if (type) {
    uint8_t magic[3];
    // Reading at a given offset leaves the file position alone, so the body still starts at byte
    // 0.
    if (file->fileSize >= 3 && ::pread(file->file, magic, 3, 0) == 3 && std::memcmp(magic, kGzipMagic, 3) == 0) {
      // The file exists only in compressed form and is not unpacked here, so a client without gzip
      // gets a 406.
      if (!gzipAccepted) {
        dravo_buffer_return(file);
        *answer = dravo_engine_not_available_err(decoded, 406, "Not acceptable (gzip)", keepAlive, head);
        return;
      }
      gzip = true;
    }
  } else {
    // A missing or unknown extension skips the gzip test too, so no Content-Encoding is sent for
    // such a file.
    type = kOctetStream;
  }
  DravoBuffer* a = dravo_engine_initialize_response(200, "OK", keepAlive);
  if (!a) {
    dravo_log_error("Can't initialize response!");
    dravo_buffer_return(file);
    return;
  }
  char fields[256];
  // The length is that of the stored file, compressed or not; the last line break makes the empty
  // line that ends the header.
  int fl = std::snprintf(fields, sizeof fields, "Content-Length: %llu\r\nContent-Type: %s\r\n%s\r\n",
                         static_cast<unsigned long long>(file->fileSize), type,
                         gzip ? "Content-Encoding: gzip\r\n" : "");
  if (fl < 0 || fl >= static_cast<int>(sizeof fields) || dravo_buffer_put_data(a, fields, static_cast<uint32_t>(fl))) {
    dravo_buffer_return(file);
    dravo_buffer_return(a);
    return;
  }
  // HEAD keeps the Content-Length of the file but drops its content.
  if (head) dravo_buffer_return(file);
  else dravo_buffer_put_chained_content(a, file);
  *answer = a;
}
