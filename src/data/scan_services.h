// Scan-time data services: data logs, reports, the alarm file and the debug log.
#pragma once

#include <cstdint>

void LOG_Start();
void LOG_Stop();
void LOG_Update();
void REPORT_Start();
void REPORT_Stop();
void REPORT_Scanner();
void AlarmLogToCF_Start();
void AlarmLogToCF_Stop();
void AlarmLogToCF_Scanner();

// Debug log of the cellular-modem engine, set up from the modem configuration.
struct DbgLogCfg {
  uint32_t maskAddress;  // PlcRegAddr of the 16-bit enable mask; the status register follows
  uint32_t reserved;
  uint8_t enable;
};
extern DbgLogCfg DbgLog;
constexpr int DBGLOG_BUFFER_SIZE = 20480;
// Mask taken when the configuration names no mask register: every line.
constexpr uint16_t DBGLOG_DEFAULT_MASK = 0xFFFF;
// DBG_WriteLog answers.
constexpr int DBGLOG_STORED = 0;
constexpr int DBGLOG_FULL = 1;     // empty text or no room left
constexpr int DBGLOG_MASKED = 2;
constexpr int DBGLOG_DISABLED = 3;

// Appends one line (CR LF added) to the buffer the next scans write out.
int DBG_WriteLog(uint16_t mask, const char* text);
// One step of the debug-log writer; once per scan.
void DLOG_Update();
// Empties the buffer and puts the writer at its power-up state.
void DLOG_Reset();
// Bytes waiting in the buffer.
uint32_t DLOG_Buffered();
// The text waiting in the buffer (DLOG_Buffered bytes).
const char* DLOG_Text();
