// Stills and screen capture: the video manager shows still images on page 2
// and captures the screen into a buffer that the media manager saves as a
// BMP or JPEG file when the capture trigger register rises.
#pragma once

#include <cstdint>

constexpr uint32_t VIDM_BUF_BYTES = 768000;  // one 800 x 480 RGB565 screen

// Kinds of still image.
constexpr uint8_t VIEW_BMP_555 = 0;     // 5-5-5 rows bottom-up
constexpr uint8_t VIEW_RGB565 = 1;      // RGB565 rows top-down (a decoded JPEG)
                                        // any other value: 5-5-5 rows top-down

// Still-image descriptor filled by the media side.
struct ViewBmpInfo {
  uint32_t width;
  uint16_t rows;
  uint16_t* buffer;  // ViewBuf
  uint8_t kind;
};

// Capture formats (low two bits of the capture section's sixth byte).
constexpr uint8_t CAPT_FORMAT_BMP = 0;  // rows bottom-up; 1 to 3: JPEG, rows top-down

// The capture request record handed to the media manager with request 21.
struct CaptBmpInfo {
  uint32_t width;
  uint16_t height;
  uint16_t* buffer;  // CaptBuf, 5-5-5 pixels
  uint16_t page;     // page on display, plus 9000 on a system screen
  uint8_t format;
};

// Video-manager commands.
constexpr int VIDM_OPEN_STILL = 12;
constexpr int VIDM_CLOSE_STILL = 13;
// Media request that saves a picture, and the media client of captures.
constexpr int VIDM_REQ_SAVE_PICTURE = 21;
constexpr int VIDM_CAPTURE_CLIENT = 4;
// Save states of the capture.
constexpr int CAPT_IDLE = 0, CAPT_CAPTURED = 1, CAPT_SENT = 2;

extern uint8_t StillOpened;  // a still image is shown on page 2
extern ViewBmpInfo ViewBMP;
extern uint16_t ViewBuf[VIDM_BUF_BYTES / 2];
extern CaptBmpInfo CaptBMP;
extern uint16_t CaptBuf[VIDM_BUF_BYTES / 2];

// What the video manager asks of the screen program and the media side, set
// at start-up; a null hook answers "none" or "not ready".
struct VidmHooks {
  // The screen program's capture section and its size in bytes; null when
  // the program has none.
  const uint8_t* (*captureSection)(uint32_t* size);
  // A text of the screen program's string segment; null outside it.
  const void* (*text)(uint32_t offset);
  // The page on display and the page mode (3: a system screen).
  void (*page)(uint16_t* number, uint16_t* mode);
  // The media side takes the capture client's request now (no card removal
  // under way, the client idle).
  int (*mediaReady)();
  // Hands the media side the request to save the capture (request 21).
  void (*saveRequest)(uintptr_t name, CaptBmpInfo* capture);
  // The media side has answered the save request.
  int (*saveDone)();
};
void VIDM_SetHooks(const VidmHooks& hooks);

// The still and capture state as a fresh process has it (the hooks stay).
void VIDM_ResetState();
int VIDM_Open();
void VIDM_Init();
void VIDM_Cmd(int command);
void OpenStill();
void CloseStill();
void ScrnCapture();
// The capture state machine, polled on every pass of the screen application.
void VIDM_Update();
int VIDM_SaveState();
