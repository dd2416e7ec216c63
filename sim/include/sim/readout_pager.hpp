// Read-outs of the sample memories at the board's uncached copy rate (server-sim
// --board-timing). The service reads a sample memory only through its mapping, often inside
// the kernel's copy into a socket, where no hook can see it; so the mapping handed out is a
// second view of the memory that starts empty, and userfaultfd reports the first touch of each
// of its pages. A handler thread then copies the page from the memory after the time the
// board takes to read it (page size / rate). Every page the capture engine writes again, and
// every page beyond the last CACHED_PAGES read, is dropped from the view, so each read-out
// pays, as on the board, where the mapping is uncached.
#pragma once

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
    static constexpr std::size_t CACHED_PAGES = 16;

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
    bool is_view(const void* address) const;

  private:
    struct Area {
        std::uint8_t* memory;
        std::uint8_t* view;
        std::size_t size;
    };

    ReadoutPager(int uffd, int stop, double bytes_per_second);
    void run();
    void serve(std::uintptr_t address);
    void drop_locked(std::uint8_t* page);

    const int uffd_;
    const int stop_;
    const double bytes_per_second_;
    mutable std::mutex mutex_;
    std::vector<Area> areas_;
    // Pages of the views in use, oldest first.
    std::deque<std::uint8_t*> cached_;
    std::thread handler_;
};

}  // namespace sim
