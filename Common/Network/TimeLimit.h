#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

/// A program's --timelimit: that many minutes after it is made (none for 0
/// or less), on the I/O thread, the process prints "Timeout expired" and
/// ends with status 0. Keep it for the life of the program's run.
class TimeLimit {
public:
    /// Prints "Timelimit is N minute(s)" when there is a limit.
    TimeLimit(boost::asio::io_context& io, int minutes);
    TimeLimit(TimeLimit const&) = delete;
    TimeLimit& operator=(TimeLimit const&) = delete;

    /// The limit's handler: prints "Timeout expired" and ends the process
    /// with status 0, whatever the error code says.
    static void expire(boost::system::error_code const& error);

private:
    boost::asio::steady_timer timer;
};
