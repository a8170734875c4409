// File transfer against the real `panel` process: the pclient tool and the
// protocol client on the other end of the simulated programming port store,
// fetch, list and manage files on the internal flash (Z:).
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/run_cmd.h"

namespace {

class FileTransferE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    peer_ = root_.host("/sim/ttySP0");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return access(peer_.c_str(), F_OK) == 0; }));
  }
  std::string tool(const std::vector<std::string>& args, int* status) {
    std::vector<std::string> argv{std::string(PANEL_BINARY_DIR) + "/pclient", "--timeout", std::to_string(kHungMs)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    *status = RunCommand(argv, &out);
    return out;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::string peer_;
};

TEST_F(FileTransferE2E, StoreFetchAndListWithTheTool) {
  // Larger than the controller's 2,048-byte ring, every byte value.
  std::vector<uint8_t> body(9000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  root_.writeFile("/sim/up.bin", body);
  root_.writeText("/mnt/cfg/OLD.BIN", std::string(20000, 'o'));
  int st = -1;
  std::string out = tool({peer_, "stor", root_.host("/sim/up.bin"), "Z:\\OLD.BIN", "retr", "Z:\\OLD.BIN",
                          root_.host("/sim/down.bin"), "fxp", "mkd Z:\\A\\B\\C", "fxp", "cwd Z:\\A", "fxp",
                          "cdup", "list", "Z:\\OLD.BIN"},
                         &st);
  EXPECT_EQ(st, 0) << out;
  // stor truncated the older, longer file.
  EXPECT_EQ(root_.readFile("/mnt/cfg/OLD.BIN"), body);
  EXPECT_EQ(root_.readFile("/sim/down.bin"), body);
  EXPECT_TRUE(root_.exists("/mnt/cfg/A/B/C"));
  // Each result code with its meaning.
  const std::string codes = "257 folder created\n250 done\n200 done\n";
  ASSERT_EQ(out.substr(0, codes.size()), codes) << out;
  // A refused file command ends the tool with its code and meaning.
  std::string refused = tool({peer_, "fxp", "cwd", "list", "Z:\\OLD.BIN"}, &st);
  EXPECT_EQ(st, 1) << refused;
  EXPECT_EQ(refused.rfind("611 failed\n", 0), 0u) << refused;
  EXPECT_EQ(refused.find("OLD.BIN"), std::string::npos) << "the commands after it did not run: " << refused;
  // OLD.BIN was written by the controller with mode 0600: a system file of the flash.
  std::string line = out.substr(codes.size());
  EXPECT_EQ(line.substr(0, 15), "F OLD.BIN 9000 ") << line;
  EXPECT_EQ(line.substr(line.size() - 6), " rsh\r\n") << line;
}

TEST_F(FileTransferE2E, ListOfOneFileAnswersOneLineThenAnEmptyPacket) {
  root_.writeText("/mnt/cfg/ONE.TXT", "12345");
  std::string error;
  auto link = pclient::Open(peer_, &error);
  ASSERT_TRUE(link) << error;
  pclient::Client host(*link, 0, 1);
  host.setTimeout(kHungMs);
  pclient::Answer id = host.request(9, {}, true);
  ASSERT_EQ(id.kind, pclient::Answer::Packet);
  host.setTarget(id.data[0]);
  pclient::Client::FxpAnswer a = host.fxpCommand("list Z:\\ONE.TXT");
  ASSERT_EQ(a.code, 619);
  pclient::Answer d = host.request(30, {});
  ASSERT_EQ(d.kind, pclient::Answer::Packet);
  std::string line(d.data.begin(), d.data.end());
  EXPECT_EQ(line.size(), a.size);
  EXPECT_EQ(line.substr(0, 12), "F ONE.TXT 5 ") << line;
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
  d = host.request(30, {});
  ASSERT_EQ(d.kind, pclient::Answer::Packet);
  EXPECT_TRUE(d.data.empty());
  // The card is not open to transfer until the media side has found it.
  EXPECT_EQ(host.fxpCommand("list A:\\").code, 611);
}

// A store over an existing file that the controller never finishes (its
// power is cut once part of the data has gone to storage) leaves the old file
// whole; a store that runs through replaces it.
TEST_F(FileTransferE2E, PowerCutDuringAStoreKeepsTheOldFile) {
  const std::string old(20000, 'o');
  root_.writeText("/mnt/cfg/OLD.BIN", old);
  std::string error;
  auto link = pclient::Open(peer_, &error);
  ASSERT_TRUE(link) << error;
  pclient::Client host(*link, 0, 1);
  host.setTimeout(kHungMs);
  pclient::Answer id = host.request(9, {}, true);
  ASSERT_EQ(id.kind, pclient::Answer::Packet);
  host.setTarget(id.data[0]);
  ASSERT_EQ(host.fxpCommand("stor Z:\\OLD.BIN").code, 150);
  // Three times the 2,048-byte ring: the ring takes more only as the
  // controller writes what it holds.
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t> p(61, 'n');
    p[0] = id.data[0];
    ASSERT_EQ(host.request(29, p).byte, pclient::ACK) << "packet " << i;
  }
  panel_->stop();
  EXPECT_EQ(root_.readText("/mnt/cfg/OLD.BIN"), old);
}

}  // namespace
