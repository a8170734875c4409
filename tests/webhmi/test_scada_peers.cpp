// History queries of browser pages that leave before their answer, on the
// real controller in a network namespace of the test's own: python3 pages
// ask "queryfilter", and a page whose process is ended mid-query is a
// browser closed while it waited.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/webhmi/trend_e2e.h"

extern char** environ;

namespace {

class ScadaPeers : public TrendPanelTest {
 protected:
  // A page's command started in a process of its own, not waited for: its pid.
  pid_t startPage(const std::vector<std::string>& args, const std::string& state) {
    std::vector<std::string> argv = {Python3(), std::string(PANEL_SOURCE_DIR) + "/tests/webhmi/web_client.py",
                                     root_.host(state), "http://127.0.0.1", "admin", "secret"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c;
    for (std::string& a : argv) c.push_back(a.data());
    c.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, c[0], &quiet, nullptr, c.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&quiet);
    return pid;
  }
};

// A page asks for the trend history since 2000 (one file period an hour,
// some 230,000 of them) and is closed once the walk has opened the first
// file. The walk ends there: another page's alarm history is answered before
// the walk would have reached the last hour's file, which is never opened.
TEST_F(ScadaPeers, AWalkWhoseBrowserLeftEndsAndTheNextQueryIsServed) {
  for (const char* state : {"/a.json", "/b.json"})
    ASSERT_TRUE(PanelProcess::waitFor(
        [&] { return page({"create", "p"}, state).find("sessionid") != std::string::npos; }, 90))
        << panel_->output();
  const int64_t t = now();
  const std::string card = root_.host("/mnt/USB0");
  constexpr int64_t kY2000 = 946684800;
  model({"write", card, "1", "2", std::to_string(kY2000), std::to_string(kY2000 + 600), "FAR\\"});
  model({"write", card, "1", "2", std::to_string(t - 1800), std::to_string(t - 600), "FAR\\"});
  const time_t tt = static_cast<time_t>(t);
  struct tm b{};
  gmtime_r(&tt, &b);
  char year[8];
  std::snprintf(year, sizeof year, "%02d", b.tm_year % 100);
  const std::string first = card + "/FAR/00", last = card + "/FAR/" + year;
  ASSERT_TRUE(std::filesystem::is_directory(first));
  ASSERT_TRUE(std::filesystem::is_directory(last)) << last;
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  const int firstWatch = ::inotify_add_watch(watch, first.c_str(), IN_OPEN);
  const int lastWatch = ::inotify_add_watch(watch, last.c_str(), IN_OPEN);
  ASSERT_GE(firstWatch, 0);
  ASSERT_GE(lastWatch, 0);
  // The folders (watches) of the files opened, waiting up to timeoutMs for the first.
  auto opened = [&](int timeoutMs) {
    std::vector<int> wds;
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return wds;
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(watch, buf, sizeof buf);
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      wds.push_back(e->wd);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    return wds;
  };

  const pid_t a = startPage({"call", "p", "queryfilter", "type[]=v:1", "PenCount[]=v:1", "pen[]=v:tag1",
                             "timestamp[]=n:t=" + std::to_string(kY2000) + "<" + std::to_string(t) + "000_", "Archivename[]=v:FAR\\",
                             "SampleRate[]=v:2", "FrameSize[]=v:10"},
                            "/a.json");
  ASSERT_GT(a, 0);
  const std::vector<int> started = opened(90000);
  ::kill(a, SIGKILL);
  int status = 0;
  ::waitpid(a, &status, 0);
  ASSERT_FALSE(started.empty()) << "the walk never opened the first file";
  EXPECT_EQ(started[0], firstWatch);

  // No alarm has been raised: the log is empty.
  EXPECT_EQ(page({"call", "p", "queryfilter", "type[]=v:2", "kind[]=v:alarm"}, "/b.json"), "{\"result\":[]}");
  // Drained: nothing of the last hour's folder was opened before that answer.
  for (std::vector<int> seen = opened(0); !seen.empty(); seen = opened(0))
    for (int wd : seen) EXPECT_NE(wd, lastWatch) << "the walk went on to the last file";
  ::close(watch);
}

}  // namespace
