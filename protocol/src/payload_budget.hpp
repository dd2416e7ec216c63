// The process-wide budgets that bound what connections hold for their clients: the payload
// bytes of large requests, and the bytes of answers not yet sent.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace protocol {

// Payload bytes beyond each connection's own buffer, across the process.
//
// A frame takes budget as its bytes arrive, never for what its header announces, so a client
// that stalls holds only what it has sent. Takers are served in order: when the budget is
// short, a taker waits behind those that came before it, and each one returned byte goes to the
// first of them. Waiting frames could still hold all of it between them and none complete, so
// RESERVE bytes are kept for one frame at a time: the first to find the rest used up may
// complete with it, and the next may once that frame has been served. A holder that stops
// sending does not keep any of it for long: the connection closes it (see the connection).
class PayloadBudget {
  public:
    static constexpr std::size_t TOTAL = 32 * 1024 * 1024;
    // As much as the largest frame may need beyond a connection's own buffer.
    static constexpr std::size_t RESERVE = 1024 * 1024;

    // One connection's share.
    class Holder {
      public:
        // `wake` is called, on any thread, once budget may be there for a holder that waits.
        explicit Holder(std::function<void()> wake) : wake_(std::move(wake)) {}
        // Gives everything back and leaves the queue.
        ~Holder();
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;

        std::size_t held() const { return held_; }

        // Takes up to `wanted` bytes. Returns: the bytes taken; 0 when the holder must wait
        // (it is queued then, and woken when budget comes back).
        std::size_t take(std::size_t wanted);
        // Gives back what it holds and leaves the queue.
        void give_back() {
            // Only the holder's own connection changes these: one with nothing needs no lock.
            if (held_ != 0 || queued_) {
                give_back_all();
            }
        }

      private:
        void give_back_all();

        std::function<void()> wake_;
        // Changed only by the holder's own connection, under the budget's mutex.
        std::size_t held_ = 0;
        bool queued_ = false;
        bool reserved_ = false;
    };

    // Bytes held across the process.
    static std::size_t in_use();
};

// Bytes of answers that connections hold because they could not send them yet, across the
// process. Over the budget, a connection that holds answers sends them before it serves more
// requests, so clients that do not read cannot grow the service beyond it and a connection
// whose client reads is never held up: it always serves at least the next request.
class AnswerBudget {
  public:
    static constexpr std::size_t TOTAL = 16 * 1024 * 1024;

    static void add(std::size_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
    static void remove(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
    static bool exceeded() { return used_.load(std::memory_order_relaxed) >= TOTAL; }
    static std::size_t in_use() { return used_.load(std::memory_order_relaxed); }

  private:
    static inline std::atomic<std::size_t> used_{0};
};

}  // namespace protocol
