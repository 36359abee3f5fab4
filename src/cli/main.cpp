// The entry point: the command table (dispatch.cpp) picks the command by its
// word and hands it the rest of the arguments.
#include "cli/dispatch.h"

int main(int argc, char** argv) { return kiv::cli::Main(argc, argv); }
