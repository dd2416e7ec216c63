// The bytes a connection has received and not yet served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace protocol {

// Every connection owns BASE bytes. A frame that does not fit gets room for the whole frame,
// reserved at once from one process-wide budget of BUDGET bytes, so whatever clients send or
// announce, the request bytes held by the whole process stay bounded. Reserving whole frames
// means that frames which are partly received never hold budget that none of them can complete
// with. The room is a mapping of its own: its pages become resident only as bytes arrive, so
// the memory follows what was received, never what a header announced, and it goes back to the
// system as soon as it is released.
class RequestBuffer {
  public:
    static constexpr std::size_t BASE = 16 * 1024;
    static constexpr std::size_t BUDGET = 32 * 1024 * 1024;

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

    // Makes room for `total` unread bytes. Returns: false when the process-wide budget has no
    // room for them now (or they fit already).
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
