// Downloads an IEC application's ladder block into a real `panel` with the
// I/O and network tables it needs, then puts the controller in run mode.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/t5_image.h"
#include "support/t5_link.h"
#include "support/tool_host.h"

// The I/O configuration of a controller with all three slots expected empty.
inline const std::vector<uint8_t> kNoIo = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0};

inline void DownloadAndRun(pclient::Client& host, const std::vector<uint8_t>& ladder,
                           const std::vector<uint8_t>& io = kNoIo,
                           const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& more = {}) {
  std::vector<uint8_t> net(34, 0);
  net[6] = 0x40;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> tables = {{0, ladder}, {5, io}, {6, net}};
  tables.insert(tables.end(), more.begin(), more.end());
  ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(host, tables));
}

// An IEC variable read over the programming protocol: area 0-3 (8 to 64
// bits) sign-extended from 16 and 32 bits; INT64_MIN when refused.
inline int64_t ReadIecVar(pclient::Client& tool, uint32_t area, uint32_t index, uint8_t bits) {
  auto got = tool.readRegister(t5img::VarLoc(area, index), bits);
  if (!got) return INT64_MIN;
  int64_t v = 0;
  for (size_t i = 0; i < got->size() && i < 8; ++i) v |= int64_t{(*got)[i]} << (8 * i);
  if (bits == 16) v = static_cast<int16_t>(v);
  if (bits == 32) v = static_cast<int32_t>(v);
  return v;
}

// Waits until the controller's clock, system registers 44..49, reads `s`
// (second, minute, hour, day, month, year).
inline bool ClockRegistersRead(PanelProcess& panel, const std::vector<uint16_t>& s) {
  return PanelProcess::waitFor([&] {
    std::vector<uint16_t> r = panel.registers();
    return r.size() >= 127 + 50 && std::equal(s.begin(), s.end(), r.begin() + 127 + 44);
  });
}

// An IEC variable's bytes (the first four at most, little-endian) as read
// over the programming protocol, unsigned; -1 when refused.
inline int64_t ReadIecBytes(pclient::Client& tool, uint32_t area, uint32_t index, int bits) {
  auto got = tool.readRegister(t5img::VarLoc(area, index), static_cast<uint8_t>(bits));
  if (!got) return -1;
  int64_t v = 0;
  for (size_t i = 0; i < got->size() && i < 4; ++i) v |= int64_t{(*got)[i]} << (8 * i);
  return v;
}

// A real `panel` in its own network namespace with an IEC application
// downloaded over the programming port, in run mode; variables are read by
// IEC address.
class IecPanelE2E : public ::testing::Test {
 protected:
  // io: the I/O configuration downloaded with the application.
  // more: further tables downloaded with it (a recipe table ...).
  void startWith(const t5img::App& app, const std::vector<uint8_t>& io = kNoIo,
                 const PanelProcess::Options& options = {},
                 const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& more = {}) {
    OwnNetworkNamespace();  // the runtime opens its discovery socket
    std::vector<uint8_t> ladder = t5img::AppBlock(t5img::Image(app), t5img::Bindings(bindings_));
    panel_ = std::make_unique<PanelProcess>(root_, options);
    // A manual clock runs at about its own pace until the test halts it.
    if (options.manualClock) clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    std::string peer = root_.host("/sim/ttySP0");
    ASSERT_EQ(ConnectPort(peer, &link_, &client_), "");
    ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client_, ladder, io, more));
  }
  // Area 0-3 (8 to 64 bits), 4 STRING, 5 TIME of the register map; INT64_MIN when refused.
  int64_t read(uint32_t area, uint32_t index, uint8_t bits) { return ReadIecVar(*client_, area, index, bits); }
  std::string text(uint32_t index) {
    auto got = client_->readRegister(t5img::VarLoc(4, index), 64);
    if (!got) return "<refused>";
    std::string s(got->begin(), got->end());
    return s.substr(0, s.find('\0'));
  }

  // Binding slots carried with the application (slot -> IEC address).
  std::map<uint32_t, uint32_t> bindings_;
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> client_;
};

// The same, with the workbench's link: command 38 on the controller-network
// link opens TCP 1100, where wb_ connects; the serial programming link stays
// the maker's tool's.
class IecWorkbenchE2E : public IecPanelE2E {
 protected:
  void openWorkbench() {
    ASSERT_EQ(ConnectTool(&tcpLink_, &tcpHost_), "");
    ASSERT_TRUE(tcpHost_->request(38, {}).is(pclient::ACK)) << tcpHost_->lastError();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return wb_.connect(1100); })) << panel_->output();
  }
  // One request and its RC answer's code; -1 when no RC of that kind came.
  int ask(uint8_t kind, const t5link::Bytes& rest) {
    if (!wb_.send(t5link::Frame(kind, rest))) return -1;
    auto got = wb_.readFrame();
    if (!got || got->size() != 7 || (*got)[4] != kind) return -1;
    return (*got)[5] << 8 | (*got)[6];
  }
  // START (6), HOTSTART (7) or CHANGE (8) of the named application; STOP.
  int start(uint8_t kind, const std::string& name) { return ask(kind, t5link::Cat({{1, 0}, t5link::Text(name)})); }
  int stop() { return ask(5, {}); }
  // A load request's body: load target (1 code, 3 change), size, name, data.
  static t5link::Bytes loadBody(uint8_t target, const std::string& name, const t5link::Bytes& data) {
    return t5link::Cat({{target}, t5link::Be32(static_cast<uint32_t>(data.size())), t5link::Text(name), data});
  }
  // Downloads a change file (load target 3) in one piece: begin, data, end.
  void loadChange(const std::string& name, const t5link::Bytes& code) {
    ASSERT_EQ(ask(2, loadBody(3, name, {})), 0);
    ASSERT_EQ(ask(3, loadBody(3, name, code)), 0);
    ASSERT_EQ(ask(4, loadBody(3, name, {})), 0);
  }
  // The change file in one piece, then CHANGE: its code, -1 when a load step failed.
  int change(const std::string& name, const t5link::Bytes& code) {
    auto load = [&](const t5link::Bytes& data) { return loadBody(3, name, data); };
    if (ask(2, load({})) != 0 || ask(3, load(code)) != 0 || ask(4, load({})) != 0) return -1;
    return ask(8, t5link::Cat({{1, 0}, t5link::Text(name)}));
  }
  // A power-down (the process killed) and the restart on the same root: the
  // programming tool reconnected on the serial port, the controller back in
  // mode 2; the workbench link is to be opened again.
  void powerCycle() {
    wb_.close();
    client_.reset();
    link_.reset();
    tcpHost_.reset();
    tcpLink_.reset();
    panel_->stop();
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &client_), "");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return client_->getMode() == 2; })) << panel_->output();
  }
  // INT `index` of the application, written by the programming tool: its answer.
  int setInt(uint32_t index, uint16_t v) {
    return client_->writeRegister(t5img::VarLoc(1, index), 16,
                                  {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  }

  std::unique_ptr<pclient::Transport> tcpLink_;
  std::unique_ptr<pclient::Client> tcpHost_;
  t5link::Client wb_;
};
