// Alarm file writer: every event the alarm manager queued becomes one CSV line
// in the configured file, through the alarm-file mailbox area. Each line opens
// the file (made with its header when new), writes and closes it again.
#include <cstring>

#include "core/files/cf_api.h"
#include "core/regs/plc_reg.h"
#include "data/alarm.h"
#include "data/cfm.h"
#include "data/media_writer.h"
#include "data/pgm_sections.h"
#include "data/scan_services.h"

namespace {

constexpr int LINE_BYTES = 512;
constexpr char kHeader[] = "Date,Time,Event,Group,Alarm Name\r";
constexpr int HEADER_CHARS = sizeof kHeader - 1;  // 33
const uint8_t kByteOrderMark[2] = {0xFF, 0xFE};

uint8_t AlarmEventLog;     // a line is in progress
uint8_t OpenAlarmLogFile;  // the file is being opened for it
uint8_t WriteHeader;       // the file was created: its header is due
uint8_t AppendFlag;
uint8_t AlarmLogBuff[LINE_BYTES];
uint32_t AlarmLogLen;
uint8_t HeaderBuff[2 * HEADER_CHARS];

void prepare(MediaWriter& w) {
  std::memcpy(w.path, CFAlarmFile.basePath, sizeof CFAlarmFile.basePath);
  w.path[sizeof CFAlarmFile.basePath] = '\0';
  ConvertMeta(w.path);
  const char* last = std::strrchr(w.path + 1, '\\');
  const size_t n = last ? static_cast<size_t>(last - w.path) : 0;
  std::memcpy(w.dir, w.path, n);
  w.dir[n] = '\0';
}

MediaWriter g_w = {&dpram.alarm, MW_ST_MKDIR_BUSY, 1, 0, 0, MW_BEGIN, {}, {}, {}, 0,
                   prepare, MW_PendingSr175, MW_MediaSr175, 0};

void status(uint16_t code) { MW_Status(g_w, code); }

// One opening step: 0, or an error code 11, 13, 14, 15.
int AlarmLogToFile_Open() {
  const int r = MW_OpenStep(g_w);
  if (r != MW_CREATED) return r;
  // A new file: its header is due; a 16-bit file starts with the byte-order
  // mark, after which the opening runs again and ends with the append open.
  WriteHeader = 1;
  g_w.state = MW_WRITE;
  if (PGM_UnicodePresent) {
    MW_Send(g_w, kByteOrderMark, sizeof kByteOrderMark);
    status(MW_ST_SENT);
  }
  return 0;
}

// Posts data as the next write and reports it.
void sendLine(const void* data, uint32_t length) {
  g_w.state = MW_WRITE;
  MW_Send(g_w, data, length);
  status(MW_ST_SENT);
}

void AlarmLogToCF_Update() {
  if (OpenAlarmLogFile) {
    const int error = AlarmLogToFile_Open();
    if (error) {
      // A step that met the medium's loss leaves its code (1 to 5) shown.
      if (g_w.state == MW_WAIT_MEDIA) return;
      const bool full = MW_MediaFull(0) && error >= MW_ST_MKDIR && error <= MW_ST_CREATE;
      status(full ? MW_ST_FULL : static_cast<uint16_t>(error));
      return;
    }
    if (g_w.state != MW_OPEN) return;
    OpenAlarmLogFile = 0;
  }
  if (g_w.state == MW_CLOSE_DONE) {
    const int16_t r = MW_Result(g_w);
    if (r == 0 || r == 73) {
      status(MW_ST_DONE);
      AlarmEventLog = 0;
    }
    return;
  }
  if (MW_Send(g_w, nullptr, 0)) {
    if (g_w.state == MW_BEGIN) {  // restarted after a failure: open anew
      OpenAlarmLogFile = 1;
      AlarmLogToFile_Open();
    }
    return;
  }
  if (g_w.state == MW_OPEN && WriteHeader) {
    for (int k = 0; k < HEADER_CHARS; ++k) {
      HeaderBuff[k] = static_cast<uint8_t>(kHeader[k]);
    }
    if (PGM_UnicodePresent) ConvertSringToUnicode(HeaderBuff, HEADER_CHARS);
    WriteHeader = 0;
    sendLine(HeaderBuff, PGM_UnicodePresent ? 2 * HEADER_CHARS : HEADER_CHARS);
    return;
  }
  if (g_w.state == MW_OPEN && AlarmLogLen) {
    const uint32_t n = AlarmLogLen;
    AlarmLogLen = 0;  // an interrupted line is not posted again
    sendLine(AlarmLogBuff, n);
    return;
  }
  MW_Close(g_w);
}

}  // namespace

void AlarmLogToCF_Start() {
  g_w.state = MW_BEGIN;
  OpenAlarmLogFile = 0;
  AppendFlag = 1;
}

void AlarmLogToCF_Stop() {}

void AlarmLogToCF_Scanner() {
  if (!CFAlarmFile.enable) return;
  g_w.statusReg = CFAlarmFile.statusReg;
  g_w.append = AppendFlag;
  if (!AlarmEventLog) {
    const int n = LoadAlarmEventsToBuffer(AlarmLogBuff);
    if (n == 0) {
      status(MW_ST_NONE);
      return;
    }
    AlarmLogLen = static_cast<uint32_t>(n);
    OpenAlarmLogFile = 1;
    AlarmEventLog = 1;
  }
  AlarmLogToCF_Update();
}

void AlarmLogToCF_ResetState() {
  if (g_w.file.open) CF_Close(&g_w.file);
  g_w.file = CfFile{};
  g_w.state = MW_BEGIN;
  g_w.statusReg = 0;
  AlarmEventLog = OpenAlarmLogFile = WriteHeader = 0;
  AppendFlag = 1;
  AlarmLogLen = 0;
}
