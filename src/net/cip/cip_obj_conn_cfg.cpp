// Store of Forward Open records, shared by every Connection Manager.
#include "net/cip/cip.h"

#include <cstring>

CipConnCfg ObjConnCfg[CIP_CONNECTIONS];

void Conn_Cfg_Class_Init() { std::memset(ObjConnCfg, 0, sizeof ObjConnCfg); }
CipConnCfg* Conn_Cfg_Inst_Allocate() { return Cip_Allocate(ObjConnCfg); }
void Conn_Cfg_Inst_Ready(CipConnCfg* inst) { inst->ready = 1; }
int Conn_Cfg_Service(const CipRequest&, uint8_t*) { return 0; }
void Conn_Cfg_Inst_Free(CipConnCfg* inst) { *inst = CipConnCfg{}; }
