// An .npy file whose first axis grows as rows are appended, the layout the Python client's
// campaigns use too: the header is laid out with room for any row count (a multiple of 64
// bytes, so the data are aligned and never move), rows are written before the header is
// rewritten in place to count them, and the file is cut back to the rows counted when it is
// finished. A process killed while it appends leaves at most the bytes of the row under way
// beyond what the header counts; numpy ignores them and the next writer cuts them off. The file
// is locked (flock, exclusive) while it is open for writing, so a second writer is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error.hpp"

namespace client {

class GrowingNpy {
  public:
    // The rows of a file: `descr` the dtype as a Python literal ("'<i2'", or a list of fields),
    // `item_bytes` its size, `row_shape` the dimensions after the first.
    struct Rows {
        std::string descr;
        std::uint64_t item_bytes = 0;
        std::vector<std::uint64_t> row_shape;
    };

    // Creates `path` (which must not exist), locked, with a header that counts no row.
    // Returns: a Local error "cannot create <path>: <reason>".
    static Result<GrowingNpy> create(const std::filesystem::path& path, Rows rows);
    // Creates a temporary file for `path` in its folder (see temporary_pattern), to be renamed
    // to `path` once complete.
    static Result<GrowingNpy> create_temporary(const std::filesystem::path& path, Rows rows);
    // Opens an existing file written this way, locked, for appending. Returns: a Local error
    // when it cannot be opened or locked, holds other rows than `descr` and `row_shape`, was
    // not written to grow in place, or is shorter than the rows its header counts.
    static Result<GrowingNpy> open(const std::filesystem::path& path, Rows rows);

    GrowingNpy(GrowingNpy&& other) noexcept;
    GrowingNpy& operator=(GrowingNpy&&) = delete;
    GrowingNpy(const GrowingNpy&) = delete;
    GrowingNpy& operator=(const GrowingNpy&) = delete;
    ~GrowingNpy();

    // Appends bytes after the rows counted and those appended since.
    Result<void> append(std::span<const std::uint8_t> bytes);
    // Rewrites the header to count `rows` rows (written before).
    Result<void> count(std::uint64_t rows);
    // Cuts the file to `rows` rows and counts them.
    Result<void> trim(std::uint64_t rows);
    // Closes the file, which releases its lock.
    void close();
    // Renames the file (a temporary one) to `path`.
    Result<void> rename_to(const std::filesystem::path& path);

    // The rows the header counts.
    std::uint64_t rows() const { return rows_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    GrowingNpy(std::filesystem::path path, int fd, Rows rows, std::uint64_t count);
    // Locks a new file and writes its header; removes it on failure.
    static Result<GrowingNpy> start(GrowingNpy file);

    std::filesystem::path path_;
    int fd_;
    Rows layout_;
    std::uint64_t header_size_;
    std::uint64_t row_bytes_;
    std::uint64_t rows_;
    // Where the next appended byte goes.
    std::uint64_t end_;
};

}  // namespace client
