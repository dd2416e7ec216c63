#include <algorithm>

#include "sim/buses_controller.hpp"
#include "sim/target_device.hpp"

namespace sim {

namespace {

constexpr BusLayout UART_LAYOUT = {.status = 0x40,
                                   .enable = 0x44,
                                   .reset = 0x48,
                                   .config = 0x4C,
                                   .control = 0x50,
                                   .tx = 0x5C,
                                   .rx = 0x60,
                                   .last = 0x60};
constexpr std::uint32_t UART_STATUS_BUSY = 1;
constexpr std::uint32_t UART_STATUS_COUNT_SHIFT = 16;
constexpr std::size_t UART_STATUS_COUNT_MAX = 0xFFFF;

constexpr BusLayout SPI_LAYOUT = {.status = 0x80,
                                  .enable = 0x84,
                                  .reset = 0x88,
                                  .config = 0x8C,
                                  .control = 0x90,
                                  .tx = 0x9C,
                                  .rx = 0xA0,
                                  .last = 0xA4};
constexpr std::uint32_t SPI_RX_LEN = 0x98;
constexpr std::uint32_t SPI_LEN_MASK = 0xFFFF;
constexpr std::size_t SPI_RX_CAPACITY = 0xFFFF;

constexpr BusLayout I2C_LAYOUT = {.status = 0xC0,
                                  .enable = 0xC4,
                                  .reset = 0xC8,
                                  .config = 0xCC,
                                  .control = 0xD0,
                                  .tx = 0xF8,
                                  .rx = 0xFC,
                                  .last = 0x100};
constexpr std::uint32_t I2C_TSF = 0xD4;
constexpr std::uint32_t I2C_TSF_LEN = 0xD8;
constexpr std::uint32_t I2C_SEGMENTS = 8;
constexpr std::uint32_t I2C_TSF_RW_SHIFT = 12;
constexpr std::uint32_t I2C_TSF_RW_MASK = 0xFF;
constexpr std::uint32_t I2C_CONFIG_ADDR_SHIFT = 8;
constexpr std::uint32_t I2C_CONFIG_ADDR_MASK = 0xFF;
constexpr std::uint32_t I2C_LEN_MASK = 0xFFFF;
constexpr std::size_t I2C_RX_CAPACITY = I2C_SEGMENTS * 0xFFFF;

}  // namespace

I2cController::I2cController(const BusFaults& faults)
    : BusController(faults, SIM_BUS_I2C, I2C_LAYOUT, I2C_RX_CAPACITY) {}

std::array<std::uint8_t, EEPROM_SIZE> I2cController::eeprom() const {
    std::lock_guard lock(mutex_);
    return memory_;
}

std::vector<std::uint8_t> I2cController::run(std::vector<std::uint8_t> tx) {
    const std::uint32_t addr =
        (stored(I2C_LAYOUT.config) >> I2C_CONFIG_ADDR_SHIFT) & I2C_CONFIG_ADDR_MASK;
    const std::uint32_t reads = (stored(I2C_TSF) >> I2C_TSF_RW_SHIFT) & I2C_TSF_RW_MASK;
    const bool acked = addr == EEPROM_I2C_ADDRESS;

    std::vector<std::uint8_t> received;
    std::span<const std::uint8_t> unsent(tx);
    for (std::uint32_t i = 0; i < I2C_SEGMENTS; ++i) {
        const std::size_t length = stored(I2C_TSF_LEN + 4 * i) & I2C_LEN_MASK;
        if (length == 0) {
            continue;
        }
        if ((reads >> i) & 1U) {
            for (std::size_t n = 0; n < length; ++n) {
                received.push_back(acked ? memory_[pointer_++] : I2C_NACK_BYTE);
            }
            continue;
        }
        const auto segment = unsent.first(std::min(length, unsent.size()));
        unsent = unsent.subspan(segment.size());
        if (!acked || segment.empty()) {
            continue;
        }
        pointer_ = segment.front();
        for (const std::uint8_t byte : segment.subspan(1)) {
            memory_[pointer_++] = byte;
        }
    }
    return received;
}

SpiController::SpiController(const BusFaults& faults)
    : BusController(faults, SIM_BUS_SPI, SPI_LAYOUT, SPI_RX_CAPACITY) {}

std::vector<std::uint8_t> SpiController::run(std::vector<std::uint8_t> tx) {
    std::vector<std::uint8_t> received(stored(SPI_RX_LEN) & SPI_LEN_MASK, FLASH_IDLE_BYTE);
    if (!tx.empty() && tx.front() == FLASH_READ_ID) {
        const std::size_t count = std::min(received.size(), FLASH_JEDEC_ID.size());
        std::copy_n(FLASH_JEDEC_ID.begin(), count, received.begin());
    }
    return received;
}

UartController::UartController(const BusFaults& faults)
    : BusController(faults, SIM_BUS_UART, UART_LAYOUT, UART_FIFO_CAPACITY) {}

std::vector<std::uint8_t> UartController::run(std::vector<std::uint8_t> tx) {
    return tx;
}

std::optional<BusController::LineTransfer> UartController::line_transfer(
    const std::vector<std::uint8_t>& tx, Clock::time_point start) {
    if (target_ == nullptr || !target_->attached()) {
        return std::nullopt;
    }
    const LineTiming line = line_timing(stored(UART_LAYOUT.config));
    std::vector<LineByte> sent;
    sent.reserve(tx.size());
    for (std::size_t k = 0; k < tx.size(); ++k) {
        sent.push_back({start + line.character * static_cast<int>(k + 1), line.carried(tx[k])});
    }
    LineTransfer transfer{.busy_until = sent.empty() ? start : sent.back().at, .answer = {}};
    transfer.answer = target_->receive(sent, line, transfer.epoch);
    return transfer;
}

bool UartController::line_epoch_valid(std::uint64_t epoch) const {
    return target_ != nullptr && target_->epoch() == epoch;
}

void UartController::line_reset(Clock::time_point now) {
    if (target_ != nullptr) {
        target_->line_reset(now);
    }
}

std::uint32_t UartController::status_word(bool busy, std::size_t received) const {
    const auto count = static_cast<std::uint32_t>(std::min(received, UART_STATUS_COUNT_MAX));
    return (count << UART_STATUS_COUNT_SHIFT) | (busy ? UART_STATUS_BUSY : 0);
}

}  // namespace sim
