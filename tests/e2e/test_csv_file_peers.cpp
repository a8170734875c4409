// Register blocks as CSV files with files that misbehave, from the real
// `panel` process: numbers beyond their register, texts longer or shorter
// than their block, bit blocks, line counts, every format written and read
// back, writes that cannot be made, writers that queue on one channel,
// requests whose instruction went away (or whose program was replaced)
// before the card answered, item reads and writes, the stick's channel and
// rename at its edges.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/devroot.h"
#include "support/ladder_asm.h"
#include "support/panel_process.h"
#include "support/proto_client.h"
#include "support/tables.h"
#include "support/tool_host.h"

namespace {

constexpr uint8_t ACK = pclient::ACK;
constexpr uint32_t SR = 127;  // word of system register 0
constexpr uint32_t kRemoval = SR + 174, kMediaStatus = SR + 175;

uint32_t wordAddr(uint32_t word) { return 1024 + 16 * word; }
std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

std::string packed(const std::string& text) {
  std::vector<uint8_t> b(text.begin(), text.end());
  b.push_back(0);
  if (b.size() & 1) b.push_back(0);
  std::string s;
  for (size_t i = 0; i < b.size(); i += 2) s += " " + std::to_string(b[i] | b[i + 1] << 8);
  return s;
}

// A CSV instruction (250 read, 251 write) on `channel` with an inline name:
// data type, start row (read) or values per line (write), value count.
std::string csv(int op, int options, uint32_t data, uint32_t type, uint32_t row, uint32_t count, uint32_t status,
                const std::string& file, int channel = 0) {
  const std::string name = packed(file);
  const size_t words = (file.size() + 2) / 2;
  return "OP " + std::to_string(op) + "; TOK " + std::to_string(channel) + " " + std::to_string(1 | options << 8) +
         "; DW " + std::to_string(wordAddr(data)) + "; TOK " + std::to_string(type) + "; DW " + std::to_string(row) +
         "; DW " + std::to_string(count) + "; DW " + std::to_string(wordAddr(status)) + "; DW " +
         std::to_string(words) + "; TOK" + name;
}

// The same with its name in a string register at word `name` (its length
// in the first word's high byte, the text from the next word).
std::string csvNamed(int op, int options, uint32_t data, uint32_t type, uint32_t row, uint32_t count,
                     uint32_t status, uint32_t name) {
  return "OP " + std::to_string(op) + "; TOK 0 " + std::to_string(1 | options << 8) + "; DW " +
         std::to_string(wordAddr(data)) + "; TOK " + std::to_string(type) + "; DW " + std::to_string(row) + "; DW " +
         std::to_string(count) + "; DW " + std::to_string(wordAddr(status)) + "; DW 0; DW " +
         std::to_string(wordAddr(name));
}

// The item form of the CSV write (248, 77) on channel 0, with a header:
// one item `name` (its comma included) of `count` values of `type`; the
// file name inline behind the item's name.
std::string itemsWrite(uint32_t data, uint32_t status, const std::string& item, uint32_t type, uint32_t count,
                       uint32_t bytes, const std::string& file) {
  const std::string itemText = packed(item), fileText = packed(file);
  const uint32_t itemOffset = 48, fileOffset = itemOffset + 2 * static_cast<uint32_t>((item.size() + 2) / 2);
  const uint32_t length = fileOffset + 2 * static_cast<uint32_t>((file.size() + 2) / 2);
  return "OP 248; TOK 77 0 0 0 1 2 1; DW " + std::to_string(wordAddr(data)) + "; DW " +
         std::to_string(wordAddr(status)) + "; DW 1; DW " + std::to_string((file.size() + 2) / 2) + "; DW " +
         std::to_string(fileOffset) + "; TOK " + std::to_string(length) + " " + std::to_string(bytes) + "; DW " +
         std::to_string(itemOffset) + "; TOK " + std::to_string(item.size() | type << 8) + " " +
         std::to_string(count) + "; TOK" + itemText + "; TOK" + fileText;
}

// The item form of the CSV read (248, origin 76) on channel 0: one item
// of `count` values of `type`, the record index two words after the status,
// records counted from 1; the file name inline behind the item table.
std::string itemsRead(uint32_t data, uint32_t status, uint32_t resetBit, uint32_t type, uint32_t count,
                      uint32_t bytes, const std::string& file) {
  const std::string fileText = packed(file);
  const uint32_t fileOffset = 48, length = fileOffset + 2 * static_cast<uint32_t>((file.size() + 2) / 2);
  return "OP 248; TOK 76 0 0 0 1; DW " + std::to_string(wordAddr(data)) + "; DW " + std::to_string(wordAddr(status)) +
         "; DW " + std::to_string(resetBit) + "; DW 1; DW " + std::to_string((file.size() + 2) / 2) + "; DW " +
         std::to_string(fileOffset) + "; TOK " + std::to_string(length) + " " + std::to_string(bytes) +
         "; TOK 1 0; TOK " + std::to_string(type << 8) + " " + std::to_string(count) + "; TOK" + fileText;
}

class CsvFilePeersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.mkdirs("/mnt/USB0");
    root_.insertCard();
    panel_ = std::make_unique<PanelProcess>(root_);
    ASSERT_FALSE(panel_->registers().empty());
    ASSERT_EQ(ConnectPort(root_.host("/sim/ttySP0"), &link_, &host_), "");
  }
  void download(const std::string& ladder) {
    LadderImage img = Ladder(ladder, true);
    tables::App app;
    ASSERT_EQ(host_->setMode(0), ACK);
    ASSERT_EQ(host_->commLock(1), ACK);
    ASSERT_EQ(host_->download(0, tables::LadderBody(img.tokens, img.features())), ACK);
    ASSERT_EQ(host_->download(5, app.io), ACK);
    ASSERT_EQ(host_->download(6, app.net), ACK);
    ASSERT_EQ(host_->commLock(0), ACK);
  }
  void downloadAndRun(const std::string& ladder) {
    ASSERT_NO_FATAL_FAILURE(download(ladder));
    ASSERT_EQ(host_->setMode(2), ACK);
  }
  void write(uint32_t word, uint16_t v) { ASSERT_EQ(host_->writeRegister(wordAddr(word), 16, le16(v)), ACK); }
  // Bytes from `word` on, 16 at a time (a request moves at most 255 bits).
  void writeBytes(uint32_t word, const std::string& bytes) {
    std::vector<uint8_t> b(bytes.begin(), bytes.end());
    if (b.size() & 1) b.push_back(0);
    for (size_t at = 0; at < b.size(); at += 16) {
      const std::vector<uint8_t> part(b.begin() + static_cast<long>(at),
                                      b.begin() + static_cast<long>(std::min(b.size(), at + 16)));
      ASSERT_EQ(host_->writeRegister(wordAddr(word + static_cast<uint32_t>(at / 2)),
                                     static_cast<uint8_t>(8 * part.size()), part),
                ACK);
    }
  }
  uint16_t read(uint32_t word) {
    auto v = host_->readRegister(wordAddr(word), 16);
    return v && v->size() == 2 ? static_cast<uint16_t>((*v)[0] | (*v)[1] << 8) : 0xDEAD;
  }
  uint32_t read32(uint32_t word) { return read(word) | static_cast<uint32_t>(read(word + 1)) << 16; }
  std::string readBytes(uint32_t word, size_t bytes) {
    std::string out;
    for (size_t at = 0; at < bytes; at += 16) {
      const size_t n = std::min(bytes - at, size_t{16});
      auto v = host_->readRegister(wordAddr(word + static_cast<uint32_t>(at / 2)), static_cast<uint8_t>(8 * n));
      if (!v) return "<no answer>";
      out.append(v->begin(), v->end());
    }
    return out;
  }
  // Waits until the status pair at `status` shows `value` (and `count`, when given).
  ::testing::AssertionResult settles(uint32_t status, int16_t value, int count = -1) {
    if (PanelProcess::waitFor([&] {
          return read(status) == static_cast<uint16_t>(value) && (count < 0 || read(status + 1) == count);
        }, 30))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << static_cast<int16_t>(read(status)) << " count "
                                         << read(status + 1) << ", waited for " << value << " " << count;
  }
  // Safe removal asked and reached: the media manager holds every request.
  void holdMedia() {
    write(kRemoval, 1);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kMediaStatus) == 6; }, 30)) << read(kMediaStatus);
  }
  void releaseMedia() {
    write(kRemoval, 0);
    ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kMediaStatus) == 0; }, 30)) << read(kMediaStatus);
  }

  DevRoot root_;
  std::unique_ptr<PanelProcess> panel_;
  std::unique_ptr<pclient::Transport> link_;
  std::unique_ptr<pclient::Client> host_;
};

// Numbers beyond their register are read as the controller's 32-bit
// conversions read them on every build: beyond 32 bits they saturate, and a
// 16-bit register takes the low half of that; garbage after digits ends the
// number, and a field without digits is 0.
TEST_F(CsvFilePeersE2E, NumbersBeyondTheirRegisterReadAsOnTheController) {
  struct Case {
    uint32_t type;
    const char* text;
    std::vector<uint32_t> values;  // 16-bit types: the words
  } cases[] = {
      {3, "3000000000,-3000000000,-2147483648,12abc,,x7\r\n",
       {0x7FFFFFFFu, 0x80000000u, 0x80000000u, 12, 0, 0}},
      {7, "5000000000,-1,4294967295,-5000000000,+7,-x\n", {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 7, 0}},
      {5, "70000,-32769,3000000000,-3000000000,12abc,-\r\n", {4464, 0x7FFF, 0xFFFF, 0, 12, 0}},
      {8, "70000,-1,5000000000,65535,0x10,9\r\n", {4464, 0xFFFF, 0xFFFF, 0xFFFF, 0, 9}},
  };
  std::string ladder;
  for (size_t k = 0; k < std::size(cases); ++k)
    ladder += "LD R0." + std::to_string(k) + "; " +
              csv(250, 0, 2000 + 20 * static_cast<uint32_t>(k), cases[k].type, 0, 6, 2100 + 2 * static_cast<uint32_t>(k),
                  "N" + std::to_string(k) + ".CSV") +
              "\n";
  ASSERT_NO_FATAL_FAILURE(downloadAndRun(ladder + "END"));
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].text);
    root_.writeText("/mnt/USB0/N" + std::to_string(k) + ".CSV", cases[k].text);
    const uint32_t data = 2000 + 20 * static_cast<uint32_t>(k), status = 2100 + 2 * static_cast<uint32_t>(k);
    write(0, static_cast<uint16_t>(1u << k));
    ASSERT_TRUE(settles(status, 0, 6));
    const bool wide = cases[k].type == 3 || cases[k].type == 7;
    for (size_t i = 0; i < cases[k].values.size(); ++i)
      EXPECT_EQ(wide ? read32(data + 2 * static_cast<uint32_t>(i)) : read(data + static_cast<uint32_t>(i)),
                cases[k].values[i])
          << "value " << i;
  }
}

// A text read gives its block the text and its terminator, never a tail of
// the text the block held before, and never more than the block: quotes
// keep commas in the field and are dropped; a field longer than the block
// is cut at the block's end; a file without any field answers -1.
TEST_F(CsvFilePeersE2E, ATextReadEndsAtItsTerminatorAndStaysInItsBlock) {
  constexpr uint32_t kText = 2200, kStatus = 2300;
  ASSERT_NO_FATAL_FAILURE(downloadAndRun("LD R0.0; " + csv(250, 0, kText, 0, 0, 10, kStatus, "T.CSV") + "; END"));
  const std::string before = "ABCDEFGHIJKLMNOPQRST";
  struct Case {
    const char* file;
    int16_t status;
    uint16_t count;
    std::string block;  // the 20 bytes from kText afterwards
  } cases[] = {
      {"\"x,\"\"y\"\"\",next\r\n", 0, 3, std::string("x,y\0EFGHIJKLMNOPQRST", 20)},
      {"  short", -1, 0, before},  // no terminator: nothing read
      {"\xEF\xBB\xBF" "0123456789abcdefghij\n", 0, 10, "0123456789KLMNOPQRST"},
      {"", -1, 0, before},
      {"\r\n\r\nlate,\r\n", 0, 4, std::string("late\0FGHIJKLMNOPQRST", 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    root_.writeText("/mnt/USB0/T.CSV", c.file);
    ASSERT_NO_FATAL_FAILURE(writeBytes(kText, before));
    write(0, 1);
    ASSERT_TRUE(settles(kStatus, c.status, c.count));
    EXPECT_EQ(readBytes(kText, 20), c.block);
    write(0, 0);
    ASSERT_TRUE(settles(kStatus, -4));
  }
}

// A bit block read changes the bits it read and nothing else: the rest of
// the last word and the registers after it keep their values, also when the
// file ends early.
TEST_F(CsvFilePeersE2E, ABitReadChangesOnlyTheBitsItRead) {
  constexpr uint32_t kBits = 2400, kStatus = 2450;
  ASSERT_NO_FATAL_FAILURE(downloadAndRun("LD R0.0; " + csv(250, 0, kBits, 2, 0, 20, kStatus, "B.CSV") + "; END"));
  struct Case {
    const char* file;
    int16_t status;
    uint16_t count;
    std::vector<uint16_t> words;  // kBits onwards
  } cases[] = {
      {"1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,\r\n1,1,0,1\r\n", 0, 20, {0x8001, 0xAAAB, 0xAAAA, 0xAAAA}},
      {"0,1,1", -1, 2, {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA}},  // the third is not terminated
      {"1,1,1,1,1,1,1,1,1,x\n", -1, 10, {0xA9FF, 0xAAAA, 0xAAAA, 0xAAAA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    root_.writeText("/mnt/USB0/B.CSV", c.file);
    for (uint32_t w = 0; w < 12; ++w) write(kBits + w, 0xAAAA);
    write(0, 1);
    ASSERT_TRUE(settles(kStatus, c.status, c.count));
    for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(read(kBits + static_cast<uint32_t>(i)), c.words[i]) << i;
    for (uint32_t w = 4; w < 12; ++w) EXPECT_EQ(read(kBits + w), 0xAAAA) << w;
    write(0, 0);
    ASSERT_TRUE(settles(kStatus, -4));
  }
}

// Two writers of one file on one channel: the second shows -3 while the
// first holds the channel and writes once it is free, after the first's
// line; the file reads back as written, through the CSV read.
TEST_F(CsvFilePeersE2E, WritersOfOneFileQueueOnTheirChannelAndWriteInOrder) {
  constexpr uint32_t kFirst = 2500, kSecond = 2510, kBack = 2520;
  const std::string ladder = "LD R0.0; " + csv(251, 0x12, kFirst, 5, 0, 3, 2600, "Q\\SAME.CSV") + "\n" +
                             "LD R0.1; " + csv(251, 0x12, kSecond, 8, 0, 2, 2602, "Q\\SAME.CSV") + "\n" +
                             "LD R0.2; " + csv(250, 0, kBack, 5, 0, 5, 2604, "Q\\SAME.CSV") + "; END";
  ASSERT_NO_FATAL_FAILURE(downloadAndRun(ladder));
  write(kFirst, static_cast<uint16_t>(-32768));
  write(kFirst + 1, 0);
  write(kFirst + 2, 32767);
  write(kSecond, 65535);
  write(kSecond + 1, 1);
  write(0, 3);
  ASSERT_TRUE(settles(2600, 0, 3));
  EXPECT_EQ(static_cast<int16_t>(read(2602)), -3);
  EXPECT_EQ(root_.readText("/mnt/USB0/Q/SAME.CSV"), "-32768,0,32767\r\n");
  write(0, 2);
  ASSERT_TRUE(settles(2602, 0, 2));
  EXPECT_EQ(root_.readText("/mnt/USB0/Q/SAME.CSV"), "-32768,0,32767\r\n65535,1\r\n");
  write(0, 4);
  ASSERT_TRUE(settles(2604, 0, 5));
  const std::vector<uint16_t> back{0x8000, 0, 32767, 0xFFFF, 1};
  for (uint32_t i = 0; i < back.size(); ++i) EXPECT_EQ(read(kBack + i), back[i]) << i;
}

// A read whose instruction lost its power while the card held it (a safe
// removal) answers no instruction: its values reach no register, and the
// instruction powered again reads the file as it is then.
TEST_F(CsvFilePeersE2E, AReadWhoseInstructionWentAwayAnswersNoOne) {
  constexpr uint32_t kData = 2700, kStatus = 2710;
  ASSERT_NO_FATAL_FAILURE(downloadAndRun("LD R0.0; " + csv(250, 0, kData, 5, 0, 2, kStatus, "GONE.CSV") + "; END"));
  root_.writeText("/mnt/USB0/GONE.CSV", "1,2\r\n");
  write(kData, 999);
  write(kData + 1, 999);
  ASSERT_NO_FATAL_FAILURE(holdMedia());
  write(0, 1);
  ASSERT_TRUE(settles(kStatus, -2));
  write(0, 0);
  ASSERT_TRUE(settles(kStatus, -4));
  ASSERT_NO_FATAL_FAILURE(releaseMedia());
  root_.writeText("/mnt/USB0/GONE.CSV", "3,4\r\n");
  EXPECT_EQ(read(kData), 999);
  write(0, 1);
  ASSERT_TRUE(settles(kStatus, 0, 2));
  EXPECT_EQ(read(kData), 3);
  EXPECT_EQ(read(kData + 1), 4);
}

// An item write held by a safe removal while another program is downloaded
// over its own is written as it was posted: its header and values (the
// item form ends its block with a comma), not what the new program holds
// where its item table was.
TEST_F(CsvFilePeersE2E, AnItemWriteHeldOverADownloadWritesWhatItPosted) {
  constexpr uint32_t kData = 2800, kStatus = 2810;
  ASSERT_NO_FATAL_FAILURE(
      downloadAndRun("LD R0.0; " + itemsWrite(kData, kStatus, "LEVEL,", 5, 2, 4, "ITEMS.CSV") + "; END"));
  write(kData, 11);
  write(kData + 1, static_cast<uint16_t>(-22));
  ASSERT_NO_FATAL_FAILURE(holdMedia());
  write(0, 1);
  ASSERT_TRUE(settles(kStatus, -2));
  // The same instruction's place now holds another item of another type.
  ASSERT_NO_FATAL_FAILURE(download("LD R0.1; " + itemsWrite(kData, kStatus, "OTHER,", 9, 1, 8, "ITEMS.CSV") + "; END"));
  ASSERT_NO_FATAL_FAILURE(releaseMedia());
  ASSERT_TRUE(PanelProcess::waitFor([&] { return root_.exists("/mnt/USB0/ITEMS.CSV"); }, 30));
  ASSERT_TRUE(PanelProcess::waitFor([&] { return !root_.readText("/mnt/USB0/ITEMS.CSV").empty(); }, 30));
  EXPECT_EQ(root_.readText("/mnt/USB0/ITEMS.CSV"), "LEVEL[0],LEVEL[1]\r\n11,-22,");
}

// Every format written and read back: the file holds each value's text, and
// the read gives the registers the values that were written.
TEST_F(CsvFilePeersE2E, EveryFormatReadsBackWhatItWrote) {
  struct Case {
    uint32_t type, count;
    std::vector<uint16_t> words;
    const char* text;
  } cases[] = {
      {0, 4, {0x2C61, 0x0062}, "\"a,b\"\r\n"},
      {1, 1, {0x8001}, "1000000000000001\r\n"},
      {2, 5, {0x000D}, "1,0,1,1,0\r\n"},
      {3, 2, {0xFFFB, 0xFFFF, 0xFFFF, 0x7FFF}, "-5,2147483647\r\n"},
      {4, 2, {0xBEEF, 0x000A}, "BEEF,A\r\n"},
      {5, 2, {0x8000, 7}, "-32768,7\r\n"},
      {6, 2, {0x0000, 0x3FC0, 0x0000, 0xBE80}, "1.5,-0.25\r\n"},
      {7, 1, {0xFFFF, 0xFFFF}, "4294967295\r\n"},
      {8, 2, {0xFFFF, 0}, "65535,0\r\n"},
      {9, 1, {0, 0, 0, 0xC002}, "-2.25\r\n"},
  };
  std::string ladder;
  for (uint32_t k = 0; k < std::size(cases); ++k) {
    const std::string file = "RT\\F" + std::to_string(k) + ".CSV";
    ladder += "LD R0." + std::to_string(k) + "; " +
              csv(251, 0x13, 3000 + 20 * k, cases[k].type, 0, cases[k].count, 3400 + 4 * k, file) + "; OUT R2." +
              std::to_string(k) + "\n";
    ladder += "LD R1." + std::to_string(k) + "; " +
              csv(250, 0, 3010 + 20 * k, cases[k].type, 0, cases[k].count, 3402 + 4 * k, file) + "; OUT R3." +
              std::to_string(k) + "\n";
  }
  ASSERT_NO_FATAL_FAILURE(downloadAndRun(ladder + "END"));
  for (uint32_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.text);
    for (uint32_t i = 0; i < c.words.size(); ++i) {
      write(3000 + 20 * k + i, c.words[i]);
      write(3010 + 20 * k + i, 0);
    }
    write(0, static_cast<uint16_t>(1u << k));
    ASSERT_TRUE(settles(3400 + 4 * k, 0, c.type == 0 ? 3 : static_cast<int>(c.count)));
    EXPECT_EQ(root_.readText("/mnt/USB0/RT/F" + std::to_string(k) + ".CSV"), c.text);
    write(0, 0);
    write(1, static_cast<uint16_t>(1u << k));
    ASSERT_TRUE(settles(3402 + 4 * k, 0, c.type == 0 ? 3 : static_cast<int>(c.count)));
    for (uint32_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(read(3010 + 20 * k + i), c.words[i]) << i;
    write(1, 0);
  }
}

// Writes that cannot be made say why, and leave the card as it was: a
// folder in the file's place, a new file that exists, an append to a
// missing file, names that climb out of the card, name another drive, are
// too long or empty, and a card that is not in.
TEST_F(CsvFilePeersE2E, WritesThatCannotBeMadeSayWhy) {
  constexpr uint32_t kData = 3500, kName = 3700;
  std::string ladder;
  for (uint32_t mode = 0; mode < 3; ++mode)
    ladder += "LD R0." + std::to_string(mode) + "; " + csvNamed(251, 0x10 | static_cast<int>(mode), kData, 5, 0, 2,
                                                                3600 + 2 * mode, kName) + "\n";
  ASSERT_NO_FATAL_FAILURE(downloadAndRun(ladder + "END"));
  write(kData, 1);
  write(kData + 1, 2);
  root_.mkdirs("/mnt/USB0/DIR.CSV");
  root_.writeText("/mnt/USB0/EXIST.CSV", "old\r\n");
  struct Case {
    uint32_t mode;
    std::string name;
    int16_t status;
    bool cardOut;
  } cases[] = {
      {2, "DIR.CSV", 92, false},
      {0, "EXIST.CSV", 81, false},
      {1, "MISSING.CSV", 66, false},
      // The file layer refuses a path that climbs out of its drive as it
      // refuses a missing folder; a drive other than A:, B:, Z: is absent.
      {2, "..\\UP.CSV", 66, false},
      {2, "SUB\\..\\..\\UP.CSV", 66, false},
      {2, "C:\\X.CSV", 2, false},
      {2, std::string(230, 'L') + ".CSV", 86, false},
      {2, "", 86, false},
      {2, "OUT.CSV", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cardOut) root_.pullCard();
    std::string reg(2, '\0');
    reg[1] = static_cast<char>(c.name.size());
    ASSERT_NO_FATAL_FAILURE(writeBytes(kName, reg + c.name + std::string(2, '\0')));
    write(0, static_cast<uint16_t>(1u << c.mode));
    const uint32_t status = 3600 + 2 * c.mode;
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      const int16_t v = static_cast<int16_t>(read(status));
      return v != -2 && v != -4;
    }, 30));
    EXPECT_EQ(static_cast<int16_t>(read(status)), c.status);
    EXPECT_EQ(read(status + 1), 0);
    write(0, 0);
    ASSERT_TRUE(settles(3600 + 2 * c.mode, -4));
  }
  EXPECT_EQ(root_.readText("/mnt/USB0/EXIST.CSV"), "old\r\n");
  struct stat st;
  EXPECT_TRUE(::stat(root_.host("/mnt/USB0/DIR.CSV").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  for (const char* gone : {"/mnt/USB0/MISSING.CSV", "/mnt/UP.CSV", "/mnt/USB0/OUT.CSV", "/mnt/USB0/X.CSV"})
    EXPECT_FALSE(root_.exists(gone)) << gone;
}

// A line count takes the line feeds: a last line without one is not
// counted, nor is a byte-order mark; a file of 0 bytes holds no line.
TEST_F(CsvFilePeersE2E, ALineCountTakesTheLineFeeds) {
  constexpr uint32_t kCount = 3800;
  ASSERT_NO_FATAL_FAILURE(
      downloadAndRun("LD R0.0; " + csv(250, 0, kCount, 3, 0xFFFFFFFFu, 1, 3900, "L.CSV") + "; OUT R2.0; END"));
  struct Count {
    const char* file;
    uint32_t lines;
  } counts[] = {{"", 0}, {"a,b\r\nc", 1}, {"\xEF\xBB\xBF", 0}, {"\n\r\n\n", 3}, {"1\n2\n", 2}};
  for (const Count& c : counts) {
    SCOPED_TRACE(c.file);
    root_.writeText("/mnt/USB0/L.CSV", c.file);
    write(kCount, 0xEEEE);
    write(kCount + 1, 0xEEEE);
    write(0, 1);
    ASSERT_TRUE(settles(3900, 0, 1));
    EXPECT_EQ(read32(kCount), c.lines);
    write(0, 0);
    ASSERT_TRUE(settles(3900, -4));
  }
}

// A column read from the ladder takes one value from each line it names,
// the column's field on that line, into a block as long as the values it
// can deliver (the most values, 0 for 600, or the lines between the first
// and the last when they are fewer): every line from the first to the last
// when they are fewer than the most, else the most values spread over them;
// one line gives one value. The registers after the values keep theirs.
TEST_F(CsvFilePeersE2E, AColumnReadTakesItsValuesFromTheLinesItNames) {
  constexpr uint32_t kData = 4100, kStatus = 4200;
  struct Case {
    uint32_t type, first, last, most, column, count;
    std::vector<uint16_t> words;  // the block's registers afterwards, then 0xEEEE
  } cases[] = {
      {8, 0, 9, 0, 1, 10, {0, 3, 6, 9, 12, 15, 18, 21, 24, 27}},
      {8, 2, 11, 4, 0, 4, {2, 5, 8, 11}},
      {8, 5, 5, 0, 1, 1, {15}},
      {8, 3, 5, 7, 0, 3, {3, 4, 5}},
      {2, 0, 5, 0, 1, 6, {0xEEFE}},  // bits 0, 1, 1, 1, 1, 1 into the low byte's six bits
  };
  std::string ladder;
  for (uint32_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    ladder += "LD R0." + std::to_string(k) + "; " +
              csv(250, 0, kData + 20 * k, c.type, 0x80000000u | c.last << 16 | c.first, c.most << 16 | c.column,
                  kStatus + 2 * k, "COL.CSV") +
              "\n";
  }
  ASSERT_NO_FATAL_FAILURE(downloadAndRun(ladder + "END"));
  std::string file;
  for (int line = 0; line < 20; ++line) file += std::to_string(line) + "," + std::to_string(3 * line) + "\r\n";
  root_.writeText("/mnt/USB0/COL.CSV", file);
  for (uint32_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE("type " + std::to_string(c.type) + ", lines " + std::to_string(c.first) + " to " +
                 std::to_string(c.last) + ", most " + std::to_string(c.most));
    const uint32_t data = kData + 20 * k, status = kStatus + 2 * k;
    for (uint32_t w = 0; w < 20; ++w) write(data + w, 0xEEEE);
    write(0, static_cast<uint16_t>(1u << k));
    ASSERT_TRUE(settles(status, 0, static_cast<int>(c.count)));
    for (uint32_t i = 0; i < 20; ++i)
      EXPECT_EQ(read(data + i), i < c.words.size() ? c.words[i] : 0xEEEE) << "register " << i;
    write(0, 0);
    ASSERT_TRUE(settles(status, -4));
  }
}

// The internal flash tells names apart by case: a CSV file written there
// takes the name the program gave it, so that the program's reads, appends
// and overwrites by that name reach it (an overwrite left the file by that
// name as it was beside a new upper-case one, and a read of a file the
// program had written answered 66).
TEST_F(CsvFilePeersE2E, TheInternalFlashKeepsTheNameAProgramWrites) {
  constexpr uint32_t kOut = 4300, kIn = 4310, kStatus = 4320;
  const std::string name = "Z:\\zdata\\log.csv";
  ASSERT_NO_FATAL_FAILURE(downloadAndRun("LD R0.0; " + csv(251, 0x12, kOut, 8, 0, 3, kStatus, name) + "\n" +
                                         "LD R0.1; " + csv(251, 0x13, kOut, 8, 0, 3, kStatus + 2, name) + "\n" +
                                         "LD R0.2; " + csv(250, 0, kIn, 8, 0, 6, kStatus + 4, name) + "\nEND"));
  write(kOut, 1);
  write(kOut + 1, 2);
  write(kOut + 2, 3);
  // Each rung in turn: an instruction holds its channel while powered.
  auto run = [&](uint16_t rung, int16_t status, int count) {
    write(0, rung);
    EXPECT_TRUE(settles(kStatus + 2 * (rung >> 1), status, count));
    write(0, 0);
    EXPECT_TRUE(settles(kStatus + 2 * (rung >> 1), -4));
  };
  run(1, 0, 3);
  run(4, -1, 3);  // three values, and the end of the file
  EXPECT_EQ(read(kIn), 1) << "the file written is read back by its name";
  EXPECT_EQ(read(kIn + 2), 3);
  write(kOut, 4);
  run(2, 0, 3);
  run(4, -1, 3);
  EXPECT_EQ(read(kIn), 4) << "the overwritten file is read";
  EXPECT_EQ(root_.readText("/mnt/cfg/zdata/log.csv"), "4,2,3\r\n");
  EXPECT_FALSE(root_.exists("/mnt/cfg/zdata/LOG.CSV"));
  EXPECT_FALSE(root_.exists("/mnt/cfg/ZDATA")) << "one folder, as named";
}

// The item read takes one record per start, counted by its index register
// from the reset; a read that finds no record (past the file's end, or no
// file) answers so and leaves the item registers as they were, never
// filled with what the mailbox carried for another request.
TEST_F(CsvFilePeersE2E, AnItemReadTakesARecordPerStartAndNothingWhenThereIsNone) {
  constexpr uint32_t kData = 4000, kStatus = 4010, kIndex = kStatus + 2, kOther = 4020;
  const uint32_t reset = wordAddr(1);  // R1.0
  ASSERT_NO_FATAL_FAILURE(downloadAndRun(
      "LD R0.0; " + itemsRead(kData, kStatus, reset, 5, 2, 4, "REC") + "; OUT R2.0\n" +
      "LD R0.1; " + csv(251, 0x13, kOther, 5, 0, 2, 4030, "OTHER.CSV") + "; OUT R2.1\n" +
      "LD R0.2; " + itemsRead(kData, kStatus + 4, reset, 5, 2, 4, "NONE") + "; OUT R2.2; END"));
  root_.writeText("/mnt/USB0/REC.csv", "A,B\r\n1,2\r\n3,4\r\n");
  write(kOther, 77);
  write(kOther + 1, 88);
  write(1, 1);  // reset: records from 1, past the header
  const auto record = [&](int16_t status, uint16_t count) {
    write(0, 1);
    EXPECT_TRUE(settles(kStatus, status, count));
    write(0, 0);
    EXPECT_TRUE(settles(kStatus, -4));
    write(0, 2);  // another request through the mailbox in between
    EXPECT_TRUE(settles(4030, 0, 2));
    write(0, 0);
  };
  ASSERT_NO_FATAL_FAILURE(record(0, 2));
  EXPECT_EQ(read(kData), 1);
  EXPECT_EQ(read(kData + 1), 2);
  EXPECT_EQ(read(1) & 1, 0);  // the reset was taken
  ASSERT_NO_FATAL_FAILURE(record(0, 2));
  EXPECT_EQ(read(kData), 3);
  EXPECT_EQ(read(kData + 1), 4);
  EXPECT_EQ(read(kIndex), 3);
  ASSERT_NO_FATAL_FAILURE(record(-1, 0));
  EXPECT_EQ(read(kData), 3);
  EXPECT_EQ(read(kData + 1), 4);
  write(0, 4);
  ASSERT_TRUE(settles(kStatus + 4, 66, 0));
  EXPECT_EQ(read(kData), 3);
  EXPECT_EQ(read(kData + 1), 4);
}

// A write held by a safe removal meets what the card became meanwhile: a
// folder made in its file's place answers 92 and stays a folder; a card
// pulled answers 2 and nothing is written when it comes back.
TEST_F(CsvFilePeersE2E, AHeldWriteMeetsWhatTheCardBecameMeanwhile) {
  constexpr uint32_t kData = 4100, kStatus = 4110;
  ASSERT_NO_FATAL_FAILURE(
      downloadAndRun("LD R0.0; " + csv(251, 0x12, kData, 5, 0, 2, kStatus, "HELD.CSV") + "; OUT R2.0; END"));
  write(kData, 5);
  write(kData + 1, 6);
  ASSERT_NO_FATAL_FAILURE(holdMedia());
  write(0, 1);
  ASSERT_TRUE(settles(kStatus, -2));
  root_.mkdirs("/mnt/USB0/HELD.CSV");
  ASSERT_NO_FATAL_FAILURE(releaseMedia());
  ASSERT_TRUE(settles(kStatus, 92, 0));
  struct stat st;
  EXPECT_TRUE(::stat(root_.host("/mnt/USB0/HELD.CSV").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  write(0, 0);
  ASSERT_TRUE(settles(kStatus, -4));
  ASSERT_EQ(::rmdir(root_.host("/mnt/USB0/HELD.CSV").c_str()), 0);

  ASSERT_NO_FATAL_FAILURE(holdMedia());
  write(0, 1);
  ASSERT_TRUE(settles(kStatus, -2));
  root_.pullCard();
  write(kRemoval, 0);
  ASSERT_TRUE(settles(kStatus, 2, 0));
  EXPECT_FALSE(root_.exists("/mnt/USB0/HELD.CSV"));
  root_.insertCard();
  ASSERT_TRUE(PanelProcess::waitFor([&] { return read(kMediaStatus) == 0; }, 30)) << read(kMediaStatus);
  EXPECT_EQ(static_cast<int16_t>(read(kStatus)), 2);  // held while the rung stays powered
  EXPECT_FALSE(root_.exists("/mnt/USB0/HELD.CSV"));
  write(0, 0);
  ASSERT_TRUE(settles(kStatus, -4));
  write(0, 1);
  ASSERT_TRUE(settles(kStatus, 0, 2));
  EXPECT_EQ(root_.readText("/mnt/USB0/HELD.CSV"), "5,6\r\n");
}

// Channel 1 is the stick's: a name without a drive goes to B:, and a name
// with its own drive keeps it.
TEST_F(CsvFilePeersE2E, ChannelOneWritesAndReadsTheStick) {
  constexpr uint32_t kData = 4200;
  root_.mkdirs("/mnt/USB1");
  root_.insertStick();
  ASSERT_NO_FATAL_FAILURE(downloadAndRun(
      "LD R0.0; " + csv(251, 0x12, kData, 5, 0, 2, 4210, "CH1.CSV", 1) + "; OUT R2.0\n" +
      "LD R0.1; " + csv(250, 0, kData + 2, 5, 0, 2, 4212, "CH1.CSV", 1) + "; OUT R2.1\n" +
      "LD R0.2; " + csv(251, 0x12, kData, 5, 0, 2, 4214, "A:\\CH1A.CSV", 1) + "; OUT R2.2; END"));
  write(kData, 8);
  write(kData + 1, 9);
  write(0, 1);
  ASSERT_TRUE(settles(4210, 0, 2));
  EXPECT_EQ(root_.readText("/mnt/USB1/CH1.CSV"), "8,9\r\n");
  EXPECT_FALSE(root_.exists("/mnt/USB0/CH1.CSV"));
  write(0, 2);
  ASSERT_TRUE(settles(4212, 0, 2));
  EXPECT_EQ(read(kData + 2), 8);
  EXPECT_EQ(read(kData + 3), 9);
  write(0, 4);
  ASSERT_TRUE(settles(4214, 0, 2));
  EXPECT_EQ(root_.readText("/mnt/USB0/CH1A.CSV"), "8,9\r\n");
}

// Rename at its edges: a missing file, a name taken, names that climb out
// of the card or do not fit answer so and change nothing; a whole rename
// moves the file.
TEST_F(CsvFilePeersE2E, RenameAtItsEdges) {
  constexpr uint32_t kOld = 4300, kNew = 4500, kStatus = 4700;
  ASSERT_NO_FATAL_FAILURE(downloadAndRun("LD R0.0; OP 252; TOK 0; DW " + std::to_string(wordAddr(kStatus)) +
                                         "; DW 0; DW " + std::to_string(wordAddr(kOld)) + "; DW 0; DW " +
                                         std::to_string(wordAddr(kNew)) + "; OUT R2.0; END"));
  root_.writeText("/mnt/USB0/ONE.CSV", "1\r\n");
  root_.writeText("/mnt/USB0/TWO.CSV", "2\r\n");
  const auto name = [&](uint32_t word, const std::string& text) {
    std::string reg(2, '\0');
    reg[1] = static_cast<char>(text.size());
    writeBytes(word, reg + text + std::string(2, '\0'));
  };
  struct Case {
    std::string from, to;
    int16_t status;
  } cases[] = {
      {"NONE.CSV", "X.CSV", 66},
      {"ONE.CSV", "TWO.CSV", 81},
      {"ONE.CSV", "..\\ONE.CSV", 66},
      {std::string(248, 'L'), "X.CSV", 86},
      {"ONE.CSV", "B:\\ONE.CSV", 86},
      {"ONE.CSV", "THREE.CSV", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " " + c.to);
    ASSERT_NO_FATAL_FAILURE(name(kOld, c.from));
    ASSERT_NO_FATAL_FAILURE(name(kNew, c.to));
    write(0, 1);
    ASSERT_TRUE(PanelProcess::waitFor([&] {
      const int16_t v = static_cast<int16_t>(read(kStatus));
      return v != -2 && v != -4;
    }, 30));
    EXPECT_EQ(static_cast<int16_t>(read(kStatus)), c.status);
    write(0, 0);
    ASSERT_TRUE(settles(kStatus, -4));
  }
  EXPECT_FALSE(root_.exists("/mnt/USB0/ONE.CSV"));
  EXPECT_EQ(root_.readText("/mnt/USB0/THREE.CSV"), "1\r\n");
  EXPECT_EQ(root_.readText("/mnt/USB0/TWO.CSV"), "2\r\n");
  EXPECT_FALSE(root_.exists("/mnt/ONE.CSV"));
}

}  // namespace
