#pragma once

namespace CoordinatorProgram {

/// The coordinator's start-up and run; the whole of main. Returns the exit
/// status: 1 after the option help or when the coordinator could not start
/// (bad options, port in use), 0 otherwise.
int run(int argc, char** argv);

}  // namespace CoordinatorProgram
