#pragma once

/// Veltra_bot: a player without a window. It logs in like the graphical
/// client, keeps the same master/watcher connections and predicts every object
/// it is sent, while a scripted pilot does the steering. At the end it prints
/// one summary line: id, final master, hand-overs, objects known, exit reason.
namespace BotProgram {

/// The whole of main. Exit status: 1 after the option help, for bad options,
/// when the server cannot be reached or after 15 s without UDP; 0 otherwise.
int run(int argc, char** argv);

}  // namespace BotProgram
