#include "driver/module/oled.hpp"

#include <cerrno>
#include <utility>

#include "driver/core/platform.hpp"
#include "log/log.hpp"

namespace driver {

namespace {

constexpr const char* TARGET = "driver::module::oled";

void close_line(int fd, const char* name) {
    if (platform().close(fd) != 0) {
        const int error = errno;
        LOG_ERROR(TARGET, "Error closing {} file descriptor: {}: {}", name,
                  protocol::errno_name(error), protocol::errno_description(error));
    }
}

}  // namespace

Result<Oled> Oled::create() {
    auto controller = Gpio::create();
    if (!controller) {
        return std::unexpected(std::move(controller.error()));
    }
    const auto scl = controller->set_output(OLED_SCL_LINE);
    if (!scl) {
        return std::unexpected(scl.error());
    }
    const auto sda = controller->set_output(OLED_SDA_LINE);
    if (!sda) {
        close_line(*scl, "SCL");
        return std::unexpected(sda.error());
    }
    Oled oled(std::move(*controller), *scl, *sda);
    for (const std::uint8_t command : OLED_INIT_COMMANDS) {
        if (auto sent = oled.wr_byte(command); !sent) {
            return std::unexpected(std::move(sent.error()));
        }
    }
    return oled;
}

Oled::Oled(Oled&& other) noexcept
    : frame_buffer_(other.frame_buffer_),
      controller_(std::move(other.controller_)),
      scl_(std::exchange(other.scl_, -1)),
      sda_(std::exchange(other.sda_, -1)) {}

Oled::~Oled() {
    if (scl_ >= 0) {
        close_line(scl_, "SCL");
    }
    if (sda_ >= 0) {
        close_line(sda_, "SDA");
    }
    // The controller closes after both lines, as its member's destructor runs last.
}

// The bus, bit-banged: every step is one GPIO write, with no delay in between. Both lines are
// push-pull outputs, so SDA is never released for the panel's acknowledge and nothing is read.
//
//            start               one bit (x8)    acknowledge     stop
//           D1   C1   D0   C0   Db   C1   C0   D1   C1   C0   D0   C1   D1
//   SDA  ___/---------\_________X==============X--------------\_________/----
//   SCL  ________/---------\_________/----\_________/----\_________/---------
//
// D = SDA, C = SCL, b = the bit's value. Start: SDA falls while SCL is high; stop: SDA rises
// while SCL is high; SDA changes only while SCL is low otherwise, and the panel samples it on
// the rising clock edge. A command transaction is start, 0x78, ack, 0x00, ack, command, ack,
// stop; a data transaction is start, 0x78, ack, 0x40, ack, then each byte with its ack, stop.
Result<void> Oled::drive(std::initializer_list<Step> steps) {
    for (const Step step : steps) {
        const int fd = step.line == Line::Scl ? scl_ : sda_;
        if (auto written = controller_.write(fd, step.value); !written) {
            return written;
        }
    }
    return {};
}

Result<void> Oled::i2c_start() {
    return drive({{Line::Sda, 1}, {Line::Scl, 1}, {Line::Sda, 0}, {Line::Scl, 0}});
}

Result<void> Oled::send_byte(std::uint8_t byte) {
    for (int bit = 7; bit >= 0; --bit) {
        const auto value = static_cast<std::uint8_t>((byte >> bit) & 1U);
        if (auto sent = drive({{Line::Sda, value}, {Line::Scl, 1}, {Line::Scl, 0}}); !sent) {
            return sent;
        }
    }
    return {};
}

Result<void> Oled::i2c_wait_ack() {
    return drive({{Line::Sda, 1}, {Line::Scl, 1}, {Line::Scl, 0}});
}

Result<void> Oled::i2c_stop() {
    return drive({{Line::Sda, 0}, {Line::Scl, 1}, {Line::Sda, 1}});
}

Result<void> Oled::send_acked(std::uint8_t byte) {
    if (auto sent = send_byte(byte); !sent) {
        return sent;
    }
    return i2c_wait_ack();
}

Result<void> Oled::wr_byte(std::uint8_t command) {
    if (auto started = i2c_start(); !started) {
        return started;
    }
    for (const std::uint8_t byte : {OLED_ADDRESS_BYTE, OLED_CONTROL_COMMAND, command}) {
        if (auto sent = send_acked(byte); !sent) {
            return sent;
        }
    }
    return i2c_stop();
}

Result<void> Oled::send_data(std::span<const std::uint8_t> bytes) {
    if (auto started = i2c_start(); !started) {
        return started;
    }
    for (const std::uint8_t byte : {OLED_ADDRESS_BYTE, OLED_CONTROL_DATA}) {
        if (auto sent = send_acked(byte); !sent) {
            return sent;
        }
    }
    for (const std::uint8_t byte : bytes) {
        if (auto sent = send_acked(byte); !sent) {
            return sent;
        }
    }
    return i2c_stop();
}

}  // namespace driver
