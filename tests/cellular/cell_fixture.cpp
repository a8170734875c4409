/*
 * Puts an in-process modem model behind the controller's serial driver table and gives the tests
 * helpers to drive it. A SimLine registers itself and a set of callbacks for its port. Bytes the
 * controller writes wait in pending until a later driver call or pass() hands them to the model,
 * and answers collect in rx until read. CellTest owns model and line, runs the modem cycle against
 * a manual clock, and exchanges logs, answer rules and messages with the model through files in
 * modemDir().
 */
#include "cell_fixture.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/tables/nvram.h"
#include "data/scan_services.h"
#include "devices/io_api.h"
#include "devices/vcomm.h"

namespace {

SimLine* g_lines[VCOMM_PORTS];
// The callbacks get only a port number, so a SimLine must be alive on that port; the mask maps
// port 6 to 2.
SimLine& at(int port) { return *g_lines[port & 3]; }

// The model takes what was written when the controller next looks at the
// line, as a modem answers only after the bytes have gone out.
void deliver(SimLine& l) {
  if (!l.model || l.pending.empty()) return;
  std::string in;
  // Empties pending before the model runs, so each byte is delivered once.
  in.swap(l.pending);
  l.model->input(reinterpret_cast<const uint8_t*>(in.data()), in.size());
}
void pull(SimLine& l) {
  deliver(l);
  if (l.model) l.rx += l.model->take();
}
void push(SimLine& l, const uint8_t* d, size_t n) {
  if (l.model) l.pending.append(reinterpret_cast<const char*>(d), n);
  else l.sent.append(reinterpret_cast<const char*>(d), n);
}

int lineOpen(int p, const uint8_t* mode) {
  std::memcpy(at(p).settings, mode, 6);
  ++at(p).opens;
  return 1;
}
int lineCheckRx(int p) {
  pull(at(p));
  return at(p).rx.empty() ? 0 : 1;
}
uint8_t lineGetRx(int p) {
  SimLine& l = at(p);
  pull(l);
  // An empty line also reads as 0, so only lineCheckRx tells it from a received zero byte.
  if (l.rx.empty()) return 0;
  uint8_t b = static_cast<uint8_t>(l.rx[0]);
  l.rx.erase(0, 1);
  return b;
}
// Drops answers only: a command still in pending is delivered later and can be answered after the
// flush.
void lineFlushRx(int p) {
  SimLine& l = at(p);
  if (l.model) l.model->clearOutput();
  l.rx.clear();
}
uint8_t linePutTx(int p, uint8_t b) {
  push(at(p), &b, 1);
  return b;
}
int linePutnTx(int p, const uint8_t* d, int n) {
  if (n > 0) push(at(p), d, static_cast<size_t>(n));
  return n;
}
uint16_t linePutsTx(int p, const char* t) {
  size_t n = std::strlen(t);
  push(at(p), reinterpret_cast<const uint8_t*>(t), n);
  return static_cast<uint16_t>(n);
}
int lineRtuTx(int) { return 0; }
int lineOne(int) { return 1; }
uint16_t lineZero(int) { return 0; }
void lineNothing(int) {}
int lineDcd(int p) {
  deliver(at(p));
  return at(p).model ? (at(p).model->carrier() ? 1 : 0) : (at(p).carrier ? 1 : 0);
}
void lineEnable(int p, int on) {
  // Bytes written before the DTR change must reach the model while the old state still holds.
  deliver(at(p));
  at(p).dtr = on != 0;
  if (at(p).model) at(p).model->setDtr(on != 0);
}
void lineInitWait(int, uint32_t, int) {}

}  // namespace

SimLine::SimLine(int port, ModemSim* m) : model(m), port_(port) {
  g_lines[port] = this;
  VcommDrv& d = Vcomm_Drv[port];
  d = VcommDrv{};
  // The driver entry points into this object, so the destructor has to clear it.
  d.settings = settings;
  d.Open = lineOpen;
  d.CheckRx = lineCheckRx;
  d.GetRx = lineGetRx;
  d.FlushRx = lineFlushRx;
  d.PutTx = linePutTx;
  d.PutnTx = linePutnTx;
  d.PutsTx = linePutsTx;
  d.RtuTx = lineRtuTx;
  d.EmptyTx = lineOne;
  d.CheckTx = lineOne;
  d.CountTx = lineZero;
  d.FlushTx = lineNothing;
  d.GetDCD = lineDcd;
  d.Enable = lineEnable;
  d.InitWait = lineInitWait;
}

SimLine::~SimLine() {
  Vcomm_Drv[port_] = VcommDrv{};
  g_lines[port_] = nullptr;
}

void CellTest::SetUp() {
  PanelTest::SetUp();
  PlcReg_ClearWords(0, PLC_REG_WORDS - 1);
  ::mkdir(root_.host("/sim").c_str(), 0755);
  // The engine's debug log is read back by the tests (run mode, every mask bit).
  SysReg(5) = 2;
  DbgLog.enable = 1;
}

void CellTest::TearDown() {
  line_.reset();
  model_.reset();
  PanelTest::TearDown();
}

ModemSim& CellTest::attach(ModemSim::Kind kind, int port) {
  kind_ = kind;
  port_ = port;
  // The old line goes first: its destructor clears the port's slot and would otherwise wipe the
  // new line's registration. It also holds a raw pointer to the model replaced next.
  line_.reset();
  model_ = std::make_unique<ModemSim>(kind, modemDir());
  line_ = std::make_unique<SimLine>(port, model_.get());
  return *model_;
}

void CellTest::freshLog() {
  line_.reset();
  model_.reset();
  std::remove((modemDir() + "/log").c_str());
  attach(kind_, port_);
}

void CellTest::table(const smstable::Table& t) {
  smstable::Install(smstable::Build(t));
  MagicID = t.magic;
  GSMGPRSParmInit();
  // The configuration turned debug logging on or off; the tests read it.
  DbgLog.enable = 1;
}

void CellTest::board(uint16_t id) { IoIdList[1] = id; }

// The clock moves last, so the model sees this cycle's writes before time advances.
void CellTest::pass(uint64_t counts) {
  ModemCycle();
  if (line_) deliver(*line_);
  if (model_) model_->poll();
  advanceCounts(counts);
}

bool CellTest::until(const std::function<bool()>& pred, int maxPasses, uint64_t counts) {
  for (int i = 0; i < maxPasses; ++i) {
    if (pred()) return true;
    pass(counts);
  }
  // The last pass may have met the condition; with maxPasses 4000 and 2500 counts, the wait covers
  // 10,000,000 counts.
  return pred();
}

bool CellTest::initialise() {
  TelitPowerON = 1;
  // Idle alone is not enough; the one-time poll flag must be set too.
  return until([] { return at_status.state == AT_ST_IDLE && (at_status.pollFlags & AT_POLL_ONETIME); });
}

std::vector<std::string> CellTest::modemLog() const {
  std::vector<std::string> out;
  std::ifstream f(modemDir() + "/log");
  std::string l;
  while (std::getline(f, l)) out.push_back(l);
  return out;
}

std::vector<std::string> CellTest::sentSms() const {
  std::vector<std::string> out;
  std::ifstream f(modemDir() + "/sent");
  std::string l;
  while (std::getline(f, l)) out.push_back(l);
  return out;
}

std::string CellTest::debugLog() const { return std::string(DLOG_Text(), DLOG_Buffered()); }

void CellTest::answer(const std::string& rule) const {
  std::ofstream f(modemDir() + "/answers", std::ios::app);
  f << rule << "\n";
}

void CellTest::inbox(int index, const std::string& sender, const std::string& text) const {
  ::mkdir((modemDir() + "/inbox").c_str(), 0755);
  // Opening truncates, so reusing an index replaces that message, whereas answer() appends.
  std::ofstream f(modemDir() + "/inbox/" + std::to_string(index));
  f << sender << "\n" << text << "\n";
}
