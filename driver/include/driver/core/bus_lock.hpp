// A mutual-exclusion lock that guards a bus transfer and remembers when a holder failed.
#pragma once

#include <exception>
#include <mutex>
#include <optional>

namespace driver {

// Once a holder leaves by an escaping exception, the transfer it was running stopped at an
// unknown point, so every later attempt is refused (the caller answers Busy).
class BusLock {
  public:
    class Guard {
      public:
        explicit Guard(BusLock& lock)
            : lock_(lock), held_(lock.mutex_), exceptions_(std::uncaught_exceptions()) {}
        // Movable so that acquire() can hand it out; only the guard that holds the mutex marks.
        Guard(Guard&&) noexcept = default;
        ~Guard() {
            if (held_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
                lock_.poisoned_ = true;
            }
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

      private:
        BusLock& lock_;
        std::unique_lock<std::mutex> held_;
        int exceptions_;
    };

    // Waits for the lock. Returns: nullopt when it is poisoned (released again at once).
    std::optional<Guard> acquire() {
        std::optional<Guard> guard;
        guard.emplace(*this);
        if (poisoned_) {
            guard.reset();
        }
        return guard;
    }

    bool poisoned() const {
        std::lock_guard held(mutex_);
        return poisoned_;
    }

  private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;  // guarded by mutex_
};

}  // namespace driver
