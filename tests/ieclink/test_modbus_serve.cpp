// Modbus requests on the workbench link served from the application's
// server map: Modbus TCP on port 1100 and nothing without a map.
#include <gtest/gtest.h>

#include "iec/comm/t5_vmsrv.h"
#include "iec/corvane.h"
#include "ieclib/mb/t5_mb.h"
#include "link_fixture.h"
#include "support/t5_image.h"
#include "support/t5_mbconfig.h"

namespace {

using t5link::Bytes;
using t5link::Client;

class LinkModbusTest : public CommServerTest {
 protected:
  // The map offers two registers from address 10, with INT 1 (0x0A0B) bound to the second. The
  // exchange copies the value into the map; a request served before it would not find it there.
  void startApp(bool withMap) {
    t5img::App a;
    a.programs = {{{68}}};
    a.init16 = {{1, 0x0A0B}};
    if (withMap) {
      t5mbcfg::Config c;
      c.cnx = {{.id = 1, .port = 3, .flags = 0x100, .text = "map"}};
      c.reqs = {{.id = 1, .cnx = 1, .fc = 3, .addr = 10, .count = 2, .dataLen = 4}};
      c.binds = {{.req = 1, .offset = 1, .type = 11, .index = 1, .role = 1}};
      a.mbConfig = t5mbcfg::Entry(c);
    }
    ASSERT_EQ(t5img::StartApp(t5img::Image(a)), 0);
    T5MB_Exchange(pDB);
  }
  void TearDown() override {
    // The application is stopped while the server is still open, the reverse of the order in which
    // they started.
    t5img::StopApp();
    CommServerTest::TearDown();
  }
  // The answer to one request, empty when none came.
  Bytes ask(Client& c, const Bytes& q, size_t answerLength) {
    EXPECT_TRUE(c.send(q));
    uint16_t slot = 0;
    uint16_t kind = waitQuestion(&slot);
    EXPECT_EQ(kind, T5CSRQ_MODBUSTCP);
    T5Def_ServeModbusRequest(&cs, pDB, kind, slot);
    T5CS_ReleaseQuestion(&cs, slot);
    if (answerLength == 0) {
      EXPECT_TRUE(c.quiet());
      return {};
    }
    auto got = c.read(answerLength);
    return got ? *got : Bytes{};
  }
};


TEST_F(LinkModbusTest, TcpRequestsAnsweredFromTheServerMap) {
  ASSERT_NO_FATAL_FAILURE(startApp(true));
  Client c(pump());
  ASSERT_TRUE(c.connect(T5CS_WORKBENCH_PORT));
  // The length 7 counts slave, function, byte count and 4 data bytes. Register 10 is 0, register
  // 11 holds 0x0A0B.
  EXPECT_EQ(ask(c, {0, 5, 0, 0, 0, 6, 3, 3, 0, 10, 0, 2}, 13), (Bytes{0, 5, 0, 0, 0, 7, 3, 3, 4, 0, 0, 0x0A, 0x0B}));
  // Registers 10 to 12 pass the end of the map, so the function returns as 0x83 with code 2.
  EXPECT_EQ(ask(c, {0, 6, 0, 0, 0, 6, 3, 3, 0, 10, 0, 3}, 9), (Bytes{0, 6, 0, 0, 0, 3, 3, 0x83, 2}));
  ask(c, {0, 7, 0, 0, 0, 6, 9, 3, 0, 10, 0, 1}, 0);  // another slave: no answer
}

TEST_F(LinkModbusTest, NoServerMapNoAnswer) {
  ASSERT_NO_FATAL_FAILURE(startApp(false));
  Client c(pump());
  ASSERT_TRUE(c.connect(T5CS_WORKBENCH_PORT));
  ask(c, {0, 5, 0, 0, 0, 6, 1, 3, 0, 10, 0, 2}, 0);
}

}  // namespace
