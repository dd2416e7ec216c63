// The cost of a register read through Axi next to a bare volatile load of the same word.
// Both read plain memory (a sample-memory window has no hook), so the difference is what the
// window adds: the bounds check, the atomic base load and the hook test.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "driver/core/axi.hpp"
#include "sim/physical_memory.hpp"
#include "sim/platform.hpp"

namespace {

constexpr std::uint32_t PLAIN_BASE = 0x10000000;
constexpr std::uint32_t REGISTER_BASE = 0x43C00000;
constexpr std::uint32_t WINDOW_SIZE = 0x10000;
constexpr std::uint32_t OFFSET = 0x40;

struct Board {
    Board() {
        memory.add_memory(PLAIN_BASE, WINDOW_SIZE);
        memory.add_register_area(REGISTER_BASE, WINDOW_SIZE);
        platform.add_device("/dev/mem", memory);
        driver::install_platform(platform);
    }
    ~Board() { driver::install_platform(driver::linux_platform()); }
    sim::PhysicalMemory memory;
    sim::SimPlatform platform;
};

// Reads one word through a window at the physical base given as the benchmark's argument.
void axi_read_register(benchmark::State& state) {
    Board board;
    auto axi = driver::Axi::create(static_cast<std::uint32_t>(state.range(0)), WINDOW_SIZE);
    if (!axi) {
        state.SkipWithError(axi.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto value = axi->read_register(OFFSET);
        benchmark::DoNotOptimize(value);
    }
}
// Plain memory (no hook, as on the board), and for scale a simulated register served through
// the device-model hook.
BENCHMARK(axi_read_register)->ArgName("base")->Arg(PLAIN_BASE)->Arg(REGISTER_BASE);

void raw_volatile_load(benchmark::State& state) {
    Board board;
    const volatile auto* word = reinterpret_cast<const volatile std::uint32_t*>(
        board.memory.memory(PLAIN_BASE).data() + OFFSET);
    for (auto _ : state) {
        std::uint32_t value = *word;
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(raw_volatile_load);

}  // namespace

BENCHMARK_MAIN();
