// PLC scan and run modes: the scan, mode changes, the I/O configuration check,
// the start of I/O and the start of the controller network.
#pragma once

#include <cstdint>

#include "core/regs/sr_names.h"

#include "devices/io_api.h"  // IoSlotCfg
#include "comm/canopen.h"

extern uint8_t OLPMode;  // on-line programming active



constexpr int IO_SLOTS = 3;
extern IoSlotCfg io_cfg[4];

extern NetInitRec Plc_NetRec;
// Network settings: flags (= system register 31), ID count (= system register
// 61), then 10 bytes from the network configuration or defaults.
extern uint8_t net_cfg[12];
extern uint8_t Net_ClearStatsReq;  // set at every start: the statistics are cleared
extern uint8_t dup_id_test;        // set: the CANopen receive pass is skipped

// Running sum of the scan statistics (16 x the average scan time).
extern uint32_t scan_total;

void PlcScan();
void SetPlcMode(uint8_t mode);
void IoStart();
int IoConfig();
void NetConfig();
void Plc_NetInit();
// Forgets the scan history (time-base starts, statistics start, the first mode
// change): the next scan and the next SetPlcMode behave as after start-up.
void PlcScan_ResetState();
void Plc_StopRxHandler();
void Plc_ResumeRxHandler();

// Body offset of the on-line table's fixed block that the IEC on-line change
// leaves out of the installed program.
constexpr uint32_t OLP_IEC_SPLIT = 25856;
