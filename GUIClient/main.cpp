/*
 * Hands the process's arguments to SDL_main and returns its exit code.
 */
#include "GUIClient/ClientProgram.h"

int main(int argc, char** argv) { return SDL_main(argc, argv); }
