// SNMP plug-in: loading without the library, and the tests' agent library
// (net-snmp) read by snmpget.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/base/bytes.h"
#include "iec/iec_fixture.h"
#include "iec/target/t5_snmp.h"
#include "support/netns.h"
#include "support/run_cmd.h"
#include "platform/plat_log.h"

namespace {

class SnmpTest : public IecTest {
 protected:
  void TearDown() override {
    T5RT_UnloadSnmp();
    T5RT_SetDB(nullptr);
    IecTest::TearDown();
  }
};

TEST_F(SnmpTest, WithoutTheLibraryNothingLoads) {
  PLAT_LogResetState();
  testing::internal::CaptureStderr();
  EXPECT_EQ(T5RT_LoadSnmp(1, "/tmp"), 0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[iec] Loading T5snmp lib failed:"), std::string::npos) << out;
  EXPECT_EQ(T5RT_UnloadSnmp(), 1);
  char text[64];
  EXPECT_EQ(T5RT_SnmpCallback(1, 1, text), 0);  // not the instance given at load
  EXPECT_EQ(T5RT_SnmpCallback(0, 2, text), 1);
  EXPECT_STREQ(text, "0");
  EXPECT_EQ(T5RT_SnmpCallback(0, 6, text), 1);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(T5RT_SnmpCallback(0, 8, text), 0);
}

TEST_F(SnmpTest, AgentAnswersTheRuntimeValues) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  ::mkdir(root_.host("/usr").c_str(), 0755);
  ::mkdir(root_.host("/usr/lib").c_str(), 0755);
  {
    std::ifstream in(PANEL_BINARY_DIR "/snmp/libt5snmp.so", std::ios::binary);
    std::ofstream out(root_.host("/usr/lib/libt5snmp.so"), std::ios::binary);
    out << in.rdbuf();
  }
  t5img::App app;
  app.name = "Pump";
  start(app);
  uint8_t* st = T5Db_Table(pDB, T5TB_STATUS);
  UTIL_PutDword(st + T5ST_MAXDURATION, 2500);
  UTIL_PutDword(st + T5ST_TRIGGER, 100000);
  UTIL_PutDword(st + T5ST_OVERFLOW, 3);
  T5RT_SetDB(pDB);
  ASSERT_EQ(T5RT_LoadSnmp(4, root_.host("/sim").c_str()), 1);
  // The client keeps its state under the device root, never on the machine;
  // its own notes (a state folder it made) stay out of the values read.
  std::string sim = root_.host("/sim");
  std::vector<std::string> argv = {"env", "SNMP_PERSISTENT_DIR=" + sim, "snmpget", "-Ln", "-v2c", "-c", "public", "-Oqv", "-t", "1", "-r", "5",
                                   "udp:127.0.0.1:16161"};
  for (int item = 1; item <= 6; ++item) argv.push_back(".1.3.6.1.3.5000.1." + std::to_string(item) + ".0");
  std::string out;
  ASSERT_EQ(RunCommand(argv, &out), 0) << out;
  EXPECT_EQ(out, "\"1\"\n\"1\"\n\"2\"\n\"100\"\n\"3\"\n\"Pump\"\n");
  EXPECT_EQ(T5RT_UnloadSnmp(), 1);
}

}  // namespace
