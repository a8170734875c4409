// MQTT configuration: the downloaded MQTT table turned into the connection
// records, certificate files and plug-in files.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MQ_LOAD_FULL = 3, MQ_LOAD_REREAD = 2;

// 0 when the table holds fewer than 16 bytes (service disabled), else 1.
int readConfigNvram(int loadKind);
// Creates or truncates the file (mode 0755) and writes the block; 1 when all
// bytes were written.
int createFile(const char* path, const void* data, size_t length);
// Removes the plug-in files and links of brokers 0 to 7.
void remExistDpcLibs();
// The load kind of the next read (a full load after start-up and downloads).
void mqttConfigRequestFullLoad();
int mqttConfigLoadKind();
// Status-block write: bit offset from the block's base, value, bit count.
void setMqttStatusReg(uint32_t bitOffset, uint32_t value, uint32_t bits);
