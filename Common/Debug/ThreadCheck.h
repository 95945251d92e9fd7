#pragma once
#include <atomic>
#include <cassert>
#include <thread>

/// Code that must stay on one thread (the main thread's dispatch, flush and
/// connect bookkeeping) checks that it does: in debug builds every call must
/// come from the thread of the first one. Costs nothing in release builds.
class OwnerThread {
public:
    void check() {
#ifndef NDEBUG
        const std::thread::id me = std::this_thread::get_id();
        std::thread::id expected{};
        if (!owner.compare_exchange_strong(expected, me))
            assert(expected == me && "called from a thread that does not own this object");
#endif
    }

private:
    std::atomic<std::thread::id> owner{};
};
