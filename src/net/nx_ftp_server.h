// FTP server with the NetX-style entry points and status values, run without
// threads: its owner calls _nx_ftp_server_thread_entry once per main-loop
// pass. Up to ten clients, files of the server's drive through the
// FileX-style file layer, active (PORT) and passive (PASV) data connections.
#pragma once

#include <cstdint>

#include "core/files/fx_layer.h"
#include "core/services/timer.h"
#include "core/services/tx_api.h"
#include "net/nx_api.h"

constexpr uint32_t NX_FTP_SERVER_ID = 0x46545200u;
constexpr unsigned NX_FTP_ERROR = 0xD0;

constexpr int NX_FTP_MAX_CLIENTS = 10;
constexpr uint32_t NX_FTP_PORT = 21;
constexpr uint32_t NX_FTP_DATA_PORT = 20;
constexpr uint32_t NX_FTP_PASSIVE_BASE = 30000;
constexpr uint32_t NX_FTP_ACTIVITY = 240;  // seconds a client may stay silent
constexpr uint32_t NX_FTP_TIMER_MS = 60000;
constexpr uint32_t NX_FTP_DATA_WAIT_MS = 6000;
constexpr int NX_FTP_NAME = 41;
constexpr int NX_FTP_PATH = 512;
constexpr int NX_FTP_LINE = 1024;  // the longest command line taken

// Event bits of the server's group.
constexpr uint32_t NX_FTP_EV_CONNECT = 0x01, NX_FTP_EV_DATA_CLOSED = 0x02, NX_FTP_EV_COMMAND = 0x04,
                   NX_FTP_EV_DATA = 0x08, NX_FTP_EV_TIMER = 0x10, NX_FTP_EV_CLOSED = 0x20, NX_FTP_EV_ALL = 0x3F;

// Transfer states of a client.
constexpr uint8_t NX_FTP_NONE = 0, NX_FTP_SENDING = 1, NX_FTP_RECEIVING = 2;

// Steps that wait for their data connection.
constexpr uint8_t NX_FTP_WAIT_RETR = 0x13, NX_FTP_WAIT_STOR = 0x14, NX_FTP_WAIT_NLST = 0x15,
                  NX_FTP_WAIT_LIST = 0x16;

struct NxFtpClient {
  uint32_t dataPort;
  uint8_t transferState;
  uint8_t loggedIn;
  uint8_t accessLevel;
  uint8_t type;  // 'A' or 'I'
  uint32_t activity;
  uint32_t bytes;  // remaining while sending, received while receiving
  uint8_t passive;
  char user[NX_FTP_NAME];
  char password[NX_FTP_NAME];
  NxPacket* rnfrPacket;  // kept by RNFR; its path in rnfrPath
  const char* rnfrPath;
  CfFile file;
  char appends[FX_PATH_SIZE];  // device path of the file an APPE writes in place
  FX_LOCAL_PATH localPath;
  NxTcpSocket control;
  NxTcpSocket data;
  uint8_t dataOpen;  // the data socket exists
  uint8_t uploadAborted;  // the client sent ABOR while receiving a file
  // A command waiting for its data connection (one per client: a wait of
  // another client's never takes its place): the step (0 none, else
  // NX_FTP_WAIT_*), its path, and since when it waits (ms).
  uint8_t waitStep;
  char waitName[NX_FTP_PATH];
  uint32_t dataWaitStart;
  uint32_t passivePort;
  // After PASV the client's next command waits for its passive connection
  // (at most the data wait, from pasvStart); other clients go on.
  uint8_t pasvHold;
  uint32_t pasvStart;
  // A listing going out (NX_FTP_WAIT_NLST or NX_FTP_WAIT_LIST, 0 none): as
  // much of it a pass as the data connection takes; listSent entries of
  // listDir ("" the current directory) are handed over already.
  uint8_t listing;
  uint32_t listSent;
  char listDir[NX_FTP_PATH];
  // Command bytes received and not yet taken: a line split over segments,
  // or the lines behind the first of a segment. lineDrop while the rest of
  // an over-long line is skipped; lineLong until it is answered.
  uint16_t lineLength;
  uint8_t lineDrop, lineLong;
  char line[NX_FTP_LINE];
};

struct NxFtpServer;
using NxFtpLogin = unsigned (*)(NxFtpServer* server, uint32_t address, uint32_t port, const char* name,
                                const char* password, uint8_t* accessLevel);
using NxFtpLogout = unsigned (*)(NxFtpServer* server, uint32_t address, uint32_t port, const char* name,
                                 const char* password);

struct NxFtpServer {
  uint32_t id;
  const char* name;
  NxIpInstance* ip;
  NxPacketPool* pool;
  CfMedia* media;
  uint32_t connectionRequests, disconnections, failedLogins, refusedCommands, bytesSent, bytesReceived,
      unknownCommands, allocationErrors, relistenErrors, idleDisconnections;
  NxFtpClient clients[NX_FTP_MAX_CLIENTS];
  TxEventFlags events;
  TxTimer timer;
  TxThread thread;
  NxFtpLogin login;
  NxFtpLogout logout;
  uint8_t dataNext;  // the client whose data connection is looked at first
};

// The events served and the passive-mode marks, shared by every session.
extern uint32_t ftp_events;
extern uint8_t passive_mode, pasv_open_for_write, pasv_data_disconnect;

unsigned _nxe_ftp_server_create(NxFtpServer* server, const char* name, NxIpInstance* ip, CfMedia* media,
                                void* stack, uint32_t stackSize, NxPacketPool* pool, NxFtpLogin login,
                                NxFtpLogout logout);
unsigned _nxe_ftp_server_start(NxFtpServer* server);
unsigned _nxe_ftp_server_stop(NxFtpServer* server);
unsigned _nxe_ftp_server_delete(NxFtpServer* server);
// One pass of the server.
void _nx_ftp_server_thread_entry(NxFtpServer* server);
void _nx_ftp_server_passive_data_connect(NxTcpSocket* socket, uint32_t port);

// One command packet of client k (the packet is released or kept by it).
void NxFtp_Command(NxFtpServer* server, int client, NxPacket* packet);
// The command code of a command word (upper-cased by the caller).
int NxFtp_CommandCode(const char* word);
// Splits a received command line in place (the packet's data ends with a
// terminator afterwards): upper-cased word and argument. False when empty.
bool NxFtp_ParseCommand(NxPacket* packet, char* word, uint32_t wordSize, char** argument);

// Back to no server state (tests).
void NxFtp_Reset();
