#include "client/npy.hpp"

#include <fmt/format.h>

#include <iterator>

namespace client {

std::string npy_header(std::string_view descr, std::span<const std::uint64_t> shape) {
    // Magic and version 1.0; the literal holds a zero byte, so its length is given.
    constexpr std::string_view MAGIC("\x93NUMPY\x01\x00", 8);
    constexpr std::size_t ALIGNMENT = 64;
    // Magic and version, then the two bytes of the header length.
    constexpr std::size_t PREAMBLE = MAGIC.size() + 2;

    std::string dict = fmt::format("{{'descr': {}, 'fortran_order': False, 'shape': (", descr);
    for (const std::uint64_t dimension : shape) {
        fmt::format_to(std::back_inserter(dict), "{}, ", dimension);
    }
    if (shape.size() > 1) {
        // "(3, 2, 5, )" reads as a tuple too, but "(3, 2, 5)" is the form numpy writes; a
        // single dimension keeps its comma: "(3,)".
        dict.resize(dict.size() - 2);
    } else if (shape.size() == 1) {
        dict.pop_back();
    }
    dict += "), }";
    const std::size_t unpadded = PREAMBLE + dict.size() + 1;
    dict.append((ALIGNMENT - unpadded % ALIGNMENT) % ALIGNMENT, ' ');
    dict += '\n';

    std::string header(MAGIC);
    header += static_cast<char>(dict.size() & 0xFF);
    header += static_cast<char>((dict.size() >> 8) & 0xFF);
    header += dict;
    return header;
}

}  // namespace client
