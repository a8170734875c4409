// The FileX-style file layer on the simulated media: path resolution,
// current directories, mounting, pulled media, statistics and listings.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/base/bytes.h"
#include "files_fixture.h"
#include "platform/media_sim.h"
#include "platform/platform.h"

namespace {

using FxLayer = FilesTest;

std::string resolve(CfMedia* m, const char* name, uint32_t* status) {
  char out[FX_PATH_SIZE] = {};
  int drive = -1;
  *status = Fx_Resolve(m, name, &drive, out);
  return out;
}

TEST_F(FxLayer, ResolvesPathsAgainstDrivesAndDirectories) {
  insertCard();
  struct Case {
    const char* cwd;
    const char* name;
    uint32_t status;
    const char* path;
  } cases[] = {
      {"", "Z:\\logs\\a.csv", FX_SUCCESS, "/mnt/cfg/logs/a.csv"},
      {"", "c:\\x", FX_MEDIA_NOT_OPEN, ""},
      {"", "X.TXT", FX_SUCCESS, "/mnt/USB0/X.TXT"},
      {"", "b:/x", FX_MEDIA_NOT_OPEN, ""},  // no stick
      // A name without separator is looked up in the record's directory; a
      // text without drive prefix is on A:.
      {"Z:\\DATA/", "X.TXT", FX_SUCCESS, "/mnt/cfg/DATA/X.TXT"},
      {"\\DATA/", "X.TXT", FX_SUCCESS, "/mnt/USB0/DATA/X.TXT"},
      {"Z:\\DATA/", "\\Y.TXT", FX_SUCCESS, "/mnt/USB0/Y.TXT"},
      // "." and ".." fold; nothing above a drive's root.
      {"", "Z:\\a\\.\\b\\..\\c", FX_SUCCESS, "/mnt/cfg/a/c"},
      {"", "Z:\\..\\etc\\passwd", FX_INVALID_PATH, ""},
      {"", "\\a\\..\\..\\x", FX_INVALID_PATH, ""},
      {"Z:\\A/../../", "X", FX_INVALID_PATH, ""},
  };
  for (const Case& c : cases) {
    std::snprintf(Cf_Media.cwd, sizeof Cf_Media.cwd, "%s", c.cwd);
    uint32_t st = 99;
    std::string p = resolve(&Cf_Media, c.name, &st);
    EXPECT_EQ(st, c.status) << c.cwd << " + " << c.name;
    if (st == FX_SUCCESS) {
      EXPECT_EQ(p, c.path) << c.name;
    }
  }
  // A text longer than the layer holds is refused.
  std::string longName = "Z:\\" + std::string(600, 'a');
  uint32_t st = 0;
  resolve(&Cf_Media3, longName.c_str(), &st);
  EXPECT_EQ(st, FX_INVALID_PATH);
}

TEST_F(FxLayer, CurrentDirectoryTexts) {
  FX_LOCAL_PATH rec;
  struct Step {
    const char* dir;
    uint32_t status;
    const char* text;
  } steps[] = {
      {"DATA", FX_SUCCESS, "DATA/"},
      {"DATA", FX_SUCCESS, "DATA/DATA/"},  // relative texts accumulate
      {"\\DATA", FX_SUCCESS, "\\DATA/"},
      {"SUB", FX_SUCCESS, "\\DATA/SUB/"},
      {"..", FX_SUCCESS, "\\DATA/"},
      {"..", FX_SUCCESS, ""},
      {"..", FX_INVALID_PATH, ""},  // above the root: refused, text unchanged
      {"Z:\\LOGS", FX_SUCCESS, "Z:\\LOGS/"},
      {"\\", FX_SUCCESS, ""},
      {nullptr, FX_SUCCESS, ""},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(_fxe_directory_local_path_set(&Cf_Media, &rec, s.dir), s.status) << (s.dir ? s.dir : "(none)");
    EXPECT_STREQ(Cf_Media.cwd, s.text) << (s.dir ? s.dir : "(none)");
  }
  EXPECT_STREQ(rec.text, "");
  // A change past 511 characters is refused and keeps the text.
  ASSERT_EQ(_fxe_directory_local_path_set(&Cf_Media, &rec, "\\KEEP"), FX_SUCCESS);
  std::string part(260, 'x');
  EXPECT_EQ(_fxe_directory_local_path_set(&Cf_Media, &rec, part.c_str()), FX_SUCCESS);
  EXPECT_EQ(_fxe_directory_local_path_set(&Cf_Media, &rec, part.c_str()), FX_INVALID_PATH);
  EXPECT_EQ(std::string(Cf_Media.cwd), "\\KEEP/" + part + "/");
  // Restoring a record makes its text current again.
  FX_LOCAL_PATH other;
  std::snprintf(other.text, sizeof other.text, "Z:\\X/");
  _fxe_directory_local_path_restore(&Cf_Media, &other);
  EXPECT_STREQ(Cf_Media.cwd, "Z:\\X/");
  _fxe_directory_local_path_restore(&Cf_Media, nullptr);
  EXPECT_STREQ(Cf_Media.cwd, "");
}

TEST_F(FxLayer, CardIsMountedOnUseAndDroppedWhenPulled) {
  EXPECT_EQ(Cf_Check(FX_DRIVE_A), 0);  // the skeleton has no card
  EXPECT_EQ(Cf_Check(FX_DRIVE_Z), 3);
  insertCard();
  put("/mnt/USB0/KEEP.TXT", "kept");
  ASSERT_EQ(Cf_Check(FX_DRIVE_A), 3);
  EXPECT_STREQ(MntDrive[FX_DRIVE_A].device, "/dev/mmcblk0p1");
  EXPECT_TRUE(hostLogHas("mount /dev/mmcblk0p1 /mnt/USB0 vfat 0xC0ED0000"));
  bool shellMount = false;
  for (const std::string& l : root_.shellLog())
    if (l.find("mount -o umask=002") == 0 && l.find("/dev/mmcblk0p1 /mnt/USB0") != std::string::npos)
      shellMount = true;
  EXPECT_TRUE(shellMount);

  pullCard();
  CfFile f;
  EXPECT_EQ(_fxe_file_open(&Cf_Media, &f, "A:\\KEEP.TXT", FX_OPEN_FOR_READ), FX_MEDIA_NOT_OPEN);
  EXPECT_TRUE(hostLogHas("umount2 /mnt/USB0 1"));
  EXPECT_EQ(MntDrive[FX_DRIVE_A].mounted, 0);
  // The folder keeps its files while the card is out; back in, they are there.
  EXPECT_TRUE(root_.exists("/mnt/USB0/KEEP.TXT"));
  insertCard();
  ASSERT_EQ(_fxe_file_open(&Cf_Media, &f, "A:\\KEEP.TXT", FX_OPEN_FOR_READ), FX_SUCCESS);
  EXPECT_EQ(f.size, 4u);
  EXPECT_EQ(_fxe_file_close(&f), FX_SUCCESS);
}

TEST_F(FxLayer, StickMountedByTheNextStatusCall) {
  EXPECT_EQ(CF_GetStatus(FX_DRIVE_B), CF_NOT_PRESENT);
  insertStick();
  EXPECT_EQ(CF_GetStatus(FX_DRIVE_B), CF_OK);
  EXPECT_TRUE(hostLogHas("mount /dev/sda1 /mnt/USB1 vfat 0xC0ED0000"));
  // A stick without partition table is mounted whole; a block name whose node
  // does not fit the drive record is skipped.
  Fx_Reset();
  ::unlink(root_.host("/dev/sda1").c_str());
  put("/dev/sda", "");
  EXPECT_EQ(Cf_Check(FX_DRIVE_B), 3);
  EXPECT_STREQ(MntDrive[FX_DRIVE_B].device, "/dev/sda");
  Fx_Reset();
  ::rmdir(root_.host("/sys/block/sda").c_str());
  mkdirs("/sys/block/sdverylongname0");
  put("/dev/sdverylongname01", "");
  EXPECT_EQ(Cf_Check(FX_DRIVE_B), 0);
}

TEST_F(FxLayer, StatisticsRecordMatchesStatvfs) {
  BackTskSample();
  std::vector<uint8_t> rec = root_.readFile("/dev/shm/read.dat");
  ASSERT_EQ(rec.size(), 24u);
  std::string out = python(
      "import os,sys\n"
      "for p in sys.argv[1:]:\n"
      "  s=os.statvfs(p); print(s.f_bfree, s.f_blocks, s.f_bsize)\n",
      {root_.host("/mnt/USB0"), root_.host("/mnt/USB1")});
  std::istringstream in(out);
  for (int folder = 0; folder < 2; ++folder) {
    unsigned long long bfree = 0, blocks = 0, bsize = 0;
    in >> bfree >> blocks >> bsize;
    const uint8_t* v = rec.data() + 12 * folder;
    EXPECT_EQ(UTIL_GetDword(v + 4), static_cast<uint32_t>(blocks));
    EXPECT_EQ(UTIL_GetDword(v + 8), static_cast<uint32_t>(bsize));
    // Free blocks move with whatever else this machine writes meanwhile.
    long long drift = static_cast<long long>(UTIL_GetDword(v)) - static_cast<long long>(bfree);
    EXPECT_LT(drift < 0 ? -drift : drift, static_cast<long long>(blocks / 100 + 64));
  }
}

TEST_F(FxLayer, FreeSpaceFromTheStatisticsRecord) {
  insertCard();
  uint8_t rec[24] = {};
  UTIL_PutDword(rec + 0, 1000);   // A: free blocks
  UTIL_PutDword(rec + 4, 4000);   // total
  UTIL_PutDword(rec + 8, 4096);   // block size
  UTIL_PutDword(rec + 12, 10);
  UTIL_PutDword(rec + 16, 20);
  UTIL_PutDword(rec + 20, 2048);
  root_.writeFile("/dev/shm/read.dat", std::vector<uint8_t>(rec, rec + 24));
  uint32_t total = 99, free = 0;
  EXPECT_EQ(CF_GetFreeSpace(FX_DRIVE_A, &total, &free), CF_OK);
  EXPECT_EQ(total, 0u);  // the first query knows no total yet
  EXPECT_EQ(free, 4000u);
  EXPECT_EQ(CF_GetFreeSpace(FX_DRIVE_A, &total, &free), CF_OK);
  EXPECT_EQ(total, 16000u);
  // Blocks below a kilobyte count in kilobytes, not as none.
  UTIL_PutDword(rec + 8, 512);
  root_.writeFile("/dev/shm/read.dat", std::vector<uint8_t>(rec, rec + 24));
  EXPECT_EQ(CF_GetFreeSpace(FX_DRIVE_A, &total, &free), CF_OK);
  EXPECT_EQ(free, 500u);
  EXPECT_EQ(CF_GetFreeSpace(FX_DRIVE_A, &total, &free), CF_OK);
  EXPECT_EQ(total, 2000u);
  // Z: is the internal flash's own file system, not B:'s values.
  EXPECT_EQ(CF_GetFreeSpace(FX_DRIVE_Z, &total, &free), CF_OK);
  EXPECT_EQ(CF_GetFreeSpace(FX_DRIVE_Z, &total, &free), CF_OK);
  struct statvfs sv;
  ASSERT_EQ(::statvfs(root_.host("/mnt/cfg").c_str(), &sv), 0);
  EXPECT_EQ(total, static_cast<uint32_t>(sv.f_blocks) * static_cast<uint32_t>(sv.f_bsize / 1024));
  // Before the first record is written (a second after start) the card is
  // asked directly instead of being reported as faulty.
  ::unlink(root_.host("/dev/shm/read.dat").c_str());
  ASSERT_EQ(::statvfs(root_.host("/mnt/USB0").c_str(), &sv), 0);
  EXPECT_EQ(_fxe_media_space_available(&Cf_Media, &free), FX_SUCCESS);
  EXPECT_EQ(Cf_Media.totalBlocks, static_cast<uint32_t>(sv.f_blocks));  // free blocks move with the host
  EXPECT_GT(free, 0u);
}

// A space query meets the statistics flag held by another thread that the
// machine keeps off the processor: it waits for the flag instead of failing,
// however long that takes.
TEST_F(FxLayer, SpaceQueryWaitsForAHolderOfTheStatisticsFlag) {
  insertCard();
  uint8_t rec[24] = {};
  UTIL_PutDword(rec + 0, 1000);
  UTIL_PutDword(rec + 4, 4000);
  UTIL_PutDword(rec + 8, 4096);
  root_.writeFile("/dev/shm/read.dat", std::vector<uint8_t>(rec, rec + 24));
  uint32_t free = 0;
  ASSERT_EQ(_fxe_media_space_available(&Cf_Media, &free), FX_SUCCESS);  // mounted
  FileMutex = 1;
  std::atomic<bool> done{false};
  std::atomic<pid_t> tid{0};
  uint32_t result = 99;
  std::thread query([&] {
    tid = static_cast<pid_t>(::gettid());
    result = _fxe_media_space_available(&Cf_Media, &free);
    done = true;
  });
  // The query either gives up (the fault) or settles into its sleeping wait.
  auto state = [&] {
    std::ifstream f("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
    std::string line;
    std::getline(f, line);
    size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
  };
  while (!done && (tid == 0 || state() != 'S')) std::this_thread::yield();
  EXPECT_FALSE(done) << "the query gave up while the flag was held";
  FileMutex = 0;
  query.join();
  EXPECT_EQ(result, FX_SUCCESS);
  EXPECT_EQ(free, 4000u);
  EXPECT_EQ(FileMutex, 0);
}

TEST_F(FxLayer, ListingGivesDotEntriesAndNamesItCannotExamine) {
  insertCard();
  put("/mnt/USB0/A.TXT", "12345");
  ASSERT_EQ(::symlink("/nonexistent/target", root_.host("/mnt/USB0/DANGLING").c_str()), 0);
  std::vector<std::string> names;
  char name[FX_NAME_SIZE];
  uint32_t attr = 0, size = 0;
  FxEntry out{name, &attr, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  uint32_t dangling = 77, aSize = 0;
  for (uint32_t st = _fxe_directory_first_full_entry_find(&Cf_Media, out); st == FX_SUCCESS;
       st = _fxe_directory_next_full_entry_find(&Cf_Media, out)) {
    names.push_back(name);
    if (std::string(name) == "DANGLING") dangling = attr;
    if (std::string(name) == "A.TXT") aSize = size;
  }
  EXPECT_EQ(_fxe_directory_next_full_entry_find(&Cf_Media, out), FX_SUCCESS);  // starts again
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "A.TXT", "DANGLING"}));
  EXPECT_EQ(dangling, 0u);
  EXPECT_EQ(aSize, 5u);
}

TEST_F(FxLayer, MediaKeepAnAttributeByteAndTheFlashItsModes) {
  insertCard();
  insertStick();
  put("/mnt/USB0/logs/a.csv", "x");
  CfFile f;
  ASSERT_EQ(_fxe_file_open(&Cf_Media, &f, "A:\\LOGS\\A.CSV", FX_OPEN_FOR_READ), FX_SUCCESS);
  _fxe_file_close(&f);
  // A new file (mode 0600) carries no mark on the media; on the internal
  // flash the mode itself reads as "system".
  for (const char* name : {"A:\\NEW.TXT", "B:\\NEW.TXT", "Z:\\NEW.TXT"})
    ASSERT_EQ(_fxe_file_create(&Cf_Media, name), FX_SUCCESS) << name;
  uint32_t a = 99;
  EXPECT_EQ(_fxe_file_attributes_read(&Cf_Media, "A:\\NEW.TXT", &a), FX_SUCCESS);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(_fxe_file_attributes_read(&Cf_Media, "Z:\\NEW.TXT", &a), FX_SUCCESS);
  EXPECT_EQ(a, FX_SYSTEM);

  // What is set reads back on either medium, read-only as the write bits.
  struct Case {
    const char* name;
    const char* host;
    uint32_t set;
  } cases[] = {
      {"A:\\NEW.TXT", "/mnt/USB0/NEW.TXT", FX_ARCHIVE | FX_SYSTEM},
      {"A:\\NEW.TXT", "/mnt/USB0/NEW.TXT", FX_READ_ONLY | FX_SYSTEM | FX_HIDDEN},
      {"A:\\NEW.TXT", "/mnt/USB0/NEW.TXT", FX_ARCHIVE},
      {"A:\\NEW.TXT", "/mnt/USB0/NEW.TXT", 0},
      {"B:\\NEW.TXT", "/mnt/USB1/NEW.TXT", FX_SYSTEM},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(_fxe_file_attributes_set(&Cf_Media, c.name, c.set), FX_SUCCESS) << c.set;
    EXPECT_EQ(_fxe_file_attributes_read(&Cf_Media, c.name, &a), FX_SUCCESS);
    EXPECT_EQ(a, c.set) << c.name;
    struct stat st;
    ASSERT_EQ(::stat(root_.host(c.host).c_str(), &st), 0);
    EXPECT_EQ((st.st_mode & S_IWUSR) == 0, (c.set & FX_READ_ONLY) != 0) << c.set;
  }

  // The mark follows the file through a rename, shows in a listing, and goes
  // with the file: a new file of that name starts without it.
  ASSERT_EQ(_fxe_file_attributes_set(&Cf_Media, "A:\\NEW.TXT", FX_ARCHIVE | FX_SYSTEM), FX_SUCCESS);
  ASSERT_EQ(_fxe_file_rename(&Cf_Media, "A:\\NEW.TXT", "A:\\LOGS\\MOVED.TXT"), FX_SUCCESS);
  EXPECT_EQ(_fxe_file_attributes_read(&Cf_Media, "A:\\LOGS\\MOVED.TXT", &a), FX_SUCCESS);
  EXPECT_EQ(a, FX_ARCHIVE | FX_SYSTEM);
  ASSERT_EQ(_fxe_directory_local_path_set(&Cf_Media, nullptr, "A:\\LOGS"), FX_SUCCESS);
  char name[FX_NAME_SIZE];
  uint32_t listed = 0, moved = 99, plain = 99;
  FxEntry out{name, &listed, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  for (uint32_t st = _fxe_directory_first_full_entry_find(&Cf_Media, out); st == FX_SUCCESS;
       st = _fxe_directory_next_full_entry_find(&Cf_Media, out)) {
    if (std::string(name) == "MOVED.TXT") moved = listed;
    if (std::string(name) == "a.csv") plain = listed;
  }
  EXPECT_EQ(moved, FX_ARCHIVE | FX_SYSTEM);
  EXPECT_EQ(plain, 0u);
  uint32_t info = 0;
  FxEntry one{nullptr, &info, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(_fxe_directory_information_get(&Cf_Media, "MOVED.TXT", one), FX_SUCCESS);
  EXPECT_EQ(info, FX_ARCHIVE | FX_SYSTEM);
  _fxe_directory_local_path_set(&Cf_Media, nullptr, "\\");
  ASSERT_EQ(_fxe_file_delete(&Cf_Media, "A:\\LOGS\\MOVED.TXT"), FX_SUCCESS);
  ASSERT_EQ(_fxe_file_create(&Cf_Media, "A:\\LOGS\\MOVED.TXT"), FX_SUCCESS);
  EXPECT_EQ(_fxe_file_attributes_read(&Cf_Media, "A:\\LOGS\\MOVED.TXT", &a), FX_SUCCESS);
  EXPECT_EQ(a, 0u);

  // Directories: the directory bit with the kept ones.
  uint32_t d = 0;
  EXPECT_EQ(_fxe_file_attributes_read(&Cf_Media, "A:\\LOGS", &d), FX_NOT_A_FILE);
  EXPECT_EQ(d, FX_DIRECTORY);
  ASSERT_EQ(_fxe_directory_attributes_set(&Cf_Media, "A:\\LOGS", FX_HIDDEN), FX_SUCCESS);
  EXPECT_EQ(_fxe_directory_attributes_read(&Cf_Media, "A:\\LOGS", &d), FX_SUCCESS);
  EXPECT_EQ(d, FX_DIRECTORY | FX_HIDDEN);
  EXPECT_EQ(_fxe_file_attributes_set(&Cf_Media, "A:\\NONE.TXT", FX_SYSTEM), FX_INVALID_ATTR);
}

TEST_F(FxLayer, FileCallsAndTheirStatuses) {
  CfFile f;
  EXPECT_EQ(_fxe_file_open(&Cf_Media3, &f, "Z:\\NONE.TXT", FX_OPEN_FOR_READ), FX_NOT_FOUND);
  EXPECT_EQ(_fxe_file_create(&Cf_Media3, "Z:\\NODIR\\X.TXT"), FX_INVALID_PATH);
  ASSERT_EQ(_fxe_file_create(&Cf_Media3, "Z:\\F.TXT"), FX_SUCCESS);
  ASSERT_EQ(_fxe_file_open(&Cf_Media3, &f, "Z:\\F.TXT", FX_OPEN_FOR_WRITE), FX_SUCCESS);
  EXPECT_NE(f.fd, 0);
  ASSERT_EQ(_fxe_file_write(&f, "hello", 5), FX_SUCCESS);
  EXPECT_EQ(f.size, 5u);
  EXPECT_EQ(f.openSize, 0u);
  EXPECT_EQ(_fxe_file_seek(&f, 1), FX_SUCCESS);
  char buf[8] = {};
  uint32_t n = 0;
  EXPECT_EQ(_fxe_file_read(&f, buf, sizeof buf, &n), FX_SUCCESS);
  EXPECT_EQ(std::string(buf, n), "ello");
  EXPECT_EQ(_fxe_file_read(&f, buf, sizeof buf, &n), FX_END_OF_FILE);
  EXPECT_EQ(_fxe_file_truncate(&f, 2), FX_SUCCESS);
  EXPECT_EQ(_fxe_file_close(&f), FX_SUCCESS);
  EXPECT_EQ(_fxe_file_close(&f), FX_NOT_OPEN);
  EXPECT_EQ(_fxe_file_read(&f, buf, 1, &n), FX_NOT_OPEN);
  // A directory is not a file.
  ASSERT_EQ(_fxe_directory_create(&Cf_Media3, "Z:\\D"), FX_SUCCESS);
  EXPECT_EQ(_fxe_directory_create(&Cf_Media3, "Z:\\D"), FX_ALREADY_CREATED);
  EXPECT_EQ(_fxe_file_open(&Cf_Media3, &f, "Z:\\D", FX_OPEN_FOR_READ), FX_NOT_A_FILE);
  EXPECT_EQ(_fxe_file_delete(&Cf_Media3, "Z:\\D"), FX_NOT_A_FILE);
  EXPECT_EQ(_fxe_directory_name_test(&Cf_Media3, "Z:\\D"), FX_SUCCESS);
  EXPECT_EQ(_fxe_directory_name_test(&Cf_Media3, "Z:\\F.TXT"), FX_NOT_DIRECTORY);
  EXPECT_EQ(_fxe_directory_name_test(&Cf_Media3, "Z:\\NO"), FX_NOT_FOUND);
  // Rename: the old name must exist, the new must not.
  EXPECT_EQ(_fxe_file_rename(&Cf_Media3, "Z:\\NO.TXT", "Z:\\G.TXT"), FX_INVALID_PATH);
  ASSERT_EQ(_fxe_file_create(&Cf_Media3, "Z:\\G.TXT"), FX_SUCCESS);
  EXPECT_EQ(_fxe_file_rename(&Cf_Media3, "Z:\\F.TXT", "Z:\\G.TXT"), FX_ALREADY_CREATED);
  EXPECT_EQ(_fxe_file_rename(&Cf_Media3, "Z:\\F.TXT", "Z:\\H.TXT"), FX_SUCCESS);
  EXPECT_EQ(root_.readText("/mnt/cfg/H.TXT"), "he");
  put("/mnt/cfg/D/X", "");
  EXPECT_EQ(_fxe_directory_delete(&Cf_Media3, "Z:\\D"), FX_DIR_NOT_EMPTY);
  EXPECT_EQ(_fxe_file_delete(&Cf_Media3, "Z:\\D\\X"), FX_SUCCESS);
  EXPECT_EQ(_fxe_file_delete(&Cf_Media3, "Z:\\D\\X"), FX_NOT_FOUND);
  EXPECT_EQ(_fxe_directory_delete(&Cf_Media3, "Z:\\D"), FX_SUCCESS);
}

TEST_F(FxLayer, WrittenFilesCarryTheControllersTime) {
  struct timeval set = {1709111107, 0};  // 2024-02-28 09:05:07 UTC
  ASSERT_EQ(PLAT_SetTimeOfDay(&set), 0);
  // The clock goes back to the host's time whatever happens below.
  struct Restore {
    ~Restore() {
      struct timeval now;
      ::gettimeofday(&now, nullptr);
      PLAT_SetTimeOfDay(&now);
    }
  } restore;
  CfFile f;
  ASSERT_EQ(_fxe_file_create(&Cf_Media3, "Z:\\T.TXT"), FX_SUCCESS);
  ASSERT_EQ(_fxe_file_open(&Cf_Media3, &f, "Z:\\T.TXT", FX_OPEN_APPEND), FX_SUCCESS);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(_fxe_file_write(&f, "abc", 3), FX_SUCCESS);
  EXPECT_EQ(f.size, 9u);
  ASSERT_EQ(_fxe_file_close(&f), FX_SUCCESS);
  struct stat sb;
  ASSERT_EQ(::stat(root_.host("/mnt/cfg/T.TXT").c_str(), &sb), 0);
  // Between the time set and the controller's time now: never the host's.
  struct timeval now;
  PLAT_GetTimeOfDay(&now);
  EXPECT_GE(sb.st_mtime, set.tv_sec);
  EXPECT_LE(sb.st_mtime, now.tv_sec);
  ASSERT_EQ(_fxe_file_rename(&Cf_Media3, "Z:\\T.TXT", "Z:\\U.TXT"), FX_SUCCESS);
  ASSERT_EQ(::stat(root_.host("/mnt/cfg/U.TXT").c_str(), &sb), 0);
  PLAT_GetTimeOfDay(&now);
  EXPECT_GE(sb.st_mtime, set.tv_sec);
  EXPECT_LE(sb.st_mtime, now.tv_sec);
}

TEST_F(FxLayer, MountElsewhereAndFormat) {
  insertStick();
  put("/mnt/USB1/ON.STK", "s");
  // The installer mounts the stick on /mnt/USB: its files show there.
  ASSERT_EQ(PLAT_Mount("/dev/sda1", "/mnt/USB", "vfat", 0, nullptr), 0);
  EXPECT_TRUE(root_.exists("/mnt/USB/ON.STK"));
  EXPECT_NE(PLAT_Mount("/dev/sda1", "/mnt/USB", "vfat", 0, nullptr), 0);
  ASSERT_EQ(PLAT_Umount2("/mnt/USB", 0), 0);
  EXPECT_FALSE(root_.exists("/mnt/USB/ON.STK"));
  EXPECT_NE(PLAT_Umount2("/mnt/USB", 0), 0);
  EXPECT_NE(PLAT_Mount("/dev/sdb1", "/mnt/USB", "vfat", 0, nullptr), 0);  // no such node
  // Formatting empties the stick's folder and mounts it again.
  EXPECT_EQ(Cf_Format(0, FX_DRIVE_B), 3);
  EXPECT_FALSE(root_.exists("/mnt/USB1/ON.STK"));
  EXPECT_TRUE(root_.exists("/mnt/USB1"));
  EXPECT_EQ(MntDrive[FX_DRIVE_B].mounted, 1);
  EXPECT_EQ(Cf_Format(0, FX_DRIVE_A), 0);  // no card
}

}  // namespace
