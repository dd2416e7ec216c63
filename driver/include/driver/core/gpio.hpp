// The processor's first GPIO controller through the Linux GPIO character device, with the
// first-version line-handle interface: claim a line as an output, then drive it high or low.
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

#include "protocol/error_chain.hpp"

namespace driver {

using protocol::Result;

inline constexpr const char* GPIO_DEVICE = "/dev/gpiochip0";

// Kernel records of the line-handle interface, laid out as in <linux/gpio.h> (v1 ABI). They are
// defined here so that the simulated chip answers exactly the records the driver sends.
inline constexpr std::size_t GPIOHANDLES_MAX = 64;
inline constexpr std::uint32_t GPIOHANDLE_REQUEST_OUTPUT = 1U << 1;

struct GpioHandleRequest {
    std::uint32_t lineoffsets[GPIOHANDLES_MAX];
    std::uint32_t flags;
    std::uint8_t default_values[GPIOHANDLES_MAX];
    char consumer_label[32];
    std::uint32_t lines;
    int fd;
};

struct GpioHandleData {
    std::uint8_t values[GPIOHANDLES_MAX];
};

static_assert(sizeof(GpioHandleRequest) == 364);
static_assert(sizeof(GpioHandleData) == 64);

inline constexpr unsigned long GPIO_GET_LINEHANDLE_IOCTL = 0xC16CB403UL;
inline constexpr unsigned long GPIOHANDLE_SET_LINE_VALUES_IOCTL = 0xC040B409UL;

static_assert(GPIO_GET_LINEHANDLE_IOCTL == _IOWR(0xB4, 0x03, GpioHandleRequest));
static_assert(GPIOHANDLE_SET_LINE_VALUES_IOCTL == _IOWR(0xB4, 0x09, GpioHandleData));

// Owns the controller descriptor. Line handles returned by set_output belong to the caller,
// who closes them; they stay claimed until then, whatever happens to the Gpio.
class Gpio {
  public:
    // Opens the controller read-write. Returns: "Failed to open GPIO chip:" + description.
    static Result<Gpio> create();

    Gpio(Gpio&& other) noexcept;
    Gpio& operator=(Gpio&& other) noexcept;
    Gpio(const Gpio&) = delete;
    Gpio& operator=(const Gpio&) = delete;
    // Closes the controller; a failure is only logged.
    ~Gpio();

    // Claims `line` as an output that starts low. Returns: the line-handle descriptor, or
    // "Failed to set GPIO as output:" + description (a line held elsewhere: busy).
    Result<int> set_output(std::uint32_t line) const;

    // Drives the line of handle `fd` (any handle, not only this Gpio's): 0 low, 1 high. One
    // system call, no read-back. Returns: "Failed to write GPIO for pin_fd {fd}:" + description.
    Result<void> write(int fd, std::uint8_t value) const;

  private:
    explicit Gpio(int fd) : fd_(fd) {}
    void release();

    int fd_;
};

}  // namespace driver
