// The board's own costs, charged in time on request (server-sim --board-timing), so that a
// benchmark on the simulated board estimates the board: each GPIO line change, each register
// access, and read-outs of the sample memories at the board's uncached copy rate (the last
// through ReadoutPager). Without it nothing is charged and the simulation runs as fast as the
// host allows.
#pragma once

#include <chrono>

namespace sim {

struct BoardCosts {
    // One set-line-values request on the GPIO character device (a system call and the
    // controller's register write): 6 to 18 ms for the ~4000 changes of an 18-column panel
    // field on the board, 1.5 to 4.5 us each.
    std::chrono::nanoseconds gpio_line_change{3000};
    // One 32-bit access to an FPGA register through the AXI general-purpose port: a few
    // hundred nanoseconds for an uncached access that crosses into the fabric.
    std::chrono::nanoseconds register_access{300};
    // Reading the sample memories through an uncached /dev/mem mapping: 35 to 110 MB/s.
    double readout_bytes_per_second = 70e6;
};

// Charges costs to the calling thread. Each thread keeps what it owes and sleeps once that
// reaches SLACK, so that a figure over many operations is right while a single cheap access
// costs no sleep of its own; the time a sleep overshoots (up to 1 ms) is credited to the costs
// that follow within 1 ms.
class CostMeter {
  public:
    static constexpr std::chrono::microseconds SLACK{50};

    static void charge(std::chrono::nanoseconds cost);
};

class BoardTiming {
  public:
    explicit BoardTiming(const BoardCosts& costs) : costs_(costs) {}

    void charge_gpio_line_change() const { CostMeter::charge(costs_.gpio_line_change); }
    void charge_register_access() const { CostMeter::charge(costs_.register_access); }
    const BoardCosts& costs() const { return costs_; }

  private:
    BoardCosts costs_;
};

}  // namespace sim
