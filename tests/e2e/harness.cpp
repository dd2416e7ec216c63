#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> argv_storage{program};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    for (char** e = environ; *e != nullptr; ++e) {
        env_storage.emplace_back(*e);
    }
    env_storage.insert(env_storage.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& entry : env_storage) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    const int spawned =
        ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("cannot start " + program);
    }
    out_thread_ = std::thread([this, fd = out[0]] { pump(fd, &Process::out_); });
    err_thread_ = std::thread([this, fd = err[0]] { pump(fd, &Process::err_); });
}

Process::~Process() {
    kill();
    out_thread_.join();
    err_thread_.join();
}

void Process::pump(int fd, std::string Process::*stream) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        std::lock_guard lock(mutex_);
        (this->*stream).append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    --open_streams_;
    changed_.notify_all();
}

bool Process::wait_for(const std::string Process::*stream, const std::string& text,
                       std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        return (this->*stream).find(text) != std::string::npos || open_streams_ == 0;
    }) && (this->*stream).find(text) != std::string::npos;
}

bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
    return wait_for(&Process::out_, text, limit);
}

bool Process::wait_for_error(const std::string& text, std::chrono::milliseconds limit) {
    return wait_for(&Process::err_, text, limit);
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
    if (status_) {
        return status_;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Let the output threads drain what the process wrote before it ended.
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, 2s, [this] { return open_streams_ == 0; });
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
}

std::string Process::output() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string Process::error_output() const {
    std::lock_guard lock(mutex_);
    return err_;
}

void Process::kill() {
    if (status_ || pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
}

SimServer::SimServer(std::vector<std::string> extra_args, std::vector<std::string> environment) {
    char pattern[] = "/tmp/board-e2e-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    directory_ = pattern;
    std::vector<std::string> args{"--port",     "0",           "--panel-text",
                                  panel_path(), "--panel-png", png_path()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    process_ = std::make_unique<Process>(SERVER_SIM_PATH, args, environment);
    const std::string marker = "Server is listening on 0.0.0.0:";
    if (!process_->wait_for_output(marker)) {
        throw std::runtime_error("server-sim did not start: " + process_->output() +
                                 process_->error_output());
    }
    const std::string out = process_->output();
    port_ = static_cast<std::uint16_t>(std::stoi(out.substr(out.find(marker) + marker.size())));
}

std::string SimServer::panel_text() const {
    std::ifstream file(panel_path());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

Client::Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect failed");
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Client::~Client() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void Client::send_raw(const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            throw std::runtime_error("send failed");
        }
        sent += static_cast<std::size_t>(n);
    }
}

void Client::send(std::uint16_t command, const Bytes& payload) {
    send_raw(frame(command, payload));
}

bool Client::read_exact(std::uint8_t* data, std::size_t size, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t got = 0;
    while (got < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        const ssize_t n = ::recv(fd_, data + got, size - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

Reply Client::read_reply(std::chrono::milliseconds limit) {
    std::uint8_t header[13];
    if (!read_exact(header, sizeof header, limit)) {
        throw std::runtime_error("no response header");
    }
    if (std::memcmp(header, "QVEX", 4) != 0 || header[4] != 0 || header[5] != 1 ||
        header[6] != 'R') {
        throw std::runtime_error("malformed response header");
    }
    Reply reply;
    reply.status = static_cast<std::uint16_t>((header[7] << 8) | header[8]);
    const std::uint32_t length = (std::uint32_t{header[9]} << 24) |
                                 (std::uint32_t{header[10]} << 16) |
                                 (std::uint32_t{header[11]} << 8) | header[12];
    reply.payload.resize(length);
    if (length > 0 && !read_exact(reply.payload.data(), length, limit)) {
        throw std::runtime_error("response payload cut short");
    }
    return reply;
}

Reply Client::call(std::uint16_t command, const Bytes& payload) {
    send(command, payload);
    return read_reply();
}

bool Client::read_until_closed(Bytes& received, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        std::uint8_t buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return true;
        }
        received.insert(received.end(), buffer, buffer + n);
    }
}

void Client::close_send() {
    ::shutdown(fd_, SHUT_WR);
}

void Client::reset() {
    const linger abort{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
}

bool Client::has_answer() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

Bytes be32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Bytes be16(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes uart_transfer(std::uint16_t rx_len, std::uint32_t timeout_ms, const Bytes& data) {
    return be16(rx_len) + Bytes{0} + be32(timeout_ms) + data;
}

Bytes frame(std::uint16_t command, const Bytes& payload, char direction, const std::string& magic) {
    Bytes bytes(magic.begin(), magic.end());
    bytes.insert(bytes.end(), {0x00, 0x01, static_cast<std::uint8_t>(direction)});
    const Bytes code = be16(command);
    bytes.insert(bytes.end(), code.begin(), code.end());
    bytes.insert(bytes.end(), {0x00, 0x00});
    const Bytes length = be32(static_cast<std::uint32_t>(payload.size()));
    bytes.insert(bytes.end(), length.begin(), length.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

Bytes read_register_payload(std::uint32_t base, std::uint32_t offset) {
    Bytes payload = be32(base);
    const Bytes off = be32(offset);
    payload.insert(payload.end(), off.begin(), off.end());
    return payload;
}

Bytes write_register_payload(std::uint32_t base, std::uint32_t offset, std::uint32_t value) {
    Bytes payload = read_register_payload(base, offset);
    const Bytes v = be32(value);
    payload.insert(payload.end(), v.begin(), v.end());
    return payload;
}

}  // namespace e2e

#include "driver/module/oled_font.hpp"

namespace e2e {

bool panel_shows(const std::string& panel, int line, int start, int end, std::string_view text) {
    constexpr int ROW = 129;  // 128 characters and a line feed
    if (panel.size() != 64U * ROW) {
        return false;
    }
    std::vector<std::uint8_t> columns(static_cast<std::size_t>(end - start), 0);
    std::size_t x = 0;
    for (const char c : text) {
        for (const std::uint8_t byte : driver::oled_font::glyph(8, static_cast<std::uint8_t>(c))) {
            if (x < columns.size()) {
                columns[x] = byte;
            }
            ++x;
        }
    }
    for (int column = start; column < end; ++column) {
        for (int bit = 0; bit < 8; ++bit) {
            const bool expected =
                ((columns[static_cast<std::size_t>(column - start)] >> bit) & 1U) != 0;
            const bool lit =
                panel[static_cast<std::size_t>((line * 8 + bit) * ROW + column)] == '#';
            if (expected != lit) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace e2e
