// The register behaviour the three simulated bus controllers share, and the controllers with
// their devices. `Buses` (buses.hpp) owns and attaches them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sim/buses.hpp"
#include "sim/physical_memory.hpp"
#include "sim/uart_line.hpp"

namespace sim {

class TargetDevice;

// The switches of the simulation-control block; each fault register holds one SIM_BUS_* bit
// per bus.
struct BusFaults {
    std::atomic<std::uint32_t> stays_busy{0};
    std::atomic<std::uint32_t> enable{0};
    std::atomic<std::uint32_t> config{0};
    std::atomic<std::uint32_t> reset{0};
    std::atomic<std::uint32_t> busy_time_us{static_cast<std::uint32_t>(DEFAULT_BUSY_TIME.count())};

    static bool on(const std::atomic<std::uint32_t>& mask, std::uint32_t bus_bit) {
        return (mask.load(std::memory_order_relaxed) & bus_bit) != 0;
    }
};

// Offsets in the Hw block of the registers every controller has. `status` is the first
// register of the controller's range and `last` its last.
struct BusLayout {
    std::uint32_t status;
    std::uint32_t enable;
    std::uint32_t reset;
    std::uint32_t config;
    std::uint32_t control;
    std::uint32_t tx;
    std::uint32_t rx;
    std::uint32_t last;
};

// A controller's registers:
//   status   0 when idle; non-zero from a start until the busy time has passed
//   enable   reads back what was written
//   reset    writing 1 empties the queues and abandons a running transfer; reads 0 at once
//   config   reads back what was written
//   control  writing a word with bit 0 set starts a transfer: the transmit queue goes to the
//            device, and what the device answers becomes readable once the busy time is over
//            (on a timed line, each byte when it has arrived)
//   tx       each write queues one byte (the low 8 bits)
//   rx       each read takes one received byte; an empty queue reads 0
//   others   read back what was written
// A start while a transfer still runs finishes that one at once.
class BusController : public RegisterModel {
  public:
    BusController(const BusFaults& faults, std::uint32_t bus_bit, const BusLayout& layout,
                  std::size_t rx_capacity);

    std::optional<std::uint32_t> read32(std::uint32_t address) final;
    bool write32(std::uint32_t address, std::uint32_t value) final;

    std::uint32_t first_address() const { return BUSES_HW_BASE + layout_.status; }
    std::uint32_t last_address() const { return BUSES_HW_BASE + layout_.last + 3; }

    void record(bool on);
    std::vector<BusAccess> accesses() const;

    // Bytes arriving from the bus side. Returns: how many found room; the rest are dropped.
    std::size_t receive(std::span<const std::uint8_t> bytes);
    std::size_t received_count();
    // Saturates at the largest 32-bit value.
    std::uint32_t dropped() const;
    void clear_dropped();

  protected:
    using Clock = std::chrono::steady_clock;

    // A transfer on a timed line: busy until the last byte sent has left, and the bytes that
    // come back with their arrival times, void once the device's epoch has moved on.
    struct LineTransfer {
        Clock::time_point busy_until;
        std::vector<LineByte> answer;
        std::uint64_t epoch = 0;
    };

    // Called with `mutex_` held when a transfer starts. `tx` holds the bytes queued since the
    // last start or reset. Returns: the bytes the transfer receives.
    virtual std::vector<std::uint8_t> run(std::vector<std::uint8_t> tx) = 0;
    // Called with `mutex_` held when a transfer starts, before `run`: a device on a timed line
    // takes the transfer here, starting at `start` (after what the line still carries).
    // Returns: nullopt to run it with the busy time instead.
    virtual std::optional<LineTransfer> line_transfer(const std::vector<std::uint8_t>&,
                                                      Clock::time_point) {
        return std::nullopt;
    }
    // Whether answer bytes of a timed line from `epoch` still count.
    virtual bool line_epoch_valid(std::uint64_t) const { return true; }
    // The controller was reset at `now`, with `mutex_` held.
    virtual void line_reset(Clock::time_point) {}
    // A FIFO keeps received bytes across transfers; otherwise a start discards the unread ones.
    virtual bool keeps_received() const { return false; }
    virtual std::uint32_t status_word(bool busy, std::size_t received) const;
    // The value last written at `offset` (an offset in the Hw block); `mutex_` held.
    std::uint32_t stored(std::uint32_t offset) const;

    mutable std::mutex mutex_;

  private:
    static constexpr std::size_t LOG_CAPACITY = 1'000'000;

    // A received byte on its way; `epoch` is set for the answers of a timed line.
    struct Arrival {
        Clock::time_point at;
        std::uint8_t value;
        std::optional<std::uint64_t> epoch;
    };

    void settle(Clock::time_point now);
    void deliver(std::span<const std::uint8_t> bytes);
    void deliver(const Arrival& arrival);
    void start(Clock::time_point now);
    void reset();
    std::uint32_t read_locked(std::uint32_t offset);
    void write_locked(std::uint32_t offset, std::uint32_t value);
    void log(BusAccess::Kind kind, std::uint32_t offset, std::uint32_t value);

    const BusFaults& faults_;
    const std::uint32_t bus_bit_;
    const BusLayout layout_;
    const std::size_t rx_capacity_;

    std::vector<std::uint32_t> registers_;
    std::vector<std::uint8_t> tx_;
    std::deque<std::uint8_t> rx_;
    // In order of arrival.
    std::deque<Arrival> pending_;
    std::optional<Clock::time_point> done_at_;
    std::uint64_t dropped_ = 0;
    bool recording_ = false;
    std::vector<BusAccess> log_;
};

// I2C: the configured `addr` selects the device. A write segment's first byte sets the
// EEPROM's address pointer and further bytes are stored from there; a read segment returns
// bytes from the pointer. The pointer wraps at 256. Segments run in slot order 0..7, empty
// ones are skipped; tsf1/tsf2 counts, speed, trigger and delay change nothing here. Another
// address NACKs: its writes are lost and every byte it reads is I2C_NACK_BYTE.
class I2cController final : public BusController {
  public:
    explicit I2cController(const BusFaults& faults);
    std::array<std::uint8_t, EEPROM_SIZE> eeprom() const;

  private:
    std::vector<std::uint8_t> run(std::vector<std::uint8_t> tx) override;

    std::array<std::uint8_t, EEPROM_SIZE> memory_{};
    std::uint8_t pointer_ = 0;
};

// SPI: a serial flash. After the command 0x9F it shifts out FLASH_JEDEC_ID, then
// FLASH_IDLE_BYTE; after any other command (or none) only FLASH_IDLE_BYTE.
class SpiController final : public BusController {
  public:
    explicit SpiController(const BusFaults& faults);

  private:
    std::vector<std::uint8_t> run(std::vector<std::uint8_t> tx) override;
};

// UART: by default the line is looped back inside the FPGA, so every byte sent arrives in the
// receive FIFO when the transfer's busy time is over. With the target device attached the
// line runs at the configured baud rate (uart_line.hpp): the controller is busy while it
// sends, and the target's answer arrives byte by byte. The FIFO holds UART_FIFO_CAPACITY
// bytes; bytes that find it full are dropped and counted.
class UartController final : public BusController {
  public:
    explicit UartController(const BusFaults& faults);
    void connect(TargetDevice& target) { target_ = &target; }

  private:
    std::vector<std::uint8_t> run(std::vector<std::uint8_t> tx) override;
    std::optional<LineTransfer> line_transfer(const std::vector<std::uint8_t>& tx,
                                              Clock::time_point start) override;
    bool line_epoch_valid(std::uint64_t epoch) const override;
    void line_reset(Clock::time_point now) override;
    bool keeps_received() const override { return true; }
    std::uint32_t status_word(bool busy, std::size_t received) const override;

    TargetDevice* target_ = nullptr;
};

// The simulation-control block at SIM_CONTROL_BASE (register table in buses.hpp).
class SimControl final : public RegisterModel {
  public:
    SimControl(BusFaults& faults, UartController& uart) : faults_(faults), uart_(uart) {}

    std::optional<std::uint32_t> read32(std::uint32_t address) override;
    bool write32(std::uint32_t address, std::uint32_t value) override;

  private:
    BusFaults& faults_;
    UartController& uart_;
};

}  // namespace sim
