// Register data files, screen captures, picture reads and the media listing on
// real files of the simulated card, checked by outside readers.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <cstring>
#include <string>
#include <vector>

#include "core/services/sys_services.h"
#include "data/capture.h"
#include "data/reg_data.h"
#include "devices/vdr.h"
#include "media_fixture.h"
#include "platform/platform.h"

namespace {

// First register word the tests overwrite. The clock words, from 127 + 44 on, lie below it.
constexpr uint32_t kUser = 1000;

std::vector<uint8_t> head(std::vector<uint8_t> v, size_t n) {
  v.resize(n);
  return v;
}

class MediaFiles : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    VDR_SetScreenSize(800, 480);
  }
  // A missing file counts as 0 bytes, so a size check fails without stopping the test.
  size_t sizeOf(const std::string& devicePath) const {
    struct stat st{};
    return ::stat(root_.host(devicePath).c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  }
  // A command that fails marks the test failed and shows its output, but the test goes on with
  // whatever was printed.
  std::string run(const std::vector<std::string>& argv) const {
    std::string out;
    EXPECT_EQ(RunCommand(argv, &out), 0) << out;
    return out;
  }
  // A BMP header with the given fields and rows of zero bytes behind it.
  std::vector<uint8_t> bmp(uint32_t w, uint32_t h, uint16_t bits, uint32_t compression, uint32_t offset) {
    // The fields add up to 54 bytes, 14 of file header and 40 of picture header. The rows take two
    // bytes a pixel whatever bits says, so a 24-bit case differs from a good file in its header
    // alone.
    Bytes b;
    b.str("BM").u32(offset + w * h * 2).u32(0).u32(offset).u32(40).u32(w).u32(h).u16(1).u16(bits)
        .u32(compression).u32(w * h * 2).u32(0).u32(0).u32(0).u32(0);
    std::vector<uint8_t> v = b.vec();
    // An offset beyond 54 leaves a gap of 0xEE bytes, which a reader that ignores the offset would
    // take for pixels. An offset below 54 would cut the header.
    v.resize(offset, 0xEE);
    v.resize(offset + static_cast<size_t>(w) * h * 2, 0);
    return v;
  }
  static std::vector<uint16_t> picture() {
    std::vector<uint16_t> px(800 * 480);
    // Neighbouring pixels and rows differ, so a shifted or flipped picture cannot compare equal.
    // The mask keeps 15 bits: pixel 5000 gives 35000, stored as 2232.
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint16_t>((i * 7) & 0x7FFF);
    return px;
  }
};

TEST_F(MediaFiles, CloneDataFileIsTheRegisterFileWithItsCrcAndRefusesAChangedByte) {
  // User registers only: the system registers keep the media state running.
  for (uint32_t i = kUser; i < PLC_REG_WORDS; ++i) plc_reg[i] = static_cast<uint16_t>(i * 31 + 5);
  ASSERT_EQ(MakeDat("A:\\clone.dat"), 0);
  // 109176 bytes of body, two for each of 54588 words, and two of CRC.
  ASSERT_EQ(sizeOf("/mnt/USB0/CLONE.DAT"), 109178u);
  // CRC-16/MODBUS of the body, low byte first, as an outside reader checks it.
  EXPECT_EQ(python("import sys\n"
                   "d=open(sys.argv[1],'rb').read()\n"
                   "c=0xFFFF\n"
                   "for b in d[:109176]:\n"
                   "  c^=b\n"
                   "  for _ in range(8): c=(c>>1)^0xA001 if c&1 else c>>1\n"
                   "print(c==d[109176]|d[109177]<<8, d[4000]|d[4001]<<8)\n",
                   {root_.host("/mnt/USB0/CLONE.DAT")}),
            "True " + std::to_string(static_cast<uint16_t>(2000 * 31 + 5)) + "\n");

  const std::vector<uint8_t> good = root_.readFile("/mnt/USB0/CLONE.DAT");
  std::vector<uint8_t> bad = good;
  // One flipped bit is enough to break the CRC. Byte 5000 belongs to word 2500, the word checked
  // after the refused load: it still holds 7, so the file is checked before registers change.
  bad[5000] ^= 0x40;
  root_.writeFile("/mnt/USB0/bad.dat", bad);
  for (uint32_t i = kUser; i < PLC_REG_WORDS; ++i) plc_reg[i] = 7;
  EXPECT_EQ(LoadDat("A:\\bad.dat"), CF_BAD_FILE);
  EXPECT_EQ(plc_reg[2500], 7);
  root_.writeFile("/mnt/USB0/short.dat", std::vector<uint8_t>(good.begin(), good.end() - 1));
  EXPECT_EQ(LoadDat("A:\\short.dat"), CF_BAD_FILE);
  EXPECT_EQ(LoadDat("A:\\none.dat"), CF_NO_FILE);

  // A good file restores every word but this unit's own kernel and RAM-disk
  // identity, and its running clock.
  std::memcpy(KernelRev, "2.6.35-ABC", sizeof KernelRev);
  InitRdVer = 9;
  // Second, minute, hour, day, month and year lead these seven words, here 03:04:05 on 2 January
  // 2030. They are set after the file was saved, so a load that restored the clock would show.
  const uint16_t clock[7] = {5, 4, 3, 2, 1, 2030, 4};
  std::memcpy(&plc_reg[127 + 44], clock, sizeof clock);
  ASSERT_EQ(LoadDat("A:\\clone.dat"), 0);
  EXPECT_EQ(std::memcmp(&plc_reg[127 + 44], clock, sizeof clock), 0) << "the running clock";
  // The cast wraps as it did when the registers were filled: 2500 * 31 + 5 = 77505, kept as 11969.
  EXPECT_EQ(plc_reg[2500], static_cast<uint16_t>(2500 * 31 + 5));
  EXPECT_EQ(plc_reg[REGW_INITRD_VER], 9);
  EXPECT_EQ(std::memcmp(&plc_reg[REGW_KERNEL_REV], "2.6.35-ABC", 10), 0);
  EXPECT_EQ(plc_reg[REGW_PAGE_OPEN_TIME], static_cast<uint16_t>(REGW_PAGE_OPEN_TIME * 31 + 5));
}

TEST_F(MediaFiles, CaptureNamedByPageIsAFullBitmapInANewFolder) {
  std::vector<uint16_t> px = picture();
  CaptBmpReq q{800, 480, px.data(), 12, 0};
  PAGE_current = 12;
  // The writer turns $p into the four-digit page, 0012, adds the extension and makes the SHOTS
  // folder, which does not exist yet.
  ASSERT_EQ(SaveBitmap("A:\\SHOTS\\SCR$p", &q), 0);
  ASSERT_TRUE(root_.exists("/mnt/USB0/SHOTS/SCR0012.BMP"));
  // 54 header bytes and 800 * 480 * 2 = 768000 of pixels.
  EXPECT_EQ(sizeOf("/mnt/USB0/SHOTS/SCR0012.BMP"), 768054u);
  // Only the 11 characters of the expected text are compared, so a longer format name that begins
  // with BMP passes too.
  EXPECT_EQ(run({"identify", "-format", "%w %h %m", root_.host("/mnt/USB0/SHOTS/SCR0012.BMP")}).substr(0, 11),
            "800 480 BMP");

  std::vector<uint16_t> back(800 * 480, 0);
  ImageView v{0, 0, back.data(), CAPT_VIEW_BMP};
  ASSERT_EQ(ReadBitmap("A:\\SHOTS\\SCR0012.BMP", &v), 0);
  EXPECT_EQ(v.width, 800);
  EXPECT_EQ(v.height, 480);
  EXPECT_EQ(back, px);

  // Through the media manager's capture request.
  CfmClient* c = pVidCFCB;
  // The request carries the path and q as bare addresses, so both must outlive the polling loop
  // below. Loading only posts the work; the passes carry it out.
  CFM_LoadReq(c, 0, CFM_OP_SAVE_CAPTURE, reinterpret_cast<uintptr_t>("A:\\CAP2"), reinterpret_cast<uintptr_t>(&q));
  int32_t r = -1;
  for (int i = 0; i < 5 && CFM_PollReq(c, &r) == CFM_PENDING; ++i) pass();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(sizeOf("/mnt/USB0/CAP2.BMP"), 768054u);
}

TEST_F(MediaFiles, BitmapReaderTakesScreenSized16BitUncompressedFilesOnly) {
  std::vector<uint16_t> buf(800 * 480);
  // The refused pictures each spoil one property of a good file. A file cut inside its headers is
  // a bad file, while one long enough but without the BM signature is a bad image.
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    int result;
  } cases[] = {
      {"800x480", bmp(800, 480, 16, 0, 54), 0},
      {"640x480", bmp(640, 480, 16, 0, 54), 0},
      {"1024x768", bmp(1024, 768, 16, 0, 54), CFM_BAD_IMAGE},
      {"24 bits", bmp(800, 480, 24, 0, 54), CFM_BAD_IMAGE},
      {"bit fields", bmp(800, 480, 16, 3, 54), CFM_BAD_IMAGE},
      {"20 bytes", head(bmp(800, 480, 16, 0, 54), 20), CF_BAD_FILE},
      {"not BM", std::vector<uint8_t>(100, 'X'), CFM_BAD_IMAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root_.writeFile("/mnt/USB0/T.BMP", c.file);
    ImageView v{0, 0, buf.data(), CAPT_VIEW_BMP};
    EXPECT_EQ(ReadBitmap("A:\\T.BMP", &v), c.result);
  }
  // The pixels start at the header's offset, not right behind the headers.
  std::vector<uint8_t> f = bmp(800, 480, 16, 0, 70);
  // Low byte first, so the first pixel reads 0x1234; reading at 54 would give 0xEEEE from the gap.
  f[70] = 0x34;
  f[71] = 0x12;
  root_.writeFile("/mnt/USB0/T.BMP", f);
  ImageView v{0, 0, buf.data(), CAPT_VIEW_BMP};
  ASSERT_EQ(ReadBitmap("A:\\T.BMP", &v), 0);
  EXPECT_EQ(buf[0], 0x1234);
}

TEST_F(MediaFiles, JpegCaptureIsReadByAnOutsideDecoderAndComesBack) {
  std::vector<uint16_t> px(800 * 480, 0x001F);  // blue in 5-5-5
  CaptBmpReq q{800, 480, px.data(), 3, 1};
  ASSERT_EQ(SaveJpeg("A:\\SHOT", &q), 0);
  ASSERT_TRUE(root_.exists("/mnt/USB0/SHOT.JPG"));
  EXPECT_EQ(run({"identify", "-format", "%w %h %m", root_.host("/mnt/USB0/SHOT.JPG")}), "800 480 JPEG");
  // P6 opens a binary colour PNM, so the decoder produced a colour picture. The path reaches the
  // shell as $0 and is quoted there, so blanks in it do no harm.
  EXPECT_EQ(run({"sh", "-c", "djpeg -pnm \"$0\" | head -c 2", root_.host("/mnt/USB0/SHOT.JPG")}), "P6");

  std::vector<uint16_t> back(800 * 480, 0);
  ImageView v{0, 0, back.data(), CAPT_VIEW_JPEG};
  ASSERT_EQ(ReadJpeg("A:\\SHOT.JPG", &v), 0);
  // JPEG is lossy, so blue is held to a range, above 24 of 31, instead of compared for equality.
  EXPECT_EQ(back[1000] & 0xF800, 0);       // no red
  EXPECT_GT(back[1000] & 0x001F, 0x18);    // blue

  // One byte more than the 768000 that 800 * 480 pixels of two bytes take.
  root_.writeFile("/mnt/USB0/BIG.JPG", std::vector<uint8_t>(768001, 0xFF));
  EXPECT_EQ(ReadJpeg("A:\\BIG.JPG", &v), CFM_BAD_IMAGE);
}

TEST_F(MediaFiles, ListingSortsDirectoriesFirstAndMarksACutListing) {
  put("/mnt/USB0/S/ABC.TXT", "1");
  put("/mnt/USB0/S/abc.txt", "22");
  mkdirs("/mnt/USB0/S/ZZZ");
  mkdirs("/mnt/USB0/EMPTY");
  CfmDirReq q{0, "S\\*.*", 0};
  ASSERT_EQ(GetDirectory(0, &q, 0), 0);
  // Two files whose names differ only in case, and one folder. ZZZ would come last by name, so
  // finding it at 0 shows that folders go first.
  ASSERT_EQ(q.count, 3u);
  EXPECT_STREQ(pEntryTbl[0]->name, "ZZZ");
  EXPECT_STREQ(pEntryTbl[1]->name, "ABC");
  EXPECT_STREQ(pEntryTbl[2]->ext, "TXT");
  EXPECT_EQ(pEntryTbl[1]->valid, 1);

  CfmDirReq none{0, "S\\*.XYZ", 0};
  // A pattern that matches nothing in a filled folder and a folder with nothing in it get
  // different answers.
  EXPECT_EQ(GetDirectory(0, &none, 0), CFM_LIST_NO_MATCH);
  CfmDirReq empty{0, "EMPTY\\*.*", 0};
  EXPECT_EQ(GetDirectory(0, &empty, 0), CFM_LIST_EMPTY);

  // More files than the listing holds. Counting from 1000 keeps every number at four digits, so
  // name order equals number order.
  for (int i = 0; i < 600; ++i) put("/mnt/USB0/MANY/F" + std::to_string(1000 + i) + ".DAT", "x");
  CfmDirReq many{0, "MANY\\*.*", 0};
  ASSERT_EQ(GetDirectory(0, &many, 0), 0);
  ASSERT_GE(many.count, 510u);
  ASSERT_LE(many.count, 512u);
  EXPECT_EQ(pEntryTbl[many.count - 1]->attributes, CFM_ENTRY_CUT);
  // The last row only marks the cut and has no place in the name order, so the comparison stops at
  // the row before it.
  for (uint32_t i = 0; i + 2 < many.count; ++i)
    EXPECT_LT(std::strncmp(pEntryTbl[i]->name, pEntryTbl[i + 1]->name, 8), 0) << i;

  // Deleting the listed entries empties the folder's listed part.
  ASSERT_EQ(GetDirectory(0, &q, 0), 0);
  // Deletion works on the latest listing, hence the fresh listing of S just before; otherwise the
  // files of MANY would go.
  EXPECT_EQ(CFM_DeleteListed(0), 0);
  EXPECT_FALSE(root_.exists("/mnt/USB0/S/ZZZ"));
  EXPECT_FALSE(root_.exists("/mnt/USB0/S/ABC.TXT"));
}

// Writers of whole files on the card: clone.dat and the captures. prepare(gen)
// sets what the next run writes; run answers the writer's result.
struct CardWriter {
  const char* name;
  // Device path of the finished file; the same path with ~ behind it is the temporary one that a
  // failed run must not leave.
  const char* file;
  std::function<void(int gen)> prepare;
  std::function<int()> run;
};

// Global because the writers' lambdas capture nothing. g_shotReq keeps the address of these
// pixels, so the vector must not be resized.
std::vector<uint16_t> g_shot(800 * 480);
CaptBmpReq g_shotReq{800, 480, g_shot.data(), 0, 0};

std::vector<CardWriter> CardWriters() {
  auto picture = [](int gen) {
    // Generations 1 and 2 multiply by 6 and 7, so their pictures differ from the second pixel on.
    for (size_t i = 0; i < g_shot.size(); ++i) g_shot[i] = static_cast<uint16_t>((i * (5 + gen)) & 0x7FFF);
  };
  return {
      {"clone.dat", "/mnt/USB0/CLONE.DAT",
       [](int gen) {
         for (uint32_t i = kUser; i < PLC_REG_WORDS; ++i) plc_reg[i] = static_cast<uint16_t>(i * gen);
       },
       [] { return MakeDat("A:\\clone.dat"); }},
      {"bitmap capture", "/mnt/USB0/SHOT.BMP", picture, [] { return SaveBitmap("A:\\SHOT", &g_shotReq); }},
      {"JPEG capture", "/mnt/USB0/SHOT.JPG", picture, [] { return SaveJpeg("A:\\SHOT", &g_shotReq); }},
  };
}

class CardWriterFaults : public MediaFiles {
 protected:
  // The file as a whole run of generation gen leaves it.
  std::vector<uint8_t> written(const CardWriter& w, int gen) {
    w.prepare(gen);
    EXPECT_EQ(w.run(), 0);
    return root_.readFile(w.file);
  }
};

// A failed write, sync or rename, or a full card: the writer answers the
// failure and the old file stays whole; a failure after the rename (the
// folder's sync) leaves the new one.
TEST_F(CardWriterFaults, FailedWriteKeepsTheOldFileAndAnswersTheFailure) {
  // nth counts calls of that kind within one run. The second sync is the folder's, after the
  // rename.
  struct Fault {
    int kind, nth;
  } faults[] = {{PLAT_FAULT_WRITE, 1}, {PLAT_FAULT_WRITE, 2},  {PLAT_FAULT_SYNC, 1},
                {PLAT_FAULT_SYNC, 2},  {PLAT_FAULT_RENAME, 1}, {PLAT_FAULT_DISK_FULL, 1}};
  for (const CardWriter& w : CardWriters()) {
    SCOPED_TRACE(w.name);
    // Generation 2 is the new content and 1 the old. They must differ, or the checks below could
    // not tell a kept file from a replaced one.
    const std::vector<uint8_t> newBytes = written(w, 2);
    const std::vector<uint8_t> oldBytes = written(w, 1);
    ASSERT_NE(oldBytes, newBytes);
    for (const Fault& f : faults) {
      SCOPED_TRACE(testing::Message() << "fault " << f.kind << " at call " << f.nth);
      // The fault before may have let the new file through, so each one starts from the old file
      // again.
      root_.writeFile(w.file, oldBytes);
      w.prepare(2);
      PLAT_FaultSet(f.kind, f.nth);
      const int r = w.run();
      // Cleared before the checks, so a fault the run never reached cannot strike a later call.
      PLAT_FaultClear();
      EXPECT_FALSE(root_.exists(std::string(w.file) + "~"));
      // A fault at the first call must fail the run and keep the old file. A second write may not
      // happen at all in a writer that writes once, so there the writer's own answer decides which
      // file is expected.
      if (f.nth == 1) {
        EXPECT_NE(r, 0) << "the failure is answered";
        EXPECT_EQ(root_.readFile(w.file), oldBytes);
      } else if (f.kind == PLAT_FAULT_SYNC) {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(root_.readFile(w.file), newBytes);
      } else {
        EXPECT_EQ(root_.readFile(w.file), r == 0 ? newBytes : oldBytes);
      }
    }
  }
}

// A power cut at each write, sync and rename in turn (a child process killed
// at that step) leaves the old file or the new one whole, never a mix.
TEST_F(CardWriterFaults, CutAtAnyStepLeavesTheOldOrTheNewFile) {
  for (const CardWriter& w : CardWriters()) {
    SCOPED_TRACE(w.name);
    const std::vector<uint8_t> newBytes = written(w, 2);
    const std::vector<uint8_t> oldBytes = written(w, 1);
    bool completed = false;
    int cuts = 0;
    // Each round cuts one step later until a run gets through uncut; 200 only bounds the loop.
    for (int step = 1; step < 200 && !completed; ++step) {
      root_.writeFile(w.file, oldBytes);
      // The child works on its own copy of memory, so its registers, pixels and fault setting
      // never reach the parent. Only the card's files are shared.
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        w.prepare(2);
        PLAT_FaultSet(PLAT_FAULT_CUT, step);
        w.run();
        // Reached when the run had fewer steps than the cut's number. _exit skips the test
        // framework's cleanup, which belongs to the parent.
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // Only death by SIGKILL counts as a cut. Any other end is taken as a full run, and then the
      // new file must be there.
      completed = !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      cuts += completed ? 0 : 1;
      const std::vector<uint8_t> now = root_.readFile(w.file);
      EXPECT_TRUE(now == oldBytes || now == newBytes) << "step " << step << ": " << now.size() << " bytes";
      if (completed) {
        EXPECT_EQ(now, newBytes);
      }
    }
    EXPECT_TRUE(completed);
    // At least two steps were really cut, so the loop did not pass by finishing at once.
    EXPECT_GT(cuts, 1);
  }
}

}  // namespace
