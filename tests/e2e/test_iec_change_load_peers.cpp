// Change files (load target 3) sent to the real `panel` over TCP 1100 by
// workbenches that leave, or are still sending, when a CHANGE comes: only a
// change file whose download ended is ever applied; the application runs on
// untouched otherwise.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/t5_link.h"

namespace {

using t5link::Be32;
using t5link::Bytes;
using t5link::Cat;
using t5link::Frame;
using t5link::Rc;
using t5link::Text;

constexpr uint16_t kAddInt = 355, kReturn = 68;
constexpr uint16_t kCount = 5, kOne = 4;  // INT

// INT 5 counts by INT 4 (1) every cycle; 16 INTs allocated, 8 declared.
t5img::App Counter() {
  t5img::App app;
  app.name = "Count";
  app.alloc[t5img::A16] = app.init[t5img::A16] = 16;
  app.decl[t5img::A16] = 8;
  app.init16 = {{kOne, 1}};
  app.programs = {{{kAddInt, kCount, kCount, kOne, kReturn}}};
  return app;
}

// The changed application: its program's code moved to the end of the
// image and made long (INT 6 .. 15 count too), so an image cut inside that
// code still passes every check of the image's layout.
Bytes ChangeWithCodeLast() {
  t5img::App app = Counter();
  app.decl[t5img::A16] = 16;
  Bytes b = t5img::Image(app);
  while (b.size() % 4) b.push_back(0);
  const uint32_t at = static_cast<uint32_t>(b.size());
  std::vector<uint16_t> code = {kAddInt, kCount, kCount, kOne};
  for (uint16_t v = 6; v < 16; ++v) code.insert(code.end(), {kAddInt, v, v, kOne});
  code.push_back(kReturn);
  for (uint16_t w : code) {
    b.push_back(static_cast<uint8_t>(w));
    b.push_back(static_cast<uint8_t>(w >> 8));
  }
  // Section 14 (word 14 of the table) lists the programs: the first entry's
  // code offset.
  const uint32_t list = b[56] | b[57] << 8 | b[58] << 16 | uint32_t{b[59]} << 24;
  for (int i = 0; i < 4; ++i) b[list + static_cast<uint32_t>(i)] = static_cast<uint8_t>(at >> (8 * i));
  return b;
}

class IecChangeLoadE2E : public IecWorkbenchE2E {
 protected:
  static Bytes load(uint8_t kind, const Bytes& data) { return Frame(kind, loadBody(3, "Count", data)); }
  bool counting() {
    const int64_t a = read(1, kCount, 16);
    return PanelProcess::waitFor([&] { return read(1, kCount, 16) > a; });
  }
  int changeNow() { return ask(8, Cat({{1, 0}, Text("Count")})); }
  // Client `c` connects and begins a change download with `data`.
  static void beginChange(t5link::Client& c, const Bytes& data) {
    ASSERT_TRUE(c.connect(1100));
    ASSERT_TRUE(c.send(load(2, {})));
    ASSERT_EQ(c.readFrame(), Rc(2, 0));
    ASSERT_TRUE(c.send(load(3, data)));
    ASSERT_EQ(c.readFrame(), Rc(3, 0));
  }
};

// A change file cut off by a workbench that left half way, or still being
// sent by another, is no change: CHANGE is refused (by the sender too,
// before its end), another client can neither add to it nor end it, the
// running application counts on, and the whole file, once ended, is taken.
TEST_F(IecChangeLoadE2E, OnlyAChangeFileWhoseDownloadEndedIsApplied) {
  ASSERT_NO_FATAL_FAILURE(startWith(Counter()));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  ASSERT_TRUE(counting()) << panel_->output();
  const Bytes whole = ChangeWithCodeLast();
  const Bytes cut(whole.begin(), whole.end() - 24);

  {
    SCOPED_TRACE("the sender left half way");
    t5link::Client gone;
    ASSERT_NO_FATAL_FAILURE(beginChange(gone, cut));
    ::shutdown(gone.fd(), SHUT_WR);
    ASSERT_TRUE(gone.closedByPeer());
    EXPECT_NE(changeNow(), 0) << panel_->output();
    EXPECT_TRUE(counting()) << panel_->output();
    EXPECT_EQ(read(1, 6, 16), 0) << "nothing of the cut change ran";
  }
  {
    SCOPED_TRACE("another client is still sending");
    t5link::Client other;
    ASSERT_NO_FATAL_FAILURE(beginChange(other, cut));
    EXPECT_NE(changeNow(), 0);
    EXPECT_EQ(ask(3, loadBody(3, "Count", whole)), 1) << "not this client's download";
    EXPECT_EQ(ask(4, loadBody(3, "Count", {})), 1) << "nor its end";
    ASSERT_TRUE(other.send(Frame(8, Cat({{1, 0}, Text("Count")}))));
    auto rc = other.readFrame();
    ASSERT_TRUE(rc && rc->size() == 7);
    EXPECT_NE(*rc, Rc(8, 0)) << "the sender's own CHANGE before its end";
    EXPECT_TRUE(counting()) << panel_->output();
    EXPECT_EQ(read(1, 6, 16), 0);

    // The same client sends it again whole and ends it: it is taken.
    ASSERT_TRUE(other.send(load(2, {})));
    ASSERT_EQ(other.readFrame(), Rc(2, 0));
    ASSERT_TRUE(other.send(load(3, whole)));
    ASSERT_EQ(other.readFrame(), Rc(3, 0));
    ASSERT_TRUE(other.send(load(4, {})));
    ASSERT_EQ(other.readFrame(), Rc(4, 0));
  }
  EXPECT_EQ(changeNow(), 0) << panel_->output();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(1, 15, 16) > 0; })) << panel_->output();
  EXPECT_TRUE(counting()) << panel_->output();
}

// A power-down while a change file is sent: after the restart a CHANGE
// finds no change (the cut file is never taken) and the application the
// controller started runs on; a whole change then is taken.
TEST_F(IecChangeLoadE2E, AChangeFileCutByAPowerDownIsNoChange) {
  ASSERT_NO_FATAL_FAILURE(startWith(Counter()));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  const Bytes whole = ChangeWithCodeLast();
  ASSERT_EQ(ask(2, loadBody(3, "Count", {})), 0);
  ASSERT_EQ(ask(3, loadBody(3, "Count", Bytes(whole.begin(), whole.end() - 24))), 0);
  ASSERT_NO_FATAL_FAILURE(powerCycle());
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  EXPECT_NE(changeNow(), 0) << panel_->output();
  EXPECT_TRUE(counting()) << panel_->output();
  EXPECT_EQ(read(1, 6, 16), 0) << "nothing of the cut change ran";
  loadChange("Count", whole);
  EXPECT_EQ(changeNow(), 0) << panel_->output();
  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(1, 15, 16) > 0; })) << panel_->output();
}

}  // namespace
