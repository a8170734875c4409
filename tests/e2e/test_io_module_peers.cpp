// The running controller's plug-in modules through stops, restarts and
// reconfigurations: what the module model in the slot file sees driven
// (<root>/sim/io/slot0.out) after the controller's own state changes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
const std::vector<uint8_t> kLadder = {0x09, 0x00, 0xFF, 0xFF};

constexpr int kDqWord = 576;
uint32_t bitAddress(int word) { return 1024u + 16u * static_cast<uint32_t>(word); }

// I/O list: the modules of slots 0 and 1 (0x00FF empty) with their records,
// then the Ethernet module.
std::vector<uint8_t> ioList(uint16_t slot0, const std::vector<uint8_t>& record0, uint16_t slot1 = 0x00FF,
                            const std::vector<uint8_t>& record1 = {}) {
  std::vector<uint8_t> b;
  auto u16 = [&](uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto entry = [&](uint16_t id, const std::vector<uint8_t>& record) {
    u16(id);
    u16(static_cast<uint16_t>(record.size()));
    Append(b, record);
    while (b.size() % 4) b.push_back(0);
  };
  entry(slot0, record0);
  entry(slot1, record1);
  entry(64000, {});
  return b;
}

// Base-module record with the given option word (offset 9).
std::vector<uint8_t> baseRecord(uint16_t option) {
  std::vector<uint8_t> r(176, 0);
  r[9] = static_cast<uint8_t>(option);
  r[10] = static_cast<uint8_t>(option >> 8);
  return r;
}

class IoModulePeersE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    host_.reset();
    link_.reset();
    panel_.reset();
  }

  void plug(const std::string& text, int slot = 0) {
    ::mkdir(root_.host("/sim/io").c_str(), 0755);
    root_.writeText(slot ? "/sim/io/slot1" : "/sim/io/slot0", text);
  }

  // On the manual clock the controller's time stands once it has started,
  // and moves only by panel_->advanceClock.
  void start(bool manualClock = false) {
    PanelProcess::Options o;
    o.manualClock = manualClock;
    panel_ = std::make_unique<PanelProcess>(root_, o);
    {
      // Start-up on a moving clock; it stands from the first snapshot on.
      std::unique_ptr<PanelClockDriver> clock;
      if (manualClock) clock = std::make_unique<PanelClockDriver>(*panel_);
      ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    }
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
  }

  void download(const std::vector<uint8_t>& io, const std::vector<uint8_t>& ladder = kLadder) {
    ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{0, ladder}, {5, io}}));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return (panel_->sysReg(4) & 0x40) == 0; }))
        << "status " << panel_->sysReg(4);
  }

  void setWord(int word, uint16_t v) {
    ASSERT_EQ(host_->writeRegister(bitAddress(word), 16, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}),
              ACK);
  }

  // The code the model last saw written to output converter n, or -1.
  long long slotAq(int slot, int n) {
    std::string t = root_.readText(slot ? "/sim/io/slot1.out" : "/sim/io/slot0.out");
    std::string key = "aq" + std::to_string(n) + " = ";
    size_t at = t.find(key);
    return at == std::string::npos ? -1 : std::strtoll(t.c_str() + at + key.size(), nullptr, 0);
  }

  bool waitAq(int slot, int n, long long value) {
    return PanelProcess::waitFor([&] { return slotAq(slot, n) == value; });
  }

  // The outputs the model last saw driven, or -1 before any.
  long long slotDq() {
    std::string t = root_.readText("/sim/io/slot0.out");
    size_t at = t.find("dq = ");
    return at == std::string::npos ? -1 : std::strtoll(t.c_str() + at + 5, nullptr, 0);
  }

  bool waitDq(long long mask, long long value) {
    return PanelProcess::waitFor([&] {
      long long dq = slotDq();
      return dq >= 0 && (dq & mask) == value;
    });
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// Output 2 of a 32-input base module is the FPGA's direct output (register
// 128) alone. The controller clears that register when it configures the
// module and, for a stepper channel, when it stops; the program's level must
// reach it again, not be taken for already written.
TEST_F(IoModulePeersE2E, DirectFpgaOutputFollowsTheProgramAfterReconfigureAndStop) {
  constexpr long long kOut2 = 0x2;
  plug("id = 0xA00F\n");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download(ioList(0xA00F, baseRecord(0x0080))));
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_NO_FATAL_FAILURE(setWord(kDqWord, 0x0002));
  ASSERT_TRUE(waitDq(kOut2, kOut2)) << root_.readText("/sim/io/slot0.out");

  // A new I/O configuration while the program runs: the output stays asked for.
  ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{5, ioList(0xA00F, baseRecord(0x0480))}}));
  ASSERT_EQ(panel_->sysReg(5), 2);
  ASSERT_EQ(panel_->registers()[kDqWord], 0x0002);
  EXPECT_TRUE(waitDq(kOut2, kOut2)) << root_.readText("/sim/io/slot0.out");

  // Channel 2 is now a stepper channel: the stop clears its register, and the
  // next run drives the program's level again.
  ASSERT_EQ(host_->setMode(0), ACK);
  ASSERT_TRUE(waitDq(kOut2, 0)) << root_.readText("/sim/io/slot0.out");
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_NO_FATAL_FAILURE(setWord(kDqWord, 0x0002));
  EXPECT_TRUE(waitDq(kOut2, kOut2)) << root_.readText("/sim/io/slot0.out");
}

// The base module swapped for another kind while the program runs, then put
// back. The controller identifies its modules once, so meanwhile it keeps
// serving the base module: the reads fail and the inputs keep their last
// values, and nothing reaches the other module's outputs. Once the base module
// is back its inputs are read and its outputs driven again (it comes back with
// its outputs off).
TEST_F(IoModulePeersE2E, SwappedModuleGetsNothingAndTheOriginalComesBack) {
  constexpr int kDiWord = 448;
  plug("id = 0xA60F\ndi = 0x05\n");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(download(ioList(0xA60F, baseRecord(0x0080))));
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_NO_FATAL_FAILURE(setWord(kDqWord, 0x0041));
  ASSERT_TRUE(waitDq(0x7F, 0x41)) << root_.readText("/sim/io/slot0.out");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel_->registers()[kDiWord] == 0x0005; }));

  // The small mixed module (outputs 1-4 on its own expander) in its place.
  plug("id = 0x7F0E\ndi = 0x0A\n");
  ASSERT_TRUE(waitDq(0xFF, 0)) << root_.readText("/sim/io/slot0.out");
  // Scans go on (system bit 3 toggles in the scan).
  for (int i = 0; i < 4; ++i) {
    bool level = panel_->registers()[32] & 0x04;
    ASSERT_TRUE(PanelProcess::waitFor([&] { return static_cast<bool>(panel_->registers()[32] & 0x04) != level; }));
  }
  EXPECT_EQ(panel_->registers()[kDiWord], 0x0005) << "inputs hold while their module is away";
  EXPECT_EQ(slotDq() & 0xFF, 0) << root_.readText("/sim/io/slot0.out");
  EXPECT_EQ(panel_->sysReg(5), 2);

  plug("id = 0xA60F\ndi = 0x06\n");
  EXPECT_TRUE(PanelProcess::waitFor([&] { return panel_->registers()[kDiWord] == 0x0006; }))
      << panel_->registers()[kDiWord];
  EXPECT_TRUE(waitDq(0x7F, 0x41)) << root_.readText("/sim/io/slot0.out");
}

// The overcurrent protection of the small mixed module: its block of sixteen
// registers starts at register n of the record's protection base (bit address
// 16 x (n + 2047)). Input 1 at full scale trips both elements and a low input
// resets them; a stop while tripped leaves no trip output standing once the
// elements start again.
TEST_F(IoModulePeersE2E, OvercurrentProtectionTripsAndResetsInItsRegisters) {
  constexpr uint32_t kBase = 100;
  const int block = static_cast<int>(kBase + 2047 - 64);  // register word of bit address 16 x (n + 2047)
  plug("id = 0x7F0E\nai1 = 4095\n");
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<uint8_t> r(176, 0);
  r[10] = 0x80;  // option bit 15: protection base present
  r[60] = static_cast<uint8_t>(kBase);
  ASSERT_NO_FATAL_FAILURE(download(ioList(0x7F0E, r)));
  // Instantaneous: input 1, pickup 1000, no delay. Time-overcurrent: input 1,
  // pickup 1000, curve 5, time dial 1, reset time 1.
  const uint16_t settings[11] = {1, 1000, 0, 0, 0, 0, 1, 1000, 5, 1, 1};
  for (int i = 0; i < 11; ++i) ASSERT_NO_FATAL_FAILURE(setWord(block + i, settings[i]));
  auto word = [&](int i) { return panel_->registers()[static_cast<size_t>(block + i)]; };

  ASSERT_EQ(host_->setMode(2), ACK);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return word(5) == 1 && word(13) == 1; }))
      << "instantaneous " << word(5) << " time " << word(13);
  EXPECT_EQ(word(4), 1) << "instantaneous trip bits";
  EXPECT_EQ(word(12), 1) << "time-overcurrent trip bits";

  // A low input resets both outputs; the trip bits stay latched.
  plug("id = 0x7F0E\nai1 = 0\n");
  EXPECT_TRUE(PanelProcess::waitFor([&] { return word(5) == 0 && word(13) == 0; }))
      << "instantaneous " << word(5) << " time " << word(13);
  EXPECT_EQ(word(4), 1);
  EXPECT_EQ(word(12), 1);

  // Tripped again, then stopped: the run that follows with a low input starts
  // with both elements reset, outputs included.
  plug("id = 0x7F0E\nai1 = 4095\n");
  ASSERT_TRUE(PanelProcess::waitFor([&] { return word(5) == 1 && word(13) == 1; }));
  ASSERT_EQ(host_->setMode(0), ACK);
  plug("id = 0x7F0E\nai1 = 0\n");
  ASSERT_EQ(host_->setMode(2), ACK);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return word(5) == 0 && word(13) == 0; }))
      << "instantaneous " << word(5) << " time " << word(13);
}

// A time-overcurrent element switched on long after the run started counts
// from its own start: with the input above its pickup all along, it does not
// trip as it is switched on, and trips once its curve's time has passed.
TEST_F(IoModulePeersE2E, AnOvercurrentElementSwitchedOnLateCountsFromThen) {
  constexpr uint32_t kBase = 100;
  const int block = static_cast<int>(kBase + 2047 - 64);  // register word of bit address 16 x (n + 2047)
  plug("id = 0x7F0E\nai1 = 4095\n");
  ASSERT_NO_FATAL_FAILURE(start(true));
  std::vector<uint8_t> r(176, 0);
  r[10] = 0x80;  // option bit 15: protection base present
  r[60] = static_cast<uint8_t>(kBase);
  ASSERT_NO_FATAL_FAILURE(download(ioList(0x7F0E, r)));
  // Both elements off; time-overcurrent settings: pickup 1000, curve 5, time
  // dial 1, reset time 1 (it trips within seconds at this input).
  const uint16_t settings[11] = {0, 1000, 0, 0, 0, 0, 0, 1000, 5, 1, 1};
  for (int i = 0; i < 11; ++i) ASSERT_NO_FATAL_FAILURE(setWord(block + i, settings[i]));
  auto word = [&](int i) { return panel_->registers()[static_cast<size_t>(block + i)]; };
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel_->sysReg(5) == 2; }));  // running
  panel_->advanceClock(uint64_t{600} * 1000000000u);  // ten minutes with the element off
  ASSERT_EQ(word(13), 0);
  ASSERT_NO_FATAL_FAILURE(setWord(block + 6, 1));  // switched on, the clock standing
  for (int k = 0; k < 3; ++k) EXPECT_EQ(word(13), 0) << "tripped as it was switched on";
  panel_->advanceClock(uint64_t{600} * 1000000000u);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return word(13) == 1; })) << "its curve's time has passed";
}

// A metering module's first readings after a stop and a new start are
// converted with the transformer ratios the program wrote before the stop:
// the stop leaves the module's settings alone. The program writes the
// ratios (PT 2, CT 3) every scan and keeps voltage A of its first scan in
// R2000 (R2900.1 marks it taken) beside the latest in R2002.
TEST_F(IoModulePeersE2E, MeteringReadsWithItsRatiosFromTheFirstScanAfterAStop) {
  plug("id = 0x500F\nva = 2383\nia = 324974\nfreq = 800\nwa = 1000\n");
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<uint8_t> r(176, 0);
  r[36] = 0x0F;  // stop-mask bits of a base module's record: nothing for a meter
  const float nominal = 16000.0f;
  std::memcpy(r.data() + 40, &nominal, 4);
  const std::string ladder =
      "MOVID R1472 #0x40000000; MOVID R1474 #0x40000000; MOVID R1476 #0x40000000\n"
      "MOVID R1478 #0x40400000; MOVID R1480 #0x40400000; MOVID R1482 #0x40400000\n"
      "LD R2900.1; JMP done\n"
      "MOVD R2000 R960\n"
      "LD R2900.0; NOT; OUT R2900.1\n"
      "done:\n"
      "MOVD R2002 R960\n"
      "END\n";
  LadderImage img = Ladder(ladder, true);
  ASSERT_NO_FATAL_FAILURE(download(ioList(0x500F, r), tables::LadderBody(img.tokens, img.features())));
  auto dword = [&](int word) {
    const std::vector<uint16_t> regs = panel_->registers();
    return static_cast<uint32_t>(regs[static_cast<size_t>(word)] | regs[static_cast<size_t>(word) + 1] << 16);
  };
  ASSERT_EQ(host_->setMode(2), ACK);
  // The reading with the program's ratios, steady once they are in.
  uint32_t steady = 0;
  ASSERT_TRUE(PanelProcess::waitFor([&] {
    uint32_t v = dword(2002);
    bool same = v != 0 && v == steady;
    steady = v;
    return same && (panel_->registers()[2900] & 2);
  }));
  ASSERT_EQ(host_->setMode(0), ACK);
  ASSERT_NO_FATAL_FAILURE(setWord(2900, 0));
  ASSERT_NO_FATAL_FAILURE(setWord(2000, 0));
  ASSERT_NO_FATAL_FAILURE(setWord(2001, 0));
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (panel_->registers()[2900] & 2) != 0; }));
  float first, latest;
  const uint32_t a = dword(2000), b = dword(2002);
  std::memcpy(&first, &a, 4);
  std::memcpy(&latest, &b, 4);
  EXPECT_EQ(a, steady) << "first scan " << first << " V, latest " << latest << " V";
}

// Pulse output 1 of a base module in PWM mode at the ends of its set-points:
// a duty past 32,000 (100 %) keeps the output on for the whole period (the
// on-time neither passes the period nor wraps in its 24-bit register), and a
// PWM base frequency past 25,000 takes the fastest clock. The model shows the
// FPGA's registers (counts less one).
TEST_F(IoModulePeersE2E, PwmSetPointsPastTheirEnds) {
  constexpr int kPulseWord = 3100;
  plug("id = 0xA00F\n");
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<uint8_t> r = baseRecord(0x0090);  // channel 1 PWM, inputs inverted
  const uint32_t link = bitAddress(kPulseWord);
  for (int i = 0; i < 4; ++i) r[108 + i] = static_cast<uint8_t>(link >> (8 * i));
  r[172] = 1;
  r[174] = static_cast<uint8_t>(30000);
  r[175] = static_cast<uint8_t>(30000 >> 8);
  ASSERT_NO_FATAL_FAILURE(download(ioList(0xA00F, r)));
  auto key = [&](const std::string& k) {
    std::string t = root_.readText("/sim/io/slot0.out");
    size_t at = t.find("\n" + k + " = ");
    return at == std::string::npos ? -1 : std::strtoll(t.c_str() + at + k.size() + 4, nullptr, 0);
  };
  ASSERT_TRUE(PanelProcess::waitFor([&] { return key("pwm_divisor") >= 0; })) << root_.readText("/sim/io/slot0.out");
  EXPECT_EQ(key("pwm_divisor"), 0);
  ASSERT_EQ(host_->setMode(2), ACK);
  struct Case {
    uint32_t duty, freq;
    long long on, period;
  } cases[] = {{16000, 1000, 4999, 9999}, {64000, 1, 9999999, 9999999}, {40000, 1000, 9999, 9999}};
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(setWord(kPulseWord, static_cast<uint16_t>(c.duty)));
    ASSERT_NO_FATAL_FAILURE(setWord(kPulseWord + 1, static_cast<uint16_t>(c.duty >> 16)));
    ASSERT_NO_FATAL_FAILURE(setWord(kPulseWord + 2, static_cast<uint16_t>(c.freq)));
    ASSERT_NO_FATAL_FAILURE(setWord(kPulseWord + 3, static_cast<uint16_t>(c.freq >> 16)));
    EXPECT_TRUE(PanelProcess::waitFor([&] { return key("pwm1_on") == c.on && key("pwm1_period") == c.period; }))
        << c.duty << " at " << c.freq << " Hz:\n" << root_.readText("/sim/io/slot0.out");
  }
}

// The heaviest input filters (analogue option byte 16 and up) on a steady
// input above half scale: the value holds scan after scan (the filter's sum
// keeps 2^16 times the reading and more).
TEST_F(IoModulePeersE2E, HeavilyFilteredInputHoldsItsValue) {
  constexpr int kAiWord = 960;
  // Erased calibration memory: default gain 0x2243 on input 1, 48,000 x 8,771 >> 14.
  constexpr uint16_t kValue = 25696;
  plug("id = 0xA60F\nai1 = 3000\n");
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<uint8_t> r = baseRecord(0x0080);
  r[8] = 16;
  ASSERT_NO_FATAL_FAILURE(download(ioList(0xA60F, r)));
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return panel_->registers()[kAiWord] == kValue; }))
      << panel_->registers()[kAiWord];
  // Scans go on (system bit 3 toggles in the scan); the value stays.
  for (int i = 0; i < 6; ++i) {
    bool level = panel_->registers()[32] & 0x04;
    ASSERT_TRUE(PanelProcess::waitFor([&] { return static_cast<bool>(panel_->registers()[32] & 0x04) != level; }));
    EXPECT_EQ(panel_->registers()[kAiWord], kValue) << "scan " << i;
  }
}

// The 2-channel output module takes its values from two registers (option
// bit 11, link at offset 116). A stop puts the stop word of channel 1 and the
// held value of channel 2 into those two registers, and leaves the program's
// registers behind them as they were.
TEST_F(IoModulePeersE2E, OutputModuleStopWordsStayInTheirTwoRegisters) {
  constexpr int kLink = 3000;
  plug("id = 0x0F0F\n", 1);
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<uint8_t> r(176, 0);  // voltage codes
  r[10] = 0x08;                   // option bit 11: values from registers
  const uint32_t link = bitAddress(kLink);
  for (int i = 0; i < 4; ++i) r[116 + i] = static_cast<uint8_t>(link >> (8 * i));
  r[64] = 1;  // channel 1 has a stop word
  r[68] = static_cast<uint8_t>(8000);
  r[69] = static_cast<uint8_t>(8000 >> 8);
  ASSERT_NO_FATAL_FAILURE(download(ioList(0x00FF, {}, 0x0F0F, r)));
  ASSERT_EQ(host_->setMode(2), ACK);
  const uint16_t words[4] = {16000, 24000, 0x1111, 0x2222};
  for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(setWord(kLink + i, words[i]));
  ASSERT_TRUE(waitAq(1, 1, 1999)) << root_.readText("/sim/io/slot1.out");
  ASSERT_TRUE(waitAq(1, 2, 2998)) << root_.readText("/sim/io/slot1.out");

  ASSERT_EQ(host_->setMode(0), ACK);
  EXPECT_TRUE(waitAq(1, 1, 999)) << root_.readText("/sim/io/slot1.out");
  EXPECT_EQ(slotAq(1, 2), 2998) << root_.readText("/sim/io/slot1.out");
  auto regs = panel_->registers();
  EXPECT_EQ(regs[kLink], 8000);
  EXPECT_EQ(regs[kLink + 1], 24000);
  EXPECT_EQ(regs[kLink + 2], 0x1111) << "a register past the module's two";
  EXPECT_EQ(regs[kLink + 3], 0x2222) << "a register past the module's two";
}

// Analogue outputs at a stop: an output with a stop word takes it, the others
// hold what the program last asked for. The module's converter codes stay as
// they were (the value held is the program's request converted once, not the
// converter's code taken for a new request).
struct AnalogueStop {
  int slot;
  uint16_t id;
  int holdWord, stopWord;      // register words of the held and the stopped output
  int recordFlag, recordStop;  // the stopped output's stop-word flag and stop word
  long long heldCode, stopCode, runCode;
};

class IoModuleAnalogueStopE2E : public IoModulePeersE2E {
 protected:
  void run(const AnalogueStop& c) {
    const char* out = c.slot ? "/sim/io/slot1.out" : "/sim/io/slot0.out";
    plug("id = " + std::to_string(c.id) + "\n", c.slot);
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<uint8_t> r(176, 0);  // voltage codes
    r[c.recordFlag] = 1;
    r[c.recordStop] = static_cast<uint8_t>(8000);
    r[c.recordStop + 1] = static_cast<uint8_t>(8000 >> 8);
    ASSERT_NO_FATAL_FAILURE(download(c.slot ? ioList(0x00FF, {}, c.id, r) : ioList(c.id, r)));
    ASSERT_EQ(host_->setMode(2), ACK);
    ASSERT_NO_FATAL_FAILURE(setWord(c.holdWord, 16000));
    ASSERT_NO_FATAL_FAILURE(setWord(c.stopWord, 24000));
    ASSERT_TRUE(waitAq(c.slot, 1, c.heldCode)) << root_.readText(out);
    ASSERT_TRUE(waitAq(c.slot, 2, c.runCode)) << root_.readText(out);

    ASSERT_EQ(host_->setMode(0), ACK);
    EXPECT_TRUE(waitAq(c.slot, 2, c.stopCode)) << root_.readText(out);
    EXPECT_EQ(slotAq(c.slot, 1), c.heldCode) << root_.readText(out);

    // Back in run (which clears the output images) the program's values return.
    ASSERT_EQ(host_->setMode(2), ACK);
    ASSERT_NO_FATAL_FAILURE(setWord(c.holdWord, 16000));
    ASSERT_NO_FATAL_FAILURE(setWord(c.stopWord, 24000));
    EXPECT_TRUE(waitAq(c.slot, 2, c.runCode)) << root_.readText(out);
    EXPECT_EQ(slotAq(c.slot, 1), c.heldCode) << root_.readText(out);
  }
};

// Erased calibration memories give the default gains. The base module with
// output converters: words 9 and 10 of its analogue output image, v x 0x8021
// >> 18 (16000, 8000, 24000: 2002, 1001, 3003).
TEST_F(IoModuleAnalogueStopE2E, BaseModuleConverters) { run({0, 0xA20F, 1480, 1481, 39, 58, 2002, 1001, 3003}); }

// The 4-channel output module in slot 1 (slot 0 empty): its first words,
// v x 32752 >> 18 (1999, 999, 2998).
TEST_F(IoModuleAnalogueStopE2E, OutputModule) { run({1, 0x8F0F, 1472, 1473, 65, 70, 1999, 999, 2998}); }

}  // namespace
