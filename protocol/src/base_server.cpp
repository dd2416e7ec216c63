#include "protocol/base_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "connection.hpp"
#include "log/log.hpp"

namespace protocol {

namespace {

constexpr const char* TARGET = "protocol";

constexpr auto AS_TUPLE = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{50};
constexpr std::chrono::seconds TRIM_INTERVAL{2};

bool out_of_descriptors(const std::error_code& error) {
    return error == asio::error::no_descriptors || error == std::errc::too_many_files_open ||
           error == std::errc::too_many_files_open_in_system;
}

bool transient(const std::error_code& error) {
    return out_of_descriptors(error) || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error == asio::error::connection_aborted;
}

std::string peer_text(const sockaddr_storage& peer) {
    char address[INET6_ADDRSTRLEN] = "?";
    std::uint16_t port = 0;
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        ::inet_ntop(AF_INET, &v4.sin_addr, address, sizeof address);
        port = ntohs(v4.sin_port);
    } else if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, address, sizeof address);
        port = ntohs(v6.sin6_port);
    }
    return fmt::format("{}:{}", address, port);
}

}  // namespace

struct BaseServer::State {
    asio::io_context context{1};
    asio::ip::tcp::acceptor acceptor{context};
    std::vector<asio::any_io_executor> loops;
    std::size_t next_loop = 0;
    // Whether each connection gets a strand of its loop: a loop run by several threads.
    bool strand_each = false;
    Dispatch dispatch;
    std::uint16_t port = 0;

    // The open connections, for a stop that lets them finish.
    struct Open {
        asio::any_io_executor executor;
        std::shared_ptr<ConnectionControl> control;
    };
    std::mutex open_mutex;
    std::condition_variable open_changed;
    std::list<Open> open;

    // Set when a connection ends; the trim loop gives freed memory back to the system.
    std::atomic<bool> ended{false};

    // Memory that connections freed stays with the allocator, in pieces between what is still
    // in use, until it is handed back page by page.
    asio::awaitable<void> trim_loop() {
        asio::steady_timer tick(context);
        for (;;) {
            tick.expires_after(TRIM_INTERVAL);
            if (auto [error] = co_await tick.async_wait(AS_TUPLE); error) {
                co_return;
            }
            if (ended.exchange(false, std::memory_order_relaxed)) {
                ::malloc_trim(0);
            }
        }
    }

    // A descriptor held back for the moment there is none left: given up, it lets the accept
    // loop take waiting connections only to close them, so that their clients learn at once
    // instead of waiting in the backlog.
    int reserve = -1;

    State(std::vector<asio::any_io_executor> executors, Dispatch handling)
        : loops(std::move(executors)), dispatch(handling), reserve(hold_reserve()) {}
    ~State() {
        if (reserve >= 0) {
            ::close(reserve);
        }
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    static int hold_reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

    // Out of descriptors: takes the connection that could not be accepted, with the reserve,
    // only to close it. Returns: true when it closed one and holds the reserve again.
    bool shed_waiting_connection() {
        if (reserve < 0) {
            reserve = hold_reserve();
            return false;
        }
        ::close(reserve);
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer),
                                 &size, SOCK_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            LOG_WARN(TARGET, "No descriptor left for the connection from {}: closed",
                     peer_text(peer));
        }
        reserve = hold_reserve();
        return fd >= 0 && reserve >= 0;
    }

    void start_connection(asio::ip::tcp::socket socket, std::shared_ptr<ConnectionControl> control,
                          std::list<Open>::iterator entry) {
        const asio::any_io_executor executor = socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(socket), dispatch, std::move(control)),
                       [this, entry](const std::exception_ptr& failure) {
                           ended.store(true, std::memory_order_relaxed);
                           {
                               std::lock_guard held(open_mutex);
                               open.erase(entry);
                           }
                           open_changed.notify_all();
                           if (!failure) {
                               return;
                           }
                           try {
                               std::rethrow_exception(failure);
                           } catch (const std::exception& failed) {
                               LOG_ERROR(TARGET, "Connection failed: {}", failed.what());
                           } catch (...) {
                               LOG_ERROR(TARGET, "Connection failed: unknown exception");
                           }
                       });
    }

    asio::awaitable<void> accept_loop() {
        asio::steady_timer pause(context);
        for (;;) {
            asio::ip::tcp::endpoint peer;
            const asio::any_io_executor loop =
                strand_each ? asio::make_strand(loops[next_loop]) : loops[next_loop];
            auto [error, socket] = co_await acceptor.async_accept(loop, peer, AS_TUPLE);
            if (error && transient(error)) {
                // Out of descriptors or memory, or a peer that gave up before it was accepted:
                // conditions that clients cause and that pass. Ending the accept loop here
                // would let one client stop the service for everybody.
                if (out_of_descriptors(error) && shed_waiting_connection()) {
                    continue;
                }
                pause.expires_after(ACCEPT_RETRY_PAUSE);
                co_await pause.async_wait(AS_TUPLE);
                continue;
            }
            if (error) {
                break;
            }
            next_loop = (next_loop + 1) % loops.size();
            LOG_INFO(TARGET, "New connection from {}:{}", peer.address().to_string(), peer.port());
            // Answers leave as soon as they are written: the last segment of an answer must not
            // wait for the acknowledgement of the one before.
            std::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            const asio::any_io_executor executor = socket.get_executor();
            auto control = std::make_shared<ConnectionControl>();
            std::list<Open>::iterator entry;
            {
                std::lock_guard held(open_mutex);
                entry = open.insert(open.end(), Open{executor, control});
            }
            // The connection's coroutines are made on its loop, so that their memory comes
            // from that thread's allocator and goes back there: made here, they would lie
            // between what the accept thread keeps, which the allocator then cannot hand back.
            asio::post(executor, [this, socket = std::move(socket), control, entry]() mutable {
                start_connection(std::move(socket), std::move(control), entry);
            });
        }
        std::error_code ignored;
        acceptor.close(ignored);
        // The trim loop ends with the accept loop, so that run() returns.
        context.stop();
    }
};

Result<BaseServer> BaseServer::create(std::vector<asio::any_io_executor> loops, std::uint16_t port,
                                      Dispatch dispatch, std::string_view address) {
    std::error_code unparsed;
    const asio::ip::address bound = asio::ip::make_address(address, unparsed);
    if (unparsed) {
        return std::unexpected(ErrorChain(fmt::format("Invalid listen address {}", address)));
    }
    // Every loop's reactor is made now: made lazily, by the first accept that places a
    // connection there, it would need descriptors at a moment when there may be none.
    try {
        for (const auto& loop : loops) {
            const asio::ip::tcp::socket reactor_user(loop);
        }
    } catch (const std::system_error& error) {
        return std::unexpected(ErrorChain(io_error_text(error.code())));
    }
    auto state = std::make_unique<State>(std::move(loops), dispatch);
    const asio::ip::tcp::endpoint endpoint(bound, port);
    auto& acceptor = state->acceptor;
    std::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error) {
        acceptor.set_option(asio::socket_base::reuse_address(true), error);
    }
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        acceptor.listen(LISTEN_BACKLOG, error);
    }
    if (!error) {
        acceptor.native_non_blocking(true, error);
    }
    if (!error) {
        state->port = acceptor.local_endpoint(error).port();
    }
    if (error) {
        return std::unexpected(ErrorChain(io_error_text(error)));
    }
    return BaseServer(std::move(state));
}

Result<BaseServer> BaseServer::create(asio::any_io_executor workers, std::uint16_t port,
                                      CommandHandler handler) {
    auto server = create(std::vector{std::move(workers)}, port, Dispatch{.handler = handler});
    if (server) {
        server->state_->strand_each = true;
    }
    return server;
}

BaseServer::BaseServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
BaseServer::BaseServer(BaseServer&&) noexcept = default;
BaseServer& BaseServer::operator=(BaseServer&&) noexcept = default;
BaseServer::~BaseServer() = default;

std::uint16_t BaseServer::port() const {
    return state_->port;
}

void BaseServer::run() {
    asio::co_spawn(state_->context, state_->accept_loop(), asio::detached);
    asio::co_spawn(state_->context, state_->trim_loop(), asio::detached);
    state_->context.run();
}

void BaseServer::stop() {
    asio::post(state_->context, [state = state_.get()] {
        std::error_code ignored;
        state->acceptor.close(ignored);
    });
}

void BaseServer::finish_connections() {
    std::lock_guard held(state_->open_mutex);
    for (const auto& connection : state_->open) {
        asio::post(connection.executor,
                   [control = connection.control] { finish_connection(*control); });
    }
}

std::size_t BaseServer::wait_for_connections(std::chrono::milliseconds limit) {
    std::unique_lock held(state_->open_mutex);
    state_->open_changed.wait_for(held, limit, [this] { return state_->open.empty(); });
    return state_->open.size();
}

}  // namespace protocol
