// What the I2C, SPI and UART masters do alike. Each master has the same kinds of registers
// (status, enable, reset, configuration, receive FIFO) in its own block and logs and fails with
// texts of its own; a `BusMaster` names both, so the shared steps keep every master's texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>

#include "driver/module/hw.hpp"

namespace driver::bus {

struct BusMaster {
    const char* target;
    std::uint32_t status_offset;
    std::uint32_t enable_offset;
    std::uint32_t reset_offset;
    std::uint32_t config_offset;
    std::uint32_t rx_offset;

    const char* enabling;
    const char* disabling;
    const char* reset_pulsed;
    const char* waiting_for_lock;
    const char* transfer_started;
    const char* transfer_timed_out;
    const char* transfer_completed;
    const char* transfer_abandoned;

    const char* enable_failed;
    const char* disable_failed;
    const char* config_failed;
    const char* reset_failed;
};

protocol::ProtocolError internal(protocol::ErrorChain chain);

// Switches the master on (enable = 1) or off (anything else), checks the read-back, lets it
// settle for 5 ms and pulses its reset.
// Returns: `enable_failed` / `disable_failed` when the read-back differs; no pause, no reset.
Result<void> set_enable(const Axi& axi, const BusMaster& bus, std::uint8_t enable);
Result<std::uint8_t> get_enable(const Axi& axi, const BusMaster& bus);

// Returns: `config_failed` when the word does not read back as written.
Result<void> set_config(const Axi& axi, const BusMaster& bus, std::uint32_t word);

// Pulses the reset register. Returns: `reset_failed` when it does not read back cleared.
Result<void> reset(const Axi& axi, const BusMaster& bus);

// One register write a byte. Returns: InternalError on the first failed write.
std::expected<void, protocol::ProtocolError> write_fifo(const Axi& axi, std::uint32_t offset,
                                                        std::span<const std::uint8_t> bytes);

// `count` reads of the receive FIFO, one byte each.
Result<protocol::Bytes> read_fifo(const Axi& axi, const BusMaster& bus, std::uint32_t count);

// The bus held for one transfer, and when the transfer must give up if its wait for the bus
// counts against its time limit.
struct HeldBus {
    BusLock::Guard guard;
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Logs the lock wait and takes `lock`, polling every 1 ms. A transfer that had to wait (behind
// another transfer, or queued before it got here) spends its own time limit while it waits.
// Returns: Busy when the lock is poisoned; TimeOut, touching no register, when the limit ran
// out while waiting or the transfer was abandoned.
std::expected<HeldBus, protocol::ProtocolError> take_bus(BusLock& lock, const BusMaster& bus,
                                                         std::chrono::milliseconds limit,
                                                         const TransferControl& control);

// Polls the status register every 1 ms until `finished` holds for it, then reads `count` bytes
// from the receive FIFO. The limit runs from the start of the wait, or up to `held.deadline`.
// Returns: TimeOut once the limit has passed, or at the first poll after the transfer was
// abandoned; InternalError when a register cannot be accessed.
Transfer finish_transfer(const Axi& axi, const BusMaster& bus, std::chrono::milliseconds limit,
                         const HeldBus& held, const std::stop_token& abandon,
                         const std::function<bool(std::uint32_t status)>& finished,
                         std::uint32_t count);

}  // namespace driver::bus
