// Runtime Modbus server maps: requests answered from the windows of a
// downloaded configuration, change marks carrying remote writes into their
// variables once, device identification, and configuration that does not fit.
#include <gtest/gtest.h>

#include "ieclib/mb/t5_mb.h"
#include "lib_fixture.h"
#include "support/t5_mbconfig.h"

namespace {

using namespace lib;
using Bytes = std::vector<uint8_t>;

// Server map "srv", slave 1: holding registers 100..103 (INT 1 in, INT 2
// out at 101), coils 0..15 (BOOL 1 at coil 3), input registers 0..1 (INT 3
// out), discrete inputs 8..15.
t5mbcfg::Config ServerMap() {
  t5mbcfg::Config c;
  c.cnx = {{.id = 1, .port = 1, .flags = 0x100, .text = "srv"}};
  c.reqs = {
      {.id = 10, .cnx = 1, .fc = 3, .addr = 100, .count = 4, .dataLen = 8},
      {.id = 11, .cnx = 1, .fc = 1, .addr = 0, .count = 16, .dataLen = 2},
      {.id = 12, .cnx = 1, .fc = 4, .addr = 0, .count = 2, .dataLen = 4},
      {.id = 13, .cnx = 1, .fc = 2, .addr = 8, .count = 8, .dataLen = 1},
  };
  c.binds = {
      {.req = 10, .offset = 0, .type = T5C_INT, .index = 1, .role = 0},
      {.req = 10, .offset = 1, .type = T5C_INT, .index = 2, .role = 1},
      {.req = 11, .offset = 3, .type = T5C_BOOL, .index = 1, .role = 0},
      {.req = 12, .offset = 0, .type = T5C_INT, .index = 3, .role = 1},
  };
  return c;
}

class MbServerTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    startLib([](t5img::App& a) { a.mbConfig = t5mbcfg::Entry(ServerMap()); });
  }
  // TCP form: header with transaction 0x0102, then unit and PDU; the answer
  // from its unit byte (empty: none).
  Bytes tcp(Bytes pdu, uint8_t unit = 1) {
    Bytes q = {0x01, 0x02, 0, 0, 0, static_cast<uint8_t>(pdu.size() + 1), unit};
    q.insert(q.end(), pdu.begin(), pdu.end());
    uint8_t a[T5MB_ANSWER] = {};
    uint16_t n = T5MB_Serve(pDB, q.data(), static_cast<uint16_t>(q.size()), a, 1);
    if (n == 0) return {};
    EXPECT_EQ(a[0], 0x01);
    EXPECT_EQ(a[1], 0x02);
    EXPECT_EQ((a[4] << 8 | a[5]) + 6, n);
    return Bytes(a + 6, a + n);
  }
};

TEST_F(MbServerTest, RequestsAnsweredFromTheWindows) {
  set16(2, 0x1234);  // holding 101, the variable is its master value
  set16(3, 0xBEEF);  // input register 0
  T5MB_Exchange(pDB);
  struct Case {
    const char* what;
    Bytes pdu, answer;
  } cases[] = {
      {"whole window", {3, 0, 100, 0, 4}, {1, 3, 8, 0, 0, 0x12, 0x34, 0, 0, 0, 0}},
      {"one register more", {3, 0, 100, 0, 5}, {1, 0x83, 2}},
      {"before the window", {3, 0, 99, 0, 1}, {1, 0x83, 2}},
      {"126 registers", {3, 0, 100, 0, 126}, {1, 0x83, 2}},
      {"2001 coils", {1, 0, 0, 0x07, 0xD1}, {1, 0x81, 2}},
      {"input registers", {4, 0, 0, 0, 2}, {1, 4, 4, 0xBE, 0xEF, 0, 0}},
      {"holding through the input table", {4, 0, 100, 0, 1}, {1, 0x84, 2}},
      {"discrete inputs", {2, 0, 8, 0, 8}, {1, 2, 1, 0}},
      {"diagnostic echo", {8, 0, 0, 0xA5, 0x5A}, {1, 8, 0, 0, 0xA5, 0x5A}},
      {"other sub-function", {8, 0, 1, 0, 0}, {1, 0x88, 1}},
      {"report slave id", {17}, {1, 17, 1, 0xFF}},
      {"unknown function", {99, 0, 0}, {1, 0xE3, 1}},
      {"16 byte count wrong", {16, 0, 100, 0, 2, 3, 0, 1, 0}, {1, 0x90, 3}},
      {"16 data cut short", {16, 0, 100, 0, 2, 4, 0, 1}, {1, 0x90, 3}},
      {"16 count 124", {16, 0, 100, 0, 124, 248}, {1, 0x90, 3}},
      {"15 byte count wrong", {15, 0, 0, 0, 9, 1, 0xFF}, {1, 0x8F, 3}},
      {"15 outside", {15, 0, 10, 0, 9, 2, 0xFF, 1}, {1, 0x8F, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(tcp(c.pdu), c.answer) << c.what;
}

TEST_F(MbServerTest, UnitsAndForms) {
  EXPECT_TRUE(tcp({3, 0, 100, 0, 1}, 2).empty()) << "another slave";
  EXPECT_EQ(tcp({3, 0, 100, 0, 1}, 0), (Bytes{0, 3, 2, 0, 0})) << "TCP unit 0 answered";
  // Serial form: a broadcast write is executed without an answer.
  Bytes q = {0, 6, 0, 101, 0x43, 0x21, 0xAA, 0xBB};
  uint8_t a[T5MB_ANSWER];
  EXPECT_EQ(T5MB_Serve(pDB, q.data(), static_cast<uint16_t>(q.size()), a, 0), 0);
  EXPECT_EQ(tcp({3, 0, 101, 0, 1}), (Bytes{1, 3, 2, 0x43, 0x21}));
  // Serial form to this slave: the answer from the unit byte.
  q[0] = 1;
  EXPECT_EQ(T5MB_Serve(pDB, q.data(), static_cast<uint16_t>(q.size()), a, 0), 6);
  EXPECT_EQ(Bytes(a, a + 6), Bytes(q.begin(), q.begin() + 6));
  // By name; an unknown name has no map.
  Bytes t = {0, 1, 0, 0, 0, 6, 1, 3, 0, 100, 0, 1};
  EXPECT_EQ(T5MB_ServeExID(pDB, t.data(), static_cast<uint16_t>(t.size()), a, 1, 0, "srv"), 11);
  EXPECT_EQ(T5MB_ServeExID(pDB, t.data(), static_cast<uint16_t>(t.size()), a, 1, 0, "other"), 0);
  EXPECT_EQ(T5MB_ServeExID(pDB, t.data(), static_cast<uint16_t>(t.size()), a, 1, 5, "srv"), 0) << "slave 5";
}

TEST_F(MbServerTest, RemoteWriteReachesItsVariableOnceThenTheVariableWins) {
  set16(1, 7);
  T5MB_Exchange(pDB);
  EXPECT_EQ(tcp({3, 0, 100, 0, 1}), (Bytes{1, 3, 2, 0, 7})) << "the variable is the master value";
  EXPECT_EQ(tcp({6, 0, 100, 0x12, 0x34}), (Bytes{1, 6, 0, 100, 0x12, 0x34}));
  T5MB_Exchange(pDB);
  EXPECT_EQ(v16(1), 0x1234);
  set16(1, 9);
  T5MB_Exchange(pDB);
  EXPECT_EQ(v16(1), 9);
  EXPECT_EQ(tcp({3, 0, 100, 0, 1}), (Bytes{1, 3, 2, 0, 9}));
  // Function 16 marks each register written.
  EXPECT_EQ(tcp({16, 0, 100, 0, 1, 2, 0x00, 0x2A}), (Bytes{1, 16, 0, 100, 0, 1}));
  T5MB_Exchange(pDB);
  EXPECT_EQ(v16(1), 42);
}

TEST_F(MbServerTest, CoilWriteWithAnyNonZeroValueSetsTheBit) {
  EXPECT_EQ(tcp({5, 0, 3, 0x12, 0x34}), (Bytes{1, 5, 0, 3, 0x12, 0x34}));
  T5MB_Exchange(pDB);
  EXPECT_EQ(v8(1), 1);
  EXPECT_EQ(tcp({1, 0, 0, 0, 16}), (Bytes{1, 1, 2, 0x08, 0}));
  EXPECT_EQ(tcp({15, 0, 2, 0, 3, 1, 0x01}), (Bytes{1, 15, 0, 2, 0, 3})) << "coils 2..4 := 1, 0, 0";
  T5MB_Exchange(pDB);
  EXPECT_EQ(v8(1), 0);
  EXPECT_EQ(tcp({1, 0, 0, 0, 8}), (Bytes{1, 1, 1, 0x04}));
}

TEST_F(MbServerTest, ForcedVariableKeepsItsValue) {
  set16(1, 5);
  lock(1, 0x02);
  EXPECT_EQ(tcp({6, 0, 100, 0, 77}).size(), 6u);
  T5MB_Exchange(pDB);
  EXPECT_EQ(v16(1), 5);
}

TEST_F(MbServerTest, DeviceIdentification) {
  Bytes basic = tcp({43, 14, 1, 0});
  ASSERT_GE(basic.size(), 8u);
  EXPECT_EQ(basic[7], 3) << "three objects from object 0";
  Bytes rev = tcp({43, 14, 1, 2});
  Bytes want = {1, 43, 14, 1, 1, 0, 0, 1, 2, 10};
  for (char ch : std::string("9.1.161102")) want.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(rev, want) << "from object 2: the revision only";
  uint16_t objects[2] = {0x1234, 0x5678};
  T5MBSrv_SetDevIdent(std::string(60, 'V').c_str(), "P", "", objects, 2);
  Bytes vendor = tcp({43, 14, 1, 0});
  ASSERT_GE(vendor.size(), 10u);
  EXPECT_EQ(vendor[9], 51) << "texts cut to 51 characters";
  EXPECT_EQ(tcp({43, 14, 4, 0x81}), (Bytes{1, 43, 14, 4, 0x83, 0, 0, 1, 0x81, 2, 0x56, 0x78}));
  EXPECT_EQ(tcp({43, 14, 4, 0x90}), (Bytes{1, 0xAB, 14, 1}));
  EXPECT_EQ(tcp({43, 13, 1, 0}), (Bytes{1, 0xAB, 13, 1}));
}

// Windows and bindings that do not fit their data stay unattached; a
// request to a missing connection is ignored; the rest still works.
TEST_F(LibTest, ConfigurationBeyondItsDataIsLeftUnattached) {
  t5mbcfg::Config c = ServerMap();
  c.reqs.push_back({.id = 20, .cnx = 1, .fc = 3, .addr = 200, .count = 10, .dataLen = 4});
  c.reqs.push_back({.id = 21, .cnx = 9, .fc = 3, .addr = 300, .count = 1, .dataLen = 2});
  c.binds.push_back({.req = 10, .offset = 4, .type = T5C_INT, .index = 4, .role = 0});   // past 8 bytes
  c.binds.push_back({.req = 10, .offset = 3, .width = 2, .type = T5C_DINT, .index = 1, .role = 0});
  c.binds.push_back({.req = 11, .offset = 16, .type = T5C_BOOL, .index = 2, .role = 0});  // past 2 bytes
  c.binds.push_back({.req = 10, .offset = 0, .type = T5C_INT, .index = 999, .role = 0});  // no variable
  startLib([&](t5img::App& a) { a.mbConfig = t5mbcfg::Entry(c); });
  uint8_t a[T5MB_ANSWER];
  Bytes q = {0, 1, 0, 0, 0, 6, 1, 3, 0, 200, 0, 1};
  EXPECT_EQ(T5MB_Serve(pDB, q.data(), static_cast<uint16_t>(q.size()), a, 1), 9);
  EXPECT_EQ(a[7], 0x83) << "the window of 10 registers in 4 bytes is not in the map";
  Bytes w = {0, 1, 0, 0, 0, 6, 1, 6, 0, 103, 0x11, 0x22};
  ASSERT_EQ(T5MB_Serve(pDB, w.data(), static_cast<uint16_t>(w.size()), a, 1), 12);
  T5MB_Exchange(pDB);
  EXPECT_EQ(v16(4), 0);
  EXPECT_EQ(v32(1), 0u);
}

// A repeated identifier names the first record that carries it: windows
// join the first connection 1 ("srv", the server), a binding the first
// request 10 (register 100), whatever follows in the chain.
TEST_F(LibTest, IdentifiersNameTheirFirstRecord) {
  t5mbcfg::Config c;
  c.cnx = {{.id = 1, .port = 1, .flags = 0x100, .text = "srv"}, {.id = 1, .port = 2, .flags = 0x100, .text = "dup"}};
  c.reqs = {{.id = 10, .cnx = 1, .fc = 3, .addr = 100, .count = 1, .dataLen = 2},
            {.id = 10, .cnx = 1, .fc = 3, .addr = 200, .count = 1, .dataLen = 2}};
  c.binds = {{.req = 10, .offset = 0, .type = T5C_INT, .index = 1, .role = 0}};
  startLib([&](t5img::App& a) { a.mbConfig = t5mbcfg::Entry(c); });
  uint8_t a[T5MB_ANSWER];
  for (uint8_t hi : {0, 1}) {  // registers 100 and 200 (0x00C8)
    Bytes w = {0, 1, 0, 0, 0, 6, 1, 6, 0, static_cast<uint8_t>(hi ? 200 : 100), 0x12, static_cast<uint8_t>(0x34 + hi)};
    // Both windows answer through "srv": neither joined "dup".
    ASSERT_EQ(T5MB_Serve(pDB, w.data(), static_cast<uint16_t>(w.size()), a, 1), 12) << int{hi};
    T5MB_Exchange(pDB);
  }
  EXPECT_EQ(v16(1), 0x1234) << "bound to the first request 10";
}

TEST(MbConfig, MemorySizing) {
  // The configuration 8 bytes into an image (0 stands for none).
  auto sizing = [](const t5mbcfg::Config& c) {
    t5img::Body image(8, 0);
    t5img::Body cfg = t5mbcfg::Build(c);
    image.insert(image.end(), cfg.begin(), cfg.end());
    return T5MB_GetMemorySizing(T5CodeImage{image.data(), static_cast<uint32_t>(image.size())}, 8);
  };
  EXPECT_EQ(T5MB_GetMemorySizing(T5CodeImage{}, 0), 40u) << "no configuration: the header";
  EXPECT_EQ(sizing({}), 40u) << "an empty chain";
  EXPECT_EQ(sizing({.minSize = 4096}), 4096u) << "never below the minimum";
  EXPECT_EQ(sizing({.minSize = 0x7FFFFFF0}), 0x7FFFFFF0u) << "the database sizing bounds the minimum";
  // Records are numbered by 16 bits, 0xFFFF meaning none.
  t5mbcfg::Config many;
  many.slaves.assign(0xFFFE, {1, 1});
  EXPECT_EQ(sizing(many), (40u + 0xFFFEu * 32 + 7) / 8 * 8);
  many.slaves.push_back({1, 1});
  EXPECT_EQ(sizing(many), 0xFFFFFFFFu) << "65,535 slave records cannot be laid out";
  uint32_t size = sizing(ServerMap());
  EXPECT_EQ(size % 8, 0u);
  // Records, and the data of the windows of tables 1 and 3 twice (their change marks).
  EXPECT_EQ(size, (40u + 408 + 4 * 64 + 4 * 40 + 2 * 8 + 2 * 2 + 4 + 1 + 7) / 8 * 8);
}

}  // namespace
