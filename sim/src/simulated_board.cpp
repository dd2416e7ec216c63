#include "sim/simulated_board.hpp"

#include "driver/core/axi.hpp"

namespace sim {

namespace {
// The chip is registered under a path nobody opens when the board is to have none.
constexpr const char* ABSENT_GPIO_DEVICE = "/sim/absent-gpiochip";
}  // namespace

SimulatedBoard::SimulatedBoard(const BoardFaults& faults)
    : memory_(make_board_memory()),
      chip_(platform_, GpioChip::DEFAULT_LINES,
            faults.no_gpio_chip ? ABSENT_GPIO_DEVICE : driver::GPIO_DEVICE),
      panel_(chip_),
      instruments_(*memory_) {
    buses_.attach(*memory_);
    platform_.add_device(driver::AXI_DEVICE, *memory_);
    if (faults.devmem_error != 0) {
        platform_.fail_open(driver::AXI_DEVICE, faults.devmem_error);
    }
    if (faults.held_line) {
        chip_.hold_line(*faults.held_line);
    }
}

void SimulatedBoard::install() {
    driver::install_platform(platform_);
}

}  // namespace sim
