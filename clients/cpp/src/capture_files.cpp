#include "client/capture_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "client/format.hpp"
#include "client/growing_npy.hpp"
#include "client/json_reader.hpp"
#include "client/npy.hpp"

namespace client {

namespace {

// Samples from bytes that arrive in parts of any size.
class SampleDecoder {
  public:
    template <class F>
    void feed(std::span<const std::uint8_t> bytes, F&& on_sample) {
        for (const std::uint8_t byte : bytes) {
            if (!low_) {
                low_ = byte;
                continue;
            }
            on_sample(static_cast<std::int16_t>(static_cast<std::uint16_t>(*low_ | (byte << 8))));
            low_.reset();
        }
    }

  private:
    std::optional<std::uint8_t> low_;
};

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    std::array<char, 32> text{};
    const std::size_t length =
        std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S+00:00", &parts);
    return std::string(text.data(), length);
}

void put_u16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out += static_cast<char>((value >> shift) & 0xFF);
    }
}

constexpr std::int64_t SCHEMA_VERSION = 2;
// Failed stimulus transfers listed in the sidecar, at most (every status is in .io.npy).
constexpr std::size_t MAX_LISTED_FAILURES = 1000;
// The sidecar is rewritten at most this often while captures are recorded.
constexpr std::chrono::seconds SIDECAR_INTERVAL{1};
// Fields of the board's settings that shape the captures: a resumed campaign must find them as
// they were recorded.
constexpr std::array<std::string_view, 14> RECORDED_FIELDS = {
    "tgt_voltage_enable", "tgt_voltage_value", "tgt_clock_enable", "tgt_clock_value",
    "osc_clock_value",    "osc_sample_phase",  "sample_length",    "sample_delay",
    "channel0_gain",      "channel1_gain",     "trigger_mode",     "trigger_source",
    "trigger_edge",       "trigger_edge_level"};

JsonValue json_int(std::int64_t value) {
    return JsonValue{value};
}

JsonValue json_string_value(std::string text) {
    return JsonValue{std::move(text)};
}

JsonValue json_object(JsonObject object = {}) {
    return JsonValue{std::make_shared<JsonObject>(std::move(object))};
}

JsonValue json_array(JsonArray array = {}) {
    return JsonValue{std::make_shared<JsonArray>(std::move(array))};
}

JsonValue parsed(const std::string& text) {
    auto value = JsonReader::parse(text);
    return value ? *value : JsonValue{nullptr};
}

std::string shown(const JsonValue* value) {
    return value == nullptr ? "nothing" : json_text(*value, true);
}

std::string io_descr(std::size_t stimulus_width, std::size_t answer_width) {
    return fmt::format(
        "[('status', '<u2'), ('stimulus_len', '<u4'), ('stimulus', '|u1', ({},)), "
        "('answer_len', '<u4'), ('answer', '|u1', ({},))]",
        stimulus_width, answer_width);
}

GrowingNpy::Rows trace_rows(std::size_t channels, std::uint32_t samples) {
    return {"'<i2'", 2, {channels, samples}};
}

GrowingNpy::Rows io_rows(std::size_t stimulus_width, std::size_t answer_width) {
    return {io_descr(stimulus_width, answer_width), 2 + 4 + stimulus_width + 4 + answer_width, {}};
}

std::size_t longest_stimulus(const CapturePlan& plan) {
    std::size_t longest = 0;
    if (plan.stimulus) {
        for (const protocol::Bytes& message : plan.stimulus->messages) {
            longest = std::max(longest, message.size());
        }
    }
    return longest;
}

// The stimulus as the sidecar describes it, the transfer's own fields named as the Python
// client names them; null without one.
JsonValue stimulus_description(const CapturePlan& plan) {
    if (!plan.stimulus) {
        return JsonValue{nullptr};
    }
    const Stimulus& s = *plan.stimulus;
    const std::string trigger = s.trigger ? "true" : "false";
    std::string fields;
    switch (s.bus) {
        case Bus::Uart:
            fields = fmt::format("\"rx_len\": {}, \"timeout_ms\": {}, \"trigger\": {}",
                                 s.answer_length, s.uart_timeout_ms, trigger);
            break;
        case Bus::Spi:
            fields = fmt::format("\"rx_len\": {}, \"delay\": null, \"trigger\": {}",
                                 s.answer_length, trigger);
            break;
        case Bus::I2c:
            // The write segment of each capture is as long as its stimulus.
            fields = fmt::format(
                "\"tsf_rw\": {}, \"tsf1_count\": 1, \"tsf2_count\": {}, \"delay\": null, "
                "\"trigger\": {}",
                s.answer_length > 0 ? 2 : 0, s.answer_length > 0 ? 1 : 0, trigger);
            break;
    }
    return parsed(
        fmt::format("{{\"bus\": \"{}\", \"stimulus_length\": {}, \"answer_length\": {}, {}}}",
                    bus_name(s.bus), longest_stimulus(plan), s.answer_length, fields));
}

// [bus, stimulus_length, answer_length], what shapes the stimulus records.
std::string stimulus_layout(const JsonValue* stimulus) {
    if (stimulus == nullptr || stimulus->is_null()) {
        return "none";
    }
    std::string out;
    for (const char* key : {"bus", "stimulus_length", "answer_length"}) {
        out += (out.empty() ? "" : ", ") + shown(stimulus->find(key));
    }
    return "[" + out + "]";
}

// The settings the board will report once the plan's settings are made.
JsonValue expected_settings(const protocol::Configuration& board, const CapturePlan& plan) {
    protocol::Configuration c = board;
    const CaptureSettings& s = plan.settings;
    if (s.length) {
        c.sample_length = rounded_sample_length(*s.length);
    }
    if (s.delay) {
        c.sample_delay = *s.delay;
    }
    if (s.source) {
        c.trigger_source = *s.source;
    }
    if (s.mode) {
        c.trigger_mode = *s.mode;
    }
    if (s.edge) {
        c.trigger_edge = *s.edge;
    }
    if (s.level) {
        c.trigger_edge_level = *s.level;
    }
    if (s.gain0) {
        c.channel0_gain = reported_gain(*s.gain0);
    }
    if (s.gain1) {
        c.channel1_gain = reported_gain(*s.gain1);
    }
    return parsed(to_json(c));
}

// The fields that must be as recorded for the captures of `plan` to go on.
std::vector<std::string> recorded_fields(const CapturePlan& plan) {
    std::vector<std::string> fields(RECORDED_FIELDS.begin(), RECORDED_FIELDS.end());
    if (plan.stimulus) {
        const std::string bus(bus_name(plan.stimulus->bus));
        fields.push_back(bus + "_config");
        fields.push_back(bus + "_enable");
    }
    return fields;
}

class NpyCampaign final : public CampaignOutput {
  public:
    NpyCampaign(const CapturePlan& plan, std::filesystem::path stem, OutputMode mode,
                std::string client)
        : plan_(plan), stem_(std::move(stem)), mode_(mode), client_(std::move(client)) {
        stimulus_width_ = longest_stimulus(plan_);
    }

    // Opens the files of an earlier campaign and checks them against the plan.
    Result<void> open_recorded(JsonValue sidecar) {
        const auto refused = [this](std::string why) {
            return std::unexpected(Error::local(fmt::format(
                "cannot go on with the campaign in {}: {}", path(".npy").string(), why)));
        };
        const JsonValue* format = sidecar.find("format");
        if (format == nullptr || !format->is_integer()) {
            return refused(
                fmt::format("{} is not a campaign sidecar (no format)", path(".json").string()));
        }
        if (format->number() > SCHEMA_VERSION) {
            return refused(fmt::format(
                "{} has schema version {}, newer than boardctl reads (up to {}): update boardctl",
                path(".json").string(), format->number(), SCHEMA_VERSION));
        }
        if (format->number() < SCHEMA_VERSION) {
            return refused(fmt::format(
                "it was written by an older client, its files made at full size (schema version "
                "{}): read it with load_campaign, record more in a new campaign",
                format->number()));
        }
        std::vector<std::string> problems;
        const auto compare = [&](std::string_view what, const JsonValue& wanted) {
            const JsonValue* found = sidecar.find(std::string(what));
            if (found == nullptr || !(*found == wanted)) {
                problems.push_back(
                    fmt::format("{} is {}, recorded {}", what, shown(&wanted), shown(found)));
            }
        };
        compare("count", json_int(plan_.count));
        JsonArray channels;
        for (const std::uint8_t channel : plan_.channels) {
            channels.push_back(json_int(channel));
        }
        compare("channels", json_array(channels));
        const JsonValue stimulus = stimulus_description(plan_);
        if (stimulus_layout(&stimulus) != stimulus_layout(sidecar.find("stimulus"))) {
            problems.push_back(fmt::format("the stimulus (bus, longest, answer) is {}, recorded {}",
                                           stimulus_layout(&stimulus),
                                           stimulus_layout(sidecar.find("stimulus"))));
        }
        const JsonValue* samples = sidecar.find("samples");
        if (samples == nullptr || !samples->is_integer() || samples->number() <= 0 ||
            samples->number() > MAX_CAPTURE_SAMPLES) {
            return refused(fmt::format("{} gives no sample count", path(".json").string()));
        }
        samples_ = static_cast<std::uint32_t>(samples->number());
        if (plan_.settings.length && rounded_sample_length(*plan_.settings.length) != samples_) {
            problems.push_back(
                fmt::format("--length {} gives {} samples, recorded {}", *plan_.settings.length,
                            rounded_sample_length(*plan_.settings.length), samples_));
        }
        // The settings given must be those recorded; the board's others are checked once
        // connected, before anything is sent.
        if (const JsonValue* settings = sidecar.find("settings");
            settings != nullptr && settings->is_object()) {
            const CaptureSettings& s = plan_.settings;
            const std::array<std::pair<const char*, std::optional<std::int64_t>>, 7> given = {{
                {"sample_delay", s.delay},
                {"trigger_source", s.source},
                {"trigger_mode", s.mode},
                {"trigger_edge", s.edge},
                {"trigger_edge_level", s.level},
                {"channel0_gain",
                 s.gain0 ? std::optional<std::int64_t>(reported_gain(*s.gain0)) : std::nullopt},
                {"channel1_gain",
                 s.gain1 ? std::optional<std::int64_t>(reported_gain(*s.gain1)) : std::nullopt},
            }};
            for (const auto& [field, value] : given) {
                const JsonValue* found = settings->find(field);
                if (value && (found == nullptr || !(*found == json_int(*value)))) {
                    problems.push_back(
                        fmt::format("{} is {}, recorded {}", field, *value, shown(found)));
                }
            }
        }
        if (!problems.empty()) {
            std::string list;
            for (const std::string& problem : problems) {
                list += (list.empty() ? "" : "; ") + problem;
            }
            return refused(list + " (nothing was sent to the board)");
        }
        auto traces = GrowingNpy::open(path(".npy"), trace_rows(plan_.channels.size(), samples_));
        if (!traces) {
            return std::unexpected(std::move(traces.error()));
        }
        traces_.emplace(std::move(*traces));
        std::uint64_t rows = traces_->rows();
        if (plan_.stimulus) {
            auto io = GrowingNpy::open(path(".io.npy"),
                                       io_rows(stimulus_width_, plan_.stimulus->answer_length));
            if (!io) {
                return std::unexpected(std::move(io.error()));
            }
            io_.emplace(std::move(*io));
            rows = std::min(rows, io_->rows());
        }
        recorded_before_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, plan_.count));
        sidecar_ = std::move(sidecar);
        return {};
    }

    // Creates the files (temporary ones to replace those there, with Overwrite). The rows'
    // layout is known at `begin`; until then they are empty.
    Result<void> create_files() {
        for (const char* suffix : {".npy", ".io.npy"}) {
            if (std::string_view(suffix) == ".io.npy" && !plan_.stimulus) {
                continue;
            }
            auto made = mode_ == OutputMode::Overwrite ? make_temporary(path(suffix))
                                                       : make_new(path(suffix));
            if (!made) {
                return std::unexpected(std::move(made.error()));
            }
            ::close(made->second);
            created_.push_back(made->first);
        }
        return {};
    }

    // Checks the board against the recorded settings before anything is sent to it.
    Result<void> check_board(const std::optional<protocol::Configuration>& board,
                             const std::optional<std::string>& bitstream) const {
        if (!sidecar_) {
            return {};
        }
        std::vector<std::string> problems;
        const JsonValue* recorded_bitstream = sidecar_->find("bitstream");
        if (bitstream && recorded_bitstream != nullptr && !recorded_bitstream->is_null() &&
            !(*recorded_bitstream == json_string_value(*bitstream))) {
            const JsonValue now = json_string_value(*bitstream);
            problems.push_back(fmt::format("the bitstream is {}, recorded {}", shown(&now),
                                           shown(recorded_bitstream)));
        }
        const JsonValue* recorded = sidecar_->find("settings");
        if (recorded != nullptr && recorded->is_object()) {
            if (!board) {
                problems.push_back(fmt::format(
                    "the board cannot report its settings (Invalid clock): set its clocks as "
                    "recorded, the sample clock {} kHz and the target clock {} kHz",
                    shown(recorded->find("osc_clock_value")),
                    shown(recorded->find("tgt_clock_value"))));
            } else {
                const JsonValue expected = expected_settings(*board, plan_);
                for (const std::string& field : recorded_fields(plan_)) {
                    const JsonValue* found = expected.find(field);
                    const JsonValue* then = recorded->find(field);
                    if (found == nullptr || then == nullptr || !(*found == *then)) {
                        problems.push_back(fmt::format("the board's {} is {}, recorded {}", field,
                                                       shown(found), shown(then)));
                    }
                }
            }
        }
        if (problems.empty()) {
            return {};
        }
        std::string list;
        for (const std::string& problem : problems) {
            list += (list.empty() ? "" : "; ") + problem;
        }
        return std::unexpected(Error::local(
            fmt::format("cannot go on with the campaign in {}: {} (nothing was sent to the board)",
                        path(".npy").string(), list)));
    }

    std::uint32_t recorded_before() const override { return recorded_before_; }
    std::uint32_t recorded() const override { return recorded_before_ + completed_; }

    Result<void> begin(const CaptureLayout& layout) override {
        layout_ = layout;
        run_ = JsonObject{{"started", json_string_value(utc_now())},
                          {"ended", JsonValue{nullptr}},
                          {"first", json_int(recorded_before_)},
                          {"recorded", json_int(recorded_before_)},
                          {"outcome", json_string_value("running")}};
        if (sidecar_) {
            if (layout.samples != samples_) {
                return std::unexpected(Error::local(fmt::format(
                    "cannot go on with the campaign in {}: the board's sample length is {}, "
                    "recorded {}",
                    path(".npy").string(), layout.samples, samples_)));
            }
            auto trimmed = traces_->trim(recorded_before_);
            if (trimmed && io_) {
                trimmed = io_->trim(recorded_before_);
            }
            if (!trimmed) {
                return trimmed;
            }
            JsonObject& meta = sidecar_->object_for_update();
            JsonArray runs = meta.contains("runs") && meta["runs"].is_array() ? meta["runs"].array()
                                                                              : JsonArray{};
            runs.push_back(json_object(run_));
            meta["runs"] = json_array(std::move(runs));
            meta["ended"] = JsonValue{nullptr};
            started_ = true;
            return write_sidecar();
        }
        // The files made empty for this run get their headers now that the layout is known.
        for (const std::filesystem::path& file : created_) {
            ::unlink(file.c_str());
        }
        const bool temporary = mode_ == OutputMode::Overwrite;
        const GrowingNpy::Rows traces = trace_rows(layout.channels.size(), layout.samples);
        auto made = temporary ? GrowingNpy::create_temporary(path(".npy"), traces)
                              : GrowingNpy::create(path(".npy"), traces);
        if (!made) {
            return std::unexpected(std::move(made.error()));
        }
        traces_.emplace(std::move(*made));
        if (plan_.stimulus) {
            const GrowingNpy::Rows io = io_rows(stimulus_width_, plan_.stimulus->answer_length);
            auto made_io = temporary ? GrowingNpy::create_temporary(path(".io.npy"), io)
                                     : GrowingNpy::create(path(".io.npy"), io);
            if (!made_io) {
                return std::unexpected(std::move(made_io.error()));
            }
            io_.emplace(std::move(*made_io));
        }
        samples_ = layout.samples;
        const auto& c = layout.configuration;
        JsonArray channels;
        for (const std::uint8_t channel : layout.channels) {
            channels.push_back(json_int(channel));
        }
        sidecar_ = json_object(JsonObject{
            {"format", json_int(SCHEMA_VERSION)},
            {"count", json_int(layout.count)},
            {"completed", json_int(0)},
            {"channels", json_array(channels)},
            {"samples", json_int(layout.samples)},
            {"sample_period_s", c && c->osc_clock_value != 0
                                    ? JsonValue{1.0 / (c->osc_clock_value * 1000.0)}
                                    : JsonValue{nullptr}},
            {"gains", c ? json_array({json_int(c->channel0_gain), json_int(c->channel1_gain)})
                        : JsonValue{nullptr}},
            {"settings", c ? parsed(to_json(*c)) : JsonValue{nullptr}},
            {"stimulus", stimulus_description(plan_)},
            {"bitstream",
             layout.bitstream ? json_string_value(*layout.bitstream) : JsonValue{nullptr}},
            {"versions", json_object({{"client", json_string_value(client_)},
                                      {"service", JsonValue{nullptr}}})},
            {"started", run_.at("started")},
            {"ended", JsonValue{nullptr}},
            {"failures", json_array()},
            {"failure_count", json_int(0)},
            {"runs", json_array({json_object(run_)})},
            {"metadata", json_object()},
        });
        started_ = true;
        // Files that replace others are described only once they do.
        return temporary ? Result<void>{} : write_sidecar();
    }

    Result<void> samples(std::uint32_t, std::size_t, std::span<const std::uint8_t> bytes) override {
        return traces_->append(bytes);
    }

    Result<void> captured(std::uint32_t capture, const StimulusRecord* record) override {
        const std::uint64_t rows = recorded_before_ + completed_ + 1;
        if (io_ && record != nullptr) {
            const std::size_t answer_width = plan_.stimulus->answer_length;
            std::string row;
            put_u16(row, record->status);
            put_u32(row, static_cast<std::uint32_t>(record->stimulus.size()));
            row.append(record->stimulus.begin(), record->stimulus.end());
            row.append(stimulus_width_ - record->stimulus.size(), '\0');
            put_u32(row, static_cast<std::uint32_t>(record->answer.size()));
            row.append(record->answer.begin(), record->answer.end());
            row.append(answer_width - std::min(answer_width, record->answer.size()), '\0');
            auto written = io_->append(
                std::span(reinterpret_cast<const std::uint8_t*>(row.data()), row.size()));
            if (written) {
                written = io_->count(rows);
            }
            if (!written) {
                return written;
            }
            if (record->status != 0) {
                failures_.push_back(json_object({{"index", json_int(capture)},
                                                 {"status", json_int(record->status)},
                                                 {"text", json_string_value(record->text)}}));
            }
        }
        // The rows are written before the header counts them.
        if (auto counted = traces_->count(rows); !counted) {
            return counted;
        }
        ++completed_;
        const auto now = std::chrono::steady_clock::now();
        if (mode_ != OutputMode::Overwrite && now - described_ >= SIDECAR_INTERVAL) {
            described_ = now;
            return write_sidecar();
        }
        return {};
    }

    Result<void> commit(const CaptureReport& report) override {
        committed_ = true;
        if (!started_) {
            remove_created();
            return {};
        }
        const std::uint64_t rows = recorded();
        // Cutting the files first gives back the room a full disk needs for the sidecar.
        auto finished = traces_->trim(rows);
        if (finished && io_) {
            finished = io_->trim(rows);
        }
        run_["ended"] = json_string_value(utc_now());
        run_["outcome"] =
            json_string_value(report.error ? "stopped: " + report.error->message() : "complete");
        sidecar_->object_for_update()["ended"] = run_["ended"];
        if (!finished) {
            return finished;
        }
        if (completed_ == 0 && recorded_before_ == 0) {
            // Nothing recorded: no campaign to keep, and earlier files stay as they were.
            discard();
            return {};
        }
        if (mode_ == OutputMode::Overwrite) {
            auto renamed = traces_->rename_to(path(".npy"));
            if (renamed && io_) {
                renamed = io_->rename_to(path(".io.npy"));
            } else if (renamed) {
                std::error_code ignored;
                std::filesystem::remove(path(".io.npy"), ignored);
            }
            if (!renamed) {
                return renamed;
            }
        }
        kept_ = true;
        return write_sidecar();
    }

    std::vector<std::filesystem::path> paths() const override {
        if (!kept_) {
            return {};
        }
        std::vector<std::filesystem::path> out = {path(".npy")};
        if (io_) {
            out.push_back(path(".io.npy"));
        }
        out.push_back(path(".json"));
        return out;
    }

    // Without a commit (the run never started), nothing made for it stays.
    ~NpyCampaign() override {
        if (!committed_) {
            remove_created();
            if (started_ && recorded() == 0) {
                discard();
            }
        }
    }

  private:
    std::filesystem::path path(std::string_view suffix) const {
        return std::filesystem::path(stem_.string() + std::string(suffix));
    }

    static Result<std::pair<std::filesystem::path, int>> make_new(
        const std::filesystem::path& file) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            return std::unexpected(Error::local(fmt::format("cannot create {}: {}", file.string(),
                                                            protocol::errno_description(errno))));
        }
        return std::pair{file, fd};
    }

    void remove_created() {
        for (const std::filesystem::path& file : created_) {
            ::unlink(file.c_str());
        }
        created_.clear();
    }

    // Removes what this run made, when it recorded nothing.
    void discard() {
        remove_created();
        if (recorded_before_ > 0) {
            return;
        }
        for (auto* file : {&traces_, &io_}) {
            if (*file) {
                const std::filesystem::path made = (*file)->path();
                (*file)->close();
                ::unlink(made.c_str());
                file->reset();
            }
        }
        if (mode_ == OutputMode::Create && started_) {
            ::unlink(path(".json").c_str());
        }
    }

    Result<void> write_sidecar() {
        JsonObject& meta = sidecar_->object_for_update();
        meta["completed"] = json_int(recorded());
        meta["updated"] = json_string_value(utc_now());
        run_["recorded"] = json_int(recorded());
        if (meta.contains("runs") && meta["runs"].is_array() && !meta["runs"].array().empty()) {
            JsonArray runs = meta["runs"].array();
            runs.back() = json_object(run_);
            meta["runs"] = json_array(std::move(runs));
        }
        if (!failures_.empty()) {
            JsonArray listed = meta.contains("failures") && meta["failures"].is_array()
                                   ? meta["failures"].array()
                                   : JsonArray{};
            const std::size_t room =
                MAX_LISTED_FAILURES - std::min(MAX_LISTED_FAILURES, listed.size());
            listed.insert(
                listed.end(), failures_.begin(),
                failures_.begin() + static_cast<std::ptrdiff_t>(std::min(room, failures_.size())));
            const std::int64_t counted =
                meta.contains("failure_count") && meta["failure_count"].is_integer()
                    ? meta["failure_count"].number()
                    : 0;
            meta["failures"] = json_array(std::move(listed));
            meta["failure_count"] = json_int(counted + static_cast<std::int64_t>(failures_.size()));
            failures_.clear();
        }
        auto file = AtomicFile::create(path(".json"));
        if (!file) {
            return std::unexpected(std::move(file.error()));
        }
        auto written = file->stream().write(json_text(*sidecar_) + "\n");
        return written ? file->commit() : written;
    }

    const CapturePlan& plan_;
    std::filesystem::path stem_;
    OutputMode mode_;
    std::string client_;
    std::size_t stimulus_width_ = 0;
    std::uint32_t samples_ = 0;
    std::optional<GrowingNpy> traces_;
    std::optional<GrowingNpy> io_;
    // Empty files made before the run, so that a path that cannot be written is known early.
    std::vector<std::filesystem::path> created_;
    std::optional<JsonValue> sidecar_;
    JsonObject run_;
    JsonArray failures_;
    CaptureLayout layout_;
    std::uint32_t recorded_before_ = 0;
    std::uint32_t completed_ = 0;
    bool started_ = false;
    bool kept_ = false;
    bool committed_ = false;
    std::chrono::steady_clock::time_point described_ = std::chrono::steady_clock::now();
};

class CsvOutput final : public CaptureOutput {
  public:
    explicit CsvOutput(AtomicFile file) : file_(std::move(file)) {}

    Result<void> begin(const CaptureLayout& layout) override {
        pending_.assign(layout.channels.size(), {});
        decoders_.assign(layout.channels.size(), {});
        std::string header = "sample";
        for (const std::uint8_t channel : layout.channels) {
            fmt::format_to(std::back_inserter(header), ",ch{}", channel);
        }
        header += '\n';
        return file_.stream().write(header);
    }

    // Rows are written as soon as every channel has delivered their sample.
    Result<void> samples(std::uint32_t, std::size_t slot,
                         std::span<const std::uint8_t> bytes) override {
        decoders_[slot].feed(bytes, [&](std::int16_t value) { pending_[slot].push_back(value); });
        std::size_t rows = pending_[0].size();
        for (const auto& values : pending_) {
            rows = std::min(rows, values.size());
        }
        if (rows == 0) {
            return {};
        }
        text_.clear();
        for (std::size_t row = 0; row < rows; ++row) {
            fmt::format_to(std::back_inserter(text_), "{}", next_index_++);
            for (const auto& values : pending_) {
                fmt::format_to(std::back_inserter(text_), ",{}", values[row]);
            }
            text_ += '\n';
        }
        for (auto& values : pending_) {
            values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rows));
        }
        return file_.stream().write(text_);
    }

    Result<void> captured(std::uint32_t, const StimulusRecord*) override { return {}; }

    Result<void> commit(const CaptureReport&) override { return file_.commit(); }

    std::vector<std::filesystem::path> paths() const override { return {file_.path()}; }

  private:
    AtomicFile file_;
    std::vector<std::vector<std::int16_t>> pending_;
    std::vector<SampleDecoder> decoders_;
    std::uint64_t next_index_ = 0;
    std::string text_;
};

class SvgOutput final : public CaptureOutput {
  public:
    SvgOutput(AtomicFile file, const CapturePlan& plan) : file_(std::move(file)), plan_(plan) {}

    Result<void> begin(const CaptureLayout& layout) override {
        plot_.emplace(layout.samples, layout.channels);
        decoders_.assign(layout.channels.size(), {});
        next_index_.assign(layout.channels.size(), 0);
        return {};
    }

    Result<void> samples(std::uint32_t, std::size_t slot,
                         std::span<const std::uint8_t> bytes) override {
        decoders_[slot].feed(
            bytes, [&](std::int16_t value) { plot_->add(slot, next_index_[slot]++, value); });
        return {};
    }

    Result<void> captured(std::uint32_t, const StimulusRecord*) override { return {}; }

    Result<void> commit(const CaptureReport& report) override {
        std::optional<std::uint64_t> trigger_index;
        if (report.configuration) {
            trigger_index = report.configuration->sample_delay;
        } else if (plan_.settings.delay) {
            trigger_index = *plan_.settings.delay;
        }
        std::ostringstream svg;
        plot_->write_svg(svg, report.title, trigger_index);
        if (auto written = file_.stream().write(svg.str()); !written) {
            return written;
        }
        return file_.commit();
    }

    std::vector<std::filesystem::path> paths() const override { return {file_.path()}; }

  private:
    AtomicFile file_;
    const CapturePlan& plan_;
    std::optional<WavePlot> plot_;
    std::vector<SampleDecoder> decoders_;
    std::vector<std::uint64_t> next_index_;
};

class RawOutput final : public CaptureOutput {
  public:
    explicit RawOutput(std::optional<AtomicFile> file)
        : file_(std::move(file)), standard_output_(STDOUT_FILENO, "standard output") {}

    Result<void> begin(const CaptureLayout&) override { return {}; }

    Result<void> samples(std::uint32_t, std::size_t, std::span<const std::uint8_t> bytes) override {
        return stream().write(bytes);
    }

    // Each capture reaches a pipe as soon as it is complete.
    Result<void> captured(std::uint32_t, const StimulusRecord*) override {
        return file_ ? Result<void>{} : standard_output_.flush();
    }

    Result<void> commit(const CaptureReport&) override {
        return file_ ? file_->commit() : standard_output_.flush();
    }

    std::vector<std::filesystem::path> paths() const override {
        if (file_) {
            return {file_->path()};
        }
        return {};
    }

  private:
    OutputStream& stream() { return file_ ? file_->stream() : standard_output_; }

    std::optional<AtomicFile> file_;
    OutputStream standard_output_;
};

template <class T>
Result<std::unique_ptr<CaptureOutput>> output(std::unique_ptr<T> made) {
    return std::unique_ptr<CaptureOutput>(std::move(made));
}

}  // namespace

std::filesystem::path npy_stem(const std::filesystem::path& path) {
    if (path.extension() == ".npy") {
        return std::filesystem::path(path).replace_extension();
    }
    return path;
}

std::vector<std::filesystem::path> campaign_paths(const std::filesystem::path& stem,
                                                  bool stimulus) {
    const auto with = [&stem](std::string_view suffix) {
        return std::filesystem::path(stem.string() + std::string(suffix));
    };
    std::vector<std::filesystem::path> out = {with(".npy")};
    if (stimulus) {
        out.push_back(with(".io.npy"));
    }
    out.push_back(with(".json"));
    return out;
}

Result<std::unique_ptr<CampaignOutput>> make_npy_output(const std::filesystem::path& stem,
                                                        CapturePlan& plan, OutputMode mode,
                                                        std::string client) {
    auto output = std::make_unique<NpyCampaign>(plan, stem, mode, std::move(client));
    const std::filesystem::path sidecar = stem.string() + ".json";
    std::error_code error;
    const bool there = std::filesystem::exists(stem.string() + ".npy", error) ||
                       std::filesystem::exists(sidecar, error);
    if (mode == OutputMode::Resume && there) {
        std::ifstream file(sidecar);
        if (!file) {
            return std::unexpected(Error::local(
                fmt::format("cannot go on with the campaign in {}.npy: {} is missing or unreadable",
                            stem.string(), sidecar.string())));
        }
        std::stringstream text;
        text << file.rdbuf();
        auto parsed_sidecar = JsonReader::parse(text.str());
        if (!parsed_sidecar || !parsed_sidecar->is_object()) {
            return std::unexpected(Error::local(
                fmt::format("cannot go on with the campaign in {}.npy: {} is not valid JSON",
                            stem.string(), sidecar.string())));
        }
        if (auto opened = output->open_recorded(std::move(*parsed_sidecar)); !opened) {
            return std::unexpected(std::move(opened.error()));
        }
        plan.first = output->recorded_before();
        const NpyCampaign* checked = output.get();
        plan.check_board = [checked](const std::optional<protocol::Configuration>& board,
                                     const std::optional<std::string>& bitstream) {
            return checked->check_board(board, bitstream);
        };
    } else if (auto created = output->create_files(); !created) {
        return std::unexpected(std::move(created.error()));
    }
    return std::unique_ptr<CampaignOutput>(std::move(output));
}

Result<std::unique_ptr<CaptureOutput>> make_csv_output(const std::filesystem::path& path) {
    auto file = AtomicFile::create(path);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    return output(std::make_unique<CsvOutput>(std::move(*file)));
}

Result<std::unique_ptr<CaptureOutput>> make_svg_output(const std::filesystem::path& path,
                                                       const CapturePlan& plan) {
    auto file = AtomicFile::create(path);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    return output(std::make_unique<SvgOutput>(std::move(*file), plan));
}

Result<std::unique_ptr<CaptureOutput>> make_raw_output(
    const std::optional<std::filesystem::path>& path) {
    if (!path) {
        return output(std::make_unique<RawOutput>(std::nullopt));
    }
    auto file = AtomicFile::create(*path);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    return output(std::make_unique<RawOutput>(std::move(*file)));
}

}  // namespace client
