// VM log, unresolved names and the runtime log file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "iec/t5_log.h"
#include "iec_fixture.h"
#include "platform/platform.h"

namespace {

class LogTest : public IecTest {
 protected:
  void SetUp() override {
    IecTest::SetUp();
    start(t5img::App{});
  }
};

TEST_F(LogTest, SixteenEventsKeptInOrder) {
  uint16_t code, arg;
  uint32_t arg32;
  EXPECT_EQ(T5VMLog_Pop(pDB, &code, &arg, &arg32), 0);
  for (uint16_t i = 1; i <= 17; ++i) T5VMLog_Push(pDB, i, static_cast<uint16_t>(100 + i), 1000u + i);
  EXPECT_TRUE(T5Db_Flags(pDB) & T5FLAG_HASLOG);
  for (uint16_t i = 1; i <= 16; ++i) {
    ASSERT_EQ(T5VMLog_Pop(pDB, &code, &arg, &arg32), 1);
    EXPECT_EQ(code, i);
    EXPECT_EQ(arg, 100 + i);
    EXPECT_EQ(arg32, 1000u + i);
    EXPECT_EQ((T5Db_Flags(pDB) & T5FLAG_HASLOG) != 0, i < 16);
  }
  EXPECT_EQ(T5VMLog_Pop(pDB, &code, &arg, &arg32), 0) << "the 17th event was lost";
  EXPECT_EQ(code, 0);
  T5VMLog_Push(nullptr, 1, 0, 0);
}

TEST_F(LogTest, UnresolvedNames) {
  T5VMLog_RegisterUnresolved(pDB, "SHORT");
  T5VMLog_RegisterUnresolved(pDB, "ABCDEFGHIJKLMNOPQ");   // 17 characters
  T5VMLog_RegisterUnresolved(pDB, "ABCDEFGHIJKLMNO");     // 15: kept whole
  EXPECT_STREQ(T5VMLog_GetUnresolved(pDB, 0), "SHORT");
  EXPECT_STREQ(T5VMLog_GetUnresolved(pDB, 1), "ABCDEFGHIJKLM..");
  EXPECT_STREQ(T5VMLog_GetUnresolved(pDB, 2), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(T5VMLog_GetUnresolved(pDB, 3), nullptr);
  for (int i = 0; i < 20; ++i) T5VMLog_RegisterUnresolved(pDB, "X");
  EXPECT_NE(T5VMLog_GetUnresolved(pDB, 15), nullptr);
  EXPECT_EQ(T5VMLog_GetUnresolved(pDB, 16), nullptr);
}

TEST_F(LogTest, SystemQueue) {
  uint16_t code = 9;
  EXPECT_EQ(T5VMLog_PopSys(&code), 0);
  for (uint16_t i = 1; i <= 17; ++i) T5VMLog_PushSys(i);
  for (uint16_t i = 1; i <= 16; ++i) {
    ASSERT_EQ(T5VMLog_PopSys(&code), 1);
    EXPECT_EQ(code, i);
  }
  EXPECT_EQ(T5VMLog_PopSys(&code), 0);
}

// Lines reach "t5.log" through the writer thread; a close writes what is queued.
TEST_F(LogTest, RuntimeLogFile) {
  ASSERT_EQ(T5LOG_Open(T5LOG_FILE | T5LOG_TRACES), 1);
  EXPECT_EQ(T5LOG_Open(T5LOG_FILE), 0);
  T5LOG_Trace("first trace");
  T5LOG_Err("not enabled");
  T5LOG_Warn("careful");
  T5LOG_Close();
  std::string text = root_.readText("/t5.log");
  EXPECT_NE(text.find("[T5TRACE] first trace"), std::string::npos) << text;
  EXPECT_NE(text.find("[T5WARNING] careful"), std::string::npos) << text;
  EXPECT_EQ(text.find("not enabled"), std::string::npos);
  T5LOG_Trace("after close");
  EXPECT_EQ(root_.readText("/t5.log"), text);
}

// A file that has reached its limit (0xFFB0 bytes) is kept as "t5.old.log"
// (a former one replaced) before the next line goes into a new "t5.log"; a
// file one byte short takes the line at its end.
TEST_F(LogTest, RuntimeLogFileTurnsOverAtItsLimit) {
  for (size_t size : {size_t{0xFFB0}, size_t{0xFFAF}}) {
    SCOPED_TRACE(size);
    const std::string full(size, 'x');
    root_.writeText("/t5.log", full);
    root_.writeText("/t5.old.log", "older\n");
    ASSERT_EQ(T5LOG_Open(T5LOG_FILE | T5LOG_TRACES), 1);
    T5LOG_Trace("fresh");
    T5LOG_Close();
    std::string now = root_.readText("/t5.log");
    if (size == 0xFFB0) {
      EXPECT_EQ(root_.readText("/t5.old.log"), full);
      EXPECT_EQ(now.find('x'), std::string::npos);
    } else {
      EXPECT_EQ(root_.readText("/t5.old.log"), "older\n");
      ASSERT_GT(now.size(), size);
      EXPECT_EQ(now.substr(0, size), full);
      now = now.substr(size);
    }
    EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 1) << now;
    EXPECT_NE(now.find("[T5TRACE] fresh\n"), std::string::npos) << now;
  }
}

// On a simulated root the system log is the file sim/syslog. Its writes go
// through the I/O fault hook: a line whose write fails is lost, the next one
// is written.
TEST_F(LogTest, SystemLogOfTheSimulatedRoot) {
  ASSERT_EQ(T5LOG_Open(T5LOG_SYSLOG | T5LOG_TRACES), 1);
  PLAT_FaultSet(PLAT_FAULT_WRITE, 1);
  T5LOG_Trace("lost line");
  T5LOG_Trace("kept line");
  T5LOG_Close();
  PLAT_FaultClear();
  std::string text = root_.readText("/sim/syslog");
  EXPECT_EQ(text.rfind("T5LOG: ", 0), 0u) << text;
  EXPECT_NE(text.find("[T5TRACE] kept line\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("lost line"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_FALSE(root_.exists("/t5.log"));
}

}  // namespace
