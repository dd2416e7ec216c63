#include "service.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "check.hpp"
#include "line_journal.hpp"
#include "log/log.hpp"
#include "runtime/base_server.hpp"
#include "runtime/blocking_lanes.hpp"
#include "runtime/event_loops.hpp"
#include "server/command.hpp"
#include "server/handlers.hpp"
#include "sim/buses.hpp"
#include "sim/simulated_board.hpp"

namespace fuzz {

namespace {

// The UART controller's reset register: a write of 1 empties the receive FIFO.
constexpr std::uint32_t UART_RESET_REGISTER = sim::BUSES_HW_BASE + 0x48;

// The service's logger, as start-up installs it, writing to /dev/null: the log calls and their
// formatting run as in the service, and set_log_level has its reload handle.
void install_logger() {
    std::FILE* sink = std::fopen("/dev/null", "w");
    check(sink != nullptr, "cannot open /dev/null for the log");
    auto logger =
        std::make_unique<logging::Logger>(logging::LoggerOptions{.out = sink, .color = false});
    server::RELOAD_HANDLE = logger->reload_handle();
    logging::install(std::move(logger));
}

}  // namespace

struct Service::State {
    sim::SimulatedBoard board;
    LineJournal journal{board.platform(), board.gpio_chip()};
    runtime::EventLoops loops{1};
    runtime::BlockingLanes lanes{server::LANE_COUNT};
    std::optional<runtime::BaseServer> listener;
    std::thread accepting;
};

Service::Service() : state_(std::make_unique<State>()) {
    install_logger();
    driver::install_platform(state_->journal);
    auto listener = runtime::BaseServer::create(
        state_->loops.executors(), 0,
        runtime::Dispatch{
            .handler = server::Cmd::router, .route = server::Cmd::route, .lanes = &state_->lanes});
    check(listener.has_value(), "cannot start the service: {}",
          listener ? std::string() : listener.error().report());
    state_->listener.emplace(std::move(*listener));
    state_->accepting = std::thread([this] { state_->listener->run(); });
}

Service::~Service() {
    state_->listener->stop();
    state_->accepting.join();
    state_->lanes.stop();
    state_->loops.stop();
    if (logging::Logger* logger = logging::installed()) {
        logger->shutdown();
    }
}

std::uint16_t Service::port() const {
    return state_->listener->port();
}

void Service::reset() {
    sim::Buses& buses = state_->board.buses();
    for (const sim::Bus bus : {sim::Bus::I2c, sim::Bus::Spi, sim::Bus::Uart}) {
        buses.set_fault(sim::Fault::StaysBusy, bus, false);
        buses.set_fault(sim::Fault::EnableReadBack, bus, true);
        buses.set_fault(sim::Fault::ConfigReadBack, bus, false);
        buses.set_fault(sim::Fault::ResetReadBack, bus, false);
    }
    buses.set_busy_time(std::chrono::microseconds{0});
    state_->board.memory().write32(UART_RESET_REGISTER, 1);
    const auto level = server::RELOAD_HANDLE->modify(logging::LevelFilter::Info);
    check(level.has_value(), "cannot set the log level");
}

}  // namespace fuzz
