// CRC-16/MODBUS (reflected polynomial 0xA001, start 0xFFFF, no final XOR): the
// check of retained tables, program images, register images and several
// protocols.
#pragma once

#include <cstdint>

uint16_t crc16(const void* data, uint32_t length);
// Continues a CRC over more bytes: crc16_next(b, n, crc16(a, m)) equals the
// CRC of a followed by b.
uint16_t crc16_next(const void* data, uint32_t length, uint16_t crc);
