// The simulated OLED panel: an I2C decoder listening to the two GPIO lines of the bit-banged bus
// and a model of the SSD1306-compatible controller behind it, with its display RAM rendered as
// text or as a PNG picture.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sim/gpio_chip.hpp"

namespace sim {

// Turns line levels into bus events. Start: SDA falls while SCL is high; stop: SDA rises while
// SCL is high; a bit is SDA at a rising SCL edge, most significant first; the ninth clock after
// a byte is its acknowledge, which no one drives here and which is skipped.
class I2cDecoder {
  public:
    class Target {
      public:
        virtual ~Target() = default;
        virtual void bus_start() = 0;
        virtual void bus_byte(std::uint8_t byte) = 0;
        virtual void bus_stop() = 0;
    };

    I2cDecoder(Target& target, bool scl, bool sda) : target_(target), scl_(scl), sda_(sda) {}

    void scl(bool high);
    void sda(bool high);

  private:
    Target& target_;
    bool scl_;
    bool sda_;
    bool in_transaction_ = false;
    unsigned bits_ = 0;
    std::uint8_t shift_ = 0;
};

// The controller, as far as the driver uses it: address 0x78 (write), control byte with the
// continuation and data/command bits, page addressing. Commands understood: page address
// 0xB0-0xB7, column nibbles 0x00-0x0F and 0x10-0x17 (0x18-0x1F act as 0x10-0x17), display on
// and off 0xAF/0xAE, inverse 0xA7/0xA6, entire display on 0xA5/0xA4. Two-byte commands (0x20,
// 0x81, 0x8D, 0xA8, 0xD3, 0xD5, 0xD9, 0xDA, 0xDB) and the three-byte 0x21/0x22 consume their
// arguments; start line, remaps and the other settings are taken without changing the picture,
// which shows the RAM in page and column order (upright for the remaps the driver sets). Data
// goes to RAM at the current page and column, the column wrapping from 127 to 0, whatever
// addressing mode was asked for. RAM starts dark and survives display off and re-initialisation.
//
// Attach it to a chip to make it the board's panel; every line change of its two lines drives
// the decoder, on the writer's thread. All methods may be called from any thread.
class Panel final : public LineObserver, private I2cDecoder::Target {
  public:
    static constexpr int WIDTH = 128;
    static constexpr int HEIGHT = 64;
    static constexpr int PAGES = HEIGHT / 8;
    static constexpr std::uint8_t ADDRESS_BYTE = 0x78;
    static constexpr int MAX_PNG_SCALE = 16;

    struct Counters {
        // Transactions addressed to the panel, ended by a stop.
        std::uint64_t transactions = 0;
        std::uint64_t commands = 0;
        std::uint64_t data_bytes = 0;
        // Transactions for other addresses, and commands the model does not know.
        std::uint64_t foreign_transactions = 0;
        std::uint64_t unknown_commands = 0;
        // Display updates seen to their end (see on_update).
        std::uint64_t updates = 0;
    };

    using UpdateCallback = std::function<void(const Panel&)>;

    explicit Panel(GpioChip& chip, std::uint32_t scl_line = 12, std::uint32_t sda_line = 13);
    ~Panel() override;
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // Called at the end of every display update: when both panel lines are free again after
    // something was written to them. It runs on the thread that released the last line, with
    // no lock of the panel held: it may render the panel (to write files, say), but must not
    // claim, write or release lines of the chip.
    void on_update(UpdateCallback callback);

    // 64 lines of 128 characters, each ended by a line feed: '#' a lit pixel, '.' a dark one.
    // A panel whose display is off shows all dark.
    std::string render_text() const;
    // The same picture as a greyscale PNG, every pixel `scale` x `scale` (cut to 1 to 16).
    std::vector<std::uint8_t> render_png(int scale = 4) const;
    // Whether the pixel at column x, row y shows lit (false outside the panel).
    bool pixel(int x, int y) const;
    // The display RAM byte of a page and column (bit 0 the top row); 0 outside the panel.
    std::uint8_t ram(int page, int column) const;
    bool display_on() const;
    Counters counters() const;

    void line_claimed(std::uint32_t line, std::uint8_t value) override;
    void line_written(std::uint32_t line, std::uint8_t value) override;
    void lines_written(std::span<const LineWrite> writes) override;
    void line_released(std::uint32_t line) override;

  private:
    enum class Phase : std::uint8_t { Idle, Address, Control, Command, Data, Ignore };

    void bus_start() override;
    void bus_byte(std::uint8_t byte) override;
    void bus_stop() override;
    void level(std::uint32_t line, std::uint8_t value);
    void command(std::uint8_t byte);
    bool pixel_locked(int x, int y) const;

    GpioChip& chip_;
    const std::uint32_t scl_line_;
    const std::uint32_t sda_line_;

    mutable std::mutex mutex_;
    I2cDecoder decoder_;
    Phase phase_ = Phase::Idle;
    bool single_byte_ = false;  // the control byte's continuation bit was set
    unsigned pending_arguments_ = 0;
    std::array<std::array<std::uint8_t, WIDTH>, PAGES> ram_{};
    int page_ = 0;
    int column_ = 0;
    bool display_on_ = false;
    bool inverse_ = false;
    bool entire_on_ = false;
    Counters counters_;
    unsigned held_lines_ = 0;
    bool written_since_update_ = false;
    UpdateCallback on_update_;
};

}  // namespace sim
