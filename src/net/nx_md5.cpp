/*
 * Wraps the project's MD5 for piecewise use: initialize a context, update it with each piece, then
 * calculate the digest; a null context gives NX_PTR_ERROR.
 */
#include "net/nx_md5.h"

#include "net/nx_api.h"

unsigned _nx_md5_initialize(NxMd5Context* context) {
  if (!context) return NX_PTR_ERROR;
  dravo_md5_init(&context->state);
  return NX_SUCCESS;
}

unsigned _nx_md5_update(NxMd5Context* context, const uint8_t* data, uint32_t length) {
  if (!context) return NX_PTR_ERROR;
  // Returns before data is touched.
  if (length == 0) return NX_SUCCESS;
  dravo_md5_process(&context->state, data, static_cast<long>(length));
  return NX_SUCCESS;
}

unsigned _nx_md5_digest_calculate(NxMd5Context* context, uint8_t digest[16]) {
  if (!context) return NX_PTR_ERROR;
  dravo_md5_done(&context->state, digest);
  return NX_SUCCESS;
}
