// JPEG decoder interface on the system's JPEG library. The whole compressed
// image is offered at once from memory; rows are converted to RGB565 as they
// are decoded.
#include "graphics/jpeg_dec.h"

#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

namespace {

struct ErrorTrap {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  int code;
};

[[noreturn]] void onError(j_common_ptr info) {
  ErrorTrap* trap = reinterpret_cast<ErrorTrap*>(info->err);
  switch (info->err->msg_code) {
    case JERR_OUT_OF_MEMORY: trap->code = JPEGD_ERR_MEMORY; break;
    case JERR_IMAGE_TOO_BIG:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_BAD_PRECISION:
    case JERR_ARITH_NOTIMPL:
    case JERR_NOT_COMPILED:
    case JERR_NOTIMPL: trap->code = JPEGD_ERR_KIND; break;
    default: trap->code = JPEGD_ERR_DATA; break;
  }
  std::longjmp(trap->jump, 1);
}

void quiet(j_common_ptr) {}

// A progressive image names its scans itself; each one is a pass over every
// block, so a file of tens of thousands of tiny scans would hold the control
// thread for many seconds. Real images use a few dozen.
constexpr int kMaxScans = 1000;

void onProgress(j_common_ptr info) {
  if (!info->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number <= kMaxScans) return;
  ErrorTrap* trap = reinterpret_cast<ErrorTrap*>(info->err);
  trap->code = JPEGD_ERR_KIND;
  std::longjmp(trap->jump, 1);
}

inline uint16_t toRgb565(const JSAMPLE* p) {
  uint16_t v = static_cast<uint16_t>((p[0] >> 3) << 11 | (p[1] >> 2) << 5 | (p[2] >> 3));
  return v == 1 ? 2 : v;  // 1 is the gradient layer's key
}

// Kept apart from the caller so that nothing with a destructor lives across
// the jump.
int decode(jpeg_decompress_struct* info, ErrorTrap* trap, jpeg_progress_mgr* progress, uint16_t* out,
           const uint8_t* in, uint32_t size, int32_t areaW, int32_t areaH, JSAMPLE* row) {
  if (setjmp(trap->jump)) return trap->code;
  jpeg_create_decompress(info);
  info->progress = progress;
  jpeg_mem_src(info, in, size);
  if (jpeg_read_header(info, TRUE) != JPEG_HEADER_OK) return JPEGD_ERR_DATA;
  info->out_color_space = JCS_RGB;
  if (static_cast<int64_t>(info->image_width) > areaW || static_cast<int64_t>(info->image_height) > areaH)
    return JPEGD_ERR_SIZE;
  if (info->image_width > 0xFFFF) return JPEGD_ERR_SIZE;
  jpeg_start_decompress(info);
  while (info->output_scanline < info->output_height) {
    uint16_t* dst = out + static_cast<size_t>(info->output_scanline) * static_cast<size_t>(areaW);
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(info, rows, 1) != 1) return JPEGD_ERR_DATA;
    for (JDIMENSION x = 0; x < info->output_width; ++x) dst[x] = toRgb565(row + 3 * x);
  }
  jpeg_finish_decompress(info);
  return 0;
}

}  // namespace

int JpegDecompress(void* out, const uint8_t* in, uint32_t size, const int32_t* width, const int32_t* height) {
  if (out == nullptr || in == nullptr || size == 0 || width == nullptr || height == nullptr) return JPEGD_ERR_ARGS;
  int32_t w = *width, h = *height;
  if (w <= 0 || h <= 0) return JPEGD_ERR_ARGS;
  static JSAMPLE row[3 * 0xFFFF];
  jpeg_decompress_struct info{};
  ErrorTrap trap{};
  jpeg_progress_mgr progress{};
  progress.progress_monitor = onProgress;
  info.err = jpeg_std_error(&trap.mgr);
  trap.mgr.error_exit = onError;
  trap.mgr.output_message = quiet;
  int result = decode(&info, &trap, &progress, static_cast<uint16_t*>(out), in, size, w, h, row);
  jpeg_destroy_decompress(&info);
  return result;
}
