// The custom block table. Rows whose blocks are built elsewhere (S) point
// at their handlers; the others, in least form, answer their instance size
// (command 3) and whether they take ANY operands (9), and a run (command 0)
// does nothing yet.
#include "ieclib/blocks/t5_blocks.h"

#include "ieclib/blocks/t5_pfbarray.h"
#include "ieclib/blocks/t5_pfbmath.h"
#include "ieclib/blocks/t5_pfbsample.h"
#include "ieclib/blocks/t5_pfbsched.h"
#include "ieclib/blocks/t5_pfbstr.h"
#include "ieclib/blocks/t5_pfbtxb.h"
#include "ieclib/blocks/t5_pfbxml.h"

// Row name, handler name, instance bytes, accepts ANY; in row order.
#define T5PFB_LEAST_ROWS(R, H, S)                                                                              \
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
  R(CANOPENGETLOCID, 2, 1) R(CANOPENGETSTATE, 0, 1) R(CANOPENSETNMT, 0, 1) R(CANOPENSDOREAD, 0, 1)          \
  R(CANOPENSDOWRITE, 0, 1) R(CANOPENRCEMC, 0, 1) R(CANOPENRCEMCDEV, 0, 1) S(LIM, 0, 1)                      \
  R(COPY_CF, 294, 0) R(READ_CF, 44, 1) R(READ_CF2, 44, 1) R(WRITE_CF, 56, 1) R(WRITE_CF2, 56, 1)            \
  R(DELETE_CF, 290, 0) R(SETPID, 0, 1) R(SETPIDMAN, 0, 1) R(GETPIDMAN, 0, 1) R(PID_IND, 72, 1)              \
  R(PID_IND_AUTO, 34, 1) R(PID_ISA_AUTO, 34, 1) R(PID_ISA, 34, 1) R(SAVERCPBYSTR, 0, 1)                     \
  R(SAVERCPBYINDEX, 0, 1) R(SAVERCPBYSTR2, 0, 1) R(LOADRCPBYSTR, 0, 1) R(LOADRCPBYINDEX, 0, 1)              \
  R(LOADRCPBYSTR2, 0, 1) R(RENAME_CF, 8, 0) R(OPENCOMMREG, 0, 1) R(OPENCOMM, 0, 1) R(CLOSECOMM, 0, 1)       \
  R(SENDCOMM, 0, 1) R(RCVCOMM, 0, 1) R(CHANGESCREEN, 0, 1) R(FORCESCREEN, 4, 1) S(SCALEINT, 0, 1)           \
  S(SCALEREAL, 0, 1) R(SETCLK, 0, 1) S(BITCLEAR, 0, 1) S(BITSET, 0, 1) S(BITTEST, 0, 1) R(ALARM, 0, 1)      \
  R(MODBUSDOREQUEST, 22, 1) R(MODBUSMAPSLAVE, 40, 1) H(MODBUSMAPEXTEND, MODBUSMAPEXTENDEDSLAVE, 42, 1)      \
  R(OLDUSERSMASTER, 22, 1) R(KEYPRESS, 0, 1) R(NETPUTHB, 0, 1) R(NETGETHB, 1, 1) R(NETGETWORD, 4, 1)        \
  R(NETPUTWORD, 4, 1) R(NETPUTWORDEX, 4, 1) R(NETGETREMOTEI, 1, 1) R(NETPUTLOCALQ, 0, 1)                    \
  R(NETGETREMOTEAI, 1, 1) R(NETPUTLOCALAQ, 0, 1) R(GPRSCONNECT, 0, 1) R(GPRSCONNECTS, 0, 1)                 \
  R(MODEMSENDINIT, 0, 1) R(MODEMAUTODIAL, 0, 1) R(MODEMAUTOANSWER, 0, 1) S(DAYSOFMONTH, 0, 1)               \
  S(DAYSOFWEEK, 0, 1) S(MONTHSOFYEAR, 0, 1) S(STARTENDYEAR, 0, 1) S(TIMEOFDAY, 0, 1) S(FILL, 0, 1)          \
  S(MULTIROT, 0, 1) S(MULTISHIFT, 0, 1) S(MVB, 0, 1) S(ASCIITODINT, 0, 1) S(ASCIITOINT, 0, 1)               \
  S(ASCIITOREAL, 0, 1) S(CMPSTRINGCONST, 0, 1) S(CMPSTRINGVAR, 0, 1) S(DINTTOASCII, 0, 1)                   \
  S(INTTOASCII, 0, 1) S(REALTOASCII, 0, 1) S(SETSTRING, 0, 1) S(STRINGLEN, 0, 1) S(STRINGLENA, 0, 1)        \
  S(DEGTORAD, 0, 1) S(RADTODEG, 0, 1) R(TOF100MS, 8, 1) R(TOF100MS32, 8, 1) R(TOF10MS, 8, 1)                \
  R(TOF10MS32, 8, 1) R(TOF1MS, 8, 1) R(TOF1MS32, 8, 1) R(TOF1S, 8, 1) R(TOF1S32, 8, 1) R(TON100MS, 8, 1)    \
  R(TON100MS32, 8, 1) R(TON10MS, 8, 1) R(TON10MS32, 8, 1) R(TON1MS, 8, 1) R(TON1MS32, 8, 1) R(TON1S, 8, 1)  \
  R(TON1S32, 8, 1) R(TONR100MS, 8, 1) R(TONR100MS32, 8, 1) R(TONR10MS, 8, 1) R(TONR10MS32, 8, 1)            \
  R(TONR1MS, 8, 1) R(TONR1MS32, 8, 1) R(TONR1S, 8, 1) R(TONR1S32, 8, 1) R(SETPID_R, 0, 1)                   \
  R(PID_IND_R, 72, 1) R(SETPIDMAN_R, 0, 1) R(PID_IND_AUTO_R, 34, 1) R(PID_ISA_R, 34, 1)                     \
  R(PID_ISA_AUTO_R, 34, 1) R(SETCANID, 0, 1) R(TEXTTABLE, 0, 1) S(STRINGCONCAT, 0, 1)                       \
  S(CHARASCIICODE, 0, 1) S(DELETECHARS, 0, 1) S(INSERTCHARS, 0, 1) S(ASCIITOHEX, 0, 1) S(HEXTOASCII, 0, 1)  \
  S(CRC16, 0, 1) S(STRINGFIND, 0, 1) S(STRINGREPLACE, 0, 1) S(STRINGLEFT, 0, 1) S(STRINGMID, 0, 1)          \
  S(STRINGRIGHT, 0, 1) S(SUNPOS, 0, 1) S(ABS, 0, 1) S(SHL, 0, 1) S(SHR, 0, 1) S(ROL, 0, 1) S(ROR, 0, 1)     \
  S(NOT_MASK, 0, 1) S(AND_MASK, 0, 1) S(OR_MASK, 0, 1) S(XOR_MASK, 0, 1) S(SEL, 0, 1) S(MOD, 0, 1)          \
  S(SQRT, 0, 1) S(CTU, 2, 1) S(CTD, 2, 1)

#define T5PFB_COUNT(...) +1
static_assert(0 T5PFB_LEAST_ROWS(T5PFB_COUNT, T5PFB_COUNT, T5PFB_COUNT) == T5PFB_ROWS, "every row of the table");
#undef T5PFB_COUNT

namespace t5pfb {
namespace {
uint32_t answer(uint16_t command, uint32_t size, uint32_t any) {
  constexpr uint16_t kInstanceSize = 3, kAcceptsAny = 9;
  return command == kInstanceSize ? size : command == kAcceptsAny ? any : 0;
}
}  // namespace

#define T5PFB_HANDLER(handler, size, any) \
  uint32_t handler(uint16_t command, uint8_t*, uint8_t*, uint8_t*, const uint16_t*) { return answer(command, size, any); }
#define T5PFB_DEFINE(name, size, any) T5PFB_HANDLER(name, size, any)
#define T5PFB_DEFINE2(name, handler, size, any) T5PFB_HANDLER(handler, size, any)
#define T5PFB_BUILT(name, size, any)
T5PFB_LEAST_ROWS(T5PFB_DEFINE, T5PFB_DEFINE2, T5PFB_BUILT)
#undef T5PFB_BUILT
#undef T5PFB_DEFINE
#undef T5PFB_DEFINE2
#undef T5PFB_HANDLER
}  // namespace t5pfb

#define T5PFB_ROW(name, size, any) {#name, &t5pfb::name},
#define T5PFB_ROW2(name, handler, size, any) {#name, &t5pfb::handler},
const T5PfbRow PFB[T5PFB_ROWS + 1] = {T5PFB_LEAST_ROWS(T5PFB_ROW, T5PFB_ROW2, T5PFB_ROW){nullptr, nullptr}};
#undef T5PFB_ROW
#undef T5PFB_ROW2

int T5Blocks_GetFirstID(uint32_t* id) {
  *id = 0;
  return 1;
}

int T5Blocks_GetNextID(uint32_t* id) {
  ++*id;
  return *id <= T5PFB_ROWS && PFB[*id].handler != nullptr;
}

const char* T5Blocks_GetName(uint32_t id) { return id <= T5PFB_ROWS ? PFB[id].name : nullptr; }
T5FbHandler T5Blocks_GetProc(uint32_t id) { return id <= T5PFB_ROWS ? PFB[id].handler : nullptr; }
