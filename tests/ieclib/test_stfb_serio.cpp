// Serial-port blocks on the first serial driver's line (a pseudo-terminal the
// test holds), and the CSV log block on real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/regs/plc_reg.h"
#include "devices/sci.h"
#include "iec/comm/t5_cs.h"
#include "iec/target/t5_serial.h"
#include "ieclib/stdlib/t5_vars.h"
#include "lib_fixture.h"
#include "platform/platform.h"
#include "support/fake_port.h"

namespace {

using namespace lib;

class SerioTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    startLib();
    line_ = OpenPtyAt(root_.host("/dev/ttySP0"));
    ASSERT_GE(line_, 0);
    ASSERT_EQ(SCI2_Init(0), 1);
    SysReg(163) = 0;
  }
  void TearDown() override {
    if (csOpen_) T5CS_Close(&cs_);
    if (line_ >= 0) ::close(line_);
    LibTest::TearDown();
  }
  // What the far end of the line has received so far.
  std::string far() {
    std::string out;
    char buf[256];
    for (int i = 0; i < 50; ++i) {
      ssize_t n = ::read(line_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        i = 0;
      } else {
        ::usleep(1000);
      }
    }
    return out;
  }
  void farWrite(const std::string& s) { ASSERT_EQ(::write(line_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Runs `in` until what the far end wrote has arrived (the line's latency).
  void waitInput() {
    int waiting = 0;
    for (int i = 0; i < 2000 && waiting == 0; ++i) {
      ::ioctl(*FileDesForMJ1, FIONREAD, &waiting);
      if (!waiting) ::usleep(1000);
    }
  }

  // SERIO: RUN 2, SEND 3, SETTINGS S1, DATA S2; OPEN 4, RECEIVED 5, ERROR 6, RDATA (given).
  void serio(Inst& in, bool run, bool send, uint16_t rdata = MAX8) {
    v8(2) = run;
    v8(3) = send;
    this->run(in, {2, 3, S1, S2, 4, 5, 6, rdata});
  }

  int line_ = -1;
  T5CommServer cs_{};
  bool csOpen_ = false;
};

TEST_F(SerioTest, SendHeldWritesEveryCallAndReceivesWhatCame) {
  Inst in = make(T5stfb_SERIO);
  setStr(S1, "9600,N,8,1");
  setStr(S2, "ab");
  for (int i = 0; i < 3; ++i) {
    serio(in, true, true);
    EXPECT_EQ(v8(4), 1);
    EXPECT_EQ(v8(5), 0);  // nothing to read
    EXPECT_EQ(str(MAX8), "");
    EXPECT_EQ(v8(6), 0);
  }
  EXPECT_EQ(far(), "ababab");
  setStr(S2, "");
  farWrite("hello world");
  waitInput();
  serio(in, true, true);
  EXPECT_EQ(v8(5), 1);
  EXPECT_EQ(str(MAX8), "hello wo");  // up to RDATA's maximum length
  serio(in, true, false);
  EXPECT_EQ(str(MAX8), "rld");
  serio(in, true, false);
  EXPECT_EQ(v8(5), 0);
  EXPECT_EQ(str(MAX8), "");
  EXPECT_EQ(far(), "");  // DATA empty: nothing sent
}

TEST_F(SerioTest, RunFalseReleasesThePortOnly) {
  Inst in = make(T5stfb_SERIO);
  serio(in, true, false);
  EXPECT_EQ(v8(4), 1);
  EXPECT_TRUE(T5Serial_Held());
  const int driverFd = *FileDesForMJ1;
  serio(in, false, true);
  EXPECT_EQ(v8(4), 0);
  EXPECT_FALSE(T5Serial_Held());
  // The serial driver's own descriptor is still open and still carries the line.
  EXPECT_EQ(*FileDesForMJ1, driverFd);
  ASSERT_NE(::fcntl(driverFd, F_GETFD), -1);
  ASSERT_EQ(::write(driverFd, "x", 1), 1);
  EXPECT_EQ(far(), "x");
  // Instance exit (application end) releases an open port as well.
  serio(in, true, false);
  EXPECT_TRUE(T5Serial_Held());
  in.h(7, pDB, nullptr, in.data.data(), nullptr);
  EXPECT_FALSE(T5Serial_Held());
  EXPECT_NE(::fcntl(driverFd, F_GETFD), -1);
}

TEST_F(SerioTest, ProgrammingServerLeavesAHeldPortAlone) {
  T5CS_Open(&cs_, T5CsSettings{0, 0, "DUMMY"});
  csOpen_ = true;
  const std::string request("\x01\x03\x00\x00\x00\x02\xC4\x0B", 8);  // Modbus RTU read, CRC
  auto question = [&] {
    for (int i = 0; i < 100; ++i) {
      T5CS_Activate(&cs_);
      uint16_t slot = 0;
      if (uint16_t k = T5CS_GetQuestion(&cs_, &slot)) {
        T5CS_ReleaseQuestion(&cs_, slot);
        return k;
      }
    }
    return uint16_t{0};
  };
  Inst in = make(T5stfb_SERIO);
  serio(in, true, false, S3);
  farWrite(request);
  waitInput();
  EXPECT_EQ(question(), 0);  // the server read nothing
  serio(in, true, false, S3);
  EXPECT_EQ(str(S3), request);  // the block got the whole frame
  serio(in, false, false, S3);
  farWrite(request);
  waitInput();
  EXPECT_EQ(question(), T5CSRQ_MODBUS);
}

TEST_F(SerioTest, ByteArraySlices) {
  Inst in = make(T5stfb_SERIO_B);
  for (int i = 0; i < 10; ++i) v8(static_cast<uint32_t>(10 + i)) = static_cast<uint8_t>('0' + i);
  // RUN 2, SETTINGS S1, TX USINT[10] at 10, TX POSITION D2, TX COUNT D3,
  // RX USINT[8] at 20, RX POSITION D4, RX COUNT D5; OPEN 7, SENT D6, RECEIVED D7.
  auto step = [&](int32_t txPos, int32_t txCount, int32_t rxPos, int32_t rxCount) {
    v8(2) = 1;
    setD(2, txPos);
    setD(3, txCount);
    setD(4, rxPos);
    setD(5, rxCount);
    setD(6, 99);
    setD(7, 99);
    run(in, {2, S1, 10, 10, 2, 3, 20, 8, 4, 5, 7, 6, 7});
    EXPECT_EQ(v8(7), 1);
  };
  struct Tx {
    int32_t pos, count, sent;
  };
  for (Tx t : {Tx{8, 4, 0}, Tx{10, 0, 0}, Tx{-1, 2, 0}, Tx{2, -1, 0}, Tx{2, 3, 3}}) {
    SCOPED_TRACE(t.pos);
    step(t.pos, t.count, 0, 0);
    EXPECT_EQ(d(6), t.sent);
    EXPECT_EQ(d(7), 0);
  }
  EXPECT_EQ(far(), "234");
  farWrite("xyz");
  waitInput();
  step(0, 0, 6, 4);  // 6 + 4 > 8: nothing read
  EXPECT_EQ(d(7), 0);
  step(0, 0, 2, 4);
  EXPECT_EQ(d(7), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&v8(22)), 3), "xyz");
  v8(2) = 0;
  run(in, {2, S1, 10, 10, 2, 3, 20, 8, 4, 5, 7, 6, 7});
  EXPECT_EQ(v8(7), 0);
  EXPECT_FALSE(T5Serial_Held());
}

// ---- CSV log ----

// Variable lists: per list its entries {type, index, segment offset}.
struct VarEntry {
  uint16_t type, index;
  uint32_t seg = 0;
};
std::function<t5img::Body(uint32_t)> VarLists(const std::vector<std::vector<VarEntry>>& lists) {
  return [lists](uint32_t at) {
    t5img::Body b;
    auto u16 = [&](uint16_t v) {
      b.push_back(static_cast<uint8_t>(v));
      b.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto u32 = [&](uint32_t v) {
      u16(static_cast<uint16_t>(v));
      u16(static_cast<uint16_t>(v >> 16));
    };
    u16(0);
    u16(static_cast<uint16_t>(lists.size()));
    uint32_t off = at + 4 + 4 * static_cast<uint32_t>(lists.size());
    for (const auto& l : lists) {
      u32(off);
      off += 8 + 8 * static_cast<uint32_t>(l.size());
    }
    for (const auto& l : lists) {
      u16(static_cast<uint16_t>(l.size()));
      for (int k = 0; k < 6; ++k) b.push_back(0);
      for (const VarEntry& e : l) {
        u16(e.type);
        u16(e.index);
        u32(e.seg);
      }
    }
    return b;
  };
}

class CsvTest : public LibTest {
 protected:
  std::string slurp(const std::string& rel) {
    std::ifstream f(root_.path() + "/" + rel, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // LOG 2, RESET 3, LIST D2, PATH S1; OK 4, ERR D3.
  void log(Inst& in, bool logIn, bool reset, int32_t list) {
    v8(2) = logIn;
    v8(3) = reset;
    setD(2, list);
    run(in, {2, 3, 2, S1, 4, 3});
  }
};

TEST_F(CsvTest, LinesOfQuotedValues) {
  startLib([](t5img::App& a) {
    a.ctSegSize = 16;
    a.varLists = VarLists({
        {{T5C_BOOL, 5}, {T5C_DINT, 6}, {T5C_REAL, 7}},
        {},
        {{T5C_STRING, S2}, {T5C_SINT, 8}, {T5C_INT, 1}, {T5C_UINT, 2}, {T5C_UDINT, 8}, {T5C_TIME, 1},
         {T5C_LINT, 1}, {T5C_ULINT, 2}, {T5C_LREAL, 3}, {T5C_DINT, 0, 4}},
        {{T5C_BOOL, 5}, {T5C_COMPLEX, 1}},
    });
  });
  v8(5) = 1;
  setD(6, -5);
  setR(7, 1.5f);
  Inst in = make(T5stfb_LOGFILECSV);
  setStr(S1, "log.csv");
  log(in, true, false, 0);
  EXPECT_EQ(v8(4), 1);
  EXPECT_EQ(d(3), 0);
  log(in, true, false, 0);  // LOG held: no new line, OK FALSE
  EXPECT_EQ(v8(4), 0);
  setStr(S2, ",");
  ASSERT_EQ(call(198, {1, S2, S2}), 1u);  // SETCSVOPT(",", ",")
  log(in, false, false, 1);
  log(in, true, false, 1);  // an empty list: the line feed only
  log(in, false, false, 0);
  log(in, true, false, 0);
  EXPECT_EQ(slurp("log.csv"), "\"1\";\"-5\";\"1.5\"\n\n\"1\",\"-5\",\"1,5\"\n");

  setStr(S2, "say \"hi\"");
  v8(8) = 0xFF;
  set16(1, 0xFFFD);
  set16(2, 0xFFFD);
  setD(8, -1);
  setT(1, 90000);
  setL(1, static_cast<uint64_t>(-42));
  setL(2, static_cast<uint64_t>(-1));
  setLR(3, 0.25);
  UTIL_PutDword(T5Db_Table(pDB, T5TB_CTSEG) + 4, 77);
  setStr(S1, "types.csv");
  log(in, false, false, 2);
  log(in, true, false, 2);
  EXPECT_EQ(d(3), 0);
  EXPECT_EQ(slurp("types.csv"),
            "\"say \"hi\"\",\"255\",\"-3\",\"65533\",\"4294967295\",\"90000\",\"-42\",\"18446744073709551615\",\"0,25\",\"77\"\n");

  // A type the log does not write: ERR 5 and nothing written at all.
  log(in, false, false, 3);
  log(in, true, false, 3);
  EXPECT_EQ(v8(4), 0);
  EXPECT_EQ(d(3), 5);
  EXPECT_EQ(slurp("types.csv").find("\"1\""), std::string::npos);
  // LIST beyond the lists: ERR 4 in that call, 0 in the next.
  log(in, false, false, 4);
  log(in, true, false, 4);
  EXPECT_EQ(d(3), 4);
  log(in, true, false, 4);
  EXPECT_EQ(d(3), 0);
  log(in, false, false, -1);
  log(in, true, false, -1);
  EXPECT_EQ(d(3), 4);
  // RESET: the file created empty.
  log(in, false, true, 0);
  EXPECT_EQ(v8(4), 1);
  EXPECT_EQ(slurp("types.csv"), "");
  setStr(S1, "nodir/x.csv");
  log(in, false, false, 0);
  log(in, true, true, 0);  // both edges: RESET wins
  EXPECT_EQ(d(3), 1);
  log(in, false, false, 0);
  log(in, true, false, 0);
  EXPECT_EQ(d(3), 2);
}

// A line longer than the write buffer goes out in pieces; when a later
// piece fails (a medium filling up), the pieces written go again, so the
// file keeps whole lines only and the next line starts on its own.
TEST_F(CsvTest, LineThatFailsInPartIsCutOff) {
  startLib([](t5img::App& a) { a.varLists = VarLists({{{T5C_STRING, S2}, {T5C_STRING, S3}, {T5C_DINT, 6}}}); });
  setStr(S2, std::string(255, 'a'));
  setStr(S3, std::string(255, 'b'));
  setD(6, 7);
  const std::string line = "\"" + std::string(255, 'a') + "\";\"" + std::string(255, 'b') + "\";\"7\"\n";
  Inst in = make(T5stfb_LOGFILECSV);
  setStr(S1, "long.csv");
  log(in, true, false, 0);
  ASSERT_EQ(d(3), 0);
  ASSERT_EQ(slurp("long.csv"), line);
  PLAT_FaultSet(PLAT_FAULT_WRITE, 2);  // the line's second piece
  log(in, false, false, 0);
  log(in, true, false, 0);
  PLAT_FaultClear();
  EXPECT_EQ(v8(4), 0);
  EXPECT_EQ(d(3), 5);
  EXPECT_EQ(slurp("long.csv"), line);
  log(in, false, false, 0);
  log(in, true, false, 0);
  EXPECT_EQ(d(3), 0);
  EXPECT_EQ(slurp("long.csv"), line + line);
}

TEST_F(CsvTest, ApplicationWithoutLists) {
  startLib();
  Inst in = make(T5stfb_LOGFILECSV);
  setStr(S1, "/log.csv");
  log(in, true, false, 0);
  EXPECT_EQ(v8(4), 0);
  EXPECT_EQ(d(3), 3);
}

}  // namespace
