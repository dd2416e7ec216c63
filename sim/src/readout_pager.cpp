#include "sim/readout_pager.hpp"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "sim/board_timing.hpp"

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
        ::munmap(area.view, area.size);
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
    areas_.push_back({memory.data(), static_cast<std::uint8_t*>(view), memory.size()});
    return static_cast<std::uint8_t*>(view);
}

bool ReadoutPager::is_view(const void* address) const {
    const auto* byte = static_cast<const std::uint8_t*>(address);
    std::lock_guard lock(mutex_);
    return std::any_of(areas_.begin(), areas_.end(), [&](const Area& area) {
        return byte >= area.view && byte < area.view + area.size;
    });
}

void ReadoutPager::drop_locked(std::uint8_t* page) {
    ::madvise(page, PAGE, MADV_DONTNEED);
}

void ReadoutPager::changed(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    std::lock_guard lock(mutex_);
    for (const Area& area : areas_) {
        if (bytes.data() < area.memory || bytes.data() >= area.memory + area.size) {
            continue;
        }
        const std::size_t first = static_cast<std::size_t>(bytes.data() - area.memory) / PAGE;
        const std::size_t last =
            (static_cast<std::size_t>(bytes.data() - area.memory) + bytes.size() - 1) / PAGE;
        std::erase_if(cached_, [&](std::uint8_t* page) {
            if (page < area.view + first * PAGE || page > area.view + last * PAGE) {
                return false;
            }
            drop_locked(page);
            return true;
        });
    }
}

void ReadoutPager::serve(std::uintptr_t address) {
    CostMeter::charge(
        std::chrono::nanoseconds(static_cast<std::int64_t>(PAGE * 1e9 / bytes_per_second_)));
    std::lock_guard lock(mutex_);
    const auto* byte = reinterpret_cast<std::uint8_t*>(address);
    for (const Area& area : areas_) {
        if (byte < area.view || byte >= area.view + area.size) {
            continue;
        }
        const std::size_t offset = static_cast<std::size_t>(byte - area.view) / PAGE * PAGE;
        uffdio_copy copy{.dst = reinterpret_cast<std::uintptr_t>(area.view + offset),
                         .src = reinterpret_cast<std::uintptr_t>(area.memory + offset),
                         .len = PAGE,
                         .mode = 0,
                         .copy = 0};
        int copied = ::ioctl(uffd_, UFFDIO_COPY, &copy);
        while (copied != 0 && errno == EAGAIN) {
            copy.copy = 0;
            copied = ::ioctl(uffd_, UFFDIO_COPY, &copy);
        }
        if (copied != 0) {
            // The page is there already (another fault on it was served first): wake the
            // faulting thread, it reads it.
            uffdio_range range{.start = copy.dst, .len = PAGE};
            ::ioctl(uffd_, UFFDIO_WAKE, &range);
            return;
        }
        cached_.push_back(area.view + offset);
        if (cached_.size() > CACHED_PAGES) {
            drop_locked(cached_.front());
            cached_.pop_front();
        }
        return;
    }
}

void ReadoutPager::run() {
    pollfd watched[2] = {{.fd = uffd_, .events = POLLIN, .revents = 0},
                         {.fd = stop_, .events = POLLIN, .revents = 0}};
    for (;;) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (watched[1].revents != 0) {
            return;
        }
        uffd_msg message{};
        while (::read(uffd_, &message, sizeof message) == static_cast<ssize_t>(sizeof message)) {
            if (message.event == UFFD_EVENT_PAGEFAULT) {
                serve(message.arg.pagefault.address);
            }
        }
    }
}

}  // namespace sim
