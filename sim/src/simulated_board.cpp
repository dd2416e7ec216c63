#include "sim/simulated_board.hpp"

#include <cstring>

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
    buses_.connect_uart_target(instruments_.target());
    platform_.add_device(driver::AXI_DEVICE, *memory_);
    if (faults.devmem_error != 0) {
        platform_.fail_open(driver::AXI_DEVICE, faults.devmem_error);
    }
    if (faults.held_line) {
        chip_.hold_line(*faults.held_line);
    }
}

std::expected<void, std::string> SimulatedBoard::charge_board_costs(const BoardCosts& costs) {
    if (costs.readout_bytes_per_second > 0) {
        auto pager = ReadoutPager::create(costs.readout_bytes_per_second);
        if (!pager) {
            return std::unexpected(std::string("read-outs are charged through userfaultfd, which "
                                               "this process may not use: ") +
                                   std::strerror(pager.error()));
        }
        pager_ = std::move(*pager);
        if (!memory_->serve_readouts(*pager_)) {
            return std::unexpected(std::string("cannot map the sample memories for charged "
                                               "read-outs: ") +
                                   std::strerror(errno));
        }
    }
    timing_ = std::make_unique<BoardTiming>(costs);
    memory_->charge(*timing_);
    chip_.charge(*timing_);
    return {};
}

void SimulatedBoard::install() {
    driver::install_platform(platform_);
}

}  // namespace sim
