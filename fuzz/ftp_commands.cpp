// FTP command lines as a client sends them, one packet each, on a logged-in
// client of a server that is not started (answers go nowhere): the command
// word and argument, paths on the card, renames, directory answers. The
// commands that open data connections are left out.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/files/fx_layer.h"
#include "net/nx_ftp_server.h"
#include "support/devroot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DevRoot root;
  static NxPacketPool pool;
  static NxPacket area[6];
  static NxFtpServer server;
  static bool ready = false;
  if (!ready) {
    for (const char* d : {"/sys", "/sys/block", "/sys/block/mmcblk0", "/dev"}) ::mkdir(root.host(d).c_str(), 0755);
    root.writeText("/dev/mmcblk0p1", "");
    ready = true;
  }
  if (size > NX_RECEIVE_MAX) return 0;
  _nx_packet_pool_create(&pool, "fuzz", NX_PAYLOAD, area, 6 * (NX_PAYLOAD + NX_PACKET_HEADER));
  server = NxFtpServer{};
  server.id = NX_FTP_SERVER_ID;
  server.pool = &pool;
  server.media = &Cf_Media;
  NxFtpClient& c = server.clients[0];
  c.control.descriptor = c.data.descriptor = -1;
  c.control.acceptedDescriptor = c.data.acceptedDescriptor = -1;
  c.loggedIn = 1;
  c.type = 'I';
  // Each line of the input is one command packet.
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != '\n') continue;
    NxPacket* p = nullptr;
    if (_nx_packet_allocate(&pool, &p, 0, 0) != NX_SUCCESS) break;
    _nx_packet_data_append(p, data + start, static_cast<uint32_t>(i - start), &pool, 0);
    start = i + 1;
    // The word is looked at on a copy: the server parses its own packet.
    NxPacket* probe = nullptr;
    char word[8];
    char* arg = nullptr;
    int code = -1;
    if (_nx_packet_allocate(&pool, &probe, 0, 0) == NX_SUCCESS) {
      _nx_packet_data_append(probe, p->prepend, p->length, &pool, 0);
      if (NxFtp_ParseCommand(probe, word, sizeof word, &arg)) code = NxFtp_CommandCode(word);
      _nx_packet_release(probe);
    }
    // PASV, RETR, STOR, APPE, LIST and NLST open data connections.
    if (code < 0 || code == 25 || code == 4 || code == 5 || code == 26 || code == 16 || code == 11) {
      _nx_packet_release(p);
      continue;
    }
    NxFtp_Command(&server, 0, p);
  }
  if (c.rnfrPacket) _nx_packet_release(c.rnfrPacket);
  c.rnfrPacket = nullptr;
  _fxe_file_close(&c.file);
  return 0;
}
