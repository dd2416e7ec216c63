// A register window: one range of the physical address space mapped through "/dev/mem".
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "driver/core/platform.hpp"
#include "protocol/error_chain.hpp"
#include "protocol/frame.hpp"

namespace driver {

using protocol::Result;

inline constexpr const char* AXI_DEVICE = "/dev/mem";

class Axi {
public:
    // Maps `size` bytes (non-zero) at physical address `base`; the device file is closed again
    // at once. Returns: "Failed to open AXI device: ..." or "Failed to mmap AXI: ...".
    static Result<Axi> create(std::uint32_t base, std::uint32_t size);

    Axi(Axi&& other) noexcept;
    Axi& operator=(Axi&&) = delete;
    Axi(const Axi&) = delete;
    Axi& operator=(const Axi&) = delete;
    // Unmaps the window; a failure is only logged.
    ~Axi();

    // One full barrier, then one volatile 32-bit load. Returns: "AXI invalid offset ..." when
    // the register does not lie inside the window or is not 4-byte aligned.
    Result<std::uint32_t> read_register(std::uint32_t offset) const;
    // The 16-bit form (half-word aligned).
    Result<std::uint16_t> read_register16(std::uint32_t offset) const;
    Result<void> write_register(std::uint32_t offset, std::uint32_t value) const;
    // A copy of `length` bytes at `offset`, in one bulk copy.
    Result<protocol::Bytes> read_u8_buffer(std::uint32_t offset, std::uint32_t length) const;
    // The same range as a view of the mapping, valid while the window lives, with the same
    // bounds rule as read_u8_buffer.
    Result<std::span<const std::uint8_t>> view(std::uint32_t offset, std::uint32_t length) const;

    std::uint32_t size() const { return size_; }

private:
    Axi(std::uint8_t* base, std::uint32_t size, RegisterHook* hook)
        : base_(base), size_(size), hook_(hook) {}
    Result<void> check_register(std::uint32_t offset, std::uint32_t width) const;
    Result<void> check_block(std::uint32_t offset, std::uint32_t length) const;

    std::atomic<std::uint8_t*> base_;
    std::uint32_t size_;
    // Null on the board; the simulated board serves registers with side effects through it.
    RegisterHook* hook_;
};

}  // namespace driver
