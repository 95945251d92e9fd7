/*
 * Hands the whole program over to ServerProgram::run and returns its status.
 */
#include "Server/ServerProgram.h"

int main(int argc, char** argv) { return ServerProgram::run(argc, argv); }
