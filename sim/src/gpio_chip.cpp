#include "sim/gpio_chip.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "sim/board_timing.hpp"

namespace sim {

void LineObserver::line_claimed(std::uint32_t, std::uint8_t) {}
void LineObserver::line_written(std::uint32_t, std::uint8_t) {}
void LineObserver::line_released(std::uint32_t) {}

void LineObserver::lines_written(std::span<const LineWrite> writes) {
    for (const LineWrite& write : writes) {
        line_written(write.line, write.value != 0 ? 1 : 0);
    }
}

namespace {

enum class Holder : std::uint8_t { None, Handle, Outside };

struct Line {
    Holder holder = Holder::None;
    std::uint8_t value = 0;
    std::uint64_t writes = 0;
    int fail_error = 0;
    std::uint64_t fail_after = 0;
};

}  // namespace

// Shared by the chip and its line handles, which may outlive it in the descriptor table.
struct GpioChip::State {
    explicit State(std::uint32_t count) : lines(count) {}

    // Observers see events in the order the lines changed: delivery is serialised, and the
    // lock is recursive so that an update callback may read the chip.
    template <typename Event>
    void notify(Event event) {
        std::lock_guard lock(observers_mutex);
        for (LineObserver* observer : observers) {
            event(*observer);
        }
    }

    mutable std::mutex mutex;
    std::vector<Line> lines;
    std::uint64_t writes = 0;
    // Set before the chip is used, then only read.
    const BoardTiming* timing = nullptr;

    std::recursive_mutex observers_mutex;
    std::vector<LineObserver*> observers;
};

class GpioChip::LineHandle final : public DeviceFile {
  public:
    LineHandle(std::shared_ptr<State> state, std::uint32_t line)
        : state_(std::move(state)), line_(line) {}
    ~LineHandle() override { release(); }

    int ioctl(int, unsigned long request, void* argument) override {
        if (request != driver::GPIOHANDLE_SET_LINE_VALUES_IOCTL) {
            errno = EINVAL;
            return -1;
        }
        if (argument == nullptr) {
            errno = EFAULT;
            return -1;
        }
        if (state_->timing != nullptr) [[unlikely]] {
            state_->timing->charge_gpio_line_change();
        }
        driver::GpioHandleData data;
        std::memcpy(&data, argument, sizeof data);
        const std::uint8_t value = data.values[0] != 0 ? 1 : 0;
        {
            std::lock_guard lock(state_->mutex);
            if (released_.load()) {
                errno = EBADF;
                return -1;
            }
            Line& line = state_->lines[line_];
            if (line.fail_error != 0) {
                if (line.fail_after == 0) {
                    errno = line.fail_error;
                    return -1;
                }
                --line.fail_after;
            }
            line.value = value;
            ++line.writes;
            ++state_->writes;
        }
        state_->notify([&](LineObserver& observer) { observer.line_written(line_, value); });
        return 0;
    }

    void closed(int) override { release(); }

  private:
    void release() {
        if (released_.exchange(true)) {
            return;
        }
        {
            std::lock_guard lock(state_->mutex);
            state_->lines[line_].holder = Holder::None;
        }
        state_->notify([&](LineObserver& observer) { observer.line_released(line_); });
    }

    std::shared_ptr<State> state_;
    std::uint32_t line_;
    std::atomic<bool> released_{false};
};

GpioChip::GpioChip(SimPlatform& platform, std::uint32_t lines, const std::string& path)
    : platform_(platform), state_(std::make_shared<State>(lines)) {
    platform_.add_device(path, *this);
}

GpioChip::~GpioChip() = default;

void GpioChip::charge(const BoardTiming& timing) {
    state_->timing = &timing;
}

std::uint32_t GpioChip::lines() const {
    return static_cast<std::uint32_t>(state_->lines.size());
}

int GpioChip::ioctl(int, unsigned long request, void* argument) {
    if (request != driver::GPIO_GET_LINEHANDLE_IOCTL) {
        errno = EINVAL;
        return -1;
    }
    if (argument == nullptr) {
        errno = EFAULT;
        return -1;
    }
    driver::GpioHandleRequest handle_request;
    std::memcpy(&handle_request, argument, sizeof handle_request);
    const std::uint32_t offset = handle_request.lineoffsets[0];
    if (handle_request.lines != 1 || handle_request.flags != driver::GPIOHANDLE_REQUEST_OUTPUT ||
        offset >= lines()) {
        errno = EINVAL;
        return -1;
    }
    const std::uint8_t value = handle_request.default_values[0] != 0 ? 1 : 0;
    {
        std::lock_guard lock(state_->mutex);
        Line& line = state_->lines[offset];
        if (line.holder != Holder::None) {
            errno = EBUSY;
            return -1;
        }
        line.holder = Holder::Handle;
        line.value = value;
    }
    state_->notify([&](LineObserver& observer) { observer.line_claimed(offset, value); });
    handle_request.fd = platform_.adopt(std::make_shared<LineHandle>(state_, offset));
    std::memcpy(argument, &handle_request, sizeof handle_request);
    return 0;
}

bool GpioChip::hold_line(std::uint32_t line) {
    std::uint8_t value = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (line >= state_->lines.size() || state_->lines[line].holder != Holder::None) {
            return false;
        }
        state_->lines[line].holder = Holder::Outside;
        value = state_->lines[line].value;
    }
    state_->notify([&](LineObserver& observer) { observer.line_claimed(line, value); });
    return true;
}

bool GpioChip::release_line(std::uint32_t line) {
    {
        std::lock_guard lock(state_->mutex);
        if (line >= state_->lines.size() || state_->lines[line].holder != Holder::Outside) {
            return false;
        }
        state_->lines[line].holder = Holder::None;
    }
    state_->notify([&](LineObserver& observer) { observer.line_released(line); });
    return true;
}

bool GpioChip::claimed(std::uint32_t line) const {
    std::lock_guard lock(state_->mutex);
    return line < state_->lines.size() && state_->lines[line].holder != Holder::None;
}

std::uint8_t GpioChip::value(std::uint32_t line) const {
    std::lock_guard lock(state_->mutex);
    return line < state_->lines.size() ? state_->lines[line].value : 0;
}

std::uint64_t GpioChip::writes() const {
    std::lock_guard lock(state_->mutex);
    return state_->writes;
}

std::uint64_t GpioChip::writes(std::uint32_t line) const {
    std::lock_guard lock(state_->mutex);
    return line < state_->lines.size() ? state_->lines[line].writes : 0;
}

void GpioChip::fail_writes(std::uint32_t line, int error, std::uint64_t after) {
    std::lock_guard lock(state_->mutex);
    if (line < state_->lines.size()) {
        state_->lines[line].fail_error = error;
        state_->lines[line].fail_after = after;
    }
}

std::size_t GpioChip::write_lines(std::span<const LineWrite> writes) {
    std::size_t applied = 0;
    int error = 0;
    {
        std::lock_guard lock(state_->mutex);
        for (const LineWrite& write : writes) {
            if (write.line >= state_->lines.size() ||
                state_->lines[write.line].holder != Holder::Handle) {
                error = EBADF;
                break;
            }
            Line& line = state_->lines[write.line];
            if (line.fail_error != 0) {
                if (line.fail_after == 0) {
                    error = line.fail_error;
                    break;
                }
                --line.fail_after;
            }
            line.value = write.value != 0 ? 1 : 0;
            ++line.writes;
            ++applied;
        }
        state_->writes += applied;
    }
    if (applied > 0) {
        state_->notify(
            [&](LineObserver& observer) { observer.lines_written(writes.first(applied)); });
    }
    if (error != 0) {
        errno = error;
    }
    return applied;
}

void GpioChip::add_observer(LineObserver& observer) {
    std::lock_guard lock(state_->observers_mutex);
    state_->observers.push_back(&observer);
}

void GpioChip::remove_observer(LineObserver& observer) {
    std::lock_guard lock(state_->observers_mutex);
    std::erase(state_->observers, &observer);
}

}  // namespace sim
