#include "client/capture_files.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <iterator>
#include <sstream>

#include "client/format.hpp"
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

std::string channel_list(const std::vector<std::uint8_t>& channels) {
    std::string out = "[";
    for (std::size_t i = 0; i < channels.size(); ++i) {
        fmt::format_to(std::back_inserter(out), "{}{}", i > 0 ? ", " : "", channels[i]);
    }
    return out + "]";
}

class NpyOutput final : public CaptureOutput {
  public:
    NpyOutput(const CapturePlan& plan, AtomicFile samples, std::optional<AtomicFile> io,
              AtomicFile description)
        : plan_(plan),
          samples_(std::move(samples)),
          io_(std::move(io)),
          description_(std::move(description)) {
        if (plan_.stimulus) {
            for (const protocol::Bytes& message : plan_.stimulus->messages) {
                stimulus_width_ = std::max(stimulus_width_, message.size());
            }
        }
    }

    Result<void> begin(const CaptureLayout& layout) override {
        started_ = utc_now();
        layout_ = layout;
        const std::array<std::uint64_t, 3> shape = {layout.count, layout.channels.size(),
                                                    layout.samples};
        if (auto written = samples_.stream().write(npy_header("'<i2'", shape)); !written) {
            return written;
        }
        if (!io_) {
            return {};
        }
        const std::string descr = fmt::format(
            "[('status', '<u2'), ('stimulus_len', '<u4'), ('stimulus', '|u1', ({},)), "
            "('answer_len', '<u4'), ('answer', '|u1', ({},))]",
            stimulus_width_, plan_.stimulus->answer_length);
        const std::array<std::uint64_t, 1> records = {layout.count};
        return io_->stream().write(npy_header(descr, records));
    }

    Result<void> samples(std::uint32_t, std::size_t, std::span<const std::uint8_t> bytes) override {
        return samples_.stream().write(bytes);
    }

    Result<void> captured(std::uint32_t, const StimulusRecord* record) override {
        ++completed_;
        if (!io_ || record == nullptr) {
            return {};
        }
        const std::size_t answer_width = plan_.stimulus->answer_length;
        std::string row;
        put_u16(row, record->status);
        put_u32(row, static_cast<std::uint32_t>(record->stimulus.size()));
        row.append(record->stimulus.begin(), record->stimulus.end());
        row.append(stimulus_width_ - record->stimulus.size(), '\0');
        put_u32(row, static_cast<std::uint32_t>(record->answer.size()));
        row.append(record->answer.begin(), record->answer.end());
        row.append(answer_width - std::min(answer_width, record->answer.size()), '\0');
        return io_->stream().write(row);
    }

    Result<void> commit(const CaptureReport& report) override {
        std::string stimulus = "null";
        if (plan_.stimulus) {
            const Stimulus& s = *plan_.stimulus;
            const std::string trigger = s.trigger ? "true" : "false";
            // The transfer's own fields, as the Python client names them.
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
            stimulus = fmt::format(
                "{{\"bus\": \"{}\", \"stimulus_length\": {}, \"answer_length\": {}, {}}}",
                bus_name(s.bus), stimulus_width_, s.answer_length, fields);
        }
        const std::string text = fmt::format(
            "{{\n  \"format\": 1,\n  \"count\": {},\n  \"completed\": {},\n  \"channels\": {},\n"
            "  \"samples\": {},\n  \"settings\": {},\n  \"stimulus\": {},\n"
            "  \"started\": \"{}\",\n  \"updated\": \"{}\"\n}}\n",
            layout_.count, completed_, channel_list(layout_.channels), layout_.samples,
            report.configuration ? to_json(*report.configuration) : "null", stimulus, started_,
            utc_now());
        if (auto written = description_.stream().write(text); !written) {
            return written;
        }
        if (auto done = samples_.commit(); !done) {
            return done;
        }
        if (io_) {
            if (auto done = io_->commit(); !done) {
                return done;
            }
        }
        return description_.commit();
    }

    std::vector<std::filesystem::path> paths() const override {
        std::vector<std::filesystem::path> out = {samples_.path()};
        if (io_) {
            out.push_back(io_->path());
        }
        out.push_back(description_.path());
        return out;
    }

  private:
    const CapturePlan& plan_;
    AtomicFile samples_;
    std::optional<AtomicFile> io_;
    AtomicFile description_;
    CaptureLayout layout_;
    std::size_t stimulus_width_ = 0;
    std::uint32_t completed_ = 0;
    std::string started_;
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

Result<std::unique_ptr<CaptureOutput>> make_npy_output(const std::filesystem::path& stem,
                                                       const CapturePlan& plan) {
    const auto with_suffix = [&stem](std::string_view suffix) {
        return std::filesystem::path(stem.string() + std::string(suffix));
    };
    auto samples = AtomicFile::create(with_suffix(".npy"));
    if (!samples) {
        return std::unexpected(std::move(samples.error()));
    }
    std::optional<AtomicFile> io;
    if (plan.stimulus) {
        auto created = AtomicFile::create(with_suffix(".io.npy"));
        if (!created) {
            return std::unexpected(std::move(created.error()));
        }
        io.emplace(std::move(*created));
    }
    auto description = AtomicFile::create(with_suffix(".json"));
    if (!description) {
        return std::unexpected(std::move(description.error()));
    }
    return output(std::make_unique<NpyOutput>(plan, std::move(*samples), std::move(io),
                                              std::move(*description)));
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
