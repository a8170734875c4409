// Register blocks as CSV files: reads fields into register areas (by row,
// by column, row count) and writes register values as text or raw bytes.
#pragma once

#include <cstdint>

#include "data/dpram.h"

// Data types of the register values.
constexpr uint32_t CSV_TEXT = 0;
constexpr uint32_t CSV_BITS16 = 1;   // 16 '0'/'1' characters, bit 15 first
constexpr uint32_t CSV_BIT = 2;
constexpr uint32_t CSV_INT32 = 3;
constexpr uint32_t CSV_HEX16 = 4;
constexpr uint32_t CSV_INT16 = 5;
constexpr uint32_t CSV_FLOAT = 6;
constexpr uint32_t CSV_UINT32 = 7;
constexpr uint32_t CSV_UINT16 = 8;
constexpr uint32_t CSV_DOUBLE = 9;
constexpr uint32_t CSV_INT8 = 10;    // column lists only
constexpr uint32_t CSV_LAST_TYPE = 9;

// Width of a type in bits.
int CF_TypeWidth(uint32_t type);

// Read request: row -1 counts lines, another negative row reads a column,
// otherwise fields from the row-th separator on. A CfmResult.
int CF_ReadFile(int drive, DpramFileReq* request);
int CF_ReadFileRowCount(DpramFileReq* request);
int CF_ReadFileByRow(DpramFileReq* request);
int CF_ReadFileByColumn(DpramFileReq* request);
// Write request (raw bytes or formatted values). A CfmResult.
int CF_WriteFile(int ignored, DpramFileReq* request);
