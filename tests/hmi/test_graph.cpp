// The trend graph on a real page: layout, sampling into the ring, gaps,
// scrolling, the battery-backed ring across page changes and restarts.
#include <sstream>

#include "graph_fixture.h"
#include "support/run_cmd.h"

using namespace graphtest;

namespace {

// Default geometry: plot columns 106..493, rows 55..343 (288 pixels high).
constexpr int kLeft = 106, kRight = 493, kTop = 55, kBottom = 343;
int yOf(int v) { return kBottom - v * 288 / 100; }

TEST_F(GraphTest, SamplesArePlottedOneColumnEach) {
  open({{Graph(GraphSpec{})}});
  plc_reg[kPen0] = 50;
  plc_reg[kTrig] = 1;
  ticks(1);
  for (int i = 0; i < 3; ++i) ticks(100);
  EXPECT_EQ(px(kLeft, yOf(50)), kRed);
  EXPECT_EQ(px(kLeft + 3, yOf(50)), kRed);
  EXPECT_EQ(px(kLeft + 4, yOf(50)), kWhite) << "one sample a second";
  EXPECT_EQ(countColumn(kLeft - 1, kTop, kBottom, kBlack), kBottom - kTop + 1) << "value axis";
}

// Samples keep their period however seldom the loop passes: with a pass
// every 30 ms a one-second interval still gives ten samples in ten seconds
// (a count that restarted at 0 would lose up to a pass a sample).
TEST_F(GraphTest, SamplesKeepTheirPeriodWhenPassesAreFarApart) {
  open({{Graph(GraphSpec{})}});
  plc_reg[kPen0] = 50;
  plc_reg[kTrig] = 1;
  ticks(1);  // the first sample
  for (int i = 0; i < 333; ++i) ticks(3);  // 9.99 s
  EXPECT_EQ(px(kLeft + 9, yOf(50)), kRed);
  EXPECT_EQ(px(kLeft + 10, yOf(50)), kWhite) << "not before its time";
  ticks(3);
  EXPECT_EQ(px(kLeft + 10, yOf(50)), kRed) << "the tenth second's sample";
}

TEST_F(GraphTest, KeyRowBelowTheChartFromEightySevenPixels) {
  GraphSpec low, high;
  low.r = {100, 50, 599, 136};    // bottom - top = 86: the keys overlay the chart
  high.r = {100, 200, 599, 287};  // 87: the chart ends 45 pixels higher
  for (GraphSpec* s : {&low, &high}) {
    s->ext = true;
    s->flags = 0x08;
    s->extFlags = 0x04 | 0x08;
  }
  open({{Graph(low), Graph(high)}});
  // ">>" is the rightmost key (disabled while live: a plain grey key).
  EXPECT_EQ(px(560, 60), kKeyFace) << "overlaid key from the graph's top";
  EXPECT_EQ(px(560, 210), kWhite) << "chart, no key";
  EXPECT_EQ(px(560, 250), kKeyFace) << "key row at the bottom";
  EXPECT_EQ(px(105, 287 - 45 - 5 - 1), kBlack) << "the chart's bottom axis above the key row";
  EXPECT_EQ(px(150, 287 - 45 - 5 - 1), kBlack);
  EXPECT_EQ(px(150, 136 - 5 - 1), kBlack) << "the low graph keeps its full height";
}

TEST_F(GraphTest, StoppedControllerLeavesAnUnconnectedGap) {
  open({{Graph(GraphSpec{})}});
  plc_reg[kPen0] = 20;
  plc_reg[kTrig] = 1;
  ticks(1);
  ticks(100);
  SysReg(5) = 0;
  ticks(300);
  EXPECT_EQ(px(kLeft + 2, yOf(20)), kWhite) << "no samples while stopped";
  SysReg(5) = 2;
  plc_reg[kPen0] = 80;
  ticks(1);
  const int gap = kLeft + 2;
  const int dots = countColumn(gap, kTop, kBottom - 1, kBlack);
  EXPECT_GT(dots, 100);
  EXPECT_LT(dots, 200) << "dotted";
  EXPECT_EQ(px(gap + 1, yOf(80)), kRed);
  EXPECT_EQ(countColumn(gap + 1, kTop, kBottom - 1, kRed), 1) << "not connected to the sample before the gap";
  EXPECT_EQ(countColumn(gap, kTop, kBottom - 1, kRed), 0);
}

TEST_F(GraphTest, TriggerRiseClearsTheChart) {
  open({{Graph(GraphSpec{})}});
  plc_reg[kPen0] = 20;
  plc_reg[kTrig] = 1;
  ticks(1);
  ticks(100);
  ticks(100);
  EXPECT_EQ(px(kLeft + 2, yOf(20)), kRed);
  plc_reg[kTrig] = 0;
  ticks(100);
  plc_reg[kPen0] = 60;
  plc_reg[kTrig] = 1;
  ticks(1);
  EXPECT_EQ(px(kLeft, yOf(60)), kRed);
  EXPECT_EQ(px(kLeft + 2, yOf(20)), kWhite) << "the old samples are gone";
  EXPECT_EQ(px(kLeft, yOf(20)), kWhite);
}

TEST_F(GraphTest, SamplesOfOnePassOnAFullChartScrollByTheirNumber) {
  GraphSpec s;
  s.flags = 0x04;  // scroll
  s.interval = 0;  // a sample at every update
  s.points = 400;
  open({{Graph(s)}});
  plc_reg[kPen0] = 10;
  plc_reg[kTrig] = 1;
  for (int i = 0; i < 400; ++i) pass();
  // Five more samples before the next paint, the newest one higher.
  for (int v : {20, 30, 40, 50, 60}) {
    plc_reg[kPen0] = static_cast<uint16_t>(v);
    doTbl[0].Signal(doTbl[0].definition, doTbl[0].record, OBJ_SIG_UPDATE, 0);
  }
  plc_reg[kPen0] = 70;
  pass();
  EXPECT_EQ(px(kRight, yOf(70)), kRed) << "the newest sample in the last column";
  EXPECT_EQ(px(kRight - 1, yOf(60)), kRed);
  EXPECT_EQ(px(kRight - 6, yOf(10)), kRed);
  EXPECT_EQ(countColumn(kRight + 1, kTop, kBottom - 1, kRed), 0) << "nothing right of the plot";
  // A series over more than a chart width shows as the same chart drawn
  // afresh from the ring, wherever the memory's ring of columns starts.
  for (int i = 0; i < 500; ++i) {
    plc_reg[kPen0] = static_cast<uint16_t>(i * 37 % 100);
    pass();
  }
  auto chart = [&] {
    std::vector<uint16_t> v;
    for (int y = kTop; y < kBottom; ++y)
      for (int x = kLeft + 1; x <= kRight; ++x) v.push_back(px(x, y));
    return v;
  };
  const std::vector<uint16_t> scrolled = chart();
  SysReg(5) = 0;  // no more samples
  doTbl[0].Signal(doTbl[0].definition, doTbl[0].record, OBJ_SIG_UPDATE, 1);
  doTbl[0].Paint(doTbl[0].definition, doTbl[0].record, OBJ_PART_DYNAMIC);
  EXPECT_TRUE(scrolled == chart());
  EXPECT_EQ(px(kRight, yOf(499 * 37 % 100)), kRed) << "the newest sample last";
}

TEST_F(GraphTest, PageChangeKeepsTheSamplesAndAddsOneGap) {
  GraphSpec a, b;
  a.flags = b.flags = 0x08 | 0x02;  // battery-backed, resume
  b.pens = {Pen{kBlue, 1, kPen1, 16}};
  open({{Graph(a)}, {Graph(b)}});
  plc_reg[kPen0] = 20;
  plc_reg[kPen1] = 70;
  plc_reg[kTrig] = 1;
  ticks(1);
  ticks(100);
  SysReg(1) = 2;
  pass(2);
  ticks(1);
  // Opened with its trigger on and the resume flag: no fresh start, so the
  // gap of its first restore comes first.
  EXPECT_EQ(px(kLeft + 1, yOf(70)), kBlue) << "the second page's graph has a ring of its own";
  SysReg(1) = 1;
  pass(2);
  ticks(1);
  EXPECT_EQ(px(kLeft, yOf(20)), kRed);
  EXPECT_EQ(px(kLeft + 1, yOf(20)), kRed);
  EXPECT_EQ(countColumn(kLeft + 1, kTop, kBottom - 1, kBlue), 0) << "not the other graph's samples";
  EXPECT_GT(countColumn(kLeft + 2, kTop, kBottom - 1, kBlack), 100) << "one gap";
  EXPECT_EQ(px(kLeft + 3, yOf(20)), kRed) << "sampling goes on after the gap";
}

TEST_F(GraphTest, RestartShowsOldSamplesThenAGapAndABadHeadAnEmptyRing) {
  GraphSpec s;
  s.flags = 0x08;
  open({{Graph(s)}});
  plc_reg[kPen0] = 30;
  plc_reg[kTrig] = 1;
  ticks(1);
  ticks(100);
  plc_reg[kTrig] = 0;  // the trend is kept, not restarted
  const uint32_t at = graph()->bbrOffset;
  ASSERT_GE(at, 128u);
  auto restart = [&] {
    PGM_Destroy(0);
    PGM_Create(1);
    PGM_state = PGM_INIT;  // as at start-up: the battery-backed area is kept
    pass(2);
    ASSERT_EQ(PGM_state, PGM_RUNNING);
  };
  restart();
  EXPECT_EQ(px(kLeft, yOf(30)), kRed);
  EXPECT_EQ(px(kLeft + 1, yOf(30)), kRed);
  EXPECT_GT(countColumn(kLeft + 2, kTop, kBottom - 1, kBlack), 100) << "the restart's gap";
  EXPECT_EQ(graph()->bbrOffset, at) << "the same place after the load";

  // Heads that fail: both checks wrong; a check that holds on an index past
  // the ring.
  const std::vector<std::vector<uint8_t>> bad = {{3, 0, 4, 0, 9, 0, 3, 0, 4, 0, 9, 0},
                                                 {0x88, 0x13, 0, 0, 0x88, 0x13, 0x88, 0x13, 0, 0, 0x88, 0x13}};
  for (const auto& head : bad) {
    std::memcpy(&bbram[at], head.data(), head.size());
    restart();
    EXPECT_EQ(countColumn(kLeft + 1, kTop, kBottom - 1, kRed), 0) << "empty ring";
    EXPECT_EQ(countColumn(kLeft, kTop, kBottom - 1, kRed), 0);
    EXPECT_GT(countColumn(kLeft, kTop, kBottom - 1, kBlack), 100) << "only the gap at slot 0";
  }
}

TEST_F(GraphTest, DefinitionBounds) {
  // 65,535 points and six pen records: a 32-bit ring of 65,536 slots, four pens.
  GraphSpec s;
  s.points = 65535;
  s.flags = 0x08;  // too large for the battery-backed area: kept in the page only
  s.pens = {Pen{kRed, 1, kPen0}, Pen{kRed, 1, kPen0}, Pen{kRed, 1, kPen0},
            Pen{kBlue, 1, kPen1}, Pen{kBlack, 1, kPen1}, Pen{kBlack, 1, kPen1}};
  Def d = Graph(s);
  open({{d}});
  EXPECT_EQ(graph()->pens, 4);
  EXPECT_EQ(graph()->bbrOffset, 0u);
  plc_reg[kPen0] = 20;
  plc_reg[kPen1] = 60;
  plc_reg[kTrig] = 1;
  for (int i = 0; i < 3; ++i) ticks(100);
  EXPECT_EQ(px(kLeft + 2, yOf(20)), kRed);
  EXPECT_EQ(px(kLeft + 2, yOf(60)), kBlue) << "the fourth pen";
  EXPECT_EQ(countColumn(kLeft + 2, kTop, kBottom - 1, kBlack), 0) << "no fifth or sixth pen";
}

TEST_F(GraphTest, BlockModeDrawsFifteenValuesAPenEachUpdate) {
  GraphSpec s;
  s.flags = 0x01;
  s.points = 30;
  open({{Graph(s)}});
  for (int k = 0; k < 30; ++k) plc_reg[kPen0 + k] = static_cast<uint16_t>(k * 3);
  plc_reg[kTrig] = 1;
  ticks(1);
  ticks(1);
  ticks(1);
  // Value k at x = k x 388 / 29 + 105.
  for (int k : {5, 14, 15, 29}) EXPECT_EQ(px(k * 388 / 29 + kLeft - 1, yOf(k * 3)), kRed) << k;
  EXPECT_EQ(graph()->columns, graph()->plotW) << "drawn once, to the end";
}

TEST_F(GraphTest, OnePointAndOneDivisionDivideByNothing) {
  GraphSpec s;
  s.flags = 0x01;
  s.points = 1;
  s.vdiv = 1;
  s.attr = 0x11;
  s.label = 1;
  s.ext = true;
  s.extFlags = 0x02;
  s.right = 2;
  s.interval = regBit(kInterval);
  plc_reg[kInterval] = 3;
  open({{Graph(s)}}, {"L"});
  plc_reg[kTrig] = 1;
  ticks(1);
  EXPECT_EQ(graph()->columns, graph()->plotW) << "the one point drawn";
  GdiRect band = graph()->timeBand;
  band.left = static_cast<int16_t>(band.right - 120);
  EXPECT_TRUE(shows(band, 0, 0x12, "           3 Sec", kBlack)) << "the span of the whole chart";
}

TEST_F(GraphTest, SpanTextOfTenDivisions) {
  GraphSpec s;
  s.attr = 0x1 | 0x010;
  s.vdiv = 10;
  s.points = 300;
  s.ext = true;
  s.extFlags = 0x02;  // interval from a register; right text = the span
  s.interval = regBit(kInterval);
  s.right = 2;        // seconds
  plc_reg[kInterval] = 1;
  s.label = 1;  // the first string: the time-axis band is as high as its lines
  open({{Graph(s)}}, {"Label"});
  ASSERT_EQ(text(0), 1u);
  const GraphData* g = graph();
  GdiRect band = g->timeBand;
  band.left = static_cast<int16_t>(band.right - 120);
  EXPECT_TRUE(shows(band, 0, 0x12, "           297 Sec", kBlack));
  EXPECT_FALSE(shows(band, 0, 0x12, "           300 Sec", kBlack));
}

}  // namespace

namespace {

// The playback's date helpers against python3's calendar, 1970 to 2099.
TEST(TrendDates, AgreeWithTheCalendar) {
  std::string out;
  const char* program = R"(import calendar, datetime, random
random.seed(2718)
for i in range(400):
    a = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=random.randrange(0, 130 * 365 * 86400))
    b = a + datetime.timedelta(seconds=random.randrange(0, 800 * 86400)) if i % 3 else a - datetime.timedelta(days=random.randrange(1, 40))
    if b.year > 2099: b = a
    d = (b.date() - a.date()).days
    days = -1 if d < 0 else (d - 1 if d > 0 and a.hour > b.hour else d)
    print(a.year, a.month, a.day, a.hour, a.minute, a.second, b.year, b.month, b.day, b.hour, b.minute, b.second,
          calendar.timegm(a.timetuple()), days, calendar.monthrange(a.year, a.month)[1])
)";
  ASSERT_EQ(RunCommand({"python3", "-c", program}, &out), 0) << out;
  std::istringstream in(out);
  int rows = 0;
  long v[15];
  while (in >> v[0]) {
    for (int i = 1; i < 15; ++i) in >> v[i];
    const TrendDate d1{static_cast<uint16_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2])};
    const TrendTime t1{static_cast<uint8_t>(v[3]), static_cast<uint8_t>(v[4]), static_cast<uint8_t>(v[5])};
    const TrendDate d2{static_cast<uint16_t>(v[6]), static_cast<uint8_t>(v[7]), static_cast<uint8_t>(v[8])};
    const TrendTime t2{static_cast<uint8_t>(v[9]), static_cast<uint8_t>(v[10]), static_cast<uint8_t>(v[11])};
    SCOPED_TRACE(out.substr(0, 0) + std::to_string(v[0]) + "-" + std::to_string(v[1]) + "-" + std::to_string(v[2]));
    EXPECT_EQ(Conversion_to_UTC_Time_func(d1, t1), static_cast<uint32_t>(v[12]));
    EXPECT_EQ(DateDiff(d1, t1, d2, t2), v[13]);
    EXPECT_EQ(TrendDaysOfMonth(d1.month, d1.year), v[14]);
    ++rows;
  }
  EXPECT_EQ(rows, 400);
  EXPECT_EQ(DateDiff({2024, 13, 1}, {0, 0, 0}, {2025, 1, 1}, {0, 0, 0}), -1) << "month outside 1 to 12";
}

TEST(TrendDates, TimeDifferenceAndNames) {
  TrendTime out{};
  EXPECT_EQ(TimeDiff({2024, 3, 15}, {10, 30, 0}, {2024, 3, 15}, {10, 30, 0}, &out), -1) << "not later";
  EXPECT_EQ(TimeDiff({2024, 3, 15}, {10, 30, 40}, {2024, 3, 16}, {9, 10, 20}, &out), 23);
  EXPECT_EQ(out.hour, 22);
  EXPECT_EQ(out.minute, 39);
  EXPECT_EQ(out.second, 40);
  const struct {
    const char* in;
    const char* out;
  } names[] = {
      {"T\\$Y\\$M$D$h.csv", "T\\24\\031510.csv"},
      {"$Y\\$Y$M$D.csv", "24\\240315.csv"},
      {"N$1u3-$m$s", "N000-0509"},
      {"$x$$W", "$x$11"},
  };
  for (const auto& n : names) {
    char path[512];
    std::snprintf(path, sizeof path, "%s", n.in);
    ConvertMetaTrend(path, {2024, 3, 15}, {10, 5, 9});
    EXPECT_STREQ(path, n.out) << n.in;
  }
}

}  // namespace
