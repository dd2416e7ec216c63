#include "request_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace protocol {

namespace {

std::atomic<std::size_t> g_budget_in_use{0};

bool take_budget(std::size_t bytes) {
    std::size_t used = g_budget_in_use.load(std::memory_order_relaxed);
    do {
        if (bytes > RequestBuffer::BUDGET - used) {
            return false;
        }
    } while (!g_budget_in_use.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

void give_budget(std::size_t bytes) {
    g_budget_in_use.fetch_sub(bytes, std::memory_order_relaxed);
}

std::uint8_t* map_room(std::size_t bytes) {
    void* mapped =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(mapped);
}

void release(std::uint8_t* data, std::size_t capacity) {
    ::munmap(data, capacity);
    if (capacity > RequestBuffer::BASE) {
        give_budget(capacity - RequestBuffer::BASE);
    }
}

}  // namespace

RequestBuffer::RequestBuffer() : data_(map_room(BASE)) {
    if (data_ == nullptr) {
        throw std::bad_alloc();
    }
}

RequestBuffer::~RequestBuffer() {
    release(data_, capacity_);
}

std::size_t RequestBuffer::budget_in_use() {
    return g_budget_in_use.load(std::memory_order_relaxed);
}

void RequestBuffer::consume(std::size_t count) {
    begin_ += count;
    if (begin_ == end_) {
        begin_ = end_ = 0;
    }
}

std::span<std::uint8_t> RequestBuffer::room() {
    if (end_ == capacity_ && begin_ > 0) {
        std::memmove(data_, data_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return {data_ + end_, capacity_ - end_};
}

void RequestBuffer::commit(std::size_t count) {
    end_ += count;
}

bool RequestBuffer::grow(std::size_t total) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t wanted = (total + page - 1) / page * page;
    if (wanted <= capacity_ || !take_budget(wanted - BASE)) {
        return false;
    }
    std::uint8_t* target = map_room(wanted);
    if (target == nullptr) {
        give_budget(wanted - BASE);
        return false;
    }
    move_to(target, wanted);
    return true;
}

void RequestBuffer::shrink() {
    if (capacity_ == BASE || end_ - begin_ > BASE) {
        return;
    }
    std::uint8_t* target = map_room(BASE);
    if (target != nullptr) {
        move_to(target, BASE);
    }
}

void RequestBuffer::move_to(std::uint8_t* target, std::size_t capacity) {
    std::memcpy(target, data_ + begin_, end_ - begin_);
    release(data_, capacity_);
    data_ = target;
    capacity_ = capacity;
    end_ -= begin_;
    begin_ = 0;
}

}  // namespace protocol
