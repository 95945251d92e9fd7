#pragma once

namespace boost {
namespace system {
class error_code;
}
}  // namespace boost

namespace CoordinatorProgram {

/// The coordinator's start-up and run; the whole of main. Returns the exit
/// status: 1 after the option help or when the coordinator could not start
/// (bad options, port in use), 0 otherwise.
int run(int argc, char** argv);

/// The time limit's handler, on the I/O thread: prints "Timeout expired\n" and
/// ends the process with status 0, whatever the error code says.
void timeout(boost::system::error_code const& error);

}  // namespace CoordinatorProgram
