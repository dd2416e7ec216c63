// The service on the simulated board: the same start-up and handlers as on the board, with the
// board's devices emulated in-process.
#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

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
    std::string address(protocol::ANY_ADDRESS);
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
