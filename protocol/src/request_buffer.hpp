// The bytes a connection has received and not yet served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace protocol {

// Every connection owns BASE bytes. Room beyond that is taken from one process-wide budget of
// BUDGET bytes, so whatever clients send or announce, the request bytes held by the whole
// process stay bounded. Room grows only when the bytes that arrived fill it, so it follows what
// was received, never what a header announced. Room beyond BASE is a mapping of its own, which
// goes back to the system as soon as it is released.
class RequestBuffer {
  public:
    static constexpr std::size_t BASE = 16 * 1024;
    static constexpr std::size_t BUDGET = 32 * 1024 * 1024;

    RequestBuffer();
    ~RequestBuffer();
    RequestBuffer(const RequestBuffer&) = delete;
    RequestBuffer& operator=(const RequestBuffer&) = delete;

    // The bytes received and not yet consumed.
    std::span<const std::uint8_t> unread() const { return {data_ + begin_, end_ - begin_}; }
    void consume(std::size_t count);

    // Room for the next read, after the unread bytes; empty when the buffer is full.
    std::span<std::uint8_t> room();
    void commit(std::size_t count);

    // Grows the room so that `total` unread bytes fit, doubling at most (only call when room()
    // is empty). Returns: false when the process-wide budget has no room now.
    bool grow(std::size_t total);

    // Gives room beyond BASE back once the unread bytes fit in BASE again.
    void shrink();

    std::size_t capacity() const { return capacity_; }

    // Bytes of the budget in use, across the process.
    static std::size_t budget_in_use();

  private:
    void move_to(std::uint8_t* target, std::size_t capacity);

    std::uint8_t* data_;
    std::size_t capacity_ = BASE;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace protocol
