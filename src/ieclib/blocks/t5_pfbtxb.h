// Text-buffer blocks: the IEC face of the T5XS_ text buffers.
#pragma once

#include "ieclib/blocks/t5_pfbargs.h"

namespace t5pfb {
#define T5PFB_TXB_BLOCKS(X)                                                                                  \
  X(TXBMANAGER) X(TXBAPPEND) X(TXBAPPENDLINE) X(TXBAPPENDTXB) X(TXBAPPENDEOL) X(TXBCLEAR) X(TXBCOPY) X(TXBFREE) \
  X(TXBGETDATA) X(TXBLASTERROR) X(TXBGETLENGTH) X(TXBGETLINE) X(TXBGETSTRING) X(TXBNEW) X(TXBNEWSTRING)       \
  X(TXBREADFILE) X(TXBREWIND) X(TXBSETDATA) X(TXBSETSTRING) X(TXBWRITEFILE) X(TXBANSITOUTF8) X(TXBUTF8TOANSI) \
  X(TXBSENDTCP) X(TXBRCVTCP)
T5PFB_TXB_BLOCKS(T5PFB_DECLARE)

// Most bytes one TXBSENDTCP or TXBRCVTCP moves in one call.
constexpr uint32_t kTxbTcpMax = 65535;
}  // namespace t5pfb
