// The running controller as CANopen NMT master on a simulated bus, its
// slaves played by the test: the master's table, scripted slaves that answer
// SDO requests, NMT commands and guard requests, and the SDO frames they use.
// Shared by the NMT master tests and the IEC CANopen block tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/can_bus_member.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tool_host.h"

namespace comaster {

using canbus::Frame;
using canbus::Member;

constexpr uint8_t kMaster = 5;
constexpr int kStatusReg = 99;  // status word low half; slave k's word at 103 + k

inline void Put32(std::vector<uint8_t>& t, uint32_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) t[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct SlaveSetup {
  explicit SlaveSetup(uint8_t n) : node(n) {}
  uint8_t node;
  uint8_t assign = 0x01;  // slave, optional, no restart
  uint8_t retryFactor = 0;
  uint16_t monitorMs = 100;
  uint32_t deviceType = 0, vendor = 0, product = 0, revision = 0;
  uint32_t cfgDate = 0, cfgTime = 0;  // expected configuration version (0x1020)
  uint8_t cfgFlags = 0;
  uint8_t cfgByte5 = 0;  // bit 0: a refused write fails the slave
  std::vector<uint8_t> config;  // objects of 8 bytes: index, sub, size, value
};
inline std::vector<uint8_t> Object(uint16_t index, uint8_t sub, uint8_t size, uint32_t v) {
  return {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), sub, size, static_cast<uint8_t>(v),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
}

// Master node 5 (start-up byte `startup`, node guarding unless bit 7) with
// the slaves in list order; one client SDO entry per slave (0x600/0x580 +
// node); status word in register 99.
inline std::vector<uint8_t> MasterTable(const std::vector<SlaveSetup>& slaves, uint8_t startup = 0x01) {
  std::vector<uint8_t> t(116, 0);
  t[1] = kMaster;
  t[0x13] = static_cast<uint8_t>(slaves.size());
  t[0x1B] = 0x80;  // EMCY off
  t[0x21] = 1;
  t[0x23] = startup;
  Put32(t, 0x54, 1024 + 16 * kStatusReg);
  Put32(t, 0x14, static_cast<uint32_t>(t.size()));
  const uint32_t lists = static_cast<uint32_t>(t.size() + 56 * slaves.size());
  uint32_t at = lists;
  for (const SlaveSetup& s : slaves) {
    std::vector<uint8_t> e(56, 0);
    e[0] = s.assign;
    e[1] = s.retryFactor;
    e[2] = static_cast<uint8_t>(s.monitorMs);
    e[3] = static_cast<uint8_t>(s.monitorMs >> 8);
    e[7] = s.node;
    Put32(e, 8, s.deviceType);
    Put32(e, 12, s.vendor);
    Put32(e, 16, s.product);
    Put32(e, 20, s.revision);
    Put32(e, 36, s.cfgDate);
    Put32(e, 40, s.cfgTime);
    e[4] = s.cfgFlags;
    e[5] = s.cfgByte5;
    Put32(e, 48, static_cast<uint32_t>(s.config.size() / 8));
    Put32(e, 52, at);
    at += static_cast<uint32_t>(s.config.size());
    t.insert(t.end(), e.begin(), e.end());
  }
  for (const SlaveSetup& s : slaves) t.insert(t.end(), s.config.begin(), s.config.end());
  Put32(t, 0x2C, static_cast<uint32_t>(t.size()));
  for (const SlaveSetup& s : slaves) {
    std::vector<uint8_t> c(12, 0);
    Put32(c, 0, 0x600u + s.node);
    Put32(c, 4, 0x580u + s.node);
    t.insert(t.end(), c.begin(), c.end());
  }
  return t;
}

inline std::vector<uint8_t> Expedited(uint16_t index, uint8_t sub, uint32_t v) {
  return {0x43, static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8), sub, static_cast<uint8_t>(v),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
}
inline std::vector<uint8_t> Abort(uint16_t index, uint8_t sub, uint32_t code) {
  std::vector<uint8_t> a = Expedited(index, sub, code);
  a[0] = 0x80;
  return a;
}
inline uint32_t Mux(const std::vector<uint8_t>& d) { return d[1] | d[2] << 8 | static_cast<uint32_t>(d[3]) << 16; }
constexpr uint32_t MuxOf(uint16_t index, uint8_t sub) { return index | static_cast<uint32_t>(sub) << 16; }

// A scripted slave: its NMT state follows the master's commands, it answers
// guard requests (toggling) and hands each SDO request to `sdo`, which gives
// the answer to send (none: silence).
struct Slave {
  uint8_t node;
  uint8_t state = 127;
  bool toggle = false;
  bool mute = false;  // answers no guard request
  int guards = 0;     // guard requests seen
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>&, int)> sdo;
  std::vector<uint32_t> requests;  // multiplexers of the SDO requests, in order
  std::vector<uint8_t> nmt;        // NMT commands obeyed, in order
};

struct Master {
  DevRoot root;
  std::unique_ptr<Member> bus;
  std::unique_ptr<PanelProcess> panel;
  std::unique_ptr<PanelClockDriver> clock;
  std::unique_ptr<pclient::Transport> link;
  std::unique_ptr<pclient::Client> host;
  std::map<uint8_t, Slave> slaves;
  size_t served = 0;

  // The controller on the manual clock, which stands once it has started.
  // `first` runs with the tool connected, before the table's download (none
  // when `table` is empty: `first` downloads it with the application).
  void start(const std::vector<uint8_t>& table, const std::function<void()>& first = {}) {
    root.mkdirs("/sim");
    bus = std::make_unique<Member>(root.host("/sim/can0"));
    PanelProcess::Options o;
    o.manualClock = true;
    panel = std::make_unique<PanelProcess>(root, o);
    clock = std::make_unique<PanelClockDriver>(*panel);
    ASSERT_FALSE(panel->registers().empty()) << panel->output();
    clock->halt();
    ASSERT_EQ("", ConnectPort(root.host("/sim/ttySP0"), &link, &host));
    if (first) {
      ASSERT_NO_FATAL_FAILURE(first());
    }
    if (!table.empty()) {
      ASSERT_EQ(pclient::ACK, host->download(23, table)) << host->lastError();
    }
  }
  Slave& add(uint8_t node, std::function<std::vector<uint8_t>(const std::vector<uint8_t>&, int)> sdo) {
    Slave& s = slaves[node];
    s.node = node;
    s.sdo = std::move(sdo);
    return s;
  }
  void advanceMs(uint64_t ms) { panel->advanceClock(ms * 1000000); }

  // Plays every slave on the frames that arrived since the last call.
  void pump() {
    bus->take();
    for (; served < bus->seen.size(); ++served) {
      const Frame f = bus->seen[served];
      const bool remote = f.word & 0x40000000u;
      if (f.id() == 0 && f.data.size() == 2) {
        for (auto& [node, s] : slaves) {
          if (f.data[1] != 0 && f.data[1] != node) continue;
          s.nmt.push_back(f.data[0]);
          switch (f.data[0]) {
            case 0x82:
              s.state = 127;
              s.toggle = false;
              bus->send(0x700u + node, {0x00});
              break;
            case 0x01: s.state = 5; break;
            case 0x02: s.state = 4; break;
            case 0x80: s.state = 127; break;
          }
        }
      } else if (remote && f.id() > 0x700 && slaves.count(static_cast<uint8_t>(f.id() - 0x700))) {
        Slave& s = slaves[static_cast<uint8_t>(f.id() - 0x700)];
        ++s.guards;
        if (s.mute) continue;
        bus->send(f.id(), {static_cast<uint8_t>(s.state | (s.toggle ? 0x80 : 0))});
        s.toggle = !s.toggle;
      } else if (!remote && f.id() > 0x600 && f.id() < 0x680 && f.data.size() == 8 &&
                 slaves.count(static_cast<uint8_t>(f.id() - 0x600))) {
        Slave& s = slaves[static_cast<uint8_t>(f.id() - 0x600)];
        s.requests.push_back(Mux(f.data));
        int nth = 0;
        for (uint32_t m : s.requests) nth += m == Mux(f.data);
        std::vector<uint8_t> a = s.sdo(f.data, nth);
        if (!a.empty()) bus->send(0x580u + s.node, a);
      }
    }
  }
  // Plays the slaves until `pred` holds (bounded against a hang).
  bool until(const std::function<bool()>& pred) {
    return PanelProcess::waitFor([&] {
      pump();
      return pred();
    });
  }
  uint16_t reg(int r) {
    std::vector<uint16_t> v = panel->registers();
    return v.size() > static_cast<size_t>(r) ? v[r] : 0xDEAD;
  }
  // One request to the master's own SDO server, answered: every pass before
  // the answer has left its registers.
  void sync() {
    bus->take();
    const size_t from = bus->seen.size();
    bus->send(0x600u + kMaster, {0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0});
    ASSERT_TRUE(until([&] {
      for (size_t i = from; i < bus->seen.size(); ++i)
        if (bus->seen[i].id() == 0x580u + kMaster) return true;
      return false;
    })) << dump();
  }
  std::string dump() {
    std::string o;
    char t[8];
    for (const Frame& f : bus->seen) {
      std::snprintf(t, sizeof t, "%03x:", f.id());
      o += t;
      for (uint8_t b : f.data) {
        std::snprintf(t, sizeof t, " %02x", b);
        o += t;
      }
      o += "\n";
    }
    return o;
  }
};

}  // namespace comaster
