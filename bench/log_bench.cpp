// Cost of a log call on the calling thread: one below the installed level (must cost about one
// relaxed atomic load) and one that passes (formatted here, written by the writer thread).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "log/log.hpp"

namespace {

std::atomic<std::uint8_t> bare_level{static_cast<std::uint8_t>(logging::Level::Info)};

void relaxed_atomic_load(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(static_cast<std::uint8_t>(logging::Level::Debug) >=
                                 bare_level.load(std::memory_order_relaxed));
    }
}
BENCHMARK(relaxed_atomic_load);

void log_below_level(benchmark::State& state) {
    std::uint64_t value = 0;
    for (auto _ : state) {
        LOG_DEBUG("driver::module::osc", "Read register {:#010x}: {}", 0x43C10004, ++value);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(log_below_level);
BENCHMARK(log_below_level)->Threads(2);

// The queue drops what the writer cannot keep up with; the counter shows how many of the
// measured calls ended as a dropped line rather than an enqueued one (all threads together).
void log_passing(benchmark::State& state) {
    const std::uint64_t dropped_before = logging::installed()->dropped();
    std::uint64_t value = 0;
    for (auto _ : state) {
        LOG_INFO("protocol", "New connection from 192.168.1.20:{}", ++value);
    }
    if (state.thread_index() == 0) {
        state.counters["dropped"] = benchmark::Counter(
            static_cast<double>(logging::installed()->dropped() - dropped_before));
    }
}
BENCHMARK(log_passing);
BENCHMARK(log_passing)->Threads(2);

void format_line_only(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            logging::format_line(logging::Level::Info, "protocol", "Connection closed", false));
    }
}
BENCHMARK(format_line_only);

}  // namespace

int main(int argc, char** argv) {
    std::FILE* sink = std::fopen("/dev/null", "w");
    logging::install(
        std::make_unique<logging::Logger>(logging::LoggerOptions{.out = sink, .color = false}));
    logging::WriterGuard guard;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
