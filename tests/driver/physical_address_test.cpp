// Physical addresses reach the physical-memory device as file offsets. On the board's 32-bit
// processor an address at or above 2 GiB survives only in a 64-bit off_t: in a 32-bit one it
// turns negative and the kernel refuses the mapping.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver/core/axi.hpp"

namespace instr_test {
namespace {

// Records the offsets that windows map and hands every window the same small page.
class OffsetRecorder final : public driver::Platform {
  public:
    int open(const char*, int) override { return 3; }
    int close(int) override { return 0; }
    int ioctl(int, unsigned long, void*) override { return -1; }
    driver::Mapping mmap(std::size_t, int, int, int, off_t offset) override {
        offsets.push_back(static_cast<std::int64_t>(offset));
        return {page_, nullptr};
    }
    int munmap(void*, std::size_t) override { return 0; }

    std::vector<std::int64_t> offsets;

  private:
    alignas(4) std::uint8_t page_[64]{};
};

class InstalledPlatform {
  public:
    explicit InstalledPlatform(driver::Platform& platform) { driver::install_platform(platform); }
    ~InstalledPlatform() { driver::install_platform(driver::linux_platform()); }
    InstalledPlatform(const InstalledPlatform&) = delete;
    InstalledPlatform& operator=(const InstalledPlatform&) = delete;
};

TEST(AxiPhysicalAddress, EveryBaseIsMappedAtThatVeryOffset) {
    const std::vector<std::uint32_t> bases = {0x00001000, 0x43C10000, 0x7FFFF000,
                                              0x80000000, 0xFFFF0000, 0xFFFFF000};
    OffsetRecorder recorder;
    {
        const InstalledPlatform installed(recorder);
        for (const std::uint32_t base : bases) {
            EXPECT_TRUE(driver::Axi::create(base, 64)) << base;
        }
    }
    EXPECT_EQ(recorder.offsets, std::vector<std::int64_t>(bases.begin(), bases.end()));
}

}  // namespace
}  // namespace instr_test
