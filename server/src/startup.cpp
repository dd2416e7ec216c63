#include "server/startup.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <asio/signal_set.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <string_view>
#include <thread>

#include "driver/module/oled.hpp"
#include "log/log.hpp"
#include "protocol/base_server.hpp"
#include "protocol/blocking_lanes.hpp"
#include "protocol/event_loops.hpp"
#include "server/command.hpp"
#include "server/handlers.hpp"
#include "server/readiness.hpp"

namespace server {

namespace {

constexpr const char* TARGET = "server";

void set_up_logging() {
    auto logger = std::make_unique<logging::Logger>(
        logging::LoggerOptions{.out = stdout, .color = logging::color_from_environment()});
    auto handle = logger->reload_handle();
    logging::install(std::move(logger));
    // Filled once: a second set-up keeps the handle already stored.
    if (!RELOAD_HANDLE) {
        RELOAD_HANDLE = std::move(handle);
    }
}

// One event loop per core but one, and at least one: the core left over runs the lanes, the
// log writer and the kernel's network work. On the dual-core board, loops on both cores wake
// each other's sleeps and compete with those: 64 connections were served about 25 % slower.
std::size_t default_loops() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? cores - 1 : 1;
}

// How long the requests being served may take to finish when the service is asked to stop. At
// STOP_GIVE_UP into it, bus transfers and panel updates still running or waiting are told to
// give up, so that their answers still leave in time.
constexpr std::chrono::milliseconds STOP_GRACE{2000};
constexpr std::chrono::milliseconds STOP_GIVE_UP{1500};

std::string_view signal_name(int number) {
    return number == SIGINT ? "SIGINT" : number == SIGTERM ? "SIGTERM" : "a signal";
}

// The clean stop, once the listener is closed: requests being served finish and their answers
// leave, within STOP_GRACE.
void finish(protocol::BaseServer& listener, protocol::BlockingLanes& lanes) {
    listener.finish_connections();
    std::size_t open = listener.wait_for_connections(STOP_GIVE_UP);
    if (open > 0) {
        lanes.stop();
        open = listener.wait_for_connections(STOP_GRACE - STOP_GIVE_UP);
    }
    if (open == 0) {
        LOG_INFO(TARGET, "Stopped: every connection has finished");
    } else {
        LOG_INFO(TARGET, "Stopped: {} connections still open after {} ms are dropped", open,
                 STOP_GRACE.count());
    }
}

protocol::Result<void> serve(const StartupOptions& options) {
    if (auto label = driver::clear_line_and_display(2, "Tgt:"); !label) {
        return label;
    }
    if (auto label = driver::clear_line_and_display(5, "OSC:"); !label) {
        return label;
    }
    // Connections are spread over the event loops; the accept loop runs on this thread.
    // Handlers that can wait on hardware run on the lanes, one per resource.
    protocol::EventLoops loops(options.loops != 0 ? options.loops : default_loops());
    protocol::BlockingLanes lanes(LANE_COUNT);
    auto listener = protocol::BaseServer::create(
        loops.executors(), options.port,
        protocol::Dispatch{.handler = Cmd::router, .route = Cmd::route, .lanes = &lanes},
        options.address);
    if (!listener) {
        return std::unexpected(
            std::move(listener.error())
                .context(fmt::format("Creating server on port {}", options.port)));
    }
    // An IPv6 address in brackets, so that the port stays apart from it.
    const bool ipv6 = options.address.find(':') != std::string_view::npos;
    LOG_INFO(TARGET, "Server is listening on {}{}{}:{}", ipv6 ? "[" : "", options.address,
             ipv6 ? "]" : "", listener->port());
    notify_ready();
    // SIGTERM and SIGINT stop the service cleanly; a second one ends it at once.
    std::atomic<int> stop_signal{0};
    asio::signal_set signals(loops.executors().front(), SIGTERM, SIGINT);
    signals.async_wait([&](const std::error_code& error, int number) {
        if (error) {
            return;
        }
        stop_signal.store(number);
        LOG_INFO(TARGET,
                 "Stopping on {}: no new connections; requests being served have {} ms to "
                 "finish",
                 signal_name(number), STOP_GRACE.count());
        notify_stopping();
        listener->stop();
        signals.async_wait([](const std::error_code& again_error, int again) {
            if (!again_error) {
                std::signal(again, SIG_DFL);
                std::raise(again);
            }
        });
    });
    listener->run();
    if (stop_signal.load() != 0) {
        finish(*listener, lanes);
    }
    // Transfers still waiting give up; connections still running end with the loops, and
    // nobody waits for them.
    lanes.stop();
    loops.stop();
    return {};
}

// Every connection takes a descriptor: the soft limit (often 1024) goes up to the hard one.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

protocol::Result<void> run_service(const StartupOptions& options) {
    raise_descriptor_limit();
    set_up_logging();
    if (!options.notice.empty()) {
        LOG_INFO(TARGET, "{}", options.notice);
    }
    logging::WriterGuard guard;
    auto result = serve(options);
    guard.release();
    return result;
}

}  // namespace server
