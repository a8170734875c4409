// The media browser on the real `panel` against media written by other
// machines: what the listing shows is what an operation on a row reaches.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "graphics/gdi_font.h"
#include "sim/fb_snapshot.h"
#include "support/devroot.h"
#include "support/email_section.h"
#include "support/netconfig.h"
#include "support/netns.h"
#include "support/panel_process.h"
#include "support/run_cmd.h"
#include "support/screen_e2e.h"
#include "support/screen_pgm.h"
#include "support/sock_wait.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint16_t kTitleBar = 0x003F, kPaper = 0xFFDF;
// 800 x 480: the window (75, 0)-(725, 480); keys at y 415-475; the message
// box's left button at (310, 273).
constexpr int kWinX = 75, kKeyY = 445, kBoxButtonY = 273, kLeftX = 310;
constexpr int kDown = 2, kDel = 3;
constexpr uint32_t kSr3 = (3 + 191) * 16;

int keyX(int index) { return kWinX + 15 + 78 * index + 37; }

// An SMTP server on loopback that answers every command and keeps the data
// of each delivered message.
class MailSink {
 public:
  explicit MailSink(uint16_t port) {
    listen_ = sockwait::ListenLoopback(port, 4);
    if (listen_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~MailSink() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
  }
  bool ok() const { return listen_ >= 0; }
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  static void put(int fd, const char* s) { ::send(fd, s, std::strlen(s), MSG_NOSIGNAL); }
  void run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  }
  void serve(int fd) {
    put(fd, "220 mail.test ESMTP\r\n");
    std::string pending;
    bool inData = false;
    char b[4096];
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) return;
      pending.append(b, static_cast<size_t>(n));
      for (;;) {
        if (inData) {
          const size_t end = pending.find("\r\n.\r\n");
          if (end == std::string::npos) break;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(pending.substr(0, end + 2));
          }
          pending.erase(0, end + 5);
          inData = false;
          put(fd, "250 Queued\r\n");
          continue;
        }
        const size_t nl = pending.find("\r\n");
        if (nl == std::string::npos) break;
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 2);
        if (line == "DATA") {
          put(fd, "354 Go on\r\n");
          inData = true;
        } else if (line == "QUIT") {
          put(fd, "221 Bye\r\n");
          return;
        } else {
          put(fd, "250 OK\r\n");
        }
      }
    }
  }
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::thread thread_;
};

class BrowserPeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    E2E_Calibrate(root_);
    root_.insertCard();
  }
  // The browser of the card, opened from the system menu's media page. With
  // `email`, the controller also runs an empty ladder with the e-mail
  // section, its server on loopback.
  void openBrowser(const EmailSection* email = nullptr) {
    PanelProcess::Options options;
    options.manualClock = true;
    panel_ = std::make_unique<PanelProcess>(root_, options);
    clock_ = std::make_unique<PanelClockDriver>(*panel_, 1000000);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    peer_ = root_.host("/sim/ttySP0");
    ASSERT_TRUE(PanelProcess::waitFor([&] { return access(peer_.c_str(), F_OK) == 0; }));
    screens::Program program;
    program.pages = {screens::Page{}};
    if (email) {
      netconfig::Records r;
      netconfig::Options(r, 0, 0xC0A80101u);
      ASSERT_EQ(ConnectTool(&link_, &host_), "");
      ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, {{0, tables::LadderBody({tables::END}, 0)},
                                                            {5, netconfig::IoTable(netconfig::Block(r, 0xC0A8010Au))},
                                                            {21, EmailMessagingBody(*email)},
                                                            {7, screens::Build(program)}}));
    } else {
      download(7, screens::Build(program));
    }
    ASSERT_TRUE(PanelProcess::waitFor([] { return FB_ShownAt(790, 470) == FB_Rgb(kPaper); }));
    pclient({"write", std::to_string(kSr3), "16", "0D00"});
    ASSERT_TRUE(PanelProcess::waitFor([&] { return FB_ShownAt(kWinX + 10, 12) == FB_Rgb(kTitleBar); }))
        << "the browser";
  }
  void pclient(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {E2E_Tool("pclient"), "--timeout", std::to_string(kHungMs), peer_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string text;
    ASSERT_EQ(RunCommand(argv, &text), 0) << text;
  }
  void download(int type, const std::vector<uint8_t>& body) {
    std::string file = root_.path() + "/table" + std::to_string(type) + ".bin";
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
    std::string out;
    ASSERT_EQ(E2E_Download(peer_, std::to_string(type), file, &out), 0) << out;
  }
  void tap(int x, int y) {
    std::string out;
    ASSERT_TRUE(E2E_Tap(root_, x, y, &out)) << out;
  }
  // Taps a legend key until `done` holds (a tap that meets a listing
  // refresh is dropped and needs another).
  bool tapKeyUntil(int key, const std::function<bool()>& done) {
    return E2E_TapUntil(root_, *clock_, keyX(key), kKeyY, done);
  }
  std::string listing() { return E2E_Read(root_, 90, 50, 560, 80); }
  bool listingHolds(const std::string& text) { return E2E_Holds(listing(), text, 1); }
  std::string fileBar() {
    GdiFont f;
    GDI_LoadFont(&f, sysfontFont, sysfontFontSize);
    const int h = f.ascent + f.descent, listBottom = 480 - 90 - 2 * h;
    return E2E_Read(root_, 90, listBottom + 10, 560, h);
  }
  bool boxShown() { return FB_ShownAt(215, 170) == FB_Rgb(kTitleBar); }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<PanelClockDriver> clock_;  // ends before the process
  std::string peer_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// A file whose stored name holds a backslash ("x\y.txt" beside a folder x
// with y.txt) is not listed: every path reads its backslash as a separator
// and names the folder's file. Del on the last row shown deletes KEEP.TXT,
// never x/y.txt.
TEST_F(BrowserPeersE2E, ANameHoldingABackslashIsNotListedNorReachedThroughAFolder) {
  root_.put("/mnt/USB0/x/y.txt", "inner");
  root_.put("/mnt/USB0/x\\y.txt", "outer");
  root_.put("/mnt/USB0/KEEP.TXT", "keep");
  ASSERT_NO_FATAL_FAILURE(openBrowser());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return listingHolds("KEEP.TXT"); }, 30)) << listing();

  // X, KEEP.TXT and nothing after it: a third Down stays on KEEP.TXT.
  ASSERT_TRUE(tapKeyUntil(kDown, [&] { return E2E_Holds(fileBar(), "KEEP.TXT", 1); })) << fileBar();
  clock_->setRate(0);
  tap(keyX(kDown), kKeyY);
  // Two snapshots: the second comes from a pass begun after the tap.
  for (int k = 0; k < 2; ++k) ASSERT_FALSE(panel_->registers().empty());
  std::string bar = fileBar();
  EXPECT_TRUE(E2E_Holds(bar, "KEEP.TXT", 1)) << bar;
  ASSERT_TRUE(tapKeyUntil(kDel, [&] { return boxShown(); })) << "Delete File?";
  tap(kLeftX, kBoxButtonY);
  EXPECT_TRUE(PanelProcess::waitFor([&] { return !root_.exists("/mnt/USB0/KEEP.TXT"); }, 30)) << "KEEP.TXT deleted";
  EXPECT_EQ(root_.readText("/mnt/USB0/x/y.txt"), "inner");
  EXPECT_EQ(root_.readText("/mnt/USB0/x\\y.txt"), "outer");
}

// Scrolled to the end of a long card, the card is pulled: the box says
// "Media Card Not Present" within the next refresh. Another card with three
// files put in: the listing shows those three and the selection is pulled
// back onto the last of them, not left on a row past the end.
TEST_F(BrowserPeersE2E, ACardSwappedWhileScrolledShowsItsAbsenceThenTheNewCard) {
  for (int i = 0; i < 40; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/mnt/USB0/OLD%02d.TXT", i);
    root_.put(name, "old");
  }
  ASSERT_NO_FATAL_FAILURE(openBrowser());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return listingHolds("OLD00"); }, 30)) << listing();

  // Down held for 8 s of the clock in steps of 100 ms, a pass after each: a
  // repeat every 100 ms after the first second runs the selection to the
  // last file (steps that meet a listing refresh are made up by the rest).
  clock_->setRate(0);
  auto touch = [&](const std::vector<std::string>& step) {
    std::vector<std::string> argv = {E2E_Tool("tap"), "-r", root_.path()};
    argv.insert(argv.end(), step.begin(), step.end());
    std::string out;
    ASSERT_EQ(RunCommand(argv, &out), 0) << out;
  };
  ASSERT_NO_FATAL_FAILURE(touch({"press", std::to_string(keyX(kDown)), std::to_string(kKeyY)}));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return E2E_Holds(fileBar(), "OLD01.TXT", 1); })) << fileBar();
  for (int i = 0; i < 80; ++i) {
    panel_->advanceClock(100000000ull);
    // Two snapshots: the second comes from a pass begun after the step.
    for (int k = 0; k < 2; ++k) ASSERT_FALSE(panel_->registers().empty());
  }
  EXPECT_TRUE(PanelProcess::waitFor([&] { return E2E_Holds(fileBar(), "OLD39.TXT", 1); }, 30)) << fileBar();
  ASSERT_NO_FATAL_FAILURE(touch({"release"}));
  clock_->setRate(1);

  root_.pullCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return listingHolds("Media Card Not Present"); }, 30)) << listing();
  for (int i = 0; i < 40; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/mnt/USB0/OLD%02d.TXT", i);
    ::unlink(root_.host(name).c_str());
  }
  for (const char* n : {"/mnt/USB0/NEWA.TXT", "/mnt/USB0/NEWB.TXT", "/mnt/USB0/NEWC.TXT"}) root_.put(n, "new");
  root_.insertCard();
  std::string shown;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return E2E_Holds(shown = listing(), "NEWA.TXT", 1); }, 30))
      << "the new card's files: " << shown;
  for (const char* n : {"NEWB.TXT", "NEWC.TXT"}) EXPECT_TRUE(E2E_Holds(shown, n, 1)) << shown;
  EXPECT_TRUE(PanelProcess::waitFor([&] { return E2E_Holds(fileBar(), "NEWC", 1); }, 30)) << fileBar();
}

// The browser shows the card's root (M, A.TXT, Z.TXT) with A.TXT chosen; an
// e-mail then attaches every file of folder M (A0.TXT, Z.TXT), listing it
// through the media side. Del deletes A.TXT, the row the operator chose, and
// neither the root's Z.TXT (M's second row) nor anything in M.
TEST_F(BrowserPeersE2E, AnEmailListingAnotherFolderLeavesTheRowsDelActsOn) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "no network namespace of our own (needs root)";
  root_.put("/mnt/USB0/A.TXT", "a");
  root_.put("/mnt/USB0/Z.TXT", "z");
  root_.put("/mnt/USB0/M/A0.TXT", "m0");
  root_.put("/mnt/USB0/M/Z.TXT", "mz");
  constexpr uint16_t kSmtpPort = 2525;
  constexpr uint32_t kTrigger = 0x8000 + 16 * 9;
  MailSink server(kSmtpPort);
  ASSERT_TRUE(server.ok());
  EmailSection email;
  email.recipients = {{"a@x.org", 1}};
  email.messages = {{"files", "Files", "A:\\M\\", 1, 2, kTrigger, ""}};
  email.server = 0x7F000001u;
  email.port = kSmtpPort;
  email.auth = 0;
  ASSERT_NO_FATAL_FAILURE(openBrowser(&email));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return listingHolds("Z.TXT"); }, 30)) << listing();
  ASSERT_TRUE(tapKeyUntil(kDown, [&] { return E2E_Holds(fileBar(), "A.TXT", 1); })) << fileBar();

  // The clock held from here: no refresh lists the root again.
  clock_->setRate(0);
  ASSERT_EQ(host_->writeRegister(kTrigger, 16, {1, 0}), pclient::ACK);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !panel_->registers().empty() && !server.messages().empty(); }, 90))
      << panel_->output();
  const std::string sent = server.messages()[0];
  ASSERT_NE(sent.find("filename=\"Z.TXT\""), std::string::npos) << "M listed for the attachment: " << sent;

  for (int i = 0; i < 5 && !boxShown(); ++i) {
    tap(keyX(kDel), kKeyY);
    PanelProcess::waitFor([&] { return boxShown(); }, 10);
  }
  ASSERT_TRUE(boxShown()) << "Delete File?";
  tap(kLeftX, kBoxButtonY);
  ASSERT_TRUE(PanelProcess::waitFor(
      [&] { return !root_.exists("/mnt/USB0/A.TXT") || !root_.exists("/mnt/USB0/Z.TXT"); }, 30))
      << "a file deleted";
  EXPECT_FALSE(root_.exists("/mnt/USB0/A.TXT")) << "the row chosen";
  EXPECT_EQ(root_.readText("/mnt/USB0/Z.TXT"), "z");
  EXPECT_EQ(root_.readText("/mnt/USB0/M/A0.TXT"), "m0");
  EXPECT_EQ(root_.readText("/mnt/USB0/M/Z.TXT"), "mz");
}

}  // namespace
