#pragma once

/// Veltra, the graphical client: options, the first connection, the window,
/// then the frame at 60 per second and the network maintenance once a second
/// until Escape or the window closes (status 0). Other ends: the master's
/// connection closing (status 0), 15 s without UDP (1), no server (1, no
/// window), no SDL (1), no video mode (2); "help" prints the options (1).
int SDL_main(int argc, char** argv);
