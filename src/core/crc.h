// CRC-16/MODBUS over bytes (reflected polynomial 0xA001, start 0xFFFF, no final XOR).
#pragma once

#include <cstdint>

uint16_t crc16(const uint8_t* data, uint32_t length);
// Continues a CRC over more bytes.
uint16_t crc16_next(const uint8_t* data, uint32_t length, uint16_t crc);
