// The yardstick for the service's network figures: the least a server of the board protocol
// has to do. One thread, one epoll set, plain non-blocking sockets. Each connection reads into
// its own buffer, answers every complete request in it from memory and sends the answers of
// one read in one gather write; whatever the socket does not take waits for EPOLLOUT, and the
// connection reads nothing more until it is sent.
//
// Answered: osc_get_trigger_status (0x0127), read_register (0x0004), get_bitstream_version
// (0x0007) and osc_get_channel_wave (0x0130), whose samples go out straight from a sample
// buffer filled with a test pattern as far as requests reach into it. Every other code gets
// status 0x8001. Framing errors get status 0x8000 and their text, then the connection closes.
//
// Usage: ref_server [--port N] [--sample-mib M]; prints "listening on 127.0.0.1:PORT".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/frame.hpp"

namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::size_t OUT_CHUNK = 16 * 1024;
constexpr std::uint32_t CHANNEL_SAMPLES = 0x8000000;
constexpr std::uint16_t STATUS_ERROR = 0x8000;
constexpr std::uint16_t STATUS_UNSUPPORTED = 0x8001;
constexpr std::string_view IDENTITY = "Z6-1.4.2-release.118";
constexpr std::array<std::uint8_t, 4> TRIGGER_STATUS = {0, 0, 0, 1};
// A response header with its fixed fields; status and length are filled in.
constexpr std::array<std::uint8_t, 13> RESPONSE_HEADER = {'Q', 'V', 'E', 'X', 0, 1, 'R'};

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

// Samples as a capture leaves them: 16-bit little-endian words of a sawtooth. The memory is
// reserved at once and written only as far as requests have reached, so an unused part costs
// nothing and every byte sent was written before.
class SampleBuffer {
  public:
    explicit SampleBuffer(std::size_t bytes) : size_(bytes) {}
    SampleBuffer(const SampleBuffer&) = delete;
    SampleBuffer& operator=(const SampleBuffer&) = delete;
    ~SampleBuffer() {
        if (data_ != nullptr) {
            ::munmap(data_, size_);
        }
    }

    std::size_t size() const { return size_; }

    // Returns: `length` bytes from `offset`, all written, or nothing if the buffer is too short
    // or cannot be reserved.
    const std::uint8_t* bytes(std::size_t offset, std::size_t length) {
        if (offset > size_ || length > size_ - offset) {
            return nullptr;
        }
        if (data_ == nullptr) {
            void* memory = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (memory == MAP_FAILED) {
                return nullptr;
            }
            data_ = static_cast<std::uint8_t*>(memory);
        }
        const std::size_t end = (offset + length + 1) & ~std::size_t{1};
        for (std::size_t i = filled_; i < end; i += 2) {
            const auto sample = static_cast<std::uint16_t>((i / 2) * 37);
            data_[i] = static_cast<std::uint8_t>(sample);
            data_[i + 1] = static_cast<std::uint8_t>(sample >> 8);
        }
        filled_ = std::max(filled_, end);
        return data_ + offset;
    }

  private:
    std::size_t size_;
    std::uint8_t* data_ = nullptr;
    std::size_t filled_ = 0;
};

// Bytes waiting to be sent: a run of small answers in the connection's output buffer, or
// samples sent from the sample buffer.
struct Piece {
    const std::uint8_t* external = nullptr;
    std::size_t begin = 0;
    std::size_t length = 0;
};

struct Connection {
    int fd = -1;
    std::vector<std::uint8_t> in;
    std::size_t in_begin = 0;
    std::size_t in_end = 0;
    // Small answers, copied one after the other; `out_end` bytes are in use.
    std::vector<std::uint8_t> out = std::vector<std::uint8_t>(OUT_CHUNK);
    std::size_t out_end = 0;
    // Set only while a read-out is waiting to be sent: the order of the output.
    std::vector<Piece> pieces;
    std::size_t first_piece = 0;
    std::size_t out_sent = 0;
    // With read-outs waiting: the output bytes already listed as pieces.
    std::size_t out_listed = 0;
    bool close_after_send = false;
    bool waiting_for_output = false;
};

class Server {
  public:
    Server(int listener, std::size_t sample_bytes)
        : listener_(listener), epoll_(::epoll_create1(EPOLL_CLOEXEC)), samples_(sample_bytes) {
        registers_[3] = 0x01008076;
        registers_[4] = 0x00104002;
    }

    int run() {
        if (epoll_ < 0 || !watch(listener_, nullptr, EPOLLIN, EPOLL_CTL_ADD)) {
            std::perror("epoll");
            return 1;
        }
        std::array<epoll_event, 256> events;
        for (;;) {
            const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                std::perror("epoll_wait");
                return 1;
            }
            for (int i = 0; i < n; ++i) {
                const epoll_event& event = events[static_cast<std::size_t>(i)];
                auto* connection = static_cast<Connection*>(event.data.ptr);
                if (connection == nullptr) {
                    accept_all();
                    continue;
                }
                const bool alive = connection->waiting_for_output
                                       ? (event.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0 ||
                                             send_pending(*connection)
                                       : receive(*connection);
                if (!alive) {
                    ::close(connection->fd);
                    delete connection;
                }
            }
        }
    }

  private:
    bool watch(int fd, Connection* connection, std::uint32_t events, int operation) {
        epoll_event event{};
        event.events = events;
        event.data.ptr = connection;
        return ::epoll_ctl(epoll_, operation, fd, &event) == 0;
    }

    void accept_all() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            auto* connection = new Connection;
            connection->fd = fd;
            connection->in.resize(READ_CHUNK);
            if (!watch(fd, connection, EPOLLIN, EPOLL_CTL_ADD)) {
                ::close(fd);
                delete connection;
            }
        }
    }

    // Reads once, answers every complete request and sends the answers.
    // Returns: false when the connection is to be closed.
    bool receive(Connection& c) {
        if (c.in_begin == c.in_end) {
            c.in_begin = c.in_end = 0;
        } else if (c.in.size() - c.in_end < READ_CHUNK / 2 && c.in_begin > 0) {
            std::memmove(c.in.data(), c.in.data() + c.in_begin, c.in_end - c.in_begin);
            c.in_end -= c.in_begin;
            c.in_begin = 0;
        }
        if (c.in_end == c.in.size()) {
            c.in.resize(c.in.size() * 2);
        }
        const ssize_t n = ::recv(c.fd, c.in.data() + c.in_end, c.in.size() - c.in_end, 0);
        if (n <= 0) {
            return n < 0 && (errno == EAGAIN || errno == EINTR);
        }
        c.in_end += static_cast<std::size_t>(n);

        while (!c.close_after_send && c.in_end - c.in_begin >= protocol::REQUEST_HEADER_LEN) {
            const std::uint8_t* header = c.in.data() + c.in_begin;
            const std::uint32_t length = be32(header + 11);
            if (std::memcmp(header, "QVEX", 4) != 0) {
                refuse(c, "Invalid magic code");
                break;
            }
            if (header[6] != 'S') {
                refuse(c, "Invalid direction");
                break;
            }
            if (length > protocol::MAX_PAYLOAD_LEN) {
                refuse(c, "Payload too large");
                break;
            }
            const std::size_t frame = protocol::REQUEST_HEADER_LEN + length;
            if (c.in_end - c.in_begin < frame) {
                if (c.in.size() - c.in_begin < frame) {
                    c.in.resize(c.in_begin + frame);
                }
                break;
            }
            const auto command = static_cast<std::uint16_t>((header[7] << 8) | header[8]);
            answer(c, command, std::span(header + protocol::REQUEST_HEADER_LEN, length));
            c.in_begin += frame;
        }
        return (c.out_end == 0 && c.pieces.empty()) || send_pending(c);
    }

    void answer(Connection& c, std::uint16_t command, std::span<const std::uint8_t> payload) {
        switch (command) {
            case 0x0127:
                reply(c, 0, TRIGGER_STATUS.data(), TRIGGER_STATUS.size());
                return;
            case 0x0004: {
                if (payload.size() < 8) {
                    reply_text(c, STATUS_ERROR, "parse read_register error:");
                    return;
                }
                const std::uint32_t offset = be32(payload.data() + 4);
                if (offset % 4 != 0 || offset > 0xFFFC) {
                    reply_text(c, STATUS_ERROR, "Reading register");
                    return;
                }
                const std::uint32_t value = registers_[offset / 4];
                const std::array<std::uint8_t, 4> bytes = {
                    static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                    static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
                reply(c, 0, bytes.data(), bytes.size());
                return;
            }
            case 0x0007:
                reply(c, 0, reinterpret_cast<const std::uint8_t*>(IDENTITY.data()),
                      IDENTITY.size());
                return;
            case 0x0130: {
                if (payload.size() < 9 || payload[0] > 1) {
                    reply_text(c, STATUS_ERROR, "parse channel_wave error:");
                    return;
                }
                const std::uint32_t first = be32(payload.data() + 1);
                const std::uint32_t count = be32(payload.data() + 5);
                const std::uint8_t* samples =
                    first < CHANNEL_SAMPLES && count <= CHANNEL_SAMPLES - first
                        ? samples_.bytes(std::size_t{first} * 2, std::size_t{count} * 2)
                        : nullptr;
                if (samples == nullptr) {
                    reply_text(c, STATUS_ERROR,
                               payload[0] == 0 ? "Getting osc wave data on channel 0"
                                               : "Getting osc wave data on channel 1");
                    return;
                }
                reply(c, 0, nullptr, 0, std::size_t{count} * 2);
                if (count > 0) {
                    append_external(c, samples, std::size_t{count} * 2);
                }
                return;
            }
            default:
                reply(c, STATUS_UNSUPPORTED, nullptr, 0);
                return;
        }
    }

    void refuse(Connection& c, std::string_view text) {
        reply_text(c, STATUS_ERROR, text);
        c.close_after_send = true;
    }

    void reply_text(Connection& c, std::uint16_t status, std::string_view text) {
        reply(c, status, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }

    // Copies a response header for a payload of `length` bytes and the first `copied` of them
    // to the end of the output.
    static void reply(Connection& c, std::uint16_t status, const std::uint8_t* data,
                      std::size_t copied, std::size_t length) {
        if (c.out.size() - c.out_end < RESPONSE_HEADER.size() + copied) {
            c.out.resize(std::max(2 * c.out.size(), c.out_end + RESPONSE_HEADER.size() + copied));
        }
        std::uint8_t* at = c.out.data() + c.out_end;
        std::memcpy(at, RESPONSE_HEADER.data(), RESPONSE_HEADER.size());
        at[7] = static_cast<std::uint8_t>(status >> 8);
        at[8] = static_cast<std::uint8_t>(status);
        at[9] = static_cast<std::uint8_t>(length >> 24);
        at[10] = static_cast<std::uint8_t>(length >> 16);
        at[11] = static_cast<std::uint8_t>(length >> 8);
        at[12] = static_cast<std::uint8_t>(length);
        if (copied != 0) {
            std::memcpy(at + RESPONSE_HEADER.size(), data, copied);
        }
        c.out_end += RESPONSE_HEADER.size() + copied;
    }

    static void reply(Connection& c, std::uint16_t status, const std::uint8_t* data,
                      std::size_t length) {
        reply(c, status, data, length, length);
    }

    // A read-out's samples go out from where they lie, after what the output holds so far.
    static void append_external(Connection& c, const std::uint8_t* data, std::size_t length) {
        list_copied(c);
        c.pieces.push_back({data, 0, length});
    }

    // The small answers not yet listed become a piece of their own.
    static void list_copied(Connection& c) {
        if (c.out_end > c.out_listed) {
            c.pieces.push_back({nullptr, c.out_listed, c.out_end - c.out_listed});
            c.out_listed = c.out_end;
        }
    }

    // Sends as much of the output as the socket takes: small answers alone with one send,
    // read-outs in gather writes. Returns: false when the connection is to be closed.
    bool send_pending(Connection& c) {
        if (c.pieces.empty()) {
            while (c.out_sent < c.out_end) {
                const ssize_t n =
                    ::send(c.fd, c.out.data() + c.out_sent, c.out_end - c.out_sent, MSG_NOSIGNAL);
                if (n < 0) {
                    return blocked(c);
                }
                c.out_sent += static_cast<std::size_t>(n);
            }
        } else {
            list_copied(c);
            // Left uninitialised: only the first `count` entries are filled and sent.
            std::array<iovec, IOV_MAX> iov;
            while (c.first_piece < c.pieces.size()) {
                std::size_t count = 0;
                for (std::size_t i = c.first_piece; i < c.pieces.size() && count < iov.size();
                     ++i) {
                    const Piece& piece = c.pieces[i];
                    const std::uint8_t* base =
                        piece.external != nullptr ? piece.external : c.out.data() + piece.begin;
                    iov[count++] = {const_cast<std::uint8_t*>(base), piece.length};
                }
                msghdr message{};
                message.msg_iov = iov.data();
                message.msg_iovlen = count;
                const ssize_t n = ::sendmsg(c.fd, &message, MSG_NOSIGNAL);
                if (n < 0) {
                    return blocked(c);
                }
                consume(c, static_cast<std::size_t>(n));
            }
            c.pieces.clear();
            c.first_piece = 0;
        }
        c.out_end = 0;
        c.out_sent = 0;
        c.out_listed = 0;
        if (c.close_after_send) {
            return false;
        }
        if (c.waiting_for_output) {
            c.waiting_for_output = false;
            return watch(c.fd, &c, EPOLLIN, EPOLL_CTL_MOD);
        }
        return true;
    }

    // A send that did not go through. Returns: false when the connection is to be closed.
    bool blocked(Connection& c) {
        if (errno == EINTR) {
            return send_pending(c);
        }
        if (errno != EAGAIN) {
            return false;
        }
        if (!c.waiting_for_output) {
            c.waiting_for_output = true;
            return watch(c.fd, &c, EPOLLOUT, EPOLL_CTL_MOD);
        }
        return true;
    }

    static void consume(Connection& c, std::size_t sent) {
        while (sent > 0) {
            Piece& piece = c.pieces[c.first_piece];
            const std::size_t used = std::min(sent, piece.length);
            if (piece.external != nullptr) {
                piece.external += used;
            } else {
                piece.begin += used;
            }
            piece.length -= used;
            sent -= used;
            if (piece.length == 0) {
                ++c.first_piece;
            }
        }
    }

    int listener_;
    int epoll_;
    SampleBuffer samples_;
    // One 64 KiB register window, the same whatever base a read names.
    std::array<std::uint32_t, 0x4000> registers_{};
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Minimal single-threaded server of the board protocol, a yardstick", "ref_server"};
    std::uint16_t port = 0;
    std::size_t sample_mib = 72;
    app.add_option("--port", port, "port on 127.0.0.1 (0 picks a free one)")->capture_default_str();
    app.add_option("--sample-mib", sample_mib, "size of the sample buffer read-outs come from")
        ->check(CLI::Range(std::size_t{1}, std::size_t{512}))
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "ref_server: cannot listen on 127.0.0.1:%u: %s\n", port,
                     std::strerror(errno));
        return 1;
    }
    std::printf("listening on 127.0.0.1:%u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    Server server(listener, sample_mib << 20);
    return server.run();
}
