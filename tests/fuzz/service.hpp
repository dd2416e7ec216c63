// The service as server-sim runs it, inside the fuzz target's process: the simulated board (its
// panel lines through a LineJournal), one event loop, the blocking lanes, the command router and
// a listener on a free port, which the target's client reaches over loopback.
#pragma once

#include <cstdint>
#include <memory>

namespace fuzz {

class Service {
  public:
    // Starts the service; the first request that needs the hardware creates the board.
    Service();
    // Stops accepting, the lanes and the loop, and flushes the log.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    std::uint16_t port() const;

    // Puts back what a run may have changed and what decides how long later runs take: the bus
    // fault switches (enable read-back faults on, the others off), the transfer busy time (0),
    // the UART receive FIFO (emptied) and the log level (info, as at start-up).
    void reset();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace fuzz
