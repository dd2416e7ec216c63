/*
 * Shared steps for FPGA bus masters that a BusMaster describes by register offsets and log texts.
 * It covers enable, config and reset writes checked by reading back, byte-wise FIFO writes and
 * reads, taking a BusLock under a time limit and stop token, and polling a status register until a
 * transfer ends. take_bus and finish_transfer form one transfer: when the caller had to wait for
 * the lock, both waits share a single deadline. Register failures on the transfer path become
 * internal protocol errors; lock and time failures become busy or time-out.
 */
#include "bus_common.hpp"

#include <thread>

#include "log/log.hpp"

namespace driver::bus {

namespace {

constexpr std::uint32_t ENABLE = 1;
constexpr std::uint32_t DISABLE = 0;
constexpr std::uint32_t RESET = 1;
constexpr std::uint32_t RESET_CLEARED = 0;

constexpr std::chrono::milliseconds ENABLE_SETTLE_TIME{5};
constexpr std::chrono::milliseconds POLL_INTERVAL{1};

// Writes `value`, reads the register back and fails with `failure` unless it holds `expected`.
Result<void> write_checked(const Axi& axi, std::uint32_t offset, std::uint32_t value,
                           std::uint32_t expected, const char* failure) {
    if (auto written = axi.write_register(offset, value); !written) {
        return written;
    }
    auto read_back = axi.read_register(offset);
    if (!read_back) {
        return std::unexpected(std::move(read_back.error()));
    }
    if (*read_back != expected) {
        return std::unexpected(protocol::ErrorChain(failure));
    }
    return {};
}

}  // namespace

protocol::ProtocolError internal(protocol::ErrorChain chain) {
    return protocol::ProtocolError::internal(std::move(chain));
}

Result<void> set_enable(const Axi& axi, const BusMaster& bus, std::uint8_t enable) {
    // Only 1 enables; any other value, such as 2, disables.
    const bool on = enable == 1;
    LOG_DEBUG(bus.target, "{}", on ? bus.enabling : bus.disabling);
    const std::uint32_t wanted = on ? ENABLE : DISABLE;
    if (auto checked = write_checked(axi, bus.enable_offset, wanted, wanted,
                                     on ? bus.enable_failed : bus.disable_failed);
        !checked) {
        return checked;
    }
    // The enable state is verified and given 5 ms before the reset pulse. Unlike reset(), the
    // pulse is not read back.
    std::this_thread::sleep_for(ENABLE_SETTLE_TIME);
    if (auto pulsed = axi.write_register(bus.reset_offset, RESET); !pulsed) {
        return pulsed;
    }
    LOG_DEBUG(bus.target, "{}", bus.reset_pulsed);
    return {};
}

Result<std::uint8_t> get_enable(const Axi& axi, const BusMaster& bus) {
    auto value = axi.read_register(bus.enable_offset);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    // Only the low 8 bits of the register are kept.
    return static_cast<std::uint8_t>(*value);
}

Result<void> set_config(const Axi& axi, const BusMaster& bus, std::uint32_t word) {
    return write_checked(axi, bus.config_offset, word, word, bus.config_failed);
}

Result<void> reset(const Axi& axi, const BusMaster& bus) {
    // Writes 1 but expects 0 on read-back: the register must already read as cleared, otherwise
    // the call fails with reset_failed.
    return write_checked(axi, bus.reset_offset, RESET, RESET_CLEARED, bus.reset_failed);
}

std::expected<void, protocol::ProtocolError> write_fifo(const Axi& axi, std::uint32_t offset,
                                                        std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) {
        // One register write per byte to the same offset, so the FIFO gets one entry per byte. The
        // first failure stops the loop, and the bytes before it stay sent.
        if (auto written = axi.write_register(offset, byte); !written) {
            return std::unexpected(internal(std::move(written.error())));
        }
    }
    return {};
}

Result<protocol::Bytes> read_fifo(const Axi& axi, const BusMaster& bus, std::uint32_t count) {
    protocol::Bytes bytes;
    bytes.reserve(count);
    // Reads the receive register count times and keeps the low byte of each read; count 0 gives an
    // empty result.
    for (std::uint32_t i = 0; i < count; ++i) {
        auto value = axi.read_register(bus.rx_offset);
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        bytes.push_back(static_cast<std::uint8_t>(*value));
    }
    return bytes;
}

std::expected<HeldBus, protocol::ProtocolError> take_bus(BusLock& lock, const BusMaster& bus,
                                                         std::chrono::milliseconds limit,
                                                         const TransferControl& control) {
    LOG_DEBUG(bus.target, "{}", bus.waiting_for_lock);
    // For a request that was already queued, time counts from when it was queued and the call
    // counts as having waited, even if the lock is free at once.
    const auto since = control.queued_since.value_or(std::chrono::steady_clock::now());
    bool waited = control.queued_since.has_value();
    // Rebuilt in place on every try: a guard is not assignable. Polled like a status register,
    // every 1 ms, so that the limit and the abandon token are seen while waiting.
    std::optional<std::expected<BusLock::Guard, BusLock::Refusal>> attempt;
    attempt.emplace(lock.try_acquire());
    // Retries only while the lock is merely held; success or Poisoned ends the loop at once.
    while (!*attempt && attempt->error() == BusLock::Refusal::StillHeld) {
        waited = true;
        if (control.abandon.stop_requested() || std::chrono::steady_clock::now() - since >= limit) {
            break;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
        attempt.emplace(lock.try_acquire());
    }
    auto& guard = *attempt;
    // Poisoned is reported as busy, ahead of any abandon or time check.
    if (!guard && guard.error() == BusLock::Refusal::Poisoned) {
        return std::unexpected(protocol::ProtocolError::busy());
    }
    // Abandon wins even when the lock was just taken; the guard is released on return.
    if (control.abandon.stop_requested()) {
        LOG_DEBUG(bus.target, "{}", bus.transfer_abandoned);
        return std::unexpected(protocol::ProtocolError::time_out());
    }
    // Example: with a 100 ms limit, a lock freed just as 100 ms pass is taken, but the time is
    // used up, so the call times out. A caller that never waited skips this check. Here !guard can
    // only be StillHeld after a break.
    if (waited && (!guard || std::chrono::steady_clock::now() - since >= limit)) {
        LOG_DEBUG(bus.target, "{}", bus.transfer_timed_out);
        return std::unexpected(protocol::ProtocolError::time_out());
    }
    return HeldBus{.guard = std::move(*guard),
                   .deadline = waited ? std::optional(since + limit) : std::nullopt};
}

Transfer finish_transfer(const Axi& axi, const BusMaster& bus, std::chrono::milliseconds limit,
                         const HeldBus& held, const std::stop_token& abandon,
                         const std::function<bool(std::uint32_t status)>& finished,
                         std::uint32_t count) {
    // Without a shared deadline, the full limit runs from the start of polling.
    const auto deadline = held.deadline.value_or(std::chrono::steady_clock::now() + limit);
    LOG_DEBUG(bus.target, "{}", bus.transfer_started);
    for (;;) {
        // The deadline is checked before every status read, so a queued caller whose time is
        // already spent times out without a single read.
        if (std::chrono::steady_clock::now() >= deadline) {
            LOG_DEBUG(bus.target, "{}", bus.transfer_timed_out);
            return std::unexpected(protocol::ProtocolError::time_out());
        }
        if (abandon.stop_requested()) {
            LOG_DEBUG(bus.target, "{}", bus.transfer_abandoned);
            return std::unexpected(protocol::ProtocolError::time_out());
        }
        auto status = axi.read_register(bus.status_offset);
        if (!status) {
            return std::unexpected(internal(std::move(status.error())));
        }
        // The caller's predicate decides which status value means done; the loop sleeps 1 ms
        // between reads.
        if (finished(*status)) {
            break;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    LOG_DEBUG(bus.target, "{}", bus.transfer_completed);

    // Runs only after completion: count bytes are drained from the receive FIFO, and a read
    // failure there becomes an internal error.
    auto received = read_fifo(axi, bus, count);
    if (!received) {
        return std::unexpected(internal(std::move(received.error())));
    }
    return std::move(*received);
}

}  // namespace driver::bus
