// Register-level model of the SoC blocks that the local I/O and the display
// drive on the simulated device. The drivers read and write registers exactly
// as on the device (src/platform/soc_sim.h); this model answers at that level.
//
// - The register window 0x80018000-0x80088000 keeps its state in the memory the
//   platform maps (<root>/sim/soc.bin). Writes to the SET, CLR and TOG aliases
//   (+4, +8, +0xC) change the register below them. Pin control, clock control,
//   the pixel pipeline and the low-resolution converter react to writes.
// - SSP1 (0x80012000) and SSP2 (0x80014000) are modelled pages outside it.
//   SSP1 carries the simulated FPGA (sim/fpga_sim.h): its chip selects are
//   bank 2 pins 15 (configuration port) and 5 (register port), active low,
//   driven as GPIO outputs. A byte moves only when the block is out of reset,
//   its clock ungated in clock control, set for 8-bit SPI with a clock divide
//   of 2 or more; a transfer with another clock polarity or phase than the FPGA's
//   (mode 0) reaches it one bit late.
// - The serial-mode shift chains hang on bank 2 pins 16 (clock) and 17 (data),
//   with selects bank 4 pin 5 (chain 0, active high), bank 2 pins 19 (chain 1)
//   and 21 (chain 2, active low), all GPIO outputs. Chains 0 and 1 take 16 bits
//   on the falling clock edge, most significant first, and put the bit they
//   shift out on bank 2 pin 18 (an input with pull-up); chain 2 takes 12 bits
//   on the rising edge, least significant first. Releasing the select latches
//   the chain's outputs; <root>/sim/ssp2_chains shows them ("chain N = 0x....").
// - The pixel pipeline (0x8002A000) composes when its control register's run
//   bit is set, from the buffers its registers name by physical address; the
//   display memory has physical addresses from the simulated memory map below.
#pragma once

#include <cstddef>
#include <cstdint>

// Called by the platform when it maps the window (fresh: the file was just
// made, so the blocks take their power-on values) and with null when it
// unmaps it.
void SimSoc_WindowMapped(volatile uint8_t* window, bool fresh);
// A register write at a window offset, with the hardware's side effects.
void SimSoc_WindowWrite(volatile uint8_t* window, uint32_t offset, uint32_t value);

// Pages outside the window (SSP1, SSP2): true for a modelled page.
bool SimSoc_HasPage(uint32_t phys);
uint32_t SimSoc_Read(uint32_t phys);
void SimSoc_Write(uint32_t phys, uint32_t value);

// Latched outputs of serial-mode chain 0, 1 or 2 (0 before the first latch).
uint16_t SimSoc_ChainOutputs(int chain);
// Forgets the SSP blocks, the chains and the pipeline hold (tests).
void SimSoc_Reset();

// Pixel pipeline: while held, a composite that is started stays running (its
// run bit reads 1) until the hold is released, when it is carried out.
void SimPxp_Hold(bool hold);
// Composites carried out since the reset.
uint32_t SimPxp_Composites();

// Simulated memory map: memory the simulated kernel gives a physical address
// (the display memory). Map returns the physical address given to
// [address, address + length), 0 when the map is full.
uint32_t SimMem_Map(const void* address, size_t length);
void SimMem_Unmap(const void* address);
// The 8-byte page-map entry (little-endian: bit 63 present, frame number in
// the low bits) of the page holding address; 0 for memory the map does not hold.
uint64_t SimMem_PageEntry(const void* address, size_t pageSize);
// The memory at [phys, phys + length), or null when no mapped range holds it all.
uint8_t* SimMem_Phys(uint32_t phys, size_t length);
