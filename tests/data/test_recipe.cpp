// Recipe commands on real recipe files on the simulated card: files made and
// checked with python3's csv module, compared with cmp.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/regs/plc_reg.h"
#include "data/recipe.h"
#include "media_fixture.h"
#include "platform/platform.h"
#include "support/recipes.h"
#include "support/run_cmd.h"

namespace {

using namespace recipes;
using Rows = std::vector<std::vector<std::string>>;

// Runs recipe commands through RecipeBlock on CSV files of the simulated card and checks both
// directions: file values arriving in registers, and registers or single fields being written back
// into the file. A test writes its file, points a product reference at a row by index or by name,
// runs a command, then looks at the registers, the returned texts or the file's bytes. Python's
// csv module and cmp judge the files, independently of the code under test. Commands that rewrite
// a file work through a temporary copy, so many tests also check that the original survives a
// failure and that no copy stays behind.
constexpr uint32_t PROD = 3000, FLOUR = 3010, TEMP = 3011, MODE = 3012, FIXED = 3013, NOTE = 3020,
                   PNAME = 3100, AFTER_NOTE = 3024;

Recipe Mix() {
  return Recipe{"Mix", "A:\\MIX.CSV", Addr(PROD), false,
                {{"Flour", SAVED | NUMERIC, UNSIGNED, 5, 0, 16, 99999, 0, Addr(FLOUR), ""},
                 {"Temp", SAVED | NUMERIC, SIGNED, 4, 1, 16, 9999, -9999, Addr(TEMP), "C"},
                 {"Note", SAVED | TEXT, 0, 8, 0, 8, 0, 0, Addr(NOTE), ""},
                 {"Mode", SAVED | ENUMERATION, 0, 6, 0, 16, 0, 0, Addr(MODE), ""},
                 {"Fixed", NUMERIC, UNSIGNED, 5, 0, 16, 99999, 0, Addr(FIXED), ""}}};
}

// Here the product register takes the product's name as text instead of a number. Flour shares its
// register with the first recipe.
Recipe Named() {
  return Recipe{"Named", "A:\\R.CSV", Addr(PNAME), true,
                {{"Flour", SAVED | NUMERIC, UNSIGNED, 5, 0, 16, 99999, 0, Addr(FLOUR), ""}}};
}

// Makes a JSON string by putting a backslash before quotes and backslashes. Control characters
// pass unchanged and json.loads refuses them, so rows must not contain line ends.
std::string quote(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += c;
  }
  return o + "\"";
}

// A comma goes before every element but the first, as in [["Name","Flour"],["Rye","42"]].
std::string json(const Rows& rows) {
  std::string o = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    o += i ? ",[" : "[";
    for (size_t k = 0; k < rows[i].size(); ++k) o += (k ? "," : "") + quote(rows[i][k]);
    o += "]";
  }
  return o + "]";
}

// Row 0 is the header, so Bread is product 0 and Cake product 1. The blanks and zeros of " 009 "
// show whether a save leaves a column's bytes alone; a load reads the field as 9.
const Rows kBakery = {{"Name", "Flour", "Temp", "Note", "Mode", "Fixed"},
                      {"Bread", "500", "12.5", "soft", "2", "7"},
                      {"Cake", "250", "-3.0", "sweet x", "1", " 009 "}};

class RecipeFiles : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    // The order here gives the recipe numbers used below: 0 is Mix, 1 is Named.
    Install(Table({Mix(), Named()}));
    mkdirs("/mnt/USB0");
  }
  std::string host(const std::string& name) const { return root_.host("/mnt/USB0/" + name); }
  // Rows written by python3's csv writer, lines ended by a line feed.
  void writeCsv(const std::string& name, const Rows& rows) const {
    // newline='' keeps python from translating line ends, so the bytes are the same on every host.
    python("import csv,json,sys\n"
           "w=csv.writer(open(sys.argv[1],'w',newline=''),lineterminator='\\n')\n"
           "w.writerows(json.loads(sys.argv[2]))",
           {host(name), json(rows)});
  }
  // The file's rows as python3's csv reader sees them.
  std::string readCsv(const std::string& name) const {
    // Mostly the message of a failed comparison, where the rows tell more than cmp does.
    return python("import csv,sys\nprint(list(csv.reader(open(sys.argv[1],newline=''))))", {host(name)});
  }
  bool same(const std::string& a, const std::string& b) const {
    std::string out;
    // cmp exits with 0 for equal bytes alone; a difference and a file that is missing both give
    // false.
    return RunCommand({"cmp", host(a), host(b)}, &out) == 0;
  }
  // The command structure takes update before list, the reverse of the parameter order here.
  // Pointers a command has no use for stay null.
  int16_t run(uint16_t command, uint16_t recipe, RecipeProductRef* product, RecipeListReq* list = nullptr,
              RecipeFieldUpdate* update = nullptr) {
    RecipeCmd c{command, recipe, product, update, list};
    return RecipeBlock(&c);
  }
  // The texts lie one after another, each ended by a zero byte. n must not exceed the number the
  // command stored, or the walk runs into old buffer contents.
  std::vector<std::string> texts(const RecipeListReq& l, int n) const {
    std::vector<std::string> v;
    const char* p = l.text;
    for (int i = 0; i < n; ++i, p += std::strlen(p) + 1) v.emplace_back(p);
    return v;
  }
  // Both buffers are shared by the requests of a test, so a later command overwrites what an
  // earlier one returned.
  char name_[RCP_NAME_ROOM] = {};
  char list_[1024] = {};
};

TEST_F(RecipeFiles, LoadFindsTheRowByIndexOrByName) {
  writeCsv("MIX.CSV", kBakery);
  // The last member chooses the search: 1 goes by index, 0 by name.
  RecipeProductRef byIndex{name_, 1, 1};
  ASSERT_EQ(run(RCP_LOAD, 0, &byIndex), RS_SUCCESS);
  EXPECT_STREQ(name_, "Cake") << "the row's name comes back";
  EXPECT_EQ(plc_reg[FLOUR], 250);
  EXPECT_EQ(static_cast<int16_t>(plc_reg[TEMP]), -30) << "the decimals are implied";
  EXPECT_STREQ(reinterpret_cast<const char*>(&plc_reg[NOTE]), "sweet x");
  EXPECT_EQ(plc_reg[MODE], 1) << "an enumeration loads its number";
  EXPECT_EQ(plc_reg[FIXED], 9) << "every value loads, saved or not";
  EXPECT_EQ(plc_reg[PROD], 2) << "the product register shows index + 1";

  char bread[] = "Bread";
  // The index 77 is deliberately wrong: a search by name ignores it and stores the index it found.
  RecipeProductRef byName{bread, 77, 0};
  ASSERT_EQ(run(RCP_LOAD, 0, &byName), RS_SUCCESS);
  EXPECT_EQ(byName.index, 0);
  EXPECT_EQ(plc_reg[FLOUR], 500);
  EXPECT_EQ(plc_reg[PROD], 1);

  char lower[] = "bread";
  RecipeProductRef caseMatters{lower, 0, 0};
  EXPECT_EQ(run(RCP_LOAD, 0, &caseMatters), RS_PRODUCT_NOT_FOUND);

  writeCsv("R.CSV", {{"Name", "Flour"}, {"Rye", "42"}});
  RecipeProductRef first{name_, 0, 1};
  ASSERT_EQ(run(RCP_LOAD, 1, &first), RS_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<const char*>(&plc_reg[PNAME]), "Rye") << "a text product register gets the name";
}

TEST_F(RecipeFiles, LoadTakesTheValuesPresentAndIgnoresMore) {
  // The header names no ingredient at all, so it is the row itself that limits how many values
  // load. The long row has seven values for five ingredients, and the last two are dropped.
  writeCsv("MIX.CSV", {{"Name"}, {"Short", "11"}, {"Long", "1", "2.0", "x", "3", "4", "EXTRA", "MORE"}});
  plc_reg[TEMP] = 1234;
  RecipeProductRef shortRow{name_, 0, 1};
  ASSERT_EQ(run(RCP_LOAD, 0, &shortRow), RS_SUCCESS);
  EXPECT_EQ(plc_reg[FLOUR], 11);
  EXPECT_EQ(plc_reg[TEMP], 1234) << "a missing value leaves its register";
  RecipeProductRef longRow{name_, 1, 1};
  ASSERT_EQ(run(RCP_LOAD, 0, &longRow), RS_SUCCESS);
  EXPECT_EQ(plc_reg[FIXED], 4);
  EXPECT_EQ(plc_reg[FLOUR], 1);
}

TEST_F(RecipeFiles, HeaderAndFieldsStraddleBlocks) {
  // A 700-byte header across the first block boundary, a product name across
  // the second and a value across the third.
  std::string file = std::string(700, 'H') + "\n";
  // Counts the filler rows, and so is also the index of the next row to be written.
  int rows = 0;
  // Brings the file to exactly `at` bytes. Short rows are added until at most 40 bytes remain,
  // then one row of "Z,", zeros and a line feed fills the rest: 2 + (rest - 3) + 1. The target
  // must lie ahead of the current size, since the subtraction is unsigned.
  auto padTo = [&](size_t at) {
    while (at - file.size() > 40) {
      file += "P" + std::to_string(rows++) + ",1\n";
    }
    file += "Z," + std::string(at - file.size() - 3, '0') + "\n";
    ++rows;
  };
  // With blocks of 512 bytes, a name starting at 1021 has "Tar" before the boundary at 1024 and
  // "get" after it.
  padTo(1021);
  const uint16_t target = static_cast<uint16_t>(rows);
  file += "Target,77,5.5,abcdef,2,8\n";
  // "Second,12,1.0," is 14 bytes long, so "noted" starts at 1533 and crosses the boundary at 1536.
  padTo(1533 - 14);
  file += "Second,12,1.0,noted,1,1\nLast,1\n";
  ASSERT_EQ(file.substr(1021, 6), "Target");
  ASSERT_EQ(file.substr(1533, 5), "noted");
  root_.writeText("/mnt/USB0/MIX.CSV", file);

  char name[] = "Target";
  RecipeProductRef byName{name, 0, 0};
  ASSERT_EQ(run(RCP_LOAD, 0, &byName), RS_SUCCESS);
  EXPECT_EQ(byName.index, target);
  EXPECT_EQ(plc_reg[FLOUR], 77);
  EXPECT_EQ(plc_reg[TEMP], 55);
  EXPECT_STREQ(reinterpret_cast<const char*>(&plc_reg[NOTE]), "abcdef");
  char second[] = "Second";
  RecipeProductRef other{second, 0, 0};
  ASSERT_EQ(run(RCP_LOAD, 0, &other), RS_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<const char*>(&plc_reg[NOTE]), "noted");
  // Starts at the target row and asks for one name, so the listing has to skip the rows before it
  // across the same boundaries.
  RecipeListReq list{target, 1, 0, sizeof list_, list_};
  ASSERT_EQ(run(RCP_LIST, 0, nullptr, &list), RS_SUCCESS);
  EXPECT_EQ(texts(list, 1), (std::vector<std::string>{"Target"}));
  EXPECT_EQ(list.passed, target + 1) << "rows before `first` count too";
  RecipeListReq all{0, 1024, 0, sizeof list_, list_};
  ASSERT_EQ(run(RCP_LIST, 0, nullptr, &all), RS_SUCCESS);
  // Target, Second and Last were not counted in rows, hence the 3.
  EXPECT_EQ(all.passed, rows + 3);
}

// A recipe file that cannot be opened or read part-way (here inside the
// product's row, which straddles a block): the load answers the file layer's
// error and no ingredient or product register changes; without the fault the
// row loads whole.
TEST_F(RecipeFiles, ALoadWhoseFileCannotBeReadChangesNoRegister) {
  // The header line takes 501 bytes, so the product's name starts in the first block and its text
  // value, 14 bytes further on, in the second.
  std::string file = std::string(500, 'H') + "\n";
  file += "Target,77,5.5,abcdef,2,8\n";
  ASSERT_LT(file.find("Target"), 512u);
  ASSERT_GT(file.find("abcdef"), 512u);
  root_.writeText("/mnt/USB0/MIX.CSV", file);
  const uint32_t regs[] = {PROD, FLOUR, TEMP, NOTE, MODE, FIXED};
  for (int kind : {PLAT_FAULT_OPEN, PLAT_FAULT_READ}) {
    int failures = 0;
    // The fault moves one call further each round. Early rounds hit a call the load needs; once
    // nth lies beyond the load's last call, the load succeeds and must be complete.
    for (int nth = 1; nth <= 8; ++nth) {
      SCOPED_TRACE(testing::Message() << "fault " << kind << " at call " << nth);
      // A marker that none of the file's values would produce, so a single stored value shows. The
      // load must therefore finish reading before it stores anything.
      for (uint32_t r : regs) plc_reg[r] = 0x5A5A;
      char name[] = "Target";
      RecipeProductRef byName{name, 0, 0};
      PLAT_FaultSet(kind, nth);
      const int16_t result = run(RCP_LOAD, 0, &byName);
      PLAT_FaultClear();
      if (result == RS_SUCCESS) {
        EXPECT_EQ(plc_reg[FLOUR], 77);
        EXPECT_EQ(plc_reg[FIXED], 8);
        EXPECT_EQ(plc_reg[PROD], 1);
        continue;
      }
      ++failures;
      // This result would mean that a read error had been taken for the end of the file.
      EXPECT_NE(result, RS_PRODUCT_NOT_FOUND) << "an error of the file, not of its contents";
      for (uint32_t r : regs) EXPECT_EQ(plc_reg[r], 0x5A5A) << "register " << r;
    }
    // Guards against a fault that never strikes, which would let the loop pass without testing
    // anything.
    EXPECT_GT(failures, 0);
  }
}

TEST_F(RecipeFiles, HeaderOnlyFile) {
  writeCsv("MIX.CSV", {{"Name", "Flour", "Temp", "Note", "Mode", "Fixed"}});
  writeCsv("KEEP.CSV", {{"Name", "Flour", "Temp", "Note", "Mode", "Fixed"}});
  RecipeProductRef p{name_, 0, 1};
  RecipeFieldUpdate u{"1", 1};
  EXPECT_EQ(run(RCP_LOAD, 0, &p), RS_PRODUCT_NOT_FOUND);
  EXPECT_EQ(run(RCP_SAVE, 0, &p), RS_PRODUCT_NOT_FOUND);
  EXPECT_EQ(run(RCP_WRITE_FIELD, 0, &p, nullptr, &u), RS_PRODUCT_NOT_FOUND);
  // The 99 must be replaced: an empty listing reports 0 rows and still counts as success.
  RecipeListReq list{0, 16, 99, sizeof list_, list_};
  EXPECT_EQ(run(RCP_LIST, 0, nullptr, &list), RS_SUCCESS);
  EXPECT_EQ(list.passed, 0);
  EXPECT_TRUE(same("MIX.CSV", "KEEP.CSV"));
  EXPECT_FALSE(root_.exists("/mnt/USB0/MIX.T1P")) << "the temporary file is gone";
}

TEST_F(RecipeFiles, SaveRewritesTheSavedIngredientsOnly) {
  writeCsv("MIX.CSV", kBakery);
  plc_reg[FLOUR] = 321;
  // -45 with one implied decimal is written as -4.5; the cast keeps the two's complement bits in
  // the unsigned register.
  plc_reg[TEMP] = static_cast<uint16_t>(-45);
  std::memcpy(&plc_reg[NOTE], "a,b c", 6);
  plc_reg[MODE] = 3;
  // Fixed is not a saved ingredient, so this value must not reach the file.
  plc_reg[FIXED] = 12345;
  RecipeProductRef p{name_, 1, 1};
  ASSERT_EQ(run(RCP_SAVE, 0, &p), RS_SUCCESS);
  Rows expected = kBakery;
  // The comma in "a,b c" would split the column, so it is written as a blank. The last column
  // keeps its blanks and zeros.
  expected[2] = {"Cake", "321", "-4.5", "a b c", "3", " 009 "};
  writeCsv("EXPECT.CSV", expected);
  EXPECT_TRUE(same("MIX.CSV", "EXPECT.CSV")) << readCsv("MIX.CSV");
}

TEST_F(RecipeFiles, LongRowsAreWrittenInPiecesWithTheSameBytes) {
  // Forty text ingredients of 14 characters: a row of about 640 bytes.
  Recipe wide{"Wide", "A:\\WIDE.CSV", Addr(PROD), false, {}};
  Rows rows(3);
  rows[0] = {"Name"};
  rows[1] = {"One"};
  rows[2] = {"Two"};
  // Each ingredient owns eight registers, 16 bytes, of which the text fills 14. The leading zero
  // for k below 10 keeps all values the same length, such as "v05-" and ten letters.
  for (int k = 0; k < 40; ++k) {
    wide.ingredients.push_back({"I" + std::to_string(k), SAVED | TEXT, 0, 14, 0, 8, 0, 0, Addr(4000 + 8 * k), ""});
    const std::string v =
        (k < 10 ? "v0" : "v") + std::to_string(k) + "-" + std::string(10, static_cast<char>('a' + k % 26));
    std::memcpy(&plc_reg[4000 + 8 * k], v.data(), 14);  // 14 characters: no room for a terminator
    rows[0].push_back("I" + std::to_string(k));
    rows[1].push_back("old" + std::to_string(k));
    rows[2].push_back(v);
  }
  Install(Table({wide}));
  // The file starts with short values such as "old5" in row Two, so the save has to lengthen that
  // row while row One passes through unchanged.
  Rows before = rows;
  before[2] = rows[1];
  before[2][0] = "Two";
  writeCsv("WIDE.CSV", before);
  RecipeProductRef p{name_, 1, 1};
  ASSERT_EQ(run(RCP_SAVE, 0, &p), RS_SUCCESS);
  writeCsv("EXPECT.CSV", rows);
  EXPECT_TRUE(same("WIDE.CSV", "EXPECT.CSV")) << readCsv("WIDE.CSV");
}

TEST_F(RecipeFiles, WriteFieldAndRename) {
  writeCsv("MIX.CSV", kBakery);
  RecipeProductRef p{name_, 0, 1};
  // The number is the CSV column: 0 is the name, 2 is Temp and 5 is Fixed. Writing a field ignores
  // SAVED, so Fixed can be changed this way.
  RecipeFieldUpdate value{"-1.5", 2};
  ASSERT_EQ(run(RCP_WRITE_FIELD, 0, &p, nullptr, &value), RS_SUCCESS);
  char cake[] = "Cake";
  RecipeProductRef byName{cake, 0, 0};
  RecipeFieldUpdate rename{"Big Cake", 0};
  ASSERT_EQ(run(RCP_RENAME, 0, &byName, nullptr, &rename), RS_SUCCESS);
  RecipeFieldUpdate last{"8", 5};
  ASSERT_EQ(run(RCP_WRITE_FIELD, 0, &p, nullptr, &last), RS_SUCCESS);
  Rows expected = kBakery;
  expected[1][2] = "-1.5";
  expected[1][5] = "8";
  expected[2][0] = "Big Cake";
  writeCsv("EXPECT.CSV", expected);
  EXPECT_TRUE(same("MIX.CSV", "EXPECT.CSV")) << readCsv("MIX.CSV");
  // The row has columns 0 to 5, so column 9 does not exist. The error comes without any change to
  // the file.
  RecipeFieldUpdate beyond{"x", 9};
  EXPECT_EQ(run(RCP_WRITE_FIELD, 0, &p, nullptr, &beyond), RS_FORMAT_ERROR);
  EXPECT_TRUE(same("MIX.CSV", "EXPECT.CSV")) << "a failed write keeps the file";
}

TEST_F(RecipeFiles, TemporaryNamesAreTriedThenGivenUp) {
  writeCsv("MIX.CSV", kBakery);
  writeCsv("KEEP.CSV", kBakery);
  // Directories occupy the names MIX.T1P to MIX.T3P, so the temporary file cannot be created under
  // them and the next name is tried.
  for (int k = 1; k <= 3; ++k) mkdirs("/mnt/USB0/MIX.T" + std::to_string(k) + "P");
  RecipeProductRef p{name_, 0, 1};
  plc_reg[FLOUR] = 1;
  ASSERT_EQ(run(RCP_SAVE, 0, &p), RS_SUCCESS) << "t4p is free";
  EXPECT_FALSE(same("MIX.CSV", "KEEP.CSV"));
  writeCsv("MIX.CSV", kBakery);
  // The finished save gave T4P up again, so this blocks all the remaining names up to T9P, and the
  // command has to stop before it touches the recipe file.
  for (int k = 4; k <= 9; ++k) mkdirs("/mnt/USB0/MIX.T" + std::to_string(k) + "P");
  EXPECT_EQ(run(RCP_SAVE, 0, &p), RS_NO_TEMP_FILE);
  EXPECT_TRUE(same("MIX.CSV", "KEEP.CSV"));
}

// A save cut at each write, sync and rename (a power cut, or the card
// pulled) leaves the recipe file whole, old or new, under its name: the old
// file was deleted before the copy was renamed, so a cut between the two left
// no recipe file at all. A failed sync or rename leaves the old file too.
TEST_F(RecipeFiles, ASaveCutAnywhereLeavesAWholeRecipeFile) {
  writeCsv("OLD.CSV", kBakery);
  writeCsv("MIX.CSV", kBakery);
  RecipeProductRef p{name_, 0, 1};
  plc_reg[FLOUR] = 1;
  ASSERT_EQ(run(RCP_SAVE, 0, &p), RS_SUCCESS);
  // The only two contents allowed after a cut; anything else is a torn file.
  const std::string before = root_.readText("/mnt/USB0/OLD.CSV"), after = root_.readText("/mnt/USB0/MIX.CSV");
  ASSERT_NE(before, after);
  bool completed = false;
  int olds = 0, news = 0;
  // The cut moves one step further each round until a save gets through. The bound of 20 stops the
  // loop if that never happens.
  for (int step = 1; step < 20 && !completed; ++step) {
    writeCsv("MIX.CSV", kBakery);
    // The cut kills the process that runs the save, so the save runs in a child and the test lives
    // on to inspect the card.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      PLAT_FaultSet(PLAT_FAULT_CUT, step);
      RecipeCmd c{RCP_SAVE, 0, &p, nullptr, nullptr};
      // _exit skips the test framework's and the fixture's cleanup, which belong to the parent.
      _exit(RecipeBlock(&c) == RS_SUCCESS ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    completed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // A child either finishes its save or dies from SIGKILL. An ordinary error return would mean
    // that the cut was not what stopped it.
    ASSERT_TRUE(completed || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) << "step " << step;
    ASSERT_TRUE(root_.exists("/mnt/USB0/MIX.CSV")) << "step " << step;
    const std::string now = root_.readText("/mnt/USB0/MIX.CSV");
    if (now == before) ++olds;
    else if (now == after) ++news;
    else ADD_FAILURE() << "step " << step << ": " << now;
  }
  EXPECT_TRUE(completed);
  // At least one cut must have left the old file; news also counts the round that completed.
  EXPECT_GT(olds, 0);
  EXPECT_GT(news, 0);
  for (int kind : {PLAT_FAULT_SYNC, PLAT_FAULT_RENAME}) {
    writeCsv("MIX.CSV", kBakery);
    PLAT_FaultSet(kind, 1);
    // Unlike a cut, these faults return to the caller, so the save can report 92 and remove its
    // temporary file.
    EXPECT_EQ(run(RCP_SAVE, 0, &p), 92) << kind;
    PLAT_FaultClear();
    EXPECT_TRUE(same("MIX.CSV", "OLD.CSV")) << kind;
    EXPECT_FALSE(root_.exists("/mnt/USB0/MIX.T1P")) << kind;
  }
  // A recipe file marked system is not replaced (nor was it deleted).
  writeCsv("MIX.CSV", kBakery);
  ASSERT_EQ(_fxe_file_attributes_set(&Cf_Media, "A:\\MIX.CSV", FX_ARCHIVE | FX_SYSTEM), FX_SUCCESS);
  EXPECT_NE(run(RCP_SAVE, 0, &p), RS_SUCCESS);
  EXPECT_TRUE(same("MIX.CSV", "OLD.CSV"));
  EXPECT_FALSE(root_.exists("/mnt/USB0/MIX.T1P"));
}

TEST_F(RecipeFiles, BadCommandsAndRecipesTouchNothing) {
  writeCsv("MIX.CSV", kBakery);
  writeCsv("KEEP.CSV", kBakery);
  RecipeProductRef p{name_, 0, 1};
  // The file says 500 for this register, so a stray load would change the register and a stray
  // save would change the file.
  plc_reg[FLOUR] = 1;
  for (uint16_t command : {0, 8}) EXPECT_EQ(run(command, 0, &p), RS_BAD_COMMAND) << command;
  // The table holds recipes 0 and 1, so 2 is the first number past its end.
  EXPECT_EQ(run(RCP_SAVE, 2, &p), RS_RECIPE_NOT_FOUND) << "beyond the table";
  EXPECT_EQ(run(RCP_LOAD, 2, &p), RS_RECIPE_NOT_FOUND);
  EXPECT_TRUE(same("MIX.CSV", "KEEP.CSV"));
  EXPECT_EQ(plc_reg[FLOUR], 1);
}

TEST_F(RecipeFiles, TableOffsetsAreCheckedAgainstTheTable) {
  writeCsv("MIX.CSV", kBakery);
  RecipeProductRef p{name_, 0, 1};
  Body t = Table({Mix()});
  // Each damage is done to a fresh copy of the good table, so that the three errors do not mix.
  Body offsets = t;
  offsets[4] = 0xF0;  // the recipe offset table past the table's end
  offsets[5] = 0xFF;
  Install(offsets);
  EXPECT_EQ(run(RCP_LOAD, 0, &p), RS_RECIPE_NOT_FOUND);
  Body ingredients = t;
  // Bytes 8 and 9 hold the low half of the first recipe's offset, which is enough for a table this
  // small. The fields damaged below are relative to that record.
  const uint32_t rec = ingredients[8] | ingredients[9] << 8;
  ingredients[rec + 8] = 0xFE;  // the ingredient offsets past the end
  ingredients[rec + 9] = 0xFF;
  Install(ingredients);
  EXPECT_EQ(run(RCP_LOAD, 0, &p), RS_VALUE_REJECTED) << "no ingredient to take the value";
  Body columns = t;
  // The column count may exceed the ingredients described; loading then stops at what is really
  // there instead of failing.
  columns[rec + 4] = 0xFF;  // 255 columns, five described
  columns[rec + 5] = 0x00;
  Install(columns);
  EXPECT_EQ(run(RCP_LOAD, 0, &p), RS_SUCCESS) << "the described ingredients load";
  EXPECT_EQ(plc_reg[FLOUR], 500);
}

TEST_F(RecipeFiles, GarbledFilesEndWithAnError) {
  std::string noise;
  // A fixed formula gives the same bytes in every run. 7919 is odd, so 256 steps in a row pass
  // through all byte values, including zero, comma and line feed.
  for (int i = 0; i < 3000; ++i) noise += static_cast<char>((i * 7919 + 13) % 256);
  root_.writeText("/mnt/USB0/MIX.CSV", "Header\n" + noise);
  RecipeProductRef p{name_, 5, 1};
  RecipeListReq list{0, 1024, 0, sizeof list_, list_};
  EXPECT_EQ(run(RCP_LIST, 0, nullptr, &list), RS_FORMAT_ERROR);
  EXPECT_EQ(run(RCP_LOAD, 0, &p), RS_FORMAT_ERROR);
  // A save meets the bad rows while copying, and must drop the temporary file it had begun.
  EXPECT_EQ(run(RCP_SAVE, 0, &p), RS_FORMAT_ERROR);
  EXPECT_FALSE(root_.exists("/mnt/USB0/MIX.T1P"));
}

TEST_F(RecipeFiles, FileLayerResults) {
  const struct {
    int file;
    int16_t status;
  } cases[] = {{0, RS_SUCCESS}, {1, RS_FILE_CODE1}, {82, 82}, {97, 97}, {66, 66}, {-5, -5}};
  // Codes 0 and 1 are translated; the others, negative ones included, pass through unchanged. That
  // is why plain numbers such as 66 and 92 appear as results in these tests.
  for (const auto& c : cases) EXPECT_EQ(RsStatusDecode(c.file), c.status) << c.file;
  RecipeProductRef p{name_, 0, 1};
  EXPECT_EQ(run(RCP_LOAD, 0, &p), 66) << "no recipe file";
  writeCsv("MIX.CSV", kBakery);
  writeCsv("KEEP.CSV", kBakery);
  // A full card gives the same 92 as a failed sync or rename, and again the original stays as it
  // was.
  PLAT_FaultSet(PLAT_FAULT_DISK_FULL, 1);
  EXPECT_EQ(run(RCP_SAVE, 0, &p), 92) << "a failed write";
  PLAT_FaultClear();
  EXPECT_TRUE(same("MIX.CSV", "KEEP.CSV"));
  EXPECT_FALSE(root_.exists("/mnt/USB0/MIX.T1P"));
  pullCard();
  // A missing card answers 2, which tells it apart from the 66 of a missing file.
  EXPECT_EQ(run(RCP_LOAD, 0, &p), 2);
}

TEST_F(RecipeFiles, TextLoadWritesNoMoreThanItsDigits) {
  Recipe r = Mix();
  // Four characters fill registers NOTE and NOTE + 1, so NOTE + 2 is the first one the load must
  // leave alone, although the file offers ten characters.
  r.ingredients[2].digits = 4;
  Install(Table({r}));
  plc_reg[NOTE + 2] = 0x5A5A;
  writeCsv("MIX.CSV", {{"Name"}, {"P", "1", "1.0", "ABCDEFGHIJ"}});
  RecipeProductRef p{name_, 0, 1};
  ASSERT_EQ(run(RCP_LOAD, 0, &p), RS_SUCCESS);
  // Built with a fixed length because no terminator follows the four characters.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&plc_reg[NOTE]), 4), "ABCD");
  EXPECT_EQ(plc_reg[NOTE + 2], 0x5A5A) << "the register after the text is untouched";
}

TEST_F(RecipeFiles, ReadValuesAndLocateTheCurrentProduct) {
  writeCsv("MIX.CSV", kBakery);
  RecipeProductRef p{name_, 1, 1};
  // First and count refer to ingredients here, not rows: from ingredient 1, two values. They come
  // back as the file's text, not as register numbers.
  RecipeListReq values{1, 2, 0, sizeof list_, list_};
  ASSERT_EQ(run(RCP_READ_VALUES, 0, &p, &values), RS_SUCCESS);
  EXPECT_EQ(values.passed, 2);
  EXPECT_EQ(texts(values, 2), (std::vector<std::string>{"-3.0", "sweet x"}));

  // The register holds index + 1, so 2 stands for Cake at index 1, which the command returns in
  // `first`.
  plc_reg[PROD] = 2;
  RecipeListReq locate{0, 1024, 0, sizeof list_, list_};
  ASSERT_EQ(run(RCP_LOCATE, 0, nullptr, &locate), RS_SUCCESS);
  EXPECT_EQ(locate.first, 1);
  EXPECT_EQ(locate.passed, 2) << "the number of products";

  writeCsv("R.CSV", {{"Name", "Flour"}, {"A", "1"}, {"B", "2"}, {"C", "3"}});
  // Two bytes: the letter and its terminator. This recipe's product register is text, so the row
  // is found by comparing names.
  std::memcpy(&plc_reg[PNAME], "B", 2);
  ASSERT_EQ(run(RCP_LOCATE, 1, nullptr, &locate), RS_SUCCESS);
  EXPECT_EQ(locate.first, 1);
  EXPECT_EQ(locate.passed, 3);
}

// A file a PC wrote with CR LF line ends: the CR never reaches a value, a
// name or a listing, and rewritten rows keep their CR LF.
TEST_F(RecipeFiles, CrLfLineEndsStayTheLinesOwn) {
  root_.writeText("/mnt/USB0/R.CSV", "Name,Flour\r\nA,1\r\nB\r\nC,3\r\n");
  RecipeListReq names{0, 10, 0, sizeof list_, list_};
  ASSERT_EQ(run(RCP_LIST, 1, nullptr, &names), RS_SUCCESS);
  EXPECT_EQ(texts(names, 3), (std::vector<std::string>{"A", "B", "C"}));
  // This row ends right after its name, so the search succeeds only if the CR is not taken as part
  // of "B".
  char b[] = "B";
  RecipeProductRef byName{b, 0, 0};
  plc_reg[FLOUR] = 77;
  ASSERT_EQ(run(RCP_LOAD, 1, &byName), RS_SUCCESS) << "a row of its name alone";
  EXPECT_EQ(byName.index, 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(&plc_reg[PNAME]), "B");
  RecipeProductRef c{name_, 2, 1};
  RecipeListReq values{0, 1, 0, sizeof list_, list_};
  // The value is the last field of its line, where a CR left in place would show up as part of the
  // text.
  ASSERT_EQ(run(RCP_READ_VALUES, 1, &c, &values), RS_SUCCESS);
  EXPECT_EQ(texts(values, 1), std::vector<std::string>{"3"});
  std::memcpy(&plc_reg[PNAME], "C", 2);
  RecipeListReq locate{0, 1024, 0, sizeof list_, list_};
  ASSERT_EQ(run(RCP_LOCATE, 1, nullptr, &locate), RS_SUCCESS);
  EXPECT_EQ(locate.first, 2);

  RecipeFieldUpdate last{"9", 1};
  // The last column is replaced, so the new value has to go in front of the CR.
  ASSERT_EQ(run(RCP_WRITE_FIELD, 1, &c, nullptr, &last), RS_SUCCESS);
  RecipeFieldUpdate rename{"Bee", 0};
  ASSERT_EQ(run(RCP_RENAME, 1, &byName, nullptr, &rename), RS_SUCCESS);
  RecipeProductRef a{name_, 0, 1};
  plc_reg[FLOUR] = 5;
  ASSERT_EQ(run(RCP_SAVE, 1, &a), RS_SUCCESS);
  // One rewrite per row, compared byte for byte: the line ends are kept, and the row that had no
  // value gains no comma when it is renamed.
  EXPECT_EQ(root_.readText("/mnt/USB0/R.CSV"), "Name,Flour\r\nA,5\r\nBee\r\nC,9\r\n");
}

}  // namespace
