// Ethernet Global Data exchanges.
#include "net/egd.h"

#include "core/base/bytes.h"
#include "core/services/rtc.h"
#include "core/services/timer.h"
#include "net/enet.h"
#include "platform/platform.h"

#include <cstring>

EgdEthBlock EGDConnEth[NX_INTERFACES];
NxPacketPool* EgdPacketPoolPtr;

namespace {

constexpr uint32_t kMaxId = 16383;
constexpr uint32_t kDaySeconds = 86400;
const uint16_t kCumDays[2][13] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
                                  {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};
uint8_t g_pdu[NX_PAYLOAD];

bool leap(int year) { return CheckLeap(year) != 0; }

const DprEgdExchange& exchange(int i, int k) { return Dpr_Configuration[i].egdExchanges[k]; }
uint32_t flags(const DprEgdExchange& x) { return x.words[0]; }
bool produced(const DprEgdExchange& x) { return (flags(x) & EGD_PRODUCED) != 0; }
uint16_t itemWord(const DprEgdExchange& x, uint32_t n) { return static_cast<uint16_t>(x.items[n][1]); }

uint32_t groupAddress(uint32_t g) { return EGD_GROUP_BASE + g; }

// The configuration registers one status slot per status item, in the
// order of the exchanges and their items, after the slots of the lower
// interfaces. An exchange may have no status item, or more than one.
int statusItems(const DprEgdExchange& x) {
  int n = 0;
  for (uint32_t k = 0; k < x.itemCount && x.items[k][0]; ++k)
    if ((itemWord(x, k) & EGD_ITEM_KIND) == EGD_ITEM_STATUS) ++n;
  return n;
}

int firstSlot(int i) {
  int slot = 0;
  for (int n = 0; n < i; ++n) slot += static_cast<int>(Dpr_Configuration[n].egdStatusCount);
  return slot;
}

// Where an exchange's status goes: its first slot and how many it has.
struct StatusSlots {
  int first, count;
};

// The slots of the exchange whose first slot is `*next`; *next moves past them.
StatusSlots slotsOf(const DprEgdExchange& x, int* next) {
  const StatusSlots s{*next, statusItems(x)};
  *next += s.count;
  return s;
}

// Writes exchange k's status to the registers of its own status items.
void writeStatus(const StatusSlots& s, uint16_t value) {
  for (int n = 0; n < s.count; ++n) Dpr_Set_Egd_Status(value, s.first + n);
}

// Data bytes an exchange's PDU carries (data items, and gaps when consumed).
uint32_t dataBytes(const DprEgdExchange& x) {
  uint32_t n = 0;
  for (uint32_t k = 0; k < x.itemCount && x.items[k][0]; ++k) {
    uint16_t w = itemWord(x, k);
    uint16_t kind = w & EGD_ITEM_KIND;
    if (kind == EGD_ITEM_DATA || (!produced(x) && kind == EGD_ITEM_GAP)) n += w & EGD_ITEM_LENGTH;
  }
  return n;
}

uint32_t exchangeId(const DprEgdExchange& x) {
  return (flags(x) & EGD_ID_REG) ? Dpr_Get_W_Data(x.words[1]) : x.words[1];
}

void EgdFlush(EgdEthBlock& b) {
  NxPacket* p;
  if (!b.receive.bound) return;
  while (_nx_udp_socket_receive(&b.receive, &p, 0) == NX_SUCCESS) _nx_packet_release(p);
}

// Leaves every group the interface joined.
void leaveGroups(EgdEthBlock& b) {
  NxIpInstance* ip = b.ip;
  for (uint32_t g = 0; g < ip->multicastCount && g < NX_MULTICAST_MAX; ++g)
    _nx_igmp_multicast_leave(ip, ip->multicastGroups[g], &b.receive);
  ip->multicastCount = 0;
}

// Interface i's block when it has an IP instance and EGD is enabled there;
// null otherwise (a disabled interface's waiting datagrams are dropped, and
// the groups its consumers joined are left).
EgdEthBlock* enabledBlock(int i) {
  EgdEthBlock& b = EGDConnEth[i];
  if (!b.ip) return nullptr;
  if (!(Dpr_Configuration[i].protocolEnables & PE_EGD)) {
    if (b.ip->multicastCount) leaveGroups(b);
    EgdFlush(b);
    return nullptr;
  }
  return &b;
}

void EgdConfig(int i) {
  EgdEthBlock& b = EGDConnEth[i];
  NxIpInstance* ip = b.ip;
  leaveGroups(b);
  b.configured = 1;
  // One receive socket on 18246 joins every consumer's group.
  if (!b.receive.bound) {
    if (_nx_udp_socket_create(ip, &b.receive, "EGD Receive Socket", 0, 0, 128, 128) == NX_SUCCESS)
      _nx_udp_socket_bind(&b.receive, EGD_PORT, 0);
  }
  DprConfiguration& c = Dpr_Configuration[i];
  for (int k = 0; k < EGD_EXCHANGES; ++k) {
    DprEgdExchange& x = c.egdExchanges[k];
    if (flags(x) == 0) break;
    if (!(flags(x) & EGD_DEFINED)) continue;
    if (produced(x)) {
      // Destinations 1 to 32 are groups; 0 stays "no address".
      if (!(flags(x) & (EGD_ADDR_REG | EGD_GROUP_REG)) && x.words[2] >= 1 && x.words[2] <= EGD_GROUPS)
        x.words[2] = groupAddress(x.words[2]);
      continue;
    }
    uint32_t g = x.words[3];
    if (flags(x) & EGD_GROUP_REG) {
      g = Dpr_Get_W_Data(x.words[3]);
      b.lastGroup[k] = g;
    }
    if (g < 1 || g > EGD_GROUPS) continue;
    bool joined = false;
    for (uint32_t n = 0; n < ip->multicastCount && n < NX_MULTICAST_MAX; ++n) joined = joined || ip->multicastGroups[n] == groupAddress(g);
    if (!joined) _nx_igmp_multicast_join(ip, groupAddress(g), &b.receive);
  }
}

// Moves one data item; returns the next data position.
uint32_t EgdMoveData(uint8_t* pdu, const DprEgdExchange& x, uint32_t n, uint32_t pos, bool produce, uint16_t status) {
  uint32_t reg = x.items[n][0];
  uint16_t w = itemWord(x, n);
  uint32_t len = w & EGD_ITEM_LENGTH;
  switch (w & EGD_ITEM_KIND) {
    case EGD_ITEM_DATA:
      Dpr_Data_Block(reg, len * 8, pdu + EGD_HEADER + pos, produce ? 0 : 1, 1);
      return pos + len;
    case EGD_ITEM_DATE:
      if (!produce) {
        uint16_t d[7];
        Egd_Date(UTIL_GetDword(pdu + 12), d);
        d[6] = static_cast<uint16_t>(UTIL_GetDword(pdu + 16) / 1000000u);
        uint8_t bytes[14];
        for (int k = 0; k < 7; ++k) {
          bytes[2 * k] = static_cast<uint8_t>(d[k]);
          bytes[2 * k + 1] = static_cast<uint8_t>(d[k] >> 8);
        }
        Dpr_Data_Block(reg, sizeof bytes * 8, bytes, 1, 1);
      }
      return pos;
    case EGD_ITEM_RAW_TIME:
      if (!produce) Dpr_Data_Block(reg, 64, pdu + 12, 1, 1);
      return pos;
    case EGD_ITEM_STATUS:
      Dpr_Set_W_Data(reg, status);
      return pos;
    case EGD_ITEM_GAP:
      return produce ? pos : pos + len;
    default:
      return pos;
  }
}

uint32_t clockSeconds() {
  auto w = [](int k) { return static_cast<int>(Dpr_Word(DPR_CLOCK + 2 * k)); };
  return Egd_Seconds(w(5), w(4), w(3), w(2), w(1), w(0));
}

void produce(int i, int k, const DprEgdExchange& x, uint32_t address) {
  EgdEthBlock& b = EGDConnEth[i];
  NxPacket* p;
  if (_nx_packet_allocate(EgdPacketPoolPtr, &p, 0, 0) != NX_SUCCESS) return;
  b.status[k] = EGD_ST_OK;
  // The data too: an item whose registers cannot be read sends zeros, never
  // what the buffer held from the last PDU (another exchange's or a
  // received one).
  std::memset(g_pdu, 0, EGD_HEADER + dataBytes(x));
  g_pdu[0] = EGD_PDU_TYPE;
  g_pdu[1] = EGD_PDU_VERSION;
  UTIL_PutWord(g_pdu + 2, b.request[k]++);
  uint32_t own = b.ip->ipAddress;
  g_pdu[4] = static_cast<uint8_t>(own >> 24);
  g_pdu[5] = static_cast<uint8_t>(own >> 16);
  g_pdu[6] = static_cast<uint8_t>(own >> 8);
  g_pdu[7] = static_cast<uint8_t>(own);
  UTIL_PutDword(g_pdu + 8, exchangeId(x));
  UTIL_PutDword(g_pdu + 12, clockSeconds());
  uint32_t pos = 0;
  for (uint32_t n = 0; n < x.itemCount && x.items[n][0]; ++n) pos = EgdMoveData(g_pdu, x, n, pos, true, b.status[k]);
  if (_nx_packet_data_append(p, g_pdu, EGD_HEADER + pos, EgdPacketPoolPtr, 0) != NX_SUCCESS) {
    _nx_packet_release(p);
    return;
  }
  _nx_udp_socket_send(&b.send, p, address, EGD_PORT);
}

// Applies a received PDU to the first consumer it belongs to.
void consume(int i, const uint8_t* pdu, uint32_t length, uint32_t now) {
  EgdEthBlock& b = EGDConnEth[i];
  if (length < EGD_HEADER) return;
  uint32_t producer = static_cast<uint32_t>(pdu[4]) << 24 | pdu[5] << 16 | pdu[6] << 8 | pdu[7];
  uint32_t id = UTIL_GetDword(pdu + 8);
  int slot = firstSlot(i);
  for (int k = 0; k < EGD_EXCHANGES; ++k) {
    const DprEgdExchange& x = exchange(i, k);
    if (flags(x) == 0) break;
    const StatusSlots own = slotsOf(x, &slot);
    if (produced(x)) continue;
    if (b.status[k] & (EGD_ST_BAD_ID | EGD_ST_BAD_GROUP)) continue;  // stopped until its registers are valid
    uint32_t expected = (flags(x) & EGD_ADDR_REG) ? Dpr_Get_Dw_Data(x.words[2]) : x.words[2];
    if (expected != producer || exchangeId(x) != id) continue;
    uint32_t need = dataBytes(x);
    if (need > EGD_DATA_MAX || length - EGD_HEADER < need) return;  // too short for the exchange's data
    b.time[k] = now;
    uint16_t old = b.status[k];
    if (UTIL_GetWord(pdu + 20) & EGD_PDU_STATUS_PRODUCER) b.status[k] = EGD_ST_PRODUCER_FLAG;
    else if (old == EGD_ST_TIMEOUT || old == EGD_ST_LINK_DOWN) b.status[k] = EGD_ST_RESUMED;
    else b.status[k] = EGD_ST_OK;
    writeStatus(own, b.status[k]);
    uint32_t pos = 0;
    for (uint32_t n = 0; n < x.itemCount && x.items[n][0]; ++n)
      pos = EgdMoveData(const_cast<uint8_t*>(pdu), x, n, pos, false, b.status[k]);
    return;
  }
}

}  // namespace

uint32_t Egd_Seconds(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12 || year < 1970) return 0;
  uint32_t days = static_cast<uint32_t>(day - 1) + 365u * static_cast<uint32_t>(year - 1970);
  // Leap days of the years 1970 .. year - 1.
  auto leapsBefore = [](int y) { return (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400; };
  days += static_cast<uint32_t>(leapsBefore(year) - leapsBefore(1970));
  if (leap(year) && month > 2) ++days;
  days += kCumDays[0][month - 1];
  return days * kDaySeconds + static_cast<uint32_t>(hour) * 3600u + static_cast<uint32_t>(minute) * 60u +
         static_cast<uint32_t>(second);
}

void Egd_Date(uint32_t seconds, uint16_t out[6]) {
  uint32_t days = seconds / kDaySeconds, rest = seconds % kDaySeconds;
  out[0] = static_cast<uint16_t>(rest % 60);
  out[1] = static_cast<uint16_t>(rest / 60 % 60);
  out[2] = static_cast<uint16_t>(rest / 3600);
  int year = 1970;
  while (year < 2106) {
    uint32_t len = leap(year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
  }
  const uint16_t* cum = kCumDays[leap(year) ? 1 : 0];
  int month = 1;
  while (month < 12 && days >= cum[month]) ++month;
  out[3] = static_cast<uint16_t>(days - cum[month - 1] + 1);
  out[4] = static_cast<uint16_t>(month);
  out[5] = static_cast<uint16_t>(year);
}

unsigned Egd_Init(NxIpInstance* ip, NxPacketPool* pool) {
  EgdPacketPoolPtr = pool;
  int i = static_cast<int>(ip->interfaceIndex & 3);
  EgdEthBlock& b = EGDConnEth[i];
  if (b.send.name && b.send.descriptor >= 0) _nx_udp_socket_delete(&b.send);
  if (b.receive.name && b.receive.descriptor >= 0) _nx_udp_socket_delete(&b.receive);
  std::memset(&b, 0, sizeof b);
  b.send.descriptor = b.receive.descriptor = -1;
  b.ip = ip;
  unsigned r = _nx_udp_socket_create(ip, &b.send, "EGD Send Socket", 0, 0, 128, 5);
  if (r == NX_SUCCESS) r = _nx_udp_socket_bind(&b.send, 0, 0);
  if (r != NX_SUCCESS) return r;
  r = _nx_udp_socket_create(ip, &b.receive, "EGD Receive Socket", 0, 0, 128, 128);
  if (r == NX_SUCCESS) r = _nx_udp_socket_bind(&b.receive, EGD_PORT, 0);
  if (r != NX_SUCCESS) return r;
  b.pending = 1;
  b.prevRun = 0;
  Egd_Config(i);
  return 0;
}

void Egd_DeInit(NxIpInstance* ip) {
  int i = static_cast<int>(ip->interfaceIndex & 3);
  if (i == 0) return;
  EgdEthBlock& b = EGDConnEth[i];
  if (b.send.name && b.send.descriptor >= 0) _nx_udp_socket_delete(&b.send);
  if (b.receive.name && b.receive.descriptor >= 0) _nx_udp_socket_delete(&b.receive);
}

void Egd_Config(int i) {
  i &= 3;
  EgdEthBlock* block = enabledBlock(i);
  if (!block) return;
  EgdEthBlock& b = *block;
  if (Enet_LinkUp[i]) {
    b.pending = 0;
    EgdConfig(i);
  } else {
    b.pending = 1;
  }
}

namespace {

// The exchanges' periods, and (with `receive`) one datagram taken per
// exchange, for one pass. With the link down nothing is produced: each
// period that ends shows status 2.
void EgdExchanges(int i, bool run, bool link, bool wasRunning, uint32_t now, bool receive) {
  EgdEthBlock& b = EGDConnEth[i];
  bool drained = !receive;
  int slot = firstSlot(i);
  uint32_t nextEnd = UINT32_MAX;  // milliseconds to the first period that ends next
  for (int k = 0; k < EGD_EXCHANGES; ++k) {
    const DprEgdExchange& x = exchange(i, k);
    uint32_t f = flags(x);
    if (f == 0) break;
    const StatusSlots own = slotsOf(x, &slot);
    if (f & EGD_ID_REG) {
      uint32_t id = Dpr_Get_W_Data(x.words[1]);
      if (id < 1 || id > kMaxId) {
        b.status[k] |= EGD_ST_BAD_ID;
        writeStatus(own, b.status[k]);
        continue;
      }
      b.status[k] &= static_cast<uint16_t>(~EGD_ST_BAD_ID);
    }
    uint32_t group = 0;
    if (f & EGD_GROUP_REG) {
      group = Dpr_Get_W_Data(produced(x) ? x.words[2] : x.words[3]);
      if (group < 1 || group > EGD_GROUPS) {
        b.status[k] |= EGD_ST_BAD_GROUP;
        writeStatus(own, b.status[k]);
        continue;
      }
      b.status[k] &= static_cast<uint16_t>(~EGD_ST_BAD_GROUP);
    }
    uint32_t address;
    if (f & EGD_ADDR_REG) address = Dpr_Get_Dw_Data(x.words[2]);
    else if (produced(x) && (f & EGD_GROUP_REG)) address = groupAddress(group);
    else address = x.words[2];
    if (address == 0) continue;
    if (dataBytes(x) > EGD_DATA_MAX) continue;  // no PDU can carry it
    if (run) {
      uint32_t limit = produced(x) ? x.words[3] : x.words[4];
      if (!wasRunning) {
        b.time[k] = now;
        b.status[k] = EGD_ST_STARTED;
        writeStatus(own, b.status[k]);
      } else if (now - b.time[k] >= limit) {
        b.time[k] = now;
        if (!link) {
          b.status[k] = EGD_ST_LINK_DOWN;
          writeStatus(own, b.status[k]);
        } else if (!produced(x)) {
          b.status[k] = EGD_ST_TIMEOUT;
          writeStatus(own, b.status[k]);
        } else {
          produce(i, k, x, address);
          writeStatus(own, b.status[k]);
        }
      }
      uint32_t left = limit - (now - b.time[k]);
      if (limit && left < nextEnd) nextEnd = left;
    }
    // One datagram per exchange and pass; once none waits, no more are asked for.
    NxPacket* p;
    if (!drained && b.receive.bound) {
      if (_nx_udp_socket_receive(&b.receive, &p, 0) == NX_SUCCESS) {
        uint32_t n = p->length < NX_PAYLOAD ? p->length : NX_PAYLOAD;
        std::memcpy(g_pdu, p->prepend, n);
        _nx_packet_release(p);
        if (run) consume(i, g_pdu, n, now);
      } else {
        drained = true;
      }
    }
  }
  // The loop sleeps between passes: the next period's end wakes it, so a
  // period shorter than the time slice keeps its length.
  if (nextEnd != UINT32_MAX) PLAT_LoopDeadlineUs(nextEnd < UINT32_MAX / 1000u ? nextEnd * 1000u : UINT32_MAX - 1);
}

}  // namespace

void Egd_Scan(int i) {
  i &= 3;
  EgdEthBlock* block = enabledBlock(i);
  if (!block) return;
  EgdEthBlock& b = *block;
  bool run = Dpr_Word(DPR_RUN_CONFIGURED) != 0;
  bool link = Enet_LinkUp[i] != 0;
  if (b.pending && run && link) {
    b.pending = 0;
    EgdConfig(i);
  } else {
    for (int k = 0; k < EGD_EXCHANGES; ++k) {
      const DprEgdExchange& x = exchange(i, k);
      if (flags(x) == 0) break;
      // Only a defined consumer joins a group: an undefined one's register
      // is never recorded, and would set the block up again on every pass.
      if (produced(x) || !(flags(x) & EGD_GROUP_REG) || !(flags(x) & EGD_DEFINED)) continue;
      if (Dpr_Get_W_Data(x.words[3]) != b.lastGroup[k]) {
        EgdConfig(i);
        break;
      }
    }
  }
  uint32_t now = _tx_time_get();
  if (b.pending) {
    // Running with the cable out: the block waits for the link to be
    // configured again, but each exchange's period still ends, with
    // status 2, so the statuses do not go on showing data that stopped.
    if (run && !link && b.configured) EgdExchanges(i, run, false, true, now, false);
    return;
  }
  // This pass still reports against the state it started in (a link lost
  // now shows as status 2 where a period ends).
  bool wasRunning = b.prevRun != 0;
  if (!run || !link) {
    b.pending = 1;
    b.prevRun = 0;
  }
  EgdExchanges(i, run, link, wasRunning, now, true);
  b.prevRun = run ? 1 : 0;
}

int Egd_ConnCnt(int) { return 0; }

void Egd_Reset() {
  for (auto& b : EGDConnEth) {
    if (b.send.name && b.send.descriptor >= 0) _nx_udp_socket_delete(&b.send);
    if (b.receive.name && b.receive.descriptor >= 0) _nx_udp_socket_delete(&b.receive);
    std::memset(&b, 0, sizeof b);
    b.send.descriptor = b.receive.descriptor = -1;
  }
  EgdPacketPoolPtr = nullptr;
}
