// File access of the runtime on files of a temporary device root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "iec/target/t5_file.h"
#include "platform/platform.h"
#include "support/devroot.h"

namespace {

// Checks the runtime's file layer from name to bytes: which names a transfer may use, how lines,
// copies and positioned reads behave, which images can be held in memory, and which number stands
// for which file. The fixture makes /mnt/cfg before each test, because several tests put runtime
// images there. Files are written and checked through the fixture's root_, while the calls under
// test use device paths, so both sides must resolve to the same folder.
class T5FilesTest : public PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    // The parent comes first, since /mnt/cfg can only be made inside an existing /mnt.
    PLAT_Mkdir("/mnt", 0755);
    PLAT_Mkdir("/mnt/cfg", 0755);
  }
};

// Backslashes count as slashes, and "../../etc/passwd" comes out as "passwd", not "etc/passwd".
// Absolute names pass only for certain files in /mnt/cfg.
TEST_F(T5FilesTest, TransferNamesMapIntoTheRuntimeFolder) {
  const struct {
    const char* name;
    const char* path;  // null: refused
  } cases[] = {
      {"t5.rsc", "t5.rsc"},
      {"sub\\file.txt", "sub/file.txt"},
      {"../../etc/passwd", "passwd"},
      {"a/../b", "b"},
      {"./x.bin", "x.bin"},
      {"..", nullptr},
      {"a/..", nullptr},
      {"a./b", nullptr},
      {"", nullptr},
      {"sub//x", nullptr},
      {"/mnt/cfg/t5.cod", "/mnt/cfg/t5.cod"},
      {"\\mnt\\cfg\\t5.ret", "/mnt/cfg/t5.ret"},
      {"/mnt/cfg/T5_BKP.RET", "/mnt/cfg/T5_BKP.RET"},
      {"/mnt/cfg/t5info.txt", "/mnt/cfg/t5info.txt"},
      {"/mnt/cfg/ladder.pgm", nullptr},
      {"/mnt/cfg/t5.cod/../ladder.pgm", nullptr},
      {"/mnt/cfg/t5.", nullptr},
      {"/etc/passwd", nullptr},
  };
  for (const auto& c : cases) {
    char out[256];
    bool ok = _GetFullPath(c.name, out);
    EXPECT_EQ(ok, c.path != nullptr) << c.name;
    // The extra test of c.path keeps a wrongly accepted name from being compared with null; the
    // mismatch is already reported above.
    if (ok && c.path) {
      EXPECT_STREQ(out, c.path) << c.name;
    }
  }
}

TEST_F(T5FilesTest, LinesCopiesAndRandomAccess) {
  DevRoot& root = root_;
  // The text is joined in pieces because a NUL inside one literal would end it there. The reader
  // drops that NUL, so "tw", NUL, "o" reads as the 3 characters "two".
  std::string text = std::string("one\r\ntw") + '\0' + "o\n" + std::string(300, 'x') + "\nlast";
  root.writeText("/lines.txt", text);
  FILE* f = T5File_Open("/lines.txt", 0);
  ASSERT_NE(f, nullptr);
  char buf[400];
  EXPECT_EQ(T5File_ReadLine(f, buf, 100), 4u);
  EXPECT_STREQ(buf, "one\r");
  EXPECT_EQ(T5File_ReadLine(f, buf, 100), 3u);
  EXPECT_STREQ(buf, "two");
  EXPECT_EQ(T5File_ReadLine(f, buf, 399), 255u);  // at most 255 characters
  // The rest of the 300 characters: 300 - 255 = 45, with the newline not counted.
  EXPECT_EQ(T5File_ReadLine(f, buf, 399), 45u);
  EXPECT_EQ(T5File_ReadLine(f, buf, 399), 4u);
  EXPECT_STREQ(buf, "last");  // a last line without "\n" gets nothing more
  EXPECT_EQ(T5File_Eof(f), 1);
  T5File_Close(f);
  EXPECT_EQ(T5File_Eof(nullptr), 1);

  std::vector<uint8_t> data(128);
  // Multiplying by 5 modulo 256 gives 128 different bytes, so a read from a wrong offset shows:
  // data[100] is 244 and data[104] is 8.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 5);
  root.writeFile("/mnt/cfg/t5.rst", data);
  EXPECT_EQ(T5File_Copy("/mnt/cfg/t5.rst", "copy.bin"), 1);
  EXPECT_EQ(root.readFile("/copy.bin"), data);
  EXPECT_EQ(T5File_Copy("/missing", "copy2.bin"), 0);
  EXPECT_EQ(T5File_GetSize("copy.bin"), 128u);
  uint32_t size = 0;
  FILE* r = T5Vfs_OpenReadRand("copy.bin", &size);
  EXPECT_EQ(size, 128u);
  uint8_t piece[4];
  EXPECT_EQ(T5Vfs_Read(r, 100, 4, piece), 4u);
  EXPECT_EQ(piece[0], data[100]);
  // Offset -1 reads on from where the last read ended, here 100 + 4 = 104.
  EXPECT_EQ(T5Vfs_Read(r, -1, 4, piece), 4u);
  EXPECT_EQ(piece[0], data[104]);
  T5Vfs_Close(r);
  FILE* a = T5File_OpenAppend("log.txt");
  EXPECT_EQ(T5File_WriteLine(a, "first"), 1);
  T5File_Close(a);
  // Opening again must keep the first line.
  a = T5File_OpenAppend("log.txt");
  T5File_WriteLine(a, "second");
  T5File_Close(a);
  EXPECT_EQ(root.readText("/log.txt"), "first\nsecond\n");
}

TEST_F(T5FilesTest, RamFilesOnlyForTheRuntimeImages) {
  DevRoot& root = root_;
  std::vector<uint8_t> code(1300, 0x42);
  root.writeFile("/mnt/cfg/t5.cod", code);
  root.writeFile("/other.bin", code);
  root.writeFile("/mnt/cfg/t5.upd", {});
  uint32_t size = 0;
  void* m = T5Vfs_LoadToMemory("/mnt/cfg/t5.cod", &size);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(size, 1300u);
  EXPECT_EQ(std::memcmp(m, code.data(), code.size()), 0);
  T5Vfs_ReleaseFromMemory(m);
  // Same bytes as t5.cod, so the refusal depends on the name.
  EXPECT_EQ(T5Vfs_LoadToMemory("/other.bin", &size), nullptr);
  EXPECT_EQ(T5Vfs_LoadToMemory("/mnt/cfg/t5.upd", &size), nullptr);  // empty
  EXPECT_EQ(T5Vfs_CreateRamFile("/mnt/cfg/t5.ret", 10), nullptr);
  // The runtime's own files (kind 1) are never held in memory.
  EXPECT_EQ(T5Vfs_CreateRamFile("t5.upl", 10), nullptr);
}

TEST_F(T5FilesTest, TheRuntimesFilesByNumber) {
  const char* names[] = {"/mnt/cfg/t5.hot", "/mnt/cfg/t5.cod", "/mnt/cfg/t5.upd", "t5.upl",
                         "t5.rsc",          "t5.rst",          "t5.rbm",          "t5.rfn",
                         "t5.reg",          "t5next.reg",      "/mnt/cfg/t5info.txt"};
  // Numbers start at 1, hence names[n - 1]; 0 and 12 lie just outside.
  for (uint16_t n = 1; n <= 11; ++n) EXPECT_STREQ(T5File_GetItemName(n, T5FILE_KIND_RUNTIME), names[n - 1]) << n;
  EXPECT_EQ(T5File_GetItemName(0, T5FILE_KIND_RUNTIME), nullptr);
  EXPECT_EQ(T5File_GetItemName(12, T5FILE_KIND_RUNTIME), nullptr);
  EXPECT_STREQ(T5File_GetItemName(3, T5FILE_KIND_RAM), "/mnt/cfg/t5.upd");
  // Number 4 is valid for the runtime kind only.
  EXPECT_EQ(T5File_GetItemName(4, T5FILE_KIND_RAM), nullptr);
}

}  // namespace
