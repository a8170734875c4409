// A probe screen-object type for object-manager tests: it takes the row of a
// type id in the type table for as long as it lives, records every call and
// answers Signal with scripted result bits. Probe definitions carry a tag
// (16-bit word at offset 18) that names them in the record.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hmi/objects/objdef.h"

class ProbeType {
 public:
  struct Call {
    uint16_t tag;
    char op;        // 'C' create, 'P' paint, 'S' signal, 'D' destroy
    int code;       // signal code or paint parts
    uint32_t arg;
    GdiRect clip;   // the context's clip (inclusive) at a paint
  };
  explicit ProbeType(int typeId = 23, uint32_t recordSize = 0);
  ~ProbeType();
  ProbeType(const ProbeType&) = delete;
  ProbeType& operator=(const ProbeType&) = delete;

  // Answers for (tag, code): scripted answers are used up first, then the
  // standing answer (0 when none).
  void answer(uint16_t tag, int code, uint16_t bits) { scripted_[{tag, code}].push_back(bits); }
  void standing(uint16_t tag, int code, uint16_t bits) { standing_[{tag, code}] = bits; }
  // State bits Create gives the object (default: visible).
  void createState(uint16_t tag, uint16_t state) { state_[tag] = state; }
  // Bytes Create reports as used (default: the record size).
  void createSize(uint16_t tag, uint32_t bytes) { size_[tag] = bytes; }
  // Something to do inside a Signal of (tag, code).
  void onSignal(uint16_t tag, int code, void (*action)(ObjData*)) { actions_[{tag, code}] = action; }

  const std::vector<Call>& calls() const { return calls_; }
  void clear() { calls_.clear(); }
  // "tag:op:code" of the recorded calls, optionally only one operation.
  std::vector<std::string> trace(char op = 0) const;
  // The record of the object with the tag last created.
  ObjData* record(uint16_t tag) const;

  // The probe that took a type id (the last one made, for `current`).
  static ProbeType* current;
  static ProbeType* of(const uint8_t* def);
  int typeId() const { return typeId_; }

 private:
  static uint32_t Create(uint8_t* def, ObjData* rec);
  static void Paint(uint8_t* def, ObjData* rec, int parts);
  static uint16_t Signal(uint8_t* def, ObjData* rec, int code, uint32_t arg);
  static void Destroy(uint8_t* def, ObjData* rec);

  int typeId_;
  uint32_t recordSize_;
  ObjTypeDef saved_;
  ProbeType* previous_;
  std::vector<Call> calls_;
  std::map<std::pair<uint16_t, int>, std::deque<uint16_t>> scripted_;
  std::map<std::pair<uint16_t, int>, uint16_t> standing_;
  std::map<std::pair<uint16_t, int>, void (*)(ObjData*)> actions_;
  std::map<uint16_t, uint16_t> state_;
  std::map<uint16_t, uint32_t> size_;
  std::map<uint16_t, ObjData*> records_;
};
