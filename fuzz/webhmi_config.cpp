// The web server's files on the card: the input is split into
// DravoGlobal.cfg and security.cfg (each led by a 24-bit length; a missing
// piece leaves no file). Both are read as the server's configuration reads
// them at its start (the server itself, with its key, is configured once),
// then one request with credentials and one without go through the request
// engine under the settings and access rights read. Nothing may be read past
// a file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "support/devroot.h"
#include "support/fuzz_files.h"
#include "webhmi/binding/dravo_users.h"
#include "webhmi/dravo.h"
#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_comm.h"
#include "webhmi/server/dravo_conn.h"
#include "webhmi/server/dravo_server.h"
#include "webhmi/server/dravo_sys.h"

namespace {

const char* const kFiles[] = {"/mnt/USB0/Dravo/config/DravoGlobal.cfg", "/mnt/USB0/Dravo/config/security.cfg"};

void request(const std::string& text) {
  DravoConnection* c = dravo_connection_info_get();
  if (!c) return;
  dravo_connection_info_activate(c, 1);
  c->receive = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, DRAVO_RECEIVE_SIZE, DRAVO_RECEIVE_SIZE, 0);
  if (c->receive) {
    std::memcpy(c->receive->data, text.data(), text.size());
    c->receive->readPos = 0;
    c->receive->length = static_cast<uint32_t>(text.size());
    dravo_engine_receive_comm_data(c);
  }
  dravo_comm_drop_connection(c);
}

void setUp() {
  static DevRoot root;
  root.mkdirs("/mnt/USB0/Dravo/config");
  FuzzKeepRunning();
  ConnectionTimeOut = 60;
  SessionTimeOut = 300;
  dravo_server_configure();
  dravo_server_set_error_logging_cb([](const char*) {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size > 100000) return 0;
  FuzzWritePieces(data, size, kFiles, 2);
  // As the configuration reads them: the settings' first 250 bytes, then the
  // user list whole.
  dravo_acccess_rights_clear();
  char settings[251] = {};
  dravo_read_file(settings, 250, dravo_settings_path(), 2);
  const int n = static_cast<int>(std::strlen(settings));
  if (n > 0) dravo_update_global_config_parameters(settings, n);
  dravo_get_acccess_rights();
  // admin / secret
  request("GET /index.htm HTTP/1.1\r\nHost: p\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n\r\n");
  request("GET /index.htm HTTP/1.1\r\nHost: p\r\n\r\n");
  dravo_server_clear();
  dravo_acccess_rights_clear();
  return 0;
}
