#include "server/board.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>

namespace server {

namespace {

protocol::Result<std::unique_ptr<Board>> create_board() {
    auto hw = driver::Hw::create();
    if (!hw) {
        return std::unexpected(std::move(hw.error()));
    }
    auto osc = driver::Osc::create();
    if (!osc) {
        return std::unexpected(std::move(osc.error()));
    }
    auto clock = driver::Clock::create();
    if (!clock) {
        // The Osc releases its windows before the Hw: members go in reverse order.
        return std::unexpected(std::move(clock.error()));
    }
    return std::make_unique<Board>(Board{std::move(*hw), std::move(*osc), std::move(*clock)});
}

bool passing(int os_error) {
    return os_error == EMFILE || os_error == ENFILE || os_error == ENOMEM || os_error == EAGAIN;
}

// The handler's file relative to the source tree, so the message does not depend on where the
// service was built.
std::string_view source_path(std::string_view file) {
    const std::size_t at = file.rfind("server/src/");
    return at == std::string_view::npos ? file : file.substr(at);
}

[[noreturn]] void abort_request(const std::source_location& where, const std::string& message) {
    const std::string text =
        fmt::format("{}:{}: {}\n", source_path(where.file_name()), where.line(), message);
    std::fputs(text.c_str(), stderr);
    throw protocol::AbortConnection(message);
}

std::mutex g_creation;
std::atomic<const Board*> g_board{nullptr};
bool g_failed = false;  // guarded by g_creation

}  // namespace

const Board& DRIVER(std::source_location where) {
    if (const Board* board = g_board.load(std::memory_order_acquire)) {
        return *board;
    }
    std::lock_guard lock(g_creation);
    if (const Board* board = g_board.load(std::memory_order_acquire)) {
        return *board;
    }
    if (g_failed) {
        abort_request(where, "Once instance has previously been poisoned");
    }
    auto board = create_board();
    if (!board) {
        // Out of descriptors or memory passes once other requests are done: the next request
        // tries again. Anything else is for good.
        if (!passing(board.error().os_error())) {
            g_failed = true;
        }
        abort_request(where, "Unable to init driver: " + board.error().report());
    }
    // Lives until the process ends; its windows are never unmapped.
    const Board* created = board->release();
    g_board.store(created, std::memory_order_release);
    return *created;
}

bool board_created() {
    return g_board.load(std::memory_order_acquire) != nullptr;
}

}  // namespace server
