// The protocol core alone: BaseServer with a handler that sends every request's payload back,
// so the load tool can measure framing, scheduling and socket cost without any command.
#include <CLI/CLI.hpp>
#include <asio/thread_pool.hpp>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "log/log.hpp"
#include "protocol/base_server.hpp"

namespace {

protocol::HandlerResult echo(protocol::Request request) {
    return protocol::Payload(std::move(request.payload));
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Echo server on the protocol core, for load measurements"};
    std::uint16_t port = 9761;
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    app.add_option("--port", port, "TCP port to listen on (0.0.0.0)")->capture_default_str();
    app.add_option("--workers", workers, "connection worker threads")
        ->check(CLI::Range(1u, 256u))
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    std::signal(SIGPIPE, SIG_IGN);
    logging::install(std::make_unique<logging::Logger>(
        logging::LoggerOptions{.out = stdout, .color = logging::color_from_environment()}));
    logging::WriterGuard guard;

    asio::thread_pool pool(workers);
    auto server = protocol::BaseServer::create(pool.get_executor(), port, echo);
    if (!server) {
        std::fprintf(stderr, "Error: %s\n", server.error().report().c_str());
        return 1;
    }
    LOG_INFO("bench::echo_server", "Echo server listening on 0.0.0.0:{} with {} workers",
             server->port(), workers);
    server->run();
    pool.stop();
    pool.join();
    return 0;
}
