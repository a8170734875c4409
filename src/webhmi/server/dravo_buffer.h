// Byte buffers of the web server (requests, answers, files, chains of a head
// and its content) and the process-wide pool that recycles their records.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t DRAVO_BUF_FRESH = 0xCAFFEEEEu;
constexpr uint32_t DRAVO_BUF_POOLED = 0xFACEFACEu;
constexpr uint32_t DRAVO_BUF_RETURNED = 0xDEADBEEFu;

// Kinds with a meaning here: a file, and heads with a chained content
// (splitting turns 7 into 4 and 8 into 2).
enum : int {
  DRAVO_BUF_KIND_PLAIN = 1, DRAVO_BUF_KIND_SPLIT_8 = 2, DRAVO_BUF_KIND_SPLIT_7 = 4, DRAVO_BUF_KIND_FILE = 5,
  DRAVO_BUF_KIND_HEAD_7 = 7, DRAVO_BUF_KIND_HEAD_8 = 8
};

// Storage a returned record keeps.
constexpr uint32_t DRAVO_BUF_KEEP_STORAGE = 4096;

struct DravoBuffer {
  uint32_t marker;
  int kind;
  uint8_t shared;
  uint8_t inUse;
  uint8_t queued;
  DravoBuffer* next;
  uint8_t* data;
  uint32_t capacity;
  uint32_t maximum;
  int file;
  uint64_t fileSize;
  uint64_t fileOffset;
  DravoBuffer* chained;
  uint32_t readPos;
  uint32_t length;
  uint8_t overflow;
  uint32_t splitPoint;
  uint32_t chainedLength;
  uint32_t dictOffset;
  // Request framing state.
  uint8_t simpleRequest;
  uint8_t fullRequest;
  uint8_t contentLengthKnown;
  uint32_t headerLength;
  uint32_t contentLength;
};

void dravo_init_global_context_buff();
void dravo_free_global_context_buff();

DravoBuffer* dravo_buffer_get(int kind, uint32_t initial, uint32_t maximum, int fresh);
void dravo_buffer_return(DravoBuffer* b);
void dravo_buffer_free(DravoBuffer* b);
void dravo_buffer_free_all();
void dravo_buffer_reset(DravoBuffer* b, int keepStorage);
void dravo_buffer_reset_data(DravoBuffer* b);
int dravo_buffer_grow(DravoBuffer* b, uint32_t size);
int dravo_buffer_create_grow(DravoBuffer** b, int kind, uint32_t extra, uint32_t maximum);
int dravo_buffer_put_data(DravoBuffer* b, const void* bytes, uint32_t n);
int dravo_buffer_put_text(DravoBuffer* b, const char* text);
int dravo_buffer_put_urlencoded(DravoBuffer* b, const char* text, uint32_t length, int plus, int* error);
int dravo_buffer_add_header(DravoBuffer* b, const char* line, uint32_t length);
int dravo_buffer_put_file(DravoBuffer* b, const char* path);
void dravo_buffer_discard_file_content(DravoBuffer* b);
int dravo_buffer_get_data(DravoBuffer* b, const uint8_t** chunk, uint8_t* scratch, uint32_t scratchSize,
                          const char* delimiter, int delimiterLength);
DravoBuffer* dravo_buffer_get_advance(DravoBuffer* b, uint32_t n);
// Copies up to size of the chain's next bytes (files read at their offsets)
// into out without taking them: the count, or -1 when the first file piece
// cannot be read.
int dravo_buffer_copy_data(const DravoBuffer* b, uint8_t* out, uint32_t size);
// Takes up to n of the chain's next bytes, across its pieces: the count taken.
uint64_t dravo_buffer_advance_chain(DravoBuffer* b, uint64_t n);
void dravo_buffer_rewind(DravoBuffer* b);
// When the next bytes of the chain come from a file: 1 with its descriptor,
// read offset and the bytes left; else 0.
int dravo_buffer_current_file(DravoBuffer* b, int* fd, uint64_t* offset, uint64_t* left);
uint64_t dravo_buffer_available_data(const DravoBuffer* b);
uint32_t dravo_buffer_available_space(const DravoBuffer* b, int upToMaximum);
int dravo_buffer_reach_max_size(const DravoBuffer* b, uint32_t n);
int dravo_buffer_is_overflowed(const DravoBuffer* b);
int dravo_buffer_put_chained_content(DravoBuffer* head, DravoBuffer* content);
int dravo_buffer_split_content(DravoBuffer* b, DravoBuffer** content);
int dravo_buffer_get_dict_entry(const DravoBuffer* b, int index, const char** name, const char** value,
                                uint32_t* valueLength);
int dravo_buffer_call_overflow_error(DravoBuffer* b, uint32_t extra);
// Records in the pool (for tests).
int dravo_buffer_pool_count();
