#include "sim/capture_engine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>

#include "sim/board_memory.hpp"
#include "sim/instruments.hpp"
#include "sim/target_device.hpp"

namespace sim {

namespace {

constexpr std::uint32_t STROBE_START = 0xFFFFFFFF;
constexpr std::uint32_t BYTES_PER_SAMPLE = 2;
// Samples generated per step of a fill: small enough to stay in the first-level cache.
constexpr std::size_t CHUNK = 2048;

CaptureEngine::Clock::duration seconds(double value) {
    return std::chrono::duration_cast<CaptureEngine::Clock::duration>(
        std::chrono::duration<double>(value));
}

std::uint8_t byte_at(std::uint32_t word, unsigned shift) {
    return static_cast<std::uint8_t>((word >> shift) & 0xFF);
}

std::uint32_t modulo(std::int64_t value, std::uint32_t period) {
    const std::int64_t wrapped = value % period;
    return static_cast<std::uint32_t>(wrapped < 0 ? wrapped + period : wrapped);
}

// The generator position at sample `pre` of a capture triggered at once.
double aligned_phase(std::uint32_t edge) {
    return edge == CaptureEngine::EDGE_DOWN ? GENERATOR_PERIOD / 2.0 : 0.0;
}

bool matches(std::uint32_t edge, Direction direction) {
    switch (edge) {
        case CaptureEngine::EDGE_DOWN:
            return direction == Direction::Falling;
        case CaptureEngine::EDGE_EITHER:
            return true;
        default:
            return direction == Direction::Rising;
    }
}

void store_samples(std::span<std::uint8_t> memory, std::size_t first, const float* values,
                   std::size_t count) {
    std::uint8_t* out = memory.data() + BYTES_PER_SAMPLE * first;
    for (std::size_t i = 0; i < count; ++i) {
        const long rounded = std::lrint(values[i]);
        const auto sample = static_cast<std::uint16_t>(
            static_cast<std::int16_t>(std::clamp<long>(rounded, INT16_MIN, INT16_MAX)));
        out[2 * i] = static_cast<std::uint8_t>(sample & 0xFF);
        out[2 * i + 1] = static_cast<std::uint8_t>(sample >> 8);
    }
}

// One period of a waveform, starting at a generator position with the given fraction; kept
// while the amplitude and fraction stay the same, as they do from capture to capture.
struct PeriodTable {
    std::int32_t amplitude = -1;
    double fraction = -1;
    std::vector<float> values;

    template <typename Sample>
    const std::vector<float>& get(std::int32_t a, double f, std::uint32_t period, Sample sample) {
        if (a != amplitude || f != fraction || values.size() != period) {
            values.resize(period);
            for (std::uint32_t k = 0; k < period; ++k) {
                values[k] = sample(k + f, a);
            }
            amplitude = a;
            fraction = f;
        }
        return values;
    }
};

}  // namespace

// One capture: its settings as they stood when it was armed, its trigger and its progress.
struct CaptureEngine::Recording {
    std::size_t count = 0;
    std::uint32_t pre = 0;
    std::uint32_t source = SOURCE_NONE;
    std::uint32_t mode = MODE_EDGE;
    std::uint32_t edge = EDGE_UP;
    std::int32_t level = 0;
    std::uint8_t gain[2] = {0, 0};
    double hz = 0;
    float noise_sd[2] = {0, 0};
    bool target = false;
    Clock::time_point armed_at;
    std::optional<Clock::time_point> trigger_at;
    // Generator position at sample `pre`.
    double phase = 0;
    std::size_t written = 0;
    bool complete = false;
    // Complete at the trigger (the idealised board of capture timing off).
    bool instant = false;
    std::optional<GaussianNoise> noise[2];
    PeriodTable sine;
    PeriodTable triangle;

    std::int32_t amplitude(unsigned channel) const { return gain[channel] * UNITS_PER_GAIN_STEP; }
    bool follows_target() const {
        return source == SOURCE_TARGET_PIN || (source == SOURCE_CHANNEL0 && target);
    }
};

CaptureEngine::CaptureEngine(PhysicalMemory& memory, const ClockSynthesizer& sample_clock)
    : memory_(memory), sample_clock_(sample_clock) {
    memory_.attach(BASE + STATUS_OFFSET, BASE + FORCE_OFFSET + 3, *this);
    writer_ = std::thread([this] { run(); });
}

CaptureEngine::~CaptureEngine() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    writer_.join();
}

void CaptureEngine::connect(TargetDevice& target) {
    std::lock_guard lock(mutex_);
    target_ = &target;
}

std::optional<std::uint32_t> CaptureEngine::read32(std::uint32_t address) {
    if (address != BASE + STATUS_OFFSET) {
        return std::nullopt;
    }
    return status();
}

bool CaptureEngine::write32(std::uint32_t address, std::uint32_t value) {
    if (address == BASE + STATUS_OFFSET) {
        return true;
    }
    memory_.store(address, value);
    if (value == STROBE_START &&
        (address == BASE + SINGLE_OFFSET || address == BASE + FORCE_OFFSET)) {
        arm(Clock::now(), address == BASE + FORCE_OFFSET);
        changed_.notify_all();
    }
    return true;
}

std::uint32_t CaptureEngine::status() {
    const auto now = Clock::now();
    std::unique_lock lock(mutex_);
    if (!recording_) {
        return 0;
    }
    Recording& r = *recording_;
    if (r.complete) {
        return STATUS_CAPTURE_COMPLETE;
    }
    if (!r.trigger_at || *r.trigger_at > now) {
        return STATUS_ARMED;
    }
    write_due(r, now);
    if (!r.complete) {
        return STATUS_TRIGGERED;
    }
    lock.unlock();
    changed_.notify_all();
    return STATUS_CAPTURE_COMPLETE;
}

void CaptureEngine::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] {
        return !recording_ || recording_->complete || !recording_->trigger_at ||
               recording_->hz <= 0;
    });
}

void CaptureEngine::set_timed(bool timed) {
    timed_.store(timed);
}

bool CaptureEngine::timed() const {
    return timed_.load();
}

void CaptureEngine::set_noise(std::uint32_t milli_units) {
    noise_.store(milli_units);
}

std::uint32_t CaptureEngine::noise() const {
    return noise_.load();
}

void CaptureEngine::set_noise_seed(std::uint64_t seed) {
    std::lock_guard lock(mutex_);
    noise_seed_ = seed;
    captures_since_seed_ = 0;
}

std::uint64_t CaptureEngine::noise_seed() const {
    std::lock_guard lock(mutex_);
    return noise_seed_;
}

void CaptureEngine::arm(Clock::time_point now, bool forced) {
    std::lock_guard lock(mutex_);
    if (forced && recording_ && !recording_->complete &&
        (!recording_->trigger_at || *recording_->trigger_at > now)) {
        set_trigger(*recording_, now, aligned_phase(recording_->edge));
        return;
    }
    auto r = std::make_unique<Recording>();
    const std::uint32_t gains = memory_.load(GAIN_ADDRESS);
    // Bounded by the memory, so the count and every byte index fit a size_t on 32 bits too.
    r->count = static_cast<std::size_t>(
        std::min<std::uint64_t>(memory_.load(BASE + SAMPLE_LEN_OFFSET),
                                memory_.memory(BOARD_CH0_MEMORY_BASE).size() / BYTES_PER_SAMPLE));
    r->pre = memory_.load(BASE + PRE_SAMPLE_LEN_OFFSET);
    r->source = memory_.load(BASE + TRIGGER_SOURCE_OFFSET);
    r->mode = memory_.load(BASE + TRIGGER_MODE_OFFSET);
    r->edge = memory_.load(BASE + TRIGGER_EDGE_OFFSET);
    r->level = static_cast<std::int16_t>(memory_.load(BASE + TRIGGER_LEVEL_OFFSET) & 0xFFFF);
    r->gain[0] = byte_at(gains, 8);
    r->gain[1] = byte_at(gains, 0);
    r->hz = sample_clock_.frequency_hz();
    r->target = target_ != nullptr && target_->attached();
    r->armed_at = now;
    r->instant = !timed_.load();
    const float noise = static_cast<float>(noise_.load()) / 1000.0f;
    for (unsigned channel = 0; channel < 2; ++channel) {
        r->noise_sd[channel] = noise * r->gain[channel];
        if (r->noise_sd[channel] > 0) {
            r->noise[channel].emplace(
                capture_noise_seed(noise_seed_, captures_since_seed_, channel));
        }
    }
    ++captures_since_seed_;
    // The tables of the last capture serve the next one with the same waveform.
    if (recording_) {
        r->sine = std::move(recording_->sine);
        r->triangle = std::move(recording_->triangle);
    }
    if (forced || r->source > SOURCE_TARGET_PIN || r->source == SOURCE_NONE) {
        set_trigger(*r, now, aligned_phase(r->edge));
    } else {
        resolve(*r);
    }
    if (r->instant && r->trigger_at && *r->trigger_at <= now && r->hz > 0) {
        // As the idealised board did: the first samples within the strobe, the rest by the
        // engine's thread.
        r->written = std::min(r->count, INSTANT_FOREGROUND);
        fill(*r, 0, r->written);
        if (r->written == r->count) {
            r->complete = true;
            captures_.fetch_add(1);
        }
    }
    recording_ = std::move(r);
}

void CaptureEngine::set_trigger(Recording& r, Clock::time_point at, double phase) {
    r.trigger_at = at;
    r.phase = phase;
}

void CaptureEngine::resolve(Recording& r) {
    // The comparator runs on the sample clock: without one nothing triggers but a force.
    if (r.hz <= 0) {
        return;
    }
    if (r.follows_target()) {
        resolve_from_target(r);
    } else {
        resolve_from_generator(r);
    }
}

void CaptureEngine::resolve_from_generator(Recording& r) {
    // The generator restarts its period at the arming: positions count from there.
    const unsigned channel = r.source == SOURCE_CHANNEL0 ? 0 : 1;
    const auto crossings = generator_crossings(channel, r.amplitude(channel), r.level);
    if (crossings.empty()) {
        return;
    }
    std::vector<Crossing> sequence;
    for (std::uint32_t period = 0; period < 3; ++period) {
        for (const Crossing& c : crossings) {
            sequence.push_back({period * GENERATOR_PERIOD + c.position, c.direction});
        }
    }
    for (std::size_t i = 0; i + 1 < sequence.size(); ++i) {
        if (sequence[i].position <= 0 || !matches(r.edge, sequence[i].direction)) {
            continue;
        }
        const Crossing& trigger = r.mode == MODE_PULSE ? sequence[i + 1] : sequence[i];
        set_trigger(r, r.armed_at + seconds(trigger.position / r.hz),
                    std::fmod(trigger.position, GENERATOR_PERIOD));
        return;
    }
}

void CaptureEngine::resolve_from_target(Recording& r) {
    if (target_ == nullptr || !r.target) {
        return;
    }
    if (r.source == SOURCE_CHANNEL0) {
        // The draw steps between idle and running: only a level between them is crossed.
        const std::int32_t idle = TargetDevice::IDLE_DRAW * r.gain[0];
        const std::int32_t running = TargetDevice::RUNNING_DRAW * r.gain[0];
        if (r.level <= idle || r.level > running) {
            return;
        }
    }
    struct Edge {
        Clock::time_point at;
        Direction direction;
    };
    std::vector<Edge> edges;
    for (const TargetComputation& c : target_->computations()) {
        edges.push_back({c.start, Direction::Rising});
        edges.push_back({c.end, Direction::Falling});
    }
    std::stable_sort(edges.begin(), edges.end(),
                     [](const Edge& a, const Edge& b) { return a.at < b.at; });
    for (std::size_t i = 0; i < edges.size(); ++i) {
        if (edges[i].at <= r.armed_at || !matches(r.edge, edges[i].direction)) {
            continue;
        }
        const std::size_t trigger = r.mode == MODE_PULSE ? i + 1 : i;
        if (trigger < edges.size()) {
            const Clock::time_point at = edges[trigger].at;
            const double position = std::chrono::duration<double>(at - r.armed_at).count() * r.hz;
            set_trigger(r, at, std::fmod(position, GENERATOR_PERIOD));
        }
        return;
    }
}

void CaptureEngine::target_changed() {
    const auto now = Clock::now();
    {
        std::lock_guard lock(mutex_);
        if (!recording_ || recording_->complete || !recording_->follows_target() ||
            (recording_->trigger_at && *recording_->trigger_at <= now)) {
            return;
        }
        recording_->trigger_at.reset();
        resolve(*recording_);
    }
    changed_.notify_all();
}

CaptureEngine::Clock::time_point CaptureEngine::complete_at(const Recording& r) const {
    const double samples = static_cast<double>(r.pre) + static_cast<double>(r.count);
    return *r.trigger_at + (r.instant ? Clock::duration::zero() : seconds(samples / r.hz));
}

std::size_t CaptureEngine::due(const Recording& r, Clock::time_point now) const {
    if (now >= complete_at(r)) {
        return r.count;
    }
    const double periods = std::chrono::duration<double>(now - *r.trigger_at).count() * r.hz;
    const double samples = std::floor(periods) - static_cast<double>(r.pre);
    return samples <= 0 ? 0 : std::min(r.count, static_cast<std::size_t>(samples));
}

void CaptureEngine::write_due(Recording& r, Clock::time_point now) {
    if (r.complete || !r.trigger_at || r.hz <= 0 || now < *r.trigger_at) {
        return;
    }
    const std::size_t end = due(r, now);
    if (end > r.written) {
        fill(r, r.written, end);
        r.written = end;
    }
    if (r.written == r.count && now >= complete_at(r)) {
        r.complete = true;
        captures_.fetch_add(1);
    }
}

void CaptureEngine::fill(Recording& r, std::size_t first, std::size_t end) {
    float values[CHUNK];
    const bool running = r.target && target_ != nullptr && target_->running();
    const double fraction = r.phase - std::floor(r.phase);
    const auto whole = static_cast<std::int64_t>(std::floor(r.phase));
    for (unsigned channel = 0; channel < 2; ++channel) {
        const std::span<std::uint8_t> memory =
            memory_.memory(channel == 0 ? BOARD_CH0_MEMORY_BASE : BOARD_CH1_MEMORY_BASE);
        const std::uint32_t period = channel == 0 ? GENERATOR_PERIOD : TRIANGLE_PERIOD;
        const std::vector<float>* table = nullptr;
        if (channel == 1) {
            table = &r.triangle.get(r.amplitude(1), fraction, period, [](double x, std::int32_t a) {
                return static_cast<float>(triangle_sample(x, a));
            });
        } else if (!r.target) {
            table = &r.sine.get(r.amplitude(0), fraction, period, [](double x, std::int32_t a) {
                return static_cast<float>(sine_sample(x, a));
            });
        }
        for (std::size_t at = first; at < end; at += CHUNK) {
            const std::size_t count = std::min(CHUNK, end - at);
            if (table != nullptr) {
                std::uint32_t k = modulo(whole + static_cast<std::int64_t>(at % period) -
                                             static_cast<std::int64_t>(r.pre % period),
                                         period);
                for (std::size_t i = 0; i < count; ++i) {
                    values[i] = (*table)[k];
                    k = k + 1 == period ? 0 : k + 1;
                }
            } else {
                fill_target_draw(r, at, values, count, running);
            }
            if (r.noise[channel]) {
                r.noise[channel]->add_to(values, count, r.noise_sd[channel]);
            }
            store_samples(memory, at, values, count);
        }
        memory_.written(memory.subspan(BYTES_PER_SAMPLE * first, BYTES_PER_SAMPLE * (end - first)));
    }
}

void CaptureEngine::fill_target_draw(const Recording& r, std::size_t first, float* values,
                                     std::size_t count, bool running) {
    const auto gain = static_cast<float>(r.gain[0]);
    std::fill_n(values, count, running ? TargetDevice::IDLE_DRAW * gain : 0.0f);
    const auto last = static_cast<std::int64_t>(first + count);
    const auto index_of = [&](Clock::time_point at) {
        return static_cast<double>(r.pre) +
               std::chrono::duration<double>(at - *r.trigger_at).count() * r.hz;
    };
    for (const TargetComputation& c : target_->computations()) {
        const auto start = static_cast<std::int64_t>(std::ceil(index_of(c.start)));
        const auto stop = static_cast<std::int64_t>(std::ceil(index_of(c.end)));
        for (std::int64_t i = std::max<std::int64_t>(start, static_cast<std::int64_t>(first));
             i < std::min(stop, last); ++i) {
            values[i - static_cast<std::int64_t>(first)] = TargetDevice::RUNNING_DRAW * gain;
        }
        const std::int64_t leak_base = std::llround(index_of(c.start));
        for (std::size_t k = 0; k < c.leaked.size(); ++k) {
            const std::int64_t i = leak_base + TargetDevice::LEAK_FIRST +
                                   static_cast<std::int64_t>(k * TargetDevice::LEAK_STEP);
            if (i >= static_cast<std::int64_t>(first) && i < last) {
                values[i - static_cast<std::int64_t>(first)] +=
                    TargetDevice::LEAK_PER_BIT * gain *
                    static_cast<float>(std::popcount(c.leaked[k]));
            }
        }
    }
}

void CaptureEngine::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        Recording* r = recording_.get();
        if (r == nullptr || r->complete || !r->trigger_at || r->hz <= 0) {
            changed_.wait(lock);
            continue;
        }
        const auto now = Clock::now();
        write_due(*r, now);
        if (r->complete) {
            changed_.notify_all();
            continue;
        }
        const auto first_due = *r->trigger_at + seconds((static_cast<double>(r->pre) + 1) / r->hz);
        const auto next = std::max(now, first_due) + WRITE_INTERVAL;
        changed_.wait_until(lock, std::min(next, complete_at(*r)));
    }
}

std::int16_t CaptureEngine::channel0_sample(std::uint32_t index, std::uint32_t pre_samples,
                                            std::uint8_t raw_gain, std::uint32_t edge) {
    const std::uint32_t position =
        modulo(static_cast<std::int64_t>(aligned_phase(edge)) + index % CH0_PERIOD -
                   static_cast<std::int64_t>(pre_samples % CH0_PERIOD),
               CH0_PERIOD);
    return sine_sample(position, raw_gain * AMPLITUDE_PER_GAIN_STEP);
}

std::int16_t CaptureEngine::channel1_sample(std::uint32_t index, std::uint32_t pre_samples,
                                            std::uint8_t raw_gain) {
    const std::uint32_t position = modulo(static_cast<std::int64_t>(index % CH1_PERIOD) -
                                              static_cast<std::int64_t>(pre_samples % CH1_PERIOD),
                                          CH1_PERIOD);
    return triangle_sample(position, raw_gain * AMPLITUDE_PER_GAIN_STEP);
}

}  // namespace sim
