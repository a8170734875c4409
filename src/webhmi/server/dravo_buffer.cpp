// Byte buffers and the buffer pool of the web server.
#include "webhmi/server/dravo_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "webhmi/server/dravo_lock.h"
#include "webhmi/server/dravo_options.h"
#include "webhmi/server/dravo_sys.h"

namespace {

// Idle buffers form a singly linked list through next, used last in, first out; buffers in use are
// not on it. List and count change together under g_poolMutex.
DravoBuffer* g_pool;
int g_poolCount;
pthread_mutex_t g_poolMutex;
bool g_poolMutexReady;

// The flag is tested and set without a lock, so the first call has to finish before a second
// thread touches the pool.
void ensurePoolMutex() {
  if (!g_poolMutexReady) {
    dravo_lock_mutex_initialize(&g_poolMutex);
    g_poolMutexReady = true;
  }
}

// Leaves data, capacity and marker alone. The file descriptor and the chained pointer are
// overwritten, not released, so a caller closes the file and saves the chain first.
void clearFields(DravoBuffer* b) {
  b->kind = 0;
  b->shared = b->inUse = b->queued = 0;
  b->next = nullptr;
  b->maximum = 0;
  b->file = -1;
  b->fileSize = b->fileOffset = 0;
  b->chained = nullptr;
  b->readPos = b->length = 0;
  b->overflow = 0;
  b->splitPoint = b->chainedLength = 0;
  b->dictOffset = 0;
  b->simpleRequest = b->fullRequest = b->contentLengthKnown = 0;
  b->headerLength = b->contentLength = 0;
}

}  // namespace

void dravo_init_global_context_buff() {
  ensurePoolMutex();
}

void dravo_free_global_context_buff() { dravo_buffer_free_all(); }

// A null result means no memory or an initial size above maximum. fresh skips the pool and always
// allocates a new structure.
DravoBuffer* dravo_buffer_get(int kind, uint32_t initial, uint32_t maximum, int fresh) {
  ensurePoolMutex();
  DravoBuffer* b = nullptr;
  if (!fresh) {
    dravo_lock_mutex_lock(&g_poolMutex);
    b = g_pool;
    if (b) {
      g_pool = b->next;
      --g_poolCount;
    }
    dravo_lock_mutex_unlock(&g_poolMutex);
  }
  if (b) {
    uint8_t* data = b->data;
    uint32_t cap = b->capacity;
    clearFields(b);
    b->data = data;
    b->capacity = cap;
    // Storage from the pool still holds the bytes of its last use, so it is zeroed before it is
    // handed out.
    if (data) std::memset(data, 0, cap);
    b->marker = DRAVO_BUF_POOLED;
  } else {
    b = static_cast<DravoBuffer*>(std::calloc(1, sizeof(DravoBuffer)));
    if (!b) return nullptr;
    // Needed even after calloc: a zeroed file field would name descriptor 0, and returning the
    // buffer would close it.
    clearFields(b);
    b->marker = DRAVO_BUF_FRESH;
  }
  if (b->maximum < maximum) b->maximum = maximum;
  b->kind = kind;
  if (initial && dravo_buffer_grow(b, initial) != 0) {
    dravo_buffer_return(b);
    return nullptr;
  }
  return b;
}

// Gives the buffer and everything chained behind it back to the pool, closing their files. The
// marker catches a buffer returned twice, which would otherwise link the list to itself; the walk
// stops there.
void dravo_buffer_return(DravoBuffer* b) {
  while (b) {
    if (b->marker == DRAVO_BUF_RETURNED) {
      dravo_log_error("DEBUG: Tried to free already freed buffer");
      return;
    }
    b->marker = DRAVO_BUF_RETURNED;
    // Large storage is freed so that idle buffers do not hold on to it; smaller storage stays
    // attached for the next dravo_buffer_get.
    if (b->capacity > DRAVO_BUF_KEEP_STORAGE) {
      std::free(b->data);
      b->data = nullptr;
      b->capacity = 0;
    }
    if (b->file >= 0) PLAT_Close(b->file);
    DravoBuffer* chained = b->chained;
    uint8_t* data = b->data;
    uint32_t cap = b->capacity;
    clearFields(b);
    b->data = data;
    b->capacity = cap;
    ensurePoolMutex();
    dravo_lock_mutex_lock(&g_poolMutex);
    b->next = g_pool;
    g_pool = b;
    ++g_poolCount;
    dravo_lock_mutex_unlock(&g_poolMutex);
    b = chained;
  }
}

// Releases the chain to the heap and bypasses the pool, so none of its buffers may be on the pool
// list.
void dravo_buffer_free(DravoBuffer* b) {
  while (b) {
    DravoBuffer* chained = b->chained;
    if (b->file >= 0) PLAT_Close(b->file);
    std::free(b->data);
    std::free(b);
    b = chained;
  }
}

void dravo_buffer_free_all() {
  ensurePoolMutex();
  dravo_lock_mutex_lock(&g_poolMutex);
  DravoBuffer* b = g_pool;
  g_pool = nullptr;
  g_poolCount = 0;
  dravo_lock_mutex_unlock(&g_poolMutex);
  // The list is already detached, so freeing needs no lock. Files need no closing here, because
  // dravo_buffer_return closed them before the buffers entered the list.
  while (b) {
    DravoBuffer* n = b->next;
    std::free(b->data);
    std::free(b);
    b = n;
  }
}

int dravo_buffer_pool_count() {
  ensurePoolMutex();
  dravo_lock_mutex_lock(&g_poolMutex);
  int n = g_poolCount;
  dravo_lock_mutex_unlock(&g_poolMutex);
  return n;
}

// maximum becomes 0 either way, so dravo_buffer_grow refuses any non-zero size until a new maximum
// is set. readPos and length are untouched; dravo_buffer_reset_data clears those.
void dravo_buffer_reset(DravoBuffer* b, int keepStorage) {
  b->kind = 0;
  b->simpleRequest = b->fullRequest = b->contentLengthKnown = 0;
  b->headerLength = b->contentLength = 0;
  if (keepStorage) {
    if (b->data) std::memset(b->data, 0, b->capacity);
    b->maximum = 0;
  } else {
    b->data = nullptr;
    b->capacity = 0;
    b->maximum = 0;
  }
}

// Keeps storage, kind, maximum and the overflow flag. The chained buffer is only unlinked, not
// returned to the pool.
void dravo_buffer_reset_data(DravoBuffer* b) {
  b->readPos = b->length = 0;
  if (b->file >= 0) PLAT_Close(b->file);
  b->file = -1;
  b->fileSize = b->fileOffset = 0;
  b->chained = nullptr;
  b->splitPoint = b->chainedLength = 0;
  b->dictOffset = 0;
}

// Ensures a capacity of at least size without changing length; 0 is success. The storage may move,
// so pointers into data taken earlier are invalid afterwards.
int dravo_buffer_grow(DravoBuffer* b, uint32_t size) {
  if (!b) return 1;
  if (size > b->maximum) {
    // The flag limits the log to one line per use of the buffer, and dravo_buffer_is_overflowed
    // reports it later.
    if (!b->overflow) dravo_log_error("Buffer overflow - max size %u, wants %u", b->maximum, size);
    b->overflow = 1;
    return 1;
  }
  uint32_t target = dravo_util_upper_power_of_two(size);
  if (target > b->maximum) target = b->maximum;
  if (b->capacity >= target) return 0;
  if (!b->data) {
    b->data = static_cast<uint8_t*>(std::malloc(target));
    if (!b->data) return 1;
    b->capacity = target;
    return 0;
  }
  uint32_t want = target;
  // Growing existing storage below 1 MiB doubles the target to save later reallocations, if that
  // stays under maximum. With a target of 8192, a maximum of 20000 gives 16384, while a maximum of
  // 10000 leaves 8192.
  if (target < 0x100000u && 2u * target < b->maximum) want = 2u * target;
  auto* d = static_cast<uint8_t*>(std::realloc(b->data, want));
  if (!d) {
    // A failed realloc leaves the old block allocated, so it is released here; the buffered bytes
    // are lost.
    std::free(b->data);
    b->data = nullptr;
    b->capacity = 0;
    return 1;
  }
  b->data = d;
  b->capacity = want;
  return 0;
}

// Makes room for extra more bytes, creating the buffer when *b is null. Returns 2 when the limit
// would be exceeded and 1 when growing or allocating fails. An existing buffer keeps its own
// maximum; the parameter counts only on creation.
int dravo_buffer_create_grow(DravoBuffer** b, int kind, uint32_t extra, uint32_t maximum) {
  if (*b) {
    if (static_cast<uint64_t>((*b)->length) + extra > (*b)->maximum) {
      dravo_buffer_call_overflow_error(*b, extra);
      return 2;
    }
    return dravo_buffer_grow(*b, (*b)->length + extra);
  }
  if (extra > maximum) {
    dravo_util_call_overflow_error(maximum, extra);
    return 2;
  }
  *b = dravo_buffer_get(kind, extra, maximum, 0);
  return *b ? 0 : 1;
}

int dravo_buffer_put_data(DravoBuffer* b, const void* bytes, uint32_t n) {
  if (!b) return 1;
  if (n == 0) return 0;
  // The 64-bit sum stops a wrapped 32-bit size from passing the growth check and letting memcpy
  // write past the storage.
  if (static_cast<uint64_t>(b->length) + n > 0xFFFFFFFFu || dravo_buffer_grow(b, b->length + n) != 0) return 1;
  std::memcpy(b->data + b->length, bytes, n);
  b->length += n;
  return 0;
}

int dravo_buffer_put_text(DravoBuffer* b, const char* text) {
  return dravo_buffer_put_data(b, text, static_cast<uint32_t>(std::strlen(text)));
}

// Returns the number of bytes written: "a b" gives 3 with plus ("a+b") and 5 without ("a%20b"). A
// length of 0 means the text is zero-terminated and is measured here. On failure the bytes already
// appended stay and are counted.
int dravo_buffer_put_urlencoded(DravoBuffer* b, const char* text, uint32_t length, int plus, int* error) {
  static const char kHex[] = "0123456789ABCDEF";
  if (length == 0) length = static_cast<uint32_t>(std::strlen(text));
  int written = 0;
  if (error) *error = 0;
  for (uint32_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char e[3];
    uint32_t n = 1;
    if (std::isalnum(c)) e[0] = static_cast<char>(c);
    else if (c == ' ' && plus) e[0] = '+';
    else {
      e[0] = '%';
      e[1] = kHex[c >> 4];
      e[2] = kHex[c & 15];
      n = 3;
    }
    if (dravo_buffer_put_data(b, e, n) != 0) {
      if (error) *error = 1;
      break;
    }
    written += static_cast<int>(n);
  }
  return written;
}

// Inserts a line, given without its CR LF, ahead of the blank line that ends the header; the
// buffer must already end in that CR LF. With length 100 and a 20-byte line, the final pair moves
// from 98 to 120, the line fills 98 to 117, its own CR LF 118 and 119, and length becomes 122.
int dravo_buffer_add_header(DravoBuffer* b, const char* line, uint32_t length) {
  if (!b || !line || b->length < 2) return 1;
  if (dravo_buffer_grow(b, b->length + length + 2) != 0) return 2;
  uint32_t at = b->length - 2;  // before the final CR LF
  std::memmove(b->data + at + length + 2, b->data + at, 2);
  std::memcpy(b->data + at, line, length);
  b->data[at + length] = '\r';
  b->data[at + length + 1] = '\n';
  b->length += length + 2;
  return 0;
}

int dravo_buffer_put_file(DravoBuffer* b, const char* path) {
  if (!b || b->kind != DRAVO_BUF_KIND_FILE) return -1;
  int fd = PLAT_Open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (PLAT_Fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    PLAT_Close(fd);
    return -1;
  }
  // The old file is closed only after the new one has proved to be a regular file, so a failed
  // call leaves the buffer as it was.
  if (b->file >= 0) PLAT_Close(b->file);
  b->file = fd;
  b->fileSize = static_cast<uint64_t>(st.st_size);
  b->fileOffset = 0;
  return 0;
}

void dravo_buffer_discard_file_content(DravoBuffer* b) {
  if (b->file >= 0) PLAT_Close(b->file);
  b->file = -1;
  b->fileSize = b->fileOffset = 0;
}

namespace {

// The buffer of the chain whose bytes come next, or null.
DravoBuffer* current(DravoBuffer* b) {
  for (; b; b = b->chained) {
    if (b->kind == DRAVO_BUF_KIND_FILE) {
      if (b->file >= 0 && b->fileOffset < b->fileSize) return b;
    } else if (b->readPos < b->length) {
      return b;
    }
  }
  return nullptr;
}

}  // namespace

// Peeks at the next bytes without consuming them; the caller advances afterwards. Memory chunks
// point straight into the storage, file chunks are read into scratch. With a delimiter the count
// ends just behind it: found at 2 with length 2 gives 4. Only this chunk is searched, so a
// delimiter split across two chunks is not found.
int dravo_buffer_get_data(DravoBuffer* b, const uint8_t** chunk, uint8_t* scratch, uint32_t scratchSize,
                          const char* delimiter, int delimiterLength) {
  DravoBuffer* c = current(b);
  if (!c) return -1;
  int n;
  if (c->kind == DRAVO_BUF_KIND_FILE) {
    if (!scratch || scratchSize == 0) return -1;
    uint64_t left = c->fileSize - c->fileOffset;
    uint32_t want = left < scratchSize ? static_cast<uint32_t>(left) : scratchSize;
    ssize_t got;
    do {
      got = ::pread(c->file, scratch, want, static_cast<off_t>(c->fileOffset));
    } while (got < 0 && errno == EINTR);
    // Zero bytes here means the file became shorter than the size recorded at opening, which
    // counts as an error.
    if (got <= 0) return -1;
    *chunk = scratch;
    n = static_cast<int>(got);
  } else {
    *chunk = c->data + c->readPos;
    n = static_cast<int>(c->length - c->readPos);
  }
  if (delimiter && delimiterLength > 0) {
    int at = dravo_util_strnstr(reinterpret_cast<const char*>(*chunk), n, delimiter, delimiterLength);
    if (at >= 0) return at + delimiterLength;
  }
  return n;
}

// Moves within the current buffer only. An n beyond its end is clamped, not carried into the next
// buffer as dravo_buffer_advance_chain does.
DravoBuffer* dravo_buffer_get_advance(DravoBuffer* b, uint32_t n) {
  DravoBuffer* c = current(b);
  if (!c) return nullptr;
  if (c->kind == DRAVO_BUF_KIND_FILE) {
    c->fileOffset += n;
    if (c->fileOffset > c->fileSize) c->fileOffset = c->fileSize;
  } else {
    c->readPos += n;
    if (c->readPos > c->length) c->readPos = c->length;
  }
  return c;
}

// Gathers bytes across the chain without consuming them. With 30 unread head bytes, a 500-byte
// file and size 100, it copies 30 and 70; dravo_buffer_advance_chain with 100 then consumes
// exactly those.
int dravo_buffer_copy_data(const DravoBuffer* b, uint8_t* out, uint32_t size) {
  uint32_t used = 0;
  for (; b && used < size; b = b->chained) {
    if (b->kind == DRAVO_BUF_KIND_FILE) {
      if (b->file < 0 || b->fileOffset >= b->fileSize) continue;
      uint64_t left = b->fileSize - b->fileOffset;
      uint32_t want = left < size - used ? static_cast<uint32_t>(left) : size - used;
      ssize_t got;
      do {
        got = ::pread(b->file, out + used, want, static_cast<off_t>(b->fileOffset));
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return used ? static_cast<int>(used) : -1;
      used += static_cast<uint32_t>(got);
      // Going on after a short read would place the next buffer's bytes directly behind a gap in
      // the file data.
      if (static_cast<uint32_t>(got) < want) break;  // the rest on the next call
    } else if (b->readPos < b->length) {
      uint32_t n = b->length - b->readPos;
      if (n > size - used) n = size - used;
      std::memcpy(out + used, b->data + b->readPos, n);
      used += n;
    }
  }
  return static_cast<int>(used);
}

uint64_t dravo_buffer_advance_chain(DravoBuffer* b, uint64_t n) {
  uint64_t taken = 0;
  // current() returns only buffers with unread bytes, so each round takes at least one and the
  // loop ends. The result is below n when the chain runs out.
  while (taken < n) {
    DravoBuffer* c = current(b);
    if (!c) break;
    uint64_t left = c->kind == DRAVO_BUF_KIND_FILE ? c->fileSize - c->fileOffset : c->length - c->readPos;
    uint64_t k = left < n - taken ? left : n - taken;
    if (c->kind == DRAVO_BUF_KIND_FILE) c->fileOffset += k;
    else c->readPos += static_cast<uint32_t>(k);
    taken += k;
  }
  return taken;
}

// Returns 1 only when the next unread bytes are in a file, so memory ahead of it must be consumed
// first. The descriptor still belongs to the buffer.
int dravo_buffer_current_file(DravoBuffer* b, int* fd, uint64_t* offset, uint64_t* left) {
  DravoBuffer* c = current(b);
  if (!c || c->kind != DRAVO_BUF_KIND_FILE) return 0;
  *fd = c->file;
  *offset = c->fileOffset;
  *left = c->fileSize - c->fileOffset;
  return 1;
}

// The content can be sent again because reading only moves offsets: pread ignores the descriptor's
// own position, and memory bytes stay in place.
void dravo_buffer_rewind(DravoBuffer* b) {
  for (; b; b = b->chained) {
    b->readPos = 0;
    b->fileOffset = 0;
  }
}

uint64_t dravo_buffer_available_data(const DravoBuffer* b) {
  uint64_t n = 0;
  for (; b; b = b->chained) {
    if (b->kind == DRAVO_BUF_KIND_FILE) n += b->file >= 0 ? b->fileSize - b->fileOffset : 0;
    else n += b->length - b->readPos;
  }
  return n;
}

uint32_t dravo_buffer_available_space(const DravoBuffer* b, int upToMaximum) {
  uint32_t top = upToMaximum ? b->maximum : b->capacity;
  return top > b->length ? top - b->length : 0;
}

// Returns 2 when n more bytes would not fit, 0 when they do, including an exact fit, and 1 for a
// null buffer.
int dravo_buffer_reach_max_size(const DravoBuffer* b, uint32_t n) {
  if (!b) return 1;
  return static_cast<uint64_t>(b->length) + n > b->maximum ? 2 : 0;
}

int dravo_buffer_is_overflowed(const DravoBuffer* b) {
  for (; b; b = b->chained)
    if (b->overflow) return -1;
  return 0;
}

// The head takes over content, and returning the head returns it too. content must not be the
// buffer already chained, since that one goes to the pool first.
int dravo_buffer_put_chained_content(DravoBuffer* head, DravoBuffer* content) {
  if (!head || (head->kind != DRAVO_BUF_KIND_HEAD_7 && head->kind != DRAVO_BUF_KIND_HEAD_8)) return -1;
  if (head->chained) {
    // Has to be read before the return, which zeroes the old content's length.
    head->chainedLength = head->chained->length;
    dravo_buffer_return(head->chained);
  }
  head->chained = content;
  // A later split cuts the head back to this length, so header lines have to be added before the
  // content is chained.
  head->splitPoint = head->length;
  if (content) content->shared = head->shared;
  return 0;
}

// Hands the content to the caller, who then owns it. A head buffer just unlinks its chained
// buffer; other memory buffers copy the bytes behind splitPoint into a new one. With length 100
// and splitPoint 60, 40 bytes are copied and 60 remain.
int dravo_buffer_split_content(DravoBuffer* b, DravoBuffer** content) {
  if (!b || !content) return -1;
  if (b->kind == DRAVO_BUF_KIND_HEAD_7 || b->kind == DRAVO_BUF_KIND_HEAD_8) {
    *content = b->chained;
    b->chained = nullptr;
    // The changed kind makes dravo_buffer_put_chained_content refuse this buffer from now on.
    b->kind = b->kind == DRAVO_BUF_KIND_HEAD_7 ? DRAVO_BUF_KIND_SPLIT_7 : DRAVO_BUF_KIND_SPLIT_8;
    b->length = b->splitPoint;
    return 0;
  }
  if (b->kind == DRAVO_BUF_KIND_FILE) return -1;
  uint32_t at = b->splitPoint < b->length ? b->splitPoint : b->length;
  DravoBuffer* c = dravo_buffer_get(DRAVO_BUF_KIND_PLAIN, 0, dravo_global_options.requestMaximum, 0);
  if (!c) return -1;
  if (dravo_buffer_put_data(c, b->data + at, b->length - at) != 0) {
    dravo_buffer_return(c);
    return -1;
  }
  // Shortened only after the copy succeeded, so a failure leaves the buffer whole.
  b->length = at;
  *content = c;
  return 0;
}

namespace {
// Little-endian: the bytes 10 02 00 (hexadecimal) give 0x210, which is 528.
uint32_t get24(const uint8_t* p) { return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16; }
}  // namespace

// Entries are 12 bytes: name offset, value offset and value length at 3 bytes each, the rest
// unread. With dictOffset 40, index 2 starts at 64 and needs a length of at least 76. The results
// point into the storage and last only until it moves or is released.
int dravo_buffer_get_dict_entry(const DravoBuffer* b, int index, const char** name, const char** value,
                                uint32_t* valueLength) {
  if (!b || !b->data || index < 0) return -1;
  uint64_t at = b->dictOffset + 12ull * static_cast<uint64_t>(index);
  if (at + 12 > b->length) return -1;
  const uint8_t* e = b->data + at;
  uint32_t n = get24(e), v = get24(e + 3), l = get24(e + 6);
  // Offsets come from the buffer's own bytes, so they are checked against length, not capacity. A
  // name offset of 0 marks no entry.
  if (n == 0 || n >= b->length || static_cast<uint64_t>(v) + l > b->length) return -1;
  *name = reinterpret_cast<const char*>(b->data + n);
  *value = reinterpret_cast<const char*>(b->data + v);
  *valueLength = l;
  return 0;
}

int dravo_buffer_call_overflow_error(DravoBuffer* b, uint32_t extra) {
  if (!b) return 0;
  return dravo_util_call_overflow_error(b->maximum, b->length + extra);
}
