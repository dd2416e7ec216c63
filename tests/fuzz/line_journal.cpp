#include "line_journal.hpp"

#include <span>
#include <string>

#include "check.hpp"
#include "driver/core/gpio.hpp"
#include "driver/module/oled.hpp"
#include "sim/simulated_board.hpp"

namespace fuzz {

namespace {

// The writes a thread has collected, and the journal they belong to. A panel update makes about
// 10000; a full buffer is handed on at once.
struct Collected {
    const LineJournal* journal = nullptr;
    std::array<sim::LineWrite, 16384> writes;
    std::size_t count = 0;
};

thread_local Collected t_collected;

}  // namespace

LineJournal::LineJournal(sim::SimPlatform& board, sim::GpioChip& chip)
    : board_(board), chip_(chip) {
    for (auto& line : lines_) {
        line.store(-1, std::memory_order_relaxed);
    }
}

void LineJournal::flush() {
    Collected& collected = t_collected;
    if (collected.journal != this || collected.count == 0) {
        return;
    }
    const std::size_t applied =
        chip_.write_lines(std::span(collected.writes).first(collected.count));
    check(applied == collected.count, "the GPIO chip refused collected line write {} of {}",
          applied + 1, collected.count);
    collected.count = 0;
}

int LineJournal::open(const char* path, int flags) {
    flush();
    return board_.open(path, flags);
}

int LineJournal::close(int fd) {
    flush();
    if (fd >= 0 && fd < JOURNALED_DESCRIPTORS) {
        lines_[static_cast<std::size_t>(fd)].store(-1, std::memory_order_relaxed);
    }
    return board_.close(fd);
}

int LineJournal::ioctl(int fd, unsigned long request, void* argument) {
    if (request == driver::GPIOHANDLE_SET_LINE_VALUES_IOCTL && argument != nullptr && fd >= 0 &&
        fd < JOURNALED_DESCRIPTORS) {
        const std::int64_t line =
            lines_[static_cast<std::size_t>(fd)].load(std::memory_order_relaxed);
        if (line >= 0) {
            Collected& collected = t_collected;
            if (collected.journal != this) {
                check(collected.count == 0, "line writes of two journals on one thread");
                collected.journal = this;
            } else if (collected.count == collected.writes.size()) {
                flush();
            }
            const auto* data = static_cast<const driver::GpioHandleData*>(argument);
            collected.writes[collected.count++] = {static_cast<std::uint32_t>(line),
                                                   data->values[0]};
            return 0;
        }
    }
    flush();
    const int result = board_.ioctl(fd, request, argument);
    if (result == 0 && request == driver::GPIO_GET_LINEHANDLE_IOCTL) {
        const auto* handle = static_cast<const driver::GpioHandleRequest*>(argument);
        if (handle->fd >= 0 && handle->fd < JOURNALED_DESCRIPTORS) {
            lines_[static_cast<std::size_t>(handle->fd)].store(handle->lineoffsets[0],
                                                               std::memory_order_relaxed);
        }
    }
    return result;
}

driver::Mapping LineJournal::mmap(std::size_t length, int prot, int flags, int fd, off_t offset) {
    flush();
    return board_.mmap(length, prot, flags, fd, offset);
}

int LineJournal::munmap(void* address, std::size_t length) {
    flush();
    return board_.munmap(address, length);
}

namespace {

// Whole lines and fields, text cut at the edge, a field beyond column 128 and an empty one.
void panel_updates() {
    const auto done = [](const protocol::Result<void>& result) {
        check(result.has_value(), "panel update failed: {}",
              result ? std::string() : result.error().report());
    };
    done(driver::clear_line_and_display(2, "Tgt:"));
    done(driver::clear_line_and_display(5, "OSC:"));
    done(driver::clear_partial_line_and_display(5, 24, 42, "48M"));
    done(driver::clear_partial_line_and_display(6, 78, 128, "4294967295"));
    done(driver::clear_partial_line_and_display(7, 72, 200, "-32768 and beyond the edge"));
    done(driver::clear_partial_line_and_display(3, 52, 52, "SPI"));
    done(driver::clear_line_and_display(0, "~}|{ 0123456789 ABCDEFGHIJKLMNOP"));
}

struct PanelState {
    std::string picture;
    sim::Panel::Counters counters;
    std::uint64_t writes;
};

PanelState state_of(sim::SimulatedBoard& board) {
    return {board.panel().render_text(), board.panel().counters(), board.gpio_chip().writes()};
}

}  // namespace

void check_line_journal() {
    sim::SimulatedBoard reference;
    reference.install();
    panel_updates();
    const PanelState expected = state_of(reference);

    sim::SimulatedBoard board;
    LineJournal journal(board.platform(), board.gpio_chip());
    driver::install_platform(journal);
    panel_updates();
    const PanelState seen = state_of(board);
    driver::install_platform(driver::linux_platform());

    const auto& a = expected.counters;
    const auto& b = seen.counters;
    check(seen.picture == expected.picture, "journaled panel updates show another picture");
    check(a.transactions == b.transactions && a.commands == b.commands &&
              a.data_bytes == b.data_bytes && a.foreign_transactions == b.foreign_transactions &&
              a.unknown_commands == b.unknown_commands && a.updates == b.updates,
          "journaled panel updates count {} transactions, {} commands, {} data bytes, {} updates; "
          "expected {}, {}, {}, {}",
          b.transactions, b.commands, b.data_bytes, b.updates, a.transactions, a.commands,
          a.data_bytes, a.updates);
    check(seen.writes == expected.writes && expected.writes > 0,
          "journaled panel updates made {} GPIO writes, expected {}", seen.writes, expected.writes);
}

}  // namespace fuzz
