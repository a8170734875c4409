// IEC code interpreter and its instruction set. Every operand index, jump
// target, count and program number is checked before use: a bad one stops
// the application with a log code instead of reaching outside its table.
#include "iec/t5_tic.h"

#include <array>
#include <bit>
#include <cstring>

#include "iec/corvane.h"
#include "iec/t5_bsmp.h"
#include "iec/t5_cnv.h"
#include "iec/t5_db.h"
#include "iec/t5_fbl.h"
#include "iec/t5_log.h"
#include "iec/t5_map.h"
#include "iec/t5_opcodes.h"
#include "iec/t5_tools.h"
#include "iec/t5_vm.h"
#include "ieclib/blocks/t5_pfbctu.h"
#include "ieclib/blocks/t5_pfbmath.h"
#include "ieclib/stdfb/t5_stfbrt.h"
#include "ieclib/stdfb/t5_stfbton.h"
#include "ieclib/stdlib/t5_stf.h"
#include "ieclib/stdlib/t5_str.h"

static_assert(std::endian::native == std::endian::little, "the database is little-endian");

namespace {

constexpr uint32_t kDay = 86400000u;
uint32_t g_decodedLoops = 0;
constexpr uint32_t kFrame = 4;  // call frame: program, return offset
constexpr uint32_t kStepRow = 12, kTransRow = 4, kTimerRow = 8;
constexpr uint32_t kRepeat = 1000000;
constexpr uint32_t kRealDivZero = 0x7CF0BDC2u;
constexpr uint64_t kLRealDivZero = 0x7FAC7B1F3CAC7433ull;

template <typename T>
T ld(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void st(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Value types of the instruction set.
enum Ty : uint8_t {
  TY_NONE, TY_DINT, TY_REAL, TY_TIME, TY_STRING, TY_BOOL, TY_LINT, TY_LREAL, TY_INT, TY_SINT,
  TY_UDINT, TY_UINT, TY_USINT, TY_ULINT,
};

// Storage class of a type: table and lock bit.
struct Cls {
  uint8_t table, size, lock;
};
Cls clsOf(Ty t) {
  switch (t) {
    case TY_BOOL: case TY_SINT: case TY_USINT: return {T5TB_DATA8, 1, 0x01};
    case TY_INT: case TY_UINT: return {T5TB_DATA16, 2, 0x02};
    case TY_DINT: case TY_REAL: case TY_UDINT: return {T5TB_DATA32, 4, 0x04};
    case TY_LINT: case TY_LREAL: case TY_ULINT: return {T5TB_DATA64, 8, 0x08};
    case TY_TIME: return {T5TB_TIME, 4, 0x10};
    case TY_STRING: return {T5TB_STRING, 4, 0x20};
    default: return {0, 0, 0};
  }
}

uint8_t lockBitOfType(uint16_t type) {
  switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return 0x01;
    case T5C_INT: case T5C_UINT: return 0x02;
    case T5C_DINT: case T5C_REAL: case T5C_UDINT: return 0x04;
    case T5C_LINT: case T5C_LREAL: case T5C_ULINT: return 0x08;
    case T5C_TIME: return 0x10;
    case T5C_STRING: return 0x20;
    default: return 0;
  }
}

enum Kind : uint8_t {
  K_UNKNOWN, K_NEG, K_NOT, K_MUL, K_DIV, K_ADD, K_SUB, K_GT, K_GE, K_EQ, K_NE, K_OR,
  K_AND, K_XOR, K_MOV, K_ARD, K_AWR, K_IMM, K_LOCK, K_UNLOCK, K_SPECIAL,
  // external variables: read, write, array read, array write, immediate, lock
  K_XRD, K_XWR, K_XARD, K_XAWR, K_XIMM, K_XLOCK, K_XUNLOCK,
};

struct Op {
  Kind kind = K_UNKNOWN;
  Ty ty = TY_NONE;
  bool checked = false;  // lock-checked twin
  uint8_t len = 0;       // fixed operand words (counted forms: the words before the count)
};

struct OpTable {
  std::array<Op, 570> op{};
  void set(int code, Kind k, Ty t, bool c, uint8_t len) { op[code] = {k, t, c, len}; }
  void pair(int plain, int checked, Kind k, Ty t, uint8_t len) {
    if (plain) set(plain, k, t, false, len);
    if (checked) set(checked, k, t, true, len);
  }
  void special(std::initializer_list<int> codes, uint8_t len) {
    for (int c : codes) set(c, K_SPECIAL, TY_NONE, false, len);
  }
  OpTable() {
    // Table A, in column order DINT REAL TIME STRING BOOL LINT LREAL INT SINT.
    const Ty cols[9] = {TY_DINT, TY_REAL, TY_TIME, TY_STRING, TY_BOOL,
                        TY_LINT, TY_LREAL, TY_INT, TY_SINT};
    struct Row {
      Kind k;
      uint8_t len;
      int c[9][2];
    };
    const Row rows[] = {
        {K_NEG,
         2,
         {{T5OP_NEG_DINT, T5OP_NEG_DINT_LK},
          {T5OP_NEG_REAL, T5OP_NEG_REAL_LK},
          {},
          {},
          {},
          {T5OP_NEG_LINT, T5OP_NEG_LINT_LK},
          {T5OP_NEG_LREAL, T5OP_NEG_LREAL_LK},
          {T5OP_NEG_INT, T5OP_NEG_INT_LK},
          {T5OP_NEG_SINT, T5OP_NEG_SINT_LK}}},
        {K_NOT, 2, {{}, {}, {}, {}, {T5OP_NOT_BOOL, T5OP_NOT_BOOL_LK}, {}, {}, {}, {}}},
        {K_MUL,
         3,
         {{T5OP_MUL_DINT, T5OP_MUL_DINT_LK},
          {T5OP_MUL_REAL, T5OP_MUL_REAL_LK},
          {},
          {},
          {},
          {T5OP_MUL_LINT, T5OP_MUL_LINT_LK},
          {T5OP_MUL_LREAL, T5OP_MUL_LREAL_LK},
          {T5OP_MUL_INT, T5OP_MUL_INT_LK},
          {T5OP_MUL_SINT, T5OP_MUL_SINT_LK}}},
        {K_DIV,
         3,
         {{T5OP_DIV_DINT, T5OP_DIV_DINT_LK},
          {T5OP_DIV_REAL, T5OP_DIV_REAL_LK},
          {},
          {},
          {},
          {T5OP_DIV_LINT, T5OP_DIV_LINT_LK},
          {T5OP_DIV_LREAL, T5OP_DIV_LREAL_LK},
          {T5OP_DIV_INT, T5OP_DIV_INT_LK},
          {T5OP_DIV_SINT, T5OP_DIV_SINT_LK}}},
        {K_ADD,
         3,
         {{T5OP_ADD_DINT, T5OP_ADD_DINT_LK},
          {T5OP_ADD_REAL, T5OP_ADD_REAL_LK},
          {T5OP_ADD_TIME, T5OP_ADD_TIME_LK},
          {T5OP_ADD_STRING, T5OP_ADD_STRING_LK},
          {},
          {T5OP_ADD_LINT, T5OP_ADD_LINT_LK},
          {T5OP_ADD_LREAL, T5OP_ADD_LREAL_LK},
          {T5OP_ADD_INT, T5OP_ADD_INT_LK},
          {T5OP_ADD_SINT, T5OP_ADD_SINT_LK}}},
        {K_SUB,
         3,
         {{T5OP_SUB_DINT, T5OP_SUB_DINT_LK},
          {T5OP_SUB_REAL, T5OP_SUB_REAL_LK},
          {T5OP_SUB_TIME, T5OP_SUB_TIME_LK},
          {},
          {},
          {T5OP_SUB_LINT, T5OP_SUB_LINT_LK},
          {T5OP_SUB_LREAL, T5OP_SUB_LREAL_LK},
          {T5OP_SUB_INT, T5OP_SUB_INT_LK},
          {T5OP_SUB_SINT, T5OP_SUB_SINT_LK}}},
        {K_GT,
         3,
         {{T5OP_GT_DINT, T5OP_GT_DINT_LK},
          {T5OP_GT_REAL, T5OP_GT_REAL_LK},
          {T5OP_GT_TIME, T5OP_GT_TIME_LK},
          {T5OP_GT_STRING, T5OP_GT_STRING_LK},
          {},
          {T5OP_GT_LINT, T5OP_GT_LINT_LK},
          {T5OP_GT_LREAL, T5OP_GT_LREAL_LK},
          {T5OP_GT_INT, T5OP_GT_INT_LK},
          {T5OP_GT_SINT, T5OP_GT_SINT_LK}}},
        {K_GE,
         3,
         {{T5OP_GE_DINT, T5OP_GE_DINT_LK},
          {T5OP_GE_REAL, T5OP_GE_REAL_LK},
          {T5OP_GE_TIME, T5OP_GE_TIME_LK},
          {T5OP_GE_STRING, T5OP_GE_STRING_LK},
          {},
          {T5OP_GE_LINT, T5OP_GE_LINT_LK},
          {T5OP_GE_LREAL, T5OP_GE_LREAL_LK},
          {T5OP_GE_INT, T5OP_GE_INT_LK},
          {T5OP_GE_SINT, T5OP_GE_SINT_LK}}},
        {K_EQ,
         3,
         {{T5OP_EQ_DINT, T5OP_EQ_DINT_LK},
          {T5OP_EQ_REAL, T5OP_EQ_REAL_LK},
          {T5OP_EQ_TIME, T5OP_EQ_TIME_LK},
          {T5OP_EQ_STRING, T5OP_EQ_STRING_LK},
          {T5OP_EQ_BOOL, T5OP_EQ_BOOL_LK},
          {T5OP_EQ_LINT, T5OP_EQ_LINT_LK},
          {T5OP_EQ_LREAL, T5OP_EQ_LREAL_LK},
          {T5OP_EQ_INT, T5OP_EQ_INT_LK},
          {T5OP_EQ_SINT, T5OP_EQ_SINT_LK}}},
        {K_NE,
         3,
         {{T5OP_NE_DINT, T5OP_NE_DINT_LK},
          {T5OP_NE_REAL, T5OP_NE_REAL_LK},
          {T5OP_NE_TIME, T5OP_NE_TIME_LK},
          {T5OP_NE_STRING, T5OP_NE_STRING_LK},
          {T5OP_NE_BOOL, T5OP_NE_BOOL_LK},
          {T5OP_NE_LINT, T5OP_NE_LINT_LK},
          {T5OP_NE_LREAL, T5OP_NE_LREAL_LK},
          {T5OP_NE_INT, T5OP_NE_INT_LK},
          {T5OP_NE_SINT, T5OP_NE_SINT_LK}}},
        {K_MOV,
         2,
         {{T5OP_MOVE_DINT, T5OP_MOVE_DINT_LK},
          {T5OP_MOVE_REAL, T5OP_MOVE_REAL_LK},
          {T5OP_MOVE_TIME, T5OP_MOVE_TIME_LK},
          {T5OP_MOVE_STRING, T5OP_MOVE_STRING_LK},
          {T5OP_MOVE_BOOL, T5OP_MOVE_BOOL_LK},
          {T5OP_MOVE_LINT, T5OP_MOVE_LINT_LK},
          {T5OP_MOVE_LREAL, T5OP_MOVE_LREAL_LK},
          {T5OP_MOVE_INT, T5OP_MOVE_INT_LK},
          {T5OP_MOVE_SINT, T5OP_MOVE_SINT_LK}}},
        {K_ARD,
         3,
         {{T5OP_ARRAY_READ_DINT, T5OP_ARRAY_READ_DINT_LK},
          {T5OP_ARRAY_READ_REAL, T5OP_ARRAY_READ_REAL_LK},
          {T5OP_ARRAY_READ_TIME, T5OP_ARRAY_READ_TIME_LK},
          {T5OP_ARRAY_READ_STRING, T5OP_ARRAY_READ_STRING_LK},
          {T5OP_ARRAY_READ_BOOL, T5OP_ARRAY_READ_BOOL_LK},
          {T5OP_ARRAY_READ_LINT, T5OP_ARRAY_READ_LINT_LK},
          {T5OP_ARRAY_READ_LREAL, T5OP_ARRAY_READ_LREAL_LK},
          {T5OP_ARRAY_READ_INT, T5OP_ARRAY_READ_INT_LK},
          {T5OP_ARRAY_READ_SINT, T5OP_ARRAY_READ_SINT_LK}}},
        {K_AWR,
         3,
         {{T5OP_ARRAY_WRITE_DINT, T5OP_ARRAY_WRITE_DINT_LK},
          {T5OP_ARRAY_WRITE_REAL, T5OP_ARRAY_WRITE_REAL_LK},
          {T5OP_ARRAY_WRITE_TIME, T5OP_ARRAY_WRITE_TIME_LK},
          {T5OP_ARRAY_WRITE_STRING, T5OP_ARRAY_WRITE_STRING_LK},
          {T5OP_ARRAY_WRITE_BOOL, T5OP_ARRAY_WRITE_BOOL_LK},
          {T5OP_ARRAY_WRITE_LINT, T5OP_ARRAY_WRITE_LINT_LK},
          {T5OP_ARRAY_WRITE_LREAL, T5OP_ARRAY_WRITE_LREAL_LK},
          {T5OP_ARRAY_WRITE_INT, T5OP_ARRAY_WRITE_INT_LK},
          {T5OP_ARRAY_WRITE_SINT, T5OP_ARRAY_WRITE_SINT_LK}}},
    };
    for (const Row& r : rows)
      for (int i = 0; i < 9; ++i)
        if (r.c[i][0]) pair(r.c[i][0], r.c[i][1], r.k, cols[i], r.len);
    pair(T5OP_OR_BOOL, T5OP_OR_BOOL_LK, K_OR, TY_BOOL, 3);
    pair(T5OP_AND_BOOL, T5OP_AND_BOOL_LK, K_AND, TY_BOOL, 3);
    pair(T5OP_XOR_BOOL, T5OP_XOR_BOOL_LK, K_XOR, TY_BOOL, 3);
    // Unsigned families.
    const Ty uns[4] = {TY_UDINT, TY_UINT, TY_USINT, TY_ULINT};
    const int ub[4][4][2] = {{{T5OP_GT_UDINT, T5OP_GT_UDINT_LK},
                              {T5OP_GE_UDINT, T5OP_GE_UDINT_LK},
                              {T5OP_MUL_UDINT, T5OP_MUL_UDINT_LK},
                              {T5OP_DIV_UDINT, T5OP_DIV_UDINT_LK}},
                             {{T5OP_GT_UINT, T5OP_GT_UINT_LK},
                              {T5OP_GE_UINT, T5OP_GE_UINT_LK},
                              {T5OP_MUL_UINT, T5OP_MUL_UINT_LK},
                              {T5OP_DIV_UINT, T5OP_DIV_UINT_LK}},
                             {{T5OP_GT_USINT, T5OP_GT_USINT_LK},
                              {T5OP_GE_USINT, T5OP_GE_USINT_LK},
                              {T5OP_MUL_USINT, T5OP_MUL_USINT_LK},
                              {T5OP_DIV_USINT, T5OP_DIV_USINT_LK}},
                             {{T5OP_GT_ULINT, T5OP_GT_ULINT_LK},
                              {T5OP_GE_ULINT, T5OP_GE_ULINT_LK},
                              {T5OP_MUL_ULINT, T5OP_MUL_ULINT_LK},
                              {T5OP_DIV_ULINT, T5OP_DIV_ULINT_LK}}};
    const Kind uk[4] = {K_GT, K_GE, K_MUL, K_DIV};
    for (int t = 0; t < 4; ++t)
      for (int k = 0; k < 4; ++k) pair(ub[t][k][0], ub[t][k][1], uk[k], uns[t], 3);
    // Immediates (operand words after dst).
    pair(T5OP_STORE_8, T5OP_STORE_8_LK, K_IMM, TY_BOOL, 2);
    pair(T5OP_STORE_16, T5OP_STORE_16_LK, K_IMM, TY_INT, 2);
    pair(T5OP_STORE_32, T5OP_STORE_32_LK, K_IMM, TY_DINT, 3);
    pair(T5OP_STORE_TIME, T5OP_STORE_TIME_LK, K_IMM, TY_TIME, 3);
    pair(T5OP_STORE_64, T5OP_STORE_64_LK, K_IMM, TY_LINT, 5);
    pair(T5OP_STORE_STRING, T5OP_STORE_STRING_LK, K_IMM, TY_STRING, 2);  // counted
    // Locks.
    const std::pair<int, Ty> locks[] = {{T5OP_LOCK_32, TY_DINT},       {T5OP_LOCK_TIME, TY_TIME},
                                        {T5OP_LOCK_STRING, TY_STRING}, {T5OP_LOCK_8, TY_BOOL},
                                        {T5OP_LOCK_BOOL, TY_BOOL},     {T5OP_LOCK_64, TY_LINT},
                                        {T5OP_LOCK_16, TY_INT}};
    for (auto [c, t] : locks) {
      set(c, K_LOCK, t, false, 1);
      set(c + 1, K_UNLOCK, t, false, 1);
    }
    // Table B.
    special({T5OP_JUMP_IF, T5OP_JUMP_IFNOT, T5OP_JUMP_ABS_IF, T5OP_JUMP_ABS_IFNOT, T5OP_SFC_BREAK_STEP,
             T5OP_SFC_BREAK_TRANS, T5OP_PERIOD, T5OP_SET_CYCLE_TIME},
            2);
    special({T5OP_JUMP, T5OP_JUMP_ABS, T5OP_CALL_PROGRAM, T5OP_YIELD, T5OP_BREAKPOINT, T5OP_NOP_SKIP,
             T5OP_REPEAT_END, T5OP_ANY_CHECK_CUSTOM, T5OP_ANY_CHECK_FB_INDIRECT},
            1);
    special({T5OP_RETURN, T5OP_RETURN_B, T5OP_RESUME_POINT, T5OP_STOP, T5OP_RUN, T5OP_ONE_CYCLE, T5OP_PAUSE,
             T5OP_UNLOCK_ALL, T5OP_NOP, T5OP_NOP_B, T5OP_REPEAT},
            0);
    special({T5OP_JUMP_ABS_IF_EQ, T5OP_BOUND_CHECK, T5OP_SET_BREAKPOINT}, 3);
    special({T5OP_JUMP_TABLE}, 1);  // counted
    special({T5OP_CALL_STF, T5OP_CALL_CUSTOM, T5OP_CALL_FB, T5OP_CALL_FB_INDIRECT},
            1);  // counted: (number, N, operands)
    // Table C.
    special({T5OP_SET_BOOL, T5OP_RESET_BOOL, T5OP_SET_BOOL_LK, T5OP_RESET_BOOL_LK, T5OP_TIME_START,
             T5OP_TIME_STOP, T5OP_TIME_START_LK, T5OP_TIME_STOP_LK, T5OP_CT_TIME_START, T5OP_CT_TIME_STOP},
            1);
    special({T5OP_F_TRIG, T5OP_R_TRIG, T5OP_F_TRIG_LK, T5OP_R_TRIG_LK, T5OP_TEST_MASK_8, T5OP_TEST_MASK_16,
             T5OP_TEST_MASK_32, T5OP_TEST_MASK_8_LK, T5OP_TEST_MASK_16_LK, T5OP_TEST_MASK_32_LK,
             T5OP_SET_MASK_8, T5OP_SET_MASK_16, T5OP_SET_MASK_32, T5OP_SET_MASK_8_LK, T5OP_SET_MASK_16_LK,
             T5OP_SET_MASK_32_LK, T5OP_CT_MEMCPY},
            3);
    special({T5OP_CONVERT, T5OP_CONVERT_LK, T5OP_ADDRESS_OF}, 4);
    special({T5OP_CT_ADDRESS, T5OP_CT_DEST}, 2);
    special({T5OP_CT_GET_ITEM, T5OP_CT_GET_ITEM_B, T5OP_CT_SET_ITEM, T5OP_CT_SET_ITEM_B}, 3);
    special({T5OP_BSMP_SET}, 9);  // counted: (id, 8 words, N, N words)
    special({T5OP_BSMP_CTL, T5OP_VSI_RESET}, 2);
    special({T5OP_VSI_SET_DATE_TIME}, 6);
    // Table D, by class: 8-bit, 16-bit, 32-bit, 64-bit, TIME, STRING.
    const Ty xcls[6] = {TY_USINT, TY_UINT, TY_UDINT, TY_ULINT, TY_TIME, TY_STRING};
    for (int k = 0; k < 6; ++k) {
      pair(T5OP_XREAD_8 + k, T5OP_XREAD_8_LK + k, K_XRD, xcls[k], 2);
      pair(T5OP_XWRITE_8 + k, T5OP_XWRITE_8_LK + k, K_XWR, xcls[k], 2);
      pair(T5OP_XARRAY_READ_8 + k, T5OP_XARRAY_READ_8_LK + k, K_XARD, xcls[k], 3);
      pair(T5OP_XARRAY_WRITE_8 + k, T5OP_XARRAY_WRITE_8_LK + k, K_XAWR, xcls[k], 3);
    }
    const uint8_t ximm[6] = {2, 2, 3, 5, 3, 2};  // the STRING form counted
    for (int k = 0; k < 6; ++k) set(T5OP_XSTORE_8 + k, K_XIMM, xcls[k], false, ximm[k]);
    set(T5OP_XLOCK, K_XLOCK, TY_NONE, false, 1);
    set(T5OP_XUNLOCK, K_XUNLOCK, TY_NONE, false, 1);
    // Table E.
    special({T5OP_PRG_START, T5OP_PRG_SUSPEND, T5OP_PRG_KILL, T5OP_PRG_RESUME, T5OP_SFC_INIT1,
             T5OP_SET_OWN_STATUS, T5OP_SFC_TRANS_BREAK},
            1);
    special({T5OP_PRG_STATUS, T5OP_PRG_STATUS_LK, T5OP_SFC_TRANS_SET, T5OP_SFC_STEP_ACTIVE,
             T5OP_SFC_STEP_TIME, T5OP_JUMP_ABS_IF_NOT_STATUS, T5OP_SFC_SET_STEP, T5OP_SFC_STEP_CLOCK,
             T5OP_SFC_JUMP_ABS_IF_NOT_TRANS, T5OP_SFC_KILL_JUMP},
            2);
    special({T5OP_SFC_STEP_ACTIONS}, 4);
    special({T5OP_SFC_TRANS_CHECK1, T5OP_SFC_TRANS_FIRE1}, 3);
    special({T5OP_SFC_TRANS_CHECK}, 2);       // counted: (offset, t, N, steps)
    special({T5OP_SFC_TRANS_CLEAR, T5OP_SFC_TRANS_FIRE}, 1);  // counted: (t, N, steps)
    special({T5OP_SFC_INIT, T5OP_SFC_END}, 0);  // counted: (N, list)
  }
};

const OpTable& ops() {
  static const OpTable t;
  return t;
}

class Engine {
 public:
  Engine(uint8_t* db, const T5CodeImage& image, const T5CodeImage* app)
      : db_(db), img_(image), app_(app), inst_(db) {
    st_ = T5Db_Table(db, T5TB_STATUS);
    for (int t : {T5TB_DATA8, T5TB_DATA16, T5TB_DATA32, T5TB_DATA64, T5TB_TIME, T5TB_STRING}) {
      tab_[t] = T5Db_Table(db, t);
      cnt_[t] = T5Db_Alloc(db, t);
    }
    lock_ = T5Db_Table(db, T5TB_LOCK);
    nlock_ = T5Db_Alloc(db, T5TB_LOCK);
    prg_ = T5Db_Table(db, T5TB_PROG);
    nprg_ = T5Db_Count(db, T5TB_PROG);  // includes row 0
    if (nprg_ > T5Db_Alloc(db, T5TB_PROG)) nprg_ = T5Db_Alloc(db, T5TB_PROG);
    nprg_ = nprg_ ? nprg_ - 1u : 0u;
    stack_ = T5Db_Table(db, T5TB_CALLSTACK);
    stackMax_ = ld<uint16_t>(st_ + T5ST_STACKFRAMES);
    if (stackMax_ > T5Db_Alloc(db, T5TB_CALLSTACK)) stackMax_ = T5Db_Alloc(db, T5TB_CALLSTACK);
    step_ = T5Db_Table(db, T5TB_STEP);
    nstep_ = T5Db_Alloc(db, T5TB_STEP);
    trans_ = T5Db_Table(db, T5TB_TRANS);
    ntrans_ = T5Db_Alloc(db, T5TB_TRANS);
    ct_ = T5Db_Table(db, T5TB_CTSEG);
    nct_ = T5Db_TableSize(db, T5TB_CTSEG);
    now_ = ld<uint32_t>(st_ + T5ST_CURTIME);
    // Handler numbers never change once given, so a found one is kept.
    static uint32_t tonId = 0;
    if (!tonId) tonId = T5VMFbl_FindHandlerId(&T5stfb_TON);
    tonId_ = tonId;
    tonVars_ = t5lib::BoolTimeVars({tab_[T5TB_DATA8], cnt_[T5TB_DATA8]}, {tab_[T5TB_TIME], cnt_[T5TB_TIME]},
                                   {lock_, nlock_});
    xv_ = T5Db_Table(db, T5TB_XV);
    nxv_ = T5Db_Count(db, T5TB_XV);
    if (nxv_ > T5Db_Alloc(db, T5TB_XV)) nxv_ = T5Db_Alloc(db, T5TB_XV);
  }

  int run(uint16_t program);

 private:
  // ---- state ----
  uint8_t* db_;
  const T5CodeImage img_;  // copied: read on every instruction
  const T5CodeImage* app_;  // the application's code image (null: none)
  uint8_t* st_;
  uint8_t* xv_;
  uint32_t nxv_;
  uint32_t dbSize_ = 0;  // computed on first external access
  uint8_t* tab_[T5_NBTABLE] = {};
  uint32_t cnt_[T5_NBTABLE] = {};
  uint8_t *lock_, *prg_, *stack_, *step_, *trans_, *ct_;
  uint32_t nlock_, nprg_, stackMax_, nstep_, ntrans_, nct_, now_;
  uint32_t base_ = 0, ip_ = 0, instr_ = 0;
  uint16_t prog_ = 0;
  int64_t ctDest_ = -1;
  uint32_t repeat_ = 0, repeatAt_ = 0;
  bool fail_ = false;
  const T5FbInstances inst_;
  t5lib::BoolTimeVars tonVars_{{}, {}, {}};
  // The last loop closed by a jump taken backwards: its range, how often it
  // closed, and whether it could not be decoded.
  struct Loop {
    uint32_t from, to, closed;
    bool refused;
  } loop_{0, 0, 0, false};
  static bool isJump(uint16_t code) {
    switch (code) {
      case T5OP_JUMP: case T5OP_JUMP_IF: case T5OP_JUMP_IFNOT: case T5OP_JUMP_ABS: case T5OP_JUMP_ABS_IF:
      case T5OP_JUMP_ABS_IFNOT: case T5OP_JUMP_ABS_IF_EQ:
        return true;
      default: return false;
    }
  }
  uint32_t tonId_ = 0;  // handler number of the on-delay timer, 0 while it has none

  // ---- helpers ----
  // Operand k: inside the image (the instruction's length was checked) or 0.
  uint16_t w(uint32_t k) const {
    uint32_t at = instr_ + 2 + 2 * k;
    return at + 2 <= img_.size ? ld<uint16_t>(img_.p + at) : 0;
  }
  uint32_t w32(uint32_t k) const { return (uint32_t{w(k)} << 16) | w(k + 1); }
  uint16_t flags() const { return ld<uint16_t>(st_ + T5ST_FLAGS); }
  void setFlags(uint16_t f) { st<uint16_t>(st_ + T5ST_FLAGS, f); }
  uint32_t depth() const { return T5Db_Used(db_, T5TB_CALLSTACK); }
  void setDepth(uint32_t d) {
    st<uint16_t>(T5Db_Desc(db_, T5TB_CALLSTACK) + T5DESC_USED, static_cast<uint16_t>(d));
  }
  uint8_t* row(uint32_t p) { return prg_ + T5PRG_SIZE * p; }
  uint8_t* ownRow() { return prog_ ? row(prog_) : nullptr; }
  uint16_t ownStatus() { return prog_ ? ld<uint16_t>(row(prog_) + T5PRG_STATUS) : 0; }
  void setOwnStatus(uint16_t s) {
    if (prog_) st<uint16_t>(row(prog_) + T5PRG_STATUS, s);
  }
  uint32_t where() const { return ((instr_ - base_ + 2u) << 16) + prog_; }

  void log(uint16_t code, uint16_t arg) { T5VMLog_Push(db_, code, arg, where()); }
  // Stopping failure: log, stop, end the run with 0.
  void failStop(uint16_t code, uint16_t arg) {
    log(code, arg);
    T5VMTic_StopOnError(db_);
    fail_ = true;
  }
  // Address of element `i` of the table of type t, or failure.
  uint8_t* var(Ty t, int64_t i) {
    Cls c = clsOf(t);
    if (i < 0 || i >= cnt_[c.table] || (i == 0 && t == TY_STRING)) {
      failStop(T5LOG_BOUND, static_cast<uint16_t>(i));
      return nullptr;
    }
    if (fail_) return nullptr;
    return tab_[c.table] + static_cast<uint32_t>(i) * c.size;
  }
  bool locked(uint32_t i, uint8_t bit) const { return i < nlock_ && (lock_[i] & bit); }
  int32_t dint(uint16_t i) {
    uint8_t* p = var(TY_DINT, i);
    return p ? ld<int32_t>(p) : 0;
  }
  bool boolean(uint16_t i) {
    uint8_t* p = var(TY_BOOL, i);
    return p && *p;
  }
  // Branch to a byte offset of the current view; outside it the run fails.
  void jumpTo(int64_t target) {
    if (target < 0 || target >= img_.size || (target - base_) % 2) {
      failStop(T5LOG_BADOPCODE, 0);
      return;
    }
    ip_ = static_cast<uint32_t>(target);
  }
  void jumpRel(uint32_t offsetWord) {
    int16_t off = static_cast<int16_t>(w(offsetWord));
    jumpTo(int64_t{instr_} + 2 + 2 * (offsetWord + 1) + off);
  }
  void jumpAbs(uint16_t off) { jumpTo(int64_t{base_} + off); }
  bool counted(uint32_t countWord, uint32_t extra = 0) {
    uint32_t end = instr_ + 2 + 2 * (countWord + 1) + 2 * (uint32_t{w(countWord)} + extra);
    if (end > img_.size) {
      failStop(T5LOG_BADOPCODE, 0);
      return false;
    }
    ip_ = end;
    return true;
  }
  uint8_t* stepRow(uint16_t s) {
    if (s == 0 || s >= nstep_) {
      failStop(T5LOG_BOUND, s);
      return nullptr;
    }
    return step_ + kStepRow * s;
  }
  uint8_t* transRow(uint16_t t) {
    if (t == 0 || t >= ntrans_) {
      failStop(T5LOG_BOUND, t);
      return nullptr;
    }
    return trans_ + kTransRow * t;
  }
  uint8_t* prgRow(uint16_t p) {
    if (p == 0 || p > nprg_) {
      failStop(T5LOG_BOUND, p);
      return nullptr;
    }
    return row(p);
  }
  void advanceStep(uint8_t* s) {
    uint32_t stamp = ld<uint32_t>(s + 4);
    st<uint32_t>(s, static_cast<uint32_t>((uint64_t{ld<uint32_t>(s)} + now_ + kDay - stamp) % kDay));
    st<uint32_t>(s + 4, now_);
  }
  // STRING record in the segment: its maximum length must fit there too.
  uint8_t* ctString(int64_t off) {
    uint8_t* p = ctAt(off, 3);
    return p ? ctAt(off, p[0] + 3u) : nullptr;
  }
  uint8_t* ctAt(int64_t off, uint32_t size) {
    if (off < 0 || off > nct_ || size > nct_ - off) {
      failStop(T5LOG_BOUND, 0);
      return nullptr;
    }
    return ct_ + off;
  }

  // Operand words from operand k on, inside the image.
  const uint16_t* words(uint32_t k) const {
    return reinterpret_cast<const uint16_t*>(img_.p + instr_ + 2 + 2 * k);
  }
  uint32_t wordsLeft(uint32_t k) const { return (img_.size - (instr_ + 2 + 2 * k)) / 2; }
  // Instance number held in the segment at the offset in DINT v.
  bool indirectInstance(uint16_t v, uint16_t* n) {
    int32_t off = dint(v);
    if (fail_) return false;
    uint8_t* p = ctAt(off, 2);
    if (!p) return false;
    *n = ld<uint16_t>(p);
    return true;
  }
  void traceStop(const char* text, uint16_t code, bool withLog) {
    T5EVSTRACE("%s", text);
    if (withLog) log(code, 0);
    T5VMTic_StopOnError(db_);
    fail_ = true;
  }
  void callBlock(uint16_t code);

  // Fast forms of the most frequent plain instructions, taken when every
  // operand lies inside its table; anything else goes the general way, which
  // gives the same results and handles failures. o: the first operand word.
  template <typename T, typename F>
  bool bin(const uint8_t* o, int tb, F f) {
    uint32_t d = ld<uint16_t>(o), a = ld<uint16_t>(o + 2), b = ld<uint16_t>(o + 4), n = cnt_[tb];
    if ((d >= n) | (a >= n) | (b >= n)) return false;
    uint8_t* t = tab_[tb];
    st<T>(t + sizeof(T) * d, f(ld<T>(t + sizeof(T) * a), ld<T>(t + sizeof(T) * b)));
    return true;
  }
  template <typename T, typename F>
  bool cmp(const uint8_t* o, int tb, F f) {
    uint32_t d = ld<uint16_t>(o), a = ld<uint16_t>(o + 2), b = ld<uint16_t>(o + 4), n = cnt_[tb];
    if ((d >= cnt_[T5TB_DATA8]) | (a >= n) | (b >= n)) return false;
    uint8_t* t = tab_[tb];
    tab_[T5TB_DATA8][d] = f(ld<T>(t + sizeof(T) * a), ld<T>(t + sizeof(T) * b)) ? 1 : 0;
    return true;
  }
  template <typename T>
  bool mov(const uint8_t* o, int tb) {
    uint32_t d = ld<uint16_t>(o), a = ld<uint16_t>(o + 2), n = cnt_[tb];
    if ((d >= n) | (a >= n)) return false;
    uint8_t* t = tab_[tb];
    st<T>(t + sizeof(T) * d, ld<T>(t + sizeof(T) * a));
    return true;
  }
  // Runs a block instance: an on-delay timer or an up counter in line (the
  // same body as its handler, on the tables this run holds), any other
  // block by its handler.
  void activate(const T5FbCall& c, const uint16_t* operands) {
    if (c.handler == &T5stfb_TON && c.instanceData) {
      t5fb::TonRun(tonVars_, now_, c.instanceData, operands);
      return;
    }
    if (c.handler == &t5pfb::CTU && c.instanceData) {
      t5pfb::CtuRun(tonVars_.b8, {tab_[T5TB_DATA16], cnt_[T5TB_DATA16]}, c.instanceData, operands);
      return;
    }
    c.handler(T5FBCMD_ACTIVATE, db_, c.classData, c.instanceData, operands);
  }
  // A run of on-delay timer calls from `at` on, each a call instruction of
  // a TON instance with its four operands inside their tables and neither
  // output locked, with the tables, the instance rows and the cycle's time
  // held in registers. Returns where the run ended (`at` when the first
  // instruction is not such a call: the general way takes it).
  [[gnu::noinline, gnu::optimize("align-loops=32")]] uint32_t tonCalls(uint32_t at) const {
    constexpr uint32_t kLen = 14;  // opcode, instance, 4, IN, PT, Q, ET
    const uint32_t id = tonId_, now = now_;
    const T5FbInstances::Layout in = inst_.layout();
    const t5lib::Area b8 = tonVars_.b8, tm = tonVars_.time;
    const uint8_t* const locks = tonVars_.locks.p;
    // An index inside its table is then inside the lock table as well; a
    // time stamp past the day, an instance table without rows or data
    // starting at the database's first byte go the general way.
    if (tonVars_.locks.n < b8.n || tonVars_.locks.n < tm.n || now >= t5lib::kDayMs || in.count == 0 ||
        in.dataStart == 0 || img_.size < kLen)
      return at;
    // Instance n is a row when n - 1 < rows (n = 0 wraps past it); a data
    // offset is inside when its distance from the table's start is.
    const uint32_t rows = in.count - 1;
    const uint8_t* const image = img_.p;
    const uint8_t* const last = image + (img_.size - kLen);
    const uint8_t* o = image + at;
    for (; o <= last; o += kLen) {
      if ((ld<uint16_t>(o) != T5OP_CALL_FB) | (ld<uint16_t>(o + 4) != 4)) break;
      const uint32_t n = ld<uint16_t>(o + 2);
      if (n - 1 >= rows) break;
      const uint8_t* const row = in.rows + T5FBI_SIZE * n;
      if (ld<uint32_t>(row + T5FBI_HANDLER) != id) break;
      const uint32_t off = ld<uint32_t>(row + T5FBI_DATA);
      if (off - in.dataStart >= in.dataSize) break;
      const uint32_t x = ld<uint16_t>(o + 6), pt = ld<uint16_t>(o + 8), q = ld<uint16_t>(o + 10),
                     et = ld<uint16_t>(o + 12);
      if (x >= b8.n || q >= b8.n || pt >= tm.n || et >= tm.n) break;
      if ((locks[q] & t5lib::kLock8) || (locks[et] & t5lib::kLockTime)) break;
      t5fb::TonStep(in.db + off, now, b8.p[x] != 0, ld<uint32_t>(tm.p + 4 * pt), [&](bool done, uint32_t elapsed) {
        b8.p[q] = done;
        st<uint32_t>(tm.p + 4 * et, elapsed);
      });
    }
    return static_cast<uint32_t>(o - image);
  }
  // End of a counted call instruction at `at` (opcode, number, N, N operands),
  // or 0 when its count or operands run off the code.
  uint32_t callEnd(uint32_t at) const {
    if (at + 6u > img_.size) return 0;
    const uint32_t end = at + 6u + 2u * ld<uint16_t>(img_.p + at + 4);
    return end <= img_.size ? end : 0;
  }
  // Repeat block end (T5OP_REPEAT_END) at `at` while passes remain.
  bool repeatEnd(uint32_t at) {
    if (repeat_ > 1 && at + 4u <= img_.size && ld<uint16_t>(img_.p + at + 2) < cnt_[T5TB_DATA32]) {
      --repeat_;
      return true;
    }
    return false;
  }
  // Decoded code: a repeat block's body (the instructions between T5OP_REPEAT
  // and its T5OP_REPEAT_END), or a loop made of jumps (the instructions from
  // the target of a jump taken backwards up to that jump), decoded once when
  // it is entered, every operand checked against its table and resolved to
  // its address, then run pass after pass without being read, looked up or
  // checked again. Code with any other instruction runs the plain way.
  enum DOp : uint8_t {
    D_ADD32, D_SUB32, D_MUL32, D_MOV32, D_GT32, D_GE32, D_EQ32, D_NE32, D_ADD16, D_SUB16, D_MUL16,
    D_MOV16, D_GT16, D_EQ16, D_ADDR, D_SUBR, D_MULR, D_GTR, D_MOV8, D_OR8, D_AND8, D_XOR8, D_MOV64,
    D_BLOCK, D_FUNCTION,
    // a call of an up counter (CTU) with its five operands inside their
    // tables: CU in a, RESET in b, PV in f, Q in d, CV in e, its count in data
    D_CTU,
    // jumps of a loop: `to` is the index of the target, or kLeave: continue
    // the plain way at byte offset `out`
    D_JUMP, D_JUMP_IF, D_JUMP_IFNOT, D_JUMP_EQ,
    // a comparison and the jump on its result that follows it: the flag is
    // stored, and the jump taken when it equals `count`
    D_GT32J, D_GE32J, D_EQ32J, D_NE32J, D_GT16J, D_EQ16J, D_GTRJ,
  };
  static constexpr uint32_t kLeave = 0xFFFFFFFFu;
  struct DIns {
    DOp op;
    uint8_t *d, *a, *b;      // operands (D_BLOCK: class and instance data in a, b; jumps: a, b tested)
    uint8_t* e;              // second destination: a MOV of d that followed, or d
    T5FbHandler handler;     // D_BLOCK
    const uint16_t* words;   // D_BLOCK: its operands; D_FUNCTION: number, count, operands
    uint32_t count;          // D_FUNCTION: words handed over
    uint32_t to, out;        // jumps
    // Set when the code runs: the operation's label and, for a jump, its
    // target inside the code (null: it leaves to `out`).
    const void* go = nullptr;
    const DIns* target = nullptr;
    uint8_t* f = nullptr;     // D_CTU
    uint8_t* data = nullptr;  // D_CTU
  };
  static constexpr uint32_t kBodyMax = 64;
  template <typename T>
  static void put2(const DIns* i, T v) {
    st<T>(i->d, v);
    st<T>(i->e, v);
  }
  // One instruction at byte offset `at` into `out`; its end in `end`.
  bool decode(uint32_t at, DIns* out, uint32_t* end) {
    if (at + 2 > img_.size) return false;
    uint16_t code = ld<uint16_t>(img_.p + at);
    const uint8_t* o = img_.p + at + 2;
    auto words = [&](uint32_t n) { return at + 2 + 2 * n <= img_.size; };
    if (code == T5OP_CALL_FB || code == T5OP_CALL_STF) {
      if (!words(2)) return false;
      uint32_t n = ld<uint16_t>(o + 2), stop = at + 6u + 2u * n;
      if (stop > img_.size) return false;
      if (code == T5OP_CALL_FB) {
        T5FbCall c;
        if (!inst_.get(ld<uint16_t>(o), &c)) return false;
        *out = {D_BLOCK, nullptr, c.classData, c.instanceData, nullptr, c.handler,
                reinterpret_cast<const uint16_t*>(o + 4), 0, 0, 0};
        if (c.handler == &t5pfb::CTU && c.instanceData && n == 5) {
          const uint32_t cu = ld<uint16_t>(o + 4), r = ld<uint16_t>(o + 6), pv = ld<uint16_t>(o + 8),
                         q = ld<uint16_t>(o + 10), cv = ld<uint16_t>(o + 12), n8 = cnt_[T5TB_DATA8],
                         n16 = cnt_[T5TB_DATA16];
          if (cu < n8 && r < n8 && q < n8 && pv < n16 && cv < n16) {
            uint8_t *const b8 = tab_[T5TB_DATA8], *const i16 = tab_[T5TB_DATA16];
            *out = {};
            out->op = D_CTU;
            out->a = b8 + cu;
            out->b = b8 + r;
            out->d = b8 + q;
            out->e = i16 + 2 * cv;
            out->f = i16 + 2 * pv;
            out->data = c.instanceData;
          }
        }
      } else {
        *out = {D_FUNCTION, nullptr, nullptr, nullptr, nullptr, nullptr, reinterpret_cast<const uint16_t*>(o),
                2u + n, 0, 0};
      }
      *end = stop;
      return true;
    }
    struct Form {
      DOp op;
      int8_t tb, dtb;  // operand table, destination table
      uint8_t size, n;  // element size, operands
    };
    Form f;
    switch (code) {
      case T5OP_ADD_DINT: f = {D_ADD32, T5TB_DATA32, T5TB_DATA32, 4, 3}; break;
      case T5OP_SUB_DINT: f = {D_SUB32, T5TB_DATA32, T5TB_DATA32, 4, 3}; break;
      case T5OP_MUL_DINT: f = {D_MUL32, T5TB_DATA32, T5TB_DATA32, 4, 3}; break;
      case T5OP_MOVE_DINT: case T5OP_MOVE_REAL: f = {D_MOV32, T5TB_DATA32, T5TB_DATA32, 4, 2}; break;
      case T5OP_GT_DINT: f = {D_GT32, T5TB_DATA32, T5TB_DATA8, 4, 3}; break;
      case T5OP_GE_DINT: f = {D_GE32, T5TB_DATA32, T5TB_DATA8, 4, 3}; break;
      case T5OP_EQ_DINT: f = {D_EQ32, T5TB_DATA32, T5TB_DATA8, 4, 3}; break;
      case T5OP_NE_DINT: f = {D_NE32, T5TB_DATA32, T5TB_DATA8, 4, 3}; break;
      case T5OP_ADD_INT: f = {D_ADD16, T5TB_DATA16, T5TB_DATA16, 2, 3}; break;
      case T5OP_SUB_INT: f = {D_SUB16, T5TB_DATA16, T5TB_DATA16, 2, 3}; break;
      case T5OP_MUL_INT: f = {D_MUL16, T5TB_DATA16, T5TB_DATA16, 2, 3}; break;
      case T5OP_MOVE_INT: f = {D_MOV16, T5TB_DATA16, T5TB_DATA16, 2, 2}; break;
      case T5OP_GT_INT: f = {D_GT16, T5TB_DATA16, T5TB_DATA8, 2, 3}; break;
      case T5OP_EQ_INT: f = {D_EQ16, T5TB_DATA16, T5TB_DATA8, 2, 3}; break;
      case T5OP_ADD_REAL: f = {D_ADDR, T5TB_DATA32, T5TB_DATA32, 4, 3}; break;
      case T5OP_SUB_REAL: f = {D_SUBR, T5TB_DATA32, T5TB_DATA32, 4, 3}; break;
      case T5OP_MUL_REAL: f = {D_MULR, T5TB_DATA32, T5TB_DATA32, 4, 3}; break;
      case T5OP_GT_REAL: f = {D_GTR, T5TB_DATA32, T5TB_DATA8, 4, 3}; break;
      case T5OP_MOVE_BOOL: f = {D_MOV8, T5TB_DATA8, T5TB_DATA8, 1, 2}; break;
      case T5OP_OR_BOOL: f = {D_OR8, T5TB_DATA8, T5TB_DATA8, 1, 3}; break;
      case T5OP_AND_BOOL: f = {D_AND8, T5TB_DATA8, T5TB_DATA8, 1, 3}; break;
      case T5OP_XOR_BOOL: f = {D_XOR8, T5TB_DATA8, T5TB_DATA8, 1, 3}; break;
      case T5OP_MOVE_LINT: f = {D_MOV64, T5TB_DATA64, T5TB_DATA64, 8, 2}; break;
      default: return false;
    }
    if (!words(f.n)) return false;
    uint32_t d = ld<uint16_t>(o), a = ld<uint16_t>(o + 2), b = f.n == 3 ? ld<uint16_t>(o + 4) : a;
    if (d >= cnt_[f.dtb] || a >= cnt_[f.tb] || b >= cnt_[f.tb]) return false;
    uint32_t dsize = f.dtb == T5TB_DATA8 ? 1 : f.size;
    uint8_t* pd = tab_[f.dtb] + dsize * d;
    *out = {f.op, pd, tab_[f.tb] + f.size * a, tab_[f.tb] + f.size * b, pd, nullptr, nullptr, 0, 0, 0};
    *end = at + 2u + 2u * f.n;
    return true;
  }
  // A jump at `at` (code, its words inside the image) whose target lies in
  // the image on an instruction boundary of the current program: its
  // decoded form with the target's byte offset in `out`; false for any
  // other instruction, an operand outside its table or a target the plain
  // way refuses.
  bool decodeJump(uint32_t at, DIns* j, uint32_t* end) {
    if (at + 2 > img_.size) return false;
    const uint16_t code = ld<uint16_t>(img_.p + at);
    const Op& op = code < ops().op.size() ? ops().op[code] : ops().op[0];
    const uint32_t next = at + 2u + 2u * op.len;
    if (op.kind != K_SPECIAL || next > img_.size) return false;
    auto word = [&](uint32_t k) { return ld<uint16_t>(img_.p + at + 2 + 2 * k); };
    auto boolean = [&](uint32_t k) { return word(k) < cnt_[T5TB_DATA8] ? tab_[T5TB_DATA8] + word(k) : nullptr; };
    auto dint = [&](uint32_t k) { return word(k) < cnt_[T5TB_DATA32] ? tab_[T5TB_DATA32] + 4u * word(k) : nullptr; };
    int64_t target;
    *j = {};
    switch (code) {
      case T5OP_JUMP: j->op = D_JUMP; target = int64_t{at} + 4 + static_cast<int16_t>(word(0)); break;
      case T5OP_JUMP_IF: case T5OP_JUMP_IFNOT:
        j->op = code == T5OP_JUMP_IF ? D_JUMP_IF : D_JUMP_IFNOT;
        j->a = boolean(0);
        target = int64_t{at} + 6 + static_cast<int16_t>(word(1));
        break;
      case T5OP_JUMP_ABS: j->op = D_JUMP; target = int64_t{base_} + word(0); break;
      case T5OP_JUMP_ABS_IF: case T5OP_JUMP_ABS_IFNOT:
        j->op = code == T5OP_JUMP_ABS_IF ? D_JUMP_IF : D_JUMP_IFNOT;
        j->a = boolean(0);
        target = int64_t{base_} + word(1);
        break;
      case T5OP_JUMP_ABS_IF_EQ:
        j->op = D_JUMP_EQ;
        j->a = dint(1);
        j->b = dint(2);
        if (!j->b) return false;
        target = int64_t{base_} + word(0);
        break;
      default: return false;
    }
    if (j->op != D_JUMP && !j->a) return false;
    if (target < 0 || target >= img_.size || (target - base_) % 2) return false;
    j->to = kLeave;
    j->out = static_cast<uint32_t>(target);
    *end = next;
    return true;
  }
  // Decodes [from, to) into body (at most kBodyMax instructions, jumps
  // included); false when any instruction cannot be decoded or a jump lands
  // inside an instruction. A MOV of the result just computed is folded into
  // the instruction that computed it, unless a jump lands on the MOV.
  bool decodeRange(uint32_t from, uint32_t to, DIns* body, uint32_t* count) {
    uint32_t starts[kBodyMax], n = 0;
    bool jumps = false;
    for (uint32_t at = from; at < to;) {
      if (n == kBodyMax) return false;
      starts[n] = at;
      if (!decode(at, &body[n], &at) && !decodeJump(at, &body[n], &at)) return false;
      jumps |= body[n].op >= D_JUMP;
      ++n;
    }
    // Jump targets inside the range become indices.
    auto indexOf = [&](uint32_t off) -> uint32_t {
      for (uint32_t k = 0; k < n; ++k)
        if (starts[k] == off) return k;
      return kLeave;
    };
    for (uint32_t k = 0; k < n; ++k) {
      DIns& j = body[k];
      if (j.op < D_JUMP || j.out < from || j.out >= to) continue;
      j.to = indexOf(j.out);
      if (j.to == kLeave) return false;
    }
    // Fold each MOV of a result just stored into the instruction before it.
    bool target[kBodyMax] = {};
    for (uint32_t k = 0; k < n; ++k)
      if (body[k].op >= D_JUMP && body[k].to != kLeave) target[body[k].to] = true;
    uint32_t index[kBodyMax] = {}, m = 0;  // index: each kept instruction's place after folding
    for (uint32_t k = 0; k < n; ++k) {
      const DIns i = body[k];
      // A jump on the flag the comparison before it just stored joins it.
      if (m && !target[k] && (i.op == D_JUMP_IF || i.op == D_JUMP_IFNOT) && i.a == body[m - 1].d) {
        DIns& c = body[m - 1];
        const DOp joined = c.op == D_GT32 ? D_GT32J : c.op == D_GE32 ? D_GE32J : c.op == D_EQ32 ? D_EQ32J
                         : c.op == D_NE32 ? D_NE32J : c.op == D_GT16 ? D_GT16J : c.op == D_EQ16 ? D_EQ16J
                         : c.op == D_GTR  ? D_GTRJ : D_ADD32;
        if (joined != D_ADD32) {
          c.op = joined;
          c.to = i.to;
          c.out = i.out;
          c.count = i.op == D_JUMP_IF ? 1 : 0;
          continue;
        }
      }
      if (m && !target[k] && i.a == body[m - 1].d && body[m - 1].e == body[m - 1].d) {
        const DOp prev = body[m - 1].op;
        const bool fits = (i.op == D_MOV32 && (prev == D_ADD32 || prev == D_SUB32 || prev == D_MUL32 ||
                                               prev == D_ADDR || prev == D_SUBR || prev == D_MULR)) ||
                          (i.op == D_MOV16 && (prev == D_ADD16 || prev == D_SUB16 || prev == D_MUL16));
        if (fits) {
          body[m - 1].e = i.d;
          continue;
        }
      }
      index[k] = m;
      body[m++] = i;
    }
    for (uint32_t k = 0; k < m; ++k)
      if (body[k].op >= D_JUMP && body[k].to != kLeave) body[k].to = index[body[k].to];
    *count = m;
    return true;
  }
  // Runs decoded code, from its first instruction, with a dispatch straight
  // from each instruction to the next. passes > 0: a repeat body, run that
  // many times; passes = 0: a loop, run until a jump leaves it (its target
  // is returned) or its last instruction falls through (`end` is returned).
  // kLeave when a function call was refused (the application is stopped).
  // body[n] is free for the end mark.
  [[gnu::noinline]] uint32_t runDecoded(DIns* body, uint32_t n, uint32_t passes, uint32_t end) {
    static const void* const kGo[] = {
        &&L_ADD32, &&L_SUB32, &&L_MUL32, &&L_MOV32, &&L_GT32, &&L_GE32, &&L_EQ32, &&L_NE32, &&L_ADD16,
        &&L_SUB16, &&L_MUL16, &&L_MOV16, &&L_GT16, &&L_EQ16, &&L_ADDR, &&L_SUBR, &&L_MULR, &&L_GTR,
        &&L_MOV8, &&L_OR8, &&L_AND8, &&L_XOR8, &&L_MOV64, &&L_BLOCK, &&L_FUNCTION, &&L_CTU, &&L_JUMP,
        &&L_JUMP_IF, &&L_JUMP_IFNOT, &&L_JUMP_EQ, &&L_GT32J, &&L_GE32J, &&L_EQ32J, &&L_NE32J, &&L_GT16J,
        &&L_EQ16J, &&L_GTRJ};
    static_assert(sizeof kGo / sizeof kGo[0] == D_GTRJ + 1, "a label for every decoded operation");
    // An empty body has nothing to run however many passes it is given.
    if (n == 0) return end;
    // Each instruction's label and, for a jump inside the code, its target;
    // the end mark after the last. A last jump back without a condition
    // takes its target from a register.
    body[n] = {};
    body[n].go = &&L_END;
    for (uint32_t k = 0; k < n; ++k) {
      DIns& x = body[k];
      x.go = kGo[x.op];
      x.target = x.op >= D_JUMP && x.to != kLeave ? &body[x.to] : nullptr;
    }
    const DIns* wrap = nullptr;
    if (body[n - 1].op == D_JUMP && body[n - 1].target) {
      wrap = body[n - 1].target;
      body[n - 1].go = &&L_WRAP;
    }
    const DIns* i = body;
#define D_NEXT()      \
  do {                \
    ++i;              \
    goto* i->go;      \
  } while (0)
#define D_JUMP_TO()                       \
  do {                                    \
    if (!i->target) return i->out;        \
    i = i->target;                        \
    goto* i->go;                          \
  } while (0)
    goto* i->go;
  L_ADD32: put2<uint32_t>(i, ld<uint32_t>(i->a) + ld<uint32_t>(i->b)); D_NEXT();
  L_SUB32: put2<uint32_t>(i, ld<uint32_t>(i->a) - ld<uint32_t>(i->b)); D_NEXT();
  L_MUL32: put2<uint32_t>(i, ld<uint32_t>(i->a) * ld<uint32_t>(i->b)); D_NEXT();
  L_MOV32: st<uint32_t>(i->d, ld<uint32_t>(i->a)); D_NEXT();
  L_GT32: *i->d = ld<int32_t>(i->a) > ld<int32_t>(i->b); D_NEXT();
  L_GE32: *i->d = ld<int32_t>(i->a) >= ld<int32_t>(i->b); D_NEXT();
  L_EQ32: *i->d = ld<int32_t>(i->a) == ld<int32_t>(i->b); D_NEXT();
  L_NE32: *i->d = ld<int32_t>(i->a) != ld<int32_t>(i->b); D_NEXT();
  L_ADD16: put2<uint16_t>(i, static_cast<uint16_t>(ld<uint16_t>(i->a) + ld<uint16_t>(i->b))); D_NEXT();
  L_SUB16: put2<uint16_t>(i, static_cast<uint16_t>(ld<uint16_t>(i->a) - ld<uint16_t>(i->b))); D_NEXT();
  L_MUL16: put2<uint16_t>(i, static_cast<uint16_t>(uint32_t{ld<uint16_t>(i->a)} * ld<uint16_t>(i->b))); D_NEXT();
  L_MOV16: st<uint16_t>(i->d, ld<uint16_t>(i->a)); D_NEXT();
  L_GT16: *i->d = static_cast<int16_t>(ld<uint16_t>(i->a)) > static_cast<int16_t>(ld<uint16_t>(i->b)); D_NEXT();
  L_EQ16: *i->d = ld<uint16_t>(i->a) == ld<uint16_t>(i->b); D_NEXT();
  L_ADDR: put2<float>(i, ld<float>(i->a) + ld<float>(i->b)); D_NEXT();
  L_SUBR: put2<float>(i, ld<float>(i->a) - ld<float>(i->b)); D_NEXT();
  L_MULR: put2<float>(i, ld<float>(i->a) * ld<float>(i->b)); D_NEXT();
  L_GTR: *i->d = ld<float>(i->a) > ld<float>(i->b); D_NEXT();
  L_MOV8: *i->d = *i->a; D_NEXT();
  L_OR8: *i->d = static_cast<uint8_t>(*i->a | *i->b); D_NEXT();
  L_AND8: *i->d = static_cast<uint8_t>(*i->a & *i->b); D_NEXT();
  L_XOR8: *i->d = static_cast<uint8_t>(*i->a ^ *i->b); D_NEXT();
  L_MOV64: st<uint64_t>(i->d, ld<uint64_t>(i->a)); D_NEXT();
  L_BLOCK: activate(T5FbCall{i->handler, i->a, i->b}, i->words); D_NEXT();
  L_FUNCTION:
    if (!T5VMStf_Execute(db_, i->words, i->count)) {
      T5VMTic_StopOnError(db_);
      fail_ = true;
      return kLeave;
    }
    D_NEXT();
  L_CTU: {
    const int16_t pv = ld<int16_t>(i->f);
    const int16_t count = t5pfb::CtuCount(ld<int16_t>(i->data), *i->a != 0, *i->b != 0, pv);
    st<int16_t>(i->data, count);
    *i->d = count >= pv ? 1 : 0;
    st<int16_t>(i->e, count);
    D_NEXT();
  }
  L_JUMP: D_JUMP_TO();
  L_JUMP_IF:
    if (*i->a) D_JUMP_TO();
    D_NEXT();
  L_JUMP_IFNOT:
    if (!*i->a) D_JUMP_TO();
    D_NEXT();
  L_JUMP_EQ:
    if (ld<int32_t>(i->a) == ld<int32_t>(i->b)) D_JUMP_TO();
    D_NEXT();
#define D_COMPARE_JUMP(label, test)            \
  label : {                                    \
    const uint8_t flag = (test) ? 1 : 0;       \
    *i->d = flag;                              \
    if (flag == i->count) D_JUMP_TO();         \
    D_NEXT();                                  \
  }
  D_COMPARE_JUMP(L_GT32J, ld<int32_t>(i->a) > ld<int32_t>(i->b))
  D_COMPARE_JUMP(L_GE32J, ld<int32_t>(i->a) >= ld<int32_t>(i->b))
  D_COMPARE_JUMP(L_EQ32J, ld<int32_t>(i->a) == ld<int32_t>(i->b))
  D_COMPARE_JUMP(L_NE32J, ld<int32_t>(i->a) != ld<int32_t>(i->b))
  D_COMPARE_JUMP(L_GT16J, static_cast<int16_t>(ld<uint16_t>(i->a)) > static_cast<int16_t>(ld<uint16_t>(i->b)))
  D_COMPARE_JUMP(L_EQ16J, ld<uint16_t>(i->a) == ld<uint16_t>(i->b))
  D_COMPARE_JUMP(L_GTRJ, ld<float>(i->a) > ld<float>(i->b))
#undef D_COMPARE_JUMP
  L_WRAP:
    i = wrap;
    goto* i->go;
  L_END:
    if (passes == 0 || --passes == 0) return end;
    i = body;
    goto* i->go;
#undef D_NEXT
#undef D_JUMP_TO
  }
  // A body of one instruction runs `passes` times with its addresses held in
  // registers (the loop reads and writes the variables on every pass, as
  // the plain way does). False for any other body.
  // The loop starts a 32-byte fetch block of its own: a loop of a few
  // instructions that straddles two runs at a fraction of its speed.
  template <typename T, typename F>
  [[gnu::noinline, gnu::optimize("align-loops=32")]] static void passes(uint32_t count, const DIns& i, F f) {
    uint8_t *const d = i.d, *const a = i.a, *const b = i.b, *const e = i.e;
    for (uint32_t k = count; k; --k) {
      const T v = f(ld<T>(a), ld<T>(b));
      st<T>(d, v);
      st<T>(e, v);
    }
  }
  // A 16-bit sum: the first operand, which the last pass may just have
  // stored, is read by the add itself, at the width it was stored with; a
  // widening load of it waits for the store to reach it.
  [[gnu::noinline, gnu::optimize("align-loops=32")]] static void passesAdd16(uint32_t count, const DIns& i) {
    uint8_t *const d = i.d, *const a = i.a, *const b = i.b, *const e = i.e;
    for (uint32_t k = count; k; --k) {
      const uint16_t v = static_cast<uint16_t>(ld<uint16_t>(b) + ld<uint16_t>(a));
      st<uint16_t>(d, v);
      st<uint16_t>(e, v);
    }
  }
  // An up counter's call, its operands at addresses in registers. Its count
  // is written to the instance on every pass and read from a register: the
  // instance lies in a table of its own, which no operand reaches (a 16-bit
  // load of the count the last pass stored waits for the store).
  [[gnu::noinline, gnu::optimize("align-loops=32")]] static void passesCtu(uint32_t count, const DIns& i) {
    uint8_t *const cu = i.a, *const reset = i.b, *const pv = i.f, *const q = i.d, *const cv = i.e,
                   *const data = i.data;
    int16_t n = ld<int16_t>(data);
    for (uint32_t k = count; k; --k) {
      const int16_t preset = ld<int16_t>(pv);
      n = t5pfb::CtuCount(n, *cu != 0, *reset != 0, preset);
      st<int16_t>(data, n);
      *q = n >= preset ? 1 : 0;
      st<int16_t>(cv, n);
    }
  }
  bool single(const DIns& i, uint32_t count) {
    switch (i.op) {
      case D_CTU: passesCtu(count, i); return true;
      case D_ADD32: passes<uint32_t>(count, i, [](uint32_t x, uint32_t y) { return x + y; }); return true;
      case D_SUB32: passes<uint32_t>(count, i, [](uint32_t x, uint32_t y) { return x - y; }); return true;
      case D_MUL32: passes<uint32_t>(count, i, [](uint32_t x, uint32_t y) { return x * y; }); return true;
      case D_ADD16: passesAdd16(count, i); return true;
      case D_ADDR: passes<float>(count, i, [](float x, float y) { return x + y; }); return true;
      case D_SUBR: passes<float>(count, i, [](float x, float y) { return x - y; }); return true;
      case D_MULR: passes<float>(count, i, [](float x, float y) { return x * y; }); return true;
      default: return false;
    }
  }
  // At a block start (ip_ after T5OP_REPEAT): decodes the body and runs all passes
  // but the last; the last runs the plain way and its T5OP_REPEAT_END ends the block as
  // it always does. A body that cannot be decoded runs every pass the plain
  // way. A refused function call stops the run (fail_).
  [[gnu::noinline]] void repeatDecoded() {
    uint32_t end = ip_;
    for (;;) {
      if (end + 4 > img_.size) return;
      const uint16_t code = ld<uint16_t>(img_.p + end);
      if (code == T5OP_REPEAT_END) {
        if (ld<uint16_t>(img_.p + end + 2) >= cnt_[T5TB_DATA32]) return;
        break;
      }
      // A body holds no jump: find its end by the instructions' lengths.
      const Op& op = code < ops().op.size() ? ops().op[code] : ops().op[0];
      uint32_t next = code == T5OP_CALL_FB || code == T5OP_CALL_STF ? callEnd(end) : end + 2u + 2u * op.len;
      if (op.kind == K_UNKNOWN || !next || next > img_.size || code == T5OP_REPEAT) return;
      end = next;
    }
    DIns body[kBodyMax + 1];
    uint32_t n;
    if (!decodeRange(ip_, end, body, &n)) return;
    for (uint32_t k = 0; k < n; ++k)
      if (body[k].op >= D_JUMP) return;
    if (repeat_ > 1 && !(n == 1 && single(body[0], repeat_ - 1)) && runDecoded(body, n, repeat_ - 1, 0) == kLeave)
      return;
    if (repeat_) repeat_ = 1;
  }
  // One arithmetic instruction of a counted loop, its addresses in registers.
  [[gnu::always_inline]] static inline void step(DOp op, uint8_t* d, uint8_t* a, uint8_t* b, uint8_t* e) {
    switch (op) {
      case D_ADD32: { const uint32_t v = ld<uint32_t>(a) + ld<uint32_t>(b); st(d, v); st(e, v); break; }
      case D_SUB32: { const uint32_t v = ld<uint32_t>(a) - ld<uint32_t>(b); st(d, v); st(e, v); break; }
      case D_MUL32: { const uint32_t v = ld<uint32_t>(a) * ld<uint32_t>(b); st(d, v); st(e, v); break; }
      case D_ADD16: {
        const uint16_t v = static_cast<uint16_t>(ld<uint16_t>(a) + ld<uint16_t>(b));
        st(d, v);
        st(e, v);
        break;
      }
      case D_ADDR: { const float v = ld<float>(a) + ld<float>(b); st(d, v); st(e, v); break; }
      case D_SUBR: { const float v = ld<float>(a) - ld<float>(b); st(d, v); st(e, v); break; }
      default: { const float v = ld<float>(a) * ld<float>(b); st(d, v); st(e, v); break; }  // D_MULR
    }
  }
  static bool stepable(DOp op) {
    return op == D_ADD32 || op == D_SUB32 || op == D_MUL32 || op == D_ADD16 || op == D_ADDR || op == D_SUBR ||
           op == D_MULR;
  }
  // A counted loop: the comparison whose jump leaves the loop (h), one
  // arithmetic instruction (x), the counter's add (c: i := i + step) and the
  // jump back to the comparison, run with every address held in a register
  // (each round reads and writes the variables, as the decoded code does).
  // Returns where the plain way continues.
  template <typename Test>
  [[gnu::noinline, gnu::optimize("align-loops=32")]] static uint32_t counted(const DIns& h, const DIns& x,
                                                                              const DIns& c, Test test) {
    uint8_t *const hd = h.d, *const ha = h.a, *const hb = h.b;
    const uint32_t leaveOn = h.count;
    uint8_t *const d = x.d, *const a = x.a, *const b = x.b, *const e = x.e;
    const DOp op = x.op;
    uint8_t *const i = c.d, *const by = c.b;
    for (;;) {
      const uint8_t flag = test(ha, hb) ? 1 : 0;
      *hd = flag;
      if (flag == leaveOn) return h.out;
      step(op, d, a, b, e);
      st<uint32_t>(i, ld<uint32_t>(i) + ld<uint32_t>(by));
    }
  }
  // The counted loop's form when the decoded loop has it; false otherwise.
  static bool countedLoop(const DIns* body, uint32_t n, uint32_t* out) {
    if (n != 4) return false;
    const DIns &h = body[0], &x = body[1], &c = body[2], &j = body[3];
    if (h.to != kLeave || j.op != D_JUMP || j.to != 0 || !stepable(x.op) || c.op != D_ADD32 || c.a != c.d ||
        c.e != c.d)
      return false;
    switch (h.op) {
      case D_GT32J: *out = counted(h, x, c, [](const uint8_t* p, const uint8_t* q) { return ld<int32_t>(p) > ld<int32_t>(q); }); return true;
      case D_GE32J: *out = counted(h, x, c, [](const uint8_t* p, const uint8_t* q) { return ld<int32_t>(p) >= ld<int32_t>(q); }); return true;
      case D_EQ32J: *out = counted(h, x, c, [](const uint8_t* p, const uint8_t* q) { return ld<int32_t>(p) == ld<int32_t>(q); }); return true;
      case D_NE32J: *out = counted(h, x, c, [](const uint8_t* p, const uint8_t* q) { return ld<int32_t>(p) != ld<int32_t>(q); }); return true;
      default: return false;
    }
  }
  // A loop made of jumps: [from, to) holds the jump back at its end. Runs it
  // decoded until a jump leaves it or the last instruction falls through,
  // and returns where the plain way continues; kLeave when it cannot be
  // decoded (nothing ran) or a function call was refused (fail_).
  [[gnu::noinline]] uint32_t loopDecoded(uint32_t from, uint32_t to) {
    DIns body[kBodyMax + 1];
    uint32_t n;
    if (!decodeRange(from, to, body, &n)) return kLeave;
    ++g_decodedLoops;
    uint32_t out;
    if (countedLoop(body, n, &out)) return out;
    return runDecoded(body, n, 0, to);
  }
  bool fast(uint16_t code, const uint8_t* o) {
    switch (code) {
      case T5OP_ADD_DINT: return bin<uint32_t>(o, T5TB_DATA32, [](uint32_t a, uint32_t b) { return a + b; });
      case T5OP_SUB_DINT: return bin<uint32_t>(o, T5TB_DATA32, [](uint32_t a, uint32_t b) { return a - b; });
      case T5OP_MUL_DINT: return bin<uint32_t>(o, T5TB_DATA32, [](uint32_t a, uint32_t b) { return a * b; });
      case T5OP_MOVE_DINT: return mov<uint32_t>(o, T5TB_DATA32);
      case T5OP_GT_DINT: return cmp<int32_t>(o, T5TB_DATA32, [](int32_t a, int32_t b) { return a > b; });
      case T5OP_GE_DINT: return cmp<int32_t>(o, T5TB_DATA32, [](int32_t a, int32_t b) { return a >= b; });
      case T5OP_EQ_DINT: return cmp<int32_t>(o, T5TB_DATA32, [](int32_t a, int32_t b) { return a == b; });
      case T5OP_NE_DINT: return cmp<int32_t>(o, T5TB_DATA32, [](int32_t a, int32_t b) { return a != b; });
      case T5OP_ADD_INT:
        return bin<uint16_t>(o, T5TB_DATA16,
                             [](uint16_t a, uint16_t b) { return static_cast<uint16_t>(a + b); });
      case T5OP_SUB_INT:
        return bin<uint16_t>(o, T5TB_DATA16,
                             [](uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b); });
      case T5OP_MUL_INT:
        return bin<uint16_t>(o, T5TB_DATA16, [](uint16_t a, uint16_t b) { return static_cast<uint16_t>(uint32_t{a} * b); });
      case T5OP_MOVE_INT: return mov<uint16_t>(o, T5TB_DATA16);
      case T5OP_GT_INT: return cmp<int16_t>(o, T5TB_DATA16, [](int16_t a, int16_t b) { return a > b; });
      case T5OP_EQ_INT: return cmp<int16_t>(o, T5TB_DATA16, [](int16_t a, int16_t b) { return a == b; });
      case T5OP_ADD_REAL: return bin<float>(o, T5TB_DATA32, [](float a, float b) { return a + b; });
      case T5OP_SUB_REAL: return bin<float>(o, T5TB_DATA32, [](float a, float b) { return a - b; });
      case T5OP_MUL_REAL: return bin<float>(o, T5TB_DATA32, [](float a, float b) { return a * b; });
      case T5OP_MOVE_REAL: return mov<uint32_t>(o, T5TB_DATA32);
      case T5OP_GT_REAL: return cmp<float>(o, T5TB_DATA32, [](float a, float b) { return a > b; });
      case T5OP_MOVE_BOOL: return mov<uint8_t>(o, T5TB_DATA8);
      case T5OP_OR_BOOL:
        return bin<uint8_t>(o, T5TB_DATA8, [](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a | b); });
      case T5OP_AND_BOOL:
        return bin<uint8_t>(o, T5TB_DATA8, [](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a & b); });
      case T5OP_XOR_BOOL:
        return bin<uint8_t>(o, T5TB_DATA8, [](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a ^ b); });
      case T5OP_MOVE_LINT: return mov<uint64_t>(o, T5TB_DATA64);
      default: return false;
    }
  }
  // External variable xv (+ element k) of `size` bytes, or failure.
  uint8_t* xvar(int64_t xv, uint32_t size, bool string);

  void arith(Kind k, Ty t);
  void external(const Op& op);
  void compare(Kind k, Ty t);
  void special(uint16_t code, int& result, bool& done);
  bool execute(const Op& op, uint16_t code, int& result, bool& done);
  void imm(Ty t, uint16_t dst);
  void lockOp(Kind k, Ty t);
  bool call(uint16_t program);
  bool ret(int& result);
};

// ---- arithmetic ----

template <typename S>
S wrapNeg(S a) {
  using U = std::make_unsigned_t<S>;
  return static_cast<S>(U{0} - static_cast<U>(a));
}

// REAL and LREAL arithmetic: NEG flips the sign bit, a division by zero logs
// code and stores the fixed divZeroValue bits, MOV copies.
template <typename F, typename U, typename DivZero>
void floatOp(Kind k, const uint8_t* pa, const uint8_t* pb, uint8_t* pd, uint16_t code, U divZeroValue,
             DivZero&& divZero) {
  F a = ld<F>(pa), b = ld<F>(pb);
  if (k == K_NEG) {
    st(pd, static_cast<U>(ld<U>(pa) ^ (U{1} << (sizeof(U) * 8 - 1))));
  } else if (k == K_DIV && b == F{0}) {
    divZero(code);
    st(pd, divZeroValue);
  } else {
    F r = k == K_ADD ? a + b : k == K_SUB ? a - b : k == K_MUL ? a * b : k == K_DIV ? a / b : a;
    st(pd, r);
  }
}

void Engine::arith(Kind k, Ty t) {
  bool unary = k == K_NEG || k == K_MOV || k == K_NOT;
  uint16_t d = w(0), ia = w(1), ib = unary ? 0 : w(2);
  uint8_t* pd = var(t, d);
  uint8_t* pa = var(t, ia);
  uint8_t* pb = unary ? pa : var(t, ib);
  if (fail_) return;
  auto divZero = [&](uint16_t code) { log(code, ib); };
  switch (t) {
    case TY_DINT: case TY_UDINT: {
      uint32_t a = ld<uint32_t>(pa), b = ld<uint32_t>(pb), r = 0;
      switch (k) {
        case K_NEG: r = 0u - a; break;
        case K_ADD: r = a + b; break;
        case K_SUB: r = a - b; break;
        case K_MUL: r = a * b; break;
        case K_MOV: r = a; break;
        case K_DIV:
          if (b == 0) {
            divZero(T5LOG_DIVZERO);
            r = 0x7FFFFFFFu;
          } else if (t == TY_UDINT) {
            r = a / b;
          } else if (static_cast<int32_t>(b) == -1) {
            r = 0u - a;  // MIN / -1 = MIN
          } else {
            r = static_cast<uint32_t>(static_cast<int32_t>(a) / static_cast<int32_t>(b));
          }
          break;
        default: break;
      }
      st(pd, r);
      break;
    }
    case TY_LINT: case TY_ULINT: {
      uint64_t a = ld<uint64_t>(pa), b = ld<uint64_t>(pb), r = 0;
      switch (k) {
        case K_NEG: r = 0u - a; break;
        case K_ADD: r = a + b; break;
        case K_SUB: r = a - b; break;
        case K_MUL: r = a * b; break;
        case K_MOV: r = a; break;
        case K_DIV:
          if (b == 0) {
            divZero(t == TY_LINT ? T5LOG_DIVZERO64 : T5LOG_DIVZERO);
            r = t == TY_LINT ? 0x7FFFFFFFFFFFFFFFull : ~0ull;
          } else if (t == TY_ULINT) {
            r = a / b;
          } else if (static_cast<int64_t>(b) == -1) {
            r = 0u - a;
          } else {
            r = static_cast<uint64_t>(static_cast<int64_t>(a) / static_cast<int64_t>(b));
          }
          break;
        default: break;
      }
      st(pd, r);
      break;
    }
    case TY_INT: case TY_UINT: {
      uint16_t a = ld<uint16_t>(pa), b = ld<uint16_t>(pb), r = 0;
      switch (k) {
        case K_NEG: r = static_cast<uint16_t>(0u - a); break;
        case K_ADD: r = static_cast<uint16_t>(a + b); break;
        case K_SUB: r = static_cast<uint16_t>(a - b); break;
        case K_MUL: r = static_cast<uint16_t>(uint32_t{a} * b); break;
        case K_MOV: r = a; break;
        case K_DIV:
          if (b == 0) {
            divZero(T5LOG_DIVZERO16);
            r = 0x7FFF;
          } else if (t == TY_UINT) {
            r = static_cast<uint16_t>(a / b);
          } else {
            r = static_cast<uint16_t>(int32_t{static_cast<int16_t>(a)} / static_cast<int16_t>(b));
          }
          break;
        default: break;
      }
      st(pd, r);
      break;
    }
    case TY_SINT: case TY_USINT: case TY_BOOL: {
      uint8_t a = *pa, b = *pb, r = 0;
      switch (k) {
        case K_NEG: r = static_cast<uint8_t>(0u - a); break;
        case K_ADD: r = static_cast<uint8_t>(a + b); break;
        case K_SUB: r = static_cast<uint8_t>(a - b); break;
        case K_MUL: r = static_cast<uint8_t>(a * b); break;
        case K_MOV: r = a; break;
        case K_NOT: r = a == 0; break;
        case K_OR: r = a | b; break;
        case K_AND: r = a & b; break;
        case K_XOR: r = a ^ b; break;
        case K_DIV:
          if (b == 0) {
            divZero(T5LOG_DIVZERO8);
            r = 0x7F;
          } else {
            r = static_cast<uint8_t>(a / b);
          }
          break;
        default: break;
      }
      *pd = r;
      break;
    }
    case TY_TIME: {
      uint32_t a = ld<uint32_t>(pa), b = ld<uint32_t>(pb), r = 0;
      if (k == K_ADD) r = a + b;
      else if (k == K_SUB) r = b > a ? 0 : a - b;
      else r = a;
      st(pd, r);
      break;
    }
    case TY_REAL: floatOp<float, uint32_t>(k, pa, pb, pd, T5LOG_DIVZERO, kRealDivZero, divZero); break;
    case TY_LREAL: floatOp<double, uint64_t>(k, pa, pb, pd, T5LOG_DIVZERO64, kLRealDivZero, divZero); break;
    case TY_STRING: {
      // MOV and ADD (concatenation) of STRING records: max, length, text, NUL.
      uint8_t* sd = T5Db_String(db_, d);
      uint8_t* sa = T5Db_String(db_, ia);
      uint8_t* sb = k == K_ADD ? T5Db_String(db_, ib) : nullptr;
      if (!sd || !sa || (k == K_ADD && !sb)) {
        failStop(T5LOG_BOUND, d);
        return;
      }
      uint8_t text[512];
      uint32_t n = sa[1];
      std::memcpy(text, sa + 2, n);
      if (sb) {
        std::memcpy(text + n, sb + 2, sb[1]);
        n += sb[1];
      }
      T5VMStr_AscForce(sd, text, n);
      break;
    }
    default: break;
  }
}

void Engine::compare(Kind k, Ty t) {
  uint8_t* pd = var(TY_BOOL, w(0));
  uint8_t* pa = var(t, w(1));
  uint8_t* pb = var(t, w(2));
  if (fail_) return;
  int c = 0;     // -1, 0, 1
  bool nan = false;
  switch (t) {
    case TY_DINT: { int32_t a = ld<int32_t>(pa), b = ld<int32_t>(pb); c = (a > b) - (a < b); break; }
    case TY_UDINT: case TY_TIME: { uint32_t a = ld<uint32_t>(pa), b = ld<uint32_t>(pb); c = (a > b) - (a < b); break; }
    case TY_INT: { int16_t a = ld<int16_t>(pa), b = ld<int16_t>(pb); c = (a > b) - (a < b); break; }
    case TY_UINT: { uint16_t a = ld<uint16_t>(pa), b = ld<uint16_t>(pb); c = (a > b) - (a < b); break; }
    case TY_LINT: { int64_t a = ld<int64_t>(pa), b = ld<int64_t>(pb); c = (a > b) - (a < b); break; }
    case TY_ULINT: { uint64_t a = ld<uint64_t>(pa), b = ld<uint64_t>(pb); c = (a > b) - (a < b); break; }
    case TY_SINT: case TY_USINT: case TY_BOOL: { uint8_t a = *pa, b = *pb; c = (a > b) - (a < b); break; }
    case TY_REAL: {
      float a = ld<float>(pa), b = ld<float>(pb);
      nan = a != a || b != b;
      c = (a > b) - (a < b);
      break;
    }
    case TY_LREAL: {
      double a = ld<double>(pa), b = ld<double>(pb);
      nan = a != a || b != b;
      c = (a > b) - (a < b);
      break;
    }
    case TY_STRING: {
      uint8_t* sa = T5Db_String(db_, w(1));
      uint8_t* sb = T5Db_String(db_, w(2));
      if (!sa || !sb) {
        failStop(T5LOG_BOUND, w(1));
        return;
      }
      uint32_t la = sa[1], lb = sb[1];
      int m = std::memcmp(sa + 2, sb + 2, la < lb ? la : lb);
      c = m ? (m > 0 ? 1 : -1) : (la > lb) - (la < lb);
      break;
    }
    default: break;
  }
  bool r = false;
  switch (k) {
    case K_GT: r = !nan && c > 0; break;
    case K_GE: r = !nan && c >= 0; break;
    case K_EQ: r = !nan && c == 0; break;
    case K_NE: r = nan || c != 0; break;
    default: break;
  }
  *pd = r;
}

void Engine::imm(Ty t, uint16_t dst) {
  Cls c = clsOf(t);
  uint8_t* p = nullptr;
  if (dst == 0) {
    if (ctDest_ < 0) return;  // no CT destination: dropped
    int64_t off = ctDest_;
    ctDest_ = -1;
    p = t == TY_STRING ? ctString(off) : ctAt(off, c.size);
  } else {
    p = t == TY_STRING ? T5Db_String(db_, dst) : var(t, dst);
    if (!p && !fail_) failStop(T5LOG_BOUND, dst);
  }
  if (!p) return;
  switch (c.size) {
    case 1: *p = static_cast<uint8_t>(w(1)); break;
    case 2: st(p, w(1)); break;
    case 4:
      if (t == TY_STRING) {
        uint8_t text[256];
        uint32_t n = w(1);
        for (uint32_t i = 0; i < n && i < sizeof text; ++i) text[i] = static_cast<uint8_t>(w(2 + i));
        T5VMStr_AscForce(p, text, n < sizeof text ? n : sizeof text);
      } else {
        st(p, w32(1));
      }
      break;
    case 8: st(p, (uint64_t{w32(1)} << 32) | w32(3)); break;
    default: break;
  }
}

void Engine::lockOp(Kind k, Ty t) {
  uint16_t i = w(0);
  uint8_t bit = clsOf(t).lock;
  if (i >= nlock_) {
    failStop(T5LOG_BOUND, i);
    return;
  }
  if (k == K_LOCK) T5VMTic_LockVar(db_, i, bit);
  else T5VMTic_UnlockVar(db_, i, bit);
}

bool Engine::call(uint16_t p) {
  if (p == 0 || p > nprg_ || !ld<uint32_t>(row(p) + T5PRG_CODE)) {
    failStop(T5LOG_BOUND, p);
    return false;
  }
  uint32_t d = depth();
  if (d + 1 >= stackMax_) {
    failStop(T5LOG_DEPTH, p);
    return false;
  }
  uint8_t* f = stack_ + kFrame * d;
  st<uint16_t>(f, prog_);
  st<uint16_t>(f + 2, static_cast<uint16_t>(ip_ - base_));
  setDepth(d + 1);
  f += kFrame;
  st<uint16_t>(f, p);
  st<uint16_t>(f + 2, 0);
  prog_ = p;
  base_ = ld<uint32_t>(row(p) + T5PRG_CODE);
  ip_ = base_;
  return true;
}

bool Engine::ret(int& result) {
  uint32_t d = depth();
  if (prog_ == 0 || d == 0) {
    result = 1;
    return true;
  }
  setDepth(--d);
  uint8_t* f = stack_ + kFrame * d;
  uint16_t p = ld<uint16_t>(f);
  if (p == 0 || p > nprg_) {
    failStop(T5LOG_BOUND, p);
    return false;
  }
  prog_ = p;
  base_ = ld<uint32_t>(row(p) + T5PRG_CODE);
  jumpTo(int64_t{base_} + ld<uint16_t>(f + 2));
  return false;
}

void Engine::special(uint16_t code, int& result, bool& done) {
  auto end = [&](int r) {
    result = r;
    done = true;
  };
  switch (code) {
    // ---- control ----
    case T5OP_JUMP_IF: case T5OP_JUMP_IFNOT: {
      bool c = boolean(w(0));
      if (!fail_ && c == (code == T5OP_JUMP_IF)) jumpRel(1);
      break;
    }
    case T5OP_JUMP: jumpRel(0); break;
    case T5OP_JUMP_ABS: jumpAbs(w(0)); break;
    case T5OP_JUMP_ABS_IF: case T5OP_JUMP_ABS_IFNOT: {
      bool c = boolean(w(0));
      if (!fail_ && c == (code == T5OP_JUMP_ABS_IF)) jumpAbs(w(1));
      break;
    }
    case T5OP_JUMP_ABS_IF_EQ: {
      int32_t a = dint(w(1)), b = dint(w(2));
      if (!fail_ && a == b) jumpAbs(w(0));
      break;
    }
    case T5OP_JUMP_TABLE: {
      uint16_t v = static_cast<uint16_t>(dint(w(0)));
      uint16_t n = w(1);
      if (fail_ || !counted(1)) break;
      if (v < n) jumpAbs(w(2 + v));
      break;
    }
    case T5OP_RETURN: case T5OP_RETURN_B: {
      int r = 0;
      if (ret(r)) end(r);
      break;
    }
    case T5OP_CALL_PROGRAM: call(w(0)); break;
    case T5OP_PERIOD: {
      uint16_t period = w(0), phase = w(1);
      if (depth() != 0 || period <= 1 || !prog_) break;
      uint8_t* r = row(prog_);
      uint16_t before = ld<uint16_t>(r + T5PRG_PERIOD);
      st<uint16_t>(r + T5PRG_PERIOD, static_cast<uint16_t>((before + 1u) % period));
      if (before != phase) end(1);
      break;
    }
    case T5OP_BOUND_CHECK: {
      int32_t v = dint(w(0));
      if (!fail_ && (v < int32_t{w(1)} || v > int32_t{w(2)})) failStop(T5LOG_BOUND, w(0));
      break;
    }
    case T5OP_RESUME_POINT:
      if (prog_) st<uint32_t>(row(prog_) + T5PRG_RESUME, (instr_ - base_) / 2);
      break;
    case T5OP_YIELD:
      if (boolean(w(0))) {
        T5VMPrg_SaveCallStack(db_);
        end(1);
      } else if (prog_ && !fail_) {
        st<uint32_t>(row(prog_) + T5PRG_RESUME, 0);
      }
      break;
    case T5OP_BREAKPOINT: {
      uint16_t f = flags();
      if ((f & T5FLAG_STEP) || T5VMPrg_IsBreakpoint(db_, prog_, instr_ - base_, w(0))) {
        setFlags(static_cast<uint16_t>((f & ~T5FLAG_RUN) | T5FLAG_ONECYCLE | T5FLAG_STEP));
        st<uint16_t>(st_ + T5ST_PRGPAUSED, prog_);
        st<uint16_t>(st_ + T5ST_POSPAUSED, static_cast<uint16_t>(instr_ - base_));
        if (prog_) st<uint32_t>(row(prog_) + T5PRG_RESUME, (ip_ - base_) / 2);
        T5VMPrg_SaveCallStack(db_);
        end(0);
      }
      break;
    }
    case T5OP_SET_BREAKPOINT: T5VMPrg_SetBreakpoint(db_, w(0), w(1), w(2)); break;
    case T5OP_SFC_BREAK_STEP: T5VMTic_SetSfcBreakS(db_, w(0), w(1)); break;
    case T5OP_SFC_BREAK_TRANS: T5VMTic_SetSfcBreakT(db_, w(0), w(1)); break;
    case T5OP_STOP: setFlags(flags() & ~0x0009); break;
    case T5OP_RUN: setFlags(static_cast<uint16_t>((flags() | T5FLAG_RUN) & ~0x000A)); break;
    case T5OP_ONE_CYCLE: setFlags(static_cast<uint16_t>((flags() | T5FLAG_ONECYCLE) & ~T5FLAG_STEP)); break;
    case T5OP_SET_CYCLE_TIME: st<uint32_t>(st_ + T5ST_TRIGGER, w32(0)); break;
    case T5OP_PAUSE:
      if (!(flags() & T5FLAG_RUN)) setFlags(flags() | T5FLAG_ONECYCLE | T5FLAG_STEP);
      break;
    case T5OP_UNLOCK_ALL: T5VMTic_UnlockAllVars(db_); break;
    case T5OP_NOP: case T5OP_NOP_B: case T5OP_NOP_SKIP: break;
    case T5OP_REPEAT:
      repeat_ = kRepeat;
      repeatAt_ = ip_;
      repeatDecoded();
      break;
    case T5OP_REPEAT_END: {
      uint8_t* p = var(TY_DINT, w(0));
      if (fail_) break;
      if (repeat_ && --repeat_) {
        ip_ = repeatAt_;
      } else if (p) {
        st<int32_t>(p, 0);
      }
      break;
    }
    // ---- BOOL, bits, edges ----
    case T5OP_SET_BOOL: case T5OP_RESET_BOOL: case T5OP_SET_BOOL_LK: case T5OP_RESET_BOOL_LK: {
      uint8_t* p = var(TY_BOOL, w(0));
      if (p && !(code >= T5OP_SET_BOOL_LK && locked(w(0), 0x01)))
        *p = (code == T5OP_SET_BOOL || code == T5OP_SET_BOOL_LK);
      break;
    }
    case T5OP_F_TRIG: case T5OP_R_TRIG: case T5OP_F_TRIG_LK: case T5OP_R_TRIG_LK: {
      uint8_t* q = var(TY_BOOL, w(0));
      uint8_t* clk = var(TY_BOOL, w(1));
      uint8_t* m = var(TY_BOOL, w(2));
      if (fail_ || (code >= T5OP_F_TRIG_LK && locked(w(0), 0x01))) break;
      bool rising = code == T5OP_R_TRIG || code == T5OP_R_TRIG_LK;
      bool edge = rising ? (*clk && !*m) : (*m && !*clk);
      if (ld<uint32_t>(st_ + T5ST_FLAGS2) & T5FLAG2_NOEDGE) edge = false;
      *q = edge;
      *m = *clk ? 1 : 0;
      break;
    }
    case T5OP_TEST_MASK_8: case T5OP_TEST_MASK_16: case T5OP_TEST_MASK_32: case T5OP_TEST_MASK_8_LK:
    case T5OP_TEST_MASK_16_LK: case T5OP_TEST_MASK_32_LK: {
      Ty t = (code == T5OP_TEST_MASK_8 || code == T5OP_TEST_MASK_8_LK)     ? TY_USINT
             : (code == T5OP_TEST_MASK_16 || code == T5OP_TEST_MASK_16_LK) ? TY_UINT
                                                                           : TY_UDINT;
      uint8_t* q = var(TY_BOOL, w(0));
      uint8_t* v = var(t, w(1));
      uint8_t* m = var(t, w(2));
      if (fail_ || (code >= T5OP_TEST_MASK_8_LK && locked(w(0), 0x01))) break;
      uint32_t size = clsOf(t).size, a = 0, b = 0;
      std::memcpy(&a, v, size);
      std::memcpy(&b, m, size);
      *q = (a & b) != 0;
      break;
    }
    case T5OP_SET_MASK_8: case T5OP_SET_MASK_16: case T5OP_SET_MASK_32: case T5OP_SET_MASK_8_LK:
    case T5OP_SET_MASK_16_LK: case T5OP_SET_MASK_32_LK: {
      Ty t = (code == T5OP_SET_MASK_8 || code == T5OP_SET_MASK_8_LK)     ? TY_USINT
             : (code == T5OP_SET_MASK_16 || code == T5OP_SET_MASK_16_LK) ? TY_UINT
                                                                         : TY_UDINT;
      Cls cl = clsOf(t);
      uint8_t* x = var(t, w(0));
      uint8_t* m = var(t, w(1));
      bool c = boolean(w(2));
      if (fail_ || (code >= T5OP_SET_MASK_8_LK && locked(w(0), cl.lock))) break;
      uint32_t a = 0, b = 0;
      std::memcpy(&a, x, cl.size);
      std::memcpy(&b, m, cl.size);
      a = c ? (a | b) : (a & ~b);
      std::memcpy(x, &a, cl.size);
      break;
    }
    // ---- running TIME variables ----
    case T5OP_TIME_START: case T5OP_TIME_STOP: case T5OP_TIME_START_LK: case T5OP_TIME_STOP_LK: {
      uint8_t* p = var(TY_TIME, w(0));
      if (fail_ || (code >= T5OP_TIME_START_LK && locked(w(0), 0x10))) break;
      uint32_t off = static_cast<uint32_t>(p - db_);
      if (code == T5OP_TIME_START || code == T5OP_TIME_START_LK) T5VMTmr_StartTimer(db_, off);
      else T5VMTmr_StopTimer(db_, off);
      break;
    }
    case T5OP_CT_TIME_START: case T5OP_CT_TIME_STOP: {
      uint8_t* p = ctAt(dint(w(0)), 4);
      if (!p || fail_) break;
      uint32_t off = static_cast<uint32_t>(p - db_);
      if (code == T5OP_CT_TIME_START) T5VMTmr_StartTimer(db_, off);
      else T5VMTmr_StopTimer(db_, off);
      break;
    }
    // ---- complex-type segment ----
    case T5OP_CT_DEST: ctDest_ = w32(0); break;
    case T5OP_CT_ADDRESS: {
      uint8_t* d = var(TY_DINT, w(0));
      int32_t v = dint(w(1));
      // The address wraps at 32 bits, as the device's pointer sum does.
      if (!fail_) st<uint32_t>(d, T5Db_TableOffset(db_, T5TB_CTSEG) + static_cast<uint32_t>(v));
      break;
    }
    case T5OP_CT_MEMCPY: {
      int32_t dst = dint(w(0)), src = dint(w(1)), size = dint(w(2));
      if (fail_ || size < 0) break;
      uint8_t* pd = ctAt(dst, static_cast<uint32_t>(size));
      uint8_t* ps = ctAt(src, static_cast<uint32_t>(size));
      if (pd && ps) std::memmove(pd, ps, static_cast<uint32_t>(size));
      break;
    }
    case T5OP_CT_GET_ITEM: case T5OP_CT_GET_ITEM_B: case T5OP_CT_SET_ITEM: case T5OP_CT_SET_ITEM_B: {
      Ty t = TY_NONE;
      switch (w(0)) {
        case T5C_BOOL: t = TY_USINT; break;
        case T5C_INT: t = TY_UINT; break;
        case T5C_DINT: t = TY_UDINT; break;
        case T5C_LINT: t = TY_ULINT; break;
        case T5C_TIME: t = TY_TIME; break;
        case T5C_STRING: t = TY_STRING; break;
        default: break;
      }
      if (t == TY_NONE) break;
      if (t == TY_STRING) {
        // The segment holds a whole STRING record: maximum, length, text, NUL.
        uint8_t* x = T5Db_String(db_, w(1));
        int32_t off = dint(w(2));
        if (!x) failStop(T5LOG_BOUND, w(1));
        uint8_t* c = fail_ ? nullptr : ctString(off);
        if (!c) break;
        if (code == T5OP_CT_SET_ITEM || code == T5OP_CT_SET_ITEM_B) T5VMStr_AscForce(c, x + 2, x[1]);
        else if (!locked(w(1), 0x20)) T5VMStr_AscForce(x, c + 2, c[1] < c[0] ? c[1] : c[0]);
        break;
      }
      Cls cl = clsOf(t);
      uint8_t* x = var(t, w(1));
      int32_t off = dint(w(2));
      uint8_t* c = fail_ ? nullptr : ctAt(off, cl.size);
      if (!c) break;
      if (code == T5OP_CT_SET_ITEM || code == T5OP_CT_SET_ITEM_B) std::memcpy(c, x, cl.size);
      else if (!locked(w(1), cl.lock)) std::memcpy(x, c, cl.size);
      break;
    }
    case T5OP_CONVERT: case T5OP_CONVERT_LK: {
      const uint16_t words[4] = {w(0), w(1), w(2), w(3)};
      if (code == T5OP_CONVERT_LK && locked(words[0], lockBitOfType(words[2]))) break;
      if (T5VMCnv_Convert(db_, words)) failStop(T5LOG_BOUND, words[0]);
      break;
    }
    case T5OP_ADDRESS_OF: {
      uint8_t* d = var(TY_DINT, w(0));
      int64_t elem = int64_t{w(2)} + dint(w(3));
      if (fail_) break;
      uint8_t* p = elem >= 0 && elem <= 0xFFFF
                       ? T5Tools_GetAnyParam(db_, w(1), static_cast<uint16_t>(elem), nullptr, nullptr)
                       : nullptr;
      if (!p) failStop(T5LOG_BOUND, w(3));
      else st<uint32_t>(d, static_cast<uint32_t>(p - db_));
      break;
    }
    case T5OP_CALL_STF: case T5OP_CALL_CUSTOM: case T5OP_CALL_FB: case T5OP_CALL_FB_INDIRECT:
    case T5OP_ANY_CHECK_CUSTOM: case T5OP_ANY_CHECK_FB_INDIRECT: callBlock(code); break;
    case T5OP_BSMP_SET: {
      if (!counted(9)) break;
      T5VMBsmp_Set(db_, w(0), words(1), 9 + w(9));
      break;
    }
    case T5OP_BSMP_CTL: T5VMBsmp_Ctl(db_, w(0), w(1)); break;
    case T5OP_VSI_SET_DATE_TIME: case T5OP_VSI_RESET:
      if (!app_ || !app_->p) break;
      if (code == T5OP_VSI_SET_DATE_TIME) {
        T5Map_SetVSIDate(db_, *app_, w(0), w(1), w32(2));
        T5Map_SetVSITime(db_, *app_, w(0), w(1), w32(4));
      } else {
        T5Map_SetVSIDate(db_, *app_, w(0), w(1), 0);
        T5Map_SetVSITime(db_, *app_, w(0), w(1), 0);
        T5Map_ResetSetVSIBits(db_, *app_, w(0), w(1));
      }
      break;
    // ---- programs and SFC ----
    case T5OP_PRG_START: case T5OP_PRG_SUSPEND: case T5OP_PRG_KILL: case T5OP_PRG_RESUME: {
      uint8_t* r = prgRow(w(0));
      if (!r) break;
      uint16_t s = ld<uint16_t>(r + T5PRG_STATUS), kind = ld<uint16_t>(r + T5PRG_KIND);
      if (code == T5OP_PRG_START && s == 0) s = kind == 0 ? T5PRGST_ACTIVE : T5PRGST_SFCPENDING;
      else if (code == T5OP_PRG_SUSPEND && s == T5PRGST_ACTIVE) s = T5PRGST_ACTIVE | T5PRGST_SUSPENDED;
      else if (code == T5OP_PRG_KILL && (s & T5PRGST_ACTIVE))
        s = kind ? static_cast<uint16_t>((s & ~T5PRGST_SUSPENDED) | T5PRGST_KILL) : 0;
      else if (code == T5OP_PRG_RESUME && (s & 0x03) == 0x03) s &= static_cast<uint16_t>(~T5PRGST_SUSPENDED);
      st<uint16_t>(r + T5PRG_STATUS, s);
      break;
    }
    case T5OP_PRG_STATUS: case T5OP_PRG_STATUS_LK: {
      uint8_t* d = var(TY_DINT, w(0));
      uint8_t* r = prgRow(w(1));
      if (fail_ || (code == T5OP_PRG_STATUS_LK && locked(w(0), 0x04))) break;
      uint16_t s = ld<uint16_t>(r + T5PRG_STATUS);
      st<int32_t>(d, s == T5PRGST_ACTIVE ? 1 : (s & T5PRGST_SUSPENDED) ? 2 : 0);
      break;
    }
    case T5OP_SFC_TRANS_SET: {
      uint8_t* t = transRow(w(0));
      bool c = boolean(w(1));
      if (!fail_) st<uint16_t>(t, c);
      break;
    }
    case T5OP_SFC_STEP_ACTIVE: case T5OP_SFC_STEP_TIME: {
      Ty t = code == T5OP_SFC_STEP_ACTIVE ? TY_BOOL : TY_TIME;
      uint8_t* d = var(t, w(0));
      uint8_t* s = stepRow(w(1));
      if (fail_ || locked(w(0), clsOf(t).lock)) break;
      if (code == T5OP_SFC_STEP_ACTIVE) {
        *d = ld<uint16_t>(s + 8) != 0;
      } else {
        if (ld<uint16_t>(s + 8) == 1) advanceStep(s);
        st<uint32_t>(d, ld<uint32_t>(s));
      }
      break;
    }
    case T5OP_SFC_STEP_ACTIONS: {
      uint8_t* s = stepRow(w(0));
      if (!s) break;
      uint16_t state = ld<uint16_t>(s + 8);
      bool kill = ownStatus() & T5PRGST_KILL;
      // Offsets count from the word after each offset word.
      if (state == 0) {
        jumpRel(3);
      } else if (state == 3 || (state == 1 && kill)) {
        st<uint16_t>(s + 8, 0);
        jumpRel(2);
      } else if (state == 2) {
        st<uint16_t>(s + 8, 1);
        st<uint32_t>(s, 0);
        st<uint32_t>(s + 4, now_);
        jumpRel(1);
      } else if (ld<uint32_t>(s + 4) != now_) {
        advanceStep(s);
      }
      break;
    }
    case T5OP_SFC_TRANS_CHECK: case T5OP_SFC_TRANS_CHECK1: {
      uint8_t* t = transRow(w(1));
      if (!t) break;
      bool value = !(ownStatus() & T5PRGST_KILL);
      if (code == T5OP_SFC_TRANS_CHECK) {
        if (!counted(2)) break;
        for (uint32_t i = 0; i < w(2) && !fail_; ++i) {
          uint8_t* s = stepRow(w(3 + i));
          if (s && ld<uint16_t>(s + 8) != 1) value = false;
        }
      } else {
        uint8_t* s = stepRow(w(2));
        if (!s || ld<uint16_t>(s + 8) != 1) value = false;
      }
      if (fail_) break;
      st<uint16_t>(t, value);
      if (!value) jumpRel(0);
      break;
    }
    case T5OP_SFC_TRANS_CLEAR: case T5OP_SFC_TRANS_FIRE: case T5OP_SFC_TRANS_FIRE1: {
      uint8_t* t = transRow(w(0));
      if (!t || (code != T5OP_SFC_TRANS_FIRE1 && !counted(1))) break;
      if (ld<uint16_t>(t) == 0) break;
      if (code == T5OP_SFC_TRANS_FIRE1) {
        uint8_t* s1 = stepRow(w(1));
        uint8_t* s2 = stepRow(w(2));
        if (fail_) break;
        st<uint16_t>(s1 + 8, 3);
        st<uint16_t>(s2 + 8, 2);
      } else {
        for (uint32_t i = 0; i < w(1) && !fail_; ++i)
          if (uint8_t* s = stepRow(w(2 + i))) st<uint16_t>(s + 8, code == T5OP_SFC_TRANS_CLEAR ? 3 : 2);
      }
      if (!fail_ && code != T5OP_SFC_TRANS_CLEAR && ld<uint16_t>(t + 2)) {
        setFlags(flags() & ~0x0009);
        end(1);
      }
      break;
    }
    case T5OP_SFC_TRANS_BREAK: {
      uint8_t* t = transRow(w(0));
      if (t && ld<uint16_t>(t + 2)) {
        setFlags(flags() & ~0x0009);
        end(1);
      }
      break;
    }
    case T5OP_SFC_INIT: case T5OP_SFC_INIT1: {
      if (code == T5OP_SFC_INIT && !counted(0)) break;
      if (ownStatus() != T5PRGST_SFCPENDING) break;
      setOwnStatus(T5PRGST_ACTIVE);
      if (code == T5OP_SFC_INIT1) {
        if (uint8_t* s = stepRow(w(0))) {
          st<uint16_t>(s + 8, 2);
          st<uint32_t>(s, 0);
        }
      } else {
        for (uint32_t i = 0; i < w(0) && !fail_; ++i)
          if (uint8_t* s = stepRow(w(1 + i))) st<uint16_t>(s + 8, 2);
      }
      break;
    }
    case T5OP_SFC_END: {
      if (!counted(0)) break;
      if (ownStatus() & T5PRGST_KILL) {
        for (uint32_t i = 0; i < w(0) && !fail_; ++i) {
          uint8_t* r = prgRow(w(1 + i));
          if (r && (ld<uint16_t>(r + T5PRG_STATUS) & T5PRGST_ACTIVE))
            st<uint16_t>(r + T5PRG_STATUS, ld<uint16_t>(r + T5PRG_STATUS) | T5PRGST_KILL);
        }
        setOwnStatus(0);
      }
      if (!fail_) end(1);
      break;
    }
    case T5OP_JUMP_ABS_IF_NOT_STATUS:
      if (!(ownStatus() & w(0))) jumpAbs(w(1));
      break;
    case T5OP_SET_OWN_STATUS: setOwnStatus(w(0)); break;
    case T5OP_SFC_SET_STEP: {
      uint8_t* s = stepRow(w(0));
      if (!s) break;
      st<uint16_t>(s + 8, w(1));
      if (w(1) == 1) {
        st<uint32_t>(s, 0);
        st<uint32_t>(s + 4, now_);
      }
      break;
    }
    case T5OP_SFC_STEP_CLOCK: {
      uint8_t* s = stepRow(w(0));
      if (!s) break;
      if (w(1)) advanceStep(s);
      else st<uint32_t>(s, 0);
      st<uint32_t>(s + 4, now_);
      break;
    }
    case T5OP_SFC_JUMP_ABS_IF_NOT_TRANS: {
      uint8_t* t = transRow(w(0));
      if (t && ld<uint16_t>(t) == 0) jumpAbs(w(1));
      break;
    }
    case T5OP_SFC_KILL_JUMP: {
      uint8_t* d = var(TY_DINT, w(0));
      if (fail_ || !(ownStatus() & T5PRGST_KILL)) break;
      st<int32_t>(d, 0);
      jumpAbs(w(1));
      break;
    }
    default: failStop(T5LOG_BADOPCODE, code); break;
  }
}

void Engine::callBlock(uint16_t code) {
  T5FbCall call;
  switch (code) {
    case T5OP_CALL_STF: {
      if (!counted(1)) return;
      if (!T5VMStf_Execute(db_, words(0), 2u + w(1))) {
        T5VMTic_StopOnError(db_);
        fail_ = true;
      }
      return;
    }
    case T5OP_CALL_CUSTOM:
      if (!counted(1, 1)) return;
      if (!T5VMFbl_GetCustomFunction(db_, w(0), &call)) {
        failStop(T5LOG_BOUND, w(0));
        return;
      }
      call.handler(T5FBCMD_ACTIVATE, db_, nullptr, nullptr, words(2));
      return;
    case T5OP_CALL_FB:
      if (!counted(1)) return;
      if (!inst_.get(w(0), &call)) {
        failStop(T5LOG_BOUND, w(0));
        return;
      }
      call.handler(T5FBCMD_ACTIVATE, db_, call.classData, call.instanceData, words(2));
      return;
    case T5OP_CALL_FB_INDIRECT: {
      uint16_t n = 0;
      if (!counted(1) || !indirectInstance(w(0), &n)) return;
      if (!inst_.get(n, &call)) {
        T5EVSTRACE("Invalid FB index encoutered: %u", static_cast<unsigned>(n));
        T5VMTic_StopOnError(db_);
        fail_ = true;
        return;
      }
      call.handler(T5FBCMD_ACTIVATE, db_, call.classData, call.instanceData, words(2));
      return;
    }
    case T5OP_ANY_CHECK_CUSTOM:
      if (!T5VMFbl_GetCustomFunction(db_, w(0), &call) ||
          !call.handler(T5FBCMD_ACCEPTCT, db_, nullptr, nullptr, nullptr))
        traceStop("Argument type not supported by function", T5LOG_BADOPCODE, true);
      return;
    case T5OP_ANY_CHECK_FB_INDIRECT: {
      uint16_t n = 0;
      if (!indirectInstance(w(0), &n)) return;
      if (!inst_.get(n, &call) ||
          !call.handler(T5FBCMD_ACCEPTCT, db_, call.classData, call.instanceData, nullptr))
        traceStop("Argument type not supported by function block", T5LOG_BADOPCODE, true);
      return;
    }
    default: return;
  }
}

uint8_t* Engine::xvar(int64_t xv, uint32_t size, bool string) {
  if (xv < 0 || xv >= nxv_) {
    failStop(T5LOG_BOUND, static_cast<uint16_t>(xv));
    return nullptr;
  }
  if (!dbSize_) dbSize_ = T5VM_GetTotalDBSize(db_);
  uint32_t off = ld<uint32_t>(xv_ + 4 * static_cast<uint32_t>(xv));
  if (string && off >= T5_DBHEADER && off + 3 <= dbSize_) size = db_[off] + 3u;
  if (off < T5_DBHEADER || off > dbSize_ || size > dbSize_ - off) {
    failStop(T5LOG_BOUND, static_cast<uint16_t>(xv));
    return nullptr;
  }
  return db_ + off;
}

void Engine::external(const Op& op) {
  Cls c = clsOf(op.ty);
  bool str = op.ty == TY_STRING;
  uint16_t xv = w(0);
  auto local = [&](uint16_t i) -> uint8_t* {
    if (!str) return var(op.ty, i);
    uint8_t* p = T5Db_String(db_, i);
    if (!p) failStop(T5LOG_BOUND, i);
    return p;
  };
  auto copy = [&](uint8_t* dst, const uint8_t* src) {
    if (str) T5VMStr_AscForce(dst, src + 2, src[1]);
    else std::memcpy(dst, src, c.size);
  };
  switch (op.kind) {
    case K_XRD: case K_XWR: {
      bool rd = op.kind == K_XRD;
      if (op.checked && (rd ? locked(w(1), c.lock) : locked(xv, 0x80))) return;
      uint8_t* x = xvar(xv, c.size, str);
      uint8_t* l = fail_ ? nullptr : local(w(1));
      if (!x || !l) return;
      if (rd) copy(l, x);
      else copy(x, l);
      return;
    }
    case K_XARD: case K_XAWR: {
      bool rd = op.kind == K_XARD;
      int64_t elem = int64_t{xv} + dint(w(2));
      if (fail_) return;
      if (op.checked && (rd ? locked(w(1), c.lock) : (elem >= 0 && locked(static_cast<uint32_t>(elem), 0x80))))
        return;
      uint8_t* x = xvar(elem, c.size, str);
      uint8_t* l = fail_ ? nullptr : local(w(1));
      if (!x || !l) return;
      if (rd) copy(l, x);
      else copy(x, l);
      return;
    }
    case K_XIMM: {
      if (str && !counted(1)) return;
      uint8_t* x = xvar(xv, c.size, str);
      if (!x) return;
      switch (c.size) {
        case 1: *x = static_cast<uint8_t>(w(1)); break;
        case 2: st(x, w(1)); break;
        case 4:
          if (str) {
            uint8_t text[256];
            uint32_t n = w(1) < sizeof text ? w(1) : sizeof text;
            for (uint32_t i = 0; i < n; ++i) text[i] = static_cast<uint8_t>(w(2 + i));
            T5VMStr_AscForce(x, text, n);
          } else {
            st(x, w32(1));
          }
          break;
        case 8: st(x, (uint64_t{w32(1)} << 32) | w32(3)); break;
        default: break;
      }
      return;
    }
    case K_XLOCK: case K_XUNLOCK:
      if (xv >= nlock_) {
        failStop(T5LOG_BOUND, xv);
        return;
      }
      if (op.kind == K_XLOCK) lock_[xv] |= 0x80;
      else lock_[xv] &= 0x7F;
      return;
    default: return;
  }
}

bool Engine::execute(const Op& op, uint16_t code, int& result, bool& done) {
  switch (op.kind) {
    case K_NEG: case K_NOT: case K_MUL: case K_DIV: case K_ADD: case K_SUB: case K_MOV:
    case K_OR: case K_AND: case K_XOR:
      if (op.checked && locked(w(0), clsOf(op.ty).lock)) return true;
      arith(op.kind, op.ty);
      return true;
    case K_GT: case K_GE: case K_EQ: case K_NE:
      if (op.checked && locked(w(0), 0x01)) return true;
      compare(op.kind, op.ty);
      return true;
    case K_ARD: case K_AWR: {
      // read (dst, base, i); write (base, i, src)
      bool rd = op.kind == K_ARD;
      uint16_t baseIdx = rd ? w(1) : w(0);
      int32_t i = dint(rd ? w(2) : w(1));
      if (fail_) return true;
      int64_t elem = int64_t{baseIdx} + i;
      uint32_t lockIdx = rd ? w(0) : static_cast<uint32_t>(elem);
      if (op.checked && elem >= 0 && locked(lockIdx, clsOf(op.ty).lock)) return true;
      if (op.ty == TY_STRING) {
        uint8_t* sd = T5Db_String(db_, rd ? w(0) : static_cast<uint16_t>(elem));
        uint8_t* ss = T5Db_String(db_, rd ? static_cast<uint16_t>(elem) : w(2));
        if (!sd || !ss || elem <= 0) failStop(T5LOG_BOUND, rd ? w(2) : w(1));
        else T5VMStr_AscForce(sd, ss + 2, ss[1]);
        return true;
      }
      if (elem < 0 || elem >= cnt_[clsOf(op.ty).table]) {
        failStop(T5LOG_BOUND, rd ? w(2) : w(1));
        return true;
      }
      uint8_t* pe = var(op.ty, elem);
      uint8_t* px = var(op.ty, rd ? w(0) : w(2));
      if (fail_) return true;
      Cls c = clsOf(op.ty);
      if (rd) std::memcpy(px, pe, c.size);
      else std::memcpy(pe, px, c.size);
      return true;
    }
    case K_IMM:
      if (op.ty == TY_STRING && !counted(1)) return true;
      if (op.checked && w(0) && locked(w(0), clsOf(op.ty).lock)) return true;
      imm(op.ty, w(0));
      return true;
    case K_LOCK: case K_UNLOCK: lockOp(op.kind, op.ty); return true;
    case K_SPECIAL: special(code, result, done); return true;
    case K_XRD: case K_XWR: case K_XARD: case K_XAWR: case K_XIMM: case K_XLOCK: case K_XUNLOCK:
      external(op);
      return true;
    default: return false;
  }
}

int Engine::run(uint16_t program) {
  uint32_t codeOff = 0;
  if (program) {
    if (program > nprg_) return 0;
    T5VMPrg_RestoreCallStack(db_, program);
    uint32_t d = depth();
    prog_ = program;
    if (d) {
      prog_ = ld<uint16_t>(stack_ + kFrame * d);
      if (prog_ == 0 || prog_ > nprg_) {
        fail_ = true;
        T5VMTic_StopOnError(db_);
        return 0;
      }
    } else {
      st<uint16_t>(stack_, program);
      st<uint16_t>(stack_ + 2, 0);
    }
    codeOff = ld<uint32_t>(row(prog_) + T5PRG_CODE);
    uint8_t* r = row(prog_);
    uint32_t resume = ld<uint32_t>(r + T5PRG_RESUME);
    st<uint32_t>(r + T5PRG_RESUME, 0);
    st<uint16_t>(st_ + T5ST_PRGPAUSED, 0);
    st<uint16_t>(st_ + T5ST_POSPAUSED, 0);
    base_ = codeOff;
    ip_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{codeOff} + 2ull * resume, img_.size));
  }
  const OpTable& table = ops();
  const uint8_t* const image = img_.p;
  const uint32_t size = img_.size;
  int result = 0;
  bool done = false;
  // The position lives in a register through the frequent instructions and
  // block calls; the members follow it only where the general way runs.
  uint32_t ip = ip_;
  for (;;) {
    const uint32_t at = ip;
    const uint16_t code = at + 2 <= size ? ld<uint16_t>(image + at) : 0;
    const uint8_t* const o = image + at + 2;
    // Block and function calls and the repeat block's end first: they are
    // most of a cycle's work.
    if (code == T5OP_CALL_FB) {
      if (const uint32_t end = callEnd(at)) {
        const uint32_t n = ld<uint16_t>(o);
        // An on-delay timer is told by its handler's number alone; timer
        // calls that follow one another run together.
        if (tonId_ && inst_.handlerId(n) == tonId_) {
          if (const uint32_t past = tonCalls(at); past != at) {
            ip = past;
            continue;
          }
          if (uint8_t* data = inst_.data(n)) {
            ip = end;
            t5fb::TonRun(tonVars_, now_, data, reinterpret_cast<const uint16_t*>(o + 4));
            continue;
          }
        }
        T5FbCall c;
        if (inst_.get(n, &c)) {
          ip = end;
          activate(c, reinterpret_cast<const uint16_t*>(o + 4));
          continue;
        }
      }
    } else if (code == T5OP_CALL_STF) {
      if (const uint32_t end = callEnd(at)) {
        ip = end;
        if (!T5VMStf_Execute(db_, reinterpret_cast<const uint16_t*>(o), 2u + ld<uint16_t>(o + 2))) {
          T5VMTic_StopOnError(db_);
          fail_ = true;
          return 0;
        }
        continue;
      }
    } else if (code == T5OP_REPEAT_END && repeatEnd(at)) {
      ip = repeatAt_;
      continue;
    }
    const Op& op = code < table.op.size() ? table.op[code] : table.op[0];
    const uint32_t next = at + 2u + 2u * op.len;
    if (op.kind == K_UNKNOWN || next > size) {
      // Unknown opcode, or an instruction running off the code.
      instr_ = at;
      log(T5LOG_BADOPCODE, code);
      if (prog_) T5VMTic_StopOnError(db_);
      return 0;
    }
    ip = next;
    if (fast(code, o)) continue;
    instr_ = at;
    ip_ = next;
    execute(op, code, result, done);
    if (fail_) return 0;
    if (done) return result;
    ip = ip_;
    // A jump taken backwards closes a loop; the second time the same loop
    // closes, it is decoded and runs that way until it is left.
    if (ip < at && isJump(code)) {
      if (loop_.from != ip || loop_.to != next) {
        loop_ = {ip, next, 1, false};
      } else if (!loop_.refused && ++loop_.closed >= 2) {
        const uint32_t out = loopDecoded(ip, next);
        if (fail_) return 0;
        if (out == kLeave) loop_.refused = true;
        else ip = out;
      }
    }
  }
}

}  // namespace

uint32_t T5VMTic_DecodedLoops() { return g_decodedLoops; }

void T5VMTic_StopOnError(uint8_t* db) {
  T5Db_SetFlags(db, static_cast<uint16_t>((T5Db_Flags(db) & ~0x000F) | T5FLAG_ERROR));
}

int T5VMTic_Run(uint8_t* db, const T5CodeImage& image, uint16_t program, const T5CodeImage* app) {
  Engine e(db, image, app ? app : program ? &image : nullptr);
  return e.run(program);
}

void T5VMTic_LockVar(uint8_t* db, uint16_t index, uint8_t bit) {
  uint8_t* lock = T5Db_Table(db, T5TB_LOCK);
  if (index >= T5Db_Alloc(db, T5TB_LOCK)) return;
  if (index && (lock[index] & bit)) return;
  if (index) lock[index] |= bit;
  uint8_t* s = T5Db_Table(db, T5TB_STATUS);
  T5Db_SetFlags(db, T5Db_Flags(db) | T5FLAG_LOCKED);
  st<uint32_t>(s + T5ST_LOCKCOUNT, ld<uint32_t>(s + T5ST_LOCKCOUNT) + 1);
}

void T5VMTic_UnlockVar(uint8_t* db, uint16_t index, uint8_t bit) {
  uint8_t* lock = T5Db_Table(db, T5TB_LOCK);
  if (index >= T5Db_Alloc(db, T5TB_LOCK)) return;
  if (index && !(lock[index] & bit)) return;
  lock[index] = static_cast<uint8_t>(lock[index] & ~bit);
  uint8_t* s = T5Db_Table(db, T5TB_STATUS);
  uint32_t n = ld<uint32_t>(s + T5ST_LOCKCOUNT);
  if (n) {
    st<uint32_t>(s + T5ST_LOCKCOUNT, --n);
    if (!n) T5Db_SetFlags(db, T5Db_Flags(db) & ~T5FLAG_LOCKED);
  }
}

void T5VMTic_UnlockAllVars(uint8_t* db) {
  std::memset(T5Db_Table(db, T5TB_LOCK), 0, T5Db_Alloc(db, T5TB_LOCK));
  T5Db_SetFlags(db, T5Db_Flags(db) & ~T5FLAG_LOCKED);
  st<uint32_t>(T5Db_Table(db, T5TB_STATUS) + T5ST_LOCKCOUNT, 0);
}

// ---- running TIME variables ----

int T5VMTmr_StartTimer(uint8_t* db, uint32_t offset) {
  uint8_t* s = T5Db_Table(db, T5TB_STATUS);
  uint8_t* list = T5Db_Table(db, T5TB_ACTIME);
  uint32_t n = ld<uint16_t>(s + T5ST_ACTIMECOUNT);
  uint32_t cap = T5Db_Alloc(db, T5TB_ACTIME);
  cap = cap ? cap - 1 : 0;
  if (n > cap) n = cap;
  for (uint32_t i = 0; i < n; ++i)
    if (ld<uint32_t>(list + kTimerRow * i) == offset) return 1;
  if (n >= cap) return 0;
  st<uint32_t>(list + kTimerRow * n, offset);
  st<uint32_t>(list + kTimerRow * n + 4, ld<uint32_t>(s + T5ST_CURTIME));
  st<uint16_t>(s + T5ST_ACTIMECOUNT, static_cast<uint16_t>(n + 1));
  return 1;
}

void T5VMTmr_StopTimer(uint8_t* db, uint32_t offset) {
  uint8_t* s = T5Db_Table(db, T5TB_STATUS);
  uint8_t* list = T5Db_Table(db, T5TB_ACTIME);
  uint32_t n = ld<uint16_t>(s + T5ST_ACTIMECOUNT);
  for (uint32_t i = 0; i < n; ++i) {
    if (ld<uint32_t>(list + kTimerRow * i) != offset) continue;
    std::memmove(list + kTimerRow * i, list + kTimerRow * (i + 1), kTimerRow * (n - i - 1));
    std::memset(list + kTimerRow * (n - 1), 0, kTimerRow);
    st<uint16_t>(s + T5ST_ACTIMECOUNT, static_cast<uint16_t>(n - 1));
    return;
  }
}

void T5VMTmr_UpdateTimers(uint8_t* db) {
  uint8_t* s = T5Db_Table(db, T5TB_STATUS);
  uint8_t* list = T5Db_Table(db, T5TB_ACTIME);
  uint32_t now = ld<uint32_t>(s + T5ST_CURTIME);
  uint32_t n = ld<uint16_t>(s + T5ST_ACTIMECOUNT);
  uint32_t timeOff = T5Db_TableOffset(db, T5TB_TIME), timeEnd = timeOff + T5Db_TableSize(db, T5TB_TIME);
  uint32_t ctOff = T5Db_TableOffset(db, T5TB_CTSEG), ctEnd = ctOff + T5Db_TableSize(db, T5TB_CTSEG);
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* e = list + kTimerRow * i;
    uint32_t off = ld<uint32_t>(e), stamp = ld<uint32_t>(e + 4);
    bool inside = (off >= timeOff && off + 4 <= timeEnd) || (off >= ctOff && off + 4 <= ctEnd);
    if (!inside || stamp == now) continue;
    uint32_t v = ld<uint32_t>(db + off);
    st<uint32_t>(db + off, static_cast<uint32_t>((uint64_t{now} + v + kDay - stamp) % kDay));
    st<uint32_t>(e + 4, now);
  }
}

void T5VMTmr_HotRestartTimers(uint8_t* db) {
  uint8_t* s = T5Db_Table(db, T5TB_STATUS);
  std::memset(T5Db_Table(db, T5TB_ACTIME), 0, T5Db_TableSize(db, T5TB_ACTIME));
  st<uint16_t>(s + T5ST_ACTIMECOUNT, 0);
  uint32_t now = ld<uint32_t>(s + T5ST_CURTIME);
  uint8_t* steps = T5Db_Table(db, T5TB_STEP);
  for (uint32_t i = 1; i < T5Db_Alloc(db, T5TB_STEP); ++i)
    if (ld<uint16_t>(steps + kStepRow * i + 8) != 0) st<uint32_t>(steps + kStepRow * i + 4, now);
}

namespace {
// Breakpoint flag of SFC row n (0: every row from 1), rows past the table ignored.
void setSfcBreak(uint8_t* db, int table, uint32_t rowSize, uint32_t field, uint16_t n, uint16_t value) {
  uint8_t* rows = T5Db_Table(db, table);
  uint32_t count = T5Db_Alloc(db, table);
  for (uint32_t i = n ? n : 1; i < count && (n == 0 || i == n); ++i) st<uint16_t>(rows + rowSize * i + field, value);
}
}  // namespace

void T5VMTic_SetSfcBreakS(uint8_t* db, uint16_t step, uint16_t value) {
  setSfcBreak(db, T5TB_STEP, kStepRow, 10, step, value);
}

void T5VMTic_SetSfcBreakT(uint8_t* db, uint16_t transition, uint16_t value) {
  setSfcBreak(db, T5TB_TRANS, kTransRow, 2, transition, value);
}
