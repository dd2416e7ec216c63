#include "client/output.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "protocol/error_chain.hpp"

namespace client {

namespace {

Error write_failed(const std::string& name, int error) {
    return Error::local(
        fmt::format("writing {} failed: {}", name, protocol::errno_description(error)));
}

}  // namespace

Result<void> OutputStream::write_through(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(write_failed(name_, errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> OutputStream::write(std::span<const std::uint8_t> bytes) {
    if (buffer_.size() + bytes.size() > BUFFER_BYTES) {
        if (auto flushed = flush(); !flushed) {
            return flushed;
        }
        if (bytes.size() >= BUFFER_BYTES) {
            return write_through(bytes);
        }
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
}

Result<void> OutputStream::write(std::string_view text) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<void> OutputStream::flush() {
    auto written = write_through(buffer_);
    buffer_.clear();
    return written;
}

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& path) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(Error::local(fmt::format("cannot create {}: {}", path.string(),
                                                        protocol::errno_description(errno))));
    }
    // mkostemp makes the file private; the finished file gets the permissions of any new file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    return AtomicFile(path, pattern, fd);
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      stream_(std::move(other.stream_)) {
    other.temporary_.clear();
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
    }
}

Result<void> AtomicFile::commit() {
    if (auto flushed = stream_.flush(); !flushed) {
        return flushed;
    }
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        return std::unexpected(write_failed(path_.string(), errno));
    }
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        return std::unexpected(
            Error::local(fmt::format("cannot rename {} to {}: {}", temporary_.string(),
                                     path_.string(), protocol::errno_description(errno))));
    }
    temporary_.clear();
    return {};
}

}  // namespace client
