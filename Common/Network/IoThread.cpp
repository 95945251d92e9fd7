#include "Common/Network/IoThread.h"

#include "Common/Debug/Debug.h"

#include <exception>

namespace {

// Completion handlers catch their own failures; this only keeps one that
// slipped through from taking the process down.
void runIoContext(boost::asio::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (std::exception const& e) {
            DebugPrint("io service got an execption %s\n", e.what());
        } catch (...) {
            DebugPrint("io service got an execption\n");
        }
    }
}

}  // namespace

IoThread::IoThread(boost::asio::io_context& io)
    : io_(io), work_(boost::asio::make_work_guard(io)), thread_([&io] { runIoContext(io); }) {}

IoThread::~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
}
