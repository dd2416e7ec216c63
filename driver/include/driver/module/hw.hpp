// The FPGA's general register block: TGT power and clock gate, bitstream identity, and the
// I2C, SPI and UART bus masters.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "driver/core/axi.hpp"
#include "driver/core/bus_lock.hpp"
#include "protocol/error.hpp"
#include "protocol/records.hpp"

namespace driver {

inline constexpr std::uint32_t HW_BASE = 0x43C10000;
inline constexpr std::uint32_t HW_SIZE = 0x10000;

// A bus transfer's result: the received bytes, or Busy, TimeOut or InternalError.
using Transfer = std::expected<protocol::Bytes, protocol::ProtocolError>;

// The time limit of an I2C or SPI transfer (a UART transfer's is its client's).
inline constexpr std::chrono::milliseconds I2C_SPI_TRANSFER_TIMEOUT{1000};

// What a transfer learns from the request that asked for it.
struct TransferControl {
    // Requested when nobody waits for the answer any more (the client has gone): the transfer
    // then gives up before it starts, or at its next poll, and frees its bus.
    std::stop_token abandon{};
    // When the request began to wait behind other transfers of its bus, if it had to. The time
    // limit then counts from here, so waiting for the bus uses up the transfer's own time.
    std::optional<std::chrono::steady_clock::time_point> queued_since{};
};

class Hw {
  public:
    // Opens the window; writes no register. Returns: the window's error.
    static Result<std::unique_ptr<Hw>> create();
    explicit Hw(Axi axi) : axi_(std::move(axi)) {}

    // TGT supply, clock gate and bitstream identity.
    Result<void> tgt_set_voltage_enable(std::uint8_t enable) const;
    Result<std::uint8_t> tgt_get_voltage_enable() const;
    Result<void> tgt_set_voltage_value(std::uint32_t millivolts) const;
    Result<std::uint32_t> tgt_get_voltage_value() const;
    Result<void> tgt_set_voltage_raw_value(std::uint8_t code) const;
    Result<void> tgt_set_clock_enable(std::uint8_t enable) const;
    Result<std::uint8_t> tgt_get_clock_enable() const;
    Result<std::string> get_bitstream_version() const;

    // I2C master.
    Result<void> i2c_set_enable(std::uint8_t enable) const;
    Result<std::uint8_t> i2c_get_enable() const;
    Result<void> i2c_set_config(const protocol::I2cConfig& config) const;
    Result<protocol::I2cConfig> i2c_get_config() const;
    Result<void> i2c_reset() const;
    Transfer i2c_transceive(const protocol::I2cTransceive& params,
                            const TransferControl& transfer = {}) const;

    // SPI master.
    Result<void> spi_set_enable(std::uint8_t enable) const;
    Result<std::uint8_t> spi_get_enable() const;
    Result<void> spi_set_config(const protocol::SpiConfig& config) const;
    Result<protocol::SpiConfig> spi_get_config() const;
    Result<void> spi_reset() const;
    Transfer spi_transceive(protocol::SpiTransceive params,
                            const TransferControl& transfer = {}) const;

    // UART master with its receive FIFO.
    Result<void> uart_set_enable(std::uint8_t enable) const;
    Result<std::uint8_t> uart_get_enable() const;
    Result<void> uart_set_config(const protocol::UartConfig& config) const;
    Result<protocol::UartConfig> uart_get_config() const;
    Result<void> uart_reset() const;
    Transfer uart_transceive(const protocol::UartTransceive& params,
                             const TransferControl& transfer = {}) const;
    Result<std::uint16_t> uart_receive_fifo_remained() const;
    Result<protocol::Bytes> uart_receive_fifo_dump() const;
    Result<void> uart_receive_fifo_clear() const;

    const Axi& window() const { return axi_; }

  private:
    Axi axi_;
    mutable BusLock spi_lock_;
    mutable BusLock i2c_lock_;
    mutable BusLock uart_lock_;
};

}  // namespace driver
