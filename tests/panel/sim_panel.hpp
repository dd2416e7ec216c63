// The simulated GPIO chip with its panel, installed as the platform, plus the test's tools on
// the hardware side: a recorder of line events, a bus writer for the panel model, and the
// glyph comparison the text tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "driver/core/gpio.hpp"
#include "driver/core/platform.hpp"
#include "sim/gpio_chip.hpp"
#include "sim/panel.hpp"
#include "sim/platform.hpp"

namespace panel_test {

inline constexpr std::uint32_t SCL = 12;
inline constexpr std::uint32_t SDA = 13;

struct SimBoard {
    SimBoard() { driver::install_platform(platform); }
    ~SimBoard() { driver::install_platform(driver::linux_platform()); }

    sim::SimPlatform platform;
    sim::GpioChip chip{platform};
    sim::Panel panel{chip};
};

struct LineEvent {
    enum class Kind : std::uint8_t { Claimed, Written, Released, Closed };
    Kind kind;
    std::uint32_t line;  // the descriptor for Closed
    std::uint8_t value;

    bool operator==(const LineEvent&) const = default;
};

std::string to_string(const LineEvent& event);
inline void PrintTo(const LineEvent& event, std::ostream* out) {
    *out << to_string(event);
}

// Every event of the chip's lines, in order, while attached.
class LineRecorder final : public sim::LineObserver {
  public:
    explicit LineRecorder(sim::GpioChip& chip) : chip_(chip) { chip_.add_observer(*this); }
    ~LineRecorder() override { chip_.remove_observer(*this); }

    void line_claimed(std::uint32_t line, std::uint8_t value) override;
    void line_written(std::uint32_t line, std::uint8_t value) override;
    void line_released(std::uint32_t line) override;
    void add(LineEvent event);

    std::vector<LineEvent> take();

  private:
    sim::GpioChip& chip_;
    std::mutex mutex_;
    std::vector<LineEvent> events_;
};

// Forwards to the simulated platform, remembering the descriptors it opened; records every
// close in a recorder and, on demand, reports closes as failed (after closing, as Linux does).
class ClosingPlatform final : public driver::Platform {
  public:
    ClosingPlatform(sim::SimPlatform& inner, LineRecorder& recorder);

    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* argument) override;
    driver::Mapping mmap(std::size_t length, int prot, int flags, int fd, off_t offset) override;
    int munmap(void* address, std::size_t length) override;

    std::vector<int> opened;
    int close_error = 0;

  private:
    sim::SimPlatform& inner_;
    LineRecorder& recorder_;
};

// The data bits of a recording: SDA at the rising edge of each complete SCL pulse inside a
// transaction (after a start, before a stop).
std::vector<int> clocked_bits(const std::vector<LineEvent>& events);

// Drives the panel's bus directly through two claimed lines, for transactions the driver never
// sends. Fails the test on any GPIO error.
class BusWriter {
  public:
    BusWriter();
    ~BusWriter();
    void start();
    void byte(std::uint8_t value, bool ack = true);
    void stop();
    void transaction(std::initializer_list<std::uint8_t> bytes);

  private:
    void set(int fd, std::uint8_t value);
    driver::Gpio gpio_;
    int scl_ = -1;
    int sda_ = -1;
};

// The 64 rows of a rendering.
std::vector<std::string> rows(const std::string& rendering);

// Checks that the panel shows the 6x8 glyph of `code` with its top-left pixel at (x, y).
::testing::AssertionResult shows_glyph(const sim::Panel& panel, int x, int y, std::uint8_t code);
// Checks that columns [first, end) of text line `line` are dark.
::testing::AssertionResult dark(const sim::Panel& panel, int line, int first, int end);

}  // namespace panel_test
