// FTP server module: one FTP server per interface whose configuration
// enables FTP, with the interface's FTP users. The supervisor does not start
// it (an external server holds port 21); it only adds Ftp_ConnCnt to the
// interfaces' connection counts. Ftp_Init and Ftp_Scan are the entry points
// of an owner that runs the module.
#pragma once

#include <cstdint>

#include "net/nx_api.h"
#include "net/nx_ftp_server.h"

extern NxFtpServer FtpServer[4];
extern NxIpInstance* FtpIpPtr[4];
extern NxPacketPool* FtpPacketPoolPtr;

unsigned Ftp_Init(NxIpInstance* ip, NxPacketPool* pool);
void Ftp_Scan(int interface);
int Ftp_ConnCnt(int interface);
unsigned FtpServerLogin(NxFtpServer* server, uint32_t address, uint32_t port, const char* name, const char* password,
                        uint8_t* accessLevel);
unsigned FtpServerLogout(NxFtpServer* server, uint32_t address, uint32_t port, const char* name,
                         const char* password);

// Back to no servers (tests).
void Ftp_Reset();
