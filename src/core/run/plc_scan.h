// PLC scan and run modes: the scan, mode changes, the I/O configuration check,
// the start of I/O and the start of the controller network.
#pragma once

#include <cstdint>

#include "core/base/run_state.h"  // OLPMode
#include "core/regs/sr_names.h"

#include "devices/io_api.h"  // IoSlotCfg
#include "comm/canopen.h"
#include "comm/net_start.h"  // Plc_NetInit, NetConfig, Plc_NetRec, net_cfg




constexpr int IO_SLOTS = 3;
extern IoSlotCfg io_cfg[4];

extern uint8_t dup_id_test;        // set: the CANopen receive pass is skipped

// Running sum of the scan statistics (16 x the average scan time).
extern uint32_t scan_total;

void PlcScan();
void SetPlcMode(uint8_t mode);
void IoStart();
int IoConfig();
// Forgets the scan history (time-base starts, statistics start, the first mode
// change): the next scan and the next SetPlcMode behave as after start-up.
void PlcScan_ResetState();
void Plc_StopRxHandler();
void Plc_ResumeRxHandler();

// Body offset of the on-line table's fixed block that the IEC on-line change
// leaves out of the installed program.
constexpr uint32_t OLP_IEC_SPLIT = 25856;
