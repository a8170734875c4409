// Requests of the web server as browsers could send them: any bytes on one
// connection through the request engine, the access check, the POST front
// end (headers, X-Dravo, body dictionary, every method) and the register
// address grammar. Nothing may be read past the bytes given, and every
// answer is built or refused cleanly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "support/devroot.h"
#include "webhmi/binding/dravo_vars.h"
#include "webhmi/dravo.h"
#include "webhmi/server/dravo_buffer.h"
#include "webhmi/server/dravo_comm.h"
#include "webhmi/server/dravo_conn.h"
#include "webhmi/server/dravo_server.h"
#include "webhmi/server/dravo_sys.h"

namespace {

void setUp() {
  static DevRoot root;
  root.writeText("/mnt/USB0/Dravo/config/DravoGlobal.cfg", "Authentication:Basic\n");
  // admin / secret
  root.writeText("/mnt/USB0/Dravo/config/security.cfg", "Dravo\r\nadmin;fe20c56fc4c52dee902867909c156e87;L0;L0\r\n");
  ConnectionTimeOut = 60;
  SessionTimeOut = 300;
  dravo_server_configure();
  dravo_server_set_error_logging_cb([](const char*) {});
  dravo_timer_start_imp(dravo_server_timer());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size > 200000) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  DravoVariableItem item{};
  dravo_parse_parameterized_variable(text.c_str(), &item);

  DravoConnection* c = dravo_connection_info_get();
  if (!c) return 0;
  dravo_connection_info_activate(c, 1);
  c->receive = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, DRAVO_RECEIVE_SIZE, DRAVO_RECEIVE_SIZE, 0);
  for (size_t at = 0; c->receive && at < size; at += DRAVO_RECEIVE_SIZE) {
    size_t n = size - at < DRAVO_RECEIVE_SIZE ? size - at : DRAVO_RECEIVE_SIZE;
    std::memcpy(c->receive->data, data + at, n);
    c->receive->readPos = 0;
    c->receive->length = static_cast<uint32_t>(n);
    dravo_engine_receive_comm_data(c);
  }
  dravo_comm_drop_connection(c);
  // Sessions the input opened go with the next expiry pass.
  dravo_server_clear();
  return 0;
}
