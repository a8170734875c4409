// Register images and identity files on internal flash; power-down.
#pragma once

#include <cstdint>

constexpr int TINY_IMAGE_SIZE = 124;
extern uint8_t tinyImage[TINY_IMAGE_SIZE];

// GPIO outputs and the registration with the power-fail service (signal 44).
void GPIOInit();
void PowerDownSignaled(int sig);
// Power-down sequence once signal 44 arrived: registers saved, supply off.
void PowerDown();
// The SoC register window (physical 0x80018000, 0x70000 bytes) mapped at
// start-up; null while it is not mapped. Offsets are bytes from its base.
constexpr uint32_t SOC_WINDOW_BASE = 0x80018000u;
constexpr uint32_t SOC_WINDOW_SIZE = 0x70000u;
extern volatile uint8_t* GPIOPtr;

int AutoSaveRegisters();

// Persistent status word (survives resets): bits 0x0001 register save failed,
// 0x0004 register load failed, 0x0020 ladder save failed, 0x0040 ladder load
// failed, 0x0080 application save failed, 0x0100 application load failed,
// 0x8000 clean shutdown.
uint16_t PersStatus_Get();
void PersStatus_Put(uint16_t word);
void PersStatus_SetBits(uint16_t bits);
bool AutoLoadRegisters();

// After a download of the identity record: 0 stored and applied, 1 refused.
int SaveAndSetMACID();
