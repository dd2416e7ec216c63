// The simulated controllers and the control block, driven register by register.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bus_rig.hpp"

namespace bus_test {
namespace {

constexpr std::uint32_t UART_STATUS = sim::BUSES_HW_BASE + 0x40;
constexpr std::uint32_t UART_RESET = sim::BUSES_HW_BASE + 0x48;
constexpr std::uint32_t UART_CTL = sim::BUSES_HW_BASE + 0x50;
constexpr std::uint32_t UART_TX_DATA = sim::BUSES_HW_BASE + 0x5C;
constexpr std::uint32_t UART_RX_DATA = sim::BUSES_HW_BASE + 0x60;

class SimControlTest : public ::testing::Test {
  protected:
    SimControlTest() {
        memory.add_register_area(sim::BOARD_REGISTER_BASE, sim::BOARD_REGISTER_SIZE);
        buses.attach(memory);
    }
    void control(std::uint32_t offset, std::uint32_t value) {
        memory.write32(sim::SIM_CONTROL_BASE + offset, value);
    }
    std::uint32_t control(std::uint32_t offset) {
        return memory.read32(sim::SIM_CONTROL_BASE + offset);
    }

    sim::PhysicalMemory memory;
    sim::Buses buses;
};

TEST_F(SimControlTest, FaultRegistersKeepOneBitPerBus) {
    for (const std::uint32_t offset : {sim::SIM_STAYS_BUSY_OFFSET, sim::SIM_ENABLE_FAULT_OFFSET,
                                       sim::SIM_CONFIG_FAULT_OFFSET, sim::SIM_RESET_FAULT_OFFSET}) {
        control(offset, 0xFFFFFFFF);
        EXPECT_EQ(control(offset), sim::SIM_BUS_ALL);
        control(offset, 0);
        EXPECT_EQ(control(offset), 0U);
    }
    buses.set_fault(sim::Fault::ConfigReadBack, Bus::Spi, true);
    EXPECT_EQ(control(sim::SIM_CONFIG_FAULT_OFFSET), sim::SIM_BUS_SPI);
    EXPECT_EQ(control(sim::SIM_BUSY_TIME_OFFSET), 2000U);
    EXPECT_EQ(control(0x80), 0U) << "reserved registers read 0";
}

TEST_F(SimControlTest, InjectedBytesQueueUpToTheFifoDepthAndTheRestAreCounted) {
    for (const std::uint32_t value : {0x141U, 0x42U}) {
        control(sim::SIM_UART_INJECT_OFFSET, value);
    }
    EXPECT_EQ(control(sim::SIM_UART_INJECT_OFFSET), 2U);
    EXPECT_EQ(memory.read32(UART_STATUS), 0x00020000U);
    EXPECT_EQ(memory.read32(UART_RX_DATA), 0x41U) << "only the low 8 bits are injected";

    const std::vector<std::uint8_t> flood(sim::UART_FIFO_CAPACITY + 5, 0x55);
    EXPECT_EQ(buses.uart_receive(flood), sim::UART_FIFO_CAPACITY - 1);
    EXPECT_EQ(buses.uart_fifo_count(), sim::UART_FIFO_CAPACITY);
    EXPECT_EQ(control(sim::SIM_UART_DROPPED_OFFSET), 6U);
    control(sim::SIM_UART_DROPPED_OFFSET, 1);
    EXPECT_EQ(control(sim::SIM_UART_DROPPED_OFFSET), 0U);
}

TEST_F(SimControlTest, ResetAbandonsARunningTransferAndEmptiesTheFifo) {
    control(sim::SIM_BUSY_TIME_OFFSET, 10'000'000);
    buses.uart_receive(std::vector<std::uint8_t>{1, 2});
    memory.write32(UART_TX_DATA, 'x');
    memory.write32(UART_CTL, 1);
    EXPECT_EQ(memory.read32(UART_STATUS), 0x00020001U) << "busy with two bytes waiting";

    memory.write32(UART_RESET, 1);
    EXPECT_EQ(memory.read32(UART_RESET), 0U);
    EXPECT_EQ(memory.read32(UART_STATUS), 0U);
    EXPECT_EQ(buses.uart_fifo_count(), 0U);
}

TEST_F(SimControlTest, ZeroBusyTimeFinishesATransferAtItsStart) {
    control(sim::SIM_BUSY_TIME_OFFSET, 0);
    memory.write32(UART_TX_DATA, 'x');
    memory.write32(UART_CTL, 1);
    EXPECT_EQ(memory.read32(UART_STATUS), 0x00010000U);
    EXPECT_EQ(memory.read32(UART_RX_DATA), static_cast<std::uint32_t>('x'));
}

TEST_F(SimControlTest, ReadBackFaultsChangeOnlyWhatIsReadBack) {
    const std::uint32_t enable = sim::BUSES_HW_BASE + 0xC4;
    const std::uint32_t reset = sim::BUSES_HW_BASE + 0xC8;
    const std::uint32_t config = sim::BUSES_HW_BASE + 0xCC;
    memory.write32(enable, 1);
    memory.write32(config, 0x5002);
    control(sim::SIM_ENABLE_FAULT_OFFSET, sim::SIM_BUS_I2C);
    control(sim::SIM_CONFIG_FAULT_OFFSET, sim::SIM_BUS_I2C);
    control(sim::SIM_RESET_FAULT_OFFSET, sim::SIM_BUS_I2C);
    memory.write32(reset, 1);

    EXPECT_EQ(memory.read32(enable), 0U);
    EXPECT_EQ(memory.read32(config), 0x80005002U);
    EXPECT_EQ(memory.read32(reset), 1U);
    // The other buses keep reading back faithfully.
    memory.write32(sim::BUSES_HW_BASE + 0x84, 1);
    EXPECT_EQ(memory.read32(sim::BUSES_HW_BASE + 0x84), 1U);
}

}  // namespace
}  // namespace bus_test
