// The programming protocol against the real `panel` process: a host on the
// other end of the simulated programming port downloads an application,
// verifies it, runs it, reads registers back, and finds the tables again
// after the process restarts. The pclient tool does the same from outside.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;

// END token, then a tail without feature flags (last byte 0xFF).
const std::vector<uint8_t> kLadder = {0x09, 0x00, 0xFF, 0xFF};
// Three empty I/O slots.
const std::vector<uint8_t> kIoConfig = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0};

std::vector<uint8_t> networkConfig() {
  std::vector<uint8_t> v(34, 0);
  v[6] = 0x40;
  return v;
}

class ProtocolE2E : public ::testing::Test {
 protected:
  // Starts the controller and connects a host to the programming port's other end.
  void start() {
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    std::string peer = root_.host("/sim/ttySP0");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return access(peer.c_str(), F_OK) == 0; }));
    std::string error;
    link_ = pclient::Open(peer, &error);
    ASSERT_TRUE(link_) << error;
    host_ = std::make_unique<pclient::Client>(*link_, 0, 1);
    host_->setTimeout(kHungMs);  // a reply later than this means a hung controller
    host_->setPacketTimeout(kHungMs);  // asked with the comm lock: a loaded machine's host is slow
    // The network ID: a local command needs none.
    pclient::Answer id = host_->request(9, {}, true);
    ASSERT_EQ(id.kind, pclient::Answer::Packet) << host_->lastError();
    ASSERT_EQ(id.data.size(), 1u);
    id_ = id.data[0];
    host_->setTarget(id_);
  }

  void stop() {
    host_.reset();
    link_.reset();
    panel_.reset();
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
  uint8_t id_ = 0;
};

TEST_F(ProtocolE2E, DownloadVerifyRunReadBackAndRestart) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(DownloadTables(*host_, {{0, kLadder}, {5, kIoConfig}, {6, networkConfig()}}));
  EXPECT_EQ(host_->verify(0, kLadder), ACK);
  EXPECT_EQ(host_->verify(5, kIoConfig), ACK);
  EXPECT_EQ(host_->verify(0, {0x09, 0x00, 0xFF, 0xFE}), pclient::REFUSED);

  ASSERT_EQ(host_->setMode(2), ACK);
  EXPECT_EQ(host_->getMode(), 2);
  auto mode = host_->readRegister(3136, 16);  // system register 5
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, (std::vector<uint8_t>{2, 0}));
  ASSERT_EQ(host_->writeRegister(2048, 16, {0x34, 0x12}), ACK);
  auto value = host_->readRegister(2048, 16);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, (std::vector<uint8_t>{0x34, 0x12}));

  // A power cut and a new start: the tables come back from internal flash.
  // (The force table and security block headers live in registers, which the
  // register image carries across starts.)
  stop();
  ASSERT_NO_FATAL_FAILURE(start());
  auto ladder = host_->upload(0);
  ASSERT_TRUE(ladder.has_value()) << host_->lastError();
  EXPECT_EQ(*ladder, kLadder);
  EXPECT_EQ(host_->verify(5, kIoConfig), ACK);
  EXPECT_EQ(host_->verify(6, networkConfig()), ACK);
}

// A download acknowledged while the controller runs is in internal flash: a
// power cut right after it finds the new program at the next start.
TEST_F(ProtocolE2E, DownloadInRunModeSurvivesAPowerCut) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(host_->download(0, kLadder), ACK);
  ASSERT_EQ(host_->download(5, kIoConfig), ACK);
  ASSERT_EQ(host_->setMode(2), ACK);
  ASSERT_EQ(host_->getMode(), 2);
  const std::vector<uint8_t> second = {0x42, 0x00, 0x09, 0x00, 0xFF, 0xFF};  // a no-op, END
  ASSERT_EQ(host_->download(0, second), ACK);
  stop();
  ASSERT_NO_FATAL_FAILURE(start());
  auto ladder = host_->upload(0);
  ASSERT_TRUE(ladder.has_value()) << host_->lastError();
  EXPECT_EQ(*ladder, second);
}

// A ladder download that stops half-way is aborted by the packet time-out:
// the application goes back to its defaults (END) and is reported damaged.
// Mode 3 is accepted all the same, and the END program runs scan after scan.
TEST_F(ProtocolE2E, AfterAnAbortedDownloadMode3RunsTheDefaultProgram) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(host_->download(0, kLadder), ACK);
  ASSERT_TRUE(host_->sendCommand(4, {0}));
  ASSERT_TRUE(host_->readAnswer().is(ACK));
  const std::vector<uint8_t> half = {0x42, 0x00};
  ASSERT_TRUE(host_->sendData(half.data(), half.size()));
  ASSERT_TRUE(host_->readAnswer().is(ACK));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return (panel_->sysReg(4) & 0x0004) != 0; }, 30)) << "aborted";
  auto header = host_->upload(0, {1});
  ASSERT_TRUE(header.has_value()) << host_->lastError();
  EXPECT_EQ(*header, (std::vector<uint8_t>{0, 0, 0xFF, 0xFF, 0, 0, 0, 0})) << "the reset ladder table";

  ASSERT_EQ(host_->writeRegister(3136, 16, {3, 0}), ACK);
  std::vector<uint16_t> first = panel_->registers();
  ASSERT_FALSE(first.empty());
  // Each scan stamps system registers 149-150 before it runs the program.
  std::vector<uint16_t> later = first;
  EXPECT_TRUE(PanelProcess::waitFor(
      [&] {
        std::vector<uint16_t> now = panel_->registers();
        if (now.size() == first.size()) later = now;
        return later[127 + 149] != first[127 + 149] || later[127 + 150] != first[127 + 150];
      },
      30)) << "scans go on";
  for (const auto& regs : {first, later}) {
    EXPECT_EQ(regs[127 + 5], 3);
    EXPECT_EQ(regs[127 + 4] & 0x0100, 0) << "no ladder error";
    EXPECT_NE(regs[127 + 4] & 0x0004, 0) << "the application is still reported damaged";
  }
}

TEST_F(ProtocolE2E, BadPacketsAreAnsweredAndTheLinkGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto f = pclient::Frame(1, {id_}, 0);
  f.back() ^= 0x55;
  ASSERT_TRUE(link_->send(f));
  EXPECT_EQ(link_->receive(kHungMs), pclient::CHECK_ERROR);
  ASSERT_TRUE(link_->send(pclient::Frame(39, {id_}, 0)));
  EXPECT_EQ(link_->receive(kHungMs), pclient::REFUSED);
  EXPECT_EQ(host_->getMode(), 0);
}

// A download in negotiated 1,024-byte packets, each written to the line in
// pieces, then two requests written at once: every packet is taken whole and
// answered in turn, and the table reads back as sent.
TEST_F(ProtocolE2E, PacketsSplitOrJoinedOnTheLineAreTakenWhole) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(host_->negotiate(1024), ACK);
  std::vector<uint8_t> body(5000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  ASSERT_TRUE(host_->sendCommand(4, {0}));
  ASSERT_TRUE(host_->readAnswer().is(ACK)) << host_->lastError();
  std::vector<std::vector<uint8_t>> packets;
  for (size_t off = 0; off < body.size(); off += 1024)
    packets.emplace_back(body.begin() + off, body.begin() + std::min(off + 1024, body.size()));
  packets.emplace_back();  // the empty packet ends the table
  for (const std::vector<uint8_t>& data : packets) {
    const std::vector<uint8_t> frame = pclient::Frame(pclient::DATA, data, 0, true);
    // The marker and length alone, then most of the data, then the rest.
    const size_t cuts[] = {0, std::min<size_t>(4, frame.size()), std::min<size_t>(600, frame.size()), frame.size()};
    for (int k = 0; k < 3; ++k) {
      if (cuts[k + 1] > cuts[k]) {
        ASSERT_TRUE(link_->send(frame.data() + cuts[k], cuts[k + 1] - cuts[k]));
      }
    }
    ASSERT_TRUE(host_->readAnswer().is(ACK)) << data.size() << " bytes: " << host_->lastError();
  }
  host_->setPacketSize(64, false);  // the empty packet ended the negotiated size
  auto back = host_->upload(0);
  ASSERT_TRUE(back.has_value()) << host_->lastError();
  EXPECT_EQ(*back, body);

  std::vector<uint8_t> joined = pclient::Frame(24, {id_, 16, 0x00, 0x08, 0x34, 0x12}, 0);
  const std::vector<uint8_t> read = pclient::Frame(22, {id_, 16, 0x00, 0x08}, 0);
  joined.insert(joined.end(), read.begin(), read.end());
  ASSERT_TRUE(link_->send(joined));
  EXPECT_TRUE(host_->readAnswer().is(ACK));
  pclient::Answer value = host_->readAnswer();
  ASSERT_EQ(value.kind, pclient::Answer::Packet) << host_->lastError();
  EXPECT_EQ(value.data, (std::vector<uint8_t>{0x34, 0x12}));
}

// Runs the pclient tool; what it printed, its exit status in *status.
std::string runTool(const std::vector<std::string>& args, int* status) {
  std::vector<std::string> argv{std::string(PANEL_BINARY_DIR) + "/pclient", "--timeout", std::to_string(kHungMs)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  *status = RunCommand(argv, &out);
  return out;
}

TEST_F(ProtocolE2E, ToolDownloadsUploadsAndVerifies) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::string peer = root_.host("/sim/ttySP0");
  host_.reset();
  link_.reset();
  root_.writeFile("/sim/ladder.bin", kLadder);
  std::string file = root_.host("/sim/ladder.bin"), back = root_.host("/sim/back.bin");
  std::string target = std::to_string(id_);
  int st = -1;
  runTool({"--target", target, peer, "download", "0", file, "verify", "0", file, "upload", "0", back,
           "setmode", "1", "mode"},
          &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(root_.readFile("/sim/back.bin"), kLadder);
  std::string out = runTool({"--target", target, peer, "mode", "read", "2048", "16"}, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(out, "1\n0000\n");
  runTool({"--target", target, peer, "verify", "0", back, "download", "3", file}, &st);
  EXPECT_NE(st, 0);  // type 3 is refused
  // A number the tool cannot take whole is refused before anything is sent
  // (table type 256 is not the ladder program).
  for (const char* bad : {"256", "0x", "1e", "-1"}) {
    runTool({"--target", target, peer, "download", bad, file}, &st);
    EXPECT_EQ(st, 2) << bad;
  }
  runTool({"--target", target, peer, "write", "2048", "16", "123"}, &st);
  EXPECT_EQ(st, 2);
  // Without --target the tool asks the network ID and addresses the controller by it.
  out = runTool({peer, "id", "mode"}, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(out, target + "\n1\n");
}

}  // namespace
