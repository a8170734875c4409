/*
 * Keeps one FTP server per interface in step with the configuration. Ftp_Init records the packet
 * pool and the interface's IP instance; a later Ftp_Scan creates and starts the server, further
 * passes run it, and a cleared enable bit deletes it. The id field tells a live server from an
 * empty slot. FtpServerLogin finds the interface's users through the server's IP instance.
 */
#include "net/ftp.h"

#include "net/dpr.h"

#include <cstring>

NxFtpServer FtpServer[4];
NxIpInstance* FtpIpPtr[4];
NxPacketPool* FtpPacketPoolPtr;

namespace {

uint8_t FtpStack[4096];

int ifIndex(const NxFtpServer* s) { return s->ip ? static_cast<int>(s->ip->interfaceIndex & 3) : 0; }

}  // namespace

unsigned Ftp_Init(NxIpInstance* ip, NxPacketPool* pool) {
  FtpPacketPoolPtr = pool;
  if (ip) FtpIpPtr[ip->interfaceIndex & 3] = ip;
  return 0;
}

void Ftp_Scan(int i) {
  if (i < 0 || i > 3) return;
  NxFtpServer& s = FtpServer[i];
  if (Dpr_Configuration[i].protocolEnables & PE_FTP) {
    if (s.id == NX_FTP_SERVER_ID) {
      _nx_ftp_server_thread_entry(&s);
    } else if (FtpIpPtr[i] &&
               _nxe_ftp_server_create(&s, "VKT FTP Server", FtpIpPtr[i], &Cf_Media, FtpStack, sizeof FtpStack,
                                      FtpPacketPoolPtr, FtpServerLogin, FtpServerLogout) == NX_SUCCESS &&
               _nxe_ftp_server_start(&s) != NX_SUCCESS) {
      // Port 21 not to be had: tried again on the next pass.
      _nxe_ftp_server_delete(&s);
    }
  } else if (s.id == NX_FTP_SERVER_ID) {
    _nxe_ftp_server_delete(&s);
  }
}

int Ftp_ConnCnt(int i) {
  if (i < 0 || i > 3 || FtpServer[i].id != NX_FTP_SERVER_ID) return 0;
  int n = 0;
  for (const NxFtpClient& c : FtpServer[i].clients) {
    // A client counts twice while its data connection is established next to its control
    // connection.
    n += c.control.state == NX_TCP_ESTABLISHED;
    n += c.dataOpen && c.data.state == NX_TCP_ESTABLISHED;
  }
  return n & 0xFF;
}

unsigned FtpServerLogin(NxFtpServer* server, uint32_t, uint32_t, const char* name, const char* password,
                        uint8_t* accessLevel) {
  const DprUser* users = Dpr_Configuration[ifIndex(server)].ftpUsers;
  // Anonymous login exists only while both user slots are empty; one configured name ends it.
  if (!users[0].userName[0] && !users[1].userName[0] && !std::strcmp(name, "anonymous")) {
    *accessLevel = 1;
    return NX_SUCCESS;
  }
  // A failed password does not end the search, so the second slot may hold the same name with
  // another password.
  for (int k = 0; k < 2; ++k) {
    const DprUser& u = users[k];
    if (!u.userName[0] || std::strcmp(u.userName, name) != 0) continue;
    if (u.password[0] && std::strcmp(u.password, password) != 0) continue;
    *accessLevel = u.accessLevel;
    return NX_SUCCESS;
  }
  return NX_FTP_ERROR;
}

unsigned FtpServerLogout(NxFtpServer* server, uint32_t, uint32_t, const char*, const char*) {
  _fxe_media_flush(server->media);
  return NX_SUCCESS;
}

// Servers are deleted before the slots are blanked, because blanking wipes the id that marks a
// live one.
void Ftp_Reset() {
  for (NxFtpServer& s : FtpServer)
    if (s.id == NX_FTP_SERVER_ID) _nxe_ftp_server_delete(&s);
  for (NxFtpServer& s : FtpServer) s = NxFtpServer{};
  std::memset(FtpIpPtr, 0, sizeof FtpIpPtr);
  FtpPacketPoolPtr = nullptr;
  NxFtp_Reset();
}
