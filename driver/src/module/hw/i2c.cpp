// The FPGA's I2C bus master: enable, configuration, reset and segmented transfers.
#include <chrono>

#include "bus_common.hpp"
#include "driver/module/hw.hpp"
#include "log/log.hpp"

namespace driver {

namespace {

constexpr const char* TARGET = "driver::module::hw::i2c";

constexpr std::uint32_t I2C_STATUS_OFFSET = 0xC0;
constexpr std::uint32_t I2C_ENABLE_OFFSET = 0xC4;
constexpr std::uint32_t I2C_RESET_OFFSET = 0xC8;
constexpr std::uint32_t I2C_CONFIG_OFFSET = 0xCC;
constexpr std::uint32_t I2C_CTL_OFFSET = 0xD0;
constexpr std::uint32_t I2C_TSF_OFFSET = 0xD4;
constexpr std::uint32_t I2C_TSF_LEN_OFFSET = 0xD8;
constexpr std::uint32_t I2C_TX_OFFSET = 0xF8;
constexpr std::uint32_t I2C_RX_OFFSET = 0xFC;
constexpr std::uint32_t I2C_DELAY_OFFSET = 0x100;

constexpr std::uint32_t I2C_TSF_SEGMENTS = 8;

// Configuration register: addr in bits 15..8, speed in bits 7..0.
constexpr std::uint32_t I2C_CONFIG_ADDR_SHIFT = 8;
constexpr std::uint32_t I2C_CONFIG_SPEED_MASK = 0xFF;

// Transfer format word: is_delay bit 0, tsf1_count bits 7..4, tsf2_count bits 11..8, tsf_rw
// bits 19..12. The fields are summed, not masked: an out-of-range count carries over.
constexpr std::uint32_t I2C_TSF_TSF1_COUNT_SHIFT = 4;
constexpr std::uint32_t I2C_TSF_TSF2_COUNT_SHIFT = 8;
constexpr std::uint32_t I2C_TSF_RW_SHIFT = 12;

constexpr std::uint32_t I2C_CTL_START = 1;
constexpr std::uint32_t I2C_CTL_TRIGGER_SHIFT = 1;

constexpr bus::BusMaster I2C = {
    .target = TARGET,
    .status_offset = I2C_STATUS_OFFSET,
    .enable_offset = I2C_ENABLE_OFFSET,
    .reset_offset = I2C_RESET_OFFSET,
    .config_offset = I2C_CONFIG_OFFSET,
    .rx_offset = I2C_RX_OFFSET,
    .enabling = "Enabling I2C",
    .disabling = "Disabling I2C",
    .reset_pulsed = "I2C reset",
    .waiting_for_lock = "Waiting for i2c lock",
    .transfer_started = "Starting I2C transfer",
    .transfer_timed_out = "I2C transfer timed out",
    .transfer_completed = "I2C transfer completed",
    .transfer_abandoned = "I2C transfer abandoned: nobody waits for its answer",
    .enable_failed = "Failed to enable i2c",
    .disable_failed = "Failed to disable i2c",
    .config_failed = "Failed to configure i2c",
    .reset_failed = "Failed to reset i2c",
};

std::uint32_t format_word(const protocol::I2cTransceive& params) {
    return params.is_delay + (std::uint32_t{params.tsf1_count} << I2C_TSF_TSF1_COUNT_SHIFT) +
           (std::uint32_t{params.tsf2_count} << I2C_TSF_TSF2_COUNT_SHIFT) +
           (std::uint32_t{params.tsf_rw} << I2C_TSF_RW_SHIFT);
}

// Bytes read back: the lengths of the read segments; at most 8 x 65535, so 32 bits hold it.
std::uint32_t rx_total(const protocol::I2cTransceive& params) {
    std::uint32_t total = 0;
    for (std::uint32_t i = 0; i < I2C_TSF_SEGMENTS; ++i) {
        if ((params.tsf_rw >> i) & 1U) {
            total += params.tsf_lens[i];
        }
    }
    return total;
}

}  // namespace

Result<void> Hw::i2c_set_enable(std::uint8_t enable) const {
    LOG_DEBUG(TARGET, "Starting i2c_enable with enable: {}", enable);
    return bus::set_enable(axi_, I2C, enable);
}

Result<std::uint8_t> Hw::i2c_get_enable() const {
    LOG_DEBUG(TARGET, "Getting I2C enable");
    return bus::get_enable(axi_, I2C);
}

Result<void> Hw::i2c_set_config(const protocol::I2cConfig& config) const {
    LOG_DEBUG(TARGET, "Configuring I2C with: {}", protocol::debug(config));
    const std::uint32_t value =
        (std::uint32_t{config.addr} << I2C_CONFIG_ADDR_SHIFT) | config.speed;
    return bus::set_config(axi_, I2C, value);
}

Result<protocol::I2cConfig> Hw::i2c_get_config() const {
    LOG_DEBUG(TARGET, "Reading I2C config");
    auto value = axi_.read_register16(I2C_CONFIG_OFFSET);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    return protocol::I2cConfig{
        .addr = static_cast<std::uint8_t>(*value >> I2C_CONFIG_ADDR_SHIFT),
        .speed = static_cast<std::uint8_t>(*value & I2C_CONFIG_SPEED_MASK),
    };
}

Result<void> Hw::i2c_reset() const {
    LOG_DEBUG(TARGET, "Resetting I2C");
    return bus::reset(axi_, I2C);
}

// One transfer, all under the I2C lock:
//
//   DELAY  0x100  <- delay                       only when is_delay = 1
//   TSF    0xD4   <- is_delay + tsf1<<4 + tsf2<<8 + tsf_rw<<12
//   LEN    0xD8 .. 0xF4 <- tsf_lens[0..7]        all eight, every time
//   TX     0xF8   <- tx_data[0], tx_data[1], ...
//   CTL    0xD0   <- 1 | is_trigger<<1           starts the transfer
//   STATUS 0xC0   -> polled every 1 ms until 0   skipped when no segment reads; 1 s limit
//   RX     0xFC   -> rx_total reads, one byte each
Transfer Hw::i2c_transceive(const protocol::I2cTransceive& params,
                            const TransferControl& transfer) const {
    const auto held = bus::take_bus(i2c_lock_, I2C, I2C_SPI_TRANSFER_TIMEOUT, transfer);
    if (!held) {
        return std::unexpected(held.error());
    }

    if (params.is_delay == 1) {
        if (auto written = axi_.write_register(I2C_DELAY_OFFSET, params.delay); !written) {
            return std::unexpected(bus::internal(std::move(written.error())));
        }
        LOG_DEBUG(TARGET, "Wrote I2C_DELAY_OFFSET with value: {}", params.delay);
    }
    if (auto written = axi_.write_register(I2C_TSF_OFFSET, format_word(params)); !written) {
        return std::unexpected(bus::internal(std::move(written.error())));
    }
    for (std::uint32_t i = 0; i < I2C_TSF_SEGMENTS; ++i) {
        auto written = axi_.write_register(I2C_TSF_LEN_OFFSET + 4 * i, params.tsf_lens[i]);
        if (!written) {
            return std::unexpected(bus::internal(std::move(written.error())));
        }
    }
    if (auto written = bus::write_fifo(axi_, I2C_TX_OFFSET, params.tx_data); !written) {
        return std::unexpected(std::move(written.error()));
    }
    const std::uint32_t control =
        (std::uint32_t{params.is_trigger} << I2C_CTL_TRIGGER_SHIFT) | I2C_CTL_START;
    LOG_DEBUG(TARGET, "Calculated I2C control value: {}", control);
    if (auto written = axi_.write_register(I2C_CTL_OFFSET, control); !written) {
        return std::unexpected(bus::internal(std::move(written.error())));
    }
    LOG_DEBUG(TARGET, "Wrote I2C_CTL_OFFSET with value: {}", control);

    const std::uint32_t total = rx_total(params);
    if (total == 0) {
        return protocol::Bytes{};
    }

    return bus::finish_transfer(
        axi_, I2C, I2C_SPI_TRANSFER_TIMEOUT, *held, transfer.abandon,
        [](std::uint32_t status) { return status == 0; }, total);
}

}  // namespace driver
