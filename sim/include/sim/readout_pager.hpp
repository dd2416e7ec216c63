// Read-outs of the sample memories at the board's uncached copy rate (server-sim
// --board-timing). The service reads a sample memory only through its mapping, often inside
// the kernel's copy into a socket, where no hook can see it; so the mapping handed out is a
// second view of the memory that starts empty, and userfaultfd reports the first touch of each
// of its pages. A handler thread then fills the view from the memory at the board's rate,
// from the page touched onwards, as the board's processor would copy it:
//
//   touch of page p ─▶ p and p + 1 filled after their time, then runs of 2, 4, 8 ... at most
//   MAX_RUN pages, each after its pages' time, up to READ_AHEAD pages beyond the last touch
//
// so a reader faster than the board waits at the edge of what is filled, and the handler's
// wake-ups are not counted on top. A touch elsewhere starts again from there. The pages the
// capture engine writes again, and every page beyond the last CACHED_PAGES filled, are dropped
// from the view, so each read-out pays, as on the board, where the mapping is uncached.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace sim {

class ReadoutPager {
  public:
    static constexpr std::size_t PAGE = 4096;
    // Every fault costs the host two thread wake-ups, tens of microseconds on a virtual machine:
    // a run of two pages serves a read-out of 4096 samples (8 KiB) with one.
    static constexpr std::size_t FIRST_RUN = 2;
    static constexpr std::size_t MAX_RUN = 16;
    static constexpr std::size_t READ_AHEAD = 64;
    static constexpr std::size_t CACHED_PAGES = 256;

    // Returns: a pager charging `bytes_per_second`, or the errno of a system that offers no
    // userfaultfd to this process.
    static std::expected<std::unique_ptr<ReadoutPager>, int> create(double bytes_per_second);
    ~ReadoutPager();
    ReadoutPager(const ReadoutPager&) = delete;
    ReadoutPager& operator=(const ReadoutPager&) = delete;

    // A view of `memory` (page aligned, a multiple of PAGE long). Returns: its address, or
    // nullptr (with errno) when it cannot be made.
    std::uint8_t* add(std::span<std::uint8_t> memory);
    // Bytes of a memory given to add() were written: the view reads them again.
    void changed(std::span<const std::uint8_t> bytes);

  private:
    using Clock = std::chrono::steady_clock;

    struct Area {
        std::uint8_t* memory;
        std::uint8_t* view;
        std::size_t pages;
    };
    // Where the handler is filling: `next` is the first page not yet filled.
    struct Stream {
        const Area* area = nullptr;
        std::size_t next = 0;
        std::size_t end = 0;
        std::size_t run = 1;
        // Pages filled since the stream began.
        std::size_t filled = 0;
        Clock::time_point due;
    };

    ReadoutPager(int uffd, int stop, double bytes_per_second);
    void run();
    void touched(std::uintptr_t address, Clock::time_point now);
    void take_touches();
    void fill_run();
    void fill(const Area& area, std::size_t first, std::size_t count, bool written);
    Clock::duration time_of(std::size_t pages) const;

    const int uffd_;
    const int stop_;
    const double bytes_per_second_;
    mutable std::mutex mutex_;
    // A deque, so that the handler's pointers into it stay valid as areas are added.
    std::deque<Area> areas_;
    // Runs of pages of the views filled, oldest first.
    struct Filled {
        std::uint8_t* start;
        std::size_t pages;
    };
    std::deque<Filled> cached_;
    std::size_t cached_pages_ = 0;
    // The handler thread's own.
    Stream stream_;
    bool streaming_ = false;
    std::thread handler_;
};

}  // namespace sim
