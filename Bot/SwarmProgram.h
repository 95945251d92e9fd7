#pragma once

/// Veltra_swarm: many headless players in one process (see Swarm). Prints a
/// "swarm:" line every few seconds and a "swarm summary:" line at the end,
/// with every player's "bot summary:" line on request.
namespace SwarmProgram {

/// The whole of main. Exit status: 1 after the option help, for bad options
/// or when no player could connect; 0 otherwise.
int run(int argc, char** argv);

}  // namespace SwarmProgram
