// The FPGA's SPI bus master: enable, configuration, reset and send-then-receive transfers.
#include <chrono>

#include "bus_common.hpp"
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

constexpr bus::BusMaster SPI = {
    .target = TARGET,
    .status_offset = SPI_STATUS_OFFSET,
    .enable_offset = SPI_ENABLE_OFFSET,
    .reset_offset = SPI_RESET_OFFSET,
    .config_offset = SPI_CONFIG_OFFSET,
    .rx_offset = SPI_RX_OFFSET,
    .enabling = "Enabling SPI",
    .disabling = "Disabling SPI",
    .reset_pulsed = "SPI reset",
    .waiting_for_lock = "Waiting for spi lock",
    .transfer_started = "Starting SPI transfer",
    .transfer_timed_out = "SPI transfer timed out",
    .transfer_completed = "SPI transfer completed",
    .transfer_abandoned = "SPI transfer abandoned: nobody waits for its answer",
    .enable_failed = "Failed to enable spi",
    .disable_failed = "Failed to disable spi",
    .config_failed = "Failed to configure SPI",
    .reset_failed = "Failed to reset spi",
};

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

}  // namespace

Result<void> Hw::spi_set_enable(std::uint8_t enable) const {
    LOG_DEBUG(TARGET, "Starting spi_enable with enable: {}", enable);
    return bus::set_enable(axi_, SPI, enable);
}

Result<std::uint8_t> Hw::spi_get_enable() const {
    LOG_DEBUG(TARGET, "Getting SPI enable");
    return bus::get_enable(axi_, SPI);
}

Result<void> Hw::spi_set_config(const protocol::SpiConfig& config) const {
    LOG_DEBUG(TARGET, "Configuring SPI with config: {}", protocol::debug(config));
    const std::uint32_t value = config_word(config);
    return bus::set_config(axi_, SPI, value);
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
    return bus::reset(axi_, SPI);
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
Transfer Hw::spi_transceive(protocol::SpiTransceive params, const TransferControl& transfer) const {
    const auto held = bus::take_bus(spi_lock_, SPI, I2C_SPI_TRANSFER_TIMEOUT, transfer);
    if (!held) {
        return std::unexpected(held.error());
    }

    {
        // The data can be large; it is released once written, not held through the wait.
        const protocol::Bytes tx_data = std::move(params.tx_data);
        const auto tx_len = static_cast<std::uint32_t>(tx_data.size());
        if (auto written = axi_.write_register(SPI_TX_LEN_OFFSET, tx_len); !written) {
            return std::unexpected(bus::internal(std::move(written.error())));
        }
        if (auto written = axi_.write_register(SPI_RX_LEN_OFFSET, params.rx_len); !written) {
            return std::unexpected(bus::internal(std::move(written.error())));
        }
        LOG_DEBUG(TARGET, "Starting to write data to SPI_TX_OFFSET");
        if (auto written = bus::write_fifo(axi_, SPI_TX_OFFSET, tx_data); !written) {
            return std::unexpected(std::move(written.error()));
        }
    }
    LOG_DEBUG(TARGET, "Finished writing data to SPI_TX_OFFSET");

    std::uint32_t delay_enable = 0;
    if (params.is_delay == 1) {
        if (auto written = axi_.write_register(SPI_DELAY_OFFSET, params.delay); !written) {
            return std::unexpected(bus::internal(std::move(written.error())));
        }
        LOG_DEBUG(TARGET, "Wrote SPI_DELAY_OFFSET with value: {}", params.delay);
        delay_enable = SPI_CTL_DELAY_ENABLE;
    }
    const std::uint32_t control =
        SPI_CTL_START | (std::uint32_t{params.is_trigger} << SPI_CTL_TRIGGER_SHIFT) | delay_enable;
    LOG_DEBUG(TARGET, "Calculated SPI control value: {}", control);
    if (auto written = axi_.write_register(SPI_CTL_OFFSET, control); !written) {
        return std::unexpected(bus::internal(std::move(written.error())));
    }

    if (params.rx_len == 0) {
        return protocol::Bytes{};
    }

    return bus::finish_transfer(
        axi_, SPI, I2C_SPI_TRANSFER_TIMEOUT, *held, transfer.abandon,
        [](std::uint32_t status) { return status == 0; }, params.rx_len);
}

}  // namespace driver
