// The register window over the simulated physical memory: bounds, mapping failures, block
// reads, release of mappings and descriptors, and physical aliasing.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "driver/core/axi.hpp"
#include "sim_board.hpp"
#include "support/log_capture.hpp"

namespace instr_test {
namespace {

using test_support::LogCapture;
using test_support::LogLine;

using driver::Axi;

constexpr std::uint32_t HW_BASE = 0x43C10000;
constexpr std::uint32_t HW_SIZE = 0x10000;
constexpr std::uint32_t CH1_BASE = 0x20000000;

class AxiWindow : public ::testing::Test {
  protected:
    SimBoard board{Wiring::Recorded};
};

struct RegisterBoundsCase {
    std::uint32_t offset;
    bool valid;
};

TEST_F(AxiWindow, RegisterAccessMustLieInsideTheWindow) {
    auto axi = Axi::create(HW_BASE, HW_SIZE);
    ASSERT_TRUE(axi) << axi.error().message();
    // A 4-byte register fits when offset + 4 <= 65536. 0xFFFC ends exactly at 0x10000, and 0xFFFD
    // runs one byte past. 0xFFFFFFFC + 4 would wrap to 0 in 32 bits, yet it must still be refused.
    const RegisterBoundsCase cases[] = {
        {0x0000, true},  {0xFFFC, true},   {0xFFFD, false},     {0xFFFE, false},
        {0xFFFF, false}, {0x10000, false}, {0xFFFFFFFC, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        // Clearing the log for each case makes the emptiness check below hold for this offset
        // alone.
        board.log.accesses.clear();
        auto written = axi->write_register(c.offset, 0xA5A5A5A5);
        auto read = axi->read_register(c.offset);
        ASSERT_EQ(written.has_value(), c.valid);
        ASSERT_EQ(read.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(*read, 0xA5A5A5A5U);
            continue;
        }
        const std::string expected =
            "AXI invalid offset " + std::to_string(c.offset) + " , total size: 65536";
        EXPECT_EQ(written.error().message(), expected);
        EXPECT_EQ(read.error().message(), expected);
        EXPECT_EQ(written.error().messages().size(), 1U);
        EXPECT_TRUE(board.log.accesses.empty()) << "a refused access reached the registers";
    }
}

TEST_F(AxiWindow, RefusesUnalignedRegisterOffsets) {
    auto axi = Axi::create(HW_BASE, HW_SIZE);
    ASSERT_TRUE(axi);
    // Each of these offsets lies inside the window but is not a multiple of 4; neither the read
    // nor the write may reach the registers.
    for (std::uint32_t offset : {1U, 2U, 3U, 0x41U, 0xFFFAU}) {
        SCOPED_TRACE(offset);
        auto read = axi->read_register(offset);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(),
                  "AXI invalid offset " + std::to_string(offset) + " , total size: 65536");
        EXPECT_FALSE(axi->write_register(offset, 1));
    }
    EXPECT_TRUE(board.log.accesses.empty());
}

TEST_F(AxiWindow, HalfWordReadsNeedHalfWordAlignmentAndRoom) {
    auto axi = Axi::create(HW_BASE, HW_SIZE);
    ASSERT_TRUE(axi);
    board.memory->store(HW_BASE + 0x40, 0xBEEF1234);
    board.memory->store(HW_BASE + 0xFFFC, 0x5678ABCD);
    // The lower address holds the low half of the stored word, so 0xBEEF1234 reads as 0x1234 at
    // 0x40 and as 0xBEEF at 0x42. 0xFFFE still fits because 0xFFFE + 2 = 0x10000. 0x41 is odd, and
    // 0xFFFF and 0x10000 run past the end.
    EXPECT_EQ(axi->read_register16(0x40), 0x1234);
    EXPECT_EQ(axi->read_register16(0x42), 0xBEEF);
    EXPECT_EQ(axi->read_register16(0xFFFE), 0x5678);
    for (std::uint32_t offset : {0x41U, 0xFFFFU, 0x10000U}) {
        auto read = axi->read_register16(offset);
        ASSERT_FALSE(read) << offset;
        EXPECT_EQ(read.error().message(),
                  "AXI invalid offset " + std::to_string(offset) + " , total size: 65536");
    }
}

TEST_F(AxiWindow, MapsOnlyPageAlignedBases) {
    auto unaligned = Axi::create(HW_BASE + 0x800, 0x1000);
    ASSERT_FALSE(unaligned);
    // The mmap error appears as its errno name and system text. The device descriptor opened for
    // the mapping is closed on this failure too.
    EXPECT_EQ(unaligned.error().message(), "Failed to mmap AXI: EINVAL: Invalid argument");
    EXPECT_EQ(board.platform.open_descriptors(), 0U) << "the device file stays open";

    auto rounded = Axi::create(HW_BASE, 0x1000);
    EXPECT_TRUE(rounded);
}

TEST_F(AxiWindow, RefusesSystemRamAndRangesPartlyOutsideAnArea) {
    // The simulated board refuses these bases with EPERM when mapping. After all four failures, no
    // descriptor or mapping remains.
    for (std::uint32_t base : {0x00000000U, 0x30000000U, 0x3FFFF000U}) {
        auto axi = Axi::create(base, 0x1000);
        ASSERT_FALSE(axi) << base;
        EXPECT_EQ(axi.error().message(), "Failed to mmap AXI: EPERM: Operation not permitted");
    }
    // Starts inside the register area but runs past its end.
    EXPECT_FALSE(Axi::create(0x43C30000, 0x20000));
    EXPECT_EQ(board.platform.open_descriptors(), 0U);
    EXPECT_EQ(board.platform.live_mappings(), 0U);
}

TEST_F(AxiWindow, ReportsAnOpenFailureWithTheSystemText) {
    // Each fail_open replaces the previous one for /dev/mem, and the message carries the system's
    // text for the errno together with its number.
    board.platform.fail_open("/dev/mem", EACCES);
    auto axi = Axi::create(HW_BASE, HW_SIZE);
    ASSERT_FALSE(axi);
    EXPECT_EQ(axi.error().message(), "Failed to open AXI device: Permission denied (os error 13)");

    board.platform.fail_open("/dev/mem", ENOENT);
    EXPECT_EQ(Axi::create(HW_BASE, HW_SIZE).error().message(),
              "Failed to open AXI device: No such file or directory (os error 2)");
}

TEST_F(AxiWindow, ReleasesItsMappingAndClosesTheDeviceAtOnce) {
    {
        auto axi = Axi::create(HW_BASE, HW_SIZE);
        ASSERT_TRUE(axi);
        // The device is closed as soon as the mapping exists, so a live window holds a mapping but
        // no descriptor.
        EXPECT_EQ(board.platform.open_descriptors(), 0U);
        EXPECT_EQ(board.platform.live_mappings(), 1U);
        // Moving hands over the single mapping: the count stays at one while both objects exist
        // and drops to zero when the scope ends.
        Axi moved(std::move(*axi));
        EXPECT_EQ(board.platform.live_mappings(), 1U);
        EXPECT_EQ(moved.size(), HW_SIZE);
    }
    EXPECT_EQ(board.platform.live_mappings(), 0U);
    {
        // A 256 MiB window also counts as a single mapping.
        auto samples = Axi::create(CH1_BASE, 0x10000000);
        ASSERT_TRUE(samples);
        EXPECT_EQ(board.platform.live_mappings(), 1U);
    }
    EXPECT_EQ(board.platform.live_mappings(), 0U);
}

struct BlockCase {
    std::uint32_t offset;
    std::uint32_t length;
    bool valid;
};

TEST_F(AxiWindow, BlockReadsCopyTheMemoryInsideTheWindow) {
    constexpr std::uint32_t size = 0x10000;
    auto axi = Axi::create(CH1_BASE, size);
    ASSERT_TRUE(axi);
    const std::span<std::uint8_t> memory = board.memory->memory(CH1_BASE);
    for (std::uint32_t i = 0; i < size; ++i) {
        // Each byte gets i * 7 + 3 cut to 8 bits, so copies taken from different offsets can be
        // told apart. For example, byte 1 is 10, and byte 37 is 262 - 256 = 6.
        memory[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    // A block is accepted only when its offset lies inside the window and offset + length <= 65536
    // with no 32-bit wrap. So a zero length passes at 0x100 but not at 65536, and 0xFFFFFFFF + 1,
    // which wraps to 0, is refused.
    const BlockCase cases[] = {
        {0, 0, true},
        {0x100, 0, true},
        {0xFFFF, 1, true},
        {0, size, true},
        {0x8000, 0x8000, true},
        {size, 0, false},
        {size - 1, 2, false},
        {0, size + 1, false},
        {0x10, 0xFFFFFFF8, false},  // 0x10 + 0xFFFFFFF8 wraps to 8 in 32 bits
        {0xFFFFFFFF, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        auto bytes = axi->read_u8_buffer(c.offset, c.length);
        ASSERT_EQ(bytes.has_value(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(bytes.error().message(), "AXI invalid offset " + std::to_string(c.offset) +
                                                   " and size " + std::to_string(c.length) +
                                                   " , total size: 65536");
            // view applies the same bounds as read_u8_buffer and refuses the same cases.
            EXPECT_FALSE(axi->view(c.offset, c.length));
            continue;
        }
        ASSERT_EQ(bytes->size(), c.length);
        EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), memory.begin() + c.offset));
        auto view = axi->view(c.offset, c.length);
        ASSERT_TRUE(view);
        EXPECT_EQ(view->size(), c.length);
        // view points into the window's memory, while read_u8_buffer returns a copy.
        EXPECT_EQ(view->data(), memory.data() + c.offset) << "a view is not a copy";
    }
}

TEST_F(AxiWindow, TwoWindowsReachTheSameRegister) {
    // The TGT supply level of the Hw block and the oscilloscope gain are one register.
    auto hw = Axi::create(HW_BASE, HW_SIZE);
    // Both windows map the same physical base, so each sees the other's writes, and board memory
    // holds the last value written.
    auto gain = Axi::create(HW_BASE, 0x1000);
    ASSERT_TRUE(hw && gain);
    ASSERT_TRUE(hw->write_register(0x04, 0x04D5ABCD));
    EXPECT_EQ(gain->read_register(0x04), 0x04D5ABCDU);
    ASSERT_TRUE(gain->write_register(0x04, 0x0200FF00));
    EXPECT_EQ(hw->read_register(0x04), 0x0200FF00U);
    EXPECT_EQ(board.memory->load(HW_BASE + 0x04), 0x0200FF00U);
}

TEST_F(AxiWindow, PlainMemoryWindowsNeedNoHook) {
    // A sample memory maps as plain memory, as the board's registers do: the window's
    // accesses are direct loads and stores.
    auto axi = Axi::create(CH1_BASE, 0x1000);
    ASSERT_TRUE(axi);
    const std::span<std::uint8_t> memory = board.memory->memory(CH1_BASE);
    const std::uint32_t word = 0x11223344;
    // memcpy in native byte order avoids an unaligned or type-punned access to the byte buffer
    // when placing and checking the word.
    std::memcpy(memory.data() + 8, &word, sizeof word);
    EXPECT_EQ(axi->read_register(8), word);
    ASSERT_TRUE(axi->write_register(12, 0xCAFEF00D));
    std::uint32_t stored = 0;
    std::memcpy(&stored, memory.data() + 12, sizeof stored);
    EXPECT_EQ(stored, 0xCAFEF00DU);
}

// A platform whose unmap always fails, to see what a window does with that failure.
class FailingUnmap final : public driver::Platform {
  public:
    // open hands back a made-up descriptor 3, and mmap returns the object's own 64-byte buffer, so
    // the window's accesses land in page_ and nothing real is mapped.
    int open(const char*, int) override { return 3; }
    int close(int) override { return 0; }
    int ioctl(int, unsigned long, void*) override { return -1; }
    driver::Mapping mmap(std::size_t, int, int, int, off_t) override { return {page_, nullptr}; }
    int munmap(void*, std::size_t) override {
        ++unmaps;
        // errno is set so that the window's failure path sees a system error, as a real munmap
        // failure would give.
        errno = EINVAL;
        return -1;
    }
    int unmaps = 0;

  private:
    alignas(4) std::uint8_t page_[64]{};
};

TEST(AxiRelease, UnmapFailureIsLoggedNotReturned) {
    LogCapture* logs = LogCapture::instance();
    if (logs == nullptr) {
        GTEST_SKIP() << "another logger owns the process log";
    }
    FailingUnmap failing;
    driver::install_platform(failing);
    // Taking the lines first drops anything logged earlier, so the check below sees only this
    // test's lines.
    logs->take("driver::core::axi");
    {
        // The base 0x1000 and size 64 reach only FailingUnmap, which ignores them; the write to
        // offset 0 fits inside its 64 bytes.
        auto axi = Axi::create(0x1000, 64);
        ASSERT_TRUE(axi);
        EXPECT_TRUE(axi->write_register(0, 7));
    }
    // The process platform is put back before the checks, so later tests use the Linux platform
    // again.
    driver::install_platform(driver::linux_platform());
    EXPECT_EQ(failing.unmaps, 1);
    // The window's destructor called munmap exactly once and turned its failure into a single
    // ERROR line under the axi target; no error reached the test.
    EXPECT_EQ(logs->take("driver::core::axi"),
              (std::vector<LogLine>{{"ERROR", "driver::core::axi", "Failed to unmap AXI memory"}}));
}

}  // namespace
}  // namespace instr_test
