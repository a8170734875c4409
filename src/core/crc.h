// CRC-16/MODBUS (reflected polynomial 0xA001, start 0xFFFF, no final XOR).
#pragma once

#include <cstddef>
#include <cstdint>

uint16_t crc16(const void* data, size_t length);
// Continues a CRC over more bytes.
uint16_t crc16_next(const void* data, size_t length, uint16_t crc);
