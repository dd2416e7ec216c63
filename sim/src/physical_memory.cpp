#include "sim/physical_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "sim/board_timing.hpp"
#include "sim/readout_pager.hpp"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's run-time annotation for memory whose concurrent use is intended.
extern "C" void AnnotateBenignRaceSized(const char* file, int line, const volatile void* memory,
                                        long size, const char* description);
#endif

namespace sim {

namespace {
constexpr std::uint32_t PAGE_SIZE = 4096;
}

std::optional<std::uint32_t> RegisterModel::read32(std::uint32_t) {
    return std::nullopt;
}

bool RegisterModel::write32(std::uint32_t, std::uint32_t) {
    return false;
}

// The hook of the windows that start at one physical address.
class PhysicalMemory::Window final : public driver::RegisterHook {
  public:
    Window(PhysicalMemory& memory, std::uint32_t base) : memory_(memory), base_(base) {}
    std::uint32_t read32(std::uint32_t offset) override { return memory_.read32(base_ + offset); }
    std::uint16_t read16(std::uint32_t offset) override {
        const std::uint32_t word = memory_.read32(base_ + (offset & ~3U));
        return static_cast<std::uint16_t>(word >> ((offset & 2U) * 8));
    }
    void write32(std::uint32_t offset, std::uint32_t value) override {
        memory_.write32(base_ + offset, value);
    }

  private:
    PhysicalMemory& memory_;
    std::uint32_t base_;
};

PhysicalMemory::PhysicalMemory() = default;

PhysicalMemory::~PhysicalMemory() {
    for (const MemoryArea& area : memories_) {
        ::munmap(area.bytes, area.size);
    }
}

void PhysicalMemory::add_register_area(std::uint32_t base, std::uint32_t size) {
    auto words = std::make_unique<std::atomic<std::uint32_t>[]>(size / 4);
    for (std::uint32_t i = 0; i < size / 4; ++i) {
        words[i].store(0, std::memory_order_relaxed);
    }
    registers_.push_back({base, size, std::move(words)});
}

void PhysicalMemory::attach(std::uint32_t first, std::uint32_t last, RegisterModel& model) {
    routes_.push_back({first, last, &model});
}

void PhysicalMemory::add_memory(std::uint32_t base, std::uint32_t size) {
    void* bytes = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (bytes == MAP_FAILED) {
        throw std::runtime_error("cannot reserve simulated sample memory");
    }
#if defined(__SANITIZE_THREAD__)
    // The memory of a device: the capture engine writes it while read-outs are being sent
    // from it, as the FPGA does, and a client that reads before the status says complete gets
    // whatever is there. Not a race of the service's own data.
    AnnotateBenignRaceSized(__FILE__, __LINE__, bytes, static_cast<long>(size),
                            "simulated sample memory");
#endif
    memories_.push_back(
        {base, size, static_cast<std::uint8_t*>(bytes), static_cast<std::uint8_t*>(bytes)});
}

PhysicalMemory::RegisterArea* PhysicalMemory::register_area(std::uint32_t address,
                                                            std::uint64_t length) {
    for (RegisterArea& area : registers_) {
        if (address >= area.base && address + length <= std::uint64_t{area.base} + area.size) {
            return &area;
        }
    }
    return nullptr;
}

const PhysicalMemory::RegisterArea* PhysicalMemory::register_area(std::uint32_t address) const {
    for (const RegisterArea& area : registers_) {
        if (address >= area.base && address - area.base < area.size) {
            return &area;
        }
    }
    return nullptr;
}

PhysicalMemory::MemoryArea* PhysicalMemory::memory_area(std::uint32_t address,
                                                        std::uint64_t length) {
    for (MemoryArea& area : memories_) {
        // The start must lie inside the area: an empty range at one area's end would
        // otherwise match the area before an adjacent one.
        if (address >= area.base && address - area.base < area.size &&
            address + length <= std::uint64_t{area.base} + area.size) {
            return &area;
        }
    }
    return nullptr;
}

RegisterModel* PhysicalMemory::route(std::uint32_t address) const {
    for (const Route& r : routes_) {
        if (address >= r.first && address <= r.last) {
            return r.model;
        }
    }
    return nullptr;
}

std::uint32_t PhysicalMemory::load(std::uint32_t address) const {
    const RegisterArea* area = register_area(address);
    if (area == nullptr) {
        return 0;
    }
    // Acquire and release, as the barrier around every register access on the board orders
    // it: whoever reads a status word that a model set after writing memory sees that memory.
    return area->words[(address - area->base) / 4].load(std::memory_order_acquire);
}

void PhysicalMemory::store(std::uint32_t address, std::uint32_t value) {
    const RegisterArea* area = std::as_const(*this).register_area(address);
    if (area != nullptr) {
        area->words[(address - area->base) / 4].store(value, std::memory_order_release);
    }
}

void PhysicalMemory::charge_access() const {
    timing_->charge_register_access();
}

void PhysicalMemory::notify_pager(std::span<const std::uint8_t> bytes) {
    pager_->changed(bytes);
}

bool PhysicalMemory::serve_readouts(ReadoutPager& pager) {
    for (MemoryArea& area : memories_) {
        std::uint8_t* view = pager.add({area.bytes, area.size});
        if (view == nullptr) {
            return false;
        }
        area.mapped = view;
    }
    pager_ = &pager;
    return true;
}

std::uint32_t PhysicalMemory::read32(std::uint32_t address) {
    if (timing_ != nullptr) [[unlikely]] {
        charge_access();
    }
    if (RegisterModel* model = route(address)) {
        if (auto value = model->read32(address)) {
            return *value;
        }
    }
    return load(address);
}

void PhysicalMemory::write32(std::uint32_t address, std::uint32_t value) {
    if (timing_ != nullptr) [[unlikely]] {
        charge_access();
    }
    if (RegisterModel* model = route(address)) {
        if (model->write32(address, value)) {
            return;
        }
    }
    store(address, value);
}

void PhysicalMemory::add_system_ram(std::uint32_t base, std::uint64_t size) {
    system_ram_.emplace_back(base, std::uint64_t{base} + size);
}

void PhysicalMemory::fault_empty_space() {
    empty_space_faults_ = true;
}

bool PhysicalMemory::touches_system_ram(std::uint32_t address, std::uint64_t length) const {
    const std::uint64_t end = std::uint64_t{address} + length;
    return std::any_of(system_ram_.begin(), system_ram_.end(),
                       [&](const auto& ram) { return address < ram.second && ram.first < end; });
}

bool PhysicalMemory::touches_an_area(std::uint32_t address, std::uint64_t length) const {
    const std::uint64_t end = std::uint64_t{address} + length;
    const auto touches = [&](const auto& area) {
        return address < std::uint64_t{area.base} + area.size && area.base < end;
    };
    return std::any_of(registers_.begin(), registers_.end(), touches) ||
           std::any_of(memories_.begin(), memories_.end(), touches);
}

std::span<std::uint8_t> PhysicalMemory::memory(std::uint32_t base) {
    MemoryArea* area = memory_area(base, 0);
    if (area == nullptr) {
        return {};
    }
    return {area->bytes + (base - area->base), area->size - (base - area->base)};
}

driver::Mapping PhysicalMemory::mmap(std::size_t length, int, int, off_t offset) {
    // The kernel refuses an offset that is not page aligned.
    if (offset % PAGE_SIZE != 0 || length == 0) {
        errno = EINVAL;
        return {MAP_FAILED, nullptr};
    }
    if (offset < 0 || static_cast<std::uint64_t>(offset) > UINT32_MAX) {
        errno = EPERM;
        return {MAP_FAILED, nullptr};
    }
    const auto base = static_cast<std::uint32_t>(offset);
    if (MemoryArea* area = memory_area(base, length)) {
        return {area->mapped + (base - area->base), nullptr};
    }
    if (register_area(base, length) == nullptr) {
        if (!empty_space_faults_ || touches_system_ram(base, length) ||
            touches_an_area(base, length)) {
            errno = EPERM;
            return {MAP_FAILED, nullptr};
        }
        // No device behind the range: an inaccessible reservation, so that an access raises
        // the fault it raises on the board.
        return {
            ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0),
            nullptr};
    }
    // Register windows are served through a hook; the mapping itself is an untouched
    // reservation that only gives the window an address of its own.
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (address == MAP_FAILED) {
        return {MAP_FAILED, nullptr};
    }
    std::lock_guard lock(windows_mutex_);
    auto& window = windows_[base];
    if (!window) {
        window = std::make_unique<Window>(*this, base);
    }
    return {address, window.get()};
}

int PhysicalMemory::munmap(void* address, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(address);
    for (const MemoryArea& area : memories_) {
        if ((bytes >= area.bytes && bytes < area.bytes + area.size) ||
            (bytes >= area.mapped && bytes < area.mapped + area.size)) {
            return 0;
        }
    }
    return ::munmap(address, length);
}

}  // namespace sim
