/*
 * Implements the hardware-side tools the panel tests share. A recorder collects the chip's line
 * events under a mutex until take() drains them, and a platform wrapper forwards every call to the
 * simulated platform while logging each close into that same recorder. clocked_bits turns such a
 * recording back into the data bits that were clocked. BusWriter claims SCL and SDA through the
 * driver's GPIO layer and bit-bangs start, byte and stop sequences for the panel model to read; it
 * holds both lines until it is destroyed. rows and the two assertion helpers read the panel's
 * rendering and RAM.
 */
#include "sim_panel.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "driver/module/oled_font.hpp"

namespace panel_test {

// Describes an event for gtest output through PrintTo; a Closed event carries its descriptor in
// `line`.
std::string to_string(const LineEvent& event) {
    switch (event.kind) {
        case LineEvent::Kind::Claimed:
            return fmt::format("claim {}={}", event.line, event.value);
        case LineEvent::Kind::Written:
            // Written events name the two bus lines and print any other line as "line".
            return fmt::format("{}={}",
                               event.line == SCL   ? "SCL"
                               : event.line == SDA ? "SDA"
                                                   : "line",
                               event.value);
        case LineEvent::Kind::Released:
            return fmt::format("release {}", event.line);
        case LineEvent::Kind::Closed:
            return fmt::format("close fd {}", event.line);
    }
    // Reached only for a kind value outside the enumerators.
    return "?";
}

void LineRecorder::line_claimed(std::uint32_t line, std::uint8_t value) {
    add({LineEvent::Kind::Claimed, line, value});
}

void LineRecorder::line_written(std::uint32_t line, std::uint8_t value) {
    add({LineEvent::Kind::Written, line, value});
}

void LineRecorder::line_released(std::uint32_t line) {
    add({LineEvent::Kind::Released, line, 0});
}

void LineRecorder::add(LineEvent event) {
    // Observer callbacks and take() may run on different threads, so every access to events_ takes
    // the mutex.
    std::lock_guard lock(mutex_);
    events_.push_back(event);
}

std::vector<LineEvent> LineRecorder::take() {
    std::lock_guard lock(mutex_);
    // Swaps in an empty list, so each call returns only the events recorded since the previous
    // one.
    return std::exchange(events_, {});
}

ClosingPlatform::ClosingPlatform(sim::SimPlatform& inner, LineRecorder& recorder)
    : inner_(inner), recorder_(recorder) {}

int ClosingPlatform::open(const char* path, int flags) {
    const int fd = inner_.open(path, flags);
    if (fd >= 0) {
        // Only successful opens are remembered; a negative result is returned without being
        // recorded.
        opened.push_back(fd);
    }
    return fd;
}

int ClosingPlatform::close(int fd) {
    // The close is recorded before the inner close, so it appears even when the close fails.
    recorder_.add({LineEvent::Kind::Closed, static_cast<std::uint32_t>(fd), 0});
    const int result = inner_.close(fd);
    // The descriptor is really closed first; only then is a configured error reported, with errno
    // set and -1 returned. A failing inner close passes through unchanged.
    if (result == 0 && close_error != 0) {
        errno = close_error;
        return -1;
    }
    return result;
}

int ClosingPlatform::ioctl(int fd, unsigned long request, void* argument) {
    return inner_.ioctl(fd, request, argument);
}

driver::Mapping ClosingPlatform::mmap(std::size_t length, int prot, int flags, int fd,
                                      off_t offset) {
    return inner_.mmap(length, prot, flags, fd, offset);
}

int ClosingPlatform::munmap(void* address, std::size_t length) {
    return inner_.munmap(address, length);
}

// A recorded transaction({0x78}), for example, yields nine bits: 0, 1, 1, 1, 1, 0, 0, 0, then 1
// from the ack pulse.
std::vector<int> clocked_bits(const std::vector<LineEvent>& events) {
    std::vector<int> bits;
    // Both lines are taken as low before the first event.
    int scl = 0;
    int sda = 0;
    int sampled = -1;  // SDA at the rising edge of the pulse in progress
    bool started = false;
    for (const LineEvent& event : events) {
        // Claims, releases and closes carry no bus state.
        if (event.kind != LineEvent::Kind::Written) {
            continue;
        }
        if (event.line == SCL) {
            // A bit is a whole clock pulse; the stop condition's rising edge is none.
            if (started && scl == 0 && event.value == 1) {
                sampled = sda;
            } else if (sampled >= 0 && scl == 1 && event.value == 0) {
                bits.push_back(sampled);
                sampled = -1;
            }
            scl = event.value;
        } else if (event.line == SDA) {
            // SDA changing while SCL is high is a start when it falls and a stop when it rises;
            // either one drops a half-finished pulse.
            if (scl == 1 && sda != event.value) {
                started = event.value == 0;
                sampled = -1;
            }
            sda = event.value;
        }
    }
    return bits;
}

// Claims both lines as outputs; the code expects the creation and each claim to succeed.
BusWriter::BusWriter() : gpio_(driver::Gpio::create().value()) {
    scl_ = *gpio_.set_output(SCL);
    sda_ = *gpio_.set_output(SDA);
}

BusWriter::~BusWriter() {
    // Closes through whichever platform is installed (the simulated one while a SimBoard lives),
    // which frees the lines for the driver.
    driver::platform().close(scl_);
    driver::platform().close(sda_);
}

void BusWriter::set(int fd, std::uint8_t value) {
    const auto written = gpio_.write(fd, value);
    // The streamed message is evaluated only when the expectation fails, so error() is read only
    // when there is one.
    EXPECT_TRUE(written.has_value()) << written.error().message();
}

// SDA and SCL go high first so that the bus idles; SDA then falls while SCL is high, which is the
// start, and SCL is left low for the first bit.
void BusWriter::start() {
    set(sda_, 1);
    set(scl_, 1);
    set(sda_, 0);
    set(scl_, 0);
}

// Bits go most significant first: SDA is set while SCL is low, then one pulse clocks it. With ack,
// SDA is released high and a ninth pulse is clocked; nothing is read back.
void BusWriter::byte(std::uint8_t value, bool ack) {
    for (int bit = 7; bit >= 0; --bit) {
        set(sda_, static_cast<std::uint8_t>((value >> bit) & 1));
        set(scl_, 1);
        set(scl_, 0);
    }
    if (ack) {
        set(sda_, 1);
        set(scl_, 1);
        set(scl_, 0);
    }
}

// SDA is pulled low before SCL rises, so that its rise while SCL is high is a stop and not a
// start.
void BusWriter::stop() {
    set(sda_, 0);
    set(scl_, 1);
    set(sda_, 1);
}

// The first byte is the address byte, and every byte gets the ack pulse.
void BusWriter::transaction(std::initializer_list<std::uint8_t> bytes) {
    start();
    for (const std::uint8_t value : bytes) {
        byte(value);
    }
    stop();
}

// Splits on '\n': a final newline adds no empty row, a last row without one is still kept, and an
// empty rendering gives no rows.
std::vector<std::string> rows(const std::string& rendering) {
    std::vector<std::string> result;
    std::size_t at = 0;
    while (at < rendering.size()) {
        const std::size_t end = rendering.find('\n', at);
        result.push_back(rendering.substr(at, end - at));
        // When no newline is left, end is npos, and substr takes the rest.
        at = end == std::string::npos ? rendering.size() : end + 1;
    }
    return result;
}

::testing::AssertionResult shows_glyph(const sim::Panel& panel, int x, int y, std::uint8_t code) {
    // A size-8 glyph is six bytes, one per column, where bit r is row r counted from the top.
    const auto glyph = driver::oled_font::glyph(8, code);
    if (glyph.size() != 6) {
        return ::testing::AssertionFailure() << "no 6x8 glyph for code " << int{code};
    }
    for (int column = 0; column < 6; ++column) {
        for (int row = 0; row < 8; ++row) {
            const bool expected = ((glyph[static_cast<std::size_t>(column)] >> row) & 1) != 0;
            if (panel.pixel(x + column, y + row) != expected) {
                return ::testing::AssertionFailure()
                       << "glyph " << int{code} << " at (" << x << ", " << y << "): pixel ("
                       << x + column << ", " << y + row << ") should be "
                       << (expected ? "lit" : "dark");
            }
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult dark(const sim::Panel& panel, int line, int first, int end) {
    // Whole RAM bytes are checked, so any lit row of the line in that column fails; an empty or
    // reversed range always passes.
    for (int x = first; x < end; ++x) {
        if (panel.ram(line, x) != 0) {
            return ::testing::AssertionFailure()
                   << "line " << line << " column " << x << " is not dark";
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace panel_test
