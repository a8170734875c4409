// Acknowledgements of event-server clients: the input is one frame as read
// into a client's buffer (at most 1,024 bytes), checked and taken; then
// events are queued under the preferences and frame size it gave. Nothing
// may be read past the frame or written past the client's queues.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ieclib/evs/t5_evs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > T5EVS_FRAME) return 0;
  static const T5EvsSettings settings{{1024, 0, 8000, 16000}, 0, 0};
  static std::vector<uint8_t> block(T5Evs1_GetMemorySize(settings));
  T5Evs1_Open(block.data(), settings);
  // The frame sits at the end of its own buffer so that a read past it is seen.
  std::vector<uint8_t> frame(data, data + size);
  T5EvsFrm_GetAck(block.data(), frame.data(), static_cast<uint32_t>(frame.size()));
  static const uint8_t text[300] = {};
  for (uint8_t kind : {1, 2, 4, 8, 132}) {
    for (int i = 0; i < 40; ++i)
      T5Evs1_EventDT(block.data(), kind, static_cast<uint8_t>(i * 37), static_cast<uint16_t>(i * 13 % 300), text, 1, 2);
  }
  T5Evs1_FlushEAEvents(block.data());
  T5Evs1_Close(block.data());
  return 0;
}
