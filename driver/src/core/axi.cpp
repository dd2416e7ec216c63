/*
 * Maps a fixed physical window of the AXI device into the process through the Platform layer, and
 * unmaps it when the Axi is destroyed. The descriptor is closed as soon as the mapping exists,
 * since a shared mapping outlives it. Block reads are checked against the window size and are
 * either copied out or handed back as a view into the mapping.
 */
#include "driver/core/axi.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/log.hpp"

namespace driver {

namespace {
constexpr const char* TARGET = "driver::core::axi";
}

Result<Axi> Axi::create(std::uint32_t base, std::uint32_t size) {
    Platform& os = platform();
    const int fd = os.open(AXI_DEVICE, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return std::unexpected(
            protocol::ErrorChain("Failed to open AXI device: " + protocol::os_error_text(error))
                .with_os_error(error));
    }
    if (size == 0) {
        // Every window has a fixed non-zero size; zero is a programming error.
        std::abort();
    }
    const Mapping mapping =
        os.mmap(size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(base));
    if (mapping.address == MAP_FAILED) {
        const int error = errno;
        os.close(fd);
        return std::unexpected(
            protocol::ErrorChain("Failed to mmap AXI: " + protocol::errno_name(error) + ": " +
                                 protocol::errno_description(error))
                .with_os_error(error));
    }
    os.close(fd);
    return Axi(static_cast<std::uint8_t*>(mapping.address), size, mapping.hook);
}

// The source's base becomes null, so only one of the two destructors unmaps; size and hook are
// copied.
Axi::Axi(Axi&& other) noexcept
    : base_(other.base_.exchange(nullptr)), size_(other.size_), hook_(other.hook_) {}

Axi::~Axi() {
    std::uint8_t* base = base_.load();
    if (base == nullptr) {
        return;
    }
    if (platform().munmap(base, size_) != 0) {
        LOG_ERROR(TARGET, "Failed to unmap AXI memory");
    }
}

protocol::ErrorChain Axi::invalid_offset(std::uint32_t offset) const {
    return protocol::ErrorChain(
        fmt::format("AXI invalid offset {} , total size: {}", offset, size_));
}

Result<void> Axi::check_block(std::uint32_t offset, std::uint32_t length) const {
    // The sum is done in 64 bits so it cannot wrap. Example: size 0x1000, offset 0x10, length
    // 0xFFFFFFF8 sums to 8 in 32 bits and would pass, but is rejected here. offset == size is
    // rejected even when length is 0.
    if (offset >= size_ || std::uint64_t{offset} + length > size_) {
        return std::unexpected(protocol::ErrorChain(fmt::format(
            "AXI invalid offset {} and size {} , total size: {}", offset, length, size_)));
    }
    return {};
}

Result<protocol::Bytes> Axi::read_u8_buffer(std::uint32_t offset, std::uint32_t length) const {
    auto range = view(offset, length);
    if (!range) {
        return std::unexpected(std::move(range.error()));
    }
    // Copies the bytes, so the result stays valid after the window is unmapped.
    return protocol::Bytes(range->begin(), range->end());
}

Result<std::span<const std::uint8_t>> Axi::view(std::uint32_t offset, std::uint32_t length) const {
    if (auto valid = check_block(offset, length); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    // A moved-from Axi holds a null base; this view would then point at null + offset.
    const std::uint8_t* base = base_.load(std::memory_order_seq_cst);
    return std::span<const std::uint8_t>(base + offset, length);
}

}  // namespace driver
