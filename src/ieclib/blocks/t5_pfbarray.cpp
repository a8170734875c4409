// Array custom functions. Operands: the type code, the array operand, the
// element count (literal words), then the function's own. Numbers are sorted
// in place with std::sort (equal elements may change places); STRING
// records are exchanged in place.
#include "ieclib/blocks/t5_pfbarray.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

#include "iec/t5_tools.h"

#include "ieclib/stdlib/t5_str.h"

namespace t5pfb {
namespace {

// Sorts, searches, counts, fills and finds extremes in arrays whose element type is known only at
// run time. Each function turns the type code into one of these cases, then takes either the
// STRING path, which works on records, or the numeric path, which picks a C++ type through
// WithNumber. Both paths first check that all n elements exist, so an array that is too short is
// left alone rather than handled in part. Commands other than a run are answered without reading
// the operands.
enum class E { U8, I16, U16, I32, U32, Real, I64, U64, LReal, String, None };

E ElemOf(uint16_t t) {
  switch (t) {
    // These three share one case and are therefore ordered as bytes from 0 to 255.
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: return E::U8;
    case T5C_INT: return E::I16;
    case T5C_UINT: return E::U16;
    case T5C_DINT: return E::I32;
    case T5C_TIME: case T5C_UDINT: return E::U32;
    case T5C_REAL: return E::Real;
    case T5C_LINT: return E::I64;
    case T5C_ULINT: return E::U64;
    case T5C_LREAL: return E::LReal;
    case T5C_STRING: return E::String;
    default: return E::None;
  }
}

// Calls f with a zero of the matching C++ type; only its type matters, and callers recover it with
// decltype. STRING and unknown types call nothing.
template <typename F>
void WithNumber(E e, F&& f) {
  switch (e) {
    case E::U8: f(uint8_t{}); break;
    case E::I16: f(int16_t{}); break;
    case E::U16: f(uint16_t{}); break;
    case E::I32: f(int32_t{}); break;
    case E::U32: f(uint32_t{}); break;
    case E::Real: f(float{}); break;
    case E::I64: f(int64_t{}); break;
    case E::U64: f(uint64_t{}); break;
    case E::LReal: f(double{}); break;
    default: break;
  }
}

// Copies bytes instead of dereferencing, because an element may lie at an address not aligned for
// T.
template <typename T>
T Load(const uint8_t* p, uint32_t i) {
  T v;
  std::memcpy(&v, p + sizeof(T) * i, sizeof v);
  return v;
}
template <typename T>
void Store(uint8_t* p, uint32_t i, T v) {
  std::memcpy(p + sizeof(T) * i, &v, sizeof v);
}

// Equality of find and count: bits for 8 to 32 bits, LREAL values for every
// 64-bit type.
template <typename T>
bool Same(T a, T b) {
  // An LREAL 0.0 thus equals -0.0, while for a REAL the same two values differ in their bits.
  if constexpr (sizeof(T) == 8) return std::bit_cast<double>(a) == std::bit_cast<double>(b);
  else return std::memcmp(&a, &b, sizeof a) == 0;
}

// STRING array: the records of its n elements, null when any is missing.
struct StrArray {
  uint8_t* db;
  uint8_t* first = nullptr;  // first record in the complex-type segment
  uint16_t index = 0;        // first STRING index otherwise
  // Bytes from one record to the next; used only together with first.
  uint32_t step = 0;
  uint8_t* at(uint32_t i) const { return first ? first + size_t{step} * i : T5Db_String(db, index + i); }
};

bool Strings(uint8_t* db, uint16_t index, uint32_t n, StrArray* a) {
  a->db = db;
  uint8_t inSegment = 0;
  uint8_t* p = T5Tools_GetStringArray(db, index, &inSegment);
  if (!p || n == 0) return false;
  if (!inSegment) {
    a->index = index;
    // Summed in 64 bits so that a large index and count cannot wrap past the test.
    if (uint64_t{index} + n > T5Db_Alloc(db, T5TB_STRING)) return false;
    for (uint32_t i = 0; i < n; ++i)
      if (!T5Db_String(db, index + i)) return false;
    return true;
  }
  a->first = p;
  // A record is a capacity byte, a length byte, the text and one more byte, so capacity 20 gives a
  // step of 23. The first record's capacity sets the step for the whole array.
  a->step = p[0] + 3u;
  const uint8_t* seg = T5Db_Table(db, T5TB_CTSEG);
  return uint64_t(p - seg) + uint64_t{a->step} * n <= T5Db_TableSize(db, T5TB_CTSEG);
}

// The order of the STRING runtime on records.
int Compare(const uint8_t* a, const uint8_t* b) {
  const uint32_t la = a[1], lb = b[1];
  // Compares the common length first, so "AB" and "ABC" tie on two bytes and the shorter one is
  // then placed first.
  int d = std::memcmp(a + 2, b + 2, std::min(la, lb));
  if (d) return d;
  return la == lb ? 0 : (la < lb ? -1 : 1);
}

void Swap(uint8_t* a, uint8_t* b) {
  // Holds the largest record: 255 bytes of text and 3 around it. The first record must be saved
  // here before the copy overwrites it.
  uint8_t t[258];
  std::memcpy(t, a, a[1] + 3u);
  T5VMStr_CopyPtr(a, b);
  T5VMStr_CopyPtr(b, t);
}

// The numeric array of (t, index, n), null unless all n elements exist.
uint8_t* Numbers(uint8_t* db, uint16_t t, uint16_t index, uint32_t n) {
  uint8_t* p;
  // ArrayAt may cut the count to what is present; any cut gives null here. The test of n also
  // covers a count of 0.
  return n && ArrayAt(db, t, index, n, &p) == n ? p : nullptr;
}

}  // namespace

// t, a, n, ok.
uint32_t ARSORT(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  const uint16_t t = o[0];
  const uint32_t n = o[2];
  const E e = ElemOf(t);
  bool ok = false;
  if (e == E::String) {
    StrArray a;
    // Simple exchange sort: after each pass over j, position i holds the smallest record left.
    // Only a strictly smaller record is exchanged, so equal ones cause no copying.
    if ((ok = Strings(db, o[1], n, &a)))
      for (uint32_t i = 0; i + 1 < n; ++i)
        for (uint32_t j = i + 1; j < n; ++j)
          if (Compare(a.at(j), a.at(i)) < 0) Swap(a.at(i), a.at(j));
  } else if (uint8_t* p = Numbers(db, t, o[1], n)) {
    ok = true;
    WithNumber(e, [&](auto z) {
      using T = decltype(z);
      // A single element is already in order, and ok stays true.
      if (n < 2) return;
      if (reinterpret_cast<uintptr_t>(p) % alignof(T) == 0) {
        T* v = reinterpret_cast<T*>(p);
        if constexpr (std::is_floating_point_v<T>) {
          // Not-a-number has no place in an order: exchange as the plain
          // algorithm does.
          if (std::any_of(v, v + n, [](T x) { return std::isnan(x); })) {
            // std::sort needs a consistent order, which a NaN breaks. Here every comparison with a
            // NaN is false, so it keeps its place while the numbers around it are sorted: 3, NaN,
            // 1 becomes 1, NaN, 3.
            for (uint32_t i = 0; i + 1 < n; ++i)
              for (uint32_t j = i + 1; j < n; ++j)
                if (v[j] < v[i]) std::swap(v[i], v[j]);
            return;
          }
        }
        std::sort(v, v + n);
        return;
      }
      // Unaligned elements cannot be used through a T pointer, so they are exchanged by copying.
      // From 3, 1, 2 the first pass gives 1, 3, 2 and the second 1, 2, 3.
      for (uint32_t i = 0; i + 1 < n; ++i)
        for (uint32_t j = i + 1; j < n; ++j) {
          T a = Load<T>(p, i), b = Load<T>(p, j);
          if (b < a) {
            Store(p, i, b);
            Store(p, j, a);
          }
        }
    });
  }
  SetB(db, o[3], ok);
  return 0;
}

namespace {
// Minimum (less) or maximum of t, a, n into the result.
void Extreme(uint8_t* db, const uint16_t* o, bool max) {
  const uint16_t t = o[0];
  const uint32_t n = o[2];
  const E e = ElemOf(t);
  if (e == E::String) {
    StrArray a;
    uint8_t* out = T5VMStr_Record(db, o[3]);
    if (!out || !Strings(db, o[1], n, &a)) return;
    static const uint8_t kEmpty[3] = {0, 0, 0};
    // The maximum starts from an empty record, which any non-empty text beats; if all elements are
    // empty, the result is empty too.
    const uint8_t* best = max ? kEmpty : a.at(0);
    for (uint32_t i = 0; i < n; ++i) {
      const int d = Compare(a.at(i), best);
      if (max ? d > 0 : d < 0) best = a.at(i);
    }
    // Copied only after the scan, so a result that is itself an element of the array does not
    // disturb the search.
    T5VMStr_CopyPtr(out, best);
    return;
  }
  uint8_t* p = Numbers(db, t, o[1], n);
  uint8_t* out = t5lib::Var(db, t, o[3]);
  // There is no ok operand here: on failure the result keeps its old value.
  if (!p || !out) return;
  WithNumber(e, [&](auto z) {
    using T = decltype(z);
    T best = Load<T>(p, 0);
    for (uint32_t i = 1; i < n; ++i) {
      T v = Load<T>(p, i);
      // Comparisons with a NaN are false, so a NaN in first place remains the result, while a
      // later one is passed over.
      if (max ? v > best : v < best) best = v;
    }
    std::memcpy(out, &best, sizeof best);
  });
}

// Elements equal to the value from `start` on: the first one's index
// (`first`) or their count.
int32_t Scan(uint8_t* db, const uint16_t* o, bool first) {
  const uint16_t t = o[0];
  const uint32_t n = o[2];
  const int32_t start = t5lib::D(db, o[4]);
  const int32_t none = first ? -1 : 0;
  // The negative test must precede the cast. With n = 5 the valid starts are 0 to 4.
  if (start < 0 || static_cast<uint32_t>(start) >= n) return none;
  const E e = ElemOf(t);
  int32_t count = 0;
  if (e == E::String) {
    StrArray a;
    const uint8_t* v = T5VMStr_Record(db, o[3]);
    if (!v || !Strings(db, o[1], n, &a)) return none;
    for (uint32_t i = start; i < n; ++i) {
      const uint8_t* s = a.at(i);
      // Capacity is ignored; only length and text decide.
      if (s[1] == v[1] && std::memcmp(s + 2, v + 2, v[1]) == 0) {
        if (first) return static_cast<int32_t>(i);
        ++count;
      }
    }
    return first ? none : count;
  }
  uint8_t* p = Numbers(db, t, o[1], n);
  const uint8_t* vp = t5lib::Var(db, t, o[3]);
  if (!p || !vp) return none;
  int32_t found = none;
  WithNumber(e, [&](auto z) {
    using T = decltype(z);
    using Bits = std::conditional_t<sizeof(T) == 8, uint64_t,
                                    std::conditional_t<sizeof(T) == 4, uint32_t,
                                                       std::conditional_t<sizeof(T) == 2, uint16_t, uint8_t>>>;
    // Loaded as an unsigned integer of the same width, so REAL values are matched by their bits.
    const Bits v = Load<Bits>(vp, 0);
    for (uint32_t i = start; i < n; ++i) {
      if (!Same(Load<Bits>(p, i), v)) continue;
      if (first) {
        // The position counts from the start of the array, not from start: in 7, 3, 7, 7 with
        // value 7 and start 1, find gives 2 and count gives 2.
        found = static_cast<int32_t>(i);
        return;
      }
      ++count;
    }
  });
  return first ? found : count;
}
}  // namespace

uint32_t ARMIN(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) Extreme(db, o, false);
  return Answer(c);
}
uint32_t ARMAX(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c == kCmdRun) Extreme(db, o, true);
  return Answer(c);
}

// t, a, n, value, ok.
uint32_t ARFILL(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  if (c != kCmdRun) return Answer(c);
  const uint16_t t = o[0];
  const uint32_t n = o[2];
  bool ok = false;
  if (ElemOf(t) == E::String) {
    StrArray a;
    const uint8_t* v = T5VMStr_Record(db, o[3]);
    if (v && Strings(db, o[1], n, &a)) {
      ok = true;
      // Skips the record that is the value itself, which may be an element of the array.
      for (uint32_t i = 0; i < n; ++i)
        if (a.at(i) != v) T5VMStr_CopyPtr(a.at(i), v);
    }
  } else if (ElemOf(t) != E::None) {
    uint8_t* p = Numbers(db, t, o[1], n);
    const uint8_t* v = t5lib::Var(db, t, o[3]);
    t5lib::Storage s;
    if (p && v && t5lib::StorageOf(t, &s)) {
      ok = true;
      // Eight bytes hold the widest numeric type. The private copy keeps memcpy from copying an
      // element onto itself when the value lies in the array.
      uint8_t value[8];
      std::memcpy(value, v, s.size);
      for (uint32_t i = 0; i < n; ++i) std::memcpy(p + size_t{s.size} * i, value, s.size);
    }
  }
  SetB(db, o[4], ok);
  return 0;
}

// t, a, n, value, start, position.
uint32_t ARFIND(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  // Writes -1 when nothing matches, the start is out of range or an operand is missing.
  if (c == kCmdRun) SetD(db, o[5], Scan(db, o, true));
  return Answer(c);
}
// t, a, n, value, start, count.
uint32_t ARCOUNT(uint16_t c, uint8_t* db, uint8_t*, uint8_t*, const uint16_t* o) {
  // The same failures give a count of 0 here, so they look like no match.
  if (c == kCmdRun) SetD(db, o[5], Scan(db, o, false));
  return Answer(c);
}

}  // namespace t5pfb
