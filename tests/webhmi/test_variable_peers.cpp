// Register variables of the web HMI on the real controller, driven by pages
// that misbehave: values that are no number of their type, addresses whose
// value would run past the end of their area, and register texts of any
// bytes read back by a strict JSON peer (python3's UTF-8 decoder and json).
// pclient puts bytes into the registers over the programming port.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "tests/webhmi/proto_fixture.h"
#include "tests/webhmi/web_fixture.h"
#include "tests/webhmi/web_start.h"

namespace {


// Bit address and register-snapshot word of register R n.
constexpr uint32_t RBit(int n) { return 0x8000u + 16u * static_cast<uint32_t>(n - 1); }
constexpr int RWord(int n) { return (0x8000 - 1024) / 16 + n - 1; }

std::string Tool(const std::string& name) { return std::string(PANEL_BINARY_DIR) + "/" + name; }

class VariablePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    PrepareDigestCard(root_, "p{color:red}");
    UnplugCable(root_);
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    peer_ = root_.host("/sim/ttySP0");
    ASSERT_TRUE(DigestCardServed(*panel_, root_, "p{color:red}")) << panel_->output();
    ASSERT_EQ(page({"create", "p"}), "{\"sessionid\":\"00000001\"}") << panel_->output();
  }
  // The python page: one command of session "p", its JSON answer.
  std::string page(const std::vector<std::string>& args) {
    return WebClientPage(root_.host("/page.json"), "http://127.0.0.1", args);
  }
  // One "write" request of (address, value) pairs in order.
  std::string write(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> args = {"call", "p", "write"};
    for (const auto& [a, v] : pairs) {
      args.push_back("address[]=" + a);
      args.push_back("value[]=" + v);
    }
    return page(args);
  }
  // Bytes put into the registers from bit address `bit` on by the programming port.
  void poke(uint32_t bit, const std::string& bytes) {
    std::string hex;
    char h[3];
    for (unsigned char c : bytes) {
      std::snprintf(h, sizeof h, "%02X", c);
      hex += h;
    }
    std::string o;
    ASSERT_EQ(RunCommand({Tool("pclient"), "--timeout", std::to_string(kHungMs), peer_, "write", std::to_string(bit),
                          std::to_string(8 * bytes.size()), hex}, &o), 0) << o;
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::string peer_;
};

TEST_F(VariablePeers, ValuesWithNoNumberOrOneBeyondTheirTypeAreRefusedAndWriteNothing) {
  ASSERT_EQ(page({"subscribe", "p", "R_400_0_INT16", "R_401_0_UINT8", "R_402_0_INT32", "R_404_0_FLOAT32",
                  "R_406_0_LREAL64"}),
            "{\"result\":[{\"error\":0},{\"error\":0},{\"error\":0},{\"error\":0},{\"error\":0}]}");
  struct Case {
    const char* address;
    const char* value;
    int error;
  } cases[] = {
      // Accepted: the whole range of the width read signed or unsigned, signs,
      // spaces before; the number ends where strtol's and strtod's end.
      {"R_400_0_INT16", "-32768", 0}, {"R_400_0_INT16", "65535", 0}, {"R_400_0_INT16", " +12", 0},
      {"R_400_0_INT16", "12.7", 0}, {"R_401_0_UINT8", "255", 0}, {"R_401_0_UINT8", "-1", 0},
      {"R_402_0_INT32", "4294967295", 0}, {"R_404_0_FLOAT32", "-1.5e3", 0}, {"R_406_0_LREAL64", ".25", 0},
      // The largest float, as it is usually written and as a read gives it back.
      {"R_404_0_FLOAT32", "3.4028235e38", 0}, {"R_404_0_FLOAT32", "-3.402823466385289e+38", 0},
      // Refused: no number, beyond the width, not finite.
      {"R_400_0_INT16", "", 10000}, {"R_400_0_INT16", "abc", 10000}, {"R_400_0_INT16", "70000", 10000},
      {"R_400_0_INT16", "-32769", 10000}, {"R_401_0_UINT8", "256", 10000}, {"R_401_0_UINT8", "-129", 10000},
      {"R_402_0_INT32", "4294967296", 10000}, {"R_402_0_INT32", "99999999999999999999", 10000},
      {"R_404_0_FLOAT32", "nan", 10000}, {"R_404_0_FLOAT32", "inf", 10000}, {"R_404_0_FLOAT32", "1e39", 10000},
      {"R_404_0_FLOAT32", "3.4028236e38", 10000},
      {"R_406_0_LREAL64", "1e400", 10000}, {"R_406_0_LREAL64", "-nan", 10000}, {"R_406_0_LREAL64", "e5", 10000},
  };
  for (const Case& c : cases) {
    // A known value first, so that a refused write shows it changed nothing.
    const std::vector<uint16_t> before = panel_->registers();
    std::string a = write({{c.address, c.value}});
    EXPECT_EQ(Member(a, "result"), c.error ? "[{\"error\":10000,\"errorstring\":\"Error fetching callback not set\"}]" : "[{\"error\":0}]")
        << c.address << " <- \"" << c.value << "\"";
    if (c.error) {
      const std::vector<uint16_t> after = panel_->registers();
      for (int r = 400; r < 410; ++r) EXPECT_EQ(after[RWord(r)], before[RWord(r)]) << c.address << " " << c.value;
    }
  }
  // The largest float read back is written back as it was read.
  poke(RBit(404), std::string("\xFF\xFF\x7F\x7F", 4));
  std::string largest;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    largest = Member(Member(page({"read", "p", "R_404_0_FLOAT32"}), "result").substr(1), "value");
    return largest.find("e+38") != std::string::npos;
  })) << largest;
  poke(RBit(404), std::string(4, '\0'));
  EXPECT_EQ(Member(write({{"R_404_0_FLOAT32", largest}}), "result"), "[{\"error\":0}]") << largest;
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    std::vector<uint16_t> r = panel_->registers();
    return r[RWord(404)] == 0xFFFF && r[RWord(405)] == 0x7F7F;
  }));
  // One request, each pair on its own: the good ones are written, the bad one is not.
  ASSERT_EQ(Member(write({{"R_400_0_INT16", "-2"}, {"R_401_0_UINT8", "x"}, {"R_402_0_INT32", "77"}}), "result"),
            "[{\"error\":0},{\"error\":10000,\"errorstring\":\"Error fetching callback not set\"},{\"error\":0}]");
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    std::vector<uint16_t> r = panel_->registers();
    return r[RWord(400)] == 0xFFFE && r[RWord(401)] == 0xFF && r[RWord(402)] == 77;
  }));
  // A refused write is the item's status until the next good one.
  std::string read = Member(page({"read", "p", "R_401_0_UINT8"}), "result");
  EXPECT_NE(read.find("\"value\":255,"), std::string::npos) << read;
  EXPECT_NE(read.find("\"status\":10000,"), std::string::npos) << read;
}

TEST_F(VariablePeers, AValueThatWouldRunPastItsAreaIsRefused) {
  struct Case {
    const char* address;
    int error;
  } cases[] = {
      {"R_50240_0_INT16", 0},   {"R_50239_0_INT32", 0},  {"R_50237_0_CHAR_8", 0}, {"R_50240_0_INT32", 301},
      {"R_50238_0_CHAR_8", 301}, {"R_50240_0_TIME", 301}, {"R_50237_0_LREAL64", 0}, {"R_50238_0_LREAL64", 301},
      {"SR_191_0_INT32", 0},    {"SR_192_0_INT32", 301}, {"ESR_256_0_INT16", 0},  {"ESR_256_0_INT32", 301},
      {"SR_448_0_INT32", 301},  {"AI_512_0_INT32", 301}, {"I_2033_0_INT16", 0},   {"I_2034_0_INT16", 301},
      {"IG_256_1_BOOL", 0},     {"R_50240_16_BOOL", 0},
  };
  std::vector<std::string> args = {"subscribe", "p"};
  std::string want = "{\"result\":[";
  for (const Case& c : cases) {
    args.push_back(c.address);
    want += std::string(want.back() == '[' ? "" : ",") + "{\"error\":" + std::to_string(c.error) +
            (c.error ? ",\"errorstring\":\"Address not found\"}" : "}");
  }
  EXPECT_EQ(page(args), want + "]}");
  // The last register's neighbour, the first extended timer bits, stay as they were.
  const uint16_t et = panel_->registers()[RWord(50240) + 1];
  EXPECT_EQ(Member(write({{"R_50240_0_INT32", "-1"}, {"R_50240_0_INT16", "-1"}}), "result"),
            "[{\"error\":301,\"errorstring\":\"Address not found\"},{\"error\":0}]");
  EXPECT_TRUE(PanelProcess::waitFor([&] { return panel_->registers()[RWord(50240)] == 0xFFFF; }));
  EXPECT_EQ(panel_->registers()[RWord(50240) + 1], et);
}

TEST_F(VariablePeers, RegisterTextsOfAnyBytesReadAsWellFormedJson) {
  ASSERT_EQ(page({"subscribe", "p", "R_500_0_CHAR_8", "R_504_0_CHAR_4"}), "{\"result\":[{\"error\":0},{\"error\":0}]}");
  // Quotes, a backslash, a UTF-8 letter, Latin-1, a control character.
  poke(RBit(500), std::string("A\"\\\xC3\xA9\xE9\x01Z", 8));
  poke(RBit(504), std::string("</\x80", 4));
  std::string read;
  EXPECT_TRUE(PanelProcess::waitFor([&] {
    read = page({"strictread", "p", "R_500_0_CHAR_8", "R_504_0_CHAR_4"});
    return read.find("\"value\":\"A") != std::string::npos;
  })) << read;
  // Every byte outside printable ASCII is one mark, 0x80, which reads back as U+0080.
  EXPECT_NE(read.find("[{\"value\":\"A\\\"\\\\\\u0080\\u0080\\u0080\\u0080Z\",\"timestamp\":"), std::string::npos)
      << read;
  EXPECT_NE(read.find(",{\"value\":\"</\\u0080\",\"timestamp\":"), std::string::npos) << read;
}

}  // namespace
