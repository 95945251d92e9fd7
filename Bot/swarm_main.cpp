/*
 * Entry point of the swarm program; its exit status is SwarmProgram::run's.
 */
#include "Bot/SwarmProgram.h"

int main(int argc, char** argv) { return SwarmProgram::run(argc, argv); }
