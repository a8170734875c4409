// Scan-time data services. Without their tables' services nothing is logged.
#include "data/scan_services.h"

void LOG_Start() {}
void LOG_Stop() {}
void LOG_Update() {}
void REPORT_Start() {}
void REPORT_Stop() {}
void REPORT_Scanner() {}
void AlarmLogToCF_Start() {}
void AlarmLogToCF_Stop() {}
void AlarmLogToCF_Scanner() {}
void DLOG_Update() {}
