// The simulated board's I2C, SPI and UART controllers with the devices on their buses, and the
// simulation-control register block that switches faults on them at run time.
//
// Controllers (inside the Hw register block at 0x43C10000):
//   UART 0x43C10040..0x43C10060  loopback: every byte sent arrives in the receive FIFO
//   SPI  0x43C10080..0x43C100A4  serial flash: answers 0x9F with the JEDEC id EF 40 18
//   I2C  0x43C100C0..0x43C10100  256-byte EEPROM at address 0x50
//
// Simulation control (0x43C1F000..0x43C1F0FF, a range the FPGA design leaves unused):
//   0x00 stays busy        bit per bus (SIM_BUS_*): status reads busy whatever happens
//   0x04 enable fault      bit per bus: the enable register reads back bit 0 inverted
//   0x08 config fault      bit per bus: the configuration register reads back bit 31 inverted
//   0x0C reset fault       bit per bus: the reset register reads back what was written
//   0x10 UART inject       write: the low 8 bits arrive in the UART receive FIFO
//                          read: bytes in the UART receive FIFO
//   0x14 UART dropped      read: bytes lost to a full UART receive FIFO; write: clears it
//   0x18 busy time         microseconds a transfer keeps its controller busy (default 2000)
//   others                 read 0, writes ignored
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sim/physical_memory.hpp"

namespace sim {

class TargetDevice;

inline constexpr std::uint32_t BUSES_HW_BASE = 0x43C10000;
inline constexpr std::uint32_t UART_REGISTERS_FIRST = BUSES_HW_BASE + 0x40;
inline constexpr std::uint32_t UART_REGISTERS_LAST = BUSES_HW_BASE + 0x60;
inline constexpr std::uint32_t SPI_REGISTERS_FIRST = BUSES_HW_BASE + 0x80;
inline constexpr std::uint32_t SPI_REGISTERS_LAST = BUSES_HW_BASE + 0xA4;
inline constexpr std::uint32_t I2C_REGISTERS_FIRST = BUSES_HW_BASE + 0xC0;
inline constexpr std::uint32_t I2C_REGISTERS_LAST = BUSES_HW_BASE + 0x100;

inline constexpr std::uint32_t SIM_CONTROL_BASE = 0x43C1F000;
inline constexpr std::uint32_t SIM_CONTROL_SIZE = 0x100;
inline constexpr std::uint32_t SIM_STAYS_BUSY_OFFSET = 0x00;
inline constexpr std::uint32_t SIM_ENABLE_FAULT_OFFSET = 0x04;
inline constexpr std::uint32_t SIM_CONFIG_FAULT_OFFSET = 0x08;
inline constexpr std::uint32_t SIM_RESET_FAULT_OFFSET = 0x0C;
inline constexpr std::uint32_t SIM_UART_INJECT_OFFSET = 0x10;
inline constexpr std::uint32_t SIM_UART_DROPPED_OFFSET = 0x14;
inline constexpr std::uint32_t SIM_BUSY_TIME_OFFSET = 0x18;

// Bits of the four fault registers.
inline constexpr std::uint32_t SIM_BUS_I2C = 1U << 0;
inline constexpr std::uint32_t SIM_BUS_SPI = 1U << 1;
inline constexpr std::uint32_t SIM_BUS_UART = 1U << 2;
inline constexpr std::uint32_t SIM_BUS_ALL = SIM_BUS_I2C | SIM_BUS_SPI | SIM_BUS_UART;

inline constexpr std::chrono::microseconds DEFAULT_BUSY_TIME{2000};

inline constexpr std::uint8_t EEPROM_I2C_ADDRESS = 0x50;
inline constexpr std::size_t EEPROM_SIZE = 256;
// What a read segment addressed to no device returns for every byte: the bus idles high.
inline constexpr std::uint8_t I2C_NACK_BYTE = 0xFF;
inline constexpr std::uint8_t FLASH_READ_ID = 0x9F;
// Manufacturer Winbond (0xEF), memory type 0x40, capacity code 0x18 (128 Mbit).
inline constexpr std::array<std::uint8_t, 3> FLASH_JEDEC_ID = {0xEF, 0x40, 0x18};
// What the flash shifts out when it has nothing to say: its data line floats high.
inline constexpr std::uint8_t FLASH_IDLE_BYTE = 0xFF;
inline constexpr std::size_t UART_FIFO_CAPACITY = 4096;
// Bytes a controller's transmit queue holds between two starts; further bytes are dropped.
inline constexpr std::size_t TX_QUEUE_CAPACITY = 65536;

enum class Bus : std::uint8_t { I2c, Spi, Uart };

enum class Fault : std::uint8_t { StaysBusy, EnableReadBack, ConfigReadBack, ResetReadBack };

// One register access as a controller saw it.
struct BusAccess {
    enum class Kind : std::uint8_t { Read, Write };
    Kind kind = Kind::Read;
    std::uint32_t offset = 0;  // byte offset in the Hw block, as the driver names it
    std::uint32_t value = 0;   // the value written, or the value the read returned

    bool operator==(const BusAccess&) const = default;
};

class Buses {
  public:
    Buses();
    ~Buses();
    Buses(const Buses&) = delete;
    Buses& operator=(const Buses&) = delete;

    // Routes the three controllers and the control block. `memory` must already hold a
    // register area over 0x43C10000..0x43C1FFFF, and this object must outlive its use.
    void attach(PhysicalMemory& memory);
    // The target device that the UART line reaches while it is attached.
    void connect_uart_target(TargetDevice& target);

    // The same switches as the control block, for the simulated board's command line and tests.
    void set_fault(Fault fault, Bus bus, bool on);
    void set_busy_time(std::chrono::microseconds time);
    // Bytes arriving on the UART line. Returns: how many found room in the receive FIFO.
    std::size_t uart_receive(std::span<const std::uint8_t> bytes);
    std::size_t uart_fifo_count() const;
    std::array<std::uint8_t, EEPROM_SIZE> eeprom() const;

    // Access log of one controller; off by default, starting it clears it. It keeps the first
    // million accesses.
    void record(Bus bus, bool on);
    std::vector<BusAccess> accesses(Bus bus) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace sim
