// Request bodies in a coding the web server does not take apart, sent to the
// real controller in a network namespace of the test's own: byte for byte
// and by curl.
#include "tests/webhmi/auth_peers.h"

namespace {

using RequestCodingPeers = AuthPeers;

// A body sent in chunks has no length: it is refused with 411 and the
// connection ends, and nothing of it is carried out. Read as a form, the
// first chunk's size line would have hidden the first address, and the
// first value would have gone to the second address.
TEST_F(RequestCodingPeers, AChunkedBodyIsRefusedAndWritesNothing) {
  start("Authentication:Basic\n");
  Session page = session("chunk-page");
  ASSERT_EQ(page.id, "00000001") << panel_->output();
  const std::string sub = Unquoted(Member(call("createsubscription", "", &page), "subscriptionid"));
  ASSERT_EQ(call("subscribedata", "subscriptionid=" + sub + "&address[]=R_300_0_INT16&address[]=R_301_0_INT16", &page),
            "{\"result\":[{\"error\":0},{\"error\":0}]}");
  // R300 and R301 as the registers hold them.
  auto words = [&] {
    const std::vector<uint16_t> r = panel_->registers();
    const size_t w = Word(0x8000 + 16 * 299);
    return r.size() > w + 1 ? std::vector<uint16_t>{r[w], r[w + 1]} : std::vector<uint16_t>{};
  };
  const std::string form = "address[]=R_300_0_INT16&value[]=5&address[]=R_301_0_INT16&value[]=6";
  auto chunked = [&](const std::string& head) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", form.size());
    return head + "Transfer-Encoding: chunked\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + size +
           "\r\n" + form + "\r\n0\r\n\r\n";
  };
  const std::string post = "POST /Dravo/?write HTTP/1.1\r\nHost: panel\r\n" + basic("admin:secret");
  struct Case {
    const char* what;
    std::string bytes;
    std::string before;  // the answer of a kept request in front of it
  } cases[] = {
      {"chunks alone", chunked(post + page.next()), ""},
      {"chunks and a length", chunked(post + page.next() + "Content-Length: 80\r\n"), ""},
      {"behind a kept GET", "GET /s.css HTTP/1.1\r\n" + basic("admin:secret") + "\r\n" + chunked(post + page.next()),
       kCss},
  };
  for (const Case& c : cases) {
    const std::string a = exchange(c.bytes);
    std::string rest = a;
    if (!c.before.empty()) {
      ASSERT_EQ(StatusLine(a), "HTTP/1.0 200 OK") << c.what;
      const size_t end = a.find(c.before);
      ASSERT_NE(end, std::string::npos) << c.what << "\n" << a;
      rest = a.substr(end + c.before.size());
    }
    EXPECT_EQ(StatusLine(rest), "HTTP/1.0 411 Length Required") << c.what << "\n" << a;
    EXPECT_EQ(HeaderOf(rest, "Connection"), "") << c.what;
    EXPECT_EQ(words(), (std::vector<uint16_t>{0, 0})) << c.what;
  }
  // curl sends its body in chunks when told to.
  std::string out, header = page.next();
  header.resize(header.size() - 2);  // without its line end
  RunCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", "-u", "admin:secret",
              "-H", "Transfer-Encoding: chunked", "-H", header,
              "--data-binary", form, "http://127.0.0.1/Dravo/?write"},
             &out);
  EXPECT_EQ(out, "411");
  EXPECT_EQ(words(), (std::vector<uint16_t>{0, 0}));
  // The same form with its length is written.
  EXPECT_EQ(call("write", form, &page), "{\"result\":[{\"error\":0},{\"error\":0}]}");
  EXPECT_TRUE(PanelProcess::waitFor([&] { return words() == std::vector<uint16_t>{5, 6}; }));
}

}  // namespace
