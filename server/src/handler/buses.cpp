// Serial bus commands: the I2C, SPI and UART masters and the UART receive FIFO.
#include <fmt/format.h>

#include "common.hpp"
#include "server/board.hpp"
#include "server/handlers.hpp"

namespace server {

using namespace handler;

namespace {

constexpr std::string_view RANGE_PREFIX = "parse u8 range error:";

// Line 3 of the status display names the buses that are enabled.
constexpr Field UART_ENABLE{3, 24, 48};
constexpr Field SPI_ENABLE{3, 52, 70};
constexpr Field I2C_ENABLE{3, 76, 94};

// Switches a bus and shows its name on line 3 once the master accepted the change.
std::expected<std::uint8_t, ProtocolError> enable_bus(
    const Bytes& payload, protocol::Result<void> (driver::Hw::*set_enable)(std::uint8_t) const,
    Field field, std::string_view name) {
    auto enable = decode<protocol::U8Range<0, 1>>(RANGE_PREFIX, payload);
    if (!enable) {
        return std::unexpected(std::move(enable.error()));
    }
    const std::uint8_t value = enable->value;
    if (auto done = apply((DRIVER().hw.get()->*set_enable)(value), std::nullopt, field,
                          value == 1 ? name : " ");
        !done) {
        return std::unexpected(std::move(done.error()));
    }
    return value;
}

}  // namespace

HandlerResult spi_enable(Request request) {
    LOG_DEBUG(SPI_TARGET, "Handling spi_enable command");
    auto value = enable_bus(request.payload, &driver::Hw::spi_set_enable, SPI_ENABLE, "SPI");
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    LOG_DEBUG(SPI_TARGET, "SPI enable set to: {}", *value);
    return empty();
}

HandlerResult spi_reset(Request) {
    LOG_DEBUG(SPI_TARGET, "Handling spi_reset command");
    if (auto reset = DRIVER().hw->spi_reset(); !reset) {
        return fail(std::move(reset.error()));
    }
    LOG_DEBUG(SPI_TARGET, "SPI reset");
    return empty();
}

HandlerResult spi_config(Request request) {
    LOG_DEBUG(SPI_TARGET, "Handling spi_config command");
    auto config = decode<protocol::SpiConfig>("parse spi_config error:", request.payload);
    if (!config) {
        return std::unexpected(std::move(config.error()));
    }
    LOG_DEBUG(SPI_TARGET, "SPI config parameters: {}", protocol::debug(*config));
    if (auto set = DRIVER().hw->spi_set_config(*config); !set) {
        return fail(std::move(set.error()));
    }
    LOG_DEBUG(SPI_TARGET, "SPI config set");
    return empty();
}

HandlerResult spi_transceive(Request request) {
    LOG_DEBUG(SPI_TARGET, "Handling spi_transceive command");
    auto params = decode<protocol::SpiTransceive>("parse spi_transceive error:", request.payload);
    if (!params) {
        return std::unexpected(std::move(params.error()));
    }
    LOG_DEBUG(SPI_TARGET, "SPI transceive parameters: {}", protocol::debug(*params));
    auto received = DRIVER().hw->spi_transceive(std::move(*params), transfer_control(request));
    if (!received) {
        // SPI failures, Busy and TimeOut included, reach the client as this context alone.
        return fail(received.error().context("SPI transceive"));
    }
    return std::move(*received);
}

HandlerResult i2c_enable(Request request) {
    LOG_DEBUG(I2C_TARGET, "Handling i2c_enable command");
    auto value = enable_bus(request.payload, &driver::Hw::i2c_set_enable, I2C_ENABLE, "I2C");
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    return empty();
}

HandlerResult i2c_reset(Request) {
    LOG_DEBUG(I2C_TARGET, "Handling i2c_reset command");
    if (auto reset = DRIVER().hw->i2c_reset(); !reset) {
        return fail(std::move(reset.error()));
    }
    LOG_DEBUG(I2C_TARGET, "I2C reset");
    return empty();
}

HandlerResult i2c_config(Request request) {
    LOG_DEBUG(I2C_TARGET, "Handling i2c_config command");
    auto config = decode<protocol::I2cConfig>("parse i2c config error:", request.payload);
    if (!config) {
        return std::unexpected(std::move(config.error()));
    }
    LOG_DEBUG(I2C_TARGET, "I2C config parameters: {}", protocol::debug(*config));
    if (auto set = DRIVER().hw->i2c_set_config(*config); !set) {
        return fail(std::move(set.error()));
    }
    LOG_DEBUG(I2C_TARGET, "I2C config set");
    return empty();
}

HandlerResult i2c_transceive(Request request) {
    LOG_DEBUG(I2C_TARGET, "Handling i2c_transceive command");
    auto params = decode<protocol::I2cTransceive>("parse i2c_transceive error:", request.payload);
    if (!params) {
        return std::unexpected(std::move(params.error()));
    }
    LOG_DEBUG(I2C_TARGET, "I2C transceive parameters: {}", protocol::debug(*params));
    auto received = DRIVER().hw->i2c_transceive(*params, transfer_control(request));
    if (!received) {
        return std::unexpected(std::move(received.error()));
    }
    return std::move(*received);
}

HandlerResult uart_enable(Request request) {
    LOG_DEBUG(UART_TARGET, "Handling uart_enable command");
    auto value = enable_bus(request.payload, &driver::Hw::uart_set_enable, UART_ENABLE, "UART");
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    LOG_DEBUG(UART_TARGET, "UART enable set to: {}", *value);
    return empty();
}

HandlerResult uart_reset(Request) {
    LOG_DEBUG(UART_TARGET, "Handling uart_reset command");
    if (auto reset = DRIVER().hw->uart_reset(); !reset) {
        return fail(std::move(reset.error()));
    }
    LOG_DEBUG(UART_TARGET, "UART reset");
    return empty();
}

HandlerResult uart_config(Request request) {
    LOG_DEBUG(UART_TARGET, "Handling uart_config command");
    auto config = decode<protocol::UartConfig>("parse uart_config error:", request.payload);
    if (!config) {
        return std::unexpected(std::move(config.error()));
    }
    LOG_DEBUG(UART_TARGET, "UART config parameters: {}", protocol::debug(*config));
    if (auto set = DRIVER().hw->uart_set_config(*config); !set) {
        return fail(std::move(set.error()).context("Configuring UART"));
    }
    LOG_DEBUG(UART_TARGET, "UART configured successfully");
    return empty();
}

HandlerResult uart_transceive(Request request) {
    LOG_DEBUG(UART_TARGET, "Handling uart_transceive command");
    auto params = decode<protocol::UartTransceive>("parse uart_transceive error:", request.payload);
    if (!params) {
        return std::unexpected(std::move(params.error()));
    }
    LOG_DEBUG(UART_TARGET, "UART transceive parameters: {}", protocol::debug(*params));
    auto received = DRIVER().hw->uart_transceive(*params, transfer_control(request));
    if (!received) {
        return std::unexpected(std::move(received.error()));
    }
    return std::move(*received);
}

HandlerResult uart_receive_fifo_remained(Request) {
    LOG_DEBUG(UART_TARGET, "Handling uart_receive_fifo_remained command");
    auto count = DRIVER().hw->uart_receive_fifo_remained();
    if (!count) {
        return fail(std::move(count.error()).context("Getting UART receive FIFO remained count"));
    }
    LOG_DEBUG(UART_TARGET, "UART receive FIFO remained count: {}", *count);
    return be16(*count);
}

HandlerResult uart_receive_fifo_dump(Request) {
    LOG_DEBUG(UART_TARGET, "Handling uart_receive_fifo_dump command");
    auto bytes = DRIVER().hw->uart_receive_fifo_dump();
    if (!bytes) {
        return fail(std::move(bytes.error()).context("Dumping UART receive FIFO"));
    }
    return std::move(*bytes);
}

HandlerResult uart_receive_fifo_clear(Request) {
    LOG_DEBUG(UART_TARGET, "Handling uart_receive_fifo_clear command");
    if (auto cleared = DRIVER().hw->uart_receive_fifo_clear(); !cleared) {
        return fail(std::move(cleared.error()).context("Clearing UART receive FIFO"));
    }
    LOG_DEBUG(UART_TARGET, "UART receive FIFO cleared successfully");
    return empty();
}

}  // namespace server
