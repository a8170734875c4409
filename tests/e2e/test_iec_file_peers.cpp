// IEC applications whose files misbehave, run by the real `panel`: a folder
// or an unreadable file where a file is expected, paths that climb above the
// device's root, and files on a card that is not in.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "iec_download.h"
#include "support/devroot.h"
#include "support/panel_process.h"
#include "support/t5_image.h"

namespace {

// Function numbers and opcodes of the programs below.
enum : uint16_t {
  CALL = 285, F_ROPEN = 70, F_WOPEN = 71, FM_READ = 73, FM_WRITE = 75, F_CLOSE = 76, F_EOF = 77,
  F_AOPEN = 174, F_EXIST = 178, F_ISREADY = 197,
  ADD_DINT = 8, JUMP_IF = 65, JUMP_IFNOT = 66, JUMP = 67, RET = 68,
};

uint16_t Back(int bytes) { return static_cast<uint16_t>(-bytes); }

// Descriptors of process `pid` open on the host file `path`.
int OpenOn(pid_t pid, const std::string& path) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[4096] = {};
      if (::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1) > 0 && path == target) ++n;
    }
    ::closedir(d);
  }
  return n;
}

class IecFilePeersE2E : public IecWorkbenchE2E {
 protected:
  static t5img::App App(const std::vector<std::pair<uint16_t, std::string>>& strings) {
    t5img::App app;
    app.cycleTime = 10000;
    for (int k = 0; k < 5; ++k) app.alloc[k] = app.init[k] = app.decl[k] = 24;
    app.strMax.assign(12, 200);
    app.alloc[t5img::ASTRING] = app.init[t5img::ASTRING] = app.decl[t5img::ASTRING] = 12;
    app.initStr = strings;
    app.init32 = {{4, 1}};
    return app;
  }
  // Reads the file named by STRING `path` line by line to its end, as a
  // program does: DINT `handle` := F_ROPEN; when it is ready, FM_READ into
  // STRING `line` while F_EOF is FALSE, counting lines in DINT `lines`;
  // then F_CLOSE into BOOL `closed`.
  static std::vector<uint16_t> ReadToEnd(uint16_t path, uint16_t handle, uint16_t line, uint16_t lines,
                                         uint16_t closed) {
    const uint16_t ready = 20, end = 21;
    return {CALL, F_ROPEN, 2, handle, path,
            CALL, F_ISREADY, 2, ready, handle,
            JUMP_IFNOT, ready, 48,                // not open: past the loop and the close
            CALL, F_EOF, 2, end, handle,          // loop:
            JUMP_IF, end, 22,                     // at the end: to the close
            CALL, FM_READ, 2, line, handle,
            ADD_DINT, lines, lines, 4,
            JUMP, Back(38),                       // to the loop
            CALL, F_CLOSE, 2, closed, handle};
  }
};

// A folder opens for nothing, and a file whose reads fail (an unreadable
// device) reaches its end at the failed read: the read-to-end loop of a
// program ends in both, and the application goes on cycling.
TEST_F(IecFilePeersE2E, ReadLoopsEndOnAFolderAndOnAFailingFile) {
  ASSERT_EQ(::mkdir(root_.host("/logs").c_str(), 0755), 0);
  // Reads of /proc/self/mem at offset 0 fail with EIO.
  ASSERT_EQ(::symlink("/proc/self/mem", root_.host("/failing.bin").c_str()), 0);
  t5img::App app = App({{1, "logs"}, {2, "failing.bin"}});
  std::vector<uint16_t> code = ReadToEnd(1, 2, 3, 12, 3);
  std::vector<uint16_t> second = ReadToEnd(2, 5, 4, 14, 6);
  code.insert(code.end(), second.begin(), second.end());
  code.insert(code.end(), {ADD_DINT, 13, 13, 4, RET});  // cycles
  app.programs = {{code}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 13, 32) > 5; }, 30)) << read(2, 13, 32);
  // The folder gave no file, so no line and no close.
  EXPECT_EQ(read(2, 2, 32), 0);
  EXPECT_EQ(read(2, 12, 32), 0);
  EXPECT_EQ(read(0, 3, 8), 0);
  // The failing file opened, ended at its first read and closed, cycle
  // after cycle: one (empty) line a cycle.
  EXPECT_NE(read(2, 5, 32), 0);
  EXPECT_EQ(read(0, 6, 8), 1);
  const int64_t before = read(2, 13, 32), lines = read(2, 14, 32), after = read(2, 13, 32);
  EXPECT_GE(lines, before);
  EXPECT_LE(lines, after);
}

// Paths that climb with ".." stay inside the device: "/.." is "/", as on the
// device, so "../x" (from the runtime's folder, the root) and "/./../x" land
// in the root's folder, and a file beside the simulated device is not found.
TEST_F(IecFilePeersE2E, ParentStepsStayInsideTheDevice) {
  const std::string leaf = root_.path().substr(root_.path().rfind('/') + 1) + "-climbed.txt";
  const std::string outside = root_.path() + "/../" + leaf;
  const std::string beside = outside + ".old";
  {
    FILE* f = std::fopen(beside.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fclose(f);
  }
  t5img::App app = App({{1, "../" + leaf}, {2, "/./../" + leaf}, {3, "written"}, {4, "/../" + leaf + ".old"},
                        {5, "/../../../" + leaf}});
  app.programs = {{{JUMP_IF, 3, 64,               // written once: past the writes
                    CALL, F_WOPEN, 2, 2, 1,      // DINT 2 := F_WOPEN("../<leaf>")
                    CALL, FM_WRITE, 3, 1, 2, 3,  // BOOL 1 := FM_WRITE(DINT 2, "written")
                    CALL, F_CLOSE, 2, 2, 2,
                    CALL, F_AOPEN, 2, 3, 2,      // DINT 3 := F_AOPEN("/./../<leaf>")
                    CALL, FM_WRITE, 3, 3, 3, 3,  // BOOL 3 := FM_WRITE(DINT 3, "written")
                    CALL, F_CLOSE, 2, 4, 3,
                    CALL, F_EXIST, 2, 5, 4,      // BOOL 5 := F_EXIST("/../<leaf>.old")
                    CALL, F_EXIST, 2, 6, 5,      // BOOL 6 := F_EXIST("/../../../<leaf>")
                    ADD_DINT, 13, 13, 4, RET}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 13, 32) > 3; }, 30)) << read(2, 13, 32);
  EXPECT_EQ(read(0, 1, 8), 1);
  EXPECT_EQ(read(0, 3, 8), 1);
  EXPECT_EQ(read(0, 5, 8), 0);
  EXPECT_EQ(read(0, 6, 8), 1);
  EXPECT_EQ(root_.readText("/" + leaf), "written\nwritten\n");
  // Stopped before the look beside the root, so nothing is written after it.
  client_.reset();
  link_.reset();
  panel_.reset();
  const bool escaped = access(outside.c_str(), F_OK) == 0;
  ::unlink(outside.c_str());
  ::unlink(beside.c_str());
  EXPECT_FALSE(escaped) << outside;
}

// With the card out, a file on A: does not open, is not found and takes no
// line: it would go into the mount point's folder of the internal storage,
// hidden by the next card. Put in, the card takes the lines; pulled, the
// lines stop again and the application runs on.
TEST_F(IecFilePeersE2E, CardFilesOpenOnlyWithTheCardIn) {
  root_.put("/mnt/USB0/left.txt", "left in the folder");
  t5img::App app = App({{1, "/mnt/USB0/run.log"}, {2, "line"}, {3, "/mnt/USB0/left.txt"}});
  app.programs = {{{CALL, F_AOPEN, 2, 2, 1,     // DINT 2 := F_AOPEN("/mnt/USB0/run.log")
                    CALL, FM_WRITE, 3, 1, 2, 2,  // BOOL 1 := FM_WRITE(DINT 2, "line")
                    CALL, F_CLOSE, 2, 2, 2,
                    CALL, F_EXIST, 2, 3, 3,      // BOOL 3 := F_EXIST("/mnt/USB0/left.txt")
                    JUMP_IFNOT, 1, 8,
                    ADD_DINT, 12, 12, 4,         // lines written
                    ADD_DINT, 13, 13, 4, RET}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 13, 32) > 5; }, 30)) << read(2, 13, 32);
  EXPECT_EQ(read(2, 12, 32), 0);
  EXPECT_EQ(read(2, 2, 32), 0);
  EXPECT_EQ(read(0, 3, 8), 0);
  EXPECT_EQ(access(root_.host("/mnt/USB0/run.log").c_str(), F_OK), -1);

  root_.insertCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 12, 32) > 3; }, 30)) << read(2, 12, 32);
  EXPECT_EQ(read(0, 3, 8), 1);

  root_.pullCard();
  // Once an open failed, no line follows it.
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 2, 32) == 0; }, 30));
  const int64_t lines = read(2, 12, 32), cycles = read(2, 13, 32);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 13, 32) > cycles + 5; }, 30));
  EXPECT_EQ(read(2, 12, 32), lines);
  EXPECT_EQ(read(0, 3, 8), 0);
  const std::string log = root_.readText("/mnt/USB0/run.log");
  EXPECT_EQ(log.size(), 5u * static_cast<size_t>(lines));
  EXPECT_EQ(log.find_first_not_of("line\n"), std::string::npos);
}

// A program that opens a file every cycle and never closes it: the 128
// rows of its resource table fill, further opens answer 0 and open nothing.
// The workbench's stop closes every file the run held, and so does the
// restart of leaving idle: each new run fills its rows again, and the
// process never holds more than one table's worth.
TEST_F(IecFilePeersE2E, FilesLeftOpenAreClosedWhenTheRunStops) {
  t5img::App app = App({{1, "held.txt"}, {2, "line"}});
  app.name = "Held";
  app.programs = {{{CALL, F_AOPEN, 2, 2, 1,      // DINT 2 := F_AOPEN("held.txt")
                    CALL, FM_WRITE, 3, 1, 2, 2,  // BOOL 1 := FM_WRITE(DINT 2, "line")
                    CALL, F_ISREADY, 2, 2, 2,    // BOOL 2 := F_ISREADY(DINT 2)
                    JUMP_IFNOT, 2, 8,
                    ADD_DINT, 12, 12, 4,         // files opened in this run
                    ADD_DINT, 13, 13, 4, RET}}};
  ASSERT_NO_FATAL_FAILURE(startWith(app));
  ASSERT_NO_FATAL_FAILURE(openWorkbench());
  const std::string file = root_.host("/held.txt");
  auto held = [&] { return OpenOn(panel_->pid(), file); };
  auto full = [&] {
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(2, 13, 32) > 140; }, 60)) << read(2, 13, 32);
    EXPECT_EQ(read(2, 12, 32), 128) << "one file a row";
    EXPECT_EQ(read(2, 2, 32), 0) << "a full table opens nothing";
    EXPECT_EQ(read(0, 1, 8), 0);
    EXPECT_EQ(held(), 128);
  };
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_NO_FATAL_FAILURE(full());
    ASSERT_EQ(stop(), 0);
    EXPECT_EQ(held(), 0) << "the stopped run's files are closed";
    ASSERT_EQ(start(6, "Held"), 0) << panel_->output();
  }
  ASSERT_NO_FATAL_FAILURE(full());
  ASSERT_EQ(client_->setMode(0), pclient::ACK);
  ASSERT_EQ(client_->setMode(2), pclient::ACK);
  ASSERT_NO_FATAL_FAILURE(full());
  EXPECT_EQ(root_.readText("/held.txt").size(), 4u * 5 * 128) << "every open took its line";
}

}  // namespace
