// The simulated physical address space behind "/dev/mem": register areas whose registers are
// plain 32-bit storage unless a device model serves them, and sample memories reserved lazily.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sim/platform.hpp"

namespace sim {

class BoardTiming;
class ReadoutPager;

// Behaviour of the registers of one device block. Addresses are physical.
class RegisterModel {
  public:
    virtual ~RegisterModel() = default;
    // Returns: the value, or nullopt to read plain storage.
    virtual std::optional<std::uint32_t> read32(std::uint32_t address);
    // Returns: true when the model took the write, false to store it plainly.
    virtual bool write32(std::uint32_t address, std::uint32_t value);
};

class PhysicalMemory final : public DeviceFile {
  public:
    PhysicalMemory();
    ~PhysicalMemory() override;

    // A register area [base, base + size); every word reads 0 until written.
    void add_register_area(std::uint32_t base, std::uint32_t size);
    // Routes the words of [first, last] (inside a register area) to `model`.
    void attach(std::uint32_t first, std::uint32_t last, RegisterModel& model);
    // A memory area, reserved lazily: untouched pages cost nothing.
    void add_memory(std::uint32_t base, std::uint32_t size);
    // The processor's own memory: mapping a range that touches it is refused (EPERM), as a
    // kernel with strict /dev/mem access refuses system RAM.
    void add_system_ram(std::uint32_t base, std::uint64_t size);
    // From now on a range that touches no area and no system RAM maps, as the kernel maps
    // it, to pages where every load or store faults: no device answers there. Until then such
    // a range is refused (EPERM).
    void fault_empty_space();

    // Plain storage of a register, for models and tests (bypasses the models).
    std::uint32_t load(std::uint32_t address) const;
    void store(std::uint32_t address, std::uint32_t value);
    // A register access as the service makes it (through the models).
    std::uint32_t read32(std::uint32_t address);
    void write32(std::uint32_t address, std::uint32_t value);
    // The bytes of a memory area, for models that fill it and tests that read it.
    std::span<std::uint8_t> memory(std::uint32_t base);
    // A model wrote `bytes` of a memory area.
    void written(std::span<const std::uint8_t> bytes) {
        if (pager_ != nullptr) [[unlikely]] {
            notify_pager(bytes);
        }
    }

    // Register accesses through a window cost the board's time from now on.
    void charge(const BoardTiming& timing) { timing_ = &timing; }
    // Windows onto the memory areas mapped from now on are `pager`'s views, read at the board's
    // read-out rate. Returns: false (errno set) when a view cannot be made.
    bool serve_readouts(ReadoutPager& pager);

    driver::Mapping mmap(std::size_t length, int prot, int flags, off_t offset) override;
    int munmap(void* address, std::size_t length) override;

  private:
    struct RegisterArea {
        std::uint32_t base;
        std::uint32_t size;
        std::unique_ptr<std::atomic<std::uint32_t>[]> words;
    };
    struct MemoryArea {
        std::uint32_t base;
        std::uint32_t size;
        std::uint8_t* bytes;
        // What a window maps: the bytes themselves, or a pager's view of them.
        std::uint8_t* mapped;
    };
    struct Route {
        std::uint32_t first;
        std::uint32_t last;
        RegisterModel* model;
    };
    class Window;

    RegisterArea* register_area(std::uint32_t address, std::uint64_t length);
    const RegisterArea* register_area(std::uint32_t address) const;
    MemoryArea* memory_area(std::uint32_t address, std::uint64_t length);
    RegisterModel* route(std::uint32_t address) const;

    void notify_pager(std::span<const std::uint8_t> bytes);
    void charge_access() const;
    bool touches_system_ram(std::uint32_t address, std::uint64_t length) const;
    bool touches_an_area(std::uint32_t address, std::uint64_t length) const;

    std::vector<RegisterArea> registers_;
    std::vector<MemoryArea> memories_;
    // [first, end) ranges of system RAM.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> system_ram_;
    bool empty_space_faults_ = false;
    std::vector<Route> routes_;
    const BoardTiming* timing_ = nullptr;
    ReadoutPager* pager_ = nullptr;
    std::mutex windows_mutex_;
    // One hook per mapped window start; windows are few and their starts page aligned.
    std::map<std::uint32_t, std::unique_ptr<Window>> windows_;
};

}  // namespace sim
