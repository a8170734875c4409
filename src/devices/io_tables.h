// Linearisation tables of the temperature inputs (generated, see
// tools/tctables): temperatures in 1/20 degree C plus 5,600.
#pragma once

#include <cstdint>

constexpr int IO_TC_ENTRIES = 513;   // indexed by the compensated reading / 128
constexpr int IO_RTD_ENTRIES = 257;  // indexed by the reading / 64
constexpr int32_t IO_TEMP_OFFSET = 5600;

extern const uint16_t j_tab[IO_TC_ENTRIES], k_tab[IO_TC_ENTRIES], n_tab[IO_TC_ENTRIES], t_tab[IO_TC_ENTRIES];
extern const uint16_t e_tab[IO_TC_ENTRIES], r_tab[IO_TC_ENTRIES], s_tab[IO_TC_ENTRIES], b_tab[IO_TC_ENTRIES];
extern const uint16_t pt100e_tab[IO_RTD_ENTRIES];
// Thermocouple tables for range codes 24 to 31 (J, K, N, T, E, R, S, B).
extern const uint16_t* const tctbl[8];
