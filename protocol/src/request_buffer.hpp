// The bytes a connection has received and not yet served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace protocol {

// Every connection owns BASE bytes. A frame that does not fit gets more room, which grows with
// the frame's bytes as they arrive (the payload budget accounts for them, not this buffer). The
// room is a mapping of its own: its pages become resident only as bytes arrive, and what lies
// beyond BASE goes back to the system as soon as it is released.
class RequestBuffer {
  public:
    static constexpr std::size_t BASE = 16 * 1024;

    // Throws: std::bad_alloc when the room cannot be mapped.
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

    // Makes room for `total` unread bytes, growing the mapping (at least doubling it).
    // Returns: false when it cannot grow.
    bool reserve(std::size_t total);

    // Gives room beyond BASE back once the unread bytes fit in BASE again.
    void shrink() {
        if (capacity_ != BASE) {
            shrink_to_base();
        }
    }

    std::size_t capacity() const { return capacity_; }

  private:
    void shrink_to_base();
    void move_to_front();

    std::uint8_t* data_;
    std::size_t capacity_ = BASE;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace protocol
