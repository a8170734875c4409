// Recipes: the retained recipe table, the recipe file commands the media side
// runs (media request 25), the ingredient helpers the recipe pop-up shows and
// edits values with, and the three posters of recipe commands (the pop-up,
// ladder instruction 368 and the IEC recipe blocks).
//
// A recipe file is 8-bit text: a header line the commands skip and keep,
// then one row per product, "name,value1,value2,...\n". The product index of
// a row is its position after the header. Files stream through one 512-byte
// block buffer, so files of any length are handled in fixed memory.
#pragma once

#include <cstdint>

struct FldDesc;

// Recipe status (16-bit signed): the result of every recipe command.
constexpr int16_t RS_SUCCESS = 1;
constexpr int16_t RS_PRODUCT_NOT_FOUND = 8;
constexpr int16_t RS_RECIPE_NOT_FOUND = 9;
constexpr int16_t RS_FORMAT_ERROR = 10;    // a field longer than 32 characters
constexpr int16_t RS_VALUE_REJECTED = 11;  // unusable register, or the register refused the write
constexpr int16_t RS_BAD_PRODUCT = 12;     // ladder: bad product operand
constexpr int16_t RS_FILE_CODE1 = 13;      // the file layer reported code 1
constexpr int16_t RS_BAD_COMMAND = 86;
constexpr int16_t RS_NO_TEMP_FILE = -5;
constexpr int16_t RS_READY = -4;           // ladder and IEC: not enabled, may start
constexpr int16_t RS_OCCUPIED = -3;        // the recipe area holds another poster's request
constexpr int16_t RS_BUSY = -2;            // request in progress

enum RecipeCommand : uint16_t {
  RCP_LOAD = 1,         // the product's row into the ingredient registers
  RCP_READ_VALUES = 2,  // value texts of the product from list.first on
  RCP_LIST = 3,         // product names from list.first on
  RCP_LOCATE = 4,       // the row the product register names: list.first, rows in list.passed
  RCP_SAVE = 5,         // the product's row from the ingredient registers (type bit 0x20)
  RCP_WRITE_FIELD = 6,  // one field of the product's row replaced by a text
  RCP_RENAME = 7,       // as 6 (the pop-up gives position 0)
};

constexpr int RCP_FIELD_MAX = 32;     // characters of a product name or value
constexpr int RCP_TEXT_ROOM = 34;     // bytes of one delivered text, terminator included
constexpr int RCP_UPDATE_MAX = 512;   // characters of a replacement text
constexpr int RCP_NAME_ROOM = 33;     // a product name and its terminator

// Ingredient type byte.
constexpr uint8_t RCP_KIND_MASK = 0x03;
constexpr uint8_t RCP_KIND_NUMERIC = 0, RCP_KIND_TEXT = 1, RCP_KIND_TIMER = 2, RCP_KIND_ENUM = 3;
constexpr uint8_t RCP_LEADING_ZEROS = 0x10;
constexpr uint8_t RCP_SAVED = 0x20;   // written to the file on a save; editable in the pop-up
constexpr uint8_t RCP_HAS_UNIT = 0x40;
constexpr uint8_t RCP_NAME_TYPE = 0xA1;  // the product-name column: text, saved, 32 digits

// Product selector.
struct RecipeProductRef {
  char* name;       // the name to find, or (by index) where a load puts the row's name
  uint16_t index;   // by index: the row; by name: a load stores the row found
  uint8_t byIndex;
};

// List request of commands 2, 3 and 4. Texts are delivered one after another,
// each terminated; a text that no longer fits `size` bytes is not delivered.
struct RecipeListReq {
  uint16_t first;
  uint16_t count;
  uint16_t passed;  // written by the command
  uint16_t size;    // bytes at text
  char* text;
};

// Field replacement of commands 6 and 7.
struct RecipeFieldUpdate {
  const char* text;   // at most 512 characters
  uint16_t position;  // 0 the product name, n the value of ingredient n
};

struct RecipeCmd {
  uint16_t command;
  uint16_t recipe;
  RecipeProductRef* product;   // 1, 2, 5, 6, 7
  RecipeFieldUpdate* update;   // 6, 7
  RecipeListReq* list;         // 2, 3, 4
};

// Ingredient reference of the helpers.
struct RecipeIngRef {
  uint16_t recipe;
  uint16_t column;       // 0 the product name, n ingredient n
  char* text;            // value text in or out
  uint16_t textSize;     // bytes at text
  uint32_t* value;       // stored 32-bit value (fromRegister 0)
  uint8_t fromRegister;  // 1: the ingredient register is the value's home
  uint8_t type;          // written by the helpers: the column's type byte
  double* lvalue;        // stored 64-bit value (LREAL)
  uint32_t length;       // RsSaveOneIngValue: length of the text made
};

// ---- Recipe table ---------------------------------------------------------

// Name and file path of recipe `index`. With `constant` the name is the
// recipe's constant name; otherwise it comes from the product register (its
// text, or its number; "None" when empty or 0). `name` (when not null)
// receives at most nameSize - 1 characters and is always terminated; `path`
// (when not null) points at the path inside the table. 1 done; 0 for a bad
// index or an unusable product register (the name is then "Config Error").
int GetRecipeNamePath(int index, char* name, uint32_t nameSize, const char** path, int constant);
// Column count C of a recipe (the name column and C - 1 ingredients); 0 for
// a bad index.
int Recipe_Columns(int recipe);
// Name text of ingredient `column` (1 .. C - 1), or null.
const char* Recipe_IngredientName(int recipe, int column);
// Type byte of a column (RCP_NAME_TYPE for column 0), or 0 for a bad one.
uint8_t Recipe_ColumnType(int recipe, int column);
// The product register of a recipe and whether it holds the product's name
// (else its number); 0 for a bad index.
int Recipe_Product(int recipe, uint32_t* reg, int* byName);
// Up to 32 printable characters (32 .. 126) of a register's text, ending at
// the first other character; out holds RCP_NAME_ROOM bytes.
void Recipe_RegisterName(uint32_t reg, char* out);
// 1 when a register address may hold a recipe value.
int Recipe_UsableRegister(uint32_t address);

// ---- Ingredient helpers ---------------------------------------------------

// Converts the text of ref (filtered in place) and stores the value; 1 stored.
// Into a register, an integer that does not fit its width is refused (0).
int RsLoadIngValue(RecipeIngRef* ref);
// 1 when RsLoadIngValue would store ref's text into its register (usable
// register, the value fits); the text stays as it is.
int Recipe_LoadCheck(const RecipeIngRef* ref);
// The file text of the register's value into ref->text (type bit 0x20; else
// the text stays); ref->length gets its length. 1 when at most 512.
int RsSaveOneIngValue(RecipeIngRef* ref);
// Fills d for the column, with `text` (textSize bytes) as its text. A text
// length preset to 255 in d makes a text field one character longer.
int RsLoadFCB(FldDesc* d, RecipeIngRef* ref, char* text, uint16_t textSize);
// Formats the column's value into d's text (the register's, or the stored one).
int RsCallFLDUpdate(FldDesc* d, uint32_t value, RecipeIngRef* ref, int startEdit, double lvalue);
// One key to the column's editor: FLDR_* results, or 4 for a refused comma.
int RsCallFLDEdit(FldDesc* d, uint32_t* value, RecipeIngRef* ref, uint8_t key, double* lvalue);
// The unit text into ref->text; 1 when the ingredient has one.
int RsLoadEngUnitString(RecipeIngRef* ref);

// ---- Media side -----------------------------------------------------------

// Runs one recipe command to its end on the file API; the RecipeStatus.
int16_t RecipeBlock(RecipeCmd* cmd);
// File-layer result to RecipeStatus: 0 -> 1, 1 -> 13, others unchanged.
int16_t RsStatusDecode(int result);

// ---- Posters ----------------------------------------------------------------

// The pop-up's poster: posts the command, then polls it; RS_BUSY, RS_OCCUPIED
// or the final status. While a command of a pop-up that closed is still in
// progress it answers RS_BUSY and posts nothing.
int16_t RecipeGraphicsBlock(RecipeCmd* cmd);
// A recipe pop-up opens: a command an earlier pop-up left waiting for the
// area is dropped; one in the area is seen to its end, its result going to
// no pop-up (the pop-up's command storage is the media side's until then).
void Recipe_PopupStart();
// True once no command of an earlier pop-up is in progress (polls it); the
// pop-up changes its command storage only then.
bool Recipe_PopupSettled();
// The ladder instruction's poster (opcode 368, ladder/lad_media.h): one
// command record, its capture, and the status register of the instruction
// that posted it.
// The command record prepared for mode (0 load, 1 save) and recipe; the
// instruction fills in its product (by index, or a name of RCP_NAME_ROOM bytes).
RecipeProductRef* Recipe_LadderCommand(uint16_t mode, uint32_t recipe);
// Posts the prepared command for the instruction with status register
// statusReg: RS_BUSY, or RS_OCCUPIED while another command holds the area.
int16_t Recipe_LadderPost(uint32_t statusReg);
// A command is held: posted, or waiting for the area.
bool Recipe_LadderHeld();
// The status register given with the held (or last) command.
uint32_t Recipe_LadderOwner();
// Polls the held command: RS_BUSY, RS_OCCUPIED or its final status.
int16_t Recipe_LadderPoll();
// A ladder program starts (a download, a mode change): no instruction of
// the program before owns the ladder capture now. A command still waiting
// for the area is dropped; one in the area is seen to its end by the next
// instruction calls (Recipe_LadderSettle), its result unused.
void Recipe_LadderStart();
// Called by every instruction, with its status, before it may start: polls
// a command left by the program before, and frees the capture when it ended.
void Recipe_LadderSettle(int16_t status);
// Up to n characters of text (at most RCP_FIELD_MAX) into out, ending early
// at the text's terminator; out is terminated.
void Recipe_CopyName(char* out, const char* text, uint32_t n);

// Argument record the IEC recipe blocks build (in-process).
struct T5RecipeArgs {
  uint16_t unused;
  uint16_t mode;        // 0 load, 1 save
  uint32_t flags;       // bit 0: product by number
  int16_t* status;      // the block's status variable
  uint32_t recipe;      // low 16 bits used
  uint32_t product;     // by number: 1-1023; by name: the name's length
  const char* name;     // by name
};
uint8_t T5RecipeLadderBlock(const T5RecipeArgs* args, uint8_t enable);
// An IEC application starts: no block of an earlier one polls the IEC
// capture again. A request still waiting for the area is dropped; one in
// the area is seen to its end by the next block call, its result unused.
void Recipe_IecStart();

// Posters back to their start (capture flags and command records).
void Recipe_ResetState();

// What the recipe editor asks of the screens; installed at start-up, a null
// hook reads as not held.
struct RecipeHooks {
  int (*shiftHeld)();  // the text keypad's shift key is down
};
void Recipe_SetHooks(const RecipeHooks& hooks);
