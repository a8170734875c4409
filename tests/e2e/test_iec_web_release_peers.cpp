// The IEC application released and replaced by the workbench (stop, start,
// on-line change over TCP 1100) while a browser subscribes to and reads its
// variables by name through the web HMI, whose server runs in a thread of
// its own: the browser never reaches a database or code being released.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "iec_download.h"
#include "support/run_cmd.h"
#include "support/t5_link.h"
#include "tests/webhmi/proto_fixture.h"
#include "tests/webhmi/web_start.h"

namespace {

using t5link::Bytes;

// A browser page (the project's python client) that subscribes to the 79
// variables and reads them five times, over and over, until the stop file
// appears; it prints how many reads came back with values.
constexpr const char* kBrowser = R"(import sys, os, json
sys.path.insert(0, sys.argv[1])
import web_client as w
base = 'http://127.0.0.1'
op = w.opener(base, 'admin', 'secret')
info = json.loads(w.call(op, base, 'info'))
key = '%032x' % 12345
a = json.loads(w.call(op, base, 'createsession', [('cipher', w.cipher(key, info['encryptionmodulus'], info['encryptionexponent']))]))
s = {'id': a['sessionid'], 'key': key, 'cnonce': 0}
names = [('address[]', 'V%d' % i) for i in range(79)]
good = 0
while not os.path.exists(sys.argv[2]):
    sub = json.loads(w.call(op, base, 'createsubscription', [], w.header(s))).get('subscriptionid')
    w.call(op, base, 'subscribedata', [('subscriptionid', sub)] + names, w.header(s))
    for k in range(5):
        if '"error":0' in w.call(op, base, 'read', names, w.header(s)): good += 1
    w.call(op, base, 'deletesubscription', [('subscriptionid', sub)], w.header(s))
print('good reads', good)
)";

class IecWebReleaseE2E : public IecWorkbenchE2E {};

TEST_F(IecWebReleaseE2E, ABrowserReadingVariablesNeverReachesAReleasedDatabase) {
  PrepareDigestCard(root_, "p{color:red}");
  UnplugCable(root_);
  t5img::App app;
  app.name = "Web";
  app.init16 = {{3, 1}};
  for (int i = 0; i < 79; ++i) app.map.push_back({"V" + std::to_string(i), 11, static_cast<uint16_t>(1 + i % 7)});
  app.programs = {{{355, 2, 2, 3, 68}}};  // INT 2 += INT 3
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_TRUE(WebServerSettled(*panel_, root_, [&] {
    std::string out;
    RunCommand({"curl", "-s", "--max-time", "30", "--digest", "-u", "admin:secret", "http://127.0.0.1/s.css"}, &out);
    return out == "p{color:red}";
  })) << panel_->output();
  ASSERT_NO_FATAL_FAILURE(openWorkbench());

  root_.writeText("/browser.py", kBrowser);
  std::string browserOut;
  std::thread browser([&] {
    RunCommand({Python3(), root_.host("/browser.py"), std::string(PANEL_SOURCE_DIR) + "/tests/webhmi",
                root_.host("/stop")}, &browserOut);
  });
  // Each round releases the code (a change replaces it) and the database
  // (a stop), then builds both again (a start).
  const Bytes code = t5img::Image(app);
  int rounds = 0;
  for (; rounds < 300 && panel_->running(); ++rounds) {
    bool loaded = ask(2, loadBody(3, "Web", {})) == 0;
    for (size_t at = 0; loaded && at < code.size(); at += 512) {
      const Bytes piece(code.begin() + static_cast<long>(at), code.begin() + static_cast<long>(std::min(code.size(), at + 512)));
      loaded = ask(3, loadBody(3, "Web", piece)) == 0;
    }
    loaded = loaded && ask(4, loadBody(3, "Web", {})) == 0;
    if (!loaded || start(8, "Web") != 0 || stop() != 0 || start(6, "Web") != 0) break;
  }
  root_.writeText("/stop", "");
  browser.join();
  // A thread that faults shows the fault screen and writes its backtrace;
  // the controller resets only when the screen's countdown has run out.
  const std::string fault = root_.readText("/mnt/cfg/logfile");
  EXPECT_EQ(rounds, 300) << "end signal " << (panel_->running() ? -1 : panel_->endSignal()) << "\n"
                         << fault << panel_->output();
  EXPECT_EQ(fault, "") << "a thread of the controller faulted";
  ASSERT_TRUE(panel_->running()) << "end signal " << panel_->endSignal() << "\n" << panel_->output();
  EXPECT_EQ(panel_->output().find("AddressSanitizer"), std::string::npos) << panel_->output();
  EXPECT_NE(browserOut.find("good reads "), std::string::npos) << browserOut;
  EXPECT_EQ(browserOut.find("good reads 0\n"), std::string::npos) << "the browser read values meanwhile";
}

}  // namespace
