// Register blocks as CSV files: reads fields into register areas (by row,
// by column, row count) and writes register values as text or raw bytes.
#pragma once

#include <cstdint>

// Register area a CSV request reads into or writes from, when the request
// names no other size.
constexpr uint32_t DPRAM_FILE_DATA_SIZE = 8192;
// Path buffer of a request: meta fields expand here, up to 511 characters.
constexpr int DPRAM_FILE_PATH_SIZE = 512;
// Forms of the column-list requests (the ladder file instruction).
constexpr uint16_t DPRAM_FORM_COLUMNS_READ = 76;
constexpr uint16_t DPRAM_FORM_COLUMNS_WRITE = 77;

// A register-block file request as the mailbox side fills it for the CSV
// reader and writer.
struct DpramFileReq {
  uint32_t kind = 0;                      // write: 0 raw bytes, 1 formatted values
  char path[DPRAM_FILE_PATH_SIZE] = {};   // optional drive prefix
  uint8_t* data = nullptr;                // register area (destination or source)
  uint32_t dataSize = 0;                  // its bytes; 0 means DPRAM_FILE_DATA_SIZE
  uint32_t type = 0;                      // data type 0-9 (10 in column lists)
  uint32_t count = 0;                     // values; column read: column | most << 16
  uint32_t* done = nullptr;               // values read or written
  int32_t row = 0;                        // read: -1 count, < -1 column range, else skip;
                                          // write: values per line
  uint32_t mode = 0;                      // write: 0 new, 1 append, 2 append or create, 3 overwrite
  uint8_t lineEnd = 0;                    // write: end the block with CR LF
  uint16_t form = 0;                      // 76 / 77: column-list form
  uint16_t header = 0;                    // write: header line on a new file
  uint16_t columns = 0;                   // descriptors for the header
  uint16_t byteLength = 0;                // 76 / 77: bytes of register data moved
  const uint8_t* nameBase = nullptr;      // column names (each with its comma)
  uint32_t nameSize = 0;                  // bytes at nameBase
  const uint8_t* descriptors = nullptr;   // read 4 bytes, write 8 bytes each
};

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
// Values of a column read that names no most (0).
constexpr uint32_t CSV_COLUMN_MOST = 600;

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
// Closes a file the reader left open and clears the reader.
void CF_CsvResetState();
