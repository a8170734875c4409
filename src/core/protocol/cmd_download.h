// Download, upload and verify of application tables over the programming
// protocol.
#pragma once

#include <cstdint>

// Set when the network or I/O configuration changed and must be applied again.
extern uint8_t CmdNetIoConfigUpdated;
// The table being downloaded is a graphics table (types 7 to 11).
extern uint8_t CmdGrfxType;

// I/O identification record built by the I/O configuration (upload type 17).
constexpr uint32_t CMD_SS_INFO_SIZE = 98;
extern uint8_t Cmd_SS_Info[CMD_SS_INFO_SIZE];

// Applies the network and then the I/O configuration when they changed.
void NetIoConfig();

// Command handlers (commands 4, 5, 3 and 11).
void download_memory();
void upload_memory();
void verify_memory();
void get_global_data();
// 0 starts a download of a table type, 1 ends it (save and restart screens).
void CmdPanel(int action, int type);
// Packet time-out during a download: local I/O stopped, notice, tables
// validated again, screen application recreated.
void Cmd_AbortDownload();

// No download in progress and no network I/O configuration pending.
void CmdDownload_ResetState();

// Saves the application while a download runs (a run-mode request) and marks
// this download's tables saved, so the end of the download does not save again.
int Cmd_SaveDownload();
// The last end of a download (CmdPanel with 1) could not put its tables on
// flash: the tool is not told they are stored.
bool Cmd_DownloadNotStored();

// A table as the commands see it: its body, the body length its header holds
// and the body bytes its area takes. False for a type no command serves.
bool Cmd_TableBody(uint8_t type, uint8_t** body, uint32_t* length, uint32_t* capacity);

// A download being received here ends before its table is whole (time-out,
// host gone, refused packet): a force table gets its last whole copy back.
void Cmd_DownloadDropped();

// The ladder table is being rewritten by a download here (from its erase
// until it is whole or abandoned): the scan must not run it meanwhile.
bool Cmd_LadderRewriting();

// Largest data length of an answer packet for the current host.
uint16_t Cmd_PacketMax();
