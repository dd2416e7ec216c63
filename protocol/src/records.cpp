#include "protocol/records.hpp"

#include <fmt/format.h>

namespace protocol::detail {

DecodeError in_field(DecodeError error, std::string_view record, std::string_view field,
                     std::string_view file, std::uint32_t line) {
    return std::move(error).with_context(
        {fmt::format("While parsing field '{}' in {}", field, record), file, line});
}

}  // namespace protocol::detail
