#include "sim/readout_pager.hpp"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace sim {

namespace {

// userfaultfd(2), or the device that hands one out to a process allowed to open it.
int open_userfaultfd() {
    const int fd = static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (fd >= 0) {
        return fd;
    }
    const int device = ::open("/dev/userfaultfd", O_RDWR | O_CLOEXEC);
    if (device < 0) {
        return -1;
    }
    const int made = ::ioctl(device, USERFAULTFD_IOC_NEW, O_CLOEXEC | O_NONBLOCK);
    const int error = errno;
    ::close(device);
    errno = error;
    return made;
}

}  // namespace

std::expected<std::unique_ptr<ReadoutPager>, int> ReadoutPager::create(double bytes_per_second) {
    const int uffd = open_userfaultfd();
    if (uffd < 0) {
        return std::unexpected(errno);
    }
    uffdio_api api{.api = UFFD_API, .features = 0, .ioctls = 0};
    if (::ioctl(uffd, UFFDIO_API, &api) != 0) {
        const int error = errno;
        ::close(uffd);
        return std::unexpected(error);
    }
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    if (stop < 0) {
        const int error = errno;
        ::close(uffd);
        return std::unexpected(error);
    }
    return std::unique_ptr<ReadoutPager>(new ReadoutPager(uffd, stop, bytes_per_second));
}

ReadoutPager::ReadoutPager(int uffd, int stop, double bytes_per_second)
    : uffd_(uffd), stop_(stop), bytes_per_second_(bytes_per_second) {
    handler_ = std::thread([this] { run(); });
}

ReadoutPager::~ReadoutPager() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof one);
    handler_.join();
    for (const Area& area : areas_) {
        ::munmap(area.view, area.pages * PAGE);
    }
    ::close(stop_);
    ::close(uffd_);
}

std::uint8_t* ReadoutPager::add(std::span<std::uint8_t> memory) {
    void* view = ::mmap(nullptr, memory.size(), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (view == MAP_FAILED) {
        return nullptr;
    }
    uffdio_register range{
        .range = {.start = reinterpret_cast<std::uintptr_t>(view), .len = memory.size()},
        .mode = UFFDIO_REGISTER_MODE_MISSING,
        .ioctls = 0};
    if (::ioctl(uffd_, UFFDIO_REGISTER, &range) != 0) {
        const int error = errno;
        ::munmap(view, memory.size());
        errno = error;
        return nullptr;
    }
    std::lock_guard lock(mutex_);
    areas_.push_back({memory.data(), static_cast<std::uint8_t*>(view), memory.size() / PAGE});
    return static_cast<std::uint8_t*>(view);
}

void ReadoutPager::changed(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    std::lock_guard lock(mutex_);
    for (const Area& area : areas_) {
        if (bytes.data() < area.memory || bytes.data() >= area.memory + area.pages * PAGE) {
            continue;
        }
        const auto offset = static_cast<std::size_t>(bytes.data() - area.memory);
        const std::uint8_t* first = area.view + offset / PAGE * PAGE;
        const std::uint8_t* end = area.view + (offset + bytes.size() + PAGE - 1) / PAGE * PAGE;
        std::erase_if(cached_, [&](const Filled& run) {
            if (run.start + run.pages * PAGE <= first || run.start >= end) {
                return false;
            }
            ::madvise(run.start, run.pages * PAGE, MADV_DONTNEED);
            cached_pages_ -= run.pages;
            return true;
        });
    }
}

ReadoutPager::Clock::duration ReadoutPager::time_of(std::size_t pages) const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(pages * PAGE) / bytes_per_second_));
}

// Fills pages [first, first + count) of `area`'s view, all written or all never written in the
// memory. Called with `mutex_` held.
void ReadoutPager::fill(const Area& area, std::size_t first, std::size_t count, bool written) {
    const auto view = reinterpret_cast<std::uintptr_t>(area.view + first * PAGE);
    int done = 0;
    if (written) {
        uffdio_copy copy{.dst = view,
                         .src = reinterpret_cast<std::uintptr_t>(area.memory + first * PAGE),
                         .len = count * PAGE,
                         .mode = 0,
                         .copy = 0};
        do {
            copy.copy = 0;
            done = ::ioctl(uffd_, UFFDIO_COPY, &copy);
        } while (done != 0 && errno == EAGAIN);
    } else {
        // Pages never written are mapped to zeros, without making the memory resident.
        uffdio_zeropage zero{
            .range = {.start = view, .len = count * PAGE}, .mode = 0, .zeropage = 0};
        do {
            zero.zeropage = 0;
            done = ::ioctl(uffd_, UFFDIO_ZEROPAGE, &zero);
        } while (done != 0 && errno == EAGAIN);
    }
    if (done != 0) {
        // Some page is there already (filled for a touch meanwhile): page by page, then.
        if (count > 1) {
            for (std::size_t page = first; page < first + count; ++page) {
                fill(area, page, 1, written);
            }
            return;
        }
        uffdio_range range{.start = view, .len = PAGE};
        ::ioctl(uffd_, UFFDIO_WAKE, &range);
        return;
    }
    cached_.push_back({area.view + first * PAGE, count});
    cached_pages_ += count;
    while (cached_pages_ > CACHED_PAGES) {
        ::madvise(cached_.front().start, cached_.front().pages * PAGE, MADV_DONTNEED);
        cached_pages_ -= cached_.front().pages;
        cached_.pop_front();
    }
}

void ReadoutPager::touched(std::uintptr_t address, Clock::time_point now) {
    const auto* byte = reinterpret_cast<const std::uint8_t*>(address);
    std::lock_guard lock(mutex_);
    for (const Area& area : areas_) {
        if (byte < area.view || byte >= area.view + area.pages * PAGE) {
            continue;
        }
        const auto page = static_cast<std::size_t>(byte - area.view) / PAGE;
        if (streaming_ && stream_.area == &area && page >= stream_.next &&
            page < stream_.next + stream_.run) {
            // The reader has caught up with the run being filled: it waits for it.
            stream_.end = std::min(area.pages, std::max(stream_.end, page + READ_AHEAD));
            return;
        }
        // A touch right where the read-ahead stopped goes on at the pace reached, the board's
        // copy having gone on meanwhile; elsewhere the runs start small again.
        const bool continues = stream_.area == &area && page == stream_.next;
        const std::size_t run = continues ? stream_.run : FIRST_RUN;
        const auto time = time_of(std::min(run, area.pages - page));
        stream_ = {.area = &area,
                   .next = page,
                   .end = std::min(area.pages, page + READ_AHEAD),
                   .run = run,
                   .filled = continues ? stream_.filled : 0,
                   .due = continues ? std::max(now, stream_.due + time) : now + time};
        streaming_ = true;
        return;
    }
}

void ReadoutPager::fill_run() {
    std::lock_guard lock(mutex_);
    const Area& area = *stream_.area;
    const std::size_t end = std::min(stream_.end, stream_.next + stream_.run);
    unsigned char resident[MAX_RUN] = {};
    if (::mincore(area.memory + stream_.next * PAGE, (end - stream_.next) * PAGE, resident) != 0) {
        std::fill(std::begin(resident), std::end(resident), 1);
    }
    // In pieces of pages alike: written ones copied, never written ones mapped to zeros.
    for (std::size_t first = stream_.next; first < end;) {
        const bool written = (resident[first - stream_.next] & 1) != 0;
        std::size_t last = first + 1;
        while (last < end && ((resident[last - stream_.next] & 1) != 0) == written) {
            ++last;
        }
        fill(area, first, last - first, written);
        first = last;
    }
    stream_.filled += end - stream_.next;
    stream_.next = end;
    if (stream_.next >= stream_.end) {
        streaming_ = false;
        return;
    }
    // Runs of 2, 2, 4, 8 ... pages: each as long as all before it, so that a short read-out
    // waits for little more than its own pages.
    stream_.run = std::clamp<std::size_t>(stream_.filled, FIRST_RUN, MAX_RUN);
    stream_.due += time_of(std::min(stream_.run, stream_.end - stream_.next));
}

void ReadoutPager::run() {
    // Runs of a few tens of microseconds: the default timer slack of 50 us would stretch them.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    pollfd watched[2] = {{.fd = uffd_, .events = POLLIN, .revents = 0},
                         {.fd = stop_, .events = POLLIN, .revents = 0}};
    for (;;) {
        timespec wait{};
        if (streaming_) {
            const auto left = std::max(stream_.due - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            wait = {.tv_sec = static_cast<time_t>(ns / 1'000'000'000),
                    .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
        }
        if (::ppoll(watched, 2, streaming_ ? &wait : nullptr, nullptr) < 0 && errno != EINTR) {
            return;
        }
        if (watched[1].revents != 0) {
            return;
        }
        take_touches();
        while (streaming_ && Clock::now() >= stream_.due) {
            fill_run();
            // A touch elsewhere goes before the rest of the read-ahead.
            take_touches();
        }
    }
}

void ReadoutPager::take_touches() {
    uffd_msg message{};
    while (::read(uffd_, &message, sizeof message) == static_cast<ssize_t>(sizeof message)) {
        if (message.event == UFFD_EVENT_PAGEFAULT) {
            touched(static_cast<std::uintptr_t>(message.arg.pagefault.address), Clock::now());
        }
    }
}

}  // namespace sim
