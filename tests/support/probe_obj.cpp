/*
 * Puts a probe's callbacks into one row of the object type table and restores the old row when the
 * probe is destroyed. The callbacks are static, so they find their probe in g_byType by the
 * definition's type id and log the call there. Probes on one type id nest, so they have to be
 * destroyed in reverse order of creation.
 */
#include "support/probe_obj.h"

#include "core/base/bytes.h"

ProbeType* ProbeType::current = nullptr;

namespace {
uint16_t tagOf(const uint8_t* def) { return UTIL_GetWord(def + 18); }
ProbeType* g_byType[OBJ_TYPES];
}  // namespace

ProbeType* ProbeType::of(const uint8_t* def) { return g_byType[ObjDef_TypeId(def)]; }

ProbeType::ProbeType(int typeId, uint32_t recordSize)
    : typeId_(typeId), recordSize_(recordSize ? recordSize : sizeof(ObjData) + 16) {
  saved_ = oDefTbl[typeId];
  // Definition size, name and flags stay those of the real type.
  oDefTbl[typeId] = ObjTypeDef{saved_.defSize, recordSize_, Create, Paint, Signal, Destroy, saved_.name, saved_.flags};
  previous_ = g_byType[typeId];
  g_byType[typeId] = this;
  current = this;
}

ProbeType::~ProbeType() {
  oDefTbl[typeId_] = saved_;
  g_byType[typeId_] = previous_;
  current = nullptr;
}

std::vector<std::string> ProbeType::trace(char op) const {
  std::vector<std::string> out;
  // An op of 0 takes all calls; a signal 3 to tag 5 reads "5:S:3".
  for (const Call& c : calls_)
    if (!op || c.op == op) out.push_back(std::to_string(c.tag) + ":" + c.op + ":" + std::to_string(c.code));
  return out;
}

ObjData* ProbeType::record(uint16_t tag) const {
  auto it = records_.find(tag);
  return it == records_.end() ? nullptr : it->second;
}

uint32_t ProbeType::Create(uint8_t* def, ObjData* rec) {
  ProbeType* p = of(def);
  uint16_t tag = tagOf(def);
  p->calls_.push_back({tag, 'C', 0, 0, {}});
  auto st = p->state_.find(tag);
  rec->state = st == p->state_.end() ? OS_VISIBLE : st->second;
  rec->value = ObjDef_Rect(def);
  p->records_[tag] = rec;
  auto sz = p->size_.find(tag);
  return sz == p->size_.end() ? p->recordSize_ : sz->second;
}

void ProbeType::Paint(uint8_t* def, ObjData* rec, int parts) {
  of(def)->calls_.push_back({tagOf(def), 'P', parts, 0, rec->dc ? rec->dc->clip : GdiRect{}});
}

uint16_t ProbeType::Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg) {
  ProbeType* p = of(def);
  uint16_t tag = tagOf(def);
  p->calls_.push_back({tag, 'S', code, arg, {}});
  auto act = p->actions_.find({tag, code});
  // Runs before the lookup below, so an answer the action adds already counts for this call.
  if (act != p->actions_.end()) act->second(rec);
  auto it = p->scripted_.find({tag, code});
  if (it != p->scripted_.end() && !it->second.empty()) {
    // With 1 and 2 scripted and 4 standing, successive signals return 1, 2, 4, 4.
    uint16_t bits = it->second.front();
    it->second.pop_front();
    return bits;
  }
  auto s = p->standing_.find({tag, code});
  return s == p->standing_.end() ? 0 : s->second;
}

void ProbeType::Destroy(uint8_t* def, ObjData*) { of(def)->calls_.push_back({tagOf(def), 'D', 0, 0, {}}); }
