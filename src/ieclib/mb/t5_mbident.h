// Device identification texts the application's Modbus server reports
// (function 43): vendor name, product code, revision, and eight private
// 16-bit objects. Process-wide; an empty text means the server's default.
#pragma once

#include <cstdint>

constexpr uint32_t T5MBID_TEXT = 51;    // characters kept of each text
constexpr uint32_t T5MBID_PRIVATE = 8;  // objects 0x80 .. 0x87

// Copies each text cut to 51 characters (empty: the server's default) and
// min(count, 8) private objects, the others 0. 1.
int T5MBSrv_SetDevIdent(const char* vendor, const char* product, const char* revision,
                        const uint16_t* objects, uint32_t count);
// Text of object 0 (vendor), 1 (product) or 2 (revision); "" for others.
const char* T5MBSrv_DevIdentText(uint32_t object);
// Private object 0 .. 7 (0 for others).
uint16_t T5MBSrv_DevIdentPrivate(uint32_t k);
// All texts empty, all private objects 0 (application start and end).
void T5MBSrv_ResetDevIdent();
