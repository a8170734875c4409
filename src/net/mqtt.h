// MQTT client: up to eight broker connections on libmosquitto (loaded at run
// time), each with its payload plug-in, stepped after every main-loop pass.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/mqtt_types.h"

constexpr int MQTT_BROKERS = 8;
constexpr int MQTT_TEXT = 256;
constexpr int MQTT_WILL_PAYLOAD = 1024;
constexpr uint16_t MQTT_MAX_INFLIGHT = 1024;

// Connection states.
enum MqttState : int32_t {
  MQ_CREATE = 0, MQ_DESTROY = 1, MQ_CONFIGURE = 2, MQ_CONNECT = 3, MQ_DISCONNECT = 4, MQ_START = 5,
  MQ_STOP = 6, MQ_PUBLISH = 7, MQ_SUBSCRIBE = 8, MQ_WAIT = 10,
};
// States after the wait.
constexpr int32_t MQ_AFTER_CONNECTING = 1, MQ_AFTER_DISCONNECTING = 2, MQ_AFTER_CONNECTED = 3,
                  MQ_AFTER_RUNNING = 4;
// Roles.
constexpr uint32_t MQ_ROLE_PUBLISH = 2, MQ_ROLE_SUBSCRIBE = 3;
// Library states.
constexpr uint32_t MQ_LIB_NONE = 0, MQ_LIB_UNLOAD = 1, MQ_LIB_LOADED = 2;

struct mosquitto;

struct MqttSubFlags {
  std::atomic<uint8_t> subscribed{0}, pending{0};
};

struct MqttConnection {
  uint8_t configured, reloadPending, addressChanged, loopStarted, cleanSession, willEnabled, willSparkplug,
      willRetain;
  uint32_t role;
  int32_t state;
  std::atomic<int32_t> stateAfterWait;
  uint32_t addressKind;
  uint8_t brokerNumber, payloadKind;
  uint16_t port;
  std::atomic<uint16_t> inFlight;
  mosquitto* client;
  char name[MQTT_TEXT], address[MQTT_TEXT], hostName[MQTT_TEXT], lastAddress[MQTT_TEXT], user[MQTT_TEXT],
      password[MQTT_TEXT], clientId[MQTT_TEXT], willTopic[MQTT_TEXT];
  char willPayload[MQTT_WILL_PAYLOAD];
  MqttSubFlags subFlags[MQTT_SUBSCRIPTIONS];
  MqttPublishEntry publish[MQTT_PUBLISH_ENTRIES];
  MqttSubscription subscriptions[MQTT_SUBSCRIPTIONS];
  uint32_t keepAlive, willLength, willQos, protocolVersion;
  std::atomic<uint32_t> rxGroup;
  uint32_t connectTimer, disconnectTimer;
  uint32_t publishCount, subscriptionCount;
  std::atomic<uint32_t> published, received;
  std::atomic<uint8_t> connected;
  uint8_t tls, caOnly;
  char caFile[MQTT_TEXT], certFile[MQTT_TEXT], keyFile[MQTT_TEXT], keyPassword[MQTT_TEXT];
  char tlsVersion[16];
  char plugin[MQTT_TEXT];
  void* pluginHandle;
  DpcInitFn dlInit;
  DpcScanFn dlScanFirst, dlScan;
  DpcDeInitFn dlDeInit;
  bool retryHold;  // a refused connection is built again only after 20 s
  // The library's network thread stopped reconnecting (set by its disconnect
  // callback): the connection is built again after the connect wait.
  std::atomic<uint8_t> libraryGaveUp;
};

struct IiotConfig {
  uint8_t enable, reload;
  uint32_t libState;
  uint8_t brokerCount, downloadSeen, configRead;
  uint32_t statusAddress;
  uint32_t totalPublished, totalReceived;
  MqttConnection conn[MQTT_BROKERS];
};
extern IiotConfig iiotConfig;
extern int mosqErrno;

// Status block offsets in bits.
constexpr uint32_t MQ_ST_PRESENT = 0, MQ_ST_READ = 1, MQ_ST_CONNECTED0 = 3, MQ_ST_TOTAL_PUB = 16,
                   MQ_ST_TOTAL_RX = 48, MQ_ST_CONN_PUB = 80, MQ_ST_CONN_RX = 112, MQ_ST_CONN_INFLIGHT = 144,
                   MQ_ST_CONN_STRIDE = 96;

void mqttStateLoop();
// Stops every connection and forgets the configuration (start-up state).
void mqtt_Reset();
