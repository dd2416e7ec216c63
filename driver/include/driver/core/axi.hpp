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
    Result<std::uint32_t> read_register(std::uint32_t offset) const {
        return access<std::uint32_t>(offset);
    }
    // The 16-bit form (half-word aligned).
    Result<std::uint16_t> read_register16(std::uint32_t offset) const {
        return access<std::uint16_t>(offset);
    }
    Result<void> write_register(std::uint32_t offset, std::uint32_t value) const {
        if (!valid_register(offset, 4)) [[unlikely]] {
            return std::unexpected(invalid_offset(offset));
        }
        if (hook_ != nullptr) [[unlikely]] {
            hook_->write32(offset, value);
            return {};
        }
        std::uint8_t* base = base_.load(std::memory_order_seq_cst);
        *reinterpret_cast<volatile std::uint32_t*>(base + offset) = value;
        return {};
    }
    // A copy of `length` bytes at `offset`, in one bulk copy.
    Result<protocol::Bytes> read_u8_buffer(std::uint32_t offset, std::uint32_t length) const;
    // The same range as a view of the mapping, valid while the window lives, with the same
    // bounds rule as read_u8_buffer.
    Result<std::span<const std::uint8_t>> view(std::uint32_t offset, std::uint32_t length) const;

    std::uint32_t size() const { return size_; }
    // Where the window is mapped, for telling whether a fault lies inside it.
    const volatile std::uint8_t* mapped() const { return base_.load(); }

  private:
    Axi(std::uint8_t* base, std::uint32_t size, RegisterHook* hook)
        : base_(base), size_(size), hook_(hook) {}

    // A register must lie inside the window. Registers are aligned words: an unaligned access
    // to device memory faults on the board's processor, so it is refused as well.
    bool valid_register(std::uint32_t offset, std::uint32_t width) const {
        return std::uint64_t{offset} + width <= size_ && offset % width == 0;
    }
    protocol::ErrorChain invalid_offset(std::uint32_t offset) const;
    Result<void> check_block(std::uint32_t offset, std::uint32_t length) const;

    // The register access itself: inline, so that on the board it compiles to the bounds
    // check, one barrier and one volatile load.
    template <typename Word>
    Result<Word> access(std::uint32_t offset) const {
        if (!valid_register(offset, sizeof(Word))) [[unlikely]] {
            return std::unexpected(invalid_offset(offset));
        }
        if (hook_ != nullptr) [[unlikely]] {
            if constexpr (sizeof(Word) == 4) {
                return hook_->read32(offset);
            } else {
                return hook_->read16(offset);
            }
        }
        std::uint8_t* base = base_.load(std::memory_order_seq_cst);
        return *reinterpret_cast<volatile Word*>(base + offset);
    }

    std::atomic<std::uint8_t*> base_;
    std::uint32_t size_;
    // Null on the board; the simulated board serves registers with side effects through it.
    RegisterHook* hook_;
};

}  // namespace driver
