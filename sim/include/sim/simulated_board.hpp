// The whole simulated board behind the platform seam: the descriptor table, the GPIO chip with
// its panel, and the physical memory with the instrument and serial bus models.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "sim/board_memory.hpp"
#include "sim/board_timing.hpp"
#include "sim/buses.hpp"
#include "sim/gpio_chip.hpp"
#include "sim/instruments.hpp"
#include "sim/panel.hpp"
#include "sim/platform.hpp"
#include "sim/readout_pager.hpp"

namespace sim {

struct BoardFaults {
    // The board has no GPIO controller device.
    bool no_gpio_chip = false;
    // A GPIO line claimed by another holder before the service starts.
    std::optional<std::uint32_t> held_line;
    // The errno every open of the physical-memory device fails with (0: opens fine).
    int devmem_error = 0;
};

class SimulatedBoard {
  public:
    explicit SimulatedBoard(const BoardFaults& faults = {});
    SimulatedBoard(const SimulatedBoard&) = delete;
    SimulatedBoard& operator=(const SimulatedBoard&) = delete;

    // Makes the hardware layer use this board. It must outlive every use of the hardware.
    void install();

    // Charges the board's costs in time from now on (before install). Returns: what makes
    // it impossible (read-outs are charged through userfaultfd; a rate of 0 charges none).
    std::expected<void, std::string> charge_board_costs(const BoardCosts& costs);

    SimPlatform& platform() { return platform_; }
    GpioChip& gpio_chip() { return chip_; }
    Panel& panel() { return panel_; }
    PhysicalMemory& memory() { return *memory_; }
    Instruments& instruments() { return instruments_; }
    Buses& buses() { return buses_; }

  private:
    // Declared first, so that they outlive every model that charges them.
    std::unique_ptr<BoardTiming> timing_;
    std::unique_ptr<ReadoutPager> pager_;
    SimPlatform platform_;
    std::unique_ptr<PhysicalMemory> memory_;
    GpioChip chip_;
    Panel panel_;
    Instruments instruments_;
    Buses buses_;
};

}  // namespace sim
