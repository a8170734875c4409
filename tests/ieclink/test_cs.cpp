// Communication server over real TCP sockets on loopback: discovery, frame
// reassembly, slots, answers, the check request and file transfers.
#include <sys/stat.h>
#include <unistd.h>

#include "iec/corvane.h"
#include "link_fixture.h"

namespace {

using t5link::Be16;
using t5link::Be32;
using t5link::Bytes;
using t5link::Cat;
using t5link::Client;
using t5link::Discover;
using t5link::Frame;
using t5link::Rc;
using t5link::Text;
using t5link::TransferCrc;

// The request has to be exactly the four bytes "disc": one byte more or one less gets no answer.
// The last field of the answer follows cs.options, which is set here on the open server, so the
// change from T5 to M5 shows without reopening it.
TEST_F(CommServerTest, DiscoveryAnswersOnlyTheFourByteRequest) {
  EXPECT_EQ(Discover("disc", pump()), "disc:1100,9000,T5");
  EXPECT_EQ(Discover("disc\n", pump()), "");
  EXPECT_EQ(Discover("dis", pump()), "");
  cs.options = T5CSOPT_M5;
  EXPECT_EQ(Discover("disc", pump()), "disc:1100,9000,M5");
}

// One byte per send with three passes after each makes the server keep a partial frame from pass
// to pass. The stored request includes its header, so both its length and its bytes compare equal
// to the whole frame sent.
TEST_F(CommServerTest, FramesSplitOverManyReadsComplete) {
  Client c(pump());
  ASSERT_TRUE(c.connect(T5CS_WORKBENCH_PORT));
  Bytes f = Frame(T5CSRQ_STOP, {0, 0, 'x', 0});
  for (uint8_t b : f) {
    ASSERT_TRUE(c.send({b}));
    for (int i = 0; i < 3; ++i) pass();
  }
  uint16_t slot = 0;
  EXPECT_EQ(waitQuestion(&slot), T5CSRQ_STOP);
  EXPECT_EQ(T5CS_GetRequestLength(&cs, slot), f.size());
  EXPECT_EQ(Bytes(T5CS_GetRequestFrame(&cs, slot), T5CS_GetRequestFrame(&cs, slot) + f.size()), f);
}

// The four bad headers and the good request share one connection, so each drop must take exactly
// the stated bytes. One byte too many or too few would shift the next header, and the Modbus
// request at the end would not be recognised.
TEST_F(CommServerTest, ModbusHeadersAndBadLengths) {
  Client c(pump());
  ASSERT_TRUE(c.connect(T5CS_WORKBENCH_PORT));
  uint16_t slot = 0;
  // Protocol identifier 1: the 4 header bytes are dropped, the slot goes on.
  // Length 0 and 257: the 6 header bytes are dropped. A "T5" frame of
  // 1,025 bytes: its 4 header bytes are dropped.
  ASSERT_TRUE(c.send({0, 7, 0, 1}));
  ASSERT_TRUE(c.send({0, 7, 0, 0, 0, 0}));
  ASSERT_TRUE(c.send({0, 7, 0, 0, 0x01, 0x01}));
  ASSERT_TRUE(c.send({'T', '5', 0x04, 0x01}));
  for (int i = 0; i < 50; ++i) pass();
  // Nothing may be held yet: a question left here would be taken for the answer to the next
  // waitQuestion.
  EXPECT_EQ(T5CS_GetQuestion(&cs, &slot), 0);
  // A "T5" frame with length 0 is a Modbus TCP header (transaction "T5").
  Bytes mb = {'T', '5', 0, 0, 0, 6, 1, 3, 0, 0, 0, 2};
  ASSERT_TRUE(c.send(mb));
  // The length field 6 counts the bytes after the 6-byte header, so the request is complete at 6 +
  // 6 = 12 bytes, the size of mb.
  EXPECT_EQ(waitQuestion(&slot), T5CSRQ_MODBUSTCP);
  EXPECT_EQ(T5CS_GetRequestLength(&cs, slot), mb.size());
  // T5CS_GetQuestion reports a held question again on each call. Without this release the next
  // waitQuestion would return the old request instead of the new one.
  T5CS_ReleaseQuestion(&cs, slot);
  // An RC asked for a Modbus request sends nothing.
  ASSERT_TRUE(c.send({0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2}));
  EXPECT_EQ(waitQuestion(&slot), T5CSRQ_MODBUSTCP);
  T5CS_SendRC(&cs, slot, 1);
  T5CS_ReleaseQuestion(&cs, slot);
  EXPECT_TRUE(c.quiet());
}

// Slots are numbered from 1 in the order of connection, so a, b and d hold 1, 2 and 3. The START
// from d is sent before the STOP from b, yet the STOP is reported first because slot 2 is below
// slot 3.
TEST_F(CommServerTest, CheckRequestIsAnsweredHereAndQuestionsGoLowestSlotFirst) {
  Client a(pump()), b(pump()), d(pump());
  ASSERT_TRUE(a.connect(T5CS_WORKBENCH_PORT));
  ASSERT_TRUE(b.connect(T5CS_WORKBENCH_PORT));
  ASSERT_TRUE(d.connect(T5CS_WORKBENCH_PORT));
  // The check request never shows as a question: the passes made by the client's pump are enough
  // to answer it. A first word of 1 gives return code 0, a first word of 2 gives 1.
  ASSERT_TRUE(a.send(Frame(T5CSRQ_CHECK, Cat({Be16(1), Be32(0), Be32(0)}))));
  EXPECT_EQ(a.readFrame(), Rc(T5CSRQ_CHECK, 0));
  ASSERT_TRUE(a.send(Frame(T5CSRQ_CHECK, Cat({Be16(2), Be32(0), Be32(0)}))));
  EXPECT_EQ(a.readFrame(), Rc(T5CSRQ_CHECK, 1));
  ASSERT_TRUE(d.send(Frame(T5CSRQ_START, {0, 0, 0})));
  ASSERT_TRUE(b.send(Frame(T5CSRQ_STOP, {0, 0, 0})));
  // Enough passes to have both requests held at once; otherwise the order of arrival could decide
  // which is reported first.
  for (int i = 0; i < 100; ++i) pass();
  uint16_t first = 0, second = 0;
  EXPECT_EQ(T5CS_GetQuestion(&cs, &first), T5CSRQ_STOP);
  EXPECT_EQ(first, 2);
  T5CS_SendRC(&cs, first, 0);
  // Releasing slot 2 is what lets the question of slot 3 come up.
  T5CS_ReleaseQuestion(&cs, first);
  EXPECT_EQ(T5CS_GetQuestion(&cs, &second), T5CSRQ_START);
  EXPECT_EQ(second, 3);
  T5CS_SendRC(&cs, second, 1);
  T5CS_ReleaseQuestion(&cs, second);
  EXPECT_EQ(b.readFrame(), Rc(T5CSRQ_STOP, 0));
  EXPECT_EQ(d.readFrame(), Rc(T5CSRQ_START, 1));
}

TEST_F(CommServerTest, NinthClientIsClosedAndSlotsComeBackAfterClosingAll) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>(pump()));
    ASSERT_TRUE(clients.back()->connect(T5CS_WORKBENCH_PORT));
  }
  EXPECT_EQ(T5CS_GetNbHostTCP(&cs), 8);
  Client ninth(pump());
  // Accepted and reset at once (the reset may already meet the connect).
  EXPECT_TRUE(!ninth.connect(T5CS_WORKBENCH_PORT) || ninth.closedByPeer());
  EXPECT_EQ(T5CS_GetNbHostTCP(&cs), 8);
  T5CSSock_CloseAllSockets(&cs);
  EXPECT_EQ(T5CS_GetNbHostTCP(&cs), 0);
  for (auto& c : clients) EXPECT_TRUE(c->closedByPeer());
  // Closing all sockets takes the listening socket down as well, so a new one is put into
  // cs.listener before clients can connect again. The second round of eight then shows that no
  // slot stayed occupied.
  ASSERT_EQ(T5Socket_CreateListeningSocket(T5CS_WORKBENCH_PORT, 8, &cs.listener, nullptr), 0);
  clients.clear();
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>(pump()));
    ASSERT_TRUE(clients.back()->connect(T5CS_WORKBENCH_PORT));
  }
  EXPECT_EQ(T5CS_GetNbHostTCP(&cs), 8);
}

// The times are passed in as arguments, so no real waiting is needed. The first call only records
// 1000 for the slot; at 11000 the difference is 10000 and the client stays, at 11001 it is 10001
// and the client goes.
TEST_F(CommServerTest, SilentClientIsDroppedAfterTheLimit) {
  Client c(pump());
  ASSERT_TRUE(c.connect(T5CS_WORKBENCH_PORT));
  T5CS_CheckSilentSockets(&cs, 1000);          // stamps the silent slot
  T5CS_CheckSilentSockets(&cs, 1000 + 10000);  // exactly the limit: kept
  EXPECT_EQ(T5CS_GetNbHostTCP(&cs), 1);
  T5CS_CheckSilentSockets(&cs, 1000 + 10001);
  EXPECT_EQ(T5CS_GetNbHostTCP(&cs), 0);
  EXPECT_TRUE(c.closedByPeer());
}

// ---- file transfer ----

class FileTransferTest : public CommServerTest {
 protected:
  void SetUp() override {
    CommServerTest::SetUp();
    // GTEST_SKIP returns only from the base SetUp, so without this check a skipped test would go
    // on to connect to a server that was never opened.
    if (IsSkipped()) return;
    client = std::make_unique<Client>(pump());
    ASSERT_TRUE(client->connect(T5CS_WORKBENCH_PORT));
  }
  void TearDown() override {
    // The client goes first, while the server it is connected to is still open. After a skipped
    // SetUp the pointer is empty and the reset does nothing.
    client.reset();
    CommServerTest::TearDown();
  }
  // One transfer request; its answer payload after the kind, status and sub.
  struct Answer {
    // 0xEE stays in place when no answer or a too short one comes, so a missing answer cannot pass
    // for status 0.
    uint8_t status = 0xEE, sub = 0;
    Bytes data;
  };
  // Sends the sub-function followed by its parameters and splits the answer: byte 4 is the kind,
  // byte 5 is zero, byte 6 the status, byte 7 the sub-function again, and data starts at byte 8.
  Answer ft(uint8_t sub, const Bytes& params = {}) {
    Answer a;
    EXPECT_TRUE(client->send(Frame(T5CSRQ_FILETRANSFER, Cat({{sub}, params}))));
    auto f = client->readFrame();
    if (!f || f->size() < 8) return a;
    EXPECT_EQ((*f)[4], T5CSRQ_FILETRANSFER);
    EXPECT_EQ((*f)[5], 0);
    a.status = (*f)[6];
    a.sub = (*f)[7];
    a.data.assign(f->begin() + 8, f->end());
    return a;
  }
  std::unique_ptr<Client> client;
};

TEST_F(FileTransferTest, ReadsInPiecesOf800AndCloseGivesTheCrc) {
  Bytes content(2000);
  // The pattern makes misplaced pieces visible: the piece at 0 starts with 3, the one at 800 with
  // 227 (5603 mod 256), the one at 1600 with 195.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 3);
  root_.writeFile("/t5.rsc", content);
  Answer open = ft(4, Text("t5.rsc"));
  ASSERT_EQ(open.status, 0);
  EXPECT_EQ(open.data, Be32(2000));
  Bytes got;
  std::vector<uint16_t> pieces;
  for (int i = 0; i < 4; ++i) {
    Answer r = ft(5);
    ASSERT_EQ(r.status, 0);
    ASSERT_GE(r.data.size(), 2u);
    // Each piece starts with its byte count, high byte first. The fourth read returns a count of
    // 0, which marks the end of the file with status 0 rather than an error.
    uint16_t n = static_cast<uint16_t>(r.data[0] << 8 | r.data[1]);
    ASSERT_EQ(r.data.size(), n + 2u);
    pieces.push_back(n);
    got.insert(got.end(), r.data.begin() + 2, r.data.end());
  }
  EXPECT_EQ(pieces, (std::vector<uint16_t>{800, 800, 400, 0}));
  EXPECT_EQ(got, content);
  Answer close = ft(3);
  EXPECT_EQ(close.status, 0);
  EXPECT_EQ(close.data, Be32(TransferCrc(content)));
}

TEST_F(FileTransferTest, WriteThenCloseReportsTheCrcOfTheBytesWritten) {
  ASSERT_EQ(ft(1, Cat({Be32(9), Text("data/check.bin")})).status, 2);  // no such folder
  ASSERT_EQ(::mkdir(root_.host("/data").c_str(), 0755), 0);
  // The backslash is taken as a folder separator: the file is read back below as /data/check.bin.
  // The 9 bytes announced arrive in two writes of 4 and 5.
  ASSERT_EQ(ft(1, Cat({Be32(9), Text("data\\check.bin")})).status, 0);
  EXPECT_EQ(ft(2, Cat({Be16(4), Text("1234", false)})).status, 0);
  EXPECT_EQ(ft(2, Cat({Be16(5), Text("56789", false)})).status, 0);
  Answer close = ft(6);
  EXPECT_EQ(close.status, 0);
  EXPECT_EQ(close.data, Be32(0x4844DAEDu));
  EXPECT_EQ(root_.readText("/data/check.bin"), "123456789");
}

// The cases run in order on one connection and none leaves a file open. That is why the write,
// close and read requests, which need an open file, fail with 3, 4 and 6 even after the attempts
// to open one.
TEST_F(FileTransferTest, FailureStatuses) {
  root_.writeText("/gone.txt", "x");
  const struct {
    uint8_t sub;
    Bytes params;
    uint8_t status;
  } cases[] = {
      {99, {}, 1},
      {1, Cat({Be32(1), Text("/mnt/cfg/ladder.pgm")}), 2},  // not one of the runtime's files
      {2, Cat({Be16(1), {0}}), 3},
      {3, {}, 4},
      {4, Text("missing.txt"), 5},
      {4, Text("/etc/passwd"), 5},
      {5, {}, 6},
      {10, Text("/mnt/cfg/config.pgm"), 7},
      {10, Text("nothing-here"), 7},
      {7, {}, 8},
      {9, {}, 9},
      {8, {}, 10},
  };
  for (const auto& c : cases) {
    Answer a = ft(c.sub, c.params);
    EXPECT_EQ(a.status, c.status) << "sub " << int(c.sub);
    EXPECT_EQ(a.sub, c.sub);
    EXPECT_TRUE(a.data.empty());
  }
  EXPECT_EQ(ft(10, Text("gone.txt")).status, 0);
  EXPECT_FALSE(root_.exists("/gone.txt"));
}

// A count of 100 with 3 bytes present is refused with status 3, but the file stays open. The
// corrected write then succeeds, and the CRC and content cover only its three bytes.
TEST_F(FileTransferTest, CountPastTheBytesPresentWritesNothing) {
  ASSERT_EQ(ft(1, Cat({Be32(3), Text("short.bin")})).status, 0);
  EXPECT_EQ(ft(2, Cat({Be16(100), Text("abc", false)})).status, 3);
  EXPECT_EQ(ft(2, Cat({Be16(3), Text("abc", false)})).status, 0);
  EXPECT_EQ(ft(3).data, Be32(TransferCrc(Text("abc", false))));
  EXPECT_EQ(root_.readText("/short.bin"), "abc");
}

TEST_F(FileTransferTest, NamesStayInTheRuntimeFolder) {
  ASSERT_EQ(ft(1, Cat({Be32(2), Text("../../outside.txt")})).status, 0);
  ASSERT_EQ(ft(2, Cat({Be16(2), Text("ok", false)})).status, 0);
  ASSERT_EQ(ft(3).status, 0);
  EXPECT_EQ(root_.readText("/outside.txt"), "ok");
  // Leading parent steps are dropped from a name, as above, but a name made only of them is
  // refused with status 2.
  EXPECT_EQ(ft(1, Cat({Be32(2), Text("..")})).status, 2);
  EXPECT_EQ(ft(1, Cat({Be32(2), Text("a./b")})).status, 2);
  // The runtime's own files in /mnt/cfg may be named absolutely.
  ASSERT_EQ(ft(1, Cat({Be32(2), Text("\\mnt\\cfg\\t5.rsc")})).status, 0);
  ASSERT_EQ(ft(3).status, 0);
  EXPECT_TRUE(root_.exists("/mnt/cfg/t5.rsc"));
}

// Opening the file for writing does not raise bNewRegParams yet; closing it does, so the flag
// appears only once the transfer has ended.
TEST_F(FileTransferTest, RegisterFileSignalsOnCloseOnlyByItsExactName) {
  bNewRegParams = 0;
  ASSERT_EQ(ft(1, Cat({Be32(1), Text("T5.REG")})).status, 0);
  ASSERT_EQ(ft(3).status, 0);
  EXPECT_EQ(bNewRegParams, 0);
  ASSERT_EQ(ft(1, Cat({Be32(1), Text("t5.reg")})).status, 0);
  EXPECT_EQ(bNewRegParams, 0);
  ASSERT_EQ(ft(3).status, 0);
  EXPECT_EQ(bNewRegParams, 1);
  // The flag is a global, so it is cleared again to keep it from reaching a later test.
  bNewRegParams = 0;
}

TEST_F(FileTransferTest, TransfersNeverReachTheOwner) {
  client->send(Frame(T5CSRQ_FILETRANSFER, {5}));
  uint16_t slot = 0;
  for (int i = 0; i < 100; ++i) {
    pass();
    ASSERT_EQ(T5CS_GetQuestion(&cs, &slot), 0);
  }
  auto f = client->readFrame();
  ASSERT_TRUE(f);
  // Status 6 is the answer to a read with no file open, so the request was really served although
  // no question showed during the passes.
  EXPECT_EQ((*f)[6], 6);
}

}  // namespace
