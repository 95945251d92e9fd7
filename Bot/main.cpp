/*
 * Entry point of the headless player; its exit status is BotProgram::run's.
 */
#include "Bot/BotProgram.h"

int main(int argc, char** argv) { return BotProgram::run(argc, argv); }
