// Output that never fails silently: a file descriptor behind a buffer whose every failed write,
// flush or close is reported with the destination's name (a full disk, a closed pipe), and
// files written under a temporary name and renamed into place only once complete, so a failed
// run never destroys an earlier file of the same name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/error.hpp"

namespace client {

class OutputStream {
  public:
    static constexpr std::size_t BUFFER_BYTES = 256 * 1024;

    // Writes to `fd`, which stays open; `name` ("standard output", a path) names it in errors.
    OutputStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

    // Returns: a Local error "writing <name> failed: <reason>".
    Result<void> write(std::span<const std::uint8_t> bytes);
    Result<void> write(std::string_view text);
    Result<void> flush();

    const std::string& name() const { return name_; }

  private:
    Result<void> write_through(std::span<const std::uint8_t> bytes);

    int fd_;
    std::string name_;
    std::vector<std::uint8_t> buffer_;
};

// A new file for `path` in its folder, named ".<file name>.<process id>.XXXXXX" so that one
// left behind by a process that was killed can be told from one still being written.
// Returns: its name and descriptor, or a Local error "cannot create <path>: <reason>".
Result<std::pair<std::filesystem::path, int>> make_temporary(const std::filesystem::path& path);

// Removes the temporary files made for `path` (by make_temporary) by processes that no longer
// run. Returns: the files removed.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& path);

class AtomicFile {
  public:
    // Creates a temporary file in the folder of `path`; nothing of that name is touched yet.
    // Returns: a Local error "cannot create <path>: <reason>".
    static Result<AtomicFile> create(const std::filesystem::path& path);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    // Without a commit the temporary file is removed.
    ~AtomicFile();

    OutputStream& stream() { return stream_; }
    const std::filesystem::path& path() const { return path_; }

    // Flushes and closes the file and renames it to `path`, replacing any file there.
    // Returns: a Local error naming `path`.
    Result<void> commit();

  private:
    AtomicFile(std::filesystem::path path, std::filesystem::path temporary, int fd)
        : path_(std::move(path)),
          temporary_(std::move(temporary)),
          fd_(fd),
          stream_(fd, path_.string()) {}

    std::filesystem::path path_;
    std::filesystem::path temporary_;
    int fd_;
    OutputStream stream_;
};

}  // namespace client
