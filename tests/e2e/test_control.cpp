// Control instructions in the real `panel` process: a program with a PID
// loop, calendar conditions, a flow helper and the sun position is downloaded
// over the programming port, in both token modes, run, and read back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ladder/lad_sunpos.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;

uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }

std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// PID 240 loop 0 on R2100-R2115 (SP R2200, PV R2201, output R2202) -> R11.0;
// every weekday -> R11.1; years R2204-R2205 -> R11.2; REAL R2320 to LREAL R2330
// (16-bit operand form in both modes) -> R11.3; sun position from R2300-R2305,
// R2310, R2312 into R2340, R2342. (Words 128-319 are
// the system registers: kept clear.)
const char* kProgram =
    "LD R0.0; OP 240; TOK 0; REF R2100; REF R2200; REF R2201; REF R10.0; REF R10.1; REF R10.2; REF R2202; OUT R11.0\n"
    "LD R0.0; OP 372; TOK 0x7F; OUT R11.1\n"
    "LD R0.0; OP 379; REF R2204; OUT R11.2\n"
    "LD R0.0; OP 381; TOK 3; TOK 38144; TOK 38304; OUT R11.3\n"  // R2320, R2330
    "LD R0.0; OP 244; REF R2300; REF R2310; REF R2312; REF R2340; REF R2342; OUT R11.4; END";

class ControlE2E : public ::testing::Test {
 protected:
  void start() {
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    std::string peer = root_.host("/sim/ttySP0");
    ASSERT_EQ(ConnectPort(peer, &link_, &host_), "");
  }
  void write(uint32_t word, uint16_t v) { ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, le16(v)), ACK); }
  void writeReal(uint32_t word, float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    write(word, static_cast<uint16_t>(b));
    write(word + 1, static_cast<uint16_t>(b >> 16));
  }
  uint16_t read(uint32_t word) {
    auto v = host_->readRegister(wordAddr(word), 16);
    EXPECT_TRUE(v.has_value() && v->size() == 2) << host_->lastError();
    return v && v->size() == 2 ? static_cast<uint16_t>((*v)[0] | (*v)[1] << 8) : 0;
  }
  uint32_t read32(uint32_t word) { return read(word) | static_cast<uint32_t>(read(word + 1)) << 16; }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

TEST_F(ControlE2E, DownloadedProgramRunsInBothTokenModes) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (bool mode16 : {true, false}) {
    SCOPED_TRACE(mode16 ? "16-bit tokens" : "32-bit tokens");
    LadderImage img = Ladder(kProgram, mode16);
    ASSERT_EQ(host_->setMode(0), ACK);
    tables::App app;  // empty I/O slots, default network configuration
    ASSERT_NO_FATAL_FAILURE(
        DownloadTables(*host_, {{0, tables::LadderBody(img.tokens, img.features())}, {5, app.io}, {6, app.net}}));

    // PID block: gain 100 %, output -1000..1000; SP 1000, PV 400.
    for (uint32_t w = 2100; w < 2116; ++w) write(w, 0);
    write(2103, 100);
    write(2107, 1000);
    write(2108, static_cast<uint16_t>(-1000));
    write(2200, 1000);
    write(2201, 400);
    write(2202, 0);
    write(2204, 2000);
    write(2205, 2100);
    writeReal(2320, 2.5f);
    const uint16_t t[6] = {0, 30, 12, 21, 6, 2024};  // 2024-06-21 12:30:00 UT
    for (int k = 0; k < 6; ++k) write(2300 + k, t[k]);
    writeReal(2310, 13.4f);
    writeReal(2312, 52.5f);
    write(11, 0);
    write(0, 1);

    ASSERT_EQ(host_->setMode(2), ACK);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2202) == 600; }))
        << "output " << read(2202) << ", mode " << host_->getMode() << ", status " << read(131);
    EXPECT_EQ(read(11) & 0x1F, 0x1F);  // every rung true after its instruction
    EXPECT_EQ(read(2111), 600);         // the block came back with word 11

    uint64_t bits = static_cast<uint64_t>(read32(2330)) << 32 | read32(2332);
    double d;
    std::memcpy(&d, &bits, 8);
    EXPECT_EQ(d, 2.5);

    SunPosTime st{2024, 6, 21, 12, 30, 0};
    SunPosLocation loc{13.4f, 52.5f};
    SunPosResult r;
    sunpos(&st, &loc, &r);
    uint32_t z = read32(2340), a = read32(2342);
    float zf, af;
    std::memcpy(&zf, &z, 4);
    std::memcpy(&af, &a, 4);
    EXPECT_EQ(zf, static_cast<float>(r.zenith));
    EXPECT_EQ(af, static_cast<float>(r.azimuth));
    EXPECT_NEAR(zf, 33, 2);  // midsummer early afternoon in Berlin

    // The rung off: the PID leaves its block, the conditions and the sun
    // position's rung are false; the flow helper reports 1 on a false rung.
    write(0, 0);
    write(2202, 7);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 0x1F) == 0x08; })) << read(11);
    EXPECT_EQ(read(2202), 7);
  }
}

}  // namespace
