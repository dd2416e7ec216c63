// GPIO writes of one panel update through the simulated chip, next to what the transaction
// arithmetic says they must be, then the time an update takes through the simulation.
//
//   command transaction   start 4 + 3 bytes x (8 bits x 3 + acknowledge 3) + stop 3  =   88
//   data transaction      start 4 + (2 + n) bytes x 27 + stop 3                      = 61 + 27n
//   initialisation        28 command transactions                                     = 2464
//   full-line update      init + 2 x (3 commands + data of 128 bytes)
//   field update          init + 2 x (3 commands + data of the field's width)
//
// Exits with status 1 when a count differs: the driver made extra (or too few) line changes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "driver/core/platform.hpp"
#include "driver/module/oled.hpp"
#include "sim/gpio_chip.hpp"
#include "sim/panel.hpp"
#include "sim/platform.hpp"

namespace {

constexpr std::uint64_t BYTE_WRITES = 8 * 3 + 3;
constexpr std::uint64_t COMMAND_WRITES = 4 + 3 * BYTE_WRITES + 3;

constexpr std::uint64_t data_writes(std::uint64_t bytes) {
    return 4 + (2 + bytes) * BYTE_WRITES + 3;
}

constexpr std::uint64_t update_writes(std::uint64_t width) {
    return driver::OLED_INIT_COMMANDS.size() * COMMAND_WRITES +
           2 * (3 * COMMAND_WRITES + data_writes(width));
}

struct Board {
    Board() { driver::install_platform(platform); }
    ~Board() { driver::install_platform(driver::linux_platform()); }
    sim::SimPlatform platform;
    sim::GpioChip chip{platform};
    sim::Panel panel{chip};
};

struct Update {
    const char* name;
    std::uint8_t line;
    std::uint8_t start;
    std::uint8_t end;  // 128 with start 0: the whole-line call
    const char* text;
};

constexpr Update FULL_LINE = {"full line (line 2, \"Tgt:\")", 2, 0, 128, "Tgt:"};
constexpr Update FIELD = {"field (line 5, columns 24-41, \"12M\")", 5, 24, 42, "12M"};

bool run(const Update& update) {
    const bool whole = update.start == 0 && update.end == driver::OLED_WIDTH;
    const auto done = whole ? driver::clear_line_and_display(update.line, update.text)
                            : driver::clear_partial_line_and_display(update.line, update.start,
                                                                     update.end, update.text);
    return done.has_value();
}

void panel_update(benchmark::State& state, const Update& update) {
    Board board;
    for (auto _ : state) {
        if (!run(update)) {
            state.SkipWithError("update failed");
            return;
        }
    }
    state.counters["gpio_writes"] = benchmark::Counter(static_cast<double>(board.chip.writes()),
                                                       benchmark::Counter::kAvgIterations);
    state.counters["writes_per_s"] =
        benchmark::Counter(static_cast<double>(board.chip.writes()), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(panel_update, full_line, FULL_LINE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(panel_update, field, FIELD)->Unit(benchmark::kMillisecond);

bool report_counts() {
    std::printf("%-40s %10s %10s\n", "update", "measured", "arithmetic");
    bool equal = true;
    for (const Update& update : {FULL_LINE, FIELD}) {
        Board board;
        if (!run(update)) {
            std::printf("%-40s failed\n", update.name);
            return false;
        }
        const std::uint64_t measured = board.chip.writes();
        const std::uint64_t expected = update_writes(update.end - update.start);
        std::printf(
            "%-40s %10llu %10llu%s\n", update.name, static_cast<unsigned long long>(measured),
            static_cast<unsigned long long>(expected), measured == expected ? "" : "  MISMATCH");
        equal = equal && measured == expected;
    }
    std::printf("\n");
    return equal;
}

}  // namespace

int main(int argc, char** argv) {
    const bool equal = report_counts();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return equal ? 0 : 1;
}
