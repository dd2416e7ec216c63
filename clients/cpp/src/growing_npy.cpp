#include "client/growing_npy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <limits>
#include <utility>

#include "client/output.hpp"
#include "protocol/error_chain.hpp"

namespace client {

namespace {

// Magic and version 1.0; the literal holds a zero byte, so its length is given.
constexpr std::string_view MAGIC("\x93NUMPY\x01\x00", 8);
// Magic, version and the two bytes of the header length.
constexpr std::size_t PREAMBLE = MAGIC.size() + 2;
constexpr std::uint64_t ALIGNMENT = 64;
// The header has room for any count up to this one (19 digits).
constexpr std::uint64_t MAX_ROWS = std::numeric_limits<std::int64_t>::max();

// The description dict as Python writes it: "{'descr': '<i2', 'fortran_order': False,
// 'shape': (3, 2, 4096), }", the shape a tuple ("(3,)" with one dimension).
std::string dict_text(const GrowingNpy::Rows& layout, std::uint64_t rows) {
    std::string out =
        fmt::format("{{'descr': {}, 'fortran_order': False, 'shape': ({}", layout.descr, rows);
    if (layout.row_shape.empty()) {
        out += ",";
    }
    for (const std::uint64_t dimension : layout.row_shape) {
        fmt::format_to(std::back_inserter(out), ", {}", dimension);
    }
    return out + "), }";
}

std::uint64_t header_size_of(const GrowingNpy::Rows& layout) {
    const std::uint64_t longest = PREAMBLE + dict_text(layout, MAX_ROWS).size() + 1;
    return (longest + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
}

// The whole header of `size` bytes counting `rows`: the dict padded with blanks, then a line
// feed.
std::string header_text(const GrowingNpy::Rows& layout, std::uint64_t rows, std::uint64_t size) {
    std::string dict = dict_text(layout, rows);
    dict.append(static_cast<std::size_t>(size - PREAMBLE - dict.size() - 1), ' ');
    dict += '\n';
    std::string out(MAGIC);
    out += static_cast<char>(dict.size() & 0xFF);
    out += static_cast<char>((dict.size() >> 8) & 0xFF);
    return out + dict;
}

std::uint64_t row_bytes_of(const GrowingNpy::Rows& layout) {
    std::uint64_t bytes = layout.item_bytes;
    for (const std::uint64_t dimension : layout.row_shape) {
        bytes *= dimension;
    }
    return bytes;
}

Error file_error(std::string_view what, const std::filesystem::path& path, int error) {
    return Error::local(
        fmt::format("{} {}: {}", what, path.string(), protocol::errno_description(error)));
}

Result<void> write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset,
                      const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t written =
            ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(file_error("writing", path, errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
    return {};
}

Result<void> write_text_at(int fd, std::string_view text, std::uint64_t offset,
                           const std::filesystem::path& path) {
    return write_at(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                    offset, path);
}

Result<void> lock(int fd, const std::filesystem::path& path) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return {};
    }
    if (errno == EWOULDBLOCK) {
        return std::unexpected(
            Error::local(fmt::format("{} is being written by another process", path.string())));
    }
    return std::unexpected(file_error("cannot lock", path, errno));
}

}  // namespace

GrowingNpy::GrowingNpy(std::filesystem::path path, int fd, Rows layout, std::uint64_t count)
    : path_(std::move(path)),
      fd_(fd),
      layout_(std::move(layout)),
      header_size_(header_size_of(layout_)),
      row_bytes_(row_bytes_of(layout_)),
      rows_(count),
      end_(header_size_ + count * row_bytes_) {}

GrowingNpy::GrowingNpy(GrowingNpy&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      layout_(std::move(other.layout_)),
      header_size_(other.header_size_),
      row_bytes_(other.row_bytes_),
      rows_(other.rows_),
      end_(other.end_) {}

GrowingNpy::~GrowingNpy() {
    close();
}

void GrowingNpy::close() {
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
}

Result<GrowingNpy> GrowingNpy::create(const std::filesystem::path& path, Rows layout) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return std::unexpected(file_error("cannot create", path, errno));
    }
    return start(GrowingNpy(path, fd, std::move(layout), 0));
}

Result<GrowingNpy> GrowingNpy::create_temporary(const std::filesystem::path& path, Rows layout) {
    auto made = make_temporary(path);
    if (!made) {
        return std::unexpected(std::move(made.error()));
    }
    auto& [temporary, fd] = *made;
    return start(GrowingNpy(temporary, fd, std::move(layout), 0));
}

Result<GrowingNpy> GrowingNpy::start(GrowingNpy file) {
    const std::filesystem::path path = file.path_;
    const int fd = file.fd_;
    auto written = lock(fd, path);
    if (written) {
        written = file.count(0);
    }
    if (!written) {
        file.close();
        ::unlink(path.c_str());
        return std::unexpected(std::move(written.error()));
    }
    return file;
}

Result<GrowingNpy> GrowingNpy::open(const std::filesystem::path& path, Rows layout) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(file_error("cannot open", path, errno));
    }
    GrowingNpy file(path, fd, std::move(layout), 0);
    if (auto locked = lock(fd, path); !locked) {
        return std::unexpected(std::move(locked.error()));
    }
    const std::uint64_t size = file.header_size_;
    std::string found(static_cast<std::size_t>(size), '\0');
    const ssize_t read = ::pread(fd, found.data(), found.size(), 0);
    // The header as this layout writes it, with its count read from the file.
    const std::string expected = header_text(file.layout_, 0, size);
    const std::string prefix = expected.substr(0, expected.find("'shape': (") + 10);
    std::uint64_t rows = 0;
    bool matches = read == static_cast<ssize_t>(size) && found.starts_with(prefix);
    if (matches) {
        const char* first = found.data() + prefix.size();
        const char* last = found.data() + found.size();
        const auto parsed = std::from_chars(first, last, rows);
        matches = parsed.ec == std::errc{} && rows <= MAX_ROWS &&
                  found == header_text(file.layout_, rows, size);
    }
    if (!matches) {
        return std::unexpected(Error::local(fmt::format(
            "{} does not hold rows of this campaign's layout in a file that grows in place "
            "(expected {})",
            path.string(), dict_text(file.layout_, 0))));
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return std::unexpected(file_error("cannot read", path, errno));
    }
    if (static_cast<std::uint64_t>(status.st_size) < size + rows * file.row_bytes_) {
        return std::unexpected(Error::local(
            fmt::format("{} is shorter than the {} rows its header counts: it was cut short",
                        path.string(), rows)));
    }
    file.rows_ = rows;
    file.end_ = size + rows * file.row_bytes_;
    return file;
}

Result<void> GrowingNpy::append(std::span<const std::uint8_t> bytes) {
    auto written = write_at(fd_, bytes, end_, path_);
    if (written) {
        end_ += bytes.size();
    }
    return written;
}

Result<void> GrowingNpy::count(std::uint64_t rows) {
    auto written = write_text_at(fd_, header_text(layout_, rows, header_size_), 0, path_);
    if (written) {
        rows_ = rows;
    }
    return written;
}

Result<void> GrowingNpy::trim(std::uint64_t rows) {
    const std::uint64_t size = header_size_ + rows * row_bytes_;
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
        return std::unexpected(file_error("cannot cut", path_, errno));
    }
    end_ = size;
    return count(rows);
}

Result<void> GrowingNpy::rename_to(const std::filesystem::path& path) {
    if (::rename(path_.c_str(), path.c_str()) != 0) {
        return std::unexpected(
            Error::local(fmt::format("cannot rename {} to {}: {}", path_.string(), path.string(),
                                     protocol::errno_description(errno))));
    }
    path_ = path;
    return {};
}

}  // namespace client
