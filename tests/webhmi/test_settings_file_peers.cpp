// The web project's settings file as a project upload may bring it, read by
// the real controller at its server's start in a network namespace of the
// test's own.
#include "tests/webhmi/auth_peers.h"

namespace {

using SettingsFilePeers = AuthPeers;

// Each line is an entry of its own: an entry with an empty value, or a line
// that is no entry (no colon), does not swallow the line after it, so the
// Basic authentication asked for there is what the server answers with.
TEST_F(SettingsFilePeers, AnEmptyValueOrALineWithoutColonLeavesTheNextEntryItsOwn) {
  for (const char* settings : {"InactivityTimeOut:\nAuthentication:Basic\n", "KeepAlive:\r\nAuthentication:Basic\r\n",
                               "Web settings of line 4\nAuthentication:Basic\n"}) {
    ASSERT_NO_FATAL_FAILURE(start(settings)) << settings;
    EXPECT_EQ(HeaderOf(get("/s.css", ""), "WWW-Authenticate"), "Basic realm=\"Dravo\"") << settings;
    EXPECT_EQ(BodyOf(get("/s.css", basic("admin:secret"))), kCss) << settings;
    panel_.reset();
  }
}

}  // namespace
