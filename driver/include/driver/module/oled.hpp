// The 128 x 64 OLED panel: an SSD1306-compatible controller at I2C address 0x3C on a bus that the
// driver bit-bangs over two GPIO output lines, a frame buffer to draw text into, and the two
// calls through which the service writes its status lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "driver/core/gpio.hpp"
#include "protocol/error_chain.hpp"

namespace driver {

inline constexpr std::uint32_t OLED_SCL_LINE = 12;
inline constexpr std::uint32_t OLED_SDA_LINE = 13;
// 7-bit address 0x3C with the write bit.
inline constexpr std::uint8_t OLED_ADDRESS_BYTE = 0x78;
inline constexpr std::uint8_t OLED_CONTROL_COMMAND = 0x00;
inline constexpr std::uint8_t OLED_CONTROL_DATA = 0x40;

inline constexpr std::size_t OLED_WIDTH = 128;
inline constexpr std::size_t OLED_HEIGHT = 64;
inline constexpr std::size_t OLED_PAGES = OLED_HEIGHT / 8;
inline constexpr std::uint8_t OLED_PAGE_ADDRESS = 0xB0;
inline constexpr std::uint8_t OLED_LOWER_COLUMN = 0x00;
inline constexpr std::uint8_t OLED_HIGHER_COLUMN = 0x10;

// Sent by create, one command transaction per byte: display off, column and start line 0,
// contrast 0xCF, segment and COM remap, normal display, multiplex 64, offset 0, clock 0x80,
// pre-charge 0xF1, COM pins 0x12, VCOMH 0x40, page addressing, charge pump on, display from RAM,
// normal display, display on. The controller keeps its RAM meanwhile, so re-running this at
// every update leaves the rest of the screen as it was.
inline constexpr std::array<std::uint8_t, 28> OLED_INIT_COMMANDS = {
    0xAE, 0x00, 0x10, 0x40, 0x81, 0xCF, 0xA1, 0xC8, 0xA6, 0xA8, 0x3F, 0xD3, 0x00, 0xD5,
    0x80, 0xD9, 0xF1, 0xDA, 0x12, 0xDB, 0x40, 0x20, 0x02, 0x8D, 0x14, 0xA4, 0xA6, 0xAF};

// One display update's hold on the panel: the GPIO controller, lines 12 (SCL) and 13 (SDA)
// claimed as outputs, and a zeroed frame buffer. While an Oled lives no other can be created:
// the kernel refuses the second claim of a line. Every operation that touches the bus returns
// the Gpio write error of the first line change that failed and leaves the bus where it stopped.
class Oled {
  public:
    // Opens the controller, claims SCL then SDA (both start low) and sends the initialisation
    // commands. Returns: the Gpio error; whatever was obtained before it is released again.
    static Result<Oled> create();

    Oled(Oled&& other) noexcept;
    Oled& operator=(Oled&&) = delete;
    Oled(const Oled&) = delete;
    Oled& operator=(const Oled&) = delete;
    // Closes SCL, then SDA, then the controller; failures are only logged.
    ~Oled();

    // One command in its own transaction: address, control byte 0x00, the command.
    Result<void> wr_byte(std::uint8_t command);
    // One transaction of display data: address, control byte 0x40, every byte of `bytes`.
    Result<void> send_data(std::span<const std::uint8_t> bytes);
    // Eight bits, most significant first.
    Result<void> send_byte(std::uint8_t byte);
    // The acknowledge clock. The lines are outputs only, so the acknowledge is never read.
    Result<void> i2c_wait_ack();
    Result<void> i2c_stop();

    // Draws one glyph with its top-left pixel at (x, y): mode 1 draws it, mode 0 draws it
    // inverted, any other mode lights the whole cell. Pixels beyond the panel are not drawn.
    // Returns: "Invalid size" for a size other than 8, 12, 16, 24 (sizes 0 and 1 draw nothing);
    // "No glyph for code 0x.." for a code outside 0x20 to 0x7E.
    Result<void> show_char(std::uint8_t x, std::uint8_t y, std::uint8_t code, std::uint8_t size,
                           std::uint8_t mode);
    // Zeroes page `line` of the frame buffer and sends it. Returns: "Invalid line N" above 7.
    Result<void> clear_line(std::uint8_t line);
    // Sends frame buffer columns 0 to 127 of page `line` to panel columns 0 to 127.
    Result<void> refresh_line(std::uint8_t line);
    // Sends frame buffer columns 0 to (end - start - 1) of page `line` to panel columns start to
    // end - 1: the buffer's first columns are the scratch area of a field. The region is cut at
    // column 128; an empty region (end at or below start) sends nothing.
    Result<void> refresh_partial_line(std::uint8_t line, std::uint8_t start, std::uint8_t end);
    // Zeroes frame buffer columns [first, end) of page `line`, cut at column 128.
    void clear_columns(std::uint8_t line, std::uint8_t first, std::uint8_t end);

    // The byte of column c and page p is at index c * 8 + p; bit b is row p * 8 + b; 1 = lit.
    std::span<const std::uint8_t, OLED_WIDTH * OLED_PAGES> frame_buffer() const {
        return frame_buffer_;
    }

  private:
    enum class Line : std::uint8_t { Scl, Sda };
    struct Step {
        Line line;
        std::uint8_t value;
    };

    Oled(Gpio controller, int scl, int sda)
        : controller_(std::move(controller)), scl_(scl), sda_(sda) {}
    Result<void> drive(std::initializer_list<Step> steps);
    Result<void> i2c_start();
    Result<void> send_acked(std::uint8_t byte);
    Result<void> send_page(std::uint8_t line, std::uint8_t column, std::size_t count);
    void set_pixel(unsigned x, unsigned y, bool lit);

    std::array<std::uint8_t, OLED_WIDTH * OLED_PAGES> frame_buffer_{};
    Gpio controller_;
    int scl_;
    int sda_;
};

// Blanks text line `line` (0 to 7) and draws `text` from column 0 with the 8-pixel font.
// Bytes outside 0x20 to 0x7E are skipped and take no space; text beyond column 127 is cut.
// Updates from this process wait for each other, so the lines are busy only when another
// process holds them.
// Returns: "Initializing OLED", "Clearing OLED" or "Refreshing OLED" over the cause; "Invalid
// line N" above 7, before the panel is touched.
Result<void> clear_line_and_display(std::uint8_t line, std::string_view text);

// The same for the field of columns [start, end) of a line: blanks the field and draws `text`
// from its first column, cut at its end. The rest of the line is left alone. An end beyond 128
// is cut to 128; an empty field (end at or below start) changes nothing on the panel.
Result<void> clear_partial_line_and_display(std::uint8_t line, std::uint8_t start, std::uint8_t end,
                                            std::string_view text);

}  // namespace driver
