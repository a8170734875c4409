// Ethernet settings of the two interfaces: zeroed until the network side fills them.
#include "net/dpr_config.h"

DprConfiguration Dpr_Configuration[DPR_INTERFACES];
