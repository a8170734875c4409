// Scan-time data services: data logs, reports, the alarm file and the debug log.
#pragma once

#include <cstdint>

// Data logger (datalog.cpp).
void LOG_Start();
void LOG_Stop();
void LOG_Update();
void LOG_ResetState();
// Text of a group's oldest buffered row as the writer forms it, without taking
// it off the ring (benchmarks); its length, 0 when there is none.
uint32_t LOG_RowText(int group, char* out, uint32_t room);
// Reports (report.cpp).
void REPORT_Start();
void REPORT_Stop();
void REPORT_Scanner();
void REPORT_ResetState();
// Alarm file writer (alarm_file.cpp).
void AlarmLogToCF_Start();
void AlarmLogToCF_Stop();
void AlarmLogToCF_Scanner();
void AlarmLogToCF_ResetState();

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

// Every scan-time writer (data log, reports, alarm file, debug log) back to
// its power-up state (tests).
void ScanServices_ResetState();
// The text waiting in the buffer (DLOG_Buffered bytes).
const char* DLOG_Text();
