#include "Common/Network/TimeLimit.h"

#include "Common/Debug/Debug.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

TimeLimit::TimeLimit(boost::asio::io_context& io, int minutes) : timer(io) {
    if (minutes <= 0) return;
    DebugPrint("Timelimit is %d minute(s)\n", minutes);
    timer.expires_after(std::chrono::minutes(minutes));
    timer.async_wait(&TimeLimit::expire);
}

void TimeLimit::expire(boost::system::error_code const& /*error*/) {
    DebugPrint("Timeout expired\n");
    // Exit from this thread without running static destructors under the
    // main thread's feet. Rows of statistics files are flushed as written;
    // flushing every stream here loses none of standard output either.
    std::fflush(nullptr);
    std::_Exit(0);
}
