// Fixture of the cellular and modem tests: a logical serial port whose far end
// is the modem model (sim/modem_sim) in this process, the messaging table
// builder, the debug log of the AT engine, and passes on the manual clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comm/at_cmd.h"
#include "comm/gsmgprs.h"
#include "comm/modem.h"
#include "comm/ocb.h"
#include "comm/sms.h"
#include "core/regs/plc_reg.h"
#include "sim/modem_sim.h"
#include "support/devroot.h"
#include "support/sms_table.h"

// A serial port whose far end is a ModemSim (or, without one, bytes the test
// feeds). What the controller sends goes to the model at once; its answers
// wait for the controller's reads.
class SimLine {
 public:
  SimLine(int port, ModemSim* model);
  ~SimLine();
  SimLine(const SimLine&) = delete;
  SimLine& operator=(const SimLine&) = delete;

  void feed(const std::string& bytes) { rx += bytes; }
  std::string sent;        // bytes sent, without a model
  std::string rx;
  std::string pending;     // written, not yet taken by the model
  uint8_t settings[6] = {5, 0, 3, 0, 0, 1};
  ModemSim* model;
  bool dtr = false;
  bool carrier = false;    // without a model
  int opens = 0;

 private:
  int port_;
};

class CellTest : public PanelTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A model of this kind on logical port `port` (the option board's port 2 by default).
  ModemSim& attach(ModemSim::Kind kind, int port = 2);
  // An empty command log: the model starts again (it keeps its log file open).
  void freshLog();
  // Installs a messaging table and loads its cellular section.
  void table(const smstable::Table& t);
  // A board identity in slot 1.
  void board(uint16_t id);
  // One main-loop share of the modem: cycle, model, clock.
  void pass(uint64_t counts = 2500);
  // Passes until pred holds (false when maxPasses ran out).
  bool until(const std::function<bool()>& pred, int maxPasses = 4000, uint64_t counts = 2500);
  // The internal module initialised and idle (powered directly).
  bool initialise();
  std::vector<std::string> modemLog() const;
  std::vector<std::string> sentSms() const;
  std::string debugLog() const;
  void answer(const std::string& rule) const;  // appends a line to the answers file
  void inbox(int index, const std::string& sender, const std::string& text) const;
  std::string modemDir() const { return root_.host("/sim/modem"); }

  std::unique_ptr<ModemSim> model_;
  std::unique_ptr<SimLine> line_;
  ModemSim::Kind kind_ = ModemSim::CELLULAR;
  int port_ = 2;
};

// Register bit address of word w, and of bit b of word w.
constexpr uint32_t RegAddr(uint32_t w, uint32_t b = 0) { return 1024u + 16u * w + b; }
