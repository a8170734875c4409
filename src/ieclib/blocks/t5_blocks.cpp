// The custom block table: each row points at its block's handler, built in
// the family files beside this one.
#include "ieclib/blocks/t5_blocks.h"

#include "ieclib/blocks/t5_pfbctl.h"
#include "ieclib/blocks/t5_pfbarray.h"
#include "ieclib/blocks/t5_pfbmath.h"
#include "ieclib/blocks/t5_pfbsample.h"
#include "ieclib/blocks/t5_pfbsched.h"
#include "ieclib/blocks/t5_pfbstr.h"
#include "ieclib/blocks/t5_pfbtxb.h"
#include "ieclib/blocks/t5_pfbxml.h"

// Row name (its handler is t5pfb::<name>), instance bytes, accepts ANY; in
// row order.
#define T5PFB_TABLE(S)                                                                              \
  S(TXBMANAGER, 0, 1) S(TXBAPPEND, 0, 1) S(TXBAPPENDLINE, 0, 1) S(TXBAPPENDTXB, 0, 1) S(TXBAPPENDEOL, 0, 1)  \
  S(TXBCLEAR, 0, 1) S(TXBCOPY, 0, 1) S(TXBFREE, 0, 1) S(TXBGETDATA, 0, 1) S(TXBLASTERROR, 0, 1)             \
  S(TXBGETLENGTH, 0, 1) S(TXBGETLINE, 0, 1) S(TXBGETSTRING, 0, 1) S(TXBNEW, 0, 1) S(TXBNEWSTRING, 0, 1)     \
  S(TXBREADFILE, 0, 1) S(TXBREWIND, 0, 1) S(TXBSETDATA, 0, 1) S(TXBSETSTRING, 0, 1) S(TXBWRITEFILE, 0, 1)   \
  S(TXBANSITOUTF8, 0, 1) S(TXBUTF8TOANSI, 0, 1) S(TXBSENDTCP, 0, 1) S(TXBRCVTCP, 0, 1)                      \
  S(XMLMANAGER, 0, 1) S(XMLADDCHILD, 0, 1) S(XMLCHECKTAGNAME, 0, 1) S(XMLFIRSTCHILD, 0, 1)                  \
  S(XMLFREEDOC, 0, 1) S(XMLLASTERROR, 0, 1) S(XMLGETSYBVALUE, 0, 1) S(XMLGETTAGATTRIB, 0, 1)                \
  S(XMLGETTAGCONT, 0, 1) S(XMLGETTAGCONTT, 0, 1) S(XMLGETTAGNAME, 0, 1) S(XMLNEWDOC, 0, 1)                  \
  S(XMLNEXTCHILD, 0, 1) S(XMLPARSEDOCFILE, 0, 1) S(XMLPARSEDOCTXB, 0, 1) S(XMLSETSYBVALUE, 0, 1)            \
  S(XMLSETTAGATTRIB, 0, 1) S(XMLSETTAGCONT, 0, 1) S(XMLSETTAGCONTT, 0, 1) S(XMLWRITEDOCFILE, 0, 1)          \
  S(XMLWRITEDOCTXB, 0, 1) S(XMLGETPARENT, 0, 1) S(HMINEWMENU, 0, 1) S(HMINEWMENUITEM, 0, 1)                 \
  S(HMIDELMENU, 0, 1) S(HMIRENAMEMENU, 0, 1) S(HMIMENU, 660, 1)                                             \
  S(ARCOUNT, 0, 1) S(ARFIND, 0, 1) S(ARFILL, 0, 1) S(ARMIN, 0, 1) S(ARMAX, 0, 1) S(ARSORT, 0, 1)            \
  S(PID, 16, 1) S(CTUR, 8, 0) S(CTDR, 8, 0) S(CTUDR, 8, 0)                                                  \
  S(CANOPENGETLOCID, 2, 1) S(CANOPENGETSTATE, 0, 1) S(CANOPENSETNMT, 0, 1) S(CANOPENSDOREAD, 0, 1)          \
  S(CANOPENSDOWRITE, 0, 1) S(CANOPENRCEMC, 0, 1) S(CANOPENRCEMCDEV, 0, 1) S(LIM, 0, 1)                      \
  S(COPY_CF, 294, 1) S(READ_CF, 44, 1) S(READ_CF2, 44, 1) S(WRITE_CF, 56, 1) S(WRITE_CF2, 56, 1)            \
  S(DELETE_CF, 290, 1) S(SETPID, 0, 1) S(SETPIDMAN, 0, 1) S(GETPIDMAN, 0, 1) S(PID_IND, 72, 1)              \
  S(PID_IND_AUTO, 34, 1) S(PID_ISA_AUTO, 34, 1) S(PID_ISA, 34, 1) S(SAVERCPBYSTR, 0, 1)                     \
  S(SAVERCPBYINDEX, 0, 1) S(SAVERCPBYSTR2, 0, 1) S(LOADRCPBYSTR, 0, 1) S(LOADRCPBYINDEX, 0, 1)              \
  S(LOADRCPBYSTR2, 0, 1) S(RENAME_CF, 8, 1) S(OPENCOMMREG, 0, 1) S(OPENCOMM, 0, 1) S(CLOSECOMM, 0, 1)       \
  S(SENDCOMM, 0, 1) S(RCVCOMM, 0, 1) S(CHANGESCREEN, 0, 1) S(FORCESCREEN, 4, 1) S(SCALEINT, 0, 1)           \
  S(SCALEREAL, 0, 1) S(SETCLK, 0, 1) S(BITCLEAR, 0, 1) S(BITSET, 0, 1) S(BITTEST, 0, 1) S(ALARM, 0, 1)      \
  S(MODBUSDOREQUEST, 22, 1) S(MODBUSMAPSLAVE, 40, 1) S(MODBUSMAPEXTEND, 42, 1)                              \
  S(OLDUSERSMASTER, 22, 1) S(KEYPRESS, 0, 1) S(NETPUTHB, 0, 1) S(NETGETHB, 1, 1) S(NETGETWORD, 4, 1)        \
  S(NETPUTWORD, 4, 1) S(NETPUTWORDEX, 4, 1) S(NETGETREMOTEI, 1, 1) S(NETPUTLOCALQ, 0, 1)                    \
  S(NETGETREMOTEAI, 1, 1) S(NETPUTLOCALAQ, 0, 1) S(GPRSCONNECT, 0, 1) S(GPRSCONNECTS, 0, 1)                 \
  S(MODEMSENDINIT, 0, 1) S(MODEMAUTODIAL, 0, 1) S(MODEMAUTOANSWER, 0, 1) S(DAYSOFMONTH, 0, 1)               \
  S(DAYSOFWEEK, 0, 1) S(MONTHSOFYEAR, 0, 1) S(STARTENDYEAR, 0, 1) S(TIMEOFDAY, 0, 1) S(FILL, 0, 1)          \
  S(MULTIROT, 0, 1) S(MULTISHIFT, 0, 1) S(MVB, 0, 1) S(ASCIITODINT, 0, 1) S(ASCIITOINT, 0, 1)               \
  S(ASCIITOREAL, 0, 1) S(CMPSTRINGCONST, 0, 1) S(CMPSTRINGVAR, 0, 1) S(DINTTOASCII, 0, 1)                   \
  S(INTTOASCII, 0, 1) S(REALTOASCII, 0, 1) S(SETSTRING, 0, 1) S(STRINGLEN, 0, 1) S(STRINGLENA, 0, 1)        \
  S(DEGTORAD, 0, 1) S(RADTODEG, 0, 1) S(TOF100MS, 8, 1) S(TOF100MS32, 8, 1) S(TOF10MS, 8, 1)                \
  S(TOF10MS32, 8, 1) S(TOF1MS, 8, 1) S(TOF1MS32, 8, 1) S(TOF1S, 8, 1) S(TOF1S32, 8, 1) S(TON100MS, 8, 1)    \
  S(TON100MS32, 8, 1) S(TON10MS, 8, 1) S(TON10MS32, 8, 1) S(TON1MS, 8, 1) S(TON1MS32, 8, 1) S(TON1S, 8, 1)  \
  S(TON1S32, 8, 1) S(TONR100MS, 8, 1) S(TONR100MS32, 8, 1) S(TONR10MS, 8, 1) S(TONR10MS32, 8, 1)            \
  S(TONR1MS, 8, 1) S(TONR1MS32, 8, 1) S(TONR1S, 8, 1) S(TONR1S32, 8, 1) S(SETPID_R, 0, 1)                   \
  S(PID_IND_R, 72, 1) S(SETPIDMAN_R, 0, 1) S(PID_IND_AUTO_R, 34, 1) S(PID_ISA_R, 34, 1)                     \
  S(PID_ISA_AUTO_R, 34, 1) S(SETCANID, 0, 1) S(TEXTTABLE, 0, 1) S(STRINGCONCAT, 0, 1)                       \
  S(CHARASCIICODE, 0, 1) S(DELETECHARS, 0, 1) S(INSERTCHARS, 0, 1) S(ASCIITOHEX, 0, 1) S(HEXTOASCII, 0, 1)  \
  S(CRC16, 0, 1) S(STRINGFIND, 0, 1) S(STRINGREPLACE, 0, 1) S(STRINGLEFT, 0, 1) S(STRINGMID, 0, 1)          \
  S(STRINGRIGHT, 0, 1) S(SUNPOS, 0, 1) S(ABS, 0, 1) S(SHL, 0, 1) S(SHR, 0, 1) S(ROL, 0, 1) S(ROR, 0, 1)     \
  S(NOT_MASK, 0, 1) S(AND_MASK, 0, 1) S(OR_MASK, 0, 1) S(XOR_MASK, 0, 1) S(SEL, 0, 1) S(MOD, 0, 1)          \
  S(SQRT, 0, 1) S(CTU, 2, 1) S(CTD, 2, 1)

// Builds the array of custom blocks from a single list and lets a caller walk it or look a row up
// by number. The list is expanded twice, once to count its entries at compile time and once to
// fill the array. An id is simply a position in that array, so moving or inserting an entry
// renumbers the ones behind it. A walk starts with T5Blocks_GetFirstID and repeats
// T5Blocks_GetNextID until it gives 0; name and handler are then fetched by id. The only state of
// a walk is the caller's id variable.
#define T5PFB_COUNT(...) +1
// Each entry expands to +1 behind the leading 0, so three entries would give 0 +1 +1 +1, which is
// 3. Without this check a T5PFB_ROWS larger than the list would still compile: the array entries
// left over are zero-filled, and the last ids would give null.
static_assert(0 T5PFB_TABLE(T5PFB_COUNT) == T5PFB_ROWS, "every row of the table");
#undef T5PFB_COUNT

// Takes the text and the handler from the same word, so the two cannot drift apart. A new entry in
// the list needs a function of exactly that name in t5pfb, or this line does not compile.
#define T5PFB_ROW(name, size, any) {#name, &t5pfb::name},
// One entry more than there are rows: the null pair at the end sits at index T5PFB_ROWS and stops
// the walk. Every expanded row ends in a comma, which is why none stands before that pair.
const T5PfbRow PFB[T5PFB_ROWS + 1] = {T5PFB_TABLE(T5PFB_ROW){nullptr, nullptr}};
#undef T5PFB_ROW

// Ids count from 0, so the first row is TXBMANAGER and the next one, TXBAPPEND, has id 1.
int T5Blocks_GetFirstID(uint32_t* id) {
  *id = 0;
  // Constant, because the list above is not empty; an emptied list would need a 0 here.
  return 1;
}

// Expects the id left by T5Blocks_GetFirstID or by the previous call.
int T5Blocks_GetNextID(uint32_t* id) {
  // The id moves on even when the walk ends, so after a 0 it no longer names a row.
  ++*id;
  // The range test has to come first, since it keeps the array from being read beyond its null
  // entry. From the last row, T5PFB_ROWS - 1, the step lands on that entry and the null handler
  // gives 0.
  return *id <= T5PFB_ROWS && PFB[*id].handler != nullptr;
}

// The bound includes T5PFB_ROWS itself: that id reads the null entry and gives null, and larger
// ids give null without touching the array.
const char* T5Blocks_GetName(uint32_t id) { return id <= T5PFB_ROWS ? PFB[id].name : nullptr; }
// Uses the same bound as the name lookup, so an id has both a name and a handler or neither.
T5FbHandler T5Blocks_GetProc(uint32_t id) { return id <= T5PFB_ROWS ? PFB[id].handler : nullptr; }
