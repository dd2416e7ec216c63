// The service on the simulated board: the same start-up and handlers as on the board, with the
// board's devices emulated in-process.
#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "server/startup.hpp"
#include "sim/simulated_board.hpp"

namespace {

// Replaces `path` as a whole, so a reader never sees half a picture.
void write_file(const std::string& path, const void* data, std::size_t size) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!file) {
            return;
        }
    }
    std::error_code ignored;
    std::filesystem::rename(temporary, path, ignored);
}

// A 128-bit key as 32 hexadecimal digits; nullopt for anything else.
std::optional<sim::AesKey> parse_key(const std::string& text) {
    sim::AesKey key{};
    if (text.size() != 2 * key.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        const auto digit = [&](char c) -> int {
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
                return -1;
            }
            return std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                               : std::tolower(c) - 'a' + 10;
        };
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        key[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return key;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);

    CLI::App app{"The board control service on a simulated board", "server-sim"};
    app.set_version_flag("-V,--version", "server-sim " SERVER_VERSION);
    server::StartupOptions options;
    std::string panel_text;
    std::string panel_png;
    sim::BoardFaults faults;
    bool no_devmem = false;
    app.add_option("--port", options.port, "TCP port to listen on (0: any free port)")
        ->capture_default_str();
    std::string address(runtime::ANY_ADDRESS);
    app.add_option("--bind", address,
                   "Address to listen on, IPv4 or IPv6: 127.0.0.1 or ::1 keep the simulation to "
                   "this machine")
        ->check(CLI::ValidIPV4 | CLI::Validator(
                                     [](std::string& text) -> std::string {
                                         in6_addr parsed{};
                                         return ::inet_pton(AF_INET6, text.c_str(), &parsed) == 1
                                                    ? std::string()
                                                    : "not an IPv4 or IPv6 address: " + text;
                                     },
                                     "IPV6"))
        ->type_name("ADDR")
        ->capture_default_str();
    app.add_option("--loops", options.loops,
                   "Event loops serving the connections (0: one per processor core but one)")
        ->capture_default_str();
    app.add_option("--panel-text", panel_text,
                   "Write the panel as text (64 lines of 128 characters) here after every update");
    app.add_option("--panel-png", panel_png,
                   "Write the panel as a PNG picture here after every update");
    app.add_flag("--no-gpio-chip", faults.no_gpio_chip, "Simulate a board without a GPIO chip");
    app.add_option(
        "--hold-panel-line", faults.held_line,
        "Claim this GPIO line for another holder before start-up (12 or 13 break the panel)");
    app.add_flag("--no-devmem", no_devmem,
                 "Make every open of the physical-memory device fail (permission denied)");

    std::uint32_t noise = 0;
    std::uint64_t noise_seed = sim::CaptureEngine::DEFAULT_NOISE_SEED;
    std::string target_key;
    bool board_timing = false;
    sim::BoardCosts costs;
    auto gpio_cost = static_cast<std::uint64_t>(costs.gpio_line_change.count());
    auto register_cost = static_cast<std::uint64_t>(costs.register_access.count());
    double readout_rate = costs.readout_bytes_per_second / 1e6;
    app.add_option("--noise", noise,
                   "Standard deviation of the channels' Gaussian noise, in thousandths of a "
                   "sample unit per raw gain step (0: exact waveforms)")
        ->capture_default_str();
    app.add_option("--noise-seed", noise_seed, "Seed of the noise")->capture_default_str();
    bool instant_captures = false;
    app.add_flag("--instant-captures", instant_captures,
                 "A capture is complete at its trigger, as on an idealised board (for client "
                 "tests that count requests, not time)");
    app.add_option("--target-key", target_key,
                   "Attach the target device to the UART with this AES-128 key (32 hex digits)")
        ->check(CLI::Validator(
            [](std::string& text) {
                return parse_key(text) ? std::string()
                                       : std::string(
                                             "must be 32 hexadecimal digits (a 128-bit "
                                             "AES key)");
            },
            "HEX", "AES-128 key"));
    auto* timing = app.add_flag("--board-timing", board_timing,
                                "Charge the board's costs in time: GPIO line changes, register "
                                "accesses, read-outs at the board's uncached rate");
    app.add_option("--gpio-cost-ns", gpio_cost, "With --board-timing: one GPIO line change")
        ->capture_default_str()
        ->needs(timing);
    app.add_option("--register-cost-ns", register_cost, "With --board-timing: one register access")
        ->capture_default_str()
        ->needs(timing);
    app.add_option("--readout-rate", readout_rate,
                   "With --board-timing: read-out rate in MB/s (0: read-outs cost nothing)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber)
        ->needs(timing);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }
    options.address = address;
    if (no_devmem) {
        faults.devmem_error = EACCES;
    }

    sim::SimulatedBoard board(faults);
    board.instruments().capture().set_noise(noise);
    board.instruments().capture().set_noise_seed(noise_seed);
    board.instruments().capture().set_timed(!instant_captures);
    if (auto key = parse_key(target_key)) {
        board.instruments().target().set_key(*key);
        board.instruments().target().attach(true);
    }
    if (board_timing) {
        costs.gpio_line_change = std::chrono::nanoseconds(gpio_cost);
        costs.register_access = std::chrono::nanoseconds(register_cost);
        costs.readout_bytes_per_second = readout_rate * 1e6;
        if (auto charged = board.charge_board_costs(costs); !charged) {
            std::fprintf(stderr, "Error: --board-timing: %s\n", charged.error().c_str());
            return 1;
        }
    }
    board.panel().on_update([&](const sim::Panel& panel) {
        if (!panel_text.empty()) {
            const std::string text = panel.render_text();
            write_file(panel_text, text.data(), text.size());
        }
        if (!panel_png.empty()) {
            const auto png = panel.render_png();
            write_file(panel_png, png.data(), png.size());
        }
    });
    board.install();
    options.notice = "Running on a simulated board; no hardware is touched";

    auto result = server::run_service(options);
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().report().c_str());
    }
    // The log lines are written; a standard output that nobody reads must not hold the exit.
    std::_Exit(result ? 0 : 1);
}
