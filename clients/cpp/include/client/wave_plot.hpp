// An SVG plot of a two-channel capture, built while the samples stream past: each pixel column
// keeps the lowest and highest sample of each channel that falls on it, so the plot of a capture
// of any length costs a fixed amount of memory and still shows every peak.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

namespace client {

class WavePlot {
  public:
    static constexpr std::size_t COLUMNS = 960;

    // `total_samples`: how many samples per channel will be added (indices 0 to total - 1).
    explicit WavePlot(std::uint64_t total_samples);

    void add(std::uint64_t index, std::int16_t channel0, std::int16_t channel1);

    // A complete SVG document: title, axes with sample indices and sample values, both
    // channels, a legend and, when given, a marker at the trigger position.
    void write_svg(std::ostream& out, std::string_view title,
                   std::optional<std::uint64_t> trigger_index) const;

  private:
    struct Column {
        std::uint64_t first = 0;
        std::array<std::int16_t, 2> low{};
        std::array<std::int16_t, 2> high{};
        bool used = false;
    };

    std::uint64_t total_;
    std::vector<Column> columns_;
};

// `text` with the five XML special characters escaped and control characters dropped.
std::string xml_escape(std::string_view text);

}  // namespace client
