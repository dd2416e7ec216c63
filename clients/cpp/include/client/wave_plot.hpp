// An SVG plot of a capture of one or both channels, built while the samples stream past in any
// order: each pixel column keeps the lowest and highest sample of each channel that falls on
// it, so the plot of a capture of any length costs a fixed amount of memory and still shows
// every peak.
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

    // `total_samples`: how many samples per channel will be added (indices 0 to total - 1);
    // `channels`: the channel numbers plotted, one or two.
    WavePlot(std::uint64_t total_samples, std::vector<std::uint8_t> channels);

    // Sample `index` of the channel at position `slot` of `channels`.
    void add(std::size_t slot, std::uint64_t index, std::int16_t value);

    // A complete SVG document: title, axes with sample indices and sample values, the
    // channels, a legend and, when given, a marker at the trigger position.
    void write_svg(std::ostream& out, std::string_view title,
                   std::optional<std::uint64_t> trigger_index) const;

  private:
    struct Column {
        std::uint64_t first = 0;
        std::int16_t low = 0;
        std::int16_t high = 0;
        bool used = false;
    };

    std::uint64_t total_;
    std::vector<std::uint8_t> channels_;
    // One row of columns per plotted channel.
    std::vector<std::vector<Column>> columns_;
};

// `text` with the five XML special characters escaped and control characters dropped.
std::string xml_escape(std::string_view text);

}  // namespace client
