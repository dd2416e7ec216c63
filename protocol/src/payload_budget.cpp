#include "payload_budget.hpp"

#include <algorithm>

namespace protocol {

namespace {

constexpr std::size_t GENERAL = PayloadBudget::TOTAL - PayloadBudget::RESERVE;

struct Pool {
    std::mutex mutex;
    std::size_t general_used = 0;
    std::size_t reserve_used = 0;
    // The frame that may use the reserve, if any.
    const PayloadBudget::Holder* reserve_holder = nullptr;
    std::deque<PayloadBudget::Holder*> waiting;
};

Pool& pool() {
    static Pool shared;
    return shared;
}

}  // namespace

std::size_t PayloadBudget::in_use() {
    Pool& p = pool();
    std::lock_guard held(p.mutex);
    return p.general_used + p.reserve_used;
}

std::size_t PayloadBudget::Holder::take(std::size_t wanted) {
    Pool& p = pool();
    std::function<void()> next;
    std::size_t taken = 0;
    {
        std::lock_guard guard(p.mutex);
        if (reserved_) {
            taken = std::min(wanted, RESERVE - p.reserve_used);
            p.reserve_used += taken;
            held_ += taken;
            return taken;
        }
        const bool behind_others = !p.waiting.empty() && p.waiting.front() != this;
        if (!behind_others) {
            if (p.general_used < GENERAL) {
                taken = std::min(wanted, GENERAL - p.general_used);
                p.general_used += taken;
            } else if (p.reserve_holder == nullptr) {
                // Everything else is held: this frame completes with the reserve, and what it
                // holds already counts there from now on.
                p.general_used -= held_;
                p.reserve_used = held_;
                p.reserve_holder = this;
                reserved_ = true;
                taken = std::min(wanted, RESERVE - p.reserve_used);
                p.reserve_used += taken;
            }
        }
        if (taken == 0) {
            if (!queued_) {
                p.waiting.push_back(this);
                queued_ = true;
            }
            return 0;
        }
        held_ += taken;
        if (queued_) {
            p.waiting.pop_front();
            queued_ = false;
        }
        if (!p.waiting.empty() && p.general_used < GENERAL) {
            next = p.waiting.front()->wake_;
        }
    }
    if (next) {
        next();
    }
    return taken;
}

void PayloadBudget::Holder::give_back_all() {
    Pool& p = pool();
    std::function<void()> next;
    {
        std::lock_guard guard(p.mutex);
        if (reserved_) {
            p.reserve_used = 0;
            p.reserve_holder = nullptr;
            reserved_ = false;
        } else {
            p.general_used -= held_;
        }
        // The first waiter may go ahead when bytes come back, or when it was this one.
        bool pass_on = held_ > 0;
        held_ = 0;
        if (queued_) {
            pass_on = pass_on || p.waiting.front() == this;
            p.waiting.erase(std::find(p.waiting.begin(), p.waiting.end(), this));
            queued_ = false;
        }
        if (pass_on && !p.waiting.empty()) {
            next = p.waiting.front()->wake_;
        }
    }
    if (next) {
        next();
    }
}

PayloadBudget::Holder::~Holder() {
    give_back();
}

}  // namespace protocol
