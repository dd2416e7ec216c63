// A simulated board installed as the process's platform for the length of one test.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "driver/core/platform.hpp"
#include "sim/board_memory.hpp"
#include "sim/instruments.hpp"
#include "sim/physical_memory.hpp"
#include "sim/platform.hpp"

namespace instr_test {

// One register access as a device model sees it.
struct Access {
    enum class Kind { Read, Write };
    Kind kind;
    std::uint32_t address;
    std::uint32_t value;  // the value written; for a read, the value that was stored

    bool operator==(const Access&) const = default;
};

inline Access read_of(std::uint32_t address, std::uint32_t value) {
    return {Access::Kind::Read, address, value};
}
inline Access write_of(std::uint32_t address, std::uint32_t value) {
    return {Access::Kind::Write, address, value};
}

// Records every access of the range it is attached to and leaves the registers plain storage.
class AccessLog final : public sim::RegisterModel {
  public:
    explicit AccessLog(sim::PhysicalMemory& memory) : memory_(memory) {}
    std::optional<std::uint32_t> read32(std::uint32_t address) override {
        accesses.push_back(read_of(address, memory_.load(address)));
        return std::nullopt;
    }
    bool write32(std::uint32_t address, std::uint32_t value) override {
        accesses.push_back(write_of(address, value));
        return false;
    }
    std::vector<Access> accesses;

  private:
    sim::PhysicalMemory& memory_;
};

// Recorded: every register of the map is plain storage behind an AccessLog (so the order of
// accesses can be checked). Instruments: the device models of the board are attached.
enum class Wiring { Recorded, Instruments };

class SimBoard {
  public:
    explicit SimBoard(Wiring wiring, std::unique_ptr<sim::PhysicalMemory> custom = nullptr)
        : memory(custom ? std::move(custom) : sim::make_board_memory()), log(*memory) {
        if (wiring == Wiring::Recorded) {
            memory->attach(sim::BOARD_REGISTER_BASE,
                           sim::BOARD_REGISTER_BASE + sim::BOARD_REGISTER_SIZE - 1, log);
        } else {
            instruments.emplace(*memory);
        }
        platform.add_device("/dev/mem", *memory);
        driver::install_platform(platform);
    }
    ~SimBoard() { driver::install_platform(driver::linux_platform()); }
    SimBoard(const SimBoard&) = delete;
    SimBoard& operator=(const SimBoard&) = delete;

    sim::SimPlatform platform;
    std::unique_ptr<sim::PhysicalMemory> memory;
    AccessLog log;
    std::optional<sim::Instruments> instruments;
};

}  // namespace instr_test
