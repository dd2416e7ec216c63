// The FPGA's UART master: enable, line configuration, reset, transfers with a client time
// limit, and the receive FIFO.
#include <chrono>

#include "bus_common.hpp"
#include "driver/module/hw.hpp"
#include "log/log.hpp"

namespace driver {

namespace {

constexpr const char* TARGET = "driver::module::hw::uart";

// Status word: bits 15..0 busy, bits 31..16 bytes waiting in the receive FIFO. The FIFO
// count alone is the upper half-word, at 0x42.
constexpr std::uint32_t UART_STATUS_OFFSET = 0x40;
constexpr std::uint32_t UART_STATUS_FIFO_COUNT_OFFSET = 0x42;
constexpr std::uint32_t UART_ENABLE_OFFSET = 0x44;
constexpr std::uint32_t UART_RESET_OFFSET = 0x48;
constexpr std::uint32_t UART_CONFIG_OFFSET = 0x4C;
constexpr std::uint32_t UART_CTL_OFFSET = 0x50;
constexpr std::uint32_t UART_TX_LEN_OFFSET = 0x54;
constexpr std::uint32_t UART_RX_LEN_OFFSET = 0x58;
constexpr std::uint32_t UART_TX_DATA_OFFSET = 0x5C;
constexpr std::uint32_t UART_RX_DATA_OFFSET = 0x60;

constexpr std::uint32_t UART_STATUS_BUSY_MASK = 0xFFFF;
constexpr std::uint32_t UART_STATUS_FIFO_COUNT_SHIFT = 16;

// Configuration word:
//   31..20  19..16     15..12  11..8     7..0
//   zero    stop_bits  parity  bytesize  baudrate
constexpr std::uint32_t UART_CONFIG_BAUDRATE_SHIFT = 0;
constexpr std::uint32_t UART_CONFIG_BYTESIZE_SHIFT = 8;
constexpr std::uint32_t UART_CONFIG_PARITY_SHIFT = 12;
constexpr std::uint32_t UART_CONFIG_STOP_BITS_SHIFT = 16;
constexpr std::uint32_t UART_CONFIG_BAUDRATE_MASK = 0xFF;
constexpr std::uint32_t UART_CONFIG_CODE_MASK = 0xF;

constexpr std::uint32_t UART_CTL_START = 1;
constexpr std::uint32_t UART_CTL_TRIGGER_SHIFT = 1;

constexpr std::uint32_t RESET = 1;

constexpr bus::BusMaster UART = {
    .target = TARGET,
    .status_offset = UART_STATUS_OFFSET,
    .enable_offset = UART_ENABLE_OFFSET,
    .reset_offset = UART_RESET_OFFSET,
    .config_offset = UART_CONFIG_OFFSET,
    .rx_offset = UART_RX_DATA_OFFSET,
    .enabling = "Enabling UART",
    .disabling = "Disabling UART",
    .reset_pulsed = "Uart reset",
    .waiting_for_lock = "Waiting for uart lock",
    .transfer_started = "Starting to read uart data",
    .transfer_timed_out = "Uart timeout",
    .transfer_completed = "Uart transfer completed",
    .transfer_abandoned = "Uart transfer abandoned: nobody waits for its answer",
    .enable_failed = "Failed to enable uart",
    .disable_failed = "Failed to disable uart",
    .config_failed = "Failed to configure UART",
    .reset_failed = "Failed to reset uart",
};

std::uint32_t config_word(const protocol::UartConfig& config) {
    return (std::uint32_t{config.stop_bits} << UART_CONFIG_STOP_BITS_SHIFT) |
           (std::uint32_t{config.parity} << UART_CONFIG_PARITY_SHIFT) |
           (std::uint32_t{config.bytesize} << UART_CONFIG_BYTESIZE_SHIFT) |
           (std::uint32_t{config.baudrate} << UART_CONFIG_BAUDRATE_SHIFT);
}

std::uint8_t config_code(std::uint32_t word, std::uint32_t shift) {
    return static_cast<std::uint8_t>((word >> shift) & UART_CONFIG_CODE_MASK);
}

std::uint32_t fifo_count(std::uint32_t status) {
    return status >> UART_STATUS_FIFO_COUNT_SHIFT;
}

}  // namespace

Result<void> Hw::uart_set_enable(std::uint8_t enable) const {
    LOG_DEBUG(TARGET, "Starting uart_enable with enable: {}", enable);
    return bus::set_enable(axi_, UART, enable);
}

Result<std::uint8_t> Hw::uart_get_enable() const {
    LOG_DEBUG(TARGET, "Uart get enable");
    return bus::get_enable(axi_, UART);
}

Result<void> Hw::uart_set_config(const protocol::UartConfig& config) const {
    LOG_DEBUG(TARGET, "Configuring UART");
    const std::uint32_t value = config_word(config);
    LOG_DEBUG(TARGET, "Caculated register value: {}", value);
    return bus::set_config(axi_, UART, value);
}

Result<protocol::UartConfig> Hw::uart_get_config() const {
    auto word = axi_.read_register(UART_CONFIG_OFFSET);
    if (!word) {
        return std::unexpected(std::move(word.error()));
    }
    return protocol::UartConfig{
        .stop_bits = config_code(*word, UART_CONFIG_STOP_BITS_SHIFT),
        .parity = config_code(*word, UART_CONFIG_PARITY_SHIFT),
        .bytesize = config_code(*word, UART_CONFIG_BYTESIZE_SHIFT),
        .baudrate = static_cast<std::uint8_t>((*word >> UART_CONFIG_BAUDRATE_SHIFT) &
                                              UART_CONFIG_BAUDRATE_MASK),
    };
}

Result<void> Hw::uart_reset() const {
    LOG_DEBUG(TARGET, "Resetting UART");
    return bus::reset(axi_, UART);
}

// One transfer, all under the UART lock:
//
//   TX_LEN  0x54 <- tx_data length
//   RX_LEN  0x58 <- rx_len
//   TX_DATA 0x5C <- tx_data[0], tx_data[1], ...
//   CTL     0x50 <- 1 | is_trigger<<1      starts the transfer
//   STATUS  0x40 -> polled every 1 ms until busy (15..0) is 0 and the FIFO count (31..16)
//                   reaches rx_len; skipped when rx_len = 0; limit: the client's timeout
//   RX_DATA 0x60 -> rx_len reads, one byte each; the rest stays in the FIFO
Transfer Hw::uart_transceive(const protocol::UartTransceive& params,
                             const TransferControl& transfer) const {
    const std::chrono::milliseconds limit(params.timeout);
    const auto held = bus::take_bus(uart_lock_, UART, limit, transfer);
    if (!held) {
        return std::unexpected(held.error());
    }

    const auto tx_len = static_cast<std::uint32_t>(params.tx_data.size());
    if (auto written = axi_.write_register(UART_TX_LEN_OFFSET, tx_len); !written) {
        return std::unexpected(bus::internal(std::move(written.error())));
    }
    if (auto written = axi_.write_register(UART_RX_LEN_OFFSET, params.rx_len); !written) {
        return std::unexpected(bus::internal(std::move(written.error())));
    }
    LOG_DEBUG(TARGET, "Starting to write data to UART_TX_DATA_OFFSET");
    if (auto written = bus::write_fifo(axi_, UART_TX_DATA_OFFSET, params.tx_data); !written) {
        return std::unexpected(std::move(written.error()));
    }
    LOG_DEBUG(TARGET, "Finished writing data to UART_TX_DATA_OFFSET");
    const std::uint32_t control =
        UART_CTL_START | (std::uint32_t{params.is_trigger} << UART_CTL_TRIGGER_SHIFT);
    if (auto written = axi_.write_register(UART_CTL_OFFSET, control); !written) {
        return std::unexpected(bus::internal(std::move(written.error())));
    }

    if (params.rx_len == 0) {
        return protocol::Bytes{};
    }

    const auto finished = [&](std::uint32_t status) {
        return (status & UART_STATUS_BUSY_MASK) == 0 && fifo_count(status) >= params.rx_len;
    };
    return bus::finish_transfer(axi_, UART, limit, *held, transfer.abandon, finished,
                                params.rx_len);
}

Result<std::uint16_t> Hw::uart_receive_fifo_remained() const {
    LOG_DEBUG(TARGET, "Starting uart_receive_fifo_remained");
    return axi_.read_register16(UART_STATUS_FIFO_COUNT_OFFSET);
}

Result<protocol::Bytes> Hw::uart_receive_fifo_dump() const {
    LOG_DEBUG(TARGET, "Starting uart_receive_fifo_dump");
    auto status = axi_.read_register(UART_STATUS_OFFSET);
    if (!status) {
        return std::unexpected(std::move(status.error()));
    }
    // Sampled once: bytes that arrive during the dump stay for the next one.
    const std::uint32_t count = fifo_count(*status);
    LOG_DEBUG(TARGET, "Staring dump with count:{}", count);
    auto bytes = bus::read_fifo(axi_, UART, count);
    if (!bytes) {
        return bytes;
    }
    LOG_DEBUG(TARGET, "Finished dump");
    return bytes;
}

Result<void> Hw::uart_receive_fifo_clear() const {
    LOG_DEBUG(TARGET, "Starting uart_receive_fifo_clear");
    return axi_.write_register(UART_RESET_OFFSET, RESET);
}

}  // namespace driver
