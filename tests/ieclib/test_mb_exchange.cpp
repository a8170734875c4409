// Runtime Modbus variable exchange: conversions of 16-bit and 32-bit
// registers, masks, scaling, strings over registers, slave-record roles,
// and the on-line change check of the block's size.
#include <gtest/gtest.h>

#include <bit>

#include "ieclib/mb/t5_mb.h"
#include "lib_fixture.h"
#include "mb_peer.h"
#include "support/netns.h"
#include "support/t5_mbconfig.h"

namespace {

using namespace lib;
using Bytes = std::vector<uint8_t>;

// One window of 16 holding registers at 0 (slave 1); bindings given.
t5mbcfg::Config Window(std::vector<t5mbcfg::Bind> binds) {
  t5mbcfg::Config c;
  c.cnx = {{.id = 1, .port = 1, .flags = 0x100, .text = "w"}};
  c.reqs = {{.id = 1, .cnx = 1, .fc = 3, .addr = 0, .count = 16, .dataLen = 32}};
  // Window holds a single request, so its number is filled in here and the tests can leave it out
  // of their bindings.
  for (t5mbcfg::Bind& b : binds) b.req = 1;
  c.binds = std::move(binds);
  return c;
}

// Works without a socket: write and read build Modbus TCP frames and hand them straight to
// T5MB_Serve. Only write runs the exchange afterwards, so a test that sets variables must call
// T5MB_Exchange itself before read.
class MbExchangeTest : public LibTest {
 protected:
  void startWith(std::vector<t5mbcfg::Bind> binds) {
    t5mbcfg::Config c = Window(std::move(binds));
    startLib([&](t5img::App& a) { a.mbConfig = t5mbcfg::Entry(c); });
  }
  // Remote write of registers from `addr`, then the exchange.
  void write(uint16_t addr, std::vector<uint16_t> regs) {
    // The length field counts 7 bytes from the unit to the byte count plus two per register: 12
    // registers give 31. Address, count and length are built in one byte each, which is ample for
    // a window of 16.
    Bytes q = {0, 1, 0, 0, 0, static_cast<uint8_t>(7 + 2 * regs.size()), 1, 16, 0, static_cast<uint8_t>(addr), 0,
               static_cast<uint8_t>(regs.size()), static_cast<uint8_t>(2 * regs.size())};
    for (uint16_t r : regs) {
      q.push_back(static_cast<uint8_t>(r >> 8));
      q.push_back(static_cast<uint8_t>(r));
    }
    uint8_t a[T5MB_ANSWER];
    // A write answer repeats only the address and count, so it has 12 bytes however many registers
    // were written.
    ASSERT_EQ(T5MB_Serve(pDB, q.data(), static_cast<uint16_t>(q.size()), a, 1), 12);
    T5MB_Exchange(pDB);
  }
  std::vector<uint16_t> read(uint16_t addr, uint16_t count) {
    Bytes q = {0, 1, 0, 0, 0, 6, 1, 3, 0, static_cast<uint8_t>(addr), 0, static_cast<uint8_t>(count)};
    uint8_t a[T5MB_ANSWER];
    // The data starts at byte 9, after the 7-byte header, the function code and the byte count.
    // EXPECT is used because ASSERT can't return from a function with a result.
    EXPECT_EQ(T5MB_Serve(pDB, q.data(), static_cast<uint16_t>(q.size()), a, 1), 9 + 2 * count);
    std::vector<uint16_t> r;
    for (uint16_t i = 0; i < count; ++i) r.push_back(static_cast<uint16_t>(a[9 + 2 * i] << 8 | a[10 + 2 * i]));
    return r;
  }
};

TEST_F(MbExchangeTest, InputConversions) {
  // 3.25 is 0x40500000 as a REAL, so the pair is 0x4050 and 0x0000.
  uint32_t pi = std::bit_cast<uint32_t>(3.25f);
  startWith({{.offset = 0, .width = 2, .type = T5C_REAL, .index = 1},                       // pair high first
             {.offset = 2, .width = 0x8002, .type = T5C_DINT, .index = 2},                  // pair low first
             {.offset = 4, .mask = 0x00F0, .type = T5C_INT, .index = 1},                    // masked register
             {.offset = 5, .type = T5C_REAL, .index = 3},                                   // register as a number
             {.offset = 6, .width = 2, .type = T5C_LREAL, .index = 1},                      // pair as REAL, widened
             {.offset = 8, .type = T5C_DINT, .index = 4, .kind = 5, .gain = 0.0f},          // scaled, gain 0: raw
             {.offset = 9, .type = T5C_DINT, .index = 5, .kind = 5, .gain = 2.0f, .offsetF = 10.0f},
             {.offset = 10, .mask = 0x0004, .type = T5C_BOOL, .index = 1},
             {.offset = 11, .type = T5C_USINT, .index = 2}});
  // The values follow the binding offsets: 0x5678 and 0x1234 at 2 and 3 form the DINT with its low
  // word first.
  write(0, {static_cast<uint16_t>(pi >> 16), static_cast<uint16_t>(pi), 0x5678, 0x1234, 0xABCD, 300,
            static_cast<uint16_t>(pi >> 16), static_cast<uint16_t>(pi), 1234, 50, 0x0004, 0x0102});
  EXPECT_EQ(r(1), 3.25f);
  EXPECT_EQ(v32(2), 0x12345678u);
  // The mask keeps bits without shifting them down: 0xABCD and 0x00F0 give 0x00C0, not 0x000C.
  EXPECT_EQ(v16(1), 0x00C0);
  EXPECT_EQ(r(3), 300.0f);
  EXPECT_EQ(lr(1), 3.25);
  // The scaling divides by the gain, so a gain of 0 has to pass the register through unchanged.
  EXPECT_EQ(d(4), 1234);
  EXPECT_EQ(d(5), 20) << "(50 - 10) / 2";
  EXPECT_EQ(v8(1), 1);
  // A USINT takes the low byte of the register: 0x0102 gives 0x02.
  EXPECT_EQ(v8(2), 0x02);
}

TEST_F(MbExchangeTest, StringsOverRegisters) {
  startWith({{.offset = 0, .width = 3, .type = T5C_STRING, .index = MAX4, .role = 19},
             {.offset = 4, .width = 3, .type = T5C_STRING, .index = S1, .role = 20}});
  setStr(S1, "hello");
  // This exchange copies the string into the registers; read only serves what is already there.
  T5MB_Exchange(pDB);
  // Each register holds two characters, the first in its high byte: "he", "ll", then "o" with a
  // zero as filler.
  EXPECT_EQ(read(4, 3), (std::vector<uint16_t>{0x6865, 0x6C6C, 0x6F00}));
  write(0, {0x4142, 0x4344, 0x4546});
  EXPECT_EQ(str(MAX4), "ABCD") << "cut at the STRING's maximum";
  // The zero is the high byte of the second register, so the 0x5A after it must not reach the
  // string.
  write(0, {0x5859, 0x005A, 0});
  EXPECT_EQ(str(MAX4), "XY") << "stops at the first zero character";
}

TEST_F(MbExchangeTest, OutputMasksAndScaling) {
  startWith({{.offset = 0, .mask = 0x0F00, .type = T5C_INT, .index = 1, .role = 1},
             {.offset = 1, .type = T5C_REAL, .index = 3, .role = 1},
             {.offset = 2, .width = 2, .type = T5C_DINT, .index = 1, .role = 1, .kind = 5, .gain = 3.0f, .offsetF = 1.0f},
             {.offset = 4, .width = 2, .type = T5C_LREAL, .index = 1, .role = 1}});
  // Only the bits under the mask go out: 0x1234 and 0x0F00 give 0x0200.
  set16(1, 0x1234);
  // The fraction is cut off toward zero: -2.75 becomes -2, or 0xFFFE.
  setR(3, -2.75f);
  // Outputs scale the opposite way to inputs: 10 * 3 + 1 = 31, sent as the pair 0 and 31.
  setD(1, 10);
  setLR(1, 0.5);
  T5MB_Exchange(pDB);
  uint32_t half = std::bit_cast<uint32_t>(0.5f);
  EXPECT_EQ(read(0, 6), (std::vector<uint16_t>{0x0200, 0xFFFE, 0, 31, static_cast<uint16_t>(half >> 16),
                                               static_cast<uint16_t>(half)}));
}

TEST_F(LibTest, MbOnLineChangeFitsOnlyInTheRunningBlock) {
  t5mbcfg::Config c = Window({{.type = T5C_INT, .index = 1}});
  startLib([&](t5img::App& a) { a.mbConfig = t5mbcfg::Entry(c); });
  t5img::App small = libApp();
  small.mbConfig = t5mbcfg::Entry(c);
  // T5CodeImage only points to these bytes, so the body must outlive the call.
  t5img::Body same = t5img::Image(small);
  EXPECT_EQ(T5MB_CanBuildHOT(T5CodeImage{same.data(), static_cast<uint32_t>(same.size())}, pDB), 0);
  // The second request adds 200 bytes of data to the 32 of the window, more than the running block
  // was built for.
  c.reqs.push_back({.id = 2, .cnx = 1, .fc = 4, .addr = 0, .count = 100, .dataLen = 200});
  t5img::App big = libApp();
  big.mbConfig = t5mbcfg::Entry(c);
  t5img::Body more = t5img::Image(big);
  EXPECT_NE(T5MB_CanBuildHOT(T5CodeImage{more.data(), static_cast<uint32_t>(more.size())}, pDB), 0);
}

// Slave records: exchanges, errors and their reset, on a client connection.
TEST_F(LibTest, MbSlaveRecordRoles) {
  // The other tests here need no network, so the check stands in this test instead of a fixture.
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
  mbpeer::TcpPeer peer(15509);
  ASSERT_TRUE(peer.ok());
  mbpeer::Registers regs;
  peer.reply = [&](const Bytes& f) { return regs.answer(f); };
  t5mbcfg::Config c;
  c.cnx = {{.id = 1, .port = 15509, .text = "127.0.0.1"}};
  c.slaves = {{1, 1}};
  // Both requests go to the same slave. Only the first has bindings, yet the refused second one
  // shows up in its error count and code, because they read the shared slave record.
  c.reqs = {{.id = 1, .cnx = 1, .fc = 3, .addr = 0, .count = 1},
            {.id = 2, .cnx = 1, .fc = 3, .addr = 250, .count = 1}};
  c.binds = {{.req = 1, .type = T5C_DINT, .index = 1, .role = 16},
             {.req = 1, .type = T5C_DINT, .index = 2, .role = 17},
             {.req = 1, .type = T5C_INT, .index = 1, .role = 11},
             {.req = 1, .type = T5C_BOOL, .index = 1, .role = 18}};
  startLib([&](t5img::App& a) { a.mbConfig = t5mbcfg::Entry(c); });
  uint32_t now = 1000;
  auto cycles = [&](int n) {
    for (int i = 0; i < n; ++i) {
      T5MB_Activate(pDB, now);
      T5MB_Exchange(pDB);
      peer.poll();
      now += 10;
    }
  };
  cycles(40);
  EXPECT_GT(d(1), 4);
  EXPECT_GT(d(2), 1) << "request 2 is refused with exception 2";
  EXPECT_LE(d(2), d(1));
  EXPECT_EQ(v16(1), 2);
  // The first exchange takes the reset and clears the BOOL; after the second the variables must
  // show zero. No T5MB_Activate runs in between, so no new exchange can raise the counters.
  set8(1, 1);
  T5MB_Exchange(pDB);
  EXPECT_EQ(v8(1), 0);
  T5MB_Exchange(pDB);
  EXPECT_EQ(d(1), 0);
  EXPECT_EQ(v16(1), 0);
}

}  // namespace
