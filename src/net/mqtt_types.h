// Records shared between the MQTT client and its payload plug-ins. Plug-ins
// are built for the host: these take the natural C layout of their fields.
#pragma once

#include <cstdint>

constexpr int MQTT_TOPIC_SIZE = 256;
constexpr int MQTT_PAYLOAD_SIZE = 4096;
constexpr int MQTT_PUBLISH_ENTRIES = 128;
constexpr int MQTT_SUBSCRIPTIONS = 64;
constexpr int MQTT_RX_SLOTS = 8;

// Publish entry states.
constexpr uint8_t MQTT_PUB_READY = 1, MQTT_PUB_DONE = 2, MQTT_PUB_FREE = 3;
// Receive slot states.
constexpr uint8_t MQTT_RX_NEW = 1, MQTT_RX_TOO_LONG = 3;

struct MqttPublishEntry {
  char topic[MQTT_TOPIC_SIZE];
  uint8_t payload[MQTT_PAYLOAD_SIZE];
  uint32_t payloadLength;
  uint32_t qos;
  uint8_t retain;
  uint8_t state;
  uint32_t messageId;
  uint32_t failures;
};

struct MqttRxSlot {
  char topic[MQTT_TOPIC_SIZE];
  uint8_t payload[MQTT_PAYLOAD_SIZE];
  uint32_t payloadLength;
  uint32_t qos;
  uint8_t retain;
  uint8_t state;
};

struct MqttSubscription {
  MqttRxSlot slots[MQTT_RX_SLOTS];
  char topic[MQTT_TOPIC_SIZE];
  uint32_t qos;
  uint32_t messageId;
  uint32_t timer;
  uint32_t writeIndex;
};

// What a plug-in receives at dlInit: ten pointer-width words.
enum DpcLinkWord {
  DPC_TABLE_HEADER, DPC_BROKER_RECORD, DPC_REG_GET, DPC_REG_SET, DPC_CHECK_TIMEOUT, DPC_ONE,
  DPC_IEC_RUNTIME, DPC_IEC_ENUMERATED, DPC_IEC_REG_SET, DPC_IEC_REG_GET, DPC_WORDS
};
struct DpcLinkRecord {
  uintptr_t word[DPC_WORDS];
};

// Entry points of a plug-in.
using DpcInitFn = int (*)(DpcLinkRecord*);
using DpcScanFn = int (*)(uint8_t broker, MqttPublishEntry* entries, MqttSubscription* subscriptions);
using DpcDeInitFn = int (*)();
// Functions handed to it.
using DpcRegGetFn = int (*)(void* destination, uint32_t address, uint32_t bits);
using DpcRegSetFn = int (*)(uint32_t address, const void* source, uint32_t bits);
using DpcCheckTimeoutFn = int (*)(uint32_t* timer, uint32_t seconds);
