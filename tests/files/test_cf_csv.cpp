// Register blocks as CSV files: reads by row, by column and line counts,
// writes in every type and form, checked against python3's csv module.
#include <cmath>
#include <cstring>

#include "core/base/bytes.h"
#include "core/files/cf_csv.h"
#include "files_fixture.h"
#include "platform/platform.h"

namespace {

class CfCsv : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    insertCard();
    std::memset(area_, 0, sizeof area_);
  }
  DpramFileReq req(const char* path, uint32_t type, uint32_t count, int32_t row = 0) {
    DpramFileReq q;
    std::snprintf(q.path, sizeof q.path, "%s", path);
    q.data = area_;
    q.dataSize = sizeof area_;
    q.type = type;
    q.count = count;
    q.done = &done_;
    q.row = row;
    return q;
  }
  int write(const char* path, uint32_t type, std::vector<uint8_t> values, uint32_t count, uint32_t mode,
            bool lineEnd, int32_t perLine = 0) {
    std::memcpy(area_, values.data(), values.size());
    DpramFileReq q = req(path, type, count, perLine);
    q.kind = 1;
    q.mode = mode;
    q.lineEnd = lineEnd;
    return CF_WriteFile(0, &q);
  }
  uint16_t word(int i) const { return UTIL_GetWord(area_ + 2 * i); }

  uint8_t area_[DPRAM_FILE_DATA_SIZE];
  uint32_t done_ = 0;
};

std::vector<uint8_t> words(std::initializer_list<uint16_t> v) {
  std::vector<uint8_t> out;
  for (uint16_t w : v) {
    out.push_back(static_cast<uint8_t>(w));
    out.push_back(static_cast<uint8_t>(w >> 8));
  }
  return out;
}

TEST_F(CfCsv, ReadByRowCases) {
  put("/mnt/USB0/A.CSV", "1,2,3");
  DpramFileReq q = req("\\A.CSV", CSV_UINT16, 3);
  EXPECT_EQ(CF_ReadFile(0, &q), CF_READ_PAST);  // the last field is not terminated
  EXPECT_EQ(done_, 2u);
  EXPECT_EQ(word(0), 1);
  EXPECT_EQ(word(1), 2);

  put("/mnt/USB0/B.CSV", "a,b,c\r\n4, 5 ,6\r\n");
  q = req("\\B.CSV", CSV_INT16, 2, 3);
  EXPECT_EQ(CF_ReadFile(0, &q), CF_OK);  // starts at the second line
  EXPECT_EQ(word(0), 4);
  EXPECT_EQ(word(1), 5);
  q = req("\\B.CSV", CSV_INT16, 1, 9);
  EXPECT_EQ(CF_ReadFile(0, &q), CF_READ_PAST);

  // A quoted text keeps its comma; the text count stays below 127.
  put("/mnt/USB0/T.CSV", "\"Hello, world\",x\r\n");
  q = req("\\T.CSV", CSV_TEXT, 20);
  EXPECT_EQ(CF_ReadFile(0, &q), CF_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(area_), "Hello, world");
  EXPECT_EQ(done_, 12u);
  q = req("\\T.CSV", CSV_TEXT, 127);
  EXPECT_EQ(CF_ReadFile(0, &q), CF_INVALID);
  q = req("\\T.CSV", 10, 1);
  EXPECT_EQ(CF_ReadFile(0, &q), CF_INVALID);
  q = req("\\NONE.CSV", CSV_INT16, 1);
  EXPECT_EQ(CF_ReadFile(0, &q), CF_NO_FILE);

  // The reader never stores past its area.
  put("/mnt/USB0/M.CSV", "1,2,3,4,5\r\n");
  q = req("\\M.CSV", CSV_UINT32, 5);
  q.dataSize = 8;
  area_[8] = 0xEE;
  EXPECT_EQ(CF_ReadFile(0, &q), CF_INVALID);
  EXPECT_EQ(done_, 2u);
  EXPECT_EQ(area_[8], 0xEE);
}

// A UTF-8 byte-order mark at the file's start is not part of the first
// field, for a number, a text or a row skip; a file of the mark alone
// holds no field.
TEST_F(CfCsv, AByteOrderMarkStartsNoField) {
  put("/mnt/USB0/U.CSV", "\xEF\xBB\xBF" "7,8\r\n9,10\r\n");
  DpramFileReq q = req("\\U.CSV", CSV_UINT16, 2);
  ASSERT_EQ(CF_ReadFile(0, &q), CF_OK);
  EXPECT_EQ(word(0), 7);
  EXPECT_EQ(word(1), 8);
  q = req("\\U.CSV", CSV_UINT16, 1, 2);
  ASSERT_EQ(CF_ReadFile(0, &q), CF_OK);
  EXPECT_EQ(word(0), 9);
  put("/mnt/USB0/T.CSV", "\xEF\xBB\xBF" "Name\r\n");
  q = req("\\T.CSV", CSV_TEXT, 20);
  ASSERT_EQ(CF_ReadFile(0, &q), CF_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(area_), "Name");
  put("/mnt/USB0/E.CSV", "\xEF\xBB\xBF");
  q = req("\\E.CSV", CSV_UINT16, 1);
  EXPECT_EQ(CF_ReadFile(0, &q), CF_READ_PAST);
  EXPECT_EQ(done_, 0u);
}

TEST_F(CfCsv, RowCountAndColumnReads) {
  put("/mnt/USB0/R.CSV", "1\n2\n3");
  DpramFileReq q = req("\\R.CSV", CSV_UINT32, 0, -1);
  EXPECT_EQ(CF_ReadFile(0, &q), CF_OK);
  EXPECT_EQ(UTIL_GetDword(area_), 2u);  // the last line has no line feed
  EXPECT_EQ(done_, 1u);

  std::string text;
  for (int line = 0; line <= 100; ++line) text += std::to_string(line) + "," + std::to_string(line * 3) + "\r\n";
  put("/mnt/USB0/COL.CSV", text);
  auto column = [&](uint32_t first, uint32_t last, uint32_t most, uint32_t col) {
    int32_t row = static_cast<int32_t>(0x80000000u | last << 16 | first);
    return req("\\COL.CSV", CSV_UINT16, most << 16 | col, row);
  };
  q = column(0, 100, 11, 0);
  EXPECT_EQ(CF_ReadFile(0, &q), CF_OK);
  EXPECT_EQ(done_, 11u);
  for (int k = 0; k <= 10; ++k) EXPECT_EQ(word(k), 10 * k) << k;
  q = column(0, 100, 11, 1);
  EXPECT_EQ(CF_ReadFile(0, &q), CF_OK);
  EXPECT_EQ(word(10), 300);
  // Fewer lines than the most values: a value from every line, the last
  // included; one line gives its value; one value reads the first line.
  area_[40] = 0x55;
  q = column(20, 25, 600, 0);
  EXPECT_EQ(CF_ReadFile(0, &q), CF_OK);
  EXPECT_EQ(done_, 6u);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(word(k), 20 + k) << k;
  EXPECT_EQ(area_[40], 0);  // cleared first
  q = column(33, 33, 600, 1);
  EXPECT_EQ(CF_ReadFile(0, &q), CF_OK);
  EXPECT_EQ(done_, 1u);
  EXPECT_EQ(word(0), 99);
  q = column(7, 50, 1, 0);
  EXPECT_EQ(CF_ReadFile(0, &q), CF_OK);
  EXPECT_EQ(done_, 1u);
  EXPECT_EQ(word(0), 7);
  q = column(9, 3, 5, 0);
  EXPECT_EQ(CF_ReadFile(0, &q), CF_INVALID);
  q = column(90, 200, 3, 0);
  EXPECT_EQ(CF_ReadFile(0, &q), CF_READ_PAST);
}

// Each value of a column read comes from its own line: a line that ends
// before the column's field (empty, blanks, too few fields) ends the read
// with the values before it, instead of taking the next line's field and
// every later value from the line after its own.
TEST_F(CfCsv, AColumnReadKeepsToItsLines) {
  struct Case {
    const char* text;
    uint32_t col;
    int result;
    std::vector<uint16_t> values;
  } cases[] = {
      {"1,10\r\n2,20\r\n3,30\r\n4,40\r\n5,50\r\n", 1, CF_OK, {10, 30, 50}},
      {"1,10\r\n2,20\r\n\r\n4,40\r\n5,50\r\n", 1, CF_OK, {10}},
      {"1,10\r\n2,20\r\n3\r\n4,40\r\n5,50\r\n", 1, CF_OK, {10}},
      {"7\n8\n \t\n9\n10\n", 0, CF_OK, {7}},
      {"7\n8\n,9\n9\n10\n", 0, CF_OK, {7, 0, 10}},  // an empty field reads as 0
      {"7\n8\n9\n", 0, CF_READ_PAST, {7, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    put("/mnt/USB0/E.CSV", c.text);
    std::memset(area_, 0xEE, 16);
    // Lines 0 to 4, three values: lines 0, 2 and 4.
    DpramFileReq q = req("\\E.CSV", CSV_UINT16, 3u << 16 | c.col, static_cast<int32_t>(0x80000000u | 4u << 16));
    EXPECT_EQ(CF_ReadFile(0, &q), c.result);
    EXPECT_EQ(done_, c.values.size());
    for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(word(static_cast<int>(i)), c.values[i]) << i;
  }
}

TEST_F(CfCsv, WriteSeparatorsAndModes) {
  EXPECT_EQ(write("\\W.CSV", CSV_UINT16, words({1, 2, 3}), 3, 0, true), CF_OK);
  EXPECT_EQ(root_.readText("/mnt/USB0/W.CSV"), "1,2,3\r\n");
  EXPECT_EQ(done_, 3u);
  EXPECT_EQ(write("\\W.CSV", CSV_UINT16, words({1}), 1, 0, true), CF_EXISTS);
  EXPECT_EQ(write("\\W.CSV", CSV_UINT16, words({1, 2, 3}), 3, 3, false), CF_OK);
  EXPECT_EQ(write("\\W.CSV", CSV_UINT16, words({4}), 1, 1, true), CF_OK);  // continues the line
  EXPECT_EQ(root_.readText("/mnt/USB0/W.CSV"), "1,2,3,4\r\n");
  EXPECT_EQ(write("\\P.CSV", CSV_UINT16, words({1, 2, 3, 4, 5}), 5, 2, true, 2), CF_OK);
  EXPECT_EQ(root_.readText("/mnt/USB0/P.CSV"), "1,2\r\n3,4\r\n5\r\n");
  EXPECT_EQ(write("\\B.CSV", CSV_BITS16, words({0x8001}), 1, 2, true), CF_OK);
  EXPECT_EQ(root_.readText("/mnt/USB0/B.CSV"), "1000000000000001\r\n");

  EXPECT_EQ(write("\\MISSING.CSV", CSV_UINT16, words({1}), 1, 1, true), CF_NO_FILE);
  mkdirs("/mnt/USB0/ADIR");
  EXPECT_EQ(write("\\ADIR", CSV_UINT16, words({1}), 1, 2, true), CF_WRITE_FAILED);
  EXPECT_EQ(write("\\X.CSV", CSV_UINT16, words({1}), 0, 2, true), CF_INVALID);
  EXPECT_EQ(write("\\X.CSV", CSV_UINT16, words({1}), 1, 4, true), CF_INVALID);
  EXPECT_EQ(write("\\X.CSV", 10, words({1}), 1, 2, true), CF_INVALID);
  // A missing folder is made; the file gets its upper-cased name.
  EXPECT_EQ(write("\\NEW\\DIR\\low.csv", CSV_INT16, words({0xFFFF}), 1, 2, true), CF_OK);
  EXPECT_EQ(root_.readText("/mnt/USB0/NEW/DIR/LOW.CSV"), "-1\r\n");
  // Raw bytes.
  DpramFileReq q = req("\\RAW.BIN", 0, 4);
  std::memcpy(area_, "ab\0c", 4);
  q.mode = 2;
  EXPECT_EQ(CF_WriteFile(0, &q), CF_OK);
  EXPECT_EQ(done_, 4u);
  EXPECT_EQ(root_.readFile("/mnt/USB0/RAW.BIN"), (std::vector<uint8_t>{'a', 'b', 0, 'c'}));
  pullCard();
  EXPECT_EQ(write("\\GONE.CSV", CSV_UINT16, words({1}), 1, 2, true), CF_NOT_PRESENT);
}

// Every type written, read back by python3's csv module, and read again here.
TEST_F(CfCsv, EveryTypeAgainstPythonCsv) {
  struct Row {
    uint32_t type;
    std::vector<uint8_t> bytes;
    uint32_t count;
    std::vector<std::string> text;
  };
  float f = 1.5f;
  double d = -2.25e10;
  std::vector<uint8_t> fb(4), db(8);
  std::memcpy(fb.data(), &f, 4);
  std::memcpy(db.data(), &d, 8);
  std::vector<Row> rows = {
      {CSV_TEXT, {'a', ',', 'b', 0}, 3, {"a,b"}},
      {CSV_BITS16, words({0x00F0}), 1, {"0000000011110000"}},
      {CSV_BIT, words({0x0005}), 3, {"1", "0", "1"}},
      {CSV_INT32, {0xFE, 0xFF, 0xFF, 0xFF, 0x40, 0x42, 0x0F, 0x00}, 2, {"-2", "1000000"}},
      {CSV_HEX16, words({0xBEEF, 0x000A}), 2, {"BEEF", "A"}},
      {CSV_INT16, words({0x8000, 7}), 2, {"-32768", "7"}},
      {CSV_FLOAT, fb, 1, {"1.5"}},
      {CSV_UINT32, {0xFF, 0xFF, 0xFF, 0xFF}, 1, {"4294967295"}},
      {CSV_UINT16, words({65535}), 1, {"65535"}},
      {CSV_DOUBLE, db, 1, {"-2.25e+10"}},
  };
  for (const Row& r : rows)
    ASSERT_EQ(write("\\ALL.CSV", r.type, r.bytes, r.count, 2, true), CF_OK) << r.type;
  std::string out = python(
      "import csv,sys\n"
      "for row in csv.reader(open(sys.argv[1], newline='')): print('|'.join(row))\n",
      {root_.host("/mnt/USB0/ALL.CSV")});
  std::string expect;
  for (const Row& r : rows) {
    for (size_t i = 0; i < r.text.size(); ++i) expect += (i ? "|" : "") + r.text[i];
    expect += "\n";
  }
  EXPECT_EQ(out, expect);

  // Each line read back into registers gives the values written.
  // Rows are found by counting separators; a reader of numbers also counts
  // the comma inside the quoted text of the first line.
  for (size_t line = 0, sep = 0; line < rows.size(); ++line) {
    const Row& r = rows[line];
    if (line == 1) sep = 2;
    std::memset(area_, 0, 64);
    DpramFileReq q = req("\\ALL.CSV", r.type, r.type == CSV_TEXT ? 20 : r.count, static_cast<int32_t>(sep));
    ASSERT_EQ(CF_ReadFile(0, &q), CF_OK) << r.type;
    if (r.type == CSV_TEXT) EXPECT_STREQ(reinterpret_cast<char*>(area_), "a,b");
    else EXPECT_EQ(std::vector<uint8_t>(area_, area_ + r.bytes.size()), r.bytes) << r.type;
    // Separators before the next line: the commas of this line and its line feed.
    if (line > 0) sep += r.count;
  }
}

TEST_F(CfCsv, ReadsWhatPythonCsvWrites) {
  python(
      "import csv,sys\n"
      "w=csv.writer(open(sys.argv[1],'w',newline=''))\n"
      "w.writerow(['Pump, main', '-12', '3.25', 'ff00', '1', '0', '1'])\n"
      "w.writerow(['x', '70000', '1e-3', '1010', '', '9', '0'])\n",
      {root_.host("/mnt/USB0/PY.CSV")});
  DpramFileReq q = req("\\PY.CSV", CSV_TEXT, 40);
  ASSERT_EQ(CF_ReadFile(0, &q), CF_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(area_), "Pump, main");
  // Numbers count the comma inside the quoted text as a separator too.
  q = req("\\PY.CSV", CSV_INT16, 1, 2);
  ASSERT_EQ(CF_ReadFile(0, &q), CF_OK);
  EXPECT_EQ(static_cast<int16_t>(word(0)), -12);
  q = req("\\PY.CSV", CSV_FLOAT, 1, 3);
  ASSERT_EQ(CF_ReadFile(0, &q), CF_OK);
  uint32_t bits = UTIL_GetDword(area_);
  float v;
  std::memcpy(&v, &bits, 4);
  EXPECT_FLOAT_EQ(v, 3.25f);
  q = req("\\PY.CSV", CSV_HEX16, 1, 4);
  ASSERT_EQ(CF_ReadFile(0, &q), CF_OK);
  EXPECT_EQ(word(0), 0xFF00);
  q = req("\\PY.CSV", CSV_BIT, 3, 5);
  area_[0] = 0xFF;
  ASSERT_EQ(CF_ReadFile(0, &q), CF_OK);
  EXPECT_EQ(word(0), 0x0005);  // cleared before its first bit
  // Second line: a 32-bit value, an empty field reads 0, a non-zero bit is 1.
  q = req("\\PY.CSV", CSV_UINT32, 1, 9);
  ASSERT_EQ(CF_ReadFile(0, &q), CF_OK);
  EXPECT_EQ(UTIL_GetDword(area_), 70000u);
  q = req("\\PY.CSV", CSV_BITS16, 1, 11);
  ASSERT_EQ(CF_ReadFile(0, &q), CF_OK);
  EXPECT_EQ(word(0), 0b1010);
  q = req("\\PY.CSV", CSV_UINT16, 1, 12);
  ASSERT_EQ(CF_ReadFile(0, &q), CF_OK);
  EXPECT_EQ(word(0), 0);
  q = req("\\PY.CSV", CSV_DOUBLE, 1, 10);
  ASSERT_EQ(CF_ReadFile(0, &q), CF_OK);
  uint64_t b64 = UTIL_GetDword(area_) | static_cast<uint64_t>(UTIL_GetDword(area_ + 4)) << 32;
  double dv;
  std::memcpy(&dv, &b64, 8);
  EXPECT_DOUBLE_EQ(dv, 1e-3);
}

TEST_F(CfCsv, ColumnListForms) {
  // Write: a text column, an array of three 16-bit values, an 8-bit value,
  // two bits; names with their commas.
  const std::string names = "Name,Level,Mode,Flag,";
  auto desc = [](uint32_t off, uint8_t len, uint8_t type, uint16_t count) {
    return std::vector<uint8_t>{uint8_t(off), uint8_t(off >> 8), uint8_t(off >> 16), uint8_t(off >> 24),
                                len, type, uint8_t(count), uint8_t(count >> 8)};
  };
  std::vector<uint8_t> d;
  for (auto part : {desc(0, 5, CSV_TEXT, 6), desc(5, 6, CSV_UINT16, 3), desc(11, 5, CSV_INT8, 1),
                    desc(16, 5, CSV_BIT, 2)})
    d.insert(d.end(), part.begin(), part.end());
  std::vector<uint8_t> src = {'T', 'a', 'n', 'k', 0, 0};  // 6 bytes, even
  for (uint16_t w : {10, 20, 30}) {
    src.push_back(uint8_t(w));
    src.push_back(uint8_t(w >> 8));
  }
  src.push_back(0xFB);  // -5
  src.push_back(0);     // to an even offset
  src.push_back(0x02);  // bits: 0, 1
  src.push_back(0);
  std::memcpy(area_, src.data(), src.size());
  DpramFileReq q = req("\\COLS.CSV", CSV_UINT16, 4);
  q.kind = 1;
  q.mode = 2;
  q.lineEnd = 1;
  q.form = DPRAM_FORM_COLUMNS_WRITE;
  q.header = 1;
  q.columns = 4;
  q.nameBase = reinterpret_cast<const uint8_t*>(names.data());
  q.nameSize = static_cast<uint32_t>(names.size());
  q.descriptors = d.data();
  ASSERT_EQ(CF_WriteFile(0, &q), CF_OK);
  EXPECT_EQ(done_, 7u);
  EXPECT_EQ(root_.readText("/mnt/USB0/COLS.CSV"),
            "Name,Level[0],Level[1],Level[2],Mode,Flag[0],Flag[1]\r\nTank,10,20,30,-5,0,1\r\n");
  ASSERT_EQ(CF_WriteFile(0, &q), CF_OK);  // no second header on an existing file
  EXPECT_EQ(root_.readText("/mnt/USB0/COLS.CSV"),
            "Name,Level[0],Level[1],Level[2],Mode,Flag[0],Flag[1]\r\nTank,10,20,30,-5,0,1\r\n"
            "Tank,10,20,30,-5,0,1\r\n");

  // Read the data line back in the same layout (4-byte descriptors).
  std::vector<uint8_t> rd = {0, CSV_TEXT, 6, 0, 0, CSV_UINT16, 3, 0, 0, CSV_INT8, 1, 0, 0, CSV_BIT, 2, 0};
  std::memset(area_, 0xAA, 64);
  DpramFileReq r = req("\\COLS.CSV", CSV_UINT16, 7, 7);  // after the header's seven separators
  r.form = DPRAM_FORM_COLUMNS_READ;
  r.columns = 4;
  r.descriptors = rd.data();
  ASSERT_EQ(CF_ReadFile(0, &r), CF_OK);
  EXPECT_EQ(done_, 7u);
  src[13] = 0xAA;  // the pad byte after the 8-bit value is left alone
  EXPECT_EQ(std::vector<uint8_t>(area_, area_ + src.size()), src);
}

// A text column holding a comma is quoted, as a plain text is, so that the
// row keeps its columns and reads back as written.
TEST_F(CfCsv, ATextColumnWithACommaKeepsItsRowsColumns) {
  const std::string names = "Name,Level,";
  const std::vector<uint8_t> d = {0, 0, 0, 0, 5, CSV_TEXT, 6, 0, 5, 0, 0, 0, 6, CSV_INT16, 1, 0};
  const std::vector<uint8_t> src = {'T', ',', 'k', 0, 0, 0, 7, 0};
  std::memcpy(area_, src.data(), src.size());
  DpramFileReq q = req("\\COMMA.CSV", CSV_UINT16, 2);
  q.kind = 1;
  q.mode = 2;
  q.lineEnd = 1;
  q.form = DPRAM_FORM_COLUMNS_WRITE;
  q.columns = 2;
  q.nameBase = reinterpret_cast<const uint8_t*>(names.data());
  q.nameSize = static_cast<uint32_t>(names.size());
  q.descriptors = d.data();
  ASSERT_EQ(CF_WriteFile(0, &q), CF_OK);
  EXPECT_EQ(root_.readText("/mnt/USB0/COMMA.CSV"), "\"T,k\",7\r\n");
  const std::vector<uint8_t> rd = {0, CSV_TEXT, 6, 0, 0, CSV_INT16, 1, 0};
  std::memset(area_, 0xAA, 16);
  DpramFileReq r = req("\\COMMA.CSV", CSV_TEXT, 2);
  r.form = DPRAM_FORM_COLUMNS_READ;
  r.columns = 2;
  r.descriptors = rd.data();
  ASSERT_EQ(CF_ReadFile(0, &r), CF_OK);
  EXPECT_EQ(std::vector<uint8_t>(area_, area_ + src.size()), src);
}

// A write that fails (a write, the sync or the rename, a full card) leaves the
// file as it was and answers the failure: an overwritten file keeps its old
// text, an append takes back what it wrote, a new file is not made.
TEST_F(CfCsv, FailedWriteLeavesTheFileAsItWasAndAnswersTheFailure) {
  struct Fault {
    int kind, nth;
  };
  const Fault faults[] = {{PLAT_FAULT_WRITE, 1}, {PLAT_FAULT_WRITE, 3}, {PLAT_FAULT_SYNC, 1},
                          {PLAT_FAULT_RENAME, 1}, {PLAT_FAULT_DISK_FULL, 1}};
  struct Case {
    const char* name;
    uint32_t mode;
    bool before;  // the file exists before the write
  };
  const Case cases[] = {{"overwrite", 3, true}, {"append", 2, true}, {"new file", 2, false}};
  // 600 values of five digits: several 512-byte writes.
  std::vector<uint8_t> values;
  for (int i = 0; i < 600; ++i) {
    values.push_back(static_cast<uint8_t>(0x39));
    values.push_back(static_cast<uint8_t>(0x30 + i % 7));
  }
  const std::string old = "old,text\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What a whole write leaves.
    if (c.before) put("/mnt/USB0/F.CSV", old);
    else PLAT_Unlink("/mnt/USB0/F.CSV");
    ASSERT_EQ(write("\\F.CSV", CSV_UINT16, values, 600, c.mode, true, 10), CF_OK);
    const std::string whole = root_.readText("/mnt/USB0/F.CSV");
    ASSERT_GT(whole.size(), 3000u);
    for (const Fault& f : faults) {
      SCOPED_TRACE(testing::Message() << "fault " << f.kind << " at call " << f.nth);
      if (c.before) put("/mnt/USB0/F.CSV", old);
      else PLAT_Unlink("/mnt/USB0/F.CSV");
      PLAT_FaultSet(f.kind, f.nth);
      const int r = write("\\F.CSV", CSV_UINT16, values, 600, c.mode, true, 10);
      PLAT_FaultClear();
      EXPECT_FALSE(root_.exists("/mnt/USB0/F.CSV~"));
      if (r == CF_OK) {
        EXPECT_EQ(root_.readText("/mnt/USB0/F.CSV"), whole);
        EXPECT_EQ(done_, 600u);
        continue;
      }
      EXPECT_TRUE((f.kind != PLAT_FAULT_SYNC && f.kind != PLAT_FAULT_RENAME) || c.mode == 3 || !c.before)
          << "an append neither syncs nor renames";
      EXPECT_EQ(done_, 0u) << "answer " << r;
      if (c.before) {
        EXPECT_EQ(root_.readText("/mnt/USB0/F.CSV"), old);
      } else {
        EXPECT_FALSE(root_.exists("/mnt/USB0/F.CSV"));
      }
    }
  }
}

}  // namespace
