// The NumPy array file format (.npy, version 1.0): a header describing the array, then the
// array's bytes in C order. numpy.load reads it; so does any reader of the published format.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace client {

// The header: magic "\x93NUMPY", version 1.0, the header length (u16, little-endian) and the
// description dict, padded with spaces and ended by a line feed so that the data starts at a
// multiple of 64 bytes. `descr` is the dtype as a Python literal ("'<i2'", or a list of
// fields for a structured array); `shape` gives each dimension.
std::string npy_header(std::string_view descr, std::span<const std::uint64_t> shape);

}  // namespace client
