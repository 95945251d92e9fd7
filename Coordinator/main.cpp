/*
 * Coordinator entry point; everything, the exit status included, comes from
 * CoordinatorProgram::run.
 */
#include "Coordinator/CoordinatorProgram.h"

int main(int argc, char** argv) { return CoordinatorProgram::run(argc, argv); }
