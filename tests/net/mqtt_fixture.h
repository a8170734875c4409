// MQTT tables put straight into the controller's table memory.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "email_fixture.h"
#include "support/mqtt_table.h"

inline constexpr uint32_t kStatusWord = 21100, kEnableWord = 21200;

inline void InstallMqtt(const std::vector<uint8_t>& body) {
  std::memcpy(mqtt_tbl + NV_HDR, body.data(), body.size());
  NvHdr_Set(mqtt_tbl, crc16(body.data(), body.size()), static_cast<uint32_t>(body.size()));
}

