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
  // The tests' agent library in the simulated device's /usr/lib.
  void installAgent() {
    ::mkdir(root_.host("/usr").c_str(), 0755);
    ::mkdir(root_.host("/usr/lib").c_str(), 0755);
    std::ifstream in(PANEL_BINARY_DIR "/snmp/libt5snmp.so", std::ios::binary);
    std::ofstream out(root_.host("/usr/lib/libt5snmp.so"), std::ios::binary);
    out << in.rdbuf();
  }
  // A net-snmp tool against the agent; its state stays under the device root.
  int snmp(const std::string& tool, const std::vector<std::string>& args, std::string* out,
           const std::string& community = "public") {
    std::vector<std::string> argv = {"env", "SNMP_PERSISTENT_DIR=" + root_.host("/sim"), tool, "-Ln", "-v2c",
                                     "-c", community, "-t", "1", "-r", "2"};
    for (const std::string& a : args)
      if (a[0] == '-') argv.push_back(a);
    argv.push_back("udp:127.0.0.1:16161");
    for (const std::string& a : args)
      if (a[0] != '-') argv.push_back(a);
    return RunCommand(argv, out);
  }
};

// A library that is missing, is no library, or needs a symbol nothing
// defines does not load: the loader's own reason is printed, unloading
// afterwards does nothing, and the process goes on (a lazily bound library
// would end it at the agent's first call).
TEST_F(SnmpTest, ALibraryThatCannotLoadIsRefusedWithTheLoadersReason) {
  ::mkdir(root_.host("/usr").c_str(), 0755);
  ::mkdir(root_.host("/usr/lib").c_str(), 0755);
  const struct {
    const char* what;
    const char* from;  // copied to /usr/lib/libt5snmp.so; null: none there
    const char* reason;
  } cases[] = {
      {"missing", nullptr, "No such file or directory"},
      {"no library", "text", "invalid ELF header"},
      {"unresolved", PANEL_BINARY_DIR "/snmp/libt5snmp_unresolved.so",
       "undefined symbol: t5snmp_function_nobody_defines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string lib = root_.host("/usr/lib/libt5snmp.so");
    ::unlink(lib.c_str());
    if (c.from && std::string(c.from) == "text") {
      root_.writeText("/usr/lib/libt5snmp.so", std::string(200, 'x'));
    } else if (c.from) {
      std::ifstream in(c.from, std::ios::binary);
      ASSERT_TRUE(in.good());
      std::ofstream out(lib, std::ios::binary);
      out << in.rdbuf();
    }
    PLAT_LogResetState();
    testing::internal::CaptureStderr();
    EXPECT_EQ(T5RT_LoadSnmp(1, "/tmp"), 0);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[iec] Loading T5snmp lib failed:"), std::string::npos) << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << out;
    EXPECT_EQ(T5RT_UnloadSnmp(), 1);
  }
  char text[64];
  EXPECT_EQ(T5RT_SnmpCallback(1, 1, text), 0);  // not the instance given at load
  EXPECT_EQ(T5RT_SnmpCallback(0, 2, text), 1);
  EXPECT_STREQ(text, "0");
  EXPECT_EQ(T5RT_SnmpCallback(0, 6, text), 1);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(T5RT_SnmpCallback(0, 8, text), 0);
}

// The texts of each item as the device writes them, whose long has 32 bits:
// a value past 2^31 reads negative on every build, and the state follows
// the status flags.
TEST_F(SnmpTest, ValuesAreTheDevicesTexts) {
  t5img::App app;
  app.name = "ABCDEFGHIJKLMNO";
  start(app);
  uint8_t* st = T5Db_Table(pDB, T5TB_STATUS);
  UTIL_PutDword(st + T5ST_MAXDURATION, 4294967295u);
  UTIL_PutDword(st + T5ST_TRIGGER, 999);
  UTIL_PutDword(st + T5ST_OVERFLOW, 0xFFFFFFFFu);
  UTIL_PutDword(st + T5ST_APPID, 0x89ABCDEFu);
  T5RT_SetDB(pDB);
  char text[64];
  const std::pair<int, const char*> items[] = {
      {3, "4294967"}, {4, "0"}, {5, "-1"}, {6, "ABCDEFGHIJKLMNO"}, {7, "-1985229329"},
  };
  for (const auto& [item, want] : items) {
    ASSERT_EQ(T5RT_SnmpCallback(0, item, text), 1) << item;
    EXPECT_STREQ(text, want) << item;
  }
  const std::pair<uint16_t, const char*> states[] = {
      {T5FLAG_RUN, "1"}, {T5FLAG_ERROR, "2"}, {T5FLAG_STEP | T5FLAG_ONECYCLE, "3"}, {0, "4"}, {T5FLAG_BUILD, "4"},
  };
  for (const auto& [flags, want] : states) {
    UTIL_PutWord(st + T5ST_FLAGS, flags);
    ASSERT_EQ(T5RT_SnmpCallback(0, 2, text), 1);
    EXPECT_STREQ(text, want) << flags;
  }
}

TEST_F(SnmpTest, AgentAnswersTheRuntimeValues) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  installAgent();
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

// The agent's edges as net-snmp's own tools see them: a walk gives the
// seven items in order and ends with them; an object past the last item or
// an instance other than .0 is not there; a set through the read-only
// community is refused, of the item's type or another, and changes nothing;
// another community gets no answer; a burst of
// requests is answered whole.
TEST_F(SnmpTest, AgentEdgesSeenByTheTools) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  installAgent();
  t5img::App app;
  app.name = "Edge";
  start(app);
  uint8_t* st = T5Db_Table(pDB, T5TB_STATUS);
  UTIL_PutDword(st + T5ST_APPID, 0x12345678);
  for (uint32_t field : {T5ST_MAXDURATION, T5ST_TRIGGER, T5ST_OVERFLOW}) UTIL_PutDword(st + field, 0);
  T5RT_SetDB(pDB);
  ASSERT_EQ(T5RT_LoadSnmp(9, root_.host("/sim").c_str()), 1);
  const std::string base = ".1.3.6.1.3.5000.1";
  std::string out;
  ASSERT_EQ(snmp("snmpwalk", {"-Oqn", base}, &out), 0) << out;
  std::string expected;
  const char* values[] = {"1", "1", "0", "0", "0", "Edge", "305419896"};
  for (int item = 1; item <= 7; ++item)
    expected += base + "." + std::to_string(item) + ".0 \"" + values[item - 1] + "\"\n";
  EXPECT_EQ(out, expected);

  // Get-next from a partial name, between items, and from the last item.
  ASSERT_EQ(snmp("snmpgetnext", {"-Oqn", base, base + ".3", base + ".3.0", base + ".6.5"}, &out), 0) << out;
  EXPECT_EQ(out, base + ".1.0 \"1\"\n" + base + ".3.0 \"0\"\n" + base + ".4.0 \"0\"\n" + base +
                     ".7.0 \"305419896\"\n");
  ASSERT_EQ(snmp("snmpgetnext", {"-Oqn", base + ".7.0"}, &out), 0) << out;
  EXPECT_EQ(out.rfind(base, 0), std::string::npos) << "past the last item: " << out;

  ASSERT_EQ(snmp("snmpget", {"-Oqn", base + ".8.0", base + ".1.1", base + ".0.0", base + ".2"}, &out), 0) << out;
  EXPECT_EQ(out, base + ".8.0 No Such Object available on this agent at this OID\n" + base +
                     ".1.1 No Such Instance currently exists at this OID\n" + base +
                     ".0.0 No Such Object available on this agent at this OID\n" + base +
                     ".2 No Such Instance currently exists at this OID\n");

  for (const auto& value : {std::vector<std::string>{"s", "x"}, std::vector<std::string>{"i", "5"}}) {
    EXPECT_NE(snmp("snmpset", {base + ".6.0", value[0], value[1]}, &out), 0) << out;
    EXPECT_NE(out.find("Reason: noAccess"), std::string::npos) << out;
  }
  ASSERT_EQ(snmp("snmpget", {"-Oqv", base + ".6.0"}, &out), 0) << out;
  EXPECT_EQ(out, "\"Edge\"\n");

  EXPECT_NE(snmp("snmpget", {"-Oqv", base + ".1.0"}, &out, "private"), 0) << out;
  EXPECT_NE(out.find("Timeout"), std::string::npos) << out;

  // All seven in one bulk request, then 40 clients at once, each answered.
  ASSERT_EQ(snmp("snmpbulkget", {"-Cr7", "-Oqv", base}, &out), 0) << out;
  EXPECT_EQ(out, "\"1\"\n\"1\"\n\"0\"\n\"0\"\n\"0\"\n\"Edge\"\n\"305419896\"\n");
  const std::string one = "env SNMP_PERSISTENT_DIR=" + root_.host("/sim") +
                          " snmpget -Ln -v2c -c public -t 2 -r 3 -Oqv udp:127.0.0.1:16161 " + base + ".7.0";
  ASSERT_EQ(RunCommand({"sh", "-c", "for i in $(seq 40); do " + one + " & done; wait"}, &out), 0) << out;
  std::string all;
  for (int k = 0; k < 40; ++k) all += "\"305419896\"\n";
  EXPECT_EQ(out, all);
  EXPECT_EQ(T5RT_UnloadSnmp(), 1);
}

}  // namespace
