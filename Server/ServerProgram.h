#pragma once

namespace ServerProgram {

/// The server's start-up and run; the whole of main. Returns the exit status:
/// 1 after the option help or when the server could not start, 0 otherwise.
int run(int argc, char** argv);

}  // namespace ServerProgram
