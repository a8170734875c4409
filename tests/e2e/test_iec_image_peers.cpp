// IEC application images that are damaged or at their limits, given to the
// real `panel` from outside: inside the downloaded ladder program, over the
// workbench link on TCP 1100, and as the program stored on the card between
// two starts. The controller refuses each with its code, says why, and runs
// on without an application; a whole image afterwards runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/t5_link.h"

namespace {

using t5img::Body;
using t5link::Be32;
using t5link::Bytes;
using t5link::Cat;
using t5link::Text;

constexpr uint8_t ACK = pclient::ACK;

uint32_t Get32(const Body& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}
void Put32(Body& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(Body& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// INT 2 starts at `value`; a map names it "Level".
t5img::App Small(uint16_t value) {
  t5img::App app;
  app.name = "Img";
  app.init16 = {{2, value}};
  app.map = {{"Level", 11, 2}};  // INT
  return app;
}

class IecImageE2E : public IecWorkbenchE2E {
 protected:
  int64_t level() { return read(1, 2, 16); }
  // No application answers: the IEC address reads the register behind it
  // (0) while the runtime holds none, and is refused once one was stopped.
  bool noApplication() {
    const int64_t v = read(1, 2, 16);
    return v == 0 || v == INT64_MIN;
  }
  // Downloads the ladder program carrying `code` and asks for run.
  void download(const Body& code) {
    ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client_, t5img::AppBlock(code, t5img::Bindings({}))));
  }
  // A code download (load target 1) in pieces: the begin, data and end
  // requests' codes, in that order (data: the first piece refused, or 0).
  struct LoadCodes {
    int begin = -1, data = -1, end = -1;
  };
  LoadCodes loadCode(const Body& code, const std::string& name) {
    auto load = [&](const Bytes& data) { return loadBody(1, name, data); };
    LoadCodes r;
    r.begin = ask(2, load({}));
    r.data = 0;
    constexpr size_t kPiece = 960;
    for (size_t at = 0; at < code.size() && r.data == 0; at += kPiece) {
      const size_t n = std::min(kPiece, code.size() - at);
      r.data = ask(3, load(Bytes(code.begin() + static_cast<long>(at), code.begin() + static_cast<long>(at + n))));
    }
    r.end = ask(4, load({}));
    return r;
  }
};

// Images cut at their sections, sections and counts past the image, a wrong
// format, target or version: the sizing refuses each (1) before anything is
// built, the controller says why, keeps the user-program fault and mode 0,
// and no variable of a half-built database answers. A whole image then runs.
TEST_F(IecImageE2E, DamagedImagesInTheProgramAreRefusedBeforeAnythingIsBuilt) {
  ASSERT_NO_FATAL_FAILURE(startWith(Small(7)));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return level() == 7; })) << panel_->output();
  const Body good = t5img::Image(Small(7));
  // Section k's offset is word k of the table at the image start.
  auto section = [&](int k) { return Get32(good, 4 * static_cast<size_t>(k)); };
  auto cut = [&](size_t n) { return Body(good.begin(), good.begin() + static_cast<long>(n)); };
  auto with = [&](const std::function<void(Body&)>& f) {
    Body b = good;
    f(b);
    return b;
  };
  t5img::App big = Small(7);
  big.classes = {{1, "TON"}};
  big.instances = {{1}};
  big.wishedInstanceData = 0xFFFFFFFF;
  const Body wished = t5img::Image(big);
  const std::string damaged = "its code image is damaged", holds = "its database passes what the controller holds";
  const struct {
    const char* what;
    Body image;
    const std::string& reason;
  } cases[] = {
      {"cut after the section table", cut(68), damaged},
      {"cut inside the sizing record", cut(section(8) + 10), damaged},
      {"cut inside the initial values", cut(section(9) + 8), damaged},
      {"cut at the variable map", cut(section(16)), damaged},
      {"format 2", with([](Body& b) { Put32(b, 0, 2); }), damaged},
      {"another target", with([&](Body& b) { b[section(1) + 4] = 'X'; }), damaged},
      {"version 1.10", with([&](Body& b) { b[section(1) + 16 + 2] = '1'; }), damaged},
      {"the sizing record past the end", with([&](Body& b) { Put32(b, 32, static_cast<uint32_t>(b.size()) + 1); }),
       damaged},
      {"the map's items past its allocation",
       with([&](Body& b) { Put16(b, section(16) + 4, 2); }), damaged},
      {"65,536 8-bit variables", with([&](Body& b) { Put16(b, section(8), 0xFFFF); }), holds},
      {"65,535 call-stack frames for each of two stacks", with([&](Body& b) { Put16(b, section(12) + 2, 0xFFFF); }),
       holds},
      {"4 GB of block instance data", wished, holds},
  };
  pclient::Client& host = *client_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line =
        "the IEC application was not started (code 1): " + c.reason;
    const size_t before = Count(panel_->output(), line);
    ASSERT_NO_FATAL_FAILURE(download(c.image));
    EXPECT_TRUE(PanelProcess::waitFor([&] { return Count(panel_->output(), line) > before; })) << panel_->output();
    EXPECT_EQ(host.getMode(), 0);
    EXPECT_EQ(panel_->sysReg(4) & 0x0004, 0x0004) << "user-program fault";
    EXPECT_TRUE(noApplication()) << "no half-built database answers";
    ASSERT_TRUE(panel_->running()) << panel_->output();
  }
  ASSERT_NO_FATAL_FAILURE(download(t5img::Image(Small(9))));
  EXPECT_EQ(host.getMode(), 2);
  EXPECT_EQ(panel_->sysReg(4) & 0x0004, 0);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return level() == 9; })) << panel_->output();
}

// Every area at its largest count (65,535 variables: index 65,534 is the
// last) builds and runs; the value at the last index is reachable.
TEST_F(IecImageE2E, EveryAreaAtItsLargestCountRuns) {
  t5img::App app = Small(7);
  for (int k = 0; k < 6; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 65535;
  app.strMax.assign(8, 4);
  app.init16.push_back({65534, 1234});
  app.init32 = {{65534, 0x12345678}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  EXPECT_EQ(client_->getMode(), 2);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return level() == 7; })) << panel_->output();
  EXPECT_EQ(read(1, 65534, 16), 1234);
  EXPECT_EQ(read(2, 65534, 32), 0x12345678);
}

// The heap and the areas at their smallest: a heap of 35 bytes cannot hold
// its record (the build answers 71 and nothing runs); one of 36 bytes (no
// room for a block), a heap of separate blocks, and an application whose
// areas hold index 0 only (no variable at all) run.
TEST_F(IecImageE2E, HeapsAndAreasAtTheirSmallestSizes) {
  ASSERT_NO_FATAL_FAILURE(startWith(Small(7)));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return level() == 7; })) << panel_->output();
  pclient::Client& host = *client_;
  const std::string refused = "the IEC application was not started (code 71): building its database answered 71";
  t5img::App app = Small(5);
  app.heap = 35;
  ASSERT_NO_FATAL_FAILURE(download(t5img::Image(app)));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return Count(panel_->output(), refused) == 1; })) << panel_->output();
  EXPECT_EQ(host.getMode(), 0);
  EXPECT_EQ(panel_->sysReg(4) & 0x0004, 0x0004) << "user-program fault";
  EXPECT_TRUE(noApplication());
  for (int32_t heap : {36, -64}) {
    SCOPED_TRACE(heap);
    app.init16 = {{2, static_cast<uint16_t>(100 + heap)}};
    app.heap = heap;
    ASSERT_NO_FATAL_FAILURE(download(t5img::Image(app)));
    EXPECT_EQ(host.getMode(), 2);
    EXPECT_TRUE(PanelProcess::waitFor([&] { return level() == 100 + heap; })) << panel_->output();
  }
  t5img::App empty;
  for (int k = 0; k < 6; ++k) empty.alloc[k] = empty.init[k] = empty.decl[k] = 1;
  ASSERT_NO_FATAL_FAILURE(download(t5img::Image(empty)));
  EXPECT_EQ(host.getMode(), 2);
  EXPECT_EQ(panel_->sysReg(4) & 0x0004, 0);
  EXPECT_EQ(Count(panel_->output(), "the IEC application was not started"), 1u) << panel_->output();
  ASSERT_TRUE(panel_->running()) << panel_->output();
}

// A heap inside the database (text buffers): a buffer freed below one in
// use is compacted away while the other keeps its text; new buffers are
// refused once the heap is full (handle 0) and the cycle goes on; a stop and
// a hot start take the heap back at the new block's address, texts whole.
TEST_F(IecImageE2E, AHeapFullAndCompactedKeepsTheBuffersInUse) {
  t5img::App app;
  app.name = "Heap";
  app.alloc[0] = app.init[0] = app.decl[0] = 64;
  for (int k = 1; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 16;
  app.heap = 512;
  for (uint16_t i = 0; i < 40; ++i) app.init8.push_back({static_cast<uint16_t>(16 + i), static_cast<uint8_t>('A' + i % 26)});
  app.init8.push_back({2, 1});
  app.init32 = {{3, 40}, {8, 1}};
  app.customFunctions = {"TXBNEW", "TXBFREE", "TXBSETDATA", "TXBLASTERROR", "TXBGETLENGTH"};
  // BOOL 1 done, 2 TRUE, 3..5 ok outputs; USINT 16..55 the text. DINT 1 and
  // 2 buffers, 3 the count 40, 4 DINT 2's length, 5 the last error, 6 the
  // newest buffer (one more each cycle), 7 cycles.
  app.programs = {{{65, 1, 60,                // done: jump over the first cycle's calls
                    286, 1, 0, 1,             // DINT 1 := TXBNEW
                    286, 1, 0, 2,             // DINT 2 := TXBNEW
                    286, 3, 3, 1, 16, 3, 3,   // BOOL 3 := TXBSETDATA(DINT 1, USINT 16.., 40)
                    286, 3, 3, 2, 16, 3, 4,   // BOOL 4 := TXBSETDATA(DINT 2, USINT 16.., 40)
                    286, 2, 1, 1, 5,          // BOOL 5 := TXBFREE(DINT 1)
                    44, 1, 2,                 // done
                    286, 1, 0, 6,             // DINT 6 := TXBNEW
                    286, 4, 0, 5,             // DINT 5 := TXBLASTERROR
                    286, 5, 1, 2, 4,          // DINT 4 := TXBGETLENGTH(DINT 2)
                    8, 7, 7, 8,               // DINT 7 := DINT 7 + 1
                    68}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  // The heap fills: a cycle's new buffer gets handle 0.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 7, 32) > 3 && read(2, 6, 32) == 0; })) << panel_->output();
  EXPECT_EQ(read(2, 1, 32), 1);
  EXPECT_EQ(read(2, 2, 32), 3);  // each buffer: a descriptor and its text
  EXPECT_EQ(read(0, 3, 8), 1);
  EXPECT_EQ(read(0, 4, 8), 1);
  EXPECT_EQ(read(0, 5, 8), 1);
  EXPECT_EQ(read(2, 4, 32), 40) << "the buffer in use keeps its text";
  int64_t cycles = read(2, 7, 32);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 7, 32) > cycles + 3; })) << "the cycle goes on";
  EXPECT_EQ(read(2, 4, 32), 40);

  ASSERT_EQ(ask(5, {}), 0) << "stop";
  ASSERT_EQ(ask(7, Cat({{1, 0}, Text("Heap")})), 0) << panel_->output();
  cycles = read(2, 7, 32);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 7, 32) > cycles + 3; })) << panel_->output();
  EXPECT_EQ(read(2, 4, 32), 40) << "the text after the hot start";
  EXPECT_EQ(read(2, 6, 32), 0) << "the heap is still full";
  ASSERT_TRUE(panel_->running()) << panel_->output();
}

// A large map (70 symbols, looked up through its index) read by name every
// cycle; new applications of the same sizes with one variable renamed and
// back find the name each carries.
TEST_F(IecImageE2E, ARenamedVariableIsFoundByItsNewName) {
  auto app = [](const std::string& renamed) {
    t5img::App a;
    a.name = "Names";
    a.alloc[t5img::A16] = a.init[t5img::A16] = a.decl[t5img::A16] = 80;
    for (uint16_t i = 0; i < 70; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "V%02u", i);
      a.map.push_back({i == 5 ? renamed : name, 11, static_cast<uint16_t>(i + 1)});  // INT
    }
    a.strMax = {8};
    a.initStr = {{1, renamed}};
    a.programs = {{{285, 143, 2, 1, 1,  // DINT 1 := GETVARBYNAME(STRING 1)
                    68}}};
    return a;
  };
  ASSERT_NO_FATAL_FAILURE(startWith(app("V05")));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 1, 32) > 0; })) << panel_->output();
  const int64_t found = read(2, 1, 32);
  // "W03" lies in a chain whose head comes after item 5, as "V05" does: no
  // chain of the map changes its head.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(download(t5img::Image(app(round % 2 ? "V05" : "W03"))));
    EXPECT_TRUE(PanelProcess::waitFor([&] { return read(2, 1, 32) == found; })) << read(2, 1, 32);
  }
}

// A code download over the workbench link whose pieces take it past the
// largest image the controller keeps: the piece that would pass is refused,
// and so is the end of that download; the stored code stays and START runs
// it again. An image of exactly that size is taken and runs.
TEST_F(IecImageE2E, ACodeDownloadPastTheLargestImageLeavesTheStoredCode) {
  ASSERT_NO_FATAL_FAILURE(startWith(Small(7)));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return level() == 7; })) << panel_->output();
  ASSERT_EQ(ask(5, {}), 0) << "stop";
  const Body stored = root_.readFile("/mnt/cfg/t5.cod");
  // What the ladder program can carry behind its headers (8 + 16 bytes).
  constexpr size_t kLargest = (4u << 20) - 8 - 16;
  Body over = t5img::Image(Small(9));
  over.resize(kLargest + 1, 0);
  LoadCodes r = loadCode(over, "Img");
  EXPECT_EQ(r.begin, 0);
  EXPECT_EQ(r.data, 1) << "the piece that passes the size";
  EXPECT_EQ(r.end, 1) << "a download that lost a piece is no image";
  EXPECT_EQ(root_.readFile("/mnt/cfg/t5.cod"), stored);
  EXPECT_TRUE(noApplication()) << "nothing was started";
  ASSERT_EQ(ask(6, Cat({{1, 0}, Text("Img")})), 0) << panel_->output();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return level() == 7; })) << panel_->output();

  ASSERT_EQ(ask(5, {}), 0);
  Body largest = over;
  largest.resize(kLargest);
  r = loadCode(largest, "Img");
  EXPECT_EQ(r.begin, 0);
  EXPECT_EQ(r.data, 0);
  EXPECT_EQ(r.end, 0) << "the end starts it";
  EXPECT_TRUE(PanelProcess::waitFor([&] { return level() == 9; })) << panel_->output();

  // A change file (load target 3) past the largest image: the same, and
  // CHANGE then finds nothing to take.
  auto change = [&](const Bytes& data) {
    return Cat({{3}, Be32(static_cast<uint32_t>(data.size())), Text("Img"), data});
  };
  ASSERT_EQ(ask(2, change({})), 0);
  int data = 0;
  for (size_t at = 0; at < over.size() && data == 0; at += 960) {
    const size_t n = std::min<size_t>(960, over.size() - at);
    data = ask(3, change(Bytes(over.begin() + static_cast<long>(at), over.begin() + static_cast<long>(at + n))));
  }
  EXPECT_EQ(data, 1);
  EXPECT_EQ(ask(4, change({})), 1);
  EXPECT_NE(ask(8, Cat({{1, 0}, Text("Img")})), 0) << "no change is taken";
  EXPECT_EQ(level(), 9);
  ASSERT_TRUE(panel_->running()) << panel_->output();
}

// The program stored on the card damaged between two starts (a byte of the
// IEC code inside it): the next start refuses the whole program, runs no IEC
// application and keeps answering; a new download runs again.
TEST_F(IecImageE2E, AStoredProgramDamagedBetweenStartsIsRefused) {
  ASSERT_NO_FATAL_FAILURE(startWith(Small(7)));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return level() == 7; })) << panel_->output();
  panel_.reset();
  Body stored = root_.readFile("/mnt/cfg/ladder.pgm");
  const Body code = t5img::Image(Small(7));
  auto at = std::search(stored.begin(), stored.end(), code.begin(), code.end());
  ASSERT_NE(at, stored.end()) << "the code image lies in the stored program";
  // The initial value of INT 2 becomes 8.
  const size_t init16 = Get32(code, Get32(code, 36) + 4);
  at[static_cast<long>(init16 + 2)] ^= 0x0F;
  root_.writeFile("/mnt/cfg/ladder.pgm", stored);

  panel_ = std::make_unique<PanelProcess>(root_);
  ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
  ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &client_), "");
  EXPECT_TRUE(noApplication()) << "the damaged application does not run: " << level();
  EXPECT_EQ(client_->setMode(2), ACK);
  EXPECT_TRUE(noApplication()) << level();
  ASSERT_TRUE(panel_->running()) << panel_->output();
  ASSERT_NO_FATAL_FAILURE(download(t5img::Image(Small(9))));
  EXPECT_TRUE(PanelProcess::waitFor([&] { return level() == 9; })) << panel_->output();
}

}  // namespace
