// History playback of the trend graph: trend files made by python3 on the
// simulated card, read back through the mailbox and the media side, shown
// with the key panel, the cursor and the date/time pop-up.
#include "graph_fixture.h"
#include "support/trend_files.h"

using namespace graphtest;

namespace {

// Key centres of a graph at x 100..599, y 50..399 (key row 354..391).
constexpr int kKeyY = 372;
constexpr int kFfwd = 556, kFwd = 478, kPause = 400, kBack = 322, kFback = 244, kOpen = 166;

class HistoryTest : public GraphTest {
 protected:
  // An hourly graph (seconds) with files, keys and the cursor, 300 points.
  void openHistory(uint8_t unit = 2, uint16_t points = 300) {
    const std::vector<std::string> strings = {"TREND\\", "Time"};
    screens::StringTable t = screens::Strings({strings});
    GraphSpec s;
    s.r = {100, 50, 599, 399};
    s.attr = 0x4001 | 0x010;  // raw touches, time-axis texts
    s.flags = 0x08;
    s.ext = true;
    s.extFlags = 0x04 | 0x08 | 0x10;
    s.unit = unit;
    s.points = points;
    s.base = t.offsets[0];
    s.label = t.offsets[1];
    open({{Graph(s)}}, strings);
  }
  std::string card(const std::string& file) const { return root_.host("/mnt/USB0/TREND/24/" + file); }
  TrendLogRec* log() const { return graph()->log; }
  // Passes until the window is in (or the reading gave up).
  void settle() {
    for (int i = 0; i < 20000 && (log()->status & HS_LOADING); ++i) pass();
    ASSERT_FALSE(log()->status & HS_LOADING) << "still loading";
    pass();
  }
  void pauseAndSettle() {
    click(kPause, kKeyY);
    ASSERT_EQ(log()->mode, PANEL_HISTORY);
    settle();
  }
  // The pop-up's window: its fields as the operator leaves them, then "Esc".
  void window(TrendDate d1, TrendTime t1, TrendDate d2, TrendTime t2) {
    click(kOpen, kKeyY);
    ASSERT_EQ(OBJM_MorphDepth(), 1);
    GraphData* g = graph();
    g->startYear = d1.year;
    g->startMonth = d1.month;
    g->startDay = d1.day;
    g->startHour = t1.hour;
    g->startMinute = t1.minute;
    g->startSecond = t1.second;
    g->endYear = d2.year;
    g->endMonth = d2.month;
    g->endDay = d2.day;
    g->endHour = t2.hour;
    g->endMinute = t2.minute;
    g->endSecond = t2.second;
    const GdiRect f = KPAD_Rect();  // the pop-up has the keypad's frame
    click(f.left + 287 + 37, f.top + 358 + 37);
    ASSERT_EQ(OBJM_MorphDepth(), 0) << "Esc hands the window over and closes";
  }
  int yOf(int v) const {
    const GraphData* g = graph();
    return g->zeroY - static_cast<int>(graph::scale(doTbl[0].definition, g, v));
  }
  const GdiRect& plot() const { return graph()->head.value; }
};

TEST_F(HistoryTest, PauseShowsTheCurrentHoursFile) {
  ASSERT_TRUE(trends::Write(card("031510.CSV"), {1, "2024-03-15 10:00:00", 1, 100}));
  setClock(2024, 3, 15, 10, 1, 40);
  openHistory();
  pauseAndSettle();
  EXPECT_STREQ(HistReadConfig.path, "TREND\\24\\031510.csv");
  EXPECT_EQ(HistReadConfig.pointsLoaded, 100);
  EXPECT_EQ(HisData[99].pen[0], 99);
  EXPECT_EQ(px(plot().left + 50, yOf(50)), kRed);
  EXPECT_EQ(px(plot().left + 99, yOf(99)), kRed);
  EXPECT_EQ(countColumn(plot().left + 100, plot().top, plot().bottom - 1, kRed), 0) << "the rest stays empty";
  GdiRect band = graph()->timeBand;
  GdiRect left = band, right = band;
  left.right = static_cast<int16_t>(band.left + 130);
  right.left = static_cast<int16_t>(band.right - 130);
  EXPECT_TRUE(shows(left, 0, 0x11, "15-Mar-2024 10:00:00", kBlack));
  EXPECT_TRUE(shows(right, 0, 0x12, "15-Mar-2024 10:01:39", kBlack));
}

TEST_F(HistoryTest, WindowsHoldAtMost800Points) {
  ASSERT_TRUE(trends::Write(card("031510.CSV"), {1, "2024-03-15 10:00:00", 1, 900}));
  setClock(2024, 3, 15, 10, 15, 0);
  openHistory(2, 1000);
  pauseAndSettle();
  EXPECT_EQ(HistReadConfig.pointsLoaded, 800);
  EXPECT_EQ(HisData[799].pen[0], 899) << "the last 800 rows";
}

TEST_F(HistoryTest, PauseAfterTheTurnOfTheHourShowsOnlyTheNewHour) {
  ASSERT_TRUE(trends::Write(card("031509.CSV"), {1, "2024-03-15 09:59:00", 1, 60}));
  ASSERT_TRUE(trends::Write(card("031510.CSV"), {1, "2024-03-15 10:00:00", 1, 5, 200}));
  setClock(2024, 3, 15, 10, 0, 5);
  openHistory();
  pauseAndSettle();
  EXPECT_EQ(HistReadConfig.pointsLoaded, 5);
  EXPECT_EQ(HisData[0].pen[0], 200);
}

TEST_F(HistoryTest, NoFilesRefusesTheNavigationAndSaysWhy) {
  setClock(2024, 3, 15, 10, 0, 5);
  openHistory();
  pauseAndSettle();
  EXPECT_EQ(HistReadConfig.pointsLoaded, 0);
  EXPECT_TRUE(log()->status & HS_NO_NEWER);
  EXPECT_TRUE(shows(plot(), 0, 0x24, "Specified file doesn't exist.", kBlack));
  beep_count = 0;
  click(kFwd, kKeyY);
  EXPECT_EQ(beep_count, 125);
  EXPECT_FALSE(log()->status & HS_LOADING) << "refused";
}

// No file on either side: "Pause" marks the end of newer data, and "<"
// then meets no file either: it marks the end of older data and unlocks the
// keys (a missing file met while an end mark stood was never handled, so
// the load never ended and "Play" stayed refused).
TEST_F(HistoryTest, NoFileOnEitherSideEndsEachLoad) {
  setClock(2024, 3, 15, 10, 0, 5);
  openHistory();
  pauseAndSettle();
  ASSERT_EQ(log()->status & (HS_NO_NEWER | HS_NO_OLDER), HS_NO_NEWER);
  click(kBack, kKeyY);
  settle();
  EXPECT_EQ(log()->status & (HS_NO_NEWER | HS_NO_OLDER | HS_BUSY), HS_NO_OLDER);
  click(kPause, kKeyY);  // "Play"
  EXPECT_EQ(log()->mode, PANEL_LIVE);
}

TEST_F(HistoryTest, WindowsOfMoreThan366DaysAndBackwardsAreRefused) {
  ASSERT_TRUE(trends::Write(card("031510.CSV"), {1, "2024-03-15 10:00:00", 1, 10}));
  setClock(2024, 3, 15, 10, 0, 10);
  openHistory(3);  // minutes: daily files
  pauseAndSettle();
  window({2024, 3, 16}, {0, 0, 0}, {2024, 3, 15}, {23, 0, 0});
  pass();
  EXPECT_TRUE(shows(plot(), 0, 0x24, "Invalid Entry", kBlack));
  window({2024, 1, 1}, {0, 0, 0}, {2025, 1, 2}, {0, 0, 0});
  pass();
  EXPECT_TRUE(shows(plot(), 0, 0x24, "Date Difference should be < 366", kBlack));
  window({2024, 1, 1}, {0, 0, 0}, {2025, 1, 1}, {0, 0, 0});
  EXPECT_EQ(HistReadConfig.playError, 0) << "366 days";
  EXPECT_TRUE(log()->status & HS_LOADING);
}

TEST_F(HistoryTest, TwoHoursOfSecondsMakeTwentyFourRowsAPoint) {
  ASSERT_TRUE(trends::Write(card("031510.CSV"), {1, "2024-03-15 10:00:00", 1, 3600}));
  ASSERT_TRUE(trends::Write(card("031511.CSV"), {1, "2024-03-15 11:00:00", 1, 3600, 3600}));
  setClock(2024, 3, 15, 12, 0, 0);
  openHistory();
  pauseAndSettle();
  window({2024, 3, 15}, {10, 0, 0}, {2024, 3, 15}, {12, 0, 0});
  settle();
  EXPECT_EQ(HistReadConfig.rowsPerPoint, 24);
  EXPECT_EQ(HistReadConfig.pointsLoaded, 300);
  EXPECT_EQ(HisData[0].pen[0], (0 + 23) * 24 / 2 / 24) << "the mean of rows 0..23";
  EXPECT_EQ(HisData[299].pen[0], (7176 + 7199) / 2);
  EXPECT_EQ(HisData[0].hour, 10);
  EXPECT_EQ(HisData[0].second, 12) << "the point takes its middle row's time";
}

// The rows end inside a point (the next hour has ten rows, less than half
// of the 24 a point takes): the last point holds the rows there are and the
// date and time of its rows (it had none: the time axis read
// "00-???-0000 00:00:00" for the window's end).
TEST_F(HistoryTest, APointCutShortByTheEndOfTheRowsHasTheirTime) {
  ASSERT_TRUE(trends::Write(card("031510.CSV"), {1, "2024-03-15 10:00:00", 1, 3600}));
  ASSERT_TRUE(trends::Write(card("031511.CSV"), {1, "2024-03-15 11:00:00", 1, 10, 3600}));
  setClock(2024, 3, 15, 11, 0, 10);
  openHistory();
  pauseAndSettle();
  window({2024, 3, 15}, {10, 0, 0}, {2024, 3, 15}, {12, 0, 0});
  settle();
  const TrendReadRec& h = HistReadConfig;
  ASSERT_EQ(h.rowsPerPoint, 24);
  ASSERT_EQ(h.pointsLoaded, 151);
  const TrendHistPoint& last = HisData[h.lastIndex];
  EXPECT_EQ(last.pen[0], (3600 + 3609) / 2);
  EXPECT_EQ(last.day * 10000 + last.month * 100 + last.year % 100, 150324);
  EXPECT_EQ(last.hour * 100 + last.minute, 1100);
  GdiRect right = graph()->timeBand;
  right.left = static_cast<int16_t>(right.right - 130);
  EXPECT_TRUE(shows(right, 0, 0x12, "15-Mar-2024 11:00:00", kBlack));
}

// A day file (one row a minute) of a day whose clock was set back an hour
// at 03:00: its rows from then on lie 60 places later than their times
// give. A window from 10:00 to 12:00 starts at 10:00, not at the 09:00 row
// found where 10:00 would be.
TEST_F(HistoryTest, AWindowOnADayTheClockWasSetBackStartsAtItsStart) {
  ASSERT_TRUE(trends::Write(card("240315.CSV"), {1, "2024-03-15 00:00:00", 60, 180}));
  ASSERT_TRUE(trends::Append(card("240315.CSV"), {1, "2024-03-15 02:00:00", 60, 22 * 60, 1000, false}));
  setClock(2024, 3, 15, 23, 59, 59);
  openHistory(3);  // minutes: daily files
  pauseAndSettle();
  window({2024, 3, 15}, {10, 0, 0}, {2024, 3, 15}, {12, 0, 0});
  settle();
  const TrendReadRec& h = HistReadConfig;
  ASSERT_EQ(h.pointsLoaded, 121);
  EXPECT_EQ(HisData[0].hour * 100 + HisData[0].minute, 1000);
  EXPECT_EQ(HisData[0].pen[0], 1000 + 8 * 60) << "the row of 10:00";
  EXPECT_EQ(graph()->startHour, 10);
  EXPECT_EQ(HisData[120].pen[0], 1000 + 10 * 60) << "the row of 12:00";
}

// A file begun at 10:30, so that its rows lie 1800 places before where
// their times give, and a window from 10:45: the search for the start steps
// back by as many rows as the times lie apart, and the window is in after a
// few reads (it stepped back one row a read: some 900 reads, minutes of
// spinner on the controller).
TEST_F(HistoryTest, TheStartOfAWindowInAFileBegunLateIsFoundInAFewReads) {
  ASSERT_TRUE(trends::Write(card("031510.CSV"), {1, "2024-03-15 10:30:00", 1, 1800}));
  setClock(2024, 3, 15, 10, 59, 59);
  openHistory();
  pauseAndSettle();
  window({2024, 3, 15}, {10, 45, 0}, {2024, 3, 15}, {10, 50, 0});
  int passes = 0;
  for (; passes < 20000 && (log()->status & HS_LOADING); ++passes) pass();
  EXPECT_LT(passes, 400);
  const TrendReadRec& h = HistReadConfig;
  ASSERT_EQ(h.pointsLoaded, 300);
  EXPECT_EQ(HisData[0].pen[0], 900) << "the row of 10:45:00";
  EXPECT_EQ(HisData[299].pen[0], 1199);
}

TEST_F(HistoryTest, AMissingHourIsSkipped) {
  ASSERT_TRUE(trends::Write(card("031509.CSV"), {1, "2024-03-15 09:00:00", 1, 60}));
  ASSERT_TRUE(trends::Write(card("031511.CSV"), {1, "2024-03-15 11:00:00", 1, 60, 500}));
  setClock(2024, 3, 15, 11, 1, 0);
  openHistory(2, 100);
  pauseAndSettle();
  window({2024, 3, 15}, {9, 0, 0}, {2024, 3, 15}, {11, 0, 59});
  settle();
  const TrendReadRec& h = HistReadConfig;
  ASSERT_GT(h.pointsLoaded, 1);
  EXPECT_EQ(HisData[h.pointsLoaded - 1].hour, 11) << "the 11 o'clock file after the missing one";
  EXPECT_EQ(HisData[0].hour, 9);
  EXPECT_EQ(h.lastResult, 0) << "no message for the skipped file";
}

TEST_F(HistoryTest, KeysPageAndStepThroughTheFile) {
  ASSERT_TRUE(trends::Write(card("031510.CSV"), {1, "2024-03-15 10:00:00", 1, 600}));
  setClock(2024, 3, 15, 10, 10, 0);
  openHistory(2, 100);
  pauseAndSettle();
  const TrendReadRec& h = HistReadConfig;
  auto first = [&] { return HisData[h.firstIndex % 100].pen[0]; };
  auto last = [&] { return HisData[h.lastIndex % 100].pen[0]; };
  ASSERT_EQ(h.pointsLoaded, 100);
  EXPECT_EQ(first(), 500) << "the file's last 100 rows";
  EXPECT_EQ(last(), 599);
  click(kFback, kKeyY);
  settle();
  EXPECT_EQ(first(), 400) << "one page older";
  EXPECT_EQ(last(), 499);
  click(kFwd, kKeyY);
  settle();
  EXPECT_EQ(h.pointsLoaded, 100);
  EXPECT_EQ(last(), 500) << "one point newer";
  EXPECT_EQ(first(), 401) << "the oldest dropped";
  click(kBack, kKeyY);
  settle();
  EXPECT_EQ(first(), 400) << "one point older";
  EXPECT_EQ(last(), 499);
  click(kFfwd, kKeyY);
  settle();
  EXPECT_EQ(first(), 500) << "one page newer";
  EXPECT_EQ(last(), 599);
}

// "<" on the first row of the first file: the hour before has no file. The
// window keeps its 100 points and their places (it dropped its newest
// point and drew it again at the left edge, before the oldest), and a
// further "<" is refused.
TEST_F(HistoryTest, AStepOlderWithNoFileBeforeKeepsTheWindow) {
  ASSERT_TRUE(trends::Write(card("031510.CSV"), {1, "2024-03-15 10:00:00", 1, 100}));
  setClock(2024, 3, 15, 10, 1, 40);
  openHistory(2, 100);
  pauseAndSettle();
  const TrendReadRec& h = HistReadConfig;
  ASSERT_EQ(h.pointsLoaded, 100);
  click(kBack, kKeyY);
  settle();
  EXPECT_EQ(h.pointsLoaded, 100);
  EXPECT_EQ(HisData[h.firstIndex % 100].pen[0], 0);
  EXPECT_EQ(HisData[h.lastIndex % 100].pen[0], 99);
  EXPECT_EQ(graph()->startMinute * 60 + graph()->startSecond, 0);
  EXPECT_EQ(graph()->endMinute * 60 + graph()->endSecond, 99);
  EXPECT_EQ(px(plot().left + 1, yOf(1)), kRed) << "the second oldest point next to the cursor";
  EXPECT_EQ(px(plot().left + 99, yOf(99)), kRed);
  EXPECT_TRUE(log()->status & HS_NO_OLDER);
  beep_count = 0;
  click(kBack, kKeyY);
  EXPECT_EQ(beep_count, 125);
}

// ">" at a gap in the file (rows of 10:00 to 10:01:39, then from 10:20):
// the row its place gives lies past the step's end, and the row before it
// is the window's own last. The window keeps its 100 points (the search
// took one point back for every read that found no newer row, down past
// none).
TEST_F(HistoryTest, AStepNewerAtAGapInTheRowsKeepsTheWindow) {
  ASSERT_TRUE(trends::Write(card("031510.CSV"), {1, "2024-03-15 10:00:00", 1, 100}));
  ASSERT_TRUE(trends::Append(card("031510.CSV"), {1, "2024-03-15 10:20:00", 1, 100, 1000, false}));
  setClock(2024, 3, 15, 10, 30, 0);
  openHistory(2, 100);
  pauseAndSettle();
  window({2024, 3, 15}, {10, 0, 0}, {2024, 3, 15}, {10, 1, 39});
  settle();
  const TrendReadRec& h = HistReadConfig;
  ASSERT_EQ(h.pointsLoaded, 100);
  click(kFwd, kKeyY);
  settle();
  EXPECT_EQ(h.pointsLoaded, 100);
  EXPECT_EQ(HisData[h.firstIndex % 100].pen[0], 0);
  EXPECT_EQ(HisData[h.lastIndex % 100].pen[0], 99);
}

// A window of an hour without a file is empty; ">" from its end reaches
// the next hour's first row. That point is the window's first and last
// (it went to the second place while the chart began at the first, which
// held a point of an earlier window).
TEST_F(HistoryTest, AStepFromAnEmptyWindowShowsItsPoint) {
  ASSERT_TRUE(trends::Write(card("031510.CSV"), {1, "2024-03-15 10:00:00", 1, 100, 500}));
  setClock(2024, 3, 15, 10, 1, 40);
  openHistory(2, 100);
  pauseAndSettle();
  window({2024, 3, 15}, {9, 0, 0}, {2024, 3, 15}, {9, 59, 59});
  settle();
  const TrendReadRec& h = HistReadConfig;
  ASSERT_EQ(h.pointsLoaded, 0);
  click(kFwd, kKeyY);
  settle();
  ASSERT_EQ(h.pointsLoaded, 1);
  ASSERT_EQ(h.rowsPerPoint, 36) << "an hour's window of 100 points";
  EXPECT_EQ(HisData[h.firstIndex % 100].pen[0], (500 + 535) / 2);
  EXPECT_EQ(h.lastIndex, h.firstIndex);
}

// Rows of noise between whole rows: nothing is read past the chunk, and a
// row without a stamp of its own gives no point.
TEST_F(HistoryTest, AGarbledFileNeverReadsPastTheChunk) {
  std::string noise = "Date,Time,Pen1\r";
  int i = 0, whole = 0;
  while (noise.size() < 15 + 2500) {
    if ((noise.size() - 15) / 30 % 2 == 0) {
      char row[48];
      std::snprintf(row, sizeof row, "15-03-2024,10:00:%02d AM,%06d\r", whole % 60, whole);
      noise += row;
      ++whole;
    } else {
      for (int k = 0; k < 30; ++k, ++i) noise += static_cast<char>((i * 7919 + 13) % 256);
    }
  }
  ::mkdir(root_.host("/mnt/USB0/TREND").c_str(), 0755);
  ::mkdir(root_.host("/mnt/USB0/TREND/24").c_str(), 0755);
  root_.writeText("/mnt/USB0/TREND/24/031510.CSV", noise);
  setClock(2024, 3, 15, 10, 1, 40);
  openHistory();
  pauseAndSettle();
  EXPECT_EQ(HistReadConfig.pointsLoaded, whole);
  EXPECT_LE(HistReadConfig.pointsLoaded, 2500 / 30);
  EXPECT_EQ(HisData[1].pen[0], 1) << "the second whole row";
}

TEST_F(HistoryTest, SamplingGoesOnUnderThePopUp) {
  ASSERT_TRUE(trends::Write(card("031510.CSV"), {1, "2024-03-15 10:00:00", 1, 10}));
  setClock(2024, 3, 15, 10, 0, 10);
  openHistory();
  plc_reg[kTrig] = 1;
  ticks(1);
  pauseAndSettle();
  click(kOpen, kKeyY);
  ASSERT_EQ(OBJM_MorphDepth(), 1);
  const uint16_t before = graph()->ring[1];
  ticks(100);
  ticks(100);
  EXPECT_EQ(graph()->ring[1], before + 2);
}

TEST_F(HistoryTest, CursorReadsOutThePointUnderIt) {
  ASSERT_TRUE(trends::Write(card("031510.CSV"), {1, "2024-03-15 10:00:00", 1, 100, 10}));
  setClock(2024, 3, 15, 10, 1, 40);
  openHistory();
  pauseAndSettle();
  const int x = plot().left + 20;
  press(x, plot().top + 50);
  pass();
  EXPECT_EQ(countColumn(x, plot().top, plot().bottom, kBlack), plot().bottom - plot().top + 1);
  int h = 0;
  GDI_SelectFont(dc_, 0, nullptr, &h);
  GdiRect row{static_cast<int16_t>(x + 1), plot().top, static_cast<int16_t>(x + 61),
              static_cast<int16_t>(plot().top + h)};
  EXPECT_TRUE(shows(row, 0, 0x11, "Pen1 30", kRed, kWhite));
  lift(x, plot().top + 50);
}

// ---- The date and time pop-up ----------------------------------------------------

class PopUpTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    ASSERT_TRUE(trends::Write(card("031510.CSV"), {1, "2024-03-15 10:00:00", 1, 10}));
    setClock(2024, 3, 15, 10, 0, 10);
    openHistory();
    pauseAndSettle();
    click(kOpen, kKeyY);
    ASSERT_EQ(OBJM_MorphDepth(), 1);
    frame_ = KPAD_Rect();
  }
  void key(int x, int y) { click(frame_.left + x, frame_.top + y); }
  void up() { key(368 + 37, 155 + 37); }
  void down() { key(368 + 37, 236 + 37); }
  void enter() { key(368 + 78, 358 + 37); }
  void esc() { key(287 + 37, 358 + 37); }
  GdiRect frame_;
};

TEST_F(PopUpTest, UpAndDownStopAtTheEnds) {
  beep_count = 0;
  up();
  EXPECT_EQ(beep_count, 0) << "nothing above the first field";
  for (int i = 0; i < 3; ++i) down();
  beep_count = 0;
  down();
  EXPECT_EQ(beep_count, 0) << "nothing below the last field";
}

TEST_F(PopUpTest, CancelledEditKeepsTheWindow) {
  const uint8_t hour = graph()->startHour;
  down();   // start time
  enter();  // edit
  up();     // the hour goes up
  esc();    // cancel
  EXPECT_EQ(graph()->startHour, hour);
  EXPECT_EQ(OBJM_MorphDepth(), 1) << "Esc while editing only cancels";
}

TEST_F(PopUpTest, TouchFieldsEndAtX285) {
  down();
  down();  // end date selected
  const int y = frame_.top + 116 + 10;  // the start date's field
  beep_count = 0;
  click(285, y);
  EXPECT_EQ(beep_count, 0) << "x = 285 is outside";
  click(284, y);
  EXPECT_EQ(beep_count, 3);
  enter();
  up();
  enter();  // accepted: the start date moves
  EXPECT_NE(graph()->startDay * 100 + graph()->startMonth, 15 * 100 + 3);
}

TEST_F(PopUpTest, EscWithTheStartAfterTheEndIsAnInvalidEntry) {
  graph()->startYear = 2025;
  esc();
  EXPECT_EQ(OBJM_MorphDepth(), 0);
  pass();
  EXPECT_TRUE(shows(plot(), 0, 0x24, "Invalid Entry", kBlack));
}

}  // namespace
