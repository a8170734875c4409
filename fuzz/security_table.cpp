// The Ethernet security settings as a host downloads them (type 4): the
// input is the table's body, at most the 80 bytes the table holds (the
// access list: flags and identities of four entries); what follows is
// compared with the stored table as a host's verify. The command server
// stores the body in the register file and hands the access list to the
// Ethernet side; the host verifies it and reads it back with its header;
// the application saved with it is loaded back from internal flash. An odd
// or short body, or a longer comparison, must never reach outside the
// table's 80 bytes of registers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/tables/nvram.h"
#include "core/tables/program_image.h"
#include "net/dpr.h"
#include "support/devroot.h"
#include "command_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DevRoot root;
  static bool ready = (FuzzCommandServerUp(), true);
  static FuzzTableHost host;
  (void)ready;
  if (size > 4 * NV_SECURITY_SIZE) return 0;
  const size_t n = size < NV_SECURITY_SIZE ? size : NV_SECURITY_SIZE;
  const std::vector<uint8_t> body(data, data + n), other(data + n, data + size);
  pclient::Client& c = host.client();
  c.download(4, body);
  c.verify(4, body);
  if (!other.empty()) c.verify(4, other);
  c.upload(4);
  c.upload(4, {1});
  LoadProgram();
  Etn_UpdateSecurity();
  host.idle(10);
  return 0;
}
