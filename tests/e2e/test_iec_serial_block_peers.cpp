// The IEC serial-port blocks and the RTU slave blocks in the real `panel`
// process, on the programming port (/dev/ttySP0) handed to the IEC runtime,
// against peers that misbehave: bytes in fragments, garbage, lines longer than
// the block's string, every byte value, masters with bad CRCs, wrong unit
// numbers, oversized counts and floods. The maker's tool reads and writes
// the variables over TCP meanwhile.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/t5_mbconfig.h"
#include "support/tables.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes as hex text, so a difference shows where it is.
std::string Hex(const Bytes& b) {
  std::string s;
  char t[4];
  for (uint8_t v : b) {
    std::snprintf(t, sizeof t, "%02X ", v);
    s += t;
  }
  return s;
}

constexpr uint16_t kCount = 3;  // INT 3 counts the cycles (INT 1 holds 1)

class IecSerialBlockPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    if (HasFailure() && panel_) std::fprintf(stderr, "%s\n", panel_->output().c_str());
  }
  // Downloads the application over TCP, then hands the serial programming
  // port to the IEC runtime (the workbench's serial link): from then on the
  // line is the test's peer and the runtime's blocks.
  void start(t5img::App app) {
    app.alloc[1] = app.init[1] = app.decl[1] = std::max<uint32_t>(app.alloc[1], 16);
    app.init16.push_back({1, 1});
    app.programs[0].code.insert(app.programs[0].code.begin(), {355, kCount, kCount, 1});
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectTool(&tcpLink_, &tool_), "");
    std::vector<uint8_t> ladder = t5img::AppBlock(t5img::Image(app), t5img::Bindings({}));
    ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*tool_, ladder));
    std::unique_ptr<pclient::Client> serial;
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &line_, &serial), "");
    ASSERT_TRUE(serial->request(38, {}).is(pclient::ACK)) << serial->lastError();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(1, kCount, 16) > 2; })) << panel_->output();
  }
  int64_t read(uint32_t area, uint32_t index, uint8_t bits) { return ReadIecVar(*tool_, area, index, bits); }
  void setBool(uint16_t index, bool on) {
    ASSERT_EQ(tool_->writeRegister(t5img::VarLoc(0, index), 8, {static_cast<uint8_t>(on)}), pclient::ACK);
  }
  // Waits until the application has run a few more cycles.
  void cycles(int n = 3) {
    const int64_t from = read(1, kCount, 16);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return static_cast<int16_t>(read(1, kCount, 16) - from) >= n; }))
        << "the application stopped cycling";
  }
  // The next n bytes on the line (fewer when it stays silent for ms).
  Bytes take(size_t n, int ms = kHungMs) {
    Bytes got;
    for (int b; got.size() < n && (b = line_->receive(ms)) >= 0;) got.push_back(static_cast<uint8_t>(b));
    return got;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> tcpLink_, line_;
  std::unique_ptr<pclient::Client> tool_;
};

// SERIO as an echo: RUN BOOL 1, SEND = RECEIVED BOOL 4, DATA = RDATA STRING 3
// (at most 16 characters); OPEN BOOL 3, ERROR BOOL 5.
t5img::App EchoApp() {
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 16;
  app.cycleTime = 10000;
  app.strMax = {40, 40, 16};
  app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 4;
  app.initStr = {{1, "9600,N,8,1"}};
  app.classes = {{1, "SERIO"}};
  app.instances = {{1}};
  app.programs = {{{287, 1, 8, 1, 4, 1, 3, 3, 4, 5, 3, 68}}};
  return app;
}

// Whatever comes on the line, in whatever fragments, comes back whole and in
// order: lines longer than the block's string go over several cycles, every
// byte value passes (NUL and the link's hand-back magic included), and a
// silent line gives nothing.
TEST_F(IecSerialBlockPeersE2E, SerioEchoesEveryByteWholeAndInOrder) {
  ASSERT_NO_FATAL_FAILURE(start(EchoApp()));
  ASSERT_NO_FATAL_FAILURE(setBool(1, true));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(0, 3, 8) == 1; })) << "port open";
  EXPECT_TRUE(take(1, 300).empty()) << "nothing sent while the line is silent";

  Bytes all;
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<uint8_t>(v));
  const Bytes magic = {0x48, 0x52, 0, 0};
  std::string longLine(300, 'x');
  for (size_t k = 0; k < longLine.size(); ++k) longLine[k] = static_cast<char>('a' + k % 26);
  const std::vector<Bytes> cases = {{'a'}, magic, all, Bytes(longLine.begin(), longLine.end())};
  for (const Bytes& sent : cases) {
    ASSERT_TRUE(line_->send(sent));
    EXPECT_EQ(Hex(take(sent.size())), Hex(sent)) << sent.size() << " bytes";
  }
  // Chunks sent with pauses come back as one stream.
  Bytes stream;
  for (int chunk = 0; chunk < 5; ++chunk) {
    Bytes p(7, static_cast<uint8_t>('0' + chunk));
    ASSERT_TRUE(line_->send(p));
    stream.insert(stream.end(), p.begin(), p.end());
    ASSERT_NO_FATAL_FAILURE(cycles(2));
  }
  EXPECT_EQ(take(stream.size()), stream);
  EXPECT_EQ(read(0, 5, 8), 0) << "no send failed";

  // RUN FALSE gives the line back to the workbench's link, which answers there.
  ASSERT_NO_FATAL_FAILURE(setBool(1, false));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(0, 3, 8) == 0; }));
  EXPECT_TRUE(take(1, 300).empty());
}

}  // namespace

namespace {

// MBSLAVERTUEXD: RUN BOOL 1, SETTINGS STRING 1, SLAVE DINT 1 (5), SERVER
// STRING 2 ("map"); OPEN BOOL 2, counters DINT 2..7 (requests, good frames,
// exceptions, normal answers, broadcasts, CRC errors). The map "map" holds
// holding registers 0..3: register 0 from INT 10, registers 1..3 into INT
// 11..13.
t5img::App SlaveApp() {
  t5mbcfg::Config cfg;
  cfg.minSize = 4096;
  cfg.cnx = {{.id = 1, .port = 5, .flags = 0x0100, .text = "map"}};
  cfg.reqs = {{.id = 1, .cnx = 1, .fc = 3, .addr = 0, .count = 4, .dataLen = 8}};
  cfg.binds = {{.req = 1, .offset = 0, .type = 11, .index = 10, .role = 1},
               {.req = 1, .offset = 1, .type = 11, .index = 11, .role = 0},
               {.req = 1, .offset = 2, .type = 11, .index = 12, .role = 0},
               {.req = 1, .offset = 3, .type = 11, .index = 13, .role = 0}};
  t5img::App app;
  for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 16;
  app.cycleTime = 10000;
  app.strMax = {40, 40};
  app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 3;
  app.initStr = {{1, "9600,N,8,1"}, {2, "map"}};
  app.init32 = {{1, 5}};
  app.init16 = {{10, 0x1234}};
  app.classes = {{1, "MBSLAVERTUEXD"}};
  app.instances = {{1}};
  app.programs = {{{287, 1, 11, 1, 1, 1, 2, 2, 2, 3, 4, 5, 6, 7, 68}}};
  app.mbConfig = t5mbcfg::Entry(cfg);
  return app;
}

class IecRtuSlavePeersE2E : public IecSerialBlockPeersE2E {
 protected:
  void startSlave() {
    ASSERT_NO_FATAL_FAILURE(start(SlaveApp()));
    ASSERT_NO_FATAL_FAILURE(setBool(1, true));
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(0, 2, 8) == 1; })) << "port open";
  }
  // Counters: requests, good frames, exceptions, normal, broadcasts, CRC errors.
  std::vector<int64_t> counters() {
    std::vector<int64_t> c;
    for (uint16_t k = 2; k <= 7; ++k) c.push_back(read(2, k, 32));
    return c;
  }
  // A read of `count` holding registers from `at` to slave 5 and its answer.
  Bytes ask(uint16_t at, uint16_t count) {
    EXPECT_TRUE(line_->send(tables::Rtu({5, 3, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at),
                                         static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)})));
    return take(5 + 2u * count);
  }
};

// A real master (mbpoll) reads and writes the map through the block.
TEST_F(IecRtuSlavePeersE2E, AnswersARealMaster) {
  ASSERT_NO_FATAL_FAILURE(startSlave());
  const std::string port = root_.host("/sim/ttySP0");
  auto run = [&](const std::string& args, const std::string& values = "") {
    std::string out;
    FILE* p = ::popen(("mbpoll -m rtu -b 9600 -P none -a 5 -0 -1 -o 3 " + args + " " + port + " " + values + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
  };
  std::string got = run("-t 4:hex -r 0 -c 2");
  EXPECT_NE(got.find("[0]: \t0x1234"), std::string::npos) << got;
  got = run("-t 4 -r 2", "65534 777");
  EXPECT_NE(got.find("Written 2 references"), std::string::npos) << got;
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(1, 13, 16) == 777; })) << read(1, 13, 16);
  EXPECT_EQ(read(1, 12, 16), -2);
}

// Bad CRCs, other units, garbage, requests in fragments, oversized counts and
// broadcasts: each good request for this slave is answered once, in order,
// and the counters say what came.
TEST_F(IecRtuSlavePeersE2E, MisbehavingMastersGetOneAnswerPerGoodRequest) {
  ASSERT_NO_FATAL_FAILURE(startSlave());
  const Bytes answer = tables::Rtu({5, 3, 2, 0x12, 0x34});
  EXPECT_EQ(ask(0, 1), answer);

  Bytes bad = tables::Rtu({5, 3, 0, 0, 0, 1});
  bad.back() ^= 0x5A;
  ASSERT_TRUE(line_->send(bad));
  EXPECT_TRUE(take(1, 500).empty()) << "a bad CRC gets no answer";
  ASSERT_TRUE(line_->send(tables::Rtu({7, 3, 0, 0, 0, 1})));
  EXPECT_TRUE(take(1, 500).empty()) << "another unit's request gets no answer";
  ASSERT_TRUE(line_->send({0xFF, 0x00, 0x13, 0x05, 0x99, 0x00}));
  EXPECT_EQ(ask(0, 1), answer) << "after garbage";

  // One request in three fragments over several cycles.
  const Bytes q = tables::Rtu({5, 3, 0, 0, 0, 1});
  ASSERT_TRUE(line_->send(Bytes(q.begin(), q.begin() + 3)));
  ASSERT_NO_FATAL_FAILURE(cycles());
  ASSERT_TRUE(line_->send(Bytes(q.begin() + 3, q.begin() + 6)));
  ASSERT_NO_FATAL_FAILURE(cycles());
  EXPECT_TRUE(take(1, 300).empty());
  ASSERT_TRUE(line_->send(Bytes(q.begin() + 6, q.end())));
  EXPECT_EQ(take(answer.size()), answer);
  EXPECT_TRUE(take(1, 300).empty()) << "answered once";

  // More registers than any window: the exception, and the next request is answered.
  ASSERT_TRUE(line_->send(tables::Rtu({5, 3, 0, 0, 0, 126})));
  EXPECT_EQ(take(5), tables::Rtu({5, 0x83, 2})) << "no window holds the range";
  EXPECT_EQ(ask(0, 1), answer);
  // A write of multiple registers whose byte count runs past any frame.
  ASSERT_TRUE(line_->send(tables::Rtu({5, 16, 0, 1, 0, 125, 250, 1, 2, 3})));
  EXPECT_EQ(ask(0, 1), answer);
  // A broadcast write is carried out and not answered.
  ASSERT_TRUE(line_->send(tables::Rtu({0, 6, 0, 1, 0x0B, 0xB8})));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(1, 11, 16) == 3000; })) << read(1, 11, 16);
  EXPECT_TRUE(take(1, 300).empty());

  const std::vector<int64_t> c = counters();
  EXPECT_EQ(c[0], 6) << "requests for this slave";
  EXPECT_EQ(c[2], 1) << "exceptions";
  EXPECT_EQ(c[3], 5) << "normal answers";
  EXPECT_EQ(c[4], 1) << "broadcasts";
  EXPECT_GE(c[5], 1) << "CRC errors";
}

// A master that floods requests back to back: every one is answered, one
// per cycle, none lost or merged, while the tool's link keeps working.
TEST_F(IecRtuSlavePeersE2E, AFloodOfRequestsIsAnsweredWhole) {
  ASSERT_NO_FATAL_FAILURE(startSlave());
  constexpr int kRequests = 60;
  Bytes flood, expected;
  for (int k = 0; k < kRequests; ++k) {
    const uint16_t count = static_cast<uint16_t>(1 + k % 4);
    const Bytes q = tables::Rtu({5, 3, 0, 0, 0, static_cast<uint8_t>(count)});
    flood.insert(flood.end(), q.begin(), q.end());
    Bytes a = {5, 3, static_cast<uint8_t>(2 * count), 0x12, 0x34};
    a.resize(3 + 2u * count);
    const Bytes framed = tables::Rtu(a);
    expected.insert(expected.end(), framed.begin(), framed.end());
  }
  ASSERT_TRUE(line_->send(flood));
  EXPECT_EQ(take(expected.size()), expected);
  EXPECT_EQ(read(2, 2, 32), kRequests);
}

}  // namespace

namespace {

// A write of the largest size (123 registers, 255 bytes) whose last three
// bytes come after the first 252 have been taken: the block reads them as
// the rest of the frame and answers, whatever the workbench's link left
// marked before the block took the line.
TEST_F(IecRtuSlavePeersE2E, ALargestWriteIsAnsweredWhenItsLastBytesComeLate) {
  ASSERT_NO_FATAL_FAILURE(startSlave());
  Bytes body = {5, 16, 0, 0, 0, 123, 246};
  body.resize(body.size() + 246, 0x11);
  const Bytes q = tables::Rtu(body);
  ASSERT_EQ(q.size(), 255u);
  ASSERT_TRUE(line_->send(Bytes(q.begin(), q.begin() + 252)));
  ASSERT_NO_FATAL_FAILURE(cycles());
  ASSERT_TRUE(line_->send(Bytes(q.begin() + 252, q.end())));
  EXPECT_EQ(take(5), tables::Rtu({5, 0x90, 2})) << "no window holds 123 registers";
  EXPECT_EQ(ask(0, 1), tables::Rtu({5, 3, 2, 0x12, 0x34}));
}

}  // namespace
