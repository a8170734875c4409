// The file API: opening by drive, wildcard walks, copy and delete, trees,
// result codes and their texts.
#include <algorithm>
#include <cstring>

#include "files_fixture.h"

namespace {

// These tests run the CF file API against a device root kept on the host. A test puts files in by
// device path, calls the API with drive paths, then checks both the result code and what the root
// holds afterwards. Drive 0, letter A:, is the card at /mnt/USB0; B: is the stick at /mnt/USB1;
// drive 2, letter Z:, is the internal flash at /mnt/cfg. The card is in before every test starts,
// while the stick has to be put in by the test that needs it.
class CfApi : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    insertCard();
  }
  // Collects the names until a call answers something other than CF_OK, and hands that last result
  // out through `end`. The names are sorted because a directory lists its entries in no fixed
  // order.
  std::vector<std::string> walk(int drive, const char* pattern, int* end = nullptr) {
    std::vector<std::string> names;
    CfDstat e;
    int r = CF_GetFirst(drive, &e, pattern);
    while (r == CF_OK) {
      // The dot is added only when there is an extension, so NOEXT does not turn into "NOEXT.".
      names.push_back(e.ext[0] ? std::string(e.name) + "." + e.ext : e.name);
      r = CF_GetNext(drive, &e);
    }
    if (end) *end = r;
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(CfApi, OpenPicksTheDriveAndAnswersBadPaths) {
  put("/mnt/cfg/DATA/LOG.CSV", "flash");
  put("/mnt/USB0/X.TXT", "card");
  // A null `content` goes with the cases that must fail. A path without a drive letter goes to the
  // card, and flag 2 creates the file.
  struct Case {
    const char* path;
    uint32_t flags;
    int result;
    const char* content;
  } cases[] = {
      {"Z:\\DATA\\LOG.CSV", 0, CF_OK, "flash"},
      {"X.TXT", 0, CF_OK, "card"},
      {"Q:\\X.TXT", 0, CF_NOT_PRESENT, nullptr},
      {"\\MISSING.TXT", 0, CF_NO_FILE, nullptr},
      {"\\NEW.TXT", 2, CF_OK, ""},
      {"\\DIR\\", 0, CF_INVALID, nullptr},  // empty name
      {"\\.HIDDEN", 2, CF_INVALID, nullptr},
      {nullptr, 0, CF_INVALID, nullptr},
  };
  for (const Case& c : cases) {
    CfFile f;
    EXPECT_EQ(CF_Open(&f, c.path, c.flags), c.result) << (c.path ? c.path : "(null)");
    EXPECT_EQ(CfStatus, c.result);
    // A failed open leaves nothing to read or close, and its null `content` must not reach the
    // string comparison below.
    if (c.result != CF_OK) continue;
    char buf[16] = {};
    uint32_t n = 0;
    int r = CF_Read(&f, buf, sizeof buf, &n);
    EXPECT_EQ(std::string(buf, n), c.content);
    // A short read is still CF_OK: "flash" gives 5 of the 16 bytes asked for. Only a read that
    // gets nothing, as from the new empty file, answers CF_READ_PAST.
    EXPECT_EQ(r, n ? CF_OK : CF_READ_PAST);
    EXPECT_EQ(CF_Close(&f), CF_OK);
  }
  EXPECT_TRUE(root_.exists("/mnt/USB0/NEW.TXT"));
  // Append positions at the end; CF_Size keeps the size at open.
  CfFile f;
  ASSERT_EQ(CF_Open(&f, "X.TXT", CF_OPEN_APPEND), CF_OK);
  uint32_t written = 0, size = 0;
  EXPECT_EQ(CF_Write(&f, "++", 2, &written), CF_OK);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(CF_Size(&f, &size), CF_OK);
  // "card" was 4 bytes at open; the two added bytes make the file 6 long, yet the size stays 4.
  EXPECT_EQ(size, 4u);
  CF_Close(&f);
  EXPECT_EQ(root_.readText("/mnt/USB0/X.TXT"), "card++");
  // Flag 8 leaves a system file; lower-case names are created upper-case on
  // the card, and as given on the internal flash, which tells case apart.
  ASSERT_EQ(CF_Open(&f, "Z:\\sys.bin", 8), CF_OK);
  CF_Close(&f);
  uint32_t attr = 0;
  EXPECT_EQ(_fxe_file_attributes_read(&Cf_Media3, "Z:\\sys.bin", &attr), FX_SUCCESS);
  EXPECT_EQ(attr & FX_SYSTEM, FX_SYSTEM);
  EXPECT_FALSE(root_.exists("/mnt/cfg/SYS.BIN"));
  // The drive letter may be lower-case as well.
  ASSERT_EQ(CF_Open(&f, "a:\\low.txt", 2), CF_OK);
  CF_Close(&f);
  EXPECT_TRUE(root_.exists("/mnt/USB0/LOW.TXT"));
}

TEST_F(CfApi, WalkMatchesNameAndExtensionPatterns) {
  for (const char* n : {"AB.TXT", "ABC.TXT", "XY.CSV", "NOEXT"}) put(std::string("/mnt/USB0/DIR/") + n, "");
  mkdirs("/mnt/USB0/DIR/SUB");
  // Each ? stands for exactly one character, so ABC.TXT is left out.
  EXPECT_EQ(walk(0, "\\DIR\\??.TXT"), (std::vector<std::string>{"AB.TXT"}));
  EXPECT_EQ(walk(0, "\\DIR\\*.*"),
            (std::vector<std::string>{".", "..", "AB.TXT", "ABC.TXT", "NOEXT", "SUB", "XY.CSV"}));
  // '*' alone matches names without extension and directories.
  EXPECT_EQ(walk(0, "\\DIR\\*"), (std::vector<std::string>{".", "..", "NOEXT", "SUB"}));
  int end = 0;
  EXPECT_TRUE(walk(0, "\\DIR\\*.BMP", &end).empty());
  // A walk that matches nothing ends with CF_EXISTS, not CF_NO_FILE.
  EXPECT_EQ(end, CF_EXISTS);
  // The walk leaves the drive's directory as it found it.
  EXPECT_STREQ(Cf_Media.cwd, "");
  // Lower-case pattern letters match.
  EXPECT_EQ(walk(0, "\\DIR\\x?.csv"), (std::vector<std::string>{"XY.CSV"}));

  struct P {
    const char* pattern;
    const char* text;
    bool match;
  } pats[] = {{"??", "AB", true}, {"??", "ABC", false}, {"A*", "ABC", true}, {"", "", true},
              {"", "X", false},   {"*", "", true},      {"a?c", "ABC", true}, {"ABC", "AB", false}};
  for (const P& p : pats) EXPECT_EQ(CfPatternCmp(p.pattern, p.text), p.match) << p.pattern << " " << p.text;
}

TEST_F(CfApi, DeleteByPatternKeepsSystemFiles) {
  for (const char* n : {"A.CSV", "B.CSV", "C.CSV", "KEEP.TXT"}) put(std::string("/mnt/cfg/LOGS/") + n, "x");
  ::chmod(root_.host("/mnt/cfg/LOGS/B.CSV").c_str(), 0600);  // "system" on the flash
  // The answer is CF_OK although B.CSV was passed over, since other matches were deleted.
  EXPECT_EQ(CF_DeleteFile(2, "Z:\\LOGS\\*.CSV"), CF_OK);
  EXPECT_FALSE(root_.exists("/mnt/cfg/LOGS/A.CSV"));
  EXPECT_TRUE(root_.exists("/mnt/cfg/LOGS/B.CSV"));
  EXPECT_FALSE(root_.exists("/mnt/cfg/LOGS/C.CSV"));
  EXPECT_TRUE(root_.exists("/mnt/cfg/LOGS/KEEP.TXT"));
  EXPECT_EQ(CF_DeleteFile(2, "Z:\\LOGS\\*.CSV"), CF_FILE_OPEN);  // only the system file matched
  EXPECT_EQ(CF_DeleteFile(2, "Z:\\LOGS\\*.BMP"), CF_NO_FILE);
  // The letter in the path decides, not the drive number 2 passed beside it.
  EXPECT_EQ(CF_DeleteFile(2, "Q:\\LOGS\\*.CSV"), CF_NOT_PRESENT);
}

TEST_F(CfApi, CopyIntoANewFolderByPattern) {
  insertStick();
  put("/mnt/USB0/IMG/ONE.BMP", "first");
  put("/mnt/USB0/IMG/TWO.BMP", std::string(3000, 'b'));
  put("/mnt/USB0/IMG/NOTE.TXT", "n");
  // With a pattern as the source, the target names a folder, which is made if missing, and the
  // files keep their names in it.
  EXPECT_EQ(CF_CopyFile(0, "A:\\IMG\\*.BMP", "B:\\BACKUP"), CF_OK);
  EXPECT_EQ(root_.readText("/mnt/USB1/BACKUP/ONE.BMP"), "first");
  EXPECT_EQ(root_.readText("/mnt/USB1/BACKUP/TWO.BMP"), std::string(3000, 'b'));
  EXPECT_FALSE(root_.exists("/mnt/USB1/BACKUP/NOTE.TXT"));
  EXPECT_EQ(CF_CopyFile(0, "A:\\IMG\\*.JPG", "B:\\BACKUP"), CF_NO_FILE);
  // One file, into a folder that is made on the way.
  EXPECT_EQ(CF_CopyFile(0, "A:\\IMG\\NOTE.TXT", "Z:\\SAVE\\NOTE.TXT"), CF_OK);
  EXPECT_EQ(root_.readText("/mnt/cfg/SAVE/NOTE.TXT"), "n");
  EXPECT_EQ(CF_CopyFile(0, "A:\\IMG\\NONE.TXT", "Z:\\SAVE\\NONE.TXT"), CF_NO_FILE);
  // Rename stays on one drive.
  EXPECT_EQ(CF_RenameFile(0, "A:\\IMG\\NOTE.TXT", "B:\\NOTE.TXT"), CF_INVALID);
  // This also shows that the refused rename left NOTE.TXT where it was.
  EXPECT_EQ(CF_RenameFile(0, "A:\\IMG\\NOTE.TXT", "A:\\IMG\\MOVED.TXT"), CF_OK);
  EXPECT_TRUE(root_.exists("/mnt/USB0/IMG/MOVED.TXT"));
}

TEST_F(CfApi, MakeAndRemoveTrees) {
  EXPECT_EQ(CF_MakeDir(0, "\\A\\B\\C"), CF_OK);
  EXPECT_TRUE(root_.exists("/mnt/USB0/A/B/C"));
  EXPECT_EQ(CF_MakeDir(0, "\\A\\B\\C"), CF_EXISTS);
  put("/mnt/USB0/A/B/C/F.TXT", "f");
  put("/mnt/USB0/A/RO.TXT", "r");
  ::chmod(root_.host("/mnt/USB0/A/RO.TXT").c_str(), 0444);
  // Neither the missing leading backslash nor the read-only file inside stops the removal.
  EXPECT_EQ(CF_RemoveDir(0, "A"), CF_OK);
  EXPECT_FALSE(root_.exists("/mnt/USB0/A"));
  EXPECT_EQ(CF_RemoveDir(0, "\\NONE"), CF_NO_FILE);

  // Sixteen levels are removed, seventeen are refused.
  std::string deep = "/mnt/cfg/T";
  // T is the first level and L0 to L14 add fifteen, which makes sixteen; the loop further down
  // adds one more.
  for (int i = 0; i < 15; ++i) deep += "/L" + std::to_string(i);
  put(deep + "/F", "");
  EXPECT_EQ(CF_RemoveDir(2, "Z:\\T"), CF_OK);
  EXPECT_FALSE(root_.exists("/mnt/cfg/T"));
  deep = "/mnt/cfg/T";
  for (int i = 0; i < 16; ++i) deep += "/L" + std::to_string(i);
  put(deep + "/F", "");
  EXPECT_EQ(CF_RemoveDir(2, "Z:\\T"), CF_DIR_CORRUPT);
  EXPECT_TRUE(root_.exists(deep));
  // The root written as \ is never removed.
  put("/mnt/USB0/TOP.TXT", "");
  // Removing the root answers CF_OK and empties it, but the folder itself stays.
  EXPECT_EQ(CF_RemoveDir(0, "\\"), CF_OK);
  EXPECT_TRUE(root_.exists("/mnt/USB0"));
  EXPECT_FALSE(root_.exists("/mnt/USB0/TOP.TXT"));
}

TEST_F(CfApi, ResultsAndTheirTexts) {
  struct R {
    uint32_t fx;
    int cf;
  } rows[] = {{0, 0},   {2, 5},   {4, 66},   {5, 73},  {6, 77},  {7, 73},  {9, -1},  {11, 81},
              {13, 66}, {15, 81}, {16, 92}, {17, 2},  {25, 86}, {30, 5},  {35, 92}, {137, 86}};
  for (const R& r : rows) EXPECT_EQ(CfResultDecode(r.fx), r.cf) << r.fx;
  EXPECT_EQ(CfResultDecode(FX_IO_ERROR), CF_FAILED);  // the card is in
  pullCard();
  // The same code now decodes differently, because the result of FX_IO_ERROR depends on whether
  // the card is in.
  EXPECT_EQ(CfResultDecode(FX_IO_ERROR), CF_NOT_PRESENT);
  struct T {
    int code;
    const char* text;
  } texts[] = {{2, "Media Card Not Present"},
               {66, "Specified file doesn't exist."},
               {96, "Directory structure corrupt. "},
               {-1, "Attempt to read past file."},
               {1234, "Media Error - Unknown: 1234"}};
  for (const T& t : texts) {
    // MakeErrStr is not told the buffer's size, so the buffer must have room for the longest text.
    char out[64];
    MakeErrStr(t.code, out);
    EXPECT_STREQ(out, t.text);
  }
  EXPECT_EQ(CfStateDecode(0), 2);
  EXPECT_EQ(CfStateDecode(1), 4);
  EXPECT_EQ(CfStateDecode(2), 1);
  EXPECT_EQ(CfStateDecode(82), 82);
  EXPECT_EQ(CfStateDecode(3), 0);
  // Paths split into directory, name and extension.
  char dir[CF_DIR_SIZE], name[CF_NAME_SIZE], ext[CF_EXT_SIZE];
  // The name ends at its first dot, so "log.file.csv" gives LOG and FILE.CSV. Name and extension
  // are upper-cased, while the directory keeps its case and loses its last backslash unless it is
  // the root.
  EXPECT_EQ(CF_PathParse(dir, name, ext, "Z:\\data\\log.file.csv"), CF_OK);
  EXPECT_STREQ(dir, "Z:\\data");
  EXPECT_STREQ(name, "LOG");
  EXPECT_STREQ(ext, "FILE.CSV");
  EXPECT_EQ(CF_PathParse(dir, name, ext, "\\x.txt"), CF_OK);
  EXPECT_STREQ(dir, "\\");
  EXPECT_EQ(CF_PathParse(dir, name, ext, ".."), CF_OK);
  EXPECT_STREQ(name, "..");
  // An extension of fifteen characters is refused.
  EXPECT_EQ(CF_PathParse(dir, name, ext, "a.123456789012345"), CF_INVALID);
}

TEST_F(CfApi, FormatInProgressAndChangeDir) {
  // A non-zero thread id marks a format as running, so the test's own id will do. It has to go
  // back to 0 before the calls that expect a ready drive.
  RmFormatOpsThreadId = pthread_self();
  uint32_t total = 0, free = 0;
  EXPECT_EQ(CF_GetStatus(0), CF_FORMATTING);
  EXPECT_EQ(CF_GetFreeSpace(0, &total, &free), CF_FORMATTING);
  RmFormatOpsThreadId = 0;
  EXPECT_EQ(CF_GetStatus(0), CF_OK);
  EXPECT_EQ(CF_ChangeDir(2, "Z:\\LOGS"), CF_OK);
  // The directory is kept as given, letter included, with a slash added at its end.
  EXPECT_STREQ(Cf_Media3.cwd, "Z:\\LOGS/");
  EXPECT_EQ(CF_ChangeDir(2, nullptr), CF_INVALID);
  EXPECT_EQ(CF_ChangeDir(7, "X"), CF_OK);
  put("/mnt/cfg/LOGS/IN.TXT", "z");
  CfFile f;
  // A name without separator is looked up in the drive's directory.
  EXPECT_EQ(CF_Open(&f, "Z:IN.TXT", 0), CF_NO_FILE);
}

}  // namespace
