// The socket layer on real loopback sockets.
#include "net_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <vector>

#include "support/sock_wait.h"

namespace {

class NxTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped()) return;
    _nx_packet_pool_create(&EnetPacketPoolCtrl, "Packet Pool", NX_PAYLOAD, EnetPacketPool, NX_POOL_AREA);
    std::memset(&ip_, 0, sizeof ip_);
    std::snprintf(ip_.name, sizeof ip_.name, "eth0");
    ip_.packetPool = &EnetPacketPoolCtrl;
  }
  void TearDown() override {
    for (NxTcpSocket* s : {&a_, &b_, &c_})
      if (s->name) _nx_tcp_socket_delete(s);
    NetTest::TearDown();
  }
  void create(NxTcpSocket* s, NxTcpHook disconnect = nullptr) {
    std::memset(s, 0, sizeof *s);
    s->descriptor = -1;
    ASSERT_EQ(_nx_tcp_socket_create(&ip_, s, "t", 0, 0, 128, 1024, nullptr, disconnect), NX_SUCCESS);
  }
  static int connectTo(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  NxIpInstance ip_;
  NxTcpSocket a_{}, b_{}, c_{};
};

TEST_F(NxTest, PoolHoldsTwoHundredPacketsAndRefusesPastTheirPayload) {
  EXPECT_EQ(EnetPacketPoolCtrl.totalCount, 200u);
  NxPacket* got[200];
  for (auto& p : got) ASSERT_EQ(_nx_packet_allocate(&EnetPacketPoolCtrl, &p, 0, 0), NX_SUCCESS);
  NxPacket* extra = reinterpret_cast<NxPacket*>(1);
  EXPECT_EQ(_nx_packet_allocate(&EnetPacketPoolCtrl, &extra, 0, 0), NX_NOT_SUCCESSFUL);
  EXPECT_EQ(extra, nullptr);
  _nx_packet_release(got[57]);
  NxPacket* again;
  ASSERT_EQ(_nx_packet_allocate(&EnetPacketPoolCtrl, &again, 0, 0), NX_SUCCESS);
  EXPECT_EQ(again, got[57]);

  // An append that does not fit the payload is refused whole.
  std::vector<uint8_t> big(NX_PAYLOAD + 1, 0xAB);
  EXPECT_EQ(_nx_packet_data_append(again, big.data(), NX_PAYLOAD, &EnetPacketPoolCtrl, 0), NX_SUCCESS);
  EXPECT_EQ(_nx_packet_data_append(again, big.data(), 1, &EnetPacketPoolCtrl, 0), NX_NOT_SUCCESSFUL);
  EXPECT_EQ(again->length, NX_PAYLOAD);
  for (auto& p : got) _nx_packet_release(p);

  // A released packet is refused by a send and left alone.
  create(&a_);
  NxPacket* p;
  ASSERT_EQ(_nx_packet_allocate(&EnetPacketPoolCtrl, &p, 0, 0), NX_SUCCESS);
  _nx_packet_release(p);
  EXPECT_EQ(_nx_tcp_socket_send(&a_, p, 0), NX_INVALID_PACKET);
  EXPECT_EQ(p->state, NX_PACKET_FREE);
}

// Several packets taken in one walk of the pool are the ones, with the free
// count, that as many allocations in a row give: from a pool with holes,
// fewer than are free, all that are free, more than are free, none.
TEST_F(NxTest, PacketsTakenAtOnceAreThoseOfAllocationsInARow) {
  NxPacket* all[200];
  for (auto& p : all) ASSERT_EQ(_nx_packet_allocate(&EnetPacketPoolCtrl, &p, 0, 0), NX_SUCCESS);
  for (int k = 0; k < 200; ++k)
    if (k % 3 == 1 || k > 190) _nx_packet_release(all[k]);  // 66 + 9 free, the first at position 1
  const uint32_t freeNow = 75;
  for (uint32_t asked : {1u, 5u, freeNow, freeNow + 10, 0u}) {
    SCOPED_TRACE(asked);
    std::vector<NxPacket*> inTurn;
    for (uint32_t i = 0; i < asked; ++i) {
      NxPacket* p;
      if (_nx_packet_allocate(&EnetPacketPoolCtrl, &p, 0, 0) != NX_SUCCESS) break;
      inTurn.push_back(p);
    }
    const uint32_t countInTurn = EnetPacketPoolCtrl.freeCount;
    for (NxPacket* p : inTurn) _nx_packet_release(p);
    EnetPacketPoolCtrl.freeCount = 200;

    std::vector<NxPacket*> atOnce(asked + 1, nullptr);
    uint32_t n = NX_PacketsAllocate(&EnetPacketPoolCtrl, atOnce.data(), asked);
    ASSERT_EQ(n, inTurn.size());
    EXPECT_EQ(atOnce[n], nullptr);
    if (asked) {
      EXPECT_EQ(EnetPacketPoolCtrl.freeCount, countInTurn);
    }
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(atOnce[i], inTurn[i]) << i;
      EXPECT_EQ(atOnce[i]->state, NX_PACKET_ALLOCATED);
      EXPECT_EQ(atOnce[i]->length, 0u);
      EXPECT_EQ(atOnce[i]->append, atOnce[i]->dataStart);
    }
    for (uint32_t i = 0; i < n; ++i) _nx_packet_release(atOnce[i]);
  }
  for (auto& p : all) _nx_packet_release(p);
}

TEST_F(NxTest, DescriptorZeroIsNeverUsed) {
  int saved = ::dup(0);
  ::close(0);
  create(&a_);
  EXPECT_GT(a_.descriptor, 0);
  EXPECT_EQ(::fcntl(0, F_GETFD), -1);  // 0 stays free
  ::dup2(saved, 0);
  ::close(saved);
}

TEST_F(NxTest, ServerRecordsShareOneListeningDescriptor) {
  static int listens = 0;
  NxListenHook hook = [](NxTcpSocket*, uint32_t) { ++listens; };
  create(&a_);
  create(&b_);
  create(&c_);
  ASSERT_EQ(_nx_tcp_server_socket_listen(&ip_, 18600, &a_, 5, hook), NX_SUCCESS);
  EXPECT_EQ(_nx_tcp_server_socket_relisten(&ip_, 18600, &a_), NX_NOT_CLOSED);
  ASSERT_EQ(_nx_tcp_server_socket_relisten(&ip_, 18600, &b_), NX_SUCCESS);
  EXPECT_EQ(b_.descriptor, a_.descriptor);
  int listening = a_.descriptor;

  // A connection request reaches the hook; the record accepts it.
  listens = 0;
  int peer = connectTo(18600);
  EnetThread();
  EXPECT_GE(listens, 1);
  EXPECT_EQ(_nx_tcp_server_socket_accept(&a_, NX_NO_WAIT), NX_IN_PROGRESS);
  EXPECT_EQ(a_.state, NX_TCP_ESTABLISHED);
  ::close(peer);

  // Deleting one keeps the other listening; deleting the last closes it.
  _nx_tcp_socket_delete(&a_);
  EXPECT_NE(::fcntl(listening, F_GETFD), -1);
  EXPECT_EQ(b_.state, NX_TCP_LISTEN_STATE);
  _nx_tcp_socket_delete(&b_);
  EXPECT_EQ(::fcntl(listening, F_GETFD), -1);

  // With no other listener and no hook: listening, but 0x43.
  EXPECT_EQ(_nx_tcp_server_socket_relisten(&ip_, 18601, &c_), NX_NOT_SUCCESSFUL);
  EXPECT_EQ(c_.state, NX_TCP_LISTEN_STATE);
  ::close(connectTo(18601));

  // A deleted record listens again (its platform socket re-created).
  _nx_tcp_socket_delete(&a_);
  ASSERT_EQ(_nx_tcp_server_socket_listen(&ip_, 18602, &a_, 5, hook), NX_SUCCESS);
  ::close(connectTo(18602));
}

// The last record of a port whose connection ends leaves the listening
// descriptor, with the clients in its queue, to the record that listens on
// the port next; one that no record takes within the pass after is closed,
// and an unlisten closes it at once.
TEST_F(NxTest, AListenerLeftByAnEndingConnectionKeepsItsQueueForTheNextRecord) {
  NxListenHook hook = [](NxTcpSocket*, uint32_t) {};
  create(&a_);
  create(&b_);
  ASSERT_EQ(_nx_tcp_server_socket_listen(&ip_, 18620, &a_, 5, hook), NX_SUCCESS);
  const int listening = a_.descriptor;
  int first = connectTo(18620);
  ASSERT_EQ(_nx_tcp_server_socket_accept(&a_, NX_NO_WAIT), NX_IN_PROGRESS);
  // A client waits in the queue while the only record serves another.
  int waiting = connectTo(18620);
  ::close(first);
  _nx_tcp_socket_disconnect(&a_, 0);
  _nx_tcp_server_socket_unaccept(&a_);
  EXPECT_NE(::fcntl(listening, F_GETFD), -1);
  ASSERT_EQ(_nx_tcp_server_socket_relisten(&ip_, 18620, &b_), NX_SUCCESS);
  EXPECT_EQ(b_.descriptor, listening);
  EXPECT_EQ(b_.listenNotify, hook);
  ASSERT_EQ(_nx_tcp_server_socket_accept(&b_, NX_NO_WAIT), NX_IN_PROGRESS) << "the waiting client was lost";
  ::close(waiting);

  // Left over and not taken: closed by the second poll after.
  _nx_tcp_socket_disconnect(&b_, 0);
  EnetThread();
  EXPECT_NE(::fcntl(listening, F_GETFD), -1);
  EnetThread();
  EXPECT_EQ(::fcntl(listening, F_GETFD), -1);

  // An unlisten of the port closes it at once.
  ASSERT_EQ(_nx_tcp_server_socket_listen(&ip_, 18621, &a_, 5, hook), NX_SUCCESS);
  const int second = a_.descriptor;
  int c = connectTo(18621);
  ASSERT_EQ(_nx_tcp_server_socket_accept(&a_, NX_NO_WAIT), NX_IN_PROGRESS);
  _nx_tcp_socket_delete(&a_);
  EXPECT_NE(::fcntl(second, F_GETFD), -1);
  _nx_tcp_server_socket_unlisten(&ip_, 18621);
  EXPECT_EQ(::fcntl(second, F_GETFD), -1);
  ::close(c);
}

TEST_F(NxTest, ClientConnectAndPeerCloseGoThroughThePoll) {
  static int hangups = 0;
  hangups = 0;
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(18610);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 4), 0);

  create(&a_, [](NxTcpSocket*) { ++hangups; });
  EXPECT_EQ(_nx_tcp_client_socket_connect(&a_, 0x7F000001, 18610, 0), NX_NOT_BOUND);
  ASSERT_EQ(_nx_tcp_client_socket_bind(&a_, 0, 0), NX_SUCCESS);
  EXPECT_EQ(_nx_tcp_client_socket_bind(&a_, 0, 0), NX_ALREADY_BOUND);
  // A wait option does not pretend the connection is there.
  unsigned r = _nx_tcp_client_socket_connect(&a_, 0x7F000001, 18610, 100);
  if (r == NX_IN_PROGRESS) {
    EXPECT_EQ(a_.state, NX_TCP_SYN_SENT);
    EXPECT_EQ(_nx_tcp_client_socket_connect(&a_, 0x7F000001, 18610, 0), NX_IN_PROGRESS);
    for (int i = 0; i < 100 && a_.state != NX_TCP_ESTABLISHED; ++i) EnetThread();
  }
  ASSERT_EQ(a_.state, NX_TCP_ESTABLISHED);
  EXPECT_EQ(_nx_tcp_client_socket_connect(&a_, 0x7F000001, 18610, 0), NX_SUCCESS);

  int srv = ::accept(ls, nullptr, nullptr);
  ASSERT_GE(srv, 0);
  ::close(srv);
  NxPacket* p = nullptr;
  EXPECT_EQ(_nx_tcp_socket_receive(&a_, &p, 0), NX_NO_PACKET);
  EXPECT_EQ(p, nullptr);
  // The registry keeps only pending connects: register the socket to watch it.
  NX_RegisterSocket(&a_);
  EnetThread();
  EXPECT_EQ(a_.state, NX_TCP_CLOSE_WAIT);
  EXPECT_EQ(hangups, 1);
  ::close(ls);
}

TEST_F(NxTest, AShortSendKeepsItsTailAndSendsItFirst) {
  create(&a_);
  ASSERT_EQ(_nx_tcp_server_socket_listen(&ip_, 18620, &a_, 5, [](NxTcpSocket*, uint32_t) {}), NX_SUCCESS);
  int peer = connectTo(18620);
  int small = 4096;
  ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  EnetThread();
  ASSERT_EQ(_nx_tcp_server_socket_accept(&a_, 1), NX_SUCCESS);
  ::setsockopt(a_.acceptedDescriptor, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  // Numbered packets until one is taken only in part and the next is refused
  // while that tail waits. On a busy machine the kernel can make room after a
  // short send: the tail then goes out first and the next packet follows it.
  uint32_t sent = 0;
  std::vector<uint8_t> expect;
  bool refused = false;
  for (int i = 0; i < 400 && !refused; ++i) {
    bool waiting = a_.tail != nullptr;
    NxPacket* p;
    ASSERT_EQ(_nx_packet_allocate(&EnetPacketPoolCtrl, &p, 0, 0), NX_SUCCESS);
    uint8_t data[1000];
    for (auto& b : data) b = static_cast<uint8_t>(sent++ * 7);
    _nx_packet_data_append(p, data, sizeof data, &EnetPacketPoolCtrl, 0);
    unsigned r = _nx_tcp_socket_send(&a_, p, 0);
    refused = waiting && r == NX_WINDOW_OVERFLOW;
    if (refused) break;
    ASSERT_EQ(r, NX_SUCCESS);
    expect.insert(expect.end(), data, data + sizeof data);
  }
  ASSERT_TRUE(refused);
  ASSERT_NE(a_.tail, nullptr);

  // The peer reads everything: the stream holds every byte once, in order.
  std::vector<uint8_t> got;
  NX_RegisterSocket(&a_);
  for (int i = 0; i < 100000; ++i) {  // bounds a sender that never flushes its tail
    uint8_t buf[8192];
    ssize_t n;
    while ((n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.insert(got.end(), buf, buf + n);
    EnetThread();
    if (got.size() >= expect.size()) break;
    // The stream goes on when bytes reach the peer or the sender has room for the tail.
    std::vector<pollfd> wait = {{peer, POLLIN, 0}};
    if (a_.tail) wait.push_back({a_.acceptedDescriptor, POLLOUT, 0});
    if (!sockwait::Ready(wait)) break;
  }
  EXPECT_EQ(got, expect);
  EXPECT_EQ(a_.tail, nullptr);
  ::close(peer);
}

// A UDP socket's create settings reach the platform socket: the time to live
// (multicast datagrams included, whose default would be 1), the type of
// service and the don't-fragment bit only when asked for.
TEST_F(NxTest, UdpSocketsKeepTheirCreateSettings) {
  struct Case {
    uint32_t tos, fragment, ttl;
    int wantTos, wantPmtu;
  };
  for (const Case& c : {Case{0, 0, 128, 0, IP_PMTUDISC_DONT}, Case{0x10, 0x4000, 5, 0x10, IP_PMTUDISC_DO}}) {
    SCOPED_TRACE(c.ttl);
    NxUdpSocket u{};
    u.descriptor = -1;
    ASSERT_EQ(_nx_udp_socket_create(&ip_, &u, "u", c.tos, c.fragment, c.ttl, 5), NX_SUCCESS);
    auto opt = [&](int name) {
      int v = -1;
      socklen_t n = sizeof v;
      EXPECT_EQ(::getsockopt(u.descriptor, IPPROTO_IP, name, &v, &n), 0);
      return v;
    };
    EXPECT_EQ(opt(IP_TTL), static_cast<int>(c.ttl));
    EXPECT_EQ(opt(IP_MULTICAST_TTL), static_cast<int>(c.ttl));
    EXPECT_EQ(opt(IP_TOS), c.wantTos);
    EXPECT_EQ(opt(IP_MTU_DISCOVER), c.wantPmtu);
    _nx_udp_socket_delete(&u);
  }
}

}  // namespace
