// XML blocks: the IEC face of the XML document trees, symbol values as text,
// and text menus kept as XML trees.
#pragma once

#include "ieclib/blocks/t5_pfbargs.h"

namespace t5pfb {
#define T5PFB_XML_BLOCKS(X)                                                                                     \
  X(XMLMANAGER) X(XMLADDCHILD) X(XMLCHECKTAGNAME) X(XMLFIRSTCHILD) X(XMLFREEDOC) X(XMLLASTERROR)                  \
  X(XMLGETSYBVALUE) X(XMLGETTAGATTRIB) X(XMLGETTAGCONT) X(XMLGETTAGCONTT) X(XMLGETTAGNAME) X(XMLNEWDOC)           \
  X(XMLNEXTCHILD) X(XMLPARSEDOCFILE) X(XMLPARSEDOCTXB) X(XMLSETSYBVALUE) X(XMLSETTAGATTRIB) X(XMLSETTAGCONT)      \
  X(XMLSETTAGCONTT) X(XMLWRITEDOCFILE) X(XMLWRITEDOCTXB) X(XMLGETPARENT) X(HMINEWMENU) X(HMINEWMENUITEM)          \
  X(HMIDELMENU) X(HMIRENAMEMENU) X(HMIMENU)
T5PFB_XML_BLOCKS(T5PFB_DECLARE)

// HMIMENU instance: buttons, current menu, root, 32 entries, their count,
// the selection, title and item list texts.
constexpr uint32_t kHmiMenuEntries = 32, kHmiMenuSize = 660;
}  // namespace t5pfb
