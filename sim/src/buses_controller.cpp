#include "sim/buses_controller.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

namespace sim {

namespace {

constexpr std::uint32_t START_BIT = 1;
constexpr std::uint32_t RESET_BIT = 1;
constexpr std::uint32_t ENABLE_FAULT_FLIP = 1;
// The service writes 0 in bit 31 of every configuration word, so flipping it always shows.
constexpr std::uint32_t CONFIG_FAULT_FLIP = 1U << 31;
constexpr std::uint32_t STATUS_BUSY = 1;

}  // namespace

BusController::BusController(const BusFaults& faults, std::uint32_t bus_bit,
                             const BusLayout& layout, std::size_t rx_capacity)
    : faults_(faults),
      bus_bit_(bus_bit),
      layout_(layout),
      rx_capacity_(rx_capacity),
      registers_((layout.last - layout.status) / 4 + 1, 0) {}

std::uint32_t BusController::stored(std::uint32_t offset) const {
    return registers_[(offset - layout_.status) / 4];
}

std::uint32_t BusController::status_word(bool busy, std::size_t) const {
    return busy ? STATUS_BUSY : 0;
}

void BusController::deliver(std::span<const std::uint8_t> bytes) {
    const std::size_t room = rx_capacity_ - std::min(rx_capacity_, rx_.size());
    const std::size_t taken = std::min(room, bytes.size());
    rx_.insert(rx_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    dropped_ += bytes.size() - taken;
}

void BusController::deliver(const Arrival& arrival) {
    if (!arrival.epoch || line_epoch_valid(*arrival.epoch)) {
        deliver(std::span(&arrival.value, 1));
    }
}

void BusController::settle(Clock::time_point now) {
    while (!pending_.empty() && pending_.front().at <= now) {
        deliver(pending_.front());
        pending_.pop_front();
    }
    if (done_at_ && now >= *done_at_) {
        done_at_.reset();
    }
}

void BusController::start(Clock::time_point now) {
    if (auto line = line_transfer(tx_, done_at_ ? std::max(now, *done_at_) : now)) {
        tx_.clear();
        if (line->busy_until > now) {
            done_at_ = line->busy_until;
        }
        for (const LineByte& byte : line->answer) {
            const Arrival arrival{byte.at, byte.value, line->epoch};
            pending_.insert(
                std::upper_bound(pending_.begin(), pending_.end(), arrival,
                                 [](const Arrival& a, const Arrival& b) { return a.at < b.at; }),
                arrival);
        }
        return;
    }
    // The busy-time model: a start finishes a transfer still running at once.
    while (!pending_.empty()) {
        deliver(pending_.front());
        pending_.pop_front();
    }
    done_at_.reset();
    if (!keeps_received()) {
        rx_.clear();
    }
    const std::vector<std::uint8_t> received = run(std::exchange(tx_, {}));
    const std::chrono::microseconds busy_time{faults_.busy_time_us.load(std::memory_order_relaxed)};
    if (busy_time.count() == 0) {
        deliver(received);
        return;
    }
    done_at_ = now + busy_time;
    for (const std::uint8_t byte : received) {
        pending_.push_back({*done_at_, byte, std::nullopt});
    }
}

void BusController::reset() {
    tx_.clear();
    rx_.clear();
    pending_.clear();
    done_at_.reset();
    line_reset(Clock::now());
}

std::uint32_t BusController::read_locked(std::uint32_t offset) {
    if (offset == layout_.status) {
        const bool busy = done_at_.has_value() || BusFaults::on(faults_.stays_busy, bus_bit_);
        return status_word(busy, rx_.size());
    }
    if (offset == layout_.rx) {
        if (rx_.empty()) {
            return 0;
        }
        const std::uint8_t byte = rx_.front();
        rx_.pop_front();
        return byte;
    }
    if (offset == layout_.reset) {
        return BusFaults::on(faults_.reset, bus_bit_) ? stored(offset) : 0;
    }
    if (offset == layout_.enable && BusFaults::on(faults_.enable, bus_bit_)) {
        return stored(offset) ^ ENABLE_FAULT_FLIP;
    }
    if (offset == layout_.config && BusFaults::on(faults_.config, bus_bit_)) {
        return stored(offset) ^ CONFIG_FAULT_FLIP;
    }
    return stored(offset);
}

void BusController::write_locked(std::uint32_t offset, std::uint32_t value) {
    if (offset == layout_.status || offset == layout_.rx) {
        return;
    }
    registers_[(offset - layout_.status) / 4] = value;
    if (offset == layout_.tx) {
        if (tx_.size() < TX_QUEUE_CAPACITY) {
            tx_.push_back(static_cast<std::uint8_t>(value));
        }
    } else if (offset == layout_.reset) {
        if ((value & RESET_BIT) != 0) {
            reset();
        }
    } else if (offset == layout_.control) {
        if ((value & START_BIT) != 0) {
            start(Clock::now());
        }
    }
}

void BusController::log(BusAccess::Kind kind, std::uint32_t offset, std::uint32_t value) {
    if (recording_ && log_.size() < LOG_CAPACITY) {
        log_.push_back({kind, offset, value});
    }
}

std::optional<std::uint32_t> BusController::read32(std::uint32_t address) {
    const std::uint32_t offset = address - BUSES_HW_BASE;
    std::lock_guard lock(mutex_);
    settle(Clock::now());
    const std::uint32_t value = read_locked(offset);
    log(BusAccess::Kind::Read, offset, value);
    return value;
}

bool BusController::write32(std::uint32_t address, std::uint32_t value) {
    const std::uint32_t offset = address - BUSES_HW_BASE;
    std::lock_guard lock(mutex_);
    settle(Clock::now());
    log(BusAccess::Kind::Write, offset, value);
    write_locked(offset, value);
    return true;
}

void BusController::record(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
    if (on) {
        log_.clear();
    }
}

std::vector<BusAccess> BusController::accesses() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::size_t BusController::receive(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    settle(Clock::now());
    const std::size_t before = rx_.size();
    deliver(bytes);
    return rx_.size() - before;
}

std::size_t BusController::received_count() {
    std::lock_guard lock(mutex_);
    settle(Clock::now());
    return rx_.size();
}

std::uint32_t BusController::dropped() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(dropped_, UINT32_MAX));
}

void BusController::clear_dropped() {
    std::lock_guard lock(mutex_);
    dropped_ = 0;
}

}  // namespace sim
