// Payload plug-in for the MQTT tests. It publishes "<prefix><value>" of
// register word 21000 to "panel/out/<broker>" (QoS 1, retained) whenever word
// 21001 is not 0 (and clears it), and writes the number received on
// "panel/in/<broker>" into word 21002. PREFIX tells two builds apart. For
// the benchmark, word 21003 = n fills up to n free publish entries on every
// scan with the same message (QoS 1, retained). Word 21004 counts the first
// scans (one each time the connection has come up). Word 21005, when not 0,
// is 1 + the QoS of the value's message (else QoS 1).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/mqtt_types.h"

#ifndef PREFIX
#define PREFIX "v="
#endif

namespace {

DpcLinkRecord* g_link = nullptr;
constexpr uint32_t Reg(uint32_t word) { return 1024u + 16u * word; }

int get16(uint32_t word) {
  uint16_t v = 0;
  reinterpret_cast<DpcRegGetFn>(g_link->word[DPC_REG_GET])(&v, Reg(word), 16);
  return v;
}
void set16(uint32_t word, uint16_t v) { reinterpret_cast<DpcRegSetFn>(g_link->word[DPC_REG_SET])(Reg(word), &v, 16); }

void scan(uint8_t broker, MqttPublishEntry* pub, MqttSubscription* sub) {
  if (!g_link) return;
  std::snprintf(sub[0].topic, sizeof sub[0].topic, "panel/in/%d", broker);
  sub[0].qos = 1;
  for (MqttRxSlot& s : sub[0].slots) {
    if (__atomic_load_n(&s.state, __ATOMIC_ACQUIRE) != MQTT_RX_NEW) continue;
    char text[32] = {};
    std::memcpy(text, s.payload, s.payloadLength < sizeof text - 1 ? s.payloadLength : sizeof text - 1);
    set16(21002, static_cast<uint16_t>(std::atoi(text)));
    __atomic_store_n(&s.state, 0, __ATOMIC_RELEASE);
  }
  for (int i = 0, n = get16(21003); i < n && i < 128; ++i) {
    if (pub[i].state == MQTT_PUB_READY || pub[i].state == MQTT_PUB_DONE) continue;
    std::snprintf(pub[i].topic, sizeof pub[i].topic, "panel/out/%d", broker);
    int len = std::snprintf(reinterpret_cast<char*>(pub[i].payload), sizeof pub[i].payload, "%s%d", PREFIX, i);
    pub[i].payloadLength = static_cast<uint32_t>(len);
    pub[i].qos = 1;
    pub[i].retain = 1;
    pub[i].state = MQTT_PUB_READY;
  }
  if (get16(21001) && pub[0].state != MQTT_PUB_READY) {
    std::snprintf(pub[0].topic, sizeof pub[0].topic, "panel/out/%d", broker);
    int n = std::snprintf(reinterpret_cast<char*>(pub[0].payload), sizeof pub[0].payload, "%s%d", PREFIX, get16(21000));
    pub[0].payloadLength = static_cast<uint32_t>(n);
    int qos = get16(21005);
    pub[0].qos = qos ? static_cast<uint32_t>(qos - 1) : 1;
    pub[0].retain = 1;
    pub[0].state = MQTT_PUB_READY;
    set16(21001, 0);
  }
}

}  // namespace

extern "C" {
int dlInit(DpcLinkRecord* link) {
  g_link = link;
  return 0;
}
int dlScanFirst(uint8_t broker, MqttPublishEntry* pub, MqttSubscription* sub) {
  if (g_link) set16(21004, static_cast<uint16_t>(get16(21004) + 1));
  scan(broker, pub, sub);
  return 0;
}
int dlScan(uint8_t broker, MqttPublishEntry* pub, MqttSubscription* sub) {
  scan(broker, pub, sub);
  return 0;
}
int dlDeInit() { return 0; }
}
