// What the simulated board spends on one capture of 4096 samples per channel, next to the time
// the capture itself takes at 48 MS/s (4096 / 48 MHz = 85.3 us): the simulation must stay
// cheaper than the board it imitates. The engine runs with capture timing off, so that the
// whole capture is written within the force's register write and timed here:
//  - exact: the generator's sine and triangle, no noise (the baseline);
//  - noise: the same with Gaussian noise on both channels;
//  - target: channel 0 carrying the target's draw with the first-round leakage of a
//    computation inside the capture (64 computations remembered), plus noise on both.
// The "cpu/capture time" counter is the processor time per capture divided by 85.3 us.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "sim/board_memory.hpp"
#include "sim/instruments.hpp"

namespace {

constexpr std::uint32_t SAMPLES = 4096;
constexpr double SAMPLE_CLOCK_HZ = 48e6;
constexpr std::uint32_t NOISE = 2000;

struct Board {
    enum class Signal { Exact, Noise, Target };

    explicit Board(Signal signal) : memory(sim::make_board_memory()), instruments(*memory) {
        sim::CaptureEngine& engine = instruments.capture();
        engine.set_timed(false);
        engine.set_noise(signal == Signal::Exact ? 0 : NOISE);
        program(sim::ClockSynthesizer::SAMPLE_CLOCK_BASE, 0x3005, 10);  // 48 MHz
        memory->write32(sim::CaptureEngine::BASE + sim::CaptureEngine::SAMPLE_LEN_OFFSET, SAMPLES);
        memory->write32(sim::CaptureEngine::GAIN_ADDRESS, 0x02006464);  // both gains 100
        if (signal == Signal::Target) {
            attach_target();
        }
    }

    void program(std::uint32_t synthesizer, std::uint32_t md, std::uint32_t d0) {
        memory->write32(synthesizer + sim::ClockSynthesizer::MD_OFFSET, md);
        memory->write32(synthesizer + sim::ClockSynthesizer::D0_OFFSET, d0);
        memory->write32(synthesizer + sim::ClockSynthesizer::LOAD_OFFSET, 3);
    }

    // A powered target at 24 MHz that has computed 64 blocks, the last one starting as the
    // captures do.
    void attach_target() {
        memory->write32(sim::TgtBlock::BASE + 0x00, 1);
        memory->write32(sim::TgtBlock::BASE + 0x04, 0x04D56464);  // 3.3 V, gains kept
        memory->write32(sim::TgtBlock::BASE + 0x08, 1);
        program(sim::ClockSynthesizer::TGT_CLOCK_BASE, 0x3005, 20);
        sim::TargetDevice& target = instruments.target();
        target.attach(true);
        const sim::LineTiming line{.character = std::chrono::nanoseconds(100), .data_bits = 8};
        const auto now = std::chrono::steady_clock::now();
        for (int block = 63; block >= 0; --block) {
            std::vector<sim::LineByte> bytes;
            for (std::uint8_t i = 0; i < 16; ++i) {
                bytes.push_back({now - std::chrono::milliseconds(block) +
                                     std::chrono::nanoseconds(100 * (i + 1)),
                                 static_cast<std::uint8_t>(block * 16 + i)});
            }
            std::uint64_t epoch = 0;
            target.receive(bytes, line, epoch);
        }
    }

    void capture() {
        memory->write32(sim::CaptureEngine::BASE + sim::CaptureEngine::FORCE_OFFSET, 0xFFFFFFFF);
    }

    std::unique_ptr<sim::PhysicalMemory> memory;
    sim::Instruments instruments;
};

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void run(benchmark::State& state, Board::Signal signal) {
    Board board(signal);
    const double start = thread_cpu_seconds();
    for (auto _ : state) {
        board.capture();
    }
    const double per_capture =
        (thread_cpu_seconds() - start) / static_cast<double>(state.iterations());
    if (board.instruments.capture().status() != sim::CaptureEngine::STATUS_CAPTURE_COMPLETE) {
        state.SkipWithError("the capture was not written within the force");
        return;
    }
    state.counters["cpu/capture time"] = per_capture / (SAMPLES / SAMPLE_CLOCK_HZ);
}

void capture_exact(benchmark::State& state) {
    run(state, Board::Signal::Exact);
}
void capture_noise(benchmark::State& state) {
    run(state, Board::Signal::Noise);
}
void capture_target_leakage_noise(benchmark::State& state) {
    run(state, Board::Signal::Target);
}
BENCHMARK(capture_exact)->Unit(benchmark::kMicrosecond);
BENCHMARK(capture_noise)->Unit(benchmark::kMicrosecond);
BENCHMARK(capture_target_leakage_noise)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
