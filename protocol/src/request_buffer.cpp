#include "request_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace protocol {

namespace {

std::size_t page_rounded(std::size_t bytes) {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

// Moves a mapping to a larger one. ThreadSanitizer does not follow mremap: pages it vacates keep
// the access history of their owner, and another thread that is given them later is reported
// as racing with it. Under ThreadSanitizer a buffer grows by copying instead.
void* grown(void* data, std::size_t size, std::size_t wanted) {
#if defined(__SANITIZE_THREAD__)
    void* mapped =
        ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) {
        std::memcpy(mapped, data, size);
        ::munmap(data, size);
    }
    return mapped;
#else
    return ::mremap(data, size, wanted, MREMAP_MAYMOVE);
#endif
}

}  // namespace

RequestBuffer::RequestBuffer() {
    void* mapped =
        ::mmap(nullptr, BASE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    data_ = static_cast<std::uint8_t*>(mapped);
}

RequestBuffer::~RequestBuffer() {
    ::munmap(data_, capacity_);
}

void RequestBuffer::consume(std::size_t count) {
    begin_ += count;
    if (begin_ == end_) {
        begin_ = end_ = 0;
    }
}

std::span<std::uint8_t> RequestBuffer::room() {
    if (end_ == capacity_ && begin_ > 0) {
        move_to_front();
    }
    return {data_ + end_, capacity_ - end_};
}

void RequestBuffer::commit(std::size_t count) {
    end_ += count;
}

bool RequestBuffer::reserve(std::size_t total) {
    if (begin_ + total <= capacity_) {
        return true;
    }
    move_to_front();
    if (total <= capacity_) {
        return true;
    }
    const std::size_t wanted = page_rounded(std::max(total, 2 * capacity_));
    void* moved = grown(data_, capacity_, wanted);
    if (moved == MAP_FAILED) {
        return false;
    }
    data_ = static_cast<std::uint8_t*>(moved);
    capacity_ = wanted;
    return true;
}

void RequestBuffer::shrink_to_base() {
    if (end_ - begin_ > BASE) {
        return;
    }
    move_to_front();
    // Unmapping the tail cannot fail for lack of memory.
    if (::munmap(data_ + BASE, capacity_ - BASE) == 0) {
        capacity_ = BASE;
    }
}

void RequestBuffer::move_to_front() {
    if (begin_ == 0) {
        return;
    }
    std::memmove(data_, data_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
}

}  // namespace protocol
