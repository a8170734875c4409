// A web project uploaded to the card while the real controller runs, in a
// network namespace of the test's own: the server stops when the upload
// begins and starts again on the new project when the upload's end marker
// comes.
#include "tests/webhmi/auth_peers.h"

namespace {

using ProjectUploadPeers = AuthPeers;

// An end marker left on the card before the upload began (by an upload that
// replaced files without deleting the web root, or a power-down before the
// marker was taken) does not end the next upload: the server stays stopped
// until the new marker comes, and then serves the whole new project with
// its users.
TEST_F(ProjectUploadPeers, AnEndMarkerOlderThanTheUploadDoesNotRestartTheServerInItsMiddle) {
  start("Authentication:Basic\n");
  Put(root_, "/mnt/USB0/EndOfFTP.txt", std::string());
  const pid_t server = panel_->threadId("DravoServer");
  ASSERT_GT(server, 0);
  std::filesystem::remove_all(root_.host("/mnt/USB0/Dravo/wwwroot"));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !panel_->hasThread(server); })) << panel_->output();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !std::filesystem::exists(root_.host("/mnt/USB0/EndOfFTP.txt")); }));
  // The upload goes on: the project's users come first, the web root later.
  Put(root_, "/mnt/USB0/Dravo/config/security.cfg", "Dravo\r\nnew;" + Md5Of("new:Dravo:pw2") + ";Level0;Level1\r\n");
  // Passes of the main loop, each of which would have started a server.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(panel_->registers().empty());
  EXPECT_LT(panel_->threadId("DravoServer"), 0) << "started in the middle of the upload\n" << panel_->output();
  Put(root_, "/mnt/USB0/Dravo/wwwroot/s.css", std::string("p{color:green}"));
  Put(root_, "/mnt/USB0/EndOfFTP.txt", std::string());
  EXPECT_TRUE(PanelProcess::waitFor([&] { return BodyOf(get("/s.css", basic("new:pw2"))) == "p{color:green}"; }))
      << panel_->output();
  EXPECT_EQ(StatusLine(get("/s.css", basic("admin:secret"))), "HTTP/1.0 401 Authorization Required");
  EXPECT_TRUE(PanelProcess::waitFor([&] { return !std::filesystem::exists(root_.host("/mnt/USB0/EndOfFTP.txt")); }));
}

}  // namespace
