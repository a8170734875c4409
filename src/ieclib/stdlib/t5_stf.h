// Standard functions called by the interpreter (instruction 285) through the
// fixed table `_STFS`: the row is the function number the compiler emits.
//
// A function takes the database and its operand words (operand 0 the result,
// then the inputs; some words are literals: a type code t, an element count n
// after an array operand, a variable as {type, index}). It returns non-zero
// when done, 0 when the application is to stop.
#pragma once

#include <array>
#include <cstdint>

using T5StdFunc = uint32_t (*)(uint8_t* db, const uint16_t* args);

// number, name, operand words (result included)
#define T5STF_TABLE(X)                                                                                     \
  X(1, ABS, 2) X(2, ACOS, 2) X(3, ASIN, 2) X(4, ATAN, 2) X(5, COS, 2) X(6, EXPT, 3) X(7, LOG, 2)             \
  X(8, SIN, 2) X(9, SQRT, 2) X(10, TAN, 2) X(11, TRUNC, 2) X(12, POW, 3) X(13, VSISTAMPGMT, 3)               \
  X(14, UDPSENDTOARRAY, 7) X(15, UDPRCVFROMARRAY, 7) X(16, FR_READ, 7) X(17, FR_WRITE, 7) X(18, F_FLUSH, 2)   \
  X(19, F_SEEK, 4) X(20, ANDMASK, 3) X(21, LIMIT, 4) X(22, MAX, 3) X(23, MIN, 3) X(24, MOD, 3)               \
  X(25, MUX4, 6) X(26, MUX8, 10) X(27, NOTMASK, 2) X(28, ORMASK, 3) X(29, RAND, 2) X(30, ROL, 3)             \
  X(31, ROR, 3) X(32, SEL, 4) X(33, SHL, 3) X(34, SHR, 3) X(35, XORMASK, 3) X(36, ODD, 2) X(40, ASCII, 3)     \
  X(41, CHAR, 2) X(42, DELETE, 4) X(43, FIND, 3) X(44, INSERT, 4) X(45, LEFT, 3) X(46, MID, 4)               \
  X(47, MLEN, 2) X(48, REPLACE, 5) X(49, RIGHT, 3) X(60, ARCREATE, 3) X(61, ARREAD, 3) X(62, ARWRITE, 4)     \
  X(63, DAY_TIME, 2) X(70, F_ROPEN, 2) X(71, F_WOPEN, 2) X(72, FA_READ, 2) X(73, FM_READ, 2)                 \
  X(74, FA_WRITE, 3) X(75, FM_WRITE, 3) X(76, F_CLOSE, 2) X(77, F_EOF, 2) X(78, BIN_TO_BCD, 2)               \
  X(79, BCD_TO_BIN, 2) X(80, PRINTF, 6) X(81, ROLW, 3) X(82, RORW, 3) X(83, SHLW, 3) X(84, SHRW, 3)          \
  X(85, ROLB, 3) X(86, RORB, 3) X(87, SHLB, 3) X(88, SHRB, 3) X(89, ATOH, 2) X(90, HTOA, 2)                  \
  X(91, USEDEGREES, 2) X(92, ATAN2, 3) X(93, CRC16, 2) X(94, LOGMESSAGE, 4) X(95, MOVEBLOCK, 9)              \
  X(96, ANDWORD, 3) X(97, ORWORD, 3) X(98, XORWORD, 3) X(99, NOTWORD, 2) X(100, ANDBYTE, 3)                  \
  X(101, ORBYTE, 3) X(102, XORBYTE, 3) X(103, NOTBYTE, 2) X(104, SERIALIZEOUT, 7) X(105, SERIALIZEIN, 7)     \
  X(106, COSL, 2) X(107, SINL, 2) X(108, TANL, 2) X(109, ACOSL, 2) X(110, ASINL, 2) X(111, ATANL, 2)         \
  X(112, ATAN2L, 3) X(113, GETSYSINFO, 2) X(114, POWL, 3) X(115, SQRTL, 2) X(116, ABSL, 2)                   \
  X(117, TRUNCL, 2) X(118, DTCURTIME, 1) X(119, DTCURDATE, 1) X(120, DTDAY, 2) X(121, DTMONTH, 2)            \
  X(122, DTYEAR, 2) X(123, DTSEC, 2) X(124, DTMIN, 2) X(125, DTHOUR, 2) X(126, DTMS, 2)                      \
  X(127, ASIREADPP, 3) X(128, ASIWRITEPP, 4) X(129, ASISENDPAR, 4) X(130, ASIREADPI, 3)                      \
  X(131, ASISTOREPI, 2) X(132, MODR, 3) X(133, MODLR, 3) X(134, MBSHIFT, 10) X(135, FATALSTOP, 2)            \
  X(136, CYCLESTOP, 2) X(137, STRINGTOARRAY, 4) X(138, ARRAYTOSTRING, 5) X(139, SRINGTOARRAY32, 4)           \
  X(140, ARRAYTOSTRING32, 5) X(141, SRINGTOARRAY16, 4) X(142, ARRAYTOSTRING16, 5) X(143, GETVARBYNAME, 2)    \
  X(144, GETVARBYADDR, 3) X(145, GETVARSYMBOL, 2) X(146, GETVARPROFILE, 2) X(147, GETVARTYPENAME, 2)         \
  X(148, TCPLISTEN, 3) X(149, TCPACCEPT, 2) X(150, TCPCLOSE, 2) X(151, TCPSEND, 4) X(152, TCPRECEIVE, 4)     \
  X(153, TCPCONNECT, 3) X(154, TCPISCONNECTED, 2) X(155, TCPISVALID, 2) X(156, ENABLEEVENTS, 2)              \
  X(157, SCALELIN, 6) X(158, RCPAPPLY, 3) X(159, SERGETSTRING, 8) X(160, SERPUTSTRING, 8)                    \
  X(161, COUNTOF, 4) X(162, LOBYTE, 2) X(163, HIBYTE, 2) X(164, LOWORD, 2) X(165, HIWORD, 2)                 \
  X(166, MAKEWORD, 3) X(167, MAKEDWORD, 3) X(168, PACK8, 9) X(169, SETBIT, 5) X(170, TESTBIT, 4)             \
  X(171, DTFORMAT, 2) X(172, FB_READ, 4) X(173, FB_WRITE, 4) X(174, F_AOPEN, 2) X(175, STRINGTABLE, 2)       \
  X(176, LOADSTRING, 2) X(177, SIGSCALE, 3) X(178, F_EXIST, 2) X(179, F_GETSIZE, 2) X(180, F_COPY, 3)        \
  X(181, F_DELETE, 2) X(182, F_RENAME, 3) X(183, UDPCREATE, 2) X(184, UDPADDRMAKE, 5) X(185, UDPSENDTO, 6)   \
  X(186, UDPRCVFROM, 6) X(187, VSIGETBIT, 4) X(188, VSISETBIT, 5) X(189, VSIGETDATE, 3)                      \
  X(190, VSISETDATE, 4) X(191, VSIGETTIME, 3) X(192, VSISETTIME, 4) X(193, VSISTAMP, 3)                      \
  X(194, REGPARGET, 0) X(195, REGPARPUT, 0) X(196, NUMTOSTRING, 5) X(197, F_ISREADY, 2)                      \
  X(198, SETCSVOPT, 3) X(199, CANSND, 7) X(200, LN, 2) X(201, EXP, 2) X(202, LNL, 2) X(203, EXPL, 2)         \
  X(204, LOGL, 2) X(205, F_LEN, 2) X(206, ROL64, 3) X(207, ROR64, 3) X(208, SHL64, 3) X(209, SHR64, 3)       \
  X(210, AND64, 3) X(211, OR64, 3) X(212, XOR64, 3) X(213, NOT64, 2) X(214, TCPSENDARRAY, 5)                 \
  X(215, TCPRCVARRAY, 5) X(216, F_SAVERETAIN, 2) X(217, F_LOADRETAIN, 2) X(218, MBSLAVEIDENT, 6)             \
  X(219, SWAB, 3) X(220, VSICOPY, 6)

#define T5STF_DECLARE(number, name, operands) uint32_t _STFS_##name(uint8_t* db, const uint16_t* args);
T5STF_TABLE(T5STF_DECLARE)
#undef T5STF_DECLARE

constexpr uint32_t T5STF_COUNT = 222;  // numbers 0 .. 221
extern const std::array<T5StdFunc, T5STF_COUNT> _STFS;

// VM log code of a failed or missing standard function.
constexpr uint16_t T5LOG_STDFUNC = 17;

// Least operand count of each function number.
extern const std::array<uint8_t, T5STF_COUNT> _STFS_OPERANDS;
constexpr uint16_t T5STF_FATALSTOP = 135;
// A refused call: logged 17 with the number; answers 0.
uint32_t T5VMStf_Refuse(uint8_t* db, uint16_t number);

// Runs the standard function whose call starts at `call`: {function number,
// N, N operand words}, `words` being the number of words readable there.
// Non-zero when it ran; 0 when the application is to stop (logged 17 with the
// number, except FATALSTOP): an unknown or empty number, a call with fewer
// operands than the function takes, or the function's own 0. In line: the
// interpreter calls it for every standard function call.
inline uint32_t T5VMStf_Execute(uint8_t* db, const uint16_t* call, uint32_t words) {
  if (!db || !call || words < 2) return 0;
  const uint16_t number = call[0];
  if (number < T5STF_COUNT && _STFS[number] && call[1] >= _STFS_OPERANDS[number] &&
      words >= 2u + _STFS_OPERANDS[number]) {
    if (uint32_t r = _STFS[number](db, call + 2)) return r;
    if (number == T5STF_FATALSTOP) return 0;
  }
  return T5VMStf_Refuse(db, number);
}
