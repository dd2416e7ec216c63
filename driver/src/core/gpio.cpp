/*
 * Wraps the GPIO chip descriptor. create opens it, set_output asks the kernel for a one-line
 * output handle and returns that handle's descriptor, and write sets the line through such a
 * handle. Only the chip descriptor is owned and closed here, once, on destruction or on move
 * assignment. Moves leave the source at -1, so its release does nothing.
 */
#include "driver/core/gpio.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <utility>

#include "driver/core/platform.hpp"
#include "log/log.hpp"

namespace driver {

namespace {

constexpr const char* TARGET = "driver::core::gpio";

protocol::ErrorChain os_error(std::string prefix, int error) {
    return protocol::ErrorChain(std::move(prefix) + protocol::errno_description(error));
}

}  // namespace

Result<Gpio> Gpio::create() {
    const int fd = platform().open(GPIO_DEVICE, O_RDWR);
    if (fd < 0) {
        return std::unexpected(os_error("Failed to open GPIO chip:", errno));
    }
    return Gpio(fd);
}

Gpio::Gpio(Gpio&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Gpio& Gpio::operator=(Gpio&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Gpio::~Gpio() {
    release();
}

void Gpio::release() {
    if (fd_ < 0) {
        return;
    }
    // fd_ is set to -1 before close runs, so a failed close is only logged and is never retried.
    if (platform().close(std::exchange(fd_, -1)) != 0) {
        LOG_ERROR(TARGET, "Failed to close gpio fd");
    }
}

Result<int> Gpio::set_output(std::uint32_t line) const {
    GpioHandleRequest request{};
    // Only slot 0 is used and lines is 1. The kernel fills request.fd with the new handle, which
    // this object does not keep.
    request.lineoffsets[0] = line;
    request.flags = GPIOHANDLE_REQUEST_OUTPUT;
    request.lines = 1;
    if (platform().ioctl(fd_, GPIO_GET_LINEHANDLE_IOCTL, &request) < 0) {
        return std::unexpected(os_error("Failed to set GPIO as output:", errno));
    }
    return request.fd;
}

Result<void> Gpio::write(int fd, std::uint8_t value) const {
    GpioHandleData data{};
    data.values[0] = value;
    if (platform().ioctl(fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) < 0) {
        return std::unexpected(
            os_error(fmt::format("Failed to write GPIO for pin_fd {}:", fd), errno));
    }
    return {};
}

}  // namespace driver
