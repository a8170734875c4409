// DNS resolver against a name server of the test's own on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>

#include <functional>
#include <vector>

#include "net/dnsClient.h"
#include "net_fixture.h"

namespace {

class DnsTest : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::mkdir(root_.host("/etc").c_str(), 0755);
    root_.writeText("/etc/resolv.conf", "# test\nnameserver 127.0.0.53\n");
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(0x7F000035u);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    NetTest::TearDown();
  }
  // Resolves name; the server answers the query with what make returns
  // (nothing sent when it is empty). The query is kept in query_.
  int resolve(const char* name, const std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)>& make,
              bool advanceOnWait = false) {
    char text[DNS_TEXT_SIZE] = {};
    for (int i = 0; i < 1000; ++i) {
      int r = dnsResolve(name, text);
      if (r <= 0) {
        text_ = text;
        return r;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        uint8_t q[512];
        sockaddr_in from{};
        socklen_t l = sizeof from;
        ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &l);
        query_.assign(q, q + n);
        std::vector<uint8_t> answer = make(query_);
        if (!answer.empty()) ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), l);
        else if (advanceOnWait) advanceCounts(DNS_TIMEOUT_TICKS);
        ::poll(nullptr, 0, 1);
      }
    }
    return 99;
  }
  // An answer to the query: header echoed, response bit, the records given.
  static std::vector<uint8_t> Answer(const std::vector<uint8_t>& q, int count, const std::vector<uint8_t>& records) {
    std::vector<uint8_t> r = q;
    r[2] = 0x81;
    r[3] = 0x80;
    r[7] = static_cast<uint8_t>(count);
    r.insert(r.end(), records.begin(), records.end());
    return r;
  }
  int fd_ = -1;
  std::vector<uint8_t> query_;
  std::string text_;
};

TEST_F(DnsTest, QueryIsEncodedAndCnameThenAGivesTheAddress) {
  const std::vector<uint8_t> cnameThenA = {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60, 0, 4, 1, 'c', 0xC0, 0x0C,
                                           0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 1, 2, 3};
  EXPECT_EQ(resolve("a.b", [&](const std::vector<uint8_t>& q) { return Answer(q, 2, cnameThenA); }), DNS_RESOLVED);
  EXPECT_EQ(text_, "10.1.2.3");
  const std::vector<uint8_t> question = {1, 'a', 1, 'b', 0, 0, 1, 0, 1};
  ASSERT_EQ(query_.size(), 12 + question.size());
  EXPECT_EQ(std::vector<uint8_t>(query_.begin() + 12, query_.end()), question);
  EXPECT_EQ(query_[2], 0x01);
  EXPECT_EQ(query_[3], 0x80);
  EXPECT_EQ(query_[5], 1);
  // The next query carries the next id.
  uint16_t first = static_cast<uint16_t>(query_[0] | query_[1] << 8);
  resolve("a.b", [&](const std::vector<uint8_t>& q) { return Answer(q, 2, cnameThenA); });
  EXPECT_EQ(static_cast<uint16_t>(query_[0] | query_[1] << 8), first + 1);
}

TEST_F(DnsTest, FailuresGiveTheirCodes) {
  const std::vector<uint8_t> a = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 1, 2, 3};
  // An answer with another query's id is passed over: the query ends by its time-out.
  EXPECT_EQ(resolve("x.y", [&](std::vector<uint8_t> q) {
              q[0] ^= 0xFF;
              advanceCounts(DNS_TIMEOUT_TICKS);
              return Answer(q, 1, a);
            }),
            DNS_TIMEOUT);
  // A record cut short: the answer is read within the received bytes.
  EXPECT_EQ(resolve("x.y", [&](const std::vector<uint8_t>& q) {
              return Answer(q, 1, std::vector<uint8_t>(a.begin(), a.begin() + 14));
            }),
            DNS_NO_ADDRESS);
  EXPECT_EQ(resolve("x.y", [&](const std::vector<uint8_t>&) { return std::vector<uint8_t>(); }, true), DNS_TIMEOUT);
  root_.writeText("/etc/resolv.conf", "");
  ::unlink(root_.host("/etc/resolv.conf").c_str());
  char text[DNS_TEXT_SIZE];
  EXPECT_EQ(dnsResolve("x.y", text), DNS_NO_RESOLV_CONF);
  EXPECT_EQ(dnsResolve("x.y", text), DNS_NO_RESOLV_CONF);
}

// Answers that lie: counts past the records, names that run past the
// datagram or point at themselves, an A record of another length, a
// truncated or failed answer. Each is read within its bytes.
TEST_F(DnsTest, AnswersThatLieAreReadWithinTheirBytes) {
  using V = std::vector<uint8_t>;
  const V a = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 1, 2, 3};
  const V cname = {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 0x0C};
  const struct {
    const char* what;
    int count;
    V records;
    uint8_t flags3;
    int result;
  } cases[] = {
      {"five answers counted, one there", 5, a, 0x80, DNS_RESOLVED},
      {"three counted, a CNAME there", 3, cname, 0x80, DNS_NO_ADDRESS},
      {"an A record of 16 bytes", 1, V{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 16, 10, 1, 2, 3}, 0x80, DNS_NO_ADDRESS},
      {"a label past the end", 1, V{60, 'x', 'y'}, 0x80, DNS_NO_ADDRESS},
      {"names that point at themselves", 1, V{0xC0, 0x15, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 0x21}, 0x80,
       DNS_NO_ADDRESS},
      {"truncated, no answer", 0, V{}, 0x80 | 0x02, DNS_NO_ADDRESS},
      {"server failure", 0, V{}, 0x82, DNS_NO_ADDRESS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve("x.y", [&](const std::vector<uint8_t>& q) {
                V r = Answer(q, c.count, c.records);
                r[3] = c.flags3;
                return r;
              }),
              c.result)
        << c.what;
  }
}

// A name of more than 255 bytes as labels is not asked for.
TEST_F(DnsTest, NameLongerThan255BytesIsRefused) {
  const std::string label(63, 'a');
  const std::string longest = label + "." + label + "." + label + "." + std::string(61, 'b');  // 255 bytes
  const std::vector<uint8_t> a = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 1, 2, 3};
  EXPECT_EQ(resolve(longest.c_str(), [&](const std::vector<uint8_t>& q) { return Answer(q, 1, a); }), DNS_RESOLVED);
  query_.clear();
  EXPECT_EQ(resolve((longest + "b").c_str(), [&](const std::vector<uint8_t>& q) { return Answer(q, 1, a); }),
            DNS_SEND_FAILED);
  EXPECT_TRUE(query_.empty()) << "a query went out";
}

}  // namespace
