// A scripted peer on a loopback port: accepts one connection and runs a script on it, so tests
// can answer a client with any bytes, cut a frame short or stay silent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

namespace client_test {

// One request as read_request splits it: the raw 15-byte header, the command taken from header
// bytes 7 and 8, and the payload whose length is in header bytes 11 to 14.
struct ReceivedRequest {
    std::array<std::uint8_t, 15> header{};
    std::uint16_t command = 0;
    std::vector<std::uint8_t> payload;
};

// Loops because recv may return fewer bytes than asked for. A return of 0 (the peer closed) or an
// error gives false, and any bytes already read are then lost to the caller.
inline bool read_exact(int fd, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = ::recv(fd, out.data() + done, out.size() - done, 0);
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Reads one request frame. Returns: nothing when the client closed the connection.
inline std::optional<ReceivedRequest> read_request(int fd) {
    ReceivedRequest request;
    if (!read_exact(fd, request.header)) {
        return std::nullopt;
    }
    // Both fields are big-endian: header bytes 0x01 0x02 give command 0x0102, and length bytes 00
    // 00 01 02 give a payload of 258 bytes.
    request.command = static_cast<std::uint16_t>((request.header[7] << 8) | request.header[8]);
    const std::uint32_t length = (std::uint32_t{request.header[11]} << 24) |
                                 (std::uint32_t{request.header[12]} << 16) |
                                 (std::uint32_t{request.header[13]} << 8) | request.header[14];
    // A length of 0 leaves the payload empty, and read_exact on an empty span returns true at
    // once.
    request.payload.resize(length);
    if (!read_exact(fd, request.payload)) {
        return std::nullopt;
    }
    return request;
}

inline void send_bytes(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL keeps a send to a client that has already closed from raising SIGPIPE in
        // the test process. An error return just stops sending, and the script is not told.
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            return;
        }
        done += static_cast<std::size_t>(sent);
    }
}

// A response frame: "QVEX", marker 1, 'R', status, length, payload.
inline std::vector<std::uint8_t> response(std::uint16_t status,
                                          std::span<const std::uint8_t> payload = {}) {
    // Example: status 0x0102 with a 3-byte payload gives the 13 header bytes ending 'R', 0x01,
    // 0x02, 0, 0, 0, 3, then the payload, 16 bytes in all.
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::vector<std::uint8_t> frame = {'Q',
                                       'V',
                                       'E',
                                       'X',
                                       0,
                                       1,
                                       'R',
                                       static_cast<std::uint8_t>(status >> 8),
                                       static_cast<std::uint8_t>(status),
                                       static_cast<std::uint8_t>(length >> 24),
                                       static_cast<std::uint8_t>(length >> 16),
                                       static_cast<std::uint8_t>(length >> 8),
                                       static_cast<std::uint8_t>(length)};
    // Byte by byte: GCC 12 takes a range insert here for a write out of bounds (-Warray-bounds).
    frame.reserve(frame.size() + payload.size());
    for (const std::uint8_t byte : payload) {
        frame.push_back(byte);
    }
    return frame;
}

// Waits until the client closes its end.
inline void wait_for_close(int fd) {
    std::array<std::uint8_t, 256> sink{};
    // Reads and discards until recv returns 0 when the client closes, or returns an error.
    while (::recv(fd, sink.data(), sink.size(), 0) > 0) {
    }
}

class FakeService {
  public:
    using Script = std::function<void(int fd)>;

    explicit FakeService(Script script) {
        // Port 0 stays in the zeroed address, so bind takes any free loopback port, and
        // getsockname reads back which one.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
        // listener_ is set before the thread starts, and the script moves into the thread. The
        // thread serves only the first accepted connection and closes it once the script returns.
        thread_ = std::thread([this, script = std::move(script)] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            script(fd);
            ::close(fd);
        });
    }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;
    // On Linux, shutting down the listener makes an accept that is still waiting return with an
    // error, so join does not hang when no client ever connected. A script that is still running
    // is waited for.
    ~FakeService() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }

  private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace client_test
