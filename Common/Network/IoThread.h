#pragma once
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

/// The program's I/O thread: runs the I/O context for as long as this lives.
/// On the way out (normal or by exception) it stops the context and joins, so
/// no handler runs against a destroyed context.
class IoThread {
public:
    explicit IoThread(boost::asio::io_context& io);
    ~IoThread();
    IoThread(IoThread const&) = delete;
    IoThread& operator=(IoThread const&) = delete;

    /// The thread itself, e.g. to read its CPU clock.
    std::thread::native_handle_type nativeHandle() { return thread_.native_handle(); }

private:
    boost::asio::io_context& io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};
