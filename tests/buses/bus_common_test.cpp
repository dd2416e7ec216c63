// What the three masters share: enable with read-back and reset, reset with check, the fault
// switches of the simulation-control block, poisoned locks and transfers that never finish.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "bus_rig.hpp"

namespace bus_test {
namespace {

using driver::Hw;
using protocol::ProtocolError;
using ::testing::ElementsAre;

struct BusOps {
    const char* name;
    Bus bus;
    std::uint32_t enable;
    std::uint32_t reset;
    driver::Result<void> (Hw::*set_enable)(std::uint8_t) const;
    driver::Result<std::uint8_t> (Hw::*get_enable)() const;
    driver::Result<void> (Hw::*reset_bus)() const;
};

const BusOps BUS_OPS[] = {
    {"I2C", Bus::I2c, 0xC4, 0xC8, &Hw::i2c_set_enable, &Hw::i2c_get_enable, &Hw::i2c_reset},
    {"SPI", Bus::Spi, 0x84, 0x88, &Hw::spi_set_enable, &Hw::spi_get_enable, &Hw::spi_reset},
    {"UART", Bus::Uart, 0x44, 0x48, &Hw::uart_set_enable, &Hw::uart_get_enable, &Hw::uart_reset},
};

using BusCommonTest = BusTest;

TEST_F(BusCommonTest, EnableWritesOnlyOneAsOnReadsBackAndResets) {
    for (const BusOps& ops : BUS_OPS) {
        for (const std::uint8_t enable : {std::uint8_t{1}, std::uint8_t{0}, std::uint8_t{2}}) {
            SCOPED_TRACE(testing::Message() << ops.name << " enable " << int{enable});
            const std::uint32_t wanted = enable == 1 ? 1 : 0;
            const auto log = rig.recorded(
                ops.bus, [&] { ASSERT_TRUE((hw().*ops.set_enable)(enable).has_value()); });
            EXPECT_THAT(log, ElementsAre(write_of(ops.enable, wanted), read_of(ops.enable, wanted),
                                         write_of(ops.reset, 1)));
            EXPECT_EQ((hw().*ops.get_enable)().value(), wanted);
        }
    }
}

TEST_F(BusCommonTest, ResetWritesOneAndChecksThatItCleared) {
    for (const BusOps& ops : BUS_OPS) {
        SCOPED_TRACE(ops.name);
        const auto log =
            rig.recorded(ops.bus, [&] { ASSERT_TRUE((hw().*ops.reset_bus)().has_value()); });
        EXPECT_THAT(log, ElementsAre(write_of(ops.reset, 1), read_of(ops.reset, 0)));
    }
}

TEST_F(BusCommonTest, EnableLogsItsSteps) {
    logged("driver::module::hw::uart");
    ASSERT_TRUE(hw().uart_set_enable(0));
    EXPECT_THAT(logged("driver::module::hw::uart"),
                ElementsAre("Starting uart_enable with enable: 0", "Disabling UART", "Uart reset"));
}

struct FaultCase {
    const char* message;
    std::uint32_t fault_register;
    std::uint32_t bus_bit;
    Bus bus;
    std::function<driver::Result<void>(const Hw&)> operation;
};

// Each switch, written through the control block as a client would, makes exactly its own
// check fail; an enable that fails its check is neither paused for nor followed by a reset.
TEST_F(BusCommonTest, FaultSwitchesMakeTheReadBackChecksFail) {
    const FaultCase cases[] = {
        {"Failed to enable i2c", sim::SIM_ENABLE_FAULT_OFFSET, sim::SIM_BUS_I2C, Bus::I2c,
         [](const Hw& hw) { return hw.i2c_set_enable(1); }},
        {"Failed to disable i2c", sim::SIM_ENABLE_FAULT_OFFSET, sim::SIM_BUS_I2C, Bus::I2c,
         [](const Hw& hw) { return hw.i2c_set_enable(0); }},
        {"Failed to enable spi", sim::SIM_ENABLE_FAULT_OFFSET, sim::SIM_BUS_SPI, Bus::Spi,
         [](const Hw& hw) { return hw.spi_set_enable(1); }},
        {"Failed to disable uart", sim::SIM_ENABLE_FAULT_OFFSET, sim::SIM_BUS_UART, Bus::Uart,
         [](const Hw& hw) { return hw.uart_set_enable(0); }},
        {"Failed to configure i2c", sim::SIM_CONFIG_FAULT_OFFSET, sim::SIM_BUS_I2C, Bus::I2c,
         [](const Hw& hw) { return hw.i2c_set_config({.addr = 0x50, .speed = 1}); }},
        {"Failed to configure SPI", sim::SIM_CONFIG_FAULT_OFFSET, sim::SIM_BUS_SPI, Bus::Spi,
         [](const Hw& hw) { return hw.spi_set_config({.psc = 4}); }},
        {"Failed to configure UART", sim::SIM_CONFIG_FAULT_OFFSET, sim::SIM_BUS_UART, Bus::Uart,
         [](const Hw& hw) { return hw.uart_set_config({.bytesize = 8}); }},
        {"Failed to reset i2c", sim::SIM_RESET_FAULT_OFFSET, sim::SIM_BUS_I2C, Bus::I2c,
         [](const Hw& hw) { return hw.i2c_reset(); }},
        {"Failed to reset spi", sim::SIM_RESET_FAULT_OFFSET, sim::SIM_BUS_SPI, Bus::Spi,
         [](const Hw& hw) { return hw.spi_reset(); }},
        {"Failed to reset uart", sim::SIM_RESET_FAULT_OFFSET, sim::SIM_BUS_UART, Bus::Uart,
         [](const Hw& hw) { return hw.uart_reset(); }},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.message);
        rig.control_write(c.fault_register, c.bus_bit);
        driver::Result<void> result;
        const auto log = rig.recorded(c.bus, [&] { result = c.operation(hw()); });
        ASSERT_FALSE(result.has_value());
        EXPECT_THAT(result.error().messages(), ElementsAre(c.message));
        if (c.fault_register == sim::SIM_ENABLE_FAULT_OFFSET) {
            EXPECT_EQ(log.size(), 2U) << "a failed enable writes no reset";
        }

        rig.control_write(c.fault_register, 0);
        EXPECT_TRUE(c.operation(hw()).has_value()) << "clearing the switch heals the bus";
    }
}

// Both buses run at once on their own locks, so the two one-second waits overlap.
TEST_F(BusCommonTest, TransfersOnAControllerThatStaysBusyTimeOutWithoutReading) {
    rig.control_write(sim::SIM_STAYS_BUSY_OFFSET, sim::SIM_BUS_I2C | sim::SIM_BUS_SPI);
    rig.buses.record(Bus::I2c, true);
    rig.buses.record(Bus::Spi, true);

    driver::Transfer i2c;
    {
        std::jthread other([&] {
            i2c = hw().i2c_transceive(
                {.tsf_rw = 0x01, .tsf_lens = {2, 0, 0, 0, 0, 0, 0, 0}, .tx_data = {}});
        });
        const auto spi = hw().spi_transceive({.rx_len = 2, .tx_data = {}});
        ASSERT_FALSE(spi.has_value());
        EXPECT_EQ(spi.error().kind(), ProtocolError::Kind::TimeOut);
    }
    ASSERT_FALSE(i2c.has_value());
    EXPECT_EQ(i2c.error().kind(), ProtocolError::Kind::TimeOut);

    const auto i2c_log = rig.buses.accesses(Bus::I2c);
    const auto spi_log = rig.buses.accesses(Bus::Spi);
    EXPECT_GE(count_of(i2c_log, BusAccess::Kind::Read, 0xC0), 1U);
    EXPECT_EQ(count_of(i2c_log, BusAccess::Kind::Read, 0xFC), 0U);
    EXPECT_GE(count_of(spi_log, BusAccess::Kind::Read, 0x80), 1U);
    EXPECT_EQ(count_of(spi_log, BusAccess::Kind::Read, 0xA0), 0U);
}

TEST(BusLockTest, AHolderThatThrowsPoisonsTheLock) {
    driver::BusLock lock;
    EXPECT_THROW(
        {
            const auto guard = lock.acquire();
            ASSERT_TRUE(guard.has_value());
            throw std::runtime_error("transfer failed midway");
        },
        std::runtime_error);
    EXPECT_TRUE(lock.poisoned());
    EXPECT_FALSE(lock.acquire().has_value());
}

TEST(BusLockTest, AHolderThatReturnsLeavesTheLockUsable) {
    driver::BusLock lock;
    { ASSERT_TRUE(lock.acquire().has_value()); }
    EXPECT_FALSE(lock.poisoned());
    EXPECT_TRUE(lock.acquire().has_value());
}

// Every register of the three controllers; throws from its register accesses while armed.
class Tripwire final : public sim::RegisterModel {
  public:
    std::optional<std::uint32_t> read32(std::uint32_t) override {
        touch();
        return 0;
    }
    bool write32(std::uint32_t, std::uint32_t) override {
        touch();
        return true;
    }
    std::atomic<bool> armed{false};
    std::atomic<int> touched{0};

  private:
    void touch() {
        ++touched;
        if (armed) {
            throw std::runtime_error("register access failed");
        }
    }
};

struct TransferCase {
    const char* name;
    std::function<driver::Transfer(const Hw&)> transfer;
};

const TransferCase TRANSFERS[] = {
    {"I2C", [](const Hw& hw) { return hw.i2c_transceive({}); }},
    {"SPI", [](const Hw& hw) { return hw.spi_transceive({}); }},
    {"UART", [](const Hw& hw) { return hw.uart_transceive({}); }},
};

TEST(PoisonedBusTest, TransferAfterAFailedHolderIsBusyAndTouchesNoRegister) {
    for (std::size_t poisoned = 0; poisoned < std::size(TRANSFERS); ++poisoned) {
        SCOPED_TRACE(TRANSFERS[poisoned].name);
        sim::SimPlatform platform;
        sim::PhysicalMemory memory;
        Tripwire wire;
        memory.add_register_area(sim::BOARD_REGISTER_BASE, sim::BOARD_REGISTER_SIZE);
        memory.attach(sim::UART_REGISTERS_FIRST, sim::I2C_REGISTERS_LAST + 3, wire);
        platform.add_device(driver::AXI_DEVICE, memory);
        driver::install_platform(platform);
        {
            auto window = driver::Axi::create(driver::HW_BASE, driver::HW_SIZE);
            ASSERT_TRUE(window.has_value());
            const Hw hw(std::move(*window));

            wire.armed = true;
            EXPECT_THROW(TRANSFERS[poisoned].transfer(hw), std::runtime_error);
            wire.armed = false;

            wire.touched = 0;
            const auto refused = TRANSFERS[poisoned].transfer(hw);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::Busy);
            EXPECT_EQ(wire.touched, 0);

            for (std::size_t other = 0; other < std::size(TRANSFERS); ++other) {
                if (other != poisoned) {
                    EXPECT_TRUE(TRANSFERS[other].transfer(hw).has_value())
                        << TRANSFERS[other].name << " has a lock of its own";
                }
            }
        }
        driver::install_platform(driver::linux_platform());
    }
}

}  // namespace
}  // namespace bus_test
