// A simulated board with the bus controllers, installed as the process's platform for one test,
// and a `Hw` on it. The controllers' access logs show the driver's register sequences.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/core/axi.hpp"
#include "driver/core/platform.hpp"
#include "driver/module/hw.hpp"
#include "sim/board_memory.hpp"
#include "sim/buses.hpp"
#include "sim/physical_memory.hpp"
#include "sim/platform.hpp"

namespace sim {

inline void PrintTo(const BusAccess& access, std::ostream* out) {
    *out << (access.kind == BusAccess::Kind::Read ? "R(0x" : "W(0x") << std::hex << access.offset
         << ", 0x" << access.value << ")" << std::dec;
}

}  // namespace sim

namespace bus_test {

using sim::Bus;
using sim::BusAccess;

inline BusAccess read_of(std::uint32_t offset, std::uint32_t value) {
    return {BusAccess::Kind::Read, offset, value};
}
inline BusAccess write_of(std::uint32_t offset, std::uint32_t value) {
    return {BusAccess::Kind::Write, offset, value};
}

// The log without reads of the status register, whose number depends on how long the
// controller stays busy.
inline std::vector<BusAccess> without_status(const std::vector<BusAccess>& log,
                                             std::uint32_t status_offset) {
    std::vector<BusAccess> rest;
    for (const BusAccess& access : log) {
        if (access.kind != BusAccess::Kind::Read || access.offset != status_offset) {
            rest.push_back(access);
        }
    }
    return rest;
}

inline std::size_t count_of(const std::vector<BusAccess>& log, BusAccess::Kind kind,
                            std::uint32_t offset) {
    std::size_t count = 0;
    for (const BusAccess& access : log) {
        count += access.kind == kind && access.offset == offset ? 1 : 0;
    }
    return count;
}

class BusRig {
  public:
    BusRig() {
        memory.add_register_area(sim::BOARD_REGISTER_BASE, sim::BOARD_REGISTER_SIZE);
        buses.attach(memory);
        platform.add_device(driver::AXI_DEVICE, memory);
        driver::install_platform(platform);
        auto window = driver::Axi::create(driver::HW_BASE, driver::HW_SIZE);
        if (window) {
            hw = std::make_unique<driver::Hw>(std::move(*window));
        }
    }
    ~BusRig() {
        hw.reset();
        driver::install_platform(driver::linux_platform());
    }
    BusRig(const BusRig&) = delete;
    BusRig& operator=(const BusRig&) = delete;

    // A simulation-control register, reached the way a client's write_register and
    // read_register reach it: through a 64 KiB window of its own at the block's base.
    void control_write(std::uint32_t offset, std::uint32_t value) {
        auto window = driver::Axi::create(sim::SIM_CONTROL_BASE, 0x10000);
        ASSERT_TRUE(window.has_value());
        ASSERT_TRUE(window->write_register(offset, value).has_value());
    }
    std::uint32_t control_read(std::uint32_t offset) {
        auto window = driver::Axi::create(sim::SIM_CONTROL_BASE, 0x10000);
        return window ? window->read_register(offset).value_or(0xDEADBEEF) : 0xDEADBEEF;
    }

    // The accesses `bus` saw while `action` ran.
    template <class Action>
    std::vector<BusAccess> recorded(Bus bus, Action&& action) {
        buses.record(bus, true);
        action();
        std::vector<BusAccess> log = buses.accesses(bus);
        buses.record(bus, false);
        return log;
    }

    sim::SimPlatform platform;
    sim::PhysicalMemory memory;
    sim::Buses buses;
    std::unique_ptr<driver::Hw> hw;
};

class BusTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(rig.hw, nullptr) << "the Hw window did not open"; }

    BusRig rig;
    driver::Hw& hw() { return *rig.hw; }
};

// The messages the process logged for `target` since the previous call (first use installs
// the process logger at DEBUG, writing into memory).
std::vector<std::string> logged(std::string_view target);

}  // namespace bus_test
