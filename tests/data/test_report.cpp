// Reports: triggered pages of text lines with register fields, written to a
// file on the card or printed on a serial port (a pseudo-terminal here).
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "comm/ocb.h"
#include "comm/talk.h"
#include "core/base/bytes.h"
#include "core/tables/nvram.h"
#include "data/scan_services.h"
#include "devices/char_timer.h"
#include "devices/sci.h"
#include "devices/vcomm.h"
#include "media_fixture.h"
#include "platform/platform.h"
#include "support/fake_port.h"
#include "support/report_table.h"
#include "support/tables.h"

namespace {

constexpr uint32_t kTriggerWord = 700, kStatusWord = 702, kValueWord = 710;
constexpr uint32_t addr(uint32_t word, int bit = 0) { return 1024 + 16 * word + static_cast<uint32_t>(bit); }
using reports::CENTRE;
using reports::RIGHT;
using reports::ZEROS;

// The table's records, with this file's registers as their defaults.
struct Field : reports::Field {
  Field() { reg = addr(kValueWord); }
};
struct Report : reports::Report {
  Report() {
    trigger = addr(kTriggerWord, 0);
    status = addr(kStatusWord);
  }
};

std::vector<uint8_t> Build(const std::vector<Report>& reports) {
  return reports::Table(std::vector<reports::Report>(reports.begin(), reports.end()));
}

class ReportTest : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    pass(8);
  }
  static void install(const std::vector<Report>& reports) {
    const std::vector<uint8_t> body = Build(reports);
    std::memcpy(report_table + NV_HDR, body.data(), body.size());
    NvHdr_Set(report_table, tables::RefCrc16(body), static_cast<uint32_t>(body.size()));
    REPORT_Start();
  }
  void cycle(int n = 1) {
    for (int k = 0; k < n; ++k) {
      REPORT_Scanner();
      pass();
    }
  }
  // Triggers report bit b and runs until its status reads 19.
  std::vector<uint16_t> print(int bit = 0, int most = 400) {
    plc_reg[kStatusWord] = 0;
    plc_reg[kTriggerWord] |= static_cast<uint16_t>(1u << bit);
    std::vector<uint16_t> seen;
    for (int k = 0; k < most; ++k) {
      cycle();
      if (seen.empty() || seen.back() != plc_reg[kStatusWord]) seen.push_back(plc_reg[kStatusWord]);
      if (plc_reg[kStatusWord] == 19) break;
    }
    return seen;
  }
  std::string report() const { return root_.readText("/mnt/USB0/REPORTS/R.TXT"); }
};

TEST_F(ReportTest, APageLeavesEmptyLinesForMissingRecordsUnlessAskedNotTo) {
  Report r;
  r.page = 3;
  r.lines = {{0, "first"}, {2, "third"}};
  install({r});
  EXPECT_EQ(print().back(), 19);
  EXPECT_EQ(report(), "first\r\rthird\r");
  EXPECT_EQ(plc_reg[kTriggerWord], 0) << "the trigger is cleared once the report starts";
  r.flags = 0x01;
  install({r});
  print();
  EXPECT_EQ(report(), "first\rthird\r") << "the file is replaced";
}

// A page that cannot be written (a full card, a failed write) shows the
// file's answer in the status register and leaves the report it replaces
// whole; once writing goes through, the new page replaces it, each line once.
TEST_F(ReportTest, APageThatCannotBeWrittenKeepsTheOldReport) {
  Report r;
  r.page = 3;
  r.lines = {{0, "one"}, {1, "two"}, {2, "three"}};
  install({r});
  mkdirs("/mnt/USB0/REPORTS");
  const struct {
    int kind, nth;
    uint16_t shown;
  } faults[] = {{PLAT_FAULT_DISK_FULL, 1, CF_WRITE_FAILED}, {PLAT_FAULT_WRITE, 2, CF_FILE_OPEN},
                {PLAT_FAULT_WRITE, 3, CF_FILE_OPEN}, {PLAT_FAULT_RENAME, 1, CF_WRITE_FAILED}};
  for (const auto& f : faults) {
    SCOPED_TRACE(testing::Message() << "fault " << f.kind);
    root_.writeText("/mnt/USB0/REPORTS/R.TXT", "old page\r");
    PLAT_FaultSet(f.kind, f.nth);
    plc_reg[kStatusWord] = 0;
    plc_reg[kTriggerWord] = 1;
    std::vector<uint16_t> seen;
    for (int k = 0; k < 60; ++k) {
      cycle();
      seen.push_back(plc_reg[kStatusWord]);
      const std::string now = report();
      ASSERT_TRUE(now == "old page\r" || now == "one\rtwo\rthree\r")
          << "scan " << k << ": " << now;
    }
    PLAT_FaultClear();
    EXPECT_NE(std::find(seen.begin(), seen.end(), f.shown), seen.end()) << "the failure is shown";
    if (f.kind != PLAT_FAULT_WRITE) {
      EXPECT_EQ(std::find(seen.begin(), seen.end(), 19), seen.end()) << "the page is not done";
    }
    if (f.kind == PLAT_FAULT_RENAME) {
      // A page whose close failed stays unfinished until the mode goes idle.
      EXPECT_EQ(report(), "old page\r");
      REPORT_Stop();
      REPORT_Start();
      continue;
    }
    for (int k = 0; k < 200 && plc_reg[kStatusWord] != 19; ++k) cycle();
    EXPECT_EQ(plc_reg[kStatusWord], 19);
    EXPECT_EQ(report(), "one\rtwo\rthree\r");
    EXPECT_FALSE(root_.exists("/mnt/USB0/REPORTS/R.TXT~"));
  }
}

// An appended page whose write fails is not written twice: the lines before
// the failure stay, a line cut part-way (a file-size limit stops the write
// in its middle) is taken back, and the retry goes on from the failed line,
// also when it was the page's last.
TEST_F(ReportTest, AnAppendedPageThatFailsPartWayHoldsEachLineOnce) {
  Report r;
  r.page = 3;
  r.flags = 0x80;
  r.lines = {{0, "one"}, {1, "two"}, {2, "three"}};
  install({r});
  mkdirs("/mnt/USB0/REPORTS");
  const std::string old = "old page\r";
  const struct {
    int nth;        // the write that fails, or 0
    size_t limit;   // the file size at which a write stops, or 0
  } cases[] = {{2, 0}, {3, 0}, {0, old.size() + 6}, {0, old.size() + 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "write " << c.nth << " fails, limit " << c.limit);
    root_.writeText("/mnt/USB0/REPORTS/R.TXT", old);
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    void (*xfsz)(int) = SIG_DFL;
    if (c.nth) PLAT_FaultSet(PLAT_FAULT_WRITE, c.nth);
    if (c.limit) {
      xfsz = std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit cut = was;
      cut.rlim_cur = c.limit;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
    }
    plc_reg[kStatusWord] = 0;
    plc_reg[kTriggerWord] = 1;
    std::vector<uint16_t> seen;
    for (int k = 0; k < 60; ++k) {
      cycle();
      if (seen.empty() || seen.back() != plc_reg[kStatusWord]) seen.push_back(plc_reg[kStatusWord]);
    }
    PLAT_FaultClear();
    if (c.limit) {
      ::setrlimit(RLIMIT_FSIZE, &was);
      std::signal(SIGXFSZ, xfsz);
    }
    EXPECT_NE(std::find_if(seen.begin(), seen.end(), [](uint16_t s) { return s > 19; }), seen.end())
        << "the failure is shown";
    for (int k = 0; k < 200 && plc_reg[kStatusWord] != 19; ++k) cycle();
    EXPECT_EQ(plc_reg[kStatusWord], 19);
    EXPECT_EQ(report(), old + "one\rtwo\rthree\r");
  }
}

TEST_F(ReportTest, NumbersAreJustifiedInTheirWidth) {
  plc_reg[kValueWord] = 42;
  struct Case {
    uint8_t kind;
    const char* line;
  } cases[] = {{0, "[42   ]"}, {RIGHT, "[   42]"}, {CENTRE, "[  42 ]"}, {ZEROS, "[00042]"}};
  for (const Case& c : cases) {
    Report r;
    r.lines = {{0, std::string("[\x01]")}};
    Field f;
    f.kind = c.kind;
    r.fields = {f};
    install({r});
    print();
    EXPECT_EQ(report(), std::string(c.line) + "\r") << int(c.kind);
  }
}

TEST_F(ReportTest, TextFieldsShowControlBytesAsBlanksAndLinesStopAt131Characters) {
  for (int i = 0; i < 16; ++i) plc_reg[kValueWord + i] = static_cast<uint16_t>((2 * i + 1) | (2 * i + 2) << 8);
  std::memcpy(&plc_reg[kValueWord + 16], "AB", 2);
  Report r;
  r.lines = {{0, std::string("<\x01>")}, {1, std::string(120, '-') + "\x01" + "tail"}};
  r.page = 2;
  Field text;
  text.kind = 1;
  text.width = 34;
  r.fields = {text, text};
  install({r});
  print();
  const std::string page = report();
  EXPECT_EQ(page.substr(0, 37), "<" + std::string(32, ' ') + "AB>\r") << "bytes 1-31 blank, 32 is a blank";
  const size_t second = page.find('\r') + 1;
  EXPECT_EQ(page.size() - second, 132u) << "131 characters and the CR";
  EXPECT_EQ(page.substr(second + 120, 11), std::string(11, ' '));
}

// A real field whose decimals do not fit any text shows plus signs, cut to a
// number's 32 characters, and nothing is written past the formatter's buffer.
TEST_F(ReportTest, ARealFieldTooWideForItsTextShowsPlusSigns) {
  const float v = 1.5f;
  std::memcpy(&plc_reg[kValueWord], &v, 4);
  Report r;
  r.lines = {{0, std::string("\x01")}};
  Field f;
  f.format = 4;
  f.bits = 32;
  f.width = 70;
  f.decimals = 60;
  f.max = 0x7F7FFFFF;     // the largest float
  f.min = 0xFF7FFFFF;
  r.fields = {f};
  install({r});
  print();
  EXPECT_EQ(report(), std::string(32, '+') + std::string(32, ' ') + "\r") << "left-justified, at most 32 blanks";
}

TEST_F(ReportTest, TwoReportsTriggeredTogetherPrintOneAfterTheOther) {
  Report a, b;
  a.lines = {{0, "A"}};
  b.lines = {{0, "B"}};
  b.trigger = addr(kTriggerWord, 1);
  a.flags = b.flags = 0x80;  // both append to the same file
  install({a, b});
  plc_reg[kTriggerWord] = 3;
  for (int k = 0; k < 200 && report().size() < 4; ++k) cycle();
  cycle(10);
  EXPECT_EQ(report(), "A\rB\r");
  EXPECT_EQ(plc_reg[kTriggerWord], 0);
  plc_reg[kTriggerWord] = 1;
  print();
  EXPECT_EQ(report(), "A\rB\rA\r") << "appended";
}

TEST_F(ReportTest, LinesEndWithCrLfWhenAskedAlsoWhenEmpty) {
  Report r;
  r.page = 3;
  r.ending = 1;
  r.lines = {{1, "mid"}};
  install({r});
  print();
  EXPECT_EQ(report(), "\r\nmid\r\n\r\n");
}

TEST_F(ReportTest, PagesEndAfterLine240) {
  for (uint16_t page : {uint16_t{241}, uint16_t{300}}) {
    Report r;
    r.page = page;
    r.flags = 0x01;
    r.lines = {{0, "top"}, {240, "last"}};
    install({r});
    const std::vector<uint16_t> seen = print(0, 1200);
    EXPECT_EQ(seen.back(), 19) << page;
    EXPECT_EQ(report(), "top\rlast\r");
  }
}

TEST_F(ReportTest, AnInvalidOutputShowsTenAndABusyPortElevenOnEveryScan) {
  Report bad;
  bad.output = 5;
  bad.lines = {{0, "x"}};
  install({bad});
  plc_reg[kTriggerWord] = 1;
  for (int k = 0; k < 3; ++k) {
    plc_reg[kStatusWord] = 0;
    cycle();
    EXPECT_EQ(plc_reg[kStatusWord], 10);
  }
  REPORT_ResetState();
  FakePort port(1);  // a serial port whose override another owner holds
  ASSERT_EQ(Talk_Override(1), 1);
  Report serial;
  serial.output = 1;
  serial.lines = {{0, "x"}};
  install({serial});
  plc_reg[kTriggerWord] = 1;
  for (int k = 0; k < 3; ++k) {
    plc_reg[kStatusWord] = 0;
    cycle();
    EXPECT_EQ(plc_reg[kStatusWord], 11);
  }
  Talk_Release(1);
  cycle(5);
  EXPECT_EQ(plc_reg[kStatusWord], 19);
  EXPECT_EQ(std::string(port.tx.begin(), port.tx.end()), "x\r");
}

TEST_F(ReportTest, ASerialPageIsReadFromThePseudoTerminalAndThePortGivenBack) {
  RCT_Init();
  const int master = OpenPtyAt(root_.host("/dev/ttySP3"));
  ASSERT_GE(master, 0);
  ASSERT_EQ(SCI0_Init(0), 1);
  ASSERT_EQ(Vcomm_Drv[0].Open(0, dorix_mode), 1);
  plc_reg[kValueWord] = 7;
  Report r;
  r.output = 0;
  r.page = 3;  // the third line is left out: the printer has read the page when the port goes back
  r.flags = 0x01;
  r.ending = 1;
  r.pause = 5;
  r.settings[0] = 4;
  r.lines = {{0, "Batch"}, {1, std::string("Count \x01")}};
  Field f;
  f.kind = RIGHT;
  f.width = 3;
  r.fields = {f};
  install({r});
  plc_reg[kTriggerWord] = 1;
  std::string got;
  for (int k = 0; k < 400 && plc_reg[kStatusWord] != 19; ++k) {
    cycle();
    advanceCounts(20);  // 2 ms a scan: the 5 ms line pause runs out
    char buf[64];
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  for (int k = 0; k < 100 && got.size() < 18; ++k) {
    char buf[64];
    pollfd p{master, POLLIN, 20};
    if (poll(&p, 1, 20) > 0) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
  }
  EXPECT_EQ(got, "Batch\r\nCount   7\r\n");
  EXPECT_EQ(plc_reg[kStatusWord], 19);
  EXPECT_EQ(Talk_Override(0), 1) << "the override was given back";
  Talk_Release(0);
  EXPECT_EQ(std::memcmp(Vcomm_Drv[0].settings, dorix_mode, 6), 0) << "standard settings again";
  close(master);
}

TEST_F(ReportTest, ATableWhoseRecordsLeaveItIsNotUsed) {
  Report r;
  r.lines = {{0, std::string("v=\x01")}};
  r.fields = {Field{}};
  std::vector<uint8_t> body = Build({r});
  body.resize(body.size() - 8);  // the field record is cut
  std::memcpy(report_table + NV_HDR, body.data(), body.size());
  NvHdr_Set(report_table, tables::RefCrc16(body), static_cast<uint32_t>(body.size()));
  REPORT_Start();
  plc_reg[kTriggerWord] = 1;
  plc_reg[kStatusWord] = 0xAAAA;
  cycle(20);
  EXPECT_EQ(plc_reg[kStatusWord], 0xAAAA);
  EXPECT_EQ(plc_reg[kTriggerWord], 1);
  EXPECT_FALSE(root_.exists("/mnt/USB0/REPORTS"));
}

}  // namespace
