// CANopen NMT master: one boot or supervision step per transmit pass for the
// current slave of the slave list, heartbeat and guard consumption, and the
// error policy of the NMT start-up byte.
#include <cstring>

#include "comm/canopen_int.h"
#include "core/base/bytes.h"

void CO_SetClientAnswerCob(uint32_t cob);

namespace {

constexpr uint32_t kGuardBootTicks = 1000;

struct ResetWait {
  uint32_t start, length;
  bool running;
};
ResetWait Rset_WaitTimer;
uint8_t g_started;     // slaves started one by one
bool g_objWritten;     // a configuration write is outstanding
bool g_rewrite;        // ... and it re-writes a remembered object
uint32_t g_pdoCobPos;  // remembered positions (+1; 0 none) of the PDO re-mapping
uint32_t g_mapZeroPos;
// A boot read of the current slave is out; when the client is free again
// without its answer, the read has timed out.
bool g_readOut;
int g_cfgSlave = -1;  // the slave whose download Object_Cnt counts

uint32_t entry(int k) { return CO_U32(0x14) + 56u * k; }
uint8_t assign(int k) { return CO_U8(entry(k)); }
uint8_t cfgFlags(int k) { return CO_U8(entry(k) + 4); }
bool heartbeat() { return NMTStUp_Un & SU_HEARTBEAT; }

void nextSlave() {
  if (++NMT_ndIndx >= NodeCount) NMT_ndIndx = 0;
}

bool failed(uint8_t r) { return r != 0 && r != 12 && r != 255; }

void clearClient() {
  g_readOut = false;
  CO_BlockParkAnswer();
  SDO_St.flags &= static_cast<uint8_t>(~(SDOF_CLIENT | SDOF_RESPONSE | SDOF_ABORTED | SDOF_BLOCK_OWNED));
}

int guardSend(int k) {
  CanOpenSlaveRec& r = NMTMaster_St[k];
  if (!r.time) return 0;
  if (!CO_Send(0x700u + r.node, nullptr, 1, true)) return 0;
  r.lastSeen = CO_Now();
  r.flags = static_cast<uint8_t>((r.flags | SLF_GUARD_WAIT) & ~SLF_GUARD_RECV);
  return 1;
}

uint32_t answerCob(int k) { return CO_U32(CO_U32(0x2C) + 12u * k + 4) & 0x1FFFFFFFu; }

// Reads (index, sub) from the current slave and compares it with the entry's
// expected value of this step: 1 equal or still waiting, 0 different.
// `timedOut`: the read went unanswered; it is asked again on the next call.
int slaveInfoChk(uint16_t index, uint8_t sub, bool* done, bool* timedOut) {
  int k = NMT_ndIndx;
  CanOpenSlaveRec& r = NMTMaster_St[k];
  *done = *timedOut = false;
  if (!(SDO_St.flags & SDOF_CLIENT)) {
    // A block's answer not yet taken is the block's, never this read's.
    CO_BlockParkAnswer();
    const bool out = g_readOut;
    g_readOut = false;
    if (SDO_St.flags & SDOF_RESPONSE) {
      SDO_St.flags &= static_cast<uint8_t>(~SDOF_RESPONSE);
      *done = true;
      if (SDO_St.flags & SDOF_ABORTED) return 0;
      uint32_t got = UTIL_GetDword(SDO_St.buf);
      return got == CO_U32(entry(k) + 4u * r.step) ? 1 : 0;
    }
    SDO_St.index = index;
    SDO_St.sub = sub;
    SDO_St.flags |= SDOF_CLIENT;
    SDO_St.flags &= static_cast<uint8_t>(~SDOF_BLOCK_OWNED);
    CO_SetClientAnswerCob(answerCob(k));
    if (out) {
      *timedOut = true;
      return 1;
    }
    if (!CANOpenCSDOUpldInit(0)) SDO_St.flags &= static_cast<uint8_t>(~SDOF_CLIENT);
    else g_readOut = true;
    return 1;
  }
  return 1;
}

uint32_t expected(int k, int step) { return CO_U32(entry(k) + 4u * step); }

int groupResult(uint16_t index) {
  if (index == 0x100C || index == 0x100D || index == 0x1016 || index == 0x1017) return 244;
  if (index >= 0x1005 && index <= 0x1007) return 245;
  if (index == 0x1012) return 246;
  if (index == 0x1014 || index == 0x1015) return 247;
  if (index >= 0x1400 && index <= 0x15FF) return 248;
  if (index >= 0x1600 && index <= 0x17FF) return 249;
  if (index >= 0x1800 && index <= 0x19FF) return 250;
  if (index >= 0x1A00 && index <= 0x1BFF) return 251;
  if (index >= 0x1200 && index <= 0x12FF) return 252;
  return 243;
}

bool allowed(int k, uint16_t index, uint8_t sub, uint32_t value) {
  uint8_t c = cfgFlags(k);
  uint8_t b5 = CO_U8(entry(k) + 5);
  if (index < 0x1000 || index > 0x1BFF) return b5 & 0x02;
  if (index == 0x100C || index == 0x100D) return (c & 0x02) && !heartbeat();
  if (index == 0x1016 || index == 0x1017) return (c & 0x02) && heartbeat() && !(index == 0x1016 && sub == 0);
  if (index >= 0x1005 && index <= 0x1007) return c & 0x04;
  if (index == 0x1014 || index == 0x1015) return c & 0x08;
  if (index == 0x1012) return c & 0x10;
  if (index >= 0x1200 && index <= 0x12FF) return c & 0x20;
  if (index >= 0x1400 && index <= 0x1BFF) {
    if (index >= 0x1800 && index <= 0x19FF && sub == 5 && value == 0) return false;
    return c & 0x20;
  }
  return false;
}

uint16_t g_writtenIndex;  // index of the outstanding configuration write

bool writeObject(int k, uint16_t index, uint8_t sub, uint8_t size, uint32_t value) {
  CO_BlockParkAnswer();
  g_writtenIndex = index;
  SDO_St.index = index;
  SDO_St.sub = sub;
  SDO_St.length = size;
  UTIL_PutDword(SDO_St.buf, value);
  SDO_St.flags |= SDOF_CLIENT;
  SDO_St.flags &= static_cast<uint8_t>(~(SDOF_BLOCK_OWNED | SDOF_RESPONSE | SDOF_ABORTED));
  CO_SetClientAnswerCob(answerCob(k));
  if (!CANOpenCSDODwnInit(0)) {
    SDO_St.flags &= static_cast<uint8_t>(~SDOF_CLIENT);
    return false;
  }
  g_objWritten = true;
  return true;
}

// The re-write of a remembered object (position + 1, and whether it is the
// mapping count): one that times out is remembered again and repeated.
uint32_t g_rewritePos;
bool g_rewriteMap;

void rewrite(int k, uint32_t pos, bool map, uint16_t index, uint8_t sub, uint8_t size, uint32_t value) {
  writeObject(k, index, sub, size, value);
  g_rewrite = true;
  g_rewritePos = pos;
  g_rewriteMap = map;
}

// One configuration object per call; returns true when the list is done.
bool configStep(int k, CanOpenSlaveRec& r) {
  if (SDO_St.flags & SDOF_CLIENT) return false;
  // The download's place belongs to one slave: a slave whose download was
  // left for another's starts over from its first object.
  if (g_cfgSlave != k) {
    g_cfgSlave = k;
    Object_Cnt = 0;
    g_objWritten = g_rewrite = false;
    g_pdoCobPos = g_mapZeroPos = 0;
  }
  uint32_t count = CO_U32(entry(k) + 48);
  uint32_t list = CO_U32(entry(k) + 52);
  auto obj = [&](uint32_t i, uint16_t* index, uint8_t* sub, uint8_t* size, uint32_t* value) {
    uint32_t o = list + 8u * i;
    *index = CO_U16(o);
    *sub = CO_U8(o + 2);
    *size = CO_U8(o + 3);
    *value = CO_U32(o + 4);
  };
  if (g_objWritten) {
    if (!(SDO_St.flags & SDOF_RESPONSE)) {
      // Timed out: the same object is written again when the master comes
      // back to this slave; meanwhile it goes on to the others, so a slave
      // that has gone holds up no one.
      if (g_rewrite) (g_rewriteMap ? g_mapZeroPos : g_pdoCobPos) = g_rewritePos;
      g_objWritten = g_rewrite = false;
      nextSlave();
      return false;
    }
    g_objWritten = false;
    SDO_St.flags &= static_cast<uint8_t>(~SDOF_RESPONSE);
    bool wasRewrite = g_rewrite;
    g_rewrite = false;
    if (SDO_St.flags & SDOF_ABORTED) {
      // The group of the object whose write was refused: a write-back's
      // object is not the list object at the current position.
      if (CO_U8(entry(k) + 5) & 0x01) {
        r.result = static_cast<uint8_t>(groupResult(g_writtenIndex));
        return false;
      }
    }
    if (!wasRewrite) ++Object_Cnt;
  }
  while (Object_Cnt < count) {
    uint16_t index;
    uint8_t sub, size;
    uint32_t value;
    obj(Object_Cnt, &index, &sub, &size, &value);
    bool isMap = (index >= 0x1600 && index <= 0x17FF) || (index >= 0x1A00 && index <= 0x1BFF);
    // A pending re-validation: the first object of another index after the
    // mapping entries writes the count and then the COB-ID back.
    if (g_mapZeroPos) {
      uint16_t mi;
      uint8_t ms, msz;
      uint32_t mv;
      obj(g_mapZeroPos - 1, &mi, &ms, &msz, &mv);
      if (index != mi) {
        rewrite(k, g_mapZeroPos, true, mi, 0, msz & 0x7F, mv);
        g_mapZeroPos = 0;
        return false;
      }
    }
    if (g_pdoCobPos && !isMap && g_pdoCobPos - 1 != Object_Cnt) {
      uint16_t ci;
      uint8_t cs, csz;
      uint32_t cv;
      obj(g_pdoCobPos - 1, &ci, &cs, &csz, &cv);
      bool sameComm = index == ci;
      if (!sameComm) {
        rewrite(k, g_pdoCobPos, false, ci, cs, csz & 0x7F, cv);
        g_pdoCobPos = 0;
        return false;
      }
    }
    if ((size & 0x80) || !allowed(k, index, sub, value)) {
      ++Object_Cnt;
      continue;
    }
    bool pdoCob = sub == 1 && ((index >= 0x1400 && index <= 0x15FF) || (index >= 0x1800 && index <= 0x19FF));
    if (pdoCob) {
      if (!g_pdoCobPos) g_pdoCobPos = Object_Cnt + 1;
      value |= 0x80000000u;
    } else if (isMap && sub == 0) {
      g_mapZeroPos = Object_Cnt + 1;
      value = 0;
    } else if (isMap) {
      value = (value & ~0xFFu) | (value & 0x3F);
    }
    writeObject(k, index, sub, size & 0x7F, value);
    return false;
  }
  Object_Cnt = 0;
  return true;
}

}  // namespace

void CANOpen_BootSlave() {
  int k = NMT_ndIndx;
  if (k >= NodeCount) return;
  CanOpenSlaveRec& r = NMTMaster_St[k];
  uint8_t a = assign(k);
  if (!(a & 0x01)) {
    r.result = 1;
    r.step = 16;
    return;
  }
  if (r.result == 255) r.result = 0;
  // Steps 2-10 skip every step whose expected value is 0.
  while (r.step >= 2 && r.step <= 10 && expected(k, r.step) == 0 && !(r.step >= 7 && r.step <= 8)) {
    ++r.step;
    if (r.step == 7 && (a & 0x10)) r.step = 13;
  }
  if (r.step == 7 || r.step == 8) {
    if (!(a & 0x20)) r.step = 9;
    else if (!expected(k, 7) || !expected(k, 8)) {
      r.result = 7;
      r.step = 16;
      return;
    }
  }
  while (r.step >= 9 && r.step <= 10 && expected(k, r.step) == 0) ++r.step;
  if (r.step == 11) {
    r.step = (cfgFlags(k) & 0x3E) ? 12 : 15;
  }
  static const uint16_t idx[] = {0, 0, 0x1000, 0x1018, 0x1018, 0x1018, 0x1018, 0x1F52, 0x1F52, 0x1020, 0x1020};
  static const uint8_t sub[] = {0, 0, 0, 1, 2, 3, 4, 1, 2, 1, 2};
  static const uint8_t fail[] = {0, 0, 3, 4, 13, 14, 15};
  if (r.step >= 2 && r.step <= 10) {
    bool done, timedOut;
    int eq = slaveInfoChk(idx[r.step], sub[r.step], &done, &timedOut);
    // A slave that does not answer keeps its step and is asked again when
    // the master comes back to it: the others are booted and supervised
    // meanwhile, never held up by one that is missing.
    if (timedOut) nextSlave();
    if (!done) return;
    if (r.step <= 6) {
      if (!eq) {
        r.result = fail[r.step];
        r.step = 16;
        return;
      }
      r.step = (r.step == 6 && (a & 0x10)) ? 13 : r.step + 1;
      if (r.step == 7 && (a & 0x10)) r.step = 13;
    } else if (r.step <= 8) {
      if (!eq) {
        if (a & 0x40) r.step = 9;
        else {
          r.result = 8;
          r.step = 16;
        }
      } else {
        ++r.step;
      }
    } else {
      if (!eq) r.step = 12;
      else if (r.step == 10) r.step = 14;
      else ++r.step;
    }
    return;
  }
  switch (r.step) {
    case 12:
      if (configStep(k, r)) r.step = 14;
      else if (failed(r.result)) r.step = 16;
      return;
    case 13:
      if (heartbeat()) {
        if (r.result == 11) {
          r.result = 5;
          r.step = 16;
        } else if (r.state == NMT_OPERATIONAL) {
          r.result = 12;
          r.step = 14;
        } else {
          r.step = 7;
        }
        return;
      }
      if (!r.time) {
        r.step = 7;
        return;
      }
      if (!(r.flags & SLF_GUARD_WAIT) && !(r.flags & SLF_GUARD_RECV)) {
        guardSend(k);
        return;
      }
      if (r.flags & SLF_GUARD_RECV) {
        r.flags &= static_cast<uint8_t>(~SLF_GUARD_RECV);
        if (r.state == NMT_OPERATIONAL) {
          r.result = 12;
          r.step = 14;
        } else {
          CANOpenNMTSend(r.node, 0x82);
          r.step = 7;
        }
      } else if (CO_Now() - r.lastSeen > kGuardBootTicks) {
        r.result = 6;
        r.step = 16;
      }
      return;
    case 14:
      if (!heartbeat()) guardSend(k);
      r.step = 15;
      return;
    case 15: r.step = 16; return;
    default: return;
  }
}

namespace {

// A boot-up that no reset of the master asked for: the slave has reset by
// itself and lost what it was given. One the master is booting starts its
// boot again from the first check; one past its boot has failed (253), an
// already operational one (12) too, which no later state report would show.
void bootUpBooked(int k) {
  CanOpenSlaveRec& r = NMTMaster_St[k];
  if (r.flags & SLF_BOOT_DUE) {
    r.flags &= static_cast<uint8_t>(~SLF_BOOT_DUE);
    return;
  }
  if (r.step == 17 || r.step == 18) {
    r.result = 253;
    return;
  }
  if (r.step < 2 || r.step > 15) return;
  r.step = 2;
  r.result = 0;
  r.flags &= static_cast<uint8_t>(~(SLF_GUARD_WAIT | SLF_GUARD_RECV));
  if (k != NMT_ndIndx) return;
  if (!(SDO_St.flags & SDOF_BLOCK_OWNED)) clearClient();
  Object_Cnt = 0;
  g_objWritten = g_rewrite = false;
  g_pdoCobPos = g_mapZeroPos = 0;
}

// A boot that ended on a failure waits one pass for the error policy; a
// heartbeat or guard answer in that pass must not turn the failure into a
// booted slave, which may have been cut off in its configuration.
bool bootEnded(const CanOpenSlaveRec& r) { return r.step == 16; }

bool mayStart() {
  if (!(NMTStUp_Un & SU_NO_AUTOSTART)) return true;
  uint8_t bit = 0;
  return CANOpenGetData(&bit, 0xA000, 1, CANOpenStartReg) && bit;
}

int startNode(bool all) {
  int k = NMT_ndIndx;
  if ((NMTStUp_Un & SU_START_ALL) && all && !(CANOpenStatus_Un & COST_OPT_SLAVE)) {
    CANOpenNMTSend(0, 1);
    // Only slaves through their boot are supervised: one still being booted
    // (silent so far, the master went on) is checked when it answers.
    for (int i = 0; i < NodeCount; ++i)
      if (NMTMaster_St[i].result == 0 && NMTMaster_St[i].step >= 17) NMTMaster_St[i].step = 18;
    NMT_ndIndx = 0;
    return 1;
  }
  if (NMTMaster_St[k].result == 0) CANOpenNMTSend(NMTMaster_St[k].node, 1);
  NMTMaster_St[k].step = 18;
  if (all && ++g_started >= NodeCount) {
    g_started = 0;
    return 1;
  }
  return 0;
}

int errChk() {
  int k = NMT_ndIndx;
  CanOpenSlaveRec& r = NMTMaster_St[k];
  if (r.result == 0 || r.result == 12 || r.result == 255) return 0;
  uint8_t a = assign(k);
  auto restartOr19 = [&] {
    if (a & 0x04) {
      r.step = 1;
      CANOpenStatus_Un &= ~COST_OPT_SLAVE;
      NMT_RstAll = 0;
    } else {
      r.step = 19;
    }
  };
  if (!(a & 0x08)) {
    CANOpenStatus_Un |= COST_OPT_SLAVE;
    restartOr19();
  } else {
    CANOpenStatus_Un |= COST_MAND_SLAVE;
    if (!(NMTStUp_Un & (SU_RESET_ALL | SU_STOP_ALL))) restartOr19();
  }
  if (CANOpenStatus_Un & COST_MAND_SLAVE) {
    if (NMTStUp_Un & SU_RESET_ALL) {
      CANOpenNMTSend(0, 0x82);
      CANOpenInit(nullptr);
      return 1;
    }
    if (NMTStUp_Un & SU_STOP_ALL) {
      CANOpenNMTSend(0, 2);
      NMT_State = NMT_STOPPED;
      NMT_ndIndx = 0;
      for (int i = 0; i < NodeCount; ++i) NMTMaster_St[i].step = 19;
      return 1;
    }
  }
  return 0;
}

void writeSlaveStatus() {
  int k = NMT_ndIndx;
  uint8_t b[2] = {NMTMaster_St[k].result, NMTMaster_St[k].node};
  uint32_t a = CO_IecMode() ? CANOpenStatusReg + 4 + k : CANOpenStatusReg + 64 + 16u * k;
  if (!CANOpenSetData(b, 0xA480, 16, a)) CANOpenStatus_Un |= COST_STATUS_REG;
}

void step1(int k) {
  CanOpenSlaveRec& r = NMTMaster_St[k];
  clearClient();
  if (!Rset_WaitTimer.running) {
    Rset_WaitTimer = ResetWait{CO_Now(), r.time * 8u, true};
    Object_Cnt = 0;
    g_objWritten = g_rewrite = false;
    g_pdoCobPos = g_mapZeroPos = 0;
    if (NMT_RstAll) CANOpenNMTSend(0, 0x82);
    else if (!((assign(k) & 0x10) && (r.state == NMT_UNKNOWN || r.state == NMT_OPERATIONAL)))
      CANOpenNMTSend(r.node, 0x82);
    return;
  }
  if (r.state == NMT_UNKNOWN && CO_Now() - Rset_WaitTimer.start <= Rset_WaitTimer.length) return;
  Rset_WaitTimer.running = false;
  if (heartbeat()) CANOpenStatus_Un &= ~COST_HB_TIMEOUT;
  if (NMT_RstAll) {
    for (int i = 0; i < NodeCount; ++i) {
      NMTMaster_St[i].step = 2;
      NMTMaster_St[i].result = 0;
    }
    NMT_ndIndx = 0;
  } else {
    r.step = 2;
    r.result = 0;
    nextSlave();
  }
}

void supervise(int k) {
  CanOpenSlaveRec& r = NMTMaster_St[k];
  if (mayStart()) {
    if (!NMT_StrtFlag) {
      if (!(NMTStUp_Un & SU_NO_START)) {
        if (startNode(true)) {
          NMT_StrtFlag = 1;
          NMT_State = NMT_OPERATIONAL;
        }
      } else {
        NMT_StrtFlag = 1;
      }
    } else {
      NMT_State = NMT_OPERATIONAL;
    }
  } else if (NMT_State != NMT_PREOP) {
    NMT_State = NMT_PREOP;
    NMT_StrtFlag = 0;
    CANOpenNMTSend(0, 0x80);
  }
  if ((cfgFlags(k) & 0x40) && !(r.flags & SLF_TPDO_REQ) && NMT_State == NMT_OPERATIONAL) {
    uint32_t count = CO_U32(entry(k) + 48);
    uint32_t list = CO_U32(entry(k) + 52);
    bool sent = false;
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t index = CO_U16(list + 8 * i);
      if (index >= 0x1BFF) break;
      uint32_t v = CO_U32(list + 8 * i + 4);
      if (index >= 0x1800 && index <= 0x19FF && CO_U8(list + 8 * i + 2) == 1 && !(v & 0x80000000u))
        sent |= CO_Send(v & 0x1FFFFFFFu, nullptr, 0, true) != 0;
    }
    if (sent) r.flags |= SLF_TPDO_REQ;
  }
}

}  // namespace

void CO_MasterStep() {
  if (NodeCount == 0) return;
  if (NMT_ndIndx >= NodeCount) NMT_ndIndx = 0;
  int k = NMT_ndIndx;
  CanOpenSlaveRec& r = NMTMaster_St[k];
  if (!(assign(k) & 0x01)) {
    nextSlave();
  } else {
    switch (r.step) {
      case 1: step1(k); break;
      case 16:
        r.step = 17;
        if (!errChk()) nextSlave();
        break;
      case 17: {
        bool notOp = NMT_State != NMT_OPERATIONAL;
        if (mayStart() && !(NMTStUp_Un & SU_NO_START)) {
          if (startNode(notOp)) {
            NMT_StrtFlag = 1;
            NMT_State = NMT_OPERATIONAL;
          } else {
            nextSlave();
          }
        } else if (notOp) {
          r.step = 18;
          nextSlave();
        } else {
          for (int i = 0; i < NodeCount; ++i) NMTMaster_St[i].step = 18;
          NMT_ndIndx = 0;
        }
        break;
      }
      case 18:
        supervise(k);
        if (!errChk()) nextSlave();
        break;
      case 19: nextSlave(); break;
      default:
        CANOpen_BootSlave();
        if (r.step == 16 && failed(r.result)) {
          // A failure finishes the slave; the error policy runs next pass.
        }
        break;
    }
  }
  writeSlaveStatus();
}

void CANOpenHBConsumer(uint8_t node, uint8_t state) {
  uint32_t now = CO_Now();
  if (node == 0) {
    for (int k = 0; k < NodeCount; ++k) {
      CanOpenSlaveRec& r = NMTMaster_St[k];
      if (r.time && now - r.lastSeen > r.time * 10u) {
        // A slave's failure stays its result: a loss booked over it would
        // read as booted once the heartbeat came back.
        if (!failed(r.result) || r.result == 11) r.result = 11;
        r.flags |= SLF_HB_LOST;
        r.state = NMT_UNKNOWN;
        r.lastSeen = now;
        CANOpenStatus_Un |= COST_HB_TIMEOUT;
      }
    }
    return;
  }
  for (int k = 0; k < NodeCount; ++k) {
    CanOpenSlaveRec& r = NMTMaster_St[k];
    if (r.node != node) continue;
    if (r.result == 11 || (r.flags & SLF_HB_LOST)) {
      if (r.result == 11 && !bootEnded(r)) r.result = 0;
      r.flags &= static_cast<uint8_t>(~SLF_HB_LOST);
      // The bit stays while another producer is still lost.
      bool lost = false;
      for (int j = 0; j < NodeCount; ++j)
        lost = lost || NMTMaster_St[j].result == 11 || (NMTMaster_St[j].flags & SLF_HB_LOST);
      if (!lost) CANOpenStatus_Un &= ~COST_HB_TIMEOUT;
    }
    // Only a started slave (step 18) must be in the master's state: one
    // booted after the network started waits pre-operational for its start.
    if (NMT_Master && state != NMT_State && state != 0 && !(NMTMaster_St[0].flags & SLF_NMT_SENT) &&
        r.step > 17 && r.result != 12)
      r.result = 253;
    r.state = state;
    r.lastSeen = now;
    if (NMT_Master && state == 0) bootUpBooked(k);
    break;
  }
  NMTMaster_St[0].flags &= static_cast<uint8_t>(~SLF_NMT_SENT);
}

void CANOpenNGConsumer(uint8_t node, uint8_t state) {
  uint32_t now = CO_Now();
  if (node == 0) {
    for (int k = 0; k < NodeCount; ++k) {
      CanOpenSlaveRec& r = NMTMaster_St[k];
      // Every guard time a slave gets a guard request; only one left
      // unanswered counts as a retry, and beyond the retry factor the slave
      // is lost. A slave being reset or left out is not guarded.
      if (!r.time || r.step == 1 || r.step == 19 || now - r.lastSeen <= r.time * 10u) continue;
      if ((r.flags & SLF_GUARD_WAIT) && ++r.retry > CO_U8(entry(k) + 1)) {
        r.retry = 0;
        r.state = NMT_UNKNOWN;
        if (!failed(r.result) || r.result == 6) r.result = 6;
        r.lastSeen = now;
        r.flags &= static_cast<uint8_t>(~SLF_GUARD_WAIT);
      } else {
        guardSend(k);
      }
    }
    return;
  }
  for (int k = 0; k < NodeCount; ++k) {
    CanOpenSlaveRec& r = NMTMaster_St[k];
    if (r.node != node) continue;
    if (r.result == 6 && !bootEnded(r)) r.result = 0;
    if (state != NMT_State && state != 0 && !(NMTMaster_St[0].flags & SLF_NMT_SENT) && r.step > 17 &&
        r.result != 12)
      r.result = 253;
    r.state = state;
    r.flags = static_cast<uint8_t>((r.flags & ~SLF_GUARD_WAIT) | SLF_GUARD_RECV);
    r.retry = 0;
    if (state == 0) bootUpBooked(k);
    break;
  }
  NMTMaster_St[0].flags &= static_cast<uint8_t>(~SLF_NMT_SENT);
}

void CO_MasterReset() {
  Rset_WaitTimer = ResetWait{};
  g_started = 0;
  g_objWritten = false;
  g_rewrite = false;
  g_pdoCobPos = 0;
  g_mapZeroPos = 0;
  g_readOut = false;
}
