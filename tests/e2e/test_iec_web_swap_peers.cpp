// A browser names IEC variables of the real `panel` by symbol while the
// workbench (TCP 1100) stops, starts, hot starts, changes and replaces the
// application with one whose variables lie elsewhere, and the programming
// tool downloads a program: every value the browser is answered is the one
// its name has in the application running then, or an error while none
// holds it; writes land in the variable named; nothing faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "iec_download.h"
#include "support/run_cmd.h"
#include "support/t5_link.h"
#include "tests/webhmi/proto_fixture.h"
#include "tests/webhmi/web_start.h"

namespace {

using t5link::Bytes;

constexpr int kNamed = 24;  // P0 .. P23
constexpr uint16_t kT5Int = 11;

// Two applications naming the same INT variables at other places with other
// values. A: Pi at i + 1 (1000 + i), OnlyA at 26 (1500), W at 30 (999).
// B: Pi at (i + 7) % 24 + 1 (3000 + i), W at 26 (2999), OnlyB at 30 (3500).
// So a name looked up in the one and used in the other reads or writes
// another variable, whose value no name has.
t5img::App Named(bool b) {
  t5img::App app;
  app.name = b ? "SwapB" : "SwapA";
  for (int k = 0; k < 6; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 8;
  app.alloc[1] = app.init[1] = app.decl[1] = 32;
  for (int i = 0; i < kNamed; ++i) {
    const uint16_t at = static_cast<uint16_t>(b ? (i + 7) % kNamed + 1 : i + 1);
    app.map.push_back({"P" + std::to_string(i), kT5Int, at});
    app.init16.push_back({at, static_cast<uint16_t>((b ? 3000 : 1000) + i)});
  }
  app.map.push_back({b ? "W" : "OnlyA", kT5Int, 26});
  app.init16.push_back({26, static_cast<uint16_t>(b ? 2999 : 1500)});
  app.map.push_back({b ? "OnlyB" : "W", kT5Int, 30});
  app.init16.push_back({30, static_cast<uint16_t>(b ? 3500 : 999)});
  return app;
}

// The values each name may be answered with: its value in A or in B, and
// for W also what the browser writes (7000 .. 7099).
constexpr const char* kAllowed = R"(
def allowed(name, v):
    if name == 'W': return v in (999, 2999) or 7000 <= v < 7100
    if name == 'OnlyA': return v == 1500
    if name == 'OnlyB': return v == 3500
    i = int(name[1:])
    return v in (1000 + i, 3000 + i)
)";

// A browser page (the project's python client) that subscribes to every
// name, reads them all, writes W and takes its notifications, over and over
// until the stop file appears. It prints what it was answered: how many
// values, and each value that is not the name's.
constexpr const char* kBrowser = R"(
import sys, os, json
sys.path.insert(0, sys.argv[1])
import web_client as w
base = 'http://127.0.0.1'
op = w.opener(base, 'admin', 'secret')
def login():
    info = json.loads(w.call(op, base, 'info'))
    key = '%032x' % 54321
    a = json.loads(w.call(op, base, 'createsession', [('cipher', w.cipher(key, info['encryptionmodulus'], info['encryptionexponent']))]))
    return {'id': a['sessionid'], 'key': key, 'cnonce': 0}
s = None
names = ['P%d' % i for i in range(24)] + ['W', 'OnlyA', 'OnlyB']
form = [('address[]', n) for n in names]
good, bad, k, lost = 0, [], 0, 0
def check(name, v):
    global good
    good += 1
    if not allowed(name, v): bad.append('%s=%r' % (name, v))
while not os.path.exists(sys.argv[2]):
    try:
        if s is None: s = login()
        sub = json.loads(w.call(op, base, 'createsubscription', [], w.header(s))).get('subscriptionid')
        if sub is None: raise OSError('session gone')
        w.call(op, base, 'subscribedata', [('subscriptionid', sub)] + form, w.header(s))
        for r in range(4):
            answer = json.loads(w.call(op, base, 'read', form, w.header(s)))
            for name, item in zip(names, answer.get('result', [])):
                if item.get('error') == 0: check(name, item.get('value'))
            k += 1
            w.call(op, base, 'write', [('address[]', 'W'), ('value[]', str(7000 + k % 100))], w.header(s))
        w.call(op, base, 'deletesubscription', [('subscriptionid', sub)], w.header(s))
    except (OSError, ValueError, KeyError):
        # The web server starts anew with a program download: log in again.
        lost += 1
        s = None
print(json.dumps({'good': good, 'bad': bad[:20], 'badCount': len(bad), 'lost': lost}))
)";

class IecWebSwapE2E : public IecWorkbenchE2E {
 protected:
  void startBoth() {
    PrepareDigestCard(root_, "p{color:red}");
    UnplugCable(root_);
    ASSERT_NO_FATAL_FAILURE(startWith(Named(false)));
    ASSERT_TRUE(DigestCardServed(*panel_, root_, "p{color:red}")) << panel_->output();
  }
  // The workbench's link, opened anew: page steps on busy cores may leave
  // it silent for longer than the 65 s after which the controller takes it
  // back.
  void relink() { ASSERT_NO_FATAL_FAILURE(openWorkbench()); }
  // A download by the workbench in pieces, of code (load target 1: its end
  // starts the application) or of a change (3): the end's answer, -1 when a
  // piece was refused.
  int load(uint8_t target, const t5img::App& app) {
    const Bytes code = t5img::Image(app);
    if (ask(2, loadBody(target, app.name, {})) != 0) return -1;
    for (size_t at = 0; at < code.size(); at += 512) {
      const Bytes piece(code.begin() + static_cast<long>(at),
                        code.begin() + static_cast<long>(std::min(code.size(), at + 512)));
      if (ask(3, loadBody(target, app.name, piece)) != 0) return -1;
    }
    return ask(4, loadBody(target, app.name, {}));
  }
  int download(const t5img::App& app) { return load(1, app); }
  // The change downloaded, then CHANGE: its answer.
  int changeTo(const t5img::App& app) {
    const int loaded = load(3, app);
    return loaded != 0 ? loaded : start(8, app.name);
  }
  // One step of the browser page (web_client.py, session "p"): its answer.
  std::string page(const std::vector<std::string>& args) {
    return WebClientPage(root_.host("/page.json"), "http://127.0.0.1", args);
  }
  // The read of one name: its value, or "error N".
  std::string read(const std::string& name) {
    const std::string answer = page({"read", "p", name});
    const std::string error = Member(answer, "error");
    return error == "0" ? Member(answer, "value") : "error " + error + " " + answer;
  }
  std::string write(const std::string& name, const std::string& value) {
    return Member(page({"write", "p", name, value}), "error");
  }
  // The controller faulted in no thread and ran on.
  void expectSound() {
    EXPECT_EQ(root_.readText("/mnt/cfg/logfile"), "") << "a thread of the controller faulted";
    EXPECT_TRUE(panel_->running()) << "end signal " << panel_->endSignal() << "\n" << panel_->output();
    EXPECT_EQ(panel_->output().find("Sanitizer"), std::string::npos) << panel_->output();
  }
};

// Names held by a subscription follow the application: none while it is
// stopped (an error, not a value), the new application's variables after a
// download of other code, the same ones after a hot start and after a
// program download over the programming link; a write goes to the variable
// the name has now.
TEST_F(IecWebSwapE2E, SubscribedNamesFollowTheApplicationThatRunsNow) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  ASSERT_NE(Member(page({"create", "p"}), "sessionid"), "");
  EXPECT_EQ(Member(page({"subscribe", "p", "P0", "P5", "W", "OnlyA", "OnlyB"}), "result"),
            "[{\"error\":0},{\"error\":0},{\"error\":0},{\"error\":0},{\"error\":301,\"errorstring\":\"Address not "
            "found\"}]");
  EXPECT_EQ(read("P0"), "1000");
  EXPECT_EQ(read("P5"), "1005");
  EXPECT_EQ(write("W", "7001"), "0");
  EXPECT_EQ(read("W"), "7001");

  ASSERT_NO_FATAL_FAILURE(relink());
  ASSERT_EQ(stop(), 0) << panel_->output();
  for (const char* name : {"P0", "W"}) EXPECT_EQ(read(name).rfind("error 301", 0), 0u) << name << " while stopped";
  EXPECT_EQ(write("W", "7002"), "301") << "no variable holds the name while stopped";

  ASSERT_NO_FATAL_FAILURE(relink());
  ASSERT_EQ(download(Named(true)), 0) << panel_->output();
  EXPECT_EQ(read("P0"), "3000");
  EXPECT_EQ(read("P5"), "3005");
  EXPECT_EQ(read("W"), "2999");
  EXPECT_EQ(read("OnlyA").rfind("error 301", 0), 0u) << "B has no OnlyA";
  EXPECT_EQ(write("W", "7003"), "0");
  EXPECT_EQ(Member(page({"subscribe", "p", "OnlyB"}), "result"), "[{\"error\":0}]");
  EXPECT_EQ(read("OnlyB"), "3500") << "the write went to B's W, not to where A had W";
  EXPECT_EQ(read("W"), "7003");

  ASSERT_NO_FATAL_FAILURE(relink());
  ASSERT_EQ(stop(), 0) << panel_->output();
  ASSERT_EQ(start(7, "SwapB"), 0) << "hot start";
  EXPECT_EQ(read("W"), "7003") << "the hot start resumes B's variables";
  EXPECT_EQ(read("P23").rfind("error 301", 0), 0u) << "never subscribed";
  EXPECT_EQ(read("P5"), "3005");

  // The programming tool loads A again (its ladder block carries A); the
  // web server starts anew with the program, so the page logs in again.
  ASSERT_NO_FATAL_FAILURE(DownloadAndRun(*client_, t5img::AppBlock(t5img::Image(Named(false)), t5img::Bindings({}))));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return Member(page({"create", "p"}), "sessionid") != ""; }))
      << panel_->output();
  EXPECT_EQ(Member(page({"subscribe", "p", "P5", "W", "OnlyA", "OnlyB"}), "result"),
            "[{\"error\":0},{\"error\":0},{\"error\":0},{\"error\":301,\"errorstring\":\"Address not found\"}]");
  EXPECT_EQ(read("P5"), "1005");
  EXPECT_EQ(read("W"), "999");
  EXPECT_EQ(read("OnlyA"), "1500");
  EXPECT_EQ(read("OnlyB").rfind("error 301", 0), 0u) << "A has no OnlyB";
  expectSound();
}

// The same while the browser hammers the names from its own connection and
// the workbench goes through every kind of start, a change and a download
// of the other application, round after round.
TEST_F(IecWebSwapE2E, ABrowserHammeringNamesIsNeverAnsweredAnotherVariable) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  ASSERT_NO_FATAL_FAILURE(relink());
  root_.writeText("/browser.py", std::string(kAllowed) + kBrowser);
  std::string browserOut;
  std::thread browser([&] {
    RunCommand({Python3(), root_.host("/browser.py"), std::string(PANEL_SOURCE_DIR) + "/tests/webhmi",
                root_.host("/stop")},
               &browserOut);
  });
  // A change keeps the variables: the same application with its program
  // counting an unnamed INT (index 31).
  auto changed = [](bool b) {
    t5img::App app = Named(b);
    app.init16.push_back({27, 1});
    app.programs = {{{355, 31, 31, 27, 68}}};  // INT 31 += INT 27
    return app;
  };
  int rounds = 0;
  std::string failed;
  for (; rounds < 40 && panel_->running() && failed.empty(); ++rounds) {
    const bool b = rounds % 2 == 1;  // the application running: A, then B
    const std::string name = Named(b).name;
    auto step = [&](const char* what, int rc) {
      if (rc != 0 && failed.empty()) failed = std::string(what) + " answered " + std::to_string(rc);
    };
    step("change", changeTo(changed(b)));
    step("stop", stop());
    step("hot start", start(7, name));
    step("stop", stop());
    step("cold start", ask(6, t5link::Cat({{0, 0}, t5link::Text(name)})));
    step("stop", stop());
    step("warm start", start(6, name));
    step("stop", stop());
    step("download", download(Named(!b)));
  }
  // The programming tool loads A again under the browser (the web server
  // starts anew with the program).
  DownloadAndRun(*client_, t5img::AppBlock(t5img::Image(Named(false)), t5img::Bindings({})));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return Member(page({"create", "p"}), "sessionid") != ""; }))
      << panel_->output();
  root_.writeText("/stop", "");
  browser.join();
  EXPECT_EQ(failed, "") << panel_->output();
  EXPECT_EQ(rounds, 40);
  expectSound();
  RecordProperty("browser", browserOut);
  EXPECT_NE(browserOut.find("\"badCount\": 0"), std::string::npos) << browserOut;
  EXPECT_EQ(browserOut.find("\"good\": 0,"), std::string::npos) << "the browser read values meanwhile: " << browserOut;
  // The browser is answered again once the application runs.
  EXPECT_EQ(Member(page({"subscribe", "p", "P7"}), "result"), "[{\"error\":0}]");
  EXPECT_EQ(read("P7"), "1007");
}

}  // namespace
