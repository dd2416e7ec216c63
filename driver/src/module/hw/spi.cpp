// The FPGA's SPI bus master: enable, configuration, reset and send-then-receive transfers.
#include <chrono>
#include <thread>

#include "driver/module/hw.hpp"
#include "log/log.hpp"

namespace driver {

namespace {

constexpr const char* TARGET = "driver::module::hw::spi";

constexpr std::uint32_t SPI_STATUS_OFFSET = 0x80;
constexpr std::uint32_t SPI_ENABLE_OFFSET = 0x84;
constexpr std::uint32_t SPI_RESET_OFFSET = 0x88;
constexpr std::uint32_t SPI_CONFIG_OFFSET = 0x8C;
constexpr std::uint32_t SPI_CTL_OFFSET = 0x90;
constexpr std::uint32_t SPI_TX_LEN_OFFSET = 0x94;
constexpr std::uint32_t SPI_RX_LEN_OFFSET = 0x98;
constexpr std::uint32_t SPI_TX_OFFSET = 0x9C;
constexpr std::uint32_t SPI_RX_OFFSET = 0xA0;
constexpr std::uint32_t SPI_DELAY_OFFSET = 0xA4;

// Configuration word:
//   31..26  25         24    23..8  7..2  1     0
//   zero    csn_delay  mode  psc    zero  cpol  cpha
constexpr std::uint32_t SPI_CONFIG_CPHA_SHIFT = 0;
constexpr std::uint32_t SPI_CONFIG_CPOL_SHIFT = 1;
constexpr std::uint32_t SPI_CONFIG_PSC_SHIFT = 8;
constexpr std::uint32_t SPI_CONFIG_MODE_SHIFT = 24;
constexpr std::uint32_t SPI_CONFIG_CSN_DELAY_SHIFT = 25;
constexpr std::uint32_t SPI_CONFIG_FLAG_MASK = 0x1;
constexpr std::uint32_t SPI_CONFIG_PSC_MASK = 0xFFFF;

constexpr std::uint32_t SPI_CTL_START = 1;
constexpr std::uint32_t SPI_CTL_TRIGGER_SHIFT = 1;
constexpr std::uint32_t SPI_CTL_DELAY_ENABLE = 4;

constexpr std::uint32_t ENABLE = 1;
constexpr std::uint32_t DISABLE = 0;
constexpr std::uint32_t RESET = 1;

constexpr std::chrono::milliseconds ENABLE_SETTLE_TIME{5};
constexpr std::chrono::milliseconds POLL_INTERVAL{1};
constexpr std::chrono::seconds TRANSFER_TIMEOUT{1};

std::uint32_t config_word(const protocol::SpiConfig& config) {
    return (std::uint32_t{config.cpha} << SPI_CONFIG_CPHA_SHIFT) |
           (std::uint32_t{config.cpol} << SPI_CONFIG_CPOL_SHIFT) |
           (std::uint32_t{config.psc} << SPI_CONFIG_PSC_SHIFT) |
           (std::uint32_t{config.mode} << SPI_CONFIG_MODE_SHIFT) |
           (std::uint32_t{config.csn_delay} << SPI_CONFIG_CSN_DELAY_SHIFT);
}

std::uint8_t config_flag(std::uint32_t word, std::uint32_t shift) {
    return static_cast<std::uint8_t>((word >> shift) & SPI_CONFIG_FLAG_MASK);
}

protocol::ProtocolError internal(protocol::ErrorChain chain) {
    return protocol::ProtocolError::internal(std::move(chain));
}

}  // namespace

Result<void> Hw::spi_set_enable(std::uint8_t enable) const {
    LOG_DEBUG(TARGET, "Starting spi_enable with enable: {}", enable);
    const bool on = enable == 1;
    if (on) {
        LOG_DEBUG(TARGET, "Enabling SPI");
    } else {
        LOG_DEBUG(TARGET, "Disabling SPI");
    }
    const std::uint32_t wanted = on ? ENABLE : DISABLE;
    if (auto written = axi_.write_register(SPI_ENABLE_OFFSET, wanted); !written) {
        return written;
    }
    auto read_back = axi_.read_register(SPI_ENABLE_OFFSET);
    if (!read_back) {
        return std::unexpected(std::move(read_back.error()));
    }
    if (*read_back != wanted) {
        return std::unexpected(
            protocol::ErrorChain(on ? "Failed to enable spi" : "Failed to disable spi"));
    }
    std::this_thread::sleep_for(ENABLE_SETTLE_TIME);
    if (auto reset = axi_.write_register(SPI_RESET_OFFSET, RESET); !reset) {
        return reset;
    }
    LOG_DEBUG(TARGET, "SPI reset");
    return {};
}

Result<std::uint8_t> Hw::spi_get_enable() const {
    LOG_DEBUG(TARGET, "Getting SPI enable");
    auto value = axi_.read_register(SPI_ENABLE_OFFSET);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    return static_cast<std::uint8_t>(*value);
}

Result<void> Hw::spi_set_config(const protocol::SpiConfig& config) const {
    LOG_DEBUG(TARGET, "Configuring SPI with config: {}", protocol::debug(config));
    const std::uint32_t value = config_word(config);
    if (auto written = axi_.write_register(SPI_CONFIG_OFFSET, value); !written) {
        return written;
    }
    auto read_back = axi_.read_register(SPI_CONFIG_OFFSET);
    if (!read_back) {
        return std::unexpected(std::move(read_back.error()));
    }
    if (*read_back != value) {
        return std::unexpected(protocol::ErrorChain("Failed to configure SPI"));
    }
    return {};
}

Result<protocol::SpiConfig> Hw::spi_get_config() const {
    LOG_DEBUG(TARGET, "Get SPI Config");
    auto word = axi_.read_register(SPI_CONFIG_OFFSET);
    if (!word) {
        return std::unexpected(std::move(word.error()));
    }
    return protocol::SpiConfig{
        .psc = static_cast<std::uint16_t>((*word >> SPI_CONFIG_PSC_SHIFT) & SPI_CONFIG_PSC_MASK),
        .cpol = config_flag(*word, SPI_CONFIG_CPOL_SHIFT),
        .cpha = config_flag(*word, SPI_CONFIG_CPHA_SHIFT),
        .mode = config_flag(*word, SPI_CONFIG_MODE_SHIFT),
        .csn_delay = config_flag(*word, SPI_CONFIG_CSN_DELAY_SHIFT),
    };
}

Result<void> Hw::spi_reset() const {
    LOG_DEBUG(TARGET, "Resetting SPI");
    if (auto written = axi_.write_register(SPI_RESET_OFFSET, RESET); !written) {
        return written;
    }
    auto read_back = axi_.read_register(SPI_RESET_OFFSET);
    if (!read_back) {
        return std::unexpected(std::move(read_back.error()));
    }
    if (*read_back != 0) {
        return std::unexpected(protocol::ErrorChain("Failed to reset spi"));
    }
    return {};
}

// One transfer, all under the SPI lock:
//
//   TX_LEN 0x94 <- tx_data length
//   RX_LEN 0x98 <- rx_len
//   TX     0x9C <- tx_data[0], tx_data[1], ...
//   DELAY  0xA4 <- delay                              only when is_delay = 1
//   CTL    0x90 <- 1 | is_trigger<<1 | 4 if delayed   starts the transfer
//   STATUS 0x80 -> polled every 1 ms until 0          skipped when rx_len = 0; 1 s limit
//   RX     0xA0 -> rx_len reads, one byte each
Transfer Hw::spi_transceive(protocol::SpiTransceive params) const {
    LOG_DEBUG(TARGET, "Waiting for spi lock");
    const auto guard = spi_lock_.acquire();
    if (!guard) {
        return std::unexpected(protocol::ProtocolError::busy());
    }

    {
        // The data can be large; it is released once written, not held through the wait.
        const protocol::Bytes tx_data = std::move(params.tx_data);
        const auto tx_len = static_cast<std::uint32_t>(tx_data.size());
        if (auto written = axi_.write_register(SPI_TX_LEN_OFFSET, tx_len); !written) {
            return std::unexpected(internal(std::move(written.error())));
        }
        if (auto written = axi_.write_register(SPI_RX_LEN_OFFSET, params.rx_len); !written) {
            return std::unexpected(internal(std::move(written.error())));
        }
        LOG_DEBUG(TARGET, "Starting to write data to SPI_TX_OFFSET");
        for (const std::uint8_t byte : tx_data) {
            if (auto written = axi_.write_register(SPI_TX_OFFSET, byte); !written) {
                return std::unexpected(internal(std::move(written.error())));
            }
        }
    }
    LOG_DEBUG(TARGET, "Finished writing data to SPI_TX_OFFSET");

    std::uint32_t delay_enable = 0;
    if (params.is_delay == 1) {
        if (auto written = axi_.write_register(SPI_DELAY_OFFSET, params.delay); !written) {
            return std::unexpected(internal(std::move(written.error())));
        }
        LOG_DEBUG(TARGET, "Wrote SPI_DELAY_OFFSET with value: {}", params.delay);
        delay_enable = SPI_CTL_DELAY_ENABLE;
    }
    const std::uint32_t control =
        SPI_CTL_START | (std::uint32_t{params.is_trigger} << SPI_CTL_TRIGGER_SHIFT) | delay_enable;
    LOG_DEBUG(TARGET, "Calculated SPI control value: {}", control);
    if (auto written = axi_.write_register(SPI_CTL_OFFSET, control); !written) {
        return std::unexpected(internal(std::move(written.error())));
    }

    if (params.rx_len == 0) {
        return protocol::Bytes{};
    }

    const auto deadline = std::chrono::steady_clock::now() + TRANSFER_TIMEOUT;
    LOG_DEBUG(TARGET, "Starting SPI transfer");
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            LOG_DEBUG(TARGET, "SPI transfer timed out");
            return std::unexpected(protocol::ProtocolError::time_out());
        }
        auto status = axi_.read_register(SPI_STATUS_OFFSET);
        if (!status) {
            return std::unexpected(internal(std::move(status.error())));
        }
        if (*status == 0) {
            break;
        }
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    LOG_DEBUG(TARGET, "SPI transfer completed");

    protocol::Bytes received;
    received.reserve(params.rx_len);
    for (std::uint32_t i = 0; i < params.rx_len; ++i) {
        auto value = axi_.read_register(SPI_RX_OFFSET);
        if (!value) {
            return std::unexpected(internal(std::move(value.error())));
        }
        received.push_back(static_cast<std::uint8_t>(*value));
    }
    return received;
}

}  // namespace driver
