// The platform the connection target installs: the simulated board's own, except for the
// set-values requests on GPIO line handles.
//
// A panel update makes about 10000 of them. Through the board's descriptor table each costs a
// lookup under a lock, and the chip and the panel model take a lock each. Here they are collected
// per thread and handed to the chip in one GpioChip::write_lines call at that thread's next
// other call of the platform, at the latest the close of a line handle that ends the update. The
// panel model sees the same line changes in the same order; it decodes them in one pass.
//
// A collected write is answered at once, before the chip sees it, so it cannot fail: on a chip
// whose writes are set to fail (GpioChip::fail_writes) use the board's platform itself. A write
// the chip refuses later ends the process.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "driver/core/platform.hpp"
#include "sim/gpio_chip.hpp"
#include "sim/platform.hpp"

namespace fuzz {

class LineJournal final : public driver::Platform {
  public:
    LineJournal(sim::SimPlatform& board, sim::GpioChip& chip);
    LineJournal(const LineJournal&) = delete;
    LineJournal& operator=(const LineJournal&) = delete;

    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* argument) override;
    driver::Mapping mmap(std::size_t length, int prot, int flags, int fd, off_t offset) override;
    int munmap(void* address, std::size_t length) override;

  private:
    // Descriptors from this number on are served without the journal.
    static constexpr int JOURNALED_DESCRIPTORS = 256;

    // Hands the calling thread's collected writes to the chip.
    void flush();

    sim::SimPlatform& board_;
    sim::GpioChip& chip_;
    // The line each descriptor of the board's table holds as a line handle; -1 for any other.
    std::array<std::atomic<std::int64_t>, JOURNALED_DESCRIPTORS> lines_;
};

// The same panel updates on two simulated boards, one through its own platform and one through
// a LineJournal, must leave the same picture, the same panel counters and the same number of
// GPIO writes. Fails (fuzz::fail) otherwise; installs the Linux platform again at the end.
void check_line_journal();

}  // namespace fuzz
