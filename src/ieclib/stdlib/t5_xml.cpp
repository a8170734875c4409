// XML document trees in the application heap. Parsing, freeing and writing
// never recurse per level of the tree except the parser, which stops at
// T5XML_MAXDEPTH levels; every block access locks the block for the time of
// the access so that the heap may compact between operations.
#include "ieclib/stdlib/t5_xml.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/base/bytes.h"
#include "iec/t5_db.h"
#include "iec/t5_heap.h"
#include "iec/target/t5_file.h"
#include "ieclib/stdlib/t5_str.h"
#include "ieclib/stdlib/t5_txb.h"

namespace {

// Node and attribute fields.
constexpr uint32_t kMagic = 0, kName = 4, kContents = 8, kChild = 12, kParent = 16, kNext = 20, kAttrs = 24,
                   kNodeSize = 28;
constexpr uint32_t kAttrNext = 0, kAttrName = 4, kAttrValue = 8, kAttrSize = 12;

uint8_t* St(uint8_t* db) { return T5Db_Table(db, T5TB_STATUS); }
void SetError(uint8_t* db, uint32_t e) { UTIL_PutDword(St(db) + T5ST_XMLERROR, e); }
void AddNodes(uint8_t* db, int64_t d) {
  int64_t n = int64_t{UTIL_GetDword(St(db) + T5ST_XMLCOUNT)} + d;
  UTIL_PutDword(St(db) + T5ST_XMLCOUNT, n < 0 ? 0 : static_cast<uint32_t>(n));
}

// Field of a heap block (locked for the access); 0 when the block is gone
// or too small to hold it (a link of a stale node may name any block).
uint32_t Get(T5Heap* heap, uint32_t h, uint32_t off) {
  uint8_t* p = h && off + 4 <= T5Heap_BlockSize(heap, h) ? T5Heap_Lock(heap, h) : nullptr;
  if (!p) return 0;
  uint32_t v = UTIL_GetDword(p + off);
  T5Heap_Unlock(heap, h);
  return v;
}
void Set(T5Heap* heap, uint32_t h, uint32_t off, uint32_t v) {
  if (uint8_t* p = h && off + 4 <= T5Heap_BlockSize(heap, h) ? T5Heap_Lock(heap, h) : nullptr) {
    UTIL_PutDword(p + off, v);
    T5Heap_Unlock(heap, h);
  }
}

// A block of the heap. Freed blocks hold their room until compaction
// returns it, a few blocks an operation and a cycle; when they are what
// stands in the way, they are all returned at once: a document parsed and
// freed every cycle would otherwise leave the heap full for good.
uint32_t Alloc(T5Heap* heap, uint32_t size) { return T5Heap_AllocCompacting(heap, std::max(size, T5TXB_MINBLOCK)); }

struct Node {
  uint32_t name = 0, contents = 0, child = 0, parent = 0, next = 0, attrs = 0;
};

// The node h, false when h is no node.
bool ReadNode(T5Heap* heap, uint32_t h, Node* n) {
  uint8_t* p = h ? T5Heap_Lock(heap, h) : nullptr;
  if (!p) return false;
  // A freed handle may now name a smaller block that starts with the magic.
  bool ok = UTIL_GetDword(p + kMagic) == T5XML_MAGIC && T5Heap_BlockSize(heap, h) >= kNodeSize;
  if (ok) {
    n->name = UTIL_GetDword(p + kName);
    n->contents = UTIL_GetDword(p + kContents);
    n->child = UTIL_GetDword(p + kChild);
    n->parent = UTIL_GetDword(p + kParent);
    n->next = UTIL_GetDword(p + kNext);
    n->attrs = UTIL_GetDword(p + kAttrs);
  }
  T5Heap_Unlock(heap, h);
  return ok;
}

// Heap strings: 32-bit capacity, then the NUL-terminated characters. The
// capacity is taken only as far as the block holds (a stale node's handles
// may name any block).
struct StrRef {
  T5Heap* heap;
  uint32_t h;
  uint8_t* p;
  uint32_t room = 0;
  StrRef(T5Heap* hp, uint32_t handle) : heap(hp), h(handle), p(handle ? T5Heap_Lock(hp, handle) : nullptr) {
    const uint32_t size = p ? T5Heap_BlockSize(hp, handle) : 0;
    if (size < 5) {
      if (p) T5Heap_Unlock(heap, h);
      p = nullptr;
    } else {
      room = size - 4;
    }
  }
  ~StrRef() {
    if (p) T5Heap_Unlock(heap, h);
  }
  StrRef(const StrRef&) = delete;
  StrRef& operator=(const StrRef&) = delete;
  uint32_t cap() const { return p ? std::min(UTIL_GetDword(p), room) : 0; }
  const char* text() const { return p ? reinterpret_cast<const char*>(p + 4) : ""; }
  char* chars() { return reinterpret_cast<char*>(p + 4); }
  uint32_t length() const { return p ? static_cast<uint32_t>(strnlen(text(), cap())) : 0; }
};

uint32_t NewStr(T5Heap* heap, const char* text, uint32_t len, uint32_t cap = 0) {
  cap = std::max(cap, len + 1);
  uint32_t h = Alloc(heap, 4 + cap);
  StrRef s(heap, h);
  if (!s.p) {
    if (h) T5Heap_Free(heap, h);
    return 0;
  }
  UTIL_PutDword(s.p, cap);
  if (len) std::memcpy(s.chars(), text, len);
  s.chars()[len] = 0;
  return h;
}

// *sh := the text; the block is reused when the text fits. False when the
// heap has no room (the old text stays).
bool ReplaceStr(T5Heap* heap, uint32_t* sh, const char* text, uint32_t len) {
  {
    StrRef s(heap, *sh);
    if (s.p && len < s.cap()) {
      std::memmove(s.chars(), text, len);
      s.chars()[len] = 0;
      return true;
    }
  }
  uint32_t nh = NewStr(heap, text, len);
  if (!nh) return false;
  if (*sh) T5Heap_Free(heap, *sh);
  *sh = nh;
  return true;
}

// *sh := its text followed by `text`; a new block leaves room to grow.
bool AppendStr(T5Heap* heap, uint32_t* sh, const char* text, uint32_t len) {
  uint32_t cur, cap;
  {
    StrRef s(heap, *sh);
    cur = s.length();
    cap = s.cap();
    if (s.p && cur + len < cap) {
      std::memcpy(s.chars() + cur, text, len);
      s.chars()[cur + len] = 0;
      return true;
    }
  }
  uint32_t nh = NewStr(heap, "", 0, std::max(cur + len + 1, 2 * cap));
  if (!nh) return false;
  {
    StrRef d(heap, nh), s(heap, *sh);
    if (cur) std::memcpy(d.chars(), s.text(), cur);
    std::memcpy(d.chars() + cur, text, len);
    d.chars()[cur + len] = 0;
  }
  if (*sh) T5Heap_Free(heap, *sh);
  *sh = nh;
  return true;
}

uint32_t CopyStr(T5Heap* heap, uint32_t sh, char* buffer, uint32_t size) {
  if (size == 0) return 0;
  StrRef s(heap, sh);
  uint32_t n = std::min(s.length(), size - 1);
  if (n) std::memcpy(buffer, s.text(), n);
  buffer[n] = 0;
  return n;
}

bool NameIs(T5Heap* heap, uint32_t sh, const char* name) {
  StrRef s(heap, sh);
  return s.p && T5VMStr_ICmp(s.text(), name) == 0;
}

// Frees one node's own blocks (not its children).
void FreeOne(T5Heap* heap, uint32_t h, const Node& n) {
  for (uint32_t a = n.attrs; a;) {
    uint32_t next = Get(heap, a, kAttrNext);
    T5Heap_Free(heap, Get(heap, a, kAttrName));
    T5Heap_Free(heap, Get(heap, a, kAttrValue));
    T5Heap_Free(heap, a);
    a = next;
  }
  if (n.name) T5Heap_Free(heap, n.name);
  if (n.contents) T5Heap_Free(heap, n.contents);
  Set(heap, h, kMagic, 0);
  T5Heap_Free(heap, h);
}

// Frees the subtree of `root` (already unlinked) without recursion: children
// are taken off their parent's list on the way down. The number of nodes.
uint32_t FreeTree(T5Heap* heap, uint32_t root) {
  uint32_t freed = 0, cur = root;
  Node n;
  while (cur && ReadNode(heap, cur, &n)) {
    if (n.child) {
      Set(heap, cur, kChild, Get(heap, n.child, kNext));
      cur = n.child;
      continue;
    }
    FreeOne(heap, cur, n);
    ++freed;
    if (cur == root) break;
    cur = n.parent;
  }
  return freed;
}

// A new node named `name` under `parent` (0: a root), linked after
// `after` (0: at the end of the parent's children); 0 when the heap is full.
uint32_t NewNode(uint8_t* db, T5Heap* heap, const char* name, uint32_t len, uint32_t parent, uint32_t after) {
  uint32_t h = Alloc(heap, kNodeSize);
  uint32_t nm = h ? NewStr(heap, name, len) : 0;
  uint8_t* p = nm ? T5Heap_Lock(heap, h) : nullptr;
  if (!p) {
    if (nm) T5Heap_Free(heap, nm);
    if (h) T5Heap_Free(heap, h);
    return 0;
  }
  std::memset(p, 0, kNodeSize);
  UTIL_PutDword(p + kMagic, T5XML_MAGIC);
  UTIL_PutDword(p + kName, nm);
  UTIL_PutDword(p + kParent, parent);
  T5Heap_Unlock(heap, h);
  if (parent) {
    if (!after) {
      for (uint32_t c = Get(heap, parent, kChild); c; c = Get(heap, c, kNext)) after = c;
    }
    if (after) Set(heap, after, kNext, h);
    else Set(heap, parent, kChild, h);
  }
  AddNodes(db, 1);
  return h;
}

// Appends an attribute after `last` (0: walks to the end of the list).
uint32_t NewAttr(T5Heap* heap, uint32_t node, uint32_t last, const char* name, uint32_t nlen, const char* value,
                 uint32_t vlen) {
  uint32_t a = Alloc(heap, kAttrSize);
  uint32_t nm = a ? NewStr(heap, name, nlen) : 0;
  uint32_t v = nm ? NewStr(heap, value, vlen) : 0;
  if (!v) {
    if (nm) T5Heap_Free(heap, nm);
    if (a) T5Heap_Free(heap, a);
    return 0;
  }
  Set(heap, a, kAttrNext, 0);
  Set(heap, a, kAttrName, nm);
  Set(heap, a, kAttrValue, v);
  if (!last)
    for (uint32_t x = Get(heap, node, kAttrs); x; x = Get(heap, x, kAttrNext)) last = x;
  if (last) Set(heap, last, kAttrNext, a);
  else Set(heap, node, kAttrs, a);
  return a;
}

uint32_t FindAttr(T5Heap* heap, const Node& n, const char* name) {
  for (uint32_t a = n.attrs; a; a = Get(heap, a, kAttrNext))
    if (NameIs(heap, Get(heap, a, kAttrName), name)) return a;
  return 0;
}

// Heap of db compacted by `passes`, null when the application has none.
T5Heap* Heap(uint8_t* db, uint32_t passes = 4) {
  T5Heap* heap = db ? T5Db_Heap(db) : nullptr;
  if (heap) T5Heap_Compact(heap, passes);
  return heap;
}

// The node h of db, error 4 when it is none.
bool Open(uint8_t* db, T5Heap* heap, uint32_t h, Node* n) {
  if (ReadNode(heap, h, n)) return true;
  SetError(db, T5XML_BADNODE);
  return false;
}

// ---- Parser ----

struct Source {
  const char* p = nullptr;
  const char* end = nullptr;
  T5FileHandle f = nullptr;
  char buf[4096];
  int get() {
    if (p == end && !refill()) return 0;
    return static_cast<unsigned char>(*p++);
  }
  int peek() {
    if (p == end && !refill()) return 0;
    return static_cast<unsigned char>(*p);
  }
  bool refill() {
    if (!f) return false;
    uint32_t n = T5File_Fread(f, 1, sizeof buf, buf);
    p = buf;
    end = buf + n;
    return n != 0;
  }
};

bool Blank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool NameEnd(int c) {
  return c == 0 || Blank(c) || c == '<' || c == '>' || c == '"' || c == '\'' || c == '/' || c == '=';
}

struct Parser {
  uint8_t* db;
  T5Heap* heap;
  Source& in;
  uint32_t error = T5XML_OK;
  char tok[T5XML_MAXTOKEN + 1];
  char attr[T5XML_MAXTOKEN + 1];  // the attribute name while its value is read
  uint32_t len = 0;

  bool fail(uint32_t e) {
    if (error == T5XML_OK) error = e;
    return false;
  }
  void skipBlanks() {
    while (Blank(in.peek())) in.get();
  }
  // Skips a section "<?...>" or "<!...>" (after its '<'); false at the end.
  bool skipSection() {
    for (int c; (c = in.get()) != 0;)
      if (c == '>') return true;
    return false;
  }
  // An entity reference after its '&'; its character, 0 when unknown.
  char entity() {
    char name[10];
    uint32_t n = 0;
    for (int c; (c = in.get()) != ';';) {
      if (c == 0 || n == 9) return 0;
      name[n++] = static_cast<char>(c);
    }
    name[n] = 0;
    static const struct {
      const char* name;
      char ch;
    } kRefs[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    for (const auto& r : kRefs)
      if (std::strcmp(name, r.name) == 0) return r.ch;
    return 0;
  }
  // One character of a token into tok; false (error 7) when too long or a
  // bad reference.
  bool take(int c) {
    if (c == '&' && (c = entity()) == 0) return fail(T5XML_SYNTAX);
    if (len == T5XML_MAXTOKEN) return fail(T5XML_SYNTAX);
    tok[len++] = static_cast<char>(c);
    return true;
  }
  // A name (1 .. 511 characters) into tok.
  bool name() {
    len = 0;
    while (!NameEnd(in.peek()))
      if (!take(in.get())) return false;
    tok[len] = 0;
    return len ? true : fail(T5XML_SYNTAX);
  }
  // Until an element starts ('<' consumed); false at the end of input.
  bool toElement() {
    for (int c; (c = in.get()) != 0;) {
      if (c != '<') continue;
      int d = in.peek();
      if (d == '?' || d == '!') {
        if (!skipSection()) return false;
      } else if (d == '>') {
        in.get();
      } else {
        return true;
      }
    }
    return false;
  }
  bool flush(uint32_t node, uint32_t* contents) {
    if (!len) return true;
    bool ok = AppendStr(heap, contents, tok, len);
    len = 0;
    if (!ok) return fail(T5XML_NOMEMORY);
    Set(heap, node, kContents, *contents);
    return true;
  }

  // The element whose '<' was read, under parent after `*last`; its handle
  // in *out (also on failure, so the caller frees it). False on failure.
  bool element(uint32_t parent, uint32_t* last, uint32_t depth, uint32_t* out) {
    *out = 0;
    if (depth > T5XML_MAXDEPTH) return fail(T5XML_SYNTAX);
    skipBlanks();
    if (!name()) return false;
    // "< ?x" and "< !x" would be written back as sections: not names.
    if (tok[0] == '?' || tok[0] == '!') return fail(T5XML_SYNTAX);
    const uint32_t node = NewNode(db, heap, tok, len, parent, *last);
    if (!node) return fail(T5XML_NOMEMORY);
    *out = node;
    if (parent) *last = node;
    uint32_t lastAttr = 0;
    for (;;) {
      skipBlanks();
      int c = in.peek();
      if (c == '/' || c == '>') break;
      if (!name()) return false;
      const uint32_t alen = len;
      std::memcpy(attr, tok, alen + 1);
      skipBlanks();
      if (in.get() != '=') return fail(T5XML_SYNTAX);
      skipBlanks();
      if (in.get() != '"') return fail(T5XML_SYNTAX);
      len = 0;
      for (;;) {
        c = in.get();
        if (c == '"') break;
        if (c == 0 || !take(c)) return fail(T5XML_SYNTAX);
      }
      lastAttr = NewAttr(heap, node, lastAttr, attr, alen, tok, len);
      if (!lastAttr) return fail(T5XML_NOMEMORY);
    }
    if (in.get() == '/') return in.get() == '>' ? true : fail(T5XML_SYNTAX);
    // Contents up to the end tag, with child elements.
    uint32_t contents = 0, lastChild = 0;
    len = 0;
    for (;;) {
      int c = in.get();
      if (c == 0) return fail(T5XML_SYNTAX);
      if (c != '<') {
        if (len == T5XML_MAXTOKEN && !flush(node, &contents)) return false;
        if (!take(c)) return false;
        continue;
      }
      if (!flush(node, &contents)) return false;
      int d = in.peek();
      if (d == '?' || d == '!') {
        if (!skipSection()) return fail(T5XML_SYNTAX);
        continue;
      }
      if (d == '>') {
        in.get();
        continue;
      }
      if (d == '/') {
        in.get();
        if (!name()) return false;
        const uint32_t nm = Get(heap, node, kName);
        if (!NameIs(heap, nm, tok)) return fail(T5XML_SYNTAX);
        skipBlanks();
        return in.get() == '>' ? true : fail(T5XML_SYNTAX);
      }
      uint32_t child;
      if (!element(node, &lastChild, depth + 1, &child)) {
        // A failure inside a child is a syntax error of this element.
        error = T5XML_SYNTAX;
        return false;
      }
      len = 0;  // the child's tokens are not this element's text
    }
  }
};

uint32_t Parse(uint8_t* db, T5Heap* heap, Source& in) {
  Parser p{db, heap, in, T5XML_OK, {}, {}, 0};
  uint32_t root = 0, none = 0;
  if (!p.toElement()) {
    p.fail(T5XML_SYNTAX);
  } else if (!p.element(0, &none, 1, &root)) {
    if (root) AddNodes(db, -int64_t{FreeTree(heap, root)});
    root = 0;
  }
  SetError(db, root ? T5XML_OK : p.error);
  T5Heap_Compact(heap, 16);
  return root;
}

// ---- Writer ----

// Output of the writer: counted only, or a memory block.
struct Sink {
  uint64_t count = 0;
  char* mem = nullptr;
  uint64_t room = 0;
  bool ok = true;
  void put(const char* s, uint32_t n) {
    if (mem) {
      if (count + n > room) {
        ok = false;
        return;
      }
      std::memcpy(mem + count, s, n);
    }
    count += n;
  }
  void put(const char* s) { put(s, static_cast<uint32_t>(std::strlen(s))); }
  // Text with its markup characters escaped.
  void escaped(const char* s) {
    const char* run = s;
    for (; *s; ++s) {
      const char* e = nullptr;
      switch (*s) {
        case '"': e = "&quot;"; break;
        case '&': e = "&amp;"; break;
        case '\'': e = "&apos;"; break;
        case '<': e = "&lt;"; break;
        case '>': e = "&gt;"; break;
        default: continue;
      }
      put(run, static_cast<uint32_t>(s - run));
      put(e);
      run = s + 1;
    }
    put(run, static_cast<uint32_t>(s - run));
  }
  void str(T5Heap* heap, uint32_t sh) {
    StrRef s(heap, sh);
    if (s.p) escaped(s.text());
  }
};

void Write(T5Heap* heap, uint32_t root, Sink& out) {
  out.put("<?xml version=\"1.0\" standalone=\"yes\"?>");
  uint32_t cur = root;
  Node n;
  for (;;) {
    if (!ReadNode(heap, cur, &n)) return;
    out.put("<");
    out.str(heap, n.name);
    for (uint32_t a = n.attrs; a; a = Get(heap, a, kAttrNext)) {
      const uint32_t an = Get(heap, a, kAttrName);
      {
        StrRef s(heap, an);
        if (!s.p || !*s.text()) continue;
      }
      out.put(" ");
      out.str(heap, an);
      out.put("=\"");
      out.str(heap, Get(heap, a, kAttrValue));
      out.put("\"");
    }
    if (n.child) {
      out.put(">");
      cur = n.child;
      continue;
    }
    bool hasContents;
    {
      StrRef s(heap, n.contents);
      hasContents = s.length() != 0;
    }
    if (hasContents) {
      out.put(">");
      out.str(heap, n.contents);
      out.put("</");
      out.str(heap, n.name);
      out.put(">");
    } else {
      out.put("/>");
    }
    // Up to the next sibling, closing the parents left.
    for (;;) {
      if (cur == root) return;
      if (!ReadNode(heap, cur, &n)) return;
      if (n.next) {
        cur = n.next;
        break;
      }
      cur = n.parent;
      out.put("</");
      out.str(heap, Get(heap, cur, kName));
      out.put(">");
    }
  }
}

}  // namespace

uint32_t T5XML_NodeCount(uint8_t* db) { return UTIL_GetDword(St(db) + T5ST_XMLCOUNT); }
uint32_t T5XML_LastError(uint8_t* db) { return UTIL_GetDword(St(db) + T5ST_XMLERROR); }
void T5XML_SetError(uint8_t* db, uint32_t error) { SetError(db, error); }

uint32_t T5XML_Alloc(uint8_t* db, const char* name) {
  T5Heap* heap = Heap(db);
  if (!heap) return 0;
  if (!name) name = "";
  uint32_t h = NewNode(db, heap, name, static_cast<uint32_t>(std::strlen(name)), 0, 0);
  SetError(db, h ? T5XML_OK : T5XML_NOMEMORY);
  return h;
}

uint32_t T5XML_AddChild(uint8_t* db, uint32_t parent, const char* name) {
  T5Heap* heap = Heap(db);
  Node p;
  if (!heap || !Open(db, heap, parent, &p)) return 0;
  if (!name) name = "";
  uint32_t h = NewNode(db, heap, name, static_cast<uint32_t>(std::strlen(name)), parent, 0);
  SetError(db, h ? T5XML_OK : T5XML_NOMEMORY);
  return h;
}

uint32_t T5XML_Free(uint8_t* db, uint32_t node) {
  T5Heap* heap = Heap(db);
  Node n;
  if (!heap || !Open(db, heap, node, &n)) return 0;
  if (n.parent) {
    uint32_t first = Get(heap, n.parent, kChild);
    if (first == node) {
      Set(heap, n.parent, kChild, n.next);
    } else {
      for (uint32_t c = first; c;) {
        uint32_t next = Get(heap, c, kNext);
        if (next == node) {
          Set(heap, c, kNext, n.next);
          break;
        }
        c = next;
      }
    }
  }
  AddNodes(db, -int64_t{FreeTree(heap, node)});
  SetError(db, T5XML_OK);
  T5Heap_Compact(heap, 16);
  return 1;
}

uint32_t T5XML_GetParent(uint8_t* db, uint32_t node) {
  T5Heap* heap = Heap(db);
  Node n;
  if (!heap || !Open(db, heap, node, &n)) return 0;
  SetError(db, T5XML_OK);
  return n.parent;
}

namespace {
// From `from` along the siblings: the first named `name` (any when empty).
uint32_t Match(T5Heap* heap, uint32_t from, const char* name) {
  if (!name || !*name) return from;
  for (uint32_t c = from; c; c = Get(heap, c, kNext))
    if (NameIs(heap, Get(heap, c, kName), name)) return c;
  return 0;
}
}  // namespace

uint32_t T5XML_FirstChild(uint8_t* db, uint32_t node, const char* name) {
  T5Heap* heap = Heap(db);
  Node n;
  if (!heap || !Open(db, heap, node, &n)) return 0;
  SetError(db, T5XML_OK);
  return Match(heap, n.child, name);
}

uint32_t T5XML_NextChild(uint8_t* db, uint32_t parent, uint32_t node, const char* name) {
  T5Heap* heap = Heap(db);
  Node p, n;
  if (!heap || !Open(db, heap, parent, &p) || !Open(db, heap, node, &n)) return 0;
  if (n.parent != parent) {
    SetError(db, T5XML_BADNODE);
    return 0;
  }
  SetError(db, T5XML_OK);
  return Match(heap, n.next, name);
}

uint32_t T5XML_GetTagName(uint8_t* db, uint32_t node, char* buffer, uint32_t size) {
  T5Heap* heap = Heap(db);
  Node n;
  if (size) buffer[0] = 0;
  if (!heap || !Open(db, heap, node, &n)) return 0;
  if (!n.name) {
    SetError(db, T5XML_BADNODE);
    return 0;
  }
  CopyStr(heap, n.name, buffer, size);
  SetError(db, T5XML_OK);
  return 1;
}

uint32_t T5XML_GetTagContents(uint8_t* db, uint32_t node, char* buffer, uint32_t size) {
  T5Heap* heap = Heap(db);
  Node n;
  if (size) buffer[0] = 0;
  if (!heap || !Open(db, heap, node, &n)) return 0;
  SetError(db, T5XML_OK);
  if (size == 0) return 0;
  CopyStr(heap, n.contents, buffer, size);
  return 1;
}

uint32_t T5XML_SetTagContents(uint8_t* db, uint32_t node, const char* text) {
  T5Heap* heap = Heap(db);
  Node n;
  if (!heap || !Open(db, heap, node, &n)) return 0;
  if (!text) text = "";
  if (!ReplaceStr(heap, &n.contents, text, static_cast<uint32_t>(std::strlen(text)))) {
    SetError(db, T5XML_NOMEMORY);
    return 0;
  }
  Set(heap, node, kContents, n.contents);
  SetError(db, T5XML_OK);
  return 1;
}

uint32_t T5XML_AppendContents(uint8_t* db, uint32_t node, const char* text) {
  T5Heap* heap = Heap(db);
  Node n;
  if (!heap || !Open(db, heap, node, &n)) return 0;
  if (!text) text = "";
  if (!AppendStr(heap, &n.contents, text, static_cast<uint32_t>(std::strlen(text)))) {
    SetError(db, T5XML_NOMEMORY);
    return 0;
  }
  Set(heap, node, kContents, n.contents);
  SetError(db, T5XML_OK);
  return 1;
}

uint32_t T5XML_GetTagAttrib(uint8_t* db, uint32_t node, const char* name, char* buffer, uint32_t size) {
  T5Heap* heap = Heap(db);
  Node n;
  if (size) buffer[0] = 0;
  if (!heap || !Open(db, heap, node, &n)) return 0;
  SetError(db, T5XML_OK);
  uint32_t a = FindAttr(heap, n, name ? name : "");
  if (!a) return 0;
  CopyStr(heap, Get(heap, a, kAttrValue), buffer, size);
  return 1;
}

uint32_t T5XML_SetTagAttrib(uint8_t* db, uint32_t node, const char* name, const char* value) {
  T5Heap* heap = Heap(db);
  Node n;
  if (!heap || !Open(db, heap, node, &n)) return 0;
  if (!name) name = "";
  if (!value) value = "";
  const uint32_t vlen = static_cast<uint32_t>(std::strlen(value));
  bool ok;
  if (uint32_t a = FindAttr(heap, n, name)) {
    uint32_t v = Get(heap, a, kAttrValue);
    ok = ReplaceStr(heap, &v, value, vlen);
    if (ok) Set(heap, a, kAttrValue, v);
  } else {
    ok = NewAttr(heap, node, 0, name, static_cast<uint32_t>(std::strlen(name)), value, vlen) != 0;
  }
  SetError(db, ok ? T5XML_OK : T5XML_NOMEMORY);
  return ok ? 1 : 0;
}

uint32_t T5XML_GetTagContentsXS(uint8_t* db, uint32_t node) {
  T5Heap* heap = Heap(db);
  Node n;
  if (!heap || !Open(db, heap, node, &n)) return 0;
  uint32_t len;
  {
    StrRef s(heap, n.contents);
    len = s.length();
  }
  uint32_t txb = T5XS_Alloc(db, std::max<uint32_t>(32, len + 1), nullptr);
  if (txb && len) {
    StrRef s(heap, n.contents);
    txb = T5XS_Set(db, txb, s.text(), len) ? txb : (T5XS_Free(db, txb), 0u);
  }
  SetError(db, txb ? T5XML_OK : T5XML_NOMEMORY);
  return txb;
}

uint32_t T5XML_SetTagContentsXS(uint8_t* db, uint32_t node, uint32_t txb) {
  T5Heap* heap = Heap(db);
  Node n;
  if (!heap || !Open(db, heap, node, &n)) return 0;
  const uint32_t th = T5XS_GetTextHandle(db, txb);
  uint8_t* p = th ? T5Heap_Lock(heap, th) : nullptr;
  if (!p) {
    SetError(db, T5XML_BADTXB);
    return 0;
  }
  const char* text = reinterpret_cast<const char*>(p);
  const bool ok = ReplaceStr(heap, &n.contents, text, static_cast<uint32_t>(strnlen(text, T5XS_GetCapacity(db, txb))));
  T5Heap_Unlock(heap, th);
  if (ok) Set(heap, node, kContents, n.contents);
  SetError(db, ok ? T5XML_OK : T5XML_NOMEMORY);
  return ok ? 1 : 0;
}

uint32_t T5XML_ParseFile(uint8_t* db, const char* path) {
  T5Heap* heap = Heap(db);
  if (!heap) return 0;
  T5FileHandle f = path && *path ? T5File_Open(path, 0) : nullptr;
  if (!f) {
    SetError(db, T5XML_NOFILE);
    return 0;
  }
  Source in;
  in.f = f;
  uint32_t root = Parse(db, heap, in);
  T5File_Close(f);
  return root;
}

uint32_t T5XML_ParseText(uint8_t* db, const char* text, uint32_t n) {
  T5Heap* heap = Heap(db);
  if (!heap) return 0;
  Source in;
  in.p = text;
  in.end = text + n;
  return Parse(db, heap, in);
}

uint32_t T5XML_ParseXS(uint8_t* db, uint32_t txb) {
  T5Heap* heap = Heap(db);
  if (!heap) return 0;
  const uint32_t th = T5XS_GetTextHandle(db, txb);
  uint8_t* p = th ? T5Heap_Lock(heap, th) : nullptr;
  if (!p) {
    SetError(db, T5XML_BADTXB);
    return 0;
  }
  const char* text = reinterpret_cast<const char*>(p);
  Source in;
  in.p = text;
  in.end = text + strnlen(text, T5XS_GetCapacity(db, txb));
  uint32_t root = Parse(db, heap, in);
  T5Heap_Unlock(heap, th);
  return root;
}

uint32_t T5XML_WriteToFile(uint8_t* db, uint32_t node, const char* path) {
  T5Heap* heap = Heap(db);
  Node n;
  if (!heap || !Open(db, heap, node, &n)) return 0;
  // The document is made whole in memory, then takes the file's place: a
  // write that fails (a full or pulled medium) leaves the old document.
  Sink counter;
  Write(heap, node, counter);
  std::vector<char> text;
  bool ok = path && *path && counter.count <= UINT32_MAX;
  if (ok) {
    text.resize(static_cast<size_t>(counter.count));
    Sink out;
    out.mem = text.data();
    out.room = counter.count;
    Write(heap, node, out);
    ok = out.ok && out.count == counter.count &&
         T5File_Replace(path, text.data(), static_cast<uint32_t>(text.size())) == 1;
  }
  SetError(db, ok ? T5XML_OK : T5XML_WRITEFAIL);
  return ok ? 1 : 0;
}

uint32_t T5XML_WriteToXS(uint8_t* db, uint32_t node, uint32_t txb) {
  T5Heap* heap = Heap(db);
  Node n;
  if (!heap || !Open(db, heap, node, &n)) return 0;
  if (!T5XS_GetTextHandle(db, txb)) {
    SetError(db, T5XML_BADTXB);
    return 0;
  }
  Sink counter;
  Write(heap, node, counter);
  if (counter.count + 1 > UINT32_MAX || !T5XS_SetAllocSize(db, txb, static_cast<uint32_t>(counter.count + 1))) {
    SetError(db, T5XML_NOMEMORY);
    return 0;
  }
  const uint32_t th = T5XS_GetTextHandle(db, txb);
  uint8_t* p = T5Heap_Lock(heap, th);
  if (!p) {
    SetError(db, T5XML_WRITEDOC);
    return 0;
  }
  Sink out;
  out.mem = reinterpret_cast<char*>(p);
  out.room = counter.count;
  Write(heap, node, out);
  const bool ok = out.ok && out.count == counter.count;
  p[ok ? out.count : 0] = 0;
  T5Heap_Unlock(heap, th);
  T5XS_Rewind(db, txb);
  SetError(db, ok ? T5XML_OK : T5XML_WRITEDOC);
  return ok ? 1 : 0;
}
