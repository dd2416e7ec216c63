// The simulated GPIO controller behind "/dev/gpiochip0": the kernel's first-version line-handle
// interface with its real request numbers and record layouts, one claim per line, and hooks for
// the test or the simulated board to watch the lines, hold one from outside or break writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "driver/core/gpio.hpp"
#include "sim/platform.hpp"

namespace sim {

class BoardTiming;

// One set-values request: the line and the level it is driven to (0 low, anything else high).
struct LineWrite {
    std::uint32_t line;
    std::uint8_t value;
};

// Watches the lines of a GpioChip. Calls come on the thread that caused them, one at a time;
// an observer must not claim, release or write lines of the chip from inside a call.
class LineObserver {
  public:
    virtual ~LineObserver() = default;
    // `line` was claimed, by a line handle or by hold_line; it now drives `value`.
    virtual void line_claimed(std::uint32_t line, std::uint8_t value);
    // A set-values request drove `line` to `value` (0 or 1), changed or not.
    virtual void line_written(std::uint32_t line, std::uint8_t value);
    // Set-values requests handed over together (GpioChip::write_lines), in order. By default
    // each one goes to line_written.
    virtual void lines_written(std::span<const LineWrite> writes);
    // The claim on `line` ended; the line keeps its last level.
    virtual void line_released(std::uint32_t line);
};

// Serves the subset of the interface the driver uses: a get-line-handle request for one line as
// an output (anything else is refused with EINVAL, a claimed line with EBUSY), and set-values on
// the handle it creates. Closing the handle releases the claim.
class GpioChip final : public DeviceFile {
  public:
    // As many lines as the board's first controller.
    static constexpr std::uint32_t DEFAULT_LINES = 54;

    // Registers the chip at `path` in `platform`. Destroy the chip only when nothing opens the
    // path any more; line handles still open stay valid (they then act on a detached chip).
    explicit GpioChip(SimPlatform& platform, std::uint32_t lines = DEFAULT_LINES,
                      const std::string& path = driver::GPIO_DEVICE);
    ~GpioChip() override;
    GpioChip(const GpioChip&) = delete;
    GpioChip& operator=(const GpioChip&) = delete;

    std::uint32_t lines() const;

    // Claims `line` for a holder outside the service, as another process would. Returns: false
    // when the line does not exist or is already claimed.
    bool hold_line(std::uint32_t line);
    // Ends a hold_line claim; a line handle's claim is not touched. Returns: false when `line`
    // was not held from outside.
    bool release_line(std::uint32_t line);
    bool claimed(std::uint32_t line) const;
    // The level the line drives (0 before it was ever claimed).
    std::uint8_t value(std::uint32_t line) const;

    // Set-values requests that succeeded, on all lines or on one.
    std::uint64_t writes() const;
    std::uint64_t writes(std::uint32_t line) const;
    // After `after` more successful writes on `line`, every set-values request on it fails with
    // `error` until this is called again with error 0.
    void fail_writes(std::uint32_t line, int error, std::uint64_t after = 0);

    // Applies `writes` in order as set-values requests on the handles of their lines would, and
    // hands them to the observers in one lines_written call. For a caller that collects the
    // line changes of a whole panel update and passes them on at once: one lock and one decode
    // pass instead of one per write. Stops before the first write a request would refuse: a line
    // no handle holds (EBADF), or one whose writes fail (fail_writes).
    // Returns: how many writes were applied; errno is set when that is fewer than all.
    std::size_t write_lines(std::span<const LineWrite> writes);

    // Every set-values request on a line handle costs the board's time from now on (before
    // the service starts).
    void charge(const BoardTiming& timing);

    // The observer must stay alive until it is removed.
    void add_observer(LineObserver& observer);
    void remove_observer(LineObserver& observer);

    int ioctl(int fd, unsigned long request, void* argument) override;

  private:
    struct State;
    class LineHandle;

    SimPlatform& platform_;
    std::shared_ptr<State> state_;
};

}  // namespace sim
