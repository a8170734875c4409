// Builder of IEC code images for tests.
#include "support/t5_image.h"

#include <cstring>

#include "support/tables.h"

namespace t5img {

namespace {

// Builds the byte image of an IEC application from an App description, along with the blobs of its
// extension table and the separate binding table. Writer appends little-endian values and returns
// their offsets, so a length or offset not yet known is written as 0 and patched later. Image lays
// out the sections in one pass; the blob builders return functions that it calls once the blob's
// place is known, since offsets in them may count from the image start. StartApp writes a finished
// image to disk and runs it.
class Writer {
 public:
  uint32_t size() const { return static_cast<uint32_t>(b_.size()); }
  uint32_t u8(uint8_t v) { b_.push_back(v); return size() - 1; }
  uint32_t u16(uint16_t v) { uint32_t at = size(); u8(v & 0xFF); u8(v >> 8); return at; }
  uint32_t u32(uint32_t v) { uint32_t at = size(); u16(v & 0xFFFF); u16(v >> 16); return at; }
  // `width` is a minimum that includes the closing zero: "T5RTI" with 16 takes 16 bytes, "1.00"
  // with 4 takes 5. A longer string is kept whole and shifts whatever follows it.
  uint32_t text(const std::string& s, size_t width = 0) {
    uint32_t at = size();
    b_.insert(b_.end(), s.begin(), s.end());
    b_.push_back(0);
    while (size() - at < width) b_.push_back(0);
    return at;
  }
  void align() { while (size() & 3) b_.push_back(0); }
  void put16(uint32_t at, uint16_t v) { b_[at] = v & 0xFF; b_[at + 1] = v >> 8; }
  void put32(uint32_t at, uint32_t v) { put16(at, v & 0xFFFF); put16(at + 2, v >> 16); }
  Body& body() { return b_; }

 private:
  Body b_;
};

}  // namespace

Body Image(const App& a) {
  Writer w;
  // Header of 17 words: word 0 holds the format, word k the offset of section k, so section 16 is
  // at byte 64. A section that is not written keeps offset 0.
  for (int i = 0; i < 17; ++i) w.u32(0);
  w.put32(0, a.format);
  // Aligns before taking the offset, so the word points at data and not at padding. With the
  // default strings section 1 ends at 89 and section 2 starts at 92.
  auto section = [&](int k) { w.align(); w.put32(4u * k, w.size()); };

  section(1);
  uint32_t t = w.text(a.target, 16);
  (void)t;
  w.text(a.version, 4);

  section(2);
  uint32_t app = w.text(a.name, 16);
  w.u32(0);            // +16
  w.u32(0);            // +20
  w.u32(a.cycleTime);  // +24
  w.u32(0);            // +28
  w.u16(a.startMode);  // +32
  w.u16(0);            // +34
  w.u32(a.buildStamp); // +36
  w.u32(a.sfcCrc);     // +40
  (void)app;

  // Tasks: length to the next record (0 on the last), offset to its list.
  if (!a.tasks.empty()) {
    section(5);
    for (size_t i = 0; i < a.tasks.size(); ++i) {
      w.align();
      uint32_t rec = w.size();
      // Both words are patched below. For "Main" with program 1 the name ends at 9, a pad byte
      // puts the list at 10, the closing 0 ends at 14 and alignment makes the record 16 bytes
      // long.
      w.u16(0);
      w.u16(0);
      w.text(a.tasks[i].name);
      if (w.size() & 1) w.u8(0);
      w.put16(rec + 2, static_cast<uint16_t>(w.size() - rec));
      for (uint16_t p : a.tasks[i].programs) w.u16(p);
      w.u16(0);
      w.align();
      if (i + 1 < a.tasks.size()) w.put16(rec, static_cast<uint16_t>(w.size() - rec));
    }
  }

  if (!a.customFunctions.empty()) {
    section(3);
    w.u16(0);
    w.u16(static_cast<uint16_t>(a.customFunctions.size()));
    for (size_t i = 0; i < a.customFunctions.size(); ++i) {
      w.u16(static_cast<uint16_t>(i + 1));
      w.u16(0);
      w.text(a.customFunctions[i], 16);
    }
  }
  if (!a.xv.empty()) {
    section(6);
    for (auto& [type, index] : a.xv) {
      w.u16(type);
      w.u16(index);
    }
    w.u16(0);
    w.u16(0);
  }
  if (!a.classes.empty()) {
    section(4);
    w.u16(0);
    w.u16(static_cast<uint16_t>(a.classes.size()));
    for (const Class& c : a.classes) {
      w.u16(c.number);
      w.u16(c.required ? 1 : 0);
      w.text(c.name.substr(0, 15), 16);
    }
  }
  // A copy, since it may be filled in here: without described instances it gets lastInstance
  // entries of class 1. The check for instance names further down reads the same list.
  std::vector<Instance> instances = a.instances;
  if (instances.empty())
    for (uint16_t i = 1; i <= a.lastInstance; ++i) instances.push_back({1});
  if (!instances.empty()) {
    section(7);
    uint16_t last = a.lastInstance > instances.size() ? a.lastInstance : static_cast<uint16_t>(instances.size());
    uint32_t s7 = w.u16(last);
    for (int i = 0; i < 7; ++i) w.u16(0);
    w.put32(s7 + 12, a.wishedInstanceData);
    for (const Instance& in : instances) {
      w.u16(in.first);
      w.u16(in.cls);
      w.u32(in.value);
    }
    w.u32(0);
    w.u32(0);
  }
  if (a.word15) {
    section(15);
    w.u32(a.word15);
  }

  section(8);
  uint32_t sz = w.size();
  for (int i = 0; i < 48; ++i) w.u16(0);
  for (int area = 0; area < 6; ++area) {
    // The counts include index 0, so the record stores the highest index: 8 entries become 7. A
    // count of 0 would wrap to 0xFFFF, so an area needs at least 1.
    w.put16(sz + 12 * area, static_cast<uint16_t>(a.alloc[area] - 1));
    w.put16(sz + 12 * area + 2, static_cast<uint16_t>(a.init[area] - 1));
    w.put16(sz + 12 * area + 4, static_cast<uint16_t>(a.decl[area] - 1));
  }
  w.put16(sz + 12 * ATIME + 10, a.activeTimers);
  w.put16(sz + 72, a.steps);
  w.put16(sz + 84, a.transitions);
  w.put32(sz + 92, a.stringData);
  uint16_t xvAlloc = a.xvAlloc ? a.xvAlloc : static_cast<uint16_t>(a.xv.size());
  if (xvAlloc) w.put16(sz + 80, static_cast<uint16_t>(xvAlloc - 1));

  section(9);
  uint32_t init = w.size();
  // The offsets among these eleven words are patched as the lists are written. The numeric and
  // TIME lists carry no count and end in a zero record of their own size, so an entry needs a
  // non-zero index to differ from the end.
  for (int i = 0; i < 11; ++i) w.u32(0);
  w.align();
  w.put32(init + 0, w.size());
  for (auto& [i, v] : a.init8) { w.u16(i); w.u8(v); w.u8(0); }
  w.u16(0); w.u16(0);
  w.put32(init + 4, w.size());
  for (auto& [i, v] : a.init16) { w.u16(i); w.u16(v); }
  w.u16(0); w.u16(0);
  w.put32(init + 8, w.size());
  for (auto& [i, v] : a.init32) { w.u16(i); w.u16(0); w.u32(v); }
  w.u16(0); w.u16(0); w.u32(0);
  w.put32(init + 12, w.size());
  for (auto& [i, v] : a.init64) {
    w.u16(i); w.u16(0); w.u32(static_cast<uint32_t>(v)); w.u32(static_cast<uint32_t>(v >> 32));
  }
  w.u16(0); w.u16(0); w.u32(0); w.u32(0);
  w.put32(init + 16, w.size());
  for (auto& [i, v] : a.initTime) { w.u16(i); w.u16(0); w.u32(v); }
  w.u16(0); w.u16(0); w.u32(0);
  w.put32(init + 20, w.size());
  for (auto& [i, s] : a.initStr) {
    w.u16(i);
    w.u8(static_cast<uint8_t>(s.size()));
    for (char ch : s) w.u8(static_cast<uint8_t>(ch));
    if (w.size() & 1) w.u8(0);
  }
  w.u16(0);
  w.put32(init + 24, w.size());
  for (uint8_t m : a.strMax) w.u8(m);
  w.u8(0);
  if (!a.varTypes.empty()) {
    w.put32(init + 28, w.size());
    for (uint8_t f : a.varTypes) w.u8(f);
  }
  if (a.hasRetain) {
    w.align();
    uint32_t r = w.size();
    w.put32(init + 36, r);
    for (int i = 0; i < 100; ++i) w.u8(0);
    // Section fields: 8-bit, 32-bit, TIME, STRING, 16-bit, 64-bit.
    const int order[6] = {A8, A32, ATIME, ASTRING, A16, A64};
    // The order here differs from the Area values, hence the translation: A16 has value 1 but is
    // written fifth, its count at byte 80 and its first index at 82.
    for (int k = 0; k < 6; ++k) {
      w.put16(r + 64 + 4 * k, a.retain.count[order[k]]);
      w.put16(r + 66 + 4 * k, a.retain.first[order[k]]);
    }
    w.put32(r + 88, a.retain.crc);
    w.put32(r + 92, a.retain.ctLength);
    w.put32(r + 96, a.retain.ctOffset);
  }

  // Program information and list; the code of each program follows.
  w.align();
  w.put32(4 * 12, w.size());
  w.u16(static_cast<uint16_t>(a.programs.size()));
  w.u16(a.callStack);
  w.align();
  std::vector<uint32_t> codeAt;
  for (const Program& p : a.programs) {
    codeAt.push_back(w.size());
    for (uint16_t word : p.code) w.u16(word);
    w.align();
  }
  w.put32(4 * 14, w.size());
  for (size_t i = 0; i < a.programs.size(); ++i) {
    w.u32(codeAt[i]);
    w.u32(a.programs[i].word2);
    w.u16(a.programs[i].kind);
    w.u16(0);
  }
  w.u32(0); w.u32(0); w.u32(0);

  // Extension table.
  uint32_t n = a.extCount;
  if (a.heap && n < 18) n = 18;
  bool ct = a.ctSegSize || !a.ctDefs.empty();
  if (ct && n < 10) n = 10;
  if (a.password && n < 1) n = 1;
  if (a.asi && n < 3) n = 3;
  if (a.mbConfig && n < 2) n = 2;
  if (a.busDrivers && n < 5) n = 5;
  if (a.canDef && n < 15) n = 15;
  if ((a.strTables || a.signals) && n < 16) n = 16;
  if ((a.recipes || a.varLists) && n < 13) n = 13;
  if ((a.staticEvents || a.eaxCnx || a.eaxVar) && n < 6) n = 6;
  if (a.eaVersions && n < 24) n = 24;
  bool names = false;
  for (const Instance& in : instances) names |= !in.name.empty();
  if (names && n < 22) n = 22;
  if (a.hasRetain && a.retain.ctLength && n < 11) n = 11;
  if (n) {
    section(10);
    uint32_t ext = w.u32(n);
    // Entries past N may still be read (their thresholds lie below their
    // numbers): room for all of them.
    for (uint32_t i = 0; i < (n > 24 ? n : 24); ++i) w.u32(0);
    if (a.heap) w.put32(ext + 4 * 18, static_cast<uint32_t>(a.heap));
    if (a.password) w.put32(ext + 4 * 1, a.password);
    // Tells the builder its offset in the image. The builder's own Writer starts at 0, and because
    // `at` is a multiple of 4, alignment inside the blob also holds in the image. Without a
    // builder the entry stays 0.
    auto blob = [&](int entry, const std::function<Body(uint32_t)>& make) {
      if (!make) return;
      w.align();
      uint32_t at = w.size();
      Body b = make(at);
      w.put32(ext + 4 * static_cast<uint32_t>(entry), at);
      for (uint8_t x : b) w.u8(x);
    };
    blob(3, a.asi);
    blob(2, a.mbConfig);
    if (names) {
      w.put32(ext + 4 * 22, w.size());
      for (const Instance& in : instances) w.text(in.name);
    }
    blob(7, a.busDrivers);
    blob(17, a.canDef);
    blob(15, a.strTables);
    blob(16, a.signals);
    blob(13, a.recipes);
    blob(14, a.varLists);
    blob(4, a.staticEvents);
    blob(5, a.eaxCnx);
    blob(6, a.eaxVar);
    blob(24, a.eaVersions);
    if (ct) {
      w.align();
      w.put32(ext + 4 * 9, w.size());
      w.u32(a.ctSegSize);
      w.u32(a.ctSegSize);
      for (auto& [off, bytes] : a.ctInit) {
        w.u8(static_cast<uint8_t>(bytes.size()));
        w.u32(off);
        for (uint8_t x : bytes) w.u8(x);
      }
      w.u8(0);
      w.align();
      w.put32(ext + 4 * 10, w.size());
      for (uint8_t x : a.ctDefs) w.u8(x);
    }
  }

  // Variable map.
  if (!a.map.empty()) {
    section(16);
    uint32_t m = w.size();
    w.u16(16);
    w.u16(static_cast<uint16_t>(a.map.size()));
    w.u16(static_cast<uint16_t>(a.map.size()));
    w.u16(a.mapVsi ? 0x200 : 0);
    w.u32(a.mapStamp);
    w.u16(0);
    w.u16(0x8000);
    (void)m;
    for (size_t i = 0; i < a.map.size(); ++i) {
      const MapVar& v = a.map[i];
      uint32_t d = w.size();
      uint16_t flags = v.extraFlags;
      if (!v.symbol.empty()) flags |= 0x01;
      if (v.tag) flags |= 0x02;
      if (v.complex) flags |= 0x100;
      w.u16(0);
      w.u16(v.type);
      w.u16(v.index);
      w.u16(v.dim);
      w.u16(v.maxLen);
      w.u16(0);
      w.u16(v.tag);
      w.u16(flags);
      w.text(v.symbol);
      if (!v.profile.empty()) flags |= 0x08;
      if (!v.props.empty()) flags |= 0x04;
      w.put16(d + 14, flags);
      if (v.complex || !v.profile.empty() || !v.props.empty()) {
        w.align();
        // Offset of the optional part: complex offsets, 16-byte profile, properties, in that
        // order. With symbol "abc" and a definition that starts on a multiple of 4 it is 16 + 4 =
        // 20.
        w.put16(d + 10, static_cast<uint16_t>(w.size() - d));
      }
      if (v.complex) {
        w.u32(v.ctData);
        w.u32(v.ctType);
      }
      if (!v.profile.empty()) {
        std::string name = v.profile.substr(0, 16);
        name.resize(16, '\0');
        for (char ch : name) w.u8(static_cast<uint8_t>(ch));
      }
      for (uint8_t b : v.props) w.u8(b);
      // Properties run to the definition's end, so padding would be taken for property bytes.
      // After them the next definition may therefore start at an odd offset.
      if (v.props.empty()) w.align();
      if (i + 1 < a.map.size()) w.put16(d, static_cast<uint16_t>(w.size() - d));
    }
  }
  w.align();
  return w.body();
}

std::function<Body(uint32_t)> StaticEvents(const std::vector<StaticEvent>& events) {
  return [events](uint32_t) {
    Writer w;
    for (const StaticEvent& e : events) {
      w.u8(e.type);
      w.u8(e.segOffset ? 0x80 : 0);
      w.u16(e.index);
      w.u16(e.number);
      // One count serves both bands, so `up` and `down` must have the same length.
      w.u16(static_cast<uint16_t>(e.up.size()));
      for (uint8_t x : e.up) w.u8(x);
      for (uint8_t x : e.down) w.u8(x);
      if (e.segOffset) w.u32(*e.segOffset);
    }
    w.u8(0);
    return w.body();
  };
}

void EaxTables(App& a, const std::vector<EaxCnx>& cnx) {
  a.eaxCnx = [cnx](uint32_t) {
    Writer w;
    uint16_t first = 0;
    for (const EaxCnx& c : cnx) {
      uint32_t at = w.size();
      w.u16(0);
      w.u16(c.port);
      w.u16(c.flags);
      // Running position in the variable table: connections with 2 and 3 variables get 0 and 2.
      // The second function must walk the connections in the same order, because its records do
      // not name their connection.
      w.u16(first);
      w.u16(static_cast<uint16_t>(c.vars.size()));
      w.text(c.address);
      w.align();
      w.put16(at, static_cast<uint16_t>(w.size() - at));
      first = static_cast<uint16_t>(first + c.vars.size());
    }
    w.u16(0);
    return w.body();
  };
  a.eaxVar = [cnx](uint32_t) {
    Writer w;
    for (const EaxCnx& c : cnx)
      for (const EaxVar& v : c.vars) {
        w.u8(v.type);
        w.u8(static_cast<uint8_t>(v.mode | (v.segOffset ? 0x80 : 0)));
        w.u16(v.index);
        w.u16(v.number);
        if (v.segOffset) w.u32(*v.segOffset);
      }
    w.u8(0);
    return w.body();
  };
}

std::function<Body(uint32_t)> CanDefinition(const CanDef& d) {
  return [d](uint32_t at) {
    Writer w;
    // Bytes 0 to 11 take 16-bit values and the last five words take offsets. These add `at`, as
    // w.size() counts from the start of the blob.
    for (int i = 0; i < 8; ++i) w.u32(0);
    w.put16(0, 2);
    w.put16(2, static_cast<uint16_t>(d.ports.size()));
    w.put16(4, static_cast<uint16_t>(d.rcv.size()));
    w.put16(6, static_cast<uint16_t>(d.snd.size()));
    w.put16(8, static_cast<uint16_t>(d.maps.size()));
    w.put16(10, d.appSlots);
    w.put32(12, at + w.size());
    for (const CanPort& p : d.ports) {
      uint32_t r = w.size();
      for (int i = 0; i < 80; ++i) w.u8(0);
      w.put16(r + 4, p.mode);
      w.put16(r + 6, p.options);
      for (size_t i = 0; i < p.name.size() && i < 63; ++i) w.body()[r + 16 + i] = static_cast<uint8_t>(p.name[i]);
    }
    auto messages = [&](const std::vector<CanMsg>& list) {
      for (const CanMsg& m : list) {
        w.u32(m.id);
        w.u32(m.period);
        w.u32(m.maxInterval);
        w.u16(m.port);
        w.u8(m.length);
        w.u8(static_cast<uint8_t>(m.flags | (m.init.empty() ? 0 : 0x80)));
        if (!m.init.empty())
          for (int i = 0; i < 8; ++i) w.u8(i < static_cast<int>(m.init.size()) ? m.init[i] : 0);
      }
    };
    w.put32(16, at + w.size());
    messages(d.rcv);
    w.put32(20, at + w.size());
    messages(d.snd);
    w.align();
    w.put32(24, at + w.size());
    for (const CanMap& m : d.maps) {
      w.u16(m.msg);
      w.u8(m.pos);
      w.u8(m.kind);
      w.u8(m.mask);
      w.u8(m.length);
      w.u8(m.canType);
      w.u8(m.swap);
      w.u8(m.send);
      w.u8(m.varType);
      w.u8(static_cast<uint8_t>(m.varIndex));
      w.u8(static_cast<uint8_t>(m.varIndex >> 8));
      w.u32(m.segOffset);
    }
    w.put32(28, at + w.size());
    // The pairs follow the order of the maps, as nothing else links them. Floats are stored by
    // their bits: a gain of 1.0 becomes 0x3F800000.
    for (const CanMap& m : d.maps) {
      uint32_t g, o;
      std::memcpy(&g, &m.gain, 4);
      std::memcpy(&o, &m.offset, 4);
      w.u32(g);
      w.u32(o);
    }
    return w.body();
  };
}

namespace {
// Directory of extension entries 15 and 16: 16-bit, 16-bit count, then the
// offset (from the image start) of each item, the items after it.
std::function<Body(uint32_t)> Directory(std::vector<Body> items) {
  return [items](uint32_t at) {
    Writer w;
    w.u16(0);
    w.u16(static_cast<uint16_t>(items.size()));
    std::vector<uint32_t> slots;
    for (size_t i = 0; i < items.size(); ++i) slots.push_back(w.u32(0));
    // Items are copied unchanged, so offsets inside an item count from the item, while the
    // directory's own count from the image. With two items the first starts at `at` + 12.
    for (size_t i = 0; i < items.size(); ++i) {
      w.align();
      w.put32(slots[i], at + w.size());
      for (uint8_t b : items[i]) w.u8(b);
    }
    return w.body();
  };
}
}  // namespace

std::function<Body(uint32_t)> StringTables(const std::vector<StrTable>& tables) {
  std::vector<Body> items;
  for (const StrTable& t : tables) {
    Writer w;
    uint32_t n = static_cast<uint32_t>(t.texts.size());
    w.u32(t.first);
    w.u32(t.first + n - 1);
    std::vector<uint32_t> slots;
    for (uint32_t i = 0; i < n; ++i) slots.push_back(w.u32(0));
    for (uint32_t i = 0; i < n; ++i) {
      if (!t.texts[i]) continue;
      w.put32(slots[i], w.size());
      w.u8(static_cast<uint8_t>(t.texts[i]->size()));
      for (char c : *t.texts[i]) w.u8(static_cast<uint8_t>(c));
    }
    items.push_back(w.body());
  }
  return Directory(items);
}

std::function<Body(uint32_t)> Signals(const std::vector<std::vector<std::pair<uint32_t, float>>>& signals) {
  std::vector<Body> items;
  for (const auto& points : signals) {
    Writer w;
    w.u32(static_cast<uint32_t>(points.size()));
    for (auto [t, v] : points) {
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      w.u32(t);
      w.u32(bits);
    }
    items.push_back(w.body());
  }
  return Directory(items);
}

std::function<Body(uint32_t)> BusDriverList(const std::vector<BusDriver>& drivers) {
  return [drivers](uint32_t at) {
    Writer w;
    std::vector<uint32_t> slots;
    for (const BusDriver& d : drivers) {
      slots.push_back(w.u32(0));
      w.text(d.name);
      w.align();
    }
    w.u32(0);
    for (size_t k = 0; k < drivers.size(); ++k) {
      w.align();
      w.put32(slots[k], at + w.size());
      for (const DrvRecord& r : drivers[k].records) {
        uint32_t rec = w.u16(0);
        w.u16(r.level);
        // Levels 1 and 4 carry extra fields, so their properties start at 16 instead of 8. The
        // stored length includes the final padding: level 4 with 5 property bytes needs 21 and
        // stores 24.
        uint32_t propsAt = r.level == 1 || r.level == 4 ? 16 : 8;
        if (r.level == 1) w.u16(r.nodeId);
        if (r.level == 4) {
          w.u16(r.type);
          w.u16(r.index);
          w.u32(r.segOffset);
        }
        while (w.size() - rec < propsAt) w.u8(0);
        for (uint8_t b : r.props) w.u8(b);
        while ((w.size() - rec) & 3) w.u8(0);
        w.put16(rec, static_cast<uint16_t>(w.size() - rec));
      }
      w.u16(0);
      w.u16(0);
    }
    return w.body();
  };
}

// Bits 30 and 31 are set in each address, bit 29 marks a complex type, bits 26 to 28 hold the
// area, and the index must stay below 1 << 26. Area 2 with index 3 gives 0xC8000003.
uint32_t VarLoc(uint32_t area, uint32_t index, bool complex) {
  return 0xC0000000u | (complex ? 1u << 29 : 0) | area << 26 | index;
}

// The five ranges fill the 6,464 slots without gaps, starting at 0, 1024, 1280, 1344 and 5440.
// Where the formula divides by 16, sixteen neighbouring addresses share a slot. The last one takes
// what is left over and expects 16384 to 32767: 16384 gives 87040 / 16 = 5440.
uint32_t SlotOf(uint32_t c) {
  if (c >= 1024 && c < 2048) return c - 1024;
  if (c >= 2048 && c < 6144) return (c + 14336) / 16;
  if (c >= 0x10030000u && c < 0x10030400u) return 1280 + (c - 0x10030000u) / 16;
  if (c >= 8192 && c < 12288) return c - 6848;
  return (c + 70656) / 16;
}

// Unlisted slots stay 0, which differs from an address because VarLoc sets the top two bits. Keys
// must be below 6464.
Body Bindings(const std::map<uint32_t, uint32_t>& slots) {
  Body b(6464 * 4, 0);
  for (auto& [slot, loc] : slots)
    for (int k = 0; k < 4; ++k) b[4 * slot + k] = static_cast<uint8_t>(loc >> (8 * k));
  return b;
}

Body AppBlock(const Body& code, const Body& bindings) { return tables::IecBody(code, bindings); }

}  // namespace t5img

#include "iec/corvane.h"
#include "iec/t5_db.h"
#include "platform/platform.h"

namespace t5img {

// The start works from the file and is not handed `code`, so the write comes first. If it fails,
// the result is -1 and the previous application is already stopped.
int StartApp(const Body& code) {
  StopApp();
  PLAT_Mkdir("/mnt", 0755);
  PLAT_Mkdir("/mnt/cfg", 0755);
  if (!PLAT_WriteFileAtomic("/mnt/cfg/t5.cod", code.data(), code.size(), 0600)) return -1;
  T5MM_Open(&mmData, T5FILE_PATH);
  // As the runtime's start-up: the user block library when the root has one.
  T5VM_OpenDynaLinks();
  return _Start(T5StartInfo{1, 0, "t5"});
}

void StopApp() {
  Corvane_Reset();
}

}  // namespace t5img
