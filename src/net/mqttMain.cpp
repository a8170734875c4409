// MQTT configuration table reader.
#include "net/mqttMain.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/base/bytes.h"
#include "core/regs/plc_reg.h"
#include "core/tables/nvram.h"
#include "net/dynamicLibs.h"
#include "net/mqtt.h"
#include "platform/platform.h"
#include "platform/plat_log.h"

namespace {

// Turns the MQTT table in mqtt_tbl into the connection records of iiotConfig, reading fields by
// fixed byte offsets and strings through {offset, length} pairs. A full load also clears the
// status bits, rewrites the certificate files and installs the plug-in files; a re-read refreshes
// the records and writes only certificate files that are missing. The load kind is shared state:
// it starts as full, a completed full read lowers it to re-read, and mqttConfigRequestFullLoad
// raises it again. Progress is shown to the PLC program through the status block, whose address
// comes from the same table.
constexpr uint32_t BROKER_RECORD = 184;
constexpr uint32_t MIN_TABLE = 16;
// Bits of the record's flag byte; its top three bits hold the role. 0x45 gives role 2 with the
// will and clean-session bits set.
constexpr uint8_t BF_WILL = 0x01, BF_TLS = 0x02, BF_CLEAN = 0x04, BF_WILL_RETAIN = 0x08, BF_SPARKPLUG = 0x10;
constexpr uint8_t KIND_IPV4 = 1, KIND_HOST = 2, KIND_IPV4_REG = 3, KIND_HOST_REG = 4;
constexpr uint8_t PAYLOAD_SPARKPLUG = 2;
constexpr char kPlugin[] = "libdpc.so";

int g_loadKind = MQ_LOAD_FULL;

// A view of the table in place, not a copy. A length above the bound counts as an empty table,
// which readConfigNvram then rejects.
UTIL_Record table() {
  uint32_t length = NvHdr_Length(mqtt_tbl);
  if (length > NV_MQTT_BOUND) length = 0;
  return UTIL_Record{mqtt_tbl + NV_HDR, length};
}

// A string {offset into the pool, length} copied into a field, cut to it.
void copyString(const UTIL_Record& t, uint32_t pool, uint32_t at, char* out, size_t room) {
  uint32_t off = t.dword(at), len = t.dword(at + 4);
  out[0] = 0;
  if (len >= room) len = static_cast<uint32_t>(room - 1);
  // Added in 64 bits, so a large offset cannot wrap back into the table. Checking the start first
  // also keeps t.len - from from going below zero. A string outside the table leaves the field
  // empty.
  uint64_t from = static_cast<uint64_t>(pool) + off;
  if (from > t.len || len > t.len - from) return;
  std::memcpy(out, t.data + from, len);
  out[len] = 0;
}

// A string given relative to a block: offset within base's pool.
void blobString(const UTIL_Record& t, uint32_t pool, uint32_t at, char* out, size_t room) {
  copyString(t, pool, at, out, room);
}

// Most significant byte first: 0x01020304 gives 1, 2, 3 and 4 between the dots. The buffer must
// hold MQTT_TEXT bytes.
void dotted(uint32_t v, char* out) {
  std::snprintf(out, MQTT_TEXT, "%d.%d.%d.%d", static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF),
                static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF));
}

// Writes a certificate or key file at a full load, or when it is missing.
bool writeBlobFile(const UTIL_Record& t, uint32_t pool, uint32_t at, const char* path, bool full) {
  uint32_t off = t.dword(at), len = t.dword(at + 4);
  uint64_t from = static_cast<uint64_t>(pool) + off;
  if (len == 0 || from > t.len || len > t.len - from) return false;
  // A re-read keeps a file that exists without comparing its content, so a changed certificate
  // reaches the disk at a full load.
  if (!full && PLAT_Access(path, F_OK) == 0) return true;
  return createFile(path, t.data + from, len) == 1;
}

}  // namespace

int createFile(const char* path, const void* data, size_t length) {
  // Leaves before the open, which would truncate: an empty block keeps the existing file.
  if (!data || length == 0) return 0;
  int fd = PLAT_Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return 0;
  bool ok = PLAT_WriteAll(fd, data, length);
  PLAT_Close(fd);
  return ok ? 1 : 0;
}

// The paths are numbered by broker index and must match the ones readConfigNvram builds.
void remExistDpcLibs() {
  char path[64];
  for (int n = 0; n < MQTT_BROKERS; ++n) {
    std::snprintf(path, sizeof path, "%s%d_%s", "/dev/shm/", n, kPlugin);
    PLAT_Unlink(path);
    PLAT_Sync();
    std::snprintf(path, sizeof path, "%s%d_%s", "/usr/lib/", n, kPlugin);
    PLAT_Unlink(path);
    PLAT_Sync();
  }
}

void mqttConfigRequestFullLoad() { g_loadKind = MQ_LOAD_FULL; }
int mqttConfigLoadKind() { return g_loadKind; }

void setMqttStatusReg(uint32_t bitOffset, uint32_t value, uint32_t bits) {
  if (iiotConfig.statusAddress == 0) return;
  uint32_t address = iiotConfig.statusAddress;
  // With the IEC runtime bound, addresses from 0xC0000000 up are not plain bit addresses, so the
  // offset is applied by the helper; below that it is simply added.
  if (PlcReg_IecBound() && address >= 0xC0000000u) updateCorvaneRegInfo(&address, bitOffset, bits);
  else address += bitOffset;
  setPlcReg(address, value, bits);
}

int readConfigNvram(int loadKind) {
  IiotConfig& g = iiotConfig;
  // Cleared first, so a short table, a zero enable address or a failed register read leaves the
  // service disabled.
  g.enable = 0;
  UTIL_Record t = table();
  if (t.len < MIN_TABLE) return 0;
  uint32_t enableAddress = t.dword(16);
  if (enableAddress) {
    uint8_t b = 0;
    if (PlcReg_Get(&b, enableAddress, 1)) g.enable = b & 1;
  }
  // A zero in the table keeps the status address of the previous read.
  if (t.dword(12)) g.statusAddress = t.dword(12);
  bool full = loadKind == MQ_LOAD_FULL;
  if (full)
    for (uint32_t b = 0; b < 16; ++b) setMqttStatusReg(b, 0, 1);
  // The read bit stays low while the records are being filled and is set again as the last step.
  setMqttStatusReg(MQ_ST_READ, 0, 1);
  setMqttStatusReg(MQ_ST_PRESENT, 1, 1);
  uint32_t count = t.byte(20);
  if (count > MQTT_BROKERS) count = MQTT_BROKERS;  // eight records at most
  uint32_t first = t.word(2), pool = t.dword(32), blob = t.dword(36);
  g.brokerCount = 0;
  for (uint32_t k = 0; k < count; ++k) {
    // Records lie back to back: with the first at 40, the third starts at 40 + 2 * 184 = 408. The
    // count is raised only for a record that fits whole.
    uint32_t r = first + BROKER_RECORD * k;
    if (!t.has(r, BROKER_RECORD)) break;
    g.brokerCount = static_cast<uint8_t>(k + 1);
    MqttConnection& c = g.conn[k];
    // Both words point into the table itself, so a later change of the table shows through them.
    dlLinkDpcConfigs[k].word[DPC_TABLE_HEADER] = reinterpret_cast<uintptr_t>(t.data);
    dlLinkDpcConfigs[k].word[DPC_BROKER_RECORD] = reinterpret_cast<uintptr_t>(t.data + r);
    c.configured = 1;
    uint8_t flags = t.byte(r + 5);
    c.brokerNumber = t.byte(r + 4);
    c.role = flags >> 5;
    c.payloadKind = t.byte(r + 6);
    c.addressKind = t.byte(r + 7);
    c.port = t.word(r + 12);
    c.keepAlive = t.dword(r + 24);
    c.publishCount = t.word(r + 172) > MQTT_PUBLISH_ENTRIES ? MQTT_PUBLISH_ENTRIES : t.word(r + 172);
    c.subscriptionCount = t.word(r + 174) > MQTT_SUBSCRIPTIONS ? MQTT_SUBSCRIPTIONS : t.word(r + 174);
    c.cleanSession = (flags & BF_CLEAN) ? 1 : 0;
    // Version 3.1.0 selects protocol level 3; anything else, 3.1.1 included, selects 4.
    c.protocolVersion = (t.word(r + 14) == 3 && t.word(r + 16) == 1 && t.word(r + 18) == 0) ? 3 : 4;
    copyString(t, pool, r + 36, c.name, sizeof c.name);
    if (!c.name[0]) std::snprintf(c.name, sizeof c.name, "BrokerConnection_%d", static_cast<int>(k));
    copyString(t, pool, r + 52, c.clientId, sizeof c.clientId);
    // A broker cannot keep a session for a client without an identifier, so this overrides the
    // flag read above.
    if (!c.clientId[0]) c.cleanSession = 1;
    char address[MQTT_TEXT] = {};
    switch (c.addressKind) {
      case KIND_IPV4: dotted(t.dword(r + 60), address); break;
      case KIND_IPV4_REG: {
        uint8_t v[4] = {};
        if (PlcReg_Get(v, t.dword(r + 60), 32)) dotted(UTIL_GetDword(v), address);
        else PLAT_LogLimited("net", "Get #R value failed for Broker IP..");
        break;
      }
      case KIND_HOST: copyString(t, pool, r + 60, address, sizeof address); break;
      case KIND_HOST_REG: {
        uint32_t base = t.dword(r + 60);
        // Each character takes 8 bits of register space, so the third is read at bit offset 16.
        // The text ends at a zero byte, a failed read or 255 characters; the zeroed buffer
        // supplies the terminator.
        for (int i = 0; i < MQTT_TEXT - 1; ++i) {
          uint8_t ch = 0;
          if (!(PlcReg_IecBound() && base >= 0xC0000000u ? eiecPlcRegGet(base, 8u * static_cast<uint32_t>(i), &ch, 8)
                                                      : PlcReg_Get(&ch, base + 8u * static_cast<uint32_t>(i), 8)) ||
              ch == 0)
            break;
          address[i] = static_cast<char>(ch);
        }
        break;
      }
      default: break;
    }
    if (c.addressKind == KIND_HOST || c.addressKind == KIND_HOST_REG) std::memcpy(c.hostName, address, sizeof address);
    else std::memcpy(c.address, address, sizeof address);
    // The first address seen is only remembered. A later read that gives different text stores it
    // and raises addressChanged, which this function does not lower.
    if (!c.lastAddress[0] && !c.addressChanged) {
      std::memcpy(c.lastAddress, address, sizeof address);
    } else if (std::strcmp(c.lastAddress, address) != 0) {
      std::memcpy(c.lastAddress, address, sizeof address);
      c.addressChanged = 1;
    }
    copyString(t, pool, r + 68, c.user, sizeof c.user);
    copyString(t, pool, r + 76, c.password, sizeof c.password);
    c.willEnabled = (flags & BF_WILL) ? 1 : 0;
    c.willSparkplug = (flags & BF_SPARKPLUG) ? 1 : 0;
    c.willRetain = (flags & BF_WILL_RETAIN) ? 1 : 0;
    if (c.willEnabled) {
      c.willQos = t.byte(r + 8);
      if (!c.willSparkplug) {
        copyString(t, pool, r + 84, c.willTopic, sizeof c.willTopic);
        copyString(t, pool, r + 92, c.willPayload, sizeof c.willPayload);
        uint32_t len = t.dword(r + 96);
        c.willLength = len < sizeof c.willPayload ? len : static_cast<uint32_t>(sizeof c.willPayload - 1);
        // The length follows the text really copied: a stated 2000 is first capped at 1023, then
        // cut at the first zero byte, and becomes 0 when the copy was refused.
        if (c.willLength > std::strlen(c.willPayload)) c.willLength = static_cast<uint32_t>(std::strlen(c.willPayload));
      } else if (c.payloadKind == PAYLOAD_SPARKPLUG) {
        // Offsets nest here: the block is relative to the blob area and its string pool to the
        // block. With blob 1000, offset 200 and pool offset 64, the block is at 1200 and its
        // strings start from 1264.
        uint32_t block = blob + t.dword(r + 28);
        uint32_t bpool = block + t.dword(block + 40);
        char edge[MQTT_TEXT], group[MQTT_TEXT], ns[MQTT_TEXT];
        blobString(t, bpool, block + 16, edge, sizeof edge);
        blobString(t, bpool, block + 24, group, sizeof group);
        blobString(t, bpool, block + 32, ns, sizeof ns);
        std::string topic = std::string(ns) + "/" + group + "/NDEATH/" + edge;
        std::snprintf(c.willTopic, sizeof c.willTopic, "%.*s", MQTT_TEXT - 1, topic.c_str());
        c.willPayload[0] = 0;
        c.willLength = 0;
      }
    }
    c.tls = (flags & BF_TLS) ? 1 : 0;
    if (c.tls) {
      // 1.0 and 1.1 are matched exactly; every other pair of numbers selects tlsv1.2.
      uint16_t a = t.word(r + 20), b = t.word(r + 22);
      std::snprintf(c.tlsVersion, sizeof c.tlsVersion, "%s",
                    a == 1 && b == 0 ? "tlsv1" : (a == 1 && b == 1 ? "tlsv1.1" : "tlsv1.2"));
      // Kind 1 takes the CA certificate from its own field; kind 2 adds a client certificate, key
      // and key password. These files carry the broker number from the table, while the plug-in
      // files carry the record index.
      uint8_t kind = t.byte(r + 9);
      c.caOnly = kind == 1 ? 1 : 0;
      std::snprintf(c.caFile, sizeof c.caFile, "/mnt/USB0/%d_dca-cert.pem", c.brokerNumber);
      writeBlobFile(t, pool, kind == 1 ? r + 100 : r + 108, c.caFile, full);
      if (kind == 2) {
        std::snprintf(c.certFile, sizeof c.certFile, "/mnt/USB0/%d_dcl-cert.pem", c.brokerNumber);
        std::snprintf(c.keyFile, sizeof c.keyFile, "/mnt/USB0/%d_dcl-key.pem", c.brokerNumber);
        writeBlobFile(t, pool, r + 116, c.certFile, full);
        writeBlobFile(t, pool, r + 124, c.keyFile, full);
        copyString(t, pool, r + 132, c.keyPassword, sizeof c.keyPassword);
      }
    }
    if (full) {
      for (const char* d : {"/dev", "/dev/shm", "/usr", "/usr/lib"}) PLAT_Mkdir(d, 0755);
      char shm[64], lib[64];
      std::snprintf(shm, sizeof shm, "%s%d_%s", "/dev/shm/", static_cast<int>(k), kPlugin);
      std::snprintf(lib, sizeof lib, "%s%d_%s", "/usr/lib/", static_cast<int>(k), kPlugin);
      uint32_t off = t.dword(r + 176), len = t.dword(r + 180);
      uint64_t from = static_cast<uint64_t>(blob) + off;
      if (len && from <= t.len && len <= t.len - from && createFile(shm, t.data + from, len)) {
        // The old link goes only once the new file is written in full, and it must go first
        // because a symlink cannot replace an existing name.
        PLAT_Unlink(lib);
        if (PLAT_Symlink(shm, lib) != 0) PLAT_LogLimited("net", "MQTT: plug-in link %s failed", lib);
        PLAT_Sync();
      }
      std::snprintf(c.plugin, sizeof c.plugin, "%d_%s", static_cast<int>(k), kPlugin);
    }
  }
  // Reached only after a table was accepted, so a full load that met a short table stays due.
  if (full) g_loadKind = MQ_LOAD_REREAD;
  setMqttStatusReg(MQ_ST_READ, 1, 1);
  return 1;
}
