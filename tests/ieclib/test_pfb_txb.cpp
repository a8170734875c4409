// Text buffers: the T5XS_ buffers in the application heap through their
// blocks, files in the device root, and TCP with socat as the far end.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "iec/t5_memory.h"
#include "iec/t5_rsc.h"
#include "iec/target/t5_socket.h"
#include "ieclib/blocks/t5_pfbtxb.h"
#include "ieclib/stdlib/t5_txb.h"
#include "net/peer_cmd.h"
#include "pfb_fixture.h"
#include "platform/platform.h"
#include "support/sock_wait.h"

namespace {

using namespace lib;
using namespace pfb;

// Handle in DINT 1, a second one in DINT 2; ok in BOOL 1.
class TxbTest : public PfbTest {
 protected:
  void SetUp() override {
    PfbTest::SetUp();
    root_.insertCard();  // the text files go to A:
    startLib([](t5img::App& a) { a.heap = 1 << 20; });
  }
  uint32_t h(uint32_t i = 1) { return static_cast<uint32_t>(d(i)); }
  uint32_t error() { return T5XS_LastError(pDB); }
  std::string text(uint32_t handle) {
    std::string s(T5XS_GetLength(pDB, handle) + 1, '\0');
    T5XS_Get(pDB, handle, s.data(), static_cast<uint32_t>(s.size()));
    s.pop_back();
    return s;
  }
};

TEST_F(TxbTest, BuffersGrowToWhatTheyHold) {
  fn("TXBNEW", {1});
  ASSERT_NE(h(), 0u);
  EXPECT_EQ(T5XS_GetCapacity(pDB, h()), 32u);
  setStr(S1, std::string(40, 'x'));
  fn("TXBAPPEND", {T5C_STRING, 1, S1, 1});
  EXPECT_EQ(v8(1), 1);
  EXPECT_EQ(T5XS_GetCapacity(pDB, h()), 41u);
  fn("TXBGETLENGTH", {1, 3});
  EXPECT_EQ(d(3), 40);
  setD(4, -12);
  fn("TXBAPPEND", {T5C_DINT, 1, 4, 1});
  setR(5, 2.5f);
  fn("TXBAPPEND", {T5C_REAL, 1, 5, 1});
  EXPECT_EQ(text(h()).substr(40), "-122.5");
  fn("TXBMANAGER", {2, 6});
  EXPECT_EQ(v8(2), 1);
  EXPECT_EQ(d(6), 1);
  // A copy of itself appended.
  fn("TXBAPPENDTXB", {1, 1, 1});
  EXPECT_EQ(text(h()), std::string(40, 'x') + "-122.5" + std::string(40, 'x') + "-122.5");
  fn("TXBCLEAR", {1, 1});
  EXPECT_EQ(text(h()), "");
  EXPECT_EQ(T5XS_GetCapacity(pDB, h()), 93u) << "clearing keeps the room";
}

TEST_F(TxbTest, LinesAreReadOneByOneAndLongOnesInPieces) {
  setStr(S1, "ab\ncd");
  fn("TXBNEWSTRING", {S1, 1});
  const std::vector<std::pair<std::string, bool>> want = {{"ab", true}, {"cd", true}, {"", false}};
  for (const auto& [line, ok] : want) {
    fn("TXBGETLINE", {1, S2, 1});
    EXPECT_EQ(str(S2), line);
    EXPECT_EQ(v8(1), ok);
  }
  setStr(S1, "abcde\nz");
  fn("TXBSETSTRING", {1, S1, 1});
  fn("TXBGETLINE", {1, MAX3, 1});
  EXPECT_EQ(str(MAX3), "abc");
  EXPECT_EQ(error(), T5TXB_TRUNCATED);
  fn("TXBGETLINE", {1, MAX3, 1});
  EXPECT_EQ(str(MAX3), "de");
  EXPECT_EQ(error(), T5TXB_OK);
  fn("TXBGETLINE", {1, MAX3, 1});
  EXPECT_EQ(str(MAX3), "z");
  fn("TXBREWIND", {1, 1});
  fn("TXBGETSTRING", {1, MAX4});
  EXPECT_EQ(str(MAX4), "abcd");
}

// Line reading into room for the NUL alone (n = 1): a line that holds a
// character is not read (0, error 5) and stays for a caller with room, so
// a loop that reads while lines come ends; an empty line is still read.
TEST_F(TxbTest, LineReadingWithoutRoomForACharacterReadsNothing) {
  setStr(S1, "\nab\ncd");
  fn("TXBNEWSTRING", {S1, 1});
  char one[1] = {'?'};
  EXPECT_EQ(T5XS_GetLine(pDB, h(), one, 1), 1u) << "the empty first line";
  EXPECT_EQ(error(), T5TXB_OK);
  EXPECT_EQ(one[0], 0);
  for (int k = 0; k < 3; ++k) {
    one[0] = '?';
    EXPECT_EQ(T5XS_GetLine(pDB, h(), one, 1), 0u) << k;
    EXPECT_EQ(error(), T5TXB_TRUNCATED);
    EXPECT_EQ(one[0], 0);
  }
  fn("TXBGETLINE", {1, S2, 1});
  EXPECT_EQ(str(S2), "ab");
  EXPECT_EQ(v8(1), 1);
}

TEST_F(TxbTest, BadHandlesAndWhatIsNotSupported) {
  fn("TXBNEW", {1});
  fn("TXBFREE", {1, 1});
  EXPECT_EQ(v8(1), 1);
  EXPECT_EQ(T5XS_LiveCount(pDB), 0u);
  fn("TXBFREE", {1, 1});
  EXPECT_EQ(v8(1), 0);
  EXPECT_EQ(error(), T5TXB_BADHANDLE);
  EXPECT_EQ(T5XS_LiveCount(pDB), 0u);
  for (int32_t bad : {0, -1, 12345}) {
    setD(2, bad);
    fn("TXBAPPENDEOL", {2, 1});
    EXPECT_EQ(v8(1), 0);
    EXPECT_EQ(error(), T5TXB_BADHANDLE);
  }
  fn("TXBNEW", {1});
  fn("TXBANSITOUTF8", {1, 1});
  EXPECT_EQ(v8(1), 0);
  EXPECT_EQ(error(), T5TXB_UNSUPPORTED);
}

TEST_F(TxbTest, FullHeapLeavesTheBufferAsItWas) {
  fn("TXBNEW", {1});
  setStr(S1, "keep");
  fn("TXBSETSTRING", {1, S1, 1});
  // A set of more than the heap holds.
  std::vector<char> big(2 << 20, 'x');
  EXPECT_EQ(T5XS_Set(pDB, h(), big.data(), static_cast<uint32_t>(big.size())), 0u);
  EXPECT_EQ(error(), T5TXB_NOMEMORY);
  EXPECT_EQ(text(h()), "keep");
}

// Eight buffers grown in turn in one cycle of an 8 KB heap: every append
// leaves the old text block freed below the others, more than the few
// compaction steps of an operation return. The room they hold is taken back
// when a block does not fit, and every buffer keeps its own text.
TEST_F(TxbTest, BuffersGrownInTurnReuseTheRoomOfFreedBlocks) {
  t5img::StopApp();
  startLib([](t5img::App& a) { a.heap = 8 << 10; });
  constexpr int kBuffers = 8, kRounds = 40;
  for (int k = 0; k < kBuffers; ++k) {
    fn("TXBNEW", {static_cast<uint16_t>(1 + k)});
    ASSERT_NE(h(1 + k), 0u);
  }
  int failed = 0;
  for (int round = 0; round < kRounds; ++round)
    for (int k = 0; k < kBuffers; ++k) {
      setStr(S1, std::string(9, static_cast<char>('a' + k)) + static_cast<char>('0' + round % 10));
      fn("TXBAPPEND", {T5C_STRING, static_cast<uint16_t>(1 + k), S1, 1});
      failed += v8(1) == 0;
    }
  EXPECT_EQ(failed, 0) << "last error " << error();
  for (int k = 0; k < kBuffers; ++k) {
    std::string want;
    for (int round = 0; round < kRounds; ++round)
      want += std::string(9, static_cast<char>('a' + k)) + static_cast<char>('0' + round % 10);
    EXPECT_EQ(text(h(1 + k)), want) << "buffer " << k;
  }
  fn("TXBMANAGER", {2, 20});
  EXPECT_EQ(d(20), kBuffers);
}

TEST_F(TxbTest, WithoutHeapNothingHappens) {
  t5img::StopApp();
  startLib();
  UTIL_PutDword(status() + T5ST_TXBERROR, 77);
  fn("TXBNEW", {1});
  EXPECT_EQ(d(1), 0);
  fn("TXBMANAGER", {1, 2});
  EXPECT_EQ(v8(1), 0);
  EXPECT_EQ(error(), 77u);
}

TEST_F(TxbTest, FilesRoundTrip) {
  setStr(S1, "/mnt/USB0/none.txt");
  fn("TXBREADFILE", {S1, 1});
  EXPECT_EQ(d(1), 0);
  EXPECT_EQ(error(), T5TXB_READFAIL);
  // 3,000 characters: written and read in pieces.
  std::string body;
  for (int k = 0; k < 300; ++k) body += "line " + std::to_string(k % 10) + "...\n";
  setD(1, static_cast<int32_t>(T5XS_Alloc(pDB, 0, body.c_str())));
  setStr(S1, "/mnt/USB0/out.txt");
  fn("TXBWRITEFILE", {1, S1, 1});
  EXPECT_EQ(v8(1), 1);
  std::ifstream f(T5_HostPath("/mnt/USB0/out.txt"), std::ios::binary);
  std::stringstream got;
  got << f.rdbuf();
  EXPECT_EQ(got.str(), body);
  fn("TXBREADFILE", {S1, 2});
  ASSERT_NE(d(2), 0);
  EXPECT_EQ(text(h(2)), body);
  // A write that fails leaves the file written before.
  setD(3, static_cast<int32_t>(T5XS_Alloc(pDB, 0, "other")));
  PLAT_FaultSet(PLAT_FAULT_WRITE, 1);
  fn("TXBWRITEFILE", {3, S1, 1});
  PLAT_FaultClear();
  EXPECT_EQ(v8(1), 0);
  EXPECT_EQ(error(), T5TXB_WRITEFAIL);
  std::ifstream kept(T5_HostPath("/mnt/USB0/out.txt"), std::ios::binary);
  std::stringstream again;
  again << kept.rdbuf();
  EXPECT_EQ(again.str(), body);
  setStr(S2, "/no/such/dir/x.txt");
  fn("TXBWRITEFILE", {1, S2, 1});
  EXPECT_EQ(v8(1), 0);
  EXPECT_EQ(error(), T5TXB_WRITEFAIL);
  // A read that fails (a medium gone) gives no buffer, not a part text.
  PLAT_FaultSet(PLAT_FAULT_READ, 1);
  fn("TXBREADFILE", {S1, 4});
  PLAT_FaultClear();
  EXPECT_EQ(d(4), 0);
  EXPECT_EQ(error(), T5TXB_READFAIL);
}

TEST_F(TxbTest, DataArraysKeepToTheirArea) {
  text8(10, "hello");
  setD(3, 3);
  fn("TXBNEW", {1});
  fn("TXBSETDATA", {1, 10, 3, 1});
  EXPECT_EQ(text(h()), "hel");
  setD(3, 1000);
  fn("TXBSETDATA", {1, 28, 3, 1});
  EXPECT_EQ(v8(1), 1) << "the 4 bytes up to the end of the area";
  setStr(S1, "ABCDEFG");
  fn("TXBSETSTRING", {1, S1, 1});
  setD(3, 4);
  fn("TXBGETDATA", {1, 10, 3, 1});
  EXPECT_EQ(bytes(10), "ABC");
  EXPECT_EQ(v8(1), 1);
}

// A socket accepted from the test's listener, known to the application as
// a socket resource (as the socket functions register theirs).
class TxbTcpTest : public TxbTest {
 protected:
  static constexpr uint16_t kPort = 25311;
  void SetUp() override {
    TxbTest::SetUp();
    ASSERT_EQ(T5Socket_CreateListeningSocket(kPort, 1, &listener_, nullptr), 0);
  }
  void TearDown() override {
    T5Socket_CloseSocket(listener_);
    TxbTest::TearDown();
  }
  // Accepts the peer, waiting for its connection (also one it made before
  // it ended) or its output; the socket in DINT 10.
  bool accept(BackgroundCommand& peer) {
    T5Socket s;
    while ((s = T5Socket_Accept(listener_, nullptr)) == T5_INVSOCKET) {
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
      if (!peer.finished()) fds.push_back({peer.outputFd(), POLLIN, 0});
      if (!sockwait::Ready(fds)) return false;
    }
    uint8_t* row = T5VMRsc_GetFreeItem(pDB);
    UTIL_PutDword(row + T5RSC_HANDLE, static_cast<uint32_t>(s));
    UTIL_PutWord(row + T5RSC_ID, 1);
    UTIL_PutWord(row + T5RSC_KIND, T5RSC_SOCKET);
    T5VMRsc_Attach(pDB, row, nullptr);
    setD(10, s);
    return true;
  }
  T5Socket listener_ = T5_INVSOCKET;
};

TEST_F(TxbTcpTest, SendTakesAtMost65535BytesACall) {
  std::string body(70000, 0);
  for (size_t k = 0; k < body.size(); ++k) body[k] = static_cast<char>('a' + k % 26);
  setD(1, static_cast<int32_t>(T5XS_Alloc(pDB, 0, body.c_str())));
  // Not a socket of the application: nothing is sent.
  setD(10, 3), setD(2, -7);
  fn("TXBSENDTCP", {10, 1, 2});
  EXPECT_EQ(d(2), -7);
  const std::string out = T5_HostPath("/socat.out");
  BackgroundCommand peer({"socat", "-u", "TCP:127.0.0.1:" + std::to_string(kPort), "OPEN:" + out + ",creat,trunc"});
  ASSERT_TRUE(accept(peer)) << peer.output();
  fn("TXBSENDTCP", {10, 1, 2});
  const int32_t sent = d(2);
  EXPECT_GT(sent, 70000 - 65536) << "not the length modulo 65,536";
  EXPECT_LE(sent, 65535);
  // The peer gets exactly what was reported sent.
  std::string got;
  for (int k = 0; k < 20000 && got.size() < static_cast<size_t>(sent); ++k) {
    std::ifstream f(out, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    got = ss.str();
    if (got.size() < static_cast<size_t>(sent)) PLAT_SleepHostNs(200000);
  }
  EXPECT_EQ(got, body.substr(0, static_cast<size_t>(sent)));
}

TEST_F(TxbTcpTest, ReceiveFillsTheBufferWithWhatArrived) {
  std::string body;
  for (int k = 0; k < 7000; ++k) body += "row " + std::to_string(k % 100000) + "\n";
  body.resize(70000, '.');
  const std::string in = T5_HostPath("/socat.in");
  std::ofstream(in, std::ios::binary) << body;
  fn("TXBNEW", {1});
  BackgroundCommand peer({"socat", "-u", "OPEN:" + in, "TCP:127.0.0.1:" + std::to_string(kPort)});
  ASSERT_TRUE(accept(peer)) << peer.output();
  setD(2, 0);
  std::string got;
  for (int k = 0; k < 20000 && got.size() < body.size(); ++k) {
    const int32_t before = d(2);
    fn("TXBRCVTCP", {10, 1, 2});
    const int32_t n = d(2) - before;
    ASSERT_LE(n, 65535);
    EXPECT_EQ(T5XS_GetLength(pDB, h()), static_cast<uint32_t>(n)) << "the buffer holds this call's bytes";
    got += text(h());
    if (n == 0) {
      ASSERT_TRUE(sockwait::Ready(d(10), POLLIN)) << "the peer sent " << got.size() << " bytes";
    }
  }
  EXPECT_EQ(d(2), 70000);
  EXPECT_EQ(got, body);
}

}  // namespace
