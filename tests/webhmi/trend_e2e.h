// The real controller serving the web HMI in a network namespace of the
// test's own, a card with a style sheet and one user (admin, secret), for
// tests of trend and alarm history: python3 browser pages ask it, and the
// python trend model writes the card's trend files and the answers expected.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "tests/webhmi/proto_fixture.h"
#include "tests/webhmi/trend_fixture.h"
#include "tests/webhmi/web_fixture.h"
#include "tests/webhmi/web_start.h"

class TrendPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
    std::filesystem::create_directories(root_.host("/mnt/cfg"));
    PrepareDigestCard(root_, "p{}");
    UnplugCable(root_);
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_TRUE(DigestCardServed(*panel_, root_, "p{}")) << panel_->output();
  }
  // A browser page (its sessions kept in the state file `state`).
  std::string page(const std::vector<std::string>& args, const std::string& state = "/page.json") {
    return WebClientPage(root_.host(state), "http://127.0.0.1", args);
  }
  // The controller clock in seconds since 1970 (taken as UTC).
  int64_t now() {
    std::vector<uint16_t> r = panel_->registers();
    return Utc(r[127 + 49], r[127 + 48], r[127 + 47], r[127 + 46], r[127 + 45], r[127 + 44]);
  }
  std::string model(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {Python3(), std::string(PANEL_SOURCE_DIR) + "/tests/webhmi/trend_model.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(RunCommand(argv, &out), 0) << out;
    return out;
  }
  TrendItems expected(int pens, int rate, int64_t start, int64_t end, int64_t at, int frame,
                      const std::string& archive) {
    std::string out = model({"frames", root_.host("/mnt/USB0"), std::to_string(pens), std::to_string(rate),
                             std::to_string(start), std::to_string(end), std::to_string(at), std::to_string(frame),
                             "0", archive});
    TrendItems items;
    static const std::regex line("\\[([0-9]+), (-?[0-9]+), ([0-9]+)\\]");
    for (std::sregex_iterator it(out.begin(), out.end(), line), e; it != e; ++it)
      items.push_back({std::stoll((*it)[1]), std::stoll((*it)[2]), std::stoll((*it)[3])});
    return items;
  }
  std::string query(int pens, int64_t start, int64_t end, int rate, int frame, const std::string& archive) {
    std::vector<std::string> args = {"call", "p", "queryfilter", "type[]=v:1", "PenCount[]=v:" + std::to_string(pens)};
    for (int p = 1; p <= pens; ++p) args.push_back("pen[]=v:tag" + std::to_string(p));
    args.push_back("timestamp[]=n:t=" + std::to_string(start) + "000<" + std::to_string(end) + "000_");
    if (!archive.empty()) args.push_back("Archivename[]=v:" + archive);
    args.push_back("SampleRate[]=v:" + std::to_string(rate));
    args.push_back("FrameSize[]=v:" + std::to_string(frame));
    return page(args);
  }
  // A page's session, then an hour's file of `pens` pens, a sample a second,
  // ending ten minutes ago; the controller's now and the file's first second.
  void hourFile(int pens, const std::string& archive, int64_t* t, int64_t* first) {
    ASSERT_TRUE(PanelProcess::waitFor([&] { return page({"create", "p"}).find("sessionid") != std::string::npos; }, 90))
        << panel_->output();
    *t = now();
    *first = *t - 3000;
    model({"write", root_.host("/mnt/USB0"), std::to_string(pens), "2", std::to_string(*first),
           std::to_string(*t - 600), archive});
  }
  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
};
