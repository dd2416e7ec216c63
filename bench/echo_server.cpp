// The protocol core alone: BaseServer with a handler that sends every request's payload back,
// so the load tool can measure framing, scheduling and socket cost without any command.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "log/log.hpp"
#include "runtime/base_server.hpp"
#include "runtime/event_loops.hpp"

namespace {

protocol::HandlerResult echo(protocol::Request request) {
    return protocol::Payload(std::move(request.payload));
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Echo server on the protocol core, for load measurements"};
    std::uint16_t port = 9761;
    const unsigned cores = std::thread::hardware_concurrency();
    unsigned loops = cores > 1 ? cores - 1 : 1;
    app.add_option("--port", port, "TCP port to listen on (0.0.0.0)")->capture_default_str();
    app.add_option("--loops", loops, "event loops serving the connections")
        ->check(CLI::Range(1u, 256u))
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    std::signal(SIGPIPE, SIG_IGN);
    logging::install(std::make_unique<logging::Logger>(
        logging::LoggerOptions{.out = stdout, .color = logging::color_from_environment()}));
    logging::WriterGuard guard;

    runtime::EventLoops event_loops(loops);
    auto server = runtime::BaseServer::create(event_loops.executors(), port,
                                              runtime::Dispatch{.handler = echo});
    if (!server) {
        std::fprintf(stderr, "Error: %s\n", server.error().report().c_str());
        return 1;
    }
    LOG_INFO("bench::echo_server", "Echo server listening on 0.0.0.0:{} with {} event loops",
             server->port(), loops);
    server->run();
    return 0;
}
