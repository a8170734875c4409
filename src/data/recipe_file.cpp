// Recipe commands on the recipe files (media request 25). Every command runs
// to its end in one call: the file streams through one 512-byte block buffer
// and a walker that follows the rows byte by byte; the writing commands copy
// the file into a temporary file beside it, rewriting one row on the way, and
// replace the recipe file only when the whole copy succeeded.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/files/cf_api.h"
#include "core/regs/plc_reg.h"
#include "data/recipe.h"

namespace {

constexpr uint32_t kBlock = 512;
constexpr int kPathRoom = 512;
constexpr int kTempAttempts = 9;
// Delete and create, without the archive and system mark: a marked file
// could not be deleted, nor the recipe file it is renamed to.
constexpr uint32_t kOpenNew = 2;
constexpr int kListNameMax = 33;  // listing accepts one character more
constexpr int kValueRoom = 260;
// A load keeps the product's value texts until its row has been read whole,
// so that a row the file cannot deliver (a failed read) changes no register.
// A row whose texts pass this room is applied as it streams.
constexpr uint32_t kStagedRoom = 65536;

// Walker answers besides the file-layer codes.
constexpr int WALK_MORE = -100;  // feed the next block
constexpr int WALK_DONE = 0;

CfFile RecipeFile, TempFile;
char TempFileName[kPathRoom];
uint8_t CfRsBuffer[kBlock];
const char* FullPathRecipe;

// Output of the writing commands, written in blocks.
struct Output {
  uint8_t buf[kBlock];
  uint32_t len = 0;
  int error = 0;
  void flush() {
    if (!len || error) {
      len = 0;
      return;
    }
    uint32_t written = 0;
    int r = CF_Write(&TempFile, buf, len, &written);
    if (r != CF_OK) error = r;
    len = 0;
  }
  void put(char c) {
    buf[len++] = static_cast<uint8_t>(c);
    if (len == kBlock) flush();
  }
  void put(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) put(s[i]);
  }
};

Output g_out;

// The product row's value texts of a load, each with its terminator.
char g_staged[kStagedRoom];

// Where the walker is in the file.
enum Place : uint8_t {
  HEADER,     // up to and including the first line feed
  NAME,       // field 0 of a row
  SKIP,       // the rest of a row that is not the product's
  VALUES,     // reading command: the values of the product's row
  REWRITE,    // save: the old values of the product's row
  FIELDS,     // field write: the fields before the one replaced
  REPLACED,   // field write: the old text of the replaced field
  COPY,       // writing command: everything after the rewritten row
  END,
};

class Walker {
 public:
  Walker(const RecipeCmd* cmd, Output* out) : cmd_(cmd), out_(out) {
    columns_ = Recipe_Columns(cmd->recipe);
    if (cmd->list) {
      cmd->list->passed = 0;
      delivered_ = 0;
    }
    if (cmd->command == RCP_LOCATE) locateStart();
  }

  // WALK_MORE, WALK_DONE or an error.
  int feed(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n && place_ != END; ++i) {
      int r = step(static_cast<char>(p[i]));
      if (r != WALK_MORE) return r;
    }
    return place_ == END ? WALK_DONE : WALK_MORE;
  }

  // End of the file: a last row without its line feed ends here.
  int finish() {
    int r = WALK_MORE;
    switch (place_) {
      case NAME:
        if (len_ || overflow_) r = endField(0);
        break;
      case VALUES: case REWRITE: r = endField(0); break;
      case FIELDS: return RS_FORMAT_ERROR;  // the row has no such field
      default: break;
    }
    if (r != WALK_MORE && r != WALK_DONE) return r;
    if (cmd_->command == RCP_LIST || cmd_->command == RCP_LOCATE) return WALK_DONE;
    return found_ ? WALK_DONE : RS_PRODUCT_NOT_FOUND;
  }

 private:
  bool writing() const { return cmd_->command >= RCP_SAVE; }
  void emit(char c) {
    if (writing()) out_->put(c);
  }
  void emit(const char* s, size_t n) {
    if (writing()) out_->put(s, n);
  }

  int step(char c) {
    switch (place_) {
      case HEADER:
        emit(c);
        if (c == '\n') startRow();
        return WALK_MORE;
      case SKIP:
        emit(c);
        if (c == '\n') startRow();
        return WALK_MORE;
      case COPY:
        emit(c);
        return WALK_MORE;
      case FIELDS:
        emit(c);
        if (c == '\n') return RS_FORMAT_ERROR;  // the row has no such field
        if (c == ',' && ++field_ == cmd_->update->position) startReplace();
        return WALK_MORE;
      case REPLACED:
        if (c == ',' || c == '\n') {
          if (c == '\n' && prev_ == '\r') emit('\r');  // the row keeps its CR LF
          emit(c);
          place_ = COPY;
        }
        prev_ = c;
        return WALK_MORE;
      default: break;
    }
    if (c == ',' || c == '\n') return endField(c);
    // One character more than a field holds: the CR of a CR LF line end.
    if (len_ < kListNameMax + 1) text_[len_++] = c;
    else overflow_ = true;
    return WALK_MORE;
  }

  void startRow() {
    place_ = NAME;
    len_ = 0;
    overflow_ = false;
    field_ = 0;
  }

  // Field `field_` ended with separator c (0 at the end of the file).
  int endField(char c) {
    // A row ended by CR LF (as a PC writes it): the CR is the line end's,
    // never part of the last field's text; rewritten rows keep it.
    crlf_ = c != ',' && len_ > 0 && text_[len_ - 1] == '\r';
    if (crlf_) --len_;
    text_[len_] = 0;
    int max = cmd_->command == RCP_LIST || cmd_->command == RCP_LOCATE ? kListNameMax : RCP_FIELD_MAX;
    if (overflow_ || len_ > max) return RS_FORMAT_ERROR;
    int r = place_ == NAME ? endName(c) : endValue(c);
    len_ = 0;
    return r;
  }

  bool matches() const {
    const RecipeProductRef* s = cmd_->product;
    if (!s) return false;
    if (s->byIndex) return row_ == s->index;
    // An empty name names no product (a blank line a PC left is no row to
    // load, nor one to turn into a product by a save).
    return s->name && s->name[0] && std::strcmp(text_, s->name) == 0;
  }

  void nextRow(char c) {
    ++row_;
    if (c == '\n') startRow();
    else place_ = c ? SKIP : END;
  }

  int endName(char c) {
    switch (cmd_->command) {
      case RCP_LIST:
      case RCP_LOCATE: {
        RecipeListReq* l = cmd_->list;
        if (cmd_->command == RCP_LIST) {
          if (row_ >= l->first) deliver(text_);
        } else if (locateByName_ && std::strcmp(text_, wanted_) == 0) {
          l->first = static_cast<uint16_t>(row_);
        }
        ++l->passed;
        ++row_;
        if (row_ >= static_cast<uint32_t>(l->first) + l->count) {
          place_ = END;
          return WALK_DONE;
        }
        place_ = c == '\n' ? NAME : (c ? SKIP : END);
        if (place_ == NAME) startRow();
        return WALK_MORE;
      }
      default: break;
    }
    if (!matches()) {
      emit(text_, len_);
      emitEnd(c);
      nextRow(c);
      return WALK_MORE;
    }
    found_ = true;
    switch (cmd_->command) {
      case RCP_LOAD: {
        RecipeProductRef* s = cmd_->product;
        if (s->byIndex) {
          if (s->name) std::snprintf(s->name, RCP_NAME_ROOM, "%.32s", text_);
        } else {
          s->index = static_cast<uint16_t>(row_);
        }
        std::snprintf(name_, sizeof name_, "%.32s", text_);
        if (c != ',' || columns_ <= 1) return endLoad();
        place_ = VALUES;
        field_ = 1;
        return WALK_MORE;
      }
      case RCP_READ_VALUES:
        if (c != ',' || cmd_->list->count == 0) return done();
        place_ = VALUES;
        field_ = 1;
        return WALK_MORE;
      case RCP_SAVE:
        emit(text_, len_);
        field_ = 1;
        if (c != ',') return endRewrite(c, 1);
        if (columns_ <= 1) {
          emit(c);
          place_ = COPY;
          return WALK_MORE;
        }
        place_ = REWRITE;
        return WALK_MORE;
      default: {  // field writes
        if (cmd_->update->position == 0) {
          emitReplacement();
          emitEnd(c);
          place_ = c ? COPY : END;
          return WALK_MORE;
        }
        emit(text_, len_);
        if (c != ',') return RS_FORMAT_ERROR;
        emit(c);
        field_ = 1;
        if (cmd_->update->position == 1) startReplace();
        else place_ = FIELDS;
        return WALK_MORE;
      }
    }
  }

  int endValue(char c) {
    if (place_ == REWRITE) {
      int r = saveValue(field_, text_);
      if (r != WALK_MORE) return r;
      if (c != ',') return endRewrite(c, field_ + 1);
      if (field_ >= columns_ - 1) {
        emit(c);  // values beyond the ingredients stay as they are
        place_ = COPY;
        return WALK_MORE;
      }
      ++field_;
      return WALK_MORE;
    }
    if (cmd_->command == RCP_LOAD) {
      if (!stage()) {
        // No room to keep it: what was kept, then this value, go in now.
        if (!applyStaged() || !loadValue(field_, text_, sizeof text_)) return RS_VALUE_REJECTED;
      }
      if (c != ',' || field_ >= columns_ - 1) return endLoad();
      ++field_;
      return WALK_MORE;
    }
    // Read values: position = field - 1.
    RecipeListReq* l = cmd_->list;
    uint32_t position = static_cast<uint32_t>(field_ - 1);
    if (position >= l->first) {
      deliver(text_);
      ++l->passed;
    }
    if (c != ',' || position + 1 >= static_cast<uint32_t>(l->first) + l->count) return done();
    ++field_;
    return WALK_MORE;
  }

  // Save: the ingredients from `next` on, which the old row lacks, get their
  // values, then the row's end.
  int endRewrite(char c, int next) {
    for (int n = next; n < columns_; ++n) {
      int r = saveValue(n, "");
      if (r != WALK_MORE) return r;
    }
    emitEnd(c);
    place_ = c ? COPY : END;
    return WALK_MORE;
  }

  int saveValue(int column, const char* old) {
    char text[kValueRoom];
    std::snprintf(text, sizeof text, "%s", old);
    RecipeIngRef ref{};
    ref.recipe = cmd_->recipe;
    ref.column = static_cast<uint16_t>(column);
    ref.text = text;
    ref.textSize = sizeof text;
    ref.fromRegister = 1;
    if (!RsSaveOneIngValue(&ref)) return RS_VALUE_REJECTED;
    emit(',');
    emit(text, ref.length);
    return WALK_MORE;
  }

  void startReplace() {
    emitReplacement();
    place_ = REPLACED;
    prev_ = 0;
  }

  // The separator that ended the field just taken, with the CR it had.
  void emitEnd(char c) {
    if (crlf_) emit('\r');
    if (c) emit(c);
  }

  // The replacement never carries a separator into the file.
  void emitReplacement() {
    const char* t = cmd_->update->text ? cmd_->update->text : "";
    for (int i = 0; i < RCP_UPDATE_MAX && t[i]; ++i) emit(t[i] == ',' || t[i] == '\n' ? ' ' : t[i]);
  }

  // Keeps field_'s text for the end of the row; false when there is no room
  // (then nothing is kept from here on).
  bool stage() {
    const uint32_t n = static_cast<uint32_t>(std::strlen(text_)) + 1;
    if (streaming_ || stagedLen_ + n > kStagedRoom) {
      streaming_ = true;
      return false;
    }
    if (stagedCount_ == 0) stagedFirst_ = field_;
    std::memcpy(g_staged + stagedLen_, text_, n);
    stagedLen_ += n;
    ++stagedCount_;
    return true;
  }

  bool loadValue(int column, char* text, uint32_t size) {
    RecipeIngRef ref{};
    ref.recipe = cmd_->recipe;
    ref.column = static_cast<uint16_t>(column);
    ref.text = text;
    ref.textSize = size;
    ref.fromRegister = 1;
    return RsLoadIngValue(&ref) != 0;
  }

  // Every kept value checked before the first goes in: a row with a value
  // the registers cannot take changes none of them.
  bool checkStaged() const {
    char* text = g_staged;
    for (uint32_t k = 0; k < stagedCount_; ++k) {
      RecipeIngRef ref{};
      ref.recipe = cmd_->recipe;
      ref.column = static_cast<uint16_t>(stagedFirst_ + static_cast<int>(k));
      ref.text = text;
      ref.fromRegister = 1;
      if (!Recipe_LoadCheck(&ref)) return false;
      text += std::strlen(text) + 1;
    }
    return true;
  }

  // The kept values into their registers, in column order; false at the
  // first the register refuses (those before it stay written).
  bool applyStaged() {
    char* text = g_staged;
    for (uint32_t k = 0; k < stagedCount_; ++k) {
      const uint32_t n = static_cast<uint32_t>(std::strlen(text)) + 1;
      if (!loadValue(stagedFirst_ + static_cast<int>(k), text, n)) return false;
      text += n;
    }
    stagedCount_ = stagedLen_ = 0;
    return true;
  }

  int endLoad() {
    if (!checkStaged() || !applyStaged()) return RS_VALUE_REJECTED;
    // The product register shows the product: its number, or its name.
    uint32_t reg = 0;
    int byName = 0;
    if (Recipe_Product(cmd_->recipe, &reg, &byName) && Recipe_UsableRegister(reg)) {
      if (byName) {
        uint8_t raw[RCP_NAME_ROOM] = {};
        size_t n = std::strlen(name_);
        std::memcpy(raw, name_, n);
        PlcReg_Set(reg, raw, static_cast<uint32_t>(n + 1) * 8u);
      } else {
        uint16_t number = static_cast<uint16_t>(row_ + 1);
        PlcReg_Set(reg, &number, 16);
      }
    }
    return done();
  }

  int done() {
    place_ = END;
    return WALK_DONE;
  }

  void deliver(const char* text) {
    RecipeListReq* l = cmd_->list;
    size_t n = std::strlen(text) + 1;
    if (!l->text || delivered_ + n > l->size) return;
    std::memcpy(l->text + delivered_, text, n);
    delivered_ += static_cast<uint32_t>(n);
  }

  // Command 4: the row the product register names.
  void locateStart() {
    RecipeListReq* l = cmd_->list;
    l->first = 0;
    uint32_t reg = 0;
    int byName = 0;
    bool usable = Recipe_Product(cmd_->recipe, &reg, &byName) && Recipe_UsableRegister(reg);
    if (byName && usable) {
      Recipe_RegisterName(reg, wanted_);
      locateByName_ = true;
      deliver(wanted_);
      return;
    }
    uint16_t v = 0;
    if (usable) PlcReg_Get(&v, reg, 16);
    l->first = v ? static_cast<uint16_t>(v - 1) : 0;
  }

  const RecipeCmd* cmd_;
  Output* out_;
  Place place_ = HEADER;
  int columns_ = 0;
  int field_ = 0;
  uint32_t row_ = 0;
  char text_[kListNameMax + 2] = {};
  int len_ = 0;
  bool overflow_ = false;
  bool crlf_ = false;  // the field ended with CR LF (or a CR at the file's end)
  char prev_ = 0;      // field write: the replaced text's last character
  char name_[RCP_NAME_ROOM] = {};
  char wanted_[RCP_NAME_ROOM] = {};
  bool locateByName_ = false;
  bool found_ = false;
  uint32_t delivered_ = 0;
  uint32_t stagedLen_ = 0, stagedCount_ = 0;
  int stagedFirst_ = 0;
  bool streaming_ = false;
};

// Streams the recipe file through the walker; 0, a file-layer code or a
// recipe code. A writer walks to the end of the file (it copies the rest).
int walkFile(Walker& w, Output* out) {
  for (;;) {
    uint32_t n = 0;
    int r = CF_Read(&RecipeFile, CfRsBuffer, kBlock, &n);
    if (r != CF_OK && r != CF_READ_PAST) return r;
    int s = w.feed(CfRsBuffer, n);
    if (out && out->error) return out->error;
    if (s != WALK_MORE && s != WALK_DONE) return s;
    if (s == WALK_DONE && !out) return WALK_DONE;
    if (r == CF_READ_PAST) {
      s = w.finish();
      return out && out->error ? out->error : s;
    }
  }
}

int readCommand(RecipeCmd* cmd) {
  int r = CF_Open(&RecipeFile, FullPathRecipe, 0);
  if (r != CF_OK) {
    CF_Close(&RecipeFile);
    return r;
  }
  Walker w(cmd, nullptr);
  r = walkFile(w, nullptr);
  CF_Close(&RecipeFile);
  return r;
}

// The temporary file beside the recipe file: its last three characters
// become "t<n>p". 0, -5, or the file layer's code.
int makeTemp() {
  size_t n = std::strlen(FullPathRecipe);
  if (n >= static_cast<size_t>(kPathRoom) || n < 3) return RS_NO_TEMP_FILE;
  for (int attempt = 1; attempt <= kTempAttempts; ++attempt) {
    std::memcpy(TempFileName, FullPathRecipe, n + 1);
    TempFileName[n - 3] = 't';
    TempFileName[n - 2] = static_cast<char>('0' + attempt);
    TempFileName[n - 1] = 'p';
    int r = CF_Open(&TempFile, TempFileName, kOpenNew);
    if (r == CF_OK) return CF_OK;
    if (r != CF_EXISTS) return r;
  }
  return RS_NO_TEMP_FILE;
}

int writeCommand(RecipeCmd* cmd) {
  int r = CF_Open(&RecipeFile, FullPathRecipe, 0);
  if (r != CF_OK) {
    CF_Close(&RecipeFile);
    return r;
  }
  r = makeTemp();
  if (r != CF_OK) {
    CF_Close(&RecipeFile);
    return r;
  }
  g_out = Output{};
  Walker w(cmd, &g_out);
  int error = walkFile(w, &g_out);
  if (!error) {
    g_out.flush();
    error = g_out.error;
  }
  CF_Close(&RecipeFile);
  if (error) {
    CF_Close(&TempFile);
    CF_DeleteFile(0, TempFileName);
    return error;
  }
  // The copy takes the recipe file's place in one step, once it is on
  // storage: a card pulled or power cut at any moment leaves the old file
  // or the new one under the recipe's name (deleting the old file first
  // left neither until the rename).
  r = CF_ReplaceWith(&TempFile, TempFileName, FullPathRecipe);
  if (r != CF_OK) CF_DeleteFile(0, TempFileName);
  return r;
}

}  // namespace

int16_t RsStatusDecode(int result) {
  if (result == CF_OK) return RS_SUCCESS;
  if (result == CF_BAD_FORMAT) return RS_FILE_CODE1;
  return static_cast<int16_t>(result);
}

int16_t RecipeBlock(RecipeCmd* cmd) {
  if (!cmd || cmd->command < RCP_LOAD || cmd->command > RCP_RENAME) return RS_BAD_COMMAND;
  // An index beyond the table names no file: nothing is touched.
  const char* path = nullptr;
  if (!GetRecipeNamePath(cmd->recipe, nullptr, 0, &path, 1) || !path) return RS_RECIPE_NOT_FOUND;
  bool needsProduct = cmd->command == RCP_LOAD || cmd->command == RCP_READ_VALUES || cmd->command >= RCP_SAVE;
  bool needsList = cmd->command >= RCP_READ_VALUES && cmd->command <= RCP_LOCATE;
  if ((needsProduct && !cmd->product) || (needsList && !cmd->list) ||
      (cmd->command >= RCP_WRITE_FIELD && !cmd->update))
    return RS_BAD_COMMAND;
  FullPathRecipe = path;
  int r = cmd->command <= RCP_LOCATE ? readCommand(cmd) : writeCommand(cmd);
  return RsStatusDecode(r);
}
