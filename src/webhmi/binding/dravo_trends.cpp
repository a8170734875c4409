// Trend history of the web side.
#include "webhmi/binding/dravo_trends.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/services/rtc.h"
#include "data/dpram.h"
#include "platform/plat_wait.h"
#include "platform/platform.h"
#include "webhmi/binding/dravo_regs.h"
#include "webhmi/binding/dravo_results.h"
#include "webhmi/dravo.h"
#include "webhmi/server/dravo_methods.h"
#include "webhmi/server/dravo_post.h"
#include "webhmi/server/dravo_sys.h"

// Answers a filter query for logged pen values by reading CSV log files and averaging their lines
// into frames. The entry function parses the terms into the query q, then a walk goes through the
// hourly or daily files. For each chunk a state machine opens the file, reads into the shared
// buffer and closes it again, posting each step to the media side and polling for its answer. One
// of two averaging routines then turns the chunk into one item per pen and frame. Query, read
// record, file and buffer exist once, so just one query may run at a time.
DravoTrendReadRec DravoTrendReadConfig;
DravoTrendReadRec* pDravoTrend_read_config = &DravoTrendReadConfig;
CfFile DravoReadFile;
uint8_t DravoTrendReadBuff[DRAVO_TREND_CHUNK];

namespace {

// kPending means that a posted request has no answer yet; kOccupied means that the area did not
// take the request, so it has to be posted again.
constexpr int16_t kPending = -2, kOccupied = -3;
constexpr int kStampLength = 22;
constexpr int kValuesAt = 23;
constexpr uint32_t kPollMs = 10;
// Tables indexed by the pen count (1-4).
constexpr int HeaderSize[5] = {0, 15, 20, 25, 30};
// A line is 23 bytes of time stamp and comma plus 7 bytes per pen: 23 + 7 * 2 = 37 for two pens.
constexpr int BytesInLine[5] = {0, 30, 37, 44, 51};
// Each size is a whole number of lines (34 * 30, 27 * 37, 23 * 44, 20 * 51), so no line is split
// between two chunks. A change of the line length must be carried over to this table.
constexpr int BytesToRead[5] = {0, 1020, 999, 1012, 1020};
// Tables indexed by the sample rate (2-4).
constexpr int SamplesPerFile[5] = {0, 0, 3600, 1440, 24};
constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// These results make the reader open the file again; other errors end the file.
bool transient(int r) { return r == kOccupied || (r >= 1 && r <= 7); }

// The query being served (one at a time, under the query-filter mutex).
struct Query {
  DravoResultContext* ctx = nullptr;
  int PenCount = 0;
  int64_t start_time = 0, stop_time = 0, curr_time = 0;
  int sample_rate = 0;
  int64_t FrameSize = 0, FrameSampleTime = 0;
  char file_name[DRAVO_TREND_NAME] = {};
  // Frames without a sample time.
  int64_t SampleStartTime = 0, SampleStopTime = 0, AverageSamples = 0, ResidualSamples = 0;
  // Frames with a sample time.
  int64_t UserTotalPoints = 0, UserSamples = 0, AveragedSamples = 0, AveragedUserSamples = 0, AveragedResidual = 0,
          FrameSamples = 0;
  int64_t CollectedSamples = 0;
  double avg_diff_time = 0;
  int64_t val[DRAVO_TREND_PENS] = {};
  // Bit 0 is set once the first line inside the time range has been taken; until then each chunk
  // is searched for the start.
  uint8_t check_start_stop = 0;
  bool finished_accessing_log = false;
};
Query q;

// ---- Lines ----

int64_t lineTime(const uint8_t* line) {
  char stamp[kStampLength + 1];
  // Lines in the buffer are not zero-ended and the converter measures its text, so the stamp is
  // copied out and closed first.
  std::memcpy(stamp, line, kStampLength);
  stamp[kStampLength] = 0;
  return dravo_convert_logtime_utc(stamp);
}

// The pen values of a line (decimal, split at commas, within the line).
void lineValues(const uint8_t* line, int length, int64_t* out) {
  int at = kValuesAt;
  for (int p = 0; p < q.PenCount; ++p) {
    // At most 15 characters of a field are kept and the rest is skipped up to the comma, so an
    // overlong field does not shift the following pens. A missing field reads as 0, and "12.7" as
    // 12.
    char field[16];
    int n = 0;
    while (at < length && line[at] != ',' && line[at] != '\r' && n < static_cast<int>(sizeof field) - 1)
      field[n++] = static_cast<char>(line[at++]);
    field[n] = 0;
    out[p] = std::strtol(field, nullptr, 10);
    while (at < length && line[at] != ',' && line[at] != '\r') ++at;
    if (at < length && line[at] == ',') ++at;
  }
}

void takeLine(const uint8_t* line, int length) {
  lineValues(line, length, q.val);
  q.CollectedSamples = 1;
}

void addLine(const uint8_t* line, int length) {
  int64_t v[DRAVO_TREND_PENS] = {};
  lineValues(line, length, v);
  for (int p = 0; p < q.PenCount; ++p) q.val[p] += v[p];
  ++q.CollectedSamples;
}

void clearFrame() {
  for (int64_t& v : q.val) v = 0;
  q.CollectedSamples = 0;
  q.avg_diff_time = 0;
}

// One data item per pen: the integer mean of the samples collected.
void sendFrame(int64_t stamp) {
  // An empty frame sends nothing, which also keeps the division below from dividing by zero. The
  // mean drops its fraction: a sum of 7 over 2 samples gives 3.
  if (q.CollectedSamples == 0) return;
  static const char* const kPen[DRAVO_TREND_PENS] = {"1", "2", "3", "4"};
  for (int p = 0; p < q.PenCount; ++p) {
    DravoValue v{};
    v.type = DRAVO_DV_INT32;
    v.v.i32 = static_cast<int32_t>(q.val[p] / q.CollectedSamples);
    DravoTimestamp t{static_cast<uint32_t>(stamp), 0};
    if (dravo_data_filter_read_return(q.ctx, kPen[p], &v, &t, 0, nullptr, nullptr) == DRAVO_WR_NO_ROOM) {
      q.finished_accessing_log = true;  // the answer is full: it ends with "more"
      return;
    }
  }
}

void advanceFrame() {
  // Spreads the seconds left over by the division: as long as ResidualSamples lasts, a frame is
  // one second longer. With 3 s per frame and 10 s left, a first frame of 1000 to 1004 is followed
  // by 1005 to 1009. The start moves by at least one second each time, so the loop in frameTo
  // comes to an end.
  q.SampleStartTime = q.SampleStopTime + 1;
  int64_t residual = 0;
  if (q.ResidualSamples != 0) {
    --q.ResidualSamples;
    residual = 1;
  }
  q.SampleStopTime = q.SampleStartTime + residual + (q.AverageSamples >= 2 ? q.AverageSamples : 0);
}

// A frame moves on until it holds the time (never past the end: a stray
// later line must not walk the frames forever).
void frameTo(int64_t t) {
  if (t > q.stop_time) return;
  while (t >= q.SampleStopTime) advanceFrame();
}

// ---- Chunk processing ----

void dravo_process_trend_log(const uint8_t* chunk, uint32_t bytes) {
  const int L = BytesInLine[q.PenCount];
  // Works on whole lines; an incomplete line at the end of the chunk is ignored.
  const int n = static_cast<int>(bytes / static_cast<uint32_t>(L));
  int i = 0;
  int64_t last = INT64_MIN;
  // Skips lines before the start. If the whole chunk lies before it, the bit stays clear and the
  // search goes on with the next chunk.
  if (!(q.check_start_stop & 1)) {
    while (i < n && lineTime(chunk + i * L) < q.start_time) ++i;
    if (i == n) return;
    last = lineTime(chunk + i * L);
    // The first sample may lie well after the requested start, so the frames are moved up to it
    // before the line is taken.
    frameTo(last);
    if (last > q.stop_time) {
      q.finished_accessing_log = true;
      return;
    }
    takeLine(chunk + i * L, L);
    q.check_start_stop |= 1;
    ++i;
  }
  for (; i < n; ++i) {
    const uint8_t* line = chunk + i * L;
    const int64_t t = lineTime(line);
    last = t;
    // The line belongs to a later frame, so the collected one is sent first, stamped with its own
    // start. Clearing before the line is added keeps it out of the old mean.
    if (t >= q.SampleStopTime) {
      sendFrame(q.SampleStartTime);
      clearFrame();
      frameTo(t);
      // Sending may have found the answer full; further lines could not be delivered.
      if (q.finished_accessing_log) return;
    }
    if (t <= q.start_time) break;
    if (t > q.stop_time) {
      q.finished_accessing_log = true;
      break;
    }
    addLine(line, L);
  }
  if (last >= q.stop_time) q.finished_accessing_log = true;
}

void sendSampledFrame() {
  if (q.CollectedSamples == 0) return;
  // avg_diff_time is the sum of the samples' distances from the start, so the frame gets their
  // mean time: start 1000 with samples at 1010, 1020 and 1030 gives 1000 + 60 / 3 = 1020.
  sendFrame(q.start_time + static_cast<int64_t>(q.avg_diff_time / static_cast<double>(q.CollectedSamples)));
}

// Counterpart of dravo_process_trend_log for queries with a sample time: frames are closed by the
// number of samples collected, not by time limits, and are stamped with the mean time of their
// samples.
void dravo_process_trend_log_Updated(const uint8_t* chunk, uint32_t bytes) {
  const int L = BytesInLine[q.PenCount];
  const int n = static_cast<int>(bytes / static_cast<uint32_t>(L));
  int i = 0;
  int64_t last = INT64_MIN;
  if (!(q.check_start_stop & 1)) {
    while (i < n && lineTime(chunk + i * L) < q.start_time) ++i;
    if (i == n) return;
    last = lineTime(chunk + i * L);
    if (last > q.stop_time) {  // no sample in the range at all
      q.finished_accessing_log = true;
      return;
    }
    takeLine(chunk + i * L, L);
    // The first line opens the frame, so it sets the sum of distances; later lines add to it.
    q.avg_diff_time = static_cast<double>(last - q.start_time);
    q.check_start_stop |= 1;
    ++i;
  }
  for (; i < n; ++i) {
    const uint8_t* line = chunk + i * L;
    const int64_t t = lineTime(line);
    last = t;
    const int64_t threshold = q.AveragedUserSamples != 0 ? q.AveragedSamples : q.AveragedResidual;
    if (q.AveragedUserSamples != 0) --q.AveragedUserSamples;
    if (q.FrameSamples != 0 && q.CollectedSamples >= threshold) {
      sendSampledFrame();
      // FrameSamples counts the frames still to be sent. The current line is not part of the frame
      // just sent; it becomes the first sample of the next one further down.
      --q.FrameSamples;
      clearFrame();
      if (q.AveragedUserSamples != 0) --q.AveragedUserSamples;
      else q.AveragedResidual = 0;
      if (q.finished_accessing_log) return;
    }
    if (t <= q.start_time || t > q.stop_time) break;
    addLine(line, L);
    q.avg_diff_time += static_cast<double>(t - q.start_time);
  }
  if (q.FrameSamples == 0 || last >= q.curr_time) q.finished_accessing_log = true;
}

// ---- File walk ----

struct Period {
  int year, month, day, hour;  // four-digit year, 1-based month and day
};

int64_t secondsOf(const Period& p) {
  struct tm t{};
  t.tm_year = p.year - 1900;
  t.tm_mon = p.month - 1;
  t.tm_mday = p.day;
  t.tm_hour = p.hour;
  PLAT_NoSlice noSlice;  // the time-zone lock of the conversion
  return static_cast<int64_t>(timegm(&t));
}

// Hourly files step through the hours of a day before the date changes, so 31 December 23:00 leads
// to 1 January 00:00 of the next year. A daily walk resets the hour and moves the date at once.
void nextPeriod(Period* p, bool hourly) {
  if (hourly && p->hour < 23) {
    ++p->hour;
    return;
  }
  p->hour = 0;
  int days = p->month == 2 && CheckLeap(p->year) ? 29 : kMonthDays[p->month - 1];
  if (p->day < days) {
    ++p->day;
  } else if (p->month < 12) {
    p->day = 1;
    ++p->month;
  } else {
    p->day = 1;
    p->month = 1;
    ++p->year;
  }
}

// The file of a period; false when the name does not fit.
bool fileNameOf(const Period& p, char* out) {
  // For 29 February 2024, 13:00, the archive name is followed by "24\022913.csv" for hourly files
  // (rate 2) and by "24\240229.csv" for daily ones.
  int n = q.sample_rate == 2
              ? std::snprintf(out, DRAVO_TREND_NAME, "%s%02d%s%02d%02d%02d%s", q.file_name, p.year % 100, "\\",
                              p.month, p.day, p.hour, ".csv")
              : std::snprintf(out, DRAVO_TREND_NAME, "%s%02d%s%02d%02d%02d%s", q.file_name, p.year % 100, "\\",
                              p.year % 100, p.month, p.day, ".csv");
  // snprintf returns the length it would have needed, so a name that was cut off is recognised
  // here and not opened.
  return n > 0 && n < DRAVO_TREND_NAME;
}

bool stopAsked() {
  return DravoServerState.load() < DRAVO_STATE_START_REQUESTED || dravo_engine_query_filter_stopping();
}

// Waits, at most the poll time, until the media side has answered what the
// reader posted (the control thread wakes the waiter when it acknowledges);
// at once when nothing is outstanding.
void awaitAnswer(uint32_t seen) {
  if (Dpram_Idle(dpram.dravoTrendRead.toggle)) return;
  PLAT_LoopAwaitAnswer(seen, uint64_t{kPollMs} * 1000000u);
}

// Reads one chunk at the record's position: 1 ready, 0 the file is done,
// -1 the walk must end.
int readChunk(DravoTrendReadRec* rec) {
  for (;;) {
    // Taken before the step, so that an answer arriving between the step's post and the wait still
    // counts as new and does not cost a full poll time.
    const uint32_t seen = PLAT_LoopAnswers();
    const uint8_t state = rec->state;
    DravoTrendReadCF_Scanner(rec);
    // A step that changed nothing and left nothing to answer polls again
    // after the poll time.
    if (rec->state == state && Dpram_Idle(dpram.dravoTrendRead.toggle)) dravo_sys_sleep(kPollMs);
    else awaitAnswer(seen);
    // Data comes first, so a finished chunk is delivered even when a stop has been asked for
    // meanwhile. A failed file returns 0, and the walk goes on with the next period.
    if (rec->dataReady) return 1;
    if (rec->state == DRAVO_TR_FAILED) return 0;
    if (stopAsked()) return -1;
  }
}

// An interrupted read may leave the file open: it is closed, as far as the
// media side answers in a moment.
void closeLeftOpen(DravoTrendReadRec* rec) {
  // Makes at most 20 rounds of one poll time each, so a media side that does not answer cannot
  // hold up the shutdown. A refused close is posted again in the next round; once a request is
  // under way, the rounds just look for its result.
  for (int i = 0; i < 20 && DravoReadFile.open; ++i) {
    const uint32_t seen = PLAT_LoopAnswers();
    if (rec->state != DRAVO_TR_ABORT_WAIT && rec->state != DRAVO_TR_CLOSE_WAIT) {
      if (DravoTrendReadCF_Close(&DravoReadFile) == kPending) rec->state = DRAVO_TR_CLOSE_WAIT;
    } else if (DravoTrendReadCF_Result() != kPending) {
      break;
    }
    if (Dpram_Idle(dpram.dravoTrendRead.toggle)) dravo_sys_sleep(kPollMs);
    else awaitAnswer(seen);
  }
  // The record is released whatever became of the close, so the next query does not start in the
  // middle of an old step.
  rec->state = DRAVO_TR_IDLE;
  rec->flags = 0;
  rec->bytesToRead = 0;
}

void dravo_service_trend_retentive_log() {
  DravoTrendReadRec* rec = pDravoTrend_read_config;
  if (q.sample_rate < 2 || q.sample_rate > 4) return;
  if (q.FrameSize <= 0 || q.stop_time <= q.start_time) return;
  if (q.FrameSampleTime == 0) {
    // Without a sample time, FrameSize is the number of frames wanted. A span of 100 s in 30
    // frames gives 3 s each with 10 s left over, so the first frame ends at start + 1 + 3.
    const int64_t span = q.stop_time - q.start_time;
    q.AverageSamples = span / q.FrameSize;
    q.ResidualSamples = span % q.FrameSize;
    q.SampleStartTime = q.start_time;
    q.SampleStopTime = q.start_time + (q.ResidualSamples ? 1 : 0) + (q.AverageSamples >= 2 ? q.AverageSamples : 0);
  } else {
    // k is the number of frames the reply may hold. A span of 3650 s, sample time 10 and FrameSize
    // 1000 give k = 100 and 365 samples. 365 / 100 is rounded up to 4 samples per frame, which
    // makes 91 full frames and a residual of 1, hence 92 frames.
    const int64_t k = q.FrameSize / q.FrameSampleTime;  // at least 1: the sample time is checked
    q.UserTotalPoints = q.stop_time - q.start_time;
    q.UserSamples = q.UserTotalPoints / q.FrameSampleTime;
    q.AveragedSamples = q.UserSamples / k < 1 ? 1 : q.UserSamples / k;
    if (q.UserSamples % k != 0) ++q.AveragedSamples;
    q.AveragedUserSamples = q.UserSamples / q.AveragedSamples;
    q.AveragedResidual = q.UserSamples - q.AveragedSamples * q.AveragedUserSamples;
    q.FrameSamples = q.AveragedUserSamples + (q.AveragedResidual != 0 ? 1 : 0);
  }
  q.CollectedSamples = 0;
  // Rate 2 has one file per hour, rates 3 and 4 one per day; this picks the step of nextPeriod and
  // must agree with fileNameOf.
  const bool hourly = SamplesPerFile[q.sample_rate] == 3600;
  time_t t1 = static_cast<time_t>(q.start_time);
  struct tm b{};
  {
    PLAT_NoSlice noSlice;  // the time-zone lock of the conversion
    gmtime_r(&t1, &b);
  }
  Period p{b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour};
  const int header = HeaderSize[q.PenCount];
  while (!q.finished_accessing_log) {
    // Periods without a file take no chunk: the stop is looked at per period too.
    if (stopAsked()) break;
    // A daily walk's first period starts at the start's hour, later ones at 00:00.
    const int64_t periodStart = secondsOf(p);
    // Nothing after now is there, and nothing after the end counts.
    if (periodStart > q.curr_time || periodStart > q.stop_time) break;
    if (!fileNameOf(p, rec->name)) break;
    // Lines start behind the header, whose length depends on the number of pens.
    rec->position = static_cast<uint32_t>(header);
    rec->offset = 0;
    rec->headerSize = static_cast<uint8_t>(header);
    rec->opens = 0;
    // Also clears a DRAVO_TR_FAILED left by the previous file. The scanner does not start a
    // request in that state, so one missing file would otherwise block all later ones.
    rec->state = DRAVO_TR_IDLE;
    rec->flags = 0;
    std::memset(DravoTrendReadBuff, 0, sizeof DravoTrendReadBuff);
    // Setting the byte count is what starts a read: the next scanner step finds it nonzero and
    // opens the file.
    DravoTrendReadCF_Update(static_cast<uint16_t>(BytesToRead[q.PenCount]), rec);
    for (;;) {
      int r = readChunk(rec);
      if (r < 0) {
        closeLeftOpen(rec);
        q.finished_accessing_log = true;
        break;
      }
      if (r == 0) break;
      if (q.FrameSampleTime == 0) dravo_process_trend_log(DravoTrendReadBuff, rec->bytesRead);
      else dravo_process_trend_log_Updated(DravoTrendReadBuff, rec->bytesRead);
      // Advances by the bytes actually read. With one pen the first position is 15, and after a
      // full chunk 1035.
      rec->offset += rec->bytesRead;
      rec->position = static_cast<uint32_t>(header) + rec->offset;
      // Must be cleared before the next chunk is requested, because readChunk returns as soon as
      // it sees the flag and would hand out the old buffer again.
      rec->dataReady = 0;
      // A read that brings nothing would never reach the end of the file.
      if (rec->position >= rec->size || rec->bytesRead == 0 || q.finished_accessing_log) break;
      DravoTrendReadCF_Update(static_cast<uint16_t>(BytesToRead[q.PenCount]), rec);
    }
    nextPeriod(&p, hourly);
  }
  q.finished_accessing_log = false;
  std::memset(DravoTrendReadBuff, 0, sizeof DravoTrendReadBuff);
}

// ---- Terms ----

bool termIs(const DravoFilterTerm* t, const char* name, const char* before) {
  // Also requires a value behind the operator, so callers may use t->after without a check of
  // their own.
  return t && t->name && std::strcmp(t->name, name) == 0 && t->before && std::strcmp(t->before, before) == 0 &&
         t->after;
}

// A whole decimal number (optional sign) that fits 32 bits.
bool number(const char* text, int64_t* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  // Characters left behind the number refuse it, as in "12x". strtoll stops at its own limit on
  // overflow, which lies outside the 32-bit range and is refused as well.
  if (*end || v < INT32_MIN || v > INT32_MAX) return false;
  *out = v;
  return true;
}

// Seconds from the first ten characters of [from, to) (digits only).
bool seconds(const char* from, const char* to, int64_t* out) {
  int64_t v = 0;
  int n = 0;
  // The limit of ten digits cuts a time in milliseconds down to seconds: "1700000000123" gives
  // 1700000000.
  for (const char* p = from; p < to && n < 10; ++p, ++n) {
    if (*p < '0' || *p > '9') break;
    v = v * 10 + (*p - '0');
  }
  if (n == 0) return false;
  *out = v;
  return true;
}

// Takes the start between '=' and '<' and the end from there to '_' or the end of the text, as in
// "=1700000000<1700003600_". The order of the two times is not checked here; the walk returns at
// once when the end is not after the start.
bool timeRange(const char* text) {
  const char* eq = std::strchr(text, '=');
  if (!eq) return false;
  const char* lt = std::strchr(eq + 1, '<');
  if (!lt) return false;
  const char* us = std::strchr(lt + 1, '_');
  if (!us) us = lt + 1 + std::strlen(lt + 1);
  return seconds(eq + 1, lt, &q.start_time) && seconds(lt + 1, us, &q.stop_time);
}

// The archive name: one leading separator skipped, '/' as '\'; a name that
// climbs out (".."), names a drive (":") or does not fit is refused.
bool archiveName(const char* text) {
  // "/logs/pump" becomes "logs\pump", which is the form fileNameOf puts in front of the year.
  if (*text == '\\' || *text == '/') ++text;
  if (std::strstr(text, "..") || std::strchr(text, ':')) return false;
  size_t n = std::strlen(text);
  if (n + 16 >= sizeof q.file_name) return false;  // room for "yy\mmddhh.csv"
  for (size_t i = 0; i < n; ++i) q.file_name[i] = text[i] == '/' ? '\\' : text[i];
  q.file_name[n] = 0;
  return true;
}

bool readTerms(const DravoFilterTerm* terms) {
  // The terms are expected in a fixed order from index 1 on: pen count, one named term per pen,
  // time range, sample rate and frame size. Archive name and sample time may be left out, in which
  // case at stays where it is and the next check sees the same term.
  int at = 1;
  int64_t v = 0;
  if (!termIs(&terms[at], "PenCount[]", "v") || !number(terms[at].after, &v) || v < 1 || v > DRAVO_TREND_PENS)
    return false;
  q.PenCount = static_cast<int>(v);
  ++at;
  for (int p = 0; p < q.PenCount; ++p, ++at)
    if (!terms[at].name) return false;
  if (!termIs(&terms[at], "timestamp[]", "n") || !timeRange(terms[at].after)) return false;
  ++at;
  if (termIs(&terms[at], "Archivename[]", "v")) {
    if (!archiveName(terms[at].after)) return false;
    ++at;
  }
  if (!termIs(&terms[at], "SampleRate[]", "v") || !number(terms[at].after, &v) || v < 2 || v > 4) return false;
  q.sample_rate = static_cast<int>(v);
  ++at;
  if (termIs(&terms[at], "SampleTime[]", "v")) {
    if (!number(terms[at].after, &v)) return false;
    q.FrameSampleTime = v;
    ++at;
  }
  if (!termIs(&terms[at], "FrameSize[]", "v") || !number(terms[at].after, &v)) return false;
  q.FrameSize = v;
  // Frames need at least one per query and a sample time within a frame:
  // anything else has no frames to give.
  return q.FrameSize >= 1 && q.FrameSampleTime >= 0 && q.FrameSampleTime <= q.FrameSize;
}

// ---- Reader ----

void post(DravoTrendReadRec* rec, int16_t r, uint8_t next) {
  // If the area is occupied, the state stays the same and the scanner repeats the step next time;
  // otherwise the answer is awaited in the next state.
  if (r == kOccupied) rec->error = kOccupied;
  else rec->state = next;
}

void openAgain(DravoTrendReadRec* rec, int16_t error) {
  rec->error = error;
  // A failed step restarts the whole chunk from the open. rec->opens is not reset here, so the
  // limit in DravoTrendReadFile_Open still counts these repeats.
  rec->flags |= DRAVO_TRF_OPEN_AGAIN;
  rec->state = DRAVO_TR_OPEN;
}

void fail(DravoTrendReadRec* rec, int16_t error) {
  rec->error = error;
  rec->flags = 0;
  rec->bytesToRead = 0;
  rec->state = DRAVO_TR_FAILED;
}

void fixPosition(DravoTrendReadRec* rec) {
  const uint32_t size = rec->size, chunk = rec->bytesToRead, header = rec->headerSize;
  if (rec->seekFromEnd) rec->position = size > rec->position ? size - rec->position : header;
  else if (rec->headerFlag) rec->position = header;
  else if (rec->flags & DRAVO_TRF_LAST_CHUNK) rec->position = size > chunk + header ? size - chunk : header;
  // Last resort for a position behind the end of the file: the final chunk is read, or everything
  // behind the header if the file is shorter. With header 15 and chunk 1020, a file of 500 bytes
  // is read from 15 and one of 5000 bytes from 3980.
  if (rec->position > size) rec->position = size >= header + chunk ? size - chunk : header;
}

}  // namespace

uint32_t dravo_convert_logtime_utc(const char* s) {
  if (!s || std::strlen(s) < static_cast<size_t>(kStampLength)) return 0;
  // Gives the two digits at a position, or -1 if either is no digit, which the range checks below
  // turn into a refusal. The characters between the fields are not looked at.
  auto two = [&](int at) -> int {
    if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return -1;
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
  };
  const int day = two(0), month = two(3), century = two(6), year = two(8), hour = two(11), minute = two(14),
            second = two(17);
  if (day < 1 || day > 31 || month < 1 || month > 12 || century < 0 || year < 0 || hour < 1 || hour > 12 ||
      minute < 0 || minute > 60 || second < 0 || second > 60)
    return 0;
  // Changes the 12-hour clock to 24 hours: "05/03/2024 01:15:30 PM" is 5 March, 13:15:30, while 12
  // AM becomes 0 and 12 PM stays 12.
  int h = hour;
  if (s[20] == 'A' && s[21] == 'M') h = hour == 12 ? 0 : hour;
  else if (s[20] == 'P' && s[21] == 'M') h = hour == 12 ? 12 : hour + 12;
  else return 0;
  const uint8_t stamp[6] = {static_cast<uint8_t>(second), static_cast<uint8_t>(minute), static_cast<uint8_t>(h),
                            static_cast<uint8_t>(day), static_cast<uint8_t>(month), static_cast<uint8_t>(year)};
  return dravo_Conversion_to_UTC_Time_func(stamp);
}

int16_t DravoTrendReadCF_GetStatus() {
  return Dpram_AreaPost(dpram.dravoTrendRead, DPRAM_SUB_STATUS, 0);
}

int16_t DravoTrendReadCF_Open(CfFile* file, const char* name, uint32_t mode) {
  // The request carries pointers, not copies, so the file object and the name must stay unchanged
  // until the result is there.
  return Dpram_AreaPost(dpram.dravoTrendRead, DPRAM_SUB_OPEN, 0, reinterpret_cast<uintptr_t>(file),
                        reinterpret_cast<uintptr_t>(name), mode);
}

int16_t DravoTrendReadCF_Close(CfFile* file) {
  return Dpram_AreaPost(dpram.dravoTrendRead, DPRAM_SUB_CLOSE, 0, reinterpret_cast<uintptr_t>(file));
}

int16_t DravoTrendReadCF_Result() { return Dpram_AreaResult(dpram.dravoTrendRead); }

void DravoTrendReadCF_Update(uint16_t bytesToRead, DravoTrendReadRec* rec) { rec->bytesToRead = bytesToRead; }

void DravoTrendReadFile_Open(DravoTrendReadRec* rec) {
  // Every open attempt of a chunk counts: an area that stays occupied or a
  // medium that keeps failing ends the file instead of holding the walk.
  if (++rec->opens > DRAVO_TREND_REOPENS) return fail(rec, rec->error ? rec->error : kOccupied);
  rec->flags |= DRAVO_TRF_OPENING;
  post(rec, DravoTrendReadCF_Open(&DravoReadFile, rec->name, 0), DRAVO_TR_OPEN_WAIT);
}

void DravoTrendReadFile_Abort(DravoTrendReadRec* rec) {
  if (rec->state == DRAVO_TR_ABORT) {
    if (!DravoReadFile.open) return openAgain(rec, rec->error);
    post(rec, DravoTrendReadCF_Close(&DravoReadFile), DRAVO_TR_CLOSE_WAIT);
    return;
  }
  if (DravoTrendReadCF_Result() != kPending) openAgain(rec, rec->error);
}

void DravoTrendReadCF_Scanner(DravoTrendReadRec* rec) {
  // A nonzero byte count starts a request if none is active. Each call then makes one step at most
  // and does not wait, so it has to be called again until dataReady is set or the state is
  // DRAVO_TR_FAILED.
  if (rec->bytesToRead != 0 && !(rec->flags & DRAVO_TRF_ACTIVE) && rec->state != DRAVO_TR_FAILED) {
    rec->flags |= DRAVO_TRF_ACTIVE | DRAVO_TRF_OPEN_AGAIN;
    rec->error = 0;
    rec->opens = 0;
    rec->state = DRAVO_TR_OPEN;
  }
  if (!(rec->flags & DRAVO_TRF_ACTIVE)) return;
  int16_t r;
  switch (rec->state) {
    case DRAVO_TR_OPEN: DravoTrendReadFile_Open(rec); break;
    case DRAVO_TR_OPEN_WAIT:
      r = DravoTrendReadCF_Result();
      if (r == kPending) break;
      rec->flags &= static_cast<uint8_t>(~DRAVO_TRF_OPENING);
      if (r == 0 || r == 81) {
        // The size is known once the file is open, so the position can be checked against it no
        // earlier than here, and the seek has to come before the read is posted.
        rec->size = DravoReadFile.size;
        fixPosition(rec);
        rec->positionUsed = rec->position;
        _fxe_file_seek(&DravoReadFile, rec->position);
        rec->state = DRAVO_TR_READ;
      } else if (transient(r)) {
        openAgain(rec, r);
      } else {
        fail(rec, r);  // 66: no such file, skipped
      }
      break;
    case DRAVO_TR_READ:
      // The read is given the address of this count, so it is cleared first; otherwise the count
      // of the previous chunk could pass for new data.
      rec->bytesRead = 0;
      r = Dpram_AreaPost(dpram.dravoTrendRead, DPRAM_SUB_READ, 0, reinterpret_cast<uintptr_t>(&DravoReadFile),
                         reinterpret_cast<uintptr_t>(DravoTrendReadBuff), rec->bytesToRead,
                         reinterpret_cast<uintptr_t>(&rec->bytesRead));
      if (r == kOccupied) openAgain(rec, kOccupied);
      else rec->state = DRAVO_TR_READ_WAIT;
      break;
    case DRAVO_TR_READ_WAIT:
      r = DravoTrendReadCF_Result();
      if (r == kPending) break;
      if (r == 0) rec->state = DRAVO_TR_CLOSE;
      else if (transient(r)) openAgain(rec, r);
      else fail(rec, r);  // a fatal result ends the file as a missing one does
      break;
    case DRAVO_TR_CLOSE: post(rec, DravoTrendReadCF_Close(&DravoReadFile), DRAVO_TR_CLOSE_WAIT); break;
    case DRAVO_TR_CLOSE_WAIT:
      r = DravoTrendReadCF_Result();
      if (r == kPending) break;
      // The chunk is reported once the close has been answered, so the file object is free for the
      // next open. Clearing the byte count and the active flag ends the request; the next
      // DravoTrendReadCF_Update can then start another.
      rec->bytesToRead = 0;
      rec->dataReady = 1;
      rec->flags &= static_cast<uint8_t>(~DRAVO_TRF_ACTIVE);
      rec->state = DRAVO_TR_IDLE;
      break;
    case DRAVO_TR_ABORT:
    case DRAVO_TR_ABORT_WAIT: DravoTrendReadFile_Abort(rec); break;
    default: break;
  }
}

void dravo_access_trend_retentive_func(DravoResultContext* ctx, const DravoFilterTerm* terms) {
  q = Query{};
  q.ctx = ctx;
  if (readTerms(terms)) {
    q.curr_time = dravo_controller_now();
    if (q.curr_time >= q.start_time) {
      // The end is limited to the controller's present time, as no samples exist beyond it. A
      // range that starts in the future gives no items at all.
      if (q.stop_time > q.curr_time) q.stop_time = q.curr_time;
      dravo_service_trend_retentive_log();
    }
  }
  // Drops the context pointer, which must not be used after this call.
  q = Query{};
}

void dravo_trends_reset() {
  q = Query{};
  DravoTrendReadConfig = DravoTrendReadRec{};
  // The file is closed before its object is overwritten, because the reset would lose what is
  // needed to close it.
  if (DravoReadFile.open) _fxe_file_close(&DravoReadFile);
  DravoReadFile = CfFile{};
  std::memset(DravoTrendReadBuff, 0, sizeof DravoTrendReadBuff);
}
