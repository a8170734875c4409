// The serial programming links of the real `panel` process driven by peers
// that misbehave: the link stays with the programming protocol wherever
// nothing else would serve it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tool_host.h"

namespace {

// A tool asks to hand the serial or USB link to the IEC workbench while no IEC
// application is loaded, so no workbench server would ever serve it or give
// it back: the request is refused and the link keeps answering, at once.
TEST(SerialPeersE2E, WorkbenchHandOverWithoutAnIecApplicationKeepsTheLink) {
  DevRoot root;
  PanelProcess panel(root);
  ASSERT_FALSE(panel.registers().empty()) << panel.output();
  for (const char* line : {"/sim/ttySP0", "/sim/ttyGS0"}) {
    std::unique_ptr<pclient::Transport> link;
    std::unique_ptr<pclient::Client> host;
    ASSERT_EQ(ConnectPort(root.host(line), &link, &host), "") << line;
    EXPECT_TRUE(host->request(38, {}).is(pclient::REFUSED)) << line;
    const pclient::Answer a = host->request(26, {});
    EXPECT_EQ(a.kind, pclient::Answer::Packet) << line;
    EXPECT_TRUE(panel.running()) << line;
  }
}

}  // namespace
