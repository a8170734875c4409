// Key and touch queues between the input drivers and the screens.
#pragma once

#include <cstdint>

using KEY_Handler = int (*)(int action, int x, int y);

// Empties both queues and opens the touch panel with KEY_Press as its callback.
void KEY_Init();
// Codes above 255 and 16 go to the touch queue (action, x, y); 0-255 to the key
// queue (code, variant). A full queue drops the input, except a release.
void KEY_Press(int code, int a, int b);
// One key step and one touch step; returns the handler's result or 0.
int KEY_Check(KEY_Handler handler);
// Both queues, the simulated keys and their repeat history as a fresh process
// has them (the touch panel is left alone).
void KEY_ResetState();
void KEY_Flush();
void KEY_FlushTouch();
// Drops the presses at the head of the touch queue, never its newest entry.
void KEY_FlushDowns();
// Entries waiting in the touch and key queues.
int KEY_TouchCount();
int KEY_KeyCount();

// Simulated keys held (one image bit per key) and the repeat counter.
extern uint32_t PressKeyimageON;
extern uint16_t PressKeyDelayCounter;
extern uint16_t PressKeyDelay;

// Set with every repeated simulated key posted: the screen that takes the key
// clears it.
extern uint8_t PressKeyON;

// Callers of simulated key presses; each keeps its own repeat history.
constexpr int KEY_SIM_LADDER = 0;  // ladder instruction 391
constexpr int KEY_SIM_IEC = 1;     // the IEC key-press block
// Presses (input 1) or releases (0) simulated key `key`; 1 when it did, 0 for
// a key that cannot be simulated or a release of a key not held.
uint8_t KEY_SimPress(int caller, int key, int input);
// The IEC key-press block.
uint8_t T5_PressKeyProcess(int key, int input);

// What the key queue asks of the modules above it; a null hook answers "no".
struct KeyHooks {
  int (*autoLoading)();  // the media auto-load runs: the system key is ignored
};
void KEY_SetHooks(const KeyHooks& hooks);
