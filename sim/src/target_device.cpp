#include "sim/target_device.hpp"

#include <algorithm>

#include "sim/capture_engine.hpp"
#include "sim/instruments.hpp"

namespace sim {

namespace {

// The supply's level codes and the millivolts the service gives them.
constexpr std::array<std::pair<std::uint8_t, std::uint32_t>, 21> LEVELS = {{
    {0x00, 2000}, {0x27, 2100}, {0x46, 2200}, {0x5F, 2300}, {0x74, 2400}, {0x86, 2500},
    {0x94, 2600}, {0xA1, 2700}, {0xAC, 2800}, {0xB6, 2900}, {0xBF, 3000}, {0xC7, 3100},
    {0xCE, 3200}, {0xD5, 3300}, {0xDA, 3400}, {0xE0, 3500}, {0xE5, 3600}, {0xE9, 3700},
    {0xED, 3800}, {0xF1, 3900}, {0xF5, 4000},
}};

}  // namespace

std::optional<std::uint32_t> supply_millivolts(std::uint8_t code) {
    for (std::size_t i = 1; i < LEVELS.size(); ++i) {
        const auto [upper_code, upper_mv] = LEVELS[i];
        if (code <= upper_code) {
            const auto [lower_code, lower_mv] = LEVELS[i - 1];
            return lower_mv +
                   (upper_mv - lower_mv) * (code - lower_code) / (upper_code - lower_code);
        }
    }
    return std::nullopt;
}

TargetDevice::TargetDevice(const TgtBlock& supply, const ClockSynthesizer& clock)
    : supply_(supply), clock_(clock) {}

void TargetDevice::attach(bool on) {
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        if (attached_ != on) {
            attached_ = on;
            cancelled = reset_locked(Clock::now());
        }
    }
    if (cancelled) {
        tell_engine();
    }
}

bool TargetDevice::attached() const {
    std::lock_guard lock(mutex_);
    return attached_;
}

void TargetDevice::set_key(const AesKey& key) {
    std::lock_guard lock(mutex_);
    key_ = key;
    cipher_ = Aes128(key);
}

void TargetDevice::set_key_word(unsigned index, std::uint32_t word) {
    if (index >= 4) {
        return;
    }
    std::lock_guard lock(mutex_);
    for (unsigned i = 0; i < 4; ++i) {
        key_[4 * index + i] = static_cast<std::uint8_t>(word >> (24 - 8 * i));
    }
    cipher_ = Aes128(key_);
}

bool TargetDevice::powered() const {
    if (!supply_.supply_enabled()) {
        return false;
    }
    const auto millivolts = supply_millivolts(supply_.supply_level().value_or(0));
    return millivolts && *millivolts >= MIN_MILLIVOLTS && *millivolts <= MAX_MILLIVOLTS;
}

bool TargetDevice::clocked() const {
    return supply_.clock_enabled() && clock_.frequency_hz() > 0;
}

double TargetDevice::clock_hz() const {
    return clock_.frequency_hz();
}

std::uint32_t TargetDevice::state() const {
    std::uint32_t bits = (powered() ? STATE_POWERED : 0) | (clocked() ? STATE_CLOCKED : 0);
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    for (const TargetComputation& c : computations_) {
        if (c.start <= now && now < c.end) {
            bits |= STATE_COMPUTING;
        }
    }
    if ((bits & STATE_COMPUTING) == 0 && now < busy_until_) {
        bits |= STATE_ANSWERING;
    }
    return bits;
}

std::vector<LineByte> TargetDevice::receive(std::span<const LineByte> bytes, const LineTiming& line,
                                            std::uint64_t& epoch) {
    std::vector<LineByte> answer;
    const bool listening = running();
    const double hz = clock_hz();
    bool scheduled = false;
    {
        std::lock_guard lock(mutex_);
        epoch = epoch_;
        if (!attached_ || !listening) {
            return answer;
        }
        for (const LineByte& byte : bytes) {
            if (byte.at < busy_until_) {
                continue;
            }
            if (!partial_.empty() && byte.at - last_byte_ > RECEIVE_GAP) {
                partial_.clear();
            }
            partial_.push_back(byte.value);
            last_byte_ = byte.at;
            if (partial_.size() < BLOCK) {
                continue;
            }
            AesBlock plaintext{};
            std::copy(partial_.begin(), partial_.end(), plaintext.begin());
            partial_.clear();
            const auto computing = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(AES_CYCLES / hz));
            const TargetComputation computation{
                .start = byte.at,
                .end = byte.at + computing,
                .leaked = Aes128::first_round_sbox(plaintext, key_)};
            computations_.push_back(computation);
            if (computations_.size() > REMEMBERED) {
                computations_.pop_front();
            }
            const AesBlock ciphertext = cipher_.encrypt(plaintext);
            for (std::size_t k = 0; k < BLOCK; ++k) {
                answer.push_back({computation.end + line.character * static_cast<int>(k + 1),
                                  line.carried(ciphertext[k])});
            }
            busy_until_ = answer.back().at;
            scheduled = true;
        }
    }
    if (scheduled) {
        tell_engine();
    }
    return answer;
}

std::uint64_t TargetDevice::epoch() const {
    std::lock_guard lock(mutex_);
    return epoch_;
}

bool TargetDevice::reset_locked(Clock::time_point now) {
    ++epoch_;
    partial_.clear();
    busy_until_ = now;
    const auto before = computations_.size();
    std::erase_if(computations_, [&](const TargetComputation& c) { return c.start > now; });
    return computations_.size() != before;
}

void TargetDevice::line_reset(Clock::time_point now) {
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        cancelled = reset_locked(now);
    }
    if (cancelled) {
        tell_engine();
    }
}

void TargetDevice::supply_changed() {
    const bool now_running = running();
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        if (was_running_ && !now_running) {
            const auto now = Clock::now();
            cancelled = reset_locked(now);
            // A computation the loss of power or clock interrupts ends there.
            for (TargetComputation& c : computations_) {
                if (c.end > now) {
                    c.end = now;
                    cancelled = true;
                }
            }
        }
        was_running_ = now_running;
    }
    if (cancelled) {
        tell_engine();
    }
}

std::vector<TargetComputation> TargetDevice::computations() const {
    std::lock_guard lock(mutex_);
    return {computations_.begin(), computations_.end()};
}

void TargetDevice::tell_engine() {
    if (engine_ != nullptr) {
        engine_->target_changed();
    }
}

}  // namespace sim
