#include "sim/panel.hpp"

#include <algorithm>

#include "sim/png.hpp"

namespace sim {

namespace {

constexpr std::uint8_t CONTROL_CONTINUATION = 0x80;  // clear: every following byte is alike
constexpr std::uint8_t CONTROL_DATA = 0x40;          // set: data bytes, clear: commands

constexpr std::uint8_t GREY_LIT = 0xFF;
constexpr std::uint8_t GREY_DARK = 0x00;

// Commands followed by arguments, and how many.
unsigned arguments_of(std::uint8_t command) {
    switch (command) {
        case 0x20:  // memory addressing mode
        case 0x81:  // contrast
        case 0x8D:  // charge pump
        case 0xA8:  // multiplex ratio
        case 0xD3:  // display offset
        case 0xD5:  // clock divide ratio and oscillator
        case 0xD9:  // pre-charge period
        case 0xDA:  // COM pins configuration
        case 0xDB:  // VCOMH deselect level
            return 1;
        case 0x21:  // column range (horizontal and vertical addressing)
        case 0x22:  // page range
            return 2;
        default:
            return 0;
    }
}

}  // namespace

void I2cDecoder::scl(bool high) {
    if (high == scl_) {
        return;
    }
    scl_ = high;
    if (!high || !in_transaction_) {
        return;
    }
    if (bits_ == 8) {
        bits_ = 0;
        return;
    }
    shift_ = static_cast<std::uint8_t>((shift_ << 1) | (sda_ ? 1 : 0));
    if (++bits_ == 8) {
        target_.bus_byte(shift_);
    }
}

void I2cDecoder::sda(bool high) {
    if (high == sda_) {
        return;
    }
    sda_ = high;
    if (!scl_) {
        return;
    }
    if (!high) {
        in_transaction_ = true;
        bits_ = 0;
        shift_ = 0;
        target_.bus_start();
    } else if (in_transaction_) {
        in_transaction_ = false;
        target_.bus_stop();
    }
}

Panel::Panel(GpioChip& chip, std::uint32_t scl_line, std::uint32_t sda_line)
    : chip_(chip),
      scl_line_(scl_line),
      sda_line_(sda_line),
      decoder_(*this, chip.value(scl_line) != 0, chip.value(sda_line) != 0) {
    held_lines_ = (chip.claimed(scl_line) ? 1U : 0U) + (chip.claimed(sda_line) ? 1U : 0U);
    chip_.add_observer(*this);
}

Panel::~Panel() {
    chip_.remove_observer(*this);
}

void Panel::on_update(UpdateCallback callback) {
    std::lock_guard lock(mutex_);
    on_update_ = std::move(callback);
}

void Panel::line_claimed(std::uint32_t line, std::uint8_t value) {
    if (line != scl_line_ && line != sda_line_) {
        return;
    }
    std::lock_guard lock(mutex_);
    ++held_lines_;
    level(line, value);
}

void Panel::line_written(std::uint32_t line, std::uint8_t value) {
    if (line != scl_line_ && line != sda_line_) {
        return;
    }
    std::lock_guard lock(mutex_);
    written_since_update_ = true;
    level(line, value);
}

void Panel::lines_written(std::span<const LineWrite> writes) {
    std::lock_guard lock(mutex_);
    for (const LineWrite& write : writes) {
        if (write.line == scl_line_ || write.line == sda_line_) {
            written_since_update_ = true;
            level(write.line, write.value);
        }
    }
}

void Panel::line_released(std::uint32_t line) {
    if (line != scl_line_ && line != sda_line_) {
        return;
    }
    UpdateCallback callback;
    {
        std::lock_guard lock(mutex_);
        if (held_lines_ > 0) {
            --held_lines_;
        }
        if (held_lines_ != 0 || !written_since_update_) {
            return;
        }
        written_since_update_ = false;
        ++counters_.updates;
        callback = on_update_;
    }
    if (callback) {
        callback(*this);
    }
}

void Panel::level(std::uint32_t line, std::uint8_t value) {
    if (line == scl_line_) {
        decoder_.scl(value != 0);
    } else {
        decoder_.sda(value != 0);
    }
}

void Panel::bus_start() {
    phase_ = Phase::Address;
}

void Panel::bus_stop() {
    if (phase_ == Phase::Ignore) {
        ++counters_.foreign_transactions;
    } else if (phase_ != Phase::Address && phase_ != Phase::Idle) {
        ++counters_.transactions;
    }
    phase_ = Phase::Idle;
}

void Panel::bus_byte(std::uint8_t byte) {
    switch (phase_) {
        case Phase::Idle:
        case Phase::Ignore:
            return;
        case Phase::Address:
            phase_ = byte == ADDRESS_BYTE ? Phase::Control : Phase::Ignore;
            return;
        case Phase::Control:
            single_byte_ = (byte & CONTROL_CONTINUATION) != 0;
            phase_ = (byte & CONTROL_DATA) != 0 ? Phase::Data : Phase::Command;
            return;
        case Phase::Command:
            command(byte);
            break;
        case Phase::Data:
            ++counters_.data_bytes;
            ram_[static_cast<std::size_t>(page_)][static_cast<std::size_t>(column_)] = byte;
            column_ = (column_ + 1) % WIDTH;
            break;
    }
    if (single_byte_) {
        phase_ = Phase::Control;
    }
}

void Panel::command(std::uint8_t byte) {
    ++counters_.commands;
    if (pending_arguments_ > 0) {
        --pending_arguments_;
        return;
    }
    if (byte <= 0x0F) {
        column_ = (column_ & 0x70) | byte;
    } else if (byte <= 0x1F) {
        column_ = ((byte & 0x07) << 4) | (column_ & 0x0F);
    } else if (byte >= 0x40 && byte <= 0x7F) {
        // Display start line: taken, the picture stays in RAM order.
    } else if (byte >= 0xB0 && byte <= 0xB7) {
        page_ = byte & 0x07;
    } else if (byte == 0xAE || byte == 0xAF) {
        display_on_ = byte == 0xAF;
    } else if (byte == 0xA6 || byte == 0xA7) {
        inverse_ = byte == 0xA7;
    } else if (byte == 0xA4 || byte == 0xA5) {
        entire_on_ = byte == 0xA5;
    } else if (byte == 0xA0 || byte == 0xA1 || byte == 0xC0 || byte == 0xC8) {
        // Segment and COM remaps: the picture is shown as the board's panel is mounted.
    } else if (const unsigned arguments = arguments_of(byte); arguments > 0) {
        pending_arguments_ = arguments;
    } else {
        ++counters_.unknown_commands;
    }
}

bool Panel::pixel_locked(int x, int y) const {
    if (x < 0 || x >= WIDTH || y < 0 || y >= HEIGHT || !display_on_) {
        return false;
    }
    if (entire_on_) {
        return true;
    }
    const bool set =
        ((ram_[static_cast<std::size_t>(y / 8)][static_cast<std::size_t>(x)] >> (y % 8)) & 1U) != 0;
    return set != inverse_;
}

bool Panel::pixel(int x, int y) const {
    std::lock_guard lock(mutex_);
    return pixel_locked(x, y);
}

std::uint8_t Panel::ram(int page, int column) const {
    if (page < 0 || page >= PAGES || column < 0 || column >= WIDTH) {
        return 0;
    }
    std::lock_guard lock(mutex_);
    return ram_[static_cast<std::size_t>(page)][static_cast<std::size_t>(column)];
}

bool Panel::display_on() const {
    std::lock_guard lock(mutex_);
    return display_on_;
}

Panel::Counters Panel::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

std::string Panel::render_text() const {
    std::string text;
    text.reserve(static_cast<std::size_t>((WIDTH + 1) * HEIGHT));
    std::lock_guard lock(mutex_);
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            text.push_back(pixel_locked(x, y) ? '#' : '.');
        }
        text.push_back('\n');
    }
    return text;
}

std::vector<std::uint8_t> Panel::render_png(int scale) const {
    const auto factor = static_cast<std::uint32_t>(std::clamp(scale, 1, MAX_PNG_SCALE));
    const std::uint32_t width = WIDTH * factor;
    const std::uint32_t height = HEIGHT * factor;
    std::vector<std::uint8_t> pixels(std::size_t{width} * height);
    {
        std::lock_guard lock(mutex_);
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                const bool lit =
                    pixel_locked(static_cast<int>(x / factor), static_cast<int>(y / factor));
                pixels[std::size_t{y} * width + x] = lit ? GREY_LIT : GREY_DARK;
            }
        }
    }
    return encode_png(width, height, pixels);
}

}  // namespace sim
