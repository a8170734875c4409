// The real `panel` process with media that others have handled: recipe files
// and register CSV files written by a PC (CR LF line ends, a byte-order mark,
// rows short or long, bad numbers, a folder in the file's place, a name in
// other case), a card changed for another between two looks at the slot, and
// a card pulled from under the data logger and the alarm file (part of a row
// or line left on it) and put back, or replaced by another card.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "support/alarm_pgm.h"
#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/recipes.h"
#include "support/screen_pgm.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint32_t kProd = 3000, kFlour = 3010, kNote = 3020, kLoadStatus = 2100, kSaveStatus = 2101;

uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }
std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// Opcode 368 with a constant product index and its status register.
std::string recipeInsn(int mode, uint32_t status, uint32_t index) {
  return "OP 368; TOK " + std::to_string(mode) + "; DW 1; DW " + std::to_string(wordAddr(status)) + "; DW 0; DW " +
         std::to_string(index);
}

// A CSV instruction (250 read) on channel 0 with an inline name.
std::string csvRead(uint32_t data, uint32_t count, uint32_t status, const std::string& file) {
  std::vector<uint8_t> b(file.begin(), file.end());
  b.push_back(0);
  if (b.size() & 1) b.push_back(0);
  std::string s = "OP 250; TOK 0 1; DW " + std::to_string(wordAddr(data)) + "; TOK 5; DW 0; DW " +
                  std::to_string(count) + "; DW " + std::to_string(wordAddr(status)) + "; DW " +
                  std::to_string(b.size() / 2) + "; TOK";
  for (size_t i = 0; i < b.size(); i += 2) s += " " + std::to_string(b[i] | b[i + 1] << 8);
  return s;
}

class MediaPeersE2E : public ::testing::Test {
 protected:
  void start() {
    root_.mkdirs("/mnt/USB0");
    root_.insertCard();
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty()) << panel_->output();
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
  }
  void downloadAndRun(const std::string& ladder, const std::vector<std::pair<int, std::vector<uint8_t>>>& tables) {
    LadderImage img = Ladder(ladder, true);
    tables::App app;
    ASSERT_EQ(host_->setMode(0), ACK);
    ASSERT_EQ(host_->commLock(1), ACK);
    ASSERT_EQ(host_->download(0, tables::LadderBody(img.tokens, img.features())), ACK);
    ASSERT_EQ(host_->download(5, app.io), ACK);
    ASSERT_EQ(host_->download(6, app.net), ACK);
    for (const auto& [type, body] : tables) ASSERT_EQ(host_->download(type, body), ACK);
    ASSERT_EQ(host_->commLock(0), ACK);
    ASSERT_EQ(host_->setMode(2), ACK);
  }
  void write(uint32_t word, uint16_t v) { ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, le16(v)), ACK); }
  void writeText(uint32_t word, const std::string& text, size_t bytes) {
    std::vector<uint8_t> b(text.begin(), text.end());
    b.resize(bytes, 0);
    ASSERT_EQ(host_->writeRegister(wordAddr(word), static_cast<uint8_t>(bytes * 8), b), ACK);
  }
  uint16_t read(uint32_t word) {
    auto v = host_->readRegister(wordAddr(word), 16);
    return v && v->size() == 2 ? static_cast<uint16_t>((*v)[0] | (*v)[1] << 8) : 0xDEAD;
  }
  uint32_t read32(uint32_t word) {
    auto v = host_->readRegister(wordAddr(word), 32);
    return v && v->size() == 4 ? UTIL_GetDword(v->data()) : 0xDEADBEEF;
  }
  std::string readText(uint32_t word, size_t bytes) {
    auto v = host_->readRegister(wordAddr(word), static_cast<uint8_t>(bytes * 8));
    if (!v) return "<no answer>";
    return std::string(v->begin(), v->end());
  }
  // Runs the rung on bit `bit` of R0 once: off until the instruction is
  // ready (-4), on until it has answered; its status.
  int16_t pulse(int bit, uint32_t status) {
    write(0, 0);
    if (!PanelProcess::waitFor([&] { return static_cast<int16_t>(read(status)) == -4; }, 30)) return -100;
    write(0, static_cast<uint16_t>(1u << bit));
    int16_t s = -4;
    if (!PanelProcess::waitFor([&] { return (s = static_cast<int16_t>(read(status))) != -4 && s != -2 && s != -3; },
                               30))
      return -101;
    return s;
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// ---- Recipe files from a PC ------------------------------------------------------

class RecipePeersE2E : public MediaPeersE2E {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start());
    using namespace recipes;
    // Flour: unsigned, saved; Note: eight characters of text, saved.
    const Body table =
        Table({Recipe{"Mix", "A:\\MIX.CSV", Addr(kProd), false,
                      {{"Flour", SAVED | NUMERIC, UNSIGNED, 5, 0, 16, 99999, 0, Addr(kFlour), ""},
                       {"Note", SAVED | TEXT, 0, 8, 0, 8, 0, 0, Addr(kNote), ""}}}});
    // Rung 1 loads the second product (index 1), rung 2 saves into it.
    const std::string ladder = "LD R0.0; " + recipeInsn(0, kLoadStatus, 1) + "; OUT R11.0\nLD R0.1; " +
                               recipeInsn(1, kSaveStatus, 1) + "; OUT R11.1; END";
    ASSERT_NO_FATAL_FAILURE(downloadAndRun(ladder, {{25, table}}));
  }
  // The Note register's text up to its first zero byte.
  std::string note() {
    std::string t = readText(kNote, 8);
    return t.substr(0, t.find('\0'));
  }
  void put(const std::string& text) {
    ::unlink(root_.host("/mnt/USB0/MIX.CSV").c_str());
    ::rmdir(root_.host("/mnt/USB0/MIX.CSV").c_str());
    ::unlink(root_.host("/mnt/USB0/mix.csv").c_str());
    root_.writeText("/mnt/USB0/MIX.CSV", text);
  }
};

// Each file as a PC may leave it; the load of product 2 answers `status`
// and leaves Flour and Note as given (the values from before when refused).
TEST_F(RecipePeersE2E, LoadsFilesAsAPcWritesThem) {
  struct Case {
    const char* what;
    std::string file;
    int16_t status;
    uint16_t flour;
    std::string note;
  };
  const std::string big(33, '7');
  const Case cases[] = {
      {"CR LF line ends", "Name,Flour,Note\r\nP1,100,n1\r\nP2,200,n2\r\n", 1, 200, "n2"},
      {"a byte-order mark, CR LF, no last line end", "\xEF\xBB\xBFName,Flour,Note\r\nP1,100,n1\r\nP2,250,n3", 1, 250,
       "n3"},
      {"no line end after the last row", "Name,Flour,Note\nP1,100,n1\nP2,260,n4", 1, 260, "n4"},
      {"a short row keeps the missing value's register", "Name,Flour,Note\nP1,1,a\nP2,300\n", 1, 300, "n4"},
      {"a long row ignores the extra values", "Name,Flour,Note\nP1,1,a\nP2,350,n5,extra,9\n", 1, 350, "n5"},
      {"a short CR LF row", "Name,Flour,Note\r\nP1,1,a\r\nP2,360\r\n", 1, 360, "n5"},
      {"letters in a number are dropped", "Name,Flour,Note\nP1,1,a\nP2,4x0y,n6\n", 1, 40, "n6"},
      {"a field over 32 characters changes nothing", "Name,Flour,Note\nP1,1,a\nP2,9," + big + "\n", 10, 40, "n6"},
      {"a value over 32 characters changes nothing", "Name,Flour,Note\nP1,1,a\nP2," + big + ",x\n", 10, 40, "n6"},
      {"a header alone", "Name,Flour,Note\r\n", 8, 40, "n6"},
      {"an empty file", "", 8, 40, "n6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.file);
    EXPECT_EQ(pulse(0, kLoadStatus), c.status);
    EXPECT_EQ(read(kFlour), c.flour);
    EXPECT_EQ(note(), c.note);
  }
  // A name written in other case is the same file on the card.
  ::unlink(root_.host("/mnt/USB0/MIX.CSV").c_str());
  root_.writeText("/mnt/USB0/mix.csv", "Name,Flour,Note\nP1,1,a\nP2,444,lc\n");
  EXPECT_EQ(pulse(0, kLoadStatus), 1);
  EXPECT_EQ(read(kFlour), 444);
  EXPECT_EQ(note(), "lc");
  // A folder in the file's place is not a recipe file.
  ::unlink(root_.host("/mnt/USB0/mix.csv").c_str());
  root_.mkdirs("/mnt/USB0/MIX.CSV");
  const int16_t s = pulse(0, kLoadStatus);
  EXPECT_TRUE(s != 1 && s > 0) << s;
  EXPECT_EQ(read(kFlour), 444);
}

// A save into a file with CR LF line ends keeps them: the rewritten row ends
// as the rows around it do, and every other byte stays.
TEST_F(RecipePeersE2E, SaveKeepsAPcFilesLineEnds) {
  put("\xEF\xBB\xBFName,Flour,Note\r\nP1,100,n1\r\nP2,200,n2\r\nP3,300,n3\r\n");
  write(kFlour, 4321);
  ASSERT_NO_FATAL_FAILURE(writeText(kNote, "a,b", 8));
  ASSERT_EQ(pulse(1, kSaveStatus), 1);
  EXPECT_EQ(root_.readText("/mnt/USB0/MIX.CSV"),
            "\xEF\xBB\xBFName,Flour,Note\r\nP1,100,n1\r\nP2,4321,a b\r\nP3,300,n3\r\n");
  // A short CR LF row gets its missing value and keeps its line end.
  put("Name,Flour,Note\r\nP1,100,n1\r\nP2,200\r\nP3,300,n3\r\n");
  ASSERT_EQ(pulse(1, kSaveStatus), 1);
  EXPECT_EQ(root_.readText("/mnt/USB0/MIX.CSV"), "Name,Flour,Note\r\nP1,100,n1\r\nP2,4321,a b\r\nP3,300,n3\r\n");
  // And the file loads back as saved.
  write(kFlour, 0);
  EXPECT_EQ(pulse(0, kLoadStatus), 1);
  EXPECT_EQ(read(kFlour), 4321);
  EXPECT_EQ(note(), "a b");
}

// ---- Another card in the slot ---------------------------------------------------

// A card changed for another between two looks (the device node made anew,
// never missing): the old card's mount is dropped and the new card mounted,
// as when the slot was seen empty, so its files are not reached through a
// mount of a card that is gone.
TEST_F(MediaPeersE2E, ACardChangedBetweenTwoLooksIsMountedAnew) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto count = [&](const std::string& line, size_t from) {
    std::vector<std::string> log = root_.hostLog();
    size_t n = 0;
    for (size_t i = from; i < log.size(); ++i) n += log[i].rfind(line, 0) == 0;
    return n;
  };
  ASSERT_TRUE(PanelProcess::waitFor([&] { return count("mount /dev/mmcblk0p1 /mnt/USB0", 0) == 1; }, 30));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(127 + 175) == 0; }, 30));
  const size_t before = root_.hostLog().size();
  root_.writeText("/dev/mmcblk0p1.new", "");
  ASSERT_EQ(::rename(root_.host("/dev/mmcblk0p1.new").c_str(), root_.host("/dev/mmcblk0p1").c_str()), 0);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return count("mount /dev/mmcblk0p1 /mnt/USB0", before) == 1; }, 30))
      << "mounted anew";
  const std::vector<std::string> log = root_.hostLog();
  size_t dropped = log.size(), mounted = log.size();
  for (size_t i = log.size(); i-- > before;) {
    if (log[i].rfind("umount2 /mnt/USB0", 0) == 0) dropped = i;
    if (log[i].rfind("mount /dev/mmcblk0p1 /mnt/USB0", 0) == 0) mounted = i;
  }
  EXPECT_LT(dropped, mounted) << "the old mount dropped first";
  EXPECT_TRUE(PanelProcess::waitFor([&] { return read(127 + 175) == 0; }, 30)) << read(127 + 175);
}

// ---- Register CSV files from a PC -----------------------------------------------

// The ladder's CSV read takes the values of a file a PC saved as UTF-8 with
// CR LF line ends: the byte-order mark is not part of the first value.
TEST_F(MediaPeersE2E, ACsvReadTakesAPcFileWithAByteOrderMark) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr uint32_t kData = 2010, kStatus = 2110;
  ASSERT_NO_FATAL_FAILURE(downloadAndRun("LD R0.0; " + csvRead(kData, 4, kStatus, "PC.CSV") + "; OUT R11.0; END", {}));
  root_.writeText("/mnt/USB0/PC.CSV", "\xEF\xBB\xBF" "11,22\r\n33,44\r\n");
  for (uint32_t w = kData; w < kData + 4; ++w) write(w, 999);
  write(0, 1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kStatus) == 0 && read(kStatus + 1) == 4; }, 30))
      << static_cast<int16_t>(read(kStatus)) << " " << read(kStatus + 1);
  EXPECT_EQ(read(kData), 11);
  EXPECT_EQ(read(kData + 1), 22);
  EXPECT_EQ(read(kData + 2), 33);
  EXPECT_EQ(read(kData + 3), 44);
}

// ---- The card pulled from under the data logger ---------------------------------

constexpr uint32_t kEnable = 900, kTrig = 901, kValue = 2000, kText = 2010, kLogStatus = 2050, kGroupStatus = 2052;
constexpr const char* kLogFile = "/mnt/USB0/LOGS/TANK/123110.CSV";

// One group written on a trigger into hourly files: a number and 29 empty
// texts, so that each buffered row shows in the fill (85 rows fit the ring).
std::vector<uint8_t> TriggeredLog() {
  const std::string strings = "TANK\\LOGSLevel";
  Bytes b;
  b.u32(0).u32(0x444C4F47).u32(0).u32(wordAddr(kEnable)).u32(wordAddr(kLogStatus)).u16(0).u16(1);
  b.u32(0).u32(4).u32(wordAddr(kTrig)).u32(wordAddr(kGroupStatus)).u32(0).u32(0).u32(4).u32(5).u32(2).u32(1);
  b.u32(30);
  b.u32(wordAddr(kValue)).u32(4).u32(9).u32(5);
  for (int i = 0; i < 29; ++i) b.u32(wordAddr(kText)).u32(7).u32(9).u32(1);
  b.str(strings);
  std::vector<uint8_t> v = b.vec();
  if (v.size() < 84) v.resize(84, 0);
  UTIL_PutDword(v.data(), static_cast<uint32_t>(v.size()));
  return v;
}

class DataLogPeersE2E : public MediaPeersE2E {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start());
    // The ladder mirrors the trigger into R11.0: once the mirror shows a
    // value, a scan (and its data-log sample) has seen it.
    ASSERT_NO_FATAL_FAILURE(downloadAndRun("LD R" + std::to_string(kTrig) + ".0; OUT R11.0; END",
                                           {{22, TriggeredLog()}}));
    ASSERT_EQ(host_->setMode(0), ACK);
    // The clock (system registers 44-49): 31 Dec 2025, 10:00:00.
    std::vector<uint8_t> rec;
    for (uint16_t w : {uint16_t{0}, uint16_t{0}, uint16_t{10}, uint16_t{31}, uint16_t{12}, uint16_t{2025}})
      rec.insert(rec.end(), {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8)});
    ASSERT_EQ(host_->writeRegister(wordAddr(127 + 44), 96, rec), ACK);
    write(kEnable, 1);
    ASSERT_EQ(host_->setMode(2), ACK);
  }
  // One row of `value`: the trigger rises and falls, each seen by a scan.
  void row(uint16_t value) {
    write(kValue, value);
    write(kTrig, 1);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 1) == 1; }, 30));
    write(kTrig, 0);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return (read(11) & 1) == 0; }, 30));
  }
  // The Level column of every data row of the file.
  std::vector<std::string> levels(const char* file = kLogFile) {
    std::vector<std::string> out;
    const std::string text = root_.readText(file);
    size_t at = text.find("\r\n");
    while (at != std::string::npos && at + 2 < text.size()) {
      const size_t end = text.find("\r\n", at + 2);
      const std::string line = text.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
      size_t c1 = line.find(','), c2 = c1 == std::string::npos ? c1 : line.find(',', c1 + 1);
      size_t c3 = c2 == std::string::npos ? c2 : line.find(',', c2 + 1);
      out.push_back(c3 == std::string::npos ? "<" + line + ">" : line.substr(c2 + 1, c3 - c2 - 1));
      at = end;
    }
    return out;
  }
  uint16_t mediaStatus() { return static_cast<uint16_t>(read32(kLogStatus)); }
  uint16_t fill() { return static_cast<uint16_t>(read32(kGroupStatus) >> 16); }
};

// Rows sampled while the card is out wait in the ring and reach the card
// once, in order, when it is back; the status register shows why they wait.
TEST_F(DataLogPeersE2E, RowsTakenWhileTheCardIsOutReachItOnceWhenItIsBack) {
  ASSERT_NO_FATAL_FAILURE(row(101));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return levels() == std::vector<std::string>{"101"}; }, 30))
      << root_.readText(kLogFile);
  root_.pullCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return mediaStatus() == 2; }, 30)) << mediaStatus();
  ASSERT_NO_FATAL_FAILURE(row(102));
  ASSERT_NO_FATAL_FAILURE(row(103));
  EXPECT_EQ(fill(), 2) << "two of 85 rows wait";
  EXPECT_EQ(mediaStatus(), 2);
  root_.insertCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return levels().size() >= 3 && fill() == 0; }, 30))
      << root_.readText(kLogFile);
  EXPECT_EQ(levels(), (std::vector<std::string>{"101", "102", "103"}));
  EXPECT_EQ(mediaStatus(), 0);
  EXPECT_EQ(static_cast<uint16_t>(read32(kGroupStatus)), 0);
}

// Another card in its place (another application's files, no log folder):
// the waiting row goes to a new file with its header, and nothing of the
// other card's is touched.
TEST_F(DataLogPeersE2E, AnotherCardInItsPlaceGetsANewFileAndKeepsItsOwn) {
  ASSERT_NO_FATAL_FAILURE(row(201));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return levels().size() == 1; }, 30)) << root_.readText(kLogFile);
  root_.pullCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return mediaStatus() == 2; }, 30)) << mediaStatus();
  ASSERT_NO_FATAL_FAILURE(row(202));
  // The other card: its own files, and a file where this one had its folder.
  ASSERT_EQ(std::system(("rm -rf " + root_.host("/mnt/USB0") + "/LOGS").c_str()), 0);
  root_.writeText("/mnt/USB0/LOGS.TXT", "another application");
  root_.writeText("/mnt/USB0/DATA.CSV", "1,2,3\n");
  root_.insertCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return levels().size() == 1 && fill() == 0; }, 30))
      << root_.readText(kLogFile);
  EXPECT_EQ(levels(), std::vector<std::string>{"202"});
  EXPECT_EQ(root_.readText(kLogFile).rfind("Date,Time,Level,L", 0), 0u) << root_.readText(kLogFile);
  EXPECT_EQ(root_.readText("/mnt/USB0/LOGS.TXT"), "another application");
  EXPECT_EQ(root_.readText("/mnt/USB0/DATA.CSV"), "1,2,3\n");
}

// A card pulled in the middle of a row's write keeps part of the row (what
// the device had put on the card): when it is back that part is cut off and
// the row is written whole after the rows before it, never glued to them.
TEST_F(DataLogPeersE2E, PartOfARowLeftByAPullIsCutBeforeTheRowIsWrittenAgain) {
  ASSERT_NO_FATAL_FAILURE(row(301));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return levels().size() == 1; }, 30)) << root_.readText(kLogFile);
  const std::string whole = root_.readText(kLogFile);
  root_.pullCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return mediaStatus() == 2; }, 30)) << mediaStatus();
  ASSERT_NO_FATAL_FAILURE(row(302));
  root_.writeText(kLogFile, whole + "12/31/2025,10:00:0");
  root_.insertCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return root_.readText(kLogFile).size() > whole.size() + 18 && fill() == 0; },
                                    30))
      << root_.readText(kLogFile);
  const std::string text = root_.readText(kLogFile);
  EXPECT_EQ(text.substr(0, whole.size()), whole);
  EXPECT_EQ(levels(), (std::vector<std::string>{"301", "302"})) << text;
  EXPECT_EQ(text.find("12/31/2025", whole.size()), whole.size()) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

// A safe removal asked while the logger works through waiting rows holds its
// next request (a write or a close among them) in the mailbox; the card is
// pulled and put back and the removal ended. The held request is answered,
// not carried out on the file opened on the card that went, and every row
// reaches the card once, in order.
TEST_F(DataLogPeersE2E, ARequestHeldThroughASafeRemovalWritesNoRowTwice) {
  constexpr uint32_t kRemove = 127 + 174, kMedia = 127 + 175;
  ASSERT_NO_FATAL_FAILURE(row(1));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return levels().size() == 1; }, 30)) << root_.readText(kLogFile);
  std::vector<std::string> expect{"1"};
  uint16_t next = 2;
  for (int cycle = 0; cycle < 12; ++cycle) {
    SCOPED_TRACE(cycle);
    root_.pullCard();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return mediaStatus() == 2; }, 30)) << mediaStatus();
    for (int i = 0; i < 15; ++i, ++next) {
      ASSERT_NO_FATAL_FAILURE(row(next));
      expect.push_back(std::to_string(next));
    }
    const size_t before = levels().size();
    root_.insertCard();
    // The writer is on the waiting rows: the removal stops it between two requests.
    ASSERT_TRUE(PanelProcess::waitFor([&] { return levels().size() > before; }, 30));
    write(kRemove, 1);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kRemove) == 3; }, 30)) << read(kRemove);
    root_.pullCard();
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kMedia) == 2; }, 30)) << read(kMedia);
    root_.insertCard();
    write(kRemove, 0);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return fill() == 0 && levels().size() >= expect.size(); }, 30))
        << fill() << " " << levels().size();
  }
  EXPECT_EQ(levels(), expect);
}

// ---- The card pulled from under the alarm file --------------------------------

constexpr uint32_t kAlarmTrigger = 1000, kAlarmStatus = 1500;

class AlarmFilePeersE2E : public MediaPeersE2E {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start());
    // The ladder copies R0.0 into the first trigger bit.
    const LadderImage img = Ladder("LD R0.0; OUT R" + std::to_string(kAlarmTrigger) + ".0; END", true);
    screens::AlarmSection s;
    s.alarms = {{1, "Pump overload"}};
    s.trigger = static_cast<uint16_t>(wordAddr(kAlarmTrigger));
    s.optionWord = 0x0001;
    s.dateCode = 3;
    s.timeCode = 2;
    s.fileStatus = wordAddr(kAlarmStatus);
    s.basePath = "\\ALARMS\\ALM.CSV";
    screens::Program program;
    program.pages = {screens::Page{}};
    program.alarms = screens::BuildAlarms(s);
    tables::App app;
    ASSERT_EQ(host_->setMode(0), ACK);
    ASSERT_NO_FATAL_FAILURE(DownloadTablesAndRun(*host_, {{0, tables::LadderBody(img.tokens, img.features() | 0x04)},
                                                          {5, app.io},
                                                          {6, app.net},
                                                          {7, screens::Build(program)},
                                                          {8, screens::AlarmStrings(s).body}}));
  }
  std::string alarmFile() const { return root_.readText("/mnt/USB0/ALARMS/ALM.CSV"); }
};

// An alarm raised while the card is out: the file's status register shows
// the card's code (2, not present) for as long as it is out, never "medium
// full" or a file step's failure; with the card back the line is written.
TEST_F(AlarmFilePeersE2E, AnAlarmWhileTheCardIsOutWaitsWithTheCardsCode) {
  root_.pullCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(127 + 175) == 2; }, 30)) << read(127 + 175);
  write(0, 1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kAlarmStatus) == 2; }, 30)) << read(kAlarmStatus);
  // Through later passes it keeps saying why the line waits.
  std::vector<uint16_t> seen;
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(panel_->registers().empty());
    seen.push_back(read(kAlarmStatus));
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 2), 20) << ::testing::PrintToString(seen);
  EXPECT_FALSE(root_.exists("/mnt/USB0/ALARMS/ALM.CSV"));
  root_.insertCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return alarmFile().find(",ALM,01,Pump overload\r") != std::string::npos; },
                                    30))
      << alarmFile();
  EXPECT_EQ(alarmFile().rfind("Date,Time,Event,Group,Alarm Name\r", 0), 0u) << alarmFile();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kAlarmStatus) == 0; }, 30)) << read(kAlarmStatus);
}
// Part of a line that a card pulled in the middle of a write kept is cut off
// when the card is back, so the next event's line stands on its own.
TEST_F(AlarmFilePeersE2E, PartOfALineLeftByAPullIsCutBeforeTheNextLine) {
  write(0, 1);
  ASSERT_TRUE(PanelProcess::waitFor([&] { return alarmFile().find(",ALM,01,Pump overload\r") != std::string::npos; },
                                    30))
      << alarmFile();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kAlarmStatus) == 0; }, 30)) << read(kAlarmStatus);
  const std::string whole = alarmFile();
  root_.pullCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(127 + 175) == 2; }, 30)) << read(127 + 175);
  root_.writeText("/mnt/USB0/ALARMS/ALM.CSV", whole + "12/31/2025,10:0");
  write(0, 0);  // the alarm returns
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kAlarmStatus) == 2; }, 30)) << read(kAlarmStatus);
  root_.insertCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return alarmFile().find(",RTN,01,Pump overload\r") != std::string::npos; },
                                    30))
      << alarmFile();
  const std::string text = alarmFile();
  EXPECT_EQ(text.substr(0, whole.size()), whole);
  EXPECT_TRUE(std::regex_match(text.substr(whole.size()),
                                std::regex("[0-9]{2}/[0-9]{2}/[0-9]{4},[0-9]{2}:[0-9]{2}:[0-9]{2},RTN,01,Pump overload\r")))
      << text.substr(whole.size());
}

}  // namespace
