// The physical address map of the simulated board, in one place:
//
//   0x00000000    1 GiB  the processor's memory (system RAM), which holds:
//   0x10000000  256 MiB    sample memory of channel 0        (memory area)
//   0x20000000  256 MiB    sample memory of channel 1        (memory area)
//   0x43C00000   64 KiB  sample clock synthesizer             -+
//   0x43C10000   64 KiB  Hw block (TGT, identity, gain, buses)  | one register area
//   0x43C20000   64 KiB  capture control (4 KiB used)           | of 0x40000 bytes
//   0x43C30000   64 KiB  TGT clock synthesizer                 -+
//
// As with a kernel's strict /dev/mem: mapping system RAM outside the sample memories fails
// (EPERM); a range with no device at all maps, and every access to it faults; a range that is
// partly an area and partly not fails (EPERM).
#pragma once

#include <cstdint>
#include <memory>

#include "sim/physical_memory.hpp"

namespace sim {

inline constexpr std::uint32_t BOARD_REGISTER_BASE = 0x43C00000;
inline constexpr std::uint32_t BOARD_REGISTER_SIZE = 0x40000;
inline constexpr std::uint32_t BOARD_CH0_MEMORY_BASE = 0x10000000;
inline constexpr std::uint32_t BOARD_CH1_MEMORY_BASE = 0x20000000;
inline constexpr std::uint32_t BOARD_SAMPLE_MEMORY_SIZE = 0x10000000;
inline constexpr std::uint32_t BOARD_RAM_BASE = 0x00000000;
inline constexpr std::uint64_t BOARD_RAM_SIZE = 0x40000000;

// Adds the board's register area and its two sample memories to `memory`; attaches no model.
void add_board_address_map(PhysicalMemory& memory);

// A physical memory carrying the board's address map, ready for device models to attach to.
std::unique_ptr<PhysicalMemory> make_board_memory();

}  // namespace sim
