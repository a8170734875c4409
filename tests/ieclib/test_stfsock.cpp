// Socket functions against python3 peers on loopback, in the test process's
// own network namespace. The program side polls, as an IEC program does
// over its cycles; a peer runs in a thread that the test joins.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "iec/t5_rsc.h"
#include "ieclib/stdlib/t5_vars.h"
#include "lib_fixture.h"
#include "support/netns.h"
#include "support/run_cmd.h"

namespace {

using namespace lib;

enum : uint16_t {
  UDPSENDTOARRAY = 14, UDPRCVFROMARRAY = 15, TCPLISTEN = 148, TCPACCEPT = 149, TCPCLOSE = 150,
  TCPSEND = 151, TCPRECEIVE = 152, TCPCONNECT = 153, TCPISCONNECTED = 154, TCPISVALID = 155,
  UDPCREATE = 183, UDPADDRMAKE = 184, UDPSENDTO = 185, UDPRCVFROM = 186, TCPSENDARRAY = 214,
  TCPRCVARRAY = 215,
};

// A python3 program run in a thread; its output once joined.
class Peer {
 public:
  explicit Peer(std::string script)
      : thread_([this, s = std::move(script)] { status_ = RunCommand({"python3", "-c", s}, &out_); }) {}
  ~Peer() {
    if (thread_.joinable()) thread_.join();
  }
  std::string join() {
    thread_.join();
    EXPECT_EQ(status_, 0) << out_;
    return out_;
  }

 private:
  std::string out_;
  int status_ = -1;
  std::thread thread_;
};

class SocketTest : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own";
    startLib();
  }
  int32_t dint(uint16_t fn, std::vector<uint16_t> ops) {
    ops.insert(ops.begin(), 1);
    EXPECT_EQ(call(fn, ops), 1u);
    return d(1);
  }
  bool boolean(uint16_t fn, std::vector<uint16_t> ops) {
    ops.insert(ops.begin(), 1);
    v8(1) = 0xAA;
    EXPECT_EQ(call(fn, ops), 1u);
    return v8(1) == 1;
  }
  // Calls fn until its DINT result passes `done` (a bounded number of
  // polls, as a program polls over its cycles); the last result.
  template <typename Done>
  int32_t poll(uint16_t fn, const std::vector<uint16_t>& ops, Done done) {
    int32_t r = 0;
    for (int i = 0; i < 4000; ++i) {
      r = dint(fn, ops);
      if (done(r)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return r;
  }
  void fillRows() {
    while (uint8_t* r = T5VMRsc_GetFreeItem(pDB)) {
      UTIL_PutWord(r + T5RSC_ID, 1);
      UTIL_PutWord(r + T5RSC_KIND, T5RSC_MEMORY);
    }
  }
  uint8_t* bytes(uint32_t first) { return &v8(first); }
};

// Python client: connects, sends "ping", prints what comes back (4 bytes),
// closes.
const char kPingClient[] =
    "import socket,sys,time\n"
    "for i in range(2000):\n"
    "  try:\n"
    "    c=socket.create_connection(('127.0.0.1',15020)); break\n"
    "  except OSError: time.sleep(0.005)\n"
    "c.sendall(b'ping')\n"
    "got=b''\n"
    "while len(got)<4:\n"
    "  d=c.recv(4-len(got))\n"
    "  if not d: break\n"
    "  got+=d\n"
    "sys.stdout.write(got.decode()); c.close()\n";

TEST_F(SocketTest, ServerExchangesWithAPythonClient) {
  setD(2, 15020);
  setD(3, 4);
  const int32_t listener = dint(TCPLISTEN, {2, 3});
  ASSERT_NE(listener, -1);
  setD(10, listener);
  Peer peer(kPingClient);
  setD(11, poll(TCPACCEPT, {10}, [](int32_t r) { return r != -1; }));
  ASSERT_NE(d(11), -1);
  EXPECT_TRUE(boolean(TCPISVALID, {11}));
  setD(4, 255);
  setStr(MAX8, "stale");
  std::string got;
  for (int i = 0; i < 4000 && got.size() < 4; ++i) {
    if (dint(TCPRECEIVE, {11, 4, MAX8}) == 0) {
      EXPECT_EQ(str(MAX8), "");  // nothing waiting: the target emptied
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    got += str(MAX8);
  }
  EXPECT_EQ(got, "ping");
  // A count of 0 or less sends nothing; then exactly four characters.
  setStr(S2, "pong and more");
  for (int32_t count : {0, -1, -65536}) {
    setD(5, count);
    EXPECT_EQ(dint(TCPSEND, {11, 5, S2}), 0);
  }
  setD(5, 4);
  EXPECT_EQ(dint(TCPSEND, {11, 5, S2}), 4);
  EXPECT_EQ(peer.join(), "pong");
  // The peer closed: receiving gives 0 and the identifier is dropped.
  poll(TCPRECEIVE, {11, 4, MAX8}, [&](int32_t) { return !boolean(TCPISVALID, {11}); });
  EXPECT_FALSE(boolean(TCPISVALID, {11}));
  EXPECT_EQ(dint(TCPRECEIVE, {11, 4, MAX8}), 0);
  EXPECT_EQ(dint(TCPSEND, {11, 5, S2}), 0);
  EXPECT_TRUE(boolean(TCPCLOSE, {10}));
  EXPECT_FALSE(boolean(TCPCLOSE, {10}));
  EXPECT_FALSE(boolean(TCPISVALID, {10}));
}

TEST_F(SocketTest, ClientSendsAndReceivesArrays) {
  Peer peer(
      "import socket,sys\n"
      "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
      "s.bind(('127.0.0.1',15021)); s.listen(1)\n"
      "c,_=s.accept(); got=b''\n"
      "while len(got)<3:\n"
      "  got+=c.recv(16)\n"
      "c.sendall(got.upper()+b'!'); sys.stdout.write(got.hex()); c.close()\n");
  setStr(S1, "127.0.0.1");
  setD(2, 15021);
  int32_t s = -1;
  for (int i = 0; i < 4000; ++i) {
    s = dint(TCPCONNECT, {S1, 2});
    if (s != -1) {
      setD(10, s);
      while (!boolean(TCPISCONNECTED, {10}) && boolean(TCPISVALID, {10}))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (boolean(TCPISCONNECTED, {10})) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // not listening yet
  }
  ASSERT_NE(s, -1);
  v8(12) = 'a';
  v8(13) = 'b';
  v8(14) = 'c';
  v8(15) = 'd';
  setD(3, 100);
  EXPECT_EQ(dint(TCPSENDARRAY, {10, 3, 12, 3}), 3);  // min(count, n)
  std::memset(bytes(20), 0, 8);
  setD(4, 8);
  int32_t got = poll(TCPRCVARRAY, {10, 4, 20, 8}, [](int32_t r) { return r != 0; });
  while (got < 4) {
    int32_t more = dint(TCPRCVARRAY, {10, 4, static_cast<uint16_t>(20 + got), static_cast<uint16_t>(8 - got)});
    if (!boolean(TCPISVALID, {10})) break;
    got += more;
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes(20)), 4), "ABC!");
  EXPECT_EQ(peer.join(), "616263");
}

TEST_F(SocketTest, FullResourceTableLeavesTheClientWaiting) {
  setD(2, 15020);
  setD(3, 4);
  setD(10, dint(TCPLISTEN, {2, 3}));
  ASSERT_NE(d(10), -1);
  Peer peer(kPingClient);
  fillRows();
  setD(4, 4);
  // The client connects (the kernel completes it) but is not accepted.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(dint(TCPACCEPT, {10}), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  setD(5, -1);
  EXPECT_EQ(dint(TCPLISTEN, {2, 3}), -1);
  EXPECT_EQ(dint(UDPCREATE, {2}), -1);
  setStr(S1, "127.0.0.1");
  EXPECT_EQ(dint(TCPCONNECT, {S1, 2}), -1);
  // A row freed: the waiting client is accepted.
  uint8_t* last = T5Db_Table(pDB, T5TB_RSC) + T5RSC_SIZE * (T5Db_Alloc(pDB, T5TB_RSC) - 1u);
  std::memset(last, 0, T5RSC_SIZE);
  setD(11, poll(TCPACCEPT, {10}, [](int32_t r) { return r != -1; }));
  ASSERT_NE(d(11), -1);
  setStr(S2, "pong");
  setD(5, 4);
  EXPECT_EQ(dint(TCPSEND, {11, 5, S2}), 4);
  EXPECT_EQ(peer.join(), "pong");
}

TEST_F(SocketTest, DatagramsWithAPythonPeer) {
  setD(2, 15030);
  // A locked result: UDP functions do nothing at all.
  lock(1, t5lib::kLock32);
  setD(1, 77);
  ASSERT_EQ(call(UDPCREATE, {1, 2}), 1u);
  EXPECT_EQ(d(1), 77);
  T5VMTic_UnlockVar(pDB, 1, t5lib::kLock32);
  setD(10, dint(UDPCREATE, {2}));
  ASSERT_NE(d(10), -1);

  // Addresses: USINT[16] at 8-bit index 2.
  setStr(S1, "192.168.0.1:5000");
  setD(3, 1000);
  EXPECT_TRUE(boolean(UDPADDRMAKE, {S1, 3, 2, 16}));
  const uint8_t want[16] = {2, 0, 0x13, 0x88, 192, 168, 0, 1};
  EXPECT_EQ(std::memcmp(bytes(2), want, 16), 0);
  for (const char* bad : {"not an address", "300.1.1.1", "", "1.2.3"}) {
    SCOPED_TRACE(bad);
    setStr(S1, bad);
    EXPECT_FALSE(boolean(UDPADDRMAKE, {S1, 3, 2, 16}));
    EXPECT_EQ(std::memcmp(bytes(2), want, 16), 0);  // unchanged
  }
  EXPECT_FALSE(boolean(UDPADDRMAKE, {S1, 3, 2, 8}));  // USINT[8]: refused

  Peer peer(
      "import socket,sys\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(('127.0.0.1',15031))\n"
      "s.sendto(b'hello',('127.0.0.1',15030))\n"
      "a=s.recv(512); sys.stdout.write(a.decode()+'|')\n"
      "s.sendto(b'12345678',('127.0.0.1',15030))\n"
      "b=s.recv(512); sys.stdout.write(b.hex())\n");
  setD(4, 100);
  EXPECT_EQ(poll(UDPRCVFROM, {10, 4, 2, 16, S2}, [](int32_t r) { return r != 0; }), 5);
  EXPECT_EQ(str(S2), "hello");
  EXPECT_EQ(bytes(2)[2] << 8 | bytes(2)[3], 15031);  // the sender's address
  setStr(S3, "abcde");
  EXPECT_TRUE(boolean(UDPSENDTO, {10, 4, 2, 16, S3}));  // count 100, 5 characters: 5 bytes
  EXPECT_EQ(poll(UDPRCVFROMARRAY, {10, 4, 2, 16, 20, 6}, [](int32_t r) { return r != 0; }), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes(20)), 6), "123456");
  setD(5, 3);
  EXPECT_TRUE(boolean(UDPSENDTOARRAY, {10, 5, 2, 16, 20, 6}));
  EXPECT_EQ(peer.join(), "abcde|313233");
  // Nothing waiting; a count of 0 or less moves nothing.
  EXPECT_EQ(dint(UDPRCVFROM, {10, 4, 2, 16, S2}), 0);
  setD(5, -1);
  EXPECT_FALSE(boolean(UDPSENDTO, {10, 5, 2, 16, S3}));
  EXPECT_FALSE(boolean(UDPSENDTO, {10, 4, 2, 8, S3}));
}

}  // namespace
