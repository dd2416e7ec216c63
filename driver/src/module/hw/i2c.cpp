// The FPGA's I2C bus master: enable, configuration, reset and segmented transfers.
#include <chrono>
#include <thread>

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

constexpr std::uint32_t ENABLE = 1;
constexpr std::uint32_t DISABLE = 0;
constexpr std::uint32_t RESET = 1;

constexpr std::chrono::milliseconds ENABLE_SETTLE_TIME{5};
constexpr std::chrono::milliseconds POLL_INTERVAL{1};
constexpr std::chrono::seconds TRANSFER_TIMEOUT{1};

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

protocol::ProtocolError internal(protocol::ErrorChain chain) {
    return protocol::ProtocolError::internal(std::move(chain));
}

}  // namespace

Result<void> Hw::i2c_set_enable(std::uint8_t enable) const {
    LOG_DEBUG(TARGET, "Starting i2c_enable with enable: {}", enable);
    const bool on = enable == 1;
    if (on) {
        LOG_DEBUG(TARGET, "Enabling I2C");
    } else {
        LOG_DEBUG(TARGET, "Disabling I2C");
    }
    const std::uint32_t wanted = on ? ENABLE : DISABLE;
    if (auto written = axi_.write_register(I2C_ENABLE_OFFSET, wanted); !written) {
        return written;
    }
    auto read_back = axi_.read_register(I2C_ENABLE_OFFSET);
    if (!read_back) {
        return std::unexpected(std::move(read_back.error()));
    }
    if (*read_back != wanted) {
        return std::unexpected(
            protocol::ErrorChain(on ? "Failed to enable i2c" : "Failed to disable i2c"));
    }
    std::this_thread::sleep_for(ENABLE_SETTLE_TIME);
    if (auto reset = axi_.write_register(I2C_RESET_OFFSET, RESET); !reset) {
        return reset;
    }
    LOG_DEBUG(TARGET, "I2C reset");
    return {};
}

Result<std::uint8_t> Hw::i2c_get_enable() const {
    LOG_DEBUG(TARGET, "Getting I2C enable");
    auto value = axi_.read_register(I2C_ENABLE_OFFSET);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    return static_cast<std::uint8_t>(*value);
}

Result<void> Hw::i2c_set_config(const protocol::I2cConfig& config) const {
    LOG_DEBUG(TARGET, "Configuring I2C with: {}", protocol::debug(config));
    const std::uint32_t value =
        (std::uint32_t{config.addr} << I2C_CONFIG_ADDR_SHIFT) | config.speed;
    if (auto written = axi_.write_register(I2C_CONFIG_OFFSET, value); !written) {
        return written;
    }
    auto read_back = axi_.read_register(I2C_CONFIG_OFFSET);
    if (!read_back) {
        return std::unexpected(std::move(read_back.error()));
    }
    if (*read_back != value) {
        return std::unexpected(protocol::ErrorChain("Failed to configure i2c"));
    }
    return {};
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
    if (auto written = axi_.write_register(I2C_RESET_OFFSET, RESET); !written) {
        return written;
    }
    auto read_back = axi_.read_register(I2C_RESET_OFFSET);
    if (!read_back) {
        return std::unexpected(std::move(read_back.error()));
    }
    if (*read_back != 0) {
        return std::unexpected(protocol::ErrorChain("Failed to reset i2c"));
    }
    return {};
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
Transfer Hw::i2c_transceive(const protocol::I2cTransceive& params) const {
    LOG_DEBUG(TARGET, "Waiting for i2c lock");
    const auto guard = i2c_lock_.acquire();
    if (!guard) {
        return std::unexpected(protocol::ProtocolError::busy());
    }

    if (params.is_delay == 1) {
        if (auto written = axi_.write_register(I2C_DELAY_OFFSET, params.delay); !written) {
            return std::unexpected(internal(std::move(written.error())));
        }
        LOG_DEBUG(TARGET, "Wrote I2C_DELAY_OFFSET with value: {}", params.delay);
    }
    if (auto written = axi_.write_register(I2C_TSF_OFFSET, format_word(params)); !written) {
        return std::unexpected(internal(std::move(written.error())));
    }
    for (std::uint32_t i = 0; i < I2C_TSF_SEGMENTS; ++i) {
        auto written = axi_.write_register(I2C_TSF_LEN_OFFSET + 4 * i, params.tsf_lens[i]);
        if (!written) {
            return std::unexpected(internal(std::move(written.error())));
        }
    }
    for (const std::uint8_t byte : params.tx_data) {
        if (auto written = axi_.write_register(I2C_TX_OFFSET, byte); !written) {
            return std::unexpected(internal(std::move(written.error())));
        }
    }
    const std::uint32_t control =
        (std::uint32_t{params.is_trigger} << I2C_CTL_TRIGGER_SHIFT) | I2C_CTL_START;
    LOG_DEBUG(TARGET, "Calculated I2C control value: {}", control);
    if (auto written = axi_.write_register(I2C_CTL_OFFSET, control); !written) {
        return std::unexpected(internal(std::move(written.error())));
    }
    LOG_DEBUG(TARGET, "Wrote I2C_CTL_OFFSET with value: {}", control);

    const std::uint32_t total = rx_total(params);
    if (total == 0) {
        return protocol::Bytes{};
    }

    const auto deadline = std::chrono::steady_clock::now() + TRANSFER_TIMEOUT;
    LOG_DEBUG(TARGET, "Starting I2C transfer");
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            LOG_DEBUG(TARGET, "I2C transfer timed out");
            return std::unexpected(protocol::ProtocolError::time_out());
        }
        auto status = axi_.read_register(I2C_STATUS_OFFSET);
        if (!status) {
            return std::unexpected(internal(std::move(status.error())));
        }
        if (*status == 0) {
            break;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    LOG_DEBUG(TARGET, "I2C transfer completed");

    protocol::Bytes received;
    received.reserve(total);
    for (std::uint32_t i = 0; i < total; ++i) {
        auto value = axi_.read_register(I2C_RX_OFFSET);
        if (!value) {
            return std::unexpected(internal(std::move(value.error())));
        }
        received.push_back(static_cast<std::uint8_t>(*value));
    }
    return received;
}

}  // namespace driver
