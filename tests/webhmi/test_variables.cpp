// Register addresses of browser pages against a python3 model of their
// grammar, the IEC form with an application loaded, reads and writes of every
// data type through the protocol, the change watch, and controller time in
// UTC against python's calendar.timegm.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/regs/sys_reg.h"
#include "iec/corvane.h"
#include "iec/corvane_bind.h"
#include "iec/t5_db.h"
#include "ladder/ladder.h"
#include "support/run_cmd.h"
#include "support/t5_image.h"
#include "tests/webhmi/proto_fixture.h"
#include "webhmi/binding/dravo_regs.h"
#include "webhmi/binding/dravo_vars.h"

namespace {

// The grammar as the controller reads it: fields split at "_" (empty ones
// skipped), numbers as C's strtol into a 32-bit long, the bit used only for
// integer and BOOL data types of SR, AI, AQ and R (then 1..16, 0 = none),
// the value within its area (for SR: the system part or the extended one).
constexpr const char* kModel = R"PY(
import re, sys
T = [("IG",1,256,1024),("QG",1,256,1280),("S",1,256,1536),("K",1,256,1792),("AIG",16,32,2048),
     ("AQG",16,32,2560),("SR",16,448,3072),("F",16,128,6144),("I",1,2048,8192),("Q",1,2048,10240),
     ("T",1,2048,12288),("M",1,2048,14336),("AI",16,512,0x4000),("AQ",16,512,0x6000),("R",16,50240,0x8000),
     ("ET",1,16384,0x10008000),("EM",1,16384,0x1001C000),("ESR",16,256,0x10030000)]
D = ["INT32","INT16","INT8","UINT32","UINT16","UINT8","FLOAT32","LREAL64","CHAR","BOOL","TIME"]
L = [32,16,8,32,16,8,32,64,8,1,48]
def strtol32(s):
    m = re.match(r"[ \t\n\v\f\r]*([+-]?)([0-9]*)", s)
    v = int(m.group(2)) if m.group(2) else 0
    if m.group(1) == "-": v = -v
    return max(-2**31, min(2**31 - 1, v))
def model(a):
    if len(a) >= 256: return "invalid"
    f = [x for x in a.split("_") if x][:5]
    if len(f) < 4: return "invalid"
    names = [t[0] for t in T]
    if f[0] not in names or f[3] not in D: return "invalid"
    ty = names.index(f[0]); n = strtol32(f[1]); b = strtol32(f[2]); dt = D.index(f[3]); size = L[dt]
    if f[3] == "CHAR":
        if len(f) < 5: return "invalid"
        size = strtol32(f[4])
        if size < 1 or size > 128: return "invalid"
    name, step, last, base = T[ty]
    if n < 1 or n > last: return "invalid"
    addr = base + step * (n - 1)
    if name == "SR" and n >= 193: addr = 0x10030000 + 16 * (n - 193)
    if b != 0 and name in ("SR", "AI", "AQ", "R") and (dt <= 5 or dt == 9):
        if b < 0 or b > 16: return "invalid"
        addr += b - 1
    end = base + step * last
    if name == "SR": end = 0x10031000 if n >= 193 else 6144
    if addr + (size * 8 if f[3] == "CHAR" else size) > end: return "invalid"
    return "%x %d %d" % (addr, dt, size)
cases = []
for name, step, last, base in T:
    for n in ["0", "1", str(last), str(last + 1), "-1", str(2**32 + 1)]:
        for b in ["0", "1", "16", "17", "-1", "300"]:
            for d in ["INT16", "BOOL", "UINT8", "CHAR_8", "TIME", "FLOAT32"]:
                cases.append("_".join([name, n, b, d]))
cases += ["R__1_0_INT16", "R_1_0", "R_1x_0_INT16", "R_+1_0_INT16", "R_ 7_0_INT16", "R_1_0_INT64", "r_1_0_INT16",
          "R_1_0_CHAR", "R_1_0_CHAR_0", "R_1_0_CHAR_128", "R_1_0_CHAR_129", "R_1_0_INT16_extra_more",
          "R_10_0_CHAR_8", "R_1_5_INT16", "IG_257_1_BOOL", "SR_193_1_UINT16", "ESR_1_1_UINT16", "R_1_" + "0" * 260 + "_INT16",
          "SR_1_00000000000000000000000000003_UINT16", "R_4294967297_0_INT16"]
for c in cases: print(c + "\t" + model(c))
)PY";

// Formats an address as the Python model prints it, register address in hex, data type and size,
// so that both sides compare as plain strings. A refused address gives the same word "invalid" as
// the model.
std::string Parsed(const std::string& address) {
  DravoVariableItem it{};
  if (!dravo_parse_parameterized_variable(address.c_str(), &it)) return "invalid";
  char out[64];
  std::snprintf(out, sizeof out, "%x %d %d", it.regAddress, it.dataType, it.size);
  return out;
}

class Variables : public ProtoTest {
 protected:
  void SetUp() override {
    ProtoTest::SetUp();
    s_ = createSession();
    sub_ = createSubscription(s_);
    post("publish", "longpoll=false", &s_);
  }
  std::string subscribe(const std::vector<std::string>& list) {
    return post("subscribedata", "subscriptionid=" + sub_ + "&" + addresses(list), &s_);
  }
  // The result is the text of a one-item JSON array; callers apply Member to it once more to pick
  // out value, status or error.
  std::string read(const std::string& a) { return Member(post("read", addresses({a}), &s_), "result"); }
  std::string write(const std::string& a, const std::string& v) {
    return Member(post("write", addresses({a}) + "&" + array("value", {v}), &s_), "result");
  }
  std::string publish() { return post("publish", "longpoll=false", &s_); }
  // Word index of R r in plc_reg, which starts at bit 1024: R1 is word (32768 - 1024) / 16 = 1984.
  // It returns a reference, so a test can change a register without a web write and let the server
  // discover it.
  static uint16_t& word(int r) { return plc_reg[(0x8000 - 1024) / 16 + r - 1]; }
  Session s_;
  std::string sub_;
};

TEST_F(Variables, RegisterFormMatchesThePythonModelOfItsGrammar) {
  std::string out;
  ASSERT_EQ(RunCommand({Python3(), "-c", kModel}, &out), 0) << out;
  std::istringstream lines(out);
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    std::string address = line.substr(0, tab);
    EXPECT_EQ(Parsed(address), line.substr(tab + 1)) << address;
    ++checked;
  }
  // The grid of 18 areas, 6 numbers, 6 bits and 6 data types gives 3888 lines; more than that must
  // have been compared, so an empty or cut-off output of the model cannot pass.
  EXPECT_GT(checked, 18 * 6 * 6 * 6);
  // The Part's examples.
  EXPECT_EQ(Parsed("R_1_0_INT16"), "8000 1 16");
  // Bits count from 1, so bit 5 adds 4 to R1's address 0x8000.
  EXPECT_EQ(Parsed("R_1_5_INT16"), "8004 1 16");
  EXPECT_EQ(Parsed("SR_193_1_UINT16"), Parsed("ESR_1_1_UINT16"));
  EXPECT_EQ(Parsed("T_5_1_BOOL"), "3004 9 1");  // bit 12,292
  // With this switch at 0 the T and M names lead to the extended areas: T5 becomes 0x10008000 + 4
  // instead of 0x3000 + 4. It is global, so it is set back to 1 below.
  RegTokLen_16b = 0;
  EXPECT_EQ(Parsed("T_5_1_BOOL"), "10008004 9 1");
  EXPECT_EQ(Parsed("M_1_0_BOOL"), "1001c000 9 1");
  RegTokLen_16b = 1;
}

TEST_F(Variables, EveryDataTypeReadsWritesAndRefusesAsTheControllerDoes) {
  // Bit 300 is refused for R, where bits run from 1 to 16, but accepted for Q, where the bit field
  // is not used. The last address would fail by its length alone, as 256 characters or more are
  // refused.
  EXPECT_EQ(subscribe({"R_1_0_INT16", "R_2_0_INT8", "R_3_0_UINT16", "R_4_0_INT32", "R_6_0_FLOAT32", "R_8_0_LREAL64",
                       "R_12_0_BOOL", "R_13_0_TIME", "R_16_0_CHAR_8", "SR_44_0_UINT16", "SR_1_0_UINT16",
                       "R_20_3_UINT8", "R_1_300_INT16", "Q_2_300_BOOL", std::string(300, 'R')}),
            "{\"result\":[{\"error\":0},{\"error\":0},{\"error\":0},{\"error\":0},{\"error\":0},{\"error\":0},"
            "{\"error\":0},{\"error\":0},{\"error\":0},{\"error\":0},{\"error\":0},{\"error\":0},"
            "{\"error\":301,\"errorstring\":\"Address not found\"},{\"error\":0},"
            "{\"error\":301,\"errorstring\":\"Address not found\"}]}");
  publish();
  struct Case {
    const char* address;
    const char* value;
    const char* answer;  // write item
    const char* read;    // "value" member after it
  };
  // Order matters: each address keeps the last value written, and the refusal table below expects
  // those leftovers, such as 12 in R1 and "AB" in R16. 281474976710655 is 2^48 - 1, the largest
  // value of the 48-bit TIME.
  const Case cases[] = {
      {"R_1_0_INT16", "-7", "{\"error\":0}", "-7"},
      {"R_1_0_INT16", "12abc", "{\"error\":0}", "12"},     // strtol stops at the first other character
      {"R_2_0_INT8", "-128", "{\"error\":0}", "-128"},
      {"R_3_0_UINT16", "-1", "{\"error\":0}", "65535"},
      {"R_4_0_INT32", "-2147483648", "{\"error\":0}", "-2147483648"},
      {"R_6_0_FLOAT32", "0.5", "{\"error\":0}", "0.5"},
      {"R_8_0_LREAL64", "1.25", "{\"error\":0}", "\"1.2500000000000000000\""},
      {"R_12_0_BOOL", "true", "{\"error\":0}", "true"},
      {"R_12_0_BOOL", "yes", "{\"error\":0}", "false"},
      {"R_12_0_BOOL", "1", "{\"error\":0}", "true"},
      {"R_13_0_TIME", "281474976710655", "{\"error\":0}", "281474976710655"},
      {"R_16_0_CHAR_8", "ABCDEFGH", "{\"error\":0}", "\"ABCDEFGH\""},
      {"R_16_0_CHAR_8", "AB", "{\"error\":0}", "\"AB\""},
      {"R_20_3_UINT8", "255", "{\"error\":0}", "255"},
      {"Q_2_300_BOOL", "1", "{\"error\":0}", "true"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write(c.address, c.value), std::string("[") + c.answer + "]") << c.address << " " << c.value;
    EXPECT_EQ(Member(read(c.address), "value"), c.read) << c.address << " " << c.value;
  }
  EXPECT_EQ(word(16), 'A' | 'B' << 8);
  // The "ABCDEFGH" case had left "CD" in this register, so a zero shows that a shorter text clears
  // the rest of its field.
  EXPECT_EQ(word(17), 0) << "padded with zeros";
  // The value is not shifted to the bit: 255 placed from bit 3 on would read 0x3FC here.
  EXPECT_EQ(plc_reg[(0x8000 - 1024) / 16 + 19], 255u) << "8 bits from the byte that holds bit 3 of R20";

  // Refusals keep the value and tell nobody; the status stays with the item.
  publish();
  // The last column is what a read must give after the write. R_99 was never subscribed, and
  // KeepAliveVar accepts the write but has no value to read.
  const Case refused[] = {
      // A number the width cannot hold, none at all.
      {"R_1_0_INT16", "70000", "{\"error\":10000,\"errorstring\":\"Error fetching callback not set\"}", "12"},
      {"R_1_0_INT16", "99999999999", "{\"error\":10000,\"errorstring\":\"Error fetching callback not set\"}", "12"},
      {"R_1_0_INT16", "", "{\"error\":10000,\"errorstring\":\"Error fetching callback not set\"}", "12"},
      {"R_6_0_FLOAT32", "1e39", "{\"error\":10000,\"errorstring\":\"Error fetching callback not set\"}", "0.5"},
      {"R_16_0_CHAR_8", "ABCDEFGHI", "{\"error\":304,\"errorstring\":\"Buffer overflow\"}", "\"AB\""},
      {"R_16_0_CHAR_8", "A\tB", "{\"error\":10000,\"errorstring\":\"Error fetching callback not set\"}", "\"AB\""},
      {"R_13_0_TIME", "-1", "{\"error\":10000,\"errorstring\":\"Error fetching callback not set\"}", "281474976710655"},
      {"R_13_0_TIME", "nan", "{\"error\":10000,\"errorstring\":\"Error fetching callback not set\"}", "281474976710655"},
      {"R_13_0_TIME", "281474976710656", "{\"error\":10000,\"errorstring\":\"Error fetching callback not set\"}",
       "281474976710655"},
      {"SR_44_0_UINT16", "5", "{\"error\":10000,\"errorstring\":\"Error fetching callback not set\"}", "0"},
      {"R_99_0_INT16", "5", "{\"error\":301,\"errorstring\":\"Address not found\"}", "null"},
      {"KeepAliveVar", "5", "{\"error\":0}", "null"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(write(c.address, c.value), std::string("[") + c.answer + "]") << c.address << " " << c.value;
    EXPECT_EQ(Member(read(c.address), "value"), c.read) << c.address;
  }
  EXPECT_EQ(publish(), "{\"result\":[],\"remaining\":0}") << "no refused value was notified";
  // The two refusals for this text differ, 304 for nine characters and then 10000 for the tab; the
  // status is that of the later one.
  EXPECT_EQ(Member(read("R_16_0_CHAR_8"), "status"), "10000");
  EXPECT_EQ(Member(read("KeepAliveVar"), "error"), "301");
  // The user screen register records its last web writer's value.
  EXPECT_EQ(write("SR_1_0_UINT16", "3"), "[{\"error\":0}]");
  EXPECT_EQ(SYS_lastLocalUser, 3);
}

// The watch looks at one variable per call, in subscription order and starting over after the
// last, so with three variables the third call after a visit returns to the same one. The steps
// below depend on that position: an added or removed call changes which value is found.
TEST_F(Variables, ReadsTakeOverChangesAndTheWatchNotifiesOneValuePerPass) {
  subscribe({"R_1_0_INT16", "R_2_0_INT16", "R_3_0_FLOAT32"});
  publish();
  word(1) = 11;
  setClock(2024, 5, 17, 10, 0, 30);
  EXPECT_EQ(read("R_1_0_INT16"), "[{\"value\":11,\"timestamp\":1715940030000,\"error\":0}]");
  dravo_automatic_update_variables();
  EXPECT_EQ(publish(), "{\"result\":[],\"remaining\":0}") << "the read took the change over";
  word(1) = 12;
  word(2) = 22;
  dravo_automatic_update_variables();  // R2 (R1 was looked at last)
  std::string p = publish();
  EXPECT_EQ(Member(p, "address"), "\"R_2_0_INT16\"");
  EXPECT_EQ(Member(p, "remaining"), "0");
  EXPECT_EQ(p.find("R_1_0_INT16"), std::string::npos) << "one value per pass";
  dravo_automatic_update_variables();  // R3
  dravo_automatic_update_variables();  // R1
  EXPECT_EQ(Member(publish(), "value"), "12");
  // A float that is not a number counts as changed on every look and is sent
  // as 0 with the status 0x803C0000.
  uint32_t nanBits = 0x7FC00000u;
  std::memcpy(&word(3), &nanBits, 4);
  // Two rounds, because a not-a-number never compares equal, even to itself, and so must be
  // reported again although its bits have not changed. The three calls in each round visit every
  // variable once.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) dravo_automatic_update_variables();
    p = publish();
    EXPECT_EQ(Member(p, "address"), "\"R_3_0_FLOAT32\"") << round;
    EXPECT_EQ(Member(p, "value"), "0");
    EXPECT_EQ(Member(p, "status"), std::to_string(static_cast<int32_t>(0x803C0000u)));
  }
}

// Eight batches of 512 fill the registry exactly, each under a subscription of its own in one
// session. R5000 is a valid register address, so its refusal comes from the full registry, and
// R4096 shows that an entry already there keeps working.
TEST_F(Variables, RegistryHoldsAtMost4096Addresses) {
  for (int first = 1; first <= 4096; first += 512) {
    std::vector<std::string> list;
    for (int r = first; r < first + 512; ++r) list.push_back("R_" + std::to_string(r) + "_0_INT16");
    std::string sub = createSubscription(s_);
    post("subscribedata", "subscriptionid=" + sub + "&" + addresses(list), &s_);
  }
  EXPECT_EQ(dravo_variable_count(), 4096);
  EXPECT_EQ(subscribe({"R_5000_0_INT16"}), "{\"result\":[{\"error\":301,\"errorstring\":\"Address not found\"}]}");
  EXPECT_EQ(Member(read("R_4096_0_INT16"), "error"), "0");
  EXPECT_EQ(Member(read("R_5000_0_INT16"), "error"), "301");
}

TEST_F(Variables, IecFormWithAnApplicationLoaded) {
  t5img::App a;
  a.init16 = {{1, 1234}};
  a.init32 = {{1, 70000}};
  a.init8 = {{1, 1}, {2, 'O'}, {3, 'K'}};
  a.strMax = {8};
  a.initStr = {{1, "pump"}};
  // The third field is the variable's index in the area of its type: Flag is byte 1 and Bytes
  // begins at byte 2, where init8 put 'O' and 'K'.
  a.map = {
      {"Flag", T5C_BOOL, 1},      {"Count", T5C_INT, 1},    {"Big", T5C_DINT, 1},     {"Precise", T5C_LREAL, 1},
      {"Name", T5C_STRING, 1, 0, 8}, {"Delay", T5C_TIME, 1}, {"Bytes", T5C_USINT, 2, 4}, {"Huge", T5C_LINT, 2},
  };
  ASSERT_EQ(t5img::StartApp(t5img::Image(a)), 0);
  Corvane_SetRuntime(1);
  EnumCorvaneVars();
  // The low part of these addresses is the variable's index, the high part tells its kind. For
  // Count.3 the bit number is added as 3 << 20, turning c4000001 into c4300001, and the type
  // becomes BOOL.
  EXPECT_EQ(Parsed("Count"), "c4000001 1 16");
  EXPECT_EQ(Parsed("Count.3"), "c4300001 9 1");
  EXPECT_EQ(Parsed("Flag"), "d8000001 9 1");
  EXPECT_EQ(Parsed("Bytes[0]@2"), "c0000002 8 2");
  EXPECT_EQ(Parsed("Name"), "d0000001 8 8");
  // TIME is 32 bits wide here, against 48 in the register form.
  EXPECT_EQ(Parsed("Delay"), "d4000001 10 32");
  // With an application loaded a leading @ selects the register form; the bare R_1_0_INT16 is
  // refused in the loop below.
  EXPECT_EQ(Parsed("@R_1_0_INT16"), "8000 1 16");
  // Count has 16 bits, numbered 0 to 15, so Count.16 is outside it; Huge is mapped, but as a LINT,
  // which is not accepted.
  for (const char* bad : {"R_1_0_INT16", "Count.16", "Huge", "Nothing", "Count@0", "Count@9"})
    EXPECT_EQ(Parsed(bad), "invalid") << bad;
  EXPECT_EQ(subscribe({"Count", "Count.3", "Big", "Name", "Bytes[0]@2", "@R_1_0_INT16", "Flag"}),
            "{\"result\":[{\"error\":0},{\"error\":0},{\"error\":0},{\"error\":0},{\"error\":0},{\"error\":0},"
            "{\"error\":0}]}");
  std::string r = post("read", addresses({"Count", "Count.3", "Big", "Name", "Bytes[0]@2", "Flag"}), &s_);
  // Count.3 is false because 1234 is binary 10011010010, with bit 3 clear.
  EXPECT_EQ(r, "{\"result\":[{\"value\":1234,\"timestamp\":1715940000000,\"error\":0},{\"value\":false,\"timestamp\":"
               "1715940000000,\"error\":0},{\"value\":70000,\"timestamp\":1715940000000,\"error\":0},{\"value\":"
               "\"pump\",\"timestamp\":1715940000000,\"error\":0},{\"value\":\"OK\",\"timestamp\":1715940000000,"
               "\"error\":0},{\"value\":true,\"timestamp\":1715940000000,\"error\":0}]}");
  EXPECT_EQ(write("Count", "-2"), "[{\"error\":0}]");
  EXPECT_EQ(static_cast<int16_t>(UTIL_GetWord(T5Db_Table(pDB, T5TB_DATA16) + 2)), -2);
  EXPECT_EQ(write("Name", "valve"), "[{\"error\":0}]");
  EXPECT_EQ(Member(read("Name"), "value"), "\"valve\"");
  EXPECT_EQ(Member(read("Count.3"), "value"), "true") << "-2 has bit 3 set";
  // The runtime mode is global; left on, it would make later tests parse their register addresses
  // in the IEC form.
  t5img::StopApp();
  Corvane_SetRuntime(0);
}

TEST(WebTime, ControllerStampsMatchCalendarTimegmTo2099) {
  // The fixed seed makes the random dates repeatable. Each year brings five dates, and testing y %
  // 4 is enough for leap years because 2000 is one and 2100 is not reached.
  std::string script =
      "import calendar, random\n"
      "r = random.Random(7)\n"
      "for y in range(2000, 2100):\n"
      "  for m, d, h, mi, s in [(1,1,0,0,0), (2,28,23,59,59), (3,1,0,0,0), (12,31,23,59,59),\n"
      "                         (r.randint(1,12), r.randint(1,28), r.randint(0,23), r.randint(0,59), r.randint(0,59))]:\n"
      "    print(y, m, d, h, mi, s, calendar.timegm((y, m, d, h, mi, s)))\n"
      "  if y % 4 == 0: print(y, 2, 29, 12, 0, 0, calendar.timegm((y, 2, 29, 12, 0, 0)))\n";
  std::string out;
  ASSERT_EQ(RunCommand({Python3(), "-c", script}, &out), 0) << out;
  std::istringstream in(out);
  int y, m, d, h, mi, s, n = 0;
  long long expected;
  while (in >> y >> m >> d >> h >> mi >> s >> expected) {
    uint8_t stamp[6] = {static_cast<uint8_t>(s), static_cast<uint8_t>(mi), static_cast<uint8_t>(h),
                        static_cast<uint8_t>(d), static_cast<uint8_t>(m), static_cast<uint8_t>(y - 2000)};
    // Compared as unsigned: the end of 2099 is 4102444799, beyond a signed 32-bit number but below
    // 2^32.
    EXPECT_EQ(dravo_Conversion_to_UTC_Time_func(stamp), static_cast<uint32_t>(expected)) << y << "-" << m << "-" << d;
    ++n;
  }
  // 100 years of five dates plus 25 leap days make 525, which shows that no line stopped the
  // reading early.
  EXPECT_EQ(n, 525);
}

TEST(WebTime, AsciiChecksOfTexts) {
  char t[] = "a\tb\x81z";
  EXPECT_EQ(isAscii("ok text"), 1);
  EXPECT_EQ(isAscii(""), 0);
  EXPECT_EQ(isAscii(t), 0);
  // The conversion works in place and returns 5, the length of the text; it comes after
  // isAscii(t), which needs the original bytes.
  EXPECT_EQ(ConvertToAscii(t), 5);
  // The literal is split because in "\x80b" the b would be taken as a further hex digit.
  EXPECT_EQ(std::string(t), "a\x80" "b\x80z");
}

}  // namespace
