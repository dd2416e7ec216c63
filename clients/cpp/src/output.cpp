#include "client/output.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "protocol/error_chain.hpp"

namespace client {

namespace {

std::optional<pid_t> parse_pid(std::string_view text) {
    pid_t pid = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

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

namespace {

std::filesystem::path folder_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

std::string temporary_prefix(const std::filesystem::path& path) {
    return "." + path.filename().string() + ".";
}

}  // namespace

Result<std::pair<std::filesystem::path, int>> make_temporary(const std::filesystem::path& path) {
    std::string pattern =
        (folder_of(path) / fmt::format("{}{}.XXXXXX", temporary_prefix(path), ::getpid())).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(Error::local(fmt::format("cannot create {}: {}", path.string(),
                                                        protocol::errno_description(errno))));
    }
    // mkostemp makes the file private; the finished file gets the permissions of any new file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    return std::pair{std::filesystem::path(pattern), fd};
}

std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> removed;
    const std::string prefix = temporary_prefix(path);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder_of(path), error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) {
            continue;
        }
        // ".<file name>.<pid>.XXXXXX"
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const std::size_t dot = rest.find('.');
        if (dot == std::string_view::npos || rest.size() - dot - 1 != 6) {
            continue;
        }
        const auto pid = parse_pid(rest.substr(0, dot));
        if (!pid || *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH) {
            continue;
        }
        std::error_code ignored;
        if (std::filesystem::remove(entry.path(), ignored)) {
            removed.push_back(entry.path());
        }
    }
    return removed;
}

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& path) {
    auto made = make_temporary(path);
    if (!made) {
        return std::unexpected(std::move(made.error()));
    }
    return AtomicFile(path, made->first, made->second);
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
