// Measures large oscilloscope read-outs over loopback against a running service:
//  - the service's resident memory while it serves a read-out (sampled from /proc), and
//  - the read-out rate next to a plain program sending the same bytes from memory over a
//    loopback socket.
// Usage: wave_readout --port P --pid PID [--mib 64] [--rss-mib 256] [--rounds 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot connect");
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

void send_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            throw std::runtime_error("send failed");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Receives and discards `size` bytes into a fixed buffer, as a streaming client does.
void drain(int fd, std::size_t size) {
    static std::vector<std::uint8_t> buffer(1 << 20);
    while (size > 0) {
        const ssize_t n = ::recv(fd, buffer.data(), std::min(size, buffer.size()), 0);
        if (n <= 0) {
            throw std::runtime_error("connection closed early");
        }
        size -= static_cast<std::size_t>(n);
    }
}

std::vector<std::uint8_t> request(std::uint16_t command, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> frame = {'Q',
                                       'V',
                                       'E',
                                       'X',
                                       0,
                                       1,
                                       'S',
                                       static_cast<std::uint8_t>(command >> 8),
                                       static_cast<std::uint8_t>(command),
                                       0,
                                       0};
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        frame.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::vector<std::uint8_t> be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Receives `size` bytes.
void receive_exact(int fd, std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) {
            throw std::runtime_error("connection closed early");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Polls the trigger status until the capture is complete (bit 0): a capture takes its time.
void wait_for_capture(int fd, const std::vector<std::uint8_t>& status_request) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        send_all(fd, status_request.data(), status_request.size());
        std::uint8_t answer[13 + 4];
        receive_exact(fd, answer, sizeof answer);
        if ((answer[16] & 1) != 0) {
            return;
        }
        if (Clock::now() > deadline) {
            throw std::runtime_error("the capture did not complete");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Sends one request and reads its response; returns the payload length.
std::uint32_t round_trip(int fd, const std::vector<std::uint8_t>& frame) {
    send_all(fd, frame.data(), frame.size());
    std::uint8_t header[13];
    std::size_t got = 0;
    while (got < sizeof header) {
        const ssize_t n = ::recv(fd, header + got, sizeof header - got, 0);
        if (n <= 0) {
            throw std::runtime_error("no response");
        }
        got += static_cast<std::size_t>(n);
    }
    const std::uint32_t length = (std::uint32_t{header[9]} << 24) |
                                 (std::uint32_t{header[10]} << 16) |
                                 (std::uint32_t{header[11]} << 8) | header[12];
    if (header[7] != 0 || header[8] != 0) {
        drain(fd, length);
        throw std::runtime_error("request refused");
    }
    drain(fd, length);
    return length;
}

std::vector<std::uint8_t> wave_request(std::uint32_t samples) {
    std::vector<std::uint8_t> payload{0};
    const auto offset = be32(0);
    const auto length = be32(samples);
    payload.insert(payload.end(), offset.begin(), offset.end());
    payload.insert(payload.end(), length.begin(), length.end());
    return request(0x0130, payload);
}

long resident_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 12, '\n');
    }
    return -1;
}

// The baseline: a plain program writing `size` bytes from memory to a loopback socket.
double plain_rate(std::size_t size, int rounds) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<std::uint8_t> data(size, 0x5A);
    std::thread sender([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        for (int i = 0; i < rounds; ++i) {
            char go;
            if (::recv(fd, &go, 1, MSG_WAITALL) != 1) {
                break;
            }
            send_all(fd, data.data(), data.size());
        }
        ::close(fd);
    });
    const int fd = connect_to(ntohs(address.sin_port));
    double best = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        const char go = 1;
        send_all(fd, reinterpret_cast<const std::uint8_t*>(&go), 1);
        drain(fd, size);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::max(best, static_cast<double>(size) / seconds);
    }
    sender.join();
    ::close(fd);
    ::close(listener);
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Large oscilloscope read-outs: resident memory and rate", "wave_readout"};
    std::uint16_t port = 9761;
    int pid = 0;
    std::uint32_t mib = 64;
    std::uint32_t rss_mib = 256;
    int rounds = 5;
    app.add_option("--port", port, "service port")->capture_default_str();
    app.add_option("--pid", pid, "service process id, for its resident memory")->required();
    app.add_option("--mib", mib, "read-out size for the rate comparison")->capture_default_str();
    app.add_option("--rss-mib", rss_mib, "read-out size for the memory check")
        ->capture_default_str();
    app.add_option("--rounds", rounds, "repetitions (best rate is reported)")
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    try {
        const int fd = connect_to(port);
        // A capture of the whole memory, so the read-out sends real samples.
        round_trip(fd, request(0x0104, {0, 50}));
        round_trip(fd, request(0x0125, be32(rss_mib * 512 * 1024)));
        round_trip(fd, request(0x0129, {}));
        wait_for_capture(fd, request(0x0127, {}));

        const long before = resident_kib(pid);
        std::atomic<bool> done{false};
        long peak = before;
        std::thread sampler([&] {
            while (!done.load()) {
                peak = std::max(peak, resident_kib(pid));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        round_trip(fd, wave_request(rss_mib * 512 * 1024));
        done = true;
        sampler.join();
        std::printf("read-out of %u MiB: resident %ld KiB before, peak %ld KiB, growth %ld KiB\n",
                    rss_mib, before, peak, peak - before);

        const std::size_t bytes = std::size_t{mib} << 20;
        double best = 0;
        for (int i = 0; i < rounds; ++i) {
            const auto start = Clock::now();
            round_trip(fd, wave_request(mib * 512 * 1024));
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            best = std::max(best, static_cast<double>(bytes) / seconds);
        }
        ::close(fd);
        const double plain = plain_rate(bytes, rounds);
        std::printf("read-out of %u MiB: %.0f MiB/s; plain loopback send: %.0f MiB/s; ratio %.2f\n",
                    mib, best / (1 << 20), plain / (1 << 20), best / plain);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wave_readout: %s\n", e.what());
        return 1;
    }
    return 0;
}
