#include "client/wave_plot.hpp"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <limits>

namespace client {

namespace {

// Page layout in SVG user units.
constexpr double WIDTH = 1100;
constexpr double HEIGHT = 560;
constexpr double PLOT_LEFT = 90;
constexpr double PLOT_TOP = 60;
constexpr double PLOT_WIDTH = static_cast<double>(WavePlot::COLUMNS);
constexpr double PLOT_HEIGHT = 420;
constexpr int TICKS = 5;
constexpr std::array<std::string_view, 2> CHANNEL_COLOURS = {"#1f77b4", "#d62728"};

}  // namespace

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') {
                    out += c;
                }
        }
    }
    return out;
}

WavePlot::WavePlot(std::uint64_t total_samples, std::vector<std::uint8_t> channels)
    : total_(total_samples),
      channels_(std::move(channels)),
      columns_(channels_.size(), std::vector<Column>(static_cast<std::size_t>(
                                     std::min<std::uint64_t>(total_samples, COLUMNS)))) {}

void WavePlot::add(std::size_t slot, std::uint64_t index, std::int16_t value) {
    if (index >= total_ || slot >= columns_.size()) {
        return;
    }
    std::vector<Column>& row = columns_[slot];
    Column& column = row[static_cast<std::size_t>(index * row.size() / total_)];
    if (!column.used) {
        column = {index, value, value, true};
        return;
    }
    column.first = std::min(column.first, index);
    column.low = std::min(column.low, value);
    column.high = std::max(column.high, value);
}

void WavePlot::write_svg(std::ostream& out, std::string_view title,
                         std::optional<std::uint64_t> trigger_index) const {
    int lowest = std::numeric_limits<int>::max();
    int highest = std::numeric_limits<int>::min();
    for (const std::vector<Column>& row : columns_) {
        for (const Column& column : row) {
            if (column.used) {
                lowest = std::min(lowest, int{column.low});
                highest = std::max(highest, int{column.high});
            }
        }
    }
    if (lowest > highest) {
        lowest = -1;
        highest = 1;
    }
    if (lowest == highest) {
        --lowest;
        ++highest;
    }
    const double span = highest - lowest;
    const double bottom_value = lowest - span * 0.05;
    const double top_value = highest + span * 0.05;
    const auto y_of = [&](double value) {
        return PLOT_TOP + PLOT_HEIGHT * (top_value - value) / (top_value - bottom_value);
    };
    const double last_index = total_ > 1 ? static_cast<double>(total_ - 1) : 1.0;
    const auto x_of = [&](std::uint64_t index) {
        return PLOT_LEFT + PLOT_WIDTH * static_cast<double>(index) / last_index;
    };

    fmt::print(out,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
               "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"12\">\n"
               "<rect width=\"{0}\" height=\"{1}\" fill=\"white\"/>\n"
               "<text x=\"{2}\" y=\"28\" text-anchor=\"middle\" font-size=\"15\">{3}</text>\n",
               WIDTH, HEIGHT, WIDTH / 2, xml_escape(title));

    fmt::print(out, "<g stroke=\"#dddddd\" stroke-width=\"1\">\n");
    for (int tick = 0; tick <= TICKS; ++tick) {
        const double fraction = static_cast<double>(tick) / TICKS;
        const double y = PLOT_TOP + PLOT_HEIGHT * fraction;
        const double x = PLOT_LEFT + PLOT_WIDTH * fraction;
        fmt::print(out, "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\"/>\n",
                   PLOT_LEFT, y, PLOT_LEFT + PLOT_WIDTH, y);
        fmt::print(out, "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\"/>\n", x,
                   PLOT_TOP, x, PLOT_TOP + PLOT_HEIGHT);
    }
    fmt::print(out, "</g>\n<g fill=\"black\">\n");
    for (int tick = 0; tick <= TICKS; ++tick) {
        const double fraction = static_cast<double>(tick) / TICKS;
        const double value = top_value - (top_value - bottom_value) * fraction;
        fmt::print(out, "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"end\">{:.0f}</text>\n",
                   PLOT_LEFT - 8, PLOT_TOP + PLOT_HEIGHT * fraction + 4, value);
        const auto index = static_cast<std::uint64_t>(last_index * fraction + 0.5);
        fmt::print(out, "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">{}</text>\n",
                   PLOT_LEFT + PLOT_WIDTH * fraction, PLOT_TOP + PLOT_HEIGHT + 18,
                   total_ > 0 ? index : 0);
    }
    fmt::print(out,
               "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">sample</text>\n"
               "<text x=\"20\" y=\"{:.1f}\" text-anchor=\"middle\" "
               "transform=\"rotate(-90 20 {:.1f})\">sample value (signed 16-bit)</text>\n"
               "</g>\n",
               PLOT_LEFT + PLOT_WIDTH / 2, PLOT_TOP + PLOT_HEIGHT + 40, PLOT_TOP + PLOT_HEIGHT / 2,
               PLOT_TOP + PLOT_HEIGHT / 2);
    fmt::print(out,
               "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"none\" "
               "stroke=\"black\"/>\n",
               PLOT_LEFT, PLOT_TOP, PLOT_WIDTH, PLOT_HEIGHT);

    if (trigger_index && *trigger_index < total_) {
        const double x = x_of(*trigger_index);
        fmt::print(out,
                   "<line x1=\"{0:.1f}\" y1=\"{1:.1f}\" x2=\"{0:.1f}\" y2=\"{2:.1f}\" "
                   "stroke=\"#2ca02c\" stroke-dasharray=\"6 4\"/>\n"
                   "<text x=\"{3:.1f}\" y=\"{4:.1f}\" fill=\"#2ca02c\">trigger</text>\n",
                   x, PLOT_TOP, PLOT_TOP + PLOT_HEIGHT, x + 4, PLOT_TOP + 14);
    }

    for (std::size_t slot = 0; slot < channels_.size(); ++slot) {
        const std::uint8_t channel = channels_[slot];
        const std::string_view colour = CHANNEL_COLOURS[channel % CHANNEL_COLOURS.size()];
        fmt::print(out, "<polyline fill=\"none\" stroke=\"{}\" stroke-width=\"1\" points=\"",
                   colour);
        for (const Column& column : columns_[slot]) {
            if (!column.used) {
                continue;
            }
            const double x = x_of(column.first);
            fmt::print(out, "{:.1f},{:.1f} ", x, y_of(column.high));
            if (column.low != column.high) {
                fmt::print(out, "{:.1f},{:.1f} ", x, y_of(column.low));
            }
        }
        fmt::print(out, "\"/>\n");
        const double legend_x = PLOT_LEFT + PLOT_WIDTH - 140 + 70 * static_cast<double>(slot);
        fmt::print(out,
                   "<line x1=\"{0:.1f}\" y1=\"44\" x2=\"{1:.1f}\" y2=\"44\" stroke=\"{2}\" "
                   "stroke-width=\"3\"/>\n"
                   "<text x=\"{3:.1f}\" y=\"48\">CH{4}</text>\n",
                   legend_x, legend_x + 20, colour, legend_x + 24, channel);
    }
    fmt::print(out, "</svg>\n");
}

}  // namespace client
