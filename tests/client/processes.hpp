// The programs under test as child processes: server-sim on a free loopback port, and boardctl
// run to completion with its output captured.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ports.hpp"

namespace client_test {

using test_support::free_port;

// Makes one connect attempt to the loopback port; success means something is listening there, and
// the socket is closed either way.
inline bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// How a child's surroundings differ from the test's own.
struct RunOptions {
    // Environment variables set (a value) or removed (nothing) in the child.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment{};
    // Standard output goes to this descriptor instead of a captured file.
    int stdout_fd = -1;
};

// The environment changes and descriptor setup run after fork, so only the child sees them.
// Standard input is /dev/null, so the program never waits on the test's terminal. execv takes
// argv[0] as a path and does not search PATH. If exec fails, _exit(127) ends the copy without
// running the parent's exit handlers or flushing its stdio buffers. The parent gets the child's
// pid.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path,
                   const std::string& err_path, const RunOptions& options = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [name, value] : options.environment) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        // A given stdout_fd takes the place of the captured file, and out_path is then not opened.
        const int out = options.stdout_fd >= 0
                            ? options.stdout_fd
                            : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // Streams the whole file; a file that cannot be opened gives an empty string.
    text << file.rdbuf();
    return text.str();
}

// A temporary folder removed with everything in it.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "client-test-XXXXXX").string();
        // mkdtemp creates the folder and replaces the XXXXXX in place, which is why it writes into
        // the string's own buffer.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // Errors while removing are ignored, so the destructor never throws.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// server-sim listening on a free loopback port; stopped when this goes away.
class ServerSim {
  public:
    ServerSim() {
        // Tries up to three ports, because a port reported free can be taken by another process
        // before the child binds it. Each try polls every 20 ms for up to 10 seconds. A child that
        // has already exited ends the wait at once, and a failed try kills and reaps its child
        // before the next one.
        for (int attempt = 0; attempt < 3 && pid_ <= 0; ++attempt) {
            port_ = free_port();
            const pid_t pid =
                spawn({SERVER_SIM_PATH, "--port", std::to_string(port_)},
                      (dir_.path() / "stdout").string(), (dir_.path() / "stderr").string());
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline) {
                if (accepts_connections(port_)) {
                    pid_ = pid;
                    return;
                }
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // The stderr file is truncated on every try, so the message shows only the last try's
        // text.
        throw std::runtime_error("server-sim did not start: " + read_file(dir_.path() / "stderr"));
    }
    ServerSim(const ServerSim&) = delete;
    ServerSim& operator=(const ServerSim&) = delete;
    // The destructor body runs before members are destroyed, so the child is stopped and reaped
    // before dir_ and its output files are removed.
    ~ServerSim() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    std::uint16_t port() const { return port_; }

  private:
    // dir_ is declared first, so it exists before the constructor body spawns children that write
    // into it.
    TempDir dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

struct RunResult {
    int exit_status = -1;
    std::string out;
    std::string err;
};

// Runs `program` with `args` to completion.
inline RunResult run(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options = {}) {
    TempDir dir;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid =
        spawn(argv, (dir.path() / "stdout").string(), (dir.path() / "stderr").string(), options);
    int status = 0;
    ::waitpid(pid, &status, 0);
    RunResult result;
    // A child killed by a signal reports 128 plus the signal number, as shells do: SIGKILL (9)
    // gives 137.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Both outputs are read before dir goes out of scope and removes the files.
    result.out = read_file(dir.path() / "stdout");
    result.err = read_file(dir.path() / "stderr");
    return result;
}

}  // namespace client_test
