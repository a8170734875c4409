// Download, upload and verify of the retained tables over the programming
// protocol.
#include <gtest/gtest.h>

#include <cstring>

#include "cmd_fixture.h"
#include "core/base/bytes.h"
#include "core/services/timer.h"
#include "core/tables/crc.h"
#include "core/tables/nvram.h"

namespace {

using pclient::Answer;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

std::vector<uint8_t> u32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

class CmdDownloadTest : public CmdTest {};

TEST_F(CmdDownloadTest, EveryTableTypeDownloadsUploadsAndVerifies) {
  struct Case {
    uint8_t type;
    size_t size;
    int crcReg, lenReg;  // mirrors, 0 none
  } cases[] = {
      {0, 300, 23, 11},  {2, 200, 25, 15},  {4, 80, 28, 21},   {5, 150, 26, 17},
      {6, 130, 27, 19},  {7, 129, 125, 113}, {8, 64, 126, 115}, {10, 65, 128, 119},
      {11, 200, 129, 121}, {19, 24, 0, 0},    {20, 100, 130, 123}, {21, 90, 147, 143},
      {22, 70, 0, 0},    {23, 66, 0, 0},    {24, 10, 0, 0},    {25, 1, 0, 0},
      {29, 128, 0, 0},   {33, 333, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    auto body = pattern(c.size, c.type);
    ASSERT_EQ(client_->download(c.type, body), pclient::ACK);
    EXPECT_EQ(Cmd_Downloading, 0);
    uint16_t crc = crc16(body.data(), static_cast<uint32_t>(body.size()));
    if (c.crcReg) {
      EXPECT_EQ(SysReg(c.crcReg), crc);
      EXPECT_EQ(SysRegDword(c.lenReg), body.size());
    }
    auto up = client_->upload(c.type);
    ASSERT_TRUE(up.has_value()) << client_->lastError();
    EXPECT_EQ(*up, body);
    auto header = client_->upload(c.type, {1});
    ASSERT_TRUE(header.has_value());
    ASSERT_EQ(header->size(), 8u);
    EXPECT_EQ(UTIL_GetWord(header->data()), crc);
    EXPECT_EQ(UTIL_GetDword(header->data() + 4), body.size());

    EXPECT_EQ(client_->verify(c.type, body), pclient::ACK);
    auto changed = body;
    changed.back() ^= 0x40;
    EXPECT_EQ(client_->verify(c.type, changed), pclient::REFUSED);
  }
  // Per-table work: the force table reaches the force image, the I/O
  // configuration asks for a new network configuration.
  EXPECT_EQ(0, std::memcmp(io_force, pattern(200, 2).data(), 200));
  auto net = pattern(40, 6);
  ASSERT_EQ(client_->download(6, net), pclient::ACK);
  // The network restart gives the controller the node ID of the CANopen
  // table downloaded above (its second byte, a valid ID).
  client_->setTarget(static_cast<uint8_t>(SysReg(29)));
  ASSERT_EQ(client_->download(5, pattern(12, 5)), pclient::ACK);
  EXPECT_EQ(NvHdr_Crc(net_config_bl), 0);
  EXPECT_EQ(NvHdr_Length(net_config_bl), 0u);
  EXPECT_EQ(SysReg(27), 0);
  EXPECT_EQ(SysRegDword(19), 0u);
  EXPECT_EQ(CmdNetIoConfigUpdated, 1);
}

TEST_F(CmdDownloadTest, RefusedTypes) {
  PGM_state = PGM_RUNNING;  // the screens run while the host tries
  for (uint8_t i = 0; i < 98; ++i) Cmd_SS_Info[i] = static_cast<uint8_t>(i * 3);
  // Type 17 uploads but refuses download and verify; type 3 refuses all three.
  auto up = client_->upload(17);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(*up, std::vector<uint8_t>(Cmd_SS_Info, Cmd_SS_Info + 98));
  EXPECT_EQ(client_->download(17, {1, 2}), pclient::REFUSED);
  EXPECT_EQ(client_->verify(17, {1, 2}), pclient::REFUSED);
  for (uint8_t type : {1, 3, 12, 16, 18, 27, 28, 30, 32, 34, 200}) {
    SCOPED_TRACE(int(type));
    EXPECT_EQ(client_->download(type, {1, 2}), pclient::REFUSED);
    EXPECT_EQ(client_->verify(type, {1, 2}), pclient::REFUSED);
    EXPECT_FALSE(client_->upload(type).has_value());
  }
  EXPECT_EQ(Cmd_Downloading, 0);
  EXPECT_EQ(PGM_state, PGM_RUNNING);  // a refused download never stopped the screens
}

TEST_F(CmdDownloadTest, LadderProgramEdges) {
  // An empty first data packet: CRC of nothing and length 0.
  SysReg(4) = 0x0104;
  ASSERT_EQ(client_->download(0, {}), pclient::ACK);
  EXPECT_EQ(NvHdr_Crc(ladder_bl), 0xFFFF);
  EXPECT_EQ(NvHdr_Length(ladder_bl), 0u);
  EXPECT_EQ(SysReg(23), 0xFFFF);
  EXPECT_EQ(SysReg(4) & 0x0104, 0);  // program faults cleared

  // A request without a type byte loads the ladder program.
  ASSERT_EQ(rawExchange(frame(4, {1})), pclient::ACK);
  ASSERT_EQ(rawExchange(frame(255, {9, 0})), pclient::ACK);
  ASSERT_EQ(rawExchange(frame(255, {})), pclient::ACK);
  EXPECT_EQ(NvHdr_Length(ladder_bl), 2u);
  EXPECT_EQ(ladder[0], 9);

  // During on-line programming it goes to the on-line table, screens running.
  OLPMode = 1;
  ASSERT_EQ(client_->download(0, {1, 2, 3, 4}), pclient::ACK);
  EXPECT_EQ(NvHdr_Length(ladder_olp), 4u);
  EXPECT_EQ(NvHdr_Length(ladder_bl), 2u);
  EXPECT_EQ(PGM_state, 3);
  EXPECT_EQ(Cmd_Downloading, 0);
}

TEST_F(CmdDownloadTest, DownloadStopsTheScreensUntilTheTableEnds) {
  ASSERT_EQ(rawExchange(frame(4, {1, 7})), pclient::ACK);
  EXPECT_EQ(Cmd_Downloading, 1);
  EXPECT_EQ(PGM_state, 2);
  ASSERT_EQ(g_shownMessages.size(), 1u);
  EXPECT_EQ(g_shownMessages[0], (std::pair<std::string, std::string>{"LOADING PROGRAM", "Graphic Objects"}));
  EXPECT_EQ(NvHdr_Crc(vkt_pgm_bl), 0xFFFF);  // erased: the old header is invalid
  ASSERT_EQ(rawExchange(frame(255, {1, 2, 3})), pclient::ACK);
  ASSERT_EQ(rawExchange(frame(255, {})), pclient::ACK);
  EXPECT_EQ(Cmd_Downloading, 0);
  EXPECT_EQ(PGM_state, 3);
}

TEST_F(CmdDownloadTest, CommLockKeepsASeriesOpenAndSavesOnceAtRelease) {
  ASSERT_EQ(client_->commLock(1), pclient::ACK);
  for (uint8_t type : {0, 5, 6, 7}) {
    ASSERT_EQ(client_->download(type, pattern(50, type)), pclient::ACK) << int(type);
    EXPECT_EQ(Cmd_Downloading, 1);
    EXPECT_EQ(PGM_state, 2);
    EXPECT_FALSE(root_.exists("/mnt/cfg/config.pgm"));
  }
  ASSERT_EQ(client_->commLock(0), pclient::ACK);
  EXPECT_EQ(Cmd_Downloading, 0);
  EXPECT_EQ(PGM_state, 3);
  EXPECT_EQ(CmdNetIoConfigUpdated, 0);  // the pending configuration was applied
  ASSERT_TRUE(root_.exists("/mnt/cfg/ladder.pgm"));
  auto saved = root_.readFile("/mnt/cfg/ladder.pgm");
  auto body = pattern(50, 0);
  EXPECT_EQ(std::vector<uint8_t>(saved.begin() + 8, saved.end()), body);
  EXPECT_TRUE(root_.exists("/mnt/cfg/config.pgm"));
}

TEST_F(CmdDownloadTest, RunModeDuringALockedSeriesSavesFirstAndOnlyOnce) {
  ASSERT_EQ(client_->commLock(1), pclient::ACK);
  ASSERT_EQ(client_->download(0, {9, 0}), pclient::ACK);
  ASSERT_EQ(client_->download(5, pattern(12, 5)), pclient::ACK);
  EXPECT_FALSE(root_.exists("/mnt/cfg/ladder.pgm"));
  ASSERT_EQ(client_->setMode(2), pclient::ACK);
  EXPECT_EQ(SysReg(5), 2);
  ASSERT_TRUE(root_.exists("/mnt/cfg/ladder.pgm"));
  PLAT_Unlink("/mnt/cfg/ladder.pgm");
  PLAT_Unlink("/mnt/cfg/config.pgm");
  ASSERT_EQ(client_->commLock(0), pclient::ACK);
  EXPECT_EQ(Cmd_Downloading, 0);
  EXPECT_FALSE(root_.exists("/mnt/cfg/ladder.pgm"));  // not saved again in run mode
}

TEST_F(CmdDownloadTest, VerifyEndsASeriesLeftOpenUnderTheCommLock) {
  ASSERT_EQ(client_->commLock(1), pclient::ACK);
  auto body = pattern(20, 1);
  ASSERT_EQ(client_->download(8, body), pclient::ACK);
  EXPECT_EQ(Cmd_Downloading, 1);
  EXPECT_EQ(client_->verify(8, body), pclient::ACK);
  EXPECT_EQ(Cmd_Downloading, 0);
}

// Bytes the host sent in time are taken when the controller looks at the
// line only after the packet time-out has run out (a long pass, a process
// kept from running): the download goes on.
TEST_F(CmdDownloadTest, APacketWaitingWhenTheTimeOutIsSeenIsTaken) {
  const std::vector<uint8_t> body = {1, 2, 3, 4};
  ASSERT_EQ(rawExchange(frame(4, {1, 0})), pclient::ACK);
  link_->send(frame(255, body));  // no pass looks at it before the clock moves on
  PLAT_ClockAdvanceNs(2000000000ull);
  EXPECT_EQ(link_->receive(100), pclient::ACK);
  EXPECT_EQ(Cmd_Downloading, 1);
  EXPECT_EQ(rawExchange(frame(255, {})), pclient::ACK);
  auto back = client_->upload(0);
  ASSERT_TRUE(back.has_value()) << client_->lastError();
  EXPECT_EQ(*back, body);
}

TEST_F(CmdDownloadTest, TimeOutAbortsTheDownloadAndResetsItsGroup) {
  // Valid tables everywhere first: an aborted application download leaves
  // the screen tables alone.
  nvram_init(1, 0, 0);
  SysReg(4) = 0;
  auto screens = pattern(40, 7);
  ASSERT_EQ(client_->download(7, screens), pclient::ACK);
  ASSERT_EQ(rawExchange(frame(4, {1, 0})), pclient::ACK);
  ASSERT_EQ(rawExchange(frame(255, {1, 2, 3, 4})), pclient::ACK);
  uint32_t before = FPGA_GetFrt();
  runMs(400);
  EXPECT_EQ(Cmd_Downloading, 1);
  runMs(200);
  EXPECT_EQ(Cmd_Downloading, 0);
  EXPECT_EQ(CmdRun, CMD_IDLE);
  EXPECT_EQ(Vcomm_Lock, 0u);
  EXPECT_GE(FPGA_GetFrt() - before, 20000u);  // the notice stays 2 s
  ASSERT_FALSE(g_shownMessages.empty());
  EXPECT_EQ(g_shownMessages.back(),
            (std::pair<std::string, std::string>{"DOWNLOAD ABORTED", "Program/Graphics may be invalid"}));
  EXPECT_EQ(PGM_state, 3);                    // screens recreated
  // The application group is reset to its empty defaults, marked corrupt.
  EXPECT_EQ(ladder[0], 9);
  EXPECT_EQ(NvHdr_Length(ladder_bl), 0u);
  EXPECT_EQ(SysReg(4) & 0x04, 0x04);
  EXPECT_EQ(NvHdr_Length(vkt_pgm_bl), screens.size());
  EXPECT_EQ(SysReg(4) & 0x4000, 0);
  // The host is not answered; its next command is served normally.
  EXPECT_EQ(client_->getMode(), 0);

  // An aborted graphics download resets the screen group only.
  nvram_init(1, 0, 0);
  SysReg(4) = 0;
  ASSERT_EQ(client_->download(0, {9, 0}), pclient::ACK);
  ASSERT_EQ(rawExchange(frame(4, {1, 8})), pclient::ACK);
  runMs(600);
  EXPECT_EQ(Cmd_Downloading, 0);
  EXPECT_EQ(SysReg(4) & 0x4000, 0x4000);
  EXPECT_EQ(NvHdr_Length(vkt_pgm_bl), 0u);
  EXPECT_EQ(NvHdr_Length(ladder_bl), 2u);
}

TEST_F(CmdDownloadTest, TransfersAreBoundedByTheTableCapacity) {
  // The security block holds 80 bytes.
  ASSERT_EQ(rawExchange(frame(4, {1, 4})), pclient::ACK);
  ASSERT_EQ(rawExchange(frame(255, pattern(64, 1))), pclient::ACK);
  EXPECT_EQ(rawExchange(frame(255, pattern(17, 2))), pclient::REFUSED);
  EXPECT_EQ(CmdRun, CMD_IDLE);
  EXPECT_EQ(Cmd_Downloading, 0);  // abandoned as on a time-out
  EXPECT_EQ(plc_reg[REGW_WATCHBAT], 0);  // nothing written past the block

  // Exactly 80 bytes, odd last packet: fits, and no pad byte past the end.
  std::memcpy(&plc_reg[REGW_WATCHBAT], "WATCHBAT", 8);
  ASSERT_EQ(client_->download(4, pattern(79, 3)), pclient::ACK);
  ASSERT_EQ(client_->download(4, pattern(80, 3)), pclient::ACK);
  EXPECT_EQ(0, std::memcmp(&plc_reg[REGW_WATCHBAT], "WATCHBAT", 8));

  EXPECT_EQ(client_->verify(4, pattern(81, 3)), pclient::REFUSED);
  // A length word beyond the area is not uploaded.
  SysRegSetDword(21, 81);
  EXPECT_FALSE(client_->upload(4).has_value());
  // Back to the block's length: with 81 the application cannot be saved,
  // and a download that ends is then refused.
  SysRegSetDword(21, 80);

  // A 1,024-byte packet is stored whole; one byte more is refused and the
  // download abandoned.
  ASSERT_EQ(client_->negotiate(1024), pclient::ACK);
  auto big = pattern(1024, 9);
  ASSERT_EQ(client_->download(6, big), pclient::ACK);
  EXPECT_EQ(0, std::memcmp(net_config_bl + NV_HDR, big.data(), big.size()));
  ASSERT_EQ(client_->negotiate(1024), pclient::ACK);
  ASSERT_EQ(rawExchange(frame(4, {1, 6}, true)), pclient::ACK);
  EXPECT_EQ(rawExchange(frame(255, pattern(1025, 1), true)), pclient::REFUSED);
  EXPECT_EQ(CmdRun, CMD_IDLE);
  EXPECT_EQ(Cmd_Downloading, 0);
}

TEST_F(CmdDownloadTest, BitmapSlotsAndTheWholeSet) {
  const uint32_t slot = NV_BMP_SLOT_SIZE;
  auto s0 = pattern(100, 1), s40 = pattern(200, 2);
  ASSERT_EQ(client_->download(9, s0, u32(0)), pclient::ACK);
  ASSERT_EQ(client_->download(9, s40, u32(40 * slot)), pclient::ACK);
  EXPECT_EQ(UTIL_GetDword(ram_map_tbl + 8 * 40), crc16(s40.data(), 200));
  EXPECT_EQ(UTIL_GetDword(ram_map_tbl + 8 * 40 + 4), 200u);

  // Offsets that are not a slot start, or past slot 63, are refused.
  for (uint32_t bad : {5u, slot + 1, 64 * slot, 0xFFFFFFF0u}) {
    EXPECT_EQ(client_->download(9, s0, u32(bad)), pclient::REFUSED) << bad;
    EXPECT_EQ(client_->verify(9, s0, u32(bad)), pclient::REFUSED) << bad;
  }

  // Whole set, mask with slots 0 and 40 and a tail longer than 36 bytes.
  std::vector<uint8_t> extra = u32(0xFFFFFFFF);
  std::vector<uint8_t> mask(48, 0xFF);
  std::fill(mask.begin(), mask.begin() + 8, 0);
  mask[0] = 0x01;
  mask[5] = 0x01;
  extra.insert(extra.end(), mask.begin(), mask.end());
  ASSERT_EQ(client_->download(9, {}, extra), pclient::ACK);
  uint8_t empty[8] = {};
  for (int s = 0; s < 64; ++s) {
    if (s == 0 || s == 40) continue;
    EXPECT_EQ(UTIL_GetDword(ram_map_tbl + 8 * s + 4), 8u) << s;
    EXPECT_EQ(UTIL_GetDword(ram_map_tbl + 8 * s), crc16(empty, 8)) << s;
  }
  EXPECT_EQ(UTIL_GetDword(ram_map_tbl + 8 * 0 + 4), 100u);
  EXPECT_EQ(UTIL_GetDword(ram_map_tbl + 516), 300u);
  EXPECT_EQ(SysRegDword(117), 300u);
  EXPECT_EQ(0, std::memcmp(rom_map_tbl, ram_map_tbl, NV_MAP_SIZE));

  auto map = client_->upload(9, u32(0xFFFFFFFF));
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(*map, std::vector<uint8_t>(rom_map_tbl, rom_map_tbl + 512));
  std::vector<uint8_t> req = u32(40 * slot);
  auto count = u32(200);
  req.insert(req.end(), count.begin(), count.end());
  auto back = client_->upload(9, req);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s40);
  EXPECT_EQ(client_->verify(9, s40, u32(40 * slot)), pclient::ACK);

  // An upload past the bitmap store is refused.
  req = u32(63 * slot);
  count = u32(2 * slot);
  req.insert(req.end(), count.begin(), count.end());
  EXPECT_FALSE(client_->upload(9, req).has_value());

  // No slot marked: every slot is empty, and the total counts slot 0's empty
  // bitmap, so the start-up check keeps the screens.
  ASSERT_EQ(client_->download(9, {}, u32(0xFFFFFFFF)), pclient::ACK);
  EXPECT_EQ(UTIL_GetDword(ram_map_tbl + 4), 8u);
  EXPECT_EQ(SysRegDword(117), 8u);
  EXPECT_EQ(UTIL_GetDword(rom_map_tbl + 516), 8u);
}

TEST_F(CmdDownloadTest, UploadResendsOnCheckErrorsAndEndsOnTheFinalAck) {
  auto body = pattern(100, 4);
  ASSERT_EQ(client_->download(6, body), pclient::ACK);
  ASSERT_EQ(rawExchange(frame(5, {1, 6})), pclient::ACK);
  uint32_t acked = FPGA_GetFrt();
  Answer first = client_->readAnswer();
  ASSERT_EQ(first.kind, Answer::Packet);
  EXPECT_GE(FPGA_GetFrt() - acked, 2500u);  // 250 ms pause after the acknowledgement
  EXPECT_EQ(first.data, std::vector<uint8_t>(body.begin(), body.begin() + 64));
  for (int i = 0; i < 3; ++i) {
    link_->send(std::vector<uint8_t>{pclient::CHECK_ERROR});
    Answer again = client_->readAnswer();
    ASSERT_EQ(again.kind, Answer::Packet);
    EXPECT_EQ(again.data, first.data);
  }
  link_->send(std::vector<uint8_t>{pclient::ACK});
  Answer second = client_->readAnswer();
  EXPECT_EQ(second.data, std::vector<uint8_t>(body.begin() + 64, body.end()));
  link_->send(std::vector<uint8_t>{pclient::ACK});
  Answer last = client_->readAnswer();
  ASSERT_EQ(last.kind, Answer::Packet);
  EXPECT_TRUE(last.data.empty());
  EXPECT_NE(CmdRun, CMD_IDLE);
  link_->send(std::vector<uint8_t>{pclient::ACK});
  runMs(5);
  EXPECT_EQ(CmdRun, CMD_IDLE);

  // Any other answer ends the upload and discards what follows.
  ASSERT_EQ(rawExchange(frame(5, {1, 6})), pclient::ACK);
  ASSERT_EQ(client_->readAnswer().kind, Answer::Packet);
  link_->send(std::vector<uint8_t>{0x33, 0x44, 0x55});
  runMs(5);
  EXPECT_EQ(CmdRun, CMD_IDLE);
  EXPECT_TRUE(port_->rx.empty());
}

TEST_F(CmdDownloadTest, NegotiatedSizeCarriesBigPacketsInTheLongForm) {
  auto body = pattern(2500, 7);
  ASSERT_EQ(client_->negotiate(1024), pclient::ACK);
  ASSERT_EQ(client_->download(0, body), pclient::ACK);
  EXPECT_EQ(NvHdr_Length(ladder_bl), 2500u);
  EXPECT_EQ(CmdDataMax, 64);  // the final empty packet ended the negotiated size

  ASSERT_EQ(client_->negotiate(1024), pclient::ACK);
  ASSERT_EQ(rawExchange(frame(5, {1, 0}, true)), pclient::ACK);
  EXPECT_EQ(link_->receive(500), 255);
  EXPECT_EQ(link_->receive(10), 255);  // long form
  EXPECT_EQ(link_->receive(10), 0x00);
  EXPECT_EQ(link_->receive(10), 0x04);  // 1,024 bytes
}

}  // namespace
