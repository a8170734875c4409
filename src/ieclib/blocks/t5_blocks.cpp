// The custom block table. Rows whose blocks are built elsewhere (S) point
// at their handlers; the others, in least form, answer their instance size
// (command 3) and whether they take ANY operands (9), and a run (command 0)
// does nothing yet.
#include "ieclib/blocks/t5_blocks.h"

#include "ieclib/blocks/t5_pfbctl.h"
#include "ieclib/blocks/t5_pfbsample.h"

// Row name, handler name, instance bytes, accepts ANY; in row order.
#define T5PFB_LEAST_ROWS(R, H, S)                                                                              \
  R(TXBMANAGER, 0, 1) R(TXBAPPEND, 0, 1) R(TXBAPPENDLINE, 0, 1) R(TXBAPPENDTXB, 0, 1) R(TXBAPPENDEOL, 0, 1)  \
  R(TXBCLEAR, 0, 1) R(TXBCOPY, 0, 1) R(TXBFREE, 0, 1) R(TXBGETDATA, 0, 1) R(TXBLASTERROR, 0, 1)             \
  R(TXBGETLENGTH, 0, 1) R(TXBGETLINE, 0, 1) R(TXBGETSTRING, 0, 1) R(TXBNEW, 0, 1) R(TXBNEWSTRING, 0, 1)     \
  R(TXBREADFILE, 0, 1) R(TXBREWIND, 0, 1) R(TXBSETDATA, 0, 1) R(TXBSETSTRING, 0, 1) R(TXBWRITEFILE, 0, 1)   \
  R(TXBANSITOUTF8, 0, 1) R(TXBUTF8TOANSI, 0, 1) R(TXBSENDTCP, 0, 1) R(TXBRCVTCP, 0, 1)                      \
  R(XMLMANAGER, 0, 1) R(XMLADDCHILD, 0, 1) R(XMLCHECKTAGNAME, 0, 1) R(XMLFIRSTCHILD, 0, 1)                  \
  R(XMLFREEDOC, 0, 1) R(XMLLASTERROR, 0, 1) R(XMLGETSYBVALUE, 0, 1) R(XMLGETTAGATTRIB, 0, 1)                \
  R(XMLGETTAGCONT, 0, 1) R(XMLGETTAGCONTT, 0, 1) R(XMLGETTAGNAME, 0, 1) R(XMLNEWDOC, 0, 1)                  \
  R(XMLNEXTCHILD, 0, 1) R(XMLPARSEDOCFILE, 0, 1) R(XMLPARSEDOCTXB, 0, 1) R(XMLSETSYBVALUE, 0, 1)            \
  R(XMLSETTAGATTRIB, 0, 1) R(XMLSETTAGCONT, 0, 1) R(XMLSETTAGCONTT, 0, 1) R(XMLWRITEDOCFILE, 0, 1)          \
  R(XMLWRITEDOCTXB, 0, 1) R(XMLGETPARENT, 0, 1) R(HMINEWMENU, 0, 1) R(HMINEWMENUITEM, 0, 1)                 \
  R(HMIDELMENU, 0, 1) R(HMIRENAMEMENU, 0, 1) R(HMIMENU, 660, 1)                                             \
  R(ARCOUNT, 0, 1) R(ARFIND, 0, 1) R(ARFILL, 0, 1) R(ARMIN, 0, 1) R(ARMAX, 0, 1) R(ARSORT, 0, 1)            \
  S(PID, 16, 1) S(CTUR, 8, 0) S(CTDR, 8, 0) S(CTUDR, 8, 0)                                                  \
  S(CANOPENGETLOCID, 2, 1) S(CANOPENGETSTATE, 0, 1) S(CANOPENSETNMT, 0, 1) S(CANOPENSDOREAD, 0, 1)          \
  S(CANOPENSDOWRITE, 0, 1) S(CANOPENRCEMC, 0, 1) S(CANOPENRCEMCDEV, 0, 1) R(LIM, 0, 1)                      \
  S(COPY_CF, 294, 0) S(READ_CF, 44, 1) S(READ_CF2, 44, 1) S(WRITE_CF, 56, 1) S(WRITE_CF2, 56, 1)            \
  S(DELETE_CF, 290, 0) S(SETPID, 0, 1) S(SETPIDMAN, 0, 1) S(GETPIDMAN, 0, 1) S(PID_IND, 72, 1)              \
  S(PID_IND_AUTO, 34, 1) S(PID_ISA_AUTO, 34, 1) S(PID_ISA, 34, 1) S(SAVERCPBYSTR, 0, 1)                     \
  S(SAVERCPBYINDEX, 0, 1) S(SAVERCPBYSTR2, 0, 1) S(LOADRCPBYSTR, 0, 1) S(LOADRCPBYINDEX, 0, 1)              \
  S(LOADRCPBYSTR2, 0, 1) S(RENAME_CF, 8, 0) S(OPENCOMMREG, 0, 1) S(OPENCOMM, 0, 1) S(CLOSECOMM, 0, 1)       \
  S(SENDCOMM, 0, 1) S(RCVCOMM, 0, 1) S(CHANGESCREEN, 0, 1) S(FORCESCREEN, 4, 1) R(SCALEINT, 0, 1)           \
  R(SCALEREAL, 0, 1) S(SETCLK, 0, 1) R(BITCLEAR, 0, 1) R(BITSET, 0, 1) R(BITTEST, 0, 1) S(ALARM, 0, 1)      \
  S(MODBUSDOREQUEST, 22, 1) S(MODBUSMAPSLAVE, 40, 1) S(MODBUSMAPEXTEND, 42, 1)                              \
  S(OLDUSERSMASTER, 22, 1) S(KEYPRESS, 0, 1) S(NETPUTHB, 0, 1) S(NETGETHB, 1, 1) S(NETGETWORD, 4, 1)        \
  S(NETPUTWORD, 4, 1) S(NETPUTWORDEX, 4, 1) S(NETGETREMOTEI, 1, 1) S(NETPUTLOCALQ, 0, 1)                    \
  S(NETGETREMOTEAI, 1, 1) S(NETPUTLOCALAQ, 0, 1) S(GPRSCONNECT, 0, 1) S(GPRSCONNECTS, 0, 1)                 \
  S(MODEMSENDINIT, 0, 1) S(MODEMAUTODIAL, 0, 1) S(MODEMAUTOANSWER, 0, 1) R(DAYSOFMONTH, 0, 1)               \
  R(DAYSOFWEEK, 0, 1) R(MONTHSOFYEAR, 0, 1) R(STARTENDYEAR, 0, 1) R(TIMEOFDAY, 0, 1) R(FILL, 0, 1)          \
  R(MULTIROT, 0, 1) R(MULTISHIFT, 0, 1) R(MVB, 0, 1) R(ASCIITODINT, 0, 1) R(ASCIITOINT, 0, 1)               \
  R(ASCIITOREAL, 0, 1) R(CMPSTRINGCONST, 0, 1) R(CMPSTRINGVAR, 0, 1) R(DINTTOASCII, 0, 1)                   \
  R(INTTOASCII, 0, 1) R(REALTOASCII, 0, 1) R(SETSTRING, 0, 1) R(STRINGLEN, 0, 1) R(STRINGLENA, 0, 1)        \
  R(DEGTORAD, 0, 1) R(RADTODEG, 0, 1) S(TOF100MS, 8, 1) S(TOF100MS32, 8, 1) S(TOF10MS, 8, 1)                \
  S(TOF10MS32, 8, 1) S(TOF1MS, 8, 1) S(TOF1MS32, 8, 1) S(TOF1S, 8, 1) S(TOF1S32, 8, 1) S(TON100MS, 8, 1)    \
  S(TON100MS32, 8, 1) S(TON10MS, 8, 1) S(TON10MS32, 8, 1) S(TON1MS, 8, 1) S(TON1MS32, 8, 1) S(TON1S, 8, 1)  \
  S(TON1S32, 8, 1) S(TONR100MS, 8, 1) S(TONR100MS32, 8, 1) S(TONR10MS, 8, 1) S(TONR10MS32, 8, 1)            \
  S(TONR1MS, 8, 1) S(TONR1MS32, 8, 1) S(TONR1S, 8, 1) S(TONR1S32, 8, 1) S(SETPID_R, 0, 1)                   \
  S(PID_IND_R, 72, 1) S(SETPIDMAN_R, 0, 1) S(PID_IND_AUTO_R, 34, 1) S(PID_ISA_R, 34, 1)                     \
  S(PID_ISA_AUTO_R, 34, 1) S(SETCANID, 0, 1) S(TEXTTABLE, 0, 1) R(STRINGCONCAT, 0, 1)                       \
  R(CHARASCIICODE, 0, 1) R(DELETECHARS, 0, 1) R(INSERTCHARS, 0, 1) R(ASCIITOHEX, 0, 1) R(HEXTOASCII, 0, 1)  \
  R(CRC16, 0, 1) R(STRINGFIND, 0, 1) R(STRINGREPLACE, 0, 1) R(STRINGLEFT, 0, 1) R(STRINGMID, 0, 1)          \
  R(STRINGRIGHT, 0, 1) R(SUNPOS, 0, 1) R(ABS, 0, 1) R(SHL, 0, 1) R(SHR, 0, 1) R(ROL, 0, 1) R(ROR, 0, 1)     \
  R(NOT_MASK, 0, 1) R(AND_MASK, 0, 1) R(OR_MASK, 0, 1) R(XOR_MASK, 0, 1) R(SEL, 0, 1) R(MOD, 0, 1)          \
  R(SQRT, 0, 1) R(CTU, 2, 1) R(CTD, 2, 1)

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
