// Scan-time data services: data logs, reports, the alarm file and the debug log.
#pragma once

void LOG_Start();
void LOG_Stop();
void LOG_Update();
void REPORT_Start();
void REPORT_Stop();
void REPORT_Scanner();
void AlarmLogToCF_Start();
void AlarmLogToCF_Stop();
void AlarmLogToCF_Scanner();
void DLOG_Update();
