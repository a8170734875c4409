// The modem engine's debug log: filtering by mask and mode, the buffer, and
// the daily file written through the debug log's own mailbox area.
#include <string>

#include "data/scan_services.h"
#include "media_fixture.h"

namespace {

constexpr uint32_t MASK_WORD = 500;
// \DEBUG\dlog_270305.log as the card's file system keeps new names.
constexpr const char* kLog = "/mnt/USB0/DEBUG/DLOG_270305.LOG";
constexpr uint32_t MASK_ADDR = 1024 + 16 * MASK_WORD;

class DebugLog : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    DbgLog = DbgLogCfg{MASK_ADDR, 0, 1};
    plc_reg[MASK_WORD] = 0xFFFF;
    SysReg(5) = 2;
    SysReg(47) = 5;     // 5 March 2027
    SysReg(48) = 3;
    SysReg(49) = 2027;
  }
  void TearDown() override {
    DLOG_Reset();
    MediaTest::TearDown();
  }
  // Scans with the writer and main-loop passes until the buffer is written.
  void flush() {
    for (int i = 0; i < 60 && DLOG_Buffered(); ++i) {
      DLOG_Update();
      pass();
    }
    for (int i = 0; i < 10; ++i) {  // close
      DLOG_Update();
      pass();
    }
  }
};

TEST_F(DebugLog, MaskModeAndRoomDecideWhatIsStored) {
  plc_reg[MASK_WORD] = 0x0004;
  EXPECT_EQ(DBG_WriteLog(0x0001, "modem reset"), DBGLOG_MASKED);
  EXPECT_EQ(DLOG_Buffered(), 0u);
  EXPECT_EQ(DBG_WriteLog(0x0004, "modem reset"), DBGLOG_STORED);
  EXPECT_EQ(DLOG_Buffered(), 13u);
  EXPECT_EQ(DBG_WriteLog(0x0004, ""), DBGLOG_FULL);
  SysReg(5) = 1;
  EXPECT_EQ(DBG_WriteLog(0x0004, "x"), DBGLOG_DISABLED);
  SysReg(5) = 2;
  DbgLog.enable = 0;
  EXPECT_EQ(DBG_WriteLog(0x0004, "x"), DBGLOG_DISABLED);

  DLOG_Reset();
  DbgLog.enable = 1;
  const std::string big(20479, 'a');
  EXPECT_EQ(DBG_WriteLog(0x0004, big.c_str()), DBGLOG_FULL);
  EXPECT_EQ(DBG_WriteLog(0x0004, std::string(20478, 'a').c_str()), DBGLOG_FULL);  // length + 2 reaches the size
  EXPECT_EQ(DBG_WriteLog(0x0004, std::string(20477, 'a').c_str()), DBGLOG_STORED);
}

TEST_F(DebugLog, LinesReachTheDailyFileWhichIsCreatedThenAppended) {
  ASSERT_EQ(DBG_WriteLog(1, "AT+CSQ"), 0);
  ASSERT_EQ(DBG_WriteLog(1, "OK"), 0);
  flush();
  ASSERT_TRUE(root_.exists(kLog)) << "made on the second open";
  EXPECT_EQ(root_.readText(kLog), "AT+CSQ\r\nOK\r\n");
  EXPECT_EQ(DLOG_Buffered(), 0u);
  ASSERT_EQ(DBG_WriteLog(1, "next"), 0);
  flush();
  EXPECT_EQ(root_.readText(kLog), "AT+CSQ\r\nOK\r\nnext\r\n");
  // The status register follows the mask register.
  EXPECT_TRUE(plc_reg[MASK_WORD + 1] == 0 || plc_reg[MASK_WORD + 1] == 0xFFFF);
}

TEST_F(DebugLog, ClearingTheMaskDropsTheTextAndClosesTheFile) {
  ASSERT_EQ(DBG_WriteLog(1, "one"), 0);
  // Run the writer until the day's file is open.
  for (int i = 0; i < 40 && !root_.exists(kLog); ++i) {
    DLOG_Update();
    pass();
  }
  ASSERT_TRUE(root_.exists(kLog));
  ASSERT_EQ(DBG_WriteLog(1, "dropped"), 0);
  plc_reg[MASK_WORD] = 0;
  for (int i = 0; i < 10; ++i) {
    DLOG_Update();
    pass();
  }
  EXPECT_EQ(DLOG_Buffered(), 0u);
  const std::string text = root_.readText(kLog);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  // The file is closed: it can be removed and logging starts a new one.
  plc_reg[MASK_WORD] = 0xFFFF;
  ASSERT_EQ(::unlink(root_.host(kLog).c_str()), 0);
  ASSERT_EQ(DBG_WriteLog(1, "again"), 0);
  flush();
  EXPECT_EQ(root_.readText(kLog), "again\r\n");
}


// A card pulled in the middle of a write keeps the start of the text in
// flight (part of a line, or a line and part of the next): once the card is
// back that start is taken off, so the text is in the file once and whole.
// A file that ends in text of another kind keeps every byte.
TEST_F(DebugLog, TextAPullLeftInPartIsWrittenOnceAndWhole) {
  ASSERT_EQ(DBG_WriteLog(1, "first"), 0);
  flush();
  ASSERT_EQ(root_.readText(kLog), "first\r\n");
  const std::string text = "AT+CSQ\r\nOK\r\n";
  const struct {
    std::string left;  // what the card kept past the file's whole lines
    bool ours;         // it is the start of the text in flight
  } cases[] = {{"AT+", true}, {"AT+CSQ\r\nO", true}, {"A", true}, {"PC note", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    const std::string before = root_.readText(kLog);
    ASSERT_EQ(DBG_WriteLog(1, "AT+CSQ"), 0);
    ASSERT_EQ(DBG_WriteLog(1, "OK"), 0);
    pullCard();
    for (int i = 0; i < 20; ++i) {
      DLOG_Update();
      pass();
    }
    ASSERT_EQ(DLOG_Buffered(), text.size()) << "the text waits for the card";
    root_.writeText(kLog, before + c.left);
    insertCard();
    flush();
    ASSERT_EQ(DLOG_Buffered(), 0u);
    EXPECT_EQ(root_.readText(kLog), before + (c.ours ? "" : c.left) + text);
  }
}

}  // namespace
