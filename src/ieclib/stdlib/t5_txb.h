// Text buffers of IEC programs: NUL-terminated texts of any length in the
// application heap, known by the heap handle of a 16-byte descriptor
// {magic "TXB\0", capacity, read position, text block handle}. The status
// record keeps the number of live buffers and the last error. Without an
// application heap every operation answers 0 and leaves the error alone.
#pragma once

#include <cstdint>

constexpr uint32_t T5TXB_MAGIC = 0x00425854u;
// Last text-buffer errors.
constexpr uint32_t T5TXB_OK = 0, T5TXB_BADHANDLE = 4, T5TXB_TRUNCATED = 5, T5TXB_READFAIL = 6,
                   T5TXB_WRITEFAIL = 7, T5TXB_NOMEMORY = 9, T5TXB_UNSUPPORTED = 10;
// Heap blocks of the text buffers and XML trees are never smaller, so that a
// handle of either kind can be checked by its magic without reading past it.
constexpr uint32_t T5TXB_MINBLOCK = 16;

uint32_t T5XS_Alloc(uint8_t* db, uint32_t capacity, const char* text);
uint32_t T5XS_Free(uint8_t* db, uint32_t h);
uint32_t T5XS_SetAllocSize(uint8_t* db, uint32_t h, uint32_t size);
uint32_t T5XS_Set(uint8_t* db, uint32_t h, const void* bytes, uint32_t n);
uint32_t T5XS_Append(uint8_t* db, uint32_t h, const char* text);
// Appends n bytes (they end at a NUL among them).
uint32_t T5XS_AppendBytes(uint8_t* db, uint32_t h, const void* bytes, uint32_t n);
uint32_t T5XS_AppendXS(uint8_t* db, uint32_t h, uint32_t src);
uint32_t T5XS_Copy(uint8_t* db, uint32_t h, uint32_t src);
uint32_t T5XS_Get(uint8_t* db, uint32_t h, char* dst, uint32_t n);
uint32_t T5XS_GetLine(uint8_t* db, uint32_t h, char* dst, uint32_t n);
uint32_t T5XS_Rewind(uint8_t* db, uint32_t h);
uint32_t T5XS_GetLength(uint8_t* db, uint32_t h);
uint32_t T5XS_SaveToFile(uint8_t* db, uint32_t h, const char* path);
uint32_t T5XS_SetFile(uint8_t* db, uint32_t h, const char* path);
// Heap handle of the text block, 0 for an invalid handle (no error set).
uint32_t T5XS_GetTextHandle(uint8_t* db, uint32_t h);
// Capacity of the text block, 0 for an invalid handle (no error set).
uint32_t T5XS_GetCapacity(uint8_t* db, uint32_t h);
uint32_t T5XS_AnsiToUtf8(uint8_t* db, uint32_t h);
uint32_t T5XS_Utf8ToAnsi(uint8_t* db, uint32_t h);

// Status-record fields.
uint32_t T5XS_LiveCount(uint8_t* db);
uint32_t T5XS_LastError(uint8_t* db);
void T5XS_SetError(uint8_t* db, uint32_t error);
