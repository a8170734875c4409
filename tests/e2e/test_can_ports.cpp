// The running controller on two simulated CAN buses: its second CANopen node
// announces itself on port 1's bus once the CANopen table names a node, and
// the two buses stay apart.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tool_host.h"

namespace {

struct Frame {
  uint32_t id;
  std::vector<uint8_t> data;
};

// A member of one simulated bus folder.
class Member {
 public:
  explicit Member(const std::string& dir) : dir_(dir) {
    ::mkdir(dir.c_str(), 0777);
    path_ = dir + "/e2e-" + std::to_string(getpid());
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
  }
  ~Member() {
    close(fd_);
    unlink(path_.c_str());
  }
  void send(uint32_t id, const std::vector<uint8_t>& data) {
    uint8_t w[16] = {};
    std::memcpy(w, &id, 4);
    w[4] = static_cast<uint8_t>(data.size());
    std::memcpy(w + 8, data.data(), data.size());
    DIR* d = opendir(dir_.c_str());
    ASSERT_NE(nullptr, d);
    std::string self = path_.substr(dir_.size() + 1);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || self == e->d_name) continue;
      std::string to = dir_ + "/" + e->d_name;
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      if (to.size() >= sizeof a.sun_path) continue;
      std::memcpy(a.sun_path, to.c_str(), to.size() + 1);
      sendto(fd_, w, sizeof w, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    closedir(d);
  }
  // Takes what arrived into `seen`; true when a frame with `id` is among them.
  bool heard(uint32_t id) {
    uint8_t w[16];
    while (recv(fd_, w, sizeof w, MSG_DONTWAIT) == 16) {
      Frame f;
      std::memcpy(&f.id, w, 4);
      f.data.assign(w + 8, w + 8 + (w[4] > 8 ? 8 : w[4]));
      seen.push_back(f);
    }
    for (const Frame& f : seen)
      if ((f.id & 0x1FFFFFFFu) == id) return true;
    return false;
  }
  std::vector<Frame> seen;

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

std::vector<uint8_t> CanOpenTable(uint8_t node) {
  std::vector<uint8_t> t(116, 0);
  t[1] = node;
  t[0x13] = 0x80;  // no slave list
  t[0x1B] = 0x80;  // EMCY off
  t[0x21] = 1;     // one SDO channel
  return t;
}

TEST(CanPortsE2E, SecondNodeBootsOnPortOneWhenTheTableNamesANode) {
  DevRoot root;
  root.mkdirs("/sim");
  Member bus0(root.host("/sim/can0")), bus1(root.host("/sim/can1"));
  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  ASSERT_EQ("", ConnectPort(root.host("/sim/ttySP0"), &link, &host));
  const uint32_t node0 = panel.sysReg(29);

  // Without a table the first node boots on its register node ID; the
  // second has no node ID and stays silent.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return bus0.heard(0x700 + node0); })) << panel.output();
  EXPECT_FALSE(bus1.heard(0x700 + node0));
  EXPECT_TRUE(bus1.seen.empty());

  ASSERT_EQ(pclient::ACK, host->download(23, CanOpenTable(5))) << host->lastError();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return bus1.heard(0x705); })) << panel.output();
  ASSERT_EQ(1u, bus1.seen.size());
  EXPECT_EQ(std::vector<uint8_t>{0}, bus1.seen[0].data);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return bus0.heard(0x705); }));
  EXPECT_EQ("125000", root.readText("/sys/devices/platform/FlexCAN.1/bitrate").substr(0, 6));

  // The first node answers an SDO request on its own bus only.
  bus0.send(0x605, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0});
  ASSERT_TRUE(PanelProcess::waitFor([&] { return bus0.heard(0x585); })) << panel.output();
  EXPECT_FALSE(bus1.heard(0x585));
  EXPECT_EQ(1u, bus1.seen.size());
}

}  // namespace
