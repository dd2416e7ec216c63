// The service on the board: /dev/mem and /dev/gpiochip0 through libc.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "server/startup.hpp"

int main(int argc, char** argv) {
    // A write to a connection whose peer is gone must fail on that socket, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    CLI::App app{"Network control service of the FPGA test and measurement board", "server"};
    app.set_version_flag("-V,--version", "server " SERVER_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }

    auto result = server::run_service({});
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", result.error().report().c_str());
    }
    // The log lines are written; a standard output that nobody reads must not hold the exit.
    std::_Exit(result ? 0 : 1);
}
