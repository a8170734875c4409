// Trend history read from the card for browser pages: files the python model
// writes in the trend objects' layout, frame means of both frame plans
// against the model, unusable terms, and faults of the mailbox.
#include "tests/webhmi/trend_fixture.h"

namespace {

// One written set of samples and one query over it. The times are whole seconds, and each row's
// query range lies inside its sample range. With sampleTime 0 the frame size acts as a number of
// frames: the first row cuts 600 s into 10 frames of a minute. The rows that do have a sample time
// use a frame size four times as large, 12 over 3 and 14400 over 3600. skipDay names a day as
// year, month and day without separators.
struct Case {
  const char* what;
  int pens, rate;
  int64_t first, last;  // samples written
  int64_t start, end;   // query range
  int frameSize, sampleTime;
  std::string archive = "", skipDay = "";
};

// Each row is written to an emptied card, queried, and compared item by item with what the model
// computes from the same parameters. The second row leaves a remainder: 10:05:07 to 10:14:30 is
// 563 s, and 13 frames of 43 s cover only 559 of them.
TEST_F(TrendTest, FrameMeansOfBothPlansMatchTheModel) {
  const Case cases[] = {
      {"one pen, an hour's file, a minute a frame", 1, 2, Utc(2024, 5, 17, 10, 0, 0), Utc(2024, 5, 17, 10, 59, 59),
       Utc(2024, 5, 17, 10, 5, 0), Utc(2024, 5, 17, 10, 15, 0), 10, 0},
      {"four pens, frames with a residual", 4, 2, Utc(2024, 5, 17, 10, 0, 0), Utc(2024, 5, 17, 10, 30, 0),
       Utc(2024, 5, 17, 10, 5, 7), Utc(2024, 5, 17, 10, 14, 30), 13, 0},
      {"two pens, frames of sample times", 2, 2, Utc(2024, 5, 17, 10, 0, 0), Utc(2024, 5, 17, 10, 20, 0),
       Utc(2024, 5, 17, 10, 5, 0), Utc(2024, 5, 17, 10, 12, 0), 12, 3},
      {"hourly files of two days across midnight", 1, 2, Utc(2024, 5, 17, 23, 55, 0), Utc(2024, 5, 18, 0, 6, 0),
       Utc(2024, 5, 17, 23, 57, 0), Utc(2024, 5, 18, 0, 4, 0), 7, 0},
      {"daily files across midnight", 3, 3, Utc(2024, 5, 17, 22, 0, 0), Utc(2024, 5, 18, 2, 0, 0),
       Utc(2024, 5, 17, 23, 1, 0), Utc(2024, 5, 18, 1, 0, 0), 9, 0, "TRENDS\\"},
      {"November into December, a sample an hour", 2, 4, Utc(2024, 11, 29, 0, 0, 0), Utc(2024, 12, 2, 23, 0, 0),
       Utc(2024, 11, 30, 6, 0, 0), Utc(2024, 12, 1, 18, 0, 0), 14400, 3600},
      {"a day without a file", 1, 4, Utc(2024, 5, 16, 0, 0, 0), Utc(2024, 5, 18, 23, 0, 0),
       Utc(2024, 5, 16, 12, 0, 0), Utc(2024, 5, 18, 12, 0, 0), 6, 0, "", "20240517"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files of an earlier row would otherwise add samples to this one, since several rows share a
    // day and a folder.
    std::filesystem::remove_all(card());
    std::filesystem::create_directories(card());
    write(c.pens, c.rate, c.first, c.last, c.archive, c.skipDay);
    // An hour past the last sample keeps the cut of the range at the present out of these rows;
    // the next test covers it.
    const int64_t now = c.last + 3600;
    setNow(now);
    TrendItems want = expected(c.pens, c.rate, c.start, c.end, now, c.frameSize, c.sampleTime, c.archive);
    // If the model gave nothing, an empty answer would match it and the row would prove nothing.
    ASSERT_FALSE(want.empty());
    // The table writes a missing sample time as 0, which trendTerms takes as -1, while the model
    // takes the 0 itself.
    std::string json =
        query(trendTerms(c.pens, c.start, c.end, c.rate, c.frameSize, c.sampleTime ? c.sampleTime : -1, c.archive));
    EXPECT_EQ(ParseItems(json), want) << json;
    // The third element of an item is its time, which must stay inside the range asked for, both
    // ends included.
    for (const TrendItem& i : want) {
      EXPECT_GE(i[2], c.start);
      EXPECT_LE(i[2], c.end);
    }
  }
}

TEST_F(TrendTest, TheEndIsCutToNowAndAStartAfterNowAnswersNothing) {
  const int64_t t0 = Utc(2024, 5, 17, 10, 0, 0);
  write(1, 2, t0, t0 + 1800);
  // The clock stands at 600 s while the card holds samples up to 1800 s, so only the clock can end
  // the range early.
  setNow(t0 + 600);
  // Samples after now exist on the card (a clock set back): they do not count.
  EXPECT_EQ(ParseItems(query(trendTerms(1, t0 + 300, t0 + 1500, 2, 5))),
            expected(1, 2, t0 + 300, t0 + 1500, t0 + 600, 5, 0));
  // Checks the model itself: asking up to 1500 s must equal asking up to 600 s. The cut comes
  // before the frames are laid out, so five frames share 300 s at 60 s each, not 1200 s at 240 s
  // each.
  EXPECT_EQ(expected(1, 2, t0 + 300, t0 + 1500, t0 + 600, 5, 0), expected(1, 2, t0 + 300, t0 + 600, t0 + 600, 5, 0));
  EXPECT_EQ(query(trendTerms(1, t0 + 700, t0 + 900, 2, 5)), "{\"result\":[]}");
}

TEST_F(TrendTest, UnusableTermsAnswerNoItems) {
  const int64_t t0 = Utc(2024, 5, 17, 10, 0, 0);
  write(1, 2, t0, t0 + 600, "A\\");
  setNow(t0 + 3600);
  // Every call builds a fresh set of terms and edits that copy, so one bad term never carries over
  // into the next case.
  auto with = [&](const std::function<void(Terms&)>& edit) {
    Terms t = trendTerms(1, t0 + 60, t0 + 300, 2, 4, -1, "A\\");
    edit(t);
    return t;
  };
  // Replaces the last part of every term with this name. A name that is not there changes nothing,
  // so it must match what trendTerms produces.
  auto set = [](Terms& t, const std::string& name, const std::string& after) {
    for (auto& term : t)
      if (std::get<0>(term) == name) std::get<2>(term) = after;
  };
  // The control for the table below: as the unedited terms do give items, an empty answer there
  // comes from the edit alone.
  ASSERT_NE(query(with([](Terms&) {})), "{\"result\":[]}") << "the terms as they stand give items";
  // The edits by position rely on the order trendTerms builds: a pen term at index 2, the time
  // stamp at 3 and the frame size last. The sample time of 5 goes in just before that frame size
  // of 4, which it exceeds.
  const std::pair<const char*, std::function<void(Terms&)>> bad[] = {
      {"pen count 0", [&](Terms& t) { set(t, "PenCount[]", "0"); }},
      {"pen count 5", [&](Terms& t) { set(t, "PenCount[]", "5"); }},
      {"a pen term missing", [](Terms& t) { t.erase(t.begin() + 2); }},
      {"time stamp with another before-part", [](Terms& t) { std::get<1>(t[3]) = "v"; }},
      {"time stamp without a range", [&](Terms& t) { set(t, "timestamp[]", "1715940000"); }},
      {"sample rate 5", [&](Terms& t) { set(t, "SampleRate[]", "5"); }},
      {"frame size 0", [&](Terms& t) { set(t, "FrameSize[]", "0"); }},
      {"frame size negative", [&](Terms& t) { set(t, "FrameSize[]", "-3"); }},
      {"sample time beyond the frame size", [](Terms& t) { t.insert(t.end() - 1, {"SampleTime[]", "v", "5"}); }},
      {"archive climbing out", [&](Terms& t) { set(t, "Archivename[]", "..\\..\\etc\\"); }},
      {"archive naming a drive", [&](Terms& t) { set(t, "Archivename[]", "B:\\A\\"); }},
      {"archive too long", [&](Terms& t) { set(t, "Archivename[]", std::string(600, 'a')); }},
      {"frame size missing", [](Terms& t) { t.pop_back(); }},
      {"end before start", [&](Terms& t) {
         set(t, "timestamp[]", "t=" + std::to_string(t0 + 300) + "000<" + std::to_string(t0 + 60) + "000_");
       }},
  };
  for (const auto& [what, edit] : bad) {
    SCOPED_TRACE(what);
    EXPECT_EQ(query(with(edit)), "{\"result\":[]}");
  }
  // A leading separator is skipped, as the trend writer skips it.
  Terms lead = with([&](Terms& t) { set(t, "Archivename[]", "\\A\\"); });
  EXPECT_EQ(ParseItems(query(lead)), expected(1, 2, t0 + 60, t0 + 300, t0 + 3600, 4, 0, "A\\"));
}

TEST_F(TrendTest, MailboxFaultsSkipOrRetryAFileAndTheWalkAlwaysEnds) {
  const int64_t t0 = Utc(2024, 5, 17, 10, 50, 0);
  write(1, 2, t0, t0 + 1200);  // files of 10:00 and 11:00
  setNow(t0 + 3600);
  // The range runs from 10:51 to 11:05, across both files. Its 840 s in 30 frames make 28 s a
  // frame, so a frame holding the first sample of 11:00 can begin at most 28 s earlier; the 30 s
  // allowed further down covers that.
  const int64_t start = t0 + 60, end = t0 + 900;
  const TrendItems whole = expected(1, 2, start, end, t0 + 3600, 30, 0);
  const Terms terms = trendTerms(1, start, end, 2, 30);
  ASSERT_EQ(ParseItems(query(terms)), whole);

  // Faults on a number of the first requests of one kind, then the media side answers.
  auto firstOf = [](uint8_t subOp, int times, std::function<bool(DpramClientArea&)> act) {
    // The count sits behind a shared pointer so that copies of the returned function use up the
    // same one. The kind of request is compared first, so requests of other kinds do not count.
    auto left = std::make_shared<int>(times);
    return [=](DpramClientArea& a) { return a.subOp == subOp && (*left)-- > 0 && act(a); };
  };
  // Faults that pass. A fault returns true when it has dealt with the request itself, even by
  // leaving it unanswered, and false to let the media side serve it. Each must leave the answer
  // complete, with no frame lost.
  struct Retry {
    const char* what;
    Fault fault;
  } retries[] = {
      {"pending a while", firstOf(DPRAM_SUB_OPEN, 30, [](DpramClientArea&) { return true; })},
      {"transient open results 1-7", [n = std::make_shared<int>(1)](DpramClientArea& a) {
         if (a.subOp != DPRAM_SUB_OPEN || *n > 7) return false;
         answer(a, (*n)++);
         return true;
       }},
      {"open answered -3", firstOf(DPRAM_SUB_OPEN, 3, [](DpramClientArea& a) { return answer(a, -3), true; })},
      {"read answered 2", firstOf(DPRAM_SUB_READ, 2, [](DpramClientArea& a) { return answer(a, 2), true; })},
      {"media status while the open waits", [n = std::make_shared<int>(0)](DpramClientArea& a) {
         if (a.subOp != DPRAM_SUB_OPEN) return false;
         SysReg(175) = ++*n < 20 ? 5 : 0;
         return *n < 20;
       }},
  };
  for (const Retry& r : retries) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(ParseItems(query(terms, r.fault)), whole);
    // The last row sets this register, and a query that ended early would leave it at 5 for
    // whatever runs next.
    SysReg(175) = 0;
  }

  // 66 at the first open: the 10:00 file is skipped, the 11:00 one is read.
  TrendItems got = ParseItems(query(terms, firstOf(DPRAM_SUB_OPEN, 1, [](DpramClientArea& a) { return answer(a, 66), true; })));
  ASSERT_FALSE(got.empty());
  // The first frame holds the 11:00 file's first sample (it may begin a little before).
  EXPECT_GT(got.front()[2], Utc(2024, 5, 17, 11, 0, 0) - 30);
  EXPECT_LT(got.size(), whole.size());
  // The last frame lies wholly in the 11:00 file, so it must be the same as in the undisturbed
  // answer.
  EXPECT_EQ(got.back(), whole.back());
  // A fatal read result ends that file as a missing one does.
  got = ParseItems(query(terms, firstOf(DPRAM_SUB_READ, 1, [](DpramClientArea& a) { return answer(a, 92), true; })));
  EXPECT_EQ(got.back(), whole.back());
  EXPECT_LT(got.size(), whole.size());

  // An area that stays occupied: every open of every file gives up, nothing is held.
  Dpram_AreaPost(dpram.dravoTrendRead, DPRAM_SUB_STATUS, 0);
  // The area already holds a posted request, and the fault keeps it from ever being answered. The
  // query must still come back, with an empty result.
  EXPECT_EQ(query(terms, [](DpramClientArea&) { return true; }), "{\"result\":[]}");
  // Answers the request posted above, so that the next query finds the area free.
  answer(dpram.dravoTrendRead, 0);

  // A stop request ends the walk at the next chunk.
  got = ParseItems(query(terms, {}, [](int step) {
    // Step 40 comes while the walk is still under way, so the answer holds fewer items than the
    // whole.
    if (step == 40) DravoServerState = DRAVO_STATE_STOP_REQUESTED;
  }));
  EXPECT_LT(got.size(), whole.size());
}

// The hour is on a twelve-hour clock: 12 AM is hour 0, 12 PM stays 12, and 11 PM becomes 23. Each
// bad text breaks one thing, such as hour 13 or 00, minute 61 or a letter in the year, and gives 0
// instead of a time near it.
TEST_F(TrendTest, LineTimesOutsideTheirFieldsReadAsZero) {
  EXPECT_EQ(dravo_convert_logtime_utc("17-05-2024,12:00:00 AM"), Utc(2024, 5, 17, 0, 0, 0));
  EXPECT_EQ(dravo_convert_logtime_utc("17-05-2024,12:30:00 PM"), Utc(2024, 5, 17, 12, 30, 0));
  EXPECT_EQ(dravo_convert_logtime_utc("29-02-2024,11:59:59 PM"), Utc(2024, 2, 29, 23, 59, 59));
  for (const char* bad : {"00-05-2024,10:00:00 AM", "17-13-2024,10:00:00 AM", "17-05-2024,13:00:00 AM",
                          "17-05-2024,00:00:00 AM", "17-05-2024,10:61:00 AM", "17-05-2024,10:00:00 XM",
                          "17-05-20x4,10:00:00 AM", "17-05-2024"})
    EXPECT_EQ(dravo_convert_logtime_utc(bad), 0u) << bad;
}

}  // namespace

namespace {

// The test's own thread plays the control thread here. As long as it does not call pass, the
// worker's card request stays open, which gives a fixed point at which to try other requests.
TEST_F(TrendTest, ReadsAndFilesAreServedWhileAQueryWaitsForTheCard) {
  Put(root_, "/mnt/USB0/Dravo/wwwroot/a.txt", std::string("page"));
  const int64_t t0 = Utc(2024, 5, 17, 10, 0, 0);
  write(1, 2, t0, t0 + 600);
  setNow(t0 + 3600);
  Session s = createSession();
  DravoServerState = DRAVO_STATE_RUNNING;
  dravo_engine_start_deferred_query_filter_threads();
  // The form body is percent-encoded by hand: %5B%5D is the [] after a name, %3A the colon after
  // the before-part and %3C the < between start and end. The appended 000 turns seconds into
  // milliseconds.
  std::string body = "type%5B%5D=v%3A1&PenCount%5B%5D=v%3A1&pen%5B%5D=v%3Ap&timestamp%5B%5D=n%3At%3D" +
                     std::to_string(t0 + 60) + "000%3C" + std::to_string(t0 + 300) +
                     "000_&SampleRate%5B%5D=v%3A2&FrameSize%5B%5D=v%3A4";
  DravoConnection* c = open();
  feed(c, postText("queryfilter", body, authorization() + s.next()));
  // The worker walks; nobody serves the mailbox yet.
  for (int i = 0; i < 2000 && Dpram_Idle(dpram.dravoTrendRead.toggle); ++i) PLAT_SleepHostNs(1000000);
  // Without a request pending here, the checks that follow would not show that anything is served
  // during the wait.
  ASSERT_FALSE(Dpram_Idle(dpram.dravoTrendRead.toggle)) << "the query waits for the card";
  EXPECT_EQ(BodyOf(request("GET /a.txt HTTP/1.0\r\n" + authorization() + "\r\n")), "page");
  EXPECT_EQ(Member(post("read", addresses({"R_1_0_INT16"}), &s), "result").substr(0, 12), "[{\"value\":nu");
  // The query's connection has nothing to send yet, so both answers above overtook it.
  EXPECT_EQ(dravo_comm_queued(c), 0);
  // Now the control thread serves the card: the query's answer arrives.
  for (int i = 0; i < 100000 && dravo_comm_queued(c) == 0; ++i) {
    // Each pass lets the control side serve the mailbox, and the short sleep gives the worker time
    // to post its next request. The loop is bounded, so a query that never ends fails the
    // comparison below instead of hanging the test.
    pass();
    PLAT_SleepHostNs(200000);
  }
  std::string answer = BodyOf(sent(c));
  EXPECT_EQ(ParseItems(answer), expected(1, 2, t0 + 60, t0 + 300, t0 + 3600, 4, 0)) << answer;
}

}  // namespace
