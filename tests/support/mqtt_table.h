// MQTT table builder: broker records, string pool and blob area (Sparkplug
// blocks and the payload plug-in images), and the tests' plug-in builds.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/bytes.h"

// A file that cannot be opened gives an empty vector, not an error, so callers must check for it,
// as MqttE2E::start does before it downloads a table.
inline std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline std::string PluginPath(char variant) {
  return std::string(PANEL_BINARY_DIR) + "/plugins/plugin_mqtt_echo_" + variant + ".so";
}

struct BrokerSpec {
  uint8_t number = 0, flags = 0x04, payloadKind = 0, addressKind = 1, willQos = 0, certKind = 0;
  uint16_t port = 1883;
  uint16_t protocol[3] = {4, 0, 0};
  uint32_t keepAlive = 30, address = 0x7F000001u;
  std::string name, clientId = "panel", hostName, will, willPayload, ca, cert, key, keyPassword;
  // An empty edge leaves the whole block out, whatever ns and group hold.
  std::string ns, group, edge;  // Sparkplug block
  uint16_t pubs = 1, subs = 1;
  std::vector<uint8_t> plugin;
};

// MQTT table: header, broker records, string pool, blob area.
inline std::vector<uint8_t> MqttTable(const std::vector<BrokerSpec>& brokers, uint32_t enableBit, uint32_t statusBit) {
  std::string pool;
  Bytes blob;
  // Writes a reference of offset and length, then appends the text without a terminator. The
  // offset must be taken first: with an empty name, "panel" gets offset 0 and length 5, and the
  // next string starts at 5.
  auto str = [&](Bytes& b, const std::string& s) {
    b.u32(static_cast<uint32_t>(pool.size())).u32(static_cast<uint32_t>(s.size()));
    pool += s;
  };
  const uint32_t first = 40;
  Bytes recs;
  for (const BrokerSpec& k : brokers) {
    Bytes r;
    uint32_t sparkAt = 0;
    if (!k.edge.empty()) {
      sparkAt = static_cast<uint32_t>(blob.size());
      std::string own = k.edge + k.group + k.ns;
      Bytes sb;
      // The offsets count from the end of this 44-byte head: edge "e1" and group "g" start at 0
      // and 2, the ns at 3.
      sb.fill(16, 0).u32(0).u32(static_cast<uint32_t>(k.edge.size())).u32(static_cast<uint32_t>(k.edge.size()))
          .u32(static_cast<uint32_t>(k.group.size())).u32(static_cast<uint32_t>(k.edge.size() + k.group.size()))
          .u32(static_cast<uint32_t>(k.ns.size())).u32(44).str(own);
      blob.raw(sb.vec());
    }
    uint32_t pluginAt = static_cast<uint32_t>(blob.size());
    blob.raw(k.plugin);
    r.u32(0).u8(k.number).u8(k.flags).u8(k.payloadKind).u8(k.addressKind).u8(k.willQos).u8(k.certKind).u16(0)
        .u16(k.port).u16(k.protocol[0]).u16(k.protocol[1]).u16(k.protocol[2]).u16(0).u16(0).u32(k.keepAlive)
        .u32(sparkAt).u32(0);
    str(r, k.name);
    r.u32(0).u32(0);  // 44
    str(r, k.clientId);
    // Both branches write eight bytes, so the later fields keep their places.
    if (k.addressKind == 2) str(r, k.hostName);
    else r.u32(k.address).u32(0);
    str(r, "");
    str(r, "");
    str(r, k.will);
    str(r, k.willPayload);
    // The CA goes into one of two slots chosen by certKind; the other gets an empty reference.
    str(r, k.certKind == 1 ? k.ca : "");
    str(r, k.certKind == 2 ? k.ca : "");
    str(r, k.cert);
    str(r, k.key);
    str(r, k.keyPassword);
    while (r.size() < 172) r.u8(0);
    r.u16(k.pubs).u16(k.subs).u32(pluginAt).u32(static_cast<uint32_t>(k.plugin.size()));
    recs.raw(r.vec());
  }
  // Each record is 184 bytes, so one broker puts the pool at 40 + 184 = 224, and the blob area
  // follows the last string unaligned.
  uint32_t poolAt = first + static_cast<uint32_t>(recs.size());
  uint32_t blobAt = poolAt + static_cast<uint32_t>(pool.size());
  Bytes t;
  t.u16(0).u16(static_cast<uint16_t>(first)).fill(8, 0).u32(statusBit).u32(enableBit)
      .u8(static_cast<uint8_t>(brokers.size())).fill(11, 0).u32(poolAt).u32(blobAt);
  while (t.size() < first) t.u8(0);
  t.raw(recs.vec()).str(pool).raw(blob.vec());
  return t.vec();
}
