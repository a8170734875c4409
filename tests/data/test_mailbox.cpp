// The file-service mailbox, the media-file manager, the media state and the
// screen side's service pass, counted in main-loop passes on real files of
// the simulated card.
#include <sys/statvfs.h>

#include <cstring>
#include <string>
#include <vector>

#include "comm/ocb.h"
#include "comm/talk.h"
#include "core/base/bytes.h"
#include "core/protocol/cmd.h"
#include "core/regs/reg_link.h"
#include "core/run/main_loop.h"
#include "core/services/rtc.h"
#include "core/services/tx_api.h"
#include "data/capture.h"
#include "data/cfm.h"
#include "data/dpram.h"
#include "data/sys_update.h"
#include "data/trendread.h"
#include "devices/touch.h"
#include "files/files_fixture.h"
#include "graphics/gdi_dc.h"
#include "hmi/objects/key.h"
#include "hmi/pgm.h"
#include "support/gfx.h"

namespace {

uint32_t g_cfi[4], g_cfo[2];

class Mailbox : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    _txe_queue_create(&qcb_cfi, "CFI_REQUEST", 4, g_cfi, sizeof g_cfi);
    _txe_queue_create(&qcb_cfo, "CFI_RESPONSE", 2, g_cfo, sizeof g_cfo);
    Dpram_Init();
    SYS_ResetRCBs(2);
    CFM_Open();
    insertCard();
    BackTskSample();  // the drive statistics the space query reads
    // The file layer learns the card's geometry with its first query.
    uint32_t total, free;
    CF_GetFreeSpace(FX_DRIVE_A, &total, &free);
  }
  void TearDown() override { FilesTest::TearDown(); }
  // The media side, then the screen side's service pass and media state.
  void pass(int n = 1) {
    for (int i = 0; i < n; ++i) {
      CFM_TheLoop();
      SYS_Update();
      CFM_Update();
    }
  }
  DpramFileReq csv(const char* path, uint8_t* data, uint32_t type, uint32_t count) {
    DpramFileReq q;
    std::snprintf(q.path, sizeof q.path, "%s", path);
    q.kind = 1;
    q.data = data;
    q.type = type;
    q.count = count;
    q.done = &done_;
    return q;
  }
  uint32_t done_ = 0;
};

TEST_F(Mailbox, PostersKeepTheFirstRequestAndAnswerAPollOfAFreshArea) {
  uint8_t data[4] = {1, 0, 2, 0};
  DpramFileReq a = csv("\\A.CSV", data, 1, 2), b = csv("\\B.CSV", data, 1, 2);
  EXPECT_EQ(CF_DpramReadFile(DPRAM_POLL, &a), 0);  // never posted
  EXPECT_EQ(CF_DpramWriteFile(0, &a), -2);
  EXPECT_EQ(CF_DpramWriteFile(0, &b), -3);
  EXPECT_EQ(CF_DpramDeleteFile(0, "\\B.CSV"), -3);
  EXPECT_STREQ(dpram.file.request.path, "\\A.CSV");
  EXPECT_EQ(dpram.file.op, DPRAM_OP_WRITE);
  EXPECT_EQ(CF_DpramWriteFile(DPRAM_POLL, &a), -2);
}

TEST_F(Mailbox, LadderPathEndsAtABlankAndGainsItsExtension) {
  uint8_t buf[16] = {};
  DpramFileReq q = csv("data/log 1.csv", buf, 1, 1);
  q.form = DPRAM_FORM_COLUMNS_READ;
  ASSERT_EQ(CF_DpramReadFile(0, &q), -2);
  EXPECT_STREQ(dpram.file.request.path, "data\\log.csv");
  Dpram_Init();
  std::snprintf(q.path, sizeof q.path, "%s", "X.CSV");
  ASSERT_EQ(CF_DpramReadFile(0, &q), -2);
  EXPECT_STREQ(dpram.file.request.path, "X.CSV");
}

TEST_F(Mailbox, EveryPathRoomAndTheDataBufferAreGuarded) {
  uint8_t buf[DPRAM_FILE_DATA_SIZE + 2] = {};
  struct Case {
    const char* what;
    int room;
    int16_t (*post)(const std::string&, DpramFileReq&);
  } cases[] = {
      {"read", DPRAM_READ_PATH_ROOM,
       [](const std::string& p, DpramFileReq& q) {
         std::snprintf(q.path, sizeof q.path, "%s", p.c_str());
         return CF_DpramReadFile(0, &q);
       }},
      {"write", DPRAM_WRITE_PATH_ROOM,
       [](const std::string& p, DpramFileReq& q) {
         std::snprintf(q.path, sizeof q.path, "%s", p.c_str());
         return CF_DpramWriteFile(0, &q);
       }},
      {"rename first", DPRAM_FIRST_NAME_ROOM,
       [](const std::string& p, DpramFileReq&) { return CF_DpramRenameFile(0, p.c_str(), "N"); }},
      {"copy second", DPRAM_SECOND_NAME_ROOM,
       [](const std::string& p, DpramFileReq&) { return CF_DpramCopyFile(0, "N", p.c_str()); }},
      {"delete", DPRAM_DELETE_NAME_ROOM,
       [](const std::string& p, DpramFileReq&) { return CF_DpramDeleteFile(0, p.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DpramFileReq q = csv("", buf, 1, 2);
    Dpram_Init();
    EXPECT_EQ(c.post(std::string(static_cast<size_t>(c.room), 'a'), q), CF_INVALID);
    EXPECT_TRUE(Dpram_Idle(dpram.file.toggle));  // nothing posted
    EXPECT_EQ(c.post(std::string(static_cast<size_t>(c.room - 1), 'a'), q), -2);
  }
  Dpram_Init();
  DpramFileReq big = csv("\\B.CSV", buf, 1, DPRAM_FILE_DATA_SIZE / 2 + 1);  // 16-bit values
  EXPECT_EQ(CF_DpramWriteFile(0, &big), CF_INVALID);
  big.count = DPRAM_FILE_DATA_SIZE / 2;
  big.type = 10;
  EXPECT_EQ(CF_DpramWriteFile(0, &big), CF_INVALID);
  EXPECT_TRUE(Dpram_Idle(dpram.file.toggle));
}

TEST_F(Mailbox, FileRequestRunsThePassAfterItsPostAndIsCollectedOnTheNext) {
  pass(3);  // the media state's first refresh is out of the way
  uint8_t values[6] = {1, 0, 2, 0, 3, 0};
  DpramFileReq w = csv("\\LOG$Y.CSV", values, 1, 3);
  SysReg(49) = 2027;
  ASSERT_EQ(CF_DpramWriteFile(0, &w), -2);
  pass();
  EXPECT_EQ(CF_DpramWriteFile(DPRAM_POLL, &w), -2);
  EXPECT_FALSE(root_.exists("/mnt/USB0/LOG27.CSV"));
  pass();
  EXPECT_EQ(CF_DpramWriteFile(DPRAM_POLL, &w), 0);
  EXPECT_EQ(done_, 3u);
  EXPECT_TRUE(root_.exists("/mnt/USB0/LOG27.CSV"));

  // A ladder read of byte length 10 delivers 10 bytes, whatever the count:
  // items the file ends before read as 0; a read of no value delivers nothing.
  uint8_t out[16];
  std::memset(out, 0xEE, sizeof out);
  const uint8_t item[4] = {0, CSV_INT16, 5, 0};  // five 16-bit values
  DpramFileReq r = csv("\\LOG27", out, 1, 1);
  r.form = DPRAM_FORM_COLUMNS_READ;
  r.byteLength = 10;
  r.dataSize = 0;
  r.columns = 1;
  r.descriptors = item;
  r.nameBase = item;
  r.nameSize = sizeof item;
  ASSERT_EQ(CF_DpramReadFile(0, &r), -2);
  pass(2);
  // The three 16-digit bit texts read as decimal numbers; the file ends before the fourth.
  EXPECT_EQ(CF_DpramReadFile(DPRAM_POLL, &r), CF_READ_PAST);
  EXPECT_EQ(done_, 3u);
  const uint8_t record[11] = {1, 0, 10, 0, 11, 0, 0, 0, 0, 0, 0xEE};
  EXPECT_EQ(std::memcmp(out, record, sizeof record), 0);
  r.row = 3;  // past the end
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(CF_DpramReadFile(0, &r), -2);
  pass(2);
  EXPECT_EQ(CF_DpramReadFile(DPRAM_POLL, &r), CF_READ_PAST);
  EXPECT_EQ(done_, 0u);
  EXPECT_EQ(out[0], 0xEE);
}

TEST_F(Mailbox, ClientAreaWritesAFileThroughOpenWriteClose) {
  pass(3);
  CfFile file{};
  uint32_t written = 0;
  const char text[] = "abc\r\n";
  ASSERT_EQ(CFDL_Open(&file, "\\DL.TXT", CF_OPEN_CREATE), -2);
  EXPECT_EQ(CFDL_Close(&file), -3);
  pass(2);
  ASSERT_EQ(CFDL_Result(), 0);
  ASSERT_EQ(CFDL_Write(&file, text, 5, &written), -2);
  pass(2);
  ASSERT_EQ(CFDL_Result(), 0);
  EXPECT_EQ(written, 5u);
  ASSERT_EQ(CFDL_Close(&file), -2);
  pass(2);
  EXPECT_EQ(CFDL_Result(), 0);
  EXPECT_EQ(root_.readText("/mnt/USB0/DL.TXT"), "abc\r\n");
  // An unsupported sub-operation is answered 97 without work.
  dpram.recipe.subOp = 1;
  Dpram_Post(dpram.recipe.toggle);
  pass(2);
  EXPECT_TRUE(Dpram_Idle(dpram.recipe.toggle));
  EXPECT_EQ(dpram.recipe.result, CFM_MSG_LOST);
}

TEST_F(Mailbox, ManagerSendsRoundRobinBehindTheBlockServed) {
  pass(3);
  ASSERT_TRUE(CFM_IsAllHalted());
  CFM_LoadReq(pAlarmCFCB, 0, CFM_OP_NOTHING, 0, 0);  // block 7 in flight
  EXPECT_EQ(pAlarmCFCB->state, CFM_STATE_SENT);
  CFM_LoadReq(pReportCFCB, 0, CFM_OP_STATUS, 0, 0);
  CFM_LoadReq(pTrendCFCB, 0, CFM_OP_STATUS, 0, 0);
  CFM_TheLoop();
  int32_t r = -1;
  EXPECT_EQ(CFM_PollReq(pAlarmCFCB, &r), CFM_COMPLETE);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(pTrendCFCB->state, CFM_STATE_SENT);
  EXPECT_EQ(pReportCFCB->state, CFM_STATE_QUEUED);
  CFM_TheLoop();
  EXPECT_EQ(CFM_PollReq(pTrendCFCB, &r), CFM_COMPLETE);
  EXPECT_EQ(pReportCFCB->state, CFM_STATE_SENT);
}

TEST_F(Mailbox, CancelledInFlightDropsItsAnswer) {
  pass(3);
  int32_t r = 0;
  CFM_LoadReq(pDirCFCB, 0, CFM_OP_STATUS, 0, 0);
  CFM_CancelReq(pDirCFCB);
  EXPECT_EQ(CFM_PollReq(pDirCFCB, &r), CFM_COMPLETE);
  EXPECT_EQ(r, CFM_MSG_LOST);
  EXPECT_EQ(pDirCFCB->state, CFM_STATE_CANCELLED);
  EXPECT_FALSE(CFM_IsAllHalted());
  CFM_TheLoop();
  EXPECT_TRUE(CFM_IsAllHalted());
  EXPECT_EQ(pDirCFCB->state, CFM_STATE_IDLE);
}

// A block posted again while its request is in flight: the message names the
// block, the old answer leaves it orphaned and the next poll reports 97.
TEST_F(Mailbox, RepostInFlightShowsBadStateThenReportsMessageLost) {
  SetKernelBuild(root_, 25);
  ASSERT_EQ(GDI_Init(), 1);
  pDC = GDI_GetDisplayDC();
  pass(3);
  static std::vector<std::string> shown;
  shown.clear();
  DebugMsgListener = [](const char* text) { shown.emplace_back(text); };
  CFM_LoadReq(pDirCFCB, 0, CFM_OP_STATUS, 0, 0);
  ASSERT_EQ(pDirCFCB->state, CFM_STATE_SENT);
  EXPECT_TRUE(shown.empty());
  CFM_LoadReq(pDirCFCB, 0, CFM_OP_STATUS, 0, 0);
  char want[48];
  std::snprintf(want, sizeof want, "Bad State on %x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(pDirCFCB)));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], want);
  CFM_TheLoop();
  CFM_IsAllHalted();  // the old answer is taken in
  EXPECT_EQ(pDirCFCB->state, CFM_STATE_ORPHAN);
  int32_t r = 0;
  EXPECT_EQ(CFM_PollReq(pDirCFCB, &r), CFM_COMPLETE);
  EXPECT_EQ(r, CFM_MSG_LOST);
  EXPECT_EQ(pDirCFCB->state, CFM_STATE_IDLE);
  DebugMsgListener = nullptr;
}

TEST_F(Mailbox, AutoLoadStartsOnceAtTheSeventhAnswer) {
  Sys_ManualLoadKey = 1;
  for (int n = 1; n <= 8; ++n) {
    CFM_LoadReq(pDirCFCB, 0, CFM_OP_NOTHING, 0, 0);
    CFM_TheLoop();
    int32_t r;
    CFM_PollReq(pDirCFCB, &r);
    EXPECT_EQ(Sys_AutoLoad, n >= 7 ? 1 : 0) << n;
    if (n == 7) Sys_ALstmcInited = 1;
  }
  EXPECT_EQ(Sys_ALstmcInited, 1);  // not restarted
}

TEST_F(Mailbox, MediaRegistersFollowTheCardThroughSafeRemoval) {
  pass(6);
  EXPECT_EQ(SysReg(175), 0);
  struct statvfs sv;
  ASSERT_EQ(::statvfs(root_.host("/mnt/USB0").c_str(), &sv), 0);
  const uint64_t kb = sv.f_bsize / 1024u;
  EXPECT_EQ(SysRegDword(178), static_cast<uint32_t>(sv.f_blocks * kb));
  EXPECT_NEAR(static_cast<double>(SysRegDword(176)), static_cast<double>(sv.f_bfree * kb), 1e6);

  // A data-log write in flight holds the suspension at 7.
  CfFile file{};
  ASSERT_EQ(CFDL_Open(&file, "\\S.TXT", CF_OPEN_CREATE), -2);
  SYS_Update();  // handed over and sent
  SysReg(174) = 1;
  CFM_Update();
  EXPECT_EQ(SysReg(175), CFM_SUSPENDING);
  EXPECT_EQ(CFM_LoadLoggerReq(), 0);
  pass();  // the open is answered and collected
  EXPECT_EQ(CFDL_Result(), 0);
  pass(8);
  EXPECT_EQ(SysReg(175), CFM_SUSPENDED);
  EXPECT_EQ(SysReg(174), 3);
  EXPECT_EQ(SysRegDword(178), 0u);

  pullCard();
  pass(3);
  EXPECT_EQ(SysReg(175), CF_NOT_PRESENT);
  insertCard();
  BackTskSample();
  SysReg(174) = 0;
  pass(8);
  EXPECT_EQ(SysReg(174), 0);
  EXPECT_EQ(SysReg(175), 0);
  EXPECT_GT(SysRegDword(178), 0u);
}

TEST_F(Mailbox, ProducersSeeAPulledStickAsGoneAtOnce) {
  insertStick();
  BackTskSample();
  pass(3);  // the media state's refresh mounts the stick and measures it
  uint32_t total = 0, free = 0;
  ASSERT_EQ(CF_GetFreeSpace(FX_DRIVE_B, &total, &free), CF_OK);
  EXPECT_EQ(CFDL_GetStatus(), 0);
  EXPECT_EQ(TrendReadCF_GetStatus(), 0);
  // Both media out: the card's status stands in for the stick's, without
  // waiting for a free-space query of the stick.
  pullStick();
  pullCard();
  for (int i = 0; i < 20 && SysReg(175) != CF_NOT_PRESENT; ++i) {
    sysDTic += 200;  // past the media state's refresh period
    pass(4);
  }
  ASSERT_EQ(SysReg(175), CF_NOT_PRESENT);
  EXPECT_EQ(CFDL_GetStatus(), CF_NOT_PRESENT);
  EXPECT_EQ(TrendReadCF_GetStatus(), CF_NOT_PRESENT);
  CfFile file{};
  ASSERT_EQ(CFDL_Open(&file, "\\S.TXT", CF_OPEN_CREATE), -2);
  EXPECT_EQ(CFDL_Result(), CF_NOT_PRESENT) << "a pending request gives up";
}

TEST_F(Mailbox, ClearingTheRequestWhileSuspendingServesAgain) {
  pass(3);
  CfFile file{};
  ASSERT_EQ(CFDL_Open(&file, "\\S.TXT", CF_OPEN_CREATE), -2);
  SYS_Update();
  SysReg(174) = 1;
  CFM_Update();
  SysReg(174) = 0;
  CFM_Update();
  EXPECT_EQ(SysReg(175), 0);
  EXPECT_EQ(removeSafe, 0u);
  pass(2);
  EXPECT_EQ(CFDL_Result(), 0);
}

TEST_F(Mailbox, MetaFieldsExpand) {
  SysReg(44) = 9;   // second
  SysReg(45) = 8;   // minute
  SysReg(46) = 7;   // hour
  SysReg(47) = 5;   // day
  SysReg(48) = 3;   // month
  SysReg(49) = 2027;
  PAGE_current = 12;
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"LOG$Y$M$D.CSV", "LOG270305.CSV"}, {"$h$m$s-$p", "070809-0012"},
               {"A$$Z$", "A$$Z$"}, {"PLAIN", "PLAIN"}};
  for (auto& c : cases) {
    char name[DPRAM_FILE_PATH_SIZE];
    std::snprintf(name, sizeof name, "%s", c.in);
    ConvertMeta(name);
    EXPECT_STREQ(name, c.out) << c.in;
  }
  // Week: 1 January 2023 was a Sunday; 1900 is no leap year (1 January a
  // Monday): 2 March is in week 9, 3 March in 10.
  const struct {
    uint16_t year, month, day;
    const char* week;
  } weeks[] = {{2023, 1, 6, "01"}, {2023, 1, 7, "02"}, {1900, 3, 2, "09"}, {1900, 3, 3, "10"}};
  for (const auto& w : weeks) {
    SysReg(49) = w.year;
    SysReg(48) = w.month;
    SysReg(47) = w.day;
    char name[DPRAM_FILE_PATH_SIZE] = "$W";
    ConvertMeta(name);
    EXPECT_STREQ(name, w.week) << w.year << "-" << w.month << "-" << w.day;
  }
  // Expansion stops at 511 characters.
  char longName[DPRAM_FILE_PATH_SIZE];
  std::memset(longName, '$', 300);
  std::memset(longName + 300, 0, sizeof longName - 300);
  for (int i = 0; i < 300; i += 2) longName[i + 1] = 'Y';
  ConvertMeta(longName);
  EXPECT_EQ(std::strlen(longName), 300u);
  char big[DPRAM_FILE_PATH_SIZE];
  for (int i = 0; i < 400; i += 2) big[i] = '$', big[i + 1] = 'p';
  big[400] = 0;
  ConvertMeta(big);
  EXPECT_EQ(std::strlen(big), 511u);
}

TEST_F(Mailbox, CaptureCounterInsertsItsLastDigitsAndAdvances) {
  static uint8_t scap[60] = {};
  const uint32_t counterWord = 3000;
  UTIL_PutDword(scap + 12, 1024 + 16 * counterWord);  // counter 1 link
  UTIL_PutDword(scap + 16, 99999);                    // limit
  UTIL_PutDword(scap + 20, 1);                        // advance on use
  pPGM_Scap = scap;
  PGM_ScapSize = sizeof scap;
  SYS_ResetRCBs(1);
  CFM_Init();
  plc_reg[counterWord] = 12345;
  char name[DPRAM_FILE_PATH_SIZE] = "IMG$1u4.BMP";
  ConvertMeta(name);
  EXPECT_STREQ(name, "IMG2345.BMP");
  EXPECT_EQ(plc_reg[counterWord], 12346);
  char plain[DPRAM_FILE_PATH_SIZE] = "IMG$1.BMP";
  ConvertMeta(plain);
  EXPECT_STREQ(plain, "IMG$1.BMP");
  EXPECT_EQ(plc_reg[counterWord], 12347);
}

TEST_F(Mailbox, SelectedNameReachesTheRegistersInFramesLengthLast) {
  static uint8_t cfmgr[4];
  const uint32_t block = 4000;  // register word of the selection block
  UTIL_PutDword(cfmgr, 1024 + 16 * block);
  pPGM_Cfmgr = cfmgr;
  PGM_CfmgrSize = sizeof cfmgr;
  CFM_Init();
  pass(6);
  const std::string name(40, 'N');
  ASSERT_EQ(CFM_LoadSelect(name.c_str()), 1);
  auto bytes = [&](int n) { return std::string(reinterpret_cast<const char*>(&plc_reg[block + 1]), n); };
  int passes = 0;
  while (bytes(40) != name && passes < 20) {
    pass();
    ++passes;
  }
  EXPECT_EQ(bytes(31), std::string(31, 'N'));
  EXPECT_EQ(plc_reg[block], 0);  // length not yet
  pass();
  EXPECT_EQ(plc_reg[block], 40);
  EXPECT_EQ(reinterpret_cast<const char*>(&plc_reg[block + 1])[40], '\0');

  const std::string longer(600, 'L');
  ASSERT_EQ(CFM_LoadSelect(longer.c_str()), 1);
  pass(40);
  EXPECT_EQ(plc_reg[block], 511);
  pPGM_Cfmgr = nullptr;
  PGM_CfmgrSize = 0;
  EXPECT_EQ(CFM_LoadSelect("X"), 0);
}

TEST_F(Mailbox, SamplingKeepsAOneScanPulseAndIgnoresOversizedBlocks) {
  const uint32_t word = 3100, bit = 1024 + 16 * word;
  SYS_LoadAlarmRcb(bit, 1);
  Dpram_Service();
  SYS_Update();
  plc_reg[word] = 1;
  Dpram_Service();  // the pulse
  plc_reg[word] = 0;
  Dpram_Service();
  SYS_LoadAlarmRcb(bit, 8);  // hand over a whole byte
  SYS_Update();
  EXPECT_EQ(alarmBuf[0] & 1, 1);

  for (auto [bits, sampled] : {std::pair{2049u, false}, std::pair{2048u, true}}) {
    std::memset(dpram.sampled, 0, sizeof dpram.sampled);
    plc_reg[word + 127] = 0xA5A5;
    SYS_LoadAlarmRcb(bit, bits);
    SYS_Update();
    Dpram_Service();
    EXPECT_EQ(dpram.sampled[255] == 0xA5, sampled) << bits;
    SYS_Update();
    EXPECT_EQ(alarmBuf[256], 0);  // never past the sampled bytes
  }
  std::memset(dpram.sampled, 0, sizeof dpram.sampled);
  SYS_Update();
  Cmd_Downloading = 1;
  Dpram_Service();
  Cmd_Downloading = 0;
  EXPECT_EQ(dpram.sampled[255], 0);
}

// An IEC variable of two bytes linked as 32 alarm bits: the bytes after
// its area belong to something else and are never sampled, on the pass that
// hands a sample over or on those that add to a pending one.
std::vector<uint8_t>* g_iecArea;
bool iecYes() { return true; }
uint8_t* iecAddress(PlcRegAddr, uint8_t*) { return g_iecArea->data(); }
uint32_t iecRoom(PlcRegAddr) { return 2; }

TEST_F(Mailbox, AlarmSamplesOfAnIecVariableStopAtItsArea) {
  std::vector<uint8_t> area = {0x01, 0x00, 0xFF, 0xFF};
  g_iecArea = &area;
  PlcReg_SetIecPort({iecYes, iecYes, iecAddress, iecRoom, nullptr, nullptr});
  for (uint32_t bits : {16u, 32u}) {
    SYS_LoadAlarmRcb(0xC0000000u, bits);
    std::memset(dpram.sampled, 0, sizeof dpram.sampled);
    SYS_Update();      // hand the last sample over: the next pass starts one
    Dpram_Service();
    Dpram_Service();   // a pass while the sample is still pending
    EXPECT_EQ(dpram.sampled[0], bits == 16 ? 0x01 : 0x00) << bits;
    EXPECT_EQ(dpram.sampled[2], 0x00) << bits;
    EXPECT_EQ(dpram.sampled[3], 0x00) << bits;
  }
  PlcReg_SetIecPort({});
}

TEST_F(Mailbox, PortProbeSeesTheOverride) {
  for (bool held : {true, false}) {
    if (held) {
      ASSERT_EQ(Talk_Override(ProgrammingPort), 1);
    }
    Dpram_Post(dpram.probe);
    Dpram_Service();
    EXPECT_TRUE(Dpram_Idle(dpram.probe));
    EXPECT_EQ(dpram.probeResult, held ? DPRAM_PROBE_OWNED : DPRAM_PROBE_FREE);
    if (held) Talk_Release(ProgrammingPort);
  }
}

TEST_F(Mailbox, ServicePassAppliesBacklightAndReleasesTheBeeperOnce) {
  saver_state = 2;  // dark
  SysReg(57) = 0x8050;
  SYS_Update();
  EXPECT_EQ(SysReg(57), 80);
  EXPECT_EQ(root_.readText("/sys/class/backlight/mxs-bl/brightness"), "80");
  SysReg(57) = 250;  // a protocol writer may go beyond 100
  SYS_Update();
  EXPECT_EQ(SysReg(57), 100);
  EXPECT_EQ(root_.readText("/sys/class/backlight/mxs-bl/brightness"), "100");

  SysReg(5) = 2;
  SysReg(184) = 1;
  SYS_Update();
  EXPECT_EQ(beep_override, 1);
  SysReg(5) = 0;
  SYS_Update();
  EXPECT_EQ(beep_override, 0);
  TCH_BeepOvrd(1);  // someone else's override stays
  SYS_Update();
  EXPECT_EQ(beep_override, 1);
  TCH_BeepOvrd(0);
}

}  // namespace

// The e-mail area lists a folder into a table of its own: the browser's rows,
// and the entries and folder that deleting the listing walks, stay its own.
TEST_F(Mailbox, EmailListingLeavesTheBrowsersListingAlone) {
  put("/mnt/USB0/KEEP/A.TXT", "a");
  put("/mnt/USB0/KEEP/B.TXT", "b");
  put("/mnt/USB0/MAIL/M.LOG", "m");
  put("/mnt/USB0/MAIL/B.TXT", "other b");
  pass(3);
  CfmDirReq browser{0, "KEEP\\*.*", 0};
  ASSERT_EQ(GetDirectory(0, &browser, 0), 0);
  ASSERT_EQ(browser.count, 2u);

  // The attachment's request, as the e-mail client posts it.
  static char pattern[] = "MAIL\\*.*";
  dpram.email.subOp = DPRAM_SUB_LIST;
  dpram.email.slot = 0;
  dpram.email.word[0] = 0;
  dpram.email.word[1] = reinterpret_cast<uintptr_t>(pattern);
  dpram.email.word[2] = 0;
  pEmailCFCB->result = -2;
  Dpram_Post(dpram.email.toggle);
  for (int i = 0; i < 20 && !Dpram_Idle(dpram.email.toggle); ++i) pass();
  ASSERT_TRUE(Dpram_Idle(dpram.email.toggle));
  ASSERT_EQ(pEmailCFCB->result, 0);

  // The browser's rows are still its folder's.
  ASSERT_EQ(CFM_ListedCount(), 2u);
  EXPECT_STREQ(pEntryTbl[0]->name, "A");
  EXPECT_STREQ(pEntryTbl[1]->name, "B");
  // Deleting the listing removes the browser's folder's files, and only those.
  EXPECT_EQ(CFM_DeleteListed(0), 0);
  EXPECT_FALSE(root_.exists("/mnt/USB0/KEEP/A.TXT"));
  EXPECT_FALSE(root_.exists("/mnt/USB0/KEEP/B.TXT"));
  EXPECT_EQ(root_.readText("/mnt/USB0/MAIL/M.LOG"), "m");
  EXPECT_EQ(root_.readText("/mnt/USB0/MAIL/B.TXT"), "other b");
  // The e-mail's own rows hold its folder.
  ASSERT_EQ(CFM_MailListedCount(), 2u);
  EXPECT_STREQ(CFM_MailEntry(0)->name, "B");
  EXPECT_STREQ(CFM_MailEntry(1)->name, "M");
  EXPECT_EQ(CFM_MailEntry(2), nullptr);
}
